// A start as the user feels it: zqport runs the demo title in a child process while the demo meets
// new pipelines over its run (DEMO_NEW_PIPELINES: from frame 20 on, a new pixel shader and so a
// new pipeline every 6 frames), and the demo reports when it saw each frame's flip
// (DEMO_FLIP_TIMES). VSync is off and the vertical blank comes every millisecond (ZQ_VBLANK_HZ),
// so each frame takes as long as its work to within a millisecond (a faster one would keep the
// pacing thread busy on a core that the start's own work needs). Three figures a run:
//  - the worst frame: the longest time between two flips after the 10th (the start before it,
//    where the presenter's and the first frame's work lands, is the next figure's);
//  - the time from the process's start to the 10th flip;
//  - what meeting a new pipeline costs: for each frame that meets one, its time and the next
//    frame's (the driver's part of the work can land in the next one) less twice the run's
//    median frame, the median of these over the run.
//
// Starts, each in a fresh user directory (a fresh pipeline cache):
//  - cold: our cache empty, Mesa's shader cache disabled (MESA_SHADER_CACHE_DISABLE=true);
//  - warm: our cache as a cold start of the same run left it, Mesa's disabled: the background
//    warm-up (the default start) rebuilds the recorded pipelines while the demo runs;
//  - warm, foreground: the same with ZQ_BACKGROUND_WARMUP=0: every recorded pipeline is built
//    before the first frame;
//  - Mesa's cache alone: a private Mesa cache filled by a first run, our cache emptied;
//  - both caches warm.
// Ours is the warm start, the reference the cold one: the goal is a worst frame of at most 0.3
// of the cold start's. Each repetition is one start (with its priming run before it).
//
// zqport needs a window, so this runs on an X display, e.g. under Xvfb:
//     xvfb-run -a -s "-screen 0 1920x1080x24" zq_bench_warm_up [ZQPORT DEMO_BOOT_FILE]
// The paths default to the build tree's zqport and demo boot file.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "support/median_reporter.h"

#include "common/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRepetitions = 3;
constexpr int kNewPipelines = 16;
constexpr int kTimeoutSeconds = 300;
constexpr std::size_t kTenthFrame = 9;
// When the demo meets its new pipelines (frame.h).
constexpr std::size_t kFirstNewPipelineFrame = 20;
constexpr std::size_t kNewPipelineEvery = 6;
constexpr std::string_view kFlipPrefix = "demo: flip ";

std::string g_zqport = ZQ_BENCH_ZQPORT;
std::string g_boot = ZQ_BENCH_DEMO_BOOT;

/// What one start showed.
struct StartFigures {
    double worst_frame_ms = 0;
    double tenth_frame_ms = 0;
    double new_pipeline_ms = 0;
    std::string warm_up_line; ///< zqport's last warm-up line, when it printed one
};

enum class MesaCache { Off, Private };

/// The child's environment: ours without what would change the run (frame dumps, validation,
/// logs, Mesa's cache switches, our warm-up switches), then `own`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& own) {
    constexpr std::array<std::string_view, 11> kLeftOut{"ZQ_FRAME_DUMP_TRIGGER=",
                                                        "ZQ_VK_VALIDATION=",
                                                        "ZQ_FPS_LOG=",
                                                        "ZQ_FRAME_STATS=",
                                                        "ZQ_DUMP_SHADERS=",
                                                        "ZQ_BACKGROUND_WARMUP=",
                                                        "ZQ_PARALLEL_WARMUP=",
                                                        "ZQ_PIPELINE_CACHE=",
                                                        "MESA_SHADER_CACHE_DISABLE=",
                                                        "MESA_SHADER_CACHE_DIR=",
                                                        "MESA_DISK_CACHE_SINGLE_FILE="};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        const bool drop = std::any_of(kLeftOut.begin(), kLeftOut.end(), [&](std::string_view name) {
            return text.starts_with(name);
        });
        if (!drop) {
            environment.emplace_back(text);
        }
    }
    environment.insert(environment.end(), own.begin(), own.end());
    return environment;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// The flip times the demo printed, by frame (0 where a frame's line is missing).
