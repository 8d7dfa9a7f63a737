// Dynamic state derived from draw registers: a register file is filled per case, the state derived
// and committed through a recorder that keeps the values of the commands it receives.

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/dynamic_state_update.h"

namespace {

using Vulkan::DeriveDynamicState;
using Vulkan::DynamicState;
using Vulkan::DynamicStateDevice;
using Vulkan::DynamicStateDraw;
using Vulkan::DynamicStateMemo;
namespace Commands = Vulkan::DynamicCommands;

constexpr u32 PaScScreenScissorTl = 0xA00C;
constexpr u32 PaScScreenScissorBr = 0xA00D;
constexpr u32 DbRenderControl = 0xA000;
constexpr u32 DbZInfo = 0xA010;
constexpr u32 DbStencilInfo = 0xA011;
constexpr u32 DbZReadBase = 0xA012;
constexpr u32 DbStencilReadBase = 0xA013;
constexpr u32 PaScWindowOffset = 0xA080;
constexpr u32 PaScWindowScissorTl = 0xA081;
constexpr u32 PaScWindowScissorBr = 0xA082;
constexpr u32 PaScGenericScissorTl = 0xA090;
constexpr u32 PaScGenericScissorBr = 0xA091;
constexpr u32 PaScVportScissor0Tl = 0xA094;
constexpr u32 VgtMultiPrimIbResetIndx = 0xA103;
constexpr u32 DbStencilControl = 0xA10B;
constexpr u32 DbStencilRefMask = 0xA10C;
constexpr u32 PaClVportXScale = 0xA10F;
constexpr u32 DbDepthControl = 0xA200;
constexpr u32 PaClClipCntl = 0xA204;
constexpr u32 PaSuScModeCntl = 0xA205;
constexpr u32 PaClVteCntl = 0xA206;
constexpr u32 PaScModeCntl0 = 0xA292;
constexpr u32 VgtMultiPrimIbResetEn = 0xA2A5;
constexpr u32 VgtPrimitiveType = 0xC242;

u32 Corner(u32 x, u32 y) {
    return (x & 0xFFFF) | (y << 16);
}

/// A 64x32 target drawn through viewport 0 with every transform field enabled.
struct Registers {
    std::vector<u32> regs = std::vector<u32>(0xD000, 0);

    Registers() {
        Set(PaClVteCntl, 0x3F);
        Viewport(0, 32.0f, 32.0f, 16.0f, 16.0f);
        Set(PaScWindowScissorTl, 1u << 31); // window offset disabled
        Set(PaScWindowScissorBr, Corner(64, 32));
        Set(PaScScreenScissorBr, Corner(64, 32));
        Set(PaScGenericScissorBr, Corner(64, 32));
        Set(VgtPrimitiveType, 4);
    }
    void Set(u32 index, u32 value) { regs[index] = value; }
    void SetFloat(u32 index, f32 value) { regs[index] = std::bit_cast<u32>(value); }
    void Viewport(u32 i, f32 xscale, f32 xoffset, f32 yscale, f32 yoffset, f32 zscale = 0.5f,
                  f32 zoffset = 0.5f) {
        const std::array<f32, 6> fields{xscale, xoffset, yscale, yoffset, zscale, zoffset};
        for (u32 field = 0; field < fields.size(); ++field) {
            SetFloat(PaClVportXScale + 6 * i + field, fields[field]);
        }
    }
};

/// The values of the commands one commit recorded.
struct Committed {
    std::vector<VkViewport> viewports;
    std::vector<VkRect2D> scissors;
    std::optional<bool> depth_test;
    std::optional<bool> depth_write;
    std::optional<u32> depth_compare;
    std::optional<bool> stencil_test;
    std::vector<std::pair<u32, u32>> stencil_references; ///< (face, value)
    std::vector<std::pair<u32, u32>> stencil_write_masks;
    std::optional<u32> cull_mode;
    std::optional<bool> restart;
    std::vector<std::string> tags;
};

Committed Commit(DynamicState& state) {
    Committed out;
    state.CommitWith(true, true, false, [&out](const auto& command) {
        using Command = std::decay_t<decltype(command)>;
        out.tags.emplace_back(Command::Tag);
        if constexpr (requires { command.viewports; }) {
            out.viewports.assign(command.viewports.begin(),
                                 command.viewports.begin() + command.count);
        } else if constexpr (requires { command.scissors; }) {
            out.scissors.assign(command.scissors.begin(), command.scissors.begin() + command.count);
        } else if constexpr (std::is_same_v<Command, Commands::SetDepthTestEnable>) {
            out.depth_test = command.enable;
        } else if constexpr (std::is_same_v<Command, Commands::SetDepthWriteEnable>) {
            out.depth_write = command.enable;
        } else if constexpr (std::is_same_v<Command, Commands::SetDepthCompareOp>) {
            out.depth_compare = command.op;
        } else if constexpr (std::is_same_v<Command, Commands::SetStencilTestEnable>) {
            out.stencil_test = command.enable;
        } else if constexpr (std::is_same_v<Command, Commands::SetStencilReference>) {
            out.stencil_references.emplace_back(command.face, command.value);
        } else if constexpr (std::is_same_v<Command, Commands::SetStencilWriteMask>) {
            out.stencil_write_masks.emplace_back(command.face, command.value);
        } else if constexpr (std::is_same_v<Command, Commands::SetCullMode>) {
            out.cull_mode = command.mode;
        } else if constexpr (std::is_same_v<Command, Commands::SetPrimitiveRestartEnable>) {
            out.restart = command.enable;
        }
    });
    return out;
}

Committed Derive(const Registers& r, const DynamicStateDevice& device = {},
                 const DynamicStateDraw& draw = {}) {
    DynamicState state;
    DeriveDynamicState(r.regs, device, draw, state);
    state.Invalidate();
    return Commit(state);
}

void ExpectViewport(const VkViewport& v, f32 x, f32 y, f32 w, f32 h, f32 min_depth, f32 max_depth) {
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.width, w);
    EXPECT_EQ(v.height, h);
    EXPECT_EQ(v.minDepth, min_depth);
    EXPECT_EQ(v.maxDepth, max_depth);
}

