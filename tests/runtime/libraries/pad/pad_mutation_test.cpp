// A bounded run of randomly mutated pad-map text, pad files and recordings through their parsers
// (under AddressSanitizer in the sanitizer tree): nothing may crash, overrun or leave a table or
// a value outside its range.

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "runtime/libraries/pad/pad.h"
#include "support/fuzz_cases.h"

namespace {

using namespace Libraries::Pad;

// Valid inputs of each kind that the mutations start from.
constexpr const char* kSeeds[] = {
    "cross=space|return,circle=Left Shift,l2=none,triangle=a|b|c|d|e|f|g|h|i",
    "cross=south|east,touchpad=touchpad|back,up=dpup, Options = Start ,r2=none",
    "cross lx=300 ly=-5 rx=12 ry=255 touchpad_left mouse=1.5,-2 replay",
    "0 16384 128 128 128 128 0 0\n100 8192 0 255 300 1 999 7\n10000 0 1 2 3 4 5 6\n",
};
constexpr char kAlphabet[] = "=|, \t\n-+.0123456789aeinrsxyzlLRNnoO\xff\x80";

std::string Mutate(TestSupport::FuzzRng& rng, std::string text) {
    const u32 edits = std::uniform_int_distribution<u32>{1, 12}(rng);
    for (u32 e = 0; e < edits; ++e) {
        const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        const char c = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
        switch (rng() % 5) {
        case 0:
            text.insert(at, 1, c);
            break;
        case 1:
            if (at < text.size()) {
                text.erase(at, 1 + rng() % 8);
            }
            break;
        case 2:
            if (at < text.size()) {
                text[at] = c;
            }
            break;
        case 3: // a long run, past the word and name limits
            text.insert(at, 40 + rng() % 1200, c);
            break;
        default: { // a copy of a piece of itself
            const std::string piece = text.substr(at, rng() % 64);
            text.insert(rng() % (text.size() + 1), piece);
        }
        }
    }
    return text;
}

TEST(PadMutationTest, MutatedTextStaysWithinItsTablesAndRanges) {
    testing::internal::CaptureStdout();
    TestSupport::RunFuzzCases(0x5eed64, 2000, [](TestSupport::FuzzCase& fuzz) {
        const std::string text = Mutate(fuzz.rng, kSeeds[fuzz.rng() % std::size(kSeeds)]);
        fuzz.KeepText(text);
        for (const bool keyboard : {false, true}) {
            PadBindingTable table = keyboard ? BuiltInKeyboardTable() : BuiltInGamepadTable();
            const s32 remapped = ApplyPadMap(table, text, keyboard);
            ASSERT_GE(remapped, 0);
            ASSERT_LE(table.count, PadBindingTable::kCapacity);
            const std::string stored = FormatPadMap(
                table, keyboard ? BuiltInKeyboardTable() : BuiltInGamepadTable(), keyboard);
            ApplyPadMap(table, stored, keyboard);
            ASSERT_LE(table.count, PadBindingTable::kCapacity);
        }
        const PadFileValues values = ParsePadFile(text);
        for (const s32 stick : values.sticks) {
            ASSERT_GE(stick, -1);
            ASSERT_LE(stick, 255);
        }
        ASSERT_TRUE(std::isfinite(values.mouse_x) && std::isfinite(values.mouse_y));
        for (const PadSample& sample : ParsePadSamples(text)) {
            const std::string line = FormatPadSample(sample);
            ASSERT_EQ(ParsePadSamples(line).front(), sample);
        }
    });
    testing::internal::GetCapturedStdout();
}

} // namespace
