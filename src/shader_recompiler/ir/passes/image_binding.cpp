// Image and sampler binding, the image step of resource patching's first walk: numbers the T#
// and S# recipes of every image instruction in the Info's image and sampler lists and replaces
// the instruction's descriptor argument by the binding value (image index, sampler index << 16).
// Accesses to FMASK surfaces (the sample maps of multisampled images) get no binding: the host
// keeps no FMASK, so their results become the constants of an identity sample map.
//
// Assumes the discovery record of the instruction and flattened descriptor reads. The T# is read
// once at compile time through ReadImageSharp, the same reading the declarations and the binding
// code use. Guarantees: argument 0 of every image instruction still live is a U32 immediate
// binding value; list entries are only appended.

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/ir/image_inst_info.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

bool IsImageAtomic(Opcode op) {
    return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
}

template <std::size_t N>
bool SameLocation(const SharpLocation<N>& a, const SharpLocation<N>& b) {
    return a.constants == b.constants && a.locations == b.locations &&
           a.location_mask == b.location_mask;
}

/// Data formats 44 to 56 are the FMASK layouts.
bool IsFmask(const std::array<u32, 8>& sharp) {
    const u32 data_format = (sharp[1] >> 20) & 0x3F;
    return data_format >= 44 && data_format <= 56;
}

/// Rewrites an FMASK access into the constants of the identity sample map; the instruction is
/// left Void.
void PatchFmaskAccess(Inst& inst, Info& info, const DiscoveredResource& record,
                      const std::array<u32, 8>& sharp, bool written) {
    ASSERT_MSG(!written, "FMask storage instructions are not supported");
    IR::IREmitter ir{inst};
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead: {
        // Four bits per sample: sample n of the fragment is sample n of the surface. The result
        // keeps the instruction's four components (the map in the first two) so that every
        // extract from it stays valid.
        const Value map_low = ir.BitCastF32U32(IR::U32{Value{0x76543210u}});
        const Value map_high = ir.BitCastF32U32(IR::U32{Value{0xFEDCBA98u}});
        inst.ReplaceUsesWithValue(ir.CompositeConstruct(map_low, map_high, Value{0.0f},
                                                        Value{0.0f}));
        return;
    }
    case Opcode::ImageQueryDimensions: {
        const Value& source = record.sharp.sources[0];
        // The binding code needs the T#'s place to answer the size; an immediate has none.
        ASSERT_MSG(record.sharp.count > 0 && !source.IsImmediate(),
                   "FMask size query of a descriptor that is not read from memory");
        const u16 location = SharpLocationFromSource(*source.Inst());
        const auto& known = info.fmask_locations;
        if (std::find(known.begin(), known.end(), location) == known.end()) {
            if (known.size() >= MAX_FMASKS) {
                throw std::bad_alloc{};
            }
            info.fmask_locations.push_back(location);
        }
        const Value size = ir.CompositeConstruct(Value{sharp[2] & 0x3FFF},
                                                 Value{(sharp[2] >> 14) & 0x3FFF}, Value{1u},
                                                 Value{1u});
        inst.ReplaceUsesWithValue(size);
        return;
    }
    case Opcode::ImageQueryLod: {
        // The query's two components carry the U32 value 1; the rest is 0.0, as the IR's
        // four-component result expects.
        const Value one = ir.BitCastF32U32(IR::U32{Value{1u}});
        inst.ReplaceUsesWithValue(ir.CompositeConstruct(one, one, Value{0.0f}, Value{0.0f}));
        return;
    }
    default:
        UNREACHABLE_MSG("Can't patch fmask instruction {}", static_cast<u32>(op));
    }
}

