// RefreshGraphicsKey: the graphics pipeline key of the current draw from the GPU registers, and
// the stages of the draw through stage compilation. Registers are named by their dword index in
// the register file and their name in the GCN register reference.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include <emmintrin.h>
#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "core/memory/guest_access.h"
#include "core/memory/guest_memory_lock.h"
#include "shader_recompiler/number_format.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vertex_format.h"

namespace Vulkan {
namespace {

// Context and user-config registers read by the key.
constexpr u32 DbRenderControl = 0xA000;
constexpr u32 DbRenderOverride = 0xA003;
constexpr u32 DbZInfo = 0xA010;
constexpr u32 DbStencilInfo = 0xA011;
constexpr u32 DbZReadBase = 0xA012;
constexpr u32 DbStencilReadBase = 0xA013;
constexpr u32 CbTargetMask = 0xA08E;
constexpr u32 CbShaderMask = 0xA08F;
constexpr u32 DbStencilControl = 0xA10B;
constexpr u32 DbStencilRefMask = 0xA10C;
constexpr u32 DbStencilRefMaskBf = 0xA10D;
constexpr u32 SpiShaderColFormat = 0xA1C5;
constexpr u32 CbBlend0Control = 0xA1E0;
constexpr u32 DbDepthControl = 0xA200;
constexpr u32 CbColorControl = 0xA202;
constexpr u32 PaClClipCntl = 0xA204;
constexpr u32 PaSuScModeCntl = 0xA205;
constexpr u32 VgtGsMode = 0xA290;
constexpr u32 VgtShaderStagesEn = 0xA2D5;
constexpr u32 VgtLsHsConfig = 0xA2D6;
constexpr u32 VgtStrmoutConfig = 0xA2E5;
constexpr u32 CbColor0Base = 0xA318;
constexpr u32 CbColor0Info = 0xA31C;
constexpr u32 CbColor0Attrib = 0xA31D;
constexpr u32 CbColorStride = 15; ///< registers between two colour targets' blocks
constexpr u32 VgtPrimitiveType = 0xC242;

using LiverpoolToVK::PrimitiveQuadList;
using LiverpoolToVK::PrimitiveRectList;

// The count must stay below 32, since shifting a 32-bit one by 32 is undefined. Bits(0x1C0, 6, 3)
// gives 7.
constexpr u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1u);
}
constexpr bool Bit(u32 value, u32 bit) {
    return ((value >> bit) & 1u) != 0;
}

/// Component selects of the colour swizzle table, R in byte 0 (0 zero, 4 X .. 7 W).
constexpr u32 Selects(u32 r, u32 g, u32 b, u32 a) {
    return r | g << 8 | b << 16 | a << 24;
}
constexpr u32 X = 4, Y = 5, Z = 6, W = 7;
/// Indexed by [component swap][components - 1].
constexpr std::array<std::array<u32, 4>, 4> SwizzleTable{{
    {Selects(X, 0, 0, 0), Selects(X, Y, 0, 0), Selects(X, Y, Z, 0), Selects(X, Y, Z, W)},
    {Selects(Y, 0, 0, 0), Selects(X, W, 0, 0), Selects(X, Y, W, 0), Selects(Z, Y, X, W)},
    {Selects(Z, 0, 0, 0), Selects(Y, X, 0, 0), Selects(Z, Y, X, 0), Selects(W, Z, Y, X)},
    {Selects(W, 0, 0, 0), Selects(W, X, 0, 0), Selects(W, Y, X, 0), Selects(W, X, Y, Z)},
}};

