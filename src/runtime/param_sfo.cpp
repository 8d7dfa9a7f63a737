/*
 * Finds one value in a small key/value file by reading it into a heap buffer and scanning its
 * entry table from the front. Each 16-byte entry gives offsets into a key table and a data table.
 * An entry pointing outside the bytes read is skipped, while an entry table that runs past them
 * ends the search.
 */
#include "runtime/param_sfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Runtime {

namespace {

constexpr std::size_t MaxFileBytes = 65536;
constexpr std::size_t HeaderBytes = 20;
constexpr std::size_t EntryBytes = 16;
constexpr u32 Magic = 0x46535000; // "\0PSF"
constexpr u16 IntegerFormat = 0x0404;

// Fields may sit at any alignment, hence memcpy. Bytes are taken in host order: 00 50 53 46 gives
// 0x46535000 on a little-endian machine.
u16 ReadU16(const u8* bytes) {
    u16 value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

u32 ReadU32(const u8* bytes) {
    u32 value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// True when the NUL-terminated key stored at `offset` equals `key`; never reads at or past `size`.
bool KeyMatches(const u8* data, u64 size, u64 offset, const char* key) {
    // In 100 bytes, a 5-letter key fits at offset 94 at the latest, with its NUL in byte 99.
    const std::size_t length = std::strlen(key);
    // The stored key needs its terminating NUL inside the data as well.
    if (offset + length >= size) {
        return false;
    }
    return std::memcmp(data + offset, key, length) == 0 && data[offset + length] == 0;
}

} // namespace

int ReadParamSfoValue(const char* path, const char* key, char* text, std::size_t text_size,
                      u32* integer) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return 0;
    }
    const auto data = std::make_unique<u8[]>(MaxFileBytes);
    const u64 size = std::fread(data.get(), 1, MaxFileBytes, file);
    std::fclose(file);

    if (size < HeaderBytes || ReadU32(data.get()) != Magic) {
        return 0;
    }
    const u64 key_table = ReadU32(data.get() + 8);
    const u64 data_table = ReadU32(data.get() + 12);
    const u64 count = ReadU32(data.get() + 16);

    // All sums are taken in 64 bits from 32-bit fields, so none of them can wrap.
    for (u64 i = 0; i < count; ++i) {
        // Entry 0 needs 36 bytes, entry 1 needs 52. This also bounds the loop when the count field
        // is huge.
        if (HeaderBytes + EntryBytes * (i + 1) > size) {
            return 0;
        }
        const u8* entry = data.get() + HeaderBytes + EntryBytes * i;
        const u64 key_offset = key_table + ReadU16(entry);
        const u16 format = ReadU16(entry + 2);
        const u64 length = ReadU32(entry + 4);
        const u64 value_offset = data_table + ReadU32(entry + 12);
        if (key_offset >= size || value_offset + length > size) {
            continue;
        }
        if (!KeyMatches(data.get(), size, key_offset, key)) {
            continue;
        }
        const u8* value = data.get() + value_offset;
        // An integer entry shorter than 4 bytes, or one asked for without `integer`, falls through
        // to the text path.
        if (format == IntegerFormat && length > 3 && integer != nullptr) {
            *integer = ReadU32(value);
            return 1;
        }
        // With neither output given, the call just tests whether the key exists.
        if (text == nullptr) {
            return 1;
        }
        if (text_size != 0) {
            const u64 copied = std::min<u64>(length, text_size - 1);
            std::memcpy(text, value, copied);
            text[copied] = '\0';
        }
        return 1;
    }
    return 0;
}

} // namespace Runtime
