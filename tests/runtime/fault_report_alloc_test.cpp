// The fault report and the thread dump never allocate, so that a fault inside the allocator (with
// its lock held) is still reported. This program replaces malloc and its family with versions
// that end the process with status 99 while allocation is forbidden.

#include <atomic>
#include <csignal>
#include <cstdlib>

#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fault/write_log.h"
#include "runtime/fault_report.h"
#include "runtime/startup_state.h"
#include "runtime/thread_dump.h"

extern "C" {
// glibc's own allocator entry points. The replacements below forward to these, because a call to
// malloc or free from inside its own replacement would recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// Set only inside EXPECT_EXIT statements, which run in a child process, so the parent test program
// can go on allocating.
std::atomic<bool> allocation_forbidden{false};

// May run inside a signal handler, so it uses only write and _exit. Unlike exit, _exit runs no
// exit handlers, which could free memory and end up here again.
void CheckAllowed() {
    if (allocation_forbidden.load(std::memory_order_relaxed)) {
        static constexpr char message[] = "allocation while forbidden\n";
        (void)!write(STDERR_FILENO, message, sizeof(message) - 1);
        _exit(99);
    }
}

} // namespace

extern "C" {
void* malloc(std::size_t size) {
    CheckAllowed();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    CheckAllowed();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    CheckAllowed();
    return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    CheckAllowed();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    CheckAllowed();
    return __libc_memalign(alignment, size);
}
// Reports failure through the return value and leaves *out untouched in that case.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    CheckAllowed();
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}
// Freeing null touches no heap state, so it passes even while allocation is forbidden; any other
// pointer counts as allocator use.
void free(void* pointer) {
    if (pointer != nullptr) {
        CheckAllowed();
    }
    __libc_free(pointer);
}
}

namespace {

// Proves that the replacements are in effect; without that, the tests below could pass while the
// handlers allocate. The volatile pointer keeps the unused malloc from being optimized away.
TEST(FaultReportAllocationDeathTest, ReplacementCatchesAllocations) {
    EXPECT_EXIT(
        {
            allocation_forbidden = true;
            volatile void* pointer = std::malloc(16);
            (void)pointer;
        },
        testing::ExitedWithCode(99), "allocation while forbidden");
}

// Setup and the recorded write come before the flag, so they may allocate. The store to 0x10 then
// raises SIGSEGV: status 139 is 128 + 11, while an allocation during the report would give 99.
TEST(FaultReportAllocationDeathTest, ReportWithWriteLogDoesNotAllocate) {
    EXPECT_EXIT(
        {
            setenv("ZQ_WRITE_LOG", "1", 1);
            Runtime::InstallFaultHandlers();
            Runtime::GetStartupState().gpu_started = true;
            const u64 value = 0x5300000000;
            Core::RecordGuestWrite(0x1000, &value, sizeof(value), 1);
            allocation_forbidden = true;
            volatile u64 address = 0x10;
            *reinterpret_cast<volatile int*>(address) = 1;
        },
        testing::ExitedWithCode(139),
        "^Host fault \\(signal 11\\) .*Write log: [0-9]+ writes logged\n(  #[0-9]+ [^\n]+\n)+$");
}

// raise returns only after the handler has run, so the flag covers the whole dump. It is cleared
// before std::exit, whose cleanup may free memory.
TEST(FaultReportAllocationDeathTest, ThreadDumpDoesNotAllocate) {
    EXPECT_EXIT(
        {
            Runtime::InstallThreadDumpHandler();
            allocation_forbidden = true;
            raise(SIGUSR2);
            allocation_forbidden = false;
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^  tid=[0-9a-f]{16} rdi=[0-9a-f]{16}\n");
}

} // namespace
