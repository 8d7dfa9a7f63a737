// Building and comparing stage specializations. Descriptor words are read the way the recompiler
// reads them at compile time (ReadBufferSharp, ReadImageSharp), so a specialization records
// exactly what the compiled code baked in.

#include "video_core/renderer_vulkan/pipeline_cache/stage_specialization.h"

#include <algorithm>
#include <cstring>

#include "shader_recompiler/number_format.h"

namespace Shader {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

constexpr u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1u);
}

/// The four destination selects of a descriptor's dword 3, one per byte.
u32 PackedSelects(u32 dword3) {
    // Spreads four 3-bit fields over four bytes, the first in the lowest byte. Low bits 0xFAC hold
    // 4, 5, 6 and 7 and become 0x07060504.
    return Bits(dword3, 0, 3) | Bits(dword3, 3, 3) << 8 | Bits(dword3, 6, 3) << 16 |
           Bits(dword3, 9, 3) << 24;
}

// The copy splits the packed word into bytes in memory order, so on a little-endian host
// 0x07060504 becomes {4, 5, 6, 7}, first select first.
std::array<u8, 4> RemappedSwizzle(u32 data_format, u32 dword3) {
    const u32 packed =
        AmdGpu::RemapSwizzle(static_cast<DataFormat>(data_format), PackedSelects(dword3));
    std::array<u8, 4> bytes;
    std::memcpy(bytes.data(), &packed, sizeof(packed));
    return bytes;
}

// Specializations hold the effective format and not the raw one, so raw formats that the
// recompiler folds together do not differ in this value.
u32 EffectiveFormat(u32 number_format, u32 data_format) {
    return static_cast<u32>(AmdGpu::EffectiveNumberFormat(static_cast<NumberFormat>(number_format),
                                                          static_cast<DataFormat>(data_format)));
}

u32 Conversion(u32 number_format, u32 data_format) {
    return static_cast<u32>(AmdGpu::MapNumberConversion(static_cast<NumberFormat>(number_format),
                                                        static_cast<DataFormat>(data_format)));
}

/// Whether every dword the recipe reads from the flat buffer lies inside it: a descriptor that
/// reaches past the end was not written by this draw and counts as unbound.
template <std::size_t N>
bool InsideFlatBuffer(const Info& info, const SharpLocation<N>& sharp) {
    // Dwords outside the location mask and dwords marked as unflattened are not read from this
    // buffer, so they cannot fail the test. With a size of 16, location 15 passes and 16 fails.
    // Callers test this before they read the descriptor.
    const std::size_t size = CompileTimeFlatBuffer(info).size();
    for (std::size_t i = 0; i < N; ++i) {
        if ((sharp.location_mask & (1u << i)) && sharp.locations[i] != UNFLATTENED_LOCATION &&
            sharp.locations[i] >= size) {
            return false;
        }
    }
    return true;
}

// Packs a V# into the bits that SpecializationsMatch masks. stride_flags has the stride in bits
// 0-13, `formatted` in bit 14 and swizzling in bit 15, so a formatted stride of 16 gives 0x4010.
// format_bits has the data format in bits 0-5, the number format in 6-9 and the swizzle layout in
// 10-13.
BufferSpecialization SpecializeBuffer(const std::array<u32, 4>& v, bool formatted) {
    BufferSpecialization entry;
    const bool swizzle_enable = Bits(v[1], 31, 1) != 0;
    entry.stride_flags =
        static_cast<u16>(Bits(v[1], 16, 14) | u32{formatted} << 14 | u32{swizzle_enable} << 15);
    u32 format_bits = 0;
    if (formatted) {
        const u32 data_format = Bits(v[3], 15, 4);
        const u32 number_format = Bits(v[3], 12, 3);
        // Formats 7 and 8 are stored as 6 and 9, so each pair compares equal in these bits. The
        // swizzle and conversion below still use the raw format, which keeps any difference in
        // component order visible.
        const u32 stored_format = data_format == 7 ? 6 : data_format == 8 ? 9 : data_format;
        format_bits = stored_format | EffectiveFormat(number_format, data_format) << 6;
        entry.swizzle = RemappedSwizzle(data_format, v[3]);
        entry.conversion = static_cast<u8>(Conversion(number_format, data_format));
    }
    // Index stride and element size matter only to a swizzled buffer; for others the bits stay
    // zero, so stray values there cannot cause a new permutation.
    if (swizzle_enable) {
        format_bits |= Bits(v[3], 21, 2) << 10 | Bits(v[3], 19, 2) << 12;
    }
    entry.format_bits = static_cast<u16>(format_bits);
    return entry;
}