/// The explicit mip operand of a storage write or atomic on a host that cannot address levels:
/// the binding is made per level (from an instruction result) or at the constant level.
void FixUpMip(ImageResource& image, const Inst& inst, const std::array<u32, 8>& sharp) {
    u32 type = sharp[3] >> 28;
    if (type == 11) {
        type = 13;
    }
    if (image.is_array == 0) {
        type = type == 12 ? 8 : type == 13 ? 9 : type == 15 ? 14 : type;
    }
    u32 component = 0;
    switch (type) {
    case 8:
        component = 1;
        break;
    case 9:
    case 12:
        component = 2;
        break;
    case 10:
    case 13:
        component = 3;
        break;
    default:
        UNREACHABLE_MSG("Invalid image type {}", type);
    }
    const Value coordinates = inst.Arg(1);
    ASSERT_MSG(!coordinates.IsImmediate(), "Image coordinates from an immediate");
    const Value mip = coordinates.Inst()->Arg(component);
    if (mip.IsImmediate()) {
        image.mip_kind = 2;
        image.mip_value = static_cast<u8>(mip.U32() & 0xFF);
    } else {
        image.mip_kind = 1;
    }
}

u32 BindSampler(Info& info, const DiscoveredResource& record, bool depth_compare) {
    const SharpSources& sources = record.sampler;
    // A phi of more than four S#s does not fit a four-dword recipe.
    ASSERT_MSG(sources.count <= 4, "Sampler descriptor with {} sources", sources.count);
    SamplerResource candidate{};
    candidate.sharp = SharpLocationFromSources<4>(sources);
    candidate.pattern = sources.pattern;
    const Value& operand = sources.pattern_value;
    candidate.pattern_operand_location =
        operand.IsEmpty() || operand.IsImmediate() ? UNFLATTENED_LOCATION
                                                   : SharpLocationFromSource(*operand.Inst());
    candidate.is_depth = depth_compare ? 1 : 0;
    const auto same = [&candidate](const SamplerResource& entry) {
        return SameLocation(entry.sharp, candidate.sharp) && entry.pattern == candidate.pattern &&
               entry.pattern_operand_location == candidate.pattern_operand_location &&
               entry.is_depth == candidate.is_depth;
    };
    const auto found = std::find_if(info.samplers.begin(), info.samplers.end(), same);
    if (found != info.samplers.end()) {
        return static_cast<u32>(found - info.samplers.begin());
    }
    AppendSamplerResource(info, candidate);
    return static_cast<u32>(info.samplers.size() - 1);
}

} // namespace

void PatchImageSharp(const DiscoveredResource& record, Info& info, const Profile& profile) {
    Inst& inst = *record.inst;
    const Opcode op = inst.GetOpcode();
    const IR::ImageInstInfo flags = inst.Flags<IR::ImageInstInfo>();
    const bool atomic = IsImageAtomic(op);
    const bool written = atomic || op == Opcode::ImageWrite;
    const bool mip_fix_up = written && flags.uses_lod && !profile.supports_image_load_store_lod;

    ImageResource candidate{};
    candidate.sharp = SharpLocationFromSources<8>(record.sharp);
    candidate.is_depth = flags.uses_depth_compare;
    candidate.is_atomic = atomic ? 1 : 0;
    candidate.is_array = flags.is_array;
    candidate.is_written = written ? 1 : 0;
    candidate.is_r128 = flags.is_r128;
    candidate.pattern = record.sharp.pattern;
    const std::array<u32, 8> sharp = ReadImageSharp(info, candidate);

    if (mip_fix_up) {
        FixUpMip(candidate, inst, sharp);
    }
    if (IsFmask(sharp)) {
        PatchFmaskAccess(inst, info, record, sharp, written);
        return;
    }

    const auto same = [&candidate](const ImageResource& entry) {
        return SameLocation(entry.sharp, candidate.sharp) &&
               entry.is_array == candidate.is_array && entry.mip_value == candidate.mip_value &&
               entry.mip_kind == candidate.mip_kind && entry.pattern == candidate.pattern;
    };
    auto found = std::find_if(info.images.begin(), info.images.end(), same);
    if (found == info.images.end()) {
        AppendImageResource(info, candidate);
        found = info.images.end() - 1;
    }
    found->is_atomic |= candidate.is_atomic;
    found->is_written |= candidate.is_written;
    u32 binding = static_cast<u32>(found - info.images.begin());

    (void)inst.GetParent();
    if (op == Opcode::ImageSampleRaw) {
        binding |= BindSampler(info, record, flags.uses_depth_compare) << 16;
    }
    inst.SetArg(0, Value{binding});
}

} // namespace Shader::Optimization
