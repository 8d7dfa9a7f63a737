/*
 * Converts strings between UTF-16 and UTF-8 by hand, without reporting errors: odd input yields
 * odd characters, not a failure. Each direction goes through a code point in the middle, stops at
 * a 0 or when the output limit is reached, and does not split a character at that limit.
 */
#include "runtime/libraries/common_dialog/utf16_text.h"

namespace Libraries::ImeDialog {

namespace {

// Takes the shortest form for the value: U+20AC is below 0x10000 and becomes E2 82 AC. Surrogate
// values are not refused, which is how an unpaired one gets its 3 bytes.
void AppendUtf8(std::string& out, u32 code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | code_point >> 6);
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | code_point >> 12);
        out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code_point >> 18);
        out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

bool IsHighSurrogate(u32 unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(u32 unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

std::string Utf16ToUtf8(std::span<const char16_t> units, std::size_t max_bytes) {
    std::string out;
    for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        // Room for the longest sequence is required before each character, whatever its real
        // length. With a limit of 511, conversion stops once 508 bytes are written.
        if (out.size() + 4 > max_bytes) {
            break;
        }
        u32 code_point = units[i];
        if (IsHighSurrogate(code_point) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
            // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment
            // then skips the low half, which would otherwise be converted again.
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        }
        AppendUtf8(out, code_point);
    }
    return out;
}

std::size_t Utf8ToUtf16(const std::string& text, char16_t* out, std::size_t max_units) {
    std::size_t written = 0;
    std::size_t at = 0;
    while (at < text.size() && text[at] != '\0') {
        const u8 lead = static_cast<u8>(text[at++]);
        std::size_t extra = 0;
        u32 code_point = lead;
        // Tested from the highest range down. A byte from 0x80 to 0xBF without a lead matches none
        // of them and stands for its own value.
        if (lead >= 0xF0) {
            extra = 3;
            code_point = lead & 0x07;
        } else if (lead >= 0xE0) {
            extra = 2;
            code_point = lead & 0x0F;
        } else if (lead >= 0xC0) {
            extra = 1;
            code_point = lead & 0x1F;
        }
        // Each continuation byte adds 6 bits: E2 82 AC goes 0x2, 0x82, 0x20AC. A 0 byte or the end
        // of the text cuts the sequence short without being consumed.
        for (; extra > 0 && at < text.size() && text[at] != '\0'; --extra) {
            code_point = code_point << 6 | (static_cast<u8>(text[at++]) & 0x3F);
        }
        // A 4-byte sequence carries 21 bits, up to 0x1FFFFF, which surrogates cannot express.
        if (code_point > 0x10FFFF) {
            code_point = 0xFFFD;
        }
        if (code_point >= 0x10000) {
            // written stays at or below max_units, so the subtraction cannot wrap.
            if (max_units - written < 2) {
                break;
            }
            out[written++] = static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
            out[written++] = static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
        } else {
            if (written >= max_units) {
                break;
            }
            out[written++] = static_cast<char16_t>(code_point);
        }
    }
    // This unit is not counted in max_units, so a full text puts it at out[max_units].
    out[written] = 0;
    return written;
}

} // namespace Libraries::ImeDialog
