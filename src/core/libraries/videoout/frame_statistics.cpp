/*
 * Turns the flips of the present thread into diagnostics on standard output. Each flip first
 * publishes the shown address and looks at the capture trigger; with statistics enabled it then
 * reads a set of running counter totals. Two snapshots of those totals are kept: the one from the
 * previous flip explains a single slow frame, the one from the previous report covers the whole
 * period. Both kinds of output print differences against their snapshot, so a snapshot may be
 * replaced only after the printing that reads it. Apart from the shared display state, the members
 * are plain and unlocked.
 */
#include "core/libraries/videoout/frame_statistics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace Libraries::VideoOut {

namespace {

constexpr double kStallMs = 40.0;
// Limit per report period, since each report resets the count; a long run of slow frames then
// can't flood the output.
constexpr u32 kMaxStallReports = 10;
constexpr double kReportSeconds = 5.0;
constexpr std::size_t kWaitProfileLines = 16;

double Ms(u64 ns) {
    return static_cast<double>(ns) / 1'000'000.0;
}

// Only the first character of the variable decides: with accepted "1yt", the values "1", "yes" and
// "true" turn the flag on, while "on", an empty value or an unset variable leave it off.
bool EnvironmentFlag(const char* name, std::string_view accepted) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && accepted.find(value[0]) != std::string_view::npos;
}

} // namespace

// Takes the samples by value because it sorts them, which leaves the caller's list in the order
// the frames came. An empty list gives all zeros.
FramePacing SummarisePacing(std::vector<double> samples) {
    FramePacing pacing;
    const std::size_t n = samples.size();
    if (n == 0) {
        return pacing;
    }
    std::sort(samples.begin(), samples.end());
    // For an even count this is the upper of the two middle values: 16, 17, 18 and 40 give 18. The
    // p99 index truncates, so 300 samples read element 297.
    pacing.median = samples[n / 2];
    pacing.p99 = samples[std::min(99 * n / 100, n - 1)];
    double sum = 0.0;
    double squares = 0.0;
    for (const double sample : samples) {
        sum += sample;
        squares += sample * sample;
    }
    const double mean = sum / static_cast<double>(n);
    const double variance = squares / static_cast<double>(n) - mean * mean;
    // Rounding can push the variance of nearly equal samples slightly below zero, and the square
    // root would then be NaN.
    pacing.stddev = std::sqrt(std::max(variance, 0.0));
    for (const double sample : samples) {
        // Strictly longer: with a median of 16 ms, a frame of exactly 24 ms is not counted.
        pacing.over += sample > 1.5 * pacing.median ? 1 : 0;
    }
    return pacing;
}

std::string FormatWaitProfile(std::vector<WaitSite> sites) {
    const auto total = [](const WaitSite& site) { return site.submit_ns + site.wait_ns; };
    // The stable sort keeps sites with equal totals in the order they were given.
    std::stable_sort(sites.begin(), sites.end(),
                     [&](const WaitSite& a, const WaitSite& b) { return total(a) > total(b); });
    std::string out;
    for (std::size_t i = 0; i < std::min(sites.size(), kWaitProfileLines); ++i) {
        const WaitSite& site = sites[i];
        // A skipped site still uses up one of the 16 places, because the loop counts sorted
        // positions and not printed lines.
        if (site.calls == 0) {
            continue;
        }
        const std::size_t slash = site.file.find_last_of("/\\");
        const std::string_view name = slash == std::string::npos
                                          ? std::string_view{site.file}
                                          : std::string_view{site.file}.substr(slash + 1);
        out += fmt::format("Wait profile: {}:{}; {} calls, CPU submit {:.3f} ms, semaphore wait "
                           "{:.3f} ms, max wait {:.3f} ms\n",
                           name, site.line, site.calls, Ms(site.submit_ns), Ms(site.wait_ns),
                           Ms(site.max_wait_ns));
    }
    return out;
}

// Keeps a reference to the clock, which therefore has to outlive this object; the path and the
// hooks are stored as its own copies.
FrameStatistics::FrameStatistics(PresentClock& clock_, bool enabled_, bool perf_diag_,
                                 std::string trigger_path_, u32 vblank_hz_,
                                 FrameStatisticsHooks hooks_)
    : clock{clock_}, enabled{enabled_}, perf_diag{perf_diag_},
      trigger_path{std::move(trigger_path_)}, vblank_hz{vblank_hz_}, hooks{std::move(hooks_)} {}

