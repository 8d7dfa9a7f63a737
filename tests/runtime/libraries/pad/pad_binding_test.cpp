// Pad-map text against the binding tables: the accepted forms, the rejected entries and their
// lines, the caps, the maps applied at the first read, and the text the settings store, which
// must read back as the same bindings.

#include <algorithm>
#include <array>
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

// Keeps the table's order and any repeated codes. Tests that compare the result directly therefore
// check the order as well, and those that do not care sort it first.
std::vector<u32> CodesOf(const PadBindingTable& table, u32 bit) {
    std::vector<u32> codes;
    for (u64 i = 0; i < table.count; ++i) {
        if (table.entries[i].bit == bit) {
            codes.push_back(table.entries[i].host_code);
        }
    }
    return codes;
}

// The counts are compared first, since the second table is read only as far as the first one's
// count. Order matters, and whatever lies beyond the count is ignored.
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
    // An entry counts as a whole or not at all: one unknown name rejects it and the button keeps
    // its built-in code. Only the first eight names are used, yet later ones are still checked, so
    // a ninth name "i" is dropped quietly while a ninth "nosuchkey" rejects the entry. Case and
    // surrounding blanks do not matter, empty entries are passed over without a message, and
    // "none" leaves the button without codes. The same name may be valid for one device only, as
    // "a" is for the keyboard.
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
        // Pushes buffered output into the capture before it is read.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(CodesOf(table, c.bit), c.codes);
    }
}

TEST(PadMapTest, ARejectedEntryLeavesTheWholeTableAsItWas) {
    PadBindingTable table = BuiltInKeyboardTable();
    testing::internal::CaptureStdout();
    // Three ways to fail: an unknown key after a valid one, an unknown button and an entry without
    // "=". The valid "space" must not be applied on its own, so names have to be checked before
    // the button's old codes are removed.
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
    // The table holds 48 entries, and 43 + 5 = 48. A button that gets only some of its names still
    // counts as remapped, which is why the call returned 5.
    EXPECT_EQ(table.count, PadBindingTable::kCapacity);
    EXPECT_EQ(CodesOf(table, kButtonTouchpad), (std::vector<u32>{4, 5, 6, 7, 8}));
    EXPECT_FALSE(table.Append(1, kButtonCross));
}

// Both sources take effect together: the stored map sets Cross, the environment then sets Circle,
// and the summary counts two controller buttons. The entry without "=" is reported but does not
// hold back the one before it.
TEST(PadMapTest, TheFirstReadAppliesSettingsThenTheEnvironment) {
    MapSettings settings;
    settings.values["key_map"] = "l2=none";
    settings.values["pad_map"] = "cross=east";
    ScopedEnv pad_map{"ZQ_PAD_MAP", "circle=south,bogus"};
    // The summary expects one remapped key, the cleared L2 from the settings. A key map from the
    // environment would change that count, hence the null.
    ScopedEnv key_map{"ZQ_KEY_MAP", nullptr};
    ScriptedPadDevice device;
    PadService pad{device};
    testing::internal::CaptureStdout();
    // Asking for the tables is what applies the maps, so the capture has to start before this
    // call.
    const auto [gamepad, keyboard] = pad.CurrentTables();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad map: ignored 'bogus' (expected button=name)\n"
              "Runtime: pad map: 2 gamepad and 1 keyboard buttons remapped\n");
    EXPECT_EQ(CodesOf(gamepad, kButtonCross), std::vector<u32>{1});
    EXPECT_EQ(CodesOf(gamepad, kButtonCircle), std::vector<u32>{0});
    EXPECT_TRUE(CodesOf(keyboard, kButtonL2).empty());
    // The built-in keyboard table has 15 entries, and clearing L2 takes away its only one.
    EXPECT_EQ(keyboard.count, 14u);
    // The built-in tables stay available unchanged after the maps are applied; they are the
    // measure for what counts as a changed button.
    const auto [pristine_gamepad, pristine_keyboard] = pad.PristineTables();
    EXPECT_TRUE(SameTables(pristine_gamepad, BuiltInGamepadTable()));
    EXPECT_TRUE(SameTables(pristine_keyboard, BuiltInKeyboardTable()));
}

// Scancodes whose SDL name reads back as the same scancode and may appear in map text, the way
// the remap capture admits them.
std::vector<u32> NamedScancodes() {
    std::vector<u32> codes;
    // Starts at 1, as 0 is what an unknown name gives.
    for (u32 code = 1; code < 512; ++code) {
        const std::string name = ScancodeName(code);
        // A comma, bar or equals sign inside a name would be read as a separator, and a leading
        // blank would be trimmed off. The last condition drops a code whose name belongs to
        // another code first.
        if (!name.empty() && name.find_first_of(",|=") == std::string::npos &&
            name.front() != ' ' && ScancodeFromName(name) == code) {
            codes.push_back(code);
        }
    }
    return codes;
}

