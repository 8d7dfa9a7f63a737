/*
 * Moves values in and out of a byte vector through a single 32-bit offset that writing and reading
 * share. The string and flag helpers are built on Write and Read, so bounds checks and the sticky
 * failure mark live in the archive itself. The readers fill a local first and assign the caller's
 * variable only on success.
 */
#include "common/serdes.h"

#include <limits>

#include "common/assert.h"

namespace Serialization {

Archive::Archive(std::vector<u8> data) : data_(std::move(data)) {
    // The offset is 32 bits wide: a larger blob cannot be a record.
    if (data_.size() > std::numeric_limits<u32>::max()) {
        data_.clear();
        Fail();
    }
}

void Archive::Write(const void* source, std::size_t length) {
    // Records are built from the program's own data and stay far below the 32-bit offset.
    ASSERT(length <= std::numeric_limits<u32>::max() - offset_);
    // The check above subtracts from the limit so that it cannot wrap, and it guarantees that end
    // fits the 32-bit offset.
    const std::size_t end = offset_ + length;
    if (end > data_.size()) {
        data_.resize(end);
    }
    if (length != 0) {
        std::memcpy(data_.data() + offset_, source, length);
    }
    offset_ = static_cast<u32>(end);
}

bool Archive::Read(void* destination, std::size_t length) {
    // Remaining() is compared with the full-width length, so the narrowing cast below loses
    // nothing.
    if (failed_ || length > Remaining()) {
        Fail();
        return false;
    }
    if (length != 0) {
        std::memcpy(destination, data_.data() + offset_, length);
    }
    offset_ += static_cast<u32>(length);
    return true;
}

bool Archive::Advance(std::size_t length) {
    if (failed_ || length > Remaining()) {
        Fail();
        return false;
    }
    offset_ += static_cast<u32>(length);
    return true;
}

std::vector<u8> Archive::TakeData() {
    offset_ = 0;
    failed_ = false;
    return std::move(data_);
}

void Archive::Fail() {
    failed_ = true;
}

void WriteString(Archive& ar, std::string_view text) {
    WriteValue<u64>(ar, text.size());
    ar.Write(text.data(), text.size());
}

bool ReadString(Archive& ar, std::string& text) {
    u64 count = 0;
    if (!ReadValue(ar, count)) {
        return false;
    }
    // Checked before the string is built, so a damaged count cannot ask for a huge allocation.
    if (count > ar.Remaining()) {
        ar.Fail();
        return false;
    }
    std::string read(count, '\0');
    if (!ar.Read(read.data(), count)) {
        return false;
    }
    text = std::move(read);
    return true;
}

void WriteFlags(Archive& ar, const std::bitset<128>& flags) {
    std::string text(128, '0');
    for (std::size_t i = 0; i < 128; ++i) {
        if (flags[i]) {
            text[127 - i] = '1';
        }
    }
    WriteString(ar, text);
}

bool ReadFlags(Archive& ar, std::bitset<128>& flags) {
    std::string text;
    if (!ReadString(ar, text)) {
        return false;
    }
    // A shorter text fills the low flags: "100" gives n = 3, so its '1' at k = 0 sets flag 2 and
    // the rest stay clear.
    const std::size_t n = std::min<std::size_t>(text.size(), 128);
    std::bitset<128> read;
    for (std::size_t k = 0; k < n; ++k) {
        switch (text[k]) {
        case '0':
            break;
        case '1':
            read.set(n - 1 - k);
            break;
        default:
            ar.Fail();
            return false;
        }
    }
    flags = read;
    return true;
}

} // namespace Serialization
