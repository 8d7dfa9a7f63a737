// Dynamic state from the draw's registers, in three steps (viewports and scissors, depth and
// stencil, primitive state). The rasterizer commits what changed after the pipeline's resources
// are bound, for direct and indirect draws alike.

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <unordered_set>

#include "common/logging/log.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/rasterizer/dynamic_state_update.h"
#include "video_core/renderer_vulkan/rasterizer/target_registers.h"

namespace Vulkan {

namespace {

using AmdGpu::Bits;

// Dword offsets into the register file, used unchanged as indices into `regs`. The lookups have no
// bounds check, so the span has to reach at least past VgtPrimitiveType (0xC242).
constexpr u32 PaScScreenScissorTl = 0xA00C;
constexpr u32 PaScScreenScissorBr = 0xA00D;
constexpr u32 DbDepthBoundsMin = 0xA008;
constexpr u32 DbDepthBoundsMax = 0xA009;
constexpr u32 PaScWindowOffset = 0xA080;
constexpr u32 PaScWindowScissorTl = 0xA081;
constexpr u32 PaScWindowScissorBr = 0xA082;
constexpr u32 PaScGenericScissorTl = 0xA090;
constexpr u32 PaScGenericScissorBr = 0xA091;
constexpr u32 PaScVportScissor0Tl = 0xA094; ///< TL and BR per viewport
constexpr u32 VgtMultiPrimIbResetIndx = 0xA103;
constexpr u32 CbBlendRed = 0xA105;      ///< red, green, blue, alpha
constexpr u32 PaClVportXScale = 0xA10F; ///< X scale, X offset, Y scale, Y offset, Z scale, Z offset
constexpr u32 PaClClipCntl = 0xA204;
constexpr u32 PaSuScModeCntl = 0xA205;
constexpr u32 PaClVteCntl = 0xA206;
constexpr u32 PaSuLineCntl = 0xA282;
constexpr u32 PaScModeCntl0 = 0xA292;
constexpr u32 VgtMultiPrimIbResetEn = 0xA2A5;
constexpr u32 PaSuPolyOffsetClamp =
    0xA2DF; ///< clamp, front scale, front offset, back scale, back offset
constexpr u32 VgtPrimitiveType = 0xC242;

constexpr u32 PrimitivePatch = 9;
using LiverpoolToVK::PrimitiveQuadList;
using LiverpoolToVK::PrimitiveRectList;
constexpr u32 StencilReplaceWithOpValue = 4;
/// Quad strips, whose topology translation warns every time.
constexpr u32 PrimitiveQuadStrip = 20;

// One flag per warning for the whole process. `exchange(true)` returns the old value, so exactly
// one caller sees false and logs, even when several threads derive at once.
std::atomic<bool> window_offset_warned{false};
std::atomic<bool> stencil_reference_warned{false};
std::atomic<bool> restart_index_warned{false};

// Reinterprets the register's bits instead of converting the integer: 0x3F800000 gives 1.0, not
// 1065353216.0.
f32 Float(std::span<const u32> regs, u32 index) {
    return std::bit_cast<f32>(regs[index]);
}

// Sign-extends the low 16 bits and drops the rest, so 0xFFFF gives -1. Corner16 relies on the drop
// when it passes a whole register for x.
s32 Signed16(u32 value) {
    return static_cast<s16>(static_cast<u16>(value));
}

/// A scissor corner: x in bits 0-14 (or 0-15) and y in bits 16-30 (or 16-31).
struct Corner {
    // Signed, because a window offset can move a corner to the left of or above the origin.
    s32 x;
    s32 y;
};
// Both coordinates come out as 0 to 32767; bits 15 and 31 are left out, and bit 31 of the window
// scissor's TL register is a flag that is tested separately.
Corner Corner15(u32 value) {
    return {static_cast<s32>(Bits(value, 0, 15)), static_cast<s32>(Bits(value, 16, 15))};
}
// Both halves are signed: 0xFFF00010 gives x = 16 and y = -16.
Corner Corner16(u32 value) {
    return {Signed16(value), Signed16(value >> 16)};
}

/// Rounds to signed 16-bit arithmetic as the scissor hardware does.
s32 Wrap16(s32 value) {
    // A 15-bit corner plus an offset can leave the 16-bit range: 32767 + 1 becomes -32768.
    return static_cast<s16>(static_cast<u16>(value));
}

// Turns edges into offset and extent. Left -10 and right 50 give x = 0 and width 50, so the part
// left of the origin is cut off instead of shifting the rectangle. Left 100 and right 40 give
// width 0; without the outer max, the cast to u32 would turn -60 into a huge extent.
VkRect2D ScissorRect(s32 left, s32 top, s32 right, s32 bottom) {
    // Vulkan takes no negative offsets; a rectangle that ends before it starts is empty.
    const s32 x = std::max(left, 0);
    const s32 y = std::max(top, 0);
    const s32 width = std::max(std::max(right, 0) - x, 0);
    const s32 height = std::max(std::max(bottom, 0) - y, 0);
    return {{x, y}, {static_cast<u32>(width), static_cast<u32>(height)}};
}

/// The register ranges (first and last, inclusive) the derivation reads, apart from the primitive
/// type: the viewport and scissor inputs, then those of the depth, stencil and primitive state.
constexpr std::array<std::array<u32, 2>, 17> DerivationInputs{{
    {PaScScreenScissorTl, PaScScreenScissorBr},
    {PaScWindowOffset, PaScWindowScissorBr},
    {PaScGenericScissorTl, PaScGenericScissorBr},
    {PaScVportScissor0Tl, PaScVportScissor0Tl + 2 * DynamicState::MaxViewports - 1},
    {PaClVportXScale, PaClVportXScale + 6 * DynamicState::MaxViewports - 1},
    {PaClClipCntl, PaClVteCntl}, // clip control, mode control, transform control
    {PaScModeCntl0, PaScModeCntl0},
    {TargetRegs::DbRenderControl, TargetRegs::DbRenderOverride},
    {DbDepthBoundsMin, DbDepthBoundsMax},
    {TargetRegs::DbZInfo, TargetRegs::DbStencilReadBase},
    {TargetRegs::DbStencilControl, TargetRegs::DbStencilRefMaskBf},
    {TargetRegs::DbDepthControl, TargetRegs::DbDepthControl},
    {PaSuPolyOffsetClamp, PaSuPolyOffsetClamp + 4},
    {VgtMultiPrimIbResetIndx, VgtMultiPrimIbResetIndx},
    {CbBlendRed, CbBlendRed + 3},
    {PaSuLineCntl, PaSuLineCntl},
    {VgtMultiPrimIbResetEn, VgtMultiPrimIbResetEn},
}};

/// The viewports and scissors of `regs`, `count` entries of the two arrays.
u32 DeriveViewportScissorLists(std::span<const u32> regs, const DynamicStateDevice& device,
                               std::span<VkViewport, DynamicState::MaxViewports> viewports,
                               std::span<VkRect2D, DynamicState::MaxViewports> scissors) {
    // Every register read from here on, except the primitive type, has to lie in a range of
    // DerivationInputs. Otherwise a DynamicStateMemo would not notice a write to it and would go
    // on storing stale values.
    const u32 window_offset = regs[PaScWindowOffset];
    Corner offset{0, 0};
    // Bit 31 of the window scissor's TL register switches the offset off, for the window and the
    // generic corners alike. The screen scissor is never shifted.
    if (Bits(regs[PaScWindowScissorTl], 31, 1) == 0) {
        offset = Corner16(window_offset);
    }
    const Corner window_tl = Corner15(regs[PaScWindowScissorTl]);
    const Corner window_br = Corner15(regs[PaScWindowScissorBr]);
    const Corner screen_tl = Corner16(regs[PaScScreenScissorTl]);
    const Corner screen_br = Corner16(regs[PaScScreenScissorBr]);
    const Corner generic_tl = Corner15(regs[PaScGenericScissorTl]);
    const Corner generic_br = Corner15(regs[PaScGenericScissorBr]);
    // The common rectangle is the intersection of the three scissors: the largest left and top,
    // the smallest right and bottom. With window left 100, generic left 10, screen left 0 and an x
    // offset of -20, the candidates are 80, -10 and 0, so left is 80.
    const s32 left =
        std::max({Wrap16(window_tl.x + offset.x), screen_tl.x, Wrap16(generic_tl.x + offset.x)});
    const s32 top =
        std::max({Wrap16(window_tl.y + offset.y), screen_tl.y, Wrap16(generic_tl.y + offset.y)});
    const s32 right =
        std::min({Wrap16(window_br.x + offset.x), screen_br.x, Wrap16(generic_br.x + offset.x)});
    const s32 bottom =
        std::min({Wrap16(window_br.y + offset.y), screen_br.y, Wrap16(generic_br.y + offset.y)});
    const s32 clamped_right = std::max(right, 0);
    const s32 clamped_bottom = std::max(bottom, 0);

    // The exchange stands last so that the flag is only used up by a draw that really has the
    // vertex offset enabled with a nonzero window offset.
    if (Bits(regs[PaSuScModeCntl], 16, 1) != 0 && window_offset != 0 &&
        !window_offset_warned.exchange(true)) {
        LOG_ERROR(Render_Vulkan,
                  "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }

    const u32 vte = regs[PaClVteCntl];
    const u32 clip = regs[PaClClipCntl];
    const bool full_viewport =
        Bits(clip, 16, 1) != 0 || regs[VgtPrimitiveType] == PrimitiveRectList;
    const bool dx_clip_space = Bits(clip, 19, 1) != 0;
    const bool viewport_scissor = Bits(regs[PaScModeCntl0], 1, 1) != 0;

    // Counts the viewports kept so far and is also the next output index. Register slots are
    // packed: if only slots 0 and 2 are in use, they land in entries 0 and 1, each with its own
    // scissor beside it.
    u32 count = 0;
    for (u32 i = 0; i < DynamicState::MaxViewports; ++i) {
        const u32 base = PaClVportXScale + 6 * i;
        // A zero X scale marks an unused slot. The raw register is tested, before the transform
        // control can replace the scale with 1.
        if (Float(regs, base) == 0.0f) {
            continue;
        }
        // Bit n of the transform control enables the n-th value of the slot, in register order. A
        // disabled scale becomes 1 and a disabled offset 0, which leaves that part of the
        // transform without effect.
        const auto field = [&](u32 index, f32 disabled) {
            return Bits(vte, index, 1) != 0 ? Float(regs, base + index) : disabled;
        };
        const f32 x_scale = field(0, 1.0f);
        const f32 x_offset = field(1, 0.0f);
        const f32 y_scale = field(2, 1.0f);
        const f32 y_offset = field(3, 0.0f);
        const f32 z_scale = field(4, 1.0f);
        const f32 z_offset = field(5, 0.0f);

        VkViewport& viewport = viewports[count];
        // Maps the clip-space depth range to the viewport's. With clip z from -1 to 1, scale 0.5
        // and offset 0.5 give 0 to 1; with clip z from 0 to 1 (`dx_clip_space`) the near end is
        // the offset alone.
        viewport.maxDepth = z_offset + z_scale;
        viewport.minDepth = dx_clip_space ? z_offset : z_offset - z_scale;
        // Without the extension Vulkan accepts only depths from 0 to 1. Scale 1 and offset 0.5
        // with clip z from -1 give -0.5 to 1.5, which is cut to 0 to 1.
        if (!device.depth_range_unrestricted) {
            viewport.minDepth = std::max(viewport.minDepth, 0.0f);
            viewport.maxDepth = std::min(viewport.maxDepth, 1.0f);
        }
        // The X and Y registers are ignored here: the viewport starts at the origin and is as
        // large as the device allows, up to 16384 a side.
        if (full_viewport) {
            viewport.x = 0.0f;
            viewport.y = 0.0f;
            viewport.width = static_cast<f32>(std::min(device.max_viewport_width, 16384u));
            viewport.height = static_cast<f32>(std::min(device.max_viewport_height, 16384u));
        } else {
            // The registers hold centre and half size. X offset 960 with X scale 960 gives x = 0
            // and width 1920. Y offset 540 with Y scale -540 gives y = 1080 and height -1080,
            // Vulkan's form of a flipped viewport.
            viewport.x = x_offset - x_scale;
            viewport.y = y_offset - y_scale;
            viewport.width = 2.0f * x_scale;
            viewport.height = 2.0f * y_scale;
        }

        // The slot's own scissor only narrows the common rectangle. It is read by register slot
        // `i` but stored at `count`, to stay paired with its viewport.
        if (viewport_scissor) {
            const Corner tl = Corner15(regs[PaScVportScissor0Tl + 2 * i]);
            const Corner br = Corner15(regs[PaScVportScissor0Tl + 2 * i + 1]);
            scissors[count] =
                ScissorRect(std::max(tl.x, left), std::max(tl.y, top),
                            std::min(br.x, clamped_right), std::min(br.y, clamped_bottom));
        } else {
            scissors[count] = ScissorRect(left, top, right, bottom);
        }
        count += 1;
    }
    // With no slot in use one entry is still returned, so callers never build an empty span. The
    // viewport covers -1 to 0 on both axes and the scissor 0 to 1, so the two share no pixel.
    if (count == 0) {
        viewports[0] = {-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f};
        scissors[0] = {{0, 0}, {1, 1}};
        count = 1;
    }
    return count;
}

// The path without a memo. DynamicStateMemo::Apply calls DeriveViewportScissorLists with its own
// arrays instead, so that the lists outlive the draw.
void DeriveViewportScissor(std::span<const u32> regs, const DynamicStateDevice& device,
                           DynamicState& state) {
    // Left uninitialised: every entry below the count is written whole, and the setters read
    // only those. Clearing the two arrays on every draw cost more than the rest of the derivation.
    std::array<VkViewport, DynamicState::MaxViewports> viewports;
    std::array<VkRect2D, DynamicState::MaxViewports> scissors;
    const u32 count = DeriveViewportScissorLists(regs, device, viewports, scissors);
    state.SetViewports(std::span{viewports.data(), count});
    state.SetScissors(std::span{scissors.data(), count});
}

/// One stencil face's operations, compare function and reference byte fields.
struct StencilFace {
    StencilOps ops;
    // The register codes for fail, pass and depth fail, kept beside the translated operations
    // because the checks for warnings and for the reference value work on the codes.
    std::array<u32, 3> raw_ops;
    u32 func;
    u32 ref_mask; ///< DB_STENCILREFMASK(_BF): test value, compare mask, write mask, op value
};

// `shift` selects the face within the stencil control: 0 for the front (bits 0 to 11), 12 for the
// back (bits 12 to 23), with 4 bits per operation. The translation can log a warning, so this is
// called only for a stencil test that will be used.
StencilFace FaceOf(u32 control, u32 shift, u32 func, u32 ref_mask) {
    StencilFace face{};
    face.raw_ops = {Bits(control, shift, 4), Bits(control, shift + 4, 4),
                    Bits(control, shift + 8, 4)};
    face.ops.fail_op = static_cast<u32>(LiverpoolToVK::StencilOp(face.raw_ops[0]));
    face.ops.pass_op = static_cast<u32>(LiverpoolToVK::StencilOp(face.raw_ops[1]));
    face.ops.depth_fail_op = static_cast<u32>(LiverpoolToVK::StencilOp(face.raw_ops[2]));
    face.ops.compare_op = func;
    face.func = func;
    face.ref_mask = ref_mask;
    return face;
}

// A face matters if its compare can reject a fragment, or if it can change the buffer: that takes
// a nonzero write mask (bits 16 to 23) and at least one operation code other than 0.
bool StencilActive(u32 func, u32 ref_mask, u32 ops) {
    return func != TargetRegs::DepthControl::FuncAlways || (Bits(ref_mask, 16, 8) != 0 && ops != 0);
}

// Works in two stages: first it finds out whether the depth and stencil setup can affect the draw
// at all (`live`), then it fills `out` with the tests that remain. Fields of a disabled test keep
// their defaults, and StoreRegisterValues does not pass them on.
void DeriveDepthStencil(std::span<const u32> regs, RegisterDynamicState& out) {
    using namespace TargetRegs;
    const DepthControl control{regs[DbDepthControl]};
    const RenderControl render{regs[DbRenderControl]};
    const RenderOverride override_{regs[DbRenderOverride]};
    // A buffer counts as bound only with both a nonzero read base and a nonzero format. Without
    // one, the enable bits of the depth control are ignored.
    const bool depth_buffer = regs[DbZReadBase] != 0 && Bits(regs[DbZInfo], 0, 2) != 0;
    const bool stencil_buffer =
        regs[DbStencilReadBase] != 0 && Bits(regs[DbStencilInfo], 0, 1) != 0;
    const u32 stencil_control = regs[DbStencilControl];
    const u32 ref_front = regs[DbStencilRefMask];
    const u32 ref_back = regs[DbStencilRefMaskBf];

    const bool stencil_on = control.StencilEnable() && stencil_buffer;
    bool test = false;
    bool write = false;
    bool effect = false;
    if (depth_buffer && control.ZEnable()) {
        test = true;
        write = control.ZWriteEnable();
        const u32 func = control.ZFunc();
        // `effect` says whether the depth test can change which colours are written. If every
        // fragment passes, or failing ones keep their colour, only disabling colour on a pass
        // matters. Otherwise failing fragments lose their colour unless writes on failure are
        // enabled. So "less" with neither flag set has an effect, and "always" with neither has
        // none.
        if (func == DepthControl::FuncAlways ||
            (control.EnableColorWritesOnDepthFail() && func != DepthControl::FuncNever)) {
            effect = control.DisableColorWritesOnDepthPass();
        } else {
            effect = !control.EnableColorWritesOnDepthFail();
        }
    }
    const bool bounds = depth_buffer && control.DepthBoundsEnable();
    bool stencil_active = false;
    if (stencil_on) {
        stencil_active =
            StencilActive(control.StencilFunc(), ref_front, Bits(stencil_control, 0, 12));
        // The back face's registers count only with this bit set; otherwise the front settings
        // serve both faces, as they do where `back` is built.
        if (control.BackfaceEnable()) {
            stencil_active = stencil_active || StencilActive(control.StencilFuncBf(), ref_back,
                                                             Bits(stencil_control, 12, 12));
        }
    }
    // Writes, bounds and an active stencil each make `live` true by themselves, so in the end it
    // can only switch off the depth test. An "always" compare with no writes, no colour flags and
    // nothing else active ends with the test disabled.
    bool live = effect || write || bounds || stencil_active;
    // These override bits keep a depth test that would otherwise be dropped as having no effect.
    if (depth_buffer && override_.ForceZValid()) {
        live = live || render.ResummarizeEnable() || override_.ForceZLimitSumm() != 0 ||
               override_.ForceZDirty();
    }
    if (stencil_buffer && override_.ForceStencilDirty() && override_.ForceStencilValid()) {
        live = true;
    }

    out.depth_test = test && live;
    // A depth clear turns off the draw's own depth writes but leaves the test as it is.
    out.depth_write = write && live && !render.DepthClearEnable();
    if (out.depth_test) {
        // The plain cast relies on the register's compare codes having the same numbers as
        // VkCompareOp, 0 (never) to 7 (always). The stencil compare function is passed on in the
        // same way.
        out.depth_compare_op = static_cast<vk::CompareOp>(control.ZFunc());
    }
    out.depth_bounds_test = bounds && live;
    if (out.depth_bounds_test) {
        out.depth_bounds_min = Float(regs, DbDepthBoundsMin);
        out.depth_bounds_max = Float(regs, DbDepthBoundsMax);
    }

    const u32 mode = regs[PaSuScModeCntl];
    // Any of the three enable bits (11 to 13) turns the bias on. Vulkan has one set of bias values
    // for both faces, so the front pair is used if bit 11 is set and the back pair otherwise: mode
    // 0x1000 reads the registers at +3 and +4. The slope register counts in sixteenths, so 16.0
    // becomes 1.0.
    out.depth_bias = Bits(mode, 11, 3) != 0;
    if (out.depth_bias) {
        const bool front = Bits(mode, 11, 1) != 0;
        out.depth_bias_clamp = Float(regs, PaSuPolyOffsetClamp);
        out.depth_bias_slope = Float(regs, PaSuPolyOffsetClamp + (front ? 1 : 3)) / 16.0f;
        out.depth_bias_constant = Float(regs, PaSuPolyOffsetClamp + (front ? 2 : 4));
    }

    out.stencil_test = stencil_active && live;
    // Leaving here also skips the translation of the operations, so a stencil setup that is not
    // used logs nothing and `warned_per_draw` stays false.
    if (!out.stencil_test) {
        return;
    }
    const StencilFace front = FaceOf(stencil_control, 0, control.StencilFunc(), ref_front);
    const StencilFace back = control.BackfaceEnable()
                                 ? FaceOf(stencil_control, 12, control.StencilFuncBf(), ref_back)
                                 : front;
    // The operations Vulkan does not have (set all bits, the bitwise ones): their translation
    // warns every time.
    const auto warns = [](const StencilFace& face) {
        return std::ranges::any_of(face.raw_ops, [](u32 op) { return op == 2 || op >= 10; });
    };
    // Keeps DynamicStateMemo from keeping this state, because a kept state would not repeat the
    // translation and its warning. The back face is looked at only when it has operations of its
    // own.
    out.warned_per_draw = warns(front) || (control.BackfaceEnable() && warns(back));
    bool conflict = false;
    // The registers have separate values for the compare and for the replace operation, while
    // Vulkan has one reference per face. The operation value wins when the face uses that replace.
    // For 0x05FFFF03 the test value is 3 and the operation value 5, so such a face gets 5. That is
    // a conflict only for compare functions 1 to 6, since "never" and "always" do not look at the
    // reference.
    const auto reference = [&](const StencilFace& face) {
        const u32 test_value = Bits(face.ref_mask, 0, 8);
        const u32 op_value = Bits(face.ref_mask, 24, 8);
        const bool uses_op_value =
            std::ranges::find(face.raw_ops, StencilReplaceWithOpValue) != face.raw_ops.end();
        if (!uses_op_value) {
            return test_value;
        }
        conflict = conflict || (face.func >= 1 && face.func <= 6 && test_value != op_value);
        return op_value;
    };
    out.front_reference = reference(front);
    out.back_reference = reference(back);
    if (conflict && !stencil_reference_warned.exchange(true)) {
        LOG_WARNING(Render_Vulkan, "Stencil test requires test_val while ReplaceOp requires "
                                   "op_val; the stencil test will use op_val");
    }
    out.front_ops = front.ops;
    out.back_ops = back.ops;
    // During a stencil clear the write masks stay 0, so the draw itself leaves the stencil buffer
    // unchanged while its test still runs.
    if (!render.StencilClearEnable()) {
        out.front_write_mask = Bits(front.ref_mask, 16, 8);
        out.back_write_mask = Bits(back.ref_mask, 16, 8);
    }
    out.front_compare_mask = Bits(front.ref_mask, 8, 8);
    out.back_compare_mask = Bits(back.ref_mask, 8, 8);
}

// A type without a Vulkan topology does not count as a list. Patch lists are not in the switch
// either, because RestartEnabled checks them against a device feature of their own.
bool IsListTopology(std::optional<vk::PrimitiveTopology> topology) {
    if (!topology) {
        return false;
    }
    switch (*topology) {
    case vk::PrimitiveTopology::ePointList:
    case vk::PrimitiveTopology::eLineList:
    case vk::PrimitiveTopology::eTriangleList:
    case vk::PrimitiveTopology::eLineListWithAdjacency:
    case vk::PrimitiveTopology::eTriangleListWithAdjacency:
        return true;
    default:
        return false;
    }
}

// Restart needs the enable bit, a device that supports it for this kind of primitive and, for
// indexed draws, an index value Vulkan can restart at. Each failed condition turns restart off for
// the draw.
bool RestartEnabled(std::span<const u32> regs, const DynamicStateDevice& device, bool indexed) {
    if (Bits(regs[VgtMultiPrimIbResetEn], 0, 1) == 0) {
        return false;
    }
    const u32 type = regs[VgtPrimitiveType];
    // The topology is translated only if the device lacks restart on lists, as the check stops at
    // the first false operand.
    if (!device.list_restart && IsListTopology(LiverpoolToVK::PrimitiveType(type))) {
        return false;
    }
    // Rectangle and quad lists are held to the same device feature as real patches.
    if (!device.patch_list_restart &&
        (type == PrimitivePatch || type == PrimitiveRectList || type == PrimitiveQuadList)) {
        return false;
    }
    const u32 index = regs[VgtMultiPrimIbResetIndx];
    // A draw without indices never meets the restart index, so its value is not checked.
    if (indexed && index != 0xFFFF && index != 0xFFFFFFFF) {
        // Vulkan restarts only at the all-ones index of the index type.
        if (!restart_index_warned.exchange(true)) {
            LOG_WARNING(Render_Vulkan,
                        "Primitive restart index {:#x} is not supported; restart is off", index);
        }
        return false;
    }
    return true;
}

void DerivePrimitive(std::span<const u32> regs, const DynamicStateDevice& device, bool indexed,
                     RegisterDynamicState& out) {
    const u32 mode = regs[PaSuScModeCntl];
    out.primitive_restart = RestartEnabled(regs, device, indexed);
    out.rasterizer_discard = Bits(regs[PaClClipCntl], 22, 1) != 0;
    // The two low mode bits are passed on as Vulkan's flags, where 1 is front and 2 is back: mode
    // 0b110 culls back faces, with clockwise as the front. Points, lines and rectangle lists have
    // no facing to cull by, so the bits are dropped for them.
    out.cull_mode = IsPrimitiveCulled(regs[VgtPrimitiveType]) ? vk::CullModeFlags{Bits(mode, 0, 2)}
                                                              : vk::CullModeFlagBits::eNone;
    out.front_face =
        Bits(mode, 2, 1) != 0 ? vk::FrontFace::eClockwise : vk::FrontFace::eCounterClockwise;
    // The register counts in eighths of a pixel of full width: 8 gives 1.0.
    out.line_width = static_cast<f32>(regs[PaSuLineCntl]) * 0.125f;
    out.blend_constants = {Float(regs, CbBlendRed), Float(regs, CbBlendRed + 1),
                           Float(regs, CbBlendRed + 2), Float(regs, CbBlendRed + 3)};
}

/// The depth, stencil and primitive state of `regs`.
RegisterDynamicState DeriveRegisterState(std::span<const u32> regs,
                                         const DynamicStateDevice& device, bool indexed) {
    RegisterDynamicState values{};
    DeriveDepthStencil(regs, values);
    DerivePrimitive(regs, device, indexed, values);
    return values;
}

/// Stores `values` through the setters a derivation calls, and the draw's own inputs.
/// The pipeline's colour write masks and the draw's feedback loop: the draw's own, stored for every
/// draw.
void StoreDrawState(const DynamicStateDraw& draw, DynamicState& state) {
    std::array<vk::ColorComponentFlags, 8> masks{};
    for (u32 i = 0; i < masks.size(); ++i) {
        masks[i] = vk::ColorComponentFlags{draw.color_write_masks[i]};
    }
    state.SetColorWriteMasks(masks);
    // Only the colour aspect is ever enabled; any nonzero value of `feedback_loop` counts as set.
    state.SetAttachmentFeedbackLoopEnabled(draw.feedback_loop != 0 ? vk::ImageAspectFlagBits::eColor
                                                                   : vk::ImageAspectFlags{});
}

/// The state the registers give, without the draw's own part.
void StoreRegisterValues(const RegisterDynamicState& values, DynamicState& state) {
    state.SetDepthTestEnabled(values.depth_test);
    state.SetDepthWriteEnabled(values.depth_write);
    // Here and below, the parameters of a disabled test are not stored. They are mere defaults,
    // and setting them would overwrite the values the state holds and mark a change for nothing.
    if (values.depth_test) {
        state.SetDepthCompareOp(values.depth_compare_op);
    }
    state.SetDepthBoundsTestEnabled(values.depth_bounds_test);
    if (values.depth_bounds_test) {
        state.SetDepthBounds(values.depth_bounds_min, values.depth_bounds_max);
    }
    state.SetDepthBiasEnabled(values.depth_bias);
    if (values.depth_bias) {
        state.SetDepthBias(values.depth_bias_constant, values.depth_bias_clamp,
                           values.depth_bias_slope);
    }
    state.SetStencilTestEnabled(values.stencil_test);
    if (values.stencil_test) {
        state.SetStencilOps(values.front_ops, values.back_ops);
        state.SetStencilReferences(values.front_reference, values.back_reference);
        state.SetStencilWriteMasks(values.front_write_mask, values.back_write_mask);
        state.SetStencilCompareMasks(values.front_compare_mask, values.back_compare_mask);
    }

    state.SetPrimitiveRestartEnabled(values.primitive_restart);
    state.SetRasterizerDiscardEnabled(values.rasterizer_discard);
    state.SetCullMode(values.cull_mode);
    state.SetFrontFace(values.front_face);
    state.SetLineWidth(values.line_width);
    state.SetBlendConstants(values.blend_constants);
}

// Used when no memo is given. The memo calls the two halves itself, because it can skip the
// register part but needs the draw's part every time.
void StoreRegisterState(const RegisterDynamicState& values, const DynamicStateDraw& draw,
                        DynamicState& state) {
    StoreRegisterValues(values, state);
    StoreDrawState(draw, state);
}

} // namespace

bool IsPrimitiveCulled(u32 type) {
    switch (type) {
    case 4:
    case 5:
    case 6:
    case 9:
    case 12:
    case 13:
    case 19:
    case 20:
    case 21:
        return true;
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
    case 17:
    case 18:
        return false;
    default:
        break;
    }
    // Shared by all callers, hence the lock. Known types return from the switch above and never
    // take it. `insert` reports true only for the first occurrence of a value, which limits the
    // warning to one per type.
    static std::mutex warned_mutex;
    static std::unordered_set<u32> warned;
    std::scoped_lock lock{warned_mutex};
    if (warned.insert(type).second) {
        LOG_WARNING(Render_Vulkan, "Primitive type {} has no culling class; nothing is culled",
                    type);
    }
    return false;
}

bool DynamicStateMemo::ReadsBlock(u32 block) {
    static constexpr auto blocks = [] {
        // Built at compile time. A range can cross a block border: the polygon offset registers
        // 0xA2DF to 0xA2E3 mark blocks 0x516 and 0x517, which is why every block from first to
        // last is set. A write to an unrelated register of a marked block also drops the kept
        // state, which costs a derivation but gives no wrong result.
        std::array<bool, 0x10000 / BlockRegisters> read{};
        for (const auto& [first, last] : DerivationInputs) {
            for (u32 b = first / BlockRegisters; b <= last / BlockRegisters; ++b) {
                read[b] = true;
            }
        }
        return read;
    }();
    // Blocks beyond the table hold nothing the derivation reads.
    return block < blocks.size() && blocks[block];
}

// `regs` has to be the register file whose writes are reported through NoteWritten and Forget. A
// switch to another file is not noticed here.
void DynamicStateMemo::Apply(std::span<const u32> regs, const DynamicStateDevice& device,
                             const DynamicStateDraw& draw, DynamicState& state) {
    const u32 type = regs[VgtPrimitiveType];
    // These inputs are compared on each draw because no block write reports them. The lists and
    // the register values are always derived together, so they belong to the same registers.
    if (!kept || type != primitive_type || draw.indexed != indexed || !(device == kept_device)) {
        count = DeriveViewportScissorLists(regs, device, viewports, scissors);
        values = DeriveRegisterState(regs, device, draw.indexed);
        primitive_type = type;
        indexed = draw.indexed;
        kept_device = device;
        kept = !values.warned_per_draw && type != PrimitiveQuadStrip;
        // The new values have not been stored yet. Were this left true, an unchanged count in the
        // same state would make `held` true and the draw would run with the old values.
        stored_unchanged = false;
    }
    // The last store found every kept value already held (so none is a NaN, which never compares
    // equal), and no value of the state changed since: each setter would find its value equal
    // again and do nothing.
    const bool held = kept && stored_unchanged && stored_into == &state &&
                      state.ValueChanges() == stored_changes;
    if (!held) {
        // The change count before and after shows whether the setters altered anything. Typically
        // the first draw after a derivation changes values, the second stores the same ones and
        // finds nothing changed, and from the third on the store is skipped.
        const u64 before = state.ValueChanges();
        state.SetViewports(std::span{viewports.data(), count});
        state.SetScissors(std::span{scissors.data(), count});
        StoreRegisterValues(values, state);
        stored_unchanged = state.ValueChanges() == before;
        stored_into = &state;
    }
    StoreDrawState(draw, state);
    // Read after the draw's own part is stored, so that a new write mask or feedback loop set here
    // is not taken for a change by someone else on the next draw.
    stored_changes = state.ValueChanges();
}

void DeriveDynamicState(std::span<const u32> regs, const DynamicStateDevice& device,
                        const DynamicStateDraw& draw, DynamicState& state,
                        DynamicStateMemo* memo) {
    if (memo != nullptr) {
        memo->Apply(regs, device, draw, state);
        return;
    }
    // Without a memo everything is derived and stored for each draw, and the setters alone filter
    // out unchanged values.
    DeriveViewportScissor(regs, device, state);
    StoreRegisterState(DeriveRegisterState(regs, device, draw.indexed), draw, state);
}

} // namespace Vulkan
