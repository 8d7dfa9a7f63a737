// The runtime's pure rules: the layer decision of image copies between image classes with its
// warnings, the buffer bytes of an image copy region against Vulkan-Hpp's format traits, and the
// staging keep count read from ZQ_STAGING_KEEP_MB. No device needed.

#include <limits>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/runtime/vk_runtime.h"

namespace {

using Vulkan::CopyLayers;
using VideoCore::ImageInfo;

// Checks three rules that need only plain values. SanitizeCopyLayers receives image descriptions
// reduced to type and layer count, and both its result and the warnings captured from stderr are
// compared with a table. ImageCopyByteSize is given regions built by Region and must return the
// bytes from the first texel to the end of the last one. StagingKeepCount turns a text in MiB into
// a count of 16 MiB units, with a default for missing or malformed text.
ImageInfo InfoOf(u64 type, u32 layers) {
    ImageInfo info;
    info.type = type;
    info.layers = layers;
    return info;
}

constexpr const char* M1 = "Coercing copy 3D source layers {} to 1.";
constexpr const char* M2 = "Coercing copy 3D destination layers {} to 1.";
constexpr const char* M3 = "Coercing copy source layers {} and destination layers {} to minimum.";
constexpr const char* M4 = "Coercing copy 2D source layers {} to 3D destination depth {}";
constexpr const char* M5 = "Coercing copy 2D destination layers {} to 3D source depth {}";

// One copy between two image types. The depth is the copy's depth, which matters when exactly one
// side is 3D, since 2D layers are then matched against 3D slices.
struct LayerCase {
    u64 src_type;
    u32 src_layers;
    u64 dst_type;
    u32 dst_layers;
    u32 depth;
    CopyLayers expected;
    std::vector<std::string> messages; ///< in order; nothing else may be logged
};

// The format is a function parameter, not a compile-time constant, so fmt::runtime is needed to
// get past fmt's compile-time format check.
std::string Text(const char* format, u32 a) {
    return fmt::format(fmt::runtime(format), a);
}
std::string Text(const char* format, u32 a, u32 b) {
    return fmt::format(fmt::runtime(format), a, b);
}

// For example, 2D with 8 layers to 3D with 3 layers at depth 4 first brings the destination to 1
// layer (M2), then limits the source to the 4 slices (M4), giving {4, 1}. The order of the
// messages is part of the expectation.
TEST(RuntimeRules, SanitizeCopyLayersOverAllNineClassPairs) {
    // Types 12, 13 and 14 fall into the 1D and 2D classes with 8 and 9.
    const std::vector<LayerCase> cases{
        {8, 3, 12, 5, 1, {3, 3}, {Text(M3, 3, 5)}},
        {8, 2, 8, 2, 1, {2, 2}, {}},
        {8, 3, 9, 5, 1, {3, 5}, {}},
        {12, 4, 10, 1, 7, {4, 1}, {}},
        {8, 4, 10, 2, 7, {4, 1}, {Text(M2, 2)}},
        {9, 6, 8, 2, 1, {6, 2}, {}},
        {13, 6, 14, 1, 1, {1, 1}, {Text(M3, 6, 1)}},
        {9, 4, 9, 4, 1, {4, 4}, {}},
        {9, 4, 10, 1, 4, {4, 1}, {}},
        {9, 8, 10, 3, 4, {4, 1}, {Text(M2, 3), Text(M4, 8, 4)}},
        // Mended: a depth beyond the 2D image's layers is clamped to them (M4 still reported).
        {9, 1, 10, 1, 4, {1, 1}, {Text(M4, 1, 4)}},
        {10, 1, 8, 3, 8, {1, 3}, {}},
        {10, 2, 12, 3, 8, {1, 3}, {Text(M1, 2)}},
        {10, 1, 9, 8, 8, {1, 8}, {}},
        {10, 1, 9, 8, 4, {1, 4}, {Text(M5, 8, 4)}},
        {10, 2, 9, 8, 4, {1, 4}, {Text(M1, 2), Text(M5, 8, 4)}},
        // Mended: only as many slices as the destination has layers.
        {10, 1, 9, 6, 8, {1, 6}, {Text(M5, 6, 8)}},
        {10, 1, 10, 1, 8, {1, 1}, {}},
        {10, 3, 10, 2, 8, {1, 1}, {Text(M1, 3), Text(M2, 2)}},
    };
    for (const LayerCase& c : cases) {
        // Capturing starts right before the call and ends right after it, so the log holds only
        // this case's warnings.
        testing::internal::CaptureStderr();
        const CopyLayers got = Vulkan::SanitizeCopyLayers(InfoOf(c.src_type, c.src_layers),
                                                          InfoOf(c.dst_type, c.dst_layers), c.depth);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string where = fmt::format("{} x{} -> {} x{} depth {}", c.src_type,
                                              c.src_layers, c.dst_type, c.dst_layers, c.depth);
        EXPECT_EQ(got, c.expected) << where;
        std::string expected_log;
        for (const std::string& message : c.messages) {
            expected_log += "<Warning> ";
            expected_log += message;
        }
        // Each message is one line "GPU [Render.Vulkan] <Warning> file:line function: text".
        std::string seen;
        std::size_t lines = 0;
        for (std::size_t at = 0; at < log.size();) {
            const std::size_t end = log.find('\n', at);
            // If the last line has no newline, end is npos and the huge count makes substr take
            // the rest of the log. The step at the end of the loop then moves to log.size() and
            // stops.
            const std::string line = log.substr(at, end - at);
            EXPECT_THAT(line, ::testing::StartsWith("GPU [Render.Vulkan] <Warning> ")) << where;
            EXPECT_THAT(line, ::testing::HasSubstr("vk_runtime.cpp:")) << where;
            EXPECT_THAT(line, ::testing::HasSubstr(" SanitizeCopyLayers: ")) << where;
            // The first colon followed by a space comes after the function name, because the colon
            // in "file:line" is followed by a digit. Cutting there drops the source line number,
            // which the test must not depend on.
            seen += "<Warning> " + line.substr(line.find(": ") + 2);
            lines += 1;
            at = end == std::string::npos ? log.size() : end + 1;
        }
        // The joined texts carry no line breaks, so the count is compared separately to show that
        // each message had its own line.
        EXPECT_EQ(lines, c.messages.size()) << where << "\n" << log;
        EXPECT_EQ(seen, expected_log) << where;
    }
}

// Type 11 lies between the accepted types 10 and 12, so a plain range check would let it through.
void CopyLayersOfType11() {
    Vulkan::SanitizeCopyLayers(InfoOf(11, 1), InfoOf(9, 1), 1);
}

TEST(RuntimeRulesDeathTest, AnUnknownImageTypeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CopyLayersOfType11(), ::testing::ExitedWithCode(23),
                ::testing::AllOf(::testing::HasSubstr("Unreachable code!\nUnexpected image type 11"),
                                 ::testing::HasSubstr("ConvertImageType")));
}

