// The PC options rows and the difficulty unlock on the synthetic game image of both builds: the
// data page and the rewritten game code, the generated pieces as a disassembler reads them, the
// text lookup, fill and apply hooks run through the patched game functions, and the difficulty
// cell.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "game_patches_fixture.h"
#include "runtime/patches/options_rows.h"

namespace {

using GameFixture::Build;
using namespace Runtime::Patches;
using PatchTest::Disassemble;
using PatchTest::WordAt;

// The target of a rel32 field that ends the instruction `tail` bytes after it.
const u8* Rel32Target(const u8* field, std::size_t tail = 0) {
    // The displacement is signed and counts from the end of the instruction, so the target may lie
    // before or after the field. A field at F holding 0x10 with no tail gives F + 0x14. It is
    // copied with memcpy because instruction operands have no alignment.
    s32 displacement;
    std::memcpy(&displacement, field, 4);
    return field + 4 + tail + displacement;
}

// Runs once for each build. SetUp gives the shared settings fixed values, the test calls Patch,
// and the page helpers then follow the displacements Patch wrote into the game code, so neither
// page address is known beforehand.
class OptionsPatches : public PatchTest::PatchedGame {
public:
    // The settings are shared by the whole process and tests change them, so every field the tests
    // depend on is set again here. The fill test expects exactly these values back in its slots.
    void SetUp() override {
        PatchedGame::SetUp();
        Ui::Settings& settings = Ui::GetSettings();
        settings.display_mode = 1;
        settings.vsync = true;
        settings.render_resolution = 3;
        settings.aspect_ratio = 2;
        settings.fsr1 = false;
        settings.rcas = true;
        settings.rcas_strength = 60;
        settings.stick_dead_zone = 20;
        settings.show_fps = true;
        settings.unlock_true_quillmar = false;
        // The button icons are kept by name and not as a number: "xbox" must show up as 2 in slot
        // 8, and choosing 3 there must store "nintendo".
        services_.values["button_icons"] = "xbox";
        Ui::DifficultyUnlockCell().store(nullptr);
    }
    // The cell pointer is shared by the whole process. It is cleared before the base class takes
    // its state down, so no later test starts with a pointer from this one.
    void TearDown() override {
        Ui::DifficultyUnlockCell().store(nullptr);
        PatchedGame::TearDown();
    }
    // The data page, found through the patched reference to the row table.
    const u8* DataPage() const { return Rel32Target(At(0x7353C4) + 3); }
    // S0 (the code page's start), found through the patched jump.
    const u8* CodePage() const { return Rel32Target(At(0x738916) + 1); }
    // T must be trivially copyable. The copy allows reads at addresses with no alignment, such as
    // those inside game code.
    template <typename T>
    T Read(const u8* at) const {
        T value;
        std::memcpy(&value, at, sizeof(value));
        return value;
    }

