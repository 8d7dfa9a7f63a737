// Submission on the master timeline semaphore: ticks, Wait and Finish with the device calls they
// make (counted at the dispatcher), waits added by the pre-submit hook, the bounds of SubmitInfo,
// result names in failure messages, and device loss.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_check.h"

namespace {

using namespace SchedulerTest;
using ::testing::ExitedWithCode;
using Vulkan::Scheduler;


/// Counts submissions and notes the waits and signals of the last one.
struct SubmitSpy {
    // Static because a Vulkan entry point is a plain function with no user pointer. The values
    // therefore outlive a test, and SetUp zeroes this count before each one.
    static inline std::atomic<int> submits{0};
    static inline PFN_vkQueueSubmit real_submit = nullptr;
    // Submit copies one entry per wait, so four is the largest wait count it can note; the
    // four-wait test below fills the array completely.
    static inline VkPipelineStageFlags last_wait_stages[4]{};
    static inline u32 last_wait_count = 0;
    static inline u32 last_signal_count = 0;

    // Takes the place of the driver's vkQueueSubmit and forwards to it, so the work still runs.
    // Only submits_[0] is noted, which needs count to be at least 1. The stage masks are copied
    // because the caller's array need only live for the duration of the call.
    static VkResult VKAPI_CALL Submit(VkQueue queue, u32 count, const VkSubmitInfo* submits_,
                                      VkFence fence) {
        submits += 1;
        last_wait_count = submits_[0].waitSemaphoreCount;
        last_signal_count = submits_[0].signalSemaphoreCount;
        for (u32 i = 0; i < last_wait_count; ++i) {
            last_wait_stages[i] = submits_[0].pWaitDstStageMask[i];
        }
        return real_submit(queue, count, submits_, fence);
    }
    /// Every device call of submission and the master semaphore so far.
    static int DeviceCalls() { return submits + SemaphoreCallSpy::reads + SemaphoreCallSpy::waits; }
};

// Members are built before SetUp runs, so the spy can already hand over the original entry there.
// Submit calls through real_submit, which must be set before a test makes its first submission.
class SchedulerSubmission : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style starts a new process that runs the test up to the death statement.
        // The fast style goes on in a plain fork, which keeps only the calling thread and would
        // lose any threads of the driver.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SubmitSpy::real_submit = submit_spy.Original();
        SubmitSpy::submits = 0;
    }
    Vulkan::Instance& instance = SharedInstance();
    ScopedEntry<PFN_vkQueueSubmit> submit_spy{VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit,
                                              &SubmitSpy::Submit};
    ScopedSemaphoreSpy semaphore_spy;
};

TEST_F(SchedulerSubmission, TicksAdvanceOnePerSubmission) {
    Scheduler scheduler{instance, true};
    Vulkan::Semaphore& semaphore = scheduler.GetMasterSemaphore();
    // The current tick is the one the next submission will signal, so it starts one above the last
    // tick known to be reached.
    EXPECT_EQ(semaphore.KnownGpuTick(), 0u);
    EXPECT_EQ(semaphore.CurrentTick(), 1u);

    scheduler.Finish(); // nothing recorded: still one (empty) submission
    EXPECT_EQ(SubmitSpy::submits, 1);
    // The submission signalled tick 1 and moved the current tick to 2; the known GPU tick is 1
    // because Finish also waited.
    EXPECT_EQ(semaphore.CurrentTick(), 2u);
    EXPECT_EQ(semaphore.KnownGpuTick(), 1u);
    EXPECT_EQ(SubmitSpy::last_signal_count, 1u);
    EXPECT_EQ(SubmitSpy::last_wait_count, 0u);

    Vulkan::SubmitInfo info{};
    scheduler.SubmitExecution(info);
    // The caller's info is passed by reference and comes back with the scheduler's own signal in
    // it, at index 0 because the caller added none. It carries tick 2, and the current tick moves
    // to 3.
    EXPECT_EQ(info.num_signal_semas, 1u);
    EXPECT_EQ(info.signal_semas[0], semaphore.Handle());
    EXPECT_EQ(info.signal_ticks[0], 2u);
    EXPECT_EQ(semaphore.CurrentTick(), 3u);
    scheduler.Finish();
}

