// Texel-buffer ranges brought up to date from cached images, on lavapipe: HTILE ranges filled with
// 15 without an image lookup, the miss cache answering until the set of images changes, a linear
// image's bytes copied into the arena, and a tiled image's range left as uploaded.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory/guest_access.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"

namespace MemoryFromImageTest {

using namespace DrawRigTest;

constexpr u64 HtileAddress = GuestBase + (7ull << 20);
constexpr u64 NoImageAddress = GuestBase + (8ull << 20);
constexpr u64 LinearAddress = GuestBase + (9ull << 20);
constexpr u64 TiledAddress = GuestBase + (10ull << 20);

struct SyncRig : DrawRig {
    VideoCore::BufferCache& Buffers() { return R().GetBufferCache(); }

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

    // Tiled (2D thin): not tiled back yet, so the range keeps the guest bytes its upload gave it.
    VideoCore::Image& tiled = GpuWrittenImage(
        rig, TextureCacheTest::Describe(TiledAddress, 64, 64, vk::Format::eR8G8B8A8Unorm, 1, 1,
                                        AmdGpu::TileModeDisplay2DThin));
    const u32 tiled_size = tiled.info.guest_size;
    std::vector<u8> guest(tiled_size);
    GuestMemory::Read(TiledAddress, guest.data(), tiled_size);
    const auto [tiled_arena, tiled_offset] = rig.Arena(TiledAddress, tiled_size);
    rig.Buffers().SynchronizeMemoryFromImage(*tiled_arena, TiledAddress, tiled_size);
    EXPECT_EQ(rig.ReadBack(*tiled_arena, tiled_offset, tiled_size), guest);
}

} // namespace MemoryFromImageTest
