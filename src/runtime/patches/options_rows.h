#pragma once

// PC rows in the game's System > Options screen: a category "PC" with ten rows that show the
// runtime's settings and write changes back (saving the settings file at once). The game's option
// tables are copied, with the PC rows appended, into a data page of our own; the game's table
// references are pointed at the copies, its row limits widened, its text lookup answered by
// TextLookupHook, and the functions that fill and read the screen hooked.

#include <array>

#include "common/types.h"
#include "runtime/guest_image.h"

namespace Runtime::Patches {

enum OptionsRowKind : u32 { RowHeader = 0, RowList = 1, RowToggle = 2, RowSlider = 3 };

/// One PC row: its texts, kind and range. A row's slot in the game's tables is 21 + its index.
struct OptionsRow {
    const char* label;
    const char* description; ///< null for the header
    OptionsRowKind kind;
    u32 value_count;
    std::array<const char*, 5> values;
    f32 default_value;
    f32 minimum;
    f32 maximum;
    f32 step;
    const char* format; ///< null when the row has none
};

inline constexpr u32 OptionsRowCount = 11;
inline constexpr u32 FirstPcSlot = 21;

extern const std::array<OptionsRow, OptionsRowCount> OptionsRows;

/// Text ids of the PC rows: label, description, format and value v of row i.
constexpr u32 RowLabelId(u32 row) {
    return 0x100000 + 64 * row;
}
constexpr u32 RowDescriptionId(u32 row) {
    return 0x100001 + 64 * row;
}
constexpr u32 RowFormatId(u32 row) {
    return 0x10001F + 64 * row;
}
constexpr u32 RowValueId(u32 row, u32 value) {
    return 0x100020 + 64 * row + value;
}

/// Byte offsets in the data page.
namespace OptionsPage {
inline constexpr u32 RowRecords = 0x000;
inline constexpr u32 PcRowRecords = 0x1A4;
inline constexpr u32 SlotsA = 0x280;
inline constexpr u32 PcSlotsA = 0x2D4;
inline constexpr u32 SlotsB = 0x300;
inline constexpr u32 PcSlotsB = 0x350;
inline constexpr u32 Sliders = 0x380;
inline constexpr u32 PcSliderPointers = 0x408;
inline constexpr u32 Lists = 0x460;
inline constexpr u32 PcListPointers = 0x508;
inline constexpr u32 PcSliderRecords = 0x560;
inline constexpr u32 PcListRecords = 0x668;
inline constexpr u32 Values = 0x698;
inline constexpr u32 PcValues = 0x6EC;
} // namespace OptionsPage

/// Verifies the game's options code and tables, then writes all of the patch or nothing. Both
/// pages must be fresh read/write pages; the caller protects the code page afterwards.
bool AddOptionsRows(const GuestImage& image, u8* code_page, u8* data_page);

/// Start-up step: takes the pages, adds the rows and prints the outcome; true when they were
/// added (the Exit Game entry follows only then).
bool InstallOptionsRows(const GuestImage& image);

/// Replaces the game's text lookup (text object, id): the game's own strings, fitted to two lines
/// for big tables, and the PC rows' texts for ids from 0x100000; null for anything else.
const char* TextLookupHook(const void* text_object, s32 id);

/// Runs before the game fills the options screen: the PC rows' value slots take the settings.
void OptionsFillHook(void* screen);

/// Runs after the game read the options screen: changed PC rows go to the settings, each change
/// saved at once.
void OptionsApplyHook(void* menu);

} // namespace Runtime::Patches
