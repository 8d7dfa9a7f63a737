// param.sfo reading against files the test writes byte by byte, and the start-up readers on top.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/types.h"
#include "runtime/game_identity.h"
#include "runtime/param_sfo.h"
#include "sfo_builder.h"

namespace {

using Runtime::ReadParamSfoValue;

using namespace SfoBuilder;

class ParamSfo : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zq_param_sfo_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/param.sfo";
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void Write(const std::vector<u8>& bytes, const std::string& path = {}) {
        std::FILE* file = std::fopen(path.empty() ? path_.c_str() : path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }
    std::string ReadText(const char* key, std::size_t size = 64, int* found = nullptr) {
        std::vector<char> buffer(size + 1, '#');
        const int result = ReadParamSfoValue(path_.c_str(), key, buffer.data(), size, nullptr);
        if (found != nullptr) {
            *found = result;
        }
        return result == 1 ? std::string(buffer.data()) : std::string("<none>");
    }

    std::string dir_;
    std::string path_;
};

const std::vector<SfoEntry> game_entries = {
    {"APP_VER", 0x0204, Text("01.02")},
    {"ATTRIBUTE", 0x0404, Integer(0x20000001)},
    {"TITLE", 0x0204, Text("A Game Title")},
    {"TITLE_ID", 0x0204, Text("CUSA01234")},
    {"INSTALL_DIR_SAVEDATA", 0x0204, Text("CUSA09999")},
    {"TITLE", 0x0204, Text("Second Title")},
};

TEST_F(ParamSfo, TextAndIntegerKeys) {
    Write(BuildSfo(game_entries));
    EXPECT_EQ(ReadText("TITLE_ID"), "CUSA01234");
    EXPECT_EQ(ReadText("APP_VER"), "01.02");
    // The first of two entries with one key wins.
    EXPECT_EQ(ReadText("TITLE"), "A Game Title");
    EXPECT_EQ(ReadText("VERSION"), "<none>");
    // A key is matched whole, not as a prefix of a longer or shorter stored key.
    EXPECT_EQ(ReadText("TITLE_"), "<none>");
    EXPECT_EQ(ReadText("TITL"), "<none>");

    u32 attribute = 0;
    EXPECT_EQ(ReadParamSfoValue(path_.c_str(), "ATTRIBUTE", nullptr, 0, &attribute), 1);
    EXPECT_EQ(attribute, 0x20000001u);
    // Asked as text with no integer destination, the integer's four raw bytes are copied.
    char raw[8] = {};
    EXPECT_EQ(ReadParamSfoValue(path_.c_str(), "ATTRIBUTE", raw, sizeof(raw), nullptr), 1);
    EXPECT_EQ(std::memcmp(raw, "\x01\x00\x00\x20", 4), 0);
    // A text entry never fills the integer; with neither destination a match still says 1.
    u32 untouched = 7;
    EXPECT_EQ(ReadParamSfoValue(path_.c_str(), "TITLE_ID", nullptr, 0, &untouched), 1);
    EXPECT_EQ(untouched, 7u);
    EXPECT_EQ(ReadParamSfoValue(path_.c_str(), "TITLE_ID", raw, 0, nullptr), 1);
}

TEST_F(ParamSfo, LongTextIsCutToTheBuffer) {
    Write(BuildSfo({{"TITLE_ID", 0x0204, Text("ABCDEFGHIJKLMNOPQRST")}}));
    EXPECT_EQ(ReadText("TITLE_ID", 16), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(ReadText("TITLE_ID", 1), "");
}

TEST_F(ParamSfo, MalformedFilesFindNothing) {
    const std::vector<u8> good = BuildSfo(game_entries);

    std::vector<u8> short_file(good.begin(), good.begin() + 19);
    Write(short_file);
    EXPECT_EQ(ReadText("TITLE_ID"), "<none>");

    std::vector<u8> bad_magic = good;
    bad_magic[1] = 'X';
    Write(bad_magic);
    EXPECT_EQ(ReadText("TITLE_ID"), "<none>");

    std::vector<u8> no_entries = good;
    Put32(no_entries, 16, 0);
    Write(no_entries);
    EXPECT_EQ(ReadText("TITLE_ID"), "<none>");

    // A count that claims more entries than the file holds: the real entries are still found, the
    // search stops at the first entry that does not fit in the file.
    std::vector<u8> overcounted =
        BuildSfo({game_entries[0], game_entries[1], game_entries[2], game_entries[3]});
    Put32(overcounted, 16, 200);
    Write(overcounted);
    EXPECT_EQ(ReadText("TITLE_ID"), "CUSA01234");
    EXPECT_EQ(ReadText("INSTALL_DIR_SAVEDATA"), "<none>");
    // The file cut after entry 3: the tables behind the entries are gone, so nothing is found.
    const std::vector<u8> full = BuildSfo(game_entries);
    Write(std::vector<u8>(full.begin(), full.begin() + 20 + 16 * 4));
    EXPECT_EQ(ReadText("APP_VER"), "<none>");
    EXPECT_EQ(ReadText("INSTALL_DIR_SAVEDATA"), "<none>");

    // Offsets that point past the data, and ones whose sums would wrap in 32 bits.
    std::vector<u8> outside = good;
    Put32(outside, 20 + 16 * 3 + 12, 0xFFFFFFF0); // TITLE_ID's data offset
    Write(outside);
    EXPECT_EQ(ReadText("TITLE_ID"), "<none>");
    std::vector<u8> wrap = good;
    Put32(wrap, 8, 0xFFFFFFFF); // key table
    Write(wrap);
    EXPECT_EQ(ReadText("TITLE_ID"), "<none>");

    EXPECT_EQ(ReadParamSfoValue((dir_ + "/missing.sfo").c_str(), "TITLE_ID", nullptr, 0, nullptr),
              0);
}

TEST_F(ParamSfo, KeyRunningIntoTheEndOfTheFileIsNoMatch) {
    // A file that ends in the middle of the stored key "TITLE_ID": the compare must stop at the
    // end of the data and find nothing.
    std::vector<u8> bytes = BuildSfo({{"TITLE_ID", 0x0204, {}}});
    const std::size_t key_table = 20 + 16;
    bytes.resize(key_table + 5); // "TITLE"
    Write(bytes);
    EXPECT_EQ(ReadText("TITLE"), "<none>");
    EXPECT_EQ(ReadText("TITLE_ID"), "<none>");
}

TEST_F(ParamSfo, GameIdentityAndSaveDataTitle) {
    ASSERT_EQ(mkdir((dir_ + "/sce_sys").c_str(), 0755), 0);
    const std::string sfo = dir_ + "/sce_sys/param.sfo";
    Write(BuildSfo(game_entries), sfo);

    Runtime::GameIdentity identity;
    Runtime::ReadGameIdentity(dir_.c_str(), identity);
    EXPECT_STREQ(identity.title, "A Game Title");
    EXPECT_STREQ(identity.title_id, "CUSA01234");
    EXPECT_EQ(identity.attributes, 0x20000001u);

    char title[16] = "UNKNOWN";
    Runtime::ReadSaveDataTitle(dir_.c_str(), title);
    EXPECT_STREQ(title, "CUSA09999");

    // Without INSTALL_DIR_SAVEDATA the title id names the saves; an empty value changes nothing.
    Write(BuildSfo({{"TITLE_ID", 0x0204, Text("CUSA01234")}}), sfo);
    std::strcpy(title, "UNKNOWN");
    Runtime::ReadSaveDataTitle(dir_.c_str(), title);
    EXPECT_STREQ(title, "CUSA01234");
    Write(BuildSfo({{"INSTALL_DIR_SAVEDATA", 0x0204, Text("")}, {"TITLE_ID", 0x0204, Text("X")}}),
          sfo);
    std::strcpy(title, "UNKNOWN");
    Runtime::ReadSaveDataTitle(dir_.c_str(), title);
    EXPECT_STREQ(title, "UNKNOWN");

    // No param.sfo at all: every default stays.
    Runtime::GameIdentity defaults;
    Runtime::ReadGameIdentity((dir_ + "/nowhere").c_str(), defaults);
    EXPECT_STREQ(defaults.title, "Unknown");
    EXPECT_STREQ(defaults.title_id, "UNKNOWN");
    EXPECT_EQ(defaults.attributes, 0u);
}

} // namespace
