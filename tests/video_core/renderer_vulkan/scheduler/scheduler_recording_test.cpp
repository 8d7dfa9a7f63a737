// Scheduler recording: the record-thread switch, deferred against direct recording, chunk
// hand-over thresholds and boundaries, the record-data and command size stops, the bit 0x10
// drain path, SyncRecorder, teardown, and dynamic-rendering passes counted at the dispatcher.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/wait_statistics.h"

namespace {

using namespace SchedulerTest;
using ::testing::ExitedWithCode;
using Vulkan::RecordChunk;
using Vulkan::Scheduler;

// Exercises a Scheduler through commands that log when and where they ran. Record puts a command
// into the current chunk, FlushChunks hands the chunk to the record thread, and WaitRecorderIdle
// returns once everything recorded has run. SyncRecorder also switches to direct recording, where
// commands run at once on the caller's thread until the next flush. The rendering half replaces
// two dispatcher entries with counters and checks which passes reach them, with and without the
// record thread. Wait statistics, environment and dispatcher are shared by the whole process, so
// tests compare counts with an earlier reading and restore what they replace.
constexpr const char* RecorderName = "zq:VkRecorder";

/// Commands that log their number and the thread they ran on.
struct Log {
    // Guards both vectors, since the record thread appends while the test thread polls Size().
    // Tests read the vectors without the lock once a wait, a matching Size() or the scheduler's
    // destruction shows that the appends are done.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;

