#pragma once

// The graphics driver's draw and dispatch writers. Each lays one fixed-length command (a draw or
// dispatch packet followed by a NOP filler) over the span of a command buffer that the game
// reserved for it, and returns 0; it returns -1 and leaves the span untouched when `cmd` is null,
// when `len` (the reserved length in dwords) is not the command's length, or when an argument is
// out of range. Plain stores, no state: any guest thread may call them, one call per span at a
// time.
//
// `flags`: bit 0 requests predication (only where a writer says so), bits 4-3 are dispatch options,
// bits 31-29 reach the draw initiator on the Pro model only.

#include "common/types.h"

namespace Libraries::GnmDriver {

/// Indexed draw from `index_addr` (non-zero, even). 10 dwords. `flags` may carry only bits 31-29
/// and bit 0; bit 0 is accepted but the packet is never predicated.
s32 sceGnmDrawIndex(u32* cmd, u32 len, u32 index_count, u64 index_addr, u32 flags);

/// Auto-indexed draw. 7 dwords. `flags` as sceGnmDrawIndex.
s32 sceGnmDrawIndexAuto(u32* cmd, u32 len, u32 index_count, u32 flags);

/// Indexed draw at `index_offset` into the bound index buffer. 9 dwords; any flags, predicated.
s32 sceGnmDrawIndexOffset(u32* cmd, u32 len, u32 index_offset, u32 index_count, u32 flags);

/// Indirect draws reading their arguments at `data_offset`; the vertex and instance offsets go to
/// SGPRs `vertex_sgpr` and `instance_sgpr` (0 to 15, 0 for none) of shader `stage` (0 to 6).
/// 9 dwords; predicated.
s32 sceGnmDrawIndirect(u32* cmd, u32 len, u32 data_offset, u32 stage, u32 vertex_sgpr,
                       u32 instance_sgpr, u32 flags);
s32 sceGnmDrawIndexIndirect(u32* cmd, u32 len, u32 data_offset, u32 stage, u32 vertex_sgpr,
                            u32 instance_sgpr, u32 flags);

/// Up to `max_count` indirect draws. 11 dwords; predicated. The indexed form accepts only the
/// stages with a user-data base (2, 4, 6).
s32 sceGnmDrawIndirectMulti(u32* cmd, u32 len, u32 data_offset, u32 max_count, u32 stage,
                            u32 vertex_sgpr, u32 instance_sgpr, u32 flags);
s32 sceGnmDrawIndexIndirectMulti(u32* cmd, u32 len, u32 data_offset, u32 max_count, u32 stage,
                                 u32 vertex_sgpr, u32 instance_sgpr, u32 flags);

/// Indexed indirect draws whose count the GPU reads at `count_addr` (0: `max_count` draws).
/// 16 dwords, the packet between two fillers; predicated; stages 2, 4 and 6 only.
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmd, u32 len, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 stage, u32 vertex_sgpr, u32 instance_sgpr,
                                      u32 flags);

/// Compute dispatch of the given thread-group counts (each at most 0x7FFFFFFF). 9 dwords;
/// predicated.
s32 sceGnmDispatchDirect(u32* cmd, u32 len, u32 threads_x, u32 threads_y, u32 threads_z, u32 flags);

/// Compute dispatch reading its group counts at `data_offset`. 7 dwords; predicated.
s32 sceGnmDispatchIndirect(u32* cmd, u32 len, u32 data_offset, u32 flags);

/// Not implemented: an Error line "(STUBBED) called", then the GPU unreachable stop (status 23).
/// Nothing is written; the arguments after the buffer are never read.
[[noreturn]] s32 sceGnmDrawIndexMultiInstanced(u32* cmd, u32 len);
[[noreturn]] s32 sceGnmDrawIndirectCountMulti(u32* cmd, u32 len);

} // namespace Libraries::GnmDriver
