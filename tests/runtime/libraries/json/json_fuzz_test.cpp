// A fixed number of random and mutated inputs (from a fixed seed) through the JSON parser: random
// bytes and mutated documents never crash and always yield 0 or 0x80920101; accepted trees
// serialize to text that parses again, and that text is stable from the second round on (the first
// may turn a real such as -0 into an integer).

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/libraries/json/json.h"
#include "support/fuzz_cases.h"

namespace {

using namespace sce::Json;

TEST(JsonFuzz, ParserAnswersWithItsCodeOnMalformedText) {
    const char* seeds[] = {
        R"({"a":[1,2.5e3,-7,"x\u00e9\ud83d\ude00"],"b":{"c":null,"d":true}})",
        R"([[[[[]]]],{},"\"\\\/\b\f\n\r\t",18446744073709551615,-9223372036854775808])",
        R"("\ud83d\ude00\udc00")",
        " { \"k\" : [ false , 0.1 , 1e400 ] } ",
    };
    const std::string alphabet = "{}[]\",:\\u0123456789abcdefE.-+ \t\n\rtruefalsenull\x01\x80\xff";
    u64 accepted = 0;
    const TestSupport::FuzzRun run =
        TestSupport::RunFuzzCases(777, 20000, [&](TestSupport::FuzzCase& c) {
            std::string text;
            if (c.rng() % 4 == 0) {
                text.resize(c.rng() % 64);
                for (char& byte : text) {
                    byte = static_cast<char>(c.rng());
                }
            } else {
                text = seeds[c.rng() % std::size(seeds)];
                const int edits = 1 + static_cast<int>(c.rng() % 4);
                for (int e = 0; e < edits; ++e) {
                    const std::size_t at = text.empty() ? 0 : c.rng() % text.size();
                    switch (c.rng() % 4) {
                    case 0:
                        if (!text.empty()) {
                            text[at] = alphabet[c.rng() % alphabet.size()];
                        }
                        break;
                    case 1:
                        text.insert(at, 1, alphabet[c.rng() % alphabet.size()]);
                        break;
                    case 2:
                        if (!text.empty()) {
                            text.erase(at, 1 + c.rng() % 4);
                        }
                        break;
                    default: // nesting beyond the limit
                        text.insert(at, std::string(250 + c.rng() % 20, '['));
                        break;
                    }
                }
            }
            // Exactly sized, so the address sanitizer sees any read past the given length.
            std::unique_ptr<char[]> exact(new char[text.size() + 1]);
            std::memcpy(exact.get(), text.data(), text.size());
            c.KeepText(text);
            Value value;
            const s32 result = Parser::parse(value, exact.get(), text.size());
            ASSERT_TRUE(result == 0 || result == kErrorParse) << result;
            if (result != 0) {
                return;
            }
            ++accepted;
            String once;
            ASSERT_EQ(value.serialize(once), 0);
            Value again;
            ASSERT_EQ(Parser::parse(again, once.c_str(), once.length()), 0) << once.c_str();
            String twice;
            ASSERT_EQ(again.serialize(twice), 0);
            Value third;
            ASSERT_EQ(Parser::parse(third, twice.c_str(), twice.length()), 0) << twice.c_str();
            String thrice;
            ASSERT_EQ(third.serialize(thrice), 0);
            ASSERT_STREQ(twice.c_str(), thrice.c_str());
        });
    if (run.Complete()) {
        EXPECT_GT(accepted, 0u);
    }
}

} // namespace