    // The returned command keeps a raw pointer to this Log, and a scheduler may still run it
    // during its own destruction. A Log must therefore be declared before the scheduler it is used
    // with. Equal indices in order and threads belong to the same command.
    auto Command(int id) {
        return [this, id](vk::CommandBuffer) {
            std::scoped_lock lock{mutex};
            order.push_back(id);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::size_t Size() {
        std::scoped_lock lock{mutex};
        return order.size();
    }
};

/// A command of exactly 64 bytes in a chunk.
struct Sized64 {
    // An 8-byte pointer, a 4-byte int and 32 payload bytes make 44, padded to 48 for the pointer's
    // alignment. That leaves 16 bytes for what TypedCommand adds, 64 in total.
    Log* log;
    int id;
    std::array<u8, 32> payload{};
    void operator()(vk::CommandBuffer cmdbuf) const { log->Command(id)(cmdbuf); }
};
// The chunk-end cases count on this size: they leave exactly 64 or 63 bytes free. If TypedCommand
// grows, adjust the payload rather than those cases.
static_assert(sizeof(RecordChunk::TypedCommand<Sized64>) == 64);

/// Fills the current chunk with data until its used count is `used`.
void FillTo(Scheduler& scheduler, u64 used) {
    // Allocations start at a multiple of 8, so the current count is rounded up before the
    // remainder is requested. With 60 bytes used, the data starts at 64, and reaching 32767 takes
    // 32703 bytes.
    RecordChunk* chunk = scheduler.CurrentChunk();
    // Keeps the unsigned subtraction below from wrapping when the chunk is already fuller than
    // requested. A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_LE(((chunk->Used() + 7) & ~u64{7}), used);
    ASSERT_NE(RecordChunk::TryAllocate(chunk, used - ((chunk->Used() + 7) & ~u64{7})), nullptr);
    ASSERT_EQ(chunk->Used(), used);
}

class SchedulerRecording : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style a death test starts the test binary afresh for its child instead of only
        // forking, which matters in a process that may already have threads running.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SharedInstance();
    }
    Vulkan::Instance& instance = SharedInstance();
};

TEST_F(SchedulerRecording, RecordThreadSwitch) {
    // The record thread exists unless the constructor argument forbids it or the variable is "0".
    // Unset and empty both count as on.
    struct Case {
        const char* env; // null: unset
        bool allow;
        bool thread;
    };
    const std::array<Case, 5> cases{{
        {nullptr, true, true},
        {"", true, true},
        {"1", true, true},
        {"0", true, false},
        {nullptr, false, false},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env == nullptr ? "unset" : c.env);
        SCOPED_TRACE(c.allow);
        // Must be in place before the scheduler is constructed, because the choice is checked
        // right after construction.
        ScopedEnv env{"ZQ_VK_RECORD_THREAD", c.env};
        Log log;
        const u64 syncs_before = Vulkan::GetWaitStatistics().recorder_syncs.load();
        {
            Scheduler scheduler{instance, c.allow};
            EXPECT_EQ(scheduler.IsRecordingDeferred(), c.thread);
            EXPECT_EQ(scheduler.CurrentChunk() != nullptr, c.thread);
            scheduler.Record(log.Command(1));
            if (c.thread) {
                EXPECT_TRUE(Eventually([] { return CountThreadsNamed(RecorderName) == 1; }));
                // Not a race: the command sits in the current chunk, which the record thread does
                // not get before a flush.
                EXPECT_EQ(log.Size(), 0u) << "a deferred command ran before any flush";
                scheduler.SyncRecorder();
                EXPECT_EQ(Vulkan::GetWaitStatistics().recorder_syncs.load(), syncs_before + 1);
                ASSERT_EQ(log.Size(), 1u);
                EXPECT_NE(log.threads[0], std::this_thread::get_id());
            } else {
                // At once, on this thread; the flushes and waits have nothing to do.
                ASSERT_EQ(log.Size(), 1u);
                EXPECT_EQ(log.threads[0], std::this_thread::get_id());
                scheduler.FlushChunks(true);
                scheduler.WaitRecorderIdle();
                scheduler.SyncRecorder();
                EXPECT_EQ(Vulkan::GetWaitStatistics().recorder_syncs.load(), syncs_before);
                EXPECT_EQ(CountThreadsNamed(RecorderName), 0);
            }
            scheduler.Finish();
        }
        // Waits for the thread to disappear, so that the next case's count by name cannot include
        // this one's.
        EXPECT_TRUE(Eventually([] { return CountThreadsNamed(RecorderName) == 0; }));
    }
}

TEST_F(SchedulerRecording, UnforcedFlushHandsOverFrom32KiB) {
    // 32 KiB is 32768 bytes, so the two rows sit one byte below the threshold and exactly on it.
    struct Case {
        u64 used;
        bool handed_over;
    };
    for (const Case c : {Case{32767, false}, Case{32768, true}}) {
        SCOPED_TRACE(c.used);
        Log log;
        Scheduler scheduler{instance, true};
        scheduler.Record(log.Command(1));
        FillTo(scheduler, c.used);
        // Taken after the fill, so a changed pointer can only come from the flush below.
        RecordChunk* const before = scheduler.CurrentChunk();
        scheduler.FlushChunks(false);
        EXPECT_EQ(scheduler.CurrentChunk() != before, c.handed_over);
        if (c.handed_over) {
            EXPECT_TRUE(Eventually([&log] { return log.Size() == 1; }));
        } else {
            // The old chunk is looked into only when it was kept. After a hand-over the record
            // thread works on it, so there only its address is compared.
            EXPECT_TRUE(before->HasCommands());
        }
        // In the 32767 case the command is still in the unflushed chunk, so this wait must hand
        // the partial chunk over itself, or the count below stays 0.
        scheduler.WaitRecorderIdle();
        EXPECT_EQ(log.Size(), 1u);
        scheduler.Finish();
    }
}

TEST_F(SchedulerRecording, ForcedFlushOfAnEmptyChunkOnlyEndsDirectRecording) {
    Scheduler scheduler{instance, true};
    // Switches to direct recording even though nothing was recorded; the forced flush then has
    // only that switch to undo and must not trade the empty chunk for another.
    scheduler.SyncRecorder();
    EXPECT_FALSE(scheduler.IsRecordingDeferred());
    RecordChunk* const before = scheduler.CurrentChunk();
    scheduler.FlushChunks(true);
    EXPECT_TRUE(scheduler.IsRecordingDeferred());
    EXPECT_EQ(scheduler.CurrentChunk(), before);
    scheduler.Finish();
}

TEST_F(SchedulerRecording, CommandEndingAtTheChunkEndStaysOneByteMoreMovesOn) {
    // With Capacity - 64 bytes used, the 64-byte command ends exactly at Capacity and stays. One
    // more used byte leaves 63, so the command goes to a fresh chunk, whose used count is then 64.
    struct Case {
        u64 used_before;
        bool moves;
    };
    for (const Case c :
         {Case{RecordChunk::Capacity - 64, false}, Case{RecordChunk::Capacity - 64 + 1, true}}) {
        SCOPED_TRACE(c.used_before);
        Log log;
        Scheduler scheduler{instance, true};
        scheduler.Record(log.Command(0));
        FillTo(scheduler, c.used_before);
        RecordChunk* const before = scheduler.CurrentChunk();
        scheduler.Record(Sized64{&log, 1});
        EXPECT_EQ(scheduler.CurrentChunk() != before, c.moves);
        if (c.moves) {
            EXPECT_EQ(scheduler.CurrentChunk()->Used(), 64u);
        } else {
            EXPECT_EQ(before->Used(), RecordChunk::Capacity);
        }
        // A third command after the possible move shows that the old chunk still runs before the
        // new one.
        scheduler.Record(log.Command(2));
        scheduler.WaitRecorderIdle();
        EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2}));
        scheduler.Finish();
    }
}