/// Components of colour data format f (0 to 31); 0 for formats without a colour layout.
constexpr std::array<u8, 32> ColorComponents{0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4, 0,
                                             3, 4, 4, 4, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// These four formats have one, two, three and four components in ColorComponents.
bool Wide32(u32 data_format) {
    return data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14;
}

/// Number format of a colour target from its number type and data format (before the storage
/// remapping).
u32 ColorNumberFormat(u32 number_type, u32 data_format) {
    // The caller passes a three-bit field, so 7 is the one value left for the default case. Type 0
    // joins types 2 and 4 at result 4 when the format is one of Wide32's, and type 7 does so for
    // data format 1.
    switch (number_type) {
    case 0:
        return Wide32(data_format) ? 4 : 0;
    case 1:
        return 1;
    case 2:
    case 4:
        return 4;
    case 3:
    case 5:
        return 5;
    case 6:
        return 9;
    default: // 7 float
        return data_format == 1 ? 4 : 7;
    }
}

/// The colour record of target i.
ColorAttachmentKey ColorRecord(const AmdGpu::RegisterFile& r, u32 i) {
    // Each target's block lies CbColorStride registers after the previous one: target 2 reads its
    // info word at 0xA31C + 30 = 0xA33A.
    const u32 info = r.reg_array[CbColor0Info + CbColorStride * i];
    const u32 format = Bits(info, 2, 5);
    const u32 number_type = Bits(info, 8, 3);
    const u32 comp_swap = Bits(info, 11, 2);
    const u32 components = ColorComponents[format];
    // A format without components has no row; its selects stay zero.
    const u32 table_swizzle = components != 0 ? SwizzleTable[comp_swap][components - 1] : 0;
    // The remap takes the format as the register holds it, not the folded stored_format below, so
    // formats that end up stored alike can still get different swizzles.
    const u32 swizzle =
        AmdGpu::RemapSwizzle(static_cast<AmdGpu::DataFormat>(format), table_swizzle);
    // A conversion is looked up for number types 0, 2 and 3; the others record 0.
    const u32 conversion = number_type <= 3 && number_type != 1
                               ? static_cast<u32>(AmdGpu::MapNumberConversion(
                                     static_cast<AmdGpu::NumberFormat>(number_type),
                                     static_cast<AmdGpu::DataFormat>(format)))
                               : 0;
    // Folds 8 into 9, 18 into 17 and 7 into 6, pairs with equal component counts. The number
    // format below is still derived from the unfolded format.
    const u32 stored_format = format == 8 ? 9 : format == 18 ? 17 : format == 7 ? 6 : format;
    // One nibble per target: target 3 takes bits 12 to 15.
    const u32 export_format = Bits(r.reg_array[SpiShaderColFormat], 4 * i, 4);
    return ColorAttachmentKey::Make(stored_format, ColorNumberFormat(number_type, format),
                                    conversion, export_format, swizzle);
}

// A target counts when it has a base address, a non-zero data format and at least one channel
// enabled in the target mask. RefreshGraphicsKey asks twice, before and after the stages, and
// relies on both answers being the same: the second loop edits the records that the first one
// made.
bool ColorTargetValid(const AmdGpu::RegisterFile& r, u32 i) {
    return r.reg_array[CbColor0Base + CbColorStride * i] != 0 &&
           Bits(r.reg_array[CbColor0Info + CbColorStride * i], 2, 5) != 0 &&
           Bits(r.reg_array[CbTargetMask], 4 * i, 4) != 0;
}

// The defaults describe a draw without depth or stencil: one sample and no format bits. Bit 3 of
// the byte is decided separately and may be set even then.
struct DepthDecision {
    bool used = false;
    u8 byte = 0; ///< bits 0-3 of the key's depth-stencil byte
    u8 samples = 1;
};

// Decides whether the draw touches its depth or stencil buffer at all, not just whether one is
// bound. Formats and sample count enter the key only if it does, so a buffer that is bound but
// idle does not split pipelines.
DepthDecision DecideDepth(const AmdGpu::RegisterFile& r) {
    const auto& a = r.reg_array;
    const u32 zinfo = a[DbZInfo];
    const u32 sinfo = a[DbStencilInfo];
    const u32 depth = a[DbDepthControl];
    const u32 override = a[DbRenderOverride];
    const u32 render = a[DbRenderControl];
    const u32 sctl = a[DbStencilControl];
    const bool depth_valid = a[DbZReadBase] != 0 && Bits(zinfo, 0, 2) != 0;
    const bool stencil_valid = a[DbStencilReadBase] != 0 && Bit(sinfo, 0);
    const bool depth_test = Bit(depth, 1);
    const u32 func = Bits(depth, 4, 3);
    // With func 7 only bit 31 counts; with func 0 the comparison matters only while bit 30 is
    // clear; for the other functions it matters unless bit 30 is set and bit 31 clear.
    const bool compare_matters =
        func == 7 ? Bit(depth, 31) : (!Bit(depth, 30) || (func != 0 && Bit(depth, 31)));
    // Evaluated last in the test below, and only for a valid stencil buffer with the stencil test
    // on. It is false when the comparisons are 7 and no operation can take effect through a
    // non-zero mask.
    const auto stencil_matters = [&] {
        // The bitwise ORs collapse to true when any of the three four-bit operation fields is
        // non-zero. Front operations take the low 12 bits of the register, back operations the
        // next 12.
        const bool front_ops = Bits(sctl, 0, 4) | Bits(sctl, 4, 4) | Bits(sctl, 8, 4);
        const bool back_ops = Bits(sctl, 12, 4) | Bits(sctl, 16, 4) | Bits(sctl, 20, 4);
        if (Bits(depth, 8, 3) != 7) {
            return true;
        }
        if (Bits(a[DbStencilRefMask], 16, 8) != 0 && front_ops) {
            return true;
        }
        // Back-face state has a say only when bit 7 of the depth control is set; otherwise the
        // front-face tests above have settled the answer.
        return Bit(depth, 7) &&
               (Bits(depth, 20, 3) != 7 || (Bits(a[DbStencilRefMaskBf], 16, 8) != 0 && back_ops));
    };
    // Any one term is enough. The depth terms all require depth_valid and the last two
    // stencil_valid, so an enabled test without a usable buffer does not count. A depth buffer
    // whose test uses func 7, with bits 2, 3 and 31 clear and no override active, is not used.
    const bool used = (depth_valid && Bit(override, 29) && Bit(render, 4)) ||
                      (depth_valid && depth_test && Bit(depth, 2)) ||
                      (depth_valid && depth_test && compare_matters) ||
                      (depth_valid && Bit(depth, 3)) ||
                      (depth_valid && Bit(override, 29) && !Bit(render, 4) &&
                       (Bit(override, 19) || Bit(override, 20) || Bit(override, 27))) ||
                      (stencil_valid && Bit(override, 28) && Bit(override, 30)) ||
                      (stencil_valid && Bit(depth, 0) && stencil_matters());
    DepthDecision d;
    d.used = used;
    if (used) {
        // The base addresses are tested again because one buffer alone may have made the draw use
        // depth-stencil: with stencil only, a left-over depth format beside a zero base must not
        // reach the key. Depth format 3 with stencil format 1 gives 3 | 1 << 2 = 7.
        const u32 z = a[DbZReadBase] != 0 ? Bits(zinfo, 0, 2) : 0;
        const u32 stencil = a[DbStencilReadBase] != 0 ? Bits(sinfo, 0, 1) : 0;
        d.byte = static_cast<u8>(z | stencil << 2);
        // The two-bit field is a base-2 logarithm, so the count is 1, 2, 4 or 8.
        d.samples = static_cast<u8>(1u << Bits(zinfo, 2, 2));
    }
    // Set outside the block above, so it applies to draws without depth too: with override bit 16
    // clear, such a draw has byte 8 rather than 0.
    d.byte |= static_cast<u8>(Bit(override, 16) ? 0 : 1u << 3);
    return d;
}

// Packs the type in bits 0 to 4, the polygon mode in 5 and 6, then three flags in bits 7, 8 and 9.
// Type 4 with the mode and clip registers zero gives 4 | 2 << 5 | 1 << 9 = 0x244.
u16 PrimitiveWord(const AmdGpu::RegisterFile& r) {
    const auto& a = r.reg_array;
    const u32 mode = a[PaSuScModeCntl];
    const u32 clip = a[PaClClipCntl];
    // While the enabling field in bits 3 and 4 is zero, the mode field is ignored and 2 is stored,
    // so stale mode bits do not make a new key.
    const u32 polygon_mode = Bits(mode, 3, 2) != 0 ? Bits(mode, 5, 2) : 2;
    // Either of the two clip-disable bits turns depth clipping off for the whole draw; the key has
    // one flag for both.
    const u32 depth_clip = !Bit(clip, 26) && !Bit(clip, 27) ? 1 : 0;
    return static_cast<u16>(Bits(a[VgtPrimitiveType], 0, 5) | polygon_mode << 5 |
                            u32{Bit(clip, 19)} << 7 | u32{Bit(mode, 19)} << 8 | depth_clip << 9);
}

/// The first SH register of each hardware stage's program block, with its enable test.
struct StageRegisters {
    // The other registers are reached from this one: the address's second word at +1 and the
    // sixteen user data words from +4.
    u32 pgm_lo;
    // A plain function pointer suffices because the lambdas in RegistersOf capture nothing.
    bool (*enabled)(u32 stages_en);
};
// Vertex and fragment have no enable test here; their absence shows as a zero program address
// instead. For the stage masks that RefreshGraphicsStages accepts, each stage it asks for passes
// its test: 0xB0 has bits 4 and 5 set, which enable Export and Geometry.
StageRegisters RegistersOf(Shader::HwStage stage) {
    const u32 pgm_lo = StageProgramRegister(static_cast<u32>(stage));
    switch (stage) {
    case Shader::HwStage::Fragment:
    case Shader::HwStage::Vertex:
        return {pgm_lo, [](u32) { return true; }};
    case Shader::HwStage::Geometry:
        return {pgm_lo, [](u32 en) { return Bit(en, 5); }};
    case Shader::HwStage::Export:
        return {pgm_lo, [](u32 en) { return Bits(en, 3, 2) != 0; }};
    case Shader::HwStage::Hull:
        return {pgm_lo, [](u32 en) { return Bit(en, 2); }};
    case Shader::HwStage::Local:
        return {pgm_lo, [](u32 en) { return Bits(en, 0, 2) != 0; }};
    default:
        UNREACHABLE();
    }
}

constexpr char BinaryInfoMagic[7] = {'O', 'r', 'b', 'S', 'h', 'd', 'r'};
constexpr u64 BinaryInfoScanBytes = 65536;
constexpr u64 BinaryInfoBytes = 24; ///< the fields read: magic .. the hash at byte 16

/// GuestMemory::AccessibleSpan for the ranges of one shader, answered without a region lookup
/// when a range lies in the calling thread's last accessible span, which stays accessible while
/// guest memory's mappings are unchanged (a shader's code and binary-info block mostly lie in
/// one region). The span is read once, and again after each lookup.
class SpanCheck {
public:
    // Starts from the span an earlier lookup left on this thread, so even the first question may
    // need no lookup.
    SpanCheck() { Refresh(); }

    u64 operator()(VAddr address, u64 length) {
        // The length is compared with the room left rather than added to the address, so a huge
        // length cannot wrap around. The address < end_ test before it keeps the subtraction from
        // going below zero.
        if (known_ && start_ <= address && address < end_ && length <= end_ - address) {
            return length;
        }
        // The result may be shorter than the length asked for; callers compare it with what they
        // need. The lookup can replace the thread's last span, hence the refresh after it.
        const u64 span = GuestMemory::AccessibleSpan(address, length);
        Refresh();
        return span;
    }

private:
    void Refresh() {
        const GuestMemory::LastAccessibleSpan& last = GuestMemory::ThreadLastAccessibleSpan();
        // A span recorded under another lock sequence may describe mappings that have since
        // changed, so it is not used. The switch that disables the lookup cache also disables this
        // shortcut, leaving each question to AccessibleSpan.
        known_ = last.sequence == GuestMemory::GetGuestMemoryLock().Sequence() &&
                 (Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) &
                  GuestMemory::DisableLookupCacheBit) == 0;
        start_ = last.start;
        end_ = last.end;
    }

    bool known_ = false;
    u64 start_ = 0;
    u64 end_ = 0;
};

