/*
 * Measures the time between presented frames and formats it, together with the machine figures, as
 * the overlay's text. UpdateFrameTime feeds the frame timer, which publishes its results through
 * atomics. SetStatsSource stores the device name; DrawPerfOverlay starts the sampler with it once
 * a machine item is chosen, then formats a copy of the latest sample. ShutdownStats stops the
 * sampler and forgets the name.
 */
#include "ui/perf_overlay.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/thread.h"

namespace Ui {

namespace {

// Bits 3 to 6, the ones BuildOverlayText tests as 8, 16, 32 and 64; the two have to change
// together.
constexpr u32 MachineItems = 0b1111000; // GPU, CPU, RAM, VRAM

// Each piece is at most 159 bytes, as a fixed 160-byte buffer would hold.
std::string Piece(std::string text) {
    if (text.size() > 159) {
        text.resize(159);
    }
    return text;
}

// A negative figure means unknown: without a used amount the piece reads "RAM n/a", without a
// total "RAM 7.5 GB", and with both "RAM 7.5 / 16.0 GB".
std::string MemoryPiece(const char* label, double used, double total) {
    if (used < 0.0) {
        return fmt::format("{} n/a", label);
    }
    if (total < 0.0) {
        return fmt::format("{} {:.1f} GB", label, used);
    }
    return fmt::format("{} {:.1f} / {:.1f} GB", label, used, total);
}

struct StatsSourceState {
    std::mutex mutex;
    // Empty until SetStatsSource is called, and again after ShutdownStats; while it is empty
    // DrawPerfOverlay does not start the sampler.
    std::optional<std::string> device_name;
};

StatsSourceState& StatsSource() {
    static StatsSourceState state;
    return state;
}

} // namespace

void FrameTimer::Update(s64 now_ns) {
    // On the first call previous_ns is 0, so the interval is the clock's whole value; the range
    // test below keeps it out of the average when it is a second or more.
    const float interval = static_cast<float>(now_ns - previous_ns) / 1'000'000.0f;
    previous_ns = now_ns;
    last_frame_ms.store(interval, std::memory_order_relaxed);
    if (interval > 0.0f && interval < 1000.0f) {
        const float average = frame_time_avg_ms.load(std::memory_order_relaxed);
        // An average of 0 means there is none yet, and the first interval is taken as it is. After
        // that each frame counts for 5%: an average of 16 ms and a frame of 36 ms give 17 ms.
        frame_time_avg_ms.store(average == 0.0f ? interval : interval * 0.05f + average * 0.95f,
                                std::memory_order_relaxed);
    }
    if (!log_decided) {
        log_decided = true;
        const char* value = std::getenv("ZQ_FPS_LOG");
        // The variable is read once per timer. Unset, empty or starting with "0" leaves the log
        // off.
        log_enabled = value != nullptr && value[0] != '\0' && value[0] != '0';
    }
    if (!log_enabled) {
        return;
    }
    if (!log_started) {
        log_started = true;
        log_start_ns = now_ns;
    }
    ++log_frames;
    const float elapsed = static_cast<float>(now_ns - log_start_ns) / 1'000'000'000.0f;
    // Sixty frames in exactly one second print "60.0 (16.67 ms)"; then the count starts again from
    // this frame.
    if (elapsed >= 1.0f) {
        std::fprintf(stderr, "[fps] %.1f (%.2f ms)\n", static_cast<double>(log_frames / elapsed),
                     static_cast<double>(1000.0f * elapsed / static_cast<float>(log_frames)));
        log_start_ns = now_ns;
        log_frames = 0;
    }
}

void StatsSampler::Start(std::string device_name) {
    std::scoped_lock lock{control_mutex};
    // A running sampler keeps its first device name; a new name takes effect only after Stop.
    if (thread.joinable()) {
        return;
    }
    thread = std::jthread{
        [this, name = std::move(device_name)](std::stop_token stop) { Run(stop, name); }};
}

void StatsSampler::Stop() {
    std::scoped_lock lock{control_mutex};
    if (!thread.joinable()) {
        return;
    }
    thread.request_stop();
    wake.notify_all();
    // control_mutex stays locked during the join. That cannot block the sampler, because Run takes
    // only stats_mutex.
    thread.join();
    thread = {};
}

bool StatsSampler::Running() {
    std::scoped_lock lock{control_mutex};
    return thread.joinable();
}

PerfStats StatsSampler::Snapshot() {
    std::scoped_lock lock{stats_mutex};
    return stats;
}

void StatsSampler::Run(std::stop_token stop, std::string device_name) {
    Common::SetCurrentThreadName("zq:OverlayStats");
    // The lock is held except while wait_for sleeps, which is when Snapshot gets its turn.
    std::unique_lock lock{stats_mutex};
    while (!stop.stop_requested()) {
        // This system measures no loads or memory figures: they are published as unknown, and
        // the device name is the one known figure.
        PerfStats sample;
        sample.gpu_name = device_name;
        stats = std::move(sample);
        // The predicate is false at all times, so only the timeout or a stop request ends the
        // wait; a stop does not have to sit out the 500 ms.
        wake.wait_for(lock, stop, std::chrono::milliseconds{500}, [] { return false; });
    }
}

std::string BuildOverlayText(const Settings& settings, const PerfStats& stats, float average_ms) {
    const u32 items = settings.overlay_items.load();
    const std::string_view separator = settings.overlay_layout.load() == 1 ? "\n" : "   ";
    // An average of 20 ms gives 50 FPS; before the first average the result is 0.
    const float fps = average_ms > 0.0f ? 1000.0f / average_ms : 0.0f;
    std::string resolution = stats.resolution_text;
    // A known game image size takes precedence over the resolution text in the figures.
    if (const s32 width = settings.game_image_width.load(); width > 0) {
        resolution = fmt::format("{}x{}", width, settings.game_image_height.load());
    }
    std::string text;
    const auto add = [&](std::string piece) {
        if (!text.empty()) {
            text += separator;
        }
        text += Piece(std::move(piece));
    };
    if ((items & 1u) != 0) {
        add(fmt::format("{:.0f} FPS", fps));
    }
    if ((items & 2u) != 0) {
        add(fmt::format("{:.1f} ms", average_ms));
    }
    if ((items & 4u) != 0) {
        add(resolution.empty() ? std::string{"n/a"} : resolution);
    }
    if ((items & 8u) != 0) {
        // The conditional yields a temporary string, which the reference keeps alive to the end of
        // this block.
        const std::string& label = stats.gpu_name.empty() ? std::string{"GPU"} : stats.gpu_name;
        add(stats.gpu_load < 0.0f ? fmt::format("{} n/a", label)
                                  : fmt::format("{} {:.0f}%", label, stats.gpu_load));
    }
    if ((items & 16u) != 0) {
        add(stats.cpu_load < 0.0f ? std::string{"CPU n/a"}
                                  : fmt::format("CPU {:.0f}%", stats.cpu_load));
    }
    if ((items & 32u) != 0) {
        add(MemoryPiece("RAM", stats.ram_used_gb, stats.ram_total_gb));
    }
    if ((items & 64u) != 0) {
        add(MemoryPiece("VRAM", stats.vram_used_gb, stats.vram_total_gb));
    }
    return text;
}

FrameTimer& GetFrameTimer() {
    static FrameTimer timer;
    return timer;
}

StatsSampler& GetStatsSampler() {
    static StatsSampler sampler;
    return sampler;
}

void UpdateFrameTime() {
    GetFrameTimer().Update(static_cast<s64>(MonotonicNs()));
}

void SetStatsSource(std::string device_name) {
    std::scoped_lock lock{StatsSource().mutex};
    StatsSource().device_name = std::move(device_name);
}

void ShutdownStats() {
    // Stop comes before the source lock is taken, so the two locks are not nested here;
    // DrawPerfOverlay does nest them, source first.
    GetStatsSampler().Stop();
    std::scoped_lock lock{StatsSource().mutex};
    StatsSource().device_name.reset();
}

std::string DrawPerfOverlay() {
    const Settings& settings = GetSettings();
    if ((settings.overlay_items.load() & MachineItems) != 0) {
        std::scoped_lock lock{StatsSource().mutex};
        if (StatsSource().device_name) {
            // Reached on each draw with a machine item chosen; Start returns at once when the
            // thread is already running.
            GetStatsSampler().Start(*StatsSource().device_name);
        }
    }
    return BuildOverlayText(settings, GetStatsSampler().Snapshot(), GetFrameTimer().AverageMs());
}

} // namespace Ui
