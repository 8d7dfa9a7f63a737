// The FSR 1 pass. Its pure rules: when it runs, the attenuation from rcas_strength, the RCAS
// constants (1.0 and 0x3C003C00 at full strength), the half conversion against a decoder, the
// workgroup counts and which dispatch squares the colours of an HDR frame (seen in the recorded
// commands). Both embedded modules pass spirv-val and declare the 16-bit path. On the machine's
// device (lavapipe in CI), against a CPU reference written from the algorithm and against the
// algorithm's properties: a flat image stays flat, a linear ramp stays a ramp, upscaling never
// leaves the range of the four nearest texels, an edge stays sharper than bilinear scaling makes
// it, sharpening is strongest at attenuation 0; and the pass runs under the validation layer
// without a message.

#include <bit>
#include <cmath>
#include <ostream>
#include <random>
#include <span>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/post_processing_pass.h"
#include "video_core/renderer_vulkan/validated_run.h"

#include "fsr_easu.comp.h"
#include "fsr_rcas.comp.h"
#include "harness/vulkan_compute/spirv_tools.h"
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_reference.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pass_rig.h"

namespace {

using HostPassTest::Noise;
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
               const FsrPass::Settings& settings, bool hdr = false) {
    const HostPassTest::DeviceImage image = rig.Upload(source);
    vk::ImageView output;
    rig.scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        output =
            pass.Render(cmdbuf, image.View(), source.width, source.height, fw, fh, settings, hdr);
    });
    rig.scheduler.Finish();
    return rig.ReadFloats(output, fw, fh);
}

/// What the CPU reference makes of `source` for these settings.
Picture ReferenceFsr(const Picture& source, u32 fw, u32 fh, const FsrPass::Settings& settings,
                     bool hdr) {
    Picture out = FsrReference::Easu(source, fw, fh);
    if (settings.use_rcas) {
        out = FsrReference::Rcas(out, settings.rcas_attenuation);
    }
    return hdr ? FsrReference::Squared(out) : out;
}

/// `picture` as the 8-bit source holds it.
Picture Quantised(Picture picture) {
    for (Rgba& texel : picture.texels) {
        for (float& c : texel) {
            c = std::round(std::clamp(c, 0.0f, 1.0f) * 255.0f) / 255.0f;
        }
    }
    return picture;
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
                c += noise(random);
            }
        }
    }
    return Quantised(picture);
}

struct FsrCase {
    u32 w, h, fw, fh;
    FsrPass::Settings settings;
    bool hdr;
};

std::ostream& operator<<(std::ostream& out, const FsrCase& c) {
    return out << c.w << "x" << c.h << " -> " << c.fw << "x" << c.fh << " rcas "
               << c.settings.use_rcas << " attenuation " << c.settings.rcas_attenuation << " hdr "
               << c.hdr;
}

TEST(FsrPass, AgreesWithTheCpuReference) {
    HostPassTest::Rig rig;
    FsrPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 3);
    const FsrCase cases[]{
        {40, 30, 60, 45, {true, false, 0.0f}, false}, {40, 30, 60, 45, {true, true, 0.5f}, false},
        {48, 27, 80, 45, {true, true, 0.0f}, true},   {40, 30, 40, 30, {false, true, 2.0f}, false},
        {40, 30, 40, 30, {false, true, 0.0f}, true},  {33, 17, 100, 51, {true, false, 0.0f}, true},
    };
    u32 seed = 11;
    for (const FsrCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c);
        const Picture source = Scene(c.w, c.h, seed++);
        const Picture gpu = RunFsr(rig, pass, source, c.fw, c.fh, c.settings, c.hdr);
        const Picture reference = ReferenceFsr(source, c.fw, c.fh, c.settings, c.hdr);
        // Half floats against doubles: the kernel's shape depends on the analysis in a non-linear
        // way, so a few pixels at crossing edges differ by several steps (and RCAS and the HDR
        // square enlarge EASU's differences), but nearly all agree within two steps.
        double total = 0.0;
        size_t beyond_two_steps = 0;
        for (size_t i = 0; i < gpu.texels.size(); ++i) {
            for (int ch = 0; ch < 3; ++ch) {
                const double d = std::fabs(gpu.texels[i][ch] - reference.texels[i][ch]);
                total += d;
                beyond_two_steps += d > 2.0 / 255.0 ? 1 : 0;
            }
            EXPECT_EQ(gpu.texels[i][3], 1.0f);
        }
        const double values = gpu.texels.size() * 3.0;
        EXPECT_LE(total / values, 0.4 / 255.0);
        EXPECT_LE(static_cast<double>(beyond_two_steps) / values, 0.015);
        const HostPassTest::Difference worst = HostPassTest::LargestDifference(gpu, reference, 3);
        EXPECT_LE(worst.value, 16.0f / 255.0f) << "at " << worst.x << ", " << worst.y;
    }
}

