/*
 * Converts between 64-bit symbol values and their 11-character text, and derives that text from a
 * function name through SHA-1. Encoding and decoding share one alphabet and bit layout, so they
 * must change together.
 */
#include "common/nid.h"

#include <array>

#include <fmt/format.h>

#include "common/sha1.h"

namespace Common {
namespace {

// A character's position is its digit value, 0 to 63.
constexpr std::string_view Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

constexpr std::array<u8, 16> NameSuffix{0x51, 0x8D, 0x64, 0xA6, 0x35, 0xDE, 0xD8, 0xC1,
                                        0xE6, 0xB0, 0x39, 0xB1, 0xC3, 0xE5, 0x52, 0x30};

} // namespace

std::string NidFromValue(u64 value) {
    // 64 bits and two zero bits make 66 bits: eleven 6-bit digits, most significant first.
    std::string nid(11, '\0');
    for (int i = 0; i < 11; ++i) {
        const int shift = 58 - 6 * i; // the digit's lowest bit in the value (negative: padding)
        // Shifts run from 58 down to 4, then -2 for the last digit, which holds the low four bits
        // above two zeros. Value 1 therefore ends in digit 4 and gives "AAAAAAAAAAE".
        const u64 digit = shift >= 0 ? (value >> shift) & 0x3F : (value << -shift) & 0x3F;
        nid[i] = Alphabet[digit];
    }
    return nid;
}

std::optional<u64> NidToValue(std::string_view nid) {
    if (nid.size() != 11) {
        return std::nullopt;
    }
    u64 value = 0;
    for (int i = 0; i < 11; ++i) {
        const std::size_t digit = Alphabet.find(nid[i]);
        if (digit == std::string_view::npos) {
            return std::nullopt;
        }
        if (i < 10) {
            value = (value << 6) | digit;
        } else {
            // Refusing set padding bits leaves each value exactly one accepted spelling.
            if ((digit & 0x3) != 0) {
                return std::nullopt; // the two padding bits must be zero
            }
            value = (value << 4) | (digit >> 2);
        }
    }
    return value;
}

std::string NidFromName(std::string_view name) {
    Sha1 sha;
    sha.Update({reinterpret_cast<const u8*>(name.data()), name.size()});
    sha.Update(NameSuffix);
    const Sha1::Digest digest = sha.Finish();
    u64 value = 0;
    // Takes the first eight digest bytes as a little-endian number: digest[0] ends up lowest.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | digest[i];
    }
    return NidFromValue(value);
}

std::string FuncNameFromNid(u64 value) {
    // Zero-padded upper-case hex: 0x1F gives "Func_000000000000001F".
    return fmt::format("Func_{:016X}", value);
}

} // namespace Common
