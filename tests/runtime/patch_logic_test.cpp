// The built-in patches' pure logic: offset translation, the render-setting parsers and sizes,
// the text-fit width and line balancing (also from several threads and on random text) and the
// text-language keywords.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/patches/game_patching.h"
#include "runtime/patches/render_settings.h"
#include "runtime/patches/text_fit.h"
#include "runtime/patches/text_language.h"

namespace {

using namespace Runtime::Patches;

TEST(OffsetTranslation, ExamplesAndRowBounds) {
    EXPECT_EQ(TranslateGameOffset(0x280DB0), 0x281190u);
    EXPECT_EQ(TranslateGameOffset(0x735370), 0x732CA0u);
    EXPECT_EQ(TranslateGameOffset(0x4C7), 0u);
    EXPECT_EQ(TranslateGameOffset(0), 0u);
    for (const OffsetTranslationRow& row : OffsetTranslationTable) {
        SCOPED_TRACE(testing::Message() << std::hex << row.start);
        EXPECT_EQ(TranslateGameOffset(row.start), static_cast<u32>(row.start + row.delta));
        EXPECT_EQ(TranslateGameOffset(row.end - 1), static_cast<u32>(row.end - 1 + row.delta));
        EXPECT_EQ(TranslateGameOffset(row.end), 0u);
        EXPECT_EQ(TranslateGameOffset(row.start - 1), 0u);
    }
}

TEST(ReachTest, SignedThirtyTwoBitBounds) {
    EXPECT_TRUE(FitsRel32(0x7FFFFFFF));
    EXPECT_TRUE(FitsRel32(-0x80000000LL));
    EXPECT_FALSE(FitsRel32(0x80000000LL));
    EXPECT_FALSE(FitsRel32(-0x80000001LL));
}

TEST(RenderSettings, ScaleTable) {
    const struct {
        const char* value;
        f32 scale;
    } cases[] = {{"", 1.0f},           {"native", 1.0f},     {"  NATIVE", 1.0f},    {"4K", 2.0f},
                 {"4k", 2.0f},         {"2160p", 2.0f},      {"1440p", 1.0f},       {"480p", 0.5f},
                 {"720p", 0.6666667f}, {"900p", 0.8333333f}, {"1800p", 1.6666666f}, {"1.5", 1.5f},
                 {"1080", 2.0f},       {"0.1", 0.5f},        {"nan", 1.0f},         {"-3", 1.0f},
                 {"fast", 1.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(ParseRenderScale(c.value), c.scale) << '"' << c.value << '"';
    }
}

TEST(RenderSettings, RatioTableAndSizes) {
    constexpr f32 wide = 16.0f / 9.0f;
    const struct {
        const char* value;
        f32 ratio;
    } ratios[] = {{"21:9", 64.0f / 27.0f}, {"32:9", 32.0f / 9.0f}, {"48:9", wide}, {"4:3", wide},
                  {"0:9", wide},           {"21", wide},           {"16:9", wide}, {"", wide}};
    for (const auto& c : ratios) {
        EXPECT_EQ(ParseAspectRatio(c.value), c.ratio) << '"' << c.value << '"';
    }
    const struct {
        const char* scale;
        const char* ratio;
        u32 width;
        u32 height;
    } sizes[] = {{"native", "16:9", 1920, 1080}, {"1080p", "21:9", 2560, 1080},
                 {"720p", "21:9", 1706, 720},    {"1800p", "16:9", 3200, 1800},
                 {"4k", "16:9", 3840, 2160},     {"0.5", "16:9", 960, 540},
                 {"1800p", "21:9", 4266, 1800}};
    for (const auto& c : sizes) {
        const RenderSize size =
            ComputeRenderSize(ParseRenderScale(c.scale), ParseAspectRatio(c.ratio));
        EXPECT_EQ(size.width, c.width) << c.scale << ' ' << c.ratio;
        EXPECT_EQ(size.height, c.height) << c.scale << ' ' << c.ratio;
    }
}

TEST(RenderSettings, HeapTable) {
    EXPECT_EQ(RenderTargetHeapBytes(3840, 2160), 960ULL << 20);
    EXPECT_EQ(RenderTargetHeapBytes(2560, 1080), 448ULL << 20);
    EXPECT_EQ(RenderTargetHeapBytes(3200, 1800), 704ULL << 20);
    EXPECT_EQ(RenderTargetHeapBytes(4266, 1800), 1008ULL << 20);
    EXPECT_EQ(RenderTargetHeapBytes(16000, 9000), 0xF0000000ULL);
}

// A game text table as the text lookup sees it: the string count at byte 20.
struct FakeTextTable {
    explicit FakeTextTable(u32 count) { std::memcpy(bytes.data() + 20, &count, 4); }
    std::array<u8, 32> bytes{};
};
FakeTextTable& SharedTable() {
    static FakeTextTable table(4096);
    return table;
}

class TextFit : public testing::Test {
protected:
    void SetUp() override { SetTextFitState(TextFitOn); }
    void TearDown() override { SetTextFitState(TextFitUndecided); }
    // Each call uses a fresh index of the shared table, so entries of other tests never answer.
    static std::string Fit(const char* text) {
        static u32 next_index = 0;
        return FitTextToTwoLines(SharedTable().bytes.data(), next_index++, text);
    }
};

TEST_F(TextFit, BalancesThreeLinesIntoTwo) {
    EXPECT_EQ(Fit("A\nB C\nD"), "A B\nC D");
    // A '\n' before a space takes the space's place; one at the end or after a space is dropped.
    EXPECT_EQ(Fit("one two\n three\nfour\n"), "one two\nthree four");
    EXPECT_EQ(Fit("aa \nbb\ncc dd"), "aa bb\ncc dd");
    // Unchanged: two lines, no space, no '\n', too short, or no break below 57 on both sides.
    for (const char* same : {"A B\nC D", "ABC\nDEF\nGHI", "A B C D", "\n\n ",
                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\ny\nz "
                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
        EXPECT_EQ(Fit(same), same) << same;
    }
    // 56 visible bytes on the wider side is still a fit.
    const std::string left(56, 'x');
    EXPECT_EQ(Fit((left + "\na b\nc").c_str()), left + "\na b c");
    EXPECT_EQ(Fit((left + "x\na b\nc").c_str()), left + "x\na b\nc");
}

TEST_F(TextFit, CachesPerIndexAndFollowsTheGamesPointer) {
    const void* table = SharedTable().bytes.data();
    const char first[] = "A\nB C\nD";
    const char* fitted = FitTextToTwoLines(table, 4000, first);
    EXPECT_STREQ(fitted, "A B\nC D");
    EXPECT_EQ(FitTextToTwoLines(table, 4000, first), fitted); // the same copy
    const char second[] = "E\nF G\nH";
    EXPECT_STREQ(FitTextToTwoLines(table, 4000, second), "E F\nG H"); // a new text replaces it
    EXPECT_EQ(FitTextToTwoLines(table, 4096, first), first);          // index beyond the count
    // A table whose count changed since its slot was claimed is left alone.
    FakeTextTable changing(10);
    EXPECT_STREQ(FitTextToTwoLines(changing.bytes.data(), 1, first), "A B\nC D");
    const u32 grown = 11;
    std::memcpy(changing.bytes.data() + 20, &grown, 4);
    EXPECT_EQ(FitTextToTwoLines(changing.bytes.data(), 1, first), first);
}

TEST_F(TextFit, SwitchFromEnvironment) {
    const char text[] = "A\nB C\nD";
    setenv("ZQ_TEXT_FIT", "0", 1);
    SetTextFitState(TextFitUndecided);
    EXPECT_EQ(Fit(text), text);
    setenv("ZQ_TEXT_FIT", "1", 1);
    EXPECT_EQ(Fit(text), text); // decided once
    SetTextFitState(TextFitUndecided);
    EXPECT_STREQ(Fit(text).c_str(), "A B\nC D");
    unsetenv("ZQ_TEXT_FIT");
    SetTextFitState(TextFitUndecided);
    EXPECT_TRUE(TextFitEnabled());
}

TEST(VisibleTextWidth, MarkupTable) {
    const struct {
        const char* text;
        u32 width;
    } cases[] = {
        {"abc", 3},
        {"\xC3\xA9t\xC3\xA9", 3}, // continuation bytes count nothing
        {"#c(255,0,0)red#/c", 3}, // colour tag with arguments and its closing tag
        {"#cb(1)x", 1},           // two letters before the arguments
        {"#abc(1)x", 8},          // three letters: not a tag
        {"#c(no close", 11},      // no ')': '#' and the letters count
        {"a#/end", 1},            // closing tag running to the end
        {"#/ x", 4},              // '#' '/' without letters
        {"#ix", 1},               // the marker
        {"#i x", 4},              // the marker needs a non-blank after it
        {"#i", 2},                // at the end
        {"#", 1},
        {"a#b", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VisibleTextWidth(c.text, std::strlen(c.text)), c.width) << c.text;
    }
}

TEST_F(TextFit, MarkupDoesNotCountTowardTheBreak) {
    // 60 bytes of markup on the first line still leave a break below 57 visible bytes.
    std::string tagged = "#c(" + std::string(50, '9') + ")hello#/c\nthere\nfriend of mine";
    EXPECT_EQ(Fit(tagged.c_str()),
              "#c(" + std::string(50, '9') + ")hello#/c there\nfriend of mine");
}

TEST_F(TextFit, EightThreadsOnOneTable) {
    FakeTextTable& table = SharedTable();
    std::vector<std::string> texts;
    for (int i = 0; i < 64; ++i) {
        texts.push_back("w" + std::to_string(i) + "\nsome words\nend " + std::to_string(i));
    }
    const auto expected = [](int i) {
        return "w" + std::to_string(i) + " some\nwords end " + std::to_string(i);
    };
    std::vector<std::thread> threads;
    std::array<bool, 8> right{};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            bool ok = true;
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < 64; ++i) {
                    // While another thread is still claiming the table's slot, the game's own
                    // text comes back; anything else must be the whole fitted text.
                    const char* const text = texts[i].c_str();
                    const char* const shown = FitTextToTwoLines(table.bytes.data(), 3000 + i, text);
                    ok = ok && (shown == text || expected(i) == shown);
                }
            }
            right[t] = ok;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_TRUE(right[t]) << "thread " << t;
    }
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(FitTextToTwoLines(table.bytes.data(), 3000 + i, texts[i].c_str()), expected(i));
    }
}

