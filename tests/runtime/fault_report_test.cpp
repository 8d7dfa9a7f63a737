// The fault handler inside a test process: registered host fault handlers and recovery points
// take faults before any report, and reports of host faults (with and without the write log)
// name the signal and end the process with 128 + the signal.

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fault/fault_handler_registry.h"
#include "core/fault/own_memory.h"
#include "core/fault/recovery_point.h"
#include "core/fault/write_log.h"
#include "runtime/fault_report.h"
#include "runtime/startup_state.h"

namespace {

using Runtime::GetStartupState;

// Installs the runtime's fault handlers for one test and puts the previous ones back.
class FaultHandlers {
public:
    explicit FaultHandlers(bool gpu_started) {
        for (int i = 0; i < 3; ++i) {
            sigaction(Signals[i], nullptr, &saved_[i]);
        }
        Runtime::InstallFaultHandlers();
        GetStartupState().gpu_started = gpu_started;
    }
    ~FaultHandlers() {
        GetStartupState().gpu_started = false;
        Core::SetRecoveryPointsServed(false);
        for (int i = 0; i < 3; ++i) {
            sigaction(Signals[i], &saved_[i], nullptr);
        }
    }

private:
    static constexpr int Signals[3] = {SIGSEGV, SIGILL, SIGBUS};
    struct sigaction saved_[3];
};

u8* NoAccessPage() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    return static_cast<u8*>(page);
}

// A page tracker in the way the GPU layer's will be: it protects a page, takes the fault on it,
// opens the page and lets the access run again.
u8* volatile tracked_page = nullptr;
std::atomic<int> tracked_faults{0}; // changed inside the signal handler

u8 OpenTrackedPage(void*, void* address) {
    const auto at = static_cast<u8*>(address);
    if (tracked_page == nullptr || at < tracked_page || at >= tracked_page + 4096) {
        return 0;
    }
    ++tracked_faults;
    return mprotect(tracked_page, 4096, PROT_READ | PROT_WRITE) == 0 ? 1 : 0;
}

void RegisterTracker() {
    Core::GetFaultHandlerRegistry().Add(Core::FaultHandlerRegistry::List::Fault, OpenTrackedPage,
                                        0x7E57);
}

TEST(FaultHandler, RegisteredHandlerOpensThePageAndTheAccessRunsAgain) {
    FaultHandlers handlers(true);
    RegisterTracker();
    tracked_page = NoAccessPage();
    tracked_faults = 0;
    volatile u8* page = tracked_page;
    page[100] = 42; // faults once, then completes
    EXPECT_EQ(page[100], 42);
    EXPECT_EQ(tracked_faults, 1);
    page[200] = 7; // the page is open now
    EXPECT_EQ(tracked_faults, 1);
    munmap(tracked_page, 4096);
    tracked_page = nullptr;
}

TEST(FaultHandlerDeathTest, HandlersAreNotAskedBeforeTheGpuLayerStarts) {
    EXPECT_EXIT(
        {
            FaultHandlers handlers(false);
            RegisterTracker();
            tracked_page = NoAccessPage();
            *static_cast<volatile u8*>(tracked_page) = 1;
        },
        testing::ExitedWithCode(139), "^Host fault \\(signal 11\\) in ");
}

TEST(FaultHandler, RecoveryPointReturnsToTheArmedPlaceEachTime) {
    FaultHandlers handlers(false);
    u8* page = NoAccessPage();
    for (int round = 0; round < 3; ++round) { // a later round needs the signal unblocked again
        std::jmp_buf point;
        volatile bool faulted = false;
        if (setjmp(point) == 0) {
            Core::SetRecoveryPoint(&point);
            (void)*static_cast<volatile u8*>(page);
            Core::SetRecoveryPoint(nullptr);
        } else {
            faulted = true;
        }
        EXPECT_TRUE(faulted) << round;
        EXPECT_EQ(Core::TakeRecoveryPoint(), nullptr) << "cleared by the fault";
    }
    munmap(page, 4096);
}

// Writes into the own process's memory as the command processor makes them for fences and
// labels outside guest memory. With the handlers installed they are plain stores and a fault
// returns to the writer, which lets the kernel copy what it can; without them the kernel copies.
// Both give the same results: a writable range is written, a read-only page not at all, a range
// that runs into a read-only page up to that page. With the handlers, a tracked page (no access
// until its handler opens it) is written too.
TEST(FaultHandler, OwnMemoryWritesWithAndWithoutTheHandlers) {
    constexpr u64 kValue = 0x1122334455667788;
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "handlers installed" : "no handlers");
        std::optional<FaultHandlers> handlers;
        if (installed) {
            handlers.emplace(true);
            RegisterTracker();
        }
        auto* pages = static_cast<u8*>(
            mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(pages, MAP_FAILED);
        ASSERT_EQ(mprotect(pages + 4096, 4096, PROT_READ), 0);
        const auto at = [](const u8* p) { return reinterpret_cast<u64>(p); };

        EXPECT_EQ(Core::WriteOwnMemory(at(pages + 8), &kValue, 8), 8u);
        EXPECT_EQ(std::memcmp(pages + 8, &kValue, 8), 0);
        EXPECT_EQ(Core::WriteOwnMemory(at(pages + 4096 + 8), &kValue, 8), 0u);
        EXPECT_EQ(pages[4096 + 8], 0);
        EXPECT_EQ(Core::WriteOwnMemory(at(pages + 4096 - 4), &kValue, 8), 4u);
        EXPECT_EQ(std::memcmp(pages + 4096 - 4, &kValue, 4), 0);
        EXPECT_EQ(pages[4096], 0);
        EXPECT_EQ(Core::WriteOwnMemory(at(pages), &kValue, 0), 0u);

        if (installed) {
            tracked_page = NoAccessPage();
            tracked_faults = 0;
            EXPECT_EQ(Core::WriteOwnMemory(at(tracked_page + 16), &kValue, 8), 8u);
            EXPECT_EQ(tracked_faults, 1);
            EXPECT_EQ(std::memcmp(tracked_page + 16, &kValue, 8), 0);
            munmap(tracked_page, 4096);
            tracked_page = nullptr;
        }
        EXPECT_EQ(Core::TakeRecoveryPoint(), nullptr) << "no recovery point left armed";
        munmap(pages, 2 * 4096);
    }
}

