// Flips and vblanks: submission checks and the queue limit, what a carried-out flip does to the
// status, the labels and the game's flip events, the vblank tick, and end-of-pipe flips raised by a
// command stream on the command processor.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue_test_util.h"
#include "core/libraries/videoout/video_out_fixture.h"
#include "core/platform.h"
#include "support/hang_guard.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace {

using namespace VideoOutTest;
using ::testing::ExitedWithCode;
using namespace std::chrono_literals;

constexpr const char* kCpThreadName = "Corvane:GpuComm"; // the CP thread's name as the system shortens it

// Fixture for tests that carry out flips themselves. A submitted flip is prepared on the CP thread
// and then waits until the test takes it with NextRequest and passes it to Driver().Flip, so a
// test can inspect the state before and after each stage. Handle 1 is the opened port throughout;
// handle 2 serves as the invalid one.
class FlipTest : public VideoOutFixture {
protected:
    void SetUp() override {
        VideoOutFixture::SetUp();
        EqueueTest::StartServiceOnce();
    }

    /// The next prepared request (the CP thread prepares CPU flips).
    VideoOutDriver::Request NextRequest() {
        std::optional<VideoOutDriver::Request> request;
        // The predicate itself takes the request, and polling ends at the first one, so no second
        // request is lost. If none arrives the check fails and an empty request is returned, which
        // lets the test go on without reading an empty optional.
        EXPECT_TRUE(WaitUntilTrue([&] { return (request = Driver().TakeRequest()).has_value(); }));
        return request.value_or(VideoOutDriver::Request{});
    }

    // Also works after sceVideoOutClose, which the tests use to see the reset values.
    FlipStatus Status() {
        FlipStatus status{};
        EXPECT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
        return status;
    }
};

TEST_F(FlipTest, SeventeenPendingThenRefusedButBlankStillAccepted) {
    ASSERT_EQ(OpenWithBuffers(1), 0);
    // Nothing is carried out during the loop, so all 17 flips stay pending and the next one meets
    // the limit.
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, i), 0) << i;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 17), kErrorFlipQueueFull);
    const std::string log = testing::internal::GetCapturedStderr();
    // The text is looked for only when the log level lets errors through. One refusal must log it
    // twice, hence the second search starting just past the first hit.
    if (Common::Log::GetGpuLogLevel() <= Common::Log::Error) {
        const auto first = log.find("Flip queue is full");
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_NE(log.find("Flip queue is full", first + 1), std::string::npos) << log;
    }
    // The refused flip was not counted. The blank flip, index -1, is then accepted beyond the
    // limit and raises the count to 18.
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 17);
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 0), 0);
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 18);
    // Taking a request does not lower the pending count; carrying it out does, so 17 flips and one
    // blank bring it from 18 to 0.
    for (int i = 0; i < 18; ++i) {
        Driver().Flip(NextRequest());
    }
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 0);
    EXPECT_EQ(Status().count, 18u);
}

