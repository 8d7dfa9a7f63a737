// The button-icon hook in plain memory, with a stand-in for the game's decompressor: which files it
// takes, the table test against crafted offsets, the statistics line, and random icon files.
#include <list>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icon_file.h"
#include "runtime/patches/button_icons.h"

namespace {

using namespace Runtime::Patches;

// What the stand-in may read: the input's length.
std::size_t standin_input_size = 0;

// Copies up to the output size from input + header offset + 256; returns the bytes copied.
s32 CopyingDecompressor(void*, const u8* input, s32 header_offset, u8* output, s32 output_size) {
    const std::size_t from = static_cast<std::size_t>(header_offset) + 256;
    const std::size_t available = standin_input_size > from ? standin_input_size - from : 0;
    const std::size_t count = std::min<std::size_t>(available, output_size > 0 ? output_size : 0);
    std::memcpy(output, input + from, count);
    return static_cast<s32>(count);
}

// Writes nothing, claims the whole output.
s32 CountingDecompressor(void*, const u8*, s32, u8*, s32 output_size) {
    return output_size;
}

// Decodes a file placed 8 bytes into its input into `output`; returns what was printed.
std::string Decode(const std::vector<u8>& file, std::vector<u8>& output, s32 output_size) {
    std::vector<u8> input(8, 0);
    input.insert(input.end(), file.begin(), file.end());
    standin_input_size = input.size();
    output.assign(static_cast<std::size_t>(std::max(output_size, 0)), 0);
    testing::internal::CaptureStdout();
    DecompressHook(nullptr, input.data(), 8, output.data(), output_size);
    return testing::internal::GetCapturedStdout();
}

s32 BodySize(const std::vector<u8>& file) {
    return static_cast<s32>(file.size() - 256);
}

TEST(ButtonIcons, WhichFilesAreTaken) {
    ResetButtonIcons(&CopyingDecompressor, false);
    std::vector<u8> output;
    // Three records: the line with no group, nothing changed.
    IconFile::Layout three{.names = {"BUTTON_A", "BUTTON_A_1", "BUTTON_A_2"}};
    std::vector<u8> file = IconFile::Build(three);
    EXPECT_EQ(Decode(file, output, BodySize(file)),
              "Button icons: 0 button groups in Hud_Glyphs.qsb\n");
    EXPECT_EQ(std::memcmp(output.data(), file.data() + 256, output.size()), 0);

    // A set chosen before the file is decoded applies when it is decoded.
    SetButtonIconSet(IconSetNintendo);
    file = IconFile::Build(IconFile::ThreeGroups());
    EXPECT_EQ(Decode(file, output, BodySize(file)),
              "Button icons: 3 button groups in Hud_Glyphs.qsb\n");
    EXPECT_EQ(IconFile::Shown(output.data() + 32, 5), IconFile::DisplayByte(4));

    // Files that fail the test pass through unchanged and silently.
    struct Case {
        const char* what;
        IconFile::Layout layout;
        u64 written_offset; ///< 0: the layout's own
        s32 size_change;
    };
    IconFile::Layout other_name = IconFile::ThreeGroups();
    other_name.file_name = "Hud_Glyphs.qs";
    IconFile::Layout too_many = IconFile::ThreeGroups();
    too_many.record_count = 13;
    const Case refused[] = {
        {"another name", other_name, 0, 0},
        {"table inside the header", IconFile::ThreeGroups(), 255, 0},
        // 12 x 48 + offset - 256 wraps to 20 in 64 bits.
        {"offset that wraps", IconFile::ThreeGroups(), ~0ULL - 299, 0},
        {"more records than the output holds", too_many, 0, 0},
        {"a short decoding", IconFile::ThreeGroups(), 0, 1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        file = IconFile::Build(c.layout);
        if (c.written_offset != 0) {
            std::memcpy(file.data() + 248, &c.written_offset, 8);
        }
        EXPECT_EQ(Decode(file, output, BodySize(file) + c.size_change), "");
        EXPECT_EQ(std::memcmp(output.data(), file.data() + 256, file.size() - 256), 0);
    }
    // A header at offset 0 is never looked at.
    file = IconFile::Build(IconFile::ThreeGroups());
    standin_input_size = file.size();
    output.assign(file.size() - 256, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DecompressHook(nullptr, file.data(), 0, output.data(), BodySize(file)),
              BodySize(file));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ButtonIcons, StatisticsLineEverySixtyFourMebibytes) {
    ResetButtonIcons(&CountingDecompressor, true);
    u8 input[16] = {};
    u8 output[16] = {};
    std::string out;
    for (int i = 0; i < 9; ++i) {
        testing::internal::CaptureStdout();
        DecompressHook(nullptr, input, 0, output, 16 << 20);
        out += testing::internal::GetCapturedStdout();
    }
    // A negative size counts as nothing.
    testing::internal::CaptureStdout();
    DecompressHook(nullptr, input, 0, output, -1);
    out += testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex("CRILAYLA: 4 files, 64 MiB, [0-9]+ ms decoding\n"
                                                 "CRILAYLA: 8 files, 128 MiB, [0-9]+ ms "
                                                 "decoding\n")))
        << out;

    ResetButtonIcons(&CountingDecompressor, false);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) {
        DecompressHook(nullptr, input, 0, output, 16 << 20);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Random damage to icon files and random output sizes, with set changes between decodings:
// nothing is read or written outside the buffers (the sanitizer build watches).
TEST(ButtonIcons, MutatedIconFiles) {
    ResetButtonIcons(&CopyingDecompressor, false);
    std::mt19937_64 random(72);
    // Every buffer the hook may still point into stays alive, as the game's would.
    std::list<std::vector<u8>> outputs;
    const IconFile::Layout base = IconFile::ThreeGroups();
    testing::internal::CaptureStdout();
    for (int round = 0; round < 600; ++round) {
        IconFile::Layout layout = base;
        layout.table_offset = 256 + random() % 64;
        std::vector<u8> file = IconFile::Build(layout);
        const int flips = 1 + static_cast<int>(random() % 6);
        for (int f = 0; f < flips; ++f) {
            switch (random() % 4) {
            case 0: { // record count
                const u16 count = static_cast<u16>(random() % 40);
                std::memcpy(file.data() + 108, &count, 2);
                break;
            }
            case 1: { // table offset, sometimes huge
                const u64 offset = random() % 2 ? 200 + random() % 800 : random();
                std::memcpy(file.data() + 248, &offset, 8);
                break;
            }
            default: // a byte of a name or anywhere in the body
                file[256 + random() % (file.size() - 256)] = static_cast<u8>(random());
                break;
            }
        }
        const s32 size = std::max<s32>(1, BodySize(file) - static_cast<s32>(random() % 3) * 48);
        std::vector<u8> input(8, 0);
        input.insert(input.end(), file.begin(), file.end());
        standin_input_size = input.size();
        outputs.emplace_back(static_cast<std::size_t>(size), 0);
        DecompressHook(nullptr, input.data(), 8, outputs.back().data(), size);
        SetButtonIconSet(static_cast<s32>(random() % 3));
        if (random() % 4 == 0) { // the game reuses a buffer
            std::vector<u8>& some = outputs.back();
            some[random() % some.size()] ^= 0xFF;
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("button groups in Hud_Glyphs.qsb"), std::string::npos);
    ResetButtonIcons(&CopyingDecompressor, false);
}

} // namespace