std::vector<long long> FlipTimes(const std::string& output) {
    std::vector<long long> flips;
    std::istringstream lines{output};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(kFlipPrefix)) {
            continue;
        }
        unsigned frame = 0;
        long long ns = 0;
        if (std::sscanf(line.c_str() + kFlipPrefix.size(), "%u at %lld", &frame, &ns) == 2) {
            flips.resize(std::max<std::size_t>(flips.size(), frame + 1));
            flips[frame] = ns;
        }
    }
    return flips;
}

/// Runs zqport on the demo in `root` (its user directory and settings there) with `extra` in its
/// environment; the start's figures, or nothing when it did not end as the demo does.
std::optional<StartFigures> RunStart(const fs::path& root, MesaCache mesa,
                                     const std::vector<std::string>& extra) {
    const fs::path user = root / "user";
    const fs::path config = root / "zq.ini";
    fs::create_directories(user); // the GPU layer takes its user directory only if it exists
    std::ofstream{config} << "display_mode=windowed\nwindow_size=720p\nvsync=0\nfsr1=0\nrcas=0\n"
                             "async_shaders=0\n";
    std::vector<std::string> own{
        "HOME=" + root.string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "ZQ_CONFIG=" + config.string(),
        "ZQ_GPU_USER_DIR=" + user.string(),
        "ZQ_VBLANK_HZ=1000",
        "DEMO_NEW_PIPELINES=" + std::to_string(kNewPipelines),
        "DEMO_FLIP_TIMES=1",
        mesa == MesaCache::Off ? std::string{"MESA_SHADER_CACHE_DISABLE=true"}
                               : "MESA_SHADER_CACHE_DIR=" + (root / "mesa").string(),
    };
    own.insert(own.end(), extra.begin(), extra.end());
    std::vector<std::string> environment = ChildEnvironment(own);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::array<std::string, 6> args{g_zqport,      g_boot,      "--user",
                                    user.string(), "--timeout", std::to_string(kTimeoutSeconds)};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) {
        return std::nullopt;
    }
    // The demo's flip times are read from the same monotonic clock.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    std::string output;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof(chunk))) > 0;) {
        output.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    const std::vector<long long> flips = FlipTimes(output);
    const bool complete = !flips.empty() && std::find(flips.begin(), flips.end(), 0) == flips.end();
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !complete ||
        flips.size() <= kTenthFrame) {
        std::fprintf(stderr, "zqport did not run the demo through (status %d):\n%s\n", status,
                     output.c_str());
        return std::nullopt;
    }
    StartFigures figures;
    const long long start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    figures.tenth_frame_ms = static_cast<double>(flips[kTenthFrame] - start_ns) / 1e6;
    std::vector<double> frames(flips.size(), 0.0); // frames[k]: from flip k - 1 to flip k
    for (std::size_t frame = 1; frame < flips.size(); ++frame) {
        frames[frame] = static_cast<double>(flips[frame] - flips[frame - 1]) / 1e6;
        if (frame > kTenthFrame) {
            figures.worst_frame_ms = std::max(figures.worst_frame_ms, frames[frame]);
        }
    }
    const double median = Median({frames.begin() + 1, frames.end()});
    std::vector<double> meetings;
    for (std::size_t frame = kFirstNewPipelineFrame, met = 0;
         met < kNewPipelines && frame + 1 < frames.size(); frame += kNewPipelineEvery, ++met) {
        meetings.push_back(frames[frame] + frames[frame + 1] - 2 * median);
    }
    figures.new_pipeline_ms = Median(std::move(meetings));
    // The last warm-up line: the summary once the warm-up has finished.
    const std::size_t warm_up = output.rfind("Pipeline warm-up: ");
    if (warm_up != std::string::npos) {
        figures.warm_up_line = output.substr(warm_up, output.find('\n', warm_up) - warm_up);
    }
    return figures;
}

enum class Start { Cold, Warm, WarmForeground, MesaOnly, Both };

