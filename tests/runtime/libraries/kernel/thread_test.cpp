// Guest threads in the test process: records, TLS blocks reached through GS, joins and their
// races, exits, attributes. Thread stacks come from the host here (the reservation window is
// emptied), so the tests never map the guest window and also run under the sanitizers.

#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "core/libraries/kernel/hle_thread.h"
#include "core/memory/guest_reservation.h"
#include "runtime/libraries/kernel/guest_thread.h"
#include "runtime/libraries/kernel/thread.h"
#include "runtime/libraries/kernel/sync_test_util.h"

namespace Libraries::Kernel {
namespace {

using SyncTest::Code;

// Reads eight bytes at an offset from the calling thread's GS base, so the same call gives
// different answers on different threads. The asm is volatile because its operands don't tell the
// compiler that the result depends on GS; without that, repeated loads could be merged or dropped.
u64 ReadGs(u64 offset) {
    u64 value;
    __asm__ volatile("movq %%gs:(%1), %0" : "=r"(value) : "r"(offset));
    return value;
}

class GuestThreadTest : public ::testing::Test {
protected:
    // Equal bounds make the window empty. gtest calls this before each test, so it is in force
    // before a test creates its first thread.
    void SetUp() override { GuestMemory::SetReserveWindowForTests(0x4000, 0x4000); }

