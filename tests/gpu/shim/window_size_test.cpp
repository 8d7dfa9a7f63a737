/*
 * These tests pin how a game window's size follows from the usable desktop area, a preset index
 * and an aspect index. Each table row is passed straight to the sizing function and compared in
 * pixels, with no window opened. A last test checks the names shown for presets and display modes,
 * including the name given to an index past the named presets.
 */
#include <gtest/gtest.h>

#include "gpu/shim/window_size.h"

namespace {

using Frontend::ComputeWindowSize;
using Frontend::UsableBounds;

// Absent bounds mean the usable area is unknown, so no shrinking is expected; `what` is printed
// when a row fails.
struct SizeCase {
    const char* what;
    std::optional<UsableBounds> bounds;
    s32 preset;
    s32 aspect;
    u32 width;
    u32 height;
};

TEST(WindowSize, PresetsFitTheUsableArea) {
    const std::optional<UsableBounds> none;
    // The limits are 95% of the width and 90% of the height, and the tighter one wins. At 1280x720
    // and 32:9, 648 rows would need 2304 columns, so the width limit of 1216 decides and gives 342
    // rows.
    const SizeCase cases[] = {
        {"1080p shrunk to 90% of a 1040-high area", UsableBounds{1920, 1040}, 3, 0, 1664, 936},
        {"auto without bounds, 16:9", none, 0, 0, 1920, 1080},
        {"auto without bounds, 64:27", none, 0, 1, 2560, 1080},
        {"auto without bounds, 32:9", none, 0, 2, 3840, 1080},
        {"auto takes 90% of the height", UsableBounds{1280, 720}, 0, 0, 1152, 648},
        {"auto at 32:9 is held by the width", UsableBounds{1280, 720}, 0, 2, 1216, 342},
        {"720p fits as it is", UsableBounds{1920, 1040}, 1, 0, 1280, 720},
        {"4K shrinks to the height limit", UsableBounds{3840, 2160}, 5, 0, 3456, 1944},
        {"1440p at 64:27 is held by the width", UsableBounds{2560, 1440}, 4, 1, 2432, 1026},
        {"presets without bounds keep their size", none, 4, 0, 2560, 1440},
        {"a small area still holds the window", UsableBounds{100, 100}, 2, 0, 95, 53},
        {"an area too small to fit keeps the preset", UsableBounds{1, 1}, 2, 0, 1600, 900},
        {"an unknown preset sizes like auto", UsableBounds{1280, 720}, 9, 0, 1152, 648},
        {"a negative preset sizes like auto", none, -1, 0, 1920, 1080},
        {"an unknown ratio is 16:9", none, 0, 7, 1920, 1080},
    };
    for (const SizeCase& c : cases) {
        const Frontend::WindowSize size = ComputeWindowSize(c.bounds, c.preset, c.aspect);
        EXPECT_EQ(size.width, c.width) << c.what;
        EXPECT_EQ(size.height, c.height) << c.what;
    }
}

TEST(WindowSize, Names) {
    EXPECT_EQ(Frontend::WindowSizePresetName(0), "auto");
    EXPECT_EQ(Frontend::WindowSizePresetName(5), "4K");
    EXPECT_EQ(Frontend::WindowSizePresetName(6), "auto");
    EXPECT_EQ(Frontend::DisplayModeName(1), "Borderless");
    EXPECT_EQ(Frontend::DisplayModeName(2), "Fullscreen");
}

} // namespace