// Works on its own copy, so the caller's list keeps its order.
std::vector<u32> Sorted(std::vector<u32> codes) {
    std::sort(codes.begin(), codes.end());
    return codes;
}

// The buttons the text has an entry for.
std::vector<std::string> WrittenButtons(const std::string& text) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start < text.size();) {
        // For the last entry no comma is found and the minimum turns that into the end of the
        // text, which also ends the loop. In "cross=K,l2=none" the entries start at 0 and 8,
        // giving "cross" and "l2".
        const std::size_t comma = std::min(text.find(',', start), text.size());
        names.push_back(text.substr(start, text.find('=', start) - start));
        start = comma + 1;
    }
    return names;
}

TEST(PadMapTest, StoredBindingTextReadsBackAsTheSameBindings) {
    const std::vector<u32> scancodes = NamedScancodes();
    // Guards the random part below: with few usable names the cases would test next to nothing.
    ASSERT_GT(scancodes.size(), 200u);
    TestSupport::RunFuzzCases(0x9ad5e77, 300, [&](TestSupport::FuzzCase& fuzz) {
        const bool keyboard = fuzz.index % 2 == 0;
        const PadBindingTable defaults = keyboard ? BuiltInKeyboardTable() : BuiltInGamepadTable();
        PadBindingTable table = defaults;
        // Edits as the menu and the maps make them: one code per remap, up to eight per map.
        const u32 edits = std::uniform_int_distribution<u32>{0, 40}(fuzz.rng);
        for (u32 e = 0; e < edits; ++e) {
            const u32 bit = kConsoleButtons[fuzz.rng() % kConsoleButtons.size()].bit;
            // Without this the new codes would be added to the old ones. When the count drawn next
            // is 0, the button stays empty and has to be stored as "none".
            table.RemoveButton(bit);
            const u32 codes = std::uniform_int_distribution<u32>{0, 8}(fuzz.rng);
            for (u32 c = 0; c < codes; ++c) {
                // The result is not checked, since many edits can fill the table and a code that
                // does not fit is simply left out. The comparison uses what the table really
                // holds. Controller codes run from 0 to 20.
                table.Append(keyboard ? scancodes[fuzz.rng() % scancodes.size()]
                                      : static_cast<u32>(fuzz.rng() % 21),
                             bit);
            }
        }
        const std::string text = FormatPadMap(table, defaults, keyboard);
        fuzz.KeepText(text);
        ASSERT_LE(text.size(), 1023u);
        const std::vector<std::string> written = WrittenButtons(text);
        // Reading starts from the defaults, as the next start does, because the text names only
        // the buttons that differ from them.
        PadBindingTable read_back = defaults;
        ApplyPadMap(read_back, text, keyboard);
        for (const ConsoleButton& button : kConsoleButtons) {
            const std::vector<u32> codes = CodesOf(table, button.bit);
            const std::vector<u32> back = CodesOf(read_back, button.bit);
            // A written button must come back with its codes in the same order. A changed button
            // may be missing only if the text was nearly full; the 10 in that check covers a
            // comma, the longest button name of eight letters and "=". Otherwise the button has
            // its default codes, possibly in another order, which is not worth an entry.
            if (std::find(written.begin(), written.end(), button.name) != written.end()) {
                ASSERT_EQ(back, codes) << button.name << " in " << text;
            } else if (Sorted(codes) != Sorted(CodesOf(defaults, button.bit))) {
                // Left out only when its entry, of at most 255 bytes of names, did not fit.
                ASSERT_GT(text.size() + 10 + 255, 1023u) << button.name << " in " << text;
                ASSERT_EQ(back, CodesOf(defaults, button.bit)) << button.name << " in " << text;
            } else {
                ASSERT_EQ(Sorted(back), Sorted(codes)) << button.name << " in " << text;
            }
        }
    });
}