    /// Creates a thread running entry(argument) and joins it; returns its exit value.
    static u64 RunAndJoin(GuestThreadEntry entry, u64 argument, const char* name = nullptr) {
        // The checks are EXPECT because ASSERT needs a function that returns void. If the join
        // fails without storing a value, the caller gets 0, so tests that care about the value
        // expect something other than 0.
        ScePthread thread = nullptr;
        EXPECT_EQ(scePthreadCreate(&thread, nullptr, entry, argument, name), 0);
        u64 value = 0;
        EXPECT_EQ(scePthreadJoin(thread, &value), 0);
        return value;
    }
};

// What a thread sees through GS, gathered inside the thread.
struct GsView {
    // The word at GS offset 0. It must equal the TCB's own address, so the TCB starts with a
    // pointer to itself.
    u64 tcb_word0;
    u64 record;
    u64 self;
    u64 tcb;
    u64 tls_byte0;
    u64 tls_byte3;
    // Two bytes past the image ORed together, so it is 0 only when both are 0.
    u64 zero_tail;
};

// The initialised part of the TLS block: four distinct bytes, so a copy that is shifted or cut
// short shows in the first or last of them.
alignas(16) u8 tls_image[4] = {0x11, 0x22, 0x33, 0x44};

// Runs inside the new thread, because GS and scePthreadSelf only describe the thread that asks.
// The results go through the pointer into the creator's GsView, which stays valid because
// RunAndJoin waits for the thread to end.
u64 LookThroughGs(u64 argument) {
    auto* const view = reinterpret_cast<GsView*>(argument);
    view->tcb_word0 = ReadGs(0);
    view->record = ReadGs(16);
    view->self = reinterpret_cast<u64>(scePthreadSelf());
    view->tcb = scePthreadSelf()->tcb;
    // Memory size 32, alignment 16: the static block starts 32 bytes below the TCB.
    auto* const block = reinterpret_cast<u8*>(view->tcb - 32);
    view->tls_byte0 = block[0];
    view->tls_byte3 = block[3];
    // Byte 4 is the first one after the image and byte 31 the last one below the TCB, so both ends
    // of the zero-filled part are looked at.
    view->zero_tail = block[4] | block[31];
    block[0] = 0x99; // a write another thread must not see
    return 0;
}

// Runs the same probe in two threads, one after the other. Each must find its own TCB and record
// and a fresh copy of the image; the second would read 0x99 in byte 0 if the first thread's write
// had reached a shared block.
TEST_F(GuestThreadTest, GsReachesTheTcbTheRecordAndAPerThreadCopyOfTheTlsImage) {
    // Image address, 4 bytes of image, 20 bytes in memory, alignment 0. The 0 is stored as 16, and
    // 20 rounded up to a multiple of 16 gives the 32 bytes that LookThroughGs subtracts from the
    // TCB address. The template has to be set before the threads are created.
    SetGuestTlsTemplate({reinterpret_cast<u64>(tls_image), 4, 20, 0});
    GsView first{};
    GsView second{};
    RunAndJoin(LookThroughGs, reinterpret_cast<u64>(&first));
    RunAndJoin(LookThroughGs, reinterpret_cast<u64>(&second));
    for (const GsView& view : {first, second}) {
        EXPECT_EQ(view.tcb_word0, view.tcb);
        EXPECT_EQ(view.record, view.self);
        EXPECT_EQ(view.tls_byte0, 0x11u);
        EXPECT_EQ(view.tls_byte3, 0x44u);
        EXPECT_EQ(view.zero_tail, 0u);
    }
    // The first thread is already joined when the second is created, so this also requires that
    // the addresses of a finished thread are not handed out again at once.
    EXPECT_NE(first.tcb, second.tcb);
    EXPECT_NE(first.record, second.record);
    EXPECT_EQ(tls_image[0], 0x11); // the image itself is never written
    EXPECT_EQ(GetGuestTlsTemplate().alignment, 16u);
    // The template outlives the fixture, so it is cleared here to keep later tests from building
    // TLS blocks out of this image.
    SetGuestTlsTemplate({0, 0, 0, 0});
}

u64 ReturnSerial(u64) {
    return static_cast<u64>(scePthreadGetthreadid());
}

TEST_F(GuestThreadTest, SerialsAreDistinctAndTheExitValueComesBackThroughJoin) {
    // The serial travels as the thread's exit value, so one run checks both the numbering and the
    // way a returned value reaches the joiner.
    const u64 first = RunAndJoin(ReturnSerial, 0);
    const u64 second = RunAndJoin(ReturnSerial, 0);
    EXPECT_GE(first, 1u);
    EXPECT_NE(first, second);
}

// Adds 1 so that the joined value can't be mistaken for the argument handed straight back. There
// is no return statement because scePthreadExit does not come back.
u64 ExitEarly(u64 argument) {
    scePthreadExit(argument + 1);
}

// The hook takes no argument, so its counter has to live outside the test. It is atomic because
// threads other than the reader may run the hook.
std::atomic<int> hook_calls{0};
void CountHook() {
    hook_calls.fetch_add(1);
}

TEST_F(GuestThreadTest, ExitReturnsItsValueAndTheThreadExitHookRuns) {
    hook_calls = 0;
    ASSERT_EQ(_sceKernelSetThreadDtors(CountHook), 0);
    // The counters cover the whole process and earlier tests have already moved them, so only the
    // differences across this one thread are compared.
    const GuestThreadStatistics before = GetGuestThreadStatistics();
    // ExitEarly receives 41 and exits with 41 + 1 = 42.
    EXPECT_EQ(RunAndJoin(ExitEarly, 41), 42u);
    const GuestThreadStatistics after = GetGuestThreadStatistics();
    EXPECT_EQ(hook_calls.load(), 1);
    EXPECT_EQ(after.created - before.created, 1u);
    EXPECT_EQ(after.exited - before.exited, 1u);
    EXPECT_EQ(after.joined - before.joined, 1u);
    // Takes the hook out again, or the threads of later tests would go on calling it.
    _sceKernelSetThreadDtors(nullptr);
}

TEST_F(GuestThreadTest, ExitOnTheMainThreadStops) {
    // The call runs in a child process, so the stop ends the child and not the test program. The
    // exit code must be 21 and the text must appear on the child's stderr.
    EXPECT_EXIT(scePthreadExit(0), ::testing::ExitedWithCode(21),
                "STOP: pthread_exit on host-owned/main thread");
}

// Fills names[0] from the guest record and names[1] from the host thread. The :: picks the host's
// pthread_self; the unqualified pthread names in this namespace are the guest's versions.
u64 ReportNames(u64 argument) {
    auto* const names = reinterpret_cast<std::array<char, 64>*>(argument);
    scePthreadGetname(scePthreadSelf(), names[0].data());
    pthread_getname_np(::pthread_self(), names[1].data(), names[1].size());
    return 0;
}

TEST_F(GuestThreadTest, NamesDefaultAndAreCutFor31And15Characters) {
    struct Case {
        const char* given;
        bool posix;
        std::string record;
        std::string host;
    };
    // Ten digits, 26 lower-case letters and ABCD make 40 characters, longer than both limits. The
    // record keeps 31 and the host 15, each leaving room for a terminator in 32 and 16 bytes.
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const Case cases[] = {
        {nullptr, false, "guest", "guest"},
        {nullptr, true, "posix", "posix"},
        {forty.c_str(), false, forty.substr(0, 31), forty.substr(0, 15)},
    };
    for (const Case& c : cases) {
        std::array<char, 64> names[2]{};
        ScePthread thread = nullptr;
        // The POSIX call has no name parameter, so its threads get a default of their own,
        // "posix", while a null name given to scePthreadCreate becomes "guest".
        if (c.posix) {
            ASSERT_EQ(pthread_create(&thread, nullptr, ReportNames, reinterpret_cast<u64>(names)),
                      0);
        } else {
            ASSERT_EQ(scePthreadCreate(&thread, nullptr, ReportNames, reinterpret_cast<u64>(names),
                                       c.given),
                      0);
        }
        // The thread writes into the names array, so it must be joined before the array is read or
        // goes out of scope.
        ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
        EXPECT_EQ(std::string(names[0].data()), c.record);
        EXPECT_EQ(std::string(names[1].data()), c.host);
    }
}

u64 ReturnZero(u64) {
    return 0;
}

TEST_F(GuestThreadTest, CreationLineReportsTheStackWithoutTheHostReserve) {
    ScePthreadAttr attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    // 0x4000 is 16384 bytes, the smallest size the setter accepts. The creation line below reports
    // 65536, so a small request is raised at creation and the line shows the raised figure.
    ASSERT_EQ(scePthreadAttrSetstacksize(&attr, 0x4000), 0);
    const s32 priority = 256;
    ASSERT_EQ(scePthreadAttrSetschedparam(&attr, &priority), 0);
    ScePthread thread = nullptr;
    ::testing::internal::CaptureStdout();
    // Creation happens between starting and ending the capture, and the text is compared whole, so
    // any additional output on stdout during creation fails the test.
    ASSERT_EQ(scePthreadCreate(&thread, &attr, ReturnZero, 0, "small"), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Runtime: guest thread 'small' created (stack=65536, prio=256)\n");
    ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    EXPECT_EQ(scePthreadAttrDestroy(&attr), 0);
}

// The cast through u32 keeps the error code from being sign-extended: 0x8002000B is negative as an
// s32 and would widen to 0xFFFFFFFF8002000B, which the caller's comparison would not match.
u64 JoinSelf(u64) {
    return static_cast<u64>(static_cast<u32>(scePthreadJoin(scePthreadSelf(), nullptr)));
}

TEST_F(GuestThreadTest, JoinErrors) {
    // A zeroed record that the library never created. The POSIX call answers with the bare number
    // 3, the sce call with the same number in the low bits of 0x80020003.
    GuestThread stranger{};
    EXPECT_EQ(pthread_join(&stranger, nullptr), 3);
    EXPECT_EQ(scePthreadJoin(nullptr, nullptr), Code(0x80020003));
    EXPECT_EQ(scePthreadJoin(scePthreadSelf(), nullptr), Code(0x80020003)); // adopted
    // A created thread joining itself gets a code of its own, unlike the adopted main thread
    // above, which is answered as if it were unknown.
    EXPECT_EQ(RunAndJoin(JoinSelf, 0), 0x8002000Bu);

    ScePthread thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, ReturnZero, 0, nullptr), 0);
    ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    // The handle is still recognised after the join: the answer is 0x80020016 (22, invalid) and
    // not 0x80020003 (3, unknown). The record therefore has to outlive its thread.
    EXPECT_EQ(scePthreadJoin(thread, nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadDetach(thread), Code(0x80020016)); // its host thread is gone

    // Uses a new thread for the detach half. Once detached, it refuses both another detach and a
    // join, whether or not it has already finished.
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, ReturnZero, 0, nullptr), 0);
    ASSERT_EQ(scePthreadDetach(thread), 0);
    EXPECT_EQ(scePthreadDetach(thread), Code(0x80020016));
    EXPECT_EQ(scePthreadJoin(thread, nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadDetach(&stranger), Code(0x80020003));
}

// Keeps a thread alive until the test sets the flag. The flag sits on the creator's stack, so the
// creator must set it and see the thread end before leaving that scope.
u64 WaitForRelease(u64 argument) {
    auto* const release = reinterpret_cast<std::atomic<bool>*>(argument);
    while (!release->load()) {
        std::this_thread::yield();
    }
    return 7;
}

// Starts two joins on one target as close together as possible and repeats this 50 times, since a
// single round might not hit the race. One call must get the exit value and the other must be
// refused, never both or neither.
TEST_F(GuestThreadTest, OfTwoJoinersOfOneThreadExactlyOneSucceeds) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> release{false};
        ScePthread target = nullptr;
        ASSERT_EQ(scePthreadCreate(&target, nullptr, WaitForRelease,
                                   reinterpret_cast<u64>(&release), nullptr),
                  0);
        std::atomic<int> ready{0};
        s32 results[2]{};
        u64 values[2]{};
        std::vector<std::thread> joiners;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop goes on changing it. Each joiner
            // writes only its own slot of results and values, so the two need no lock.
            joiners.emplace_back([&, i] {
                ready.fetch_add(1);
                // Spins without yielding until both joiners have arrived, so that they enter
                // scePthreadJoin nearly together.
                while (ready.load() < 2) {
                }
                results[i] = scePthreadJoin(target, &values[i]);
            });
        }
        // Nothing orders this against the joins, so the target may still be running or already
        // finished when they arrive.
        release.store(true);
        for (std::thread& joiner : joiners) {
            joiner.join();
        }
        // Picks slot 1 unless slot 0 succeeded. If neither did, the next check fails; if both did,
        // winner is 0 and the check on the other slot fails.
        const int winner = results[0] == 0 ? 0 : 1;
        EXPECT_EQ(results[winner], 0);
        EXPECT_EQ(values[winner], 7u);
        EXPECT_EQ(results[1 - winner], Code(0x80020016));
    }
}

