// The IME dialog's conversions: valid text against vectors made with Python's codecs
// (str.encode("utf-16-le") and str.encode("utf-8")), lone surrogates against Python's
// "surrogatepass" handler, the limits of both directions, and a bounded run of random input.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/common_dialog/utf16_text.h"
#include "support/fuzz_cases.h"

namespace {

using namespace Libraries::ImeDialog;

struct CodecVector {
    std::vector<char16_t> utf16;
    std::string utf8;
};

// Generated once with Python 3: fixed strings (ASCII, Latin, CJK, emoji, the encoding boundaries
// U+007F..U+10FFFF) and six random ones from random.seed(64).
const CodecVector kPythonVectors[] = {
#include "utf16_python_vectors.inc"
};

TEST(Utf16TextTest, ValidTextMatchesPythonsCodecsBothWays) {
    for (const CodecVector& v : kPythonVectors) {
        SCOPED_TRACE(v.utf8);
        EXPECT_EQ(Utf16ToUtf8(v.utf16, 511), v.utf8);
        std::vector<char16_t> out(v.utf16.size() + 1, 0xAAAA);
        EXPECT_EQ(Utf8ToUtf16(v.utf8, out.data(), v.utf16.size()), v.utf16.size());
        EXPECT_EQ(std::vector<char16_t>(out.begin(), out.end() - 1), v.utf16);
        EXPECT_EQ(out.back(), 0);
    }
}

TEST(Utf16TextTest, LoneSurrogatesBecomeThreeByteSequences) {
    // Python: bytes.decode("utf-16-le", "surrogatepass").encode("utf-8", "surrogatepass").
    const CodecVector cases[] = {
        {{0xD800, 0x41}, "\xED\xA0\x80\x41"},
        {{0x41, 0xDC00}, "\x41\xED\xB0\x80"},
        {{0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},
        {{0xD83D}, "\xED\xA0\xBD"},
    };
    for (const CodecVector& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(c.utf16, 511), c.utf8);
    }
}

TEST(Utf16TextTest, ConversionsStopAtTheirLimits) {
    // UTF-16 to UTF-8: a 0 unit ends the text; fewer than 4 bytes of room stop it.
    const std::vector<char16_t> with_zero{0x41, 0, 0x42};
    EXPECT_EQ(Utf16ToUtf8(with_zero, 511), "A");
    const std::vector<char16_t> many(600, 0x41);
    EXPECT_EQ(Utf16ToUtf8(many, 511).size(), 508u);
    EXPECT_EQ(Utf16ToUtf8(many, 10), "AAAAAAA");
    const std::vector<char16_t> kana(200, 0x30AB); // 3 bytes each
    EXPECT_EQ(Utf16ToUtf8(kana, 255).size(), 252u);

    // UTF-8 to UTF-16: exactly the maximum is written in full and terminated after it.
    std::vector<char16_t> out(6, 0xAAAA);
    EXPECT_EQ(Utf8ToUtf16("abcde", out.data(), 5), 5u);
    EXPECT_EQ(out, (std::vector<char16_t>{'a', 'b', 'c', 'd', 'e', 0}));
    out.assign(6, 0xAAAA);
    EXPECT_EQ(Utf8ToUtf16("abcdefgh", out.data(), 5), 5u);
    EXPECT_EQ(out[5], 0);
    // A pair that does not fit stops the text before it.
    out.assign(6, 0xAAAA);
    EXPECT_EQ(Utf8ToUtf16("abcd\xF0\x9F\x98\x80z", out.data(), 5), 4u);
    EXPECT_EQ(out, (std::vector<char16_t>{'a', 'b', 'c', 'd', 0, 0xAAAA}));
    out.assign(6, 0xAAAA);
    EXPECT_EQ(Utf8ToUtf16("abc\xF0\x9F\x98\x80z", out.data(), 5), 5u);
    EXPECT_EQ(out, (std::vector<char16_t>{'a', 'b', 'c', 0xD83D, 0xDE00, 0}));
}

TEST(Utf16TextTest, MalformedUtf8IsReadFromTheBitsItHas) {
    const struct {
        const char* text;
        std::vector<char16_t> units;
    } cases[] = {
        {"\xC3", {0x03}},               // a lead byte at the end
        {"\xE6\x97", {0x197}},          // a three-byte character cut short
        {"\xC3\x41", {0xC1}},           // a foreign byte taken as a continuation
        {"\x80\x41", {0x80, 0x41}},     // a stray continuation byte
        {"\xF7\xBF\xBF\xBF", {0xFFFD}}, // beyond U+10FFFF
        {"\xC0\x80x", {0x00, 'x'}},     // an overlong zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char16_t> out(9, 0xAAAA);
        const std::size_t n = Utf8ToUtf16(c.text, out.data(), 8);
        EXPECT_EQ(std::vector<char16_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)),
                  c.units);
        EXPECT_EQ(out[n], 0);
    }
}

TEST(Utf16TextTest, RandomInputStaysInsideItsBuffers) {
    TestSupport::RunFuzzCases(0x1e164, 3000, [](TestSupport::FuzzCase& fuzz) {
        const std::size_t length = fuzz.rng() % 300;
        std::vector<char16_t> units(length);
        for (char16_t& unit : units) {
            // Surrogates and zeros are frequent on purpose.
            const u32 pick = fuzz.rng() % 4;
            unit = static_cast<char16_t>(pick == 0   ? 0xD800 + fuzz.rng() % 0x800
                                         : pick == 1 ? fuzz.rng() % 0x80
                                                     : fuzz.rng());
        }
        fuzz.Keep(units);
        const std::size_t max_bytes = fuzz.rng() % 520;
        const std::string utf8 = Utf16ToUtf8(units, max_bytes);
        ASSERT_LE(utf8.size(), max_bytes);

        std::string bytes(fuzz.rng() % 400, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(fuzz.rng());
        }
        const std::size_t max_units = 1 + fuzz.rng() % 300;
        // Exactly the room the contract names, so that an overrun is reported.
        std::vector<char16_t> out(max_units + 1);
        const std::size_t written = Utf8ToUtf16(bytes, out.data(), max_units);
        ASSERT_LE(written, max_units);
        ASSERT_EQ(out[written], 0);
        Utf8ToUtf16(utf8, out.data(), max_units);
    });
}

} // namespace