// The Controls tab's edits on the pad (captures, clears, resets) after a stored map was applied
// at the start, the texts stored for them, and the bindings the next start makes of those texts.
TEST(PadMapTest, StoredTextsHoldTheChangedButtonsInOrderAndReloadAsTheSameBindings) {
    // Both markers are negative, so they cannot be mistaken for a code. Clear is handed on to
    // SetPadBinding as it is, while Reset is recognised by the loop below and leads to
    // ResetBindings.
    constexpr s32 Clear = -1;
    constexpr s32 Reset = -2;
    struct Edit {
        bool keyboard;
        // An index into kConsoleButtons: 0 is Cross, 6 is L2, 11 the touchpad and 15 Right.
        s32 button;
        s32 code; // Clear removes the button's bindings, Reset puts the built-in table back
    };
    struct Case {
        const char* what;
        const char* key_map_at_start;
        const char* pad_map_at_start;
        std::vector<Edit> edits;
        const char* key_map;
        const char* pad_map;
        // When false, the stored text cannot be read back and the next start must show the
        // built-in tables.
        bool reloads_as_stored;
    };
    // A button is stored when its codes differ from the built-in ones as a set with repeats.
    // "touchpad|back" only reorders the defaults and stores nothing, but "back|back" repeats one
    // code and loses the other, so it is stored. Entries follow the order of the buttons, not of
    // the edits: Right is changed before Cross, yet the text begins with "cross=A".
    const Case cases[] = {
        {"nothing changed", "", "", {}, "", "", true},
        {"one moved key gives one entry", "", "", {{true, 0, 14}}, "cross=K", "", true},
        {"Cross's only key captured again", "circle=K", "", {{true, 0, 44}}, "circle=K", "", true},
        {"a cleared button of two defaults",
         "",
         "",
         {{false, 11, Clear}},
         "",
         "touchpad=none",
         true},
        {"the defaults in another order", "", "touchpad=touchpad|back", {}, "", "", true},
        {"a repeated code", "", "touchpad=back|back", {}, "", "touchpad=back|back", true},
        {"a reset", "cross=K,l2=none", "", {{true, 0, Reset}}, "", "", true},
        {"buttons in table order",
         "l2=q|e",
         "",
         {{true, 15, 14}, {true, 0, 4}},
         "cross=A,l2=Q|E,right=K",
         "",
         true},
        {"a freed and a gained controller button",
         "",
         "",
         {{false, 11, 20}, {false, 6, 4}},
         "",
         "l2=back,touchpad=touchpad",
         true},
        // Read back, the five buttons of eight keys come before the four freed ones: 50 entries
        // on the way to 46.
        {"buttons that gain entries before buttons that give them up",
         "up=none,down=none,left=none,right=none,cross=a|b|c|d|e|f|g|h,circle=a|b|c|d|e|f|g|h,"
         "square=a|b|c|d|e|f|g|h,triangle=a|b|c|d|e|f|g|h,l1=a|b|c|d|e|f|g|h",
         "",
         {},
         "cross=A|B|C|D|E|F|G|H,circle=A|B|C|D|E|F|G|H,square=A|B|C|D|E|F|G|H,"
         "triangle=A|B|C|D|E|F|G|H,l1=A|B|C|D|E|F|G|H,up=none,down=none,left=none,right=none",
         "",
         true},
        // The next start cannot read "?" back and keeps Cross's default.
        {"a code without a name", "", "", {{false, 0, 25}}, "", "cross=?", false},
    };
    ScopedEnv pad_map{"ZQ_PAD_MAP", nullptr};
    ScopedEnv key_map{"ZQ_KEY_MAP", nullptr};
    // Covers the whole loop and is thrown away at the end, as the messages are not what this test
    // checks.
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::pair<PadBindingTable, PadBindingTable> stored_tables;
        std::string stored_key_map;
        std::string stored_pad_map;
        {
            // The settings object is not passed to the pad, so it has to exist before the pad
            // first reads its maps. The inner block ends the first run completely; only the texts
            // and tables copied out of it reach the second.
            MapSettings settings;
            settings.values["key_map"] = c.key_map_at_start;
            settings.values["pad_map"] = c.pad_map_at_start;
            ScriptedPadDevice device;
            PadService pad{device};
            for (const Edit& edit : c.edits) {
                if (edit.code == Reset) {
                    pad.ResetBindings(edit.keyboard);
                } else {
                    pad.SetPadBinding(edit.keyboard, edit.button, edit.code);
                }
            }
            stored_key_map = pad.BindingText(true);
            stored_pad_map = pad.BindingText(false);
            stored_tables = pad.CurrentTables();
        }
        EXPECT_EQ(stored_key_map, c.key_map);
        EXPECT_EQ(stored_pad_map, c.pad_map);

        MapSettings settings;
        settings.values["key_map"] = stored_key_map;
        settings.values["pad_map"] = stored_pad_map;
        ScriptedPadDevice device;
        PadService pad{device};
        // In the case with five buttons of eight keys, adding them one by one would need 15 - 5 +
        // 40 = 50 entries before the four "none" entries bring it down to 46. A table holds 48, so
        // a reader that works strictly in text order would lose two names and fail here.
        const auto [gamepad, keyboard] = pad.CurrentTables();
        const auto& [expected_gamepad, expected_keyboard] =
            c.reloads_as_stored ? stored_tables : pad.PristineTables();
        for (const ConsoleButton& button : kConsoleButtons) {
            // Compared without order, because defaults in another order are not stored and come
            // back in the built-in order.
            EXPECT_EQ(Sorted(CodesOf(keyboard, button.bit)),
                      Sorted(CodesOf(expected_keyboard, button.bit)))
                << button.name;
            EXPECT_EQ(Sorted(CodesOf(gamepad, button.bit)),
                      Sorted(CodesOf(expected_gamepad, button.bit)))
                << button.name;
        }
    }
    testing::internal::GetCapturedStdout();
}