// A row length of 0 means tightly packed rows in Vulkan, and so does the image height left at 0
// here. A test that needs padding sets them explicitly.
VkBufferImageCopy Region(u32 width, u32 height, u32 row_length = 0, u32 depth = 1,
                         u32 layers = 1) {
    VkBufferImageCopy region{};
    region.bufferOffset = 12345; // never counted
    region.bufferRowLength = row_length;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    region.imageExtent = {width, height, depth};
    return region;
}

TEST(RuntimeRules, ImageCopyByteSizeFollowsTheFormatTraits) {
    using F = vk::Format;
    EXPECT_EQ(Vulkan::ImageCopyByteSize(Region(100, 50), F::eR8G8B8A8Unorm), 20000u);
    // The last row counts only up to its last texel: 49 full rows of 128 texels plus 100 texels is
    // 6372 texels, times 4 bytes is 25488.
    EXPECT_EQ(Vulkan::ImageCopyByteSize(Region(100, 50, 128), F::eR8G8B8A8Unorm), 25488u);
    // A 6 x 6 area touches 2 x 2 blocks of 4 x 4 texels, and at 8 bytes a block that is 32 bytes.
    EXPECT_EQ(Vulkan::ImageCopyByteSize(Region(6, 6), F::eBc1RgbaUnormBlock), 32u);
    EXPECT_EQ(Vulkan::ImageCopyByteSize(Region(10, 1), F::eD32SfloatS8Uint), 50u)
        << "5-byte texels";
    EXPECT_EQ(Vulkan::ImageCopyByteSize(Region(64, 64), F::eUndefined), 0u);
    EXPECT_EQ(Vulkan::ImageCopyByteSize(Region(64, 64), static_cast<F>(0x7FFF0000)), 0u);
    // Several layers or slices: whole images between, the last one ends at its last texel.
    VkBufferImageCopy stacked = Region(16, 8, 0, 1, 3);
    // Layers are now 10 rows apart though only 8 are copied. The last row of the third layer is
    // row 7 + 2 * 10 = 27, so the size is 27 rows of 16 bytes plus the final 16, or 448.
    stacked.bufferImageHeight = 10;
    EXPECT_EQ(Vulkan::ImageCopyByteSize(stacked, F::eR8Unorm), 16u + 16u * (7 + 10 * 2));
    EXPECT_EQ(Vulkan::ImageCopyByteSize(Region(8, 8, 0, 4), F::eR16Uint), 16u * (7 + 8 * 3) + 16u);
}

TEST(RuntimeRules, StagingKeepCountInWholeSixteenMiB) {
    EXPECT_EQ(Vulkan::StagingKeepCount(nullptr), 32u);
    // The count rounds down: 40 MiB holds two whole units of 16 MiB, and 15 MiB holds none.
    EXPECT_EQ(Vulkan::StagingKeepCount("40"), 2u);
    EXPECT_EQ(Vulkan::StagingKeepCount("15"), 0u);
    EXPECT_EQ(Vulkan::StagingKeepCount("16"), 1u);
    EXPECT_EQ(Vulkan::StagingKeepCount("0"), 0u);
    // Mended: MiB beyond 64 bits of bytes saturate instead of wrapping to a small count.
    EXPECT_EQ(Vulkan::StagingKeepCount("17592186044416"), std::numeric_limits<u64>::max() >> 24);
    EXPECT_EQ(Vulkan::StagingKeepCount("99999999999999999999999"),
              std::numeric_limits<u64>::max() >> 24);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Vulkan::StagingKeepCount("lots"), 32u);
    // Digits followed by other text are rejected as a whole. Reading only the 12 would give 0
    // instead of the default 32.
    EXPECT_EQ(Vulkan::StagingKeepCount("12MiB"), 32u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("ZQ_STAGING_KEEP_MB=lots is not a number of MiB"));
}

} // namespace
