#pragma once

// A window scenario under Xvfb with the validation layer on, in a death-test child: the parent
// expects the layer enabled, the body's success line, the caller's matcher and not one message
// from the layer's messenger.

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "support/ci.h"
#include "video_core/renderer_vulkan/validation_layer.h"

namespace PresenterTest {

/// Runs `body()` (true on success) in a fresh child process whose standard output joins standard
/// error; `name` labels its success line, `extra` is matched against the child's output too.
template <typename Body, typename Matcher>
void ExpectCleanWindowRun(const char* name, Body body, Matcher extra) {
    if (std::getenv("DISPLAY") == nullptr) {
        ZQ_SKIP_OUTSIDE_CI("no X display (DISPLAY is not set)");
    }
    ASSERT_TRUE(VulkanTest::ValidationLayerInstalled())
        << "VK_LAYER_KHRONOS_validation is not installed";
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            // The swapchain's lines go to standard output; the death test reads standard error.
            dup2(STDERR_FILENO, STDOUT_FILENO);
            const bool ok = body();
            std::fprintf(stderr, "%s body: %s\n", name, ok ? "passed" : "failed");
            std::fflush(nullptr);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(
            ::testing::HasSubstr("Enabled instance layers: VK_LAYER_KHRONOS_validation\n"),
            ::testing::HasSubstr(std::string{name} + " body: passed"),
            ::testing::Not(::testing::HasSubstr("DebugUtilsCallback: ")), extra));
}

/// Switches the child's validation on with its synchronisation checks (before anything logs: the
/// GPU log reads its threshold once), the disk pipeline cache off and the warm-up blocking, so
/// that a presenter's set-up shows the loading screen without touching the user's cache.
inline void ValidatedWindowSwitches() {
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    setenv("ZQ_VK_VALIDATION_SYNC", "1", 1);
    setenv("ZQ_VK_VALIDATION", "1", 1);
    setenv("ZQ_GPU_LOG", "info", 1);
    setenv("ZQ_PIPELINE_CACHE", "0", 1);
    setenv("ZQ_BACKGROUND_WARMUP", "0", 1);
}

/// The lines of a scenario that starts with VSync on and switches it off.
inline auto VsyncOnThenOff() {
    return ::testing::AllOf(
        ::testing::HasSubstr("Swapchain: VSync on (Fifo)\n"),
        ::testing::ContainsRegex("Swapchain: VSync off \\((Mailbox|Immediate)\\)"));
}

} // namespace PresenterTest