// A value keeps the names that fit in 255 bytes; the text ends before the first entry that would
// take it past 1,023 bytes, and the buttons after it keep their defaults at the next start.
TEST(PadMapTest, StoredTextKeepsToItsLengths) {
    const u32 code = ScancodeFromName("Keypad MemSubtract");
    ASSERT_NE(code, 0u);
    // Repeats one name of 18 characters with bars between: 13 of them take 13 * 18 + 12 = 246
    // bytes, and 14 take 265, which is over the limit of 255 for one value.
    const auto names = [](u32 count) {
        std::string value = "Keypad MemSubtract";
        for (u32 i = 1; i < count; ++i) {
            value += "|Keypad MemSubtract";
        }
        return value;
    };
    struct Case {
        std::array<u32, 4> codes; // of cross, circle, square and triangle: the table's 48 entries
        std::string text;
        // Right is the last button in the order, so its codes show whether the end of the text was
        // reached. Empty means that "right=none" was stored; 15 is the built-in key that returns
        // when the text stopped earlier.
        std::vector<u32> right_at_next_start;
    };
    const std::string cleared = ",l1=none,r1=none,l2=none,r2=none,l3=none,r3=none,options=none";
    const Case cases[] = {
        // Cross's 14th name would take its value to 265 bytes; the text is 1,023 bytes.
        {{14, 13, 13, 8},
         "cross=" + names(13) + ",circle=" + names(13) + ",square=" + names(13) +
             ",triangle=" + names(8) + cleared + ",up=none,down=none,left=none,right=none",
         {}},
        // ",left=none" would take the text to 1,031 bytes.
        {{13, 13, 13, 9},
         "cross=" + names(13) + ",circle=" + names(13) + ",square=" + names(13) +
             ",triangle=" + names(9) + cleared + ",up=none,down=none",
         {15}},
    };
    for (const Case& c : cases) {
        // Starts empty instead of from the defaults, so all buttons after the first four count as
        // cleared and need a "none" entry if they have a default key. The touchpad has none on the
        // keyboard and is therefore absent from the expected texts.
        PadBindingTable table;
        for (std::size_t button = 0; button < c.codes.size(); ++button) {
            for (u32 i = 0; i < c.codes[button]; ++i) {
                // The same code may be added to a button repeatedly. Both cases use up exactly 48
                // entries, so each of these calls must still succeed.
                ASSERT_TRUE(table.Append(code, kConsoleButtons[button].bit));
            }
        }
        const std::string text = FormatPadMap(table, BuiltInKeyboardTable(), true);
        EXPECT_EQ(text, c.text);
        EXPECT_LE(text.size(), 1023u);
        PadBindingTable read_back = BuiltInKeyboardTable();
        ApplyPadMap(read_back, text, true);
        EXPECT_EQ(CodesOf(read_back, kButtonRight), c.right_at_next_start);
    }
}

TEST(PadMapTest, BindingTextListsOnlyTheChangedButtons) {
    // Left empty, so the only map in play is the one from the environment.
    MapSettings settings;
    ScopedEnv pad_map{"ZQ_PAD_MAP", nullptr};
    ScopedEnv key_map{"ZQ_KEY_MAP", "cross=space|return"};
    ScriptedPadDevice device;
    PadService pad{device};
    testing::internal::CaptureStdout();
    // This is the pad's first read, so it has to apply the environment's map before it writes the
    // text. The changes count whichever source they came from, and the names come out in their
    // standard spelling, "Space" for "space".
    EXPECT_EQ(pad.BindingText(true), "cross=Space|Return");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pad.BindingText(false), "");
}

} // namespace
