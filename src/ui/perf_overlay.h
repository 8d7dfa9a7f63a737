#pragma once

// The performance overlay: the frame interval measured at every presented frame, the machine
// figures refreshed by a sampler thread, and the overlay's text built from the items the user
// chose.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/types.h"
#include "common/ui_state.h"

namespace Ui {

/// The machine figures the overlay can show; negative or empty means unknown.
struct PerfStats {
    std::string resolution_text;
    std::string gpu_name;
    float gpu_load = -1.0f;
    float cpu_load = -1.0f;
    double ram_used_gb = -1.0;
    double ram_total_gb = -1.0;
    double vram_used_gb = -1.0;
    double vram_total_gb = -1.0;
};

/// The frame interval and its moving average, with the optional once-a-second "[fps]" log.
class FrameTimer {
public:
    /// One presented frame at `now_ns` (monotonic). Presenting thread only.
    void Update(s64 now_ns);

    float LastFrameMs() const { return last_frame_ms.load(std::memory_order_relaxed); }
    float AverageMs() const { return frame_time_avg_ms.load(std::memory_order_relaxed); }

private:
    std::atomic<float> last_frame_ms{0.0f};
    std::atomic<float> frame_time_avg_ms{0.0f};
    s64 previous_ns = 0;
    bool log_decided = false;
    bool log_enabled = false;
    bool log_started = false;
    s64 log_start_ns = 0;
    u32 log_frames = 0;
};

/// Publishes the machine figures every 500 ms on its own thread until stopped. The device name is
/// copied once, when the sampler starts.
class StatsSampler {
public:
    StatsSampler() = default;
    ~StatsSampler() { Stop(); }
    StatsSampler(const StatsSampler&) = delete;
    StatsSampler& operator=(const StatsSampler&) = delete;

    /// Starts the thread unless it runs already. Any thread.
    void Start(std::string device_name);
    /// Stops and joins the thread; it can be started again. Any thread but the sampler's.
    void Stop();
    bool Running();

    /// A copy of the latest figures.
    PerfStats Snapshot();

private:
    void Run(std::stop_token stop, std::string device_name);

    std::mutex control_mutex;
    std::jthread thread;
    std::mutex stats_mutex;
    std::condition_variable_any wake;
    PerfStats stats;
};

/// The overlay text for the settings' items and figures, with `average_ms` as the frame time;
/// empty when no item is chosen.
std::string BuildOverlayText(const Settings& settings, const PerfStats& stats, float average_ms);

/// The process's frame timer and sampler.
FrameTimer& GetFrameTimer();
StatsSampler& GetStatsSampler();

/// Measures one presented frame on the monotonic clock. Presenting thread.
void UpdateFrameTime();

/// Names the GPU the sampler describes (the overlay set-up does, once the device exists).
void SetStatsSource(std::string device_name);
/// Stops the sampler and forgets the GPU; part of the overlay's shutdown, before the device goes.
void ShutdownStats();

/// The overlay text for the current settings: starts the sampler when a machine item is chosen
/// and the GPU is known. UI thread, under the UI mutex.
std::string DrawPerfOverlay();

} // namespace Ui
