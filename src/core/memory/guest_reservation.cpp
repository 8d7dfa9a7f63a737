#include "core/memory/guest_reservation.h"

#include <sys/mman.h>

#include "core/memory/guest_memory_lock.h"

namespace GuestMemory {

namespace {
// Guarded by the guest-memory lock (write sections).
struct ReserveWindow {
    u64 start = ReserveWindowStart;
    u64 end = ReserveWindowEnd;
    u64 cursor = ReserveWindowStart;
};

ReserveWindow& Window() {
    static ReserveWindow window;
    return window;
}
} // namespace

void* ReserveAnonymous(u64 size) {
    if (size == 0 || size > ReserveWindowEnd) {
        return nullptr;
    }
    size = ReservedSize(size);
    MapWriteSection section;
    ReserveWindow& window = Window();
    // The cursor moves past a failed place too: whatever holds it belongs to someone else.
    while (window.cursor <= window.end && size <= window.end - window.cursor) {
        const u64 address = window.cursor;
        window.cursor += size + ReserveGranule;
        void* const result = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (result == MAP_FAILED) {
            continue;
        }
        if (reinterpret_cast<u64>(result) != address) {
            // A kernel without MAP_FIXED_NOREPLACE treats the address as a hint only.
            munmap(result, size);
            continue;
        }
        return result;
    }
    return nullptr;
}

bool InReserveWindow(u64 address) {
    MapReadSection section;
    const ReserveWindow& window = Window();
    return address >= window.start && address < window.end;
}

void SetReserveWindowForTests(u64 start, u64 end) {
    MapWriteSection section;
    ReserveWindow& window = Window();
    window.start = start;
    window.end = end;
    window.cursor = start;
}

} // namespace GuestMemory
