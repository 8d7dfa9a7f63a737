// The tiling tables against a data file transcribed once from the hardware's tables (every array
// mode, tile mode and macro-tile extent row), the split and macro-tile-mode edge values, and the
// stops for unknown tile modes, array modes and sample counts.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "support/test_paths.h"
#include "video_core/amdgpu/tiling.h"

namespace {

using namespace AmdGpu;

// Checks the lookup functions for tile modes, array modes and macro-tile modes from several sides.
// One test streams a text fixture and picks the checks by the first word of each line, with Field
// parsing the labelled numbers. Others compare with values written out here, covering sizes that
// get clamped and inputs that yield zero extents. The last runs calls that must end the process,
// each in a child process. The tests share no state, so they can run in any order.
std::string FixturePath() {
    return ::TestSupport::SourceDir() + "/tests/video_core/amdgpu/tiling_tables.txt";
}

/// Value of "key=value" in a fixture word.
u32 Field(const std::string& word, const std::string& key) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test. A
    // wrong key is recorded as a failure but parsing still goes on; a word too short for the key,
    // or without a number after it, makes substr or stoul throw.
    EXPECT_EQ(word.rfind(key + "=", 0), 0u) << word;
    return static_cast<u32>(std::stoul(word.substr(key.size() + 1)));
}

TEST(Tiling, EveryRowMatchesTheTranscribedTables) {
    std::ifstream file{FixturePath()};
    // Stops the test here, since without the file every later count would fail as well and hide
    // the cause.
    ASSERT_TRUE(file) << FixturePath();
    int array_rows = 0;
    int tile_rows = 0;
    int extent_rows = 0;
    bool banks_seen = false;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream in{line};
        std::string kind;
        in >> kind;
        if (kind == "array_mode") {
            u32 value = 0;
            std::string name, thickness, macro, prt;
            in >> value >> name >> thickness >> macro >> prt;
            const auto mode = static_cast<ArrayMode>(value);
            EXPECT_EQ(GetMicroTileThickness(mode), Field(thickness, "thickness")) << line;
            EXPECT_EQ(IsMacroTiled(mode), Field(macro, "macro") != 0) << line;
            EXPECT_EQ(IsPrt(mode), Field(prt, "prt") != 0) << line;
            ++array_rows;
        } else if (kind == "tile_mode") {
            u32 index = 0;
            std::string name, array, micro, sample_split, split_hw;
            in >> index >> name >> array >> micro >> sample_split >> split_hw;
            EXPECT_EQ(TileModeName(index), name);
            EXPECT_EQ(static_cast<u32>(GetArrayMode(index)), Field(array, "array")) << line;
            EXPECT_EQ(static_cast<u32>(GetMicroTileMode(index)), Field(micro, "micro")) << line;
            EXPECT_EQ(GetSampleSplit(index), Field(sample_split, "sample_split")) << line;
            EXPECT_EQ(GetTileSplitHw(index), Field(split_hw, "tile_split_hw")) << line;
            ++tile_rows;
        } else if (kind == "alt_num_banks") {
            // The sixteen values stand on one line in macro-tile-mode order, so the loop index is
            // the mode that each value belongs to.
            for (u32 mode = 0; mode < 16; ++mode) {
                u32 banks = 0;
                in >> banks;
                EXPECT_EQ(GetAltNumBanks(mode), banks) << mode;
            }
            banks_seen = true;
        } else if (kind == "extent") {
            std::string layout, tile, samples;
            in >> layout >> tile >> samples;
            const bool alt = layout == "alternate";
            const u32 tile_mode = Field(tile, "tile");
            const u32 sample_count = Field(samples, "samples");
            // The columns are read in this order, so the list must match the fixture's column
            // order; swapping two entries would compare extents with the wrong bpp.
            for (const u32 bpp : {8u, 16u, 32u, 64u, 128u}) {
                std::string extent;
                in >> extent;
                // Splits at the letter: "128x64" has it at index 3, giving "128" before it and
                // "64" from index 4.
                const std::size_t x = extent.find('x');
                const std::pair<u32, u32> expected{std::stoul(extent.substr(0, x)),
                                                   std::stoul(extent.substr(x + 1))};
                EXPECT_EQ(GetMacroTileExtents(alt, sample_count, tile_mode, bpp), expected)
                    << line << " bpp " << bpp;
                if (bpp == 64) { // 96-bit formats use the 64-bit column
                    EXPECT_EQ(GetMacroTileExtents(alt, sample_count, tile_mode, 96), expected)
                        << line;
                }
            }
            ++extent_rows;
        } else {
            // A misspelled row kind fails here instead of being skipped unnoticed.
            ADD_FAILURE() << "unknown fixture line: " << line;
        }
    }
    // The loop only checks rows it finds, so a shortened fixture would pass without these totals.
    // The extent rows must number 216.
    EXPECT_EQ(array_rows, 16);
    EXPECT_EQ(tile_rows, 28);
    EXPECT_EQ(extent_rows, 2 * 27 * 4);
    EXPECT_TRUE(banks_seen);
    // The name lookup answers these unassigned indices with an empty name, while GetArrayMode ends
    // the process for them.
    for (u32 index = 27; index <= 30; ++index) {
        EXPECT_TRUE(TileModeName(index).empty());
    }
}

