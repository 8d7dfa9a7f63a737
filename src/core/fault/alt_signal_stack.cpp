#include "core/fault/alt_signal_stack.h"

#include <csignal>
#include <cstddef>

#include <sys/mman.h>
#include <unistd.h>

#include "core/fault/signal_safe_print.h"

namespace Core {

namespace {

// Room for the fault report (formatting, dladdr, the unwinder of backtrace and the write-log
// dump) above the kernel's own signal frame, which is several KiB with wide vector registers.
constexpr std::size_t StackSize = 256 * 1024;
// An inaccessible page below the stack: a report that overruns it faults instead of writing into
// whatever lies below.
constexpr std::size_t GuardSize = 4096;

// Owns the calling thread's stack; the destructor runs when the thread ends.
class ThreadAltStack {
public:
    ~ThreadAltStack() {
        if (mapping_ == nullptr) {
            return;
        }
        // Switched off before the memory goes: a signal meanwhile runs on the thread's own stack.
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        munmap(mapping_, GuardSize + StackSize);
    }

    void Ensure() {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
            return; // ours from an earlier call, or one the thread was given by someone else
        }
        void* const mapping = mmap(nullptr, GuardSize + StackSize, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping == MAP_FAILED) {
            SignalSafePrint("Cannot allocate signal stack\n");
            _exit(1);
        }
        mprotect(mapping, GuardSize, PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(mapping) + GuardSize;
        stack.ss_size = StackSize;
        if (sigaltstack(&stack, nullptr) != 0) {
            munmap(mapping, GuardSize + StackSize);
            return; // the thread keeps running; its faults are still reported while it has stack
        }
        mapping_ = mapping;
    }

private:
    void* mapping_ = nullptr;
};

thread_local ThreadAltStack thread_alt_stack;

} // namespace

void EnsureAltSignalStack() {
    thread_alt_stack.Ensure();
}

} // namespace Core
