/*
 * Reads and writes memory named by command packets, whether it belongs to the guest or to the
 * program itself. Both directions try guest access first and fall back to own memory, but a failed
 * write is logged and skipped while a failed typed load ends in UNREACHABLE_MSG.
 */
#include "video_core/amdgpu/command_memory.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/fault/own_memory.h"
#include "core/memory/guest_access.h"

namespace AmdGpu {

bool ReadCommandMemory(VAddr address, void* out, u64 size) {
    if (size == 0) {
        return true;
    }
    // Catches a range that wraps: 0xFFFFFFFFFFFFFFF0 plus 0x20 gives 0x10, below the start.
    if (address + size < address) {
        return false;
    }
    // The whole range must be accessible; a partly accessible one takes the fallback below.
    if (GuestMemory::AccessibleSpan(address, size) == size) {
        GuestMemory::Read(address, out, size);
        return true;
    }
    return Core::ReadOwnMemory(address, out, size) == size;
}

bool WriteCommandMemory(VAddr address, const void* data, u64 size, std::string_view packet) {
    if (size == 0) {
        return true;
    }
    bool written = false;
    if (address + size >= address) {
        if (GuestMemory::AccessibleSpan(address, size) == size) {
            written = GuestMemory::Write(address, data, size);
        } else {
            written = Core::WriteOwnMemory(address, data, size) == size;
        }
    }
    // Wrapped ranges arrive here too, with written still false, so they are logged alike.
    if (!written) {
        LOG_ERROR(Render, "{}: cannot write {} bytes at {:#x}; the write is skipped", packet, size,
                  address);
    }
    return written;
}

template <typename T>
T LoadCommandMemory(VAddr address, std::string_view packet) {
    T value{};
    if (!ReadCommandMemory(address, &value, sizeof(T))) {
        UNREACHABLE_MSG("{}: cannot read {} bytes at {:#x}", packet, sizeof(T), address);
    }
    return value;
}

// The template body is visible only in this file, so a further type needs its own line here to
// link.
template u8 LoadCommandMemory<u8>(VAddr, std::string_view);
template u32 LoadCommandMemory<u32>(VAddr, std::string_view);
template u64 LoadCommandMemory<u64>(VAddr, std::string_view);

} // namespace AmdGpu
