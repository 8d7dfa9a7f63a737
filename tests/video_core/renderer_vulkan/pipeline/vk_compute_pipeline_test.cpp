// A GLSL compute shader (glslangValidator and spirv-val at build time) becomes a ComputePipeline
// on the machine's device (lavapipe in CI). Bound through push descriptors and through the
// descriptor heap, recorded directly and deferred, its dispatch writes the expected words. A
// deferred push-descriptor bind owns copies of the caller's arrays. Under the validation layer the
// runs draw no message and the objects carry their names. Creation failures stop with the
// result's name.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/push_data.h"
#include "video_core/renderer_vulkan/pipeline/fake_sharp_reader.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_fixture.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace {

using namespace PipelineTest;
using SchedulerTest::ScopedEntry;
using SchedulerTest::ScopedEnv;

// A run builds a pipeline around the compiled shader, binds a source and a destination buffer,
// dispatches, waits and compares the destination on the host. RunAllModes repeats this for the
// four modes with one shared shader module, and both the plain and the validation test go through
// it. The death tests instead replace a creation function in the global dispatcher and let the
// pipeline constructor meet the failure. That replacement is not undone, so BuildWithFailing has
// to run in a process that ends with it.
constexpr u32 Words = 256;
// The validation test spells this value out as sixteen hex digits in the names it expects, so both
// must change together.
constexpr u64 ProgramHash = 0x0123456789ABCDEFull;
// With these values word 0 becomes 1 * 3 + 1000 + 7 = 1010, and word 255 becomes 1786 * 3 + 1007 =
// 6365.
constexpr u32 Scale = 3;
constexpr u32 Bias = 1000;
constexpr u32 LastWord = 7;

struct Mode {
    bool heap;     ///< enough bindings to reach the device's push-descriptor limit
    bool deferred; ///< record thread on
    const char* name;
};
constexpr Mode Modes[]{{false, false, "push, direct"},
                       {false, true, "push, deferred"},
                       {true, false, "heap, direct"},
                       {true, true, "heap, deferred"}};

Shader::PushData MakePushData() {
    Shader::PushData push{};
    push.ud_regs[0] = Scale;
    push.ud_regs[15] = Bias;
    // The third value lies in a different member from the registers, so the offsets must reach the
    // shader too: without them word 0 would be 1003 instead of 1010.
    std::memcpy(push.buf_offsets.data() + 36, &LastWord, 4);
    return push;
}

