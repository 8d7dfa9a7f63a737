// The real zqport as a child: the Vulkan self-test and device report on the test machine's Vulkan
// device (lavapipe), and the user data directories that a run sets up from the environment.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "subprocess.h"
#include "support/ci.h"

namespace {

using LoaderTest::ProcessResult;
using LoaderTest::RunProcess;
using LoaderTest::ZqportPath;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// zqport run through env(1): `settings` are NAME=VALUE words or "-u NAME" pairs.
ProcessResult RunZqport(std::vector<std::string> settings, const std::vector<std::string>& args,
                        const std::string& directory = {}) {
    std::vector<std::string> argv{"/usr/bin/env"};
    if (!directory.empty()) {
        argv.push_back("-C");
        argv.push_back(directory);
    }
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(ZqportPath());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, 60);
}

TEST(VulkanSelfTest, PassesOnTheTestDevice) {
    const ProcessResult run = RunZqport({}, {"--vulkan-only"});
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out,
                MatchesRegex("Vulkan: .+; command submission \\+ 4096-byte readback PASS\n"));
}

TEST(GpuDeviceReport, PrintsVendorAndNameAndHonoursTheDeviceIndex) {
    const ProcessResult preferred = RunZqport({"-u", "ZQ_GPU_ID"}, {"--gpu-device"});
    ASSERT_TRUE(preferred.exited);
    EXPECT_EQ(preferred.status, 0) << preferred.err;
    EXPECT_THAT(preferred.out, MatchesRegex("0x[0-9a-f]{4,}\t[^\n]+\n"));

    // A negative index falls back to the ranking.
    const ProcessResult negative = RunZqport({"ZQ_GPU_ID=-1"}, {"--gpu-device"});
    EXPECT_EQ(negative.status, 0);
    EXPECT_EQ(negative.out, preferred.out);

    // Text without digits reads as 0: the first device, as the explicit index 0 names it.
    const ProcessResult first = RunZqport({"ZQ_GPU_ID=0"}, {"--gpu-device"});
    const ProcessResult text = RunZqport({"ZQ_GPU_ID=first"}, {"--gpu-device"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, first.out);

    const ProcessResult outside = RunZqport({"ZQ_GPU_ID=4096"}, {"--gpu-device"});
    ASSERT_TRUE(outside.exited);
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.out, "");
    EXPECT_EQ(outside.err, "gpu-device: ZQ_GPU_ID is outside the device list\n");
}

// With no Vulkan driver the loader refuses the instance: each command names its failure.
TEST(VulkanCommands, WithoutADriverFailWithTheirMessages) {
    const std::vector<std::string> no_driver{"VK_ICD_FILENAMES=/nonexistent/icd.json",
                                             "VK_DRIVER_FILES=/nonexistent/icd.json"};
    const ProcessResult self_test = RunZqport(no_driver, {"--vulkan-only"});
    ASSERT_TRUE(self_test.exited);
    EXPECT_EQ(self_test.status, 1);
    EXPECT_EQ(self_test.out, "");
    EXPECT_THAT(
        self_test.err,
        MatchesRegex("Vulkan: vkCreateInstance\\(&ici, NULL, &instance\\) returned -[0-9]+\n"));
    const ProcessResult report = RunZqport(no_driver, {"--gpu-device"});
    ASSERT_TRUE(report.exited);
    EXPECT_EQ(report.status, 1);
    EXPECT_EQ(report.out, "");
    EXPECT_EQ(report.err, "gpu-device: cannot create Vulkan instance\n");
}