// Reduces a T# to what the shader code depends on. The type is normalized first: a cube (11)
// becomes a 2D array (13), and if the shader does not declare an array, 13 then becomes plain 2D
// (9). is_cube still remembers the original type.
ImageSpecialization SpecializeImage(const ImageResource& image, const std::array<u32, 8>& t) {
    ImageSpecialization entry;
    const u32 type = t[3] >> 28;
    u32 normalized = type == 11 ? 13 : type;
    if (image.is_array == 0) {
        normalized = normalized == 12   ? 8
                     : normalized == 13 ? 9
                     : normalized == 15 ? 14
                                        : normalized;
    }
    entry.type = normalized;
    const u32 data_format = Bits(t[1], 20, 6);
    const u32 number_format = Bits(t[1], 26, 4);
    const u32 effective = EffectiveFormat(number_format, data_format);
    entry.is_integer = effective == static_cast<u32>(NumberFormat::Uint) ||
                       effective == static_cast<u32>(NumberFormat::Sint);
    entry.is_storage = image.is_written;
    entry.is_cube = type == 11;
    // A storage image records its swizzle and a sampled one its sRGB flag. The other field keeps
    // its default, so a sampled image with a different swizzle still matches.
    if (entry.is_storage != 0) {
        entry.swizzle = RemappedSwizzle(data_format, t[3]);
    } else {
        entry.is_srgb = effective == static_cast<u32>(NumberFormat::Srgb);
    }
    // Tests the raw number format, not the effective one, and overrides the is_integer set above,
    // so it has to come after it.
    if (number_format == static_cast<u32>(NumberFormat::Float) && data_format == 1) {
        entry.is_integer = 1;
        entry.conversion = 0;
    } else {
        entry.conversion = Conversion(number_format, data_format);
    }
    // Only an image bound one mip at a time depends on the mip count; a fixed 1 for the rest keeps
    // textures of different depth on one permutation.
    entry.mip_count = image.IsBoundPerMipLevel() ? MipViewCount(t) : 1;
    return entry;
}

// Two absent layouts match, while one present and one absent do not.
bool FetchLayoutsMatch(const std::optional<FetchShaderLayout>& a,
                       const std::optional<FetchShaderLayout>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    if (!a) {
        return true;
    }
    // The size check comes first because the std::equal below is given no end for the second list
    // and would run past a shorter one.
    if (a->attributes.size() != b->attributes.size() ||
        a->vertex_offset_sgpr != b->vertex_offset_sgpr ||
        a->instance_offset_sgpr != b->instance_offset_sgpr) {
        return false;
    }
    // The load's own formats (bytes 7-8) are folded into the V# and compared there.
    return std::equal(a->attributes.begin(), a->attributes.end(), b->attributes.begin(),
                      [](const FetchAttribute& x, const FetchAttribute& y) {
                          return std::memcmp(&x, &y, 6) == 0;
                      });
}

bool ColorRecordsMatch(const std::array<ColorBufferInfo, 8>& a,
                       const std::array<ColorBufferInfo, 8>& b) {
    // Formats, conversion, export format and bit 17, and the selects of bytes 3-6.
    constexpr u64 Compared = 0x00FF'FFFF'FF03'FFFFull;
    // All eight targets are compared. Bits 18-23 and the top byte are outside the mask, so records
    // that differ only there still match.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if ((a[i].raw & Compared) != (b[i].raw & Compared)) {
            return false;
        }
    }
    return true;
}

