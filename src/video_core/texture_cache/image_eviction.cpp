// Page tracking, least-recently-used order and eviction. TrackImageTail keeps one write watcher
// on every guest page of a registered image; TouchImage moves an image to the most recently used
// end once per submission; RunGarbageCollector, once per submission, deletes images unused for a
// number of submissions, oldest first, when the GPU memory in use passes the thresholds, writing
// GPU-only display-buffer contents back to guest memory first under pressure. EvictSamplers, once
// per submission after it, keeps the sampler count under the device's limit.

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "common/assert.h"
#include "common/scope_timers.h"
#include "common/unique_function.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
namespace {

constexpr u64 GiB = u64{1} << 30;
constexpr u64 MiB = u64{1} << 20;
/// Tile mode 8, DisplayLinearAligned: the only GPU-only contents written back under pressure.
constexpr u32 WriteBackTileMode = 8;
// The check against this is a strict greater-than, so 5'000'000'000 ns, five seconds, is the
// shortest gap between two reports.
constexpr u64 ReportIntervalNs = 4'999'999'999;
/// Submissions without a use after which a sampler may go in the first pass.
constexpr u64 SamplerAge = 16;

// Clamps at zero because the unsigned subtraction would otherwise wrap to a huge limit and make
// every image count as old. Epoch 100 with age 80 gives 20; epoch 10 with age 16 gives 0, which
// only nodes of epoch 0 still meet.
u64 AgeLimit(u64 epoch, u64 age) {
    return epoch < age ? 0 : epoch - age;
}

} // namespace

