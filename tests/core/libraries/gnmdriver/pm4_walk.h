#pragma once

// A test-side reader of driver output: walks a span as a chain of type-3 packets with its own bit
// arithmetic (not the command processor's header type), so a writer and the parser cannot share a
// mistake here.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"

namespace TestSupport {

/// Spans under test start filled with this; a dword that still holds it was not written.
inline constexpr u32 kUnwritten = 0xA5A5A5A5u;
/// Dwords past the reserved length that every check also covers.
inline constexpr u32 kSlack = 8;

struct WalkedPacket {
    u32 position; // dword index of the header
    u32 header;
    u32 opcode;
    u32 shader_type;
    u32 predicate;
    std::span<const u32> packet; // header and body
};

struct Pm4Walk {
    std::vector<WalkedPacket> packets;
    /// Empty when [0, length) is a chain of whole type-3 packets ending exactly at `length`.
    std::string problem;
};

/// Walks dwords [0, length) of `dwords` (which may be longer).
inline Pm4Walk WalkType3Chain(std::span<const u32> dwords, u32 length) {
    Pm4Walk walk;
    u32 position = 0;
    while (position < length) {
        const u32 header = dwords[position];
        if ((header >> 30) != 3) {
            walk.problem =
                fmt::format("dword {} ({:#010x}) is not a type-3 header", position, header);
            return walk;
        }
        const u32 packet_dwords = ((header >> 16) & 0x3FFF) + 2;
        if (position + packet_dwords > length) {
            walk.problem = fmt::format("packet at {} of {} dwords runs past {}", position,
                                       packet_dwords, length);
            return walk;
        }
        walk.packets.push_back({position, header, (header >> 8) & 0xFF, (header >> 1) & 1,
                                header & 1, dwords.subspan(position, packet_dwords)});
        position += packet_dwords;
    }
    return walk;
}

inline constexpr u32 NopOpcode = 0x10;

/// `head` followed by kUnwritten up to `len` dwords: what a span shows when the command wrote
/// `head` (a filler's body past its first dword is never written).
inline std::vector<u32> Padded(std::vector<u32> head, u32 len) {
    head.resize(len, kUnwritten);
    return head;
}

/// A writer call with its reserved length and the dwords it must write.
struct GoldenCommand {
    const char* name;
    u32 len;
    std::function<s32(u32* cmd, u32 len)> call;
    std::vector<u32> expected;
};

} // namespace TestSupport