/// Binds and dispatches once in `mode`; true when the destination holds src * 3 + 1007 and the
/// decoy buffer (which the caller's arrays name once the bind has returned) is untouched.
bool RunDispatch(const Vulkan::Instance& instance, VkShaderModule module, const Mode& mode) {
    ScopedEnv env{"ZQ_VK_RECORD_THREAD", nullptr};
    Vulkan::Scheduler scheduler{instance, mode.deferred};
    // The heap is given the scheduler's semaphore, so it is declared after the scheduler and
    // destroyed before it.
    Vulkan::DescriptorHeap heap{instance.GetDevice(), &scheduler.GetMasterSemaphore()};
    StorageBuffer src{instance, Words};
    StorageBuffer dst{instance, Words};
    StorageBuffer decoy{instance, Words};
    for (u32 i = 0; i < Words; ++i) {
        // The source words are distinct and non-zero, so a shifted, repeated or unwritten result
        // cannot match.
        src.Words()[i] = i * 7 + 1;
    }

    Shader::Info info;
    info.stage = Shader::HwStage::Compute;
    info.logical_stage = Shader::SwStage::Compute;
    info.program_hash = ProgramHash;
    // Push descriptors need a count below the limit, so exactly the limit selects the heap. Only
    // the first two bindings are written further down.
    info.buffers.resize(mode.heap ? instance.GetMaxPushDescriptors() : 2);
    const Shader::Profile profile{};
    const FakeSharpReader reader;
    Vulkan::ComputePipeline pipeline{instance, scheduler, heap,   profile, {},
                                     0x77,     info,      module, reader};
    EXPECT_EQ(pipeline.UsesPushDescriptors(), !mode.heap) << mode.name;
    EXPECT_TRUE(pipeline.IsCompute());
    EXPECT_EQ(pipeline.GetComputeKey(), 0x77u);
    // Slot 5 is the compute stage. The pipeline returns the caller's own pointer, so info has to
    // outlive it.
    EXPECT_EQ(pipeline.GetStages()[5], &info);

    // The handle is captured by value because a deferred scheduler may run the lambda later on
    // another thread.
    scheduler.Record([handle = pipeline.Handle()](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
    });
    // The writes below point into this vector, so it is complete before they are built; growing it
    // afterwards could move the elements.
    std::vector<vk::DescriptorBufferInfo> infos{{src.Handle(), 0, VK_WHOLE_SIZE},
                                                {dst.Handle(), 0, VK_WHOLE_SIZE}};
    std::vector<vk::WriteDescriptorSet> writes{
        {{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[0]},
        {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[1]}};
    Shader::PushData push = MakePushData();
    // The bind is recorded between the pipeline bind and the dispatch, which uses the state set by
    // both.
    pipeline.BindResources(writes, push);
    // The caller reuses everything at once: a bind still pointing at it would write the decoy
    // (or read garbage).
    for (vk::DescriptorBufferInfo& buffer_info : infos) {
        buffer_info = vk::DescriptorBufferInfo{decoy.Handle(), 0, VK_WHOLE_SIZE};
    }
    for (vk::WriteDescriptorSet& write : writes) {
        // With both writes aimed at binding 0, a late read would also leave binding 1 without its
        // buffer.
        write.dstBinding = 0;
    }
    push = Shader::PushData{};
    infos.clear();
    // Clearing alone keeps the storage, so the vectors are also asked to release it, leaving a
    // stale pointer with no live element to read.
    infos.shrink_to_fit();
    writes.clear();
    writes.shrink_to_fit();

    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        // 256 / 64 gives four groups. The division would drop a remainder, so Words should stay a
        // multiple of 64.
        cmdbuf.dispatch(Words / 64, 1, 1);
        // Host-coherent memory and a finished wait do not by themselves make shader writes visible
        // to the host; this barrier does.
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
    // The wait must precede the reads below and the destruction of the buffers and pipeline at the
    // end of the function.
    scheduler.Finish();

    bool ok = true;
    for (u32 i = 0; i < Words; ++i) {
        const u32 expected = src.Words()[i] * Scale + Bias + LastWord;
        if (dst.Words()[i] != expected || decoy.Words()[i] != 0) {
            ADD_FAILURE() << mode.name << ": word " << i << " is " << dst.Words()[i]
                          << " (expected " << expected << "), decoy " << decoy.Words()[i];
            ok = false;
            // Only the first wrong word is reported, as one bad bind would usually spoil all 256.
            break;
        }
    }
    return ok;
}

bool RunAllModes(const Vulkan::Instance& instance) {
    const VkShaderModule module = CreateScaleBufferModule(instance.GetDevice());
    bool ok = true;
    for (const Mode& mode : Modes) {
        // The run stands left of the && so that the remaining modes still execute after a failure.
        ok = RunDispatch(instance, module, mode) && ok;
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyShaderModule(instance.GetDevice(), module, nullptr);
    return ok;
}

TEST(ComputePipeline, DispatchWritesTheExpectedWordsOnEveryPath) {
    Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    // Two bindings must be strictly below the limit, so a limit of 2 would already send the push
    // modes to the heap.
    ASSERT_GE(instance.GetMaxPushDescriptors(), 3u) << "the push path needs two bindings";
    EXPECT_TRUE(RunAllModes(instance));
}

TEST(ComputePipelineValidation, EveryPathDrawsNoMessageAndNamesItsObjects) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            // The spy is installed before the run creates its objects and stays until the lambda
            // returns; Of reads the static list it fills.
            const NameSpy names;
            const bool ok = RunAllModes(instance);
            for (const std::string& name : NameSpy::Of(VK_OBJECT_TYPE_PIPELINE)) {
                // The matchers below look for this text, and their trailing newline rejects a name
                // with anything appended.
                std::fprintf(stderr, "pipeline name: %s\n", name.c_str());
            }
            for (const std::string& name : NameSpy::Of(VK_OBJECT_TYPE_PIPELINE_LAYOUT)) {
                std::fprintf(stderr, "layout name: %s\n", name.c_str());
            }
            return ok;
        },
        ::testing::AllOf(
            ::testing::HasSubstr("pipeline name: Compute Pipeline cs_0x0123456789abcdef\n"),
            ::testing::HasSubstr("layout name: Compute PipelineLayout cs_0x0123456789abcdef\n")));
}