TEST(Tiling, SplitsAndMacroTileModesAtTheirEdges) {
    // Thin, sample split 1: one micro tile of 32 bits is 256 bytes; 128 bits give 1024.
    EXPECT_EQ(GetTileSplit(13, GetArrayMode(13), GetMicroTileMode(13), 32), 256u);
    EXPECT_EQ(GetTileSplit(13, GetArrayMode(13), GetMicroTileMode(13), 128), 1024u);
    // 64 pixels of 8 bits are 64 bytes, which is raised to the 256-byte minimum.
    EXPECT_EQ(GetTileSplit(13, GetArrayMode(13), GetMicroTileMode(13), 8), 256u); // clamped up
    // Twice the result of mode 13: 256 bytes doubled is 512. At 128 bits the doubled 1024 would be
    // 2048, which the upper limit cuts to 1024.
    EXPECT_EQ(GetTileSplit(14, GetArrayMode(14), GetMicroTileMode(14), 32), 512u);
    EXPECT_EQ(GetTileSplit(14, GetArrayMode(14), GetMicroTileMode(14), 128), 1024u); // clamped
    for (const u32 bpp : {8u, 32u, 128u}) { // depth modes keep their hardware split
        EXPECT_EQ(GetTileSplit(3, GetArrayMode(3), GetMicroTileMode(3), bpp), 512u);
    }
    // The mode is the base-2 logarithm of the tile's bytes over 64, after the cap at the split.
    // Here 64 pixels of 32 bits are 256 bytes, 256 / 64 is 4, and the result is 2. With four
    // samples the capped 512 bytes give 8, hence 3.
    EXPECT_EQ(CalculateMacrotileMode(14, 32, 1), 2u);
    EXPECT_EQ(CalculateMacrotileMode(14, 32, 4), 3u);  // 1024 bytes capped at the 512-byte split
    EXPECT_EQ(CalculateMacrotileMode(11, 32, 1), 10u); // PRT modes add 8
    EXPECT_EQ(CalculateMacrotileMode(2, 8, 1), 0u);    // depth: min(64, 256) bytes
    EXPECT_EQ(CalculateMacrotileMode(4, 64, 4), 4u);   // depth: min(2048, 1024) bytes
    // 64 pixels of 1 bit are 8 bytes, too small for any mode, so the result is an all-ones marker
    // and not an index.
    EXPECT_EQ(CalculateMacrotileMode(10, 1, 1), 0xFFFFFFFFu); // under 64 bytes, not PRT
    EXPECT_EQ(GetArrayMode(8), ArrayMode::ArrayLinearAligned);
    EXPECT_EQ(GetArrayMode(31), ArrayMode::ArrayLinearGeneral);
}

TEST(Tiling, ExtentsOutsideTheTableAreZero) {
    EXPECT_EQ(GetMacroTileExtents(false, 1, 5, 32), (std::pair<u32, u32>{0, 0}));
    EXPECT_EQ(GetMacroTileExtents(false, 1, 31, 32), (std::pair<u32, u32>{0, 0}));
    // A bpp with no column gives zero extents, unlike a sample count of 16, which stops the
    // process.
    EXPECT_EQ(GetMacroTileExtents(false, 1, 10, 0), (std::pair<u32, u32>{0, 0}));
    EXPECT_EQ(GetMacroTileExtents(false, 1, 10, 256), (std::pair<u32, u32>{0, 0}));
    EXPECT_EQ(GetMacroTileExtents(false, 1, 10, 0xFFFFFFFF), (std::pair<u32, u32>{0, 0}));
}

