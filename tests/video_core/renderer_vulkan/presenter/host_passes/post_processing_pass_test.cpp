// The post-processing pass on the machine's device (lavapipe in CI) against a CPU model of its
// fragment shader: box reductions of 2 x 2 and 4 x 4 taps, a 1.005x reduction that takes one
// bilinear sample, an enlargement, sharpening on and off, gamma 1.0 and 1.4, sRGB input and HDR
// pass-through agree within 1/255 on noise, drawn into the frame's own view and, given an sRGB view
// of the frame as well, through the pipeline that leaves the standard curve to that view (the other
// curves still the shader's); alpha passes through every path, exactly at 1:1. Built and drawn
// under the validation layer without a message.

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/presenter/host_passes/post_processing_pass.h"
#include "video_core/renderer_vulkan/validated_run.h"

#include "video_core/renderer_vulkan/presenter/host_passes/pass_rig.h"
#include "video_core/renderer_vulkan/presenter/host_passes/post_process_model.h"

namespace {

using HostPassTest::Noise;
using HostPassTest::Picture;
using HostPassTest::PostProcessModel;
using HostPassTest::Rgba;
using Vulkan::HostPasses::PostProcessingPass;

/// Draws `source` through the pass into an RGBA8 frame of fw x fh and reads the frame back; with
/// `encoding_view`, the frame also has a view in the pass's sRGB format, given to the pass.
Picture Draw(HostPassTest::Rig& rig, const PostProcessingPass& pass, const Picture& source, u32 fw,
             u32 fh, const PostProcessingPass::Settings& settings, bool encoding_view = false) {
    using Usage = vk::ImageUsageFlagBits;
    const HostPassTest::DeviceImage image = rig.Upload(source);
    const HostPassTest::DeviceImage frame{
        rig.instance,
        fw,
        fh,
        vk::Format::eR8G8B8A8Unorm,
        Usage::eColorAttachment | Usage::eTransferSrc | Usage::eSampled,
        encoding_view ? pass.EncodingViewFormat() : vk::Format::eUndefined};
    rig.scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        HostPassTest::Transition(cmdbuf, frame.Image(), vk::ImageLayout::eUndefined,
                                 vk::ImageLayout::eColorAttachmentOptimal);
        pass.Render(cmdbuf, image.View(), frame.Image(), frame.View(), fw, fh, settings,
                    frame.SecondView());
    });
    return rig.ReadBytes(frame, vk::ImageLayout::eGeneral);
}

/// Smooth colour ramps: bilinear samples between texels differ from the exact mean by no more
/// than the sampler's weight precision times a small step.
Picture Ramps(u32 width, u32 height) {
    Picture picture{width, height};
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(width);
            const float fy = static_cast<float>(y) / static_cast<float>(height);
            picture.At(x, y) = {0.1f + 0.8f * fx, 0.9f - 0.7f * fy, 0.3f + 0.4f * fx * fy,
                                0.2f + 0.6f * fy};
        }
    }
    return HostPassTest::FromBytes(width, height, HostPassTest::ToBytes(picture).data());
}

struct PostCase {
    const char* name;
    u32 source_width;
    u32 source_height;
    u32 frame_width;
    u32 frame_height;
    PostProcessingPass::Settings settings;
    /// Noise tells tap counts apart; where samples fall between texels, smooth ramps keep the
    /// sampler's 8-bit weights out of the comparison.
    bool noise;
};

// 2x is 2 x 2 taps, 8x the cap of 4 x 4, 3x by 2x 3 x 2, 1.005x (201 to 200) a single bilinear
// sample, 0.4x an enlargement.
const PostCase post_cases[]{
    {"2x box, gamma 1.0", 64, 48, 32, 24, {1.0f, 0, 0, 0.0f}, true},
    {"8x box, gamma 1.4", 256, 192, 32, 24, {1.4f, 0, 0, 0.0f}, true},
    {"2x box, sharpen 1.0", 64, 48, 32, 24, {1.0f, 0, 0, 1.0f}, true},
    {"8x box, sharpen 0.5, sRGB input", 256, 192, 32, 24, {1.0f, 0, 1, 0.5f}, true},
    {"3x by 2x box", 96, 48, 32, 24, {1.0f, 0, 0, 0.0f}, true},
    {"HDR pass-through ignores gamma", 64, 48, 32, 24, {1.4f, 1, 0, 0.0f}, true},
    {"1.005x bilinear, sharpen ignored", 201, 201, 200, 200, {1.0f, 0, 0, 1.0f}, false},
    {"enlarged 2.5x, gamma 1.4", 16, 12, 40, 30, {1.4f, 0, 0, 0.0f}, false},
    {"HDR enlarged, sRGB input", 16, 12, 40, 30, {1.0f, 1, 1, 0.0f}, false},
};

