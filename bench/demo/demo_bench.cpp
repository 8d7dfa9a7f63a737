// The demo title's frame under zqport beside a presented blank frame: what the GPU road (the
// guest's command buffers through the command processor, the recompiled shaders and the rasterizer,
// the flip and PrepareFrame of the display buffer) costs over presentation alone.
//
// Ours: zqport runs the demo's boot file in a child process with VSync off in a 1280 x 720 window
// and a vertical blank so fast that it never paces a flip (ZQ_VBLANK_HZ), so each frame takes as
// long as its work. The demo submits frame n once the flip of frame n - 1 has been carried out; the
// GPU layer's debug log (ZQ_GPU_LOG=debug, a few lines a frame) reports each submission, and the
// time per frame is the time from the submission of frame kWarmUpFrames (the first frames compile
// the pipelines and make the frames) to the last one, read as those lines arrive, divided by the
// frames between them. Each repetition is one run of the demo.
//
// Reference: a presenter in this process, on its own 1280 x 720 window with VSync off, presents
// blank frames: PrepareBlankFrame, Present and the wait for the presentation, per iteration.
//
// Both need a window of 1280 x 720 at 24 bits, so this runs on an X display with a screen that
// holds one, e.g. under Xvfb (whose default screen, 1280x1024 at 24 bits, does):
//     xvfb-run -a zq_bench_demo [ZQPORT DEMO_BOOT_FILE]
// The paths default to the build tree's zqport and demo boot file. Prints both medians and their
// ratio.

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

struct Paths {
    std::string zqport;
    std::string boot;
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

/// One run of the demo: its milliseconds per frame after the warm-up, or the reason it failed.
struct DemoRun {
    std::optional<double> ms_per_frame;
    std::string failure;
};

DemoRun RunDemo() {
    using Clock = std::chrono::steady_clock;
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

    std::vector<std::string> environment = ChildEnvironment({
        "HOME=" + root.Path(),
        "XDG_DATA_HOME=" + root.Path() + "/data",
        "ZQ_CONFIG=" + config,
        "ZQ_GPU_USER_DIR=" + user,
        "ZQ_GPU_LOG=debug",
        "ZQ_VBLANK_HZ=1000000",
    });
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const std::string timeout = std::to_string(kDemoTimeoutSeconds);
    std::array<std::string, 6> args{g_paths.zqport, g_paths.boot, "--user",
                                    user,           "--timeout",  timeout};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {std::nullopt, std::string{"no pipe: "} + std::strerror(errno)};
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
        return {std::nullopt, "cannot start " + g_paths.zqport + ": " + std::strerror(spawned)};
    }

    // Lines are timed as they arrive: zqport's standard output is unbuffered.
    const std::string end_line = "demo: " + std::to_string(kDemoFrames) + " frames";
    int submissions = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    bool ended = false;
    std::string pending;
    std::string tail; // the last lines, for a failure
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
            if (line.find(kSubmitLine) != std::string_view::npos) {
                if (submissions == kWarmUpFrames) {
                    first = now;
                }
                last = now;
                ++submissions;
            }
            ended = ended || line == end_line;
            tail.append(line).push_back('\n');
            if (tail.size() > 4096) {
                tail.erase(0, tail.size() - 4096);
            }
            pending.erase(0, newline + 1);
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !ended || submissions != kDemoFrames) {
        return {std::nullopt, "the demo did not draw its " + std::to_string(kDemoFrames) +
                                  " frames (" + std::to_string(submissions) +
                                  " submissions seen); its last output:\n" + tail};
    }
    const double ms = std::chrono::duration<double, std::milli>(last - first).count();
    return {ms / (kDemoFrames - 1 - kWarmUpFrames), {}};
}

void BM_DemoFrame(benchmark::State& state) {
    for (auto _ : state) {
        const DemoRun run = RunDemo();
        if (!run.ms_per_frame) {
            std::fprintf(stderr, "%s\n", run.failure.c_str());
            state.SkipWithError("the demo run failed");
            break;
        }
        state.SetIterationTime(*run.ms_per_frame / 1000.0);
    }
}
BENCHMARK(BM_DemoFrame)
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
    benchmark::Initialize(&argc, argv);
    g_paths = {ZQ_BENCH_ZQPORT, ZQ_BENCH_DEMO_BOOT, ZQ_BENCH_DEMO_SETTINGS};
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
    for (const std::string& path : {g_paths.zqport, g_paths.boot, g_paths.settings}) {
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

    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    Bench::PrintComparison("demo frame (GPU road and presentation), 1280x720",
                           reporter.Time("BM_DemoFrame"), "presented blank frame",
                           reporter.Time("BM_BlankFrame"), "ms");

    g_presenter = nullptr;
    presenter.reset();
    benchmark::Shutdown();
    return 0;
}
