#pragma once

// Memory named by command-buffer packets. Those addresses are the game's data and are not
// trusted: guest memory is reached through the guest-memory services, any other address (host
// memory handed to the game, such as the video-out labels) through a fault-safe copy, so a wrong
// address never faults the thread that executes the packet.

#include <string_view>

#include "common/types.h"

namespace AmdGpu {

/// Copies `size` bytes at `address` into `out`. False, with `out` unspecified, when part of the
/// range cannot be read. Any thread.
bool ReadCommandMemory(VAddr address, void* out, u64 size);

/// Copies `size` bytes from `data` to `address`. When the range cannot be written, logs one
/// Error naming `packet` and the address, skips the write and returns false. Any thread.
bool WriteCommandMemory(VAddr address, const void* data, u64 size, std::string_view packet);

/// Reads a value for a packet that cannot go on without it: an unreadable address is the
/// unreachable stop, with a message naming the packet and the address.
template <typename T>
T LoadCommandMemory(VAddr address, std::string_view packet);

} // namespace AmdGpu