TEST_F(TextFit, RandomTextKeepsItsVisibleBytes) {
    std::mt19937 random(71);
    const char alphabet[] = "ab #/(i)\n\xC3\xA9";
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 90, 'x');
        for (char& c : text) {
            c = alphabet[random() % (sizeof(alphabet) - 1)];
        }
        const std::string fitted =
            FitTextToTwoLines(SharedTable().bytes.data(), 1000 + round, text.c_str());
        if (fitted == text) {
            continue;
        }
        // A fitted text has exactly one '\n' and, apart from blanks, the same bytes.
        EXPECT_EQ(std::count(fitted.begin(), fitted.end(), '\n'), 1) << text;
        std::string a, b;
        for (char c : text) {
            if (c != '\n' && c != ' ') {
                a += c;
            }
        }
        for (char c : fitted) {
            if (c != '\n' && c != ' ') {
                b += c;
            }
        }
        EXPECT_EQ(a, b) << text;
    }
}

TEST(TextLanguage, Keywords) {
    const struct {
        const char* value;
        s32 index;
    } cases[] = {
        {"japanese", 0}, {" \tenglish\n", 1}, {"korean  ", 6}, {"simplified_chinese", 8},
        {"English", -1}, {"englishx", -1},    {"", -1},        {"traditional_chinese\r\n", 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTextLanguage(c.value), c.index) << '"' << c.value << '"';
    }
}

} // namespace
