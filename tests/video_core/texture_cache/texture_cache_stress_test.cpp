// Lookups on two threads while the recording thread deletes images and runs their deferred
// destruction: under ThreadSanitizer no access to the page table, the slot vectors or the LRU list
// goes unguarded, and afterwards every description has at most one registered image, listed once
// in the page table and once in the LRU list. The lookup mutex itself excludes and nests.

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/texture_cache_rig.h"

namespace {

using namespace TextureCacheTest;

constexpr u32 Descriptions = 64;
constexpr u32 LookupsPerThread = 3000;
constexpr u32 DeletionRounds = 150;

ImageInfo Numbered(u32 index) {
    return Describe(GuestBase + index * 65536ull, 64, 64); // 16 KiB each, disjoint
}

/// The ids listed in the pages the descriptions cover (each image lies in one page).
std::vector<u32> Listed(VideoCore::TextureCache& cache) {
    std::vector<u32> ids;
    for (u64 page = GuestBase >> 20; page < (GuestBase + Descriptions * 65536ull) >> 20; ++page) {
        const std::vector<u32> in_page = cache.PageImages(page);
        ids.insert(ids.end(), in_page.begin(), in_page.end());
    }
    return ids;
}

TEST(TextureCacheStress, LookupsRaceDeletionsAndDeferredDestruction) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const auto look_up = [&](u32 seed) {
        std::mt19937 random{seed};
        for (u32 i = 0; i < LookupsPerThread; ++i) {
            VideoCore::ImageDesc desc = Request(Numbered(random() % Descriptions));
            cache->FindImage(desc);
        }
    };
    std::thread first{look_up, 1u};
    std::thread second{look_up, 2u};
    std::mt19937 random{3};
    for (u32 round = 0; round < DeletionRounds; ++round) {
        {
            std::scoped_lock lock{cache->LookupMutex()};
            for (const u32 id : Listed(*cache)) {
                if (random() % 3 == 0) {
                    cache->DeleteImage(ImageId{id});
                }
            }
        }
        // Deferred destructions run here, on the recording thread, while lookups go on.
        rig.Settle();
    }
    first.join();
    second.join();
    rig.Settle();
    std::scoped_lock lock{cache->LookupMutex()};
    const std::vector<u32> listed = Listed(*cache);
    std::vector<bool> seen(Descriptions, false);
    for (const u32 id : listed) {
        ASSERT_TRUE(cache->Images().is_live(ImageId{id}));
        const VideoCore::Image& image = cache->GetImage(ImageId{id});
        EXPECT_TRUE(Registered(*cache, ImageId{id}));
        const u64 index = (image.info.guest_address - GuestBase) / 65536;
        ASSERT_LT(index, Descriptions);
        EXPECT_FALSE(seen[index]) << "two images for description " << index;
        seen[index] = true;
    }
    std::vector<u32> lru = cache->LruOrder();
    std::vector<u32> sorted_listed = listed;
    std::sort(lru.begin(), lru.end());
    std::sort(sorted_listed.begin(), sorted_listed.end());
    EXPECT_EQ(lru, sorted_listed);
}

} // namespace

namespace {

// The lookup mutex on its own: four threads, each taking it nested two and three deep, add to a
// plain counter (ThreadSanitizer reports any increment it does not order); while one thread holds
// it another can neither take it nor see itself as the holder, and the holder takes it again.
TEST(TextureCacheStress, LookupMutexExcludesAndNests) {
    VideoCore::OwnedRecursiveMutex mutex;
    EXPECT_FALSE(mutex.HeldByCaller());
    u64 counter = 0;
    constexpr u32 Threads = 4;
    constexpr u32 Rounds = 20000;
    std::vector<std::thread> threads;
    for (u32 t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (u32 round = 0; round < Rounds; ++round) {
                std::scoped_lock outer{mutex};
                ++counter;
                std::scoped_lock inner{mutex};
                if (round % 2 == 0) {
                    std::scoped_lock innermost{mutex};
                    ++counter;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, u64{Threads} * Rounds * 3 / 2);
    EXPECT_FALSE(mutex.HeldByCaller());

    std::scoped_lock held{mutex};
    ASSERT_TRUE(mutex.HeldByCaller());
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();
    ASSERT_TRUE(mutex.HeldByCaller()); // one release of two: still held
    bool other_took = true;
    bool other_held = true;
    std::thread other{[&] {
        other_held = mutex.HeldByCaller();
        other_took = mutex.try_lock();
        if (other_took) {
            mutex.unlock();
        }
    }};
    other.join();
    EXPECT_FALSE(other_held);
    EXPECT_FALSE(other_took);
}

} // namespace
