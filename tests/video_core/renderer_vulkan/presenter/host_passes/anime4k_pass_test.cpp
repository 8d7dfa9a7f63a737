// The Anime4K pass. Its plan: 1280 x 720 in 1920 x 1080 runs the same-size chain then the
// doubling one, 1600 x 900 (exactly 1.2) and a frame wider but not taller only the same-size one,
// HDR and other modes nothing. On the machine's device (lavapipe in CI): a constant picture stays
// constant through both modes with and without doubling, read through a linear and an sRGB view;
// an edge changes and stays in range; chain B's last stage pushes all ten bindings; switching
// modes and back makes no new pipeline or image; a new size remakes the images. Every chain runs
// under the validation layer without a message.

#include <map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/presenter/host_passes/anime4k_pass.h"
#include "video_core/renderer_vulkan/validated_run.h"

#include "video_core/renderer_vulkan/presenter/host_passes/pass_rig.h"

namespace {

using HostPassTest::Picture;
using HostPassTest::Rgba;
using Vulkan::HostPasses::Anime4KPass;

TEST(Anime4KPassPlan, DoublesOnlyWhenTheFrameIsMoreThanOnePointTwoTimesBothWays) {
    struct Case {
        s32 mode;
        bool hdr;
        u32 w, h, fw, fh;
        bool runs;
        Anime4KPass::Chain same_size;
        bool doubles;
    };
    // A factor of 1.2 has to be passed on both axes: 1280 x 1000 in 2560 x 1080 grows 2.0 times
    // across but only 1080 / 1000 = 1.08 times down, so it does not double.
    const Case cases[]{
        {1, false, 1280, 720, 1920, 1080, true, Anime4KPass::ChainA, true},
        {2, false, 1280, 720, 1920, 1080, true, Anime4KPass::ChainB, true},
        {1, false, 1600, 900, 1920, 1080, true, Anime4KPass::ChainA, false},
        {1, false, 1280, 1000, 2560, 1080, true, Anime4KPass::ChainA, false},
        {2, false, 1920, 1080, 1920, 1080, true, Anime4KPass::ChainB, false},
        {1, true, 1280, 720, 1920, 1080, false, Anime4KPass::ChainA, false},
        {0, false, 1280, 720, 1920, 1080, false, Anime4KPass::ChainA, false},
        {3, false, 1280, 720, 1920, 1080, false, Anime4KPass::ChainA, false},
    };
    for (const Case& c : cases) {
        const Anime4KPass::Plan plan = Anime4KPass::PlanFor(c.mode, c.hdr, c.w, c.h, c.fw, c.fh);
        EXPECT_EQ(plan.runs, c.runs) << c.mode << " " << c.w << "x" << c.h;
        // In rows that do not run, the chain and doubling fields only fill the struct, so they are
        // compared for running plans alone.
        if (c.runs) {
            EXPECT_EQ(plan.same_size, c.same_size) << c.mode;
            EXPECT_EQ(plan.doubles, c.doubles)
                << c.w << "x" << c.h << " in " << c.fw << "x" << c.fh;
        }
    }
}

/// Runs the pass on `source` (uploaded in `format`) and reads the result back as floats.
struct RunOutput {
    Anime4KPass::Result result;
    Picture picture;
};
RunOutput RunAnime4K(HostPassTest::Rig& rig, Anime4KPass& pass, const Picture& source,
                     vk::Format format, s32 mode, u32 fw, u32 fh) {
    // The GPU reads this image until Finish returns, so it has to live outside the recorded
    // callback.
    const HostPassTest::DeviceImage image = rig.Upload(source, format);
    RunOutput out;
    rig.scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        out.result = pass.Run(cmdbuf, mode, false, image.View(), format, source.width,
                              source.height, fw, fh);
    });
    rig.scheduler.Finish();
    // A null view means the pass produced nothing; the picture then keeps its default state and
    // there is nothing to read back.
    if (out.result.view) {
        out.picture = rig.ReadFloats(out.result.view, out.result.width, out.result.height);
    }
    return out;
}

