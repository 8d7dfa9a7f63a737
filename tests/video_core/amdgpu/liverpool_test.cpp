#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/liverpool_fixture.h"

namespace {

using namespace std::chrono_literals;
using AmdGpu::Liverpool;
using ::testing::ElementsAre;
using TestSupport::Pm4Builder;
using TestSupport::WaitFor;
using Op = AmdGpu::Pm4ItOpcode;

class LiverpoolTest : public TestSupport::LiverpoolFixture {};

// A REWIND whose valid bit the test sets later: the task yields until then.
std::vector<u32> RewindThenDraw() {
    return Pm4Builder{}.Type3(Op::Rewind, {0}).DrawIndexAuto(3).Dwords();
}

TEST_F(LiverpoolTest, StopWhileSleepingJoinsAtOnce) {
    std::this_thread::sleep_for(10ms);
    const auto start = std::chrono::steady_clock::now();
    gpu.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(idle_signals.load(), 0);
}

TEST(LiverpoolConstruction, InitialStateAndNeoMode) {
    for (const auto& [value, backends] : std::vector<std::pair<const char*, u32>>{
             {nullptr, 8}, {"1", 16}, {"10", 16}, {"true", 8}}) {
        if (value) {
            setenv("ZQ_NEO_MODE", value, 1);
        }
        Liverpool gpu;
        unsetenv("ZQ_NEO_MODE");
        EXPECT_EQ(gpu.render_backend_count, backends) << (value ? value : "unset");
        EXPECT_EQ(gpu.queue_count, 1u);
        EXPECT_EQ(gpu.current_queue, -1);
        EXPECT_TRUE(gpu.gpu_idle.load());
        EXPECT_FALSE(gpu.IsCpThread());
        // The CP thread publishes itself when it starts.
        EXPECT_TRUE(WaitFor([&] { return gpu.cp_thread_id.load() != 0; }));
        bool on_cp_thread = false;
        gpu.SendCommand<true>([&] { on_cp_thread = gpu.IsCpThread(); });
        EXPECT_TRUE(on_cp_thread);
    }
}

TEST_F(LiverpoolTest, EachBatchRaisesGpuIdleOnceWithoutRasterizer) {
    const auto stream = Pm4Builder{}.SetContextReg(0x10, {1}).DrawIndexAuto(3).Dwords();
    for (int batch = 1; batch <= 3; ++batch) {
        Run(stream);
        std::this_thread::sleep_for(5ms); // a second signal would have come by now
        EXPECT_EQ(idle_signals.load(), batch);
        EXPECT_TRUE(gpu->gpu_idle.load());
    }
    EXPECT_EQ(gpu->regs.reg_array[0xC24C], 3u);

    // An empty command buffer still makes a task and a batch.
    const int before = idle_signals.load();
    gpu->CopyCmdBuffers(0, 0, 0, 0);
    WaitBatch(before);

    // Submit-done alone is a batch too: the end-of-batch request is cleared after it.
    const int before_done = idle_signals.load();
    gpu->SubmitDone();
    WaitBatch(before_done);
    EXPECT_TRUE(WaitFor([&] { return !gpu->submit_done_requested.load(); }));
}

TEST_F(LiverpoolTest, EndOfBatchWorkRunsInOrderWithRasterizer) {
    AttachRasterizer();
    const int before = idle_signals.load();
    gpu->SubmitDone();
    WaitBatch(before);
    EXPECT_THAT(log.Take(), ElementsAre("OnSubmit", "Flush", "Drain 0x103 190 Process",
                                        "WaitRecorderProgress"));
}

TEST_F(LiverpoolTest, HostCommandsRunInOrderWhileATaskYields) {
    AttachRasterizer();
    auto stream = RewindThenDraw();
    std::vector<std::string> order;
    rasterizer.on_draw = [&] { order.push_back("draw"); };

    const int before = idle_signals.load();
    gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()), static_cast<u32>(stream.size()), 0,
                        0);
    for (int i = 0; i < 5; ++i) {
        gpu->SendCommand([&order, i] { order.push_back(fmt::format("command {}", i)); });
    }
    // A waiting caller is served while the task keeps yielding.
    EXPECT_TRUE(gpu->SendCommand<true>([&] { order.push_back("waited"); }));
    gpu->SendCommand([&] { stream[1] |= 0x80000000u; }); // the game sets the valid bit
    WaitBatch(before);

    EXPECT_THAT(order, ElementsAre("command 0", "command 1", "command 2", "command 3", "command 4",
                                   "waited", "draw"));
    EXPECT_FALSE(log.Matching("PublishWrites").empty()); // published before every yield
}

