/*
 * Measures GPU time per label by subtracting neighbouring timestamps in a ring of query ranges,
 * one range per frame. MarkRenderPass and BeginImageScope derive a 64-bit key and hand it through
 * Mark to WriteTimestamp, which takes the open slot's next query and stores the key at the same
 * index in slot_labels. BeginFrame closes that slot, moves to the oldest one and has CollectSlot
 * turn its results into totals, which Report prints and clears. The bookkeeping changes at
 * recording time while the queries are written later by the GPU, so a slot is read back by the
 * tick of its closing submission.
 */
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/wait_statistics.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

constexpr u32 TotalQueries = GpuProfiler::SlotCount * GpuProfiler::QueriesPerSlot;
// Layout: width at 0, height at 4, vertex hash at 8, pixel hash at 16, depth format at 24, then
// eight 8-byte colour entries from 32 to 95. The remaining bytes stay zero but are hashed too.
constexpr u32 PassKeyBytes = 112;

/// One timestamp at the end of all earlier work. 32 bytes in a chunk with the command header.
struct WriteTimestampCommand {
    VkQueryPool pool;
    u32 query;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdWriteTimestamp2(
            cmdbuf, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, query);
    }
};

/// Resets a slot's queries in command order, for a slot whose timestamps are still to execute.
struct ResetQueriesCommand {
    VkQueryPool pool;
    u32 first;
    u32 count;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdResetQueryPool(cmdbuf, pool, first, count);
    }
};

std::atomic<GpuProfiler*>& ProfilerPointer() {
    static std::atomic<GpuProfiler*> profiler{nullptr};
    return profiler;
}

// Writes the low `bytes` bytes, lowest first, so the hashed key does not depend on host byte order
// or struct padding.
void StoreLe(u8* at, u64 value, u32 bytes) {
    for (u32 i = 0; i < bytes; ++i) {
        at[i] = static_cast<u8>(value >> (8 * i));
    }
}

} // namespace

GpuProfiler* GetGpuProfiler() {
    // Acquire pairs with the release half of the exchange: a thread that sees the pointer also
    // sees the constructed profiler.
    return ProfilerPointer().load(std::memory_order_acquire);
}

GpuProfiler* GetGpuProfilerOf(const Scheduler& scheduler) {
    GpuProfiler* const profiler = GetGpuProfiler();
    return profiler != nullptr && profiler->BelongsTo(scheduler) ? profiler : nullptr;
}

GpuProfiler* ExchangeGpuProfiler(GpuProfiler* profiler) {
    return ProfilerPointer().exchange(profiler, std::memory_order_acq_rel);
}

GpuProfiler* CreateGpuProfilerFromEnvironment(const Instance& instance, Scheduler& scheduler) {
    const char* value = std::getenv("ZQ_GPU_PROFILE");
    if (value != nullptr && value[0] == '1' && GetGpuProfiler() == nullptr) {
        // Lives until the process ends.
        ExchangeGpuProfiler(new GpuProfiler(instance, scheduler));
    }
    return GetGpuProfiler();
}

void ImageProfileScope::Close() {
    // A resume label of 0 means no timestamp had been written when the scope opened, so there is
    // no label to return to and the operation's label keeps running until the next timestamp.
    if (profiler != nullptr && resume_label != 0) {
        profiler->WriteTimestamp(resume_label);
    }
    // Clearing both fields makes a second Close, or the destructor after an explicit Close, write
    // nothing.
    profiler = nullptr;
    resume_label = 0;
}

