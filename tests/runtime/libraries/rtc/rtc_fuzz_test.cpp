// Bounded random-input run of the date parsers: malformed and mutated text never crashes and
// always yields 0 or one of the library's error codes.

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "runtime/libraries/rtc/rtc.h"

namespace {

using namespace Libraries::Rtc;

bool IsLibraryResult(s32 result) {
    return result == 0 || result == kErrorBadValue ||
           (result >= kErrorBadYear && result <= kErrorBadMicrosecond);
}

TEST(RtcFuzz, ParsersAnswerWithTheirCodesOnMalformedText) {
    const char* seeds[] = {
        "2023-06-01t12:00:00.5+02:00",   "2023-06-01T12:00:00+0200",
        "Thu, 01 Jun 2023 12:00:00 GMT", "Thursday, 1 jun 2023 12:00:00 +0000",
        "Thu Jun  1 12:00:00 2023",      "9999-12-31T23:59:59.999999999-23:59",
        "0001-01-01 00:00:00 UT",
    };
    const std::string alphabet = "0123456789-:+.TtZzGMTU ,JunDec\x01\xff";
    std::mt19937_64 rng(12345);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    u64 runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int batch = 0; batch < 256; ++batch, ++runs) {
            std::string text = seeds[rng() % std::size(seeds)];
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = text.empty() ? 0 : rng() % text.size();
                switch (rng() % 4) {
                case 0: // replace a byte, with any value but NUL
                    if (!text.empty()) {
                        text[at] = static_cast<char>(1 + rng() % 255);
                    }
                    break;
                case 1:
                    text.insert(at, 1, alphabet[rng() % alphabet.size()]);
                    break;
                case 2:
                    if (!text.empty()) {
                        text.erase(at, 1 + rng() % 3);
                    }
                    break;
                default: // cut the text short: readers must stop at the NUL
                    text.resize(at);
                    break;
                }
            }
            // The text sits at the end of its own allocation so that a read past the NUL is
            // caught by the address sanitizer.
            std::unique_ptr<char[]> exact(new char[text.size() + 1]);
            std::memcpy(exact.get(), text.c_str(), text.size() + 1);
            u64 tick = 0;
            const s32 rfc3339 = sceRtcParseRFC3339(&tick, exact.get());
            ASSERT_TRUE(IsLibraryResult(rfc3339)) << text << " -> " << rfc3339;
            const s32 general = sceRtcParseDateTime(&tick, exact.get());
            ASSERT_TRUE(IsLibraryResult(general)) << text << " -> " << general;
            if (rfc3339 == 0 || general == 0) {
                char out[64];
                ASSERT_EQ(sceRtcFormatRFC3339(out, &tick, 0), 0);
            }
        }
    }
    EXPECT_GT(runs, 1000u);
}

} // namespace