// Picks the fields to compare from `a` alone, so the caller must already know that both stages are
// equal; RuntimeInfosMatch tests them earlier in its && chain.
bool StagePartsMatch(const RuntimeInfo& a, const RuntimeInfo& b) {
    switch (static_cast<SwStage>(a.logical_stage)) {
    case SwStage::TessellationControl:
        // The strides and out_region_base come from the tessellation constants and are written by
        // StageSpecialization's constructor. Both sides must therefore be a specialization's
        // runtime info, not the direct result of BuildRuntimeInfo.
        if (a.hull.out_cp_stride != b.hull.out_cp_stride ||
            a.hull.in_cp_count != b.hull.in_cp_count ||
            a.hull.thread_count != b.hull.thread_count || a.hull.domain != b.hull.domain ||
            a.hull.in_cp_stride != b.hull.in_cp_stride ||
            a.hull.out_region_base != b.hull.out_region_base ||
            a.hull.offchip_lds_enable != b.hull.offchip_lds_enable) {
            return false;
        }
        break;
    case SwStage::TessellationEval:
        if (a.domain.out_cp_stride != b.domain.out_cp_stride ||
            a.domain.tess_type != b.domain.tess_type ||
            a.domain.tess_topology != b.domain.tess_topology ||
            a.domain.tess_partitioning != b.domain.tess_partitioning) {
            return false;
        }
        break;
    case SwStage::Vertex:
        if (a.step_rate_0 != b.step_rate_0 || a.step_rate_1 != b.step_rate_1 ||
            a.vertex_offset_sh != b.vertex_offset_sh ||
            a.instance_offset_sh != b.instance_offset_sh ||
            a.tess_emulated_primitive != b.tess_emulated_primitive) {
            return false;
        }
        break;
    default:
        break;
    }
    switch (a.hw_stage) {
    case HwStage::Fragment:
        // Only the low 16 bits of the two input masks count, so values in the upper half cannot
        // split a permutation.
        if (!ColorRecordsMatch(a.color_buffers, b.color_buffers) ||
            (a.ps_input_ena & 0xFFFF) != (b.ps_input_ena & 0xFFFF) ||
            (a.ps_input_addr & 0xFFFF) != (b.ps_input_addr & 0xFFFF) ||
            a.num_fs_inputs != b.num_fs_inputs || a.depth_export_format != b.depth_export_format ||
            a.num_samples != b.num_samples || a.depth_export_mask != b.depth_export_mask ||
            a.front_face_int != b.front_face_int ||
            a.dual_source_blending != b.dual_source_blending ||
            a.fs_clip_distance_input != b.fs_clip_distance_input) {
            return false;
        }
        // The input counts were found equal above, so one bound serves both sides. The cap of 32
        // is the one used when the array was filled.
        for (u32 i = 0; i < std::min<u32>(a.num_fs_inputs, 32); ++i) {
            if (std::memcmp(&a.fs_inputs[i], &b.fs_inputs[i], sizeof(PsInput)) != 0) {
                return false;
            }
        }
        return true;
    case HwStage::Vertex:
        return a.vs_outputs == b.vs_outputs && a.depth_range_remap == b.depth_range_remap &&
               a.user_clip_plane_mask == b.user_clip_plane_mask &&
               a.clip_space_conversion == b.clip_space_conversion;
    case HwStage::Geometry:
        // The ring item sizes shape the ring accesses the code makes, so they are compared too.
        return a.vs_outputs == b.vs_outputs &&
               a.geometry.gs_invocations == b.geometry.gs_invocations &&
               a.geometry.gs_output_vertices == b.geometry.gs_output_vertices &&
               a.geometry.gs_input_primitive == b.geometry.gs_input_primitive &&
               a.geometry.gs_output_primitive == b.geometry.gs_output_primitive &&
               a.geometry.gs_input_vertex_dwords == b.geometry.gs_input_vertex_dwords &&
               a.geometry.gs_vert_itemsize == b.geometry.gs_vert_itemsize &&
               a.gs_copy_shader_hash == b.gs_copy_shader_hash;
    case HwStage::Export:
        return a.es_vertex_data_dwords == b.es_vertex_data_dwords;
    case HwStage::Local:
        return a.ls_output_stride == b.ls_output_stride;
    case HwStage::Hull:
        // The hull fields were already compared in the software stage switch under
        // TessellationControl.
        return true;
    case HwStage::Compute:
        return a.compute.workgroup_size == b.compute.workgroup_size &&
               a.compute.tgid_enable == b.compute.tgid_enable;
    }
    return true;
}

} // namespace

