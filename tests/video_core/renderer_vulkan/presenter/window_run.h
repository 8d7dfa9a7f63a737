#pragma once

// A window scenario under Xvfb with the validation layer on, in a death-test child: the parent
// expects the layer enabled, the body's success line, VSync on (Fifo) first and off (Mailbox or
// Immediate) later, and not one message from the layer's messenger.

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
/// error; `name` labels its success line.
template <typename Body>
void ExpectCleanWindowRun(const char* name, Body body) {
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
            ::testing::HasSubstr("Swapchain: VSync on (Fifo)\n"),
            ::testing::ContainsRegex("Swapchain: VSync off \\((Mailbox|Immediate)\\)"),
            ::testing::Not(::testing::HasSubstr("DebugUtilsCallback: "))));
}

} // namespace PresenterTest