// One pass object serves every format, mode and frame size here, so the check also covers images
// kept from an earlier combination.
TEST(Anime4KPass, AConstantPictureStaysConstantThroughEveryChain) {
    HostPassTest::Rig rig;
    Anime4KPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator());
    Picture source{20, 12};
    for (Rgba& texel : source.texels) {
        texel = {0.25f, 0.5f, 0.75f, 0.6f};
    }
    for (const vk::Format format : {vk::Format::eR8G8B8A8Unorm, vk::Format::eR8G8B8A8Srgb}) {
        // What the source view itself gives: sRGB views decode.
        Rgba expected =
            HostPassTest::FromBytes(1, 1, HostPassTest::ToBytes(source).data()).texels[0];
        if (format == vk::Format::eR8G8B8A8Srgb) {
            // Only red, green and blue are decoded, because alpha is linear in sRGB formats.
            for (int c = 0; c < 3; ++c) {
                expected[c] = HostPassTest::SrgbDecode(expected[c]);
            }
        }
        for (const s32 mode : {1, 2}) {
            // From 20 x 12, a 30 x 18 frame is 1.5 times both ways and doubles, while 24 x 14 is
            // exactly 1.2 across and about 1.17 down and does not.
            for (const auto& [fw, fh, doubled] :
                 {std::tuple{30u, 18u, true}, std::tuple{24u, 14u, false}}) {
                SCOPED_TRACE(::testing::Message()
                             << "mode " << mode << " format " << vk::to_string(format) << " frame "
                             << fw << "x" << fh);
                const RunOutput out = RunAnime4K(rig, pass, source, format, mode, fw, fh);
                ASSERT_TRUE(out.result.view);
                EXPECT_EQ(out.result.doubled, doubled);
                // A doubled result is twice the source, 40 x 24, and not the 30 x 18 of the frame:
                // the frame size only decides whether the doubling chain runs.
                EXPECT_EQ(out.result.width, doubled ? 40u : 20u);
                EXPECT_EQ(out.result.height, doubled ? 24u : 12u);
                Picture constant{out.result.width, out.result.height};
                for (Rgba& texel : constant.texels) {
                    texel = expected;
                }
                const HostPassTest::Difference worst =
                    HostPassTest::LargestDifference(out.picture, constant);
                // The tolerance is one 8-bit step.
                EXPECT_LE(worst.value, 1.0f / 255.0f) << "at " << worst.x << ", " << worst.y;
            }
        }
    }
}

TEST(Anime4KPass, AnEdgeIsSharpenedWithinRange) {
    HostPassTest::Rig rig;
    Anime4KPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator());
    Picture source{16, 16};
    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            // The step lies between columns 7 and 8, from about 0.30 to 0.70. Both levels are
            // whole bytes, so the upload does not round them, and both leave room for overshoot
            // before 0 or 1 is reached.
            const float v = x < 8 ? 77.0f / 255.0f : 179.0f / 255.0f;
            source.At(x, y) = {v, v, v, 1.0f};
        }
    }
    for (const s32 mode : {1, 2}) {
        // With the frame as large as the source only the same-size chain runs, so the output can
        // be compared with the source texel by texel.
        const RunOutput out =
            RunAnime4K(rig, pass, source, vk::Format::eR8G8B8A8Unorm, mode, 16, 16);
        const HostPassTest::Difference change =
            HostPassTest::LargestDifference(out.picture, source);
        // 0.02 is about five 8-bit steps, more than rounding alone could cause.
        EXPECT_GT(change.value, 0.02f) << "mode " << mode;
        for (const Rgba& texel : out.picture.texels) {
            for (const float c : texel) {
                ASSERT_GE(c, 0.0f);
                ASSERT_LE(c, 1.0f);
            }
        }
        // Far from the edge nothing changes.
        EXPECT_NEAR(out.picture.At(1, 8)[0], source.At(1, 8)[0], 1e-3f);
        // Columns 1 and 14 each lie seven texels from the nearest texel across the step (columns 8
        // and 7), so the effect of the edge has to fade out within that distance.
        EXPECT_NEAR(out.picture.At(14, 8)[0], source.At(14, 8)[0], 1e-3f);
    }
}