[[gnu::noinline]] void RunIntoTrap() {
    __builtin_trap();
}

void TouchEmptyFileMapping() {
    const int fd = memfd_create("empty", 0);
    auto* bytes = static_cast<volatile u8*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    (void)bytes[0]; // beyond the end of the file
}

TEST(FaultHandlerDeathTest, HostFaultReportsNameTheSignalAndTheModule) {
    // The line, then at least one backtrace line, and nothing else.
    const std::string backtrace = "(  #[0-9]+ [^\n]+\n)+$";
    const std::string module = "in [^ ]+\\+0x[0-9a-f]+ \\([^\n]*\\), ";
    EXPECT_EXIT(
        {
            FaultHandlers handlers(false);
            RunIntoTrap();
        },
        testing::ExitedWithCode(132),
        "^Host fault \\(signal 4\\) " + module + "address 0x[0-9a-f]+\n" + backtrace);
    EXPECT_EXIT(
        {
            FaultHandlers handlers(false);
            volatile u64 address = 0x10;
            *reinterpret_cast<volatile int*>(address) = 1;
        },
        testing::ExitedWithCode(139),
        "^Host fault \\(signal 11\\) " + module + "address 0x10\n" + backtrace);
    EXPECT_EXIT(
        {
            FaultHandlers handlers(false);
            TouchEmptyFileMapping();
        },
        testing::ExitedWithCode(135),
        "^Host fault \\(signal 7\\) " + module + "address 0x[0-9a-f]+\n" + backtrace);
}

// Faults with rax holding the given value (the write-log dump looks around rax).
[[gnu::noinline]] void FaultWithRax(u64 rax) {
    u8* page = NoAccessPage();
    __asm__ volatile("mov %0, %%rax\n\tmovb $1, (%1)" : : "r"(rax), "r"(page) : "rax", "memory");
}

alignas(64) u64 written_block[8];

TEST(FaultHandlerDeathTest, WriteLogDumpShowsTheBlockAroundRax) {
    EXPECT_EXIT(
        {
            setenv("ZQ_WRITE_LOG", "1", 1);
            FaultHandlers handlers(true);
            const u64 block = reinterpret_cast<u64>(written_block);
            written_block[0] = 0x1234;
            written_block[1] = 0x53;
            Core::RecordGuestWrite(block, &written_block[0], 8, 1);
            Core::RecordGuestWrite(block + 8, &written_block[1], 8, 2);
            const u64 pattern = Core::WriteLogPattern;
            Core::RecordGuestWrite(block + 16, &pattern, 8, 3);
            FaultWithRax(block);
        },
        testing::ExitedWithCode(139),
        "^Host fault \\(signal 11\\) [^\n]*\n"
        "Write log: rax=0x[0-9a-f]+\n.*"
        "Write log: r15=0x[0-9a-f]+\n"
        "(Write log: pattern [^\n]*\n)*"
        "Write log: pattern EOP \\(decoded\\) 0x[0-9a-f]+ \\+8 first 0x5300000000 tid [0-9]+, "
        "[0-9]+\\.[0-9]{3} s before the fault\n"
        "(Write log: \\[0x[0-9a-f]+\\] = 0x[0-9a-f]+\n|Write log: \\[0x[0-9a-f]+\\] = 0\n){18}"
        "Write log: in block EOP \\(decoded\\) [^\n]*\n"
        "Write log: in block fence 0x[0-9a-f]+ \\+8 first 0x53 [^\n]*\n"
        "Write log: in block WriteData 0x[0-9a-f]+ \\+8 first 0x1234 [^\n]*\n"
        "(Write log: in block [^\n]*\n)*"
        "(Write log: value 0x53 [^\n]*\n)+"
        "(Write log: near [^\n]*\n)+"
        "Write log: [0-9]+ writes logged\n"
        "(  #[0-9]+ [^\n]+\n)+$");
}

TEST(FaultHandlerDeathTest, WriteLogDumpSkipsUnreadableWordsAroundRax) {
    EXPECT_EXIT(
        {
            setenv("ZQ_WRITE_LOG", "1", 1);
            FaultHandlers handlers(true);
            FaultWithRax(0x1000);
        },
        testing::ExitedWithCode(139),
        "^Host fault \\(signal 11\\) [^\n]*\n"
        "Write log: rax=0x1000\n(Write log: r[^\n]*\n){7}"
        "(Write log: (pattern|in block|value 0x53|near) [^\n]*\n)*"
        "Write log: [0-9]+ writes logged\n");
}

TEST(FaultHandlerDeathTest, WriteLogIsNotDumpedUnlessAsked) {
    EXPECT_EXIT(
        {
            unsetenv("ZQ_WRITE_LOG");
            FaultHandlers handlers(true);
            FaultWithRax(0x1000);
        },
        testing::ExitedWithCode(139), "^Host fault \\(signal 11\\) [^\n]*\n(  #[0-9]+ [^\n]+\n)+$");
}

} // namespace