class UserPaths : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zq_user_paths_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A game run that stops at the boot file, after the process-wide state was set up.
    ProcessResult Run(std::vector<std::string> settings) {
        settings.insert(settings.begin(),
                        {"-u", "ZQ_GPU_USER_DIR", "-u", "XDG_DATA_HOME", "-u", "HOME"});
        return RunZqport(settings, {dir_ + "/missing.boot"}, dir_);
    }

    /// The user tree below `base`. The notice's size is checked only in a directory of this
    /// test's own: every run of zqport writes the notice anew, and the test processes' shared
    /// scratch directory may be just then rewritten by a run of another test.
    static void ExpectTree(const fs::path& base, bool own_directory = true) {
        for (const char* name :
             {"log", "screenshots", "shader", "temp", "data", "sys_modules", "download", "captures",
              "cheats", "patches", "game_data", "custom_trophy", "custom_configs", "cache", "fonts",
              "trophy", "home", "custom_modules"}) {
            EXPECT_TRUE(fs::is_directory(base / name)) << (base / name);
        }
        if (own_directory) {
            EXPECT_EQ(fs::file_size(base / "custom_trophy" / "Notice.txt"), 615u);
        } else {
            EXPECT_TRUE(fs::is_regular_file(base / "custom_trophy" / "Notice.txt"));
        }
    }

    std::string dir_;
};

