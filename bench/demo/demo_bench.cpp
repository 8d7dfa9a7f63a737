// The demo title's frame under zqport beside the same scene drawn and presented by a native
// Vulkan program of ours, and what a frame issues on each side.
//
// Ours: zqport runs the demo's boot file in a child process with VSync off in a 1280 x 720 window
// and a frame limit so high that it never paces a flip (ZQ_FPS_LIMIT), so each frame takes as long
// as its work. With a frame limit the present thread carries out each flip as it arrives and
// sleeps in between; a vertical blank fast enough never to pace a flip instead kept it ticking
// on a processor of its own, which the native reference does not spend. The demo submits frame n once the flip of frame n - 1 has been carried out; the
// GPU layer's debug log (ZQ_GPU_LOG=debug, a few lines a frame) reports each submission, and the
// time per frame is the time from the submission of frame kWarmUpFrames (the first frames compile
// the pipelines and make the frames) to the last one, read as those lines arrive, divided by the
// frames between them. Each repetition is one run of the demo.
//
// Reference: native_scene (beside this file) draws the demo's scene (the clear, the four coloured
// and the two textured triangles, moving as the demo's do) with plain Vulkan into an image of the
// display's size, blits it into the swapchain and presents it, VSync off, in its own 1280 x 720
// window; it times the same frames. Goal: ours at most 1.5 times the native frame. A presented
// blank frame of a presenter in this process (PrepareBlankFrame, Present and the wait for it) is
// printed beside ours for scale, with no goal.
//
// The repetitions of the three run interleaved, so that all meet the same load of a busy machine.
//
// Before timing, one run of each under the command-count layer (command_count_layer.cpp) prints
// what one frame issues on each side: submissions, command buffers, barriers, copies, blits,
// clears, dispatches (zqport's detiles), renderings, draws and pipeline binds.
//
// All need a window of 1280 x 720 at 24 bits, so this runs on an X display with a screen that
// holds one, e.g. under Xvfb:
//     xvfb-run -a -s "-screen 0 1920x1080x24" zq_bench_demo [ZQPORT DEMO_BOOT_FILE]
// The paths default to the build tree's zqport, demo boot file, native program and layer.

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>
#include <benchmark/benchmark.h>

#include "support/interleaved_repetitions.h"
#include "support/median_reporter.h"
#include "support/window_presenter.h"

extern char** environ;

namespace {

constexpr int kRepetitions = 3;
constexpr u32 kWidth = 1280;
constexpr u32 kHeight = 720;
/// Frames the demo draws (its scene's FRAMES) and those left out of its timing.
constexpr int kDemoFrames = 120;
constexpr int kWarmUpFrames = 10;
/// The child's watchdog: a hang guard, far above the seconds a run takes.
constexpr int kDemoTimeoutSeconds = 120;
/// The debug line of each submission the demo makes.
constexpr std::string_view kSubmitLine = "sceGnmSubmitAndFlipCommandBuffers";

using Clock = std::chrono::steady_clock;

struct Paths {
    std::string zqport;
    std::string boot;
    std::string native;   ///< the native reference program
    std::string settings; ///< the demo's committed settings file
};

Paths g_paths;
Vulkan::Presenter* g_presenter = nullptr;

/// A directory of its own under the temporary directory, removed with everything in it.
class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq_bench_demo_XXXXXX");
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~TempDirectory() {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& Path() const { return path; }

private:
    std::string path;
};

/// The demo's settings with VSync off; nothing when the committed file cannot be read or has
/// no "vsync=1" line.
std::optional<std::string> UnpacedSettings() {
    std::ifstream file{g_paths.settings};
    std::stringstream text;
    text << file.rdbuf();
    std::string settings = text.str();
    const std::string_view vsync = "\nvsync=1\n";
    const size_t at = settings.find(vsync);
    if (!file || at == std::string::npos) {
        return std::nullopt;
    }
    settings.replace(at, vsync.size(), "\nvsync=0\n");
    return settings;
}

/// The child's environment: ours without the variables that would change the run (frame dumps,
/// validation, frame logs), and `own` added.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& own) {
    constexpr std::array<std::string_view, 5> kLeftOut{
        "ZQ_FRAME_DUMP_TRIGGER=", "ZQ_VK_VALIDATION=", "ZQ_FPS_LOG=", "ZQ_FRAME_STATS=",
        "ZQ_DUMP_SHADERS="};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        bool drop = false;
        for (const std::string_view name : kLeftOut) {
            drop = drop || text.starts_with(name);
        }
        for (const std::string& set : own) {
            drop = drop || text.starts_with(set.substr(0, set.find('=') + 1));
        }
        if (!drop) {
            environment.emplace_back(text);
        }
    }
    environment.insert(environment.end(), own.begin(), own.end());
    return environment;
}