void ExpectRect(const VkRect2D& r, s32 x, s32 y, u32 w, u32 h) {
    EXPECT_EQ(r.offset.x, x);
    EXPECT_EQ(r.offset.y, y);
    EXPECT_EQ(r.extent.width, w);
    EXPECT_EQ(r.extent.height, h);
}

TEST(DynamicStateDerivation, ViewportsFromTheTransformRegisters) {
    Registers r;
    r.Viewport(0, 32.0f, 32.0f, -16.0f, 16.0f);
    Committed c = Derive(r);
    ASSERT_EQ(c.viewports.size(), 1u);
    ExpectViewport(c.viewports[0], 0.0f, 32.0f, 64.0f, -32.0f, 0.0f, 1.0f);
    ASSERT_EQ(c.scissors.size(), 1u);
    ExpectRect(c.scissors[0], 0, 0, 64, 32);

    // DX clip space: the depth range starts at the Z offset.
    r.Set(PaClClipCntl, 1u << 19);
    ExpectViewport(Derive(r).viewports[0], 0.0f, 32.0f, 64.0f, -32.0f, 0.5f, 1.0f);

    // Z offset 0.8 and scale 0.5 reach 1.3, lowered to 1 unless the range is unrestricted.
    r.Viewport(0, 32.0f, 32.0f, -16.0f, 16.0f, 0.5f, 0.8f);
    EXPECT_EQ(Derive(r).viewports[0].maxDepth, 1.0f);
    EXPECT_FLOAT_EQ(Derive(r, {.depth_range_unrestricted = true}).viewports[0].maxDepth, 1.3f);

    // Disabled transform fields count as scale 1 and offset 0.
    r.Set(PaClVteCntl, 0);
    r.Set(PaClClipCntl, 0);
    ExpectViewport(Derive(r).viewports[0], -1.0f, -1.0f, 2.0f, 2.0f, 0.0f, 1.0f);

    // Clipping off or a rectangle list: the device's largest viewport, at most 16,384.
    r.Set(PaClVteCntl, 0x3F);
    r.Viewport(0, 32.0f, 32.0f, -16.0f, 16.0f);
    r.Set(VgtPrimitiveType, 17);
    ExpectViewport(
        Derive(r, {.max_viewport_width = 32768, .max_viewport_height = 8192}).viewports[0], 0.0f,
        0.0f, 16384.0f, 8192.0f, 0.0f, 1.0f);
}

