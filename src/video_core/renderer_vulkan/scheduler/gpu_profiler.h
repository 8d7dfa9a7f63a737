#pragma once

// Vulkan::GpuProfiler: optional GPU timestamps, for performance work on the renderer. Recording
// code writes a timestamp tagged with a 64-bit label key whenever it starts a piece of work of
// interest (a render pass, an image operation, a dispatch, the gap between submissions); the GPU
// time up to the next timestamp is charged to that label. Once per guest frame BeginFrame closes
// the frame, collects the frame closed three frames earlier, and at most every five seconds the
// totals are printed to standard output, largest first.
//
// At most one profiler exists, reached through GetGpuProfiler (null while profiling is off). It
// has no lock: every call below is made by the thread that records on its scheduler, in
// recording order. Recorded timestamp commands capture only the pool and the query, so the record
// thread never touches the profiler.

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/scheduler/render_state.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;
class GpuProfiler;

/// What a label needs of an image: its Vulkan format and its extent.
struct ProfiledImage {
    s32 format; ///< VkFormat value.
    u32 width;
    u32 height;
};

/// The rasterizer's render targets and the texture cache's image table, as the render-pass label
/// reads them.
class ProfiledRenderTargets {
public:
    /// An image id naming no image.
    static constexpr u32 NoImage = ~u32{0};

    virtual ~ProfiledRenderTargets() = default;
    /// Image id bound to colour target `index` (0-7), or NoImage.
    virtual u32 ColorTargetImage(u32 index) const = 0;
    /// Image id bound to the depth target, or NoImage.
    virtual u32 DepthTargetImage() const = 0;
    /// The image of an id (never NoImage), touched in the texture cache as the pass uses it.
    virtual ProfiledImage TouchImage(u32 image_id) = 0;
};

/// Program hashes of a pass's pipeline; 0 for an absent stage.
struct ProfiledPrograms {
    u64 vertex_hash = 0;
    u64 pixel_hash = 0; ///< The compute stage's for a compute pipeline.
};

/// Label keys of the fixed labels, with their texts.
namespace ProfilerLabels {
inline constexpr u64 GpuIdleKey = 0x5B317;
inline constexpr const char* GpuIdleText = "(between submissions: GPU idle)";
} // namespace ProfilerLabels

/// A profiler scope around one image operation. Opened by GpuProfiler::BeginImageScope; closing
/// it (Close, or its destruction) writes a timestamp under the label that was current when it
/// was opened, so the work after the operation is charged to the enclosing label again.
class ImageProfileScope {
public:
    ImageProfileScope() = default;
    ~ImageProfileScope() { Close(); }
    ImageProfileScope(const ImageProfileScope&) = delete;
    ImageProfileScope& operator=(const ImageProfileScope&) = delete;

    /// Nothing when the scope is inert or already closed.
    void Close();
    bool IsInert() const { return profiler == nullptr; }

private:
    friend class GpuProfiler;
    GpuProfiler* profiler = nullptr;
    u64 resume_label = 0;
};

class GpuProfiler {
public:
    static constexpr u32 SlotCount = 4;
    static constexpr u32 QueriesPerSlot = 4096;
    /// Labelled timestamps a frame may hold; the slot's last query is the closing timestamp's.
    static constexpr u32 MaxLabelledTimestamps = QueriesPerSlot - 1;
    static constexpr u64 ReportIntervalNs = 5'000'000'000;
    static constexpr std::size_t ReportLines = 30;

    using Clock = u64 (*)();

    /// Creates the query pool (a failure stops the process), reads the timestamp period and
    /// prints the start line. `clock` gives monotonic nanoseconds for the report interval.
    GpuProfiler(const Instance& instance, Scheduler& scheduler, Clock clock = nullptr);
    ~GpuProfiler();
    GpuProfiler(const GpuProfiler&) = delete;
    GpuProfiler& operator=(const GpuProfiler&) = delete;

    /// Records one timestamp tagged with `key` (ending an open render pass first); nothing when
    /// the frame already holds MaxLabelledTimestamps.
    void WriteTimestamp(u64 key);

    /// The label protocol: registers `text` (made by `make_text` on first use of the key), then
    /// writes the timestamp.
    template <typename MakeText>
    void Mark(u64 key, MakeText&& make_text) {
        if (!labels.contains(key)) {
            labels.emplace(key, make_text());
        }
        WriteTimestamp(key);
    }

