// Render targets of a draw and the render state built from them, on lavapipe: target lookups and
// their memos, when a depth/stencil target is needed, the depth description, the render-state
// memo, pending fast clears consumed as clears on load (with the cleared pixels read back), the
// attachment layouts and the squaring-pass choice.

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/color_clear_value.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace DrawTargetsTest {

using namespace DrawRigTest;
using Vulkan::NoImage;
using Vulkan::TargetPipelineInfo;

// Every address the tests use lies inside the 32 MiB guest window. A 64x64 target of 4 bytes per
// texel takes 16 KiB, so the 1 MiB spacing keeps surfaces apart even where a test steps through
// several. Keep the addresses multiples of 256, because the base registers store address >> 8 and
// would drop the low bits.
constexpr u64 Target0 = GuestBase + (1ull << 20);
constexpr u64 Target1 = GuestBase + (2ull << 20);
constexpr u64 DepthAddress = GuestBase + (4ull << 20);
constexpr u64 CmaskAddress = GuestBase + (12ull << 20);

// Bit n of `mrt_mask` says that the pipeline writes colour target n, so 0b10 writes target 1 alone
// and 0 leaves only the depth slot. The other fields keep their defaults.
TargetPipelineInfo Pipeline(u32 mrt_mask) {
    TargetPipelineInfo pipeline;
    pipeline.mrt_mask = mrt_mask;
    return pipeline;
}

// ---- whether a depth/stencil target is needed (register rules only) ----

struct NeedCase {
    const char* name;
    u32 depth_control;
    // From here on the defaults describe a row with both surfaces present and no target needed, so
    // a short row expects neither depth nor stencil.
    u32 render_override = 0;
    u32 stencil_control = 0;
    u32 stencil_write_mask = 0;
    bool z_surface = true;
    bool stencil_surface = true;
    // The expected answers, checked separately: a row may need one without the other.
    bool depth = false;
    bool stencil = false;
};

// Works on a bare register array, with no rig or device, so a failing row points at the register
// rules alone.
TEST(DepthTargetNeedTest, TruthTable) {
    constexpr u32 ZEnable = 1u << 1;
    constexpr u32 ZWrite = 1u << 2;
    constexpr u32 Bounds = 1u << 3;
    constexpr u32 StencilEnable = 1u << 0;
    constexpr u32 Backface = 1u << 7;
    // These two bits let the depth test result decide whether colour is written. That makes a test
    // that always passes matter (writes off on pass), and makes a less-than test irrelevant once
    // colour is written on failure as well.
    constexpr u32 DisableOnPass = 1u << 31;
    constexpr u32 EnableOnFail = 1u << 30;
    // The compare functions share one encoding: 0 never, 1 less, 7 always. The three helpers place
    // it at bit 4 for Z, bit 8 for front-face stencil and bit 20 for back-face stencil.
    const auto zfunc = [](u32 f) { return f << 4; };
    const auto sfunc = [](u32 f) { return f << 8; };
    const auto sfunc_bf = [](u32 f) { return f << 20; };
    // A zero field would mean "never", so rows that are not about the stencil functions set both
    // to "always" and cannot owe their result to a stencil compare.
    const u32 always_stencil = sfunc(7) | sfunc_bf(7);
    // Positional order is name, depth control, render override, stencil control, stencil write
    // mask, z surface, stencil surface, then the expected depth and stencil. "Z less" for example
    // gives 0x2 | 0x10 | 0x700700 = 0x700712 with both surfaces present, and expects depth true
    // and stencil false.
    const std::vector<NeedCase> cases{
        {"Z always without writes", ZEnable | zfunc(7) | always_stencil},
        {"Z always, colour writes off on pass", ZEnable | zfunc(7) | DisableOnPass | always_stencil,
         0, 0, 0, true, true, true},
        {"Z less", ZEnable | zfunc(1) | always_stencil, 0, 0, 0, true, true, true},
        {"Z never, colour on fail", ZEnable | zfunc(0) | EnableOnFail | always_stencil},
        {"Z less, colour on fail", ZEnable | zfunc(1) | EnableOnFail | always_stencil},
        {"Z writes", ZEnable | ZWrite | zfunc(7) | always_stencil, 0, 0, 0, true, true, true},
        {"depth bounds", Bounds | always_stencil, 0, 0, 0, true, true, true},
        {"Z writes without a z surface", ZEnable | ZWrite | zfunc(1) | always_stencil, 0, 0, 0,
         false},
        {"stencil-only with Z disabled", StencilEnable | sfunc(3) | sfunc_bf(7), 0, 0, 0, true,
         true, false, true},
        {"stencil enabled but always, no writes", StencilEnable | always_stencil},
        {"stencil always with a write", StencilEnable | always_stencil, 0, 0x2, 0xFF, true, true,
         false, true},
        {"stencil op without a write mask", StencilEnable | always_stencil, 0, 0x2, 0},
        {"back-face func counts only with BACKFACE_ENABLE", StencilEnable | sfunc(7) | sfunc_bf(3)},
        {"back-face func", StencilEnable | Backface | sfunc(7) | sfunc_bf(3), 0, 0, 0, true, true,
         false, true},
        {"FORCE_STENCIL dirty and valid", always_stencil, (1u << 28) | (1u << 30), 0, 0, true,
         true, false, true},
        {"FORCE_STENCIL dirty alone", always_stencil, 1u << 28},
        {"FORCE_STENCIL pair without a stencil surface", always_stencil, (1u << 28) | (1u << 30), 0,
         0, true, false},
        {"FORCE_Z_VALID with FORCE_Z_DIRTY", always_stencil, (1u << 29) | (1u << 27), 0, 0, true,
         true, true},
        {"FORCE_Z_VALID alone", always_stencil, 1u << 29},
        {"FORCE_Z_VALID with a summary limit", always_stencil, (1u << 29) | (1u << 19), 0, 0, true,
         true, true},
    };
    for (const NeedCase& c : cases) {
        // A fresh zeroed register file for each row keeps one row's bits from reaching the next.
        std::vector<u32> regs(AmdGpu::NumRegisters, 0);
        regs[Regs::DbDepthControl] = c.depth_control;
        regs[Regs::DbRenderOverride] = c.render_override;
        regs[Regs::DbStencilControl] = c.stencil_control;
        // The write mask sits above the low 16 bits, so 0xFF is stored as 0xFF0000.
        regs[Regs::DbStencilRefMask] = c.stencil_write_mask << 16;
        // A z surface takes both a format and a base. Format 3 is the 32-bit float one the rig
        // also uses, and base 0x100 means address 0x10000. Without a surface both registers stay
        // zero.
        if (c.z_surface) {
            regs[Regs::DbZInfo] = 3;
            regs[Regs::DbZReadBase] = 0x100;
        }
        if (c.stencil_surface) {
            regs[Regs::DbStencilInfo] = 1;
            regs[Regs::DbStencilReadBase] = 0x200;
        }
        const Vulkan::DepthNeed need = Vulkan::DepthTargetNeed(regs);
        EXPECT_EQ(need.depth, c.depth) << c.name;
        EXPECT_EQ(need.stencil, c.stencil) << c.name;
    }
}

// ---- target lookups ----

// Keys are equal only when every word is: a change in any register of a colour block, in the
// last depth word or in the extent hint makes another key, and a colour key is never a depth key.
TEST(TargetKeyTest, AnyWordOfTheKeyTellsKeysApart) {
    // All registers are zero here, so each inequality below comes from the one word that was
    // changed, from the hint, or from the kind of key.
    std::vector<u32> regs(AmdGpu::NumRegisters, 0);
    const Vulkan::TargetRegs::ColorTargetBlock block = Vulkan::TargetRegs::ColorTargetBlock::Of(regs, 0);
    const Vulkan::TargetKey color = Vulkan::ColorTargetKey(block, 7);
    EXPECT_TRUE(color == Vulkan::ColorTargetKey(block, 7));
    EXPECT_FALSE(color == Vulkan::ColorTargetKey(block, 8));
    // Derived from the struct's size, so a register added to the block is covered by the loop
    // without further edits.
    constexpr u32 BlockWords = sizeof(block) / 4;
    for (u32 word = 0; word < BlockWords; ++word) {
        SCOPED_TRACE(word);
        std::array<u32, BlockWords> words{};
        std::memcpy(words.data(), &block, sizeof(block));
        // Flipping a bit with XOR changes the word whatever it held. The block is copied out and
        // back with memcpy so that its words can be reached by index without aliasing the struct.
        words[word] ^= 0x80000000u;
        Vulkan::TargetRegs::ColorTargetBlock changed{};
        std::memcpy(&changed, words.data(), sizeof(changed));
        EXPECT_FALSE(color == Vulkan::ColorTargetKey(changed, 7));
    }
    const Vulkan::TargetKey depth = Vulkan::DepthTargetKey(regs, 7);
    EXPECT_TRUE(depth == Vulkan::DepthTargetKey(regs, 7));
    EXPECT_FALSE(depth == Vulkan::DepthTargetKey(regs, 9)); // the hint is its last word
    // Both keys were built from zero registers and hint 7, so neither a register value nor the
    // hint can be what tells them apart.
    EXPECT_FALSE(color == depth);
}

// Counts lookups instead of timing them: `TargetLookups` grows by one for each target the memo
// could not answer, so a draw with two targets adds 0, 1 or 2.
TEST(RenderTargetTest, LookupsAreRememberedUntilRegistersHintsOrGenerationChange) {
    DrawRig rig;
    rig.EnableColor();
    rig.SetColorTarget(0, Target0, 64, 64, 10, 0);
    rig.SetColorTarget(1, Target1, 64, 64, 10, 0);
    auto& r = rig.R();
    const auto draw = [&] {
        r.PrepareRenderState(Pipeline(0b11));
        r.CommitResourceAccesses(false);
    };

    // The first draw creates both images: the generation moves during each lookup, so nothing
    // is remembered and the second draw looks both up again (finding them); the third hits.
    draw();
    // One lookup for each of the two targets in mask 0b11.
    EXPECT_EQ(r.TargetLookups(), 2u);
    const u32 id0 = r.RenderTarget(0).image_id;
    const u32 id1 = r.RenderTarget(1).image_id;
    ASSERT_NE(id0, NoImage);
    ASSERT_NE(id1, NoImage);
    EXPECT_NE(id0, id1);
    draw();
    EXPECT_EQ(r.TargetLookups(), 4u);
    draw();
    draw();
    // Still 4 after two more draws: the second draw created no image, so its lookups could be
    // remembered.
    EXPECT_EQ(r.TargetLookups(), 4u);
    EXPECT_EQ(r.RenderTarget(0).image_id, id0);
    EXPECT_EQ(r.RenderTarget(1).image_id, id1);

    // An extent hint alone forces that target's lookup (one naming the size the registers give,
    // so the same image serves it); going back to no hint hits the shared entry.
    r.OwnExtentHints()[1] = 64 | (64u << 16);
    draw();
    // Only target 1 has a new key. Target 0 is still answered from memory, so the count goes from
    // 4 to 5 and not to 6.
    EXPECT_EQ(r.TargetLookups(), 5u);
    r.OwnExtentHints()[1] = 0;
    draw();
    EXPECT_EQ(r.TargetLookups(), 5u);
    EXPECT_EQ(r.RenderTarget(1).image_id, id1);

    // Any image registered elsewhere moves the generation: both targets are looked up again.
    VideoCore::ImageInfo other = TextureCacheTest::Describe(GuestBase + (8ull << 20), 16, 16);
    // The 16x16 image lies 8 MiB into the window and overlaps neither target. The lookups that
    // follow are therefore due to the generation alone, not to a change in the targets' own
    // images.
    rig.Cache().InsertImage(other);
    draw();
    // Two more lookups, 5 + 2 = 7. Unlike on the first draw they find existing images and leave
    // the generation alone, so the next draw already hits.
    EXPECT_EQ(r.TargetLookups(), 7u);
    draw();
    EXPECT_EQ(r.TargetLookups(), 7u);
}

// A colour target is bound only if three conditions hold together: the pipeline's mask bit, a
// nonzero nibble in the target mask and an enabled colour mode. Each block below breaks one of
// them.
TEST(RenderTargetTest, BoundTargetsFollowModeMaskAndFormat) {
    DrawRig rig;
    rig.EnableColor();
    rig.SetColorTarget(0, Target0, 64, 64, 10, 0);
    rig.SetColorTarget(1, Target1, 64, 64, 10, 0);
    auto& r = rig.R();

    r.PrepareRenderState(Pipeline(0b10)); // target 0 not written by the pipeline
    EXPECT_EQ(r.RenderTarget(0).image_id, NoImage);
    EXPECT_NE(r.RenderTarget(1).image_id, NoImage);
    EXPECT_EQ(r.Bindings().bound_images.size(), 1u);
    // The flag marks the image for the current draw only. It is set between `PrepareRenderState`
    // and `CommitResourceAccesses`, and the commit clears it, which the check after the commit
    // confirms.
    EXPECT_NE(rig.Image(r.RenderTarget(1).image_id).binding_flags & VideoCore::BoundAsRenderTarget,
              0);
    r.CommitResourceAccesses(false);
    EXPECT_EQ(rig.Image(r.RenderTarget(1).image_id).binding_flags, 0);

    // Target n owns bits 4n to 4n+3, so 0xF0 enables target 1 and shuts out target 0 although the
    // pipeline writes both.
    rig.Reg(Regs::CbTargetMask) = 0xF0; // target 0's nibble is 0
    r.PrepareRenderState(Pipeline(0b11));
    EXPECT_EQ(r.RenderTarget(0).image_id, NoImage);
    EXPECT_NE(r.RenderTarget(1).image_id, NoImage);
    r.CommitResourceAccesses(false);

    // Both nibbles are on again, which leaves the colour mode as the only reason for the targets
    // to be missing.
    rig.Reg(Regs::CbTargetMask) = 0xFF;
    rig.Reg(Regs::CbColorControl) = 0; // MODE 0: colour output disabled
    r.PrepareRenderState(Pipeline(0b11));
    EXPECT_EQ(r.RenderTarget(0).image_id, NoImage);
    EXPECT_EQ(r.RenderTarget(1).image_id, NoImage);
    EXPECT_TRUE(r.Bindings().bound_images.empty());
    r.CommitResourceAccesses(false);
}

TEST(RenderTargetTest, GammaWarningIsLoggedOnce) {
    DrawRig rig;
    rig.EnableColor();
    // OR keeps the mode bit that `EnableColor` set. A plain assignment would switch colour output
    // off and leave no target bound.
    rig.Reg(Regs::CbColorControl) |= 1u << 3;
    rig.SetColorTarget(0, Target0, 64, 64, 10, 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        rig.R().PrepareRenderState(Pipeline(1));
        rig.R().CommitResourceAccesses(false);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const auto first = log.find("Color buffers require gamma correction");
    ASSERT_NE(first, std::string::npos) << log;
    // Searching on from one character past the first match finds any second copy, so npos here
    // means the three draws logged one line.
    EXPECT_EQ(log.find("Color buffers require gamma correction", first + 1), std::string::npos);
}

TEST(RenderTargetTest, DepthTargetDescription) {
    DrawRig rig;
    rig.EnableColor();
    rig.SetDepthTarget(DepthAddress, 64, 32, false, 2, 5, GuestBase + (13ull << 20), false);
    // Z test on, Z writes on, compare function less, and both stencil functions always. This makes
    // the depth target needed without asking for stencil.
    rig.Reg(Regs::DbDepthControl) = (1u << 1) | (1u << 2) | (1u << 4) | (7u << 8) | (7u << 20);
    auto& r = rig.R();
    // Mask 0 writes no colour target, so the depth slot is the only one in play.
    r.PrepareRenderState(Pipeline(0));
    const Vulkan::RenderTargetBinding& depth = r.RenderTarget(Vulkan::DepthSlot);
    ASSERT_NE(depth.image_id, NoImage);
    const VideoCore::ImageInfo& info = depth.desc.info;
    EXPECT_EQ(info.pitch, 64u);
    EXPECT_EQ(info.width, 64u);
    EXPECT_EQ(info.height, 32u);
    EXPECT_EQ(info.layers, 2u);
    // The slice register holds 64 * 32 / 64 - 1 = 31, that is 32 tiles. 32 tiles of 64 texels, 4
    // bytes each, over 2 layers make 16384 bytes.
    EXPECT_EQ(info.guest_size, 64u * 32 * 4 * 2); // slice tiles x 64 x 4 bytes x layers
    EXPECT_EQ(info.htile_address, 0u);            // TILE_SURFACE_ENABLE clear
    EXPECT_EQ(info.guest_address, DepthAddress);
    EXPECT_EQ(info.pixel_format, vk::Format::eD32Sfloat);
    EXPECT_EQ(depth.desc.view_info.layer_count, 2u);
    EXPECT_TRUE(depth.desc.view_info.writable);
    r.CommitResourceAccesses(false);

    // The extent hint gives the size; TILE_SURFACE_ENABLE gives the HTILE address.
    rig.SetDepthTarget(DepthAddress, 64, 32, false, 2, 5, GuestBase + (13ull << 20), true);
    // A hint packs the width in the low half and the height in the high half. The registers still
    // say 64x32, so 48x24 below can only come from the hint.
    r.OwnExtentHints()[Vulkan::DepthSlot] = 48 | (24u << 16);
    r.PrepareRenderState(Pipeline(0));
    EXPECT_EQ(r.RenderTarget(Vulkan::DepthSlot).desc.info.width, 48u);
    EXPECT_EQ(r.RenderTarget(Vulkan::DepthSlot).desc.info.height, 24u);
    EXPECT_EQ(r.RenderTarget(Vulkan::DepthSlot).desc.info.htile_address,
              GuestBase + (13ull << 20));
    r.CommitResourceAccesses(false);
}

TEST(RenderTargetTest, StencilOnlyTargetWithoutZSurfaceIsNotBound) {
    DrawRig rig;
    rig.SetDepthTarget(DepthAddress, 64, 64, true);
    rig.Reg(Regs::DbZInfo) = 0; // no z format: the surface has no size
    // Stencil on with front function 3 and Z off: the same setting as the stencil-only row of the
    // truth table, so a stencil target is needed although it cannot be described.
    rig.Reg(Regs::DbDepthControl) = 1u | (3u << 8) | (7u << 20);
    testing::internal::CaptureStderr();
    rig.R().PrepareRenderState(Pipeline(0));
    // The second call repeats the situation so that the single warning can be checked.
    rig.R().PrepareRenderState(Pipeline(0));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.R().RenderTarget(Vulkan::DepthSlot).image_id, NoImage);
    const auto first = log.find("Stencil-only depth target without a z surface");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Stencil-only depth target", first + 1), std::string::npos);
    rig.R().CommitResourceAccesses(false);
}

// ---- render state ----

/// The render-target and render-state steps of one draw of pipeline 1, whose state then opens
/// the pass (or continues the open one).
Vulkan::RenderState DrawIntoItsPass(DrawRig& rig) {
    auto& r = rig.R();
    // The order matters: `PrepareRenderState` looks up and binds the targets, `BeginRenderingFull`
    // builds the state from those bindings, and the commit then drops the bindings. The pass is
    // opened last, from the finished state.
    r.PrepareRenderState(Pipeline(1));
    const auto state = r.BeginRenderingFull(Pipeline(1));
    // A fatal assertion cannot be used in a function that returns a value. The check records the
    // failure, and `value_or` below keeps an empty result from being dereferenced.
    EXPECT_TRUE(state.has_value());
    r.CommitResourceAccesses(false);
    rig.scheduler.BeginRendering(state.value_or(Vulkan::RenderState{}));
    return state.value_or(Vulkan::RenderState{});
}

TEST(RenderStateTest, UnchangedDrawsGiveEqualStatesAndAMemoHit) {
    DrawRig rig;
    rig.EnableColor();
    rig.SetColorTarget(0, Target0, 64, 64, 10, 0);
    auto& r = rig.R();
    const auto draw = [&] { return DrawIntoItsPass(rig); };
    const Vulkan::RenderState first = draw();
    const Vulkan::RenderState second = draw(); // the generation moved during the first lookup
    // Read after the second draw, so exactly one more hit must come from the third.
    const u64 hits = r.GetRenderStateMemo().hits;
    const Vulkan::RenderState third = draw();
    // Compares every byte, padding included, so the state must be built with all its bytes
    // defined; an uninitialised gap would make equal states differ here.
    EXPECT_EQ(std::memcmp(&first, &second, sizeof(first)), 0);
    EXPECT_EQ(std::memcmp(&second, &third, sizeof(first)), 0);
    EXPECT_EQ(r.GetRenderStateMemo().hits, hits + 1);
    EXPECT_EQ(first.num_color_attachments, 1);
    EXPECT_EQ(first.width, 64);
    EXPECT_EQ(first.height, 64);
    EXPECT_EQ(first.num_layers, 1);
    EXPECT_NE(first.color_attachments[0].image_view, 0u);
    EXPECT_EQ(first.color_attachments[0].image_layout,
              static_cast<u32>(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
    rig.scheduler.EndRendering();
}

// The memo compares the open pass's state with its own once per pass. A pass opened in between
// with another state, even one that is ended again and followed by a pass of the memo's state,
// must be looked at again: only a draw into the pass the memo's state opened may hit.
TEST(RenderStateTest, AMemoHitNeedsThePassOfItsOwnState) {
    DrawRig rig;
    rig.EnableColor();
    rig.SetColorTarget(0, Target0, 64, 64, 10, 0);
    auto& r = rig.R();
    // One draw: true when the memo answered it.
    const auto draw = [&] {
        // The counter is compared around the whole draw, so the result says whether this draw was
        // answered by the memo.
        const u64 hits = r.GetRenderStateMemo().hits;
        DrawIntoItsPass(rig);
        return r.GetRenderStateMemo().hits != hits;
    };
    // The first draw creates the image and the second settles the memo. The two asserted hits make
    // sure that a later miss is caused by the foreign pass and not by a cold memo.
    draw();
    draw();
    ASSERT_TRUE(draw());
    ASSERT_TRUE(draw());
    Vulkan::RenderState other = rig.scheduler.CurrentRenderState();
    // One field is enough to make it a different state: 63 wide instead of 64, with the same
    // attachments.
    other.width -= 1;

    rig.scheduler.BeginRendering(other); // another pass in the open one's place
    // The miss also opens a pass with the memo's own state again, which is why the very next draw
    // hits.
    EXPECT_FALSE(draw());
    EXPECT_TRUE(draw());

    // Same check with the pass closed first, so the foreign pass starts from no open pass instead
    // of replacing one.
    rig.scheduler.EndRendering();
    rig.scheduler.BeginRendering(other);
    EXPECT_FALSE(draw());
    EXPECT_TRUE(draw());
    rig.scheduler.EndRendering();
}

// The memo's key holds the pipeline's sample count of every colour target: a pipeline that
// differs from the remembered one only there, in the first target's count or the last's, is not
// answered from the memo.
TEST(RenderStateTest, AnyTargetsSampleCountMissesTheMemo) {
    DrawRig rig;
    rig.EnableColor();
    rig.SetColorTarget(0, Target0, 64, 64, 10, 0);
    auto& r = rig.R();
    // One draw of `pipeline`: true when the memo answered it.
    const auto draw = [&](const TargetPipelineInfo& pipeline) {
        const u64 hits = r.GetRenderStateMemo().hits;
        r.PrepareRenderState(pipeline);
        const auto state = r.BeginRenderingFull(pipeline);
        EXPECT_TRUE(state.has_value());
        r.CommitResourceAccesses(false);
        rig.scheduler.BeginRendering(state.value_or(Vulkan::RenderState{}));
        return r.GetRenderStateMemo().hits != hits;
    };
    const TargetPipelineInfo plain = Pipeline(1);
    draw(plain);
    draw(plain);
    ASSERT_TRUE(draw(plain));
    // The first and last entries of the array. The pipeline writes only target 0, so entry 7 shows
    // that the counts of unwritten targets are part of the key too.
    for (const u32 target : {0u, 7u}) {
        SCOPED_TRACE(target);
        TargetPipelineInfo other = plain;
        other.color_samples[target] = 1; // one sample, as 0 is: only the key differs
        EXPECT_FALSE(draw(other));
        EXPECT_TRUE(draw(other));
        // `plain` misses although it hit before the loop: storing the state for `other` replaced
        // its entry.
        EXPECT_FALSE(draw(plain));
        EXPECT_TRUE(draw(plain));
    }
    rig.scheduler.EndRendering();
}

TEST(RenderStateTest, ColorTargetsAboveTheMaskAreAbsentAndNoTargetGivesTheDeviceMaximum) {
    DrawRig rig;
    rig.EnableColor();
    rig.SetColorTarget(0, Target0, 64, 64, 10, 0);
    rig.SetColorTarget(1, Target1, 64, 64, 10, 0);
    auto& r = rig.R();
    r.PrepareRenderState(Pipeline(0b01));
    const auto state = r.BeginRenderingFull(Pipeline(0b01));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->num_color_attachments, 1);
    const Vulkan::RenderState::ColorAttachment zero{};
    // Target 1 is set up in the registers but not written by the pipeline, so its attachment must
    // equal a value-initialised one byte for byte.
    EXPECT_EQ(std::memcmp(&state->color_attachments[1], &zero, sizeof(zero)), 0);
    r.CommitResourceAccesses(false);

    r.PrepareRenderState(Pipeline(0));
    const auto empty = r.BeginRenderingFull(Pipeline(0));
    ASSERT_TRUE(empty.has_value());
    const VkPhysicalDeviceLimits& limits = rig.instance.GetProperties().limits;
    // With no attachment to give a size, the device limit is used, capped at 0xFFFF: a limit of
    // 16384 stays 16384, and one of 100000 would become 65535.
    EXPECT_EQ(empty->width, std::min<u32>(limits.maxFramebufferWidth, 0xFFFF));
    EXPECT_EQ(empty->height, std::min<u32>(limits.maxFramebufferHeight, 0xFFFF));
    EXPECT_EQ(empty->num_layers, 1);
    EXPECT_EQ(empty->num_color_attachments, 0);
    r.CommitResourceAccesses(false);
}

TEST(RenderStateTest, PendingClearBitIsConsumedOnlyAtItsLayerAndOnlyOnce) {
    DrawRig rig;
    rig.EnableColor();
    auto& r = rig.R();
    // Registers the CMASK by hand with only bit 3 set, so layer 3 is the one with a clear pending.
    // An unknown CMASK would instead start with every layer pending.
    rig.Cache().SurfaceMetadataMap()[CmaskAddress] = VideoCore::SurfaceMetadata{0, 1u << 3};
    const auto clears_at = [&](u32 first_layer) {
        rig.SetColorTarget(0, Target0, 64, 64, 10, 0, 0, CmaskAddress, 4, first_layer);
        // Must follow `SetColorTarget`, which zeroes the whole register block, clear words
        // included.
        rig.SetClearWords(0, 0x80FF4000);
        r.PrepareRenderState(Pipeline(1));
        const auto state = r.BeginRenderingFull(Pipeline(1));
        EXPECT_TRUE(state.has_value());
        r.CommitResourceAccesses(false);
        return state->color_attachments[0].clear;
    };
    EXPECT_EQ(clears_at(0), 0u);
    // A view that starts at layer 2 of this four-layer surface does not take layer 3's clear: the
    // bit tested is that of the view's first layer.
    EXPECT_EQ(clears_at(2), 0u);
    EXPECT_EQ(rig.Cache().SurfaceMetadataMap()[CmaskAddress].clear_mask, 1u << 3);
    EXPECT_EQ(clears_at(3), 1u);
    // Building the state consumes the bit, even though this test never opens a pass with it. The
    // next call at the same layer therefore loads.
    EXPECT_EQ(rig.Cache().SurfaceMetadataMap()[CmaskAddress].clear_mask, 0u);
    EXPECT_EQ(clears_at(3), 0u);
}

TEST(RenderStateTest, AClearingStateIsNeverRemembered) {
    DrawRig rig;
    rig.EnableColor();
    auto& r = rig.R();
    rig.SetColorTarget(0, Target0, 64, 64, 10, 0, 0, CmaskAddress);
    rig.SetClearWords(0, 0x80FF4000);
    r.PrepareRenderState(Pipeline(1));
    const auto cleared = r.BeginRenderingFull(Pipeline(1)); // a new CMASK: every layer pending
    r.CommitResourceAccesses(false);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->color_attachments[0].clear, 1u);
    // Replaying a remembered clearing state would clear the target again and wipe what had been
    // drawn since, so the memo stays invalid until a state that loads is built.
    EXPECT_FALSE(r.GetRenderStateMemo().valid);
    rig.scheduler.BeginRendering(*cleared);
    r.PrepareRenderState(Pipeline(1));
    const auto loaded = r.BeginRenderingFull(Pipeline(1));
    r.CommitResourceAccesses(false);
    EXPECT_EQ(loaded->color_attachments[0].clear, 0u);
    EXPECT_TRUE(r.GetRenderStateMemo().valid);
    rig.scheduler.EndRendering();
}

TEST(RenderStateTest, SampledColorTargetUsesTheFeedbackLoopLayout) {
    DrawRig rig;
    rig.EnableColor();
    rig.SetColorTarget(0, Target0, 64, 64, 10, 0);
    auto& r = rig.R();
    r.PrepareRenderState(Pipeline(1));
    // Marks the image as sampled in the same draw. This has to happen after `PrepareRenderState`
    // has found the image and before `BeginRenderingFull` reads the flags to choose the layout.
    rig.Image(r.RenderTarget(0).image_id).binding_flags |= VideoCore::BoundAsTexture;
    const auto state = r.BeginRenderingFull(Pipeline(1));
    ASSERT_TRUE(state.has_value());
    const u32 expected = rig.instance.IsAttachmentFeedbackLoopSupported()
                             ? static_cast<u32>(VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT)
                             : static_cast<u32>(VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_TRUE(rig.instance.IsAttachmentFeedbackLoopSupported()) << "lavapipe has the layout";
    EXPECT_EQ(state->color_attachments[0].image_layout, expected);
    EXPECT_EQ(r.AttachmentFeedbackLoop(), 1);
    // The layout depends on a flag of this draw that the target registers do not show, so the
    // state is not kept for later draws.
    EXPECT_FALSE(r.GetRenderStateMemo().valid);
    r.CommitResourceAccesses(false);
}

TEST(RenderStateTest, TargetAlsoBoundWithAWriteDropsTheDraw) {
    DrawRig rig;
    rig.EnableColor();
    rig.SetColorTarget(0, Target0, 64, 64, 10, 0);
    auto& r = rig.R();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        r.PrepareRenderState(Pipeline(1));
        // Set again in each round, because the commit clears the image's binding flags.
        rig.Image(r.RenderTarget(0).image_id).binding_flags |= VideoCore::BoundWithWrite;
        EXPECT_FALSE(r.BeginRenderingFull(Pipeline(1)).has_value());
        // A dropped draw is committed as well; otherwise its flags would carry over into the next
        // round.
        r.CommitResourceAccesses(false);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const auto first = log.find("Having image both as storage and render target is unsupported");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Having image both as storage", first + 1), std::string::npos);
}

TEST(RenderStateTest, DepthLayoutTable) {
    struct Case {
        bool stencil_plane;
        bool stencil_enable;
        bool depth_writes;
        VkImageLayout layout;
    };
    // With a stencil plane, depth writes give the full attachment layout whether or not stencil is
    // enabled; without writes, the stencil enable decides if the stencil side stays writable.
    // Without a plane the stencil enable makes no difference, as the fifth row shows.
    const std::vector<Case> cases{
        {true, false, true, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
        {true, false, false, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL},
        {true, true, true, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
        {true, true, false, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL},
        {false, true, true, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL},
        {false, false, false, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL},
    };
    DrawRig rig;
    auto& r = rig.R();
    u64 address = DepthAddress;
    for (const Case& c : cases) {
        rig.SetDepthTarget(address, 64, 64, c.stencil_plane);
        // Each case gets an address of its own, 1 MiB further on, so no case meets the depth image
        // of an earlier one. The six cases reach from 4 MiB to 9 MiB into the window.
        address += 1ull << 20;
        // A less-than depth test keeps the depth target needed with writes off.
        rig.Reg(Regs::DbDepthControl) = (1u << 1) | (c.depth_writes ? 1u << 2 : 0u) | (1u << 4) |
                                        (c.stencil_enable ? 1u : 0u) | (7u << 8) | (7u << 20);
        r.PrepareRenderState(Pipeline(0));
        ASSERT_NE(r.RenderTarget(Vulkan::DepthSlot).image_id, NoImage);
        const auto state = r.BeginRenderingFull(Pipeline(0));
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->depth_stencil_layout, static_cast<u32>(c.layout))
            << c.stencil_plane << c.stencil_enable << c.depth_writes;
        EXPECT_EQ(state->has_depth, 1);
        EXPECT_EQ(state->has_stencil, c.stencil_plane ? 1 : 0);
        EXPECT_EQ(state->width, 64);
        r.CommitResourceAccesses(false);
    }
}

TEST(RenderStateTest, DepthClearNeedsWritesUnlessTheHtileLayerIsPending) {
    DrawRig rig;
    auto& r = rig.R();
    const u64 htile = GuestBase + (14ull << 20);
    rig.SetDepthTarget(DepthAddress, 64, 64, false, 1, 5, htile, true);
    rig.Reg(Regs::DbRenderControl) = 1; // DEPTH_CLEAR_ENABLE
    // The register holds the raw bits of the float: 0.25f is stored as 0x3E800000.
    rig.Reg(Regs::DbDepthClear) = std::bit_cast<u32>(0.25f);
    rig.Reg(Regs::DbDepthControl) = (1u << 1) | (1u << 4) | (7u << 8) | (7u << 20); // no writes
    const auto begin = [&] {
        r.PrepareRenderState(Pipeline(0));
        const auto state = r.BeginRenderingFull(Pipeline(0));
        r.CommitResourceAccesses(false);
        return *state;
    };
    // The first pass registers the HTILE surface with every layer pending: cleared once.
    const Vulkan::RenderState first = begin();
    // Cleared although depth writes are off: the pending HTILE layer is enough.
    EXPECT_EQ(first.depth_load_op, VK_ATTACHMENT_LOAD_OP_CLEAR);
    EXPECT_EQ(first.depth_clear_value, 0.25f);
    const Vulkan::RenderState second = begin();
    // The clear enable is still set, but the pending layer has been used up and writes are off, so
    // the contents are loaded and the clear value goes back to 0.
    EXPECT_EQ(second.depth_load_op, VK_ATTACHMENT_LOAD_OP_LOAD);
    EXPECT_EQ(second.depth_clear_value, 0.0f);
    // With depth writes the clear enable alone clears.
    rig.Reg(Regs::DbDepthControl) |= 1u << 2;
    const Vulkan::RenderState third = begin();
    EXPECT_EQ(third.depth_load_op, VK_ATTACHMENT_LOAD_OP_CLEAR);
}

TEST(RenderStateTest, StencilPlaneGetsACompanionImage) {
    DrawRig rig;
    auto& r = rig.R();
    rig.SetDepthTarget(DepthAddress, 64, 64, true);
    // Stencil testing is off here. The companion comes from the surface having a stencil plane,
    // not from the draw using it.
    rig.Reg(Regs::DbDepthControl) = (1u << 1) | (1u << 2) | (1u << 4) | (7u << 8) | (7u << 20);
    r.PrepareRenderState(Pipeline(0));
    const u32 depth_id = r.RenderTarget(Vulkan::DepthSlot).image_id;
    ASSERT_TRUE(r.BeginRenderingFull(Pipeline(0)).has_value());
    r.CommitResourceAccesses(false);
    // The rig puts the stencil plane right after the single depth layer, 16384 bytes further on.
    // It takes one byte per texel, hence the 64 * 64 size in the lookup.
    const u64 stencil_address = DepthAddress + 64 * 64 * 4;
    const VideoCore::ImageId companion =
        rig.Cache().FindImageStartingAt(stencil_address, 64 * 64);
    ASSERT_TRUE(companion);
    const VideoCore::Image& image = rig.Cache().GetImage(companion);
    // The link is held by the stencil image, which names the depth image by both id and serial.
    EXPECT_EQ(image.companion_id, depth_id);
    EXPECT_EQ(image.companion_serial, rig.Image(depth_id).serial);
    EXPECT_EQ(image.info.guest_size, 64u * 64);
    EXPECT_EQ(image.info.tile_mode, 8u);
    // A second pass finds the same companion.
    r.PrepareRenderState(Pipeline(0));
    ASSERT_TRUE(r.BeginRenderingFull(Pipeline(0)).has_value());
    r.CommitResourceAccesses(false);
    EXPECT_EQ(rig.Cache().FindImageStartingAt(stencil_address, 64 * 64), companion);
}

// ---- cleared pixels ----

struct PixelCase {
    const char* name;
    u32 format;
    u32 number_type;
    u32 swap;
    // `w0` and `w1` are the raw clear words, and `texel` is what one pixel must then hold, in
    // memory byte order.
    u32 w0;
    u32 w1;
    u32 bytes_per_texel;
    std::vector<u8> texel;
};

TEST(RenderStateTest, PendingCmaskClearsGiveTheDecodedColour) {
    // The words are read little-endian: 0x80FF4000 gives 00 40 FF 80. With the alternate swap,
    // 0x80FF0040 is 40 00 FF 80 with red and blue exchanged, so FF 00 40 80. The float row holds
    // two 16-bit halves per word, 1.0 and 2.0 in the first, -1.0 and 0.5 in the second.
    const std::vector<PixelCase> cases{
        {"R8G8B8A8 standard", 10, 0, 0, 0x80FF4000, 0, 4, {0x00, 0x40, 0xFF, 0x80}},
        {"R8G8B8A8 alternate", 10, 0, 1, 0x80FF0040, 0, 4, {0xFF, 0x00, 0x40, 0x80}},
        {"R16G16B16A16 float", 12, 7, 0, 0x40003C00, 0x3800BC00, 8,
         {0x00, 0x3C, 0x00, 0x40, 0x00, 0xBC, 0x00, 0x38}},
        {"R5G6B5", 16, 0, 0, 0xF81F, 0, 2, {0x1F, 0xF8}},
    };
    DrawRig rig;
    rig.EnableColor();
    auto& r = rig.R();
    u64 address = Target0;
    u64 cmask = CmaskAddress;
    for (const PixelCase& c : cases) {
        rig.SetColorTarget(0, address, 64, 64, c.format, c.number_type, c.swap, cmask);
        rig.SetClearWords(0, c.w0, c.w1);
        // A new image and a new CMASK for each case: a CMASK seen for the first time has its
        // clears pending, while a reused one would already be consumed.
        address += 1ull << 20;
        cmask += 0x1000;
        r.PrepareRenderState(Pipeline(1));
        const auto state = r.BeginRenderingFull(Pipeline(1));
        ASSERT_TRUE(state.has_value()) << c.name;
        EXPECT_EQ(state->color_attachments[0].clear, 1u) << c.name;
        const u32 id = r.RenderTarget(0).image_id;
        r.CommitResourceAccesses(false);
        // Barriers queued while the state was built are recorded before the pass opens, since the
        // attachment has to be in its layout by then.
        rig.runtime.FlushBarriers();
        // The pass contains no draw, so the pixels read back can only come from the clear on load.
        rig.scheduler.BeginRendering(*state);
        rig.scheduler.EndRendering();
        const std::vector<u8> pixels = rig.ReadLayer(rig.Image(id), c.bytes_per_texel);
        ASSERT_EQ(pixels.size(), 64u * 64 * c.bytes_per_texel) << c.name;
        // Samples the first texel, texel 2055 (row 32, column 7) and the last one, 4095, so a
        // clear that covers only part of the surface is noticed.
        for (u32 p : {0u, 64u * 64 / 2 + 7, 64u * 64 - 1}) {
            const std::vector<u8> texel(pixels.begin() + p * c.bytes_per_texel,
                                        pixels.begin() + (p + 1) * c.bytes_per_texel);
            EXPECT_EQ(texel, c.texel) << c.name << " texel " << p;
        }
    }
}

TEST(RenderStateTest, ValidationLayerSilentOverClearsFeedbackAndDepth) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            // The rig is built on the instance passed in, not on the shared one, so that its work
            // runs under the validated run.
            DrawRig rig{instance};
            rig.EnableColor();
            auto& r = rig.R();
            rig.SetColorTarget(0, Target0, 64, 64, 10, 0, 0, CmaskAddress);
            rig.SetClearWords(0, 0x80FF4000);
            rig.SetDepthTarget(DepthAddress, 64, 64, true);
            rig.Reg(Regs::DbDepthControl) =
                (1u << 1) | (1u << 2) | (1u << 4) | (7u << 8) | (7u << 20);
            // Round 0 clears through the new CMASK, round 1 loads, and round 2 uses the colour
            // target as a texture as well. Each pass is ended inside the loop so the next round's
            // barriers are recorded outside a pass.
            for (int i = 0; i < 3; ++i) {
                r.PrepareRenderState(Pipeline(1));
                if (i == 2) {
                    rig.Image(r.RenderTarget(0).image_id).binding_flags |=
                        VideoCore::BoundAsTexture;
                }
                const auto state = r.BeginRenderingFull(Pipeline(1));
                if (!state) {
                    return false;
                }
                r.CommitResourceAccesses(false);
                rig.runtime.FlushBarriers();
                rig.scheduler.BeginRendering(*state);
                rig.scheduler.EndRendering();
            }
            // The pixels are not checked. The readback puts the copy path under validation too.
            rig.ReadLayer(rig.Image(r.RenderTarget(0).image_id), 4);
            return true;
        },
        ::testing::_);
}

