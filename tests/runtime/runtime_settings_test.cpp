// Single settings from the environment or the settings file, the recording setenv and the restart
// that undoes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "runtime/restart.h"
#include "runtime/runtime_settings.h"

namespace {

using ::testing::ExitedWithCode;

// The process id keeps test processes that run at the same time apart. A forked death-test child
// has another id, so the same call there gives another path than in its parent. Only the name is
// made, not the file.
std::string TempFile(const std::string& name) {
    return "/tmp/zq_settings_" + std::to_string(getpid()) + "_" + name;
}

// A file that cannot be opened reads as "", the same as an empty one, so callers compare against
// text that must be there.
std::string ReadFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is on disk before the next line reads it.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The '#' fill makes an expected "" meaningful: it can only come from the reader writing a
// terminator, not from a buffer that was zero to begin with. The 64 bytes leave room for 63
// characters, the cut the tests below expect.
std::string Setting(const char* variable, const char* key) {
    char out[64];
    std::memset(out, '#', sizeof(out));
    Runtime::ReadRuntimeSetting(variable, key, out);
    return out;
}

// The environment outlives a single test, so both variables are cleared before and after each one.
// The settings file has the same name in every test of this process; removing it in TearDown keeps
// one test's lines out of the next.
class RuntimeSetting : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("ZQ_RENDER_SCALE");
        unsetenv("ZQ_CONFIG");
    }
    void TearDown() override {
        unsetenv("ZQ_RENDER_SCALE");
        unsetenv("ZQ_CONFIG");
        std::remove(config_.c_str());
    }
    const std::string config_ = TempFile("zq.ini");
};

TEST_F(RuntimeSetting, EnvironmentFirstThenTheLastMatchingLineOfTheSettingsFile) {
    EXPECT_EQ(Setting("ZQ_RENDER_SCALE", "render_resolution"), "");

    // The last exact key wins, so 1.5 gives way to 2, and the '\r' of the CRLF line is not part of
    // the value. The final line has a longer key that merely starts with this one; a prefix match
    // would give 9.
    WriteFile(config_, "# zq settings (in-game menu: Insert / R3+L2)\n"
                       "render_resolution=1.5\r\n"
                       "render_resolution =3\n"
                       "aspect_ratio=21:9\n"
                       "render_resolution=2\r\n"
                       "render_resolutions=9\n");
    // Without ZQ_CONFIG the settings file is the user directory's, which this program has not set
    // up.
    EXPECT_EQ(Setting("ZQ_RENDER_SCALE", "render_resolution"), "");
    setenv("ZQ_CONFIG", config_.c_str(), 1);
    EXPECT_EQ(Setting("ZQ_RENDER_SCALE", "render_resolution"), "2");
    EXPECT_EQ(Setting("ZQ_ASPECT_RATIO", "aspect_ratio"), "21:9");
    EXPECT_EQ(Setting("ZQ_RENDER_SCALE", "missing_key"), "");

    // An empty variable counts as unset; a set one wins, cut to 63 characters.
    setenv("ZQ_RENDER_SCALE", "", 1);
    EXPECT_EQ(Setting("ZQ_RENDER_SCALE", "render_resolution"), "2");
    const std::string long_value(80, 'v');
    setenv("ZQ_RENDER_SCALE", long_value.c_str(), 1);
    EXPECT_EQ(Setting("ZQ_RENDER_SCALE", "render_resolution"), std::string(63, 'v'));

    // The variable has to go as well, since it would answer before the missing file is tried.
    setenv("ZQ_CONFIG", TempFile("missing.ini").c_str(), 1);
    unsetenv("ZQ_RENDER_SCALE");
    EXPECT_EQ(Setting("ZQ_RENDER_SCALE", "render_resolution"), "");
}

TEST_F(RuntimeSetting, LongLinesAreReadWholeAndValuesAreCut) {
    // A long line is one line: its tail never matches as a line of its own, and the value is cut
    // to 63 characters.
    const std::string filler(300, 'x');
    // The 255 'y' are chosen for a reader that takes 255 characters at a time: its next piece
    // would start exactly at "aspect_ratio=4:3" and, as the later match, replace the 'x' value.
    WriteFile(config_, "render_resolution=" + std::string(100, '7') + "\n" + "aspect_ratio=" +
                           filler + "\n" + std::string(255, 'y') + "aspect_ratio=4:3\n");
    setenv("ZQ_CONFIG", config_.c_str(), 1);
    EXPECT_EQ(Setting("ZQ_RENDER_SCALE", "render_resolution"), std::string(63, '7'));
    EXPECT_EQ(Setting("ZQ_ASPECT_RATIO", "aspect_ratio"), std::string(63, 'x'));
}

