/*
 * Checks an interrupt controller that keeps, for each interrupt number, handlers installed under
 * owner keys and a queue of handlers that run once. Handlers run inside the Signal call, so the
 * single-threaded tests compare their counters as soon as it returns. Calls that must end the
 * process run in a child process, where the exit status and the text on stderr are the result. The
 * last test signals, installs and removes from several threads, and compares its totals only after
 * joining them.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "core/platform.h"

namespace {

using Platform::InterruptId;
using Platform::IrqController;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;

// Controllers are large enough (one slot per number) to keep off the stack.
std::unique_ptr<IrqController> MakeController() {
    return std::make_unique<IrqController>();
}

// The "|" pushed after each Signal marks where that signal's calls end. A signal takes just one
// handler from the one-shot queue, oldest first: the first signal gives P O1, the second P O2, and
// the third finds the queue empty and gives P alone.
TEST(IrqController, OneShotHandlersRunOncePerSignalAfterThePersistentOnes) {
    auto irq = MakeController();
    std::vector<std::string> calls;
    irq->Register(
        InterruptId::GfxFlip,
        [&](InterruptId id) { calls.push_back(id == InterruptId::GfxFlip ? "P" : "?"); }, 0);
    irq->RegisterOnce(InterruptId::GfxFlip, [&](InterruptId) { calls.push_back("O1"); });
    irq->RegisterOnce(InterruptId::GfxFlip, [&](InterruptId) { calls.push_back("O2"); });
    for (int i = 0; i < 3; ++i) {
        irq->Signal(InterruptId::GfxFlip);
        calls.push_back("|");
    }
    EXPECT_THAT(calls, ElementsAre("P", "O1", "|", "P", "O2", "|", "P", "|"));
}

TEST(IrqController, OneShotHandlerIsDestroyedAfterItRan) {
    auto irq = MakeController();
    auto token = std::make_shared<int>(0);
    irq->RegisterOnce(InterruptId::GfxFlip, [token](InterruptId) {});
    // One reference is the local token and the other is the queued closure's copy; the temporary
    // closure is already gone here. A further copy kept by the controller would make this 3.
    EXPECT_EQ(token.use_count(), 2);
    irq->Signal(InterruptId::GfxFlip);
    EXPECT_EQ(token.use_count(), 1);
}

TEST(IrqController, OwnerKeysAndSlots) {
    auto irq = MakeController();
    int a = 0;
    int b = 0;
    int other = 0;
    irq->Register(
        InterruptId::GfxEop, [&](InterruptId) { ++a; }, 0x1000);
    irq->Register(
        InterruptId::GfxEop, [&](InterruptId) { ++b; }, 0x2000);
    // One queue may watch two interrupts under the same key.
    irq->Register(
        InterruptId::Compute3RelMem, [&](InterruptId id) { other += static_cast<int>(id); },
        0x1000);
    irq->Signal(InterruptId::GfxEop);
    irq->Signal(InterruptId::GfxEop);
    irq->Signal(InterruptId::Compute3RelMem);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
    // The handler adds the id it receives, so one signal adds 3, the number of Compute3RelMem.
    EXPECT_EQ(other, 3);

    irq->Unregister(InterruptId::GfxEop, 0x3000);  // never installed: no change
    irq->Unregister(InterruptId::GfxFlip, 0x1000); // installed on another number only
    irq->Signal(InterruptId::GfxEop);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 3);

    // Removal applies to the pair of number and key: a stops at 3 while b goes on to 4, and the
    // handler under the same key on Compute3RelMem still runs, taking other from 3 to 6.
    irq->Unregister(InterruptId::GfxEop, 0x1000);
    irq->Signal(InterruptId::GfxEop);
    irq->Signal(InterruptId::Compute3RelMem);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(other, 6);

    // A removed key may be installed again.
    irq->Register(
        InterruptId::GfxEop, [&](InterruptId) { a += 10; }, 0x1000);
    irq->Signal(InterruptId::GfxEop);
    // 3 + 10: only the new handler ran. Had the removed one survived beside it, the result would
    // be 14.
    EXPECT_EQ(a, 13);
}

TEST(IrqController, SignalWithoutHandlersAndUnnamedNumbers) {
    auto irq = MakeController();
    irq->Signal(static_cast<InterruptId>(7));
    // 64 is the highest number accepted, with or without a name; the stop cases below begin at 65.
    irq->Signal(static_cast<InterruptId>(64));
    int calls = 0;
    irq->Register(
        static_cast<InterruptId>(63), [&](InterruptId) { ++calls; }, 1);
    irq->Signal(static_cast<InterruptId>(63));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Platform::InterruptName(static_cast<InterruptId>(7)), "");
    EXPECT_EQ(Platform::InterruptName(InterruptId::Compute6RelMem), "Compute6RelMem");
    EXPECT_EQ(fmt::format("{}", InterruptId::GpuIdle), "GpuIdle");
}

TEST(IrqController, InstanceIsOnePerProcess) {
    EXPECT_EQ(&IrqController::Instance(), &IrqController::Instance());
}

TEST(IrqController, SignalLogsTheNameAtTrace) {
    TestSupport::FreshProcess fresh; // the log threshold is read once per process
    // The variable is set inside the child, before its first log line, and leaves the parent's
    // environment alone. The pattern is anchored at both ends, so stderr must hold just these two
    // lines; the second ends after the colon because number 7 has an empty name.
    EXPECT_EXIT(
        {
            setenv("ZQ_GPU_LOG", "trace", 1);
            IrqController::Instance().Signal(InterruptId::GfxEop);
            IrqController::Instance().Signal(static_cast<InterruptId>(7));
            std::exit(0);
        },
        ExitedWithCode(0),
        "^GPU \\[Core\\] <Trace> platform\\.cpp:[0-9]+ Signal: IRQ signaled: GfxEop\n"
        "GPU \\[Core\\] <Trace> platform\\.cpp:[0-9]+ Signal: IRQ signaled: \n$");
}

// One call that must stop the process. The name becomes part of the test's name, so it may hold
// only letters, digits and underscores; function and message are pasted into a regular expression
// unescaped.
struct StopCase {
    const char* name;
    void (*action)(IrqController&);
    const char* function;
    const char* message;
};

class IrqControllerStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(IrqControllerStop, StopsWithStatus23) {
    const StopCase c = GetParam();
    auto irq = MakeController();
    EXPECT_EXIT(c.action(*irq), ExitedWithCode(23),
                std::string("^GPU \\[Debug\\] <Critical> platform\\.cpp:[0-9]+ ") + c.function +
                    ": Assertion Failed!\n" + c.message +
                    "\nSTOP: GPU library assertion failed \\(see GPU log above\\)\n$");
}

// Fills the handler argument in cases that stop before any signal could run it.
void Nothing(InterruptId) {
}

// 65 is the first number past the limit, and 0xffffffff would slip under it as -1 if the check
// compared signed values.
INSTANTIATE_TEST_SUITE_P(
    Cases, IrqControllerStop,
    ::testing::Values(
        StopCase{"DuplicateKey",
                 [](IrqController& irq) {
                     irq.Register(InterruptId::GpuIdle, Nothing, 0);
                     // The second call stops because number and key both match; the same key on
                     // another number is accepted.
                     irq.Register(InterruptId::GpuIdle, Nothing, 0);
                 },
                 "Register", "The handler is already registered!"},
        StopCase{"RegisterAbove64",
                 [](IrqController& irq) { irq.Register(static_cast<InterruptId>(65), Nothing, 1); },
                 "Register", "Invalid IRQ number"},
        StopCase{"UnregisterAbove64",
                 [](IrqController& irq) { irq.Unregister(static_cast<InterruptId>(65), 1); },
                 "Unregister", "Invalid IRQ number"},
        StopCase{"SignalAbove64",
                 [](IrqController& irq) { irq.Signal(static_cast<InterruptId>(65)); }, "Signal",
                 "Unexpected IRQ signaled"},
        StopCase{"SignalFarAbove64",
                 [](IrqController& irq) { irq.Signal(static_cast<InterruptId>(0xffffffffu)); },
                 "Signal", "Unexpected IRQ signaled"},
        StopCase{
            "RegisterOnceAbove64",
            [](IrqController& irq) { irq.RegisterOnce(static_cast<InterruptId>(65), Nothing); },
            "RegisterOnce", "Invalid IRQ number"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Game threads install and remove handlers while command-processor threads signal. Every signal
// runs the permanent handler exactly once, every queued one-shot handler runs at most once, and
// the handlers of one number never overlap.
TEST(IrqController, ConcurrentRegisterAndSignal) {
    auto irq = MakeController();
    constexpr auto duration = std::chrono::milliseconds(500);
    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<u64> permanent_calls{0};
    std::atomic<u64> one_shot_calls{0};
    std::atomic<u64> one_shots_queued{0};
    std::atomic<u64> signals{0};

    // fetch_add returns the count before the increment, so anything but 0 means another GfxEop
    // handler is still running. The GfxFlip handlers leave this guard out, as the rule concerns
    // handlers of one number.
    auto guard_overlap = [&] {
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
        inside.fetch_sub(1);
    };
    irq->Register(
        InterruptId::GfxEop,
        [&](InterruptId) {
            guard_overlap();
            permanent_calls.fetch_add(1);
        },
        0);

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                irq->Signal(InterruptId::GfxEop);
                // Counts GfxEop signals only, and after the call returns, so it can lag behind
                // permanent_calls until the threads are joined.
                signals.fetch_add(1);
                irq->Signal(InterruptId::GfxFlip);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // The threads count up from 1 and from 1,000,000,001, so their keys meet neither each
            // other nor the permanent handler's 0; a duplicate key would end the process.
            u64 key = 1 + static_cast<u64>(t) * 1'000'000'000;
            while (!stop.load()) {
                irq->Register(
                    InterruptId::GfxEop, [&](InterruptId) { guard_overlap(); }, key);
                // The closure refers only to locals of the test, not of the loop, so one still
                // queued when its thread ends can run in the final drain.
                irq->RegisterOnce(InterruptId::GfxEop, [&](InterruptId) {
                    guard_overlap();
                    one_shot_calls.fetch_add(1);
                });
                one_shots_queued.fetch_add(1);
                irq->Register(
                    InterruptId::GfxFlip, [](InterruptId) {}, key);
                irq->Unregister(InterruptId::GfxEop, key);
                irq->Unregister(InterruptId::GfxFlip, key);
                ++key;
            }
        });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(permanent_calls.load(), signals.load());
    EXPECT_LE(one_shot_calls.load(), one_shots_queued.load());
    // Holds because a signal runs at most one one-shot handler.
    EXPECT_LE(one_shot_calls.load(), signals.load());
    // What is still queued runs on later signals, one per signal.
    const u64 remaining = one_shots_queued.load() - one_shot_calls.load();
    // With 1000 queued and 700 already run, 300 signals empty the queue. They also run the
    // permanent handler, which is why its total is compared before this loop.
    for (u64 i = 0; i < remaining; ++i) {
        irq->Signal(InterruptId::GfxEop);
    }
    EXPECT_EQ(one_shot_calls.load(), one_shots_queued.load());
}

} // namespace
