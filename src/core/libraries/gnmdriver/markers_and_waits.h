#pragma once

// The graphics driver's debug markers (NOP packets carrying a tag and a text that the command
// processor turns into host debug labels), its waits on a memory word, and two constants of the
// GPU. The writers follow the other packet writers: 0, or -1 with the span untouched when the
// buffer is null, the reserved length is not the command's or an argument is out of range.

#include <optional>

#include "common/types.h"

namespace Libraries::GnmDriver {

/// Dwords of a push or set marker, and of a push colour marker, for a text of `length` bytes
/// (without its zero). A command may not pass 0x3FFF + 2 dwords: longer texts are refused.
u64 TextMarkerDwords(u64 length);
u64 ColorMarkerDwords(u64 length);

/// A label scope opened with `text`; len must be TextMarkerDwords(strlen(text)).
s32 sceGnmInsertPushMarker(u32* cmd, u32 len, const char* text);
/// A single label `text`; len as the push marker.
s32 sceGnmInsertSetMarker(u32* cmd, u32 len, const char* text);
/// A single label `text` with an 0xAARRGGBB `color`; len must be ColorMarkerDwords(strlen(text)).
s32 sceGnmInsertPushColorMarker(u32* cmd, u32 len, const char* text, u32 color);
/// Closes the innermost label scope. 6 dwords.
s32 sceGnmInsertPopMarker(u32* cmd, u32 len);
/// A 4-dword NOP with no tag.
s32 sceGnmInsertDingDongMarker(u32* cmd, u32 len);

/// What the flip wait needs of video out: the address of the 64-bit flip label of display buffer
/// `index` (0 to 15) of the port `handle`, or nothing when `handle` names no open port.
using FlipLabelLookup = std::optional<VAddr> (*)(s32 handle, u32 index);

/// The lookup through the video-out library's label array.
std::optional<VAddr> VideoOutFlipLabel(s32 handle, u32 index);

/// Makes the GPU wait until display buffer `index`'s flip is done (its label's low word reads 0).
/// 7 dwords. -1 for a null buffer, a wrong length or an index above 15; a handle that names no
/// port is the assertion stop.
s32 sceGnmInsertWaitFlipDone(u32* cmd, u32 len, s32 video_out_handle, u32 display_buffer_index);
/// The same with the label lookup given (tests pass their own).
s32 InsertWaitFlipDone(u32* cmd, u32 len, s32 video_out_handle, u32 display_buffer_index,
                       FlipLabelLookup lookup);

/// Makes the GPU wait until (the word at `address` & `mask`) compares true against `reference`
/// under `compare_function` (its low 3 bits). An address up to 0xFFFF names a register instead of
/// memory. 14 dwords.
s32 sceGnmComputeWaitOnAddress(u32* cmd, u32 len, u64 address, u32 mask, u32 compare_function,
                               u32 reference);

/// The GPU core clock in Hz: 800 MHz, 911 MHz on the Pro model.
u64 sceGnmGetGpuCoreClockFrequency();

/// The guest address of the tessellation-factor ring: the same fixed value on every call. The first
/// call makes sure guest memory exists; nothing is mapped at the address here.
u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress();

} // namespace Libraries::GnmDriver
