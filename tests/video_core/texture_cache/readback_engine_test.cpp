// The readback engine on the machine's Vulkan device (lavapipe) with the rig's watcher-counting
// page manager and guest window, and a real command-processor thread where waits are handed over:
// immediate readbacks, the deferred queue with its tick, budgets, cancellation, stale mode's byte
// rule, hand-over from another thread, the tiled write-back against the CPU tiling reference (and
// none for elements below a byte), the profile report with an injected clock, and the drain at
// destruction.

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "core/memory/guest_access.h"
#include "support/scoped_env.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/validated_run.h"
#include "video_core/texture_cache/readback_engine.h"
#include "video_core/texture_cache/texture_cache_rig.h"
#include "video_core/texture_cache/tiling_reference.h"

namespace {

using namespace TextureCacheTest;
using VideoCore::ImageReadbacks;
using VideoCore::ReadbackSource;
using VideoCore::ReadbackSwitches;
using VideoCore::TextureCache;

constexpr u32 Orange = 0xFF0080FF;

ReadbackSwitches Mode(bool deferred, bool stale = false, bool profile = false) {
    return {true, deferred, deferred && stale, profile};
}

std::unique_ptr<TextureCache> EngineCache(Rig& rig, const ReadbackSwitches& switches,
                                          AmdGpu::Liverpool* gpu = nullptr,
                                          std::function<u64()> clock = {}) {
    VideoCore::TextureCacheOptions options;
    options.readback_switches = switches;
    options.clock = std::move(clock);
    return std::make_unique<TextureCache>(rig.instance, rig.scheduler, rig.runtime, gpu,
                                          rig.buffers, rig.tracker, std::move(options));
}

ImageReadbacks& Engine(TextureCache& cache) {
    return static_cast<ImageReadbacks&>(cache.Readbacks());
}

void FillGuest(u64 address, u64 size, u8 byte);

/// A render target over zeroed guest memory, prepared (queued for readback) and painted `rgba`.
ImageId RenderTarget(Rig& rig, TextureCache& cache, const ImageInfo& info, u32 rgba) {
    FillGuest(info.guest_address, info.guest_size, 0);
    VideoCore::ImageDesc desc = Request(info, BindingType::RenderTarget);
    const ImageId id = cache.FindImage(desc);
    cache.PrepareRenderTarget(id, desc);
    Paint(rig, cache.GetImage(id), rgba);
    return id;
}

/// Paints a registered image and queues it for readback as preparation would.
void Queue(Rig& rig, TextureCache& cache, ImageId id) {
    Paint(rig, cache.GetImage(id), Orange);
    std::scoped_lock lock{cache.download_mutex};
    cache.download_images.insert(id.index);
}

/// Sets `size` guest bytes at `address` to `byte`.
void FillGuest(u64 address, u64 size, u8 byte) {
    const std::vector<u8> bytes(size, byte);
    ASSERT_TRUE(GuestMemory::Write(address, bytes.data(), size));
}

bool GuestIs(u64 address, u64 size, u32 word) {
    const std::vector<u8> bytes = GuestBytes(address, size);
    for (u64 i = 0; i + 4 <= size; i += 4) {
        u32 value = 0;
        std::memcpy(&value, &bytes[i], 4);
        if (value != word) {
            return false;
        }
    }
    return true;
}

bool NoStagingHeld(Rig& rig) {
    for (const auto& entry :
         rig.runtime.GetStagingPool().Dedicated(VideoCore::MemoryUsage::HostCached)) {
        if (entry.held) {
            return false;
        }
    }
    return true;
}

// The two readback switches come from their variables alone: the menu's rows reach the cache only
// when a launcher passes the saved values on through the environment.
TEST(ReadbackSwitchesFromSettings, OnlyTheVariablesCountAndAnEmptyOneIsOff) {
    struct Case {
        const char* deferred_variable;
        const char* stale_variable;
        bool deferred;
        bool stale;
    };
    const Case cases[] = {
        {nullptr, nullptr, false, false},
        {"", "", false, false},
        {"", "1", false, false},
        {"0", "1", false, false},
        {"1", nullptr, true, false},
        {"1", "", true, false},
        {"1", "0", true, false},
        {"1", "1", true, true},
        {"10", "1x", true, true}, // the first character decides
        {"true", "1", false, false},
        {nullptr, "1", false, false}, // stale needs deferred
    };
    // The settings record says on, live and in its restart snapshot: the cache does not read it.
    Ui::Settings& settings = Ui::GetSettings();
    settings.deferred_readback.store(true);
    settings.stale_readback.store(true);
    settings.applied_deferred_readback = true;
    settings.applied_stale_readback = true;
    for (const Case& c : cases) {
        TestSupport::ScopedEnv deferred{"ZQ_DEFERRED_READBACK", c.deferred_variable};
        TestSupport::ScopedEnv stale{"ZQ_STALE_READBACK", c.stale_variable};
        const ReadbackSwitches switches = VideoCore::ReadReadbackSwitches();
        EXPECT_EQ(switches.deferred_readback, c.deferred) << &c - cases;
        EXPECT_EQ(switches.stale_readback, c.stale) << &c - cases;
    }
}

TEST(ReadbackEngine, WithoutDeferralALinearTargetReachesGuestMemoryAfterOneFinish) {
    Rig& rig = SharedRig();
    auto cache = EngineCache(rig, Mode(false));
    const ImageInfo info = Describe(GuestBase + 1 * MiB, 64, 32);
    RenderTarget(rig, *cache, info, Orange);
    ASSERT_FALSE(GuestIs(info.guest_address, 64 * 32 * 4, Orange));

    // Nothing is ever pending without deferral.
    EXPECT_FALSE(cache->Readbacks().ResolveReadbacks(info.guest_address, 4096, true,
                                                     ReadbackSource::CpuRead));
    cache->Readbacks().CancelReadbacks(info.guest_address, info.guest_size);

    const u64 tick = rig.scheduler.CurrentTick();
    cache->ProcessDownloadImages();
    EXPECT_EQ(rig.scheduler.CurrentTick(), tick + 1);
    EXPECT_TRUE(GuestIs(info.guest_address, 64 * 32 * 4, Orange));
    EXPECT_TRUE(cache->download_images.empty());
    EXPECT_TRUE(NoStagingHeld(rig));
    EXPECT_EQ(Engine(*cache).Counters().written_at_once, 1u);

    // An empty set waits for nothing.
    cache->ProcessDownloadImages();
    EXPECT_EQ(rig.scheduler.CurrentTick(), tick + 1);
}

TEST(ReadbackEngine, DeferredBytesLandAfterTheirTickAndAResolveFromAnotherThreadWaitsForThem) {
    Rig& rig = SharedRig();
    AmdGpu::Liverpool gpu;
    auto cache = EngineCache(rig, Mode(true), &gpu);
    const ImageInfo first = Describe(GuestBase + 2 * MiB, 64, 64);
    const ImageInfo second = Describe(GuestBase + 3 * MiB, 64, 64);
    const ImageId first_id = RenderTarget(rig, *cache, first, Orange);
    RenderTarget(rig, *cache, second, Orange);
    ASSERT_TRUE(gpu.SendCommand<true>([&] { cache->ProcessDownloadImages(); }));
    ImageReadbacks& engine = Engine(*cache);
    EXPECT_EQ(engine.PendingCount(), 2u);
    EXPECT_EQ(engine.PendingBytes(), 2u * 64 * 64 * 4);
    // Watched for reads and writes while pending.
    EXPECT_EQ(rig.tracker.ProtectionOf(first.guest_address >> 12), VideoCore::PageProtection::None);
    EXPECT_FALSE(GuestIs(first.guest_address, 64 * 64 * 4, Orange));
    // A zero-sized request overlaps nothing.
    EXPECT_FALSE(engine.ResolveReadbacks(first.guest_address, 0, false, ReadbackSource::CpuRead));

    // A guest thread's read: handed to the command processor, which waits and writes.
    bool resolved = false;
    std::thread reader{[&] {
        resolved =
            engine.ResolveReadbacks(first.guest_address + 100, 8, false, ReadbackSource::CpuRead);
        EXPECT_TRUE(GuestIs(first.guest_address, 64 * 64 * 4, Orange));
    }};
    reader.join();
    EXPECT_TRUE(resolved);
    // Both were recorded under one tick, so both landed.
    EXPECT_TRUE(GuestIs(second.guest_address, 64 * 64 * 4, Orange));
    EXPECT_EQ(engine.PendingCount(), 0u);
    EXPECT_EQ(engine.Counters().completed, 2u);
    EXPECT_NE(rig.tracker.ProtectionOf(first.guest_address >> 12), VideoCore::PageProtection::None);
    EXPECT_TRUE(NoStagingHeld(rig));

    // Without a resolve, the next pass after the GPU's tick writes them.
    Paint(rig, cache->GetImage(first_id), 0xFF112233);
    {
        std::scoped_lock lock{cache->download_mutex};
        cache->download_images.insert(first_id.index);
    }
    ASSERT_TRUE(gpu.SendCommand<true>([&] { cache->ProcessDownloadImages(); }));
    EXPECT_FALSE(GuestIs(first.guest_address, 64 * 64 * 4, 0xFF112233));
    rig.scheduler.Finish();
    ASSERT_TRUE(gpu.SendCommand<true>([&] { cache->ProcessDownloadImages(); }));
    EXPECT_TRUE(GuestIs(first.guest_address, 64 * 64 * 4, 0xFF112233));
}

TEST(ReadbackEngine, TheEntryAndByteBudgetsWaitAndAnOversizedTargetIsWrittenAtOnce) {
    Rig& rig = SharedRig();
    auto cache = EngineCache(rig, Mode(true));
    ImageReadbacks& engine = Engine(*cache);
    // 65 small targets: the 65th waits for the first 64.
    for (u32 i = 0; i < 65; ++i) {
        RenderTarget(rig, *cache, Describe(GuestBase + 4 * MiB + i * 8192, 16, 16), Orange);
    }
    cache->ProcessDownloadImages();
    {
        const auto counters = engine.Counters();
        EXPECT_EQ(counters.waits, 1u);
        EXPECT_EQ(counters.queued, 65u);
        EXPECT_EQ(counters.completed, 64u);
        EXPECT_EQ(engine.PendingCount(), 1u);
    }
    rig.scheduler.Finish();
    engine.Drain();

    // Four 16 MiB targets fill the byte budget; a fifth waits. They overlap in guest memory, so
    // they are registered directly rather than reconciled by lookups.
    for (u32 i = 0; i < 5; ++i) {
        Queue(rig, *cache,
              Insert(rig, *cache, Describe(GuestBase + 8 * MiB + i * MiB, 2048, 2048)));
    }
    cache->ProcessDownloadImages();
    EXPECT_EQ(engine.Counters().waits, 2u);
    EXPECT_EQ(engine.PendingCount(), 1u);
    EXPECT_EQ(engine.PendingBytes(), 16 * MiB);
    rig.scheduler.Finish();
    engine.Drain();

    // Over 64 MiB: a budget wait, then the room wait, then written without queueing. The image
    // runs past the 32 MiB guest window, so the write is counted as failed, not completed.
    const u64 before_at_once = engine.Counters().written_at_once;
    Queue(rig, *cache, Insert(rig, *cache, Describe(GuestBase, 4096, 4097)));
    testing::internal::CaptureStderr();
    cache->ProcessDownloadImages();
    const std::string errors = testing::internal::GetCapturedStderr();
    const auto counters = engine.Counters();
    EXPECT_EQ(counters.waits, 3u);
    EXPECT_EQ(counters.written_at_once, before_at_once + 1);
    EXPECT_EQ(counters.failed, 1u);
    EXPECT_EQ(engine.PendingCount(), 0u);
    EXPECT_NE(errors.find("not written: guest memory unmapped"), std::string::npos);
    EXPECT_TRUE(NoStagingHeld(rig));
    // The mapped part was written before the unmapped part stopped it.
    EXPECT_TRUE(GuestIs(GuestBase, 4096 * 4, Orange));
}

TEST(ReadbackEngine, ACanceledReadbackIsNeverWrittenAndItsStagingIsReleased) {
    Rig& rig = SharedRig();
    auto cache = EngineCache(rig, Mode(true));
    ImageReadbacks& engine = Engine(*cache);
    const ImageInfo info = Describe(GuestBase + 25 * MiB, 32, 32);
    RenderTarget(rig, *cache, info, Orange);
    FillGuest(info.guest_address, info.guest_size, 0x5A);
    cache->ProcessDownloadImages();
    ASSERT_EQ(engine.PendingCount(), 1u);
    engine.CancelReadbacks(info.guest_address + info.guest_size - 1, 1);
    EXPECT_EQ(engine.Counters().canceled, 1u);
    EXPECT_NE(rig.tracker.ProtectionOf(info.guest_address >> 12), VideoCore::PageProtection::None);
    EXPECT_FALSE(engine.ResolveReadbacks(info.guest_address, 8, true, ReadbackSource::CpuRead));
    rig.scheduler.Finish();
    engine.Drain();
    EXPECT_EQ(engine.PendingCount(), 0u);
    EXPECT_TRUE(GuestIs(info.guest_address, 32 * 32 * 4, 0x5A5A5A5A));
    EXPECT_TRUE(NoStagingHeld(rig));
}

TEST(ReadbackEngine, StaleModeLetsWritesBesideSmallReadbacksGoOn) {
    Rig& rig = SharedRig();
    for (const u32 size : {65536u, 65537u}) {
        SCOPED_TRACE(size);
        auto cache = EngineCache(rig, Mode(true, true));
        ImageReadbacks& engine = Engine(*cache);
        // One row of `size` R8 texels pitch, 2 KiB into a page, so its last page has room after it.
        ImageInfo info = Describe(GuestBase + 26 * MiB + 2048, 1, 1, vk::Format::eR8Unorm, 1, 1,
                                  AmdGpu::TileModeDisplayLinearAligned, 8);
        info.pitch = size;
        info.UpdateSize();
        ASSERT_GE(info.guest_size, size);
        RenderTarget(rig, *cache, info, Orange);
        cache->ProcessDownloadImages();
        ASSERT_EQ(engine.PendingCount(), 1u);
        // Write-watched only: reads go on.
        EXPECT_EQ(rig.tracker.ProtectionOf(info.guest_address >> 12),
                  VideoCore::PageProtection::Read);
        const u64 beside = info.guest_address + size;
        const bool waited = engine.ResolveReadbacks(beside, 4, false, ReadbackSource::CpuWrite);
        EXPECT_EQ(waited, size > ImageReadbacks::ByteRuleLimit);
        EXPECT_EQ(engine.Counters().byte_rule_writes,
                  size > ImageReadbacks::ByteRuleLimit ? 0u : 1u);
        // The released readback still lands.
        rig.scheduler.Finish();
        engine.Drain();
        EXPECT_EQ(engine.PendingCount(), 0u);
        EXPECT_EQ(GuestBytes(info.guest_address, 1)[0], 0xFF);
    }
}

TEST(ReadbackEngine, ANarrowTiledTargetIsWrittenBackTiled) {
    Rig& rig = SharedRig();
    auto cache = EngineCache(rig, Mode(false));
    const ImageInfo info =
        Describe(GuestBase + 27 * MiB, 8, 64, vk::Format::eR8G8B8A8Unorm, 1, 1, 13);
    // The target is filled from the guest pattern (detiled), then read back into zeroed memory.
    VideoCore::ImageDesc desc = Request(info, BindingType::RenderTarget);
    const ImageId id = cache->FindImage(desc);
    cache->PrepareRenderTarget(id, desc);
    const std::vector<u8> texels = rig.ReadLevel(cache->GetImage(id), 0, 4);
    FillGuest(info.guest_address, info.guest_size, 0);
    cache->ProcessDownloadImages();

    const u32 pitch = info.mips[0].pitch;
    std::vector<u8> linear(info.guest_size);
    for (u32 y = 0; y < info.height; ++y) {
        std::memcpy(&linear[(y * pitch) * 4], &texels[y * info.width * 4], info.width * 4);
    }
    const auto params = VideoCore::MakeTilingParams(info, true);
    std::vector<u8> expected(info.guest_size);
    VideoCore::ConvertTiling(params, info.guest_size / 4, expected, linear);
    const std::vector<u8> written = GuestBytes(info.guest_address, info.guest_size);
    u32 checked = 0;
    for (u32 y = 0; y < info.height; ++y) {
        for (u32 x = 0; x < info.width; ++x) {
            const auto address = VideoCore::TiledAddress(params, y * pitch + x);
            ASSERT_TRUE(address);
            EXPECT_EQ(std::memcmp(&written[*address], &expected[*address], 4), 0) << x << "," << y;
            checked += 1;
        }
    }
    EXPECT_EQ(checked, 8u * 64);
    EXPECT_FALSE(std::all_of(written.begin(), written.end(), [](u8 b) { return b == 0; }));
}

// A narrow tiled target of elements below a byte has no tiler to write it back: its guest bytes
// stay as they are, and nothing stops.
TEST(ReadbackEngine, ANarrowTiledTargetOfSubByteElementsIsLeftInPlace) {
    Rig& rig = SharedRig();
    auto cache = EngineCache(rig, Mode(false));
    const ImageInfo info = Describe(GuestBase + 31 * MiB, 8, 64, vk::Format::eR8Unorm, 1, 1, 13, 4);
    ASSERT_EQ(info.num_bits, 4u);
    FillGuest(info.guest_address, info.guest_size, 0x5A);
    // Registered as written by the GPU, without a refresh: the detiler has no such image either.
    const ImageId id = cache->InsertImage(info);
    VideoCore::Image& image = cache->GetImage(id);
    image.flags = (image.flags & ~VideoCore::ImageDirtyFlags) | VideoCore::GpuWritten;
    cache->download_images.insert(id.index);
    cache->ProcessDownloadImages();
    rig.scheduler.Finish();
    const std::vector<u8> bytes = GuestBytes(info.guest_address, info.guest_size);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0x5A; }));
}

