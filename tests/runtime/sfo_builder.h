/*
 * Builds the bytes of a param.sfo in memory from a list of keyed entries. Text and Integer produce
 * an entry's data, and BuildSfo fills the entry table in place while keys and data grow in vectors
 * of their own. The header comes last, when the sizes are known, and both tables are then
 * appended. Numbers are copied in host byte order.
 */
#pragma once

// param.sfo files written byte by byte for tests: header, entry table, key table, data table.

#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"

namespace SfoBuilder {

struct SfoEntry {
    std::string key;
    u16 format;
    std::vector<u8> data;
};

// The closing zero counts towards the entry's size: "AB" gives 3 bytes.
inline std::vector<u8> Text(const std::string& text) {
    std::vector<u8> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

inline std::vector<u8> Integer(u32 value) {
    std::vector<u8> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Overwrites in place; out must already reach past at + 2.
inline void Put16(std::vector<u8>& out, std::size_t at, u16 value) {
    std::memcpy(out.data() + at, &value, 2);
}
inline void Put32(std::vector<u8>& out, std::size_t at, u32 value) {
    std::memcpy(out.data() + at, &value, 4);
}

// Header, entry table, key table, data table, in that order (the usual layout).
inline std::vector<u8> BuildSfo(const std::vector<SfoEntry>& entries) {
    std::vector<u8> keys;
    std::vector<u8> data;
    std::vector<u8> out(20 + 16 * entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t entry = 20 + 16 * i;
        // Taken before the key is appended, so it is the key's offset within the key table: "A"
        // and "BC" get 0 and 2.
        Put16(out, entry, static_cast<u16>(keys.size()));
        Put16(out, entry + 2, entries[i].format);
        Put32(out, entry + 4, static_cast<u32>(entries[i].data.size()));
        Put32(out, entry + 8, static_cast<u32>(entries[i].data.size()));
        Put32(out, entry + 12, static_cast<u32>(data.size()));
        keys.insert(keys.end(), entries[i].key.begin(), entries[i].key.end());
        keys.push_back(0);
        data.insert(data.end(), entries[i].data.begin(), entries[i].data.end());
    }
    Put32(out, 0, 0x46535000);
    Put32(out, 4, 0x101);
    // Must precede the inserts below: out still ends with the entry table, so its size is where
    // the keys begin, 52 for two entries.
    Put32(out, 8, static_cast<u32>(out.size()));
    Put32(out, 12, static_cast<u32>(out.size() + keys.size()));
    Put32(out, 16, static_cast<u32>(entries.size()));
    out.insert(out.end(), keys.begin(), keys.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace SfoBuilder
