// The pipeline-binary cache on the machine's device. Lavapipe offers no pipeline binaries (its
// global key has size 0), so a pipeline of glslang-built stages comes from the plain path, nothing
// is counted and no binary directory appears. The flags-2 record declared for older headers is
// checked against the driver, which reads it through its own headers.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_binary_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

namespace fs = std::filesystem;
using namespace Vulkan;

// Compiles GLSL with glslangValidator into SPIR-V words; empty on failure.
std::vector<u32> Compile(const fs::path& dir, const std::string& name, const std::string& source) {
    // The stage is taken by glslangValidator from the extension of `name`, so callers pass names
    // like "triangle.vert" or "color.frag". The output name only gains a suffix
    // ("triangle.vert.spv"), which keeps the files of both stages apart in one directory.
    const fs::path input = dir / name;
    const fs::path output = dir / (name + ".spv");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A named stream could still hold the source in its buffer when the compiler starts.
    std::ofstream{input} << source;
    const std::string command =
        "glslangValidator -V -o '" + output.string() + "' '" + input.string() + "' >/dev/null";
    // A rejected shader and a tool that cannot be started both give a non-zero status, so both
    // reach the caller as an empty vector.
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    std::ifstream in{output, std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    // SPIR-V is a stream of 4-byte words, so 1000 bytes become 250 words. Copying into a u32
    // vector gives the alignment that shader module creation requires, and sizing the copy from
    // `words` keeps it within `bytes`.
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Each test gets its own device, shader modules and empty layout from SetUp, then calls
// WithCreateInfo to receive a filled create info inside a callback. The tests differ only in the
// chained structure and in how they create the pipeline.
class PipelineBinaryDeviceTest : public ::testing::Test {
protected:
    // A value inherited from the calling shell could change how the cache behaves, so it is
    // removed once, before the first instance of the suite exists.
    static void SetUpTestSuite() { unsetenv("ZQ_PIPELINE_CACHE"); }

    void SetUp() override {
        instance_ =
            std::make_unique<Instance>(Frontend::WindowSystemType::Headless, -1, false, false);
        const vk::Device device = instance_->GetDevice();
        // The corners come from gl_VertexIndex, so no vertex buffer is needed and the vertex input
        // state can stay empty. The triangle's long edge runs through (1, 1), so it covers the
        // whole clip square.
        const std::vector<u32> vertex = Compile(temp_.Path(), "triangle.vert", R"(#version 450
void main() {
    const vec2 corners[3] = vec2[](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
    gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
})");
        const std::vector<u32> fragment = Compile(temp_.Path(), "color.frag", R"(#version 450
layout(location = 0) out vec4 color;
void main() { color = vec4(0.25, 0.5, 0.75, 1.0); })");
        // A fatal failure in SetUp makes gtest skip the test body, so no pipeline is attempted
        // with missing modules.
        ASSERT_FALSE(vertex.empty());
        ASSERT_FALSE(fragment.empty());
        // The code size is given in bytes, hence the word count times 4.
        vertex_ = device.createShaderModuleUnique({{}, vertex.size() * 4, vertex.data()});
        fragment_ = device.createShaderModuleUnique({{}, fragment.size() * 4, fragment.data()});
        // Neither shader uses descriptors or push constants, so a layout without sets or ranges is
        // enough.
        layout_ = device.createPipelineLayoutUnique({});
    }

    // A complete create info for dynamic rendering into one RGBA8 attachment.
    template <typename Body>
    void WithCreateInfo(const void* extra_chain, Body&& body) {
        // The create info points at this array and at the other locals below, so it is valid only
        // while `body` runs. A callback must not keep it or its pointers.
        const vk::PipelineShaderStageCreateInfo stages[] = {
            {{}, vk::ShaderStageFlagBits::eVertex, *vertex_, "main"},
            {{}, vk::ShaderStageFlagBits::eFragment, *fragment_, "main"},
        };
        const vk::PipelineVertexInputStateCreateInfo vertex_input{};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            {}, vk::PrimitiveTopology::eTriangleList};
        // Null viewport and scissor pointers are allowed only because both are listed as dynamic
        // states below; the counts of 1 must still be given.
        const vk::PipelineViewportStateCreateInfo viewport{{}, 1, nullptr, 1, nullptr};
        vk::PipelineRasterizationStateCreateInfo raster{};
        // The structure's default width is 0, while Vulkan demands 1.0 for a static line width
        // unless wide lines are enabled.
        raster.lineWidth = 1.0f;
        const vk::PipelineMultisampleStateCreateInfo multisample{};
        vk::PipelineColorBlendAttachmentState attachment{};
        // The default write mask is empty and would drop the shader's output.
        attachment.colorWriteMask = vk::ColorComponentFlagBits::eR |
                                    vk::ColorComponentFlagBits::eG |
                                    vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
        // The one blend attachment has to agree with the one colour format in the rendering info
        // below.
        const vk::PipelineColorBlendStateCreateInfo blend{{}, false, {}, 1, &attachment};
        const vk::DynamicState dynamic_states[] = {vk::DynamicState::eViewport,
                                                   vk::DynamicState::eScissor};
        const vk::PipelineDynamicStateCreateInfo dynamic{{}, 2, dynamic_states};
        const vk::Format format = vk::Format::eR8G8B8A8Unorm;
        vk::PipelineRenderingCreateInfo rendering{0, 1, &format};
        // The chain runs from `info` to `rendering` to `extra_chain`. The rendering info takes the
        // place of a render pass, so it must stay in the chain even when a test adds its own
        // record; null simply ends the chain.
        rendering.pNext = extra_chain;
        vk::GraphicsPipelineCreateInfo info{};
        info.pNext = &rendering;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertex_input;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pColorBlendState = &blend;
        info.pDynamicState = &dynamic;
        info.layout = *layout_;
        body(info);
    }

    // Members are destroyed in reverse order, so the layout and modules go while the instance and
    // its device still exist. Moving `instance_` below them would break that.
    TestSupport::TempDir temp_;
    std::unique_ptr<Instance> instance_;
    vk::UniqueShaderModule vertex_;
    vk::UniqueShaderModule fragment_;
    vk::UniquePipelineLayout layout_;
};

TEST_F(PipelineBinaryDeviceTest, LavapipePipelineComesFromThePlainPath) {
    ASSERT_EQ(instance_->GetPipelineBinaryKey().keySize, 0u);
    const fs::path dir = temp_.Path() / "pipeline-binaries";
    const PipelineBinaryCache::Statistics& stats = PipelineBinaryCache::GetStatistics();
    // The counters need not start at zero, so their sum is taken beforehand and compared
    // afterwards. Adding all five covers every outcome with one comparison.
    const u64 counted_before =
        stats.hits + stats.compiled + stats.rejected + stats.saved + stats.cache_errors;
    WithCreateInfo(nullptr, [&](const vk::GraphicsPipelineCreateInfo& info) {
        auto created = PipelineBinaryCache::CreateGraphicsPipeline(
            instance_->GetDevice(), {}, info, instance_->GetPipelineBinaryKey(), dir);
        EXPECT_EQ(created.result, vk::Result::eSuccess);
        EXPECT_TRUE(static_cast<bool>(created.value));
    });
    EXPECT_EQ(stats.hits + stats.compiled + stats.rejected + stats.saved + stats.cache_errors,
              counted_before);
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(PipelineBinaryDeviceTest, DriverReadsTheFlags2Record) {
    // A missing extension fails the test instead of skipping it, so a run cannot pass without the
    // record having been read.
    if (!instance_->IsMaintenance5Supported()) {
        GTEST_FAIL() << "the device has no VK_KHR_maintenance5";
    }
    // With the record's fail-on-compile flag the driver must refuse to compile; if the declared
    // structure type were wrong it would skip the record and compile.
    VkPipelineCreateFlags2CreateInfoKHR flags = MakeStruct<VkPipelineCreateFlags2CreateInfoKHR>(
        VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR);
    flags.flags = VK_PIPELINE_CREATE_2_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT_KHR;
    WithCreateInfo(&flags, [&](const vk::GraphicsPipelineCreateInfo& info) {
        VkPipeline pipeline = VK_NULL_HANDLE;
        // The C entry point returns the raw status to compare. VK_PIPELINE_COMPILE_REQUIRED is a
        // positive code, not an error, so the exact value is checked rather than its sign. No
        // pipeline cache is passed that could supply a finished pipeline. The cast relies on
        // vulkan.hpp structures sharing the layout of their C counterparts.
        const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines(
            instance_->GetDevice(), VK_NULL_HANDLE, 1,
            reinterpret_cast<const VkGraphicsPipelineCreateInfo*>(&info), nullptr, &pipeline);
        EXPECT_EQ(result, VK_PIPELINE_COMPILE_REQUIRED);
        // The handle stays null on the expected path. If the driver did compile, the pipeline is
        // destroyed here so that it does not outlive the device.
        if (pipeline != VK_NULL_HANDLE) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyPipeline(instance_->GetDevice(), pipeline,
                                                            nullptr);
        }
    });
}

} // namespace
