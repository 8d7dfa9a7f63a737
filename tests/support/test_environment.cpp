// Linked into every test program: tests find the source and build trees through ZQ_SOURCE_DIR and
// ZQ_BINARY_DIR, set here before main unless the caller set them, so they are there however the
// test is started (CTest, by hand, or as a child of another test). Tests never touch the user's own
// directories: every test process gets a scratch home (HOME and the XDG data, config and cache
// homes under it) and a scratch user directory (ZQ_GPU_USER_DIR), both in the build tree and made
// here, so that zqport and the GPU layer take them instead of falling back to the real home's data
// directory (the user directory is taken only when it exists). A test that wants other places sets
// them itself. The X authority file stays the one of the real home, so that a display still
// opens when the tests run by hand on a desktop.
// Tests run on lavapipe whatever GPU the machine has: unless the caller chose drivers, the Vulkan
// loader gets lavapipe's driver file, so that a test process loads one driver instead of every
// installed one.
// This is the one file compiled with the trees' paths (ZQ_TEST_SOURCE_DIR, ZQ_TEST_BINARY_DIR,
// ZQ_TEST_LAVAPIPE_ICD).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/test_paths.h"

namespace {

[[maybe_unused]] const bool environment_ready = [] {
    setenv("ZQ_SOURCE_DIR", ZQ_TEST_SOURCE_DIR, 0);
    setenv("ZQ_BINARY_DIR", ZQ_TEST_BINARY_DIR, 0);
    const std::string home = ZQ_TEST_BINARY_DIR "/test-home";
    const std::string user = ZQ_TEST_BINARY_DIR "/test-user";
    if (const char* real_home = std::getenv("HOME");
        real_home != nullptr && std::getenv("XAUTHORITY") == nullptr) {
        setenv("XAUTHORITY", (std::string{real_home} + "/.Xauthority").c_str(), 1);
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("ZQ_GPU_USER_DIR", user.c_str(), 1);
    // Test programs start side by side: a directory that another one made first is no failure.
    std::error_code ignored;
    std::filesystem::create_directories(home + "/.local/share", ignored);
    std::filesystem::create_directories(user, ignored);
    constexpr std::string_view lavapipe = ZQ_TEST_LAVAPIPE_ICD;
    if (!lavapipe.empty() && std::getenv("VK_DRIVER_FILES") == nullptr &&
        std::getenv("VK_ICD_FILENAMES") == nullptr) {
        setenv("VK_DRIVER_FILES", lavapipe.data(), 1);
    }
    return true;
}();

std::string EnvironmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

} // namespace

namespace TestSupport {

std::string SourceDir() {
    return EnvironmentOr("ZQ_SOURCE_DIR", ZQ_TEST_SOURCE_DIR);
}

std::string BinaryDir() {
    return EnvironmentOr("ZQ_BINARY_DIR", ZQ_TEST_BINARY_DIR);
}

} // namespace TestSupport