/// The magic's seven bytes as the low 56 bits of a little-endian u64.
constexpr u64 BinaryInfoMagicWord = [] {
    u64 word = 0;
    for (std::size_t i = 0; i < sizeof(BinaryInfoMagic); ++i) {
        // The cast to u8 comes before widening so that a char's sign can never spread into the
        // higher bytes.
        word |= u64{static_cast<u8>(BinaryInfoMagic[i])} << (8 * i);
    }
    return word;
}();
// Seven bytes make a 56-bit mask; the block's eighth byte does not take part in the comparison.
constexpr u64 BinaryInfoMagicMask = (u64{1} << (8 * sizeof(BinaryInfoMagic))) - 1;

/// Whether the magic starts at `at`; reads 8 bytes, which the block's 24 always cover.
bool IsBinaryInfo(const u8* at) {
    // Copied rather than dereferenced because a candidate is only known to be a multiple of four
    // bytes from the code, which does not guarantee a u64's alignment.
    u64 word;
    std::memcpy(&word, at, sizeof(word));
    return (word & BinaryInfoMagicMask) == BinaryInfoMagicWord;
}

} // namespace

// Hashes the key's raw bytes, any padding included, so a key must be zeroed before it is filled,
// as RefreshGraphicsKey does; otherwise equal state could hash differently.
u64 HashGraphicsPipelineKey(const GraphicsPipelineKey& key) {
    return XXH3_64bits(&key, sizeof(key));
}