GpuProfiler::GpuProfiler(const Instance& instance, Scheduler& scheduler_, Clock clock_)
    : device{instance.GetDevice()}, scheduler{scheduler_},
      clock{clock_ != nullptr ? clock_ : &MonotonicNanos} {
    // Starts the report interval at construction, so the first report is due a full interval
    // later.
    last_report = clock();
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    VkQueryPoolCreateInfo info = MakeStruct<VkQueryPoolCreateInfo>(
        VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    info.flags = 0;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = TotalQueries;
    info.pipelineStatistics = 0;
    const VkResult result = d.vkCreateQueryPool(device, &info, nullptr, &query_pool);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to {}: vk::Result={}", "create timestamp query pool",
               ResultName(result));
    // Vulkan requires a query to be reset before its first use. Later resets happen slot by slot
    // in CollectSlot.
    d.vkResetQueryPool(device, query_pool, 0, TotalQueries);
    timestamp_period = static_cast<f64>(instance.GetProperties().limits.timestampPeriod);
    for (std::vector<u64>& list : slot_labels) {
        list.reserve(QueriesPerSlot);
    }
    std::printf("GPU profile: on (timestamp period %.2f ns)\n", timestamp_period);
    std::fflush(stdout);
}

// Vulkan requires submitted commands that use the pool to have completed before it is destroyed.
GpuProfiler::~GpuProfiler() {
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyQueryPool(device, query_pool, nullptr);
}

const std::string* GpuProfiler::LabelText(u64 key) const {
    const auto it = labels.find(key);
    return it == labels.end() ? nullptr : &it->second;
}

std::pair<f64, u64> GpuProfiler::LabelTotal(u64 key) const {
    const auto it = totals.find(key);
    return it == totals.end() ? std::pair<f64, u64>{0.0, 0}
                              : std::pair{it->second.milliseconds, it->second.intervals};
}

void GpuProfiler::RecordTimestamp(u32 query) {
    scheduler.Record(WriteTimestampCommand{query_pool, query});
}

void GpuProfiler::WriteTimestamp(u64 key) {
    u32& count = slot_counts[slot];
    // Labelled timestamps use queries 0 to 4094 of a slot, leaving 4095 for BeginFrame. Once full,
    // further labels are dropped and last_label stays as it was, so the rest of the frame is
    // charged to the last label written.
    if (count + 1 > MaxLabelledTimestamps) {
        return;
    }
    // Timestamps are written outside rendering.
    scheduler.EndRendering();
    const u32 n = count;
    count = n + 1;
    slot_labels[slot].push_back(key);
    last_label = key;
    RecordTimestamp(slot * QueriesPerSlot + n);
}

void GpuProfiler::MarkRenderPass(ProfiledRenderTargets& targets, const ProfiledPrograms& programs,
                                 const RenderState& state) {
    // Must run before rendering begins with `state`; afterwards this test would take the new pass
    // for one already labelled.
    if (scheduler.IsRendering() && scheduler.CurrentRenderState() == state) {
        // Beginning rendering will be a no-op: no new pass starts.
        return;
    }
    std::array<u8, PassKeyBytes> bytes{};
    StoreLe(bytes.data() + 0, state.width, 4);
    StoreLe(bytes.data() + 4, state.height, 4);
    StoreLe(bytes.data() + 8, programs.vertex_hash, 8);
    StoreLe(bytes.data() + 16, programs.pixel_hash, 8);

    ProfiledImage depth_image{};
    const ProfiledImage* depth = nullptr;
    if (const u32 id = targets.DepthTargetImage(); id != ProfiledRenderTargets::NoImage) {
        depth_image = targets.TouchImage(id);
        depth = &depth_image;
        StoreLe(bytes.data() + 24, static_cast<u32>(depth_image.format), 8);
    }
    // Holds the images by value because `colors` points into this array until the label text is
    // made.
    std::array<ProfiledImage, RenderState::MaxColorAttachments> color_images{};
    std::array<const ProfiledImage*, RenderState::MaxColorAttachments> colors{};
    const u32 color_count =
        std::min<u32>(state.num_color_attachments, RenderState::MaxColorAttachments);
    for (u32 i = 0; i < color_count; ++i) {
        const u32 id = targets.ColorTargetImage(i);
        if (id == ProfiledRenderTargets::NoImage) {
            continue;
        }
        color_images[i] = targets.TouchImage(id);
        colors[i] = &color_images[i];
        // The added 1 keeps a bound image of format 0 distinct from an unbound target, whose entry
        // stays zero. Format 37 in target 1 stores 38 at bytes 40 to 47.
        StoreLe(bytes.data() + 32 + 8 * i, u64{static_cast<u32>(color_images[i].format)} + 1, 8);
    }
    const u64 key = XXH3_64bits(bytes.data(), bytes.size());
    // Mark calls the lambda before returning, and just for a key without a text, so capturing
    // locals by reference works and known passes skip the formatting.
    Mark(key, [&] { return FormatPassLabel(state, colors, depth, programs); });
}