    // Holds the stored values by key and a running count of saves. The count is never reset here,
    // so tests compare it before and after a call.
    PatchTest::CountingSettings services_;
};

TEST_P(OptionsPatches, DataPageAndGameCode) {
    const std::string out = Patch();
    ASSERT_NE(out.find("Options: 11 PC rows added to System > Options\n"), std::string::npos);
    // The page lies outside the image, so the game's code can only use it through the references
    // checked further down.
    const u8* const page = DataPage();
    EXPECT_FALSE(boot_.image.ContainsAddress(reinterpret_cast<VAddr>(page)));

    // Copies of the game's tables (the fixture fills them with their own offsets).
    const struct {
        u32 page_offset;
        u32 table;
        u32 words;
    } copies[] = {{0x000, 0xD7C9F0, 105},
                  {0x280, 0xD7C940, 21},
                  {0x300, 0xD7C9A0, 20},
                  {0x380, 0x14FCDB0, 28}};
    for (const auto& copy : copies) {
        // Word w of a table holds the table's offset plus w, not plus 4 * w: word 3 of the copy at
        // 0x280 must read 0xD7C943. A copy taken from the wrong place or cut short therefore shows
        // at once.
        for (u32 w = 0; w < copy.words; ++w) {
            ASSERT_EQ(Read<u32>(page + copy.page_offset + 4 * w), copy.table + w)
                << std::hex << copy.table;
        }
    }
    // The PC rows' records, slots, sliders and lists.
    for (u32 i = 0; i < OptionsRowCount; ++i) {
        SCOPED_TRACE(i);
        const OptionsRow& row = OptionsRows[i];
        // The 105 copied words are 21 records of 20 bytes and end at 0x1A4, so the PC records
        // follow without a gap and PC row i becomes row 21 + i of the menu.
        const u8* const record = page + 0x1A4 + 20 * i;
        EXPECT_EQ(Read<f32>(record), row.default_value);
        // Each PC row owns 64 text ids from 0x100000 on: the first is its label and the second its
        // description. Row 2 has label 0x100080 and description 0x100081. Row 0 is the header and
        // has -1 for the description.
        EXPECT_EQ(Read<u32>(record + 4), 0x100000 + 64 * i);
        EXPECT_EQ(Read<s32>(record + 8), i == 0 ? -1 : static_cast<s32>(0x100001 + 64 * i));
        EXPECT_EQ(Read<u32>(record + 12), row.kind);
        EXPECT_EQ(Read<u32>(record + 16), 0u);
        // Both index tables are continued right behind their copies: 0x280 + 4 * 21 is 0x2D4 and
        // 0x300 + 4 * 20 is 0x350. The second table is one entry shorter, so row 21 + i sits at
        // entry 20 + i there.
        EXPECT_EQ(Read<u32>(page + 0x2D4 + 4 * i), 21 + i);
        EXPECT_EQ(Read<u32>(page + 0x350 + 4 * i), 21 + i);
        const u8* const slider = page + 0x560 + 24 * i;
        // Counted from the copy at 0x380, this is pointer 17 + i, four below the row number 21 +
        // i.
        EXPECT_EQ(Read<u64>(page + 0x408 + 8 * i), reinterpret_cast<u64>(slider));
        EXPECT_EQ(Read<u32>(slider), 21 + i);
        // Only rows with a format get a text id for it, at 31 past the row's label. For row 7 that
        // is 0x10001F + 0x1C0 = 0x1001DF.
        EXPECT_EQ(Read<s32>(slider + 4), row.format ? static_cast<s32>(0x10001F + 64 * i) : -1);
        EXPECT_EQ(Read<f32>(slider + 8), row.step);
        EXPECT_EQ(Read<f32>(slider + 12), row.minimum);
        EXPECT_EQ(Read<f32>(slider + 16), row.maximum);
        const u8* const list = page + 0x668 + 12 * i;
        // The list pointers form a table that starts at 0x460 and is indexed by the row number:
        // row 21 lies at 0x460 + 8 * 21 = 0x508.
        EXPECT_EQ(Read<u64>(page + 0x508 + 8 * i), reinterpret_cast<u64>(list));
        EXPECT_EQ(Read<u32>(list), 21 + i);
        EXPECT_EQ(Read<u32>(list + 4), row.value_count);
        // This is the id of the first value name, 32 past the label. Value v of the row uses this
        // id plus v.
        EXPECT_EQ(Read<u32>(list + 8), 0x100020 + 64 * i);
    }
    // Entries 1 and 5 of the list pointer table still lead to the game's own lists inside the
    // image.
    EXPECT_EQ(Read<u64>(page + 0x468), reinterpret_cast<u64>(At(0xD7CBA0)));
    EXPECT_EQ(Read<u64>(page + 0x488), reinterpret_cast<u64>(At(0xD7CBAC)));
    EXPECT_EQ(OptionsRows[7].format, std::string("%.0f%%"));
    // The apply test needs this limit: it offers 1e30 to row 9 and expects a dead zone of 40.
    EXPECT_EQ(OptionsRows[9].maximum, 40.0f);

    // The 24 references resolve to the copies.
    const struct {
        u32 site;
        u32 page_offset;
    } leas[] = {{0x7353B9, 0x280}, {0x7356FF, 0x280}, {0x738E7D, 0x280}, {0x738ECA, 0x280},
                {0x739049, 0x280}, {0x73913B, 0x280}, {0x739265, 0x280}, {0x739857, 0x280},
                {0x739F77, 0x280}, {0x739FDE, 0x280}, {0x7353B0, 0x300}, {0x735796, 0x300},
                {0x738E74, 0x300}, {0x738ED7, 0x300}, {0x73903E, 0x300}, {0x739126, 0x300},
                {0x7392A5, 0x300}, {0x73985E, 0x300}, {0x739F6C, 0x300}, {0x739FD2, 0x300},
                {0x7353C4, 0x000}, {0x7357D2, 0x000}, {0x7392C3, 0x000}, {0x7389D8, 0x380}};
    // The displacement starts three bytes into each instruction and ends it, so the target counts
    // from site + 7.
    for (const auto& lea : leas) {
        EXPECT_EQ(Rel32Target(At(lea.site) + 3), page + lea.page_offset) << std::hex << lea.site;
    }
    // Masks, the row counter and the limits.
    EXPECT_EQ(Dword(0x738E89), 0x1441u | 1u << 21);
    // The masks have one bit per row number. Bit 21 is the PC header; 23, 26, 27 and 31 are PC
    // rows 2, 5, 6 and 10, the ones for the on/off settings. With 11 PC rows the last one takes
    // bit 31, the top bit of the 32-bit mask.
    EXPECT_EQ(Dword(0x739F83), 0x1441u | 1u << 21);
    EXPECT_EQ(Dword(0x738ED3), 0x1D680Cu | 1u << 23 | 1u << 26 | 1u << 27 | 1u << 31);
    EXPECT_EQ(At(0x735719)[1], 0xC0);
    EXPECT_EQ(At(0x735719)[2], 0x1F);
    const u32 limits[][2] = {{0x735793, 30}, {0x7357B8, 31}, {0x7357C2, 32}, {0x739123, 30},
                             {0x739138, 31}, {0x7398AD, 30}, {0x7398C9, 31}};
    // The tables now hold 21 + 11 = 32 and 20 + 11 = 31 entries, which makes 32 the row count and
    // 31 and 30 the last indexes. Another PC row would move all of these limits.
    for (const auto& limit : limits) {
        EXPECT_EQ(At(limit[0])[0], limit[1]) << std::hex << limit[0];
    }
    // The jumps into the code page.
    const u8* const s0 = CodePage();
    // These are 8-bit displacements of two-byte jumps that lead to the long jumps nearby. 0x738902
    // + 0x14 is 0x738916, the jump to S0; 0xB3 is -0x4D, and 0x739903 - 0x4D is 0x7398B6, the jump
    // to S0 + 48.
    EXPECT_EQ(At(0x738900)[1], 0x14);
    EXPECT_EQ(At(0x739901)[1], 0xB3);
    // This address is that of the displacement itself, while the other three sites start with a
    // one-byte opcode that has to be skipped.
    EXPECT_EQ(Rel32Target(At(0x738A33)), s0 + 24);
    EXPECT_EQ(Rel32Target(At(0x7398B6) + 1), s0 + 48);
    EXPECT_EQ(Rel32Target(At(0x73896F) + 1), s0 + 72);
    EXPECT_EQ(Rel32Target(At(0x2B590) + 1), s0 + 111);

    // The pieces, as the disassembler reads them (jump targets checked as words).
    const std::string values =
        "movabsq $" + std::to_string(reinterpret_cast<u64>(page + 0x698)) + ", %rax";
    // Each of the first three pieces takes 24 bytes: 10 for the movabsq, 6 for the jump and 8 for
    // the return address. The jump reads the word right behind itself, which is why the address is
    // checked at piece + 16. The base 0x698 is 4 * 21 below the value slots at 0x6EC, so row 21
    // indexes the first slot.
    const u32 returns[] = {0x738940, 0x735756, 0x739871};
    for (int i = 0; i < 3; ++i) {
        const u8* const piece = s0 + 24 * i;
        EXPECT_EQ(Disassemble(piece, 16), (std::vector<std::string>{values, "jmpq *(%rip)"}));
        EXPECT_EQ(WordAt(piece + 16), reinterpret_cast<u64>(At(returns[i])));
    }
    // 31 bytes of code and an 8-byte return address make 39, which puts the next piece at 72 + 39
    // = 111. The row number in r13d picks the entry of the list pointer table at 0x460.
    const u8* const s3 = s0 + 72;
    EXPECT_EQ(Disassemble(s3, 31),
              (std::vector<std::string>{
                  "movq 8(%rsp), %rax", "nopl (%rax)", "movslq %r13d, %rcx",
                  "movabsq $" + std::to_string(reinterpret_cast<u64>(page + 0x460)) + ", %rdx",
                  "movq (%rdx,%rcx,8), %rcx", "jmpq *(%rip)"}));
    EXPECT_EQ(WordAt(s3 + 31), reinterpret_cast<u64>(At(0x73899A)));
    const u8* const s4 = s0 + 111;
    EXPECT_EQ(Disassemble(s4, 12),
              (std::vector<std::string>{
                  "movabsq $" + std::to_string(reinterpret_cast<u64>(&TextLookupHook)) + ", %rax",
                  "jmpq *%rax"}));
    const void* const hooks[] = {reinterpret_cast<const void*>(&OptionsFillHook),
                                 reinterpret_cast<const void*>(&OptionsApplyHook)};
    const u32 functions[] = {GameFixture::OptionsFill, GameFixture::OptionsApply};
    // Each entry is 32 bytes. The first 12 jump to the hook; from byte 12 on come the function's
    // first three instructions, 6 bytes that the 5-byte jump at its start overwrites in part, and
    // a jump to function + 6. Entering at byte 12 thus runs the game's function without the hook.
    for (int i = 0; i < 2; ++i) {
        const u8* const entry = s4 + 12 + 32 * i;
        EXPECT_EQ(
            Disassemble(entry, 24),
            (std::vector<std::string>{
                "movabsq $" + std::to_string(reinterpret_cast<u64>(hooks[i])) + ", %rax",
                "jmpq *%rax", "pushq %rbp", "movq %rsp, %rbp", "pushq %r15", "jmpq *(%rip)"}));
        EXPECT_EQ(WordAt(entry + 24), reinterpret_cast<u64>(At(functions[i]) + 6));
        EXPECT_EQ(Rel32Target(At(functions[i]) + 1), entry);
    }
}

// One damaged run: the refusal line, and not one byte of the options code changed.
TEST_P(OptionsPatches, OneDamagedSiteWritesNothing) {
    // The site list gives the bytes each site holds before patching, and every options site is
    // compared with them after the refusal.
    const std::vector<GameFixture::Site> sites = GameFixture::GameSites(GetParam());
    const std::string out = Patch("options-lea-5");
    EXPECT_NE(out.find("Options: the game differs from v01.04 here; PC settings only in the "
                       "Insert menu\n"),
              std::string::npos);
    EXPECT_EQ(out.find("Options: 11"), std::string::npos);
    EXPECT_EQ(out.find("Exit Game"), std::string::npos);
    for (const GameFixture::Site& site : sites) {
        // The text lookup belongs to the same group of changes although its name lacks the prefix,
        // so it must stay untouched as well.
        if (site.name.starts_with("options-") || site.name == "text-lookup") {
            std::vector<u8> expected = site.bytes;
            if (site.name == "options-lea-5") {
                // The fixture damages a site by flipping every bit of one byte, so that flipped
                // byte is what must still be there.
                expected[site.corrupt_at] ^= 0xFF;
            }
            EXPECT_EQ(GameFixture::PlacedBytes(boot_.image, GetParam(), site), expected)
                << site.name;
        }
    }
}

// Calls the game's own function address, so the patched jump, the code page and the hook all take
// part. Both the game's ids and the PC ids have to come out right.
TEST_P(OptionsPatches, TextLookupThroughThePatchedFunction) {
    Patch();
    const auto lookup =
        reinterpret_cast<const char* (*)(const void*, s32)>(At(GameFixture::OptionsTextLookup));
    // The game's text object: the table pointer at +296; the table's count at +20, its strings
    // from +32.
    const char* strings[] = {"zero", "one", "two"};
    alignas(8) u8 table[32 + sizeof(strings)] = {};
    const u32 count = 3;
    std::memcpy(table + 20, &count, 4);
    std::memcpy(table + 32, strings, sizeof(strings));
    // 304 bytes are just enough for the table pointer at 296.
    alignas(8) u8 object[304] = {};
    const u8* const table_address = table;
    std::memcpy(object + 296, &table_address, 8);

    // Ids below 0x100000 index the game's table, where 3 equals the count and gives nothing. Above
    // that, the distance divided by 64 is the PC row and the rest is the text: 0x100020 + 64 * 3 +
    // 4 is value 4 of row 3, its last name, so + 5 gives null. Row 11 is one past the last row.
    const struct {
        s32 id;
        const char* text;
    } cases[] = {
        {1, "one"},
        {-1, nullptr},
        {3, nullptr},
        {0xFFFFF, nullptr},
        {0x100000, "PC"},
        {0x100001, nullptr}, // the header has no description
        {0x100000 + 64, "Display Mode"},
        {0x100001 + 64, "Plays in a window, a borderless window or exclusive fullscreen."},
        {0x10001E + 64 * 6, "Sharpens the final image."},
        {0x10001F + 64 * 7, "%.0f%%"},
        {0x10001F + 64, nullptr},
        {0x100020 + 64 * 3 + 4, "4K (supersampling)"},
        {0x100020 + 64 * 3 + 5, nullptr},
        {0x100020 + 64 * 8, "Auto"},
        {0x100020 + 64 * 2, nullptr}, // VSync has no value names
        {0x100000 + 64 * 11, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const char* const text = lookup(object, c.id);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.text);
        }
    }
}