namespace {

// Tries the place named by the code's first instruction, then scans forward from the code's start.
// There is no null result: it returns a block whose 24 bytes are accessible, or ends in the
// unreachable report.
const u8* SearchBinaryInfo(const u32* code, SpanCheck& accessible_span) {
    const VAddr start = reinterpret_cast<VAddr>(code);
    // The code's leading s_mov_b32 vcc_hi, literal names the block's dword index.
    if (accessible_span(start, 8) == 8 && code[0] == 0xBEEB03FF) {
        // Computed in 64 bits so a large literal cannot wrap. A literal of 10 gives dword 22, byte
        // offset 88. If no block is found there, the scan below still runs.
        const u64 offset = (u64{code[1]} * 2 + 2) * 4;
        const u8* at = reinterpret_cast<const u8*>(code) + offset;
        if (accessible_span(start + offset, BinaryInfoBytes) == BinaryInfoBytes &&
            IsBinaryInfo(at)) {
            return at;
        }
    }
    // Search only where guest memory is accessible: a code address near the end of a mapping
    // must not make the search read past it.
    const u64 span = accessible_span(start, BinaryInfoScanBytes + BinaryInfoBytes);
    const u8* bytes = reinterpret_cast<const u8*>(code);
    // Positions 0, 4, .. below `end` may hold the block.
    const u64 end =
        std::min(BinaryInfoScanBytes, span >= BinaryInfoBytes ? span - BinaryInfoBytes + 1 : 0);
    // Four positions at a time: their first four bytes against the magic's, then the whole
    // magic at each candidate in order. A group's 16 bytes lie within its last position's block.
    const __m128i head = _mm_set1_epi32(static_cast<int>(static_cast<u32>(BinaryInfoMagicWord)));
    u64 offset = 0;
    // Runs while the group's fourth position is below the end. With 96 accessible bytes the end is
    // 73: groups start at 0, 16, 32 and 48, and the loop after this one takes 64, 68 and 72, the
    // last block ending exactly at byte 96.
    for (; offset + 12 < end; offset += 16) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + offset));
        // The mask has one bit per position, lowest address first; clearing the lowest set bit
        // each round visits candidates in address order. A mask of 0b0100 means byte 8 of the
        // group.
        for (u32 hits =
                 static_cast<u32>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(words, head))));
             hits != 0; hits &= hits - 1) {
            const u8* at = bytes + offset + 4 * std::countr_zero(hits);
            if (IsBinaryInfo(at)) {
                return at;
            }
        }
    }
    // Takes the up to three positions that do not fill a group, and all of them when the
    // accessible span is short.
    for (; offset < end; offset += 4) {
        if (IsBinaryInfo(bytes + offset)) {
            return bytes + offset;
        }
    }
    UNREACHABLE_MSG("Shader binary info not found.");
}

} // namespace

