// Overlap resolution on the machine's Vulkan device (lavapipe), with contents read back: level
// images folding into a mip chain (and a render-target level getting the rebind bit instead), a
// colour image giving way to a depth image that keeps its contents, the stale rule's age, images
// shared across power-of-two padding, a 3D description replacing a 2D image, and the stop with
// the diagnostic dump when an overlap cannot be explained.

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/texture_cache/texture_cache_rig.h"

namespace {

using namespace TextureCacheTest;
using VideoCore::Image;
using VideoCore::TextureCache;

/// True when every RGBA8 texel of `bytes` is `rgba`.
bool AllTexels(const std::vector<u8>& bytes, u32 rgba) {
    // The bound keeps a full texel inside the buffer, so one to three leftover bytes are ignored.
    // The copy through memcpy avoids reading a u32 from a byte pointer.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        u32 texel = 0;
        std::memcpy(&texel, &bytes[i], 4);
        if (texel != rgba) {
            return false;
        }
    }
    // An empty buffer is a mismatch, so an EXPECT_TRUE on it fails when the readback returned
    // nothing.
    return !bytes.empty();
}

// Creates each level of a 256x64 chain as a separate render target, then requests the whole chain.
// The merged image must replace all three and hold the painted contents of levels 0 and 1.
TEST(OverlapResolution, LevelImagesFoldIntoTheMipChain) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const ImageInfo chain = Describe(GuestBase, 256, 64, vk::Format::eR8G8B8A8Unorm, 3);
    const u32 colours[3]{0xFF0000FF, 0xFF00FF00, 0xFFFF0000};
    ImageId levels[3]{};
    for (u32 level = 0; level < 3; ++level) {
        // Levels measure 256x64, 128x32 and 64x16, and each sits at the offset the chain itself
        // gives it; at another address it would not match as a level.
        ImageInfo info = Describe(GuestBase + chain.mips[level].offset, 256 >> level, 64 >> level);
        info.pitch = chain.mips[level].pitch;
        // The pitch was replaced after Describe, so the sizes have to be worked out again before
        // the request is built.
        info.UpdateSize();
        VideoCore::ImageDesc desc = Request(info, BindingType::RenderTarget);
        levels[level] = cache->FindImage(desc);
        Paint(rig, cache->GetImage(levels[level]), colours[level]);
    }
    // Level 2 is still bound as a render target: it is not copied but asks to be rebound.
    cache->GetImage(levels[2]).binding_flags |= VideoCore::BoundAsRenderTarget;

    VideoCore::ImageDesc whole = Request(chain);
    const ImageId merged = cache->FindImage(whole);
    for (const ImageId level : levels) {
        EXPECT_NE(merged, level);
        EXPECT_FALSE(Registered(*cache, level));
    }
    // The old level is unregistered but still reachable through its id, and it carries the rebind
    // request. The merged image has taken over the bound flag.
    EXPECT_TRUE(cache->GetImage(levels[2]).binding_flags & VideoCore::NeedsRebind);
    EXPECT_TRUE(cache->GetImage(merged).binding_flags & VideoCore::BoundAsRenderTarget);
    Image& image = cache->GetImage(merged);
    EXPECT_TRUE(AllTexels(rig.ReadLevel(image, 0, 4), colours[0]));
    EXPECT_TRUE(AllTexels(rig.ReadLevel(image, 1, 4), colours[1]));
    // Level 2 was not copied, so the colour painted into the old image must not appear here.
    EXPECT_FALSE(AllTexels(rig.ReadLevel(image, 2, 4), colours[2]));
}

TEST(OverlapResolution, ADepthTargetReplacesAColourImageAndKeepsItsContents) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 2 * MiB;
    const ImageInfo colour_info = Describe(address, 64, 64, vk::Format::eR32Sfloat, 3);
    VideoCore::ImageDesc colour = Request(colour_info, BindingType::RenderTarget);
    const ImageId colour_id = cache->FindImage(colour);
    VkClearValue half{};
    half.color.float32[0] = 0.5f;
    // Only level 0 of layer 0 is cleared, and only that level is read back below. The value 0.5 is
    // exact in a 32-bit float, so it can be compared with equality after the move from R32 to D32.
    rig.runtime.ClearImage(cache->GetImage(colour_id), {0, 0, 1, 1}, half);

    // Same address and extent as the colour image, but with one level against its three, which
    // shows how the level count is merged.
    ImageInfo depth_info = Describe(address, 64, 64, vk::Format::eD32Sfloat, 1);
    depth_info.props.depth_image = 1;
    VideoCore::ImageDesc depth = Request(depth_info, BindingType::DepthTarget);
    const ImageId depth_id = cache->FindImage(depth);
    EXPECT_NE(depth_id, colour_id);
    EXPECT_FALSE(Registered(*cache, colour_id));
    Image& image = cache->GetImage(depth_id);
    EXPECT_EQ(image.info.pixel_format, vk::Format::eD32Sfloat);
    EXPECT_EQ(image.info.levels, 3u); // the larger of the two
    // The contents came from the colour image, so no dirty bit may be left on the new one.
    EXPECT_EQ(image.flags & VideoCore::ImageDirtyFlags, 0u);
    const std::vector<u8> bytes = rig.ReadLevel(image, 0, 4);
    float first = 0.0f;
    std::memcpy(&first, bytes.data(), 4);
    EXPECT_EQ(first, 0.5f);

    // The one-level description must find the three-level image again rather than start another
    // replacement.
    VideoCore::ImageDesc again = Request(depth_info, BindingType::DepthTarget);
    EXPECT_EQ(cache->FindImage(again), depth_id);
}

