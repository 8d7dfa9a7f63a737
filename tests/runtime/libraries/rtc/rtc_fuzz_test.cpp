// A fixed number of random mutations (from a fixed seed) through the date parsers: malformed and
// mutated text never crashes and always yields 0 or one of the library's error codes.

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/libraries/rtc/rtc.h"
#include "support/fuzz_cases.h"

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
    TestSupport::RunFuzzCases(12345, 40000, [&](TestSupport::FuzzCase& c) {
        std::string text = seeds[c.rng() % std::size(seeds)];
        const int edits = 1 + static_cast<int>(c.rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = text.empty() ? 0 : c.rng() % text.size();
            switch (c.rng() % 4) {
            case 0: // replace a byte, with any value but NUL
                if (!text.empty()) {
                    text[at] = static_cast<char>(1 + c.rng() % 255);
                }
                break;
            case 1:
                text.insert(at, 1, alphabet[c.rng() % alphabet.size()]);
                break;
            case 2:
                if (!text.empty()) {
                    text.erase(at, 1 + c.rng() % 3);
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
        c.KeepText(text);
        u64 tick = 0;
        const s32 rfc3339 = sceRtcParseRFC3339(&tick, exact.get());
        ASSERT_TRUE(IsLibraryResult(rfc3339)) << text << " -> " << rfc3339;
        const s32 general = sceRtcParseDateTime(&tick, exact.get());
        ASSERT_TRUE(IsLibraryResult(general)) << text << " -> " << general;
        if (rfc3339 == 0 || general == 0) {
            char out[64];
            ASSERT_EQ(sceRtcFormatRFC3339(out, &tick, 0), 0);
        }
    });
}

} // namespace
