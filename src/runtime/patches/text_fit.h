#pragma once

// Text fit: texts of three or more lines overflow the game's speech bubbles and text boxes in
// some languages. The speech-bubble hook shrinks such text while the game lays the bubble out;
// FitTextToTwoLines rewrites such texts of the main text table into two balanced lines. One
// process-wide switch (ZQ_TEXT_FIT) governs both.

#include <cstddef>

#include "common/types.h"
#include "runtime/guest_image.h"

namespace Runtime::Patches {

/// The text-fit switch: 0 undecided, 1 on, -1 off.
enum TextFitState : s32 {
    TextFitUndecided = 0,
    TextFitOn = 1,
    TextFitOff = -1,
};

/// Decides the switch on first use (ZQ_TEXT_FIT beginning with '0' means off) and returns it.
/// Any thread; racing threads reach the same value.
bool TextFitEnabled();
/// Sets the switch (the text language turns it off; TextFitUndecided decides it afresh).
void SetTextFitState(TextFitState state);

/// Widest half of a fitted text, in visible bytes: a break must leave both halves below it.
inline constexpr u32 TextFitLineLimit = 57;

/// The visible width of a byte span: UTF-8 continuation bytes and the game's inline markup
/// (closing tags, tags with arguments, the "#i" marker) count nothing, every other byte 1.
u32 VisibleTextWidth(const char* bytes, std::size_t length);

/// The text of string `index` of a game text table (the string count is the u32 at table + 20),
/// fitted into two lines when it has three or more and a balanced break exists; else the text
/// itself. Fitted texts are cached per table (up to four tables) and never freed. Any game
/// thread; allocation failures and a full cache give back the text unchanged.
const char* FitTextToTwoLines(const void* table, u32 index, const char* text);

/// Replaces the game's speech-bubble call of its text function: a text of three or more lines
/// is laid out with the object's text scale (the float pair at byte 356) multiplied by 2.32 and
/// divided by the line count, which is restored afterwards.
u64 SpeechBubbleHook(void* text_object, const char* text);

/// Start-up step: retargets the speech-bubble call to SpeechBubbleHook, or prints why not.
/// Needs a supported build (the caller checked it).
void InstallSpeechBubbleHook(const GuestImage& image);

} // namespace Runtime::Patches
