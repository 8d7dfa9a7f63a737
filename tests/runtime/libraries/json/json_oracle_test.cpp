// Parse acceptance and compact serialization judged by Python's json module over random documents
// and mutations of them; the cases come from one python3 run.

#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/libraries/json/json.h"

namespace {

using namespace sce::Json;

// Turns pairs of hex digits back into bytes, so "5b5d" gives "[]". Hex keeps blanks and line
// breaks in a document from splitting the fields, and "-" marks an empty one, which the stream
// extraction could not deliver.
std::string FromHex(const std::string& hex) {
    if (hex == "-") {
        return {};
    }
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(JsonOracle, AgreesWithPythonJson) {
    constexpr int kCount = 6000;
    const std::string command =
        std::string("python3 '") + ZQ_JSON_ORACLE_SCRIPT + "' 20261213 " + std::to_string(kCount);
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    // The output is read to its end before this call, so the script is never cut off by a closed
    // pipe. A script that failed stops the test here, before partial output is judged.
    ASSERT_EQ(pclose(pipe), 0) << command;

    std::istringstream lines(output);
    std::string verdict, text_hex, compact_hex;
    int cases = 0, accepted = 0, compared = 0, failures = 0;
    // Each case is three fields: the verdict, the document and the expected compact text.
    while (lines >> verdict >> text_hex >> compact_hex) {
        ++cases;
        const std::string text = FromHex(text_hex);
        Value value;
        const s32 result = Parser::parse(value, text.data(), text.size());
        const bool expect_accept = verdict == "1";
        accepted += expect_accept;
        // Fails on a different verdict, and also on a rejection with any code but kErrorParse.
        if ((result == 0) != expect_accept || (result != 0 && result != kErrorParse)) {
            // Every failure is counted for the final check, but only the first ten are printed.
            if (++failures <= 10) {
                ADD_FAILURE() << "result " << result << " for: " << text;
            }
            continue;
        }
        // An accepted document may come without expected text; then only the verdict is compared.
        if (result == 0 && compact_hex != "-") {
            ++compared;
            String out;
            ASSERT_EQ(value.serialize(out), 0);
            const std::string expected = FromHex(compact_hex);
            if (expected != out.c_str() && ++failures <= 10) {
                ADD_FAILURE() << "serialized " << out.c_str() << "\n  expected " << expected
                              << "\n  from " << text;
            }
        }
    }
    EXPECT_EQ(cases, kCount) << "python3 produced too few cases";
    // Guards against a lopsided run: of 6000 cases, more than 3000 must be accepted and at least
    // one refused.
    EXPECT_GT(accepted, kCount / 2);
    EXPECT_LT(accepted, kCount);
    EXPECT_GT(compared, kCount / 2);
    EXPECT_EQ(failures, 0);
}

} // namespace