// 130048 is the largest reservation accepted; one byte more stops the process, as ReserveTooMuch
// shows. The promise covers both the data and the command after it, so that a command and the data
// it refers to share one chunk.
TEST_F(SchedulerRecording, ReserveRecordDataMakesRoomForDataAndTheNextCommand) {
    Log log;
    Scheduler scheduler{instance, true};
    RecordChunk* const first = scheduler.CurrentChunk();
    scheduler.ReserveRecordData(130048); // a fresh chunk has room
    EXPECT_EQ(scheduler.CurrentChunk(), first);
    scheduler.Record(log.Command(0));
    scheduler.ReserveRecordData(130048); // 64 bytes used: too little room left
    RecordChunk* const second = scheduler.CurrentChunk();
    EXPECT_NE(second, first);
    // Uses up the whole reservation. The 64-byte command recorded next must still fit in what is
    // left without changing chunks.
    void* data = RecordChunk::TryAllocate(second, 130048);
    ASSERT_NE(data, nullptr);
    scheduler.Record(Sized64{&log, 1});
    EXPECT_EQ(scheduler.CurrentChunk(), second);
    scheduler.WaitRecorderIdle();
    EXPECT_EQ(log.order, (std::vector<int>{0, 1}));

    // Outside deferred recording it does nothing.
    scheduler.SyncRecorder();
    const u64 used = scheduler.CurrentChunk()->Used();
    scheduler.ReserveRecordData(130048);
    EXPECT_EQ(scheduler.CurrentChunk()->Used(), used);
    scheduler.Finish();
}

void ReserveTooMuch() {
    Scheduler scheduler{SharedInstance(), true};
    // Expected to end the process here. If it returns, _Exit(0) reports a code other than the
    // expected 23 and the death test fails.
    scheduler.ReserveRecordData(130049);
    std::_Exit(0);
}

void RecordCommandLargerThanAChunk() {
    struct Huge {
        // With the 16 bytes TypedCommand adds, Capacity - 15 comes to Capacity + 1, so not even an
        // empty chunk could hold the command.
        std::array<u8, RecordChunk::Capacity - 15> bytes;
        void operator()(vk::CommandBuffer) const {}
    };
    static_assert(sizeof(RecordChunk::TypedCommand<Huge>) > RecordChunk::Capacity);
    Scheduler scheduler{SharedInstance(), true};
    auto huge = std::make_unique<Huge>();
    scheduler.Record(*huge);
    std::_Exit(0);
}

TEST_F(SchedulerRecording, OversizedDataOrCommandStops) {
    // The exit code and both patterns in the child's error output must match, so a crash for some
    // other reason does not pass.
    EXPECT_EXIT(ReserveTooMuch(), ExitedWithCode(23),
                ::testing::AllOf(::testing::HasSubstr("Assertion Failed!"),
                                 ::testing::ContainsRegex(StopLine)));
    EXPECT_EXIT(RecordCommandLargerThanAChunk(), ExitedWithCode(23),
                ::testing::AllOf(::testing::HasSubstr("Assertion Failed!"),
                                 ::testing::ContainsRegex(StopLine)));
}

// The Log lives outside the inner scope because the scheduler's destructor runs the remaining
// commands and joins their results to it. Once the scope ends, nothing appends any more and the
// vector can be read without the lock.
TEST_F(SchedulerRecording, DestructionExecutesEverythingQueuedInOrder) {
    Log log;
    {
        Scheduler scheduler{instance, true};
        for (int id = 0; id < 40; ++id) {
            scheduler.Record(log.Command(id));
            if (id % 10 == 9) {
                // After ten small commands the chunk cannot also hold the largest reservation, so
                // this moves recording to a fresh chunk, at ids 9, 19, 29 and 39. The order check
                // thus spans several chunks.
                scheduler.ReserveRecordData(130048); // files the chunk as full
                scheduler.FlushChunks(false);
            }
        }
        // The last commands were never flushed; the scheduler is destroyed without a wait.
    }
    ASSERT_EQ(log.order.size(), 40u);
    for (int id = 0; id < 40; ++id) {
        EXPECT_EQ(log.order[id], id);
    }
}

