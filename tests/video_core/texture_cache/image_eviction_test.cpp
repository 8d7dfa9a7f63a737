// Page tracking, the least-recently-used list and eviction on the machine's Vulkan device
// (lavapipe): the thresholds at construction and from ZQ_GC_BUDGET_MB (read in fresh processes),
// one LRU move per submission, which images the collector evicts with and without pressure (GPU-
// only contents written back first for display buffers), the five-second pressure report on an
// injected clock, and watchers added only where an image's memory grew.

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/texture_cache/texture_cache_rig.h"

namespace {

using namespace TextureCacheTest;
using VideoCore::GcThresholds;
using VideoCore::Image;
using VideoCore::TextureCache;

constexpr u64 GiB = 1ull << 30;

/// A cache whose collector sees no memory budget and uses `thresholds`.
std::unique_ptr<TextureCache> CacheWith(Rig& rig, const GcThresholds& thresholds,
                                        std::function<u64()> clock = {}) {
    VideoCore::TextureCacheOptions options;
    options.has_memory_budget = false;
    options.clock = std::move(clock);
    auto cache = rig.MakeCache(std::move(options));
    cache->SetThresholds(thresholds);
    return cache;
}

void AdvanceEpochs(TextureCache& cache, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        cache.AdvanceSubmissionEpoch();
    }
}

TEST(ImageEviction, InitialThresholdsFollowTheDeviceMemory) {
    struct Case {
        u64 memory;
        bool budget;
        GcThresholds expected;
    };
    const Case cases[]{
        {16 * GiB, true, {4 * GiB, 16 * GiB - 6 * 8 * GiB / 10, 16 * GiB - 8 * GiB / 5}},
        {4 * GiB, true, {0, 4 * GiB - 6 * 4 * GiB / 10, 4 * GiB - 4 * GiB / 5}},
        {2 * GiB, true, {0, 1'610'612'736, 3'221'225'472}}, // the lower bounds
        {16 * GiB, false, {0, 1'610'612'736, 3'221'225'472}},
        // Below 1 GiB the second terms go negative: both thresholds are raised to their floor.
        {768 * MiB, true, {0, 1'610'612'736, 3'221'225'472}},
        {768 * MiB, false, {0, 1'610'612'736, 3'221'225'472}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::InitialGcThresholds(c.memory, c.budget), c.expected)
            << c.memory << (c.budget ? " with budget" : "");
    }
    EXPECT_EQ(VideoCore::BudgetGcThresholds(1000 * MiB),
              (GcThresholds{734'003'200, 891'289'600, 996'147'200}));
    EXPECT_EQ(VideoCore::GcBudgetFromText(nullptr), 0u);
    EXPECT_EQ(VideoCore::GcBudgetFromText("1000"), 1000 * MiB);
    EXPECT_EQ(VideoCore::GcBudgetFromText("lots"), 0u);
}