// For callers that have no SpanCheck to share.
const u8* SearchBinaryInfo(const u32* code) {
    SpanCheck span_check;
    return SearchBinaryInfo(code, span_check);
}

// Finds the program's code, length and hash from its binary-info block. An empty result means the
// code's stated length is not fully accessible; `skipped` only names the abandoned work in the
// log.
std::optional<ShaderCode> LocateShaderCode(u64 address, std::string_view skipped) {
    const u32* code = reinterpret_cast<const u32*>(address);
    // Shared between the search and the length check below, so the span found by the first can
    // answer the second.
    SpanCheck accessible_span;
    const u8* binary_info = SearchBinaryInfo(code, accessible_span);
    u32 length_word;
    u64 hash;
    // Bytes 8 to 11 and 16 to 23 lie within the 24 bytes the search has already found accessible.
    std::memcpy(&length_word, binary_info + 8, sizeof(length_word));
    std::memcpy(&hash, binary_info + 16, sizeof(hash));
    // The low ten bits are not part of the dword count: 0x10400 gives 65 dwords. The later product
    // with 4 is made in 64 bits.
    const u32 dwords = length_word >> 10;
    // The length comes from guest memory: code that would run past accessible memory fails the
    // stage instead of being read.
    if (accessible_span(address, u64{dwords} * 4) != u64{dwords} * 4) {
        LOG_WARNING(Render_Vulkan,
                    "Shader {:#x} of {} dwords runs past accessible guest memory: {} skipped",
                    address, dwords, skipped);
        return std::nullopt;
    }
    // Made in the result's place: a local copied into it was read back with a load wider than
    // the stores that had just filled it, which waits for them to reach the cache.
    return ShaderCode{code, dwords, hash};
}