TEST_F(RuntimeSetting, ASettingsPathThatIsALinkOrADirectoryIsNotRead) {
    WriteFile(config_, "render_resolution=4K\n");
    const std::string link = TempFile("link.ini");
    // An assertion that stops the test, because a link that was never made would also read as ""
    // and the check below would prove nothing.
    ASSERT_EQ(symlink(config_.c_str(), link.c_str()), 0);
    setenv("ZQ_CONFIG", link.c_str(), 1);
    EXPECT_EQ(Setting("ZQ_RENDER_SCALE", "render_resolution"), "");
    setenv("ZQ_CONFIG", "/tmp", 1);
    EXPECT_EQ(Setting("ZQ_RENDER_SCALE", "render_resolution"), "");
    // Removes the link itself, not the file it points to; TearDown removes that one.
    std::remove(link.c_str());
}

// The settings menu writes zq.ini into the user directory; the runtime's early readers find the
// same file there.
TEST(RuntimeSettingDeathTest, WithoutZqConfigTheUserDirectorysFileIsRead) {
    // Runs in a child because InitUserPaths sets process-wide state, while the tests above count
    // on no user directory being set up. The directory is created before the call so that
    // ZQ_GPU_USER_DIR names an existing one.
    EXPECT_EXIT(
        {
            const std::string root = TempFile("user");
            unsetenv("ZQ_CONFIG");
            unsetenv("ZQ_RENDER_SCALE");
            std::filesystem::create_directories(root);
            setenv("ZQ_GPU_USER_DIR", root.c_str(), 1);
            if (!Common::InitUserPaths()) {
                // Status 2 tells a failed set-up from a wrong value, which ends with 1.
                std::exit(2);
            }
            WriteFile(root + "/zq.ini", "render_resolution=900p\n");
            const std::string value = Setting("ZQ_RENDER_SCALE", "render_resolution");
            std::filesystem::remove_all(root);
            std::exit(value == "900p" ? 0 : 1);
        },
        ExitedWithCode(0), "");
}

TEST_F(RuntimeSetting, TheRestartCommandNeverComesFromTheSettingsFile) {
    WriteFile(config_, "ZQ_RESTART_COMMAND=touch /tmp/owned\n");
    setenv("ZQ_CONFIG", config_.c_str(), 1);
    unsetenv("ZQ_RESTART_COMMAND");
    // The name serves as both variable and key, so the file's line would match if this key were
    // treated like the others.
    EXPECT_EQ(Setting("ZQ_RESTART_COMMAND", "ZQ_RESTART_COMMAND"), "");
}

// The record of created variables is process-wide; each case runs in a child of its own.
TEST(SetRuntimeEnvDeathTest, RecordsOnlyVariablesItCreated) {
    // Slots fill in order of creation. ZQ_INTERNAL_WIDTH already existed, so ZQ_NEO_MODE comes
    // first; ZQ_INTERNAL_HEIGHT was unset, so it is created and recorded despite
    // KeepExistingValue. The results go to stderr because that is the stream EXPECT_EXIT matches.
    EXPECT_EXIT(
        {
            setenv("ZQ_INTERNAL_WIDTH", "1280", 1);
            unsetenv("ZQ_NEO_MODE");
            unsetenv("ZQ_INTERNAL_HEIGHT");
            // The user's value is kept with bit 0 and overwritten without it; neither is recorded.
            Runtime::SetRuntimeEnv("ZQ_INTERNAL_WIDTH", "3840", Runtime::KeepExistingValue);
            const bool kept = std::string(std::getenv("ZQ_INTERNAL_WIDTH")) == "1280";
            Runtime::SetRuntimeEnv("ZQ_INTERNAL_WIDTH", "2560", 0);
            const bool overwritten = std::string(std::getenv("ZQ_INTERNAL_WIDTH")) == "2560";
            Runtime::SetRuntimeEnv("ZQ_NEO_MODE", "1", 0);
            Runtime::SetRuntimeEnv("ZQ_INTERNAL_HEIGHT", "2160", Runtime::KeepExistingValue);
            Runtime::SetRuntimeEnv("ZQ_TEST_THIRD", "3", 0);
            Runtime::SetRuntimeEnv("ZQ_TEST_FOURTH", "4", 0);
            const auto& names = Runtime::CreatedRuntimeEnv();
            std::fprintf(stderr, "kept=%d overwritten=%d slots=%s,%s,%s fourth=%s\n", kept,
                         overwritten, names[0].c_str(), names[1].c_str(), names[2].c_str(),
                         std::getenv("ZQ_TEST_FOURTH"));
            std::exit(0);
        },
        ExitedWithCode(0),
        "^kept=1 overwritten=1 slots=ZQ_NEO_MODE,ZQ_INTERNAL_HEIGHT,ZQ_TEST_THIRD fourth=4\n$");
}