/// Counts what the pass creates and what each push-descriptor update writes.
struct CreationSpy {
    // The hooks are plain function pointers without a user argument, so the counts and the real
    // entry points they forward to have to be static.
    static inline int pipelines = 0;
    static inline int views = 0;
    // One entry per push call, in recording order, so within a run the index is the position of
    // the stage.
    static inline std::vector<std::vector<u32>> pushes;
    static inline PFN_vkCreateComputePipelines real_pipelines = nullptr;
    static inline PFN_vkCreateImageView real_view = nullptr;
    static inline PFN_vkCmdPushDescriptorSetKHR real_push = nullptr;

    static VkResult VKAPI_CALL Pipelines(VkDevice device, VkPipelineCache cache, u32 count,
                                         const VkComputePipelineCreateInfo* infos,
                                         const VkAllocationCallbacks* callbacks, VkPipeline* out) {
        // One call may create several pipelines, so the count is added and not the call.
        pipelines += static_cast<int>(count);
        return real_pipelines(device, cache, count, infos, callbacks, out);
    }
    static VkResult VKAPI_CALL View(VkDevice device, const VkImageViewCreateInfo* info,
                                    const VkAllocationCallbacks* callbacks, VkImageView* out) {
        // The test uses the number of views as its measure of how many images were made.
        views += 1;
        return real_view(device, info, callbacks, out);
    }
    static void VKAPI_CALL Push(VkCommandBuffer cmd, VkPipelineBindPoint point,
                                VkPipelineLayout layout, u32 set, u32 count,
                                const VkWriteDescriptorSet* writes) {
        std::vector<u32> bindings;
        for (u32 i = 0; i < count; ++i) {
            // The binding numbers are copied out because the writes belong to the caller and need
            // not outlive this call.
            bindings.push_back(writes[i].dstBinding);
        }
        pushes.push_back(bindings);
        real_push(cmd, point, layout, set, count, writes);
    }
};

class ScopedCreationSpy {
public:
    // The members below are initialised before this body runs, which is why Original() can be read
    // here. The hooks call through these pointers, so they must be set before the first Vulkan
    // call that reaches a hook.
    ScopedCreationSpy() {
        CreationSpy::real_pipelines = pipelines.Original();
        CreationSpy::real_view = view.Original();
        CreationSpy::real_push = push.Original();
        Reset();
    }
    // Clears the counts but keeps the real entry points, since the hooks stay installed between
    // runs.
    static void Reset() {
        CreationSpy::pipelines = 0;
        CreationSpy::views = 0;
        CreationSpy::pushes.clear();
    }

private:
    SchedulerTest::ScopedEntry<PFN_vkCreateComputePipelines> pipelines{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines, &CreationSpy::Pipelines};
    SchedulerTest::ScopedEntry<PFN_vkCreateImageView> view{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateImageView, &CreationSpy::View};
    SchedulerTest::ScopedEntry<PFN_vkCmdPushDescriptorSetKHR> push{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR, &CreationSpy::Push};
};