/// A child process's run: its exit status (-1 when it did not end by itself) and its last lines.
struct ChildRun {
    int status = -1;
    std::string tail;
    std::string failure; ///< why it could not start; empty when it ran
};

/// Runs `args` with `environment`, its standard output and error on one pipe, and hands each line
/// to `on_line` as it arrives, with the time it arrived.
template <typename OnLine>
ChildRun RunChild(std::vector<std::string> args, std::vector<std::string> environment,
                  OnLine&& on_line) {
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    ChildRun run;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        run.failure = std::string{"no pipe: "} + std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        run.failure = "cannot start " + args[0] + ": " + std::strerror(spawned);
        return run;
    }

    // Lines are timed as they arrive: both children write their standard output unbuffered or
    // line by line.
    std::string pending;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        const Clock::time_point now = Clock::now();
        pending.append(buffer.data(), static_cast<size_t>(got));
        size_t newline = 0;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string_view line{pending.data(), newline};
            on_line(line, now);
            run.tail.append(line).push_back('\n');
            if (run.tail.size() > 4096) {
                run.tail.erase(0, run.tail.size() - 4096);
            }
            pending.erase(0, newline + 1);
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

/// One run of a program: its milliseconds per frame after the warm-up, or the reason it failed.
struct FrameRun {
    std::optional<double> ms_per_frame;
    std::string failure;
};

/// Extra environment of a run whose frames the command-count layer counts into `counts`.
std::vector<std::string> CountingEnvironment(const std::string& counts) {
    std::string search = ZQ_BENCH_COUNT_LAYER_DIR;
    if (const char* path = std::getenv("VK_LAYER_PATH"); path != nullptr && path[0] != '\0') {
        search = search + ":" + path;
    }
    return {"VK_LAYER_PATH=" + search, "VK_INSTANCE_LAYERS=VK_LAYER_ZQ_command_count",
            "ZQ_BENCH_COMMAND_COUNTS=" + counts};
}

/// One run of the demo under zqport; with `counts`, under the command-count layer writing there.
FrameRun RunDemo(const std::string& counts = {}) {
    const TempDirectory root;
    const std::optional<std::string> settings = UnpacedSettings();
    if (root.Path().empty()) {
        return {std::nullopt, "no temporary directory"};
    }
    if (!settings) {
        return {std::nullopt, "cannot read the vsync line of " + g_paths.settings};
    }
    const std::string user = root.Path() + "/user";
    const std::string config = root.Path() + "/zq.ini";
    std::filesystem::create_directory(user); // the GPU layer takes its user directory only if there
    std::ofstream{config} << *settings;

    std::vector<std::string> own{
        "HOME=" + root.Path(),
        "XDG_DATA_HOME=" + root.Path() + "/data",
        "ZQ_CONFIG=" + config,
        "ZQ_GPU_USER_DIR=" + user,
        "ZQ_GPU_LOG=debug",
        "ZQ_VBLANK_HZ=60",
        "ZQ_FPS_LIMIT=1000000",
    };
    if (!counts.empty()) {
        const std::vector<std::string> layer = CountingEnvironment(counts);
        own.insert(own.end(), layer.begin(), layer.end());
    }
    const std::string end_line = "demo: " + std::to_string(kDemoFrames) + " frames";
    // Frame n is submitted once the flip of frame n - 1 has been carried out, so the submissions'
    // spacing is the time a frame takes.
    int submissions = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    bool ended = false;
    const ChildRun run =
        RunChild({g_paths.zqport, g_paths.boot, "--user", user, "--timeout",
                  std::to_string(kDemoTimeoutSeconds)},
                 ChildEnvironment(own), [&](std::string_view line, Clock::time_point now) {
                     if (line.find(kSubmitLine) != std::string_view::npos) {
                         if (submissions == kWarmUpFrames) {
                             first = now;
                         }
                         last = now;
                         ++submissions;
                     }
                     ended = ended || line == end_line;
                 });
    if (!run.failure.empty()) {
        return {std::nullopt, run.failure};
    }
    if (run.status != 0 || !ended || submissions != kDemoFrames) {
        return {std::nullopt, "the demo did not draw its " + std::to_string(kDemoFrames) +
                                  " frames (" + std::to_string(submissions) +
                                  " submissions seen); its last output:\n" + run.tail};
    }
    const double ms = std::chrono::duration<double, std::milli>(last - first).count();
    return {ms / (kDemoFrames - 1 - kWarmUpFrames), {}};
}