TEST(SetRuntimeEnvDeathTest, RefusesTheRestartCommand) {
    // An empty first slot means nothing was recorded. This holds only while SetRuntimeEnv is
    // called in death-test children alone, as the parent's record would be inherited.
    EXPECT_EXIT(
        {
            unsetenv("ZQ_RESTART_COMMAND");
            Runtime::SetRuntimeEnv("ZQ_RESTART_COMMAND", "echo owned", 0);
            std::exit(std::getenv("ZQ_RESTART_COMMAND") == nullptr &&
                              Runtime::CreatedRuntimeEnv()[0].empty()
                          ? 0
                          : 1);
        },
        ExitedWithCode(0),
        "^Runtime: ZQ_RESTART_COMMAND is only taken from the user's environment\n$");
}

TEST(RestartDeathTest, UnsetOrEmptyCommandEndsWithStatus1) {
    // The cast gives both list elements one type; a bare nullptr beside "" would not compile.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        // Only stderr is matched, so the child first points stdout at it to have both messages
        // checked.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                if (value == nullptr) {
                    unsetenv("ZQ_RESTART_COMMAND");
                } else {
                    setenv("ZQ_RESTART_COMMAND", value, 1);
                }
                runtime_restart("ZQ_RESTART_COMMAND");
            },
            ExitedWithCode(1),
            "^Runtime: restarting through ZQ_RESTART_COMMAND\n"
            "runtime_restart: ZQ_RESTART_COMMAND is not set\n$");
    }
}

// The restarted shell sees the user's variables but not the ones the runtime created for the GPU
// layer, and none of the runtime's descriptors.
TEST(RestartDeathTest, ShellSeesTheUsersEnvironment) {
    // Both paths are built in the parent, which reads the files later.
    const std::string env_file = TempFile("restart_env");
    const std::string fd_file = TempFile("restart_fd");
    std::remove(env_file.c_str());
    std::remove(fd_file.c_str());
    // Status 7 can be told from the runtime's own 1, so it shows that the shell ran to its end.
    const std::string command = "env > " + env_file +
                                "; if test -e /proc/self/fd/57; then echo open; else echo closed; "
                                "fi > " +
                                fd_file + "; exit 7";
    // A descriptor made by dup2 has no close-on-exec flag, so 57 would reach the shell unless
    // runtime_restart deals with it.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            unsetenv("ZQ_NEO_MODE");
            unsetenv("ZQ_INTERNAL_HEIGHT");
            setenv("ZQ_USER_CHOICE", "kept", 1);
            setenv("ZQ_INTERNAL_WIDTH", "1280", 1);
            setenv("ZQ_RESTART_COMMAND", command.c_str(), 1);
            Runtime::SetRuntimeEnv("ZQ_NEO_MODE", "1", 0);
            Runtime::SetRuntimeEnv("ZQ_INTERNAL_WIDTH", "3840", Runtime::KeepExistingValue);
            Runtime::SetRuntimeEnv("ZQ_INTERNAL_HEIGHT", "2160", Runtime::KeepExistingValue);
            const int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 57);
            runtime_restart("ZQ_RESTART_COMMAND");
        },
        ExitedWithCode(7), "^Runtime: restarting through ZQ_RESTART_COMMAND\n$");

    const std::string env = ReadFile(env_file);
    EXPECT_NE(env.find("ZQ_USER_CHOICE=kept\n"), std::string::npos) << env;
    EXPECT_NE(env.find("ZQ_INTERNAL_WIDTH=1280\n"), std::string::npos) << env;
    // Searched without '=', so the variable must be absent, not just empty.
    EXPECT_EQ(env.find("ZQ_NEO_MODE"), std::string::npos) << env;
    EXPECT_EQ(env.find("ZQ_INTERNAL_HEIGHT"), std::string::npos) << env;
    EXPECT_EQ(ReadFile(fd_file), "closed\n");
    std::remove(env_file.c_str());
    std::remove(fd_file.c_str());
}

} // namespace