// The record thread skips its spin after an idle wait (nothing can come while the recording
// thread waits) and after a dry spell longer than the spin; it then sleeps at once, and a flush
// must still wake it: each hand-over below runs without anyone waiting for the record thread
// (a lost wake stops the count short of the hang guard).
TEST_F(SchedulerRecording, HandOversAfterIdleWaitsAndLongGapsAllRun) {
    Log log;
    Scheduler scheduler{instance, true};
    // Polls the log without calling the scheduler, since WaitRecorderIdle would take part in the
    // hand-over and could hide a lost wake. The 30-second deadline turns a hang into a failure.
    const auto executed = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        while (log.Size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return log.Size() == count;
    };
    constexpr int Rounds = 60;
    for (int id = 0; id < Rounds; ++id) {
        scheduler.Record(log.Command(id));
        // Sixty rounds give each kind of gap 20 times, in rotation, so each kind also follows a
        // different one.
        switch (id % 3) {
        case 0: // the record thread ends this chunk with the recording thread waiting for it
            scheduler.WaitRecorderIdle();
            break;
        case 1: // a dry spell far beyond any spin budget follows
            scheduler.FlushChunks(true);
            ASSERT_TRUE(executed(static_cast<std::size_t>(id) + 1)) << "hand-over " << id;
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
            break;
        default: // the next hand-over follows at once
            scheduler.FlushChunks(true);
            break;
        }
        // Waiting here before the next Record keeps each chunk to a single command, which the
        // exact counts of chunks and commands below depend on.
        ASSERT_TRUE(executed(static_cast<std::size_t>(id) + 1)) << "hand-over " << id;
    }
    for (int id = 0; id < Rounds; ++id) {
        EXPECT_EQ(log.order[id], id);
    }
    scheduler.Finish();
    // Every round handed over one chunk of one command, and every 2 ms gap ended in a sleep; a
    // scheduler without the record thread counts nothing.
    const Vulkan::RecordThreadStatistics& stats = scheduler.GetRecordThreadStatistics();
    // Read after Finish, so handing over an empty chunk there would also push the count past 60.
    EXPECT_EQ(stats.chunks.load(), static_cast<u64>(Rounds));
    EXPECT_EQ(stats.commands.load(), static_cast<u64>(Rounds));
    // The 2 ms gap occurs in a third of the rounds, so at least 20 sleeps are due. More are fine,
    // as the thread may also sleep in other rounds.
    EXPECT_GE(stats.sleeps.load(), static_cast<u64>(Rounds / 3));
    EXPECT_LE(stats.spins_caught.load(), stats.spins.load());
    EXPECT_LE(stats.caught_spin_ns.load(), stats.spin_ns.load());
    EXPECT_GT(stats.execute_ns.load(), 0u);
    Scheduler without{instance, false};
    without.Record(log.Command(Rounds));
    EXPECT_EQ(without.GetRecordThreadStatistics().commands.load(), 0u);
    without.Finish();
}

