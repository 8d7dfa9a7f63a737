/*
 * Hands out numbered keys from one process-wide table and keeps each thread's values in a
 * thread-local array indexed by the same key, so storing or reading a value takes no lock. A key
 * is created, then set and read per thread, and at a thread's end RunKeyDestructors walks that
 * thread's array against the shared table. Deleting a key changes only the table, not the values
 * threads hold. Once-routines are separate: their whole state is the caller's word.
 */
#include "runtime/libraries/kernel/thread_key.h"

#include <array>
#include <atomic>
#include <mutex>

#include <sched.h>

#include "runtime/libraries/kernel/kernel_error.h"

namespace Libraries::Kernel {

namespace {

struct KeyEntry {
    std::atomic<u32> in_use{0};
    std::atomic<GuestKeyDestructor> destructor{nullptr};
};

// Create and delete take the mutex; setspecific and the destructor passes read the entries
// without it, which is why the fields are atomics.
struct KeyTable {
    std::mutex mutex;
    std::array<KeyEntry, kGuestKeyCount> entries;
};

KeyTable& GetKeyTable() {
    static KeyTable table;
    return table;
}

// Slot 0 is never written: key 0 is never handed out.
thread_local std::array<u64, kGuestKeyCount> key_values{};

bool InRange(u32 key) {
    return key >= 1 && key < kGuestKeyCount;
}

} // namespace

s32 scePthreadKeyCreate(u32* key, GuestKeyDestructor destructor) {
    if (key == nullptr) {
        return kErrorInvalid;
    }
    KeyTable& table = GetKeyTable();
    // The lock makes search and claim one step, so two creators cannot take the same free slot.
    // The lowest free key wins: with 1 and 3 in use, the next is 2.
    std::scoped_lock lock{table.mutex};
    for (u32 candidate = 1; candidate < kGuestKeyCount; ++candidate) {
        KeyEntry& entry = table.entries[candidate];
        if (entry.in_use.load(std::memory_order_relaxed) == 0) {
            entry.destructor.store(destructor, std::memory_order_relaxed);
            // Stored last with release, so a thread whose acquire load sees the key in use also
            // sees its destructor.
            entry.in_use.store(1, std::memory_order_release);
            *key = candidate;
            return kOk;
        }
    }
    return kErrorAgain;
}

s32 pthread_key_create(u32* key, GuestKeyDestructor destructor) {
    return PosixResult(scePthreadKeyCreate(key, destructor));
}

s32 scePthreadKeyDelete(u32 key) {
    if (!InRange(key)) {
        return kErrorInvalid;
    }
    KeyTable& table = GetKeyTable();
    std::scoped_lock lock{table.mutex};
    KeyEntry& entry = table.entries[key];
    // Read before the clearing below, because the result depends on it: a second delete in a row
    // gets kErrorInvalid.
    const bool was_in_use = entry.in_use.load(std::memory_order_relaxed) != 0;
    entry.destructor.store(nullptr, std::memory_order_relaxed);
    entry.in_use.store(0, std::memory_order_release);
    return was_in_use ? kOk : kErrorInvalid;
}

s32 pthread_key_delete(u32 key) {
    return PosixResult(scePthreadKeyDelete(key));
}

s32 scePthreadSetspecific(u32 key, u64 value) {
    if (!InRange(key) || GetKeyTable().entries[key].in_use.load(std::memory_order_acquire) == 0) {
        return kErrorInvalid;
    }
    key_values[key] = value;
    return kOk;
}

s32 pthread_setspecific(u32 key, u64 value) {
    return PosixResult(scePthreadSetspecific(key, value));
}

u64 scePthreadGetspecific(u32 key) {
    return InRange(key) ? key_values[key] : 0;
}

s32 scePthreadOnce(s32* once, void (*routine)()) {
    if (once == nullptr || routine == nullptr) {
        return kErrorInvalid;
    }
    std::atomic_ref<s32> word{*once};
    s32 expected = 0;
    // Only the caller that moves the word from 0 to 2 runs the routine; one that finds 1 passes
    // the loop below at once.
    if (word.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
        routine();
        word.store(1, std::memory_order_release);
        return kOk;
    }
    while (word.load(std::memory_order_acquire) != 1) {
        sched_yield();
    }
    return kOk;
}

s32 pthread_once(s32* once, void (*routine)()) {
    return PosixResult(scePthreadOnce(once, routine));
}

void RunKeyDestructors() {
    KeyTable& table = GetKeyTable();
    for (int pass = 0; pass < kGuestKeyDestructorPasses; ++pass) {
        bool called = false;
        for (u32 key = 1; key < kGuestKeyCount; ++key) {
            const u64 value = key_values[key];
            if (value == 0 || table.entries[key].in_use.load(std::memory_order_acquire) == 0) {
                continue;
            }
            const GuestKeyDestructor destructor =
                table.entries[key].destructor.load(std::memory_order_relaxed);
            if (destructor == nullptr) {
                continue;
            }
            // Cleared before the call, so a value the destructor stores under this key is kept for
            // the next pass instead of being wiped.
            key_values[key] = 0;
            destructor(value);
            called = true;
        }
        if (!called) {
            break;
        }
    }
}

} // namespace Libraries::Kernel
