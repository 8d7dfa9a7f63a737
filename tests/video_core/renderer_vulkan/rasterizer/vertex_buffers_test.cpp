// Vertex input without a device: descriptions of fetch attributes (formats, input rates and
// divisors) from V#s in user data, and the merging of the attributes' guest ranges.

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/rasterizer/vertex_input.h"

namespace VertexBuffersTest {

/// A V# at `address` with `stride` and `records`, number and data format.
std::array<u32, 4> VSharp(u64 address, u32 stride, u32 records, u32 number_format,
                          u32 data_format) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | (stride << 16), records,
            (number_format << 12) | (data_format << 15)};
}

Shader::FetchAttribute Attribute(u8 ordinal, u8 dword_offset, u8 index_source) {
    return {ordinal, 0, 4, 104, dword_offset, index_source, 0, 0, 0};
}

TEST(VertexBuffersTest, DescriptionsFollowTheDescriptorsAndIndexSources) {
    std::array<u32, 16> user_data{};
    const auto place = [&](u32 at, const std::array<u32, 4>& sharp) {
        std::copy(sharp.begin(), sharp.end(), user_data.begin() + at);
    };
    place(0, VSharp(0x1000, 16, 8, 7, 14)); // 4 x float, per vertex
    place(4, VSharp(0x2000, 4, 8, 7, 1));   // float 8-bit: read as an unsigned integer
    place(8, VSharp(0x3000, 8, 8, 0, 10));  // unorm 8_8_8_8, per instance, step rate 0
    place(12, VSharp(0x4000, 8, 8, 2, 10)); // uscaled, per instance index (divisor 1)
    Shader::Info info{};
    info.user_data = user_data;
    Shader::FetchShaderLayout layout;
    layout.attributes = {Attribute(0, 0, 0), Attribute(1, 4, 0), Attribute(2, 8, 1),
                         Attribute(3, 12, 3), Attribute(4, 8, 2)};

    Vulkan::VertexDescriptionLists lists;
    Vulkan::AppendVertexInputs(layout, info, {4, 0, false}, lists);
    ASSERT_EQ(lists.bindings.size(), 5u);
    struct Want {
        VkFormat format;
        u32 stride;
        VkVertexInputRate rate;
        u32 divisor;
    };
    const std::array<Want, 5> want{{
        {VK_FORMAT_R32G32B32A32_SFLOAT, 16, VK_VERTEX_INPUT_RATE_VERTEX, 1},
        {VK_FORMAT_R8_UINT, 4, VK_VERTEX_INPUT_RATE_VERTEX, 1},
        {VK_FORMAT_R8G8B8A8_UNORM, 8, VK_VERTEX_INPUT_RATE_INSTANCE, 4},
        {VK_FORMAT_R8G8B8A8_UINT, 8, VK_VERTEX_INPUT_RATE_INSTANCE, 1},
        // Step rate 1 is 0 and the device takes no zero divisor: every instance.
        {VK_FORMAT_R8G8B8A8_UNORM, 8, VK_VERTEX_INPUT_RATE_INSTANCE, 1},
    }};
    for (u32 i = 0; i < want.size(); ++i) {
        EXPECT_EQ(lists.attributes[i].format, want[i].format) << i;
        EXPECT_EQ(lists.attributes[i].location, i) << i;
        EXPECT_EQ(lists.attributes[i].binding, i) << i;
        EXPECT_EQ(lists.attributes[i].offset, 0u) << i;
        EXPECT_EQ(lists.bindings[i].binding, i) << i;
        EXPECT_EQ(lists.bindings[i].stride, want[i].stride) << i;
        EXPECT_EQ(lists.bindings[i].inputRate, want[i].rate) << i;
        EXPECT_EQ(lists.bindings[i].divisor, want[i].divisor) << i;
        EXPECT_EQ(lists.bindings[i].sType,
                  VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT);
    }
    EXPECT_EQ(lists.sharps[2].BaseAddress(), 0x3000u);

    // With the zero-divisor feature the step rate 0 is kept.
    Vulkan::VertexDescriptionLists zero;
    Vulkan::AppendVertexInputs(layout, info, {4, 0, true}, zero);
    EXPECT_EQ(zero.bindings[4].divisor, 0u);
}

TEST(VertexBuffersTest, RangesMergeWhenTheyTouchOrOverlap) {
    struct Case {
        const char* name;
        std::vector<Vulkan::VertexRange> in;
        std::vector<std::pair<u64, u64>> out;
    };
    const std::vector<Case> cases{
        {"adjacent", {{0x1000, 0x1100}, {0x1100, 0x1200}}, {{0x1000, 0x1200}}},
        {"gap", {{0x1000, 0x1100}, {0x1180, 0x1200}}, {{0x1000, 0x1100}, {0x1180, 0x1200}}},
        {"interleaved", {{0x1000, 0x1400}, {0x1000, 0x1400}}, {{0x1000, 0x1400}}},
        {"unsorted and nested",
         {{0x5000, 0x5100}, {0x1000, 0x3000}, {0x1800, 0x2000}, {0x2FFF, 0x3100}},
         {{0x1000, 0x3100}, {0x5000, 0x5100}}},
        {"empty dropped", {{0x1000, 0x1000}}, {}},
    };
    for (const Case& c : cases) {
        const Vulkan::MergedVertexRanges merged = Vulkan::MergeVertexRanges(c.in);
        ASSERT_EQ(merged.size(), c.out.size()) << c.name;
        for (u32 i = 0; i < merged.size(); ++i) {
            EXPECT_EQ(merged[i].start, c.out[i].first) << c.name;
            EXPECT_EQ(merged[i].end, c.out[i].second) << c.name;
        }
    }
}

} // namespace VertexBuffersTest