// Records one entry for each resource that `info_` declares, bound or not, so positions here match
// positions in its lists. Only the address of `info_` is kept, so it must outlive the
// specialization or `info` must be pointed elsewhere, as PublishCompiled does. The runtime info is
// a copy, which the tessellation step at the end changes.
StageSpecialization::StageSpecialization(const Info& info_, Backend::Bindings bindings_,
                                         RuntimeInfo runtime_info_)
    : info{&info_}, runtime_info{runtime_info_}, bindings{bindings_} {
    fetch_layout = ParseFetchShader(info_);
    if (info_.logical_stage == SwStage::Vertex && fetch_layout) {
        for (const FetchAttribute& attribute : fetch_layout->attributes) {
            // The entry is added before the record check, so an attribute without records keeps
            // its place with default values.
            VertexAttribSpecialization& entry = vertex_attributes.emplace_back();
            const FetchSharp sharp = GetSharp(attribute, info_);
            if (static_cast<u32>(sharp.words[1]) == 0) {
                continue; // no records: the attribute reads zeros whatever its format
            }
            // Selects how the attribute advances: 0 is per vertex, 1 and 2 take the draw's two
            // instance step rates, and anything else steps once per instance. With index_vgpr 1
            // and step_rate_0 of 4, the entry holds 4.
            switch (attribute.index_vgpr) {
            case 0:
                entry.step_rate = 0;
                break;
            case 1:
                entry.step_rate = runtime_info.step_rate_0;
                break;
            case 2:
                entry.step_rate = runtime_info.step_rate_1;
                break;
            default:
                entry.step_rate = 1;
                break;
            }
            const u32 effective = EffectiveFormat(sharp.NumberFormat(), sharp.DataFormat());
            // The shader input's type depends only on this class: 2 for unsigned, 1 for signed and
            // 0 for everything read as float.
            entry.number_class = effective == static_cast<u32>(AmdGpu::NumberFormat::Uint)   ? 2
                                 : effective == static_cast<u32>(AmdGpu::NumberFormat::Sint) ? 1
                                                                                             : 0;
            entry.swizzle = RemappedSwizzle(sharp.DataFormat(), sharp.Dword3());
        }
    }

    // One running number covers buffers, then images, then fmask entries, and names the bit
    // SetBound sets. It advances for skipped resources too; otherwise all later bits would shift.
    u32 p = 0;
    for (const BufferResource& buffer : info_.buffers) {
        BufferSpecialization& entry = buffers.emplace_back();
        const u32 index = p++;
        if (!InsideFlatBuffer(info_, buffer.sharp)) {
            continue;
        }
        const std::array<u32, 4> v = ReadBufferSharp(info_, buffer);
        // Dword 2 is the record count. A buffer with none counts as unbound and keeps its default
        // entry.
        if (v[2] == 0) {
            continue;
        }
        SetBound(index);
        entry = SpecializeBuffer(v, buffer.is_formatted != 0);
    }
    for (const ImageResource& image : info_.images) {
        ImageSpecialization& entry = images.emplace_back();
        const u32 index = p++;
        if (!InsideFlatBuffer(info_, image.sharp)) {
            continue;
        }
        const std::array<u32, 8> t = ReadImageSharp(info_, image);
        // The base address is 38 bits, the low 6 bits of dword 1 above all of dword 0, so an image
        // whose dword 0 is zero can still be bound.
        const u64 base = (u64{t[1] & 0x3F} << 32) | t[0];
        if (base == 0) {
            continue;
        }
        SetBound(index);
        entry = SpecializeImage(image, t);
    }
    const std::span<const u32> flatbuf = CompileTimeFlatBuffer(info_);
    for (const u16 location : info_.fmask_locations) {
        ImageSizeSpecialization& entry = image_sizes.emplace_back();
        const u32 index = p++;
        // A T# takes eight dwords and all must fit: with 27 dwords in the buffer, location 19
        // passes and location 20 needs 28 and is skipped.
        if (std::size_t{location} + 8 > flatbuf.size()) {
            continue;
        }
        const u32* t = flatbuf.data() + location;
        const u64 base = (u64{t[1] & 0x3F} << 32) | t[0];
        if (base == 0) {
            continue;
        }
        SetBound(index);
        // Width and height are kept as the descriptor stores them, which is less one: a width of
        // 1920 is recorded as 1919.
        entry.width = Bits(t[2], 0, 14);
        entry.height = Bits(t[2], 14, 14);
    }
    // Samplers take no number from `p` and have no bound bit, so a skipped one keeps its default
    // and is still compared.
    for (const SamplerResource& sampler : info_.samplers) {
        SamplerSpecialization& entry = samplers.emplace_back();
        if (!InsideFlatBuffer(info_, sampler.sharp)) {
            continue;
        }
        if (const auto s = ReadSharpLocation(info_, sampler.sharp)) {
            // Moves bit 15 to bit 0 and bit 20 to bit 1. A first dword of 0x00108000 has both set
            // and gives 3.
            entry = static_cast<u8>(Bits((*s)[0], 15, 1) | Bits((*s)[0], 20, 1) << 1);
        }
    }

    if (info_.logical_stage == SwStage::TessellationControl ||
        info_.logical_stage == SwStage::TessellationEval) {
        TessConstantsBuffer constants{};
        info_.ReadTessConstantBuffer(constants);
        if (info_.logical_stage == SwStage::TessellationControl) {
            // Written to the member, not to the parameter, because the stage comparison reads the
            // member. BuildRuntimeInfo leaves these fields zero.
            runtime_info.hull.out_cp_stride = constants.output_cp_stride;
            runtime_info.hull.in_cp_stride = constants.input_cp_stride;
            runtime_info.hull.out_region_base = constants.output_region_base;
        } else {
            runtime_info.domain.out_cp_stride = constants.output_cp_stride;
        }
    }
}