TEST_F(FlipTest, SubmissionChecks) {
    ASSERT_EQ(OpenWithBuffers(2), 0);
    struct Case {
        s32 handle;
        s32 index;
        s32 expected;
    };
    // Handle 2 is not open. Indices 16 and -2 lie outside the accepted range, whose lowest value
    // is -1 for a blank flip, and 3 has no buffer registered.
    for (const Case c : {Case{2, 0, kErrorInvalidHandle}, Case{1, 16, kErrorInvalidIndex},
                         Case{1, -2, kErrorInvalidIndex}, Case{1, 3, kErrorInvalidIndex}}) {
        EXPECT_EQ(sceVideoOutSubmitFlip(c.handle, c.index, 1, 0), c.expected) << c.index;
    }
    // A refused submission must leave no trace in the pending count.
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 0);
    // Another flip mode only warns.
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 1, 2, 0), 0);
    EXPECT_EQ(NextRequest().index, 1);

    FlipStatus status{};
    VblankStatus vblank{};
    EXPECT_EQ(sceVideoOutGetFlipStatus(1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutGetFlipStatus(2, &status), kErrorInvalidHandle);
    EXPECT_EQ(sceVideoOutGetVblankStatus(1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutGetVblankStatus(2, &vblank), kErrorInvalidHandle);
    EXPECT_EQ(sceVideoOutSetFlipRate(1, -1), kErrorInvalidValue);
    EXPECT_EQ(sceVideoOutSetFlipRate(1, 2), 0);
    EXPECT_EQ(Port().flip_rate.load(), 2);
    // An invalid handle returns at once; no vblank tick comes in this test to end a wait.
    EXPECT_EQ(WaitForNextVblank(2), kErrorInvalidHandle);
}

TEST_F(FlipTest, CarriedOutFlipUpdatesStatusAndFiresFlipEvents) {
    ASSERT_EQ(OpenWithBuffers(3), 0);
    const s64 queue = EqueueTest::NewQueue("flips");
    int user = 0;
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue, 1, &user), 0);
    // The same queue is added twice on purpose: both calls succeed and the port lists it twice,
    // which the single event and the removal below rely on.
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue, 1, &user), 0);
    EXPECT_EQ(sceVideoOutAddFlipEvent(queue, 2, &user), kErrorInvalidHandle);
    EXPECT_EQ(sceVideoOutAddFlipEvent(12345, 1, &user), kErrorInvalidEventQueue);

    ASSERT_EQ(sceVideoOutSubmitFlip(1, 2, 1, 77), 0);
    // The pending count and the submit time are set by the submission itself, before the flip is
    // carried out.
    EXPECT_EQ(Status().flip_pending_num, 1);
    EXPECT_NE(Status().submit_tsc, 0u);
    const auto request = NextRequest();
    const auto prepared = presenter.Calls("PrepareFrame");
    ASSERT_EQ(prepared.size(), 1u);
    // The fixture's buffers lie 0x1000 apart starting at 0x1000, so index 2 is at 0x3000.
    EXPECT_EQ(prepared[0].address, 0x3000u);
    EXPECT_EQ(prepared[0].thread, kCpThreadName);
    EXPECT_EQ(request.frame, prepared[0].frame);
    // Preparing the frame sends no event; only carrying out the flip does.
    EXPECT_TRUE(EqueueTest::Poll(queue).empty());

    Driver().Flip(request);
    const FlipStatus status = Status();
    EXPECT_EQ(status.count, 1u);
    EXPECT_EQ(status.flip_arg, 77);
    EXPECT_EQ(status.current_buffer, 2);
    EXPECT_EQ(status.flip_pending_num, 0);
    EXPECT_EQ(status.gc_queue_num, 0);
    EXPECT_NE(status.process_time, 0u);
    const auto presented = presenter.Calls("Present");
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].frame, request.frame);

    const auto events = EqueueTest::Poll(queue);
    // The queue is triggered once per list entry, but both triggers hit the same identifier and
    // merge into one event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ident, kFlipEventIdent);
    EXPECT_EQ(events[0].filter, Kernel::EventFilter::VideoOut);
    EXPECT_EQ(events[0].udata, reinterpret_cast<u64>(&user));
    // The flip argument sits above the low 16 bits of the data, so 77 is recovered by shifting
    // right by 16.
    EXPECT_EQ(static_cast<u64>(events[0].data) >> 16, 77u);
    u64 payload = 0;
    EXPECT_EQ(GetVideoOutEventPayload(&events[0], &payload), 0);
    EXPECT_EQ(payload, 77u);
    EXPECT_EQ(MapVideoOutEventIdent(&events[0]), 0);
    EXPECT_EQ(CheckVideoOutEvent(&events[0]), 0);

    // Removing a queue that never asked for flips changes nothing; removing the listed one takes
    // one of its two entries.
    const s64 other = EqueueTest::NewQueue("other");
    EXPECT_EQ(RemoveFlipEvent(other, 1), 0);
    EXPECT_EQ(Port().flip_events.size(), 2u);
    EXPECT_EQ(RemoveFlipEvent(queue, 2), kErrorInvalidHandle);
    EXPECT_EQ(RemoveFlipEvent(12345, 1), kErrorInvalidEventQueue);
    EXPECT_EQ(RemoveFlipEvent(queue, 1), 0);
    EXPECT_EQ(Port().flip_events, std::vector<s64>{queue});
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(queue), 0);
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(other), 0);
}