TEST(ReadbackEngine, TheProfileReportsEveryFiveSeconds) {
    Rig& rig = SharedRig();
    u64 now = 1'000'000'000;
    auto cache = EngineCache(rig, Mode(true, true, true), nullptr, [&] { return now; });
    ImageReadbacks& engine = Engine(*cache);
    // 15,360 bytes: its last page has room for a write beside it.
    const ImageInfo big = Describe(GuestBase + 28 * MiB, 64, 60);
    const ImageInfo small = Describe(GuestBase + 29 * MiB, 16, 16, vk::Format::eB8G8R8A8Unorm);
    RenderTarget(rig, *cache, big, Orange);
    RenderTarget(rig, *cache, small, Orange);
    cache->ProcessDownloadImages();
    RenderTarget(rig, *cache, small, Orange);
    cache->ProcessDownloadImages();
    // A write beside the big target goes on (byte rule); a CPU read of the small one waits and
    // lands all three, recorded under one tick.
    EXPECT_FALSE(engine.ResolveReadbacks(big.guest_address + 64 * 60 * 4, 4, false,
                                         ReadbackSource::CpuWrite));
    EXPECT_TRUE(engine.ResolveReadbacks(small.guest_address, 4, true, ReadbackSource::CpuRead));

    now += 5'000'000'000;
    testing::internal::CaptureStdout();
    cache->ProcessDownloadImages();
    const std::string report = testing::internal::GetCapturedStdout();
    const std::string expected =
        "Readback profile: queued 3, completed 3, demand/budget waits 1, canceled 0, pending 0.00 "
        "MiB, peak 0.02 MiB\n"
        "Readback source cpu-read: hits 1, waits 1, wait 0.000 ms, max 0.000 ms, 0.00 MiB\n"
        "Readback byte rule: 1 CPU writes went on without waiting\n"
        "Readback image 0x801d00000: 16x16, 32 bits, B8G8R8A8Unorm, 2 copies, 1 CPU accesses "
        "while pending\n"
        "Readback image 0x801c00000: 64x60, 32 bits, R8G8B8A8Unorm, 1 copies, 0 CPU accesses "
        "while pending\n";
    EXPECT_EQ(report, expected);
    // Nothing again before another five seconds.
    testing::internal::CaptureStdout();
    cache->ProcessDownloadImages();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    rig.scheduler.Finish();

    EXPECT_EQ(VideoCore::ReadbackFormatName(static_cast<vk::Format>(0x7ffffff0)),
              "invalid ( 7ffffff0 )");
    EXPECT_STREQ(VideoCore::ReadbackSourceName(static_cast<ReadbackSource>(11)), "unknown");
}

