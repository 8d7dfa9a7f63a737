#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/neo_mode.h"
#include "core/memory/memory_test_util.h"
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
    gpu.reset(); // a thread that missed the stop would sleep for ever
    EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(std::chrono::steady_clock::now() - start));
    EXPECT_EQ(idle_signals.load(), 0);
}

TEST(LiverpoolConstruction, InitialState) {
    // The Neo-mode cases run in fresh processes with the graphics driver's writers (the process
    // reads the switch once); here it is whatever this process read first.
    Liverpool gpu;
    EXPECT_EQ(gpu.render_backend_count, Common::NeoMode() == 1 ? 16u : 8u);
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

// A submit-done that arrives while the end-of-batch work of the previous one runs is not lost: it
// gets an end-of-batch run of its own.
TEST_F(LiverpoolTest, SubmitDoneDuringEndOfBatchWorkGetsItsOwnRun) {
    AttachRasterizer();
    for (int round = 1; round <= 5; ++round) {
        std::latch in_flush{1};
        std::latch second_issued{1};
        std::atomic<int> flushes{0};
        rasterizer.on_flush = [&] {
            if (++flushes == 1) {
                in_flush.count_down();
                second_issued.wait(); // the second request lands while this Flush runs
            }
        };
        gpu->SubmitDone();
        in_flush.wait();
        gpu->SubmitDone();
        second_issued.count_down();

        ASSERT_TRUE(WaitFor([&] { return flushes.load() == 2; }, 30s)) << "round " << round;
        ASSERT_TRUE(WaitFor([&] { return !gpu->submit_done_requested.load(); }, 30s));
        EXPECT_EQ(log.Matching("OnSubmit").size(), 2u) << "round " << round;
        EXPECT_EQ(log.Matching("Flush").size(), 2u) << "round " << round;
        // A host command runs only once the second batch has finished, so the next round's hook
        // is set while the CP thread is not inside Flush.
        gpu->SendCommand<true>([] {});
        log.Take();
    }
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
    // The valid bit is set only once the task has reached the rewind and yielded; set earlier,
    // the CP thread could run it before the task starts and the task would never wait.
    ASSERT_TRUE(WaitFor([&] { return !log.Matching("PublishWrites").empty(); }, 30s));
    gpu->SendCommand([&] { stream[1] |= 0x80000000u; }); // the game sets the valid bit
    WaitBatch(before);

    EXPECT_THAT(order, ElementsAre("command 0", "command 1", "command 2", "command 3", "command 4",
                                   "waited", "draw"));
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
    gpu.reset(); // a task that kept yielding would never let the thread end
    EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(std::chrono::steady_clock::now() - start));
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

// Copying reads the game's buffers from guest memory: these tests place them in flexible memory
// of a placement window where this process has nothing mapped.
class CopyBuffersTest : public TestSupport::LiverpoolFixture {
protected:
    static constexpr u64 WindowSize = 0x10000000; // 256 MiB
    static constexpr u64 Page = GuestMemory::PageSize;

    static void SetUpTestSuite() {
        window_ = MemoryTest::FreeRange(WindowSize);
        Core::MemoryManager::Instance().SetPlacementWindowForTests(window_, window_ + WindowSize);
    }
    void SetUp() override {
        setenv("ZQ_COPY_GPU_BUFFERS", "1", 1);
        Core::MemoryManager::Instance().ResetForTests();
        next_page_ = window_;
        LiverpoolFixture::SetUp();
    }
    void TearDown() override {
        LiverpoolFixture::TearDown();
        Core::MemoryManager::Instance().ResetForTests();
        unsetenv("ZQ_COPY_GPU_BUFFERS");
    }

    /// The dwords in fresh flexible memory with the given console protection, written through
    /// the memory file so that a no-access mapping can hold them too.
    VAddr InGuest(const std::vector<u32>& dwords, s32 protection = 0x03) {
        u64 address = next_page_;
        const u64 length = (dwords.size() * 4 + Page - 1) / Page * Page;
        EXPECT_EQ(Core::MemoryManager::Instance().MapFlexible(&address, length, protection,
                                                              GuestMemory::MapFixed),
                  0);
        EXPECT_TRUE(GuestMemory::Write(address, dwords.data(), dwords.size() * 4));
        next_page_ += length + Page;
        return address;
    }
    void Submit(const std::vector<u32>& dcb) {
        gpu->CopyCmdBuffers(InGuest(dcb), static_cast<u32>(dcb.size()), 0, 0);
    }
    void RunInGuest(const std::vector<u32>& dcb) {
        const int before = idle_signals.load();
        Submit(dcb);
        WaitBatch(before);
    }

    static inline u64 window_ = 0;
    u64 next_page_ = 0;
};

TEST_F(CopyBuffersTest, SubmissionsFillConsecutiveRangesUntilSubmitDone) {
    gpu->ReserveCopyBuffers();
    auto& queue = gpu->queue_states[Liverpool::GraphicsQueue];
    const u32* storage = queue.dcb_copy.data();
    const auto first = Pm4Builder{}.SetContextReg(0x10, {7}).Dwords();
    const auto second = Pm4Builder{}.DrawIndexAuto(9).Dwords();
    // The constant engine parses the CCB: one NOP packet.
    const auto ccb = Pm4Builder{}.Type3(Op::Nop, {0}).Dwords();
    gpu->CopyCmdBuffers(InGuest(first), static_cast<u32>(first.size()), InGuest(ccb),
                        static_cast<u32>(ccb.size()));
    RunInGuest(second);

    EXPECT_EQ(queue.dcb_copy_offset.load(), first.size() + second.size());
    EXPECT_EQ(queue.ccb_copy_offset.load(), ccb.size());
    EXPECT_EQ(queue.dcb_copy.data(), storage); // never moved
    EXPECT_TRUE(std::equal(first.begin(), first.end(), queue.dcb_copy.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), queue.dcb_copy.begin() + first.size()));
    EXPECT_TRUE(std::equal(ccb.begin(), ccb.end(), queue.ccb_copy.begin()));
    EXPECT_EQ(gpu->regs.reg_array[0xA010], 7u);
    EXPECT_EQ(gpu->regs.reg_array[0xC24C], 9u);

    const int before = idle_signals.load();
    gpu->SubmitDone();
    WaitBatch(before);
    EXPECT_EQ(queue.dcb_copy_offset.load(), 0u);
    const auto third = Pm4Builder{}.DrawIndexAuto(11).Dwords();
    RunInGuest(third);
    EXPECT_TRUE(std::equal(third.begin(), third.end(), queue.dcb_copy.begin()));
    EXPECT_EQ(gpu->regs.reg_array[0xC24C], 11u);
}

