// Binding a stage's images and samplers: T# validation, hashing and image descriptions (with the
// description cache's records), S# patches and keys without a device; on lavapipe, null views for
// rejected T#s, per-level views, binding numbers over images and samplers, sampler reuse, the
// layouts of an image bound twice, and a prepared draw's stage: its descriptors read ahead and the
// whole-stage memo with its hit and miss reasons.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/draw_preparation/prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/renderer_vulkan/rasterizer/texture_binding.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/texture_cache/sampler.h"

namespace TextureBindingTest {

using namespace DrawRigTest;
using Shader::SwStage;

constexpr u64 TextureAddress = GuestBase + (2ull << 20);

/// A linear 2D T# of `size` x `size` at `address` (dword 3: identity selects, tile index 8,
/// levels `base`..`last`, type `type`).
std::array<u32, 8> Sharp(u64 address, u32 data_format = 10, u32 number_format = 0, u32 size = 64,
                         u32 base = 0, u32 last = 0, u32 type = 9, u32 depth_field = 0) {
    const u64 base_field = address >> 8;
    return {static_cast<u32>(base_field),
            static_cast<u32>(base_field >> 32) | (data_format << 20) | (number_format << 26),
            (size - 1) | ((size - 1) << 14),
            0xFACu | (base << 12) | (last << 16) | (8u << 20) | (type << 28),
            depth_field | ((size - 1) << 13),
            0,
            0,
            0};
}

Shader::ImageResource Image(const std::array<u32, 8>& sharp, bool written = false) {
    Shader::ImageResource image{};
    image.sharp.constants = sharp;
    image.is_written = written ? 1 : 0;
    return image;
}

Shader::SamplerResource SamplerOf(const std::array<u32, 4>& sharp, bool compare = false) {
    Shader::SamplerResource sampler{};
    sampler.sharp.constants = sharp;
    sampler.is_depth = compare ? 1 : 0;
    return sampler;
}

u32 CountOf(const std::string& text, const std::string& what) {
    u32 count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count += 1;
    }
    return count;
}

TEST(TextureBindingTest, ValidationAndNormalisation) {
    struct Case {
        const char* name;
        std::array<u32, 8> sharp;
        bool bindable;
    };
    std::array<u32, 8> top = Sharp(0);
    top[0] = 0;
    top[1] |= 1u << 0; // address 2^40: base field 2^32
    std::array<u32, 8> below_top = Sharp((u64{1} << 40) - 256);
    const std::vector<Case> cases{
        {"plain", Sharp(TextureAddress), true},
        {"address 0", Sharp(0), false},
        {"address 2^40", top, false},
        {"address 2^40 - 256", below_top, true},
        {"data format 0", Sharp(TextureAddress, 0), false},
        {"data format 15", Sharp(TextureAddress, 15), false},
        {"data format 23", Sharp(TextureAddress, 23), false},
        {"data format 31", Sharp(TextureAddress, 31), false},
        {"data format 41", Sharp(TextureAddress, 41), true},
        {"data format 42", Sharp(TextureAddress, 42), false},
        {"data format 44", Sharp(TextureAddress, 44), false},
        {"data format 63", Sharp(TextureAddress, 63), false},
        {"number format 8", Sharp(TextureAddress, 10, 8), false},
        {"number format 14", Sharp(TextureAddress, 10, 14), false},
        {"number format 15", Sharp(TextureAddress, 10, 15), false},
        {"number format 9 (srgb)", Sharp(TextureAddress, 10, 9), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::IsBindableTextureSharp(AmdGpu::ImageDescriptor{c.sharp}), c.bindable)
            << c.name;
    }
    struct FormatCase {
        u32 df, nf, want_df, want_nf;
    };
    for (const FormatCase& c : std::vector<FormatCase>{{8, 2, 9, 4},
                                                       {7, 3, 6, 5},
                                                       {18, 6, 17, 5},
                                                       {10, 10, 10, 0},
                                                       {4, 0, 4, 4},
                                                       {1, 7, 1, 4},
                                                       {38, 9, 38, 0},
                                                       {10, 9, 10, 9}}) {
        const Vulkan::TextureFormats got =
            Vulkan::NormalizedTextureFormats(AmdGpu::ImageDescriptor{Sharp(1 << 8, c.df, c.nf)});
        EXPECT_EQ(got.data_format, c.want_df) << c.df << "/" << c.nf;
        EXPECT_EQ(got.number_format, c.want_nf) << c.df << "/" << c.nf;
    }
}