// The order matters: both stages are compared first, and StagePartsMatch, which relies on their
// being equal, runs last.
bool RuntimeInfosMatch(const RuntimeInfo& a, const RuntimeInfo& b) {
    return a.logical_stage == b.logical_stage && a.hw_stage == b.hw_stage &&
           a.denorm_mode_f32 == b.denorm_mode_f32 &&
           a.denorm_mode_f16_f64 == b.denorm_mode_f16_f64 && a.round_mode_f32 == b.round_mode_f32 &&
           a.round_mode_f16_f64 == b.round_mode_f16_f64 && a.num_user_data == b.num_user_data &&
           a.num_input_vgprs == b.num_input_vgprs &&
           a.allocated_vgpr_count == b.allocated_vgpr_count && StagePartsMatch(a, b);
}

// Tells whether the module compiled for `stored` can serve `current`. The arguments are not
// interchangeable: which buffers and images are compared depends on what `current` has bound, and
// the resource lists come from stored.info.
bool SpecializationsMatch(const StageSpecialization& stored, const StageSpecialization& current,
                          bool compare_vertex_attributes) {
    // A specialization without an Info is not tied to a program yet, and the pointer is
    // dereferenced further down.
    if (stored.info == nullptr) {
        return false;
    }
    if (compare_vertex_attributes) {
        if (stored.vertex_attributes.size() != current.vertex_attributes.size()) {
            return false;
        }
        for (std::size_t i = 0; i < stored.vertex_attributes.size(); ++i) {
            // Only the first nine bytes of an entry take part in the comparison.
            if (std::memcmp(&stored.vertex_attributes[i], &current.vertex_attributes[i], 9) != 0) {
                return false;
            }
        }
    }
    if (!RuntimeInfosMatch(stored.runtime_info, current.runtime_info) ||
        !FetchLayoutsMatch(stored.fetch_layout, current.fetch_layout)) {
        return false;
    }
    // Equal sizes are established before memcmp, since the length comes from `stored` only. Fmask
    // sizes are compared whether bound or not, and before the early return for stages that declare
    // nothing.
    if (stored.image_sizes.size() != current.image_sizes.size() ||
        std::memcmp(stored.image_sizes.data(), current.image_sizes.data(),
                    stored.image_sizes.size() * sizeof(ImageSizeSpecialization)) != 0) {
        return false;
    }
    // The loops below index both sides with one counter, which is valid only once these sizes
    // agree.
    if (stored.buffers.size() != current.buffers.size() ||
        stored.images.size() != current.images.size() ||
        stored.samplers.size() != current.samplers.size()) {
        return false;
    }
    // The bindings matter to every stage that declares a resource or reads user data, bound or
    // not: its module is baked at the binding base it was compiled at.
    const Info& info = *stored.info;
    const bool declares_nothing =
        info.buffers.empty() && info.images.empty() && info.samplers.empty() && info.ud_mask == 0;
    if (declares_nothing) {
        return true;
    }
    // From here on the stage uses bindings, so a module compiled at another base would address the
    // wrong slots even if every descriptor matched.
    if (stored.bindings != current.bindings) {
        return false;
    }
    for (std::size_t i = 0; i < stored.buffers.size(); ++i) {
        // A slot the current draw leaves unbound puts no demand on the module, so whatever the
        // stored variant had there is accepted.
        if (!current.IsBound(static_cast<u32>(i))) {
            continue;
        }
        const BufferSpecialization& x = stored.buffers[i];
        const BufferSpecialization& y = current.buffers[i];
        if (x.stride_flags != y.stride_flags) {
            return false;
        }
        // stride_flags were found equal, so testing the flag on `x` covers `y` too. 0x3FF selects
        // the data and number formats; for an unformatted buffer none of this is compared.
        if ((x.stride_flags & (1u << 14)) &&
            ((x.format_bits & 0x3FF) != (y.format_bits & 0x3FF) || x.swizzle != y.swizzle ||
             x.conversion != y.conversion || x.padding != y.padding)) {
            return false;
        }
        // 0x3C00 selects index stride and element size in bits 10-13, which SpecializeBuffer fills
        // only for swizzled buffers.
        if ((x.stride_flags & (1u << 15)) && (x.format_bits & 0x3C00) != (y.format_bits & 0x3C00)) {
            return false;
        }
    }
    // Bound bits of images start after those of the buffers, as the constructor numbered them:
    // with 3 buffers, image 0 is bit 3. Changing the order in one place means changing it in the
    // other.
    const u32 image_base = static_cast<u32>(stored.buffers.size());
    for (std::size_t j = 0; j < stored.images.size(); ++j) {
        if (!current.IsBound(image_base + static_cast<u32>(j))) {
            continue;
        }
        const ImageSpecialization& x = stored.images[j];
        const ImageSpecialization& y = current.images[j];
        if (x.type != y.type || x.is_integer != y.is_integer || x.is_storage != y.is_storage ||
            x.is_cube != y.is_cube || x.is_srgb != y.is_srgb || x.swizzle != y.swizzle ||
            x.conversion != y.conversion || x.mip_count != y.mip_count) {
            return false;
        }
    }
    for (std::size_t k = 0; k < stored.samplers.size(); ++k) {
        // The constructor fills only these two bits. There is no bound test because samplers have
        // no bound bit.
        if ((stored.samplers[k] & 3) != (current.samplers[k] & 3)) {
            return false;
        }
    }
    return true;
}

} // namespace Shader
