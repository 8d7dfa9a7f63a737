#include "core/memory/guest_memory_lock.h"

namespace GuestMemory {

namespace {
thread_local int write_depth = 0;
/// Read sections of this thread opened outside its write sections; only the outermost locks, so
/// a thread that already reads never queues behind a waiting writer.
thread_local int read_depth = 0;
} // namespace

void GuestMemoryLock::BeginWrite() {
    if (write_depth++ == 0) {
        mutex_.lock();
        sequence_.fetch_add(1, std::memory_order_acq_rel);
    }
}

void GuestMemoryLock::EndWrite() {
    if (--write_depth == 0) {
        sequence_.fetch_add(1, std::memory_order_acq_rel);
        mutex_.unlock();
    }
}

// Sections nest properly and a read section never opens a write section, so a read section
// that began inside the thread's own write section also ends inside it.
void GuestMemoryLock::BeginRead() {
    if (write_depth == 0 && read_depth++ == 0) {
        mutex_.lock_shared();
    }
}

void GuestMemoryLock::EndRead() {
    if (write_depth == 0 && --read_depth == 0) {
        mutex_.unlock_shared();
    }
}

int GuestMemoryLock::WriteDepth() {
    return write_depth;
}

GuestMemoryLock& GetGuestMemoryLock() {
    static GuestMemoryLock lock;
    return lock;
}

} // namespace GuestMemory