// A float image with atomics on a host without native float image atomics is declared with
// 32-bit unsigned texels, so it binds an R32_UINT view of its own (mutable) image; integer
// images, images without atomics and hosts with native float atomics keep the image's format.
TEST(TextureBindingTest, TexelBitImagesBindAnUnsignedView) {
    struct Case {
        u32 number_format;
        bool atomic, native;
        bool texel_bits;
    };
    const Case cases[] = {
        {7, true, false, true},   // 32-bit float, atomic, no native float atomics
        {7, true, true, false},   // native float atomics
        {7, false, false, false}, // no atomics
        {4, true, false, false},  // 32-bit unsigned
        {5, true, false, false},  // 32-bit signed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.number_format << " " << c.atomic << c.native);
        const std::array<u32, 8> sharp = Sharp(TextureAddress, 4, c.number_format);
        Shader::ImageResource image = Image(sharp, true);
        image.is_atomic = c.atomic ? 1 : 0;
        const u32 flags = Vulkan::ImageKeyFlags(image, sharp, c.native);
        EXPECT_EQ((flags & Vulkan::TexelBitsKeyFlag) != 0, c.texel_bits);
        EXPECT_EQ(flags & ~Vulkan::TexelBitsKeyFlag, 1u) << "written";
        const Vulkan::ImageDescription described = Vulkan::DescribeTexture({sharp}, flags);
        const Vulkan::ImageDescription plain =
            Vulkan::DescribeTexture({sharp}, flags & ~Vulkan::TexelBitsKeyFlag);
        EXPECT_EQ(described.view.format, c.texel_bits ? vk::Format::eR32Uint : plain.view.format);
        EXPECT_EQ(described.info.pixel_format, plain.info.pixel_format);
    }
}

