#pragma once

// The one walk over a graphics command buffer that everything counting or replaying its draws
// ahead of the command processor uses (submission hand-over, draw-preparation scanner and
// workers). It steps exactly as the graphics parser does, so that the n-th direct draw these walks
// see is the n-th direct draw the parser executes:
// - a type-2 header is a one-dword filler;
// - a type-0 or type-1 header ends the walk (the parser stops there too);
// - a type-3 packet is its count field + 2 dwords; one that would run past the end ends the walk.

#include <cstddef>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

/// Whether `opcode` is one of the direct draws the draw preparation prepares (DRAW_INDEX_2,
/// DRAW_INDEX_AUTO, DRAW_INDEX_OFFSET_2).
constexpr bool IsDirectDraw(Pm4ItOpcode opcode) {
    return opcode == Pm4ItOpcode::DrawIndex2 || opcode == Pm4ItOpcode::DrawIndexAuto ||
           opcode == Pm4ItOpcode::DrawIndexOffset2;
}

/// Calls `visit(position, packet)` for every whole type-3 packet of `dcb` in order, with the
/// packet's first dword index and its dwords (header first). Returns the dword index where the
/// walk ended.
template <typename Visit>
std::size_t WalkType3Packets(std::span<const u32> dcb, Visit&& visit) {
    std::size_t pos = 0;
    while (pos < dcb.size()) {
        const u32 header = dcb[pos];
        const Pm4Type type = Pm4PacketType(header);
        if (type == Pm4Type::Type2) {
            ++pos;
            continue;
        }
        if (type != Pm4Type::Type3) {
            break;
        }
        const std::size_t length = Pm4Type3Header{header}.PacketDwords();
        if (length > dcb.size() - pos) {
            break;
        }
        visit(pos, dcb.subspan(pos, length));
        pos += length;
    }
    return pos;
}

} // namespace AmdGpu