/// One run of the native reference; with `counts`, under the command-count layer writing there.
FrameRun RunNative(const std::string& counts = {}) {
    std::vector<std::string> own;
    if (!counts.empty()) {
        own = CountingEnvironment(counts);
    }
    std::optional<double> ms;
    const ChildRun run =
        RunChild({g_paths.native, std::to_string(kDemoFrames)}, ChildEnvironment(own),
                 [&](std::string_view line, Clock::time_point) {
                     constexpr std::string_view prefix = "native: ";
                     if (line.starts_with(prefix) && line.ends_with(" ms per frame")) {
                         ms = std::strtod(std::string{line.substr(prefix.size())}.c_str(), nullptr);
                     }
                 });
    if (!run.failure.empty()) {
        return {std::nullopt, run.failure};
    }
    if (run.status != 0 || !ms) {
        return {std::nullopt, "the native scene failed; its last output:\n" + run.tail};
    }
    return {ms, {}};
}

void TimeRuns(benchmark::State& state, FrameRun (*run_once)(const std::string&)) {
    for (auto _ : state) {
        const FrameRun run = run_once({});
        if (!run.ms_per_frame) {
            std::fprintf(stderr, "%s\n", run.failure.c_str());
            state.SkipWithError("the run failed");
            break;
        }
        state.SetIterationTime(*run.ms_per_frame / 1000.0);
    }
}

/// The command-count layer's running totals (Counter name to value) of each presentation.
using CountLine = std::map<std::string, double>;

