/*
 * Computes the window size in integer arithmetic from a preset height or the display's usable
 * area, and maps presets and display modes to printable names.
 */
#include "gpu/shim/window_size.h"

#include <array>

namespace Frontend {

namespace {

struct Ratio {
    s64 num;
    s64 den;
};

Ratio AspectOf(s32 aspect) {
    switch (aspect) {
    case 1:
        return {64, 27};
    case 2:
        return {32, 9};
    default:
        return {16, 9};
    }
}

// Indexed directly by preset; entry 0 is only a filler, as auto takes its height elsewhere.
constexpr std::array<s64, 6> PresetHeights{0, 720, 900, 1080, 1440, 2160};

} // namespace

WindowSize ComputeWindowSize(std::optional<UsableBounds> bounds, s32 preset, s32 aspect) {
    const Ratio ratio = AspectOf(aspect);
    // 64-bit arithmetic: the same truncating results as 32-bit for every real display, and no
    // overflow for absurd bounds.
    s64 max_w = 0;
    s64 max_h = 0;
    bool fits = false;
    if (bounds) {
        max_h = s64{bounds->height} * 90 / 100;
        max_w = s64{bounds->width} * 95 / 100;
        // A product above 99 leaves at least 1 after the division by 100; smaller or negative
        // bounds are treated as unknown.
        fits = s64{bounds->height} * 90 > 99 && s64{bounds->width} * 95 > 99;
    }
    const auto shrink = [&](s64& w, s64& h) {
        // Compares the two aspect ratios by cross-multiplying. The side computed first needs the
        // other's old value, so the order matters. On a 1920x1080 area the limits are 1824x972,
        // and 2560x1440 becomes 1728x972.
        if (w * max_h > h * max_w) {
            h = h * max_w / w;
            w = max_w;
        } else {
            w = w * max_h / h;
            h = max_h;
        }
    };
    s64 w = 0;
    s64 h = 0;
    if (preset >= 1 && preset <= 5) {
        h = PresetHeights[static_cast<u32>(preset)];
        w = ratio.num * h / ratio.den;
        if (fits && (w > max_w || h > max_h)) {
            shrink(w, h);
        }
    } else if (fits) {
        h = max_h;
        w = ratio.num * max_h / ratio.den;
        // Wide ratios can exceed the width at full height: 32:9 on 1920x1080 gives 3456x972, which
        // shrinks to 1824x513.
        if (w > max_w) {
            shrink(w, h);
        }
    } else {
        h = 1080;
        w = ratio.num * 1080 / ratio.den;
    }
    return {static_cast<u32>(w), static_cast<u32>(h)};
}

std::string_view WindowSizePresetName(s32 preset) {
    static constexpr std::array<std::string_view, 6> names{"auto",  "720p",  "900p",
                                                          "1080p", "1440p", "4K"};
    return preset >= 0 && preset <= 5 ? names[static_cast<u32>(preset)] : names[0];
}

std::string_view DisplayModeName(s32 mode) {
    static constexpr std::array<std::string_view, 3> names{"Windowed", "Borderless", "Fullscreen"};
    return mode >= 0 && mode <= 2 ? names[static_cast<u32>(mode)] : names[0];
}

} // namespace Frontend
