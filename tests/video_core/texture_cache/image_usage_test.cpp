// What an image is created with by kind, before the device's format answers: colour images with
// and without the feedback-loop layout, depth images with and without stencil, block-compressed
// and volume images.

#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/image.h"

namespace {

using VideoCore::ImageDeviceCaps;
using VideoCore::ImageProperties;

// Tests ImageUsageFor on its own, with no Vulkan device. Results are compared as raw Vulkan bit
// masks, so an extra bit fails a row just as a missing one does.
TEST(ImageUsage, ByKindAndDeviceCapabilities) {
    struct Row {
        const char* name;
        ImageProperties props;
        ImageDeviceCaps caps;
        u32 create_flags;
        u32 usage;
        u32 features;
        u32 aspect;
    };
    const ImageDeviceCaps none{};
    const ImageDeviceCaps all{
        .attachment_feedback_loop = true, .view_2d_of_3d = true, .block_texel_view = true};
    // Usage 0x1F is transfer source and destination, sampled, storage and colour attachment. Block
    // formats drop the colour attachment (0xF); depth images have the depth-stencil attachment in
    // place of storage and colour (0x27). The feedback-loop bit 0x80000 shows only in colour and
    // volume rows, even with all three capabilities on. Create flags start at 0x108 and gain 0x80
    // for texel views, 0x20 for volumes and 0x20000 for 2D views of volumes.
    const std::vector<Row> rows{
        {"colour", {}, none, 0x108, 0x1F, 0xC081, 1},
        {"colour with feedback loops", {}, all, 0x108, 0x8001F, 0xC081, 1},
        {"depth", {.depth_image = 1}, all, 0x108, 0x27, 0xC201, 2},
        {"depth and stencil", {.depth_image = 1, .stencil_plane = 1}, all, 0x108, 0x27, 0xC201, 6},
        {"block", {.block_compressed = 1}, none, 0x108, 0xF, 0xC001, 1},
        {"block, texel views", {.block_compressed = 1}, all, 0x188, 0xF, 0xC001, 1},
        {"volume", {.volume = 1}, none, 0x128, 0x1F, 0xC081, 1},
        {"volume, 2D views", {.volume = 1}, all, 0x20128, 0x8001F, 0xC081, 1},
    };
    for (const Row& row : rows) {
        const VideoCore::ImageUsage usage = VideoCore::ImageUsageFor(row.props, row.caps);
        EXPECT_EQ(static_cast<VkImageCreateFlags>(usage.create_flags), row.create_flags)
            << row.name;
        EXPECT_EQ(static_cast<VkImageUsageFlags>(usage.usage), row.usage) << row.name;
        EXPECT_EQ(static_cast<VkFormatFeatureFlags>(usage.format_features), row.features)
            << row.name;
        EXPECT_EQ(static_cast<VkImageAspectFlags>(usage.aspect), row.aspect) << row.name;
    }
}

} // namespace