TEST_F(SchedulerRecording, DeferredRecordingOffDrainsOnceThenRecordsDirectly) {
    Log log;
    Scheduler scheduler{instance, true};
    scheduler.Record(log.Command(0));
    {
        ScopedMask mask{Scheduler::NoDeferredRecordingBit};
        // The bit alone makes this false, although command 0 is still waiting in the chunk and
        // nothing has been drained yet.
        EXPECT_FALSE(scheduler.IsRecordingDeferred());
        scheduler.Record(log.Command(1)); // waits for command 0 first, then runs here
        ASSERT_EQ(log.Size(), 2u);
        EXPECT_EQ(log.order, (std::vector<int>{0, 1}));
        EXPECT_EQ(log.threads[1], std::this_thread::get_id());
        // An unchanged wait total across the next Record shows that the drain happens once, not
        // for each command recorded while the bit is set.
        const u64 waits = Vulkan::GetWaitStatistics().recorder_wait_ns.load();
        scheduler.Record(log.Command(2));
        EXPECT_EQ(Vulkan::GetWaitStatistics().recorder_wait_ns.load(), waits)
            << "the direct switch holds until the next flush";
        EXPECT_EQ(log.threads[2], std::this_thread::get_id());
    }
    // Still direct after the bit is cleared, until a flush hands recording back.
    scheduler.Record(log.Command(3));
    EXPECT_EQ(log.Size(), 4u);
    // An unforced flush is enough to return to deferred recording, even with next to nothing in
    // the chunk. Command 4 then stays queued, so the log still holds 4 entries.
    scheduler.FlushChunks(false);
    scheduler.Record(log.Command(4));
    EXPECT_EQ(log.Size(), 4u);
    scheduler.WaitRecorderIdle();
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4}));
    scheduler.Finish();
}

TEST_F(SchedulerRecording, SyncRecorderCountsOnlyWhenItWaits) {
    Log log;
    Scheduler scheduler{instance, true};
    scheduler.Record(log.Command(0));
    const u64 before = Vulkan::GetWaitStatistics().recorder_syncs.load();
    // The first call waits for command 0 and is counted. The second finds recording already
    // direct, returns the same command buffer and leaves the count alone.
    const vk::CommandBuffer cmdbuf = scheduler.SyncRecorder();
    EXPECT_TRUE(cmdbuf);
    EXPECT_EQ(log.Size(), 1u);
    EXPECT_EQ(scheduler.SyncRecorder(), cmdbuf);
    EXPECT_EQ(Vulkan::GetWaitStatistics().recorder_syncs.load(), before + 1);
    scheduler.Finish();
}

// --- Dynamic rendering, counted at the dispatcher ---

struct RenderingSpy {
    // The members are static because Vulkan entry points are plain function pointers with no room
    // for an object. Neither function passes the call on to the driver, so the made-up image view
    // numbers in SampleState never get there.
    static inline std::atomic<int> begins{0};
    static inline std::atomic<int> ends{0};
    static inline std::mutex mutex;
    static inline VkRenderingInfo last_info{};
    static inline VkRenderingAttachmentInfo last_color1{};
    static inline VkRenderingAttachmentInfo last_depth{};
    static inline bool last_has_stencil = false;

    static void VKAPI_CALL Begin(VkCommandBuffer, const VkRenderingInfo* info) {
        std::scoped_lock lock{mutex};
        // A shallow copy: its attachment pointers may dangle once the call returns. The
        // attachments that tests look at are therefore copied by value below, and last_info's own
        // pointers must not be followed.
        last_info = *info;
        last_color1 = info->colorAttachmentCount > 1 ? info->pColorAttachments[1]
                                                     : VkRenderingAttachmentInfo{};
        last_depth = info->pDepthAttachment != nullptr ? *info->pDepthAttachment
                                                       : VkRenderingAttachmentInfo{};
        last_has_stencil = info->pStencilAttachment != nullptr;
        begins += 1;
    }
    static void VKAPI_CALL End(VkCommandBuffer) { ends += 1; }
    // Clears the counters only; the copied structures keep the values of the last Begin. Call it
    // when no rendering command is still queued, or a late one lands in the new count.
    static void Reset() {
        begins = 0;
        ends = 0;
    }
};

// Sets color attachment 1 and leaves 0 zeroed, so an attachment written to the wrong index shows
// up. Starting from a zeroed object matters because tests compare states byte by byte.
Vulkan::RenderState SampleState() {
    Vulkan::RenderState state{};
    state.num_color_attachments = 2;
    state.color_attachments[1].image_view = 0x1234;
    state.color_attachments[1].image_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    state.color_attachments[1].clear = 1;
    state.color_attachments[1].clear_value.color.float32[2] = 0.5f;
    state.depth_stencil_view = 0x5678;
    state.has_depth = 1;
    state.depth_load_op = VK_ATTACHMENT_LOAD_OP_CLEAR;
    state.depth_clear_value = 0.25f;
    state.width = 640;
    state.height = 360;
    state.num_layers = 1;
    return state;
}