// The game's option widgets: the function at byte 232 of a widget's table gives its value.
struct FakeWidget {
    // The table pointer has to come first, because a widget's functions are found through the
    // pointer at its start.
    const void* const* functions;
    f32 value;
};
// Gets the widget as its only argument, so each widget can report a value of its own through the
// one shared table.
f32 FakeWidgetValue(void* widget) {
    return static_cast<FakeWidget*>(widget)->value;
}

TEST_P(OptionsPatches, FillAndApplyThroughThePatchedFunctions) {
    Patch();
    Ui::Settings& settings = Ui::GetSettings();
    u8* const page = const_cast<u8*>(DataPage());
    // The value slots start right behind the lists: 0x668 + 12 * 11 is 0x6EC.
    auto slot = [&](u32 row) { return Read<f32>(page + 0x6EC + 4 * row); };

    // Fill: the value slots take the settings, then the game's function runs.
    alignas(8) u8 screen[64] = {};
    const auto fill = reinterpret_cast<void (*)(void*)>(At(GameFixture::OptionsFill));
    fill(screen);
    EXPECT_EQ(Read<u32>(screen), 1u);
    // In row order: the header as 0, switches as 0 or 1, choices as their index, and the strength
    // and dead zone as plain numbers.
    const f32 filled[] = {0, 1, 1, 3, 2, 0, 1, 60, 2, 20, 1};
    for (u32 i = 0; i < OptionsRowCount; ++i) {
        EXPECT_EQ(slot(i), filled[i]) << i;
    }

    // Apply: the menu has two rows of its own, then the PC rows.
    const void* functions[30] = {};
    // Byte 232 is pointer 29, so the table needs 30 entries. The others stay null, and calling one
    // of them would crash the test.
    functions[232 / 8] = reinterpret_cast<const void*>(&FakeWidgetValue);
    std::vector<FakeWidget> widgets(13, FakeWidget{functions, 0.0f});
    std::vector<FakeWidget*> widget_list;
    for (FakeWidget& widget : widgets) {
        widget_list.push_back(&widget);
    }
    // No row uses -7, so a row value that was never written can be told apart from one that was.
    std::vector<f32> row_values(13, -7.0f);
    // The block reaches past 0x62E0, the highest menu field the test reads.
    std::vector<u8> menu(0x6300, 0);
    const u64 begin = reinterpret_cast<u64>(widget_list.data());
    const u64 end = begin + 8 * widget_list.size();
    const u64 values = reinterpret_cast<u64>(row_values.data());
    const s32 row_count = 13;
    std::memcpy(menu.data() + 0x6298, &begin, 8);
    std::memcpy(menu.data() + 0x62A0, &end, 8);
    std::memcpy(menu.data() + 0x62B8, &values, 8);
    std::memcpy(menu.data() + 0x62D8, &row_count, 4);
    const auto apply = reinterpret_cast<void (*)(void*)>(At(GameFixture::OptionsApply));
    // Refills the slots from the settings and lets every PC widget repeat its slot, so the chosen
    // row is the only one that can differ. Returns the saves made by this one apply call.
    auto apply_with = [&](u32 row, f32 value) {
        fill(screen);
        for (u32 i = 0; i < OptionsRowCount; ++i) {
            widgets[2 + i].value = slot(i);
        }
        widgets[2 + row].value = value;
        const int saves = services_.saves;
        apply(menu.data());
        return services_.saves - saves;
    };

    // Unchanged: nothing saved, the values copied into the menu's row values.
    EXPECT_EQ(apply_with(3, 3.0f), 0);
    EXPECT_EQ(Read<u32>(menu.data() + 0x62E0), 1u); // the game's function ran first
    EXPECT_EQ(row_values[2 + 3], 3.0f);
    EXPECT_EQ(row_values[2 + 7], 60.0f);
    EXPECT_EQ(row_values[0], -7.0f);

    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // The cases run in order on the same settings, so each expected line also carries what earlier
    // ones left: render resolution stays at 1 from the third case on. The first case saves
    // although the setting was already 3, because the widget's 2.5 differs from the slot's 3.
    const struct {
        u32 row;
        f32 value;
        int saves;
        s32 render_resolution;
        s32 display_mode;
        s32 strength;
        s32 dead_zone;
        bool vsync;
        const char* icons;
    } cases[] = {
        {3, 2.5f, 1, 3, 1, 60, 20, true, "xbox"},  // half rounds away from zero: 3
        {3, -0.5f, 1, 0, 1, 60, 20, true, "xbox"}, // -1, clamped to 0
        {3, 1.4f, 1, 1, 1, 60, 20, true, "xbox"},
        {1, 7.0f, 1, 1, 2, 60, 20, true, "xbox"}, // clamped to the last of three
        {7, inf, 1, 1, 2, 100, 20, true, "xbox"},
        {7, -inf, 1, 1, 2, 0, 20, true, "xbox"},
        {9, nan, 0, 1, 2, 0, 20, true, "xbox"}, // no number: nothing changes
        {9, 1e30f, 1, 1, 2, 0, 40, true, "xbox"},
        {2, 0.0f, 1, 1, 2, 0, 40, false, "xbox"},
        {8, 3.0f, 1, 1, 2, 0, 40, false, "nintendo"},
        {8, 0.0f, 1, 1, 2, 0, 40, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " value " << c.value);
        EXPECT_EQ(apply_with(c.row, c.value), c.saves);
        EXPECT_EQ(settings.render_resolution.load(), c.render_resolution);
        EXPECT_EQ(settings.display_mode.load(), c.display_mode);
        EXPECT_EQ(settings.rcas_strength.load(), c.strength);
        EXPECT_EQ(settings.stick_dead_zone.load(), c.dead_zone);
        EXPECT_EQ(settings.vsync.load(), c.vsync);
        EXPECT_EQ(services_.values["button_icons"], c.icons);
        // NaN compares unequal even to itself, so it can't be checked this way. For the others the
        // slot and the row value keep the widget's raw number: after the first case both hold 2.5
        // while the setting is 3.
        if (!std::isnan(c.value)) {
            EXPECT_EQ(slot(c.row), c.value);
            EXPECT_EQ(row_values[2 + c.row], c.value);
        }
    }

    // Fewer rows than the PC rows, or a widget list too short: nothing read.
    const s32 short_count = 10;
    std::memcpy(menu.data() + 0x62D8, &short_count, 4);
    EXPECT_EQ(apply_with(3, 4.0f), 0);
    std::memcpy(menu.data() + 0x62D8, &row_count, 4);
    // The list now ends after 12 widgets while the menu still claims 13 rows.
    const u64 short_end = begin + 8 * 12;
    std::memcpy(menu.data() + 0x62A0, &short_end, 8);
    EXPECT_EQ(apply_with(3, 4.0f), 0);
    EXPECT_EQ(settings.render_resolution.load(), 1);
}