TEST_F(GuestThreadTest, FinishedThreadsStillAnswerQueries) {
    ScePthread thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, ReturnZero, 0, "old"), 0);
    // The thread may have returned already, but it is not joined yet, so both setters must succeed
    // either way.
    ASSERT_EQ(scePthreadSetprio(thread, 123), 0);
    ASSERT_EQ(scePthreadSetaffinity(thread, 0x5), 0);
    ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    s32 priority = 0;
    u64 mask = 0;
    // The values come from the record that outlives the thread, so they must be the ones set
    // before the join.
    EXPECT_EQ(scePthreadGetprio(thread, &priority), 0);
    EXPECT_EQ(priority, 123);
    EXPECT_EQ(scePthreadGetaffinity(thread, &mask), 0);
    EXPECT_EQ(mask, 0x5u);
    EXPECT_EQ(scePthreadGetprio(thread, nullptr), Code(0x80020016));
    ScePthreadAttr attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    EXPECT_EQ(scePthreadAttrGet(thread, &attr), 0); // no host query on a joined thread
    s32 param = 0;
    EXPECT_EQ(scePthreadAttrGetschedparam(&attr, &param), 0);
    EXPECT_EQ(param, 123);
    EXPECT_EQ(scePthreadAttrDestroy(&attr), 0);
    // An unregistered record is answered with "unknown" (3), while a known but finished thread
    // answers normally. Only null arguments on the known thread give "invalid" (22).
    GuestThread stranger{};
    EXPECT_EQ(scePthreadGetprio(&stranger, &priority), Code(0x80020003));
    EXPECT_EQ(scePthreadRename(thread, nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadEqual(thread, thread), 1);
    EXPECT_EQ(scePthreadEqual(thread, &stranger), 0);
}

