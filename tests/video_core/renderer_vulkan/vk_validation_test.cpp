// With the Khronos validation layer on, creating the device and submitting trivial work draws no
// validation error; a deliberate misuse does, so the check is known to see errors.

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ci.h"
#include "video_core/renderer_vulkan/validation_layer.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

using ::testing::ExitedWithCode;

constexpr const char* MessengerError = "<Error> vk_platform\\.cpp:[0-9]+ DebugUtilsCallback: ";
constexpr const char* MessengerErrorWithVuid =
    "<Error> vk_platform\\.cpp:[0-9]+ DebugUtilsCallback: VUID-";

/// Records and submits an empty command buffer and waits for it.
void SubmitEmptyWork(const Vulkan::Instance& instance) {
    const vk::Device device = instance.GetDevice();
    const vk::UniqueCommandPool pool = device.createCommandPoolUnique(
        vk::CommandPoolCreateInfo{{}, instance.GetQueueFamilyIndex()});
    const std::vector<vk::UniqueCommandBuffer> buffers = device.allocateCommandBuffersUnique(
        vk::CommandBufferAllocateInfo{*pool, vk::CommandBufferLevel::ePrimary, 1});
    const vk::CommandBuffer cmd = *buffers.front();
    cmd.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    const vk::MemoryBarrier2 barrier{
        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryRead};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    cmd.end();
    const vk::UniqueFence fence = device.createFenceUnique({});
    const vk::CommandBufferSubmitInfo cmd_info{cmd};
    instance.GetGraphicsQueue().submit2(vk::SubmitInfo2{{}, {}, cmd_info}, *fence);
    (void)device.waitForFences(*fence, VK_TRUE, ~u64{0});
}

/// With validation and Info logging on: device, empty submit, exit 0.
void CleanRun() {
    setenv("ZQ_GPU_LOG", "info", 1);
    Vulkan::Instance instance{Frontend::WindowSystemType::Headless, -1, true, false};
    SubmitEmptyWork(instance);
    instance.GetDevice().waitIdle();
    std::exit(0);
}

/// With validation on: a buffer of zero bytes, which the layer must report; exit 0.
void MisuseRun() {
    Vulkan::Instance instance{Frontend::WindowSystemType::Headless, -1, true, false};
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 0;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateBuffer(instance.GetDevice(), &info, nullptr, &buffer);
    std::exit(0);
}

class ValidationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!VulkanTest::ValidationLayerInstalled()) {
            ZQ_SKIP_OUTSIDE_CI("VK_LAYER_KHRONOS_validation is not installed");
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(ValidationTest, DeviceCreationAndTrivialSubmitAreClean) {
    EXPECT_EXIT(CleanRun(), ExitedWithCode(0),
                ::testing::AllOf(
                    ::testing::HasSubstr("Enabled instance layers: VK_LAYER_KHRONOS_validation\n"),
                    ::testing::Not(::testing::ContainsRegex(MessengerError))));
}

TEST_F(ValidationTest, MisuseIsReportedThroughTheMessenger) {
    EXPECT_EXIT(MisuseRun(), ExitedWithCode(0), ::testing::ContainsRegex(MessengerErrorWithVuid));
}

} // namespace
