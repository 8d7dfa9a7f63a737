#include "core/fault/own_memory.h"

#include <sys/uio.h>
#include <unistd.h>

namespace Core {

u64 ReadOwnMemory(u64 address, void* out, u64 size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t read = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return read > 0 ? static_cast<u64>(read) : 0;
}

u64 WriteOwnMemory(u64 address, const void* data, u64 size) {
    iovec local{const_cast<void*>(data), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t written = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    return written > 0 ? static_cast<u64>(written) : 0;
}

} // namespace Core
