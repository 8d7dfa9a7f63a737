#pragma once

// A small icon file as the game's decompressor delivers it: 256 header bytes ("FMBS", the record
// count at 108, the name at 128, the table offset at 248), then the table of 48-byte records.
// Record i's display fields (bytes 0-15 and 40-43) all hold the byte DisplayByte(i).

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"

namespace IconFile {

inline u8 DisplayByte(std::size_t record) {
    return static_cast<u8>(0x10 + record);
}

struct Layout {
    std::vector<std::string> names;
    u64 table_offset = 256 + 32; ///< some bytes of other data before the table
    std::string file_name = "Hud_Glyphs.qsb";
    s64 record_count = -1; ///< -1: the number of names
};

/// The whole file, header first.
inline std::vector<u8> Build(const Layout& layout) {
    const u64 table = layout.table_offset;
    std::vector<u8> file(table + layout.names.size() * 48, 0xEE);
    std::memset(file.data(), 0, 256);
    std::memcpy(file.data(), "FMBS", 4);
    const u16 count = static_cast<u16>(
        layout.record_count >= 0 ? layout.record_count : static_cast<s64>(layout.names.size()));
    std::memcpy(file.data() + 108, &count, 2);
    std::memcpy(file.data() + 128, layout.file_name.c_str(), layout.file_name.size() + 1);
    std::memcpy(file.data() + 248, &table, 8);
    for (std::size_t i = 0; i < layout.names.size(); ++i) {
        u8* const record = file.data() + table + 48 * i;
        std::memset(record, DisplayByte(i), 48);
        std::memset(record + 16, 0, 24);
        std::memcpy(record + 16, layout.names[i].data(),
                    std::min<std::size_t>(24, layout.names[i].size()));
        std::memset(record + 44, 0x77, 4);
    }
    return file;
}

/// The display byte a record of a decoded table now shows (its first byte; the test checks that
/// all display bytes agree).
inline u8 Shown(const u8* table, std::size_t record) {
    const u8* const bytes = table + 48 * record;
    for (std::size_t i = 0; i < 16; ++i) {
        if (bytes[i] != bytes[0]) {
            return 0;
        }
    }
    for (std::size_t i = 40; i < 44; ++i) {
        if (bytes[i] != bytes[0]) {
            return 0;
        }
    }
    return bytes[0];
}

/// Groups BUTTON_A (records 0-3), BUTTON_B (4-7) and CROSS with its _PS4 second record (8-11).
inline Layout ThreeGroups() {
    return Layout{.names = {"BUTTON_A", "BUTTON_A_1", "BUTTON_A_2", "BUTTON_A_3", "BUTTON_B",
                            "BUTTON_B_1", "BUTTON_B_2", "BUTTON_B_3", "CROSS", "CROSS_PS4",
                            "CROSS_2", "CROSS_3"}};
}

} // namespace IconFile