TEST_F(GuestThreadTest, AttrGetReportsTheRealHostStack) {
    ScePthreadAttr attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    ASSERT_EQ(scePthreadAttrGet(scePthreadSelf(), &attr), 0);
    void* address = nullptr;
    u64 size = 0;
    ASSERT_EQ(scePthreadAttrGetstack(&attr, &address, &size), 0);
    // Any local variable of this function lies on the current stack, so its address must fall in
    // the reported range: at or above the start and strictly below start + size.
    const u8 local = 0;
    EXPECT_LE(reinterpret_cast<u64>(address), reinterpret_cast<u64>(&local));
    EXPECT_GT(reinterpret_cast<u64>(address) + size, reinterpret_cast<u64>(&local));
    EXPECT_EQ(scePthreadAttrGetstack(&attr, &address, nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadAttrDestroy(&attr), 0);
    // Destroy also writes null into the caller's handle.
    EXPECT_EQ(attr, nullptr);
}

TEST_F(GuestThreadTest, AttributeDefaultsAndSetterRanges) {
    ScePthreadAttr attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    EXPECT_EQ(attr->magic, 0x41545452u);
    EXPECT_EQ(attr->policy, 1u);
    EXPECT_EQ(attr->priority, 700);
    EXPECT_EQ(attr->inherit, 4u);
    EXPECT_EQ(attr->stack_size, 0x100000u);
    EXPECT_EQ(attr->guard_size, 4096u);
    // 0x7F sets bits 0 to 6, seven bits in all.
    EXPECT_EQ(attr->affinity, 0x7Fu);

    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain pointer type, which gives setters of
        // different names one signature so that they fit in one table.
        s32 (*set)(ScePthreadAttr*, u64);
        u64 value;
        bool accepted;
    };
    const Case cases[] = {
        {"inherit 0", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetinheritsched(a, v); },
         0, true},
        {"inherit 4", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetinheritsched(a, v); },
         4, true},
        {"inherit 1", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetinheritsched(a, v); },
         1, false},
        {"policy 0", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetschedpolicy(a, v); }, 0,
         false},
        {"policy 1", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetschedpolicy(a, v); }, 1,
         true},
        {"policy 3", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetschedpolicy(a, v); }, 3,
         true},
        {"policy 4", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetschedpolicy(a, v); }, 4,
         false},
        {"stack 0x3FFF", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetstacksize(a, v); },
         0x3FFF, false},
        {"stack 0x4000", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetstacksize(a, v); },
         0x4000, true},
        {"detach 1", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetdetachstate(a, v); }, 1,
         true},
        {"detach 2", [](ScePthreadAttr* a, u64 v) { return scePthreadAttrSetdetachstate(a, v); }, 2,
         false},
        {"posix detach 2",
         [](ScePthreadAttr* a, u64 v) { return pthread_attr_setdetachstate(a, v); }, 2, false},
    };
    // All the cases run in order on the same attribute object, so an accepted value stays in place
    // for the cases after it and for the size check below.
    for (const Case& c : cases) {
        const s32 result = c.set(&attr, c.value);
        if (c.accepted) {
            EXPECT_EQ(result, 0) << c.what;
        } else {
            // Keeps the low 16 bits so that one check serves both families: 0x80020016 & 0xFFFF is
            // 0x16 = 22, and the POSIX call returns 22 directly.
            EXPECT_EQ(result & 0xFFFF, 22) << c.what;
        }
    }
    u64 size = 0;
    EXPECT_EQ(scePthreadAttrGetstacksize(&attr, &size), 0);
    // The last stack size that the table had accepted.
    EXPECT_EQ(size, 0x4000u);

    // Destroy nulls only the handle it is given, so this copy keeps the old value and can be used
    // to show what a stale handle gets.
    ScePthreadAttr copy = attr;
    ASSERT_EQ(scePthreadAttrDestroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    // A destroyed object is no longer on the list: every use is EINVAL, and so is a null handle.
    EXPECT_EQ(scePthreadAttrSetstacksize(&copy, 0x8000), Code(0x80020016));
    EXPECT_EQ(scePthreadAttrDestroy(&copy), Code(0x80020016));
    EXPECT_EQ(pthread_attr_destroy(&copy), 22);
    EXPECT_EQ(scePthreadAttrInit(nullptr), Code(0x80020016));
    ScePthread thread = nullptr;
    // Thread creation checks the attribute handle too, and must refuse a stale one instead of
    // falling back to the defaults.
    EXPECT_EQ(scePthreadCreate(&thread, &copy, ReturnZero, 0, nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadCreate(nullptr, nullptr, ReturnZero, 0, nullptr), Code(0x80020016));
    EXPECT_EQ(pthread_create(&thread, nullptr, nullptr, 0), 22);
}

// Attribute handles and thread records used from several threads at once: one thread destroys
// and re-creates an attribute object while others set, get and copy it, and a thread record is
// renamed and re-prioritised while others read it. Every call answers 0 or EINVAL, nothing reads
// a freed object (the address sanitizer's check) or a half-written field (a torn name shows), and
// no access is unordered (a thread sanitizer's check).
TEST_F(GuestThreadTest, AttributesAndRecordsHoldUpUnderConcurrentDestroyGetAndSet) {
    constexpr int Rounds = 300;
    constexpr int OpsPerRound = 64;
    constexpr int Workers = 3;
    const s32 invalid = Code(0x80020016);
    std::atomic<bool> release_target{false};
    ScePthread target = nullptr;
    ASSERT_EQ(scePthreadCreate(&target, nullptr, WaitForRelease,
                               reinterpret_cast<u64>(&release_target), "target"),
              0);
    // Both names have the full 31 characters and share no letter, so a reader that catches a
    // rename halfway sees a mixture equal to neither.
    const std::string name_a(31, 'a');
    const std::string name_b(31, 'b');

    std::atomic<ScePthreadAttr> published{nullptr};
    std::atomic<int> bad_results{0};
    std::atomic<int> torn_names{0};
    // The count is three workers plus the test thread. The start barrier lets the workers loose on
    // an attribute just as it is destroyed; the end barrier holds back the next round until no
    // worker is still using this one.
    std::barrier round_start{Workers + 1};
    std::barrier round_end{Workers + 1};
    const auto expect_ok_or_invalid = [&](s32 result) {
        if (result != 0 && result != invalid) {
            ++bad_results;
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < Workers; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < Rounds; ++round) {
                round_start.arrive_and_wait();
                // Each worker takes its own copy of the handle. The test thread's destroy nulls
                // only its own variable, so these copies go stale in the middle of the round.
                ScePthreadAttr local = published.load();
                for (int op = 0; op < OpsPerRound; ++op) {
                    const s32 priority = op;
                    u64 value = 0;
                    s32 param = 0;
                    void* address = nullptr;
                    char name[32]{};
                    // The worker number shifts the sequence, so at the same op the three workers
                    // are in different cases. With 64 ops and 8 cases, a worker runs each case 8
                    // times per round.
                    switch ((op + w) % 8) {
                    case 0:
                        expect_ok_or_invalid(scePthreadAttrSetschedparam(&local, &priority));
                        break;
                    case 1:
                        expect_ok_or_invalid(scePthreadAttrSetaffinity(&local, op));
                        break;
                    case 2:
                        expect_ok_or_invalid(scePthreadAttrGetschedparam(&local, &param));
                        break;
                    case 3:
                        expect_ok_or_invalid(scePthreadAttrGetstack(&local, &address, &value));
                        break;
                    case 4:
                        expect_ok_or_invalid(scePthreadAttrGet(target, &local));
                        break;
                    case 5:
                        // The target stays alive until the end of the test, so calls on it must
                        // return 0; only the calls that use the attribute may be refused.
                        EXPECT_EQ(scePthreadSetprio(target, op), 0);
                        EXPECT_EQ(scePthreadSetaffinity(target, op), 0);
                        break;
                    case 6:
                        // This case needs (op + w) % 8 == 6, so op is even for workers 0 and 2 and
                        // odd for worker 1. Worker 1 therefore writes name_a and the other two
                        // write name_b, which makes different names compete.
                        EXPECT_EQ(scePthreadRename(target, op % 2 ? name_a.c_str()
                                                                  : name_b.c_str()),
                                  0);
                        break;
                    case 7:
                        EXPECT_EQ(scePthreadGetname(target, name), 0);
                        // "target" is the name given at creation and can still be read before the
                        // first rename.
                        if (name != name_a && name != name_b && std::string{name} != "target") {
                            ++torn_names;
                        }
                        break;
                    }
                }
                round_end.arrive_and_wait();
            }
        });
    }
    for (int round = 0; round < Rounds; ++round) {
        ScePthreadAttr attr = nullptr;
        EXPECT_EQ(scePthreadAttrInit(&attr), 0);
        // Published before the start barrier, so each worker loads the handle of the current
        // round.
        published = attr;
        round_start.arrive_and_wait();
        EXPECT_EQ(scePthreadAttrDestroy(&attr), 0); // while the workers use their copies
        round_end.arrive_and_wait();
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(bad_results.load(), 0);
    EXPECT_EQ(torn_names.load(), 0);
    // The target spins in WaitForRelease until this is set; joining it first would hang.
    release_target = true;
    EXPECT_EQ(scePthreadJoin(target, nullptr), 0);
}

