/*
 * Runs the game's exit handlers, static-initialisation guards and counted memory calls over one
 * shared state object, reached through State(). Registration appends to the handler list, and
 * __cxa_finalize later takes entries from it one at a time. The guards keep their state in the
 * game's own 64-bit guard word instead, so a successful acquire must be followed by a release or
 * an abort. The remaining functions answer small queries, and GetStatistics reads the counters the
 * others have bumped.
 */
#include "runtime/guest_crt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sched.h>
#include <unistd.h>

#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/stop.h"

namespace Runtime::GuestCrt {

namespace {

// Passed to _exit, so a parent process sees this stop as status 22.
constexpr int kStackProtectorStatus = 22;

// Filled by position in atexit and __cxa_atexit, so the field order matters; it must stay
// trivially copyable because realloc moves the entries.
struct ExitHandler {
    u64 function;
    u64 argument;
    u64 module_handle;
    // Chooses the call shape in __cxa_finalize: non-zero passes `argument`, zero calls with none.
    u32 with_argument;
    u32 active;
};

// The exit-handler list: a growable array under its own mutex, which is never held while a
// handler runs (a handler may register more handlers or finalise).
struct ExitHandlerList {
    std::mutex mutex;
    ExitHandler* entries = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
};

// Every counter here may be bumped by several guest threads at once, so all are atomics.
struct Counters {
    std::atomic<u64> init_env{0};
    std::atomic<u64> atexit{0};
    std::atomic<u64> cxa_atexit{0};
    alignas(64) std::atomic<u64> guards_acquired{0};
    std::atomic<u64> guards_released{0};
    alignas(64) std::atomic<u64> memory_operations{0};
};

struct CrtState {
    ExitHandlerList handlers;
    Counters counters;
    std::atomic<u64> process_param_address{0};
    std::atomic<u32> next_guard_thread{1};
};

// A function-local static is built on first use, so registrations made during static
// initialisation find it ready.
CrtState& State() {
    static CrtState state;
    return state;
}

// Zero means no number yet; numbers start at 1, so a guard's owner half is non-zero while held.
thread_local u32 guard_thread_number = 0;

// The trace-info areas sceLibcHeapGetTraceInfo points the game at; nothing writes them.
alignas(16) const u8 heap_trace_small[8] = {};
alignas(16) const u8 heap_trace_large[512] = {};

// Counts the attempt before trying, so failed registrations are counted too. Capacity goes 64, 128
// and so on up to 1048576; the next doubling is refused with -1.
int Register(const ExitHandler& handler, std::atomic<u64>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
    ExitHandlerList& list = State().handlers;
    std::scoped_lock lock{list.mutex};
    if (list.count == list.capacity) {
        const std::size_t capacity =
            list.capacity == 0 ? kExitHandlerInitialCapacity : list.capacity * 2;
        if (capacity > kExitHandlerMaxCapacity) {
            return -1;
        }
        auto* const grown =
            static_cast<ExitHandler*>(std::realloc(list.entries, capacity * sizeof(ExitHandler)));
        // A failed realloc leaves the old block valid, so the list stays usable.
        if (grown == nullptr) {
            return -1;
        }
        list.entries = grown;
        list.capacity = capacity;
    }
    list.entries[list.count++] = handler;
    return 0;
}

void Count() {
    State().counters.memory_operations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

int atexit(void (*function)()) {
    if (function == nullptr) {
        return -1;
    }
    return Register({reinterpret_cast<u64>(function), 0, 0, 0, 1}, State().counters.atexit);
}

int __cxa_atexit(void (*function)(void*), void* argument, void* handle) {
    if (function == nullptr) {
        return -1;
    }
    return Register({reinterpret_cast<u64>(function), reinterpret_cast<u64>(argument),
                     reinterpret_cast<u64>(handle), 1, 1},
                    State().counters.cxa_atexit);
}

void __cxa_finalize(void* handle) {
    ExitHandlerList& list = State().handlers;
    const u64 wanted = reinterpret_cast<u64>(handle);
    for (;;) {
        ExitHandler taken{};
        {
            std::scoped_lock lock{list.mutex};
            // Searching restarts from the current end after each handler, so one registered by a
            // running handler is taken next if it matches.
            std::size_t index = list.count;
            while (index > 0) {
                const ExitHandler& entry = list.entries[index - 1];
                if (entry.active != 0 && (wanted == 0 || entry.module_handle == wanted)) {
                    break;
                }
                --index;
            }
            if (index == 0) {
                return;
            }
            // Cleared before the lock is dropped, so a concurrent or nested finalise cannot run
            // the same entry. The slot stays in the list and `count` does not shrink.
            list.entries[index - 1].active = 0;
            taken = list.entries[index - 1];
        }
        if (taken.with_argument != 0) {
            reinterpret_cast<void (*)(void*)>(taken.function)(
                reinterpret_cast<void*>(taken.argument));
        } else {
            reinterpret_cast<void (*)()>(taken.function)();
        }
    }
}

int __cxa_guard_acquire(u64* guard) {
    if (guard_thread_number == 0) {
        guard_thread_number = State().next_guard_thread.fetch_add(1, std::memory_order_relaxed);
    }
    // The owner sits in the upper half: thread 3 writes 0x0000000300000000. The low byte stays
    // zero, so the object does not yet look initialised.
    const u64 mine = static_cast<u64>(guard_thread_number) << 32;
    std::atomic_ref<u64> word{*guard};
    for (;;) {
        u64 found = word.load(std::memory_order_acquire);
        if ((found & 1) != 0) {
            return 0;
        }
        found = 0;
        if (word.compare_exchange_strong(found, mine, std::memory_order_acq_rel)) {
            State().counters.guards_acquired.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
        // The exchange stored the current word in `found`: bit 0 means another thread has just
        // finished, and an upper half equal to our number means re-entry, where waiting would
        // never end.
        if ((found & 1) != 0) {
            return 0;
        }
        if ((found >> 32) == guard_thread_number) {
            Libraries::Kernel::StopProcess(
                "STOP: recursive/concurrent static initialization is not supported yet\n");
        }
        sched_yield();
    }
}

void __cxa_guard_release(u64* guard) {
    // Replaces the owner with the done bit; release ordering publishes the object to threads that
    // acquire-load the word.
    std::atomic_ref<u64>{*guard}.store(1, std::memory_order_release);
    State().counters.guards_released.fetch_add(1, std::memory_order_relaxed);
}

void __cxa_guard_abort(u64* guard) {
    // Clears the owner half: 0x300000000 becomes 0, which the next acquire can exchange.
    std::atomic_ref<u64>{*guard}.fetch_and(0xFFFFFFFFull, std::memory_order_acq_rel);
}

void __stack_chk_fail() {
    std::fflush(stdout);
    std::fputs("STOP: guest stack protector detected corruption\n", stderr);
    std::fflush(stderr);
    // _exit does not flush stdio, hence the explicit flushes above.
    _exit(kStackProtectorStatus);
}

void* memset(void* destination, int value, std::size_t size) {
    Count();
    return std::memset(destination, value, size);
}

void* memcpy(void* destination, const void* source, std::size_t size) {
    Count();
    return std::memcpy(destination, source, size);
}

void* memmove(void* destination, const void* source, std::size_t size) {
    Count();
    return std::memmove(destination, source, size);
}

int memcmp(const void* a, const void* b, std::size_t size) {
    Count();
    return std::memcmp(a, b, size);
}

int _init_env() {
    State().counters.init_env.fetch_add(1, std::memory_order_relaxed);
    return std::puts("Runtime: _init_env returned (verified libc implementation: RET)");
}

u64 sceKernelGetProcParam() {
    return State().process_param_address.load(std::memory_order_acquire);
}

void SetProcessParamAddress(u64 address) {
    State().process_param_address.store(address, std::memory_order_release);
}

int _sceKernelRtldSetApplicationHeapAPI(const void*) {
    return std::puts("Runtime: application heap API registered");
}

s32 sceLibcHeapGetTraceInfo(void* record) {
    if (record == nullptr) {
        return Libraries::Kernel::kErrorInvalid;
    }
    auto* const bytes = static_cast<u8*>(record);
    const u32 zero = 0;
    const u64 small = reinterpret_cast<u64>(heap_trace_small);
    const u64 large = reinterpret_cast<u64>(heap_trace_large);
    // Writes bytes 12 to 31 and leaves the first 12 alone; memcpy needs no alignment of the
    // record.
    std::memcpy(bytes + 12, &zero, sizeof(zero));
    std::memcpy(bytes + 16, &small, sizeof(small));
    std::memcpy(bytes + 24, &large, sizeof(large));
    return 0;
}

Statistics GetStatistics() {
    CrtState& state = State();
    std::size_t registered = 0;
    {
        std::scoped_lock lock{state.handlers.mutex};
        registered = state.handlers.count;
    }
    const Counters& c = state.counters;
    // Separate relaxed loads, so the values need not belong to one instant.
    return {c.init_env.load(std::memory_order_relaxed),
            c.atexit.load(std::memory_order_relaxed),
            c.cxa_atexit.load(std::memory_order_relaxed),
            registered,
            c.guards_acquired.load(std::memory_order_relaxed),
            c.guards_released.load(std::memory_order_relaxed),
            c.memory_operations.load(std::memory_order_relaxed)};
}

} // namespace Runtime::GuestCrt
