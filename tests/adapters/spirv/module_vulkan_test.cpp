/*
 * Runs the loop-sum module on a Vulkan device, after validation, and compares each buffer element
 * with the closed formula for its sum.
 */
#include <gtest/gtest.h>

#include "adapters/spirv/loop_sum_module.h"
#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"

namespace {

TEST(SpirvBuilderOnDevice, LoopWithPhisComputesPrefixSums) {
    const std::vector<std::uint32_t> words = ZqTest::BuildLoopSumModule();
    const ZqTest::ToolResult val = ZqTest::ValidateSpirv(words, "vulkan1.3");
    ASSERT_TRUE(val.Ok()) << val.output;

    ZqTest::VulkanCompute* vk = ZqTest::VulkanCompute::Get();
    ASSERT_NE(vk, nullptr) << ZqTest::VulkanCompute::Error();
    ZqTest::ComputeJob job;
    // The filler differs from all expected sums, the largest being 63 * 64 / 2 = 2016, so an
    // element left unwritten fails the comparison.
    job.buffers.push_back(std::vector<std::uint32_t>(64, 0xDEADBEEF));
    const std::string error = vk->Run(words, job);
    ASSERT_TRUE(error.empty()) << error;
    for (std::uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(job.buffers[0][i], i * (i + 1) / 2) << "invocation " << i;
    }
}

} // namespace