void GpuProfiler::BeginImageScope(ImageProfileScope& scope, Scheduler& scheduler,
                                  const char* text, const ProfiledImage& image) {
    // Closing first lets a reused scope write its resume timestamp, which updates last_label
    // before it is read below.
    scope.Close();
    GpuProfiler* const profiler = GetGpuProfilerOf(scheduler);
    if (profiler == nullptr) {
        return;
    }
    scope.profiler = profiler;
    // Read before Mark, which overwrites last_label with the new key. With nested scopes the inner
    // one saves the outer one's key and so returns to it.
    scope.resume_label = profiler->last_label;
    const u64 key = ImageScopeKey(reinterpret_cast<u64>(text), image);
    profiler->Mark(key, [&] { return FormatImageLabel(text, image); });
}

// Mixes the fields by shift and XOR. For 1280x720, width and height give 0x50002D0, and the
// constant turns that into 0x500788F before address and format are mixed in.
u64 GpuProfiler::ImageScopeKey(u64 text_address, const ProfiledImage& image) {
    const u64 format = static_cast<u64>(static_cast<s64>(image.format));
    return (text_address << 20) ^ (u64{image.width} << 16) ^ u64{image.height} ^ (format << 40) ^
           0x7A5F;
}

std::string GpuProfiler::FormatName(s32 format) {
    return vk::to_string(static_cast<vk::Format>(format));
}

std::string GpuProfiler::FormatImageLabel(std::string_view text, const ProfiledImage& image) {
    return fmt::format("{} {} {}x{}", text, FormatName(image.format), image.width, image.height);
}

std::string GpuProfiler::FormatPassLabel(const RenderState& state,
                                         const std::array<const ProfiledImage*, 8>& colors,
                                         const ProfiledImage* depth,
                                         const ProfiledPrograms& programs) {
    std::string color_list;
    const u32 color_count =
        std::min<u32>(state.num_color_attachments, RenderState::MaxColorAttachments);
    // An unbound target prints as "-" to keep later targets in position. Each entry is followed by
    // a space, so a format and a gap read "[R8G8B8A8Unorm - ]".
    for (u32 i = 0; i < color_count; ++i) {
        color_list += colors[i] != nullptr ? FormatName(colors[i]->format) : "-";
        color_list += ' ';
    }
    return fmt::format("pass {}x{} [{}] depth {} vs {:016x} ps {:016x}", state.width,
                       state.height, color_list, depth != nullptr ? FormatName(depth->format) : "-",
                       programs.vertex_hash, programs.pixel_hash);
}

void GpuProfiler::BeginFrame() {
    u32& count = slot_counts[slot];
    // A frame without labels gets no closing timestamp and is not marked pending. Otherwise the
    // closing timestamp ends the last label's interval, and work in the next frame before its
    // first label is charged to nothing.
    if (count >= 1 && count <= MaxLabelledTimestamps) {
        scheduler.EndRendering();
        RecordTimestamp(slot * QueriesPerSlot + count);
        count += 1;
        slot_pending[slot] = true;
        // Taken after the closing timestamp is recorded, so waiting for this tick covers the
        // slot's earlier timestamps as well.
        slot_close_ticks[slot] = scheduler.CurrentTick();
    }
    // With four slots, the call that closes slot 3 reopens slot 0, which was closed three calls
    // before.
    slot = (slot + 1) % SlotCount;
    // The new slot is the oldest: closed three frames ago.
    CollectSlot(slot);
    const u64 now = clock();
    // The signed difference keeps a clock reading behind last_report from counting as a huge
    // elapsed time. Requiring a collected frame keeps Report from dividing by zero.
    if (static_cast<s64>(now - last_report) > static_cast<s64>(ReportIntervalNs - 1) &&
        frames != 0) {
        Report(now);
    }
}

