#pragma once

// Places a GCN program in guest memory as the game's shaders sit there: the code, then the
// binary-info block the pipeline cache searches for ("OrbShdr", the code's length and its hash).
// Test and benchmark trees only.

#include <vector>

#include "common/types.h"
#include "core/memory/guest_access.h"

namespace TestSupport {

/// Writes `code` and its binary-info block at `address`; false when guest memory refused it.
inline bool PlaceGuestShader(u64 address, const std::vector<u32>& code, u64 hash) {
    std::vector<u32> words = code;
    words.insert(words.end(), {0x5362724F, 0x00726468, static_cast<u32>(code.size() * 4) << 8, 0,
                               static_cast<u32>(hash), static_cast<u32>(hash >> 32)});
    return GuestMemory::Write(address, words.data(), words.size() * 4);
}

} // namespace TestSupport
