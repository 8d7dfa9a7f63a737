#pragma once

// Pictures for the choice screen: PNG files decoded to RGBA pixels on the caller's thread, before
// the UI copies them into textures.

#include "common/types.h"
#include "gpu/shim/choice_list.h"

namespace Ui {

/// RGBA pixels, 4 bytes each, rows of width * 4 bytes without padding; no pixels: no picture.
/// The save list's picture record, which the choice screen receives.
using DecodedPicture = Zqgpu::ChoicePicture;

/// The largest picture file read, and the largest picture side accepted.
inline constexpr u64 MaxPictureFileBytes = 64ull << 20;
inline constexpr u32 MaxPictureSide = 4096;

/// Reads and decodes one PNG file into `out`. False, with `out` empty, for a file that cannot be
/// read, is empty or larger than MaxPictureFileBytes, does not decode, or has a side over
/// MaxPictureSide. Any thread; touches only `out`.
bool DecodePngFile(const char* path, DecodedPicture& out);

} // namespace Ui
