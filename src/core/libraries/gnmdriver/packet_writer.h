#pragma once

// What the graphics driver's packet writers share beyond the packet encoding itself: the filler
// that completes a command's reserved span, the draw and dispatch initiator words, the predicate
// bit and the SGPR location words of indirect draws.

#include "common/neo_mode.h"
#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Libraries::GnmDriver {

/// Writes the header and the first body dword (0) of a NOP that occupies `dwords` (at least 2)
/// dwords from `at`. The remaining body dwords keep whatever the buffer held: the game reserved
/// them and the command processor skips them unread.
inline void WriteFiller(u32* at, u32 dwords) {
    at[0] = AmdGpu::MakeType3Header(AmdGpu::Pm4ItOpcode::Nop, dwords - 1);
    at[1] = 0;
}

/// Header bit 0 of the writers that honour predication: bit 0 of the game's flags.
constexpr u32 PredicateBit(u32 flags) {
    return flags & 1;
}

/// Draw initiator source select: indices read from memory, or generated.
inline constexpr u32 DrawSourceDma = 0;
inline constexpr u32 DrawSourceAutoIndex = 2;

/// The draw initiator word: the source select, plus bits 31-29 of the game's flags on the Pro model
/// only (the base model's initiator has nothing there).
inline u32 DrawInitiator(u32 source_select, u32 flags) {
    return source_select | (Common::NeoMode() == 1 ? flags & 0xE0000000u : 0u);
}

/// The dispatch initiator word: bit 0 (start) and the game's dispatch options, flags bits 4-3.
constexpr u32 DispatchInitiator(u32 flags) {
    return (flags & 0x18u) | 1u;
}

/// Highest shader stage number an indirect draw names.
inline constexpr u32 MaxIndirectStage = 6;
/// Highest SGPR offset an indirect draw names.
inline constexpr u32 MaxIndirectSgpr = 15;

/// The SH register (offset within the SH space) where the command processor puts an indirect
/// draw's vertex or instance offset: `sgpr` past the first user-data register of `stage` (vertex,
/// export or local stage; the other stages have no base and use the bare offset). 0 when `sgpr` is
/// 0, which means the offset is not wanted. `stage` <= 6 and `sgpr` <= 15, checked by the caller.
constexpr u32 SgprLocation(u32 stage, u32 sgpr) {
    constexpr u32 user_data_base[MaxIndirectStage + 1] = {0, 0, 0x4C, 0, 0xCC, 0, 0x14C};
    return sgpr == 0 ? 0 : sgpr + user_data_base[stage];
}

} // namespace Libraries::GnmDriver
