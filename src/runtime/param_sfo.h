#pragma once

// Reading single values from the game's param.sfo ("\0PSF" key/value file). Only the first 64 KiB
// of the file are looked at; a missing or malformed file is not an error, it simply holds no keys.

#include <cstddef>

#include "common/types.h"

namespace Runtime {

/// Looks `key` up in the param.sfo at `path`; the first entry with that key wins. Returns 1 when
/// the key was found, 0 otherwise (file missing or unreadable, bad magic, truncated tables).
///
/// On a match: an integer entry (format 0x0404, at least 4 bytes) stores its 32-bit value into
/// `integer` when one is given. Otherwise, with a `text` buffer of non-zero `text_size`, the
/// value's bytes are copied into it (at most text_size - 1 of them, then a NUL), whatever their
/// format; an integer entry asked for as text therefore yields its raw bytes.
int ReadParamSfoValue(const char* path, const char* key, char* text, std::size_t text_size,
                      u32* integer);

} // namespace Runtime
