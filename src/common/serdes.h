#pragma once

// The byte container of every pipeline-cache record. A writer appends values; a reader takes them
// off the front in the same order. Values are stored as their in-memory images (little-endian, no
// padding between values); strings and lists carry a u64 count, optionals a u64 presence word,
// 128-flag sets a 128-character "0"/"1" string (flag 127 first).
//
// Cache files are untrusted input: every read checks the bytes left before copying or allocating
// and reports failure to the caller, which names the damaged blob in its own message and skips
// the record. A failed read marks the archive failed; later reads fail too, so a reader may check
// once at the end of a record. Nothing is allocated beyond what the remaining bytes can fill.

#include <bitset>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/types.h"

namespace Serialization {

template <typename T>
concept Plain = std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>;

class Archive {
public:
    /// An empty archive to write into.
    Archive() = default;
    /// A reader over its own copy of a record's bytes.
    explicit Archive(std::vector<u8> data);

    /// Appends `length` bytes at the offset (the data grows with zeros to fit) and advances.
    void Write(const void* source, std::size_t length);
    /// Copies `length` bytes from the offset and advances; false (and the archive failed) when
    /// fewer are left, with the destination untouched.
    [[nodiscard]] bool Read(void* destination, std::size_t length);
    /// Moves the offset by `length`; false (and failed) when that passes the end of the data.
    [[nodiscard]] bool Advance(std::size_t length);

    /// False once any read or advance has failed.
    bool Ok() const { return !failed_; }
    u32 Offset() const { return offset_; }
    std::size_t Remaining() const { return data_.size() - offset_; }
    const std::vector<u8>& Data() const { return data_; }
    /// Hands the finished record over (for the storage's writer); the archive is left empty.
    std::vector<u8> TakeData();

    /// Marks the record unusable (a value that decodes to something impossible).
    void Fail();

private:
    std::vector<u8> data_;
    u32 offset_ = 0;
    bool failed_ = false;
};

template <Plain T>
void WriteValue(Archive& ar, const T& value) {
    ar.Write(&value, sizeof(T));
}

template <Plain T>
[[nodiscard]] bool ReadValue(Archive& ar, T& value) {
    return ar.Read(&value, sizeof(T));
}

void WriteString(Archive& ar, std::string_view text);
/// Fails without allocating when the count exceeds the bytes left.
[[nodiscard]] bool ReadString(Archive& ar, std::string& text);

template <Plain T>
void WriteList(Archive& ar, std::span<const T> items) {
    WriteValue<u64>(ar, items.size());
    for (const T& item : items) {
        WriteValue(ar, item);
    }
}

/// Appends the list's elements to `items` (which the caller starts empty). Fails without
/// allocating when the count's elements cannot fit in the bytes left.
template <Plain T>
[[nodiscard]] bool ReadList(Archive& ar, std::vector<T>& items) {
    u64 count = 0;
    if (!ReadValue(ar, count)) {
        return false;
    }
    if (count > ar.Remaining() / sizeof(T)) {
        ar.Fail();
        return false;
    }
    items.reserve(items.size() + count);
    for (u64 i = 0; i < count; ++i) {
        T item;
        if (!ReadValue(ar, item)) {
            return false;
        }
        items.push_back(item);
    }
    return true;
}

/// Presence word 0 when absent, else sizeof(T) followed by the value's image.
template <Plain T>
void WriteOptional(Archive& ar, const std::optional<T>& value) {
    if (!value) {
        WriteValue<u64>(ar, 0);
        return;
    }
    WriteValue<u64>(ar, sizeof(T));
    WriteValue(ar, *value);
}

/// Any non-zero presence word means present.
template <Plain T>
[[nodiscard]] bool ReadOptional(Archive& ar, std::optional<T>& value) {
    u64 presence = 0;
    if (!ReadValue(ar, presence)) {
        return false;
    }
    if (presence == 0) {
        value.reset();
        return true;
    }
    T item;
    if (!ReadValue(ar, item)) {
        return false;
    }
    value = item;
    return true;
}

void WriteFlags(Archive& ar, const std::bitset<128>& flags);
/// Takes the first min(count, 128) characters; character k gives flag n-1-k. A character other
/// than '0' or '1' fails the read.
[[nodiscard]] bool ReadFlags(Archive& ar, std::bitset<128>& flags);

} // namespace Serialization