// Fills the key in two passes around stage compilation. Colour records come first, so the stages
// are compiled with them in the context's key; blend, write masks and sample counts come after,
// because they depend on which targets the fragment shader writes. On false the draw must be
// skipped, and the key may be only partly filled.
bool PipelineCache::RefreshGraphicsKey(StageContext& context) {
    const AmdGpu::RegisterFile& r = *context.regs;
    const auto& a = r.reg_array;
    GraphicsPipelineKey& key = context.key;
    // Clears padding as well as fields, which the hash over raw bytes needs, and lets everything
    // below write only what applies to the draw.
    std::memset(&key, 0, sizeof(key));

    const DepthDecision depth = DecideDepth(r);
    key.depth_stencil = depth.byte;
    key.primitive = PrimitiveWord(r);
    const u32 primitive = key.PrimitiveType();
    if ((primitive == PrimitiveRectList || primitive == PrimitiveQuadList) &&
        !features.tessellation_shader) {
        // Rectangle and quad lists are drawn through generated tessellation stages.
        static std::atomic<bool> warned{false};
        // The exchange lets exactly one caller log, even if several threads get here together.
        if (!warned.exchange(true)) {
            LOG_WARNING(Render_Vulkan,
                        "Rectangle and quad lists need tessellation shaders, which the device "
                        "lacks: their draws are skipped");
        }
        return false;
    }
    // Without a hull stage the patch size stays 0, so a left-over tessellation setting does not
    // make a separate pipeline.
    key.patch_control_points = Bit(a[VgtShaderStagesEn], 2) ? Bits(a[VgtLsHsConfig], 8, 6) : 0;
    key.logic_op = Bits(a[CbColorControl], 16, 8);
    // A starting value: the colour targets below can raise it, and the mixed-sample fallback can
    // set it back to the depth count.
    key.num_samples = depth.samples;
    key.depth_samples = depth.samples;
    key.cb_shader_mask = a[CbShaderMask];

    // With this field zero, no colour target is recorded and the key keeps zero colour state, but
    // the stages are still needed.
    if (Bits(a[CbColorControl], 4, 3) == 0) {
        return RefreshGraphicsStages(context);
    }
    for (u32 i = 0; i < 8; ++i) {
        if (ColorTargetValid(r, i)) {
            key.color_buffers[i] = ColorRecord(r, i);
        }
    }
    if (!RefreshGraphicsStages(context)) {
        return false;
    }
    u32 processed = 0;
    bool all_agree = true;
    u8 last_samples = 0;
    // Ends at the highest target the fragment shader writes, so gaps below it are visited too: an
    // MRT mask of 0b101 visits targets 0, 1 and 2.
    for (u32 i = 0; i < key.num_color_attachments; ++i) {
        if (!ColorTargetValid(r, i)) {
            continue;
        }
        // A bound target that the shader does not write loses its record, so what happens to be
        // bound there does not affect the key.
        if (!Bit(key.mrt_mask, i)) {
            key.color_buffers[i] = {};
            continue;
        }
        const u32 blend = a[CbBlend0Control + i];
        // Blend state is kept only when blending is enabled and the target's own info bit 16 does
        // not bypass it; otherwise the zero from the memset stands. Blend registers are
        // consecutive, unlike the colour blocks.
        if (Bit(blend, 30) && !Bit(a[CbColor0Info + CbColorStride * i], 16)) {
            key.blend_controls[i] = blend;
        }
        const u32 mask = Bits(a[CbTargetMask], 4 * i, 4);
        u32 write_mask = 0;
        for (u32 k = 0; k < 4; ++k) {
            if (Bit(mask, k)) {
                // The register's mask names guest channels, while the key's names stored
                // components, so each bit moves through the swizzle. With selects Z, Y, X, W,
                // guest bit 0 has select 6 and sets bit 2. A select below 4 names no component,
                // and the bit stays in place.
                const u32 select = key.color_buffers[i].Select(k);
                write_mask |= 1u << (select >= 4 ? select - 4 : k);
            }
        }
        key.write_masks[i] = write_mask;
        const u8 samples =
            static_cast<u8>(1u << Bits(a[CbColor0Attrib + CbColorStride * i], 15, 2));
        key.color_samples[i] = samples;
        key.num_samples = std::max(key.num_samples, samples);
        // Comparing with the previous counted target is enough: one mismatch anywhere clears the
        // flag, and it is never set again.
        if (processed != 0 && samples != last_samples) {
            all_agree = false;
        }
        last_samples = samples;
        ++processed;
    }
    if (processed != 0) {
        // The colour targets must agree among themselves, and with the depth buffer if it is used,
        // unless the NV feature allows that one difference. Failing this without the AMD feature,
        // every count falls back to the depth's: colour at 4 samples with a used depth buffer at 1
        // ends with all counts at 1.
        const bool acceptable = all_agree && ((depth.used && depth.samples != last_samples &&
                                               features.nv_framebuffer_mixed_samples) ||
                                              !depth.used || depth.samples == last_samples);
        if (!acceptable && !features.amd_mixed_attachment_samples) {
            key.num_samples = depth.samples;
            key.color_samples.fill(depth.samples);
        }
    }
    return true;
}