TEST(TextureBindingTest, DescriptionsFromDescriptors) {
    using Vulkan::DescribeTexture;
    // Base level 3 above last level 1: one level, kept inside the image's two levels.
    const Vulkan::ImageDescription high =
        DescribeTexture({Sharp(TextureAddress, 10, 0, 64, 3, 1)}, 0);
    EXPECT_EQ(high.info.levels, 2u);
    EXPECT_EQ(high.view.level_count, 1u);
    EXPECT_EQ(high.view.base_level, 1u);

    // Two cubes: 12 layers, a 2D-array view of all of them.
    std::array<u32, 8> cube = Sharp(TextureAddress, 10, 0, 64, 0, 0, 11, 1);
    cube[5] = 11u << 13; // last array slice 11
    const Vulkan::ImageDescription cubes = DescribeTexture({cube}, 0);
    EXPECT_EQ(cubes.info.layers, 12u);
    EXPECT_EQ(cubes.view.type, VideoCore::ViewType2DArray);
    EXPECT_EQ(cubes.view.layer_count, 12u);
    cube[3] |= 1u << 25; // padded: 16 layers
    cube[5] = 15u << 13;
    EXPECT_EQ(DescribeTexture({cube}, 0).info.layers, 16u);
    EXPECT_EQ(DescribeTexture({cube}, 0).view.layer_count, 16u);

    // A 2D array sampled without array use: a 2D view of one layer at min(BA, D).
    std::array<u32, 8> array = Sharp(TextureAddress, 10, 0, 64, 0, 0, 13, 3);
    array[5] = 7; // base array slice 7, beyond depth field 3
    const Vulkan::ImageDescription flat = DescribeTexture({array}, 0);
    EXPECT_EQ(flat.view.type, VideoCore::ViewType2D);
    EXPECT_EQ(flat.view.layer_count, 1u);
    EXPECT_EQ(flat.view.base_layer, 3u);

    // MSAA with log2 samples 2: 4 samples, one level.
    const Vulkan::ImageDescription msaa =
        DescribeTexture({Sharp(TextureAddress, 10, 0, 64, 0, 2, 14)}, 0);
    EXPECT_EQ(msaa.info.num_samples, 4u);
    EXPECT_EQ(msaa.info.levels, 1u);
    EXPECT_EQ(msaa.view.level_count, 1u);

    // A one-channel format whose x select is alpha reads red.
    std::array<u32, 8> alpha = Sharp(TextureAddress, 1);
    alpha[3] = (alpha[3] & ~7u) | 7u;
    EXPECT_EQ(DescribeTexture({alpha}, 0).view.mapping.r, vk::ComponentSwizzle::eR);

    // The recompiler's reading of a cube resource: depth field 0 becomes 5, the type 13.
    Shader::Info info{};
    Shader::ImageResource cube_resource = Image(Sharp(TextureAddress, 10, 0, 64, 0, 0, 11, 0));
    cube_resource.pattern = Shader::SharpPattern::CubeAsArray;
    const std::array<u32, 8> read = Shader::ReadImageSharp(info, cube_resource);
    EXPECT_EQ(read[4] & 0x1FFF, 5u);
    EXPECT_EQ(read[3] >> 28, 13u);
}

TEST(TextureBindingTest, DescriptionRecordsAreKeyedByTheFlagsAndKeptForTheirCall) {
    Vulkan::ImageDescriptionCache cache;
    const std::array<u32, 8> sharp = Sharp(TextureAddress);
    const u64 hash = Vulkan::TextureSharpHash(sharp, 0);
    Vulkan::ImageDescriptionRecord* read = cache.Lookup(sharp, 0, hash, 1);
    Vulkan::ImageDescriptionRecord* written = cache.Lookup(sharp, 1, hash, 1);
    ASSERT_NE(read, nullptr);
    ASSERT_NE(written, nullptr);
    EXPECT_NE(read, written);
    EXPECT_EQ(cache.Rebuilds(), 2u);
    EXPECT_TRUE(written->built.view.writable);
    EXPECT_EQ(cache.Lookup(sharp, 0, hash, 1), read); // a hit
    EXPECT_EQ(cache.Rebuilds(), 2u);

    // Three descriptors forced into one set during one call: both records are stamped with the
    // call, so the third takes an overflow record instead of replacing them.
    cache.BeginCall();
    std::array<u32, 8> a = Sharp(TextureAddress + 0x100);
    std::array<u32, 8> b = Sharp(TextureAddress + 0x200);
    std::array<u32, 8> c = Sharp(TextureAddress + 0x300);
    Vulkan::ImageDescriptionRecord* ra = cache.Lookup(a, 0, 5, 2);
    ra->bind_stamp = 2;
    Vulkan::ImageDescriptionRecord* rb = cache.Lookup(b, 0, 5, 2);
    rb->bind_stamp = 2;
    Vulkan::ImageDescriptionRecord* rc = cache.Lookup(c, 0, 5, 2);
    ASSERT_NE(rc, nullptr);
    EXPECT_NE(rc, ra);
    EXPECT_NE(rc, rb);
    EXPECT_EQ(ra->key, a);
    EXPECT_EQ(rb->key, b);
    // In the next call the older record of the set is replaced again.
    cache.BeginCall();
    Vulkan::ImageDescriptionRecord* again = cache.Lookup(c, 0, 5, 3);
    EXPECT_EQ(again, ra);
}

