// Texel-buffer ranges brought up to date from cached images, on lavapipe: HTILE ranges filled with
// 15 without an image lookup, the miss cache answering until the set of images changes, a linear
// image's bytes copied into the arena, and a tiled image tiled back into its range as the CPU
// tiler reference does, with the levels that would end past the buffer left out.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory/guest_access.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/texture_cache/tiling_reference.h"

namespace MemoryFromImageTest {

using namespace DrawRigTest;

constexpr u64 HtileAddress = GuestBase + (7ull << 20);
constexpr u64 NoImageAddress = GuestBase + (8ull << 20);
constexpr u64 LinearAddress = GuestBase + (9ull << 20);
constexpr u64 TiledAddress = GuestBase + (10ull << 20);
constexpr u64 NarrowAddress = GuestBase + (11ull << 20);

struct SyncRig : DrawRig {
    VideoCore::BufferCache& Buffers() { return R().GetBufferCache(); }

    /// A host buffer of `size` zero bytes standing for the arena buffer of [address, +size).
    VideoCore::Buffer ZeroedBuffer(u64 address, u64 size) {
        VideoCore::Buffer buffer{instance, address, size, VideoCore::MemoryUsage::HostCached,
                                 "texel buffer"};
        std::fill(buffer.MappedSpan().begin(), buffer.MappedSpan().end(), u8{0});
        if (buffer.Allocation() != nullptr) {
            buffer.Allocator()->FlushAllocation(buffer.Allocation(), 0, size);
        }
        return buffer;
    }

    /// The arena buffer holding `address` and the address's offset in it.
    std::pair<VideoCore::Buffer*, u64> Arena(u64 address, u32 size) {
        return Buffers().EnsureResidentInArena(address, size, false, false);
    }