TEST_F(FlipTest, EachFlipReleasesThePreviouslyShownBuffer) {
    ASSERT_EQ(OpenWithBuffers(2), 0);
    // One flip and the values that labels 0 and 1 must hold after it.
    struct Step {
        s32 index;
        std::array<u64, 2> labels_after;
    };
    // Labels 0 and 1 start as submitted (1); a flip releases the buffer shown before it.
    Port().buffer_labels[0] = 1;
    Port().buffer_labels[1] = 1;
    // The first flip has no predecessor and leaves {1, 1}. Showing buffer 1 releases buffer 0,
    // giving {0, 1}, and the blank flip releases buffer 1, giving {0, 0}.
    for (const Step step : {Step{0, {1, 1}}, Step{1, {0, 1}}, Step{-1, {0, 0}}}) {
        // The request is built by hand as frame, port, flip argument, buffer index and end-of-pipe
        // mark, so no submission changes the labels in between.
        Driver().Flip({reinterpret_cast<Vulkan::Frame*>(1), &Port(), 0, step.index, false});
        EXPECT_EQ(Port().buffer_labels[0], step.labels_after[0]) << step.index;
        EXPECT_EQ(Port().buffer_labels[1], step.labels_after[1]) << step.index;
    }
    // After a blank flip the next flip releases nothing.
    Port().buffer_labels[1] = 1;
    Driver().Flip({reinterpret_cast<Vulkan::Frame*>(1), &Port(), 0, 0, false});
    EXPECT_EQ(Port().buffer_labels[1], 1u);
    EXPECT_EQ(Status().current_buffer, 0);
}

// A game waits for the flip of buffer 1 and then draws into buffer 0 again, whose end-of-pipe write
// sets label 0 to 1 before its own flip interrupt. The flip must have released label 0 before the
// game could hear of it, or the late release would wipe that write. A second listening queue whose
// mutex the test holds stops the flip between the two queues' events, where the old order had not
// released the label yet.
TEST_F(FlipTest, PreviousBufferIsReleasedBeforeTheGameHearsOfTheFlip) {
    ASSERT_EQ(OpenWithBuffers(2), 0);
    const s64 game_queue = EqueueTest::NewQueue("game");
    const s64 held_queue = EqueueTest::NewQueue("held");
    // The order of these two calls matters: the game's queue must be triggered before the held
    // one, or the flip would block before the game hears of it.
    ASSERT_EQ(sceVideoOutAddFlipEvent(game_queue, 1, nullptr), 0);
    ASSERT_EQ(sceVideoOutAddFlipEvent(held_queue, 1, nullptr), 0);
    Port().buffer_labels[0] = 1;
    // Makes buffer 0 the shown one, so the flip under test has a buffer to release. The wait that
    // follows takes this flip's event off the game's queue, leaving it empty for the next.
    Driver().Flip({reinterpret_cast<Vulkan::Frame*>(1), &Port(), 0, 0, false});
    ASSERT_EQ(EqueueTest::Wait(game_queue, EqueueTest::kMustComeMicros).size(), 1u);
    Port().buffer_labels[1] = 1;

    const auto held = Kernel::FindEqueue(static_cast<int>(held_queue));
    ASSERT_NE(held, nullptr);
    std::unique_lock hold{held->mutex};
    // Needs its own thread because Flip blocks on the held queue's mutex until the test unlocks
    // it.
    std::thread flip{[&] {
        Driver().Flip({reinterpret_cast<Vulkan::Frame*>(1), &Port(), 1, 1, false});
    }};
    const auto events = EqueueTest::Wait(game_queue, EqueueTest::kMustComeMicros);
    ASSERT_EQ(events.size(), 1u);
    // Flip argument 1 identifies the second flip; the first one carried 0.
    EXPECT_EQ(static_cast<u64>(events[0].data) >> 16, 1u);
    EXPECT_EQ(Port().LoadLabel(0), 0u); // released before the event
    Port().StoreLabel(0, 1);            // the game's next end-of-pipe write to buffer 0
    // Must come before the join, since the flip thread cannot finish while the mutex is held.
    hold.unlock();
    flip.join();
    // The rest of the flip ran after the game's write and must not have cleared it. Label 1 stays
    // set because its buffer is now the one shown.
    EXPECT_EQ(Port().LoadLabel(0), 1u);
    EXPECT_EQ(Port().LoadLabel(1), 1u);
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(game_queue), 0);
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(held_queue), 0);
}

