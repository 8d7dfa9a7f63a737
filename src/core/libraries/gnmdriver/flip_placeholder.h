#pragma once

// The flip placeholder: the 64-dword NOP that a game leaves at the end of the last draw command
// buffer of a submit-and-flip. Its first body dword says what the flip must do besides showing the
// buffer; the driver rewrites it into a write of 1 to the display buffer's flip label, a NOP
// tagged as the flip point (where the command processor raises GfxFlip) and, by kind, a label
// write or an end-of-pipe interrupt in the last six dwords.

#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Libraries::GnmDriver {

/// Dwords of the placeholder, and of the smallest last DCB that can hold it, in bytes.
inline constexpr u32 FlipPlaceholderDwords = 64;
inline constexpr u32 FlipPlaceholderBytes = FlipPlaceholderDwords * 4;

/// The placeholder's header as the game leaves it: a NOP covering all 64 dwords.
inline constexpr u32 FlipPlaceholderHeader = 0xC03E1000u;

/// Kind markers (body dword 0 of the placeholder).
enum class FlipPayload : u32 {
    Patched = static_cast<u32>(AmdGpu::Pm4NopTag::FlipPoint), // a rewritten placeholder
    Plain = 0x68750777,
    WithLabel = 0x68750778,
    WithInterrupt = 0x68750780,
    WithLabelInterrupt = 0x68750781,
};

/// What stands against rewriting a placeholder.
enum class FlipPlaceholderFault {
    None,
    NoPlaceholder,   // dword 0 is not the placeholder's NOP header
    MisalignedLabel, // a WithLabel kind whose label address is not dword aligned
    UnknownKind,     // a marker that is none of the four kinds
};

/// Checks the 64 dwords as the game left them.
FlipPlaceholderFault CheckFlipPlaceholder(std::span<const u32, FlipPlaceholderDwords> placeholder);

/// Rewrites a placeholder that CheckFlipPlaceholder found sound: dwords 0-6, and 58-63 by kind;
/// dwords 7-57 are left as they are. `label_address` is the display buffer's flip label.
void RewriteFlipPlaceholder(std::span<u32, FlipPlaceholderDwords> placeholder, VAddr label_address);

} // namespace Libraries::GnmDriver