TEST(FsrPass, AFlatImageStaysFlat) {
    HostPassTest::Rig rig;
    FsrPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 1);
    Picture source{37, 21};
    for (Rgba& texel : source.texels) {
        texel = {0.2f, 0.6f, 0.8f, 0.4f};
    }
    source = Quantised(source);
    for (const auto& [fw, fh, settings] :
         {std::tuple{56u, 32u, FsrPass::Settings{true, true, 0.0f}},
          std::tuple{37u, 21u, FsrPass::Settings{false, true, 0.0f}},
          std::tuple{111u, 64u, FsrPass::Settings{true, false, 0.0f}}}) {
        const Picture out = RunFsr(rig, pass, source, fw, fh, settings);
        Picture expected{fw, fh};
        for (Rgba& texel : expected.texels) {
            texel = source.texels[0];
            texel[3] = 1.0f;
        }
        const HostPassTest::Difference worst = HostPassTest::LargestDifference(out, expected);
        EXPECT_LE(worst.value, 1.0f / 1024.0f)
            << fw << "x" << fh << " at " << worst.x << ", " << worst.y;
    }
}

TEST(FsrPass, ALinearRampStaysARamp) {
    HostPassTest::Rig rig;
    FsrPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 1);
    // Each channel a plane in x and y (along one axis, the other, and both) that the 8-bit source
    // holds exactly.
    const auto ramp = [](double x, double y) {
        return std::array<double, 3>{(20.0 + 5.0 * x) / 255.0, (230.0 - 6.0 * y) / 255.0,
                                     (40.0 + 3.0 * x + 4.0 * y) / 255.0};
    };
    constexpr u32 W = 32;
    constexpr u32 H = 28;
    Picture source{W, H};
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const auto value = ramp(x, y);
            source.At(x, y) = {static_cast<float>(value[0]), static_cast<float>(value[1]),
                               static_cast<float>(value[2]), 1.0f};
        }
    }
    // Upscaled, and sharpened at equal size. (Sharpening after upscaling would sharpen the slight
    // ripple EASU leaves on a ramp into a few steps, as the algorithm does.)
    for (const auto& [fw, fh, settings] :
         {std::tuple{48u, 42u, FsrPass::Settings{true, false, 0.0f}},
          std::tuple{64u, 56u, FsrPass::Settings{true, false, 0.0f}},
          std::tuple{103u, 61u, FsrPass::Settings{true, false, 0.0f}},
          std::tuple{W, H, FsrPass::Settings{false, true, 0.0f}}}) {
        const Picture out = RunFsr(rig, pass, source, fw, fh, settings);
        double worst = 0.0;
        for (u32 y = 0; y < fh; ++y) {
            for (u32 x = 0; x < fw; ++x) {
                const double px = FsrReference::SourcePosition(x, W, fw);
                const double py = FsrReference::SourcePosition(y, H, fh);
                // Away from the border, where clamp-to-edge bends the ramp.
                if (px < 2.0 || py < 2.0 || px > W - 3.0 || py > H - 3.0) {
                    continue;
                }
                const auto value = ramp(px, py);
                for (int c = 0; c < 3; ++c) {
                    worst = std::max(worst, std::fabs(out.At(x, y)[c] - value[c]));
                }
            }
        }
        EXPECT_LE(worst, 2.0 / 255.0) << fw << "x" << fh << " rcas " << settings.use_rcas;
    }
}

TEST(FsrPass, NeverLeavesTheRangeOfTheFourNearestTexels) {
    HostPassTest::Rig rig;
    FsrPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 1);
    // Noise is where the kernel's negative lobes ring the most; the half floats round the bounds.
    constexpr float Slack = 1.0f / 2048.0f;
    const Picture source = Noise(24, 20, 5);
    for (const auto& [fw, fh] : {std::pair{31u, 26u}, std::pair{48u, 40u}, std::pair{75u, 61u}}) {
        const Picture out = RunFsr(rig, pass, source, fw, fh, {true, false, 0.0f});
        for (u32 y = 0; y < fh; ++y) {
            for (u32 x = 0; x < fw; ++x) {
                const int sx =
                    static_cast<int>(std::floor(FsrReference::SourcePosition(x, source.width, fw)));
                const int sy = static_cast<int>(
                    std::floor(FsrReference::SourcePosition(y, source.height, fh)));
                for (int c = 0; c < 3; ++c) {
                    const float values[]{source.Clamped(sx, sy)[c], source.Clamped(sx + 1, sy)[c],
                                         source.Clamped(sx, sy + 1)[c],
                                         source.Clamped(sx + 1, sy + 1)[c]};
                    const float value = out.At(x, y)[c];
                    ASSERT_GE(value, *std::min_element(values, values + 4) - Slack)
                        << fw << "x" << fh << " at " << x << ", " << y;
                    ASSERT_LE(value, *std::max_element(values, values + 4) + Slack)
                        << fw << "x" << fh << " at " << x << ", " << y;
                }
            }
        }
    }
    // Sharpening at full strength keeps noise within 0 to 1.
    const Picture sharpened = RunFsr(rig, pass, source, 24, 20, {false, true, 0.0f});
    for (const Rgba& texel : sharpened.texels) {
        for (int c = 0; c < 3; ++c) {
            ASSERT_GE(texel[c], -Slack);
            ASSERT_LE(texel[c], 1.0f + Slack);
        }
    }
}

