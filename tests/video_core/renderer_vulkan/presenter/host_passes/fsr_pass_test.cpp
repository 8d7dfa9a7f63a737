// The FSR 1 pass. Its pure rules: when it runs, the attenuation from rcas_strength, the RCAS
// constants (1.0 and 0x3C003C00 at full strength), the half conversion against a decoder, the
// workgroup counts and which dispatch squares the colours of an HDR frame (seen in the recorded
// commands). On the machine's device (lavapipe in CI): our shaders agree with their CPU port
// within 2/255, a constant image stays constant, a step edge upscaled 1.5x stays monotonic inside
// its neighbourhood's range, and the pass runs under the validation layer without a message.

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/post_processing_pass.h"
#include "video_core/renderer_vulkan/validated_run.h"

#include "video_core/renderer_vulkan/presenter/host_passes/fsr_model.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pass_rig.h"

namespace {

using HostPassTest::Picture;
using HostPassTest::Rgba;
using Vulkan::HostPasses::FsrPass;

TEST(FsrPassRules, RunsOnlyWhenUpscalingBothWaysOrSharpeningAtEqualSize) {
    const FsrPass::Settings fsr_only{true, false, 0.5f};
    const FsrPass::Settings rcas_only{false, true, 0.5f};
    const FsrPass::Settings both{true, true, 0.5f};
    struct Case {
        u32 w, h, fw, fh;
        FsrPass::Settings settings;
        bool runs;
    };
    const Case cases[]{
        {1280, 720, 1920, 1080, fsr_only, true},   {1280, 720, 1920, 1080, rcas_only, false},
        {1920, 1080, 1920, 1080, rcas_only, true}, {1920, 1080, 1920, 1080, fsr_only, false},
        {1920, 1080, 1280, 720, both, false},      {1280, 1080, 1920, 1080, both, false},
        {1280, 720, 1920, 720, both, false},       {1920, 1080, 1920, 1079, both, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FsrPass::RunsFor(c.w, c.h, c.fw, c.fh, c.settings), c.runs)
            << c.w << "x" << c.h << " -> " << c.fw << "x" << c.fh << " fsr " << c.settings.enable
            << " rcas " << c.settings.use_rcas;
    }
}

TEST(FsrPassRules, AttenuationAndRcasConstantsFollowTheStrength) {
    struct Case {
        s32 strength;
        float attenuation;
    };
    for (const Case c : {Case{100, 0.0f}, Case{75, 0.5f}, Case{0, 2.0f}, Case{101, 0.5f},
                         Case{-1, 0.5f}, Case{50, 1.0f}}) {
        const FsrPass::Settings settings = FsrPass::SettingsFrom(true, true, c.strength);
        EXPECT_FLOAT_EQ(settings.rcas_attenuation, c.attenuation) << c.strength;
    }
    const FsrPass::Constants full = FsrPass::RcasConstants(0.0f, false);
    EXPECT_EQ(full.const0[0], std::bit_cast<u32>(1.0f));
    EXPECT_EQ(full.const0[1], 0x3C003C00u);
    EXPECT_EQ(full.const0[2], 0u);
    EXPECT_EQ(full.sample[0], 0u);
    const FsrPass::Constants half_stop = FsrPass::RcasConstants(0.5f, true);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(half_stop.const0[0]), std::sqrt(0.5f));
    // 0.70710677 truncated to a half: 0x39A8 (0.70703125).
    EXPECT_EQ(half_stop.const0[1], 0x39A839A8u);
    EXPECT_EQ(half_stop.sample[0], 1u);
}

/// The value of a half float.
double DecodeHalf(u16 half) {
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    const double magnitude =
        exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return (half & 0x8000) != 0 ? -magnitude : magnitude;
}

TEST(FsrPassRules, HalfConversionTruncatesAndSaturates) {
    EXPECT_EQ(FsrPass::ToHalf(1.0f), 0x3C00);
    EXPECT_EQ(FsrPass::ToHalf(-2.0f), 0xC000);
    EXPECT_EQ(FsrPass::ToHalf(65504.0f), 0x7BFF);
    EXPECT_EQ(FsrPass::ToHalf(1e6f), 0x7BFF);
    EXPECT_EQ(FsrPass::ToHalf(-1e30f), 0xFBFF);
    EXPECT_EQ(FsrPass::ToHalf(std::ldexp(1.0f, -24)), 0x0001);
    EXPECT_EQ(FsrPass::ToHalf(1e-10f), 0x0000);
    // Every value within the half range lands on the largest half at or below its magnitude.
    std::mt19937 random{7};
    std::uniform_real_distribution<float> exponent{-24.0f, 15.99f};
    for (int i = 0; i < 20000; ++i) {
        const float value = std::exp2(exponent(random)) * (i % 2 == 0 ? 1.0f : -1.0f);
        const double decoded = DecodeHalf(FsrPass::ToHalf(value));
        const double ulp = std::fabs(value) < std::ldexp(1.0, -14)
                               ? std::ldexp(1.0, -24)
                               : std::ldexp(1.0, std::ilogb(value) - 10);
        ASSERT_LE(std::fabs(decoded), std::fabs(value)) << value;
        ASSERT_LT(std::fabs(value) - std::fabs(decoded), ulp) << value;
        ASSERT_EQ(decoded < 0, value < 0) << value;
    }
}

