#pragma once

// A test body run on an instance with the Khronos validation layer (synchronisation checks on), in
// a child process: the parent expects the layer enabled, the body's success line and not one
// message from the layer's messenger.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/validation_layer.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VulkanTest {

/// Runs `body(instance)` (returning true on success) under the validation layer in a death-test
/// child; `extra` is matched against the child's output as well.
template <typename Body, typename Matcher>
void ExpectCleanValidatedRun(Body body, Matcher extra) {
    ASSERT_TRUE(ValidationLayerInstalled()) << "VK_LAYER_KHRONOS_validation is not installed";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [&body] {
        // This layer version takes no layer settings: the synchronisation checks are switched on
        // through its environment variable.
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
        setenv("ZQ_VK_VALIDATION_SYNC", "1", 1);
        setenv("ZQ_GPU_LOG", "info", 1);
        auto instance = std::make_unique<Vulkan::Instance>(Frontend::WindowSystemType::Headless,
                                                           -1, true, false);
        const bool ok = body(*instance);
        std::fprintf(stderr, "validated body: %s\n", ok ? "passed" : "failed");
        instance->GetDevice().waitIdle();
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                ::testing::AllOf(
                    ::testing::HasSubstr("Enabled instance layers: VK_LAYER_KHRONOS_validation\n"),
                    ::testing::HasSubstr("validated body: passed"),
                    ::testing::Not(::testing::HasSubstr("DebugUtilsCallback: ")), extra));
}

/// Runs `body(instance, allow_aliasing)` as above on both of the buffer cache's migration roads:
/// with migrations by copy (aliasing refused, as on devices without sparse aliasing) and with
/// aliasing allowed. Either road must report the migration.
template <typename Body>
void ExpectCleanValidatedRunOnBothMigrationRoads(Body body) {
    for (const bool allow_aliasing : {false, true}) {
        SCOPED_TRACE(allow_aliasing ? "aliasing allowed" : "migrations copy");
        ExpectCleanValidatedRun(
            [&body, allow_aliasing](const Vulkan::Instance& instance) {
                return body(instance, allow_aliasing);
            },
            ::testing::HasSubstr("Migrating arena"));
    }
}

} // namespace VulkanTest