// The three variables are read on the first call and kept in statics, so a later change to the
// environment has no effect. The clock, the vblank rate and the hooks are taken anew from each
// call.
FrameStatistics FrameStatistics::FromEnvironment(PresentClock& clock, u32 vblank_hz,
                                                 FrameStatisticsHooks hooks) {
    static const bool enabled = EnvironmentFlag("ZQ_FRAME_STATS", "1yt");
    static const bool perf_diag = EnvironmentFlag("ZQ_PERF_DIAG", "1");
    static const std::string trigger = [] {
        const char* path = std::getenv("ZQ_CAPTURE_TRIGGER");
        return std::string{path != nullptr ? path : ""};
    }();
    return FrameStatistics{clock, enabled, perf_diag, trigger, vblank_hz, std::move(hooks)};
}

// The address and the capture trigger are handled even with statistics disabled; only the timing
// and the counter reading depend on the flag.
void FrameStatistics::OnFlip(VAddr address) {
    GetDisplayState().last_flip_address.store(address, std::memory_order_release);
    CheckCaptureTrigger();
    if (enabled) {
        Record();
    }
}

void FrameStatistics::CheckCaptureTrigger() {
    DisplayState& display = GetDisplayState();
    // While a capture is armed or in progress nothing is consumed: a pending request or trigger
    // file stays and is picked up by the first flip that finds the state back at 0.
    if (display.capture_state.load(std::memory_order_acquire) != 0) {
        return;
    }
    // The exchange takes the request, so several requests made before one flip arm a single
    // capture. When it arms, the trigger file is not looked at and remains for later.
    bool arm = display.capture_requested.exchange(0) != 0;
    if (!arm && !trigger_path.empty()) {
        // Only a regular file arms (a symlink is not followed), and only it is removed.
        struct stat info {};
        if (::lstat(trigger_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            ::unlink(trigger_path.c_str());
            arm = true;
        }
    }
    if (arm) {
        std::printf("Frame capture: armed\n");
        std::fflush(stdout);
        // Set last, with release order, so a thread that reads the 1 with acquire also sees what
        // was written before it, including the flip address stored by OnFlip.
        display.capture_state.store(1, std::memory_order_release);
    }
}

void FrameStatistics::Record() {
    const s64 now = clock.Now();
    const FrameCounters counters = hooks.read_counters ? hooks.read_counters() : FrameCounters{};
    if (!started) {
        // The period snapshot stays at zero: the first report takes everything counted since the
        // start, as an exchange of the counters with zero would, the first frame's compiles too.
        started = true;
        period_start = now;
        // Makes the first frame time 0, as there is no earlier flip to measure from.
        last_flip = now;
        frame_snapshot = counters;
    }
    // Nanoseconds to milliseconds: flips 16,700,000 ns apart give 16.7.
    const double dt = static_cast<double>(now - last_flip) / 1'000'000.0;
    worst = std::max(worst, dt);
    samples.push_back(dt);
    last_flip = now;
    if (seen_frame && dt > kStallMs) {
        // PrintStall subtracts frame_snapshot, so it has to run before the snapshot is replaced
        // below.
        if (stalls < kMaxStallReports) {
            PrintStall(dt, counters);
        }
        stalls = std::min(stalls + 1, kMaxStallReports);
    }
    seen_frame = true;
    frame_snapshot = counters;
    // Counted before the report check, so the frame that triggers a report belongs to it and
    // PrintReport never divides by zero frames.
    ++frames;
    const double elapsed = static_cast<double>(now - period_start) / 1'000'000'000.0;
    // Tested only when a flip arrives, so a period can run past 5 seconds, and nothing is printed
    // while no flips come. PrintReport uses the real elapsed time for its rates.
    if (elapsed >= kReportSeconds) {
        PrintReport(now, counters);
    }
}

// Prints what each counter gained since the previous flip. The subtractions are unsigned, so they
// rely on totals that never shrink; a counter that went back would show up as a huge number.
// Fields ending in _us are divided by 1000 to print milliseconds, and the megabytes are decimal.
void FrameStatistics::PrintStall(double dt, const FrameCounters& c) {
    const FrameCounters& p = frame_snapshot;
    std::string out = fmt::format(
        "Stall: {:.1f} ms frame; waits: readback {:.1f} ms, GPU ticks {:.1f} ms, recorder {:.1f} "
        "ms, host copies {:.1f} ms; {} compiles {:.1f} ms; GC {:.1f} ms\n",
        dt, Ms(c.readback_wait_ns - p.readback_wait_ns), Ms(c.gpu_tick_wait_ns - p.gpu_tick_wait_ns),
        Ms(c.recorder_wait_ns - p.recorder_wait_ns), Ms(c.host_copy_wait_ns - p.host_copy_wait_ns),
        c.compiles - p.compiles, Ms(c.compile_ns - p.compile_ns), Ms(c.eviction_ns - p.eviction_ns));
    out += fmt::format("       fault handlers: {} read faults {:.1f} ms, write faults {:.1f} ms\n",
                       c.read_faults - p.read_faults, Ms(c.read_fault_ns - p.read_fault_ns),
                       Ms(c.write_fault_ns - p.write_fault_ns));
    out += fmt::format("       GPU thread on CPU {:.1f} ms; {} images registered, {:.1f} MB image "
                       "uploads, {:.1f} MB buffer uploads\n",
                       Ms(c.cp_cpu_ns - p.cp_cpu_ns), c.images_registered - p.images_registered,
                       static_cast<double>(c.image_upload_bytes - p.image_upload_bytes) / 1e6,
                       static_cast<double>(c.buffer_upload_bytes - p.buffer_upload_bytes) / 1e6);
    out += fmt::format("       {} draws, {} dispatches, {} submissions; GPU thread user {:.1f} ms, "
                       "kernel {:.1f} ms, {} preempted, {} waits\n",
                       c.draws - p.draws, c.dispatches - p.dispatches, c.submissions - p.submissions,
                       static_cast<double>(c.cp_user_us - p.cp_user_us) / 1000.0,
                       static_cast<double>(c.cp_kernel_us - p.cp_kernel_us) / 1000.0,
                       c.cp_preemptions - p.cp_preemptions, c.cp_waits - p.cp_waits);
    out += fmt::format("       ms in: resident {:.1f}, protect {:.1f}, image create {:.1f}, image "
                       "refresh {:.1f}, staging {:.1f}, waiting for host copies {:.1f}\n",
                       Ms(c.resident_ns - p.resident_ns), Ms(c.protect_ns - p.protect_ns),
                       Ms(c.image_create_ns - p.image_create_ns),
                       Ms(c.image_refresh_ns - p.image_refresh_ns), Ms(c.staging_ns - p.staging_ns),
                       Ms(c.host_copy_waiting_ns - p.host_copy_waiting_ns));
    out += fmt::format("       GPU thread page faults {} (process {}), protection faults {}; "
                       "protect calls {} ({} pages), of which write-revoking {} ({} pages)\n",
                       c.cp_page_faults - p.cp_page_faults,
                       c.process_page_faults - p.process_page_faults,
                       c.protection_faults - p.protection_faults, c.protect_calls - p.protect_calls,
                       c.protected_pages - p.protected_pages,
                       c.revoking_protect_calls - p.revoking_protect_calls,
                       c.revoking_protected_pages - p.revoking_protected_pages);
    const u64 copy_thread_ns = c.guest_copy_thread_ns - p.guest_copy_thread_ns;
    // The line is left out when no copy thread time was added, which also keeps the division below
    // from having a zero divisor. Bytes per nanosecond equal GB/s: 3,000,000 bytes in 1,000,000 ns
    // print as 3.00.
    if (copy_thread_ns != 0) {
        const u64 bytes = c.guest_copy_bytes - p.guest_copy_bytes;
        out += fmt::format(
            "       guest copies {:.1f} MB in {:.1f} thread-ms, {:.1f} ms on CPU (kernel {:.1f} ms, "
            "{} page faults in large copies) ({:.2f} GB/s per thread)\n",
            static_cast<double>(bytes) / 1e6, Ms(copy_thread_ns),
            Ms(c.guest_copy_cpu_ns - p.guest_copy_cpu_ns),
            static_cast<double>(c.guest_copy_kernel_us - p.guest_copy_kernel_us) / 1000.0,
            c.guest_copy_page_faults - p.guest_copy_page_faults,
            static_cast<double>(bytes) / static_cast<double>(copy_thread_ns));
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

// Sums up the period since the last report and then starts a new one. Record is its caller and
// guarantees at least one frame and 5 elapsed seconds, so the divisions by f and elapsed need no
// check; only the draw count can be zero.
void FrameStatistics::PrintReport(s64 now, const FrameCounters& c) {
    const FrameCounters& p = period_snapshot;
    const double elapsed = static_cast<double>(now - period_start) / 1'000'000'000.0;
    const double f = static_cast<double>(frames);
    const u64 draws = c.draws - p.draws;
    const double cp_us = static_cast<double>((c.cp_user_us - p.cp_user_us) +
                                             (c.cp_kernel_us - p.cp_kernel_us));
    // Share of wall time: elapsed seconds times 1e9 ns, divided by 100. Over 5 s, 1,000,000,000 ns
    // of waiting gives 1e9 / 5e7 = 20%.
    const auto percent = [&](u64 ns) { return static_cast<double>(ns) / (elapsed * 10'000'000.0); };
    std::string out = fmt::format(
        "Frame stats: {:.1f} FPS, worst frame {:.1f} ms (vblank {} Hz); {} shader/pipeline "
        "compiles, {:.1f} ms; async: capture {:.1f} ms, workers {:.1f} ms, sync wait {:.1f} ms, "
        "snapshots {:.1f} ms, GPU capture wait {:.1f} ms, {} pending draws; {} recorder syncs; "
        "{:.0f} write faults/s; GPU thread {:.2f} us/draw, {:.0f} draws/frame, idle {:.1f}%; "
        "blocked: recorder {:.1f}%, host copies {:.1f}% ({:.0f}/frame), copy threads {:.1f}%, GPU "
        "ticks {:.1f}%; reduced-size draws {:.0f}/frame of {:.0f} in the scene\n",
        f / elapsed, worst, vblank_hz, c.compiles - p.compiles, Ms(c.compile_ns - p.compile_ns),
        Ms(c.async_capture_ns - p.async_capture_ns), Ms(c.async_worker_ns - p.async_worker_ns),
        Ms(c.async_sync_wait_ns - p.async_sync_wait_ns),
        Ms(c.async_snapshot_ns - p.async_snapshot_ns),
        Ms(c.async_gpu_capture_wait_ns - p.async_gpu_capture_wait_ns),
        c.pending_draws - p.pending_draws, c.recorder_syncs - p.recorder_syncs,
        static_cast<double>(c.write_faults - p.write_faults) / elapsed,
        draws == 0 ? 0.0 : cp_us / static_cast<double>(draws), static_cast<double>(draws) / f,
        percent(c.cp_idle_ns - p.cp_idle_ns), percent(c.recorder_wait_ns - p.recorder_wait_ns),
        percent(c.host_copy_wait_ns - p.host_copy_wait_ns),
        static_cast<double>(c.host_copy_waits - p.host_copy_waits) / f,
        percent(c.copy_thread_ns - p.copy_thread_ns),
        percent(c.gpu_tick_wait_ns - p.gpu_tick_wait_ns),
        static_cast<double>(c.reduced_size_draws - p.reduced_size_draws) / f,
        static_cast<double>(c.scene_draws - p.scene_draws) / f);
    if (hooks.read_compiler_stats) {
        // Reading resets some of the compiler's totals, so calling this hook anywhere else would
        // take time out of the next report.
        if (const std::optional<CompilerStats> compiler = hooks.read_compiler_stats()) {
            out += fmt::format("Compiler stats: capture queue {}, compile queue {}; queue waits: "
                               "capture {:.1f} ms, compile {:.1f} ms; pools retained {}, reused "
                               "{}\n",
                               compiler->capture_queue, compiler->compile_queue,
                               Ms(compiler->capture_wait_ns), Ms(compiler->compile_wait_ns),
                               compiler->pools_retained, compiler->pools_reused);
        }
    }
    // Taking the profile clears it, so it is taken only when it will be printed.
    if (perf_diag && hooks.take_wait_profile) {
        out += FormatWaitProfile(hooks.take_wait_profile());
    }
    // With fewer than three frame times a median and a spread would say little, so the line is
    // omitted.
    if (samples.size() > 2) {
        const FramePacing pacing = SummarisePacing(samples);
        out += fmt::format("Frame pacing: median {:.2f} ms, stddev {:.2f} ms, p99 {:.2f} ms, {} "
                           "frames over 1.5x median\n",
                           pacing.median, pacing.stddev, pacing.p99, pacing.over);
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    // last_flip and frame_snapshot are left alone, so the first frame of the new period is still
    // measured from this flip.
    samples.clear();
    frames = 0;
    worst = 0.0;
    period_start = now;
    stalls = 0;
    // Must follow all the formatting above, because p refers to this member.
    period_snapshot = c;
}

} // namespace Libraries::VideoOut
