// A failed creation in a host pass stops the process (status 23) with the pass's own message:
// the samplers of FSR and Anime4K, the post-processing set layout, and FSR's output view made
// after its intermediary one.

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/presenter/host_passes/anime4k_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/post_processing_pass.h"

#include "video_core/renderer_vulkan/presenter/host_passes/pass_rig.h"

namespace {

using Vulkan::HostPasses::Anime4KPass;
using Vulkan::HostPasses::FsrPass;
using Vulkan::HostPasses::PostProcessingPass;

// Has the signature of vkCreateSampler so that it can replace the dispatcher's pointer. It leaves
// the output handle unwritten, and its result code must agree with the ErrorOutOfHostMemory text
// expected in the sampler cases.
VkResult VKAPI_CALL FailSampler(VkDevice, const VkSamplerCreateInfo*, const VkAllocationCallbacks*,
                                VkSampler*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VkResult VKAPI_CALL FailSetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                  const VkAllocationCallbacks*, VkDescriptorSetLayout*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

/// Lets the first view through and fails the second.
struct SecondViewFails {
    // Must hold the driver's function before Create is installed, since the first call is
    // forwarded through it.
    static inline PFN_vkCreateImageView real = nullptr;
    // Not reset anywhere; the count starts at zero because the case that uses it runs in its own
    // child process.
    static inline int calls = 0;
    static VkResult VKAPI_CALL Create(VkDevice device, const VkImageViewCreateInfo* info,
                                      const VkAllocationCallbacks* callbacks, VkImageView* view) {
        // Call 1 raises the count to 1 and is forwarded, call 2 fails, and a third would be
        // forwarded again. The device memory error differs from the host memory error of the other
        // stubs.
        return ++calls == 2 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : real(device, info, callbacks, view);
    }
};

TEST(HostPassDeathTest, FailedCreationsStopWithThePassMessage) {
    // In this style the child process starts the test binary afresh and runs this test again up to
    // its death statement, so the code before that must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        // Matched as a regular expression against the child's stderr; a match on part of the
        // output is enough.
        const char* message;
        std::function<void()> run;
    };
    const Case cases[]{
        {"Assertion Failed!\nFailed to create upscaling sampler: vk::Result=ErrorOutOfHostMemory",
         [] {
             const Vulkan::Instance& instance = SchedulerTest::SharedInstance();
             VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateSampler = &FailSampler;
             FsrPass pass;
             pass.Create(instance.GetDevice(), instance.GetAllocator(), 1);
         }},
        {"Failed to create anime4k sampler: vk::Result=ErrorOutOfHostMemory",
         [] {
             const Vulkan::Instance& instance = SchedulerTest::SharedInstance();
             VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateSampler = &FailSampler;
             Anime4KPass pass;
             pass.Create(instance.GetDevice(), instance.GetAllocator());
         }},
        {"Failed to create pp descriptor set layout: vk::Result=ErrorOutOfHostMemory",
         [] {
             const Vulkan::Instance& instance = SchedulerTest::SharedInstance();
             VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout = &FailSetLayout;
             PostProcessingPass pass;
             pass.Create(instance.GetDevice(), vk::Format::eB8G8R8A8Unorm);
         }},
        {"Failed to create fsr output image view: vk::Result=ErrorOutOfDeviceMemory",
         [] {
             HostPassTest::Rig rig;
             FsrPass pass;
             pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 1);
             const HostPassTest::DeviceImage source = rig.Upload(HostPassTest::Picture{8, 8});
             // Installed only after Create and Upload, so the count covers just the views made
             // from here on. Saving the real pointer has to come before the overwrite, or Create
             // would call itself.
             SecondViewFails::real = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateImageView;
             VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateImageView = &SecondViewFails::Create;
             rig.scheduler.Record([&](vk::CommandBuffer cmdbuf) {
                 pass.Render(cmdbuf, source.View(), 8, 8, 16, 16, {true, true, 0.0f}, false);
             });
         }},
    };
    for (const Case& c : cases) {
        // The dispatcher overrides happen in the child, so they don't leak into the next case or
        // other tests.
        EXPECT_EXIT(
            {
                c.run();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