std::vector<CountLine> ReadCountLines(const std::string& path) {
    std::vector<CountLine> lines;
    std::ifstream file{path};
    std::string text;
    while (std::getline(file, text)) {
        std::istringstream words{text};
        CountLine line;
        std::string name;
        double value = 0;
        while (words >> name >> value) {
            line[name] = value;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

/// What one frame issues in the steady state: the totals' growth from the presentation of frame
/// kWarmUpFrames to the last one, per presentation. Empty when the run presented too few frames.
CountLine PerFrameCounts(const std::vector<CountLine>& lines) {
    if (lines.size() <= static_cast<size_t>(kWarmUpFrames) + 1) {
        return {};
    }
    const CountLine& first = lines[kWarmUpFrames];
    const CountLine& last = lines.back();
    const double frames = last.at("present") - first.at("present");
    CountLine per_frame;
    for (const auto& [name, value] : last) {
        if (name != "present" && first.contains(name)) {
            per_frame[name] = (value - first.at(name)) / frames;
        }
    }
    return per_frame;
}

/// One run of each program under the command-count layer, then a line per kind of command: what
/// a frame of ours issues beside a frame of the native reference.
void PrintFrameCounts() {
    const TempDirectory root;
    if (root.Path().empty()) {
        std::printf("command counts: no temporary directory\n");
        return;
    }
    const std::string ours_path = root.Path() + "/ours.txt";
    const std::string native_path = root.Path() + "/native.txt";
    for (const auto& [run, path] : {std::pair{RunDemo(ours_path), ours_path},
                                    std::pair{RunNative(native_path), native_path}}) {
        if (!run.ms_per_frame) {
            std::printf("command counts: %s\n", run.failure.c_str());
            return;
        }
    }
    const CountLine ours = PerFrameCounts(ReadCountLines(ours_path));
    const CountLine native = PerFrameCounts(ReadCountLines(native_path));
    if (ours.empty() || native.empty()) {
        std::printf("command counts: the layer wrote too few lines (is %s/%s readable?)\n",
                    ZQ_BENCH_COUNT_LAYER_DIR, "zq_command_count_layer.json");
        return;
    }
    std::printf("what a frame issues (per presented frame, frames %d to %d):\n", kWarmUpFrames,
                kDemoFrames - 1);
    std::printf("  %-16s %10s %10s\n", "", "zqport", "native");
    for (const auto& [name, value] : ours) {
        const auto theirs = native.find(name);
        std::printf("  %-16s %10.2f %10.2f\n", name.c_str(), value,
                    theirs != native.end() ? theirs->second : 0.0);
    }
    std::printf("\n");
}

void BM_DemoFrame(benchmark::State& state) {
    TimeRuns(state, RunDemo);
}
BENCHMARK(BM_DemoFrame)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_NativeScene(benchmark::State& state) {
    TimeRuns(state, RunNative);
}
BENCHMARK(BM_NativeScene)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BlankFrame(benchmark::State& state) {
    // Untimed: every frame is made in the window's size.
    for (size_t i = 0; i < 2 * g_presenter->Frames().size(); ++i) {
        Bench::PresentAndWait(*g_presenter, g_presenter->PrepareBlankFrame(false));
    }
    for (auto _ : state) {
        Bench::PresentAndWait(*g_presenter, g_presenter->PrepareBlankFrame(false));
    }
}
BENCHMARK(BM_BlankFrame)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = Bench::WithInterleavedRepetitions(argc, argv);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    g_paths = {ZQ_BENCH_ZQPORT, ZQ_BENCH_DEMO_BOOT, ZQ_BENCH_NATIVE_SCENE,
               ZQ_BENCH_DEMO_SETTINGS};
    if (argc == 3) {
        g_paths.zqport = argv[1];
        g_paths.boot = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [benchmark options] [ZQPORT DEMO_BOOT_FILE]\n", argv[0]);
        return 2;
    }
    if (!Bench::HasDisplay(argv[0])) {
        return 1;
    }
    for (const std::string& path :
         {g_paths.zqport, g_paths.boot, g_paths.native, g_paths.settings}) {
        if (!std::filesystem::is_regular_file(path)) {
            std::fprintf(stderr, "%s: %s is missing (build zqport and the test guests)\n", argv[0],
                         path.c_str());
            return 1;
        }
    }

    auto presenter = Bench::MakeWindowPresenter(argv[0], "zqport demo benchmark", kWidth, kHeight);
    if (!presenter) {
        return 1;
    }
    // zqport's window keeps to the screen: a smaller or shallower one would give the demo other
    // frames than the reference.
    SDL_DisplayMode screen{};
    if (SDL_GetDesktopDisplayMode(0, &screen) != 0 || screen.w < static_cast<int>(kWidth) ||
        screen.h < static_cast<int>(kHeight) || SDL_BITSPERPIXEL(screen.format) < 24) {
        std::fprintf(stderr,
                     "%s: the screen is %dx%d at %u bits; the demo's window needs %ux%u at 24 "
                     "bits: xvfb-run -a -s \"-screen 0 1920x1080x24\" %s\n",
                     argv[0], screen.w, screen.h, SDL_BITSPERPIXEL(screen.format), kWidth, kHeight,
                     argv[0]);
        return 1;
    }
    g_presenter = presenter.get();

    PrintFrameCounts();
    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    Bench::PrintComparison("demo frame under zqport, 1280x720, VSync off",
                           reporter.Time("BM_DemoFrame"), "native scene, drawn and presented",
                           reporter.Time("BM_NativeScene"), "ms", Bench::Goal::AtMost(1.5));
    Bench::PrintComparison("demo frame under zqport beside presentation alone",
                           reporter.Time("BM_DemoFrame"), "presented blank frame",
                           reporter.Time("BM_BlankFrame"), "ms");

    g_presenter = nullptr;
    presenter.reset();
    benchmark::Shutdown();
    return 0;
}