// Runs each rendering test with the record thread on and off; the parameter is the value given to
// the environment variable.
class SchedulerRendering : public SchedulerRecording,
                           public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        SchedulerRecording::SetUp();
        RenderingSpy::Reset();
    }
    // The dispatcher entries are replaced before the scheduler (and its thread) exists and put
    // back after it is gone.
    ScopedEntry<PFN_vkCmdBeginRendering> begin_spy{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering, &RenderingSpy::Begin};
    ScopedEntry<PFN_vkCmdEndRendering> end_spy{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndRendering,
                                               &RenderingSpy::End};
    // Members are built in declaration order and destroyed in reverse, so this must stay above the
    // scheduler, which picks its recording mode while being constructed.
    ScopedEnv env{"ZQ_VK_RECORD_THREAD", GetParam()};
    Scheduler scheduler{instance, true};

    // Makes the spies' counters current. With the record thread on, passes reach the dispatcher
    // only when their chunk runs; in direct mode there is nothing to wait for.
    void Settle() { scheduler.WaitRecorderIdle(); }
};

TEST_P(SchedulerRendering, EqualStatesShareOnePassAndTheInfoIsComplete) {
    const Vulkan::RenderState state = SampleState();
    scheduler.BeginRendering(state);
    Vulkan::RenderState copy{};
    // Copies the full representation. Plain assignment need not carry over padding bytes, and the
    // pass is shared only when the states match byte for byte.
    std::memcpy(&copy, &state, sizeof(copy));
    scheduler.BeginRendering(copy);
    Settle();
    EXPECT_EQ(RenderingSpy::begins, 1);
    EXPECT_EQ(RenderingSpy::ends, 0);
    EXPECT_TRUE(scheduler.IsRendering());
    {
        std::scoped_lock lock{RenderingSpy::mutex};
        EXPECT_EQ(RenderingSpy::last_info.renderArea.extent.width, 640u);
        EXPECT_EQ(RenderingSpy::last_info.renderArea.extent.height, 360u);
        EXPECT_EQ(RenderingSpy::last_info.layerCount, 1u);
        EXPECT_EQ(RenderingSpy::last_info.colorAttachmentCount, 2u);
        EXPECT_EQ(reinterpret_cast<u64>(RenderingSpy::last_color1.imageView), 0x1234u);
        EXPECT_EQ(RenderingSpy::last_color1.loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
        EXPECT_EQ(RenderingSpy::last_color1.storeOp, VK_ATTACHMENT_STORE_OP_STORE);
        EXPECT_EQ(RenderingSpy::last_color1.clearValue.color.float32[2], 0.5f);
        EXPECT_EQ(reinterpret_cast<u64>(RenderingSpy::last_depth.imageView), 0x5678u);
        EXPECT_EQ(RenderingSpy::last_depth.loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
        EXPECT_EQ(RenderingSpy::last_depth.clearValue.depthStencil.depth, 0.25f);
        EXPECT_FALSE(RenderingSpy::last_has_stencil);
    }
    scheduler.EndRendering();
    scheduler.Finish();
}

TEST_P(SchedulerRendering, AnyDifferingByteEndsThePassAndBeginsAnother) {
    // Several of these changes would not alter the pass itself: attachment 7 lies beyond the count
    // of 2, and the stencil clear value is set without a stencil. They must open a new pass all
    // the same, because the comparison does not interpret the fields.
    const std::array<std::function<void(Vulkan::RenderState&)>, 7> changes{
        [](Vulkan::RenderState& s) { s.writer_words[0] = 1; },
        [](Vulkan::RenderState& s) { s.writer_words[1] = 0x100; },
        [](Vulkan::RenderState& s) { s.color_attachments[7].clear_value.color.uint32[3] = 1; },
        [](Vulkan::RenderState& s) { s.stencil_clear_value = 2; },
        [](Vulkan::RenderState& s) { s.has_stencil = 1; },
        [](Vulkan::RenderState& s) { s.num_layers = 2; },
        [](Vulkan::RenderState& s) { s.num_color_attachments = 1; },
    };
    // Each round opens two passes. After the first change 2 have begun and 1 has ended; going back
    // makes it 3 and 2, and the second change 4 and 3. The pass open at the check is what keeps
    // ends one behind.
    int expected_begins = 1;
    Vulkan::RenderState previous = SampleState();
    scheduler.BeginRendering(previous);
    for (const auto& change : changes) {
        Vulkan::RenderState next = SampleState();
        change(next);
        scheduler.BeginRendering(next);
        ++expected_begins;
        Settle();
        EXPECT_EQ(RenderingSpy::begins, expected_begins);
        EXPECT_EQ(RenderingSpy::ends, expected_begins - 1);
        scheduler.BeginRendering(SampleState()); // and back
        ++expected_begins;
    }
    scheduler.EndRendering();
    scheduler.Finish();
}

TEST_P(SchedulerRendering, EndWithoutPassRecordsNothingAndSubmissionClosesAnOpenPass) {
    scheduler.EndRendering();
    Settle();
    EXPECT_EQ(RenderingSpy::ends, 0);
    scheduler.BeginRendering(SampleState());
    scheduler.EndRendering();
    scheduler.EndRendering();
    Settle();
    EXPECT_EQ(RenderingSpy::ends, 1);

    scheduler.BeginRendering(SampleState());
    Vulkan::SubmitInfo info{};
    // The counts are read right after this without Settle, so the submission itself must close the
    // pass and have its recorded commands run.
    scheduler.SubmitExecution(info);
    EXPECT_EQ(RenderingSpy::begins, 2);
    EXPECT_EQ(RenderingSpy::ends, 2);
    EXPECT_FALSE(scheduler.IsRendering());
    // The next pass after a submission begins anew, even with the same state.
    scheduler.BeginRendering(SampleState());
    scheduler.Finish();
    EXPECT_EQ(RenderingSpy::begins, 3);
    EXPECT_EQ(RenderingSpy::ends, 3);
}

// A caller that found its state equal to the open pass's names that pass: only while that very
// pass is still open is nothing compared or recorded. Each row leaves the named pass behind in
// its own way; the state must then open a pass of its own as the plain call would.
TEST_P(SchedulerRendering, AStateFoundEqualSkipsOnlyWhileItsPassIsOpen) {
    const Vulkan::RenderState state = SampleState();
    Vulkan::RenderState other = SampleState();
    other.width = 320;
    // The counters are reset before leave runs, so begins covers the passes it opens plus the
    // final one. For "another in its place" that is other, then state: 2. For "still open" nothing
    // is recorded: 0.
    struct Row {
        const char* name;
        std::function<void()> leave; ///< what happens after the pass was found equal
        int begins;                  ///< passes begun by the row, the state's own included
    };
    const std::array<Row, 4> rows{{
        {"still open", [] {}, 0},
        {"ended", [&] { scheduler.EndRendering(); }, 1},
        {"another in its place", [&] { scheduler.BeginRendering(other); }, 2},
        {"ended, then another ended",
         [&] {
             scheduler.EndRendering();
             scheduler.BeginRendering(other);
             scheduler.EndRendering();
         },
         2},
    }};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scheduler.BeginRendering(state);
        // Read straight after BeginRendering, while the newest pass is the one for this state; the
        // number then serves as that pass's name.
        const u64 pass = scheduler.RenderPassesOpened();
        // Needed before the reset: in deferred mode the begin above may still be queued, and would
        // otherwise be counted in the row.
        Settle();
        RenderingSpy::Reset();
        row.leave();
        // In the last row no pass is open and the newest number belongs to other, so the stale
        // name must not suppress the new pass.
        scheduler.BeginRendering(state, pass);
        Settle();
        EXPECT_EQ(RenderingSpy::begins, row.begins);
        EXPECT_TRUE(scheduler.IsRendering());
        // Whether or not a pass was opened, the scheduler's current state must end up byte-equal
        // to the requested one.
        EXPECT_EQ(std::memcmp(&scheduler.CurrentRenderState(), &state, sizeof(state)), 0);
        scheduler.EndRendering();
    }
    // Submitting closes the pass too.
    scheduler.BeginRendering(state);
    const u64 pass = scheduler.RenderPassesOpened();
    Vulkan::SubmitInfo info{};
    scheduler.SubmitExecution(info);
    // No Settle is needed first, as the submission has already run what was recorded. The one
    // begin counted below is then the pass opened after it.
    RenderingSpy::Reset();
    scheduler.BeginRendering(state, pass);
    scheduler.Finish();
    EXPECT_EQ(RenderingSpy::begins, 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, SchedulerRendering, ::testing::Values("1", "0"),
                         [](const auto& info) {
                             return std::string{info.param[0] == '1' ? "Deferred" : "Direct"};
                         });

} // namespace