TEST(TextureBindingTest, SamplerPatchesAndKeys) {
    using Shader::SharpPattern;
    struct Case {
        const char* name;
        SharpPattern pattern;
        u32 word0;
        u32 image_dword3;
        u32 want;
    };
    const u32 clamps = 7 | 7 << 3 | 7 << 6;
    const u32 aniso = 4u << 9;
    const u32 threshold = 5u << 16;
    for (const Case& c : std::vector<Case>{
             {"clamp last texel", SharpPattern::SamplerClampLastTexel, clamps, 0, 2 | 2 << 3},
             {"clear clamps", SharpPattern::SamplerClearClamp, clamps | aniso, 0, aniso},
             {"one level: no anisotropy", SharpPattern::DisableAnisoLod0, clamps | aniso, 0,
              clamps},
             {"last level 3: unchanged", SharpPattern::DisableAnisoLod0, clamps | aniso, 3u << 16,
              clamps | aniso},
             {"base level 1: unchanged", SharpPattern::DisableAnisoLod0, aniso, 1u << 12, aniso},
             {"clear anisotropy", SharpPattern::SamplerClearAniso, clamps | aniso | threshold, 0,
              clamps},
             {"none", SharpPattern::None, clamps | aniso, 0, clamps | aniso}}) {
        const std::array<u32, 4> patched =
            Vulkan::PatchSamplerSharp({c.word0, 0x11, 0x22, 0x33}, c.pattern, c.image_dword3);
        EXPECT_EQ(patched[0], c.want) << c.name;
        EXPECT_EQ(patched[1], 0x11u) << c.name;
    }
    const std::array<u32, 4> sharp{1, 2, 3, 4};
    EXPECT_NE(Vulkan::SamplerKey(sharp, false), Vulkan::SamplerKey(sharp, true));
    EXPECT_EQ(Vulkan::SamplerKey(sharp, true), Vulkan::SamplerKey(sharp, true));
}

TEST(TextureBindingTest, StageImagesAndSamplersBindInOrder) {
    DrawRig rig;
    auto& r = rig.R();
    Shader::Info fs{};
    fs.stage = Shader::HwStage::Fragment;
    fs.buffers.push_back({});                          // one empty buffer slot first: binding 0
    fs.images.push_back(Image(Sharp(0)));              // rejected: binding 1
    fs.images.push_back(Image(Sharp(TextureAddress))); // binding 2
    Shader::ImageResource levels = Image(Sharp(TextureAddress + (1 << 20), 10, 0, 64, 2, 5));
    levels.mip_kind = 1;
    fs.images.push_back(levels); // bindings 3 to 6
    Shader::ImageResource depth = Image(Sharp(TextureAddress, 10));
    depth.is_depth = 1;
    fs.images.push_back(depth); // format 10 as depth: the null depth descriptor, binding 7
    fs.samplers.push_back(SamplerOf({0, 0, 0, 0}));       // binding 8
    fs.samplers.push_back(SamplerOf({0, 0, 0, 0}, true)); // binding 9
    Vulkan::StageInfos stages{};
    stages[static_cast<u32>(SwStage::Fragment)] = &fs;

    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.BindStageResources(stages, false, &stages));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(log, "Rejecting invalid T# address=0x0"), 2u) << log;
    EXPECT_EQ(CountOf(log, "data_format=4, num_format=7"), 1u) << log; // the null depth T#

    const Vulkan::PipelineBindings& b = r.Bindings();
    ASSERT_EQ(b.write_count, 7u);
    const std::vector<std::tuple<u32, u32, vk::DescriptorType>> expected{
        {0, 1, vk::DescriptorType::eStorageBuffer}, {1, 1, vk::DescriptorType::eSampledImage},
        {2, 1, vk::DescriptorType::eSampledImage},  {3, 4, vk::DescriptorType::eSampledImage},
        {7, 1, vk::DescriptorType::eSampledImage},  {8, 1, vk::DescriptorType::eSampler},
        {9, 1, vk::DescriptorType::eSampler}};
    for (u32 i = 0; i < expected.size(); ++i) {
        const auto& [binding, count, type] = expected[i];
        EXPECT_EQ(b.writes[i].dstBinding, binding) << i;
        EXPECT_EQ(b.writes[i].descriptorCount, count) << i;
        EXPECT_EQ(b.writes[i].descriptorType, type) << i;
    }
    ASSERT_EQ(b.image_infos.size(), 9u);
    EXPECT_EQ(b.writes[1].pImageInfo->imageView, vk::ImageView{});
    EXPECT_NE(b.writes[2].pImageInfo->imageView, vk::ImageView{});
    EXPECT_EQ(b.writes[2].pImageInfo->imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    for (u32 level = 0; level < 4; ++level) {
        EXPECT_NE(b.writes[3].pImageInfo[level].imageView, vk::ImageView{}) << level;
    }
    EXPECT_EQ(b.writes[4].pImageInfo->imageView, vk::ImageView{});
    EXPECT_NE(b.writes[5].pImageInfo->sampler, b.writes[6].pImageInfo->sampler);
    EXPECT_EQ(b.bound_images.size(), 5u); // one image, four level views of the other
    r.CommitResourceAccesses(false);

    // Bound again: the same samplers, no new ones.
    const std::size_t samplers = r.GetTextureCache().Samplers().Size();
    ASSERT_TRUE(r.BindStageResources(stages, false, &stages));
    EXPECT_EQ(r.GetTextureCache().Samplers().Size(), samplers);
    r.CommitResourceAccesses(false);
}