TEST_F(GuestThreadTest, DetachedAttributeMakesADetachedThread) {
    ScePthreadAttr attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    ASSERT_EQ(scePthreadAttrSetdetachstate(&attr, 1), 0);
    ScePthread thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, &attr, ReturnZero, 0, nullptr), 0);
    // The thread may be running or finished by now, and the join must be refused in both cases.
    EXPECT_EQ(scePthreadJoin(thread, nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadAttrDestroy(&attr), 0);
}

TEST_F(GuestThreadTest, HleThreadsAdoptAGuestRecordNamedZqHle) {
    std::atomic<u64> record{0};
    char name[32]{};
    // Installed before the worker starts, since the worker's body already expects to find its
    // record.
    SetHleThreadAdopter(AdoptAsHleThread);
    {
        Thread worker;
        worker.Run([&](std::stop_token) {
            GuestThread* const self = scePthreadSelf();
            // Copies the name on the worker itself. The test reads it and the record pointer only
            // after JoinOrDetach, called from outside, has joined the worker.
            std::memcpy(name, self->name, sizeof(name));
            record = reinterpret_cast<u64>(self);
        });
        worker.JoinOrDetach();
        EXPECT_TRUE(worker.IsFinished());
    }
    EXPECT_STREQ(name, "zq:hle");
    // The worker has ended and its Thread object is gone, yet its record must still be recognised
    // and readable.
    EXPECT_TRUE(IsGuestThread(reinterpret_cast<GuestThread*>(record.load())));
    EXPECT_EQ(reinterpret_cast<GuestThread*>(record.load())->adopted, 1u);
    SetHleThreadAdopter(nullptr);

    // Joining from inside the worker detaches it instead.
    Thread self_detaching;
    std::atomic<bool> attached{false};
    self_detaching.Run([&](std::stop_token) {
        // The body calls a method on the very object that Run is still setting up, so it waits
        // until Run has returned on the test thread.
        while (!attached.load()) {
            std::this_thread::yield();
        }
        self_detaching.JoinOrDetach();
    });
    attached = true;
    // No one joins this worker, and it uses the test's locals by reference, so the test must wait
    // for it here before they go out of scope.
    while (!self_detaching.IsFinished()) {
        std::this_thread::yield();
    }
}

} // namespace
} // namespace Libraries::Kernel
