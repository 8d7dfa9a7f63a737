// Cost of one heap-path resource bind on the recording thread: Vulkan::Pipeline::BindResources
// with sets from the descriptor heap (32 per allocation, pools recycled by tick), against the
// plain way of allocating one descriptor set per bind. Both push the 120-byte block, update two
// storage-buffer descriptors and bind the set, recording directly on lavapipe in one process;
// submissions (and the reference's pool resets) happen outside the timed region.

#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/push_data.h"
#include "support/vulkan_bench.h"
#include "video_core/renderer_vulkan/image_sharp_reader.h"
#include "video_core/renderer_vulkan/pipeline/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr int kRepetitions = 9;
/// Binds per submission, and the reference pool's set count.
constexpr u64 kBindsPerSubmission = 1024;

Vulkan::Instance* g_instance = nullptr;

class NoImages final : public Vulkan::ImageSharpReader {
public:
    std::array<u32, 8> ReadImageSharp(const Shader::ImageResource&,
                                      const Shader::Info&) const override {
        return {};
    }
};

/// A compute-kind pipeline with only its layouts: binding needs no pipeline object.
class LayoutOnlyPipeline final : public Vulkan::Pipeline {
public:
    LayoutOnlyPipeline(Vulkan::Scheduler& scheduler, Vulkan::DescriptorHeap& heap,
                       const Shader::Profile& profile, const Shader::Info& info)
        : Pipeline{*g_instance, scheduler, heap, profile, true} {
        stages[static_cast<u32>(Shader::SwStage::Compute)] = &info;
        BuildDescriptorSetLayout(NoImages{}, "compute");
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0,
                                          sizeof(Shader::PushData)};
        const vk::DescriptorSetLayout set_layout = *desc_set_layout;
        const vk::PipelineLayoutCreateInfo create_info{{}, set_layout, range};
        VkPipelineLayout created = VK_NULL_HANDLE;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreatePipelineLayout(
            g_instance->GetDevice(),
            reinterpret_cast<const VkPipelineLayoutCreateInfo*>(&create_info), nullptr, &created);
        pipeline_layout =
            Vulkan::MakeUniqueHandle(g_instance->GetDevice(), vk::PipelineLayout{created});
    }
};

/// A compute stage with as many storage buffers as the push-descriptor limit: the heap path.
Shader::Info HeapPathInfo() {
    Shader::Info info;
    info.stage = Shader::HwStage::Compute;
    info.logical_stage = Shader::SwStage::Compute;
    info.buffers.resize(std::min<u32>(g_instance->GetMaxPushDescriptors(), Shader::MAX_BUFFERS));
    return info;
}

std::vector<vk::WriteDescriptorSet> TwoWrites(const vk::DescriptorBufferInfo& buffer_info) {
    return {{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info},
            {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info}};
}

void BM_HeapBind(benchmark::State& state) {
    const Bench::DeviceBuffer target{*g_instance, 4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
    Vulkan::Scheduler scheduler{*g_instance, false};
    Vulkan::DescriptorHeap heap{g_instance->GetDevice(), &scheduler.GetMasterSemaphore()};
    const Shader::Profile profile{};
    const Shader::Info info = HeapPathInfo();
    LayoutOnlyPipeline pipeline{scheduler, heap, profile, info};
    if (pipeline.UsesPushDescriptors()) {
        state.SkipWithError("the device's push-descriptor limit is above the buffer count");
        return;
    }
    const vk::DescriptorBufferInfo buffer_info{target.Handle(), 0, VK_WHOLE_SIZE};
    std::vector<vk::WriteDescriptorSet> writes = TwoWrites(buffer_info);
    const Shader::PushData push{};
    u64 binds = 0;
    for (auto _ : state) {
        pipeline.BindResources(writes, push);
        if (++binds % kBindsPerSubmission == 0) {
            state.PauseTiming();
            scheduler.Finish();
            state.ResumeTiming();
        }
    }
    scheduler.Finish();
    state.counters["binds_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeapBind)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_AllocatePerBind(benchmark::State& state) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const VkDevice device = g_instance->GetDevice();
    const Bench::DeviceBuffer target{*g_instance, 4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
    Vulkan::Scheduler scheduler{*g_instance, false};
    Vulkan::DescriptorHeap heap{device, &scheduler.GetMasterSemaphore()};
    const Shader::Profile profile{};
    const Shader::Info info = HeapPathInfo();
    LayoutOnlyPipeline pipeline{scheduler, heap, profile, info}; // for its layouts only
    const VkDescriptorSetLayout set_layout = pipeline.GetDescriptorSetLayout();
    const VkPipelineLayout layout = pipeline.GetLayout();

    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = kBindsPerSubmission;
    pool_info.poolSizeCount = static_cast<u32>(Vulkan::DescriptorHeap::DefaultPoolSizes.size());
    pool_info.pPoolSizes = reinterpret_cast<const VkDescriptorPoolSize*>(
        Vulkan::DescriptorHeap::DefaultPoolSizes.data());
    VkDescriptorPool pool = VK_NULL_HANDLE;
    d.vkCreateDescriptorPool(device, &pool_info, nullptr, &pool);
    Bench::DirectCommands commands{*g_instance};
    const VkCommandBuffer cmdbuf = commands.Handle();

    const VkDescriptorBufferInfo buffer_info{target.Handle(), 0, VK_WHOLE_SIZE};
    const Shader::PushData push{};
    commands.Begin();
    u64 binds = 0;
    for (auto _ : state) {
        VkDescriptorSetAllocateInfo set_info{};
        set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        set_info.descriptorPool = pool;
        set_info.descriptorSetCount = 1;
        set_info.pSetLayouts = &set_layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        d.vkAllocateDescriptorSets(device, &set_info, &set);
        VkWriteDescriptorSet writes[2]{};
        for (u32 i = 0; i < 2; ++i) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[i].pBufferInfo = &buffer_info;
        }
        d.vkCmdPushConstants(cmdbuf, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
        d.vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
        d.vkCmdBindDescriptorSets(cmdbuf, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0,
                                  nullptr);
        if (++binds % kBindsPerSubmission == 0) {
            state.PauseTiming();
            commands.SubmitAndWait();
            d.vkResetDescriptorPool(device, pool, 0);
            commands.Begin();
            state.ResumeTiming();
        }
    }
    commands.SubmitAndWait();
    d.vkDestroyDescriptorPool(device, pool, nullptr);
    state.counters["binds_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AllocatePerBind)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            Bench::PrintComparison(
                "heap-path binds per second", reporter.Counter("BM_HeapBind", "binds_per_second"),
                "one vkAllocateDescriptorSets per bind",
                reporter.Counter("BM_AllocatePerBind", "binds_per_second"), "binds/s");
            Bench::PrintTimePair(reporter, "one heap-path bind on the recording thread",
                                 "BM_HeapBind", "BM_AllocatePerBind", 0);
        });
}
