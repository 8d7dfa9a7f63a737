/*
 * Adds eleven rows to the game's options screen and keeps them in step with the runtime settings.
 * AddOptionsRows first checks code bytes, table references and ranges, then fills the data page,
 * redirects the game's references to it and emits short code pieces that lead the new slots there.
 * At run time OptionsFillHook loads the settings into the PC value slots before the game's own
 * fill, TextLookupHook supplies the texts, and OptionsApplyHook compares the widgets with those
 * slots and stores the differences. The data page ties these together, so it must be filled and
 * published before a hook runs.
 */
#include "runtime/patches/options_rows.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/mman.h>

#include "common/ui_state.h"
#include "runtime/patches/game_patching.h"
#include "runtime/patches/text_fit.h"

namespace Runtime::Patches {

// A row's index is its identity: RowValue and StoreRowValue switch on it, and its slot and text
// ids are computed from it, so inserting or reordering rows means changing both switches. The
// position of a text in values is the number exchanged with the setting; "Borderless" is display
// mode 1.
const std::array<OptionsRow, OptionsRowCount> OptionsRows{{
    {"PC", nullptr, RowHeader, 0, {}, 0.0f, 0.0f, 0.0f, 0.0f, nullptr},
    {"Display Mode",
     "Plays in a window, a borderless window or exclusive fullscreen.",
     RowList,
     3,
     {"Windowed", "Borderless", "Fullscreen"},
     0.0f,
     0.0f,
     0.0f,
     0.0f,
     nullptr},
    {"VSync",
     "Waits for the monitor: no tearing, slightly more input delay.",
     RowToggle,
     0,
     {},
     1.0f,
     0.0f,
     0.0f,
     0.0f,
     nullptr},
    {"Render Resolution",
     "The size the game is drawn at: lower is faster, higher is sharper.\nAbove 1080p it "
     "supersamples: drawn larger and averaged down, for smooth edges.\nTakes effect the next "
     "time the game starts.",
     RowList,
     5,
     {"1080p (native)", "720p", "900p", "1800p (supersampling)", "4K (supersampling)"},
     0.0f,
     0.0f,
     0.0f,
     0.0f,
     nullptr},
    {"Aspect Ratio",
     "Experimental. Wider than 16:9 shows more of the scene at the sides, for an ultrawide "
     "monitor; menus stay 16:9 in the middle.\nTakes effect the next time the game starts.",
     RowList,
     3,
     {"16:9", "21:9 (ultrawide)", "32:9 (super ultrawide)"},
     0.0f,
     0.0f,
     0.0f,
     0.0f,
     nullptr},
    {"FSR 1 Upscaling",
     "Upscales a render resolution smaller than the window with AMD FSR 1.",
     RowToggle,
     0,
     {},
     0.0f,
     0.0f,
     0.0f,
     0.0f,
     nullptr},
    {"Sharpening", "Sharpens the final image.", RowToggle, 0, {}, 1.0f, 0.0f, 0.0f, 0.0f, nullptr},
    {"Sharpening Strength",
     "How strong the sharpening is.\n(Range: 0% to 100%)",
     RowSlider,
     0,
     {},
     75.0f,
     0.0f,
     100.0f,
     1.0f,
     "%.0f%%"},
    {"Button Icons",
     "The button icons in prompts.\nAuto follows the controller in use.",
     RowList,
     4,
     {"Auto", "PlayStation", "Xbox", "Nintendo"},
     0.0f,
     0.0f,
     0.0f,
     0.0f,
     nullptr},
    {"Stick Dead Zone",
     "How far a stick moves before the game sees it.\nRaise it if the cursor or camera drifts by "
     "itself.\n(Range: 0% to 40%)",
     RowSlider,
     0,
     {},
     15.0f,
     0.0f,
     40.0f,
     1.0f,
     "%.0f%%"},
    {"Performance Overlay",
     "Shows the frame rate and other measurements in a corner.\nMore settings: Insert or R3+L2.",
     RowToggle,
     0,
     {},
     0.0f,
     0.0f,
     0.0f,
     0.0f,
     nullptr},
}};

namespace {

// The game's tables and where their copies go.
constexpr u32 RowRecordTable = 0xD7C9F0;
// Holds 21 four-byte slots against 20 in SlotListB, hence the 84 and 80 bytes copied and the
// neighbouring row limits 0x14 and 0x13 in the checks.
constexpr u32 SlotListA = 0xD7C940;
constexpr u32 SlotListB = 0xD7C9A0;
// The 112 bytes copied are 14 pointers. In the data page the PC pointers start 0x88 bytes, or 17
// entries, after the table's base, so slot 21 has entry 17: the slot minus 4.
constexpr u32 SliderTable = 0x14FCDB0;
constexpr u32 ListRecordSlot1 = 0xD7CBA0;
constexpr u32 ListRecordSlot5 = 0xD7CBAC;

constexpr u32 TextLookup = 0x2B590;
constexpr u32 FillFunction = 0x735490;
constexpr u32 ApplyFunction = 0x738F70;

struct ByteCheck {
    u32 offset;
    const char* hex;
};
// Covers the bytes that the edits in AddOptionsRows presuppose; 83C814 at 0x735719, for example,
// includes the two bytes rewritten at 0x73571A. A new edit needs its entry here, because writing
// starts only after the whole list has matched.
constexpr ByteCheck OptionsChecks[] = {
    {0x735719, "83C814"},
    {0x738900, "771E4183FD01"},
    {0x738916, "662E0F1F840000000000"},
    {0x738A31, "0F8709CDFFFF"},
    {0x73896F, "4183FD05B900000000"},
    {0x739901, "771D4183FD01"},
    {0x7398B6, "662E0F1F840000000000"},
    {0x738E88, "B941140000"},
    {0x739F82, "B941140000"},
    {0x738ED1, "41BC0C681D00"},
    {TextLookup, "85F67814488B8728010000"},
    {FillFunction, "554889E54157"},
    {ApplyFunction, "554889E54157"},
    {0x735790, "4983FF13"},
    {0x7357B5, "4983FF14"},
    {0x7357C0, "83FA15"},
    {0x739120, "4183FC13"},
    {0x739135, "4183FC14"},
    {0x7398AA, "4883FB13"},
    {0x7398C6, "4883FB14"},
};

// The row-limit compares: the offset of each immediate.
constexpr u32 RowLimitImmediates[] = {0x735793, 0x7357B8, 0x7357C2, 0x739123,
                                      0x739138, 0x7398AD, 0x7398C9};

// The site is the first byte of the LEA; its 32-bit displacement follows three bytes later.
struct TableLea {
    u32 site;
    u32 table;
};
// A reference missing from this list would keep reading the game's original table, which has no
// entries for the PC slots, while the widened limits already let those slots through.
constexpr TableLea TableLeas[] = {
    {0x7353B9, SlotListA},      {0x7356FF, SlotListA},      {0x738E7D, SlotListA},
    {0x738ECA, SlotListA},      {0x739049, SlotListA},      {0x73913B, SlotListA},
    {0x739265, SlotListA},      {0x739857, SlotListA},      {0x739F77, SlotListA},
    {0x739FDE, SlotListA},      {0x7353B0, SlotListB},      {0x735796, SlotListB},
    {0x738E74, SlotListB},      {0x738ED7, SlotListB},      {0x73903E, SlotListB},
    {0x739126, SlotListB},      {0x7392A5, SlotListB},      {0x73985E, SlotListB},
    {0x739F6C, SlotListB},      {0x739FD2, SlotListB},      {0x7353C4, RowRecordTable},
    {0x7357D2, RowRecordTable}, {0x7392C3, RowRecordTable}, {0x7389D8, SliderTable},
};

u32 CopyOffset(u32 table) {
    switch (table) {
    case RowRecordTable:
        return OptionsPage::RowRecords;
    case SlotListA:
        return OptionsPage::SlotsA;
    case SlotListB:
        return OptionsPage::SlotsB;
    // Of the tables in TableLeas only SliderTable gets here. A further table needs its own case,
    // or its references would be pointed at the slider copy.
    default:
        return OptionsPage::Sliders;
    }
}

// The data page and the trampolines, set once by AddOptionsRows; read by the hooks.
std::atomic<u8*> data_page_cell{nullptr};
// Both trampolines are zero until AddOptionsRows has installed the hooks, and the hooks call
// through them without a test, so installation must be over before the game runs either function.
std::atomic<u64> fill_trampoline{0};
std::atomic<u64> apply_trampoline{0};

// A RIP-relative LEA (REX 48 or 4C, 8D, 7 bytes) at the site that names the table.
bool IsLeaOf(const GuestImage& image, u32 site, u32 table) {
    const u32 at = GameOffset(site);
    const u32 target = GameOffset(table);
    if (at == 0 || target == 0 || !ImageHolds(image, at, 7)) {
        return false;
    }
    const u8* const lea = image.base + at;
    if ((lea[0] != 0x48 && lea[0] != 0x4C) || lea[1] != 0x8D) {
        return false;
    }
    s32 displacement;
    std::memcpy(&displacement, lea + 3, 4);
    // The displacement counts from the end of the 7-byte instruction. If both offsets translate
    // unchanged, the LEA at 0x7353B9 must hold 0xD7C940 - 0x7353C0 = 0x647580. The sum is 64-bit
    // so that it cannot overflow.
    return static_cast<s64>(at) + 7 + displacement == static_cast<s64>(target);
}

// Accepts distances from -0x7BFFFFFF to 0x7BFFFFFE with one unsigned compare, since the addition
// wraps negative ones into range. That is 64 MiB short of the rel32 limit, which leaves room for
// the distance between the image base and the patched site.
bool PageInReach(const GuestImage& image, const u8* page) {
    return static_cast<u64>(page - image.base) + 0x7BFFFFFFULL <= 0xF7FFFFFDULL;
}

// Callers name T explicitly because it fixes how many bytes are written. memcpy avoids any
// alignment or aliasing demand on the page.
template <typename T>
void Put(u8* page, u32 offset, T value) {
    std::memcpy(page + offset, &value, sizeof(value));
}

// Builds the tables so that the PC entries continue the copies without a gap where the game walks
// them by slot: 21 records of 20 bytes end at 0x1A4, where PcRowRecords starts. The sizes copied
// here and the OptionsPage offsets must change together.
void FillDataPage(const GuestImage& image, u8* page) {
    std::memcpy(page + OptionsPage::RowRecords, GameBytesAt(image, RowRecordTable), 420);
    std::memcpy(page + OptionsPage::SlotsA, GameBytesAt(image, SlotListA), 84);
    std::memcpy(page + OptionsPage::SlotsB, GameBytesAt(image, SlotListB), 80);
    std::memcpy(page + OptionsPage::Sliders, GameBytesAt(image, SliderTable), 112);
    // Lists is indexed by slot. Entries 1 and 5 point at the game's own records in the image,
    // which are not copied; entries 21 to 31 are filled by the loop below.
    Put<u64>(page, OptionsPage::Lists + 8 * 1, image.Address(GameOffset(ListRecordSlot1)));
    Put<u64>(page, OptionsPage::Lists + 8 * 5, image.Address(GameOffset(ListRecordSlot5)));
    for (u32 i = 0; i < OptionsRowCount; ++i) {
        const OptionsRow& row = OptionsRows[i];
        const u32 slot = FirstPcSlot + i;
        const u32 record = OptionsPage::PcRowRecords + 20 * i;
        Put<f32>(page, record, row.default_value);
        Put<u32>(page, record + 4, RowLabelId(i));
        // The header has no description; TextLookupHook answers the negative id with null.
        Put<s32>(page, record + 8,
                 row.kind == RowHeader ? -1 : static_cast<s32>(RowDescriptionId(i)));
        Put<u32>(page, record + 12, row.kind);
        Put<u32>(page, record + 16, 0);
        Put<u32>(page, OptionsPage::PcSlotsA + 4 * i, slot);
        Put<u32>(page, OptionsPage::PcSlotsB + 4 * i, slot);
        const u32 slider = OptionsPage::PcSliderRecords + 24 * i;
        Put<u64>(page, OptionsPage::PcSliderPointers + 8 * i, reinterpret_cast<u64>(page + slider));
        Put<u32>(page, slider, slot);
        Put<s32>(page, slider + 4, row.format != nullptr ? static_cast<s32>(RowFormatId(i)) : -1);
        Put<f32>(page, slider + 8, row.step);
        Put<f32>(page, slider + 12, row.minimum);
        Put<f32>(page, slider + 16, row.maximum);
        Put<u32>(page, slider + 20, 0);
        const u32 list = OptionsPage::PcListRecords + 12 * i;
        Put<u64>(page, OptionsPage::PcListPointers + 8 * i, reinterpret_cast<u64>(page + list));
        Put<u32>(page, list, slot);
        Put<u32>(page, list + 4, row.value_count);
        // Only the id of value 0 is stored, as the ids of a row's values are consecutive: row 3
        // starts at 0x1000E0, and its value 2 is 0x1000E2.
        Put<u32>(page, list + 8, RowValueId(i, 0));
    }
}

// Emits the 10-byte mov rax, imm64 and returns the first free byte after it, so that emitters can
// be chained.
u8* EmitMovRax(u8* piece, u64 value) {
    piece[0] = 0x48;
    piece[1] = 0xB8;
    std::memcpy(piece + 2, &value, 8);
    return piece + 10;
}

// E9 at the (translated) offset to the target; the caller has checked reach.
void JumpFromGame(const GuestImage& image, u32 offset, const u8* target) {
    u8* const at = GameBytesAt(image, offset);
    at[0] = 0xE9;
    WriteGameRel32(image, offset + 1, reinterpret_cast<u64>(target));
}

// The settings value a PC row shows.
f32 RowValue(u32 row) {
    Ui::Settings& settings = Ui::GetSettings();
    // Lists and toggles use their index or 0 and 1 as the float. The header falls to the default,
    // and so does a row without a case here.
    switch (row) {
    case 1:
        return static_cast<f32>(settings.display_mode.load());
    case 2:
        return settings.vsync.load() ? 1.0f : 0.0f;
    case 3:
        return static_cast<f32>(settings.render_resolution.load());
    case 4:
        return static_cast<f32>(settings.aspect_ratio.load());
    case 5:
        return settings.fsr1.load() ? 1.0f : 0.0f;
    case 6:
        return settings.rcas.load() ? 1.0f : 0.0f;
    case 7:
        return static_cast<f32>(settings.rcas_strength.load());
    case 8: {
        const std::string icons = Ui::GetUiServices().GetSettingValue("button_icons");
        return icons == "playstation" ? 1.0f
               : icons == "xbox"      ? 2.0f
               : icons == "nintendo"  ? 3.0f
                                      : 0.0f;
    }
    case 9:
        return static_cast<f32>(settings.stick_dead_zone.load());
    case 10:
        return settings.show_fps.load() ? 1.0f : 0.0f;
    default:
        return 0.0f;
    }
}

// A number clamped to [0, maximum] as a float (so no value is out of range for the conversion),
// then rounded half away from zero.
s32 ClampedIndex(f32 value, f32 maximum) {
    const f32 clamped = std::fmin(std::fmax(value, 0.0f), maximum);
    return static_cast<s32>(clamped + 0.5f);
}

// Writes a changed PC row's value to its setting. A NaN changes nothing (false).
bool StoreRowValue(u32 row, f32 value) {
    // Without this test fmax would turn a NaN into 0 and the setting would silently take its first
    // value.
    if (std::isnan(value)) {
        return false;
    }
    Ui::Settings& settings = Ui::GetSettings();
    const OptionsRow& info = OptionsRows[row];
    const bool on = std::fabs(value) >= 0.5f; // the value rounded is not 0
    // Lists are limited by their number of values and sliders by their maximum: 7 on the
    // five-value resolution list becomes 4, and 74.6 on the strength slider becomes 75. For
    // toggles the index is not used.
    const s32 index = info.kind == RowList
                          ? ClampedIndex(value, static_cast<f32>(info.value_count - 1))
                          : ClampedIndex(value, info.maximum);
    switch (row) {
    case 1:
        settings.display_mode.exchange(index);
        break;
    case 2:
        settings.vsync.exchange(on);
        break;
    case 3:
        settings.render_resolution.exchange(index);
        break;
    case 4:
        settings.aspect_ratio.exchange(index);
        break;
    case 5:
        settings.fsr1.exchange(on);
        break;
    case 6:
        settings.rcas.exchange(on);
        break;
    case 7:
        settings.rcas_strength.exchange(index);
        break;
    case 8: {
        // The order must match both the row's values and the numbers RowValue returns; the clamp
        // above keeps the index within 0 to 3.
        static constexpr const char* names[] = {"", "playstation", "xbox", "nintendo"};
        Ui::GetUiServices().SetSettingValue("button_icons", names[index]);
        break;
    }
    case 9:
        settings.stick_dead_zone.exchange(index);
        break;
    case 10:
        settings.show_fps.exchange(on);
        break;
    default:
        return false;
    }
    return true;
}

} // namespace

// Returns false before the first write if anything fails to match, so a refused image is left
// untouched. The edits below rely on these checks and do not test again.
bool AddOptionsRows(const GuestImage& image, u8* code_page, u8* data_page) {
    if (!PageInReach(image, code_page) || !PageInReach(image, data_page)) {
        return false;
    }
    for (const ByteCheck& check : OptionsChecks) {
        if (!MatchGameBytes(image, check.offset, check.hex)) {
            return false;
        }
    }
    for (const TableLea& lea : TableLeas) {
        if (!IsLeaOf(image, lea.site, lea.table)) {
            return false;
        }
    }
    // The tables copied below and the bytes S3 moves must lie in the image too.
    const struct {
        u32 offset;
        u32 length;
    } reads[] = {{RowRecordTable, 420}, {SlotListA, 84}, {SlotListB, 80},
                 {SliderTable, 112},    {0x73897F, 8},   {ListRecordSlot1, 1},
                 {ListRecordSlot5, 1}};
    // The lengths are 21 records of 20 bytes, 21 and 20 slots, 14 pointers and the 8 code bytes
    // moved to the code page. For the two list records one byte is enough, since only their
    // addresses are taken.
    for (const auto& read : reads) {
        const u32 at = GameOffset(read.offset);
        if (at == 0 || !ImageHolds(image, at, read.length)) {
            return false;
        }
    }

    FillDataPage(image, data_page);
    for (const TableLea& lea : TableLeas) {
        WriteGameRel32(image, lea.site + 3,
                       reinterpret_cast<u64>(data_page + CopyOffset(lea.table)));
    }
    // Slot 21 is the PC header, so its bit joins both masks: 0x1441 becomes 0x201441.
    OrGameDword(image, 0x738E89, 1u << 21);
    OrGameDword(image, 0x739F83, 1u << 21);
    // Collects the slots of rows 2, 5, 6 and 10 as bits 23, 26, 27 and 31, giving 0x8C800000. Slot
    // 31 is the last that a 32-bit mask can hold; a twelfth row would shift by 32, which is
    // undefined.
    u32 toggles = 0;
    for (u32 i = 0; i < OptionsRowCount; ++i) {
        toggles |= OptionsRows[i].kind == RowToggle ? 1u << (FirstPcSlot + i) : 0;
    }
    OrGameDword(image, 0x738ED3, toggles);
    // Raising the number alone would not do: 1 | 0x14 is 21, but 1 | 0x1F is still 31. With an
    // addition, 0 and 1 give 31 and 32, eleven more than the former 20 and 21.
    GameBytesAt(image, 0x73571A)[0] = 0xC0; // or eax, 0x14 -> add eax, 0x1F
    GameBytesAt(image, 0x73571A)[1] = 0x1F;
    // Each limit grows by eleven, so 0x13, 0x14 and 0x15 become 0x1E, 0x1F and 0x20. They are
    // single signed bytes and must stay below 0x80.
    for (const u32 immediate : RowLimitImmediates) {
        GameBytesAt(image, immediate)[0] += OptionsRowCount;
    }

    // This base is biased by 21 slots: 0x698 + 4 * 21 is 0x6EC, where PcValues starts. The bytes
    // below that belong to the PC list records, so only slots from 21 up may be accessed through
    // it.
    const u64 values = reinterpret_cast<u64>(data_page + OptionsPage::Values);
    u8* const s0 = code_page;
    u8* piece = EmitJumpToGame(image, EmitMovRax(s0, values), 0x738940);
    u8* const s1 = piece;
    piece = EmitJumpToGame(image, EmitMovRax(s1, values), 0x735756);
    u8* const s2 = piece;
    piece = EmitJumpToGame(image, EmitMovRax(s2, values), 0x739871);
    // Runs the 8 game bytes it copies, then loads rcx with the list pointer for the slot in r13d,
    // and rejoins the game at 0x73899A. The table lookup thus covers the PC slots as well as slots
    // 1 and 5.
    u8* const s3 = piece;
    std::memcpy(piece, GameBytesAt(image, 0x73897F), 8);
    piece += 8;
    static constexpr u8 movsxd_rcx_r13d[] = {0x49, 0x63, 0xCD};
    std::memcpy(piece, movsxd_rcx_r13d, 3);
    piece += 3;
    piece[0] = 0x48; // mov rdx, imm64
    piece[1] = 0xBA;
    const u64 lists = reinterpret_cast<u64>(data_page + OptionsPage::Lists);
    std::memcpy(piece + 2, &lists, 8);
    piece += 10;
    static constexpr u8 load_rcx[] = {0x48, 0x8B, 0x0C, 0xCA}; // mov rcx, [rdx + rcx*8]
    std::memcpy(piece, load_rcx, 4);
    piece = EmitJumpToGame(image, piece + 4, 0x73899A);
    // The game's 5-byte jump reaches only about 2 GiB, which the hook in the host program may
    // exceed, so it lands here and continues through an absolute address in rax.
    u8* const s4 = piece;
    piece = EmitRaxJump(s4, reinterpret_cast<u64>(&TextLookupHook));

    // Shortens the branch at 0x738900 from +0x1E to +0x14, so it ends at 0x738902 + 0x14 =
    // 0x738916. That is a 10-byte padding instruction, with room for the jump to s0 that a short
    // branch could not reach itself.
    GameBytesAt(image, 0x738901)[0] = 0x14;
    JumpFromGame(image, 0x738916, s0);
    // This branch has a 32-bit displacement and can go to the code page directly.
    WriteGameRel32(image, 0x738A33, reinterpret_cast<u64>(s1));
    // 0xB3 is -77 as a signed byte: 0x739903 - 77 is 0x7398B6, the padding that receives the jump
    // to s2.
    GameBytesAt(image, 0x739902)[0] = 0xB3;
    JumpFromGame(image, 0x7398B6, s2);
    JumpFromGame(image, 0x73896F, s3);
    JumpFromGame(image, TextLookup, s4);

    // Published before the two functions are hooked, because the hooks use the page without a null
    // test.
    data_page_cell.store(data_page, std::memory_order_release);
    fill_trampoline.store(HookGameFunction(image, FillFunction,
                                           reinterpret_cast<const void*>(&OptionsFillHook), piece),
                          std::memory_order_release);
    apply_trampoline.store(HookGameFunction(image, ApplyFunction,
                                            reinterpret_cast<const void*>(&OptionsApplyHook),
                                            piece),
                           std::memory_order_release);
    return true;
}

bool InstallOptionsRows(const GuestImage& image) {
    u8* const code_page = TakeHookPage();
    u8* const data_page = TakeHookPage();
    if (!AddOptionsRows(image, code_page, data_page)) {
        std::printf("Options: the game differs from v01.04 here; PC settings only in the Insert "
                    "menu\n");
        return false;
    }
    // Only the code page is sealed. The data page stays writable, since both screen hooks update
    // PcValues in it.
    ProtectHookPage(code_page, PROT_READ | PROT_EXEC);
    std::printf("Options: %u PC rows added to System > Options\n", OptionsRowCount);
    return true;
}

// Takes the place of the game's function entirely; no trampoline leads back, so the game's own
// texts must be looked up here too.
const char* TextLookupHook(const void* text_object, s32 id) {
    if (id < 0) {
        return nullptr;
    }
    const u8* table;
    std::memcpy(&table, static_cast<const u8*>(text_object) + 296, sizeof(table));
    u32 count;
    std::memcpy(&count, table + 20, sizeof(count));
    const u32 text_id = static_cast<u32>(id);
    // The game's table is asked first, so an id it covers is never taken for a PC text.
    if (text_id < count) {
        const char* text;
        std::memcpy(&text, table + 32 + 8 * static_cast<u64>(text_id), sizeof(text));
        return count <= 399'999 ? text : FitTextToTwoLines(table, text_id, text);
    }
    if (text_id <= 0xFFFFF) {
        return nullptr;
    }
    // 0x100000 is a multiple of 64, so the remainder needs no subtraction. Id 0x1000E2 is 226 past
    // the base: row 3, part 34, hence value 2, "900p". Part 0 is the label, 1 to 30 the
    // description, 31 the format.
    const u32 row = (text_id - 0x100000) / 64;
    const u32 part = text_id % 64;
    if (row >= OptionsRowCount) {
        return nullptr;
    }
    const OptionsRow& info = OptionsRows[row];
    if (part == 0) {
        return info.label;
    }
    if (part == 31) {
        return info.format;
    }
    if (part < 31) {
        return info.description;
    }
    return part - 32 < info.value_count ? info.values[part - 32] : nullptr;
}

// The slots are refreshed before the original runs, so the screen shows settings changed
// elsewhere, and OptionsApplyHook later compares against the same numbers.
void OptionsFillHook(void* screen) {
    u8* const page = data_page_cell.load(std::memory_order_acquire);
    for (u32 i = 0; i < OptionsRowCount; ++i) {
        Put<f32>(page, OptionsPage::PcValues + 4 * i, RowValue(i));
    }
    reinterpret_cast<void (*)(void*)>(fill_trampoline.load(std::memory_order_acquire))(screen);
}

void OptionsApplyHook(void* menu) {
    reinterpret_cast<void (*)(void*)>(apply_trampoline.load(std::memory_order_acquire))(menu);
    const u8* const object = static_cast<const u8*>(menu);
    u64 begin;
    u64 end;
    u64 values_address;
    s32 row_count;
    std::memcpy(&begin, object + 0x6298, 8);
    std::memcpy(&end, object + 0x62A0, 8);
    std::memcpy(&values_address, object + 0x62B8, 8);
    std::memcpy(&row_count, object + 0x62D8, 4);
    // Leaves the settings alone unless the widget list exists and holds at least as many 8-byte
    // pointers as the row count claims; the loop below indexes it by that count.
    if (begin == 0 || values_address == 0 || row_count < static_cast<s32>(OptionsRowCount) ||
        end < begin || (end - begin) / 8 < static_cast<u64>(row_count)) {
        return;
    }
    u8* const page = data_page_cell.load(std::memory_order_acquire);
    f32* const row_values = reinterpret_cast<f32*>(values_address);
    // The PC rows are the last eleven, wherever the game's own rows end: with 31 rows the header
    // is row 20, with 32 it is row 21. The loop starts at 1 to skip that header.
    const u32 first = static_cast<u32>(row_count) - OptionsRowCount;
    for (u32 i = 1; i < OptionsRowCount; ++i) {
        void* widget;
        std::memcpy(&widget, reinterpret_cast<const u8*>(begin) + 8 * static_cast<u64>(first + i),
                    8);
        const u8* functions;
        std::memcpy(&functions, widget, 8);
        f32 (*value_of)(void*);
        // Entry 29 of the widget's function table (232 / 8) returns its current value.
        std::memcpy(&value_of, functions + 232, 8);
        const f32 value = value_of(widget);
        f32 slot;
        std::memcpy(&slot, page + OptionsPage::PcValues + 4 * i, 4);
        // Remembering the raw value makes each change store and save once, not on every call. A
        // NaN always differs, but StoreRowValue refuses it and nothing is saved.
        if (value != slot) {
            Put<f32>(page, OptionsPage::PcValues + 4 * i, value);
            if (StoreRowValue(i, value)) {
                Ui::GetUiServices().SaveSettings();
            }
        }
        row_values[first + i] = value;
    }
}

} // namespace Runtime::Patches