    std::vector<u8> ReadBack(const VideoCore::Buffer& buffer, u64 offset, u64 size) {
        runtime.FlushBarriers();
        VideoCore::Buffer host{instance, 0, size, VideoCore::MemoryUsage::HostCached, "read back"};
        const VkBufferCopy region{offset, 0, size};
        runtime.CopyBuffer(buffer, host, {&region, 1});
        scheduler.Finish();
        if (host.Allocation() != nullptr) {
            host.Allocator()->InvalidateAllocation(host.Allocation(), 0, host.SizeBytes());
        }
        return {host.MappedSpan().begin(), host.MappedSpan().begin() + size};
    }
};

TEST(MemoryFromImageTest, HtileRangesAreFilledWithoutALookup) {
    SyncRig rig;
    rig.Cache().SurfaceMetadataMap()[HtileAddress] = {2, 0};
    const auto [arena, offset] = rig.Arena(HtileAddress, 4096);
    rig.Buffers().SynchronizeMemoryFromImage(*arena, HtileAddress, 256);
    EXPECT_EQ(rig.R().GetImageMemorySync().Lookups(), 0u);
    const std::vector<u8> bytes = rig.ReadBack(*arena, offset, 260);
    for (u32 word = 0; word < 64; ++word) {
        u32 value = 0;
        std::memcpy(&value, bytes.data() + 4 * word, 4);
        EXPECT_EQ(value, 15u) << word;
    }
    u32 after = 0;
    std::memcpy(&after, bytes.data() + 256, 4);
    EXPECT_EQ(after, GuestWord(HtileAddress + 256)); // the range's end is kept
}

TEST(MemoryFromImageTest, MissesAreRememberedUntilTheImagesChange) {
    SyncRig rig;
    VideoCore::ImageMemorySync& sync = rig.R().GetImageMemorySync();
    const auto [arena, offset] = rig.Arena(NoImageAddress, 4096);
    const auto sync_range = [&](u32 size) {
        rig.Buffers().SynchronizeMemoryFromImage(*arena, NoImageAddress, size);
        return sync.Lookups();
    };
    EXPECT_EQ(sync_range(1024), 1u);
    EXPECT_EQ(sync_range(1024), 1u);
    // 512 bytes share the entry of 1024 (the size's product has no low bits): the two ranges
    // evict each other and each still looks up.
    ASSERT_EQ(VideoCore::ImageMemorySync::MissIndex(NoImageAddress, 1024),
              VideoCore::ImageMemorySync::MissIndex(NoImageAddress, 512));
    EXPECT_EQ(sync_range(512), 2u);
    EXPECT_EQ(sync_range(1024), 3u);
    EXPECT_EQ(sync_range(1024), 3u);
    // An image registered anywhere moves the generation: the lookup runs again.
    rig.Cache().InsertImage(TextureCacheTest::Describe(LinearAddress, 64, 64));
    EXPECT_EQ(sync_range(1024), 4u);
}

/// An image at `address` read from guest memory, then marked as written by the GPU.
VideoCore::Image& GpuWrittenImage(SyncRig& rig, const VideoCore::ImageInfo& info) {
    const VideoCore::ImageId id = rig.Cache().InsertImage(info);
    rig.Cache().RefreshUnlessCurrent(id);
    VideoCore::Image& image = rig.Cache().GetImage(id);
    image.flags |= VideoCore::GpuWritten;
    return image;
}

TEST(MemoryFromImageTest, ImageContentsLandInTheArenaInTheirGuestLayout) {
    SyncRig rig;
    // Linear: cleared on the GPU after being read, so the arena must change to the clear colour.
    VideoCore::Image& linear =
        GpuWrittenImage(rig, TextureCacheTest::Describe(LinearAddress, 64, 64));
    VkClearValue colour{};
    colour.color.float32[0] = 1.0f;
    colour.color.float32[3] = 1.0f;
    rig.runtime.ClearImage(linear, {0, 0, 1, 1}, colour);
    const u32 size = linear.info.guest_size;
    const auto [arena, offset] = rig.Arena(LinearAddress, size);
    rig.Buffers().SynchronizeMemoryFromImage(*arena, LinearAddress, size);
    std::vector<u8> bytes = rig.ReadBack(*arena, offset, size);
    for (u32 i = 0; i < size / 4; ++i) {
        u32 texel = 0;
        std::memcpy(&texel, bytes.data() + 4 * i, 4);
        if (texel != 0xFF0000FFu) {
            ADD_FAILURE() << "linear texel " << i << " is " << std::hex << texel;
            break;
        }
    }
}

/// `image`'s levels (32-bit texels) as the tiler's linear side holds them, tiled by the CPU
/// reference: the bytes a texel buffer over the image must hold at each texel's tiled address.
std::vector<u8> ReferenceTiled(SyncRig& rig, VideoCore::Image& image,
                               const VideoCore::TilingParams& params) {
    const VideoCore::ImageInfo& info = image.info;
    std::vector<u8> linear(info.guest_size);
    for (u32 level = 0; level < info.levels; ++level) {
        const VideoCore::MipInfo& mip = info.mips[level];
        const u32 width = std::max(info.width >> level, 1u);
        const u32 height = std::max(info.height >> level, 1u);
        const std::vector<u8> texels = TextureCacheTest::ReadImageLevel(
            rig.instance, rig.scheduler, rig.runtime, image, level, 4);
        for (u32 y = 0; y < height; ++y) {
            std::memcpy(&linear[mip.offset + y * mip.pitch * 4], &texels[y * width * 4], width * 4);
        }
    }
    std::vector<u8> tiled(info.guest_size);
    VideoCore::ConvertTiling(params, info.guest_size / 4, tiled, linear);
    return tiled;
}

TEST(MemoryFromImageTest, ATiledImageIsTiledBackIntoTheLevelsThatFit) {
    SyncRig rig;
    // Three levels, 2D-tiled, filled from the guest pattern; the buffers start zeroed, so every
    // texel's tiled address must receive the reference's bytes (the pattern itself).
    VideoCore::Image& image = GpuWrittenImage(
        rig, TextureCacheTest::Describe(TiledAddress, 64, 64, vk::Format::eR8G8B8A8Unorm, 3, 1,
                                        AmdGpu::TileModeDisplay2DThin));
    const VideoCore::ImageInfo& info = image.info;
    ASSERT_TRUE(info.IsTiled());
    const VideoCore::TilingParams params = VideoCore::MakeTilingParams(info, true);
    const std::vector<u8> expected = ReferenceTiled(rig, image, params);

    // Buffers from the image's address: the whole image, its first two levels, less than its
    // first level.
    const u64 two_levels = info.mips[1].offset + info.mips[1].size;
    ASSERT_LT(two_levels, info.mips[2].offset + info.mips[2].size);
    struct Case {
        u64 size;
        u32 levels; ///< levels that fit
        u32 texels; ///< texels of those levels
    };
    for (const Case& c :
         {Case{info.guest_size, 3, 64 * 64 + 32 * 32 + 16 * 16},
          Case{two_levels, 2, 64 * 64 + 32 * 32}, Case{info.mips[0].size - 4, 0, 0}}) {
        SCOPED_TRACE(c.size);
        VideoCore::Buffer buffer = rig.ZeroedBuffer(TiledAddress, c.size);
        rig.Buffers().SynchronizeMemoryFromImage(buffer, TiledAddress, static_cast<u32>(c.size));
        const std::vector<u8> bytes = rig.ReadBack(buffer, 0, c.size);
        u32 equal = 0;
        for (u32 level = 0; level < c.levels; ++level) {
            const VideoCore::MipInfo& mip = info.mips[level];
            for (u32 y = 0; y < std::max(info.height >> level, 1u); ++y) {
                for (u32 x = 0; x < std::max(info.width >> level, 1u); ++x) {
                    const auto address =
                        VideoCore::TiledAddress(params, mip.offset / 4 + y * mip.pitch + x);
                    ASSERT_TRUE(address);
                    ASSERT_LE(*address + 4, c.size);
                    equal += std::memcmp(&bytes[*address], &expected[*address], 4) == 0;
                }
            }
        }
        EXPECT_EQ(equal, c.texels);
        // The left-out levels get nothing.
        const u64 kept = c.levels == 0 ? 0 : c.levels == 2 ? two_levels : c.size;
        EXPECT_TRUE(std::all_of(bytes.begin() + kept, bytes.end(), [](u8 b) { return b == 0; }));
    }
}

TEST(MemoryFromImageTest, TiledImagesOfElementsBelowAByteAreLeftAsUploaded) {
    SyncRig rig;
    // The tiler works in whole-byte elements: such an image (never filled, as the detiler has
    // none either) is skipped with one warning.
    const VideoCore::ImageId id = rig.Cache().InsertImage(
        TextureCacheTest::Describe(NarrowAddress, 64, 64, vk::Format::eR8Unorm, 1, 1, 13, 4));
    VideoCore::Image& image = rig.Cache().GetImage(id);
    image.flags = (image.flags & ~VideoCore::ImageDirtyFlags) | VideoCore::GpuWritten;
    ASSERT_EQ(image.info.num_bits, 4u);
    const u32 size = image.info.guest_size;
    VideoCore::Buffer buffer = rig.ZeroedBuffer(NarrowAddress, size);
    testing::internal::CaptureStderr();
    rig.Buffers().SynchronizeMemoryFromImage(buffer, NarrowAddress, size);
    rig.Buffers().SynchronizeMemoryFromImage(buffer, NarrowAddress, size);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string warning = "4-bit elements left as uploaded";
    const auto first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
    const std::vector<u8> bytes = rig.ReadBack(buffer, 0, size);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; }));
}

} // namespace MemoryFromImageTest
