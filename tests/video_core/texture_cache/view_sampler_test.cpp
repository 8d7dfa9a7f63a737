// View descriptions from descriptors and render-target registers, the swizzle rearrangement table,
// the view-type conversion, and the sampler translation as a pure function of the descriptor and
// the device's capabilities (the same samplers are created on the device in image_test.cpp).

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/texture_fixture.h"

namespace {

using namespace TextureTest;
using VideoCore::ImageViewInfo;
using Swizzle = vk::ComponentSwizzle;

TEST(ImageViewInfo, DescriptorViewsFoldTypesLayersAndFormats) {
    TextureFields array; // 2D array of 6 layers, view from layer 2
    array.type = 13;
    array.depth = 6;
    array.base_array = 2;
    // Both ends are inclusive, so layers 2 to 4 give three. Without is_array the view keeps the
    // base layer but takes only one.
    array.last_array = 4;
    const ImageViewInfo single{array.Build(), {}};
    EXPECT_EQ(single.type, VideoCore::ViewType2D);
    EXPECT_EQ(single.base_layer, 2u);
    EXPECT_EQ(single.layer_count, 1u);
    const ImageViewInfo layered{array.Build(), {.is_array = true}};
    EXPECT_EQ(layered.type, VideoCore::ViewType2DArray);
    EXPECT_EQ(layered.layer_count, 3u);

    TextureFields cube; // D = 1 with padding: 8 layers
    cube.type = 11;
    cube.pow2 = true;
    // Far past the eight layers there are, so the count has to stop at 8 and not become 21.
    cube.last_array = 20;
    const ImageViewInfo cube_view{cube.Build(), {}};
    EXPECT_EQ(cube_view.type, VideoCore::ViewType2DArray);
    EXPECT_EQ(cube_view.base_layer, 0u);
    EXPECT_EQ(cube_view.layer_count, 8u);

    TextureFields levels;
    // Levels 2 to 5 inclusive make four. The minimum LOD is carried over as the raw field value,
    // with no conversion to a float.
    levels.last_level = 5;
    levels.base_level = 2;
    levels.min_lod = 0x180;
    const ImageViewInfo level_view{levels.Build(), {}};
    EXPECT_EQ(level_view.base_level, 2u);
    EXPECT_EQ(level_view.level_count, 4u);
    EXPECT_EQ(level_view.min_lod, 0x180u);
    levels.base_level = 9; // past the last level: one level
    EXPECT_EQ(ImageViewInfo(levels.Build(), {}).level_count, 1u);

    TextureFields msaa_array;
    msaa_array.type = 15;
    msaa_array.depth = 4;
    msaa_array.last_array = 3;
    // For multisampled types this field does not count levels, so the view still has exactly one.
    msaa_array.last_level = 2;
    const ImageViewInfo msaa_layers{msaa_array.Build(), {.is_array = true}};
    EXPECT_EQ(msaa_layers.type, VideoCore::ViewType2DMsaaArray);
    EXPECT_EQ(msaa_layers.layer_count, 4u);
    EXPECT_EQ(msaa_layers.level_count, 1u);
    EXPECT_EQ(ImageViewInfo(msaa_array.Build(), {}).type, VideoCore::ViewType2DMsaa);

    TextureFields srgb;
    srgb.number_format = 9;
    // Four selectors of three bits each, red in the lowest: 4, 5 and 6 pick R, G and B, and 1
    // picks the constant one for alpha.
    srgb.dst_select = 4 | 5 << 3 | 6 << 6 | 1 << 9; // R, G, B, One
    const ImageViewInfo sampled{srgb.Build(), {}};
    EXPECT_EQ(sampled.format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(sampled.mapping,
              (vk::ComponentMapping{Swizzle::eR, Swizzle::eG, Swizzle::eB, Swizzle::eOne}));
    EXPECT_FALSE(sampled.writable);
    // The same descriptor as a storage image. Vulkan requires the identity mapping for storage
    // views, and the sRGB format gives way to its Unorm counterpart.
    const ImageViewInfo storage{srgb.Build(), {.is_storage = true}};
    EXPECT_EQ(storage.format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(storage.mapping, vk::ComponentMapping{});
    EXPECT_TRUE(storage.writable);

    TextureFields depth;
    // The is_depth flag is what turns this colour-style format into a depth format.
    depth.data_format = 4;
    depth.number_format = 7;
    EXPECT_EQ(ImageViewInfo(depth.Build(), {.is_depth = true}).format, vk::Format::eD32Sfloat);
}

TEST(ImageViewInfo, RenderTargetViewsTakeTheirSliceRange) {
    AmdGpu::ColorTargetRegisters color{};
    color.info = 10 << 2;
    // The first slice is in the low bits and the last one starts at bit 13, both inclusive: 2 to 5
    // is four layers.
    color.view = 2 | 5 << 13;
    const ImageViewInfo layered{color};
    EXPECT_EQ(layered.type, VideoCore::ViewType2DArray);
    EXPECT_EQ(layered.base_layer, 2u);
    EXPECT_EQ(layered.layer_count, 4u);
    EXPECT_EQ(layered.format, vk::Format::eR8G8B8A8Unorm);
    // The start of 2 is now ignored while the maximum of 5 stays, so the count goes from four to
    // six.
    color.info |= 1 << 7; // linear general: from slice 0
    EXPECT_EQ(ImageViewInfo(color).layer_count, 6u);
    color.info = 10 << 2;
    color.view = 5 | 2 << 13; // maximum below the start
    const ImageViewInfo reversed{color};
    EXPECT_EQ(reversed.layer_count, 1u);
    // A count of one also changes the type, from the array view above to a plain 2D one.
    EXPECT_EQ(reversed.type, VideoCore::ViewType2D);

    AmdGpu::DepthTargetRegisters depth{};
    depth.z_info = 3;
    // Bit 2 enables depth writes, and the view's writable flag follows it.
    depth.depth_control = 1 << 2;
    const ImageViewInfo depth_view{depth};
    EXPECT_EQ(depth_view.format, vk::Format::eD32Sfloat);
    EXPECT_TRUE(depth_view.writable);
    EXPECT_EQ(depth_view.layer_count, 1u);
}

TEST(ImageViewInfo, ViewTypesConvertAndMultisampledArraysBecome2DArrays) {
    EXPECT_EQ(VideoCore::ConvertImageViewType(8), vk::ImageViewType::e1D);
    EXPECT_EQ(VideoCore::ConvertImageViewType(9), vk::ImageViewType::e2D);
    EXPECT_EQ(VideoCore::ConvertImageViewType(10), vk::ImageViewType::e3D);
    EXPECT_EQ(VideoCore::ConvertImageViewType(12), vk::ImageViewType::e1DArray);
    EXPECT_EQ(VideoCore::ConvertImageViewType(13), vk::ImageViewType::e2DArray);
    // Vulkan has no view type for multisampling, as the sample count belongs to the image. 14 and
    // 15 therefore give the same results as 9 and 13.
    EXPECT_EQ(VideoCore::ConvertImageViewType(14), vk::ImageViewType::e2D);
    EXPECT_EQ(VideoCore::ConvertImageViewType(15), vk::ImageViewType::e2DArray);
}

TEST(ImageViewInfoDeathTest, CubeAndUnknownViewTypesStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cube type has no conversion of its own: a view built from a cube descriptor has already
    // become a 2D array. The value 3 lies outside the range of view types, 8 to 15.
    EXPECT_EXIT(VideoCore::ConvertImageViewType(11), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(VideoCore::ConvertImageViewType(3), testing::ExitedWithCode(23),
                "Unreachable code!");
}

TEST(Sampler, TranslationFollowsTheDescriptorAndTheDevice) {
    const VideoCore::SamplerDeviceCaps device{.anisotropy = true,
                                              .max_anisotropy = 8.0f,
                                              .max_lod_bias = 15.0f,
                                              .custom_border_color = true};
    std::vector<VAddr> reads;
    // Stands in for guest memory and notes each address, so the test can tell both where a border
    // colour is read and that other samplers read nothing. One colour is four floats, 16 bytes.
    const VideoCore::GuestReader reader = [&](VAddr address, void* destination, u64 length) {
        reads.push_back(address);
        ASSERT_EQ(length, 16u);
        const float color[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        std::memcpy(destination, color, sizeof(color));
    };

    SamplerFields trilinear;
    trilinear.mag_filter = trilinear.min_filter = 1;
    trilinear.mip_filter = 2;
    // LOD fields have eight fraction bits, so 4095 is 4095 / 256, just under 16.
    trilinear.max_lod = 4095;
    const auto t = VideoCore::TranslateSampler(trilinear.Build(), 0, false, device, reader);
    EXPECT_EQ(t.create_info.magFilter, vk::Filter::eLinear);
    EXPECT_EQ(t.create_info.minFilter, vk::Filter::eLinear);
    EXPECT_EQ(t.create_info.mipmapMode, vk::SamplerMipmapMode::eLinear);
    EXPECT_EQ(t.create_info.minLod, 0.0f);
    EXPECT_EQ(t.create_info.maxLod, 4095.0f / 256.0f);
    EXPECT_FALSE(t.create_info.anisotropyEnable);
    EXPECT_EQ(t.create_info.maxAnisotropy, 1.0f);
    EXPECT_EQ(t.create_info.borderColor, vk::BorderColor::eFloatTransparentBlack);

    SamplerFields aniso;
    aniso.mag_filter = aniso.min_filter = 3;
    // The ratio is a power of two, 2^4 = 16, which is then limited to the device's 8. The ratio 2
    // below gives 2^2 = 4 and is under the limit.
    aniso.aniso_ratio = 4; // 16x on an 8x device
    const auto a = VideoCore::TranslateSampler(aniso.Build(), 0, false, device, reader);
    EXPECT_TRUE(a.create_info.anisotropyEnable);
    EXPECT_EQ(a.create_info.maxAnisotropy, 8.0f);
    EXPECT_EQ(a.create_info.magFilter, vk::Filter::eLinear);
    aniso.aniso_ratio = 2;
    EXPECT_EQ(VideoCore::TranslateSampler(aniso.Build(), 0, false, device, reader)
                  .create_info.maxAnisotropy,
              4.0f);
    // The same descriptor on a device without anisotropy: the feature has to stay off, whatever
    // the sampler asks for.
    const VideoCore::SamplerDeviceCaps no_aniso{.max_lod_bias = 15.0f};
    EXPECT_FALSE(VideoCore::TranslateSampler(aniso.Build(), 0, false, no_aniso, reader)
                     .create_info.anisotropyEnable);

    SamplerFields bias;
    // The bias is a signed 14-bit number with eight fraction bits: 0x3F00 is 16128, less 16384 is
    // -256, and -256 / 256 is -1.
    bias.lod_bias = 0x3F00;
    bias.clamp_x = 2;
    bias.clamp_y = 1;
    bias.clamp_z = 6;
    bias.compare = 3;
    // The third argument is true here, and the comparison is switched on with the function that
    // code 3 selects.
    const auto b = VideoCore::TranslateSampler(bias.Build(), 0, true, device, reader);
    EXPECT_EQ(b.create_info.mipLodBias, -1.0f);
    EXPECT_EQ(b.create_info.addressModeU, vk::SamplerAddressMode::eClampToEdge);
    EXPECT_EQ(b.create_info.addressModeV, vk::SamplerAddressMode::eMirroredRepeat);
    EXPECT_EQ(b.create_info.addressModeW, vk::SamplerAddressMode::eClampToBorder);
    EXPECT_TRUE(b.create_info.compareEnable);
    EXPECT_EQ(b.create_info.compareOp, vk::CompareOp::eLessOrEqual);
    bias.lod_bias = 0x1FFF; // +31.99 clamps to the device's 15
    EXPECT_EQ(
        VideoCore::TranslateSampler(bias.Build(), 0, false, device, reader).create_info.mipLodBias,
        15.0f);

    SamplerFields custom;
    custom.border_type = 3;
    custom.border_ptr = 5;
    // Only the low 40 bits of the table register count.
    const u64 table = 0xFF00'0000'1234ull;
    // The register's low 40 bits are 0x1234. The table starts at that value times 256, 0x123400,
    // and entry 5 of 16 bytes each lies 0x50 further on, so the read is at 0x123450.
    const auto c = VideoCore::TranslateSampler(custom.Build(), table, false, device, reader);
    // One read in all: none of the samplers before this one touched guest memory.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], 0x1234ull * 256 + 16 * 5);
    EXPECT_EQ(c.create_info.borderColor, vk::BorderColor::eFloatCustomEXT);
    ASSERT_TRUE(c.custom_border_color.has_value());
    EXPECT_EQ(*c.custom_border_color, (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}));

    VideoCore::SamplerDeviceCaps plain = device;
    plain.custom_border_color = false;
    // The warning is looked for in what goes to stderr during this one call, so the capture has to
    // begin before it and end right after.
    testing::internal::CaptureStderr();
    const auto fallback = VideoCore::TranslateSampler(custom.Build(), table, false, plain, reader);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fallback.create_info.borderColor, vk::BorderColor::eFloatOpaqueBlack);
    EXPECT_FALSE(fallback.custom_border_color.has_value());
    // Still the single read from before: without device support the colour is not fetched at all.
    EXPECT_EQ(reads.size(), 1u);
    EXPECT_NE(log.find("Custom border color is not supported, falling back to black"),
              std::string::npos);

    SamplerFields order; // maximum LOD below the minimum
    order.min_lod = 0x300;
    order.max_lod = 0x100;
    // The fields stand for 3.0 and 1.0. Vulkan requires maxLod to be no less than minLod, so the
    // maximum is raised to the minimum.
    const auto o = VideoCore::TranslateSampler(order.Build(), 0, false, device, reader);
    EXPECT_EQ(o.create_info.minLod, 3.0f);
    EXPECT_EQ(o.create_info.maxLod, 3.0f);
}

TEST(Sampler, UndefinedRatiosAndMipFilterFallBackWithOneWarningEach) {
    const VideoCore::SamplerDeviceCaps device{.anisotropy = true, .max_anisotropy = 16.0f};
    // None of these samplers asks for a custom border colour, so any read of guest memory fails
    // the test.
    const VideoCore::GuestReader no_reads = [](VAddr, void*, u64) { FAIL(); };
    SamplerFields fields;
    fields.mag_filter = 2;
    fields.mip_filter = 3;
    testing::internal::CaptureStderr();
    // Six translations in all: each ratio comes up twice and the mip filter six times, yet each
    // may be logged only once.
    for (int round = 0; round < 2; ++round) {
        for (u32 ratio = 5; ratio <= 7; ++ratio) {
            fields.aniso_ratio = ratio;
            const auto s = VideoCore::TranslateSampler(fields.Build(), 0, false, device, no_reads);
            EXPECT_EQ(s.create_info.maxAnisotropy, 16.0f) << ratio;
            EXPECT_EQ(s.create_info.mipmapMode, vk::SamplerMipmapMode::eLinear);
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char* line :
         {"Undefined anisotropy ratio 5, using 16x", "Undefined anisotropy ratio 6, using 16x",
          "Undefined anisotropy ratio 7, using 16x", "Undefined mip filter 3, using linear"}) {
        const std::size_t first = log.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        // The search resumes just after the first match. If there was none, first + 1 wraps round
        // to 0 and the whole log is searched again without a match, so only the expectation above
        // fails.
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << line;
    }
}

} // namespace