// Tests both sides of the limit: an image unused for exactly 32 ticks stays registered, and one
// unused for 33 is removed.
TEST(OverlapResolution, AStaleImageBelowTheRequestIsDeletedAfter32Ticks) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    for (const u64 age : {32u, 33u}) {
        SCOPED_TRACE(age);
        // Each round has its own address, so the images left by the first cannot overlap those of
        // the second.
        const u64 address = GuestBase + (age == 32 ? 4 : 6) * MiB;
        VideoCore::ImageDesc below = Request(Describe(address, 256, 256));
        const ImageId below_id = cache->FindImage(below);
        // The age is set by hand instead of advancing the scheduler, and only after the lookup
        // that created the image.
        cache->GetImage(below_id).last_use_tick = rig.scheduler.CurrentTick() - age;
        // Inside the image but not one of its levels or layers.
        VideoCore::ImageDesc inside = Request(Describe(address + 4096, 16, 16));
        const ImageId inside_id = cache->FindImage(inside);
        EXPECT_NE(inside_id, below_id);
        // Expects true for age 32 and false for 33. The request inside gets an image of its own in
        // both rounds.
        EXPECT_EQ(Registered(*cache, below_id), age == 32);
    }
}

// A 64x48 image and its padded description must resolve to the same id, with no replacement.
TEST(OverlapResolution, PowerOfTwoPaddingSharesOneImage) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 8 * MiB;
    const ImageInfo plain = Describe(address, 64, 48);
    VideoCore::ImageDesc first = Request(plain);
    const ImageId id = cache->FindImage(first);
    ImageInfo padded = plain;
    padded.props.pow2_padded = 1;
    // The height of 48 rounds up to 64, giving 64 * 64 * 4 = 16384 bytes, while the described
    // extent stays 64x48.
    padded.guest_size = 64 * 64 * 4;
    VideoCore::ImageDesc second = Request(padded);
    EXPECT_EQ(cache->FindImage(second), id);
    EXPECT_TRUE(Registered(*cache, id));
}

TEST(OverlapResolution, ASameSize3DDescriptionReplacesA2DImage) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 10 * MiB;
    const ImageInfo flat = Describe(address, 64, 64);
    VideoCore::ImageDesc first = Request(flat);
    const ImageId flat_id = cache->FindImage(first);
    // The four bytes of this colour all differ, so swapped channels would show in the readback.
    Paint(rig, cache->GetImage(flat_id), 0xFF336699);

    // Only the type and the volume property change; address, extent and size stay equal, so the
    // type alone has to cause the replacement.
    ImageInfo volume = flat;
    volume.type = VideoCore::ImageType3D;
    volume.props.volume = 1;
    VideoCore::ImageDesc second = Request(volume);
    const ImageId volume_id = cache->FindImage(second);
    EXPECT_NE(volume_id, flat_id);
    EXPECT_FALSE(Registered(*cache, flat_id));
    EXPECT_EQ(cache->GetImage(volume_id).info.type, VideoCore::ImageType3D);
    EXPECT_TRUE(AllTexels(rig.ReadLevel(cache->GetImage(volume_id), 0, 4), 0xFF336699));
}

// The second request differs from the cached image only in its doubled guest size, 0x8000 against
// 0x4000 bytes. The dump therefore reports a ratio of 2.00x, and 16384 bytes over the expected 64
// * 64 * 4.
TEST(OverlapResolutionDeathTest, AnUnexplainedOverlapDumpsBothImagesAndStops) {
    // The threadsafe style runs the test binary afresh for the child instead of continuing from a
    // fork, so the child builds its own rig and device.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body runs in the child process, and its exit code and stderr are matched here. The
    // printed address 0x800c00000 is GuestBase plus 12 MiB (0xC00000), so moving either one
    // changes the expected text.
    EXPECT_EXIT(
        {
            Rig& rig = SharedRig();
            auto cache = rig.MakeCache();
            const u64 address = GuestBase + 12 * MiB;
            const ImageInfo small = Describe(address, 64, 64);
            VideoCore::ImageDesc first = Request(small);
            cache->FindImage(first);
            ImageInfo larger = small; // same format, type, levels, layers and tile mode
            larger.guest_size *= 2;
            VideoCore::ImageDesc second = Request(larger);
            cache->FindImage(second);
        },
        testing::ExitedWithCode(23),
        testing::AllOf(
            testing::HasSubstr("Unresolvable image overlap with equal memory address:\n"
                               "=== OLD IMAGE (cached) ===\n  Address:        0x800c00000\n"
                               "  Size:           0x4000 bytes\n  Format:         R8G8B8A8Unorm\n"),
            testing::HasSubstr("=== NEW IMAGE (requested) ===\n  Address:        0x800c00000\n"
                               "  Size:           0x8000 bytes\n"),
            testing::HasSubstr("  Old resources <= new:  true (old: 1, new: 1)\n"
                               "  Old size <= new size:  true\n"
                               "  Expected size (calc):  16384 bytes\n"
                               "  Size ratio (new/expected): 2.00x\n"
                               "  Size ratio (new/old):  2.00x\n"
                               "  Old vs expected diff:  0 bytes (+0.00%)\n"
                               "  New vs expected diff:  16384 bytes (+100.00%)\n"
                               "  Merged image ID:       4294967295\n"
                               "  Binding type:          0\n"),
            testing::HasSubstr("Unreachable code!\nEncountered unresolvable image overlap with "
                               "equal memory address.")));
}

} // namespace