bool HullShaderEnabled(const AmdGpu::RegisterFile* regs) {
    return regs != nullptr && Bit(regs->reg_array[VgtShaderStagesEn], 2);
}

// Compiles the fragment stage first, then the stages selected by the enable register, and finally
// records the vertex formats if the pipeline must contain them. True does not promise a vertex
// stage: with no vertex program its info stays null, and GetGraphicsPipeline drops the draw.
bool PipelineCache::RefreshGraphicsStages(StageContext& context) {
    using Shader::HwStage;
    using Shader::SwStage;
    const auto& a = context.regs->reg_array;
    // The context is reused from draw to draw, so the previous draw's fetch shader, failure flags,
    // infos and modules must go before any stage runs.
    context.fetch_shader.reset();
    context.stage_failed = false;
    context.stage_compile_failed = false;
    context.infos.fill(nullptr);
    context.modules.fill(vk::ShaderModule{});
    // Passed by reference to each stage in turn, so the order of the calls below is part of the
    // result; reordering them can change the bindings that stages are compiled with.
    Shader::Backend::Bindings bindings{};

    // The return value is left aside on purpose: it is also false when there is no fragment
    // program, which is a valid draw. Only stage_failed ends it.
    RefreshGraphicsStage(context, HwStage::Fragment, SwStage::Fragment, bindings);
    if (context.stage_failed) {
        return false;
    }
    const Shader::Info* fs = context.infos[static_cast<u32>(SwStage::Fragment)];
    const u32 mrt_mask = fs != nullptr ? fs->mrt_mask : 0;
    context.key.mrt_mask = mrt_mask;
    // Counts up to the highest written target, gaps included: a mask of 0b1001 gives 4, and an
    // empty mask 0.
    context.key.num_color_attachments = static_cast<u32>(std::bit_width(mrt_mask));

    const auto geometry_supported = [&] {
        if (!features.geometry_shader) {
            LOG_WARNING(Render_Vulkan, "Geometry shader stage unsupported, skipping");
            return false;
        }
        if (Bits(a[VgtGsMode], 21, 2) != 0 || a[VgtStrmoutConfig] != 0) {
            LOG_WARNING(Render_Vulkan, "Geometry shader features unsupported, skipping");
            return false;
        }
        return true;
    };
    const u32 stages_en = a[VgtShaderStagesEn];
    // Compares the whole register, so a known combination with any further bit set takes the
    // default case and the draw is skipped.
    switch (stages_en) {
    case 0x00:
        RefreshGraphicsStage(context, HwStage::Vertex, SwStage::Vertex, bindings);
        if (context.stage_failed) {
            return false;
        }
        break;
    case 0x45:
        // The device check comes first and the chain stops at the first false. Unlike the plain
        // vertex case, a stage that is merely absent also ends the draw here. The hardware Vertex
        // stage runs the evaluation shader, and Local the vertex shader.
        if (!features.tessellation_shader ||
            !RefreshGraphicsStage(context, HwStage::Hull, SwStage::TessellationControl, bindings) ||
            !RefreshGraphicsStage(context, HwStage::Vertex, SwStage::TessellationEval, bindings) ||
            !RefreshGraphicsStage(context, HwStage::Local, SwStage::Vertex, bindings)) {
            return false;
        }
        break;
    case 0xAD:
        // With a geometry stage following, the evaluation shader runs on the hardware Export stage
        // instead of Vertex.
        if (!features.tessellation_shader || !geometry_supported() ||
            !RefreshGraphicsStage(context, HwStage::Hull, SwStage::TessellationControl, bindings) ||
            !RefreshGraphicsStage(context, HwStage::Export, SwStage::TessellationEval, bindings) ||
            !RefreshGraphicsStage(context, HwStage::Local, SwStage::Vertex, bindings) ||
            !RefreshGraphicsStage(context, HwStage::Geometry, SwStage::Geometry, bindings)) {
            return false;
        }
        break;
    case 0xB0:
        if (!geometry_supported() ||
            !RefreshGraphicsStage(context, HwStage::Export, SwStage::Vertex, bindings) ||
            !RefreshGraphicsStage(context, HwStage::Geometry, SwStage::Geometry, bindings)) {
            return false;
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "unimplemented shader stage {}", stages_en);
        return false;
    }

    const Shader::Info* vs = context.infos[static_cast<u32>(SwStage::Vertex)];
    // With dynamic vertex input the formats are not part of the pipeline, so they stay zero in the
    // key and the checks below are not made.
    if (vs == nullptr || !context.fetch_shader || features.vertex_input_dynamic_state) {
        return true;
    }
    const auto& attributes = context.fetch_shader->attributes;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        ASSERT_MSG(i < context.key.vertex_formats.size(),
                   "Vertex attribute binding count exceeded limit: {} >= {}", i,
                   context.key.vertex_formats.size());
        const Shader::FetchSharp sharp = Shader::GetSharp(attributes[i], *vs);
        const u32 data_format = sharp.DataFormat();
        const u32 number_format = sharp.NumberFormat();
        const vk::Format format = VertexAttributeFormat(data_format, number_format);
        // The stride is the 14-bit field at bits 48 to 61 of the first descriptor word, at most
        // 16383; the mask drops the two bits above it.
        const u32 stride = static_cast<u32>(sharp.words[0] >> 48) & 0x3FFF;
        // Refused here rather than left to pipeline creation, which would take them as invalid
        // input: an attribute the device cannot read and a stride past its limit.
        if (format == vk::Format::eUndefined) {
            LOG_WARNING(Render_Vulkan,
                        "Vertex attribute {} has no host format (data format {}, number format "
                        "{}): draw skipped",
                        i, data_format, number_format);
            return false;
        }
        if (stride > features.max_vertex_input_binding_stride) {
            LOG_WARNING(Render_Vulkan,
                        "Vertex attribute {} has stride {} above the device's limit {}: draw "
                        "skipped",
                        i, stride, features.max_vertex_input_binding_stride);
            return false;
        }
        context.key.vertex_formats[i] = static_cast<u32>(format);
    }
    return true;
}