/// The mean width, in pixels, over which the rows of `picture` rise from 10% to 90% of the way
/// from `low` to `high` (green channel; the first crossings, interpolated between pixels).
double RiseWidth(const Picture& picture, float low, float high) {
    double total = 0.0;
    for (u32 y = 0; y < picture.height; ++y) {
        const auto crossing = [&](float fraction) {
            const float level = low + (high - low) * fraction;
            for (u32 x = 1; x < picture.width; ++x) {
                const float a = picture.At(x - 1, y)[1];
                const float b = picture.At(x, y)[1];
                if (a < level && b >= level) {
                    return (x - 1) + (level - a) / (b - a);
                }
            }
            return static_cast<float>(picture.width);
        };
        total += crossing(0.9f) - crossing(0.1f);
    }
    return total / picture.height;
}

TEST(FsrPass, AnEdgeStaysSharperThanBilinearScaling) {
    HostPassTest::Rig rig;
    FsrPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 1);
    constexpr float Low = 30.0f / 255.0f;
    constexpr float High = 220.0f / 255.0f;
    constexpr u32 Size = 24;
    constexpr u32 Out = 48;
    // A vertical step and two slanted ones: a texel to the right every two rows, every row.
    for (const u32 run : {0u, 2u, 4u}) {
        Picture source{Size, Size};
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                const bool high = 4 * x >= 40 + run * y;
                source.At(x, y) = high ? Rgba{High, High, High, 1.0f} : Rgba{Low, Low, Low, 1.0f};
            }
        }
        const Picture easu = RunFsr(rig, pass, source, Out, Out, {true, false, 0.0f});
        Picture bilinear{Out, Out};
        for (u32 y = 0; y < Out; ++y) {
            for (u32 x = 0; x < Out; ++x) {
                bilinear.At(x, y) = source.Bilinear((x + 0.5f) / Out, (y + 0.5f) / Out);
            }
        }
        const double easu_width = RiseWidth(easu, Low, High);
        const double bilinear_width = RiseWidth(bilinear, Low, High);
        EXPECT_LT(easu_width, 0.85 * bilinear_width)
            << "run " << run << ": " << easu_width << " against " << bilinear_width;
    }
}

/// The steepest step between neighbours along the rows of `picture` (green channel).
float Steepest(const Picture& picture) {
    float steepest = 0.0f;
    for (u32 y = 0; y < picture.height; ++y) {
        for (u32 x = 1; x < picture.width; ++x) {
            steepest = std::max(steepest, std::fabs(picture.At(x, y)[1] - picture.At(x - 1, y)[1]));
        }
    }
    return steepest;
}

TEST(FsrPass, SharpeningIsStrongestAtAttenuationZero) {
    HostPassTest::Rig rig;
    FsrPass pass;
    pass.Create(rig.instance.GetDevice(), rig.instance.GetAllocator(), 1);
    // A soft vertical edge over four texels.
    Picture source{32, 16};
    for (u32 y = 0; y < source.height; ++y) {
        for (u32 x = 0; x < source.width; ++x) {
            const float t = std::clamp((static_cast<float>(x) - 13.5f) / 5.0f, 0.0f, 1.0f);
            const float value = 0.2f + 0.6f * t;
            source.At(x, y) = {value, value, value, 1.0f};
        }
    }
    source = Quantised(source);
    const float full = Steepest(RunFsr(rig, pass, source, 32, 16, {false, true, 0.0f}));
    const float weak = Steepest(RunFsr(rig, pass, source, 32, 16, {false, true, 2.0f}));
    const float unsharpened = Steepest(source);
    EXPECT_GT(full, weak + 0.008f);
    EXPECT_GT(weak, unsharpened + 0.001f);
}

/// The capabilities an embedded module declares.
std::vector<u32> Capabilities(std::span<const u32> words) {
    constexpr u32 OpCapability = 17;
    std::vector<u32> capabilities;
    for (size_t at = 5; at < words.size();) {
        const u32 count = words[at] >> 16;
        if ((words[at] & 0xFFFF) == OpCapability) {
            capabilities.push_back(words[at + 1]);
        }
        at += std::max<u32>(count, 1);
    }
    return capabilities;
}

TEST(FsrShaders, BothModulesPassSpirvValOnTheSixteenBitPath) {
    constexpr u32 Float16 = 9;
    constexpr u32 Int16 = 22;
    for (const std::span<const u32> words :
         {std::span<const u32>{kFsrEasuComp}, std::span<const u32>{kFsrRcasComp}}) {
        const ZqTest::ToolResult validation = ZqTest::ValidateSpirv(words);
        EXPECT_TRUE(validation.Ok()) << validation.output;
        EXPECT_THAT(Capabilities(words), ::testing::IsSupersetOf({Float16, Int16}));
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