TEST(FsrPassRules, EasuConstantsMapOutputPixelsOntoTheSource) {
    const FsrPass::Constants c = FsrPass::EasuConstants(1280, 720, 1920, 1080, true);
    const auto f = [](u32 bits) { return std::bit_cast<float>(bits); };
    EXPECT_FLOAT_EQ(f(c.const0[0]), 1280.0f / 1920.0f);
    EXPECT_FLOAT_EQ(f(c.const0[1]), 720.0f / 1080.0f);
    EXPECT_FLOAT_EQ(f(c.const0[2]), 0.5f * 1280.0f / 1920.0f - 0.5f);
    EXPECT_FLOAT_EQ(f(c.const1[3]), -1.0f / 720.0f);
    EXPECT_FLOAT_EQ(f(c.const2[1]), 2.0f / 720.0f);
    EXPECT_FLOAT_EQ(f(c.const3[1]), 4.0f / 720.0f);
    EXPECT_EQ(c.sample[0], 1u);
    EXPECT_EQ(FsrPass::DispatchGroups(1920, 1080), (std::array<u32, 2>{120, 68}));
    EXPECT_EQ(FsrPass::DispatchGroups(16, 17), (std::array<u32, 2>{1, 2}));
}

/// What the pass records: each dispatch's group counts and the Sample.x it pushed before it.
struct RecordedDispatch {
    u32 x, y, z;
    u32 sample_x;
};
struct DispatchSpy {
    static inline std::vector<RecordedDispatch> dispatches;
    static inline u32 last_sample_x = 0;
    static inline PFN_vkCmdPushConstants real_push = nullptr;

    static void VKAPI_CALL Push(VkCommandBuffer cmd, VkPipelineLayout layout,
                                VkShaderStageFlags stages, u32 offset, u32 size,
                                const void* values) {
        if (size == sizeof(FsrPass::Constants)) {
            last_sample_x = static_cast<const FsrPass::Constants*>(values)->sample[0];
        }
        real_push(cmd, layout, stages, offset, size, values);
    }
    // The dispatch itself is left out: only what would run is of interest.
    static void VKAPI_CALL Dispatch(VkCommandBuffer, u32 x, u32 y, u32 z) {
        dispatches.push_back({x, y, z, last_sample_x});
    }
};

std::vector<RecordedDispatch> RecordFsr(u32 w, u32 h, u32 fw, u32 fh, bool use_rcas, bool hdr) {
    HostPassTest::Rig rig;
    FsrPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 2);
    const HostPassTest::DeviceImage source = rig.Upload(Picture{w, h});
    DispatchSpy::dispatches.clear();
    {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        const SchedulerTest::ScopedEntry<PFN_vkCmdDispatch> dispatch{d.vkCmdDispatch,
                                                                     &DispatchSpy::Dispatch};
        const SchedulerTest::ScopedEntry<PFN_vkCmdPushConstants> push{d.vkCmdPushConstants,
                                                                      &DispatchSpy::Push};
        DispatchSpy::real_push = push.Original();
        rig.scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            pass.Render(cmdbuf, source.View(), w, h, fw, fh, {true, use_rcas, 0.5f}, hdr);
        });
        rig.scheduler.Finish();
    }
    return DispatchSpy::dispatches;
}

TEST(FsrPassRecording, DispatchesCoverTheOutputAndSquareOnlyTheLastOfAnHdrFrame) {
    struct Case {
        bool use_rcas;
        bool hdr;
        std::vector<u32> samples;
    };
    const Case cases[]{
        {true, true, {0, 1}}, {false, true, {1}}, {true, false, {0, 0}}, {false, false, {0}}};
    for (const Case& c : cases) {
        const std::vector<RecordedDispatch> dispatches =
            RecordFsr(1280, 720, 1920, 1080, c.use_rcas, c.hdr);
        ASSERT_EQ(dispatches.size(), c.samples.size()) << "rcas " << c.use_rcas;
        for (size_t i = 0; i < dispatches.size(); ++i) {
            EXPECT_EQ(dispatches[i].x, 120u);
            EXPECT_EQ(dispatches[i].y, 68u);
            EXPECT_EQ(dispatches[i].z, 1u);
            EXPECT_EQ(dispatches[i].sample_x, c.samples[i])
                << "dispatch " << i << " rcas " << c.use_rcas << " hdr " << c.hdr;
        }
    }
}