TEST_F(FlipTest, EventIdentMapAndPayloadChecks) {
    struct Case {
        Kernel::EventFilter filter;
        u64 ident;
        s32 expected;
    };
    const auto video = Kernel::EventFilter::VideoOut;
    // The filter and the identifier both count: 6 maps to 0 under VideoOut but is an invalid event
    // under Timer. 0x10006 gives the same result as 6, so the bit above the low 16 is ignored.
    for (const Case c : {Case{video, 6, 0}, Case{video, 7, 1}, Case{video, 81, 8},
                         Case{video, 88, 12}, Case{video, 89, 2}, Case{video, 99, 1},
                         Case{video, 0x10006, 0}, Case{video, 5, kErrorInvalidEvent},
                         Case{Kernel::EventFilter::Timer, 6, kErrorInvalidEvent}}) {
        Kernel::GuestEvent event{};
        event.filter = c.filter;
        event.ident = c.ident;
        EXPECT_EQ(MapVideoOutEventIdent(&event), c.expected) << c.ident;
    }
    Kernel::GuestEvent timer{};
    timer.filter = Kernel::EventFilter::Timer;
    u64 payload = 0;
    EXPECT_EQ(MapVideoOutEventIdent(nullptr), kErrorInvalidAddress);
    EXPECT_EQ(GetVideoOutEventPayload(nullptr, &payload), kErrorInvalidAddress);
    // This event is wrong in two ways, a null payload and a Timer filter; the address error shows
    // that pointers are checked before the filter.
    EXPECT_EQ(GetVideoOutEventPayload(&timer, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(GetVideoOutEventPayload(&timer, &payload), kErrorInvalidEvent);
    EXPECT_EQ(CheckVideoOutEvent(nullptr), kErrorInvalidAddress);
    EXPECT_EQ(CheckVideoOutEvent(&timer), kErrorInvalidEvent);
    // The payload is the data shifted logically: a negative flip argument keeps 48 bits.
    Kernel::GuestEvent flip{};
    flip.filter = Kernel::EventFilter::VideoOut;
    // This is the data of a flip with argument -1 and identifier 6. Shifting it right by 16 with
    // zeros coming in leaves 48 set bits, not -1.
    flip.data = static_cast<s64>((~u64{0} << 16) | 6);
    EXPECT_EQ(GetVideoOutEventPayload(&flip, &payload), 0);
    EXPECT_EQ(payload, 0xFFFF'FFFF'FFFFu);
}

TEST_F(FlipTest, WaitForNextVblankReturnsAfterOneTick) {
    ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    const s64 queue = EqueueTest::NewQueue("vblank");
    ASSERT_EQ(sceVideoOutAddVblankEvent(queue, 1, nullptr), 0);
    // A tick before the wait starts. It must not satisfy the waiter, which needs one that comes
    // after its call.
    Driver().VblankTick();
    auto waiter = std::async(std::launch::async, [] { return WaitForNextVblank(1); });
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
    Driver().VblankTick();
    ASSERT_EQ(waiter.wait_for(TestSupport::kHangGuard), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    VblankStatus status{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &status), 0);
    // Both ticks count, including the one nobody waited for.
    EXPECT_EQ(status.count, 2u);
    // The event carries the count before the tick's increment (the last trigger: 1).
    const auto events = EqueueTest::Poll(queue);
    // The first tick triggered the event with 0 and the second with 1. Neither was read in
    // between, so they merged into one event holding the later value.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ident, kVblankEventIdent);
    EXPECT_EQ(static_cast<u64>(events[0].data) >> 16, 1u);
    EXPECT_EQ(MapVideoOutEventIdent(&events[0]), 1);

    // Closing removes the port's events from the queues and resets both status records.
    EXPECT_EQ(sceVideoOutClose(1), 0);
    Driver().VblankTick();
    // The queue was emptied by the poll above, so an event here could only come from the tick
    // after the close.
    EXPECT_TRUE(EqueueTest::Poll(queue).empty());
    EXPECT_TRUE(Port().vblank_events.empty());
    EXPECT_EQ(Status().flip_arg, -1);
    EXPECT_EQ(Status().current_buffer, -1);
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(queue), 0);
}

// Both requests are taken before the close and carried out after it. The close has already reset
// the pending count, so lowering it again for each flip would give -2; it must stop at 0. The
// flips themselves are still counted, from the reset value up to 2.
TEST_F(FlipTest, FlipsQueuedAcrossACloseKeepCountsAtZeroOrAbove) {
    ASSERT_EQ(OpenWithBuffers(1), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 1), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 2), 0);
    const auto first = NextRequest();
    const auto second = NextRequest();
    EXPECT_EQ(sceVideoOutClose(1), 0);
    Driver().Flip(first);
    Driver().Flip(second);
    EXPECT_EQ(Status().flip_pending_num, 0);
    EXPECT_EQ(Status().count, 2u);
}

