/*
 * Checks which directory becomes the root for user data and what is created beneath it. The tests
 * show the order of choice: ZQ_GPU_USER_DIR if that directory exists, or "user" under the current
 * directory when the variable is unset, then XDG_DATA_HOME, then HOME. Each test prepares the
 * environment first, calls InitUserPaths, and then compares GetUserPath and the disk with what is
 * expected. Environment, current directory and path table belong to the whole process, so the
 * fixture puts the first two back and each test fills the table anew.
 */
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/path_util.h"
#include "common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The index is the directory kind, so the order matters. Entry 0 is empty because kind 0 is the
// root itself.
constexpr std::array<const char*, 19> directory_names{
    "",        "log",         "screenshots",   "shader",         "temp",
    "data",    "sys_modules", "download",      "captures",       "cheats",
    "patches", "game_data",   "custom_trophy", "custom_configs", "cache",
    "fonts",   "trophy",      "home",          "custom_modules"};

// Sets the variables the root is chosen from for one test and restores them afterwards.
class UserPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"ZQ_GPU_USER_DIR", "XDG_DATA_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            // The value is copied, since a later setenv may invalidate the pointer from getenv. An
            // empty optional keeps "unset" apart from "set to nothing", so that TearDown can
            // restore either.
            saved_.emplace_back(name, value ? std::optional<std::string>{value} : std::nullopt);
        }
        saved_cwd_ = fs::current_path();
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
        // One test moves into the temporary directory, and dir_ is destroyed only after this, so
        // the process has left it by then.
        fs::current_path(saved_cwd_);
    }

    static void Set(const char* name, const fs::path& value) { setenv(name, value.c_str(), 1); }

    static void ExpectTableUnder(const fs::path& root) {
        for (int kind = 0; kind < static_cast<int>(directory_names.size()); ++kind) {
            // Appending the empty name would add a trailing slash, and that path would not compare
            // equal to the root.
            const fs::path expected = kind == 0 ? root : root / directory_names[kind];
            EXPECT_EQ(Common::GetUserPath(kind), expected) << kind;
            EXPECT_TRUE(fs::is_directory(expected)) << expected;
        }
        const fs::path notice = root / "custom_trophy" / "Notice.txt";
        // Only the size is compared, so a change in the length of the notice has to be carried
        // over to the other tests that use this number.
        EXPECT_EQ(fs::file_size(notice), 615u);
    }

    TestSupport::TempDir dir_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    fs::path saved_cwd_;
};

TEST_F(UserPathsTest, ExistingUserDirIsTheRoot) {
    const fs::path root = dir_.Path() / "mine";
    fs::create_directory(root);
    Set("ZQ_GPU_USER_DIR", root);
    Set("XDG_DATA_HOME", dir_.Path() / "xdg");
    ASSERT_TRUE(Common::InitUserPaths());
    ExpectTableUnder(root);
    EXPECT_EQ(Common::GetUserPath(Common::CacheDir), root / "cache");
    EXPECT_EQ(Common::GetUserPath(Common::ShaderDir), root / "shader");
    // Once the first choice is taken, the fallback must not be touched, let alone created.
    EXPECT_FALSE(fs::exists(dir_.Path() / "xdg"));
}

TEST_F(UserPathsTest, UnknownKindsThrow) {
    Set("ZQ_GPU_USER_DIR", dir_.Path());
    ASSERT_TRUE(Common::InitUserPaths());
    // 19 is the first number past the last kind, 18.
    for (const int kind : {19, -1, 1000}) {
        try {
            static_cast<void>(Common::GetUserPath(kind));
            ADD_FAILURE() << kind;
        } catch (const std::out_of_range& error) {
            // This is the standard library's own wording, so it also ties the table to an
            // unordered_map read through at().
            EXPECT_STREQ(error.what(), "unordered_map::at");
        }
    }
}

TEST_F(UserPathsTest, MissingUserDirFallsBackToDataHome) {
    Set("ZQ_GPU_USER_DIR", dir_.Path() / "absent");
    Set("XDG_DATA_HOME", dir_.Path() / "xdg");
    ASSERT_TRUE(Common::InitUserPaths());
    ExpectTableUnder(dir_.Path() / "xdg" / "Corvane");
    // A missing user directory is passed over, not created. The data home need not exist, and gets
    // a subdirectory of its own for the root.
    EXPECT_FALSE(fs::exists(dir_.Path() / "absent"));
}

TEST_F(UserPathsTest, EmptyDataHomeFallsBackToHome) {
    Set("ZQ_GPU_USER_DIR", dir_.Path() / "absent");
    // Sets the variable to nothing instead of removing it: an empty data home must count as none.
    setenv("XDG_DATA_HOME", "", 1);
    Set("HOME", dir_.Path() / "home");
    ASSERT_TRUE(Common::InitUserPaths());
    // The ".local/share" parents of a fresh home are created with the root.
    ExpectTableUnder(dir_.Path() / "home" / ".local" / "share" / "Corvane");
}

TEST_F(UserPathsTest, UnsetUserDirUsesUserUnderTheCurrentDirectory) {
    unsetenv("ZQ_GPU_USER_DIR");
    fs::create_directory(dir_.Path() / "user");
    // Has to come before InitUserPaths, which looks for "user" from the current directory. The
    // table must then hold the full path.
    fs::current_path(dir_.Path());
    ASSERT_TRUE(Common::InitUserPaths());
    ExpectTableUnder(dir_.Path() / "user");
}

TEST_F(UserPathsTest, NoticeIsWrittenAfreshAtEveryStart) {
    Set("ZQ_GPU_USER_DIR", dir_.Path());
    ASSERT_TRUE(Common::InitUserPaths());
    const fs::path notice = dir_.Path() / "custom_trophy" / "Notice.txt";
    // The temporary stream closes at the end of the statement, so the six bytes are on disk before
    // the next start, and a size of 615 proves the rewrite.
    std::ofstream{notice} << "edited";
    ASSERT_TRUE(Common::InitUserPaths());
    EXPECT_EQ(fs::file_size(notice), 615u);
    fs::remove(notice);
    ASSERT_TRUE(Common::InitUserPaths());
    EXPECT_EQ(fs::file_size(notice), 615u);
}

TEST_F(UserPathsTest, UncreatableRootFailsWithAnEmptyTable) {
    const fs::path blocker = dir_.Path() / "file";
    std::ofstream{blocker} << "x";
    Set("ZQ_GPU_USER_DIR", dir_.Path() / "absent");
    // Creating a directory below a regular file fails whatever rights the user has, so the test
    // also works when run as root.
    Set("XDG_DATA_HOME", blocker); // a file where a directory must be
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Common::InitUserPaths());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to create the directory at path=" + (blocker / "Corvane").string()),
              std::string::npos)
        << log;
    // Even the root's own kind is unknown after a failure, so nothing from an earlier successful
    // start may remain in the table.
    EXPECT_THROW(static_cast<void>(Common::GetUserPath(0)), std::out_of_range);
}

TEST_F(UserPathsTest, NoRootWithoutDataHomeOrHome) {
    Set("ZQ_GPU_USER_DIR", dir_.Path() / "absent");
    // Removes the last two choices, so there is no path to try and the log names no directory.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Common::InitUserPaths());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("No user data directory"),
              std::string::npos);
    EXPECT_THROW(static_cast<void>(Common::GetUserPath(0)), std::out_of_range);
}

} // namespace