TEST(ReadbackEngine, DestroyingTheCacheLandsPendingReadbacksOnce) {
    Rig& rig = SharedRig();
    const ImageInfo info = Describe(GuestBase + 30 * MiB, 32, 32);
    {
        auto cache = EngineCache(rig, Mode(true));
        RenderTarget(rig, *cache, info, Orange);
        cache->ProcessDownloadImages();
        ASSERT_EQ(Engine(*cache).PendingCount(), 1u);
        ASSERT_FALSE(GuestIs(info.guest_address, 32 * 32 * 4, Orange));
    }
    EXPECT_TRUE(GuestIs(info.guest_address, 32 * 32 * 4, Orange));
    EXPECT_NE(rig.tracker.ProtectionOf(info.guest_address >> 12), VideoCore::PageProtection::None);
    EXPECT_TRUE(NoStagingHeld(rig));
}

TEST(ReadbackEngine, TheValidationLayerStaysSilentOverReadbacksAndAliasCopies) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            if (!GuestWindow::Map(GuestBase, GuestSize, &GuestWord)) {
                return false;
            }
            Rig rig{instance};
            bool ok = true;
            {
                // Deferred: a linear target and a narrow tiled one, landed by a resolve.
                auto cache = EngineCache(rig, Mode(true));
                const ImageInfo linear = Describe(GuestBase, 64, 64);
                RenderTarget(rig, *cache, linear, Orange);
                RenderTarget(rig, *cache,
                             Describe(GuestBase + MiB, 8, 64, vk::Format::eR8G8B8A8Unorm, 1, 1, 13),
                             Orange);
                cache->ProcessDownloadImages();
                ok = ok && cache->Readbacks().ResolveReadbacks(GuestBase, 4, true,
                                                               ReadbackSource::CpuRead);
                ok = ok && GuestIs(GuestBase, 64 * 64 * 4, Orange);
            }
            {
                // An alias member brought up to date from a newer one.
                auto cache = EngineCache(rig, Mode(false));
                const ImageId large = Insert(rig, *cache, Describe(GuestBase + 2 * MiB, 16, 16));
                const ImageId small = Insert(rig, *cache, Describe(GuestBase + 2 * MiB, 16, 8));
                Paint(rig, cache->GetImage(small), Orange);
                cache->MarkAliasWrite(large);
                cache->MarkAliasWrite(small);
                {
                    std::scoped_lock lock{cache->LookupMutex()};
                    cache->SyncFromAlias(large);
                }
                ok = ok && cache->AliasCopies() == 1;
                rig.ReadLevel(cache->GetImage(large), 0, 4);
            }
            rig.Settle();
            return ok;
        },
        testing::_);
}

} // namespace