// Fills one software stage's slot from one hardware stage's registers. False has two meanings,
// told apart by stage_failed: clear, the stage is disabled or has no program; set, it has a
// program that cannot be used now.
bool PipelineCache::RefreshGraphicsStage(StageContext& context, Shader::HwStage hw_stage,
                                         Shader::SwStage sw_stage,
                                         Shader::Backend::Bindings& bindings) {
    const auto& a = context.regs->reg_array;
    const u32 slot = static_cast<u32>(sw_stage);
    const StageRegisters regs = RegistersOf(hw_stage);
    const u64 address = ProgramAddress(a[regs.pgm_lo], a[regs.pgm_lo + 1]);
    if (!regs.enabled(a[VgtShaderStagesEn]) || address == 0) {
        context.key.stage_hashes[slot] = 0;
        context.infos[slot] = nullptr;
        return false;
    }
    const std::optional<ShaderCode> shader = LocateShaderCode(address, "draw");
    if (!shader) {
        context.stage_failed = true;
        return false;
    }
    const StageParameters parameters{std::span<const u32, 16>{a.data() + regs.pgm_lo + 4, 16},
                                     shader->code, shader->dwords, shader->hash};
    CompiledStage compiled;
    if (stage_compiler != nullptr) {
        compiled = stage_compiler->CompileStage(context, hw_stage, sw_stage, parameters, bindings);
    }
    context.modules[slot] = compiled.module;
    context.infos[slot] = compiled.info;
    context.key.stage_hashes[slot] = compiled.name_key;
    // The slot has already been written, so it holds a null info here. The compiler's own flag
    // separates a stage that failed from one still pending; GetGraphicsPipeline counts a pending
    // draw only for the latter.
    if (compiled.info == nullptr) {
        context.stage_failed = true;
        context.stage_compile_failed = compiled.failed;
        return false;
    }
    // Replaced only when this stage brought a fetch shader, so a later stage without one does not
    // discard the one found earlier.
    if (compiled.fetch_shader) {
        context.fetch_shader = std::move(compiled.fetch_shader);
    }
    return true;
}

} // namespace Vulkan