void MeasureStart(benchmark::State& state, Start start) {
    for (auto _ : state) {
        const TestSupport::TempDir root;
        if (root.Path().empty()) {
            state.SkipWithError("no temporary directory");
            break;
        }
        const MesaCache mesa =
            start == Start::MesaOnly || start == Start::Both ? MesaCache::Private : MesaCache::Off;
        if (start != Start::Cold && !RunStart(root.Path(), mesa, {})) {
            state.SkipWithError("the priming start failed");
            break;
        }
        if (start == Start::MesaOnly) {
            fs::remove_all(fs::path{root.Path()} / "user"); // our records go, Mesa's cache stays
        }
        std::vector<std::string> extra;
        if (start == Start::WarmForeground) {
            extra.emplace_back("ZQ_BACKGROUND_WARMUP=0");
        }
        const std::optional<StartFigures> figures = RunStart(root.Path(), mesa, extra);
        if (!figures) {
            state.SkipWithError("the measured start failed");
            break;
        }
        state.SetIterationTime(figures->worst_frame_ms / 1e3);
        state.counters["tenth_frame_ms"] = figures->tenth_frame_ms;
        state.counters["new_pipeline_ms"] = figures->new_pipeline_ms;
        if (!figures->warm_up_line.empty()) {
            state.SetLabel(figures->warm_up_line);
        }
    }
}

void BM_ColdStart(benchmark::State& state) {
    MeasureStart(state, Start::Cold);
}
void BM_WarmStart(benchmark::State& state) {
    MeasureStart(state, Start::Warm);
}
void BM_WarmStartForeground(benchmark::State& state) {
    MeasureStart(state, Start::WarmForeground);
}
void BM_MesaCacheOnlyStart(benchmark::State& state) {
    MeasureStart(state, Start::MesaOnly);
}
void BM_BothCachesStart(benchmark::State& state) {
    MeasureStart(state, Start::Both);
}

#define ZQ_START_BENCHMARK(name)                                                                   \
    BENCHMARK(name)                                                                                \
        ->UseManualTime()                                                                          \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->Iterations(1)                                                                            \
        ->Repetitions(kRepetitions)                                                                \
        ->ReportAggregatesOnly(false)
ZQ_START_BENCHMARK(BM_ColdStart);
ZQ_START_BENCHMARK(BM_WarmStart);
ZQ_START_BENCHMARK(BM_WarmStartForeground);
ZQ_START_BENCHMARK(BM_MesaCacheOnlyStart);
ZQ_START_BENCHMARK(BM_BothCachesStart);

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && argv[argc - 2][0] != '-' && argv[argc - 1][0] != '-') {
        g_zqport = argv[argc - 2];
        g_boot = argv[argc - 1];
        argc -= 2;
    }
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter, "worst frame, warm (our cache, Mesa's off) against cold",
                             "BM_WarmStart", "BM_ColdStart", 0.3);
        Bench::PrintTimePair(reporter, "worst frame, warm with the foreground warm-up against cold",
                             "BM_WarmStartForeground", "BM_ColdStart", 0.3);
        Bench::PrintTimePair(reporter, "worst frame, Mesa's cache alone against cold",
                             "BM_MesaCacheOnlyStart", "BM_ColdStart", 0);
        Bench::PrintTimePair(reporter, "worst frame, both caches against cold",
                             "BM_BothCachesStart", "BM_ColdStart", 0);
        for (const char* counter : {"tenth_frame_ms", "new_pipeline_ms"}) {
            const char* what = counter == std::string_view{"tenth_frame_ms"}
                                   ? "time to the 10th frame"
                                   : "cost of meeting a new pipeline";
            const auto figure = [&](const char* name) { return reporter.Counter(name, counter); };
            const std::optional<double> cold = figure("BM_ColdStart");
            for (const auto& [name, start] :
                 {std::pair{"BM_WarmStart", "warm (our cache, Mesa's off)"},
                  std::pair{"BM_WarmStartForeground", "warm, foreground warm-up"},
                  std::pair{"BM_MesaCacheOnlyStart", "Mesa's cache alone"},
                  std::pair{"BM_BothCachesStart", "both caches"}}) {
                const std::string line = std::string{what} + ", " + start + " against cold";
                Bench::PrintComparison(line.c_str(), figure(name), "cold", cold, "ms");
            }
        }
    });
}