    /// Labels the pass about to begin with `state`, unless a byte-equal pass is already open.
    void MarkRenderPass(ProfiledRenderTargets& targets, const ProfiledPrograms& programs,
                        const RenderState& state);

    /// Opens `scope` around one image operation recorded on `scheduler`. Inert when there is no
    /// profiler or it belongs to another scheduler. `text` is a constant text whose address,
    /// not content, enters the label key.
    static void BeginImageScope(ImageProfileScope& scope, Scheduler& scheduler, const char* text,
                                const ProfiledImage& image);

    /// Called once per guest frame at the flip point, in order with the recorded draws: closes
    /// the frame, collects the frame closed three frames earlier (when its work was submitted)
    /// and prints the report when it is due.
    void BeginFrame();

    /// The label key of an image scope.
    static u64 ImageScopeKey(u64 text_address, const ProfiledImage& image);
    static std::string FormatImageLabel(std::string_view text, const ProfiledImage& image);
    /// "pass WxH [colour list] depth D vs V ps P".
    static std::string FormatPassLabel(const RenderState& state,
                                       const std::array<const ProfiledImage*, 8>& colors,
                                       const ProfiledImage* depth,
                                       const ProfiledPrograms& programs);
    /// A Vulkan format's Vulkan-Hpp name ("R8G8B8A8Unorm"; "invalid ( 1d )" without one).
    static std::string FormatName(s32 format);

    bool BelongsTo(const Scheduler& other) const { return &scheduler == &other; }
    u32 CurrentSlot() const { return slot; }
    u32 SlotTimestampCount(u32 s) const { return slot_counts[s]; }
    /// The label keys of slot `s`'s timestamps, in query order.
    const std::vector<u64>& SlotLabels(u32 s) const { return slot_labels[s]; }
    u64 LastLabel() const { return last_label; }
    /// Frames collected since the last report.
    u64 CollectedFrames() const { return frames; }
    /// The text registered for `key`, or null.
    const std::string* LabelText(u64 key) const;
    /// The milliseconds and intervals collected for `key` since the last report ({0, 0} without).
    std::pair<f64, u64> LabelTotal(u64 key) const;
    double TimestampPeriod() const { return timestamp_period; }
    VkQueryPool QueryPool() const { return query_pool; }

private:
    struct Total {
        f64 milliseconds = 0.0;
        u64 intervals = 0;
    };

    void RecordTimestamp(u32 query);
    /// Reads a pending slot's results into the totals, or drops them when its frame's work was
    /// never submitted; then empties the slot.
    void CollectSlot(u32 s);
    void Report(u64 now);

    vk::Device device;
    Scheduler& scheduler;
    Clock clock;
    VkQueryPool query_pool = VK_NULL_HANDLE;
    f64 timestamp_period = 1.0;
    u32 slot = 0;
    std::array<std::vector<u64>, SlotCount> slot_labels;
    std::array<u32, SlotCount> slot_counts{};
    std::array<bool, SlotCount> slot_pending{};
    /// Tick of the submission that carries each pending slot's closing timestamp.
    std::array<u64, SlotCount> slot_close_ticks{};
    std::unordered_map<u64, std::string> labels;
    std::unordered_map<u64, Total> totals;
    u64 frames = 0;
    u64 last_label = 0;
    u64 last_report = 0;
};

/// The process's profiler, or null while profiling is off. Any thread may read it.
GpuProfiler* GetGpuProfiler();

/// The process's profiler when it records on `scheduler`, else null.
GpuProfiler* GetGpuProfilerOf(const Scheduler& scheduler);

/// Creates the process's profiler for `instance` and `scheduler` when ZQ_GPU_PROFILE begins with
/// '1' and none exists yet; returns the process's profiler (null when profiling is off). Called
/// by the rasterizer's constructor. The profiler is never destroyed.
GpuProfiler* CreateGpuProfilerFromEnvironment(const Instance& instance, Scheduler& scheduler);

/// Installs `profiler` as the process's profiler and returns the previous one. Lets tests install
/// and remove their own profilers; the renderer never replaces the one it created.
GpuProfiler* ExchangeGpuProfiler(GpuProfiler* profiler);

} // namespace Vulkan
