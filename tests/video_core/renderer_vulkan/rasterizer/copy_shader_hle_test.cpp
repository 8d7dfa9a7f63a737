// The copy shader's host form without a device: copy records from list entries (64-bit products,
// clipped to both buffers), grouping under the merge span, region words, the merge-span switch,
// and the embedded built-in module against spirv-val.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "support/scoped_env.h"
#include "video_core/renderer_vulkan/rasterizer/copy_shader_hle.h"

namespace {

using namespace Vulkan::CopyShaderHle;
using TestSupport::ScopedEnv;

/// The merge span with ZQ_COPY_MERGE_KB set to `setting` (null: unset).
u64 MergeSpanWith(const char* setting) {
    ScopedEnv env{"ZQ_COPY_MERGE_KB", setting};
    return MergeSpanBytes();
}

bool operator==(const VkBufferCopy& a, const VkBufferCopy& b) {
    return a.srcOffset == b.srcOffset && a.dstOffset == b.dstOffset && a.size == b.size;
}

std::vector<VkBufferCopy> Records(std::vector<ListEntry> entries, CopyBuffers buffers) {
    std::vector<VkBufferCopy> records;
    AppendCopyRecords(entries, buffers, records);
    return records;
}

TEST(CopyShaderRecords, ProductsDoNotWrapAndStayInsideBothBuffers) {
    struct Case {
        const char* name;
        ListEntry entry;
        CopyBuffers buffers;
        std::vector<VkBufferCopy> expected;
    };
    const std::vector<Case> cases{
        {"inside", {4, 2, 2}, {16, 100, 100}, {{32, 64, 48}}},
        // 0x10000000 x 16 is 2^32: a 32-bit product would wrap to the buffer's first byte.
        {"source index past 2^32 bytes",
         {0, 0x10000000, 0},
         {16, 0xFFFFFFFF, 100},
         {{u64{1} << 32, 0, 16}}},
        {"destination index past 2^32 bytes",
         {0x10000000, 0, 0},
         {16, 100, 0xFFFFFFFF},
         {{0, u64{1} << 32, 16}}},
        {"source index past the source buffer", {0, 0x10000000, 0}, {16, 0x0FFFFFFF, 100}, {}},
        // (0xFFFFFFFF + 1) x 4 wraps to 0 in 32 bits; clipped to what both buffers hold.
        {"count past 2^32", {0, 0, 0xFFFFFFFF}, {4, 10, 20}, {{0, 0, 40}}},
        {"tail cut by the source", {0, 8, 9}, {4, 12, 100}, {{32, 0, 16}}},
        {"tail cut by the destination", {10, 0, 9}, {4, 100, 12}, {{0, 40, 8}}},
        {"starts at the source's end", {0, 12, 0}, {4, 12, 100}, {}},
        {"stride 0 copies nothing", {0, 0, 5}, {0, 12, 12}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<VkBufferCopy> got = Records({c.entry}, c.buffers);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i] == c.expected[i])
                << got[i].srcOffset << " " << got[i].dstOffset << " " << got[i].size;
        }
    }
}

/// The group sizes NextGroup makes over all of `records`.
std::vector<u32> GroupSizes(const std::vector<VkBufferCopy>& records, u64 span) {
    std::vector<u32> sizes;
    for (u32 first = 0; first < records.size();) {
        const CopyGroup group = NextGroup(records, first, span);
        sizes.push_back(group.count);
        first += group.count;
    }
    return sizes;
}

TEST(CopyShaderGroups, MergeSpanDecidesTheGroups) {
    constexpr u64 KiB = 1024;
    // Two 4 KiB regions whose sources lie 70 KiB apart, destinations adjacent.
    const std::vector<VkBufferCopy> apart{{0, 0, 4 * KiB}, {70 * KiB, 4 * KiB, 4 * KiB}};
    EXPECT_EQ(GroupSizes(apart, MergeSpanWith(nullptr)), (std::vector<u32>{1, 1}));
    EXPECT_EQ(GroupSizes(apart, MergeSpanWith("128")), (std::vector<u32>{2}));
    // Span 0: every region its own group, even adjacent ones.
    const std::vector<VkBufferCopy> adjacent{{0, 0, 16}, {16, 16, 16}, {32, 32, 16}};
    EXPECT_EQ(GroupSizes(adjacent, MergeSpanWith("0")), (std::vector<u32>{1, 1, 1}));
    EXPECT_EQ(GroupSizes(adjacent, 48), (std::vector<u32>{3}));
    EXPECT_EQ(GroupSizes(adjacent, 47), (std::vector<u32>{2, 1}));
    // A destination span too wide splits as well; a region larger than the span still forms a
    // group of its own.
    const std::vector<VkBufferCopy> wide_destination{{0, 0, 16}, {16, 100 * KiB, 16}};
    EXPECT_EQ(GroupSizes(wide_destination, 64 * KiB), (std::vector<u32>{1, 1}));
    const std::vector<VkBufferCopy> large{{0, 0, 128 * KiB}, {0, 0, 16}};
    EXPECT_EQ(GroupSizes(large, 64 * KiB), (std::vector<u32>{1, 1}));

    const CopyGroup group = NextGroup(adjacent, 1, 48);
    EXPECT_EQ(group.first, 1u);
    EXPECT_EQ(group.source_begin, 16u);
    EXPECT_EQ(group.source_end, 48u);
    EXPECT_EQ(group.destination_begin, 16u);
    EXPECT_EQ(group.destination_end, 48u);
}

TEST(CopyShaderGroups, AGroupHoldsAtMostOneDispatchOfRecords) {
    const std::vector<VkBufferCopy> records(MaxGroupRecords + 5, VkBufferCopy{0, 0, 4});
    EXPECT_EQ(GroupSizes(records, 1 << 20), (std::vector<u32>{MaxGroupRecords, 5}));
}

TEST(CopyShaderGroups, MergeSpanSetting) {
    struct Case {
        const char* value;
        u64 bytes;
    };
    // A negative number is no size: it takes the default rather than wrapping to no limit.
    for (const Case c :
         {Case{nullptr, 65536}, Case{"", 0}, Case{"x", 0}, Case{"-1", 65536},
          Case{"-4096", 65536}, Case{"0", 0}, Case{"128", 131072}, Case{"007", 7168},
          Case{"99999999999999999999", ~u64{0}}, Case{"18014398509481984", ~u64{0}}}) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        EXPECT_EQ(MergeSpanWith(c.value), c.bytes);
    }
}

TEST(CopyShaderRegions, AlignmentAndWordsOfTheBuiltInShader) {
    const std::vector<VkBufferCopy> records{{256 + 8, 512 + 4, 12}, {256 + 64, 512, 4}};
    EXPECT_TRUE(DwordAligned(records));
    std::vector<u32> words{1, 2, 3};
    BuildRegionWords(records, 256, 512, words);
    EXPECT_EQ(words, (std::vector<u32>{2, 1, 3, 0, 16, 0, 1, 0}));
    for (const VkBufferCopy odd :
         {VkBufferCopy{1, 0, 4}, VkBufferCopy{0, 2, 4}, VkBufferCopy{0, 0, 6}}) {
        const std::vector<VkBufferCopy> list{records[0], odd};
        EXPECT_FALSE(DwordAligned(list));
    }
}

TEST(CopyShaderModule, PassesSpirvVal) {
    const ZqTest::ToolResult result = ZqTest::ValidateSpirv(Vulkan::CopyShaderHleModule());
    EXPECT_TRUE(result.Ok()) << result.output;
}

} // namespace