TEST(DynamicStateDerivation, NoViewportGivesTheOneByOneFallback) {
    Registers r;
    r.Viewport(0, 0.0f, 32.0f, 16.0f, 16.0f);
    Committed c = Derive(r);
    ASSERT_EQ(c.viewports.size(), 1u);
    ExpectViewport(c.viewports[0], -1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f);
    ASSERT_EQ(c.scissors.size(), 1u);
    ExpectRect(c.scissors[0], 0, 0, 1, 1);

    // Viewports 1 and 3 survive, in order, each with its own scissor.
    r.Viewport(1, 8.0f, 8.0f, 8.0f, 8.0f);
    r.Viewport(3, 4.0f, 4.0f, 4.0f, 4.0f);
    c = Derive(r);
    ASSERT_EQ(c.viewports.size(), 2u);
    EXPECT_EQ(c.viewports[0].width, 16.0f);
    EXPECT_EQ(c.viewports[1].width, 8.0f);
    EXPECT_EQ(c.scissors.size(), 2u);
}

TEST(DynamicStateDerivation, ScissorsIntersectAndNeverGoNegative) {
    struct Case {
        const char* name;
        std::vector<std::pair<u32, u32>> regs;
        s32 x, y;
        u32 w, h;
    };
    const std::vector<Case> cases{
        {"screen narrows",
         {{PaScScreenScissorTl, Corner(8, 4)}, {PaScScreenScissorBr, Corner(40, 20)}},
         8,
         4,
         32,
         16},
        {"generic narrows",
         {{PaScGenericScissorTl, Corner(2, 2)}, {PaScGenericScissorBr, Corner(10, 30)}},
         2,
         2,
         8,
         28},
        // The window offset moves the window and generic scissors, not the screen scissor.
        {"window offset",
         {{PaScWindowScissorTl, 0}, {PaScWindowOffset, Corner(4, 2)}},
         4,
         2,
         60,
         30},
        // A negative window offset makes the left and top negative: Vulkan gets 0.
        {"negative offset",
         {{PaScWindowScissorTl, 0},
          {PaScWindowOffset, Corner(static_cast<u32>(-20), static_cast<u32>(-8))},
          {PaScScreenScissorTl, Corner(static_cast<u32>(-30), static_cast<u32>(-30))}},
         0,
         0,
         44,
         24},
        // A rectangle that ends before it starts is empty.
        {"inverted",
         {{PaScScreenScissorTl, Corner(50, 20)}, {PaScScreenScissorBr, Corner(40, 10)}},
         50,
         20,
         0,
         0},
        // The viewport scissor narrows the global one.
        {"viewport scissor",
         {{PaScModeCntl0, 2},
          {PaScVportScissor0Tl, Corner(16, 8)},
          {PaScVportScissor0Tl + 1, Corner(100, 12)}},
         16,
         8,
         48,
         4},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Registers r;
        for (const auto& [index, value] : test.regs) {
            r.Set(index, value);
        }
        const Committed c = Derive(r);
        ASSERT_EQ(c.scissors.size(), 1u);
        ExpectRect(c.scissors[0], test.x, test.y, test.w, test.h);
    }
}

TEST(DynamicStateDerivation, DepthAndStencil) {
    Registers r;
    // A 32-bit depth surface with its stencil plane.
    r.Set(DbZInfo, 3);
    r.Set(DbZReadBase, 0x1000);
    r.Set(DbStencilInfo, 1);
    r.Set(DbStencilReadBase, 0x2000);

    // Z enable, Z write, LESS.
    r.Set(DbDepthControl, (1u << 1) | (1u << 2) | (1u << 4));
    Committed c = Derive(r);
    EXPECT_EQ(c.depth_test, true);
    EXPECT_EQ(c.depth_write, true);
    EXPECT_EQ(c.depth_compare, 1u);
    EXPECT_EQ(c.stencil_test, false);

    // A pending depth clear stops depth writes.
    r.Set(DbRenderControl, 1);
    EXPECT_EQ(Derive(r).depth_write, false);
    r.Set(DbRenderControl, 0);

    // Without a depth surface nothing is tested.
    r.Set(DbZReadBase, 0);
    c = Derive(r);
    EXPECT_EQ(c.depth_test, false);
    EXPECT_FALSE(c.depth_compare.has_value());
    r.Set(DbZReadBase, 0x1000);

    // Stencil EQUAL with a replace-by-op-value pass op: the reference is the op value (0x40),
    // not the test value (0x11), for both faces; the write mask is byte 2.
    r.Set(DbDepthControl, 1u | (3u << 8));
    r.Set(DbStencilControl, 4u << 4);
    r.Set(DbStencilRefMask, 0x11u | (0xFFu << 8) | (0x0Fu << 16) | (0x40u << 24));
    testing::internal::CaptureStderr();
    c = Derive(r);
    Derive(r);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.stencil_test, true);
    EXPECT_EQ(c.stencil_references, (std::vector<std::pair<u32, u32>>{{3, 0x40}}));
    EXPECT_EQ(c.stencil_write_masks, (std::vector<std::pair<u32, u32>>{{3, 0x0F}}));
    // The conflict is reported once, not per draw.
    const std::string warning = "the stencil test will use op_val";
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;

    // A pending stencil clear zeroes the write masks.
    r.Set(DbRenderControl, 2);
    EXPECT_EQ(Derive(r).stencil_write_masks, (std::vector<std::pair<u32, u32>>{{3, 0}}));
}

