/*
 * Reads and writes the pad's two small text formats. ParsePadFile splits its text at white space
 * and passes the words to ApplyWord, which gathers them in a single PadFileValues and ignores what
 * it does not know. ParsePadSamples reads back the lines FormatPadSample writes, eight numbers to
 * a line, and stops at the first line it cannot read. Sticks travel as one packed u32 laid out by
 * PackSticks, so packing and formatting must agree on the byte order.
 */
#include "runtime/libraries/pad/pad_text_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "runtime/libraries/pad/pad_binding.h"

namespace Libraries::Pad {

namespace {

constexpr std::size_t kWordLimit = 63;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal number with an optional sign at the start of `text`, saturated to the i64 range;
// false without a digit.
bool LeadingNumber(std::string_view text, s64& value) {
    // Characters after the digits are ignored, so "12abc" reads as 12. On failure `value` is left
    // alone.
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (at >= text.size() || text[at] < '0' || text[at] > '9') {
        return false;
    }
    u64 magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        magnitude = std::min<u64>(magnitude * 10 + static_cast<u64>(text[at] - '0'), u64{1} << 62);
    }
    value = negative ? -static_cast<s64>(magnitude) : static_cast<s64>(magnitude);
    return true;
}

// Matching is exact and case-sensitive, unlike pad maps. Buttons add up over the words and mouse
// amounts are summed, while a later stick or touch word replaces an earlier one.
void ApplyWord(PadFileValues& values, std::string_view word) {
    if (word == "replay") {
        values.replay = true;
        return;
    }
    if (word == "touchpad_left" || word == "touchpad_right") {
        values.buttons |= kButtonTouchpad;
        values.touch = word == "touchpad_left" ? 0 : 1;
        return;
    }
    for (const ConsoleButton& button : kConsoleButtons) {
        if (word == button.name) {
            values.buttons |= button.bit;
            return;
        }
    }
    static constexpr std::array<std::string_view, 4> kSticks{"lx=", "ly=", "rx=", "ry="};
    for (std::size_t i = 0; i < kSticks.size(); ++i) {
        s64 value = 0;
        // The prefixes are three characters long, which is where the number starts, and their
        // order is the index into `sticks`. "lx=300" gives 255 and "lx=-5" gives 0; without a
        // number the word has no effect.
        if (word.starts_with(kSticks[i]) && LeadingNumber(word.substr(3), value)) {
            values.sticks[i] = static_cast<s32>(std::clamp<s64>(value, 0, 255));
            return;
        }
    }
    if (word.starts_with("mouse=")) {
        // sscanf needs a terminated string, which a view into the file text is not.
        const std::string text{word};
        float x = 0.0f;
        float y = 0.0f;
        // Non-finite amounts would reach the game's cursor; such a word (or one that would make
        // the sum overflow) moves nothing.
        if (std::sscanf(text.c_str(), "mouse=%f,%f", &x, &y) == 2) {
            AddMouseMovement(values.mouse_x, values.mouse_y, x, y);
        }
    }
}

// The first eight unsigned numbers of a line; false when there are fewer.
bool ParseSampleLine(std::string_view line, std::array<u64, 8>& numbers) {
    std::size_t at = 0;
    for (u64& number : numbers) {
        while (at < line.size() && IsSpace(line[at])) {
            ++at;
        }
        // A plus sign is accepted, but a minus makes the line fail.
        if (at < line.size() && line[at] == '+') {
            ++at;
        }
        if (at >= line.size() || line[at] < '0' || line[at] > '9') {
            return false;
        }
        number = 0;
        for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
            // Capping after every digit keeps the product far inside u64 and lets the caller cast
            // to u32 without loss.
            number = std::min<u64>(number * 10 + static_cast<u64>(line[at] - '0'),
                                   std::numeric_limits<u32>::max());
        }
    }
    return true;
}

} // namespace

void AddMouseMovement(float& sum_x, float& sum_y, float x, float y) {
    const float new_x = sum_x + x;
    const float new_y = sum_y + y;
    // Both axes move or neither does; the sums are tested too, since 3e38 plus 1e38 is already
    // infinite in a float.
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(new_x) && std::isfinite(new_y)) {
        sum_x = new_x;
        sum_y = new_y;
    }
}

PadFileValues ParsePadFile(std::string_view text) {
    PadFileValues values;
    std::size_t at = 0;
    while (at < text.size()) {
        if (IsSpace(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        // A longer run is split, not skipped: 70 characters become a word of 63 and another of 7.
        while (end < text.size() && !IsSpace(text[end]) && end - at < kWordLimit) {
            ++end;
        }
        ApplyWord(values, text.substr(at, end - at));
        at = end;
    }
    return values;
}

u32 PackSticks(u8 left_x, u8 left_y, u8 right_x, u8 right_y) {
    // Left X is the lowest byte: 128, 128, 0, 255 packs to 0xFF008080. Widening to u32 first keeps
    // the shift by 24 out of the sign bit of an int.
    return u32{left_x} | u32{left_y} << 8 | u32{right_x} << 16 | u32{right_y} << 24;
}

std::string FormatPadSample(const PadSample& sample) {
    // Eight numbers of up to ten digits with their separators take 88 bytes, so the buffer always
    // holds the line.
    char line[128];
    std::snprintf(line, sizeof(line), "%u %u %u %u %u %u %u %u\n", sample.time_ms, sample.buttons,
                  sample.sticks & 0xFF, (sample.sticks >> 8) & 0xFF, (sample.sticks >> 16) & 0xFF,
                  sample.sticks >> 24, u32{sample.l2}, u32{sample.r2});
    return line;
}

std::vector<PadSample> ParsePadSamples(std::string_view text) {
    std::vector<PadSample> samples;
    samples.reserve(1024);
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::array<u64, 8> n{};
        // A blank line ends the list as well, and a last line cut off before its eighth number is
        // dropped; the samples before it are kept.
        if (!ParseSampleLine(text.substr(0, newline), n)) {
            break;
        }
        // Saturates instead of wrapping: 300 becomes 255, not 44.
        const auto byte = [](u64 value) { return static_cast<u8>(std::min<u64>(value, 255)); };
        samples.push_back({static_cast<u32>(n[0]), static_cast<u32>(n[1]),
                           PackSticks(byte(n[2]), byte(n[3]), byte(n[4]), byte(n[5])), byte(n[6]),
                           byte(n[7])});
        if (newline == std::string_view::npos) {
            break;
        }
        text.remove_prefix(newline + 1);
    }
    return samples;
}

} // namespace Libraries::Pad