TEST_F(LiverpoolTest, WaitingCommandFromTheCpThreadRunsAtOnce) {
    bool inner_ran = false;
    bool inner_result = false;
    EXPECT_TRUE(gpu->SendCommand<true>(
        [&] { inner_result = gpu->SendCommand<true>([&] { inner_ran = true; }); }));
    EXPECT_TRUE(inner_ran);
    EXPECT_TRUE(inner_result);
}

TEST_F(LiverpoolTest, DestroyingWithQueuedWorkJoinsPromptly) {
    AttachRasterizer();
    auto stream = RewindThenDraw(); // never becomes valid: the task yields for ever
    gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()), static_cast<u32>(stream.size()), 0,
                        0);
    for (int i = 0; i < 100; ++i) {
        gpu->SendCommand([] {});
    }
    const auto start = std::chrono::steady_clock::now();
    gpu.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(log.Matching("Draw").empty());
}

// A caller blocked on a waited-for command is released whether the command ran or was dropped by
// the teardown, and learns which.
TEST_F(LiverpoolTest, TeardownReleasesWaitingCallers) {
    AttachRasterizer();
    for (int round = 0; round < 10; ++round) {
        auto stream = Pm4Builder{}.DrawIndexAuto(3).Dwords();
        std::latch in_draw{1};
        rasterizer.on_draw = [&] {
            in_draw.count_down();
            std::this_thread::sleep_for(20ms); // the teardown starts meanwhile
        };
        gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()), static_cast<u32>(stream.size()),
                            0, 0);
        in_draw.wait();

        std::atomic<bool> ran{false};
        std::atomic<int> result{-1};
        std::thread caller{[&] { result = gpu->SendCommand<true>([&] { ran = true; }); }};
        ASSERT_TRUE(WaitFor([&] { return gpu->pending_commands.load() != 0 || ran.load(); }));
        gpu.reset();
        caller.join();
        EXPECT_EQ(result.load(), ran.load() ? 1 : 0);
        gpu = std::make_unique<Liverpool>();
        AttachRasterizer();
    }
}

TEST(DrawPrescan, CountsWholeDirectDrawsAndGroups) {
    struct Case {
        const char* name;
        std::vector<u32> stream;
        u32 draws;
    };
    auto truncated = Pm4Builder{}.DrawIndexAuto(3).DrawIndex2(1, 2, 3, 4).Dwords();
    truncated.pop_back();
    const std::vector<Case> cases{
        {"direct draws and others",
         Pm4Builder{}
             .DrawIndexAuto(3)
             .Filler()
             .DrawIndex2(1, 2, 3, 4)
             .DrawIndexOffset2(1, 2, 3)
             .Type3(Op::DrawIndirect, {0, 0, 0, 0})
             .Dwords(),
         3},
        {"last packet overruns", truncated, 1},
        {"type 0 first", Pm4Builder{}.Raw({0x00010000, 0, 0}).DrawIndexAuto(3).Dwords(), 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AmdGpu::CountDirectDraws(c.stream), c.draws) << c.name;
    }
    const std::vector<std::pair<u32, u32>> groups{{0, 1},  {1, 1},  {48, 1},
                                                  {49, 2}, {96, 2}, {97, 3}};
    for (const auto& [draws, expected] : groups) {
        EXPECT_EQ(AmdGpu::DrawGroupCount(draws), expected) << draws;
    }
}

TEST_F(LiverpoolTest, SubmissionsWithoutDrawPreparationHaveNoSequence) {
    Run(Pm4Builder{}.DrawIndexAuto(3).Dwords());
    EXPECT_EQ(gpu->next_submission_seq, 0u);

    AttachRasterizer();
    Run(Pm4Builder{}.DrawIndexAuto(3).Dwords());
    EXPECT_EQ(gpu->next_submission_seq, 0u);
    EXPECT_TRUE(log.Matching("RetireHeldResources").empty());
}

