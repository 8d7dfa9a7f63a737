// The fault handler inside a test process: registered host fault handlers and recovery points
// take faults before any report, and reports of host faults (with and without the write log)
// name the signal and end the process with 128 + the signal.

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fault/fault_handler_registry.h"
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