TEST(Anime4KPass, ModeSwitchesReuseEachChainsPipelinesAndImages) {
    HostPassTest::Rig rig;
    Anime4KPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator());
    Picture source{20, 12};
    const HostPassTest::DeviceImage image = rig.Upload(source);
    // The spy starts after Create and Upload, so nothing they make is counted; the pipelines seen
    // in the first run are therefore made on first use.
    const ScopedCreationSpy spy;
    const auto run = [&](s32 mode, u32 w, u32 h) {
        // Clearing first makes each expectation below speak of the latest run alone.
        ScopedCreationSpy::Reset();
        rig.scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            // The frame is 1.5 times the given size both ways (20 x 12 gives 30 x 18, 16 x 10
            // gives 24 x 15), so the same-size chain and the doubling chain both run.
            pass.Run(cmdbuf, mode, false, image.View(), vk::Format::eR8G8B8A8Unorm, w, h, w * 3 / 2,
                     h * 3 / 2);
        });
        rig.scheduler.Finish();
    };
    // One pipeline per distinct stage shader: features, refine, residual and doubling for
    // chains A and C; chains B and D add only the seven-map residual and the merge.
    run(1, 20, 12);
    EXPECT_EQ(CreationSpy::pipelines, 4) << "chains A and C";
    // Four views for the same-size chain and five for the doubling one.
    EXPECT_EQ(CreationSpy::views, 4 + 5);
    run(2, 20, 12);
    EXPECT_EQ(CreationSpy::pipelines, 2) << "chains B and D";
    // The four pipelines of the first run are kept and shared, and two new ones make six.
    EXPECT_EQ(pass.PipelineCount(), 6u);
    EXPECT_EQ(CreationSpy::views, 8 + 9);
    // Chain B's last stage: the output, the sampler and eight inputs.
    ASSERT_EQ(CreationSpy::pushes.size(), 8u + 9u);
    // Chain B's eight pushes come first, at indices 0 to 7, and chain D's nine follow from index
    // 8.
    EXPECT_THAT(CreationSpy::pushes[7], ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
    // Chain D's eighth stage is its last but one and binds one input fewer than chain B's last.
    EXPECT_THAT(CreationSpy::pushes[8 + 7], ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8));
    run(1, 20, 12);
    EXPECT_EQ(CreationSpy::pipelines, 0);
    // No new view means that chains A and C kept their images while mode 2 ran in between.
    EXPECT_EQ(CreationSpy::views, 0);
    EXPECT_THAT(CreationSpy::pushes[3], ::testing::ElementsAre(0, 1, 2, 3));
    run(2, 20, 12);
    EXPECT_EQ(CreationSpy::pipelines, 0);
    EXPECT_EQ(CreationSpy::views, 0);
    // A new size remakes the images of the chains that run, but not their pipelines.
    run(2, 16, 10);
    EXPECT_EQ(CreationSpy::pipelines, 0);
    // Only the chains of mode 2 run here, so only their 17 views are made again.
    EXPECT_EQ(CreationSpy::views, 8 + 9);
}

TEST(Anime4KPassValidation, EveryChainRunsWithoutAMessage) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            Vulkan::Scheduler scheduler{instance, false};
            Anime4KPass pass;
            pass.Create(instance.GetDevice(), instance.GetAllocator());
            // The texels are left unwritten, since this run looks for validation messages and not
            // at the picture.
            const HostPassTest::DeviceImage source{instance, 20, 12, vk::Format::eR8G8B8A8Srgb,
                                                   vk::ImageUsageFlagBits::eSampled};
            scheduler.Record([&](vk::CommandBuffer cmdbuf) {
                HostPassTest::Transition(cmdbuf, source.Image(), vk::ImageLayout::eUndefined,
                                         vk::ImageLayout::eShaderReadOnlyOptimal);
                for (const s32 mode : {1, 2}) {
                    // Both modes go into one command buffer with a frame 1.5 times the source, so
                    // all four chains are recorded with no wait between them.
                    pass.Run(cmdbuf, mode, false, source.View(), vk::Format::eR8G8B8A8Srgb, 20, 12,
                             30, 18);
                }
            });
            // The pass and the source image are destroyed when the lambda returns, so the GPU has
            // to be done with them first.
            scheduler.Finish();
            return true;
        },
        ::testing::_);
}

} // namespace