TEST(TextureBindingTest, AnImageBoundAgainWithAWriteIsMadeGeneral) {
    DrawRig rig;
    auto& r = rig.R();
    Shader::Info cs{};
    cs.stage = Shader::HwStage::Compute;
    cs.images.push_back(Image(Sharp(TextureAddress)));
    cs.images.push_back(Image(Sharp(TextureAddress), true));
    Vulkan::StageInfos stages{};
    stages[static_cast<u32>(SwStage::Compute)] = &cs;
    ASSERT_TRUE(r.BindStageResources(stages, true, &cs));
    const Vulkan::PipelineBindings& b = r.Bindings();
    ASSERT_EQ(b.bound_images.size(), 2u);
    EXPECT_EQ(b.bound_images[0], b.bound_images[1]);
    VideoCore::Image& image = rig.Image(b.bound_images[0]);
    EXPECT_NE(image.binding_flags & VideoCore::BoundWithWrite, 0);
    EXPECT_EQ(b.writes[0].descriptorType, vk::DescriptorType::eSampledImage);
    EXPECT_EQ(b.writes[1].descriptorType, vk::DescriptorType::eStorageImage);
    EXPECT_EQ(b.image_infos[0].imageLayout, vk::ImageLayout::eGeneral);
    EXPECT_EQ(b.image_infos[1].imageLayout, vk::ImageLayout::eGeneral);
    r.CommitResourceAccesses(true);
    EXPECT_EQ(image.binding_flags, 0);
}