/// In a fresh process: a cache on a device with the memory-budget extension, ZQ_GC_BUDGET_MB set
/// to `budget` (null: unset), one collection; prints the thresholds.
void PrintThresholdsAfterOneRun(const char* budget, bool integrated) {
    if (budget != nullptr) {
        setenv("ZQ_GC_BUDGET_MB", budget, 1);
    } else {
        unsetenv("ZQ_GC_BUDGET_MB");
    }
    Rig& rig = SharedRig();
    VideoCore::TextureCacheOptions options;
    options.has_memory_budget = true;
    options.integrated = integrated;
    options.device_memory = 16 * GiB;
    options.budget_query = [] { return VideoCore::TextureCacheMemoryBudget{0, 2000 * MiB}; };
    auto cache = rig.MakeCache(std::move(options));
    cache->RunGarbageCollector();
    const GcThresholds t = cache->Thresholds();
    std::fprintf(stderr, "thresholds %llu %llu %llu\n", static_cast<unsigned long long>(t.start),
                 static_cast<unsigned long long>(t.high),
                 static_cast<unsigned long long>(t.critical));
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(ImageEvictionDeathTest, TheBudgetVariableSetsTheThresholds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(PrintThresholdsAfterOneRun("1000", false), testing::ExitedWithCode(0),
                testing::HasSubstr("thresholds 734003200 891289600 996147200"));
    // Unset: the construction values stay on a discrete device; an integrated one takes the
    // driver's budget.
    const GcThresholds initial = VideoCore::InitialGcThresholds(16 * GiB, true);
    EXPECT_EXIT(PrintThresholdsAfterOneRun(nullptr, false), testing::ExitedWithCode(0),
                testing::HasSubstr(fmt::format("thresholds {} {} {}", initial.start, initial.high,
                                               initial.critical)));
    const GcThresholds driver = VideoCore::BudgetGcThresholds(2000 * MiB);
    EXPECT_EXIT(PrintThresholdsAfterOneRun(nullptr, true), testing::ExitedWithCode(0),
                testing::HasSubstr(fmt::format("thresholds {} {} {}", driver.start, driver.high,
                                               driver.critical)));
}

TEST(ImageEviction, AnImageMovesOncePerSubmission) {
    Rig& rig = SharedRig();
    auto cache = CacheWith(rig, {~0ull, ~0ull, ~0ull});
    const ImageId a = Lookup(*cache, Describe(GuestBase, 64, 64));
    const ImageId b = Lookup(*cache, Describe(GuestBase + MiB, 64, 64));
    const ImageId c = Lookup(*cache, Describe(GuestBase + 2 * MiB, 64, 64));
    std::scoped_lock lock{cache->LookupMutex()};
    EXPECT_THAT(cache->LruOrder(), testing::ElementsAre(a.index, b.index, c.index));
    cache->TouchImage(cache->GetImage(a)); // same submission: no move
    EXPECT_THAT(cache->LruOrder(), testing::ElementsAre(a.index, b.index, c.index));
    cache->AdvanceSubmissionEpoch();
    cache->TouchImage(cache->GetImage(a));
    cache->TouchImage(cache->GetImage(b));
    cache->TouchImage(cache->GetImage(a)); // the second touch in this submission does nothing
    EXPECT_THAT(cache->LruOrder(), testing::ElementsAre(c.index, a.index, b.index));
}

TEST(ImageEviction, WithoutPressureGpuOnlyContentsAreNeverEvicted) {
    Rig& rig = SharedRig();
    auto cache = CacheWith(rig, {0, ~0ull, ~0ull});
    const ImageId written = Lookup(*cache, Describe(GuestBase, 64, 64));
    const ImageId plain = Lookup(*cache, Describe(GuestBase + MiB, 64, 64));
    const ImageId dirty = Lookup(*cache, Describe(GuestBase + 2 * MiB, 64, 64));
    cache->GetImage(written).flags = VideoCore::InPageTable | VideoCore::GpuWritten;
    cache->GetImage(plain).flags = VideoCore::InPageTable;
    cache->GetImage(dirty).flags =
        VideoCore::InPageTable | VideoCore::GpuWritten | VideoCore::GuestMaybeChanged;
    // While the epoch is below 16 only images last used in epoch 0 are old enough.
    AdvanceEpochs(*cache, 15);
    {
        std::scoped_lock lock{cache->LookupMutex()};
        cache->TouchImage(cache->GetImage(plain));
    }
    cache->RunGarbageCollector();
    EXPECT_TRUE(Registered(*cache, plain));
    EXPECT_FALSE(Registered(*cache, dirty));
    AdvanceEpochs(*cache, 1000);
    cache->RunGarbageCollector();
    EXPECT_FALSE(Registered(*cache, plain));
    EXPECT_TRUE(Registered(*cache, written));
    EXPECT_TRUE(rig.readbacks.downloads.empty());
}

TEST(ImageEviction, UnderPressureDisplayBuffersAreWrittenBackThenEvicted) {
    Rig& rig = SharedRig();
    rig.readbacks.downloads.clear();
    auto cache = CacheWith(rig, {0, 0, ~0ull});
    const ImageId display = Lookup(*cache, Describe(GuestBase, 64, 64));
    const ImageId general = Lookup(*cache, Describe(GuestBase + MiB, 64, 64));
    const ImageId tiled =
        Lookup(*cache, Describe(GuestBase + 2 * MiB, 64, 64, vk::Format::eR8G8B8A8Unorm, 1, 1, 13));
    for (const ImageId id : {display, general, tiled}) {
        cache->GetImage(id).flags = VideoCore::InPageTable | VideoCore::GpuWritten;
    }
    cache->GetImage(general).info.tile_mode = 31; // DisplayLinearGeneral does not qualify
    AdvanceEpochs(*cache, 80);
    testing::internal::CaptureStdout();
    cache->RunGarbageCollector();
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_THAT(rig.readbacks.downloads, testing::ElementsAre(display.index));
    EXPECT_FALSE(Registered(*cache, display));
    EXPECT_TRUE(Registered(*cache, general));
    EXPECT_TRUE(Registered(*cache, tiled));
    EXPECT_THAT(report, testing::HasSubstr("images evicted, 1 written back since the last report"));
}

TEST(ImageEviction, ThePressureLineIsPrintedAtMostEveryFiveSeconds) {
    Rig& rig = SharedRig();
    u64 now = 0;
    auto cache = CacheWith(rig, {0, 0, ~0ull}, [&now] { return now; });
    Lookup(*cache, Describe(GuestBase, 64, 64)); // keeps the usage above zero
    const auto run_at = [&](u64 when) {
        now = when;
        testing::internal::CaptureStdout();
        cache->RunGarbageCollector();
        return testing::internal::GetCapturedStdout();
    };
    const std::string first = run_at(5'000'000'000);
    EXPECT_THAT(first, testing::HasSubstr("Texture cache: memory pressure, 0 of 0 MiB (critical "));
    EXPECT_EQ(run_at(9'999'999'999), "");
    EXPECT_THAT(run_at(10'000'000'000), testing::HasSubstr("Texture cache: memory pressure"));
    EXPECT_EQ(run_at(12'000'000'000), "");
    // Without pressure (and without write-backs) nothing is printed however long it has been.
    cache->SetThresholds({0, ~0ull, ~0ull});
    EXPECT_EQ(run_at(100'000'000'000), "");
}

TEST(ImageEviction, GrowingMemoryIsWatchedOnlyWhereItGrew) {
    Rig& rig = SharedRig();
    auto cache = CacheWith(rig, {~0ull, ~0ull, ~0ull});
    const u64 address = GuestBase + 8 * MiB + 64 * 1024;
    const ImageId id = Lookup(*cache, Describe(address, 64, 64)); // 4 pages
    const auto watchers = [&](u64 page_address) {
        return rig.tracker.Backend().State(page_address >> 12).write_watchers;
    };
    std::scoped_lock lock{cache->LookupMutex()};
    cache->TrackImageTail(id);
    cache->TrackImageTail(id); // unchanged: nothing added
    for (u64 page = 0; page < 4; ++page) {
        EXPECT_EQ(watchers(address + page * 4096), 1u) << page;
    }
    Image& image = cache->GetImage(id);
    image.info.guest_address = address - 2 * 4096;
    image.info.guest_size += 3 * 4096; // two pages in front, one behind
    cache->TrackImageTail(id);
    for (u64 page = 0; page < 7; ++page) {
        EXPECT_EQ(watchers(address - 2 * 4096 + page * 4096), 1u) << page;
    }
    EXPECT_EQ(watchers(address - 3 * 4096), 0u);
    EXPECT_EQ(watchers(address + 5 * 4096), 0u);
    EXPECT_EQ(image.track_addr, address - 2 * 4096);
    EXPECT_EQ(image.track_addr_end, address + 5 * 4096);
    // Deletion removes exactly these watchers (the description goes back to the registered one).
    image.info.guest_address = address;
    image.info.guest_size -= 3 * 4096;
    cache->DeleteImage(id);
    for (u64 page = 0; page < 7; ++page) {
        EXPECT_EQ(watchers(address - 2 * 4096 + page * 4096), 0u) << page;
    }
}

} // namespace
