// Refresh from guest memory on the machine's Vulkan device (lavapipe): a tiled texture read from
// guest memory equals the CPU tiling reference's detile, through 1 MiB copy jobs, one dispatch and
// one region per level; the sample hash settles writes beside an image; GPU-written images take
// only the levels whose guest bytes changed; GPU-modified buffer pages are copied from the arena
// without reading guest memory; multisampled images are never uploaded; and the validation layer
// stays silent throughout.

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/memory/guest_access.h"
#include "video_core/renderer_vulkan/validated_run.h"
#include "video_core/texture_cache/texture_cache_rig.h"
#include "video_core/texture_cache/tiling_reference.h"

namespace {

using namespace TextureCacheTest;
using SchedulerTest::ScopedEntry;
using VideoCore::Image;
using VideoCore::TextureCache;

/// The dispatches and buffer-to-image copies the record thread makes.
struct CommandSpy {
    static inline PFN_vkCmdDispatch real_dispatch = nullptr;
    static inline PFN_vkCmdCopyBufferToImage real_copy = nullptr;
    static inline std::mutex mutex;
    static inline std::vector<u32> dispatches; ///< group counts in x
    static inline std::vector<std::vector<VkBufferImageCopy>> copies;

    static void VKAPI_CALL Dispatch(VkCommandBuffer cmd, u32 x, u32 y, u32 z) {
        {
            std::scoped_lock lock{mutex};
            dispatches.push_back(x);
        }
        real_dispatch(cmd, x, y, z);
    }
    static void VKAPI_CALL Copy(VkCommandBuffer cmd, VkBuffer buffer, VkImage image,
                                VkImageLayout layout, u32 count, const VkBufferImageCopy* regions) {
        {
            std::scoped_lock lock{mutex};
            copies.emplace_back(regions, regions + count);
        }
        real_copy(cmd, buffer, image, layout, count, regions);
    }
    static void Clear() {
        std::scoped_lock lock{mutex};
        dispatches.clear();
        copies.clear();
    }
};

/// Installs the spy for a scope (no scheduler thread may be recording when it is made).
struct SpyScope {
    explicit SpyScope(Rig& rig) : settled{(rig.Settle(), true)} {
        CommandSpy::Clear();
        CommandSpy::real_dispatch = dispatch.Original();
        CommandSpy::real_copy = copy.Original();
    }
    bool settled;
    ScopedEntry<PFN_vkCmdDispatch> dispatch{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDispatch,
                                            &CommandSpy::Dispatch};
    ScopedEntry<PFN_vkCmdCopyBufferToImage> copy{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBufferToImage, &CommandSpy::Copy};
};

void Refresh(TextureCache& cache, ImageId id) {
    std::scoped_lock lock{cache.LookupMutex()};
    cache.RefreshImageFromGuest(cache.GetImage(id));
}

u64 UploadedBytes() {
    return VideoCore::GetTextureCacheStatistics().upload_bytes.load();
}

TEST(ImageRefresh, SampleBytesCoverTheFirstEightByEightElements) {
    struct Case {
        u32 width, height, num_bits;
        bool block_compressed;
        u64 bytes;
    };
    const Case cases[]{
        {4, 2, 32, false, 4 * 2 * 4},
        {64, 64, 32, false, 8 * 8 * 4},
        {16, 16, 64, true, 2 * 2 * 8}, // 8 x 8 texels are 2 x 2 blocks
        {3, 100, 128, true, 1 * 2 * 16},
    };
    for (const Case& c : cases) {
        ImageInfo info;
        info.width = c.width;
        info.height = c.height;
        info.num_bits = c.num_bits;
        info.props.block_compressed = c.block_compressed;
        EXPECT_EQ(VideoCore::ImageSampleBytes(info), c.bytes) << c.width << "x" << c.height;
    }
}

TEST(ImageRefresh, ATiledTextureEqualsTheReferenceDetile) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const ImageInfo info =
        Describe(GuestBase + 16 * MiB, 512, 1024, vk::Format::eR8G8B8A8Unorm, 1, 1, 13);
    ASSERT_EQ(info.guest_size, 2 * MiB);
    const ImageId id = Lookup(*cache, info);
    const auto before = rig.buffers.GetImageFetchStatistics();
    {
        SpyScope spy{rig};
        Refresh(*cache, id);
        rig.scheduler.Finish();
        std::scoped_lock lock{CommandSpy::mutex};
        EXPECT_THAT(CommandSpy::dispatches, testing::ElementsAre(2 * MiB / 4 / 64));
        ASSERT_EQ(CommandSpy::copies.size(), 1u);
        EXPECT_EQ(CommandSpy::copies[0].size(), 1u);
    }
    const auto after = rig.buffers.GetImageFetchStatistics();
    EXPECT_EQ(after.pool_jobs - before.pool_jobs, 2u);
    EXPECT_EQ(after.small_copies, before.small_copies);
    EXPECT_EQ(cache->GetImage(id).flags & VideoCore::ImageDirtyFlags, 0u);

