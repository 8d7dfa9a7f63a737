// Ordering oracle: 10,000 interleaved buffer fills and copies, recorded through the scheduler with
// random flushes, SyncRecorder interludes, stretches without deferred recording and several
// submissions, must leave a host-visible buffer equal to a CPU model of the same operations, with
// and without the record thread. Under the Khronos validation layer with synchronisation
// validation the run must draw no error.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/validation_layer.h"

namespace {

using namespace SchedulerTest;
using Vulkan::RecordChunk;
using Vulkan::Scheduler;

constexpr VkDeviceSize BufferSize = 64 * 1024;
constexpr VkDeviceSize Half = BufferSize / 2;
constexpr VkDeviceSize RegionSlot = Half / 4; ///< Destination regions of one copy never overlap.
constexpr int Operations = 10000;

/// Transfer writes before it are visible to transfers (and the host) after it.
void TransferBarrier(VkCommandBuffer cmdbuf) {
    VkMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT | VK_PIPELINE_STAGE_2_HOST_BIT;
    barrier.dstAccessMask =
        VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2(cmdbuf, &dependency);
}

void Fill(VkCommandBuffer cmdbuf, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
          u32 value) {
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdFillBuffer(cmdbuf, buffer, offset, size, value);
    TransferBarrier(cmdbuf);
}

void Copy(VkCommandBuffer cmdbuf, VkBuffer buffer, const VkBufferCopy* regions, u32 count) {
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer(cmdbuf, buffer, buffer, count, regions);
    TransferBarrier(cmdbuf);
}

struct Model {
    std::vector<u8> bytes = std::vector<u8>(BufferSize, 0);