TEST(DynamicStateDerivation, CullingByPrimitiveClass) {
    struct Case {
        u32 primitive;
        u32 expected;
    };
    // Back-face culling asked (mode bits 0-1 = 2).
    const std::vector<Case> cases{{4, 2}, {5, 2}, {21, 2}, {1, 0}, {17, 0}, {0x3F, 0}, {1000, 0}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.primitive);
        Registers r;
        r.Set(PaSuScModeCntl, 2);
        r.Set(VgtPrimitiveType, test.primitive);
        EXPECT_EQ(Derive(r).cull_mode, test.expected);
    }
    EXPECT_TRUE(Vulkan::IsPrimitiveCulled(9));
    EXPECT_FALSE(Vulkan::IsPrimitiveCulled(2));
}

TEST(DynamicStateDerivation, PrimitiveRestart) {
    struct Case {
        const char* name;
        u32 enable;
        u32 primitive;
        u32 index;
        bool indexed;
        DynamicStateDevice device;
        bool expected;
    };
    const DynamicStateDevice full{.list_restart = true, .patch_list_restart = true};
    const std::vector<Case> cases{
        {"off", 0, 4, 0xFFFF, true, full, false},
        {"16-bit index", 1, 4, 0xFFFF, true, full, true},
        {"32-bit index", 1, 4, 0xFFFFFFFF, true, full, true},
        {"other index", 1, 4, 0x1234, true, full, false},
        {"other index, not indexed", 1, 4, 0x1234, false, full, true},
        {"strip without list restart", 1, 5, 0xFFFF, true, {}, true},
        {"list without list restart", 1, 4, 0xFFFF, true, {}, false},
        {"quad list without patch restart", 1, 19, 0xFFFF, true, {.list_restart = true}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Registers r;
        r.Set(VgtMultiPrimIbResetEn, test.enable);
        r.Set(VgtPrimitiveType, test.primitive);
        r.Set(VgtMultiPrimIbResetIndx, test.index);
        EXPECT_EQ(Derive(r, test.device, {.indexed = test.indexed}).restart, test.expected);
    }
}

TEST(DynamicStateDerivation, AnUnchangedDrawRecordsNothing) {
    Registers r;
    DynamicState state;
    DeriveDynamicState(r.regs, {}, {}, state);
    Commit(state);
    DeriveDynamicState(r.regs, {}, {}, state);
    EXPECT_EQ(state.DirtyBits(), 0u);

    // Only what changed is recorded again.
    r.Set(PaSuScModeCntl, 1);
    DeriveDynamicState(r.regs, {}, {}, state);
    EXPECT_EQ(Commit(state).tags, (std::vector<std::string>{"CullMode"}));
}

TEST(DynamicStateDerivation, WindowOffsetErrorOnce) {
    Registers r;
    r.Set(PaSuScModeCntl, 1u << 16);
    r.Set(PaScWindowOffset, Corner(4, 4));
    testing::internal::CaptureStderr();
    for (u32 i = 0; i < 3; ++i) {
        Derive(r);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string error = "VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.";
    ASSERT_NE(log.find(error), std::string::npos) << log;
    EXPECT_EQ(log.find(error, log.find(error) + 1), std::string::npos) << log;
}

/// Everything `state` holds, as the commands a full commit records, tag and bytes (NaNs compare
/// too).
std::vector<u8> StateBytes(DynamicState& state) {
    state.Invalidate();
    std::vector<u8> bytes;
    state.CommitWith(true, true, true, [&bytes](const auto& command) {
        using Command = std::decay_t<decltype(command)>;
        const std::string_view tag{Command::Tag};
        bytes.insert(bytes.end(), tag.begin(), tag.end());
        const auto* raw = reinterpret_cast<const u8*>(&command);
        bytes.insert(bytes.end(), raw, raw + sizeof(command));
    });
    return bytes;
}

/// The state of a derivation that keeps nothing from before.
std::vector<u8> FreshStateBytes(const Registers& r, const DynamicStateDevice& device,
                                const DynamicStateDraw& draw) {
    DynamicState state;
    DeriveDynamicState(r.regs, device, draw, state);
    return StateBytes(state);
}

constexpr u32 CbBlendRed = 0xA105;
constexpr u32 DbDepthBoundsMin = 0xA008;
constexpr u32 DbDepthBoundsMax = 0xA009;
constexpr u32 DbStencilRefMaskBf = 0xA10D;
constexpr u32 PaSuLineCntl = 0xA282;
constexpr u32 PaSuPolyOffsetClamp = 0xA2DF;

/// Every register the derivation can read counts: all sixteen viewports are set, their scissors
/// are on, the window offset applies, depth and stencil targets are bound with every test, both
/// stencil faces, depth bias and primitive restart on; `full` takes the whole-target viewport
/// (clipping off).
Registers EveryInputUsed(bool full) {
    Registers r;
    for (u32 i = 0; i < DynamicState::MaxViewports; ++i) {
        r.Viewport(i, 8.0f + i, 16.0f, 4.0f + i, 8.0f, 0.25f, 0.5f);
        r.Set(PaScVportScissor0Tl + 2 * i, Corner(i, 2 * i));
        r.Set(PaScVportScissor0Tl + 2 * i + 1, Corner(60 - i, 30 - i));
    }
    r.Set(PaScModeCntl0, 1u << 1);
    r.Set(PaScWindowScissorTl, Corner(1, 1));
    r.Set(PaScWindowOffset, Corner(2, 1));
    r.Set(PaScScreenScissorTl, Corner(3, 2));
    r.Set(PaScGenericScissorTl, Corner(2, 3));
    r.Set(PaClClipCntl, full ? 1u << 16 : 0u);
    r.Set(DbZReadBase, 0x100);
    r.Set(DbZInfo, 3);
    r.Set(DbStencilReadBase, 0x200);
    r.Set(DbStencilInfo, 1);
    // Stencil, Z, Z writes and bounds on, Z function 3, back faces, stencil functions 3 and 2.
    r.Set(DbDepthControl, 0xF | 3u << 4 | 1u << 7 | 3u << 8 | 2u << 20);
    r.Set(DbStencilControl, 0x314134);
    r.Set(DbStencilRefMask, 0x02FF'7F01);
    r.Set(DbStencilRefMaskBf, 0x04F0'3F03);
    r.SetFloat(DbDepthBoundsMin, 0.125f);
    r.SetFloat(DbDepthBoundsMax, 0.75f);
    r.Set(PaSuScModeCntl, 1u << 11 | 1u << 2 | 2u);
    for (u32 i = 0; i < 5; ++i) {
        r.SetFloat(PaSuPolyOffsetClamp + i, 0.5f + static_cast<f32>(i));
    }
    for (u32 i = 0; i < 4; ++i) {
        r.SetFloat(CbBlendRed + i, 0.25f * static_cast<f32>(i));
    }
    r.Set(PaSuLineCntl, 12);
    r.Set(VgtMultiPrimIbResetEn, 1);
    r.Set(VgtMultiPrimIbResetIndx, 0xFFFF);
    return r;
}

// The record thread keeps a draw's dynamic state while the packets write none of the registers it
// comes from. Every register of the context and the primitive-type block is given random values
// one at a time, each write noted by its block as a packet's register copy notes it, between draws
// that switch between indexed and not and between two devices: the kept state must always equal a
// fresh derivation. A block missing from the memo's account fails this as soon as one of its
// registers changes the result.
TEST(DynamicStateMemo, EveryWrittenInputIsSeen) {
    std::mt19937 random{103};
    const std::array<DynamicStateDevice, 2> devices{
        DynamicStateDevice{},
        DynamicStateDevice{true, true, true, 4096, 2048}};
    for (const bool full : {false, true}) {
        Registers r = EveryInputUsed(full);
        DynamicStateMemo memo;
        DynamicState state;
        DynamicStateDraw draw{};
        draw.color_write_masks = {0xF, 0x7, 0, 0, 0, 0, 0, 0xF};
        memo.Apply(r.regs, devices[0], draw, state);
        ASSERT_EQ(StateBytes(state), FreshStateBytes(r, devices[0], draw));
        u32 results_changed = 0;
        u32 step = 0;
        const auto sweep = [&](u32 first, u32 end) {
            for (u32 reg = first; reg < end; ++reg) {
                const u32 original = r.regs[reg];
                const std::vector<u8> before = FreshStateBytes(r, devices[0], draw);
                for (u32 trial = 0; trial < 4; ++trial) {
                    // Small changes move a corner or a float by a little, or flip low bits;
                    // random words anything.
                    r.Set(reg, trial == 0 ? original ^ 0x00010001u : random());
                    memo.NoteWritten(reg / DynamicStateMemo::BlockRegisters);
                    step += 1;
                    draw.indexed = step % 3 == 0;
                    draw.feedback_loop = step % 5 == 0 ? 1 : 0;
                    const DynamicStateDevice& device = devices[step % 7 == 0 ? 1 : 0];
                    memo.Apply(r.regs, device, draw, state);
                    const std::vector<u8> fresh = FreshStateBytes(r, device, draw);
                    ASSERT_EQ(StateBytes(state), fresh)
                        << std::hex << "register " << reg << " value " << r.regs[reg];
                    results_changed += fresh != before ? 1 : 0;
                }
                r.Set(reg, original);
                memo.NoteWritten(reg / DynamicStateMemo::BlockRegisters);
            }
        };
        sweep(0xA000, 0xA400);
        sweep(0xC240, 0xC260);
        // The sweep did reach the derivation's inputs.
        EXPECT_GT(results_changed, 400u);
    }
}

TEST(DynamicStateMemo, KeptUntilAnInputBlockIsWritten) {
    Registers r = EveryInputUsed(false);
    DynamicStateMemo memo;
    DynamicState state;
    memo.Apply(r.regs, {}, {}, state);
    const std::vector<u8> kept = StateBytes(state);

    // Writes to blocks the derivation does not read (the draw's counts, the colour targets)
    // keep the state; a write nobody noted is not seen either, which is why every write to the
    // file must be noted.
    r.SetFloat(PaClVportXScale, 3.0f);
    r.Set(DbDepthControl, 0);
    memo.NoteWritten(0xC24C / DynamicStateMemo::BlockRegisters);
    memo.NoteWritten(0xA318 / DynamicStateMemo::BlockRegisters);
    memo.Apply(r.regs, {}, {}, state);
    EXPECT_EQ(StateBytes(state), kept);
    EXPECT_FALSE(DynamicStateMemo::ReadsBlock(0xC24C / DynamicStateMemo::BlockRegisters));

    // A register-file reset forgets it.
    memo.Forget();
    memo.Apply(r.regs, {}, {}, state);
    EXPECT_EQ(StateBytes(state), FreshStateBytes(r, {}, {}));
    EXPECT_NE(StateBytes(state), kept);

    // The primitive type shares its block with the per-draw counts, so it is compared: a
    // rectangle list takes the whole-target viewport and culls nothing without any note, and so
    // does another device. A restart index Vulkan cannot take turns restart off for indexed draws
    // only.
    r.Set(VgtPrimitiveType, 17);
    memo.Apply(r.regs, {}, {}, state);
    EXPECT_EQ(StateBytes(state), FreshStateBytes(r, {}, {}));
    const DynamicStateDevice small{.max_viewport_width = 4096, .max_viewport_height = 2048};
    memo.Apply(r.regs, small, {}, state);
    EXPECT_EQ(StateBytes(state), FreshStateBytes(r, small, {}));
    const DynamicStateDevice restarts{.list_restart = true, .patch_list_restart = true};
    r.Set(VgtMultiPrimIbResetIndx, 0x1234);
    memo.NoteWritten(VgtMultiPrimIbResetIndx / DynamicStateMemo::BlockRegisters);
    for (const bool indexed : {false, true, false}) {
        memo.Apply(r.regs, restarts, {.indexed = indexed}, state);
        EXPECT_EQ(StateBytes(state), FreshStateBytes(r, restarts, {.indexed = indexed}));
    }
    EXPECT_NE(FreshStateBytes(r, restarts, {.indexed = true}),
              FreshStateBytes(r, restarts, {.indexed = false}));

    // A state whose derivation warns on every draw (a stencil operation Vulkan does not have, a
    // quad strip) is derived again for every draw, so the warnings stay one per draw.
    r = EveryInputUsed(false);
    const auto warnings = [&](u32 stencil_control, u32 type, DynamicStateMemo* through) {
        r.Set(DbStencilControl, stencil_control);
        r.Set(VgtPrimitiveType, type);
        memo.Forget();
        testing::internal::CaptureStderr();
        for (u32 draw = 0; draw < 3; ++draw) {
            DeriveDynamicState(r.regs, {}, {}, state, through);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        u32 lines = 0;
        for (std::size_t at = log.find("<Warning>"); at != std::string::npos;
             at = log.find("<Warning>", at + 1)) {
            lines += 1;
        }
        return lines;
    };
    for (const auto& [stencil_control, type] : {std::pair{0x314132u, 4u}, {0x3141F4u, 4u},
                                                {0x314134u, 20u}}) {
        SCOPED_TRACE(testing::Message() << std::hex << stencil_control << " type " << type);
        const u32 derived = warnings(stencil_control, type, nullptr);
        EXPECT_GE(derived, 3u);
        EXPECT_EQ(warnings(stencil_control, type, &memo), derived);
    }
    r = EveryInputUsed(false);
    memo.Forget();

    // The pipeline's colour write masks and the draw's feedback loop are the draw's own.
    const DynamicStateDraw masked{.color_write_masks = {0x3}, .feedback_loop = 1};
    memo.Apply(r.regs, restarts, masked, state);
    EXPECT_EQ(StateBytes(state), FreshStateBytes(r, restarts, masked));
}

// A draw that finds the kept state still held by the dynamic state stores none of it again. Each
// row does something to the state between draws; a twin state that every draw derives afresh
// gets the same, and after every draw both must hold the same values and mark the same states for
// recording. Storing the kept state only once, or again while another writer changed a value, or
// skipping a store while a NaN is kept (a NaN never compares equal, so every draw marks it), each
// breaks a row.
TEST(DynamicStateMemo, StoresAgainOnlyWhatTheStateNoLongerHolds) {
    Registers other = EveryInputUsed(true);
    other.Set(DbDepthControl, 0);
    const DynamicStateDraw masked{.color_write_masks = {0x3}, .feedback_loop = 1};
    using Step = void (*)(DynamicState&, const Registers&);
    struct Row {
        const char* what;
        bool nan_blend;
        Step between;
    };
    const Row rows[] = {
        {"nothing", false, [](DynamicState&, const Registers&) {}},
        {"a NaN blend constant", true, [](DynamicState&, const Registers&) {}},
        {"another writer's value",
         false,
         [](DynamicState& state, const Registers&) { state.SetBlendConstants({9, 9, 9, 9}); }},
        {"another writer's viewports",
         false,
         [](DynamicState& state, const Registers&) {
             state.SetViewports(std::array{VkViewport{1, 2, 3, 4, 0, 1}});
         }},
        {"a derivation on the command processor",
         false,
         [](DynamicState& state, const Registers& r) { DeriveDynamicState(r.regs, {}, {}, state); }},
        {"a new command buffer",
         false,
         [](DynamicState& state, const Registers&) { state.Invalidate(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Registers r = EveryInputUsed(false);
        if (row.nan_blend) {
            r.SetFloat(CbBlendRed + 2, std::numeric_limits<f32>::quiet_NaN());
        }
        DynamicStateMemo memo;
        DynamicState kept;
        DynamicState derived;
        for (u32 draw = 0; draw < 6; ++draw) {
            const DynamicStateDraw& this_draw = draw % 2 == 0 ? masked : DynamicStateDraw{};
            memo.Apply(r.regs, {}, this_draw, kept);
            DeriveDynamicState(r.regs, {}, this_draw, derived);
            ASSERT_EQ(kept.DirtyBits(), derived.DirtyBits()) << "draw " << draw;
            ASSERT_EQ(Commit(kept).tags, Commit(derived).tags) << "draw " << draw;
            if (draw >= 2) {
                row.between(kept, other);
                row.between(derived, other);
            }
        }
        EXPECT_EQ(StateBytes(kept), StateBytes(derived));
    }
}

} // namespace