TEST_F(LiverpoolTest, SubmissionsWithDrawPreparationAreNumberedAndHandedOver) {
    TestSupport::FakeDrawPreparation preparation{log, 2};
    rasterizer.preparation = &preparation;
    AttachRasterizer();
    Pm4Builder builder;
    for (int i = 0; i < 49; ++i) {
        builder.DrawIndexAuto(3);
    }
    Run(builder.Dwords());
    Run(Pm4Builder{}.DrawIndexAuto(3).Dwords());
    EXPECT_EQ(gpu->next_submission_seq, 2u);

    const auto calls = log.Take();
    std::vector<std::string> bookkeeping;
    for (const auto& call : calls) {
        if (!call.starts_with("Draw ") && !call.starts_with("Drain") &&
            !call.starts_with("WaitRecorder")) {
            bookkeeping.push_back(call);
        }
    }
    EXPECT_THAT(bookkeeping,
                ElementsAre("QueueSubmission seq=0 dwords=147 draws=49 groups=2 flags=2",
                            "BeginSubmission seq=0", "RetireHeldResources", "EndSubmission",
                            "QueueSubmission seq=1 dwords=3 draws=1 groups=1 flags=1",
                            "BeginSubmission seq=1", "RetireHeldResources", "EndSubmission"));
    // Each direct draw takes the next prepared draw in packet order.
    EXPECT_EQ(calls[2], "Draw indexed=false offset=0 prepared=0x1000");
    EXPECT_EQ(calls[3], "Draw indexed=false offset=0 prepared=0x1010");

    // A preparation without workers still numbers submissions but is handed none.
    TestSupport::FakeDrawPreparation idle_preparation{log, 0};
    rasterizer.preparation = &idle_preparation;
    Run(Pm4Builder{}.DrawIndexAuto(3).Dwords());
    EXPECT_EQ(gpu->next_submission_seq, 3u);
    EXPECT_TRUE(log.Matching("QueueSubmission").empty());
    EXPECT_EQ(log.Matching("BeginSubmission seq=2").size(), 1u);
    gpu.reset(); // before the preparations go away
}

class CopyBuffersTest : public TestSupport::LiverpoolFixture {
protected:
    void SetUp() override {
        setenv("ZQ_COPY_GPU_BUFFERS", "1", 1);
        LiverpoolFixture::SetUp();
    }
    void TearDown() override {
        LiverpoolFixture::TearDown();
        unsetenv("ZQ_COPY_GPU_BUFFERS");
    }
};

TEST_F(CopyBuffersTest, SubmissionsFillConsecutiveRangesUntilSubmitDone) {
    gpu->ReserveCopyBuffers();
    auto& queue = gpu->queue_states[Liverpool::GraphicsQueue];
    const u32* storage = queue.dcb_copy.data();
    const auto first = Pm4Builder{}.SetContextReg(0x10, {7}).Dwords();
    const auto second = Pm4Builder{}.DrawIndexAuto(9).Dwords();
    const std::vector<u32> ccb{0x80000000, 0x80000000};
    gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(first.data()), static_cast<u32>(first.size()),
                        reinterpret_cast<VAddr>(ccb.data()), 2);
    Run(second);

    EXPECT_EQ(queue.dcb_copy_offset.load(), first.size() + second.size());
    EXPECT_EQ(queue.ccb_copy_offset.load(), 2u);
    EXPECT_EQ(queue.dcb_copy.data(), storage); // never moved
    EXPECT_TRUE(std::equal(first.begin(), first.end(), queue.dcb_copy.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), queue.dcb_copy.begin() + first.size()));
    EXPECT_EQ(gpu->regs.reg_array[0xA010], 7u);
    EXPECT_EQ(gpu->regs.reg_array[0xC24C], 9u);

    const int before = idle_signals.load();
    gpu->SubmitDone();
    WaitBatch(before);
    EXPECT_EQ(queue.dcb_copy_offset.load(), 0u);
    const auto third = Pm4Builder{}.DrawIndexAuto(11).Dwords();
    Run(third);
    EXPECT_TRUE(std::equal(third.begin(), third.end(), queue.dcb_copy.begin()));
    EXPECT_EQ(gpu->regs.reg_array[0xC24C], 11u);
}

TEST_F(CopyBuffersTest, OverflowStopsBeforeCopying) {
    const std::vector<u32> buffer(16, 0x80000000);
    EXPECT_EXIT(
        {
            AmdGpu::Liverpool fresh;
            fresh.CopyCmdBuffers(reinterpret_cast<VAddr>(buffer.data()), 16, 0, 0);
        },
        ::testing::ExitedWithCode(23), "Assertion Failed!\ndcb copy buffer out of reserved space");
    EXPECT_EXIT(
        {
            AmdGpu::Liverpool fresh;
            fresh.ReserveCopyBuffers();
            fresh.CopyCmdBuffers(reinterpret_cast<VAddr>(buffer.data()), 16,
                                 reinterpret_cast<VAddr>(buffer.data()),
                                 Liverpool::CopyBufferReserve + 1);
        },
        ::testing::ExitedWithCode(23), "Assertion Failed!\nccb copy buffer out of reserved space");
}

} // namespace