// The last 64 dwords of a submit-and-flip's draw command buffer as the graphics driver rewrites a
// plain flip placeholder: the label write, then a NOP carrying the flip-point marker.
std::vector<u32> RewrittenPlainPlaceholder(VAddr label) {
    std::vector<u32> dwords(64, 0);
    dwords[0] = 0xC0033700;
    dwords[1] = 0x500;
    // The address is split into its low half, with the two lowest bits cleared for dword
    // alignment, and its high half. The value written in dword 4 is 1, which marks the buffer as
    // submitted.
    dwords[2] = static_cast<u32>(label & ~VAddr{3});
    dwords[3] = static_cast<u32>(label >> 32);
    dwords[4] = 1;
    // The label write takes dwords 0 to 4. The count field here is 57 and a type-3 packet spans
    // its count plus 2 dwords, so the NOP covers 59 and ends exactly at the 64th.
    dwords[5] = 0xC0391000;
    dwords[6] = static_cast<u32>(AmdGpu::Pm4NopTag::FlipPoint);
    return dwords;
}

// Takes an end-of-pipe flip through the whole path: the submission, a command stream that writes
// the label and reaches the flip marker, the prepared request, and the flip that sends the event.
TEST_F(FlipTest, EndOfPipeFlipFromACommandStream) {
    ASSERT_EQ(OpenWithBuffers(2), 0);
    const s64 queue = EqueueTest::NewQueue("eop");
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue, 1, nullptr), 0);
    EXPECT_EQ(sceVideoOutSubmitEopFlip(2, 1, 1, 5, nullptr), kErrorInvalidHandle);
    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 1, 1, 5, nullptr), 0);
    // Labels are 8 bytes each, so an offset of 8 is label 1, matching the submitted buffer index.
    const auto dcb = RewrittenPlainPlaceholder(Port().LabelAddress() + 8);
    gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(dcb.data()), 64, 0, 0);
    const auto request = NextRequest();
    EXPECT_TRUE(request.eop);
    EXPECT_EQ(request.index, 1);
    // The test never sets this label, so the 1 must have come from the command stream.
    EXPECT_EQ(Port().buffer_labels[1], 1u);
    const auto prepared = presenter.Calls("PrepareFrame");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].thread, kCpThreadName);
    EXPECT_EQ(prepared[0].address, 0x2000u);
    // Unlike a CPU flip, an end-of-pipe flip is counted in gc_queue_num as well until it is
    // carried out.
    EXPECT_EQ(Status().gc_queue_num, 1);
    Driver().Flip(request);
    EXPECT_EQ(Status().gc_queue_num, 0);
    const auto events = EqueueTest::Poll(queue);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(static_cast<u64>(events[0].data) >> 16, 5u);
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(queue), 0);
}

// The label of buffer 0 is never set to 1 here, so the flip interrupt finds it free and the
// handler stops the process.
TEST_F(FlipTest, EndOfPipeFlipWithAFreeLabelStops) {
    EXPECT_EXIT(
        {
            OpenWithBuffers(1);
            sceVideoOutSubmitEopFlip(1, 0, 1, 0, nullptr);
            Platform::IrqController::Instance().Signal(Platform::InterruptId::GfxFlip);
        },
        ExitedWithCode(23), "Out of order flip IRQ");
}

TEST_F(FlipTest, EndOfPipeFlipsAreNeverRefused) {
    ASSERT_EQ(OpenWithBuffers(1), 0);
    for (int i = 0; i < 30; ++i) {
        // The label must be 1 when the interrupt arrives, or the handler stops as in the test
        // above. The test writes it itself because no command stream runs here.
        Port().buffer_labels[0] = 1;
        ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 0, 1, i, nullptr), 0);
        Platform::IrqController::Instance().Signal(Platform::InterruptId::GfxFlip);
    }
    // 30 is well past the limit of 17 for CPU flips. Neither count falls before a flip is carried
    // out, and none is here.
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 30);
    EXPECT_EQ(Status().gc_queue_num, 30);
    for (int i = 0; i < 30; ++i) {
        // The arguments come back as 0 to 29, so each interrupt raised one request and the
        // submission order was kept.
        EXPECT_EQ(NextRequest().flip_arg, i);
    }
}

} // namespace
