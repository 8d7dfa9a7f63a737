#pragma once

// One decoded type-3 packet as the graphics parser's handlers see it: the packet itself, already
// bounded by its buffer, and the rest of the buffer for the few handlers that look past it.

#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

struct Liverpool::PacketContext {
    std::span<const u32> packet;    // the header and its body dwords
    std::span<const u32> following; // the buffer after the packet

    Pm4Type3Header Header() const { return Pm4Type3Header{packet[0]}; }
    Pm4ItOpcode Opcode() const { return Header().Opcode(); }
    /// Dword k of the packet (0 the header, 1 the first body dword); 0 for a dword past the end
    /// of a short packet.
    u32 Dword(std::size_t k) const { return k < packet.size() ? packet[k] : 0; }
    /// Address of the packet, for debug labels.
    const void* Address() const { return packet.data(); }

    /// The type-3 packet at the start of `rest`, bounded by it. A packet that runs past the end is
    /// reported (ReportPacketOverrun) and nothing is returned: the caller drops the rest.
    static std::optional<PacketContext> Bound(std::span<const u32> rest) {
        const u32 length = Pm4Type3Header{rest[0]}.PacketDwords();
        if (length > rest.size()) {
            ReportPacketOverrun(length, rest.size());
            return std::nullopt;
        }
        return PacketContext{rest.first(length), rest.subspan(length)};
    }
};

} // namespace AmdGpu