TEST(PostProcessingPass, MatchesTheCpuModelOnEveryPath) {
    HostPassTest::Rig rig;
    PostProcessingPass pass;
    pass.Create(rig.instance.GetDevice(), vk::Format::eR8G8B8A8Unorm);
    ASSERT_EQ(pass.EncodingViewFormat(), vk::Format::eR8G8B8A8Srgb);
    u32 seed = 1;
    for (const auto& [c, encoding_view] : [] {
             std::vector<std::pair<PostCase, bool>> runs;
             for (const bool encoding_view : {false, true}) {
                 for (const PostCase& c : post_cases) {
                     runs.emplace_back(c, encoding_view);
                 }
             }
             return runs;
         }()) {
        SCOPED_TRACE(std::string{c.name} + (encoding_view ? ", sRGB view given" : ""));
        const Picture source = c.noise ? Noise(c.source_width, c.source_height, seed++)
                                       : Ramps(c.source_width, c.source_height);
        const Picture frame =
            Draw(rig, pass, source, c.frame_width, c.frame_height, c.settings, encoding_view);
        const PostProcessModel model{source, c.frame_width, c.frame_height, c.settings};
        Picture expected{c.frame_width, c.frame_height};
        for (u32 y = 0; y < c.frame_height; ++y) {
            for (u32 x = 0; x < c.frame_width; ++x) {
                expected.At(x, y) = model.Pixel(x, y);
            }
        }
        // The frame holds 8 bits: the model rounded the same way may differ by one step.
        const Picture rounded = HostPassTest::FromBytes(c.frame_width, c.frame_height,
                                                        HostPassTest::ToBytes(expected).data());
        const HostPassTest::Difference worst = HostPassTest::LargestDifference(frame, rounded);
        EXPECT_LE(worst.value, 1.0f / 255.0f + 1e-6f) << "at " << worst.x << ", " << worst.y;
    }
}

TEST(PostProcessingPass, AlphaPassesThroughUnchangedAtOneToOne) {
    HostPassTest::Rig rig;
    PostProcessingPass pass;
    pass.Create(rig.instance.GetDevice(), vk::Format::eR8G8B8A8Unorm);
    const Picture source = Noise(24, 16, 99);
    for (const PostProcessingPass::Settings settings :
         {PostProcessingPass::Settings{1.4f, 0, 1, 1.0f},
          PostProcessingPass::Settings{1.0f, 1, 0, 0.0f}}) {
        const Picture frame = Draw(rig, pass, source, 24, 16, settings);
        for (size_t i = 0; i < source.texels.size(); ++i) {
            ASSERT_EQ(frame.texels[i][3], source.texels[i][3]) << "texel " << i;
        }
    }
}

TEST(PostProcessingPassValidation, BuiltAndDrawnWithoutAMessage) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            using Usage = vk::ImageUsageFlagBits;
            Vulkan::Scheduler scheduler{instance, false};
            PostProcessingPass pass;
            pass.Create(instance.GetDevice(), vk::Format::eB8G8R8A8Unorm);
            const HostPassTest::DeviceImage source{instance, 64, 48, vk::Format::eR8G8B8A8Unorm,
                                                   Usage::eSampled};
            const HostPassTest::DeviceImage frame{instance, 32, 24, vk::Format::eB8G8R8A8Unorm,
                                                  Usage::eColorAttachment | Usage::eSampled};
            scheduler.Record([&](vk::CommandBuffer cmdbuf) {
                HostPassTest::Transition(cmdbuf, source.Image(), vk::ImageLayout::eUndefined,
                                         vk::ImageLayout::eShaderReadOnlyOptimal);
                HostPassTest::Transition(cmdbuf, frame.Image(), vk::ImageLayout::eUndefined,
                                         vk::ImageLayout::eColorAttachmentOptimal);
                pass.Render(cmdbuf, source.View(), frame.Image(), frame.View(), 32, 24,
                            {1.0f, 0, 0, 1.0f});
            });
            scheduler.Finish();
            return true;
        },
        ::testing::_);
}

} // namespace
