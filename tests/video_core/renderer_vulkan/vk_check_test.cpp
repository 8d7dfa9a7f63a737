// The result checker and the shader-module maker. Check passes Success through (moving a created
// handle out) and stops on anything else, naming the result as Vulkan-Hpp spells it, unknown values
// as "invalid ( <hex> )", with the GPU assertion stop (status 23). CompileSPV makes a module from
// build-time SPIR-V without a log line, and stops naming the result when creation fails.

#include <cstdlib>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "check_probe.comp.h" // generated: kCheckProbeSpirv

namespace {

// This text goes into ContainsRegex, so the parentheses are escaped to match literally.
constexpr const char* Stop = "STOP: GPU library assertion failed \\(see GPU log above\\)";

// The instance is built on first use and then shared by the later tests of the same process. A
// threadsafe death-test child runs the binary anew, so it builds an instance of its own when the
// test reaches this call before its death statement.
Vulkan::Instance& TestInstance() {
    static Vulkan::Instance instance{Frontend::WindowSystemType::Headless, -1, false, false};
    return instance;
}

// One call of Check and the output it must leave. `expected` is a regular expression, which is why
// the parentheses around the hex value are escaped in the table.
struct Case {
    vk::Result result;
    const char* message; ///< null: the form without a message
    const char* expected;
};

TEST(CheckDeathTest, EveryResultButSuccessStopsNamingIt) {
    // The threadsafe style starts the child by running the test binary again instead of going on
    // from a bare fork, so the child does not depend on threads that exist in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case cases[]{
        {vk::Result::eErrorOutOfDeviceMemory, "create fsr output image view",
         "Assertion Failed!\nFailed to create fsr output image view: "
         "vk::Result=ErrorOutOfDeviceMemory"},
        {static_cast<vk::Result>(0x7FFFFFFF), nullptr,
         "Assertion Failed!\nvk::Result=invalid \\( 7fffffff \\)"},
        {vk::Result::eSuboptimalKHR, nullptr, "Assertion Failed!\nvk::Result=SuboptimalKHR"},
        {vk::Result::eIncomplete, "enumerate things",
         "Failed to enumerate things: vk::Result=Incomplete"},
    };
    for (const Case& c : cases) {
        const auto run = [&c] {
            if (c.message != nullptr) {
                Vulkan::Check(c.result, c.message);
            } else {
                Vulkan::Check(c.result);
            }
            // Reached only when Check returns. Status 0 then differs from the expected 23, so a
            // result that is wrongly let through fails the test.
            std::_Exit(0);
        };
        EXPECT_EXIT(
            run(), ::testing::ExitedWithCode(23),
            ::testing::AllOf(::testing::ContainsRegex(c.expected), ::testing::ContainsRegex(Stop)))
            << c.expected;
    }
}

TEST(CheckDeathTest, ResultValueFormsHandOverTheValueOrStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int value = Vulkan::Check(vk::ResultValue<int>{vk::Result::eSuccess, 7});
    EXPECT_EQ(value, 7);
    value = Vulkan::Check(vk::ResultValue<int>{vk::Result::eSuccess, 8}, "make an int");
    EXPECT_EQ(value, 8);

    const vk::Device device = TestInstance().GetDevice();
    vk::ResultValue<vk::UniqueSampler> created{vk::Result::eSuccess,
                                               device.createSamplerUnique({})};
    // The raw handle is read before the move, because afterwards `created` no longer holds it.
    // Comparing it with the returned handle shows that the same sampler was handed over.
    const VkSampler raw = *created.value;
    const vk::UniqueSampler sampler = Vulkan::Check(std::move(created), "create test sampler");
    EXPECT_EQ(static_cast<VkSampler>(*sampler), raw);
    EXPECT_FALSE(created.value) << "the argument keeps no handle";

    // The value 1 next to the error must not come back: the child has to end with status 23 before
    // Check returns.
    EXPECT_EXIT(Vulkan::Check(vk::ResultValue<int>{vk::Result::eErrorDeviceLost, 1}),
                ::testing::ExitedWithCode(23), "vk::Result=ErrorDeviceLost");
    EXPECT_EXIT(Vulkan::Check(vk::ResultValue<int>{vk::Result::eNotReady, 1}, "wait for it"),
                ::testing::ExitedWithCode(23), "Failed to wait for it: vk::Result=NotReady");
}

TEST(CompileSPV, AValidModuleGivesAHandleAndLogsNothing) {
    // The device is fetched before the capture starts, so whatever a first TestInstance call logs
    // while building the instance stays out of the two strings compared below.
    const vk::Device device = TestInstance().GetDevice();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const vk::ShaderModule module = Vulkan::CompileSPV(kCheckProbeSpirv, device);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(module);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // CompileSPV's result is kept as a plain handle, not a unique one, so the test destroys it
    // itself.
    device.destroyShaderModule(module);
}

// Has the signature of vkCreateShaderModule so that it can take its place in the dispatcher. It
// leaves the output handle unwritten and fails whatever it is given.
VkResult VKAPI_CALL RejectModule(VkDevice, const VkShaderModuleCreateInfo*,
                                 const VkAllocationCallbacks*, VkShaderModule*) {
    return VK_ERROR_INVALID_SHADER_NV;
}

TEST(CompileSPVDeathTest, AFailedCreationStopsNamingTheResult) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const vk::Device device = TestInstance().GetDevice();
    const auto run = [device] {
        // The swap runs inside the death-test child, so the parent's dispatcher keeps the driver's
        // function and other tests can still create modules.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = &RejectModule;
        // RejectModule ignores its create info, so the expected failure comes from its fixed
        // return value and does not depend on how a driver judges these words.
        const u32 broken[]{0x07230203u, 0xDEADBEEFu};
        static_cast<void>(Vulkan::CompileSPV(broken, device));
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(23),
                ::testing::AllOf(::testing::ContainsRegex("Assertion Failed!\nFailed to compile "
                                                          "SPIR-V shader: ErrorInvalidShaderNV"),
                                 ::testing::ContainsRegex(Stop)));
}

} // namespace
