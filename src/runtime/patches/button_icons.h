#pragma once

// Button icons: the game unpacks its icon file ("Hud_Glyphs.qsb") with a decompressor of its own
// and only ever shows the PlayStation records. A hook on that decompressor finds the icon records
// in the game's output, keeps a pristine copy of them and copies the records of the chosen set
// (PlayStation, Xbox or Nintendo) over the ones the game shows. The pad layer names the set.
// The data is never decoded here: the game's own decompressor runs through a trampoline.

#include "common/types.h"
#include "runtime/guest_image.h"

namespace Runtime::Patches {

/// The game's decompressor: (context, input, offset of the file's uncompressed 256-byte header in
/// the input, output (the file from byte 256 on), expected output size) -> bytes produced.
using DecompressFunction = s32 (*)(void* context, const u8* input, s32 header_offset, u8* output,
                                   s32 output_size);

/// Icon sets as the pad layer numbers them.
enum ButtonIconSetId : s32 { IconSetPlayStation = 0, IconSetXbox = 1, IconSetNintendo = 2 };

/// Start-up step: hooks the decompressor and hands SetButtonIconSet to the pad layer, or prints
/// why not. Reads ZQ_CRILAYLA_STATS first. Needs a supported build (the caller checked it).
void InstallButtonIconsPatch(const GuestImage& image);

/// The hook that replaces the decompressor: runs the game's decompressor, then, when the output
/// is the icon file, takes over its records and applies the current set. Any game thread.
s32 DecompressHook(void* context, const u8* input, s32 header_offset, u8* output, s32 output_size);

/// Applies an icon set now and to icon files decoded later. The pad reading thread.
void SetButtonIconSet(s32 set);

/// The function the hook calls to decompress: the trampoline to the game's decompressor once
/// installed. Also resets the icon state and the statistics (`statistics` switches them on).
/// Tests hand in a stand-in and call DecompressHook directly.
void ResetButtonIcons(DecompressFunction decompressor, bool statistics);

} // namespace Runtime::Patches
