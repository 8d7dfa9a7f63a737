// URI escaping against Python's urllib on random byte strings, with the size it reports and the
// short-buffer refusal; the HTTP epoll handle and the request wait.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/online/http.h"

namespace {

using namespace Libraries::Http;

// Turns pairs of hex digits into bytes, so "2f41" becomes "/A". A lone digit at the end is
// ignored, and std::stoi throws if a pair doesn't start with a hex digit.
std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(HttpUriEscape, AgreesWithUrllibOnRandomBytes) {
    const std::string command =
        std::string("python3 '") + ZQ_URI_ESCAPE_ORACLE_SCRIPT + "' 20261214 600";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::pair<std::string, std::string>> cases;
    // A line has to fit in here whole. A longer one would arrive in pieces, and a piece without a
    // tab fails the check below.
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text{line};
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // Each line holds the input in hex, a tab, and the escaped text expected for it.
        const std::size_t tab = text.find('\t');
        ASSERT_NE(tab, std::string::npos) << text;
        cases.emplace_back(Unhex(text.substr(0, tab)), text.substr(tab + 1));
    }
    // The status is 0 only if the script ran and succeeded, so a missing interpreter fails here
    // and not as an empty list of cases.
    ASSERT_EQ(pclose(pipe), 0) << command;
    ASSERT_EQ(cases.size(), 600u);
    for (const auto& [input, expected] : cases) {
        // The reported size includes the terminator.
        const u64 needed = expected.size() + 1;
        u64 required = 0;
        EXPECT_EQ(sceHttpUriEscape(nullptr, &required, 0, input.c_str()), 0);
        EXPECT_EQ(required, needed) << expected;
        // Four bytes more than needed, all '#', so a write past the end or by a refused call
        // shows.
        std::vector<char> out(needed + 4, '#');
        required = 0;
        EXPECT_EQ(sceHttpUriEscape(out.data(), &required, needed - 1, input.c_str()),
                  kErrorHttpOutOfSize)
            << expected;
        EXPECT_EQ(required, needed);
        EXPECT_EQ(out[0], '#') << "a refused escape wrote its output";
        EXPECT_EQ(sceHttpUriEscape(out.data(), nullptr, needed, input.c_str()), 0);
        EXPECT_EQ(std::string(out.data()), expected);
        EXPECT_EQ(out[needed], '#') << "wrote past the terminator";
    }
}

TEST(HttpUriEscape, SpaceNeedsThreeBytesAndInputIsRequired) {
    // Exactly enough: "a%20b" is five characters and the terminator makes six.
    char out[6];
    u64 required = 0;
    EXPECT_EQ(sceHttpUriEscape(out, &required, sizeof(out), "a b"), 0);
    EXPECT_EQ(required, 6u);
    EXPECT_STREQ(out, "a%20b");
    EXPECT_EQ(sceHttpUriEscape(out, &required, sizeof(out), nullptr), kErrorHttpInvalidUri);
    // Empty input still needs one byte, for the terminator.
    EXPECT_EQ(sceHttpUriEscape(out, nullptr, 1, ""), 0);
    EXPECT_STREQ(out, "");
}

TEST(Http, EpollHandleAndWait) {
    EXPECT_EQ(sceHttpCreateEpoll(1, nullptr), kErrorHttpInvalidValue);
    u64 a = 0;
    u64 b = 0;
    EXPECT_EQ(sceHttpCreateEpoll(1, &a), 0);
    EXPECT_EQ(sceHttpCreateEpoll(1, &b), 0);
    EXPECT_GT(a, 256u);
    EXPECT_EQ(b, a + 1);

    const auto start = std::chrono::steady_clock::now();
    // The timeout is in microseconds: 20'000 is the 20 ms checked next.
    EXPECT_EQ(sceHttpWaitRequest(a, nullptr, 0, 20'000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // A negative timeout must return as well; if it meant waiting for ever, the test would hang
    // here.
    EXPECT_EQ(sceHttpWaitRequest(a, nullptr, 0, -1), 0);
    EXPECT_EQ(sceHttpWaitRequest(a, nullptr, 0, 0), 0);
}

} // namespace
