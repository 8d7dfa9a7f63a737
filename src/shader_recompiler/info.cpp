/*
 * Turns the descriptor recipes recorded in an Info into concrete words and reads the guest records
 * that its user data points to. Buffer and image reads share one path: ReadSharpLocation gathers
 * the raw words from CompileTimeFlatBuffer, then the caller patches them by pattern and
 * substitutes a null descriptor where they don't qualify. The thread's CompilerSnapshot picks the
 * source, since an entry listed for the Info takes precedence over the Info's own data. Without an
 * entry, RefreshFlatBuf has to run first, because locations past the end of the flat buffer read
 * as zero.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/assert.h"
#include "core/memory/guest_access.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/number_format.h"

namespace Shader {

std::string_view StageShortName(HwStage stage) {
    switch (stage) {
    case HwStage::Fragment:
        return "fs";
    case HwStage::Vertex:
        return "vs";
    case HwStage::Geometry:
        return "gs";
    case HwStage::Export:
        return "es";
    case HwStage::Hull:
        return "hs";
    case HwStage::Local:
        return "ls";
    case HwStage::Compute:
        return "cs";
    }
    UNREACHABLE_MSG("Unknown stage {}", static_cast<u32>(stage));
}

void Info::RefreshFlatBuf() {
    // Only added dwords are zeroed: on a repeat call, words past the user data keep their old
    // values until the walker overwrites them.
    flatbuf.resize(flatbuf_size_dw);
    ASSERT(user_data.size() <= NUM_USER_DATA);
    // A flat buffer smaller than the user data keeps what fits.
    const std::size_t count = std::min<std::size_t>(user_data.size(), flatbuf.size());
    std::copy_n(user_data.begin(), count, flatbuf.begin());
    // The walker gets bare pointers without lengths, so flatbuf_size_dw must already cover every
    // word it writes. It runs after the resize because resizing can move the storage.
    if (srt_walker != nullptr) {
        srt_walker(user_data.data(), flatbuf.data());
    }
}

void Info::ReadTessConstantBuffer(TessConstantsBuffer& buffer) const {
    ASSERT(tess_constants_offset >= 0);
    const u32* words = CompilerSnapshot::Current().UserDataFor(*this);
    // A snapshot entry's pointer carries no length, so it is taken to cover the full 16 dwords;
    // only the Info's own view has a size to check.
    std::size_t user_data_count = NUM_USER_DATA;
    if (words == nullptr) {
        words = user_data.data();
        user_data_count = user_data.size();
    }
    // The location comes from the guest's shader code: user-data dwords it names beyond the view
    // are refused rather than read from whatever follows the view.
    const u64 last_user_dword = static_cast<u64>(
        tess_constants_base != 104 ? tess_constants_base : static_cast<u32>(tess_constants_offset));
    // The value names the first dword of a pair, hence the + 1: with 16 dwords, 14 passes and 15
    // is refused. The 64-bit type keeps the addition from wrapping.
    ASSERT_MSG(last_user_dword + 1 < user_data_count,
               "Tessellation constants location {}, {} lies outside the {} user-data dwords",
               tess_constants_base, tess_constants_offset, user_data_count);
    const u32 offset = static_cast<u32>(tess_constants_offset);
    u64 sharp_word = 0;
    if (tess_constants_base != 104) {
        // Both the table pointer and the record come from guest data: a stale pointer reads
        // zeros, which the passes' stride and address checks then refuse.
        const u64 table =
            (static_cast<u64>(words[tess_constants_base + 1]) << 32) | words[tess_constants_base];
        // The offset counts dwords, so offset 3 reads the eight bytes at table + 12. Only the low
        // 48 bits of the pointer are used.
        GuestMemory::Read((table & 0xFFFF'FFFF'FFFFull) + u64{offset} * 4, &sharp_word,
                          sizeof(sharp_word));
    } else {
        sharp_word = (static_cast<u64>(words[offset + 1]) << 32) | words[offset];
    }
    // The base address is the low 40 bits, so two of the four V# dwords are enough. Words
    // 0x00001000 and 0x00240012 give address 0x1200001000.
    const VAddr address = sharp_word & 0xFF'FFFF'FFFFull;
    GuestMemory::Read(address, &buffer, sizeof(buffer));
}

void Info::SetCopyShaderLayout(CopyShaderLayout layout) {
    gs_output_attribute_map = std::move(layout.gs_output_attribute_map);
    gs_output_attribute_count = layout.gs_output_attribute_count;
    gs_output_vertex_count = layout.gs_output_vertex_count;
    gs_output_dwords_per_vertex = layout.gs_output_dwords_per_vertex;
}

CompilerSnapshot& CompilerSnapshot::Current() {
    thread_local CompilerSnapshot snapshot;
    return snapshot;
}

const CompilerSnapshot::Entry* CompilerSnapshot::EntryFor(const Info& info) const {
    // Entries match by the address of the Info, so a copy of a listed Info is not found. The
    // second bound keeps the scan inside the array if count exceeds it.
    for (u32 i = 0; i < count && i < MAX_ENTRIES; ++i) {
        if (entries[i].info == &info) {
            return &entries[i];
        }
    }
    return nullptr;
}

const u32* CompilerSnapshot::UserDataFor(const Info& info) const {
    const Entry* entry = EntryFor(info);
    return entry != nullptr ? entry->user_data : nullptr;
}

std::span<const u32> CompileTimeFlatBuffer(const Info& info) {
    const CompilerSnapshot::Entry* entry = CompilerSnapshot::Current().EntryFor(info);
    // A listed entry wins even when its flat buffer is empty; there is no fallback to the Info's
    // own words then.
    return entry != nullptr ? entry->flatbuf : std::span<const u32>{info.flatbuf};
}

VAddr CompileTimeCodeAddress(const Info& info) {
    const CompilerSnapshot::Entry* entry = CompilerSnapshot::Current().EntryFor(info);
    return entry != nullptr ? entry->code_address : info.pgm_base;
}

std::array<u32, 4> ReadBufferSharp(const Info& info, const BufferResource& buffer) {
    constexpr std::array<u32, 4> null_buffer{1, 0, 0, 0};
    const std::optional<std::array<u32, 4>> read = ReadSharpLocation(info, buffer.sharp);
    if (!read) {
        return null_buffer;
    }
    std::array<u32, 4> words = *read;
    if (buffer.pattern == SharpPattern::Dword1OrImmediate) {
        words[1] |= buffer.pattern_immediate;
    } else if (buffer.pattern == SharpPattern::PcRelativeBase) {
        constexpr u64 mask40 = (u64{1} << 40) - 1;
        const u64 base = (static_cast<u64>(words[1] & 0xFFu) << 32) | words[0];
        // The sum is done on the joined 40-bit value so that a carry reaches dword 1: base
        // 0xFFFFFFF0 plus code address 0x20 gives dword 0 = 0x10 and a low byte of 1 in dword 1,
        // whose upper 24 bits stay as they were.
        const u64 moved = (base + CompileTimeCodeAddress(info)) & mask40;
        words[0] = static_cast<u32>(moved);
        words[1] = (words[1] & ~0xFFu) | static_cast<u32>(moved >> 32);
    }
    if ((words[3] >> 30) != 0) {
        return null_buffer;
    }
    return words;
}

BufferResource& AppendBufferResource(Info& info, const BufferResource& buffer) {
    // The list has a fixed capacity and never reallocates, so references returned earlier stay
    // valid across appends.
    if (info.buffers.size() >= MAX_BUFFERS) {
        throw std::bad_alloc{};
    }
    return info.buffers.emplace_back(buffer);
}

std::array<u32, 8> ReadImageSharp(const Info& info, const ImageResource& image) {
    const std::array<u32, 8>& null_sharp =
        image.is_depth != 0 ? NULL_DEPTH_IMAGE_SHARP : NULL_IMAGE_SHARP;
    const std::optional<std::array<u32, 8>> read = ReadSharpLocation(info, image.sharp);
    if (!read) {
        return null_sharp;
    }
    std::array<u32, 8> words = *read;
    if (image.is_r128 != 0) {
        // The short form has no fourth word: no depth, and the pitch is the width.
        const u32 width_field = words[2] & 0x3FFF;
        // The pitch field starts at bit 13, above the depth field: a width field of 255 gives
        // 0x1FE000. This has to precede the cube case below, which reads the depth from this word.
        words[4] = width_field << 13;
        words[5] = words[6] = words[7] = 0;
    }
    if (image.pattern == SharpPattern::CubeAsArray) {
        const u32 depth = words[4] & 0x1FFF;
        words[3] = (words[3] & 0x0FFFFFFF) | (13u << 28);
        // Depth is stored as the count minus one: two cubes (field 1) become 1 * 6 + 5 = 11, the
        // last of 12 layers. The mask keeps a large result out of the pitch bits.
        words[4] = (words[4] & ~0x1FFFu) | ((depth * 6 + 5) & 0x1FFF);
    } else if ((words[3] >> 31) == 0) {
        return null_sharp;
    }
    const u32 data_format = (words[1] >> 20) & 0x3F;
    if (image.is_depth != 0 && data_format != 2 && data_format != 4) {
        return NULL_DEPTH_IMAGE_SHARP;
    }
    return words;
}

bool IsImageDeclaredAsTexelBits(const ImageResource& image, const std::array<u32, 8>& sharp,
                                bool native_float_min_max) {
    const auto data_format = static_cast<AmdGpu::DataFormat>((sharp[1] >> 20) & 0x3F);
    const auto number_format = static_cast<AmdGpu::NumberFormat>((sharp[1] >> 26) & 0xF);
    const AmdGpu::NumberFormat effective = AmdGpu::EffectiveNumberFormat(number_format, data_format);
    return image.is_atomic != 0 && !native_float_min_max &&
           effective != AmdGpu::NumberFormat::Uint && effective != AmdGpu::NumberFormat::Sint;
}

u32 MipViewCount(const std::array<u32, 8>& sharp) {
    const u32 base_level = (sharp[3] >> 12) & 0xF;
    const u32 last_level = (sharp[3] >> 16) & 0xF;
    // Levels 2 to 5 give 4 views. Without the check, base 5 and last 2 would give 4294967294.
    return last_level < base_level ? 1 : last_level - base_level + 1;
}

ImageResource& AppendImageResource(Info& info, const ImageResource& image) {
    if (info.images.size() >= MAX_IMAGES) {
        throw std::bad_alloc{};
    }
    return info.images.emplace_back(image);
}

SamplerResource& AppendSamplerResource(Info& info, const SamplerResource& sampler) {
    if (info.samplers.size() >= MAX_SAMPLERS) {
        throw std::bad_alloc{};
    }
    return info.samplers.emplace_back(sampler);
}

} // namespace Shader