TEST_F(SchedulerSubmission, WaitSubmitsAnUnsubmittedTickAndSkipsTheDeviceForADoneOne) {
    Scheduler scheduler{instance, true};
    const u64 tick = scheduler.CurrentTick();
    // Nothing has been submitted for this tick yet, so waiting on the semaphore alone would never
    // end; Wait has to submit first.
    scheduler.Wait(tick);
    EXPECT_EQ(SubmitSpy::submits, 1);
    EXPECT_EQ(scheduler.CurrentTick(), tick + 1);
    EXPECT_GE(scheduler.GetMasterSemaphore().KnownGpuTick(), tick);

    // The known GPU tick already covers both waits that follow, so neither may submit, read the
    // counter or wait on the device.
    const int calls = SubmitSpy::DeviceCalls();
    scheduler.Wait(tick);
    scheduler.Wait(tick - 1);
    EXPECT_EQ(SubmitSpy::DeviceCalls(), calls) << "a done tick needs no device call";
    EXPECT_EQ(scheduler.CurrentTick(), tick + 1);
}

TEST_F(SchedulerSubmission, HookWaitOnAHostTimelineHoldsTheWork) {
    HostTimeline gate{instance};
    // Declared after the gate and so destroyed before it: the host timeline outlives the scheduler
    // whose hook refers to it.
    Scheduler scheduler{instance, true};
    scheduler.SetPreSubmitHook(gate.WaitHook(1));
    const u64 tick = scheduler.CurrentTick();
    Vulkan::SubmitInfo info{};
    scheduler.SubmitExecution(info);
    EXPECT_EQ(info.num_wait_semas, 1u);
    EXPECT_EQ(SubmitSpy::last_wait_stages[0], VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);

    // Refresh reads the counter anew in each round, so an answer of "not done" comes from the
    // device and not from a stale cached tick.
    for (int i = 0; i < 5; ++i) {
        scheduler.GetMasterSemaphore().Refresh();
        EXPECT_FALSE(scheduler.GetMasterSemaphore().IsDone(tick));
        EXPECT_FALSE(scheduler.GetMasterSemaphore().WaitFor(tick, 1'000'000));
    }
    // Must come before Wait, which would otherwise block on work that is itself held back by the
    // gate.
    gate.Signal(1);
    scheduler.Wait(tick);
    EXPECT_TRUE(scheduler.GetMasterSemaphore().IsDone(tick));
    scheduler.SetPreSubmitHook({});
    scheduler.Finish();
}

