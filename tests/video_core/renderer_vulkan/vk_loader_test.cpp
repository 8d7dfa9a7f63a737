// Instance creation against a fake Vulkan loader (fake_vulkan_loader.cpp), which the child
// processes of these tests open in place of the system's.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_platform.h"

namespace {

using ::testing::ExitedWithCode;

class FakeLoader : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* old = std::getenv("LD_LIBRARY_PATH");
        saved_ = old != nullptr ? old : "";
        had_path_ = old != nullptr;
        std::string path = ZQ_FAKE_LOADER_DIR;
        path.append(":").append(saved_);
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    }
    void TearDown() override {
        if (had_path_) {
            setenv("LD_LIBRARY_PATH", saved_.c_str(), 1);
        } else {
            unsetenv("LD_LIBRARY_PATH");
        }
        unsetenv("ZQ_FAKE_VULKAN_VERSION");
    }

private:
    std::string saved_;
    bool had_path_ = false;
};

void CreateHeadless() {
    Vulkan::CreateInstance(Frontend::WindowSystemType::Headless, false, false);
    std::exit(0);
}

TEST_F(FakeLoader, Vulkan12LoaderStops) {
    setenv("ZQ_FAKE_VULKAN_VERSION", "1.2", 1);
    EXPECT_EXIT(CreateHeadless(), ExitedWithCode(23),
                "Assertion Failed!\nVulkan 1\\.3 is required, but only 1\\.2 is supported by "
                "instance!\nSTOP: GPU library assertion failed");
}

TEST_F(FakeLoader, LoaderWithoutVersionQueryCountsAsVulkan10) {
    setenv("ZQ_FAKE_VULKAN_VERSION", "none", 1);
    EXPECT_EXIT(CreateHeadless(), ExitedWithCode(23),
                "Vulkan 1\\.3 is required, but only 1\\.0 is supported by instance!");
}

TEST_F(FakeLoader, RefusedInstanceStopsWithTheResultName) {
    // A loader that lists no layer and no extension reports both, though no layer was asked for.
    setenv("ZQ_FAKE_VULKAN_VERSION", "1.4", 1);
    EXPECT_EXIT(
        CreateHeadless(), ExitedWithCode(23),
        ::testing::AllOf(
            ::testing::ContainsRegex("Failed to query layer properties: Success\n"),
            ::testing::ContainsRegex("Failed to query extension properties: Success\n"),
            ::testing::ContainsRegex("Failed to create instance: ErrorIncompatibleDriver")));
}

// The unversioned name is opened first: with only "libvulkan.so" on the search path being the
// fake, the fake is the loader used, not the system's "libvulkan.so.1".
TEST_F(FakeLoader, TheUnversionedNameIsOpenedFirst) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("zq_unversioned_loader_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / "libvulkan.so");
    std::filesystem::create_symlink(std::filesystem::path{ZQ_FAKE_LOADER_DIR} / "libvulkan.so.1",
                                    dir / "libvulkan.so");
    setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
    setenv("ZQ_FAKE_VULKAN_VERSION", "1.2", 1);
    EXPECT_EXIT(CreateHeadless(), ExitedWithCode(23),
                "Vulkan 1\\.3 is required, but only 1\\.2 is supported by instance!");
    std::filesystem::remove_all(dir);
}

} // namespace
