#pragma once

// The GPU register file and the rules by which state packets change it
// (Liverpool::ApplyStatePacket): which registers a packet writes, which 32-register blocks it
// marks, and how it folds into the running state hash. The command processor applies them to its
// own file; the draw preparation applies them to private snapshots and must reach the same
// registers and hash from the same packets.

#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "common/types.h"

namespace AmdGpu {

/// Number of registers in the file, indexed by dword register offset (0 to 0xCFFF).
inline constexpr u32 NumRegisters = 0xD000;

/// The whole register file.
struct RegisterFile {
    std::array<u32, NumRegisters> reg_array{};
};
static_assert(sizeof(RegisterFile) == 0x34000);

/// Which 32-register blocks were written since the owner last cleared the mask. `words` notes
/// which words of `bits` may hold bits (a word that holds bits always has its note), so that the
/// readers that scan, clear or move the mask with every draw visit only those words. Write the
/// mask only through its functions.
struct RegisterBlockMask {
    static constexpr u32 BlockRegisters = 32;
    static constexpr u32 NumBlocks = NumRegisters / BlockRegisters; // 1664
    static constexpr u32 NumWords = NumBlocks / 64;                 // 26

    std::array<u64, NumWords> bits{};
    u8 reset{}; // set when CLEAR_STATE reset the whole file
    u32 words{}; // bit w: bits[w] may be non-zero

    /// Marks the blocks of registers [first, end); `end` is clipped to the file. A word's blocks
    /// are set with one store: the scanner and the workers mark a range with every packet.
    void MarkRange(u32 first, u32 end) {
        end = end < NumRegisters ? end : NumRegisters;
        if (first >= end) {
            return;
        }
        const u32 first_block = first / BlockRegisters;
        const u32 last_block = (end - 1) / BlockRegisters;
        for (u32 word = first_block / 64; word <= last_block / 64; ++word) {
            const u32 from = word == first_block / 64 ? first_block % 64 : 0;
            const u32 to = word == last_block / 64 ? last_block % 64 : 63;
            bits[word] |= (~u64{0} >> (63 - (to - from))) << from;
            words |= u32{1} << word;
        }
    }
    bool IsMarked(u32 block) const { return (bits[block / 64] >> (block % 64)) & 1; }
    bool Any() const;
    /// Calls `visit(word index, bits)` for every word that holds bits, in word order.
    template <typename Visit>
    void ForEachWord(Visit&& visit) const {
        for (u32 noted = words; noted != 0; noted &= noted - 1) {
            const u32 word = static_cast<u32>(std::countr_zero(noted));
            if (bits[word] != 0) {
                visit(word, bits[word]);
            }
        }
    }
    /// Stores only into the noted words: a mask is cleared far more often than it fills.
    void Clear() {
        for (u32 noted = words; noted != 0; noted &= noted - 1) {
            bits[std::countr_zero(noted)] = 0;
        }
        words = 0;
        reset = 0;
    }
    /// Adds this mask's blocks and reset flag to `other`, then clears this mask: for a reader
    /// that clears the mask while another reader still needs to know what was written.
    void MoveTo(RegisterBlockMask& other) {
        for (u32 noted = words; noted != 0; noted &= noted - 1) {
            const u32 word = static_cast<u32>(std::countr_zero(noted));
            other.bits[word] |= bits[word];
            bits[word] = 0;
        }
        other.words |= words;
        words = 0;
        other.reset |= reset;
        reset = 0;
    }
};

/// Writes `values` to the registers from `first` on, clipped at the end of the file. A few
/// registers, as most packets write, are stored without a library call.
inline void SetRegisters(RegisterFile& regs, u32 first, std::span<const u32> values) {
    if (first >= NumRegisters) {
        return;
    }
    const std::size_t count = values.size() < NumRegisters - first ? values.size()
                                                                   : NumRegisters - first;
    u32* const target = regs.reg_array.data() + first;
    if (count <= 4) {
        for (std::size_t i = 0; i < count; ++i) {
            target[i] = values[i];
        }
        return;
    }
    std::memcpy(target, values.data(), count * sizeof(u32));
}

/// Folds one packet's dwords (header first) into the state hash: consecutive dword pairs are taken
/// as little-endian u64 words, an odd last dword alone; each word w gives
/// h = (h ^ w) * 0x9E3779B97F4A7C15, then h ^= h >> 29.
inline u64 FoldStateHash(u64 hash, std::span<const u32> packet) {
    constexpr u64 multiplier = 0x9E3779B97F4A7C15ull;
    std::size_t i = 0;
    for (; i + 1 < packet.size(); i += 2) {
        const u64 word = u64{packet[i]} | (u64{packet[i + 1]} << 32);
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 29;
    }
    if (i < packet.size()) {
        hash = (hash ^ u64{packet[i]}) * multiplier;
        hash ^= hash >> 29;
    }
    return hash;
}

/// The registers that CLEAR_STATE leaves non-zero, in register order, as {register, value}.
std::span<const std::pair<u32, u32>> ClearStateDefaults();

/// Puts the file into the state CLEAR_STATE leaves: all zero, then the defaults above.
void ResetRegisterFile(RegisterFile& regs);

} // namespace AmdGpu