// ---- squaring pass ----

TEST(SquarePassTest, DepthWritingDrawsAreNotSquaredAndWarnOnce) {
    // The threadsafe style starts the test binary afresh for the child instead of continuing in a
    // fork of a process that may already have driver threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        // An inherited setting could switch the pass off and fail the first check. The change
        // stays in the child process.
        unsetenv("ZQ_SQUARE_PASS");
        DrawRig rig;
        TargetPipelineInfo pipeline = Pipeline(1);
        // The handle is only compared with what `SquarePass` returns; no draw is recorded with it.
        pipeline.squaring_pass = vk::Pipeline{reinterpret_cast<VkPipeline>(0x1234)};
        bool ok = rig.R().SquarePass(pipeline) == pipeline.squaring_pass;
        ok = ok && !rig.R().SquarePass(Pipeline(1)); // no squaring pipeline
        rig.SetDepthTarget(DepthAddress, 64, 64, false);
        rig.Reg(Regs::DbDepthControl) = (1u << 1) | (1u << 2);
        // Asked twice, and once more below with stencil enabled. That makes three refusals, of
        // which only one may print the warning.
        ok = ok && !rig.R().SquarePass(pipeline) && !rig.R().SquarePass(pipeline);
        rig.Reg(Regs::DbDepthControl) = 1u; // stencil enabled
        ok = ok && !rig.R().SquarePass(pipeline);
        rig.Reg(Regs::DbDepthControl) = (1u << 1) | (1u << 2);
        // The control bits still ask for depth writes, but with no read base there is no surface
        // to write, so the squaring pipeline is returned again.
        rig.Reg(Regs::DbZReadBase) = 0; // no z surface: nothing written
        ok = ok && rig.R().SquarePass(pipeline) == pipeline.squaring_pass;
        std::fprintf(stderr, "square pass: %s\n", ok ? "passed" : "failed");
        // Ends the child at once without running destructors. The parent sees only the exit code
        // and stderr, so the result is printed first.
        std::_Exit(ok ? 0 : 1);
    };
    // The last matcher rejects output in which the warning line occurs twice with anything in
    // between, newlines included.
    EXPECT_EXIT(
        run(), ::testing::ExitedWithCode(0),
        ::testing::AllOf(
            ::testing::HasSubstr("square pass: passed"),
            ::testing::ContainsRegex("draw writes depth or stencil\n"),
            ::testing::Not(::testing::ContainsRegex("writes depth or stencil\n(.|\n)*writes depth "
                                                    "or stencil\n"))));
}

TEST(SquarePassTest, SwitchedOffGivesNone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        // Set before the rig is built, and overwriting any inherited value, so the switch is in
        // place whenever it is read.
        setenv("ZQ_SQUARE_PASS", "0", 1);
        DrawRig rig;
        TargetPipelineInfo pipeline = Pipeline(1);
        pipeline.squaring_pass = vk::Pipeline{reinterpret_cast<VkPipeline>(0x1234)};
        // A null pipeline is the expected answer and gives exit code 0. Depth is left unset, so
        // the switch is the only reason for refusing the pass.
        std::_Exit(rig.R().SquarePass(pipeline) ? 1 : 0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

} // namespace DrawTargetsTest
