#pragma once

// Four small graphics-driver functions known only by their NIDs: two stream and pointer checks, an
// end-of-pipe label writer and an address-range check. Each answers bad arguments with its own
// return code and never stops the process. Any guest thread.

#include "common/types.h"

namespace Libraries::GnmDriver {

/// Writes 1 to *out for a stream below 16 (returns 0), else 0 (returns 1); a null out returns 3.
s32 Func_8A1C6B6ECA122967(u32 stream, u64* out);

/// Writes 1 to *out and returns 0; either pointer null returns 3.
s32 Func_E6E7409BEE9BA158(const void* object, u32* out);

/// Fills the first six words of an eight-word command: a label write of `address` (flags bit 0
/// selects the write's kind, bits 3-4 are passed on) followed by a NOP header whose body covers the
/// last three words, which are left as they are. -1 (nothing written) for a null command, a word
/// count other than 8, or an address that is 0 or not a multiple of 4; else 0.
s32 Func_C040F8657085253D(u32* cmd, u32 words, u64 address, u32 flags);

/// 2 for an address of 0 or at or above 0x1000000000000000, else 0.
s32 Func_15ADF1EF938E2D10(u64 address);

} // namespace Libraries::GnmDriver