TEST_F(SchedulerSubmission, WaitPositionsTwoAndThreeWaitForAllCommands) {
    HostTimeline a{instance};
    HostTimeline b{instance};
    // Both timelines already stand at the value waited for, so the submission can run at once and
    // the test can look at stage masks alone.
    a.Signal(1);
    b.Signal(1);
    Scheduler scheduler{instance, true};
    Vulkan::SubmitInfo info{};
    // Two timelines, each listed twice, fill all four wait positions.
    for (const vk::Semaphore semaphore : {a.Handle(), b.Handle(), a.Handle(), b.Handle()}) {
        info.wait_semas[info.num_wait_semas] = semaphore;
        info.wait_ticks[info.num_wait_semas] = 1;
        info.num_wait_semas += 1;
    }
    scheduler.SubmitExecution(info);
    EXPECT_EQ(SubmitSpy::last_wait_count, 4u);
    // The stage depends on the position and not on the semaphore: b gets colour output at index 1
    // but all commands at index 3.
    EXPECT_EQ(SubmitSpy::last_wait_stages[0], VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    EXPECT_EQ(SubmitSpy::last_wait_stages[1], VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    EXPECT_EQ(SubmitSpy::last_wait_stages[2], VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    EXPECT_EQ(SubmitSpy::last_wait_stages[3], VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    scheduler.Finish();
}

// Runs as a death statement. Only the counts are set and the handles stay null, since the bounds
// check is expected to stop the process before they matter. Getting past it ends with status 0,
// which fails the expected 23.
void SubmitWith(u32 waits, u32 signals) {
    Scheduler scheduler{SharedInstance(), true};
    Vulkan::SubmitInfo info{};
    info.num_wait_semas = waits;
    info.num_signal_semas = signals;
    scheduler.SubmitExecution(info);
    std::_Exit(0);
}

TEST_F(SchedulerSubmission, TooManyWaitsOrSignalsStop) {
    EXPECT_EXIT(SubmitWith(5, 0), ExitedWithCode(23),
                ::testing::AllOf(::testing::HasSubstr("Submission with 5 waits"),
                                 ::testing::ContainsRegex(StopLine)));
    EXPECT_EXIT(SubmitWith(0, 4), ExitedWithCode(23),
                ::testing::AllOf(::testing::HasSubstr("Submission with 4 caller signals"),
                                 ::testing::ContainsRegex(StopLine)));
}

void CheckUnnamedResult() {
    // No enumerator has this value, so the message must fall back to the number in hexadecimal.
    Vulkan::Check(static_cast<vk::Result>(0x7abc));
    std::_Exit(0);
}

void CheckNamedResult() {
    Vulkan::Check(vk::Result::eErrorOutOfDateKHR);
    std::_Exit(0);
}

TEST_F(SchedulerSubmission, FailedChecksNameTheResult) {
    EXPECT_EXIT(
        CheckUnnamedResult(), ExitedWithCode(23),
        ::testing::AllOf(::testing::HasSubstr("<Critical>"),
                         ::testing::HasSubstr("Assertion Failed!\nvk::Result=invalid ( 7abc )"),
                         ::testing::ContainsRegex(StopLine)));
    EXPECT_EXIT(CheckNamedResult(), ExitedWithCode(23),
                ::testing::HasSubstr("Assertion Failed!\nvk::Result=ErrorOutOfDateKHR"));
}

// Fails without touching the queue, so device loss can be tested on a working device.
VkResult VKAPI_CALL LostSubmit(VkQueue, u32, const VkSubmitInfo*, VkFence) {
    return VK_ERROR_DEVICE_LOST;
}

// The handler prints a marker that the test forbids, which shows whether normal exit processing
// ran. The entry is replaced only after the scheduler is built, and is not restored because the
// process ends here. If Finish returned, std::exit would give status 0 and print the marker.
void SubmitOnALostDevice() {
    std::atexit([] { std::fputs("atexit handler ran\n", stderr); });
    Scheduler scheduler{SharedInstance(), true};
    VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit = &LostSubmit;
    scheduler.Finish();
    std::exit(0);
}

// Has no exit call of its own: a death statement that returns already counts as a failure.
void ReportLostDirectly() {
    std::atexit([] { std::fputs("atexit handler ran\n", stderr); });
    Vulkan::ReportDeviceLost("queue submit");
}

TEST_F(SchedulerSubmission, DeviceLossEndsWithStatus23WithoutExitHandlers) {
    const auto expected = ::testing::AllOf(
        ::testing::HasSubstr("GPU crash: the graphics device was lost (queue submit). Attach this "
                             "run's log to your bug report.\n"),
        ::testing::Not(::testing::HasSubstr("atexit handler ran")));
    // Both routes must print the same text, so one matcher serves the direct call and the loss met
    // inside Finish.
    EXPECT_EXIT(ReportLostDirectly(), ExitedWithCode(23), expected);
    EXPECT_EXIT(SubmitOnALostDevice(), ExitedWithCode(23), expected);
}

} // namespace
