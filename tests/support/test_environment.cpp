// Linked into every test program: tests find the source and build trees through ZQ_SOURCE_DIR and
// ZQ_BINARY_DIR, set here before main unless the caller set them, so they are there however the
// test is started (CTest, by hand, or as a child of another test). Runs of zqport started by tests
// keep their user data inside the build tree (ZQ_GPU_USER_DIR) unless a test chooses otherwise.
// Tests run on lavapipe whatever GPU the machine has: unless the caller chose drivers, the Vulkan
// loader gets lavapipe's driver file, so that a test process loads one driver instead of every
// installed one.
// This is the one file compiled with the trees' paths (ZQ_TEST_SOURCE_DIR, ZQ_TEST_BINARY_DIR,
// ZQ_TEST_LAVAPIPE_ICD).
#include <cstdlib>
#include <string_view>

#include "support/test_paths.h"

namespace {

[[maybe_unused]] const bool environment_ready = [] {
    setenv("ZQ_SOURCE_DIR", ZQ_TEST_SOURCE_DIR, 0);
    setenv("ZQ_BINARY_DIR", ZQ_TEST_BINARY_DIR, 0);
    setenv("ZQ_GPU_USER_DIR", ZQ_TEST_BINARY_DIR "/test-user", 0);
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
