#pragma once

// Text language: replaces the game's choice of text language with a constant, once the
// language's archive is known to be installed. Western languages also turn text fit off.

#include "common/types.h"
#include "runtime/guest_image.h"

namespace Runtime::Patches {

/// The game's language index of a keyword ("english", "korean", ...; leading blanks skipped,
/// the word ends at a blank or line end), or -1.
s32 ParseTextLanguage(const char* value);

/// Start-up step: reads ZQ_TEXT_LANGUAGE (or "text_language=" of the settings file), checks the
/// archive under the app0 directory and the game's code, and writes the language. Prints one
/// line, or none when no language is chosen. Needs a supported build (the caller checked it).
void ApplyTextLanguagePatch(const char* app0, const GuestImage& image);

} // namespace Runtime::Patches