// A submit-done while the previous frame's task still waits does not let the next frame's copy
// overwrite it: each frame is drawn with its own index count.
TEST_F(CopyBuffersTest, NextFrameDoesNotOverwriteAQueuedFrame) {
    gpu->ReserveCopyBuffers();
    AttachRasterizer();
    auto& queue = gpu->queue_states[Liverpool::GraphicsQueue];
    std::vector<u32> drawn;
    rasterizer.on_draw = [&] { drawn.push_back(gpu->regs.reg_array[0xC24C]); };
    // The first frame waits at a REWIND until the test sets its valid bit; the second frame has
    // the same layout with the bit already set.
    Submit(Pm4Builder{}.Type3(Op::Rewind, {0}).DrawIndexAuto(111).Dwords());
    gpu->SubmitDone();
    Submit(Pm4Builder{}.Type3(Op::Rewind, {0x80000000}).DrawIndexAuto(222).Dwords());
    gpu->SendCommand([&] { queue.dcb_copy[1] |= 0x80000000u; }); // the first frame's copy
    ASSERT_TRUE(WaitFor([&] { return gpu->pending_submissions.load() == 0; }, 30s));
    gpu->SendCommand<true>([] {});
    EXPECT_EQ(drawn, (std::vector<u32>{111, 222}));
    // Once both are done, the requested reset has happened.
    ASSERT_TRUE(WaitFor([&] { return !gpu->submit_done_requested.load(); }, 30s));
    gpu->SendCommand<true>([] {});
    EXPECT_EQ(queue.dcb_copy_offset.load(), 0u);
}

// A command buffer in pages the game made inaccessible is copied through the memory file without
// a fault on the submitting thread.
TEST_F(CopyBuffersTest, BuffersInNoAccessPagesAreCopiedWithoutAFault) {
    gpu->ReserveCopyBuffers();
    const auto dcb = Pm4Builder{}.SetContextReg(0x10, {5}).DrawIndexAuto(33).Dwords();
    const auto ccb = Pm4Builder{}.Type3(Op::Nop, {0}).Dwords();
    const int before = idle_signals.load();
    gpu->CopyCmdBuffers(InGuest(dcb, 0), static_cast<u32>(dcb.size()), InGuest(ccb, 0),
                        static_cast<u32>(ccb.size()));
    WaitBatch(before);
    EXPECT_EQ(gpu->regs.reg_array[0xA010], 5u);
    EXPECT_EQ(gpu->regs.reg_array[0xC24C], 33u);
    EXPECT_EQ(gpu->queue_states[Liverpool::GraphicsQueue].ccb_copy[0], ccb[0]);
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