    std::vector<u8> tiled = GuestBytes(info.guest_address, info.guest_size);
    std::vector<u8> linear(info.guest_size);
    VideoCore::ConvertTiling(VideoCore::MakeTilingParams(info, false), info.guest_size / 4, tiled,
                             linear);
    linear.resize(512 * 1024 * 4);
    EXPECT_TRUE(rig.ReadLevel(cache->GetImage(id), 0, 4) == linear);
}

TEST(ImageRefresh, AMatchingSampleHashClearsOnlyMaybeChanged) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const ImageInfo info = Describe(GuestBase + 20 * MiB, 64, 64);
    const ImageId id = Lookup(*cache, info);
    Refresh(*cache, id);
    Image& image = cache->GetImage(id);
    ASSERT_EQ(image.flags & VideoCore::ImageDirtyFlags, 0u);

    const auto maybe_changed = [&] {
        image.flags |= VideoCore::GuestMaybeChanged;
        const u64 uploaded = UploadedBytes();
        Refresh(*cache, id);
        EXPECT_EQ(image.flags & VideoCore::ImageDirtyFlags, 0u);
        return UploadedBytes() != uploaded;
    };
    // The first sample hash differs from none; then it matches.
    EXPECT_TRUE(maybe_changed());
    EXPECT_EQ(image.sample_hash, VideoCore::ImageSampleHash(info));
    EXPECT_FALSE(maybe_changed());
    // A change outside the first 8 x 8 texels is not seen; one inside is.
    const u32 word = 0x12345678;
    GuestMemory::Write(info.guest_address + 256, &word, 4); // 64 x 64 x 4 bytes: the hash reads 256
    EXPECT_FALSE(maybe_changed());
    GuestMemory::Write(info.guest_address + 252, &word, 4); // the last sampled word
    EXPECT_TRUE(maybe_changed());
    // GuestChanged skips the hash.
    image.flags |= VideoCore::GuestChanged | VideoCore::GuestMaybeChanged;
    const u64 uploaded = UploadedBytes();
    Refresh(*cache, id);
    EXPECT_NE(UploadedBytes(), uploaded);
}