/// Runs the pass on `source` and reads its output back as floats.
Picture RunFsr(HostPassTest::Rig& rig, FsrPass& pass, const Picture& source, u32 fw, u32 fh,
               const FsrPass::Settings& settings, bool hdr) {
    const HostPassTest::DeviceImage image = rig.Upload(source);
    vk::ImageView output;
    rig.scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        output =
            pass.Render(cmdbuf, image.View(), source.width, source.height, fw, fh, settings, hdr);
    });
    rig.scheduler.Finish();
    return rig.ReadFloats(output, fw, fh);
}

/// The CPU port of what the pass records for these settings.
Picture PortFsr(const Picture& source, u32 fw, u32 fh, const FsrPass::Settings& settings,
                bool hdr) {
    const Picture easu = FsrModel::Easu(
        source, fw, fh,
        FsrPass::EasuConstants(source.width, source.height, fw, fh, hdr && !settings.use_rcas));
    if (!settings.use_rcas) {
        return easu;
    }
    return FsrModel::Rcas(easu, FsrPass::RcasConstants(settings.rcas_attenuation, hdr));
}

/// Smooth shapes (a gradient, a disc, a diagonal edge) over light noise: edges in every direction
/// and flat areas, as 8-bit values.
Picture Scene(u32 width, u32 height, u32 seed) {
    std::mt19937 random{seed};
    std::uniform_real_distribution<float> noise{-0.04f, 0.04f};
    Picture picture{width, height};
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / width;
            const float fy = static_cast<float>(y) / height;
            const bool disc = (fx - 0.4f) * (fx - 0.4f) + (fy - 0.5f) * (fy - 0.5f) < 0.06f;
            const bool above = fx + 0.5f * fy > 0.9f;
            Rgba& texel = picture.At(x, y);
            texel = {0.2f + 0.5f * fx, disc ? 0.9f : 0.15f, above ? 0.8f : 0.3f, 1.0f - 0.5f * fy};
            for (float& c : texel) {
                c = std::round(std::clamp(c + noise(random), 0.0f, 1.0f) * 255.0f) / 255.0f;
            }
        }
    }
    return picture;
}

TEST(FsrPass, AgreesWithItsCpuPortWithinTwoSteps) {
    HostPassTest::Rig rig;
    FsrPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 3);
    struct Case {
        u32 w, h, fw, fh;
        FsrPass::Settings settings;
        bool hdr;
    };
    const Case cases[]{
        {40, 30, 60, 45, {true, false, 0.0f}, false}, {40, 30, 60, 45, {true, true, 0.5f}, false},
        {48, 27, 80, 45, {true, true, 0.0f}, true},   {40, 30, 40, 30, {false, true, 2.0f}, false},
        {40, 30, 40, 30, {false, true, 0.0f}, true},  {33, 17, 100, 51, {true, false, 0.0f}, true},
    };
    u32 seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " -> " << c.fw << "x" << c.fh
                                          << " rcas " << c.settings.use_rcas << " hdr " << c.hdr);
        const Picture source = Scene(c.w, c.h, seed++);
        const Picture gpu = RunFsr(rig, pass, source, c.fw, c.fh, c.settings, c.hdr);
        const Picture port = PortFsr(source, c.fw, c.fh, c.settings, c.hdr);
        const HostPassTest::Difference worst = HostPassTest::LargestDifference(gpu, port);
        EXPECT_LE(worst.value, 2.0f / 255.0f) << "at " << worst.x << ", " << worst.y;
    }
}

TEST(FsrPass, AConstantImageStaysConstant) {
    HostPassTest::Rig rig;
    FsrPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 1);
    Picture source{37, 21};
    for (Rgba& texel : source.texels) {
        texel = {0.2f, 0.6f, 0.8f, 0.4f};
    }
    for (const auto& [fw, fh, settings] :
         {std::tuple{56u, 32u, FsrPass::Settings{true, true, 0.0f}},
          std::tuple{37u, 21u, FsrPass::Settings{false, true, 0.0f}},
          std::tuple{111u, 64u, FsrPass::Settings{true, false, 0.0f}}}) {
        const Picture out = RunFsr(rig, pass, source, fw, fh, settings, false);
        Picture expected{fw, fh};
        for (Rgba& texel : expected.texels) {
            texel = source.texels[0];
        }
        const HostPassTest::Difference worst = HostPassTest::LargestDifference(out, expected);
        EXPECT_LE(worst.value, 1.0f / 255.0f)
            << fw << "x" << fh << " at " << worst.x << ", " << worst.y;
    }
}