    void Fill(VkDeviceSize offset, VkDeviceSize size, u32 value) {
        for (VkDeviceSize i = 0; i < size; i += 4) {
            std::memcpy(bytes.data() + offset + i, &value, 4);
        }
    }
    void Copy(const VkBufferCopy* regions, u32 count) {
        // Sources and destinations lie in different halves: the order within one copy is free.
        for (u32 i = 0; i < count; ++i) {
            std::memmove(bytes.data() + regions[i].dstOffset, bytes.data() + regions[i].srcOffset,
                         regions[i].size);
        }
    }
};

/// Runs the random operation sequence on `scheduler` and the model; returns the buffer contents.
std::vector<u8> RunSequence(const Vulkan::Instance& instance, Scheduler& scheduler, Model& model) {
    HostBuffer target{instance, BufferSize};
    const VkBuffer buffer = target.Handle();
    std::mt19937 random{20261213};
    const auto uniform = [&random](u64 low, u64 high) {
        return std::uniform_int_distribution<u64>{low, high}(random);
    };
    // Stretches without deferred recording switch bit 0x10 of the live mask on and off.
    std::atomic<u64>& mask = Common::GetDisabledOptimizationsMask().live;
    int stretch_left = 0;
    for (int op = 0; op < Operations; ++op) {
        // Interludes first, each with its own chance.
        const u64 event = uniform(0, 999);
        if (event < 50) {
            scheduler.FlushChunks(false);
        } else if (event < 70) {
            scheduler.FlushChunks(true);
        } else if (event < 80) {
            const VkCommandBuffer cmdbuf = scheduler.SyncRecorder();
            const VkDeviceSize offset = uniform(0, BufferSize / 4 - 16) * 4;
            const u32 value = static_cast<u32>(random());
            Fill(cmdbuf, buffer, offset, 64, value);
            model.Fill(offset, 64, value);
        } else if (event < 85 && stretch_left == 0) {
            mask.fetch_or(Scheduler::NoDeferredRecordingBit);
            stretch_left = static_cast<int>(uniform(10, 80));
        } else if (event < 88) {
            Vulkan::SubmitInfo info{};
            scheduler.SubmitExecution(info);
        }
        if (stretch_left > 0 && --stretch_left == 0) {
            mask.fetch_and(~Scheduler::NoDeferredRecordingBit);
        }

        if (uniform(0, 1) == 0) {
            const VkDeviceSize size = uniform(1, 512) * 4;
            const VkDeviceSize offset = uniform(0, (BufferSize - size) / 4) * 4;
            const u32 value = static_cast<u32>(random());
            scheduler.Record([buffer, offset, size, value](vk::CommandBuffer cmdbuf) {
                Fill(cmdbuf, buffer, offset, size, value);
            });
            model.Fill(offset, size, value);
            continue;
        }
        std::array<VkBufferCopy, 4> regions{};
        const u32 count = static_cast<u32>(uniform(1, 4));
        const bool upward = uniform(0, 1) == 0;
        for (u32 i = 0; i < count; ++i) {
            const VkDeviceSize size = uniform(1, RegionSlot / 2);
            const VkDeviceSize dst = i * RegionSlot + uniform(0, RegionSlot - size);
            const VkDeviceSize src = uniform(0, Half - size);
            regions[i].srcOffset = upward ? src : Half + src;
            regions[i].dstOffset = upward ? Half + dst : dst;
            regions[i].size = size;
        }
        model.Copy(regions.data(), count);
        // Drawn in every mode, so both runs see the same random sequence.
        const bool in_chunk = uniform(0, 1) == 0;
        if (in_chunk && scheduler.IsRecordingDeferred()) {
            // The regions travel in the chunk; the command keeps only a pointer to them.
            const u64 bytes = count * sizeof(VkBufferCopy);
            scheduler.ReserveRecordData(bytes + 8);
            auto* placed = static_cast<VkBufferCopy*>(
                RecordChunk::TryAllocate(scheduler.CurrentChunk(), bytes));
            EXPECT_NE(placed, nullptr);
            std::memcpy(placed, regions.data(), bytes);
            regions.fill(VkBufferCopy{}); // the caller's array is free for reuse at once
            scheduler.Record([buffer, placed, count](vk::CommandBuffer cmdbuf) {
                Copy(cmdbuf, buffer, placed, count);
            });
        } else {
            scheduler.Record([buffer, regions, count](vk::CommandBuffer cmdbuf) {
                Copy(cmdbuf, buffer, regions.data(), count);
            });
        }
    }
    mask.fetch_and(~Scheduler::NoDeferredRecordingBit);
    scheduler.Finish();
    return std::vector<u8>(target.Bytes(), target.Bytes() + BufferSize);
}

/// Both recording modes on one instance; true when each equals the model.
bool RunBothModes(const Vulkan::Instance& instance) {
    std::vector<u8> results[2];
    Model models[2];
    for (int run = 0; run < 2; ++run) {
        ScopedEnv env{"ZQ_VK_RECORD_THREAD", run == 0 ? nullptr : "0"};
        Scheduler scheduler{instance, true};
        results[run] = RunSequence(instance, scheduler, models[run]);
        EXPECT_EQ(models[run].bytes, models[0].bytes) << "the sequence depends only on the seed";
        const auto mismatch =
            std::mismatch(results[run].begin(), results[run].end(), models[run].bytes.begin());
        if (mismatch.first != results[run].end()) {
            std::fprintf(stderr, "run %d differs from the model first at byte %td\n", run,
                         mismatch.first - results[run].begin());
            return false;
        }
    }
    return results[0] == results[1];
}

TEST(SchedulerOrdering, MatchesTheCpuModelWithAndWithoutTheRecordThread) {
    EXPECT_TRUE(RunBothModes(SharedInstance()));
}

/// An instance with the validation layer and its synchronisation checks on. This layer version
/// takes no layer settings, so the checks are switched on through its environment variable.
std::unique_ptr<Vulkan::Instance> ValidatedInstance() {
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    setenv("ZQ_VK_VALIDATION_SYNC", "1", 1);
    setenv("ZQ_GPU_LOG", "info", 1);
    return std::make_unique<Vulkan::Instance>(Frontend::WindowSystemType::Headless, -1, true,
                                              false);
}

void ValidatedRun() {
    const auto instance = ValidatedInstance();
    const bool matches = RunBothModes(*instance);
    std::fprintf(stderr, "ordering oracle: %s\n", matches ? "matches" : "differs");
    instance->GetDevice().waitIdle();
    std::_Exit(matches ? 0 : 1);
}

/// Two fills of one range with no barrier between them: a hazard the checks must report.
void HazardRun() {
    const auto instance = ValidatedInstance();
    {
        HostBuffer target{*instance, BufferSize};
        Scheduler scheduler{*instance, true};
        for (u32 value : {1u, 2u}) {
            scheduler.Record([buffer = target.Handle(), value](vk::CommandBuffer cmdbuf) {
                VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdFillBuffer(cmdbuf, buffer, 0, 256, value);
            });
        }
        scheduler.Finish();
    }
    std::_Exit(0);
}

constexpr const char* MessengerError = "<Error> vk_platform\\.cpp:[0-9]+ DebugUtilsCallback: ";

class SchedulerValidation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VulkanTest::ValidationLayerInstalled())
            << "VK_LAYER_KHRONOS_validation is not installed";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(SchedulerValidation, OrderingOracleDrawsNoSynchronisationError) {
    EXPECT_EXIT(ValidatedRun(), ::testing::ExitedWithCode(0),
                ::testing::AllOf(
                    ::testing::HasSubstr("Enabled instance layers: VK_LAYER_KHRONOS_validation\n"),
                    ::testing::HasSubstr("ordering oracle: matches"),
                    ::testing::Not(::testing::ContainsRegex(MessengerError)),
                    ::testing::Not(::testing::HasSubstr("WARNING: ThreadSanitizer"))));
}

TEST_F(SchedulerValidation, AMissingBarrierIsReported) {
    EXPECT_EXIT(HazardRun(), ::testing::ExitedWithCode(0),
                ::testing::HasSubstr("SYNC-HAZARD-WRITE-AFTER-WRITE"));
}

} // namespace
