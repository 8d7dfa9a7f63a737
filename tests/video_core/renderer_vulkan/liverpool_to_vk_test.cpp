#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace {

using namespace Vulkan::LiverpoolToVK;

// The surface-format listing as documented for the renderer, typed independently of the table:
// "data format: number format VkFormat set; ...", sets A to E standing for required features.
constexpr const char* DocumentedListing = R"(
0: 0 UNDEFINED A; 1 UNDEFINED A; 2 UNDEFINED B; 3 UNDEFINED B; 4 UNDEFINED A; 5 UNDEFINED A; 6 UNDEFINED B; 7 UNDEFINED A; 9 UNDEFINED C; 10 UNDEFINED D; 11 UNDEFINED D; 12 UNDEFINED D; 13 UNDEFINED D
1: 0 R8Unorm A; 1 R8Snorm A; 4 R8Uint A; 5 R8Sint A; 9 R8Srgb C
2: 0 R16Unorm A; 1 R16Snorm A; 4 R16Uint A; 5 R16Sint A; 7 R16Sfloat A
3: 0 R8G8Unorm A; 1 R8G8Snorm A; 4 R8G8Uint A; 5 R8G8Sint A; 9 R8G8Srgb C
4: 4 R32Uint A; 5 R32Sint A; 7 R32Sfloat A
5: 0 R16G16Unorm A; 1 R16G16Snorm A; 4 R16G16Uint A; 5 R16G16Sint A; 7 R16G16Sfloat A
6: 7 B10G11R11UfloatPack32 A
9: 0 A2B10G10R10UnormPack32 A; 1 A2B10G10R10SnormPack32 A; 4 A2B10G10R10UintPack32 A; 5 A2B10G10R10SintPack32 A
10: 0 R8G8B8A8Unorm A; 1 R8G8B8A8Snorm A; 4 R8G8B8A8Uint A; 5 R8G8B8A8Sint A; 9 R8G8B8A8Srgb C
11: 4 R32G32Uint A; 5 R32G32Sint A; 7 R32G32Sfloat A
12: 0 R16G16B16A16Unorm A; 1 R16G16B16A16Snorm A; 4 R16G16B16A16Uint A; 5 R16G16B16A16Sint A; 6 R16G16B16A16Snorm B; 7 R16G16B16A16Sfloat A
13: 4 R32G32B32Uint B; 5 R32G32B32Sint B; 7 R32G32B32Sfloat B
14: 4 R32G32B32A32Uint A; 5 R32G32B32A32Sint A; 7 R32G32B32A32Sfloat A
16: 0 R5G6B5UnormPack16 E
17: 0 A1R5G5B5UnormPack16 E
18: 0 R5G5B5A1UnormPack16 E
19: 0 B4G4R4A4UnormPack16 E
34: 7 E5B9G9R9UfloatPack32 D
35: 0 Bc1RgbaUnormBlock D; 9 Bc1RgbaSrgbBlock D
36: 0 Bc2UnormBlock D; 9 Bc2SrgbBlock D
37: 0 Bc3UnormBlock D; 9 Bc3SrgbBlock D
38: 0 Bc4UnormBlock D; 1 Bc4SnormBlock D
39: 0 Bc5UnormBlock D; 1 Bc5SnormBlock D
40: 0 Bc6HUfloatBlock D; 1 Bc6HSfloatBlock D
41: 0 Bc7UnormBlock D; 9 Bc7SrgbBlock D
)";

struct ListedRow {
    u32 data_format;
    u32 number_format;
    std::string format_name;
    char set;
};

std::vector<ListedRow> ParseListing() {
    std::vector<ListedRow> rows;
    std::istringstream lines{DocumentedListing};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        const u32 data_format = static_cast<u32>(std::stoul(line.substr(0, line.find(':'))));
        std::istringstream entries{line.substr(line.find(':') + 1)};
        std::string entry;
        while (std::getline(entries, entry, ';')) {
            std::istringstream fields{entry};
            ListedRow row{data_format, 0, {}, 0};
            fields >> row.number_format >> row.format_name >> row.set;
            rows.push_back(row);
        }
    }
    return rows;
}

TEST(SurfaceFormatTable, MatchesTheDocumentedListingRowByRow) {
    const std::map<char, u64> sets{
        {'A', 0x18000C0C3}, {'B', 0xC041}, {'C', 0xC081}, {'D', 0xC001}, {'E', 0x18000C083}};
    const std::vector<ListedRow> listed = ParseListing();
    const auto table = SurfaceFormats();
    ASSERT_EQ(listed.size(), 80u);
    ASSERT_EQ(table.size(), listed.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].data_format, listed[i].data_format);
        EXPECT_EQ(table[i].number_format, listed[i].number_format);
        const std::string name = vk::to_string(static_cast<vk::Format>(table[i].vk_format));
        EXPECT_EQ(name == "Undefined" ? "UNDEFINED" : name, listed[i].format_name);
        EXPECT_EQ(table[i].flags, sets.at(listed[i].set));
    }
}

TEST(SurfaceFormatTable, LookupAgreesWithTheRowsForEveryPair) {
    for (u32 data_format = 0; data_format < 70; ++data_format) {
        for (u32 number_format = 0; number_format < 20; ++number_format) {
            vk::Format expected = vk::Format::eUndefined;
            for (const auto& row : SurfaceFormats()) {
                if (row.data_format == data_format && row.number_format == number_format) {
                    expected = static_cast<vk::Format>(row.vk_format);
                }
            }
            EXPECT_EQ(SurfaceFormat(data_format, number_format), expected)
                << data_format << "/" << number_format;
        }
    }
    EXPECT_EQ(SurfaceFormat(10, 9), vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(SurfaceFormat(~0u, ~0u), vk::Format::eUndefined);
}

TEST(DepthFormatTable, HoldsTheSixPairs) {
    const auto ds = static_cast<u64>(VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT);
    ASSERT_EQ(DepthFormats().size(), 6u);
    for (const auto& row : DepthFormats()) {
        EXPECT_EQ(row.flags, ds);
    }
    EXPECT_EQ(DepthFormat(0, 0), vk::Format::eUndefined);
    EXPECT_EQ(DepthFormat(0, 1), vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(DepthFormat(1, 0), vk::Format::eD16Unorm);
    EXPECT_EQ(DepthFormat(1, 1), vk::Format::eD16UnormS8Uint);
    EXPECT_EQ(DepthFormat(3, 0), vk::Format::eD32Sfloat);
    EXPECT_EQ(DepthFormat(3, 1), vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(DepthFormat(2, 0), vk::Format::eUndefined);
}

} // namespace