// Without a memory budget the start threshold is 0, so the collector never returns early.
// Otherwise the thresholds leave headroom below `l`: for 16 GiB, `m` is 8 GiB and the results are
// start 4, high 11.2 and critical 14.4 GiB. Up to 8 GiB, `m` equals `l` and start is 0.
GcThresholds InitialGcThresholds(u64 l, bool has_memory_budget) {
    if (!has_memory_budget) {
        return {0, 3 * GiB / 2, 3 * GiB};
    }
    const u64 m = std::min(l, 8 * GiB);
    GcThresholds t;
    t.start = (l - m) / 2;
    // The lower bounds are 1.5 GiB here and 3 GiB for critical. When `l` is under 1 GiB, `l - GiB`
    // wraps to a huge value, but the min then picks the other operand, so the wrap never reaches
    // the result.
    t.high = std::max(std::min(l - 6 * m / 10, l - GiB), u64{1'610'612'736});
    t.critical = std::max(std::min(l - m / 5, l - 512 * MiB), u64{3'221'225'472});
    return t;
}

// Gives 70, 85 and 95 percent of the budget: 1000 MiB yields 700, 850 and 950 MiB. Dividing first
// keeps the products from overflowing and loses only a few bytes to rounding.
GcThresholds BudgetGcThresholds(u64 budget) {
    return {(budget / 10) * 7, (budget / 100) * 85, (budget / 100) * 95};
}

// Null text and text without a leading number both give 0, which UpdateBudgetThresholds takes as
// no override. "2048" gives 2 GiB.
u64 GcBudgetFromText(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    return std::strtoull(text, nullptr, 10) * MiB;
}

void TextureCache::SetThresholds(const GcThresholds& thresholds) {
    gc_start = thresholds.start;
    gc_high = thresholds.high;
    gc_critical = thresholds.critical;
}

void TextureCache::TrackImageTail(ImageId id) {
    Image& image = images[id];
    if ((image.flags & InPageTable) == 0) {
        return;
    }
    const u64 a = image.info.guest_address;
    const u64 e = a + image.info.guest_size;
    if (image.track_addr == a && image.track_addr_end == e) {
        return;
    }
    // Part of the range is already watched, so only the missing ends get watchers; covering the
    // whole range again would register the middle twice. With [0x2000, 0x3000) tracked and an
    // image at [0x1000, 0x5000), this adds [0x1000, 0x2000) and then [0x3000, 0x5000). Tracking
    // only grows here: an end beyond `e` stays.
    if (image.track_addr != 0 && image.track_addr_end != 0) {
        const u64 s = image.track_addr;
        const u64 t = image.track_addr_end;
        if (a < s) {
            image.track_addr = a;
            page_manager.UpdatePageWatchers<true, false>(a, s - a);
        }
        if (t >= e) {
            return;
        }
        ASSERT(t != 0 && t < e);
        image.track_addr_end = e;
        page_manager.UpdatePageWatchers<true, false>(t, e - t);
        return;
    }
    image.track_addr = a;
    image.track_addr_end = e;
    page_manager.UpdatePageWatchers<true, false>(a, e - a);
}

void TextureCache::TouchImage(Image& image) {
    if (image.lru_tick == submission_epoch) {
        return;
    }
    image.lru_tick = submission_epoch;
    LruNode& node = *lru_nodes[image.lru_node];
    // Moving the node to the tail together with its new epoch keeps the list sorted by epoch,
    // which CollectPass relies on when it stops at the first node that is too recent.
    if (node.epoch < static_cast<s64>(submission_epoch)) {
        node.epoch = static_cast<s64>(submission_epoch);
        if (&node != lru_tail) {
            UnlinkLru(node);
            LinkLruTail(node);
        }
    }
}

// Overwrites both links, so the node must not be in the list when this is called. In an empty list
// it becomes head as well as tail.
void TextureCache::LinkLruTail(LruNode& node) {
    node.prev = lru_tail;
    node.next = nullptr;
    if (lru_tail != nullptr) {
        lru_tail->next = &node;
    } else {
        lru_head = &node;
    }
    lru_tail = &node;
}

// Removing the only node leaves head and tail null. The node's own links are cleared, so a caller
// walking the list must save `next` beforehand.
void TextureCache::UnlinkLru(LruNode& node) {
    if (node.prev != nullptr) {
        node.prev->next = node.next;
    } else {
        lru_head = node.next;
    }
    if (node.next != nullptr) {
        node.next->prev = node.prev;
    } else {
        lru_tail = node.prev;
    }
    node.prev = node.next = nullptr;
}

std::vector<u32> TextureCache::LruOrder() const {
    std::vector<u32> order;
    for (const LruNode* node = lru_head; node != nullptr; node = node->next) {
        order.push_back(node->image);
    }
    return order;
}

void TextureCache::UpdateBudgetThresholds() {
    TextureCacheMemoryBudget budget{};
    if (budget_query) {
        budget = budget_query();
    } else {
        vk::PhysicalDeviceMemoryBudgetPropertiesEXT heaps{};
        vk::PhysicalDeviceMemoryProperties2 properties{};
        // The chain must be set before the query, since the driver fills the per-heap usage and
        // budget through it.
        properties.pNext = &heaps;
        instance.GetPhysicalDevice().getMemoryProperties2(&properties);
        for (const u64 heap : instance.GetValidHeaps()) {
            budget.usage += heaps.heapUsage[heap];
            budget.budget += heaps.heapBudget[heap];
        }
    }
    memory_in_use = budget.usage;
    // The environment variable is read once and the result kept, even when it is 0, so later
    // changes to it have no effect.
    if (!gc_budget) {
        gc_budget = GcBudgetFromText(std::getenv("ZQ_GC_BUDGET_MB"));
    }
    // An explicit budget wins over the reported one. Failing that, integrated devices follow the
    // reported budget on each run, and in other cases the thresholds stay as they were.
    if (*gc_budget != 0) {
        SetThresholds(BudgetGcThresholds(*gc_budget));
    } else if (integrated && budget.budget != 0) {
        SetThresholds(BudgetGcThresholds(budget.budget));
    }
}

void TextureCache::RunGarbageCollector() {
    const Common::GatedStatTimer timer{GetTextureCacheStatistics().gc_ns};
    if (has_memory_budget) {
        UpdateBudgetThresholds();
    }
    if (memory_in_use < gc_start) {
        return;
    }
    // Held across both passes, as they walk the LRU list and delete images.
    std::scoped_lock lock{lookup_mutex};
    bool pressure = memory_in_use >= gc_high;
    // At epoch 1000 this looks at up to 20 images last used by epoch 920 under pressure, otherwise
    // at up to 10 last used by epoch 984.
    CollectPass(pressure, AgeLimit(submission_epoch, pressure ? 80 : 16), pressure ? 20 : 10,
                false);
    pressure = memory_in_use >= gc_high;
    if (memory_in_use >= gc_critical) {
        // Starts again from the oldest node, so images the first pass kept are looked at again.
        CollectPass(pressure, AgeLimit(submission_epoch, 160), 40, true);
        pressure = memory_in_use >= gc_high;
    }
    if (pressure || images_written_back != 0) {
        const u64 now = Now();
        if (now - last_pressure_report > ReportIntervalNs) {
            std::printf("Texture cache: memory pressure, %llu of %llu MiB (critical %llu): %llu "
                        "images evicted, %llu written back since the last report\n",
                        static_cast<unsigned long long>(memory_in_use >> 20),
                        static_cast<unsigned long long>(gc_high >> 20),
                        static_cast<unsigned long long>(gc_critical >> 20),
                        static_cast<unsigned long long>(images_evicted),
                        static_cast<unsigned long long>(images_written_back));
            std::fflush(stdout);
            // The counters are cleared only when a report is printed, so they add up over the runs
            // in between.
            images_evicted = 0;
            images_written_back = 0;
            last_pressure_report = now;
        }
    }
}

// `budget` counts images looked at, not images deleted: one that is kept uses it up too.
void TextureCache::CollectPass(bool pressure, u64 age_limit, u32 budget, bool second) {
    bool first_drop = true;
    LruNode* node = lru_head;
    while (node != nullptr && static_cast<u64>(node->epoch) <= age_limit) {
        // Saved first because deleting the image may take its node out of the list.
        LruNode* const next = node->next;
        if (budget > 0) {
            budget -= 1;
            const ImageId id{node->image};
            Image& image = images[id];
            readbacks->ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                                        ReadbackSource::CacheCleanup);
            // The GPU holds the only current contents of such an image, so deleting it would lose
            // them. It is kept unless there is pressure and its tile mode allows the write-back,
            // which must come before DeleteImage.
            const bool gpu_only =
                (image.flags & GpuWritten) != 0 && (image.flags & ImageDirtyFlags) == 0;
            bool evict = !gpu_only;
            if (gpu_only && pressure && image.info.tile_mode == WriteBackTileMode) {
                readbacks->DownloadImageMemory(id);
                images_written_back += 1;
                evict = true;
            }
            if (evict) {
                images_evicted += 1;
                DeleteImage(id);
                if (memory_in_use < gc_critical) {
                    // Slows down once enough memory is free. In the second pass, the first
                    // eviction that ends below critical cuts the remaining budget to a quarter: 40
                    // becomes 39 for the image itself, then 9. Falling below high halves it and
                    // clears `pressure`, which also ends write-backs for the rest of the pass.
                    if (second && first_drop) {
                        first_drop = false;
                        budget /= 4;
                    } else if (pressure && memory_in_use < gc_high) {
                        pressure = false;
                        budget /= 2;
                    }
                }
            }
        }
        node = next;
    }
}

void TextureCache::EvictSamplers() {
    const SamplerThresholds& thresholds = sampler_thresholds;
    sampler_count = samplers.Size();
    // A start threshold of 0 turns sampler eviction off.
    if (thresholds.start == 0 || sampler_count < thresholds.start) {
        return;
    }
    std::vector<std::unique_ptr<Sampler>> evicted;
    // Guards the unsigned subtraction during the first 16 submissions.
    if (submission_epoch >= SamplerAge) {
        evicted = samplers.Evict(submission_epoch - SamplerAge, thresholds.start);
    }
    // If the count is still critical, the age requirement drops from 16 submissions to one.
    if (samplers.Size() >= thresholds.critical && submission_epoch >= 1) {
        std::vector<std::unique_ptr<Sampler>> more =
            samplers.Evict(submission_epoch - 1, thresholds.start);
        // Gathers both batches in one vector, so a single deferred operation destroys them all.
        std::move(more.begin(), more.end(), std::back_inserter(evicted));
    }
    if (evicted.empty()) {
        return;
    }
    // Draws recorded before now may still use them on the GPU.
    scheduler.EnqueuePendingOperation(
        Common::UniqueFunction<void>{[samplers = std::move(evicted)]() mutable { samplers.clear(); }});
}

} // namespace VideoCore