TEST_P(OptionsPatches, DifficultyCellFollowsTheSetting) {
    const std::string out = Patch();
    EXPECT_EQ(out.find("True Quillmar"), std::string::npos); // off: applied silently
    // The eight fixed bytes are followed by the displacement at flags + 8, which ends the third
    // instruction and leads to the cell.
    const u8* const flags = At(0x5ADECF);
    // or al, r15b; and eax, 1; or eax, [cell]
    const u8 expected[] = {0x44, 0x08, 0xF8, 0x83, 0xE0, 0x01, 0x0B, 0x05};
    EXPECT_EQ(std::memcmp(flags, expected, sizeof(expected)), 0);
    const u8* const cell = Rel32Target(flags + 8);
    // The cell is OR-ed into a value of 0 or 1. With 4 that gives 4 or 5, so the game's own bit
    // decides; with 5 it gives 5 either way.
    EXPECT_EQ(Read<u32>(cell), 4u);
    Ui::GetSettings().unlock_true_quillmar = true;
    // The change reaches the running game through the cell alone, without patching again.
    Ui::ApplyDifficultyUnlock();
    EXPECT_EQ(Read<u32>(cell), 5u);
    Ui::GetSettings().unlock_true_quillmar = false;
    Ui::ApplyDifficultyUnlock();
    EXPECT_EQ(Read<u32>(cell), 4u);

    // On at start-up: the line, and the cell at 5.
    Ui::GetSettings().unlock_true_quillmar = true;
    EXPECT_NE(Patch().find("True Quillmar: unlocked at New Game prompt\n"), std::string::npos);
    EXPECT_EQ(Read<u32>(Rel32Target(At(0x5ADECF) + 8)), 5u);

    // A cell out of reach: the fixed change, only with the setting on.
    SetHookPageSource([](u64 size) {
        // With no address hint the system chooses where the page goes, and a 32-bit displacement
        // reaches only about 2 GiB either way.
        return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    });
    EXPECT_NE(Patch().find("True Quillmar: unlocked at New Game prompt (startup patch)\n"),
              std::string::npos);
    // Without a cell the constant in the code is changed: byte 11 is the 8-bit operand of the
    // instruction at byte 9, and 5 takes the place of 4. It is fixed at patch time, so a later
    // change of the setting does not reach it.
    EXPECT_EQ(At(0x5ADECF)[11], 0x05);
    EXPECT_EQ(At(0x5ADECF)[9], 0x83);
    Ui::GetSettings().unlock_true_quillmar = false;
    EXPECT_EQ(Patch().find("True Quillmar"), std::string::npos);
    EXPECT_EQ(At(0x5ADECF)[11], 0x04);

    // A damaged prompt: nothing and no line.
    SetHookPageSource(nullptr);
    // The setting is on here, so the missing line must come from the damaged site.
    Ui::GetSettings().unlock_true_quillmar = true;
    EXPECT_EQ(Patch("difficulty-flags").find("True Quillmar"), std::string::npos);
    EXPECT_EQ(At(0x5ADECF)[11], 0x04);
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, OptionsPatches,
                         testing::Values(Build::Reference, Build::Second),
                         [](const testing::TestParamInfo<Build>& info) {
                             // The returned text becomes part of each test's name, so a failure
                             // tells which build it belongs to.
                             return info.param == Build::Reference ? "reference" : "second";
                         });

} // namespace