TEST(ImageRefresh, AGpuWrittenImageTakesOnlyTheChangedLevels) {
    // A level within one hash chunk, and one of 256 KiB changed in its last word, which only a
    // hash over every chunk of the level sees.
    const struct {
        u32 extent;
        bool write_at_end;
    } cases[]{{64, false}, {256, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extent);
        Rig& rig = SharedRig();
        auto cache = rig.MakeCache();
        const ImageInfo info =
            Describe(GuestBase + 22 * MiB, c.extent, c.extent, vk::Format::eR8G8B8A8Unorm, 3);
        const ImageId id = Lookup(*cache, info);
        Refresh(*cache, id);
        Image& image = cache->GetImage(id);
        image.flags = VideoCore::InPageTable | VideoCore::GpuWritten | VideoCore::GuestChanged;
        SpyScope spy{rig};
        Refresh(*cache, id); // the first comparison: every level differs from no hash
        const u32 word = 0xCAFEF00D;
        const u64 offset = c.write_at_end ? info.mips[0].size - 4 : 100;
        GuestMemory::Write(info.guest_address + info.mips[0].offset + offset, &word, 4);
        image.flags |= VideoCore::GuestChanged;
        Refresh(*cache, id);
        image.flags |= VideoCore::GuestChanged; // nothing changed since
        Refresh(*cache, id);
        rig.scheduler.Finish();
        std::scoped_lock lock{CommandSpy::mutex};
        ASSERT_EQ(CommandSpy::copies.size(), 2u);
        EXPECT_EQ(CommandSpy::copies[0].size(), 3u);
        ASSERT_EQ(CommandSpy::copies[1].size(), 1u);
        EXPECT_EQ(CommandSpy::copies[1][0].imageSubresource.mipLevel, 0u);
        EXPECT_EQ(image.flags & VideoCore::ImageDirtyFlags, 0u);
    }
}

TEST(ImageRefresh, GpuModifiedPagesComeFromTheArenaWithoutAGuestRead) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const ImageInfo info = Describe(GuestBase + 24 * MiB, 64, 64);
    const std::vector<u8> original = GuestBytes(info.guest_address, info.guest_size);
    rig.buffers.EnsureResident(info.guest_address, info.guest_size, true, false);
    ASSERT_TRUE(rig.buffers.IsRegionGpuModified(info.guest_address, info.guest_size));
    rig.Settle(); // the upload's host copies have read guest memory
    // Guest memory now differs from what the GPU holds; the refresh must not look at it.
    const std::vector<u8> zeros(info.guest_size, 0);
    GuestMemory::Write(info.guest_address, zeros.data(), zeros.size());

    const ImageId id = Lookup(*cache, info);
    const auto before = rig.buffers.GetImageFetchStatistics();
    Refresh(*cache, id);
    const auto after = rig.buffers.GetImageFetchStatistics();
    EXPECT_EQ(after.arena_fetches - before.arena_fetches, 1u);
    EXPECT_EQ(after.small_copies, before.small_copies);
    EXPECT_EQ(after.pool_jobs, before.pool_jobs);
    const std::vector<u8> read = rig.ReadLevel(cache->GetImage(id), 0, 4);
    EXPECT_TRUE(read == original);
}

TEST(ImageRefresh, AMultisampledImageIsNeverUploaded) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    ImageInfo info = Describe(GuestBase + 26 * MiB, 64, 64);
    info.num_samples = 4;
    const ImageId id = Lookup(*cache, info);
    const u32 flags = cache->GetImage(id).flags;
    SpyScope spy{rig};
    Refresh(*cache, id);
    rig.scheduler.Finish();
    EXPECT_EQ(cache->GetImage(id).flags, flags);
    std::scoped_lock lock{CommandSpy::mutex};
    EXPECT_TRUE(CommandSpy::copies.empty());
}

TEST(ImageRefresh, TheValidationLayerStaysSilent) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            if (!GuestWindow::Map(GuestBase, GuestSize, &GuestWord)) {
                return false;
            }
            Rig rig{instance};
            auto cache = rig.MakeCache();
            const ImageInfo tiled =
                Describe(GuestBase, 256, 256, vk::Format::eR8G8B8A8Unorm, 1, 1, 13);
            const ImageInfo chain =
                Describe(GuestBase + 4 * MiB, 128, 64, vk::Format::eR8G8B8A8Unorm, 3);
            for (const ImageInfo& info : {tiled, chain}) {
                const ImageId id = Lookup(*cache, info);
                Refresh(*cache, id);
                rig.ReadLevel(cache->GetImage(id), 0, 4);
            }
            rig.Settle();
            return true;
        },
        testing::_);
}

} // namespace
