#pragma once

// Places a GCN program in guest memory as the game's shaders sit there: the code, then the
// binary-info block the pipeline cache searches for ("OrbShdr", the code's length and its hash).
// Test and benchmark trees only.

#include <vector>

#include "common/types.h"
#include "core/memory/guest_access.h"

namespace TestSupport {

/// Writes `code` and its binary-info block at `address`; false when guest memory refused it. Code
/// that starts with s_mov_b32 vcc_hi and a literal is laid out as the console's compiler does it:
/// padded with s_nop to an even dword count, and the literal set so that the block sits at dword
/// 2 * literal + 2, where the lookup finds it without a search.
inline bool PlaceGuestShader(u64 address, const std::vector<u32>& code, u64 hash) {
    constexpr u32 MovVccHiLiteral = 0xBEEB03FF;
    constexpr u32 Nop = 0xBF800000;
    std::vector<u32> words = code;
    if (words.size() >= 2 && words[0] == MovVccHiLiteral) {
        if (words.size() % 2 != 0) {
            words.push_back(Nop);
        }
        words[1] = static_cast<u32>((words.size() - 2) / 2);
    }
    const u32 code_bytes = static_cast<u32>(words.size() * 4);
    words.insert(words.end(), {0x5362724F, 0x00726468, code_bytes << 8, 0, static_cast<u32>(hash),
                               static_cast<u32>(hash >> 32)});
    return GuestMemory::Write(address, words.data(), words.size() * 4);
}

} // namespace TestSupport
