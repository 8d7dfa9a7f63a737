#pragma once

// The two text formats of the pad layer's scripting: the pad file, whose words press buttons,
// set sticks, touch the pad, move the mouse and start a replay, and the recording, one line per
// changed pad state, which a replay reads back.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Libraries::Pad {

/// What one reading of the pad file says.
struct PadFileValues {
    u32 buttons = 0;
    /// Left x, left y, right x, right y; -1 where the file gives none.
    std::array<s32, 4> sticks{-1, -1, -1, -1};
    /// -1 none, 0 left half, 1 right half.
    s32 touch = -1;
    bool replay = false;
    /// The sum of the file's finite mouse movements.
    float mouse_x = 0.0f;
    float mouse_y = 0.0f;
};

/// Adds a mouse movement to a sum unless the movement or the new sum is not finite.
void AddMouseMovement(float& sum_x, float& sum_y, float x, float y);

/// Reads the pad file's white-space separated words (at most 63 characters each; a longer run
/// is taken as several words). Unknown words are ignored.
PadFileValues ParsePadFile(std::string_view text);

/// One recorded pad state.
struct PadSample {
    u32 time_ms = 0;
    u32 buttons = 0;
    /// left x | left y << 8 | right x << 16 | right y << 24
    u32 sticks = 0;
    u8 l2 = 0;
    u8 r2 = 0;

    bool operator==(const PadSample&) const = default;
};

u32 PackSticks(u8 left_x, u8 left_y, u8 right_x, u8 right_y);

/// The recording line of `sample`: time, buttons, the four stick bytes, l2, r2.
std::string FormatPadSample(const PadSample& sample);

/// The samples of a recording, up to the first line that is not eight unsigned numbers. Stick
/// and trigger values above 255 count as 255.
std::vector<PadSample> ParsePadSamples(std::string_view text);

} // namespace Libraries::Pad