TEST(FsrPass, AStepEdgeUpscaledStaysMonotonicInsideItsNeighbourhood) {
    HostPassTest::Rig rig;
    FsrPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 1);
    // Values the 8-bit source holds exactly.
    constexpr float Low = 25.0f / 255.0f;
    constexpr float High = 230.0f / 255.0f;
    // A vertical and a horizontal step, 1.5x.
    for (const bool vertical : {true, false}) {
        Picture source{24, 24};
        for (u32 y = 0; y < 24; ++y) {
            for (u32 x = 0; x < 24; ++x) {
                const bool high = vertical ? x >= 11 : y >= 11;
                source.At(x, y) = high ? Rgba{High, High, High, 1.0f} : Rgba{Low, Low, Low, 1.0f};
            }
        }
        const Picture out = RunFsr(rig, pass, source, 36, 36, {true, false, 0.0f}, false);
        for (u32 line = 0; line < 36; ++line) {
            float previous = 0.0f;
            for (u32 along = 0; along < 36; ++along) {
                const Rgba& texel =
                    vertical ? out.texels[line * 36 + along] : out.texels[along * 36 + line];
                const float value = texel[1];
                ASSERT_GE(value, Low - 1e-3f) << "line " << line << " at " << along;
                ASSERT_LE(value, High + 1e-3f) << "line " << line << " at " << along;
                ASSERT_GE(value, previous - 1e-3f)
                    << (vertical ? "row " : "column ") << line << " at " << along;
                previous = value;
            }
        }
    }
}

TEST(FsrPassValidation, UpscalesAndSharpensWithoutAMessage) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            Vulkan::Scheduler scheduler{instance, false};
            FsrPass pass;
            pass.Create(instance.GetDevice(), instance.GetAllocator(), 2);
            const HostPassTest::DeviceImage source{instance, 40, 30, vk::Format::eR8G8B8A8Unorm,
                                                   vk::ImageUsageFlagBits::eSampled};
            scheduler.Record([&](vk::CommandBuffer cmdbuf) {
                HostPassTest::Transition(cmdbuf, source.Image(), vk::ImageLayout::eUndefined,
                                         vk::ImageLayout::eShaderReadOnlyOptimal);
                pass.Render(cmdbuf, source.View(), 40, 30, 60, 45, {true, true, 0.5f}, false);
                pass.Render(cmdbuf, source.View(), 40, 30, 60, 45, {true, false, 0.5f}, true);
            });
            // A new output size remakes the next set, whose earlier use has finished by then.
            scheduler.Finish();
            scheduler.Record([&](vk::CommandBuffer cmdbuf) {
                pass.Render(cmdbuf, source.View(), 40, 30, 40, 30, {false, true, 0.0f}, false);
            });
            scheduler.Finish();
            return true;
        },
        ::testing::_);
}

TEST(FsrPassValidation, ASetReusedInOneCommandBufferIsOrderedAfterItsReads) {
    // One image set: each frame's output is drawn into a frame by the post-processing pass, and
    // the next frame writes the same images with nothing in between but the pass's own barriers.
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            Vulkan::Scheduler scheduler{instance, false};
            FsrPass pass;
            pass.Create(instance.GetDevice(), instance.GetAllocator(), 1);
            Vulkan::HostPasses::PostProcessingPass post;
            post.Create(instance.GetDevice(), vk::Format::eR8G8B8A8Unorm);
            const HostPassTest::DeviceImage source{instance, 40, 30, vk::Format::eR8G8B8A8Unorm,
                                                   vk::ImageUsageFlagBits::eSampled};
            const HostPassTest::DeviceImage frame{instance, 60, 45, vk::Format::eR8G8B8A8Unorm,
                                                  vk::ImageUsageFlagBits::eColorAttachment};
            scheduler.Record([&](vk::CommandBuffer cmdbuf) {
                HostPassTest::Transition(cmdbuf, source.Image(), vk::ImageLayout::eUndefined,
                                         vk::ImageLayout::eShaderReadOnlyOptimal);
                for (int index = 0; index < 3; ++index) {
                    const vk::ImageView output = pass.Render(cmdbuf, source.View(), 40, 30, 60, 45,
                                                             {true, index != 1, 0.5f}, false);
                    HostPassTest::Transition(cmdbuf, frame.Image(), vk::ImageLayout::eUndefined,
                                             vk::ImageLayout::eColorAttachmentOptimal);
                    post.Render(cmdbuf, output, frame.Image(), frame.View(), 60, 45, {});
                }
            });
            scheduler.Finish();
            return true;
        },
        ::testing::_);
}

} // namespace
