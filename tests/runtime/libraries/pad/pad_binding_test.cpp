// Pad-map text against the binding tables: the accepted forms, the rejected entries and their
// lines, the caps, the maps applied at the first read, and the text the settings store, which
// must read back as the same bindings.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/pad/pad.h"
#include "runtime/libraries/pad/scripted_pad_device.h"
#include "support/fuzz_cases.h"
#include "support/scoped_env.h"

namespace {

using namespace PadTest;
using TestSupport::ScopedEnv;

std::vector<u32> CodesOf(const PadBindingTable& table, u32 bit) {
    std::vector<u32> codes;
    for (u64 i = 0; i < table.count; ++i) {
        if (table.entries[i].bit == bit) {
            codes.push_back(table.entries[i].host_code);
        }
    }
    return codes;
}

bool SameTables(const PadBindingTable& a, const PadBindingTable& b) {
    return a.count == b.count &&
           std::equal(a.entries.begin(), a.entries.begin() + static_cast<std::ptrdiff_t>(a.count),
                      b.entries.begin(), [](const PadBinding& x, const PadBinding& y) {
                          return x.host_code == y.host_code && x.bit == y.bit;
                      });
}

TEST(PadMapTest, EntriesChangeTheTableOrAreReportedAndSkipped) {
    struct Case {
        const char* text;
        bool keyboard;
        s32 remapped;
        u32 bit;
        std::vector<u32> codes; // the button's entries afterwards
        const char* output;
    };
    const Case cases[] = {
        {"cross=space|return", true, 1, kButtonCross, {44, 40}, ""},
        {"  Cross = Space  ", true, 1, kButtonCross, {44}, ""},
        {"\tCROSS=\tspace\n", true, 1, kButtonCross, {44}, ""},
        {"cross=space|nosuchkey",
         true,
         0,
         kButtonCross,
         {44},
         "Runtime: pad map: ignored 'cross=space|nosuchkey'\n"},
        {"foo=space", true, 0, kButtonCross, {44}, "Runtime: pad map: ignored 'foo=space'\n"},
        {"cross=", true, 0, kButtonCross, {44}, "Runtime: pad map: ignored 'cross='\n"},
        {"cross space",
         true,
         0,
         kButtonCross,
         {44},
         "Runtime: pad map: ignored 'cross space' (expected button=name)\n"},
        {",, ,cross=q", true, 1, kButtonCross, {20}, ""},
        {"l2=none", true, 1, kButtonL2, {}, ""},
        {"l2=NONE,r2=none", true, 2, kButtonR2, {}, ""},
        {"cross=a|b|c|d|e|f|g|h|i", true, 1, kButtonCross, {4, 5, 6, 7, 8, 9, 10, 11}, ""},
        {"cross=a|b|c|d|e|f|g|h|nosuchkey",
         true,
         0,
         kButtonCross,
         {44},
         "Runtime: pad map: ignored 'cross=a|b|c|d|e|f|g|h|nosuchkey'\n"},
        {"cross=Left Shift|keypad 5", true, 1, kButtonCross, {225, 93}, ""},
        {"cross=East|TOUCHPAD", false, 1, kButtonCross, {1, 20}, ""},
        {"l2=leftshoulder", false, 1, kButtonL2, {9}, ""},
        {"cross=a", false, 0, kButtonCross, {0}, "Runtime: pad map: ignored 'cross=a'\n"},
        {"cross=misc1|paddle4", false, 1, kButtonCross, {15, 19}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PadBindingTable table = c.keyboard ? BuiltInKeyboardTable() : BuiltInGamepadTable();
        testing::internal::CaptureStdout();
        EXPECT_EQ(ApplyPadMap(table, c.text, c.keyboard), c.remapped);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(CodesOf(table, c.bit), c.codes);
    }
}

TEST(PadMapTest, ARejectedEntryLeavesTheWholeTableAsItWas) {
    PadBindingTable table = BuiltInKeyboardTable();
    testing::internal::CaptureStdout();
    ApplyPadMap(table, "cross=space|nosuchkey,foo=space,circle", true);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(SameTables(table, BuiltInKeyboardTable()));
}

TEST(PadMapTest, AFullTableDropsTheNamesThatDoNotFit) {
    PadBindingTable table = BuiltInKeyboardTable(); // 15 entries
    const char* text = "up=a|b|c|d|e|f|g|h,down=a|b|c|d|e|f|g|h,left=a|b|c|d|e|f|g|h,"
                       "right=a|b|c|d|e|f|g|h,touchpad=a|b|c|d|e|f|g|h";
    // Up to right replace 4 entries with 32: 43; touchpad adds 5 of its 8 names.
    EXPECT_EQ(ApplyPadMap(table, text, true), 5);
    EXPECT_EQ(table.count, PadBindingTable::kCapacity);
    EXPECT_EQ(CodesOf(table, kButtonTouchpad), (std::vector<u32>{4, 5, 6, 7, 8}));
    EXPECT_FALSE(table.Append(1, kButtonCross));
}

TEST(PadMapTest, TheFirstReadAppliesSettingsThenTheEnvironment) {
    MapSettings settings;
    settings.values["key_map"] = "l2=none";
    settings.values["pad_map"] = "cross=east";
    ScopedEnv pad_map{"ZQ_PAD_MAP", "circle=south,bogus"};
    ScopedEnv key_map{"ZQ_KEY_MAP", nullptr};
    ScriptedPadDevice device;
    PadService pad{device};
    testing::internal::CaptureStdout();
    const auto [gamepad, keyboard] = pad.CurrentTables();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad map: ignored 'bogus' (expected button=name)\n"
              "Runtime: pad map: 2 gamepad and 1 keyboard buttons remapped\n");
    EXPECT_EQ(CodesOf(gamepad, kButtonCross), std::vector<u32>{1});
    EXPECT_EQ(CodesOf(gamepad, kButtonCircle), std::vector<u32>{0});
    EXPECT_TRUE(CodesOf(keyboard, kButtonL2).empty());
    EXPECT_EQ(keyboard.count, 14u);
    const auto [pristine_gamepad, pristine_keyboard] = pad.PristineTables();
    EXPECT_TRUE(SameTables(pristine_gamepad, BuiltInGamepadTable()));
    EXPECT_TRUE(SameTables(pristine_keyboard, BuiltInKeyboardTable()));
}

// Scancodes whose SDL name reads back as the same scancode and may appear in map text, the way
// the remap capture admits them.
std::vector<u32> NamedScancodes() {
    std::vector<u32> codes;
    for (u32 code = 1; code < 512; ++code) {
        const std::string name = ScancodeName(code);
        if (!name.empty() && name.find_first_of(",|=") == std::string::npos &&
            name.front() != ' ' && ScancodeFromName(name) == code) {
            codes.push_back(code);
        }
    }
    return codes;
}

TEST(PadMapTest, StoredBindingTextReadsBackAsTheSameBindings) {
    const std::vector<u32> scancodes = NamedScancodes();
    ASSERT_GT(scancodes.size(), 200u);
    TestSupport::RunFuzzCases(0x9ad5e77, 300, [&](TestSupport::FuzzCase& fuzz) {
        const bool keyboard = fuzz.index % 2 == 0;
        PadBindingTable table = keyboard ? BuiltInKeyboardTable() : BuiltInGamepadTable();
        // Edits as the menu and the maps make them: one code per remap, up to eight per map.
        const u32 edits = std::uniform_int_distribution<u32>{0, 40}(fuzz.rng);
        for (u32 e = 0; e < edits; ++e) {
            const u32 bit = kConsoleButtons[fuzz.rng() % kConsoleButtons.size()].bit;
            table.RemoveButton(bit);
            const u32 codes = std::uniform_int_distribution<u32>{0, 8}(fuzz.rng);
            for (u32 c = 0; c < codes; ++c) {
                table.Append(keyboard ? scancodes[fuzz.rng() % scancodes.size()]
                                      : static_cast<u32>(fuzz.rng() % 21),
                             bit);
            }
        }
        const std::string text = FormatPadMap(table, keyboard);
        fuzz.KeepText(text);
        PadBindingTable read_back = keyboard ? BuiltInKeyboardTable() : BuiltInGamepadTable();
        ApplyPadMap(read_back, text, keyboard);
        for (const ConsoleButton& button : kConsoleButtons) {
            ASSERT_EQ(CodesOf(read_back, button.bit), CodesOf(table, button.bit))
                << button.name << " in " << text;
        }
    });
}

TEST(PadMapTest, BindingSettingsListEveryButton) {
    MapSettings settings;
    ScopedEnv pad_map{"ZQ_PAD_MAP", nullptr};
    ScopedEnv key_map{"ZQ_KEY_MAP", "cross=space|return"};
    ScriptedPadDevice device;
    PadService pad{device};
    testing::internal::CaptureStdout();
    const auto [gamepad, keyboard] = pad.BindingSettings();
    testing::internal::GetCapturedStdout();
    // Buttons that grow come last, so that reading the text back never fills the table early.
    EXPECT_EQ(keyboard, "circle=Left Shift,square=E,triangle=Q,l1=1,r1=3,l2=R,r2=F,l3=Z,r3=C,"
                        "options=Return,touchpad=none,up=I,down=K,left=J,right=L,"
                        "cross=Space|Return");
    EXPECT_EQ(gamepad, "cross=south,circle=east,square=west,triangle=north,l1=leftshoulder,"
                       "r1=rightshoulder,l2=none,r2=none,l3=leftstick,r3=rightstick,"
                       "options=start,touchpad=back|touchpad,up=dpup,down=dpdown,left=dpleft,"
                       "right=dpright");
}

} // namespace