// An image whose current backing has another sample count (a multisampled render target's) is
// bound at its own sample count: a single-level image with what the multisampled backing holds, a
// two-level one (whose backing render targets switch without its contents) without them and
// without a stop.
TEST(TextureBindingTest, AnImageLeftMultisampledIsBoundAtItsOwnSampleCount) {
    DrawRig rig;
    auto& r = rig.R();
    for (const u32 last_level : {0u, 1u}) {
        SCOPED_TRACE(last_level);
        Shader::Info fs{};
        fs.stage = Shader::HwStage::Fragment;
        fs.images.push_back(
            Image(Sharp(TextureAddress + last_level * (1u << 20), 10, 0, 64, 0, last_level)));
        Vulkan::StageInfos stages{};
        stages[static_cast<u32>(SwStage::Fragment)] = &fs;
        ASSERT_TRUE(r.BindStageResources(stages, false, &stages));
        ASSERT_EQ(r.Bindings().bound_images.size(), 1u);
        const u32 id = r.Bindings().bound_images[0];
        r.CommitResourceAccesses(false);
        VideoCore::Image& image = rig.Image(id);
        const bool single_level = last_level == 0;
        rig.runtime.SetBackingSamples(image, 4, single_level);
        ASSERT_GT(image.backing->num_samples, 1u);
        if (single_level) {
            VkClearValue value{};
            value.color = {{0.25f, 0.5f, 0.75f, 1.0f}};
            rig.runtime.ClearImage(image, {0, 0, 1, 1}, value);
        }

        ASSERT_TRUE(r.BindStageResources(stages, false, &stages));
        ASSERT_EQ(r.Bindings().bound_images.size(), 1u);
        EXPECT_EQ(r.Bindings().bound_images[0], id);
        EXPECT_EQ(image.backing->num_samples, 1u);
        EXPECT_NE(r.Bindings().image_infos[0].imageView, vk::ImageView{});
        r.CommitResourceAccesses(false);
        if (single_level) {
            rig.scheduler.EndRendering();
            const std::vector<u8> bytes = rig.ReadLayer(image, 4);
            ASSERT_EQ(bytes.size(), 64u * 64u * 4u);
            const std::array<u8, 4> want{64, 128, 191, 255};
            u32 wrong = 0;
            for (u32 i = 0; i < bytes.size(); ++i) {
                wrong += std::abs(bytes[i] - want[i % 4]) > 1 ? 1 : 0;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

TEST(TextureBindingTest, ViewsPastTheListsDropTheWorkWithOneWarning) {
    DrawRig rig;
    auto& r = rig.R();
    Shader::Info fs{};
    fs.stage = Shader::HwStage::Fragment;
    // Nine resources of 8 level views each: 72 views.
    for (u32 i = 0; i < 9; ++i) {
        Shader::ImageResource levels =
            Image(Sharp(TextureAddress + (u64{i} << 20), 10, 0, 128, 0, 7));
        levels.mip_kind = 1;
        fs.images.push_back(levels);
    }
    Vulkan::StageInfos stages{};
    stages[static_cast<u32>(SwStage::Fragment)] = &fs;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.BindStageResources(stages, false, &stages));
    EXPECT_FALSE(r.BindStageResources(stages, false, &stages));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(log, "past the per-pipeline lists"), 1u) << log;
    // Nothing stays marked as bound.
    for (u32 id : r.Bindings().bound_images) {
        EXPECT_EQ(rig.Image(id).binding_flags, 0);
    }
    r.CommitResourceAccesses(false);
}

/// A prepared draw with one fragment-stage record of `images` (keys `keys`), `samplers` and
/// `buffers`, for program `hash`.
struct PreparedFragment {
    PreparedFragment(u64 hash, std::vector<std::array<u32, 8>> images_, std::vector<u64> keys_,
                     std::vector<std::array<u32, 4>> samplers_,
                     std::vector<std::array<u32, 4>> buffers_)
        : images{std::move(images_)}, keys{std::move(keys_)}, samplers{std::move(samplers_)},
          buffers{std::move(buffers_)} {
        draw.stage_count = 1;
        Vulkan::PreparedStage& stage = draw.stages[0];
        stage.program_hash = hash;
        stage.hw_stage = static_cast<u32>(Shader::HwStage::Fragment);
        stage.images = images.data();
        stage.image_keys = keys.data();
        stage.samplers = samplers.data();
        stage.buffers = buffers.data();
        stage.image_count = static_cast<u32>(images.size());
        stage.sampler_count = static_cast<u32>(samplers.size());
        stage.buffer_count = static_cast<u32>(buffers.size());
    }
    std::vector<std::array<u32, 8>> images;
    std::vector<u64> keys;
    std::vector<std::array<u32, 4>> samplers;
    std::vector<std::array<u32, 4>> buffers;
    Vulkan::PreparedDraw draw;
};

TEST(TextureBindingTest, APreparedStageBindsItsDescriptorsReadAhead) {
    DrawRig rig;
    auto& r = rig.R();
    // The stage's own descriptors are empty (a null buffer, rejected T#s, a zero S#); the
    // record's are the ones bound.
    Shader::Info fs{};
    fs.stage = Shader::HwStage::Fragment;
    fs.program_hash = 0xF5'0001;
    Shader::BufferResource buffer{};
    buffer.sharp.constants = {0, 0, 0, 0};
    fs.buffers.push_back(buffer);
    fs.images.push_back(Image(Sharp(0)));
    fs.samplers.push_back(SamplerOf({0, 0, 0, 0}));
    Vulkan::StageInfos stages{};
    stages[static_cast<u32>(SwStage::Fragment)] = &fs;
    const u64 data = TextureAddress + (6ull << 20);
    const std::array<u32, 4> sampler{2 | 2 << 3, 0, 0, 0};
    PreparedFragment prepared{
        fs.program_hash,
        {Sharp(TextureAddress)},
        {0x1234},
        {sampler},
        {{static_cast<u32>(data), static_cast<u32>(data >> 32) & 0xFF, 64, 0}}};

    ASSERT_TRUE(r.BindStageResources(stages, false, &stages, &prepared.draw));
    const Vulkan::PipelineBindings& b = r.Bindings();
    ASSERT_EQ(b.buffer_accesses.size(), 1u);
    EXPECT_EQ(b.buffer_accesses[0].size, 64u);
    EXPECT_NE(b.writes[1].pImageInfo->imageView, vk::ImageView{});
    ASSERT_EQ(b.bound_images.size(), 1u);
    EXPECT_EQ(rig.Image(b.bound_images[0]).info.guest_address, TextureAddress);
    const vk::Sampler bound_sampler = b.writes[2].pImageInfo->sampler;
    r.CommitResourceAccesses(false);

    // A record for another program, or of other counts, is not the stage's.
    for (const u64 hash : {fs.program_hash + 1, fs.program_hash}) {
        PreparedFragment other{hash, {Sharp(TextureAddress)}, {0x1234}, {sampler}, {}};
        ASSERT_TRUE(r.BindStageResources(stages, false, &stages, &other.draw));
        EXPECT_EQ(r.Bindings().buffer_accesses.size(), 0u) << hash;
        EXPECT_EQ(r.Bindings().writes[1].pImageInfo->imageView, vk::ImageView{}) << hash;
        EXPECT_NE(r.Bindings().writes[2].pImageInfo->sampler, bound_sampler) << hash;
        r.CommitResourceAccesses(false);
    }
    // Nor with the disabled-optimisations bit of prepared descriptors.
    {
        const SchedulerTest::ScopedMask mask{0x1000};
        ASSERT_TRUE(r.BindStageResources(stages, false, &stages, &prepared.draw));
        EXPECT_EQ(r.Bindings().buffer_accesses.size(), 0u);
        r.CommitResourceAccesses(false);
    }
}

TEST(TextureBindingTest, TheTextureBindingMemoServesARepeatedPreparedStage) {
    DrawRig rig;
    auto& r = rig.R();
    Shader::Info fs{};
    fs.stage = Shader::HwStage::Fragment;
    fs.program_hash = 0xF5'0002;
    const std::array<u32, 8> first = Sharp(TextureAddress);
    const std::array<u32, 8> second = Sharp(TextureAddress + (1ull << 20), 10, 0, 32);
    fs.images.push_back(Image(first));
    fs.images.push_back(Image(second));
    fs.images.push_back(Image(Sharp(0))); // rejected: a null view, remembered as such
    fs.samplers.push_back(SamplerOf({0, 0, 0, 0}));
    Vulkan::StageInfos stages{};
    stages[static_cast<u32>(SwStage::Fragment)] = &fs;
    PreparedFragment prepared{
        fs.program_hash, {first, second, Sharp(0)}, {0x1111, 0x2222, 0x3333}, {{0, 0, 0, 0}}, {}};
    using Counters = Vulkan::Rasterizer::TextureSetCounters;
    std::vector<u32> bound_ids;
    const auto bind = [&] {
        EXPECT_TRUE(r.BindStageResources(stages, false, &stages, &prepared.draw));
        std::vector<vk::DescriptorImageInfo> infos;
        const Vulkan::PipelineBindings& b = r.Bindings();
        for (u32 i = 0; i < b.write_count; ++i) {
            EXPECT_EQ(b.writes[i].dstBinding, i);
            EXPECT_EQ(b.writes[i].descriptorCount, 1u);
            infos.push_back(*b.writes[i].pImageInfo);
        }
        bound_ids.assign(b.bound_images.begin(), b.bound_images.end());
        EXPECT_EQ(bound_ids.size(), 2u);
        r.CommitResourceAccesses(false);
        return infos;
    };
    const auto expect = [&](const char* step, const Counters& want) {
        const Counters& got = r.TextureSetStats();
        EXPECT_EQ(got.hits, want.hits) << step;
        EXPECT_EQ(got.misses, want.misses) << step;
        EXPECT_EQ(got.other_key, want.other_key) << step;
        EXPECT_EQ(got.generation, want.generation) << step;
        EXPECT_EQ(got.image_check, want.image_check) << step;
        EXPECT_EQ(got.other, want.other) << step;
    };

    const std::vector<vk::DescriptorImageInfo> looked_up = bind();
    ASSERT_EQ(looked_up.size(), 4u);
    EXPECT_EQ(looked_up[2].imageView, vk::ImageView{});
    expect("first", {0, 1, 1, 0, 0, 0});
    // The same stage again: every descriptor as the lookups gave it, images bound as before.
    const std::vector<u32> ids = bound_ids;
    EXPECT_EQ(bind(), looked_up);
    EXPECT_EQ(bound_ids, ids);
    EXPECT_NE(rig.Image(ids[0]).carried_state & VideoCore::UsageSampled, 0);
    expect("repeated", {1, 1, 1, 0, 0, 0});
    // Any image registered moves the generation: one miss, then hits again.
    rig.Cache().InsertImage(TextureCacheTest::Describe(TextureAddress + (3ull << 20), 16, 16));
    EXPECT_EQ(bind(), looked_up);
    expect("new image", {1, 2, 1, 1, 0, 0});
    EXPECT_EQ(bind(), looked_up);
    expect("after the new image", {2, 2, 1, 1, 0, 0});
    // An image whose guest bytes may have changed fails the check; the full binding refreshes
    // it and the memo serves again.
    rig.Image(ids[1]).flags |= VideoCore::GuestMaybeChanged;
    EXPECT_EQ(bind(), looked_up);
    EXPECT_EQ(rig.Image(ids[1]).flags & VideoCore::ImageDirtyFlags, 0u);
    expect("changed image", {2, 3, 1, 1, 1, 0});
    EXPECT_EQ(bind(), looked_up);
    expect("after the refresh", {3, 3, 1, 1, 1, 0});
    // Other per-image keys are another key.
    prepared.images[0] = Sharp(TextureAddress + (4ull << 20));
    prepared.keys[0] = 0x4444;
    EXPECT_NE(bind()[0].imageView, looked_up[0].imageView);
    expect("other keys", {3, 4, 2, 1, 1, 0});
    // With the memo's disabled-optimisations bit nothing is looked up or counted.
    const SchedulerTest::ScopedMask mask{Vulkan::TextureBindingMemo::DisabledBit};
    EXPECT_NE(bind()[0].imageView, looked_up[0].imageView);
    expect("disabled", {3, 4, 2, 1, 1, 0});
}

} // namespace TextureBindingTest