TEST_F(UserPaths, BaseFromTheEnvironmentWithItsTreeAndNotice) {
    const std::string boot_stop = "ERROR: cannot open boot file; run prepare.py first\n";

    // ZQ_GPU_USER_DIR naming a directory that exists: the tree goes inside it.
    fs::create_directory(dir_ + "/chosen");
    ProcessResult run = Run({"ZQ_GPU_USER_DIR=" + dir_ + "/chosen", "HOME=" + dir_ + "/home"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, boot_stop);
    ExpectTree(dir_ + "/chosen");
    EXPECT_FALSE(fs::exists(dir_ + "/home"));

    // Naming one that does not exist: the base moves to XDG_DATA_HOME, else to HOME's data home.
    run = Run({"ZQ_GPU_USER_DIR=" + dir_ + "/absent", "XDG_DATA_HOME=" + dir_ + "/xdg"});
    EXPECT_EQ(run.err, boot_stop);
    ExpectTree(dir_ + "/xdg/Corvane");
    EXPECT_FALSE(fs::exists(dir_ + "/absent"));
    run = Run({"HOME=" + dir_ + "/home"});
    EXPECT_EQ(run.err, boot_stop);
    ExpectTree(dir_ + "/home/.local/share/Corvane");

    // "user" in the working directory is taken when it exists; a deleted notice comes back.
    fs::create_directory(dir_ + "/user");
    run = Run({});
    EXPECT_EQ(run.err, boot_stop);
    ExpectTree(dir_ + "/user");
    fs::remove(dir_ + "/user/custom_trophy/Notice.txt");
    run = Run({});
    ExpectTree(dir_ + "/user");
}

// Every test process has a scratch home and user directory in the build tree that exist, so a
// run of zqport that names no directory of its own keeps its data there, never in the real home.
TEST_F(UserPaths, TestProcessesKeepZqportInScratchDirectories) {
    const std::string binary = fs::weakly_canonical(LoaderTest::BinaryDir()).string() + "/";
    for (const char* name : {"HOME", "XDG_DATA_HOME", "ZQ_GPU_USER_DIR"}) {
        const char* value = std::getenv(name);
        ASSERT_NE(value, nullptr) << name;
        EXPECT_TRUE(fs::is_directory(value)) << name << "=" << value;
        EXPECT_TRUE(fs::weakly_canonical(value).string().starts_with(binary))
            << name << "=" << value;
    }
    const ProcessResult run = RunZqport({}, {dir_ + "/missing.boot"}, dir_);
    EXPECT_EQ(run.err, "ERROR: cannot open boot file; run prepare.py first\n");
    ExpectTree(std::getenv("ZQ_GPU_USER_DIR"), false);
    EXPECT_FALSE(fs::exists(dir_ + "/user"));
}

TEST_F(UserPaths, NoDirectoryToCreateStopsTheRun) {
    const ProcessResult run = Run({});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    // The path layer's log line names the cause before the stop.
    EXPECT_THAT(run.err, ::testing::EndsWith("neither XDG_DATA_HOME nor HOME is set\n"
                                             "ERROR: cannot create the user data directories\n"));
}

// The game's exit: its handlers newest first, then the statistics block, then its status.
TEST(GuestExitRun, EndsWithTheGamesStatusAfterHandlersAndStatistics) {
    const std::string boot = LoaderTest::BinaryDir() + "/tests/guests/exit_status.v2.boot";
    char user_dir[] = "/tmp/zq_exit_user_XXXXXX";
    ASSERT_NE(mkdtemp(user_dir), nullptr);
    const ProcessResult run =
        RunZqport({std::string("ZQ_GPU_USER_DIR=") + user_dir}, {boot, "--cpu-only"});
    fs::remove_all(user_dir);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_THAT(run.out,
                MatchesRegex("(.|\n)*Entering original x86-64 code at guest offset 0x[0-9a-f]+\n"
                             "Runtime: guest requested exit\\(3\\)\n"
                             "exit handler C\nexit handler B\nexit handler A\n"
                             "Runtime: _init_env=0, atexit=3, __cxa_atexit=0, registered "
                             "handlers=3\n"
                             "(Runtime: [^\n]*\n){15}"
                             "Runtime: memory operations=[0-9]+\n"));
}

// A run with the GPU layer: the window opens, the driver and video-out records join the event-queue
// ones, and the ready line names the boot file's SDK version before the game runs.
TEST(GpuLayerRun, PrintsTheReadyLineBeforeTheGameRuns) {
    if (std::getenv("DISPLAY") == nullptr) {
        ZQ_SKIP_OUTSIDE_CI("no X display (DISPLAY is not set)");
    }
    const std::string boot = LoaderTest::BinaryDir() + "/tests/guests/exit_status.v5.boot";
    char user_dir[] = "/tmp/zq_gpu_user_XXXXXX";
    ASSERT_NE(mkdtemp(user_dir), nullptr);
    const ProcessResult run = RunZqport(
        {std::string("ZQ_GPU_USER_DIR=") + user_dir, "ZQ_GPU_LOG=info"}, {boot});
    fs::remove_all(user_dir);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    // 17 event-queue, 26 media-player, 254 graphics-driver and 30 video-out records. The window
    // comes first, the image is mapped and the game runs after the line; video out's pacing line
    // may come at any point.
    const std::size_t window = run.out.find("Window: Windowed\n");
    const std::size_t ready = run.out.find(
        "GPU: window and Vulkan presenter ready; SDK 0x04508001, 327 HLE symbols\n");
    const std::size_t mapped = run.out.find("Mapped ");
    const std::size_t game = run.out.find("exit handler A\n");
    EXPECT_NE(window, std::string::npos) << run.out;
    EXPECT_NE(ready, std::string::npos) << run.out;
    EXPECT_LT(window, ready);
    EXPECT_LT(ready, mapped);
    EXPECT_LT(mapped, game);
    EXPECT_NE(game, std::string::npos) << run.out;
    EXPECT_THAT(run.err, ::testing::HasSubstr("Window 1152x648 on x11\n"));
}

// The texture cache's readback switches in a real run: a settings file that turns both options on
// is read, yet only the two variables decide, and an empty one is off.
TEST(GpuLayerRun, ReadbackSwitchesFollowTheirVariablesNotTheSettingsFile) {
    if (std::getenv("DISPLAY") == nullptr) {
        ZQ_SKIP_OUTSIDE_CI("no X display (DISPLAY is not set)");
    }
    const std::string boot = LoaderTest::BinaryDir() + "/tests/guests/exit_status.v5.boot";
    char user_dir[] = "/tmp/zq_readback_user_XXXXXX";
    ASSERT_NE(mkdtemp(user_dir), nullptr);
    const std::string config = std::string{user_dir} + "/zq.ini";
    {
        std::ofstream file{config};
        file << "deferred_readback=1\nstale_readback=1\n";
    }
    struct Case {
        std::vector<std::string> variables;
        const char* line;
    };
    const Case cases[] = {
        {{"-u", "ZQ_DEFERRED_READBACK", "-u", "ZQ_STALE_READBACK"},
         "GPU: deferred image readback disabled (64 copies, 64 MiB pending limit)\n"},
        {{"ZQ_DEFERRED_READBACK=", "ZQ_STALE_READBACK=1"},
         "GPU: deferred image readback disabled (64 copies, 64 MiB pending limit)\n"},
        {{"ZQ_DEFERRED_READBACK=1", "ZQ_STALE_READBACK="},
         "GPU: deferred image readback enabled (64 copies, 64 MiB pending limit)\n"},
        {{"ZQ_DEFERRED_READBACK=1", "ZQ_STALE_READBACK=1"},
         "GPU: deferred image readback enabled (64 copies, 64 MiB pending limit); CPU reads use "
         "the previous frame's copy\n"},
    };
    for (const Case& c : cases) {
        // env(1) takes its "-u" words before the assignments.
        std::vector<std::string> settings = c.variables;
        settings.push_back(std::string("ZQ_GPU_USER_DIR=") + user_dir);
        settings.push_back("ZQ_CONFIG=" + config);
        const ProcessResult run = RunZqport(settings, {boot});
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 3) << run.out << run.err;
        EXPECT_NE(run.out.find("Settings: " + config + "\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.line), std::string::npos) << c.line << run.out;
    }
    fs::remove_all(user_dir);
}

// A guest's 2 MiB constant command buffer copied by the command processor (ZQ_COPY_GPU_BUFFERS):
// the copy is one guest read of 2 MiB, which the copy pool's workers and the submitting thread
// share in 512 KiB pieces. The buffer's packets carry 2 MiB of the guest's words through the
// constant RAM into a result area, where the guest finds every word as it wrote it.
TEST(GpuLayerRun, ACopiedCommandBufferOfTwoMiBCarriesTheGuestsWords) {
    if (std::getenv("DISPLAY") == nullptr) {
        ZQ_SKIP_OUTSIDE_CI("no X display (DISPLAY is not set)");
    }
    const std::string boot = LoaderTest::BinaryDir() + "/tests/guests/large_read.v2.boot";
    const ProcessResult run =
        RunZqport({"ZQ_COPY_GPU_BUFFERS=1", "ZQ_COPY_THREADS=2"}, {boot, "--timeout", "60"});
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("large read: 516096 of 516096 words\n"), std::string::npos) << run.out;
}

// With ZQ_VBLANK_HZ=0 the vblank is unpaced and frames are limited to the display's refresh rate,
// decided while video out is set up: Xvfb's one screen mode runs at 60 Hz, which SDL reports for
// the window's display. Unset, the vblank is the console's 60 Hz with no frame limit.
TEST(GpuLayerRun, UnpacedVblanksFollowTheDisplaysRefreshRate) {
    if (std::getenv("DISPLAY") == nullptr) {
        ZQ_SKIP_OUTSIDE_CI("no X display (DISPLAY is not set)");
    }
    const std::string boot = LoaderTest::BinaryDir() + "/tests/guests/exit_status.v5.boot";
    struct Case {
        const char* vblank_hz; // null: unset
        const char* follows;   // the display-rate line, or null for none
        const char* pacing;
    };
    const Case cases[] = {
        {"0", "GPU: vblank follows the display refresh rate, 60 Hz\n",
         "VideoOut: vblank 480 Hz, frame limit 60 FPS\n"},
        {nullptr, nullptr, "VideoOut: vblank 60 Hz, frame limit 0 FPS\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vblank_hz != nullptr ? c.vblank_hz : "unset");
        char user_dir[] = "/tmp/zq_gpu_user_XXXXXX";
        ASSERT_NE(mkdtemp(user_dir), nullptr);
        std::vector<std::string> env{"-u", "ZQ_FPS_LIMIT", "-u", "ZQ_VBLANK_HZ",
                                     std::string("ZQ_GPU_USER_DIR=") + user_dir};
        if (c.vblank_hz != nullptr) {
            env.push_back(std::string("ZQ_VBLANK_HZ=") + c.vblank_hz);
        }
        const ProcessResult run = RunZqport(env, {boot});
        fs::remove_all(user_dir);
        ASSERT_TRUE(run.exited) << run.err;
        EXPECT_EQ(run.status, 3) << run.out << run.err;
        // The present thread prints its pacing line when it starts, which may come after the
        // game has already exited: when it is there, it must be this one.
        if (run.out.find("VideoOut: vblank") != std::string::npos) {
            EXPECT_THAT(run.out, ::testing::HasSubstr(c.pacing));
        }
        if (c.follows != nullptr) {
            EXPECT_THAT(run.out, ::testing::HasSubstr(c.follows));
        } else {
            EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("vblank follows")));
        }
    }
}

} // namespace