TEST(Tiling, PipeConfigsAndBankParametersFollowTheTileManagerTables) {
    for (u32 tile_mode = 0; tile_mode <= 31; ++tile_mode) {
        // GetPipeConfig ends the process for unknown tile modes, so calling it for these four
        // would take the whole test run down.
        if (tile_mode >= 27 && tile_mode <= 30) {
            continue;
        }
        const bool p8_8x16 = tile_mode == 11 || tile_mode == 15 || tile_mode == 16 ||
                             tile_mode == 21 || tile_mode == 22 || tile_mode == 24 ||
                             tile_mode == 26;
        EXPECT_EQ(GetPipeConfig(tile_mode), tile_mode == 31 ? 0u : (p8_8x16 ? 10u : 12u))
            << tile_mode;
    }
    // Indexed by macro-tile mode; the upper eight entries serve the PRT modes, whose index has 8
    // added. Tile mode 11 at 32 bits and one sample gives mode 10: bank height 2, 16 banks, aspect
    // 2.
    constexpr u32 BankHeight[16]{4, 2, 1, 1, 1, 1, 1, 1, 8, 4, 2, 1, 1, 1, 1, 1};
    constexpr u32 NumBanks[16]{16, 16, 16, 16, 8, 4, 2, 2, 16, 16, 16, 16, 8, 4, 2, 2};
    constexpr u32 Aspect[16]{4, 2, 2, 2, 1, 1, 1, 1, 4, 4, 2, 2, 1, 1, 1, 1};
    for (u32 mode = 0; mode < 16; ++mode) {
        EXPECT_EQ(GetBankWidth(mode), 1u) << mode;
        EXPECT_EQ(GetBankHeight(mode), BankHeight[mode]) << mode;
        EXPECT_EQ(GetNumBanks(mode), NumBanks[mode]) << mode;
        EXPECT_EQ(GetMacrotileAspect(mode), Aspect[mode]) << mode;
    }
}

TEST(TilingDeathTest, UnknownInputsStopWithTheirMessage) {
    // Each child starts the test binary afresh and runs up to its own statement, so it does not
    // depend on threads the parent may have at the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using testing::ExitedWithCode;
    for (u32 index : {27u, 28u, 29u, 30u, 32u}) {
        // The text is a regular expression searched for in the child's stderr, so other log output
        // around it does no harm.
        EXPECT_EXIT(GetArrayMode(index), ExitedWithCode(23),
                    "Unreachable code!\nUnknown tile mode = " + std::to_string(index));
    }
    EXPECT_EXIT(GetSampleSplit(29), ExitedWithCode(23), "Unknown tile mode = 29");
    EXPECT_EXIT(IsMacroTiled(static_cast<ArrayMode>(16)), ExitedWithCode(23),
                "Unreachable code!\nUnknown array mode = 16");
    EXPECT_EXIT(GetMicroTileThickness(static_cast<ArrayMode>(40)), ExitedWithCode(23),
                "Unknown array mode = 40");
    EXPECT_EXIT(GetMacroTileExtents(false, 16, 10, 32), ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(CalculateMacrotileMode(14, 32, 3), ExitedWithCode(23),
                "Assertion Failed!\nInvalid sample count 3");
    // 32 is a power of two, unlike 3, so a power-of-two check alone would let it through.
    EXPECT_EXIT(CalculateMacrotileMode(14, 32, 32), ExitedWithCode(23), "Invalid sample count 32");
    EXPECT_EXIT(CalculateMacrotileMode(14, 0, 1), ExitedWithCode(23),
                "Assertion Failed!\nInvalid bpp 0");
    // Mode 13 has a valid tile split, as tested above, but no macro-tile mode.
    EXPECT_EXIT(CalculateMacrotileMode(13, 32, 1), ExitedWithCode(23),
                "Assertion Failed!\nTile mode not macro tiled");
    EXPECT_EXIT(GetAltNumBanks(16), ExitedWithCode(23),
                "Unreachable code!\nUnknown macro tile mode = 16");
    EXPECT_EXIT(GetBankWidth(16), ExitedWithCode(23),
                "Unreachable code!\nUnknown macro tile mode = 16");
    // This is the marker CalculateMacrotileMode returns for tiles under 64 bytes; a caller passing
    // it on unchecked is stopped here.
    EXPECT_EXIT(GetNumBanks(0xFFFFFFFF), ExitedWithCode(23),
                "Unknown macro tile mode = 4294967295");
    EXPECT_EXIT(GetPipeConfig(28), ExitedWithCode(23), "Unreachable code!\nUnknown tile mode = 28");
}

} // namespace
