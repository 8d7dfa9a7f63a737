#include "core/fault/own_memory.h"

#include <atomic>
#include <csetjmp>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

#include "core/fault/recovery_point.h"

namespace Core {

namespace {

/// Copies with plain stores and the calling thread's recovery point armed around the copy alone;
/// false when a fault stopped it (some bytes may be written then). A recovery point the caller
/// had armed is put back either way.
[[gnu::noinline]] bool CopyWithRecoveryPoint(u64 address, const void* data, u64 size) {
    std::jmp_buf* const outer = TakeRecoveryPoint();
    std::jmp_buf point;
    if (setjmp(point) != 0) {
        SetRecoveryPoint(outer); // the fault handler already cleared ours
        return false;
    }
    SetRecoveryPoint(&point);
    // The stores must stay between arming and clearing.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(reinterpret_cast<void*>(address), data, size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    SetRecoveryPoint(outer);
    return true;
}

u64 WriteThroughKernel(u64 address, const void* data, u64 size) {
    iovec local{const_cast<void*>(data), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t written = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    return written > 0 ? static_cast<u64>(written) : 0;
}

} // namespace

u64 ReadOwnMemory(u64 address, void* out, u64 size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t read = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return read > 0 ? static_cast<u64>(read) : 0;
}

u64 WriteOwnMemory(u64 address, const void* data, u64 size) {
    if (size != 0 && address + size > address && RecoveryPointsServed() &&
        CopyWithRecoveryPoint(address, data, size)) {
        return size;
    }
    // The kernel's copy stops exactly where the range stops being writable.
    return WriteThroughKernel(address, data, size);
}

} // namespace Core
