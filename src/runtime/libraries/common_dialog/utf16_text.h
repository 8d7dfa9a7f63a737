#pragma once

// The IME dialog's text conversions between the game's UTF-16 buffers and the window's UTF-8
// text. Both are lenient: the game's text may hold unpaired surrogates, and the typed text is
// whatever bytes the window collected.

#include <span>
#include <string>

#include "common/types.h"

namespace Libraries::ImeDialog {

/// UTF-16 `units` as UTF-8 of at most `max_bytes` bytes. Stops at a 0 unit, after `units`, or
/// when fewer than 4 bytes of room remain. A surrogate pair becomes one 4-byte sequence, an
/// unpaired surrogate a 3-byte sequence of its own value.
std::string Utf16ToUtf8(std::span<const char16_t> units, std::size_t max_bytes);

/// UTF-8 `text` into `out` as UTF-16 followed by a 0 unit: at most `max_units` units of text
/// (`out` holds `max_units` + 1). A character above U+FFFF becomes a surrogate pair when both
/// units fit, otherwise the text stops before it. Malformed sequences are decoded from the bits
/// they have (a lead byte's length, missing or foreign continuation bytes taken as they are); a
/// value beyond U+10FFFF becomes U+FFFD. Returns the number of text units written.
std::size_t Utf8ToUtf16(const std::string& text, char16_t* out, std::size_t max_units);

} // namespace Libraries::ImeDialog