/// Creation entry points that fail with a chosen result.
struct FailingCreate {
    static VkResult VKAPI_CALL Pipelines(VkDevice, VkPipelineCache, u32,
                                         const VkComputePipelineCreateInfo*,
                                         const VkAllocationCallbacks*, VkPipeline*) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    static VkResult VKAPI_CALL Layout(VkDevice, const VkPipelineLayoutCreateInfo*,
                                      const VkAllocationCallbacks*, VkPipelineLayout*) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    static VkResult VKAPI_CALL SetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                         const VkAllocationCallbacks*, VkDescriptorSetLayout*) {
        // No VkResult has this value, which exercises the fallback text: -12345 as 32 unsigned
        // bits is ffffcfc7, the number expected in the message.
        return static_cast<VkResult>(-12345);
    }
};

enum class Failing { Pipeline, Layout, SetLayout };

/// Exits with 5 when the pipeline reports a failed build (only a rebuild from the cache can).
void BuildWithFailing(Failing which, bool from_cache = false) {
    Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    if (which == Failing::Pipeline) {
        d.vkCreateComputePipelines = &FailingCreate::Pipelines;
    } else if (which == Failing::Layout) {
        d.vkCreatePipelineLayout = &FailingCreate::Layout;
    } else {
        d.vkCreateDescriptorSetLayout = &FailingCreate::SetLayout;
    }
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::DescriptorHeap heap{instance.GetDevice(), &scheduler.GetMasterSemaphore()};
    Shader::Info info;
    info.stage = Shader::HwStage::Compute;
    info.logical_stage = Shader::SwStage::Compute;
    info.buffers.resize(2);
    const Shader::Profile profile{};
    const FakeSharpReader reader;
    const VkShaderModule module = CreateScaleBufferModule(instance.GetDevice());
    // Unless from_cache is set, a failure ends the process with code 23 inside this constructor,
    // and the next line is not reached.
    Vulkan::ComputePipeline pipeline{instance, scheduler, heap,   profile, {},
                                     1,        info,      module, reader,  from_cache};
    // _Exit skips the destructors, so nothing is torn down around a half-built pipeline. Code 0
    // would mean the build succeeded, which none of the tests accept.
    std::_Exit(pipeline.BuildResult() == VK_SUCCESS ? 0 : 5);
}

TEST(ComputePipelineDeathTest, CreationFailuresStopWithTheResultName) {
    // The threadsafe style starts the test program afresh for the child, so it does not inherit a
    // forked copy of running driver or scheduler threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(BuildWithFailing(Failing::Pipeline), ::testing::ExitedWithCode(23),
                "Failed to create compute pipeline: ErrorOutOfDeviceMemory");
    EXPECT_EXIT(BuildWithFailing(Failing::Layout), ::testing::ExitedWithCode(23),
                "Failed to create compute pipeline layout: ErrorOutOfHostMemory");
    EXPECT_EXIT(BuildWithFailing(Failing::SetLayout), ::testing::ExitedWithCode(23),
                "Failed to create compute descriptor set layout: invalid \\( ffffcfc7 \\)");
}

TEST(ComputePipelineDeathTest, ARebuildFromTheDiskCacheReportsTheFailureAndGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Code 5 instead of 23 proves that the constructor returned and left the error in BuildResult.
    EXPECT_EXIT(BuildWithFailing(Failing::Pipeline, true), ::testing::ExitedWithCode(5),
                "Cached pipeline not rebuilt: failed to create compute pipeline: "
                "ErrorOutOfDeviceMemory");
    EXPECT_EXIT(BuildWithFailing(Failing::Layout, true), ::testing::ExitedWithCode(5),
                "Cached pipeline not rebuilt: failed to create compute pipeline layout: "
                "ErrorOutOfHostMemory");
}

} // namespace