void GpuProfiler::CollectSlot(u32 s) {
    const u32 count = slot_counts[s];
    // A slot whose closing submission has not happened yet cannot be read without waiting for
    // ever; its timestamps are still to execute in the open command buffer, so its queries are
    // reset in command order behind them.
    bool reset_in_commands = false;
    if (slot_pending[s]) {
        const u64 tick = slot_close_ticks[s];
        // A tick below the current one has been submitted, so the wait can finish.
        if (tick < scheduler.CurrentTick()) {
            scheduler.GetMasterSemaphore().Wait(tick);
            std::array<u64, QueriesPerSlot> results;
            const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetQueryPoolResults(
                device, query_pool, s * QueriesPerSlot, count, count * sizeof(u64), results.data(),
                sizeof(u64), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
            // On failure the frame adds neither time nor a frame count, which keeps the averages
            // consistent; the slot is still emptied below.
            if (result == VK_SUCCESS) {
                const std::vector<u64>& keys = slot_labels[s];
                // `count` includes the closing timestamp, so there are count - 1 intervals and
                // interval i belongs to keys[i]. Readings 1000 and 251000 with a 10 ns period add
                // 2.5 ms.
                for (u32 i = 0; i + 1 < count; ++i) {
                    const f64 ms = static_cast<f64>(results[i + 1] - results[i]) *
                                   timestamp_period / 1'000'000.0;
                    Total& total = totals[keys[i]];
                    total.milliseconds += ms;
                    total.intervals += 1;
                }
                frames += 1;
            }
        } else {
            reset_in_commands = true;
        }
    }
    if (count != 0) {
        if (reset_in_commands) {
            // Vulkan allows vkCmdResetQueryPool only outside a render pass.
            scheduler.EndRendering();
            scheduler.Record(ResetQueriesCommand{query_pool, s * QueriesPerSlot, count});
        } else {
            // Resetting from the CPU needs the GPU to be done with these queries, which the wait
            // above ensures.
            VULKAN_HPP_DEFAULT_DISPATCHER.vkResetQueryPool(device, query_pool, s * QueriesPerSlot,
                                                           count);
        }
    }
    slot_counts[s] = 0;
    slot_labels[s].clear();
    slot_pending[s] = false;
}

void GpuProfiler::Report(u64 now) {
    last_report = now;
    struct Line {
        u64 key;
        f64 milliseconds;
        u64 intervals;
    };
    std::vector<Line> lines;
    lines.reserve(totals.size());
    f64 sum = 0.0;
    for (const auto& [key, total] : totals) {
        lines.push_back(Line{key, total.milliseconds, total.intervals});
        // Sums over all labels, so the headline figure includes those beyond the ReportLines
        // limit.
        sum += total.milliseconds;
    }
    std::sort(lines.begin(), lines.end(),
              [](const Line& a, const Line& b) { return a.milliseconds > b.milliseconds; });
    const f64 frame_count = static_cast<f64>(frames);
    std::printf("GPU profile: %.2f ms/frame over %llu frames, %zu labels\n", sum / frame_count,
                static_cast<unsigned long long>(frames), lines.size());
    const std::size_t shown = std::min(lines.size(), ReportLines);
    for (std::size_t i = 0; i < shown; ++i) {
        const std::string& text = labels[lines[i].key];
        // Both columns are averages per collected frame: 12 ms in 8 intervals over 4 frames prints
        // 3.000 ms/frame and 2.0/frame.
        std::printf("  %6.3f ms/frame %5.1f/frame  %s\n", lines[i].milliseconds / frame_count,
                    static_cast<f64>(lines[i].intervals) / frame_count, text.c_str());
    }
    std::fflush(stdout);
    // Starts the next report from zero. The label texts stay registered, so they need not be made
    // again.
    totals.clear();
    frames = 0;
}

} // namespace Vulkan
