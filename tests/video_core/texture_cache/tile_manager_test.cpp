// The tile manager on the machine's device (lavapipe in CI) against the CPU reference. For every
// tile mode x bits per element x shape (and 2, 4 and 8 samples on one shape), random tiled bytes
// detiled by the GPU equal the reference's linear bytes, and tiling those back equals the
// reference's tiled bytes, which for the layouts that are bijections are the original bytes.
// Pipelines are one per key and named in the log; the parameter record's fields are read where the
// host writes them; under the validation layer nothing is reported; creation failures and
// unsupported widths stop naming the cause.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/buffer_cache/stream_buffer.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/validated_run.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/tile_manager.h"
#include "video_core/texture_cache/tiling_cases.h"
#include "video_core/texture_cache/tiling_reference.h"

#include "tiling_probe.comp.h" // generated: kTilingProbeSpirv

namespace {

using namespace TilingTest;
using SchedulerTest::HostBuffer;
using VideoCore::ImageInfo;

// One MiB of ring for the parameter records. Each conversion copies in one record of 268 bytes
// plus the padding its alignment needs.
constexpr u64 ParamRingSize = 1 << 20;
// The two fills differ from each other and also go into the expected arrays, so a byte that
// neither side writes compares equal while a stray write shows up as a difference.
constexpr u8 LinearFill = 0xA5;
constexpr u8 TiledFill = 0x5A;

/// The device objects one run needs: scheduler, parameter ring, tile manager.
struct TileRig {
    // The member initialisers take references to earlier members, so the declaration order below
    // is also a construction order: the scheduler first, then the ring that uses it, then the tile
    // manager that uses both. Destruction runs the other way round.
    explicit TileRig(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance, false}, params{instance, scheduler,
                                                                  VideoCore::MemoryUsage::Stream,
                                                                  ParamRingSize},
          tiles{instance, scheduler, params} {}

    /// Converts one image on the GPU: `info`'s record into the ring, one dispatch, a barrier to
    /// the host, and a wait.
    void Convert(const ImageInfo& info, bool is_tiler, const HostBuffer& tiled,
                 const HostBuffer& linear) {
        const VideoCore::TilingInfo record = VideoCore::MakeTilingInfo(info);
        // A uniform buffer descriptor's offset has to be a multiple of this limit, so the ring is
        // asked for an aligned place and the offset it returns goes into the binding.
        const u64 alignment = instance.GetProperties().limits.minUniformBufferOffsetAlignment;
        const u64 offset = params.Copy(&record, sizeof(record), alignment);
        const vk::Pipeline pipeline = tiles.GetTilingPipeline(info, is_tiler);
        // The tiled buffer comes first and the linear one second in both directions. The direction
        // is fixed only by the pipeline, so the same call reads from the one and writes to the
        // other. Both ranges end at guest_size, which keeps any bytes behind them out of the
        // shader's bindings.
        tiles.RecordTilingDispatch(
            pipeline, {tiled.Handle(), 0, info.guest_size}, {linear.Handle(), 0, info.guest_size},
            {params.Handle(), offset, sizeof(record)}, VideoCore::TileManager::GroupCount(info));
        // Waiting for the GPU does not by itself make shader writes visible to mapped memory. This
        // barrier hands them to the host stage, and without it the comparisons could read stale
        // bytes.
        scheduler.Record([](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier2 barrier{
                vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        });
        // The callers read the mapped output as soon as Convert returns, so the work has to be
        // complete here. It also means that the next case can refill the same buffers.
        scheduler.Finish();
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    VideoCore::StreamBuffer params;
    VideoCore::TileManager tiles;
};

/// The buffers of a family of round trips, made once at the size of the largest case and reused:
/// fresh device memory for every case made most of these tests' time page faults.
struct RoundTripBuffers {
    RoundTripBuffers(const Vulkan::Instance& instance, u32 capacity_)
        : capacity{capacity_}, tiled{instance, capacity, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
          linear{instance, capacity, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
          retiled{instance, capacity, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT} {}

    // Declared before the buffers because their initialisers read this member, not the
    // constructor's argument. It must be no smaller than the guest size of any case run with these
    // buffers.
    u32 capacity;
    HostBuffer tiled;
    HostBuffer linear;
    HostBuffer retiled;
    // The host-side arrays are resized for each case and keep their allocation when a smaller case
    // follows a larger one.
    std::vector<u8> source;
    std::vector<u8> expected_linear;
    std::vector<u8> expected_tiled;
};

/// Bytes past a case's end, where the buffers allow, that must keep their fill.
constexpr u32 TailChecked = 4096;

/// Detiles random bytes and tiles the result back on the GPU and on the CPU; adds a failure naming
/// the case and the first differing byte. True when both directions agree. The dispatches see
/// exactly the case's bytes; the bytes after them keep their fill.
bool RoundTrip(TileRig& rig, RoundTripBuffers& b, const Case& c, u32 seed) {
    const ImageInfo& info = c.info;
    const u32 size = info.guest_size;
    b.source.resize(size);
    std::mt19937 random{seed};
    // Each draw gives four bytes, and the last copy is cut to what is left: a size of 10 would
    // copy 4, 4 and 2.
    for (u32 i = 0; i < size; i += 4) {
        const u32 word = random();
        std::memcpy(b.source.data() + i, &word, std::min(4u, size - i));
    }
    // The dispatch runs whole groups of 64 invocations, so the reference is given the same rounded
    // number of elements. Using guest_size directly could make the two sides convert different
    // sets.
    const u32 elements = VideoCore::TileManager::GroupCount(info) * 64;
    // The comparison goes up to 4096 bytes past the case, cut off at the buffer's end. The largest
    // case in a shared set may therefore have a shorter tail or none.
    const u32 checked = std::min(b.capacity, size + TailChecked);

    std::memcpy(b.tiled.Bytes(), b.source.data(), size);
    std::memset(b.linear.Bytes(), LinearFill, checked);
    rig.Convert(info, false, b.tiled, b.linear);

    // The fill covers the tail as well, but the reference may write only to the first size bytes,
    // just as the descriptors limit the GPU.
    b.expected_linear.assign(checked, LinearFill);
    VideoCore::ConvertTiling(VideoCore::MakeTilingParams(info, false), elements, b.source,
                             std::span{b.expected_linear}.first(size));
    // Gives the index of the first byte that differs, or -1 when the whole of want matches. The
    // length is that of want, which includes the tail, so an index at or above size means a write
    // past the case.
    const auto first_difference = [](const u8* got, const std::vector<u8>& want) -> long {
        if (std::memcmp(got, want.data(), want.size()) == 0) {
            return -1;
        }
        return std::mismatch(want.begin(), want.end(), got).first - want.begin();
    };
    if (const auto at = first_difference(b.linear.Bytes(), b.expected_linear); at >= 0) {
        ADD_FAILURE() << c.name << ": detiled byte " << at << " is " << int{b.linear.Bytes()[at]}
                      << ", the reference has " << int{b.expected_linear[at]};
        return false;
    }

    // The linear buffer is not refilled: it still holds the GPU's detiled bytes, which have just
    // been shown equal to expected_linear. Both tilers thus start from the same input, and a
    // difference found below belongs to the tiling direction alone.
    std::memset(b.retiled.Bytes(), TiledFill, checked);
    rig.Convert(info, true, b.retiled, b.linear);
    b.expected_tiled.assign(checked, TiledFill);
    // The tiled span comes before the linear one here too, and the parameters made with true turn
    // the copy round, so expected_tiled is the destination.
    VideoCore::ConvertTiling(VideoCore::MakeTilingParams(info, true), elements,
                             std::span{b.expected_tiled}.first(size),
                             std::span{b.expected_linear}.first(size));
    // The comparison is with the reference and not with source, because a layout that skips some
    // tiled bytes leaves TiledFill in them on both sides and cannot give the random bytes back.
    if (const auto at = first_difference(b.retiled.Bytes(), b.expected_tiled); at >= 0) {
        ADD_FAILURE() << c.name << ": tiled byte " << at << " is " << int{b.retiled.Bytes()[at]}
                      << ", the reference has " << int{b.expected_tiled[at]};
        return false;
    }
    return true;
}

/// One round trip in buffers of the case's own size.
bool RoundTrip(TileRig& rig, const Case& c, u32 seed) {
    // The capacity equals the case's size, so this form has no tail to check.
    RoundTripBuffers buffers{rig.instance, c.info.guest_size};
    return RoundTrip(rig, buffers, c, seed);
}

/// Bits per element x sample count: one test each, so they spread over the test runner's jobs.
class TileManagerRoundTrip : public ::testing::TestWithParam<std::tuple<u32, u32>> {};

TEST_P(TileManagerRoundTrip, MatchesTheReferenceByteForByte) {
    TileRig rig{SchedulerTest::SharedInstance()};
    const auto [bpp, samples] = GetParam();
    // The seed depends only on the parameters and the position of the case, so a failure repeats
    // with the same bytes. For 32 bits and 4 samples it starts at 516, and the first case uses
    // 517.
    u32 seed = bpp * 16 + samples;
    const std::vector<Case> cases = AllCases(samples, bpp);
    // An empty list would let the loops below pass without converting anything.
    ASSERT_FALSE(cases.empty());
    u32 capacity = 0;
    for (const Case& c : cases) {
        capacity = std::max(capacity, c.info.guest_size);
    }
    RoundTripBuffers buffers{rig.instance, capacity};
    for (const Case& c : cases) {
        // RoundTrip has already reported the case and the byte, so this assertion only ends the
        // test at the first case that fails.
        ASSERT_TRUE(RoundTrip(rig, buffers, c, ++seed));
    }
}

// Six widths and four sample counts make 24 tests, with names such as 32bits_4samples. Test names
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BitsAndSamples, TileManagerRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(BitsPerElement),
                                            ::testing::Values(1u, 2u, 4u, 8u)),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "bits_" +
                                    std::to_string(std::get<1>(info.param)) + "samples";
                         });

TEST(TileManager, TilerAfterDetilerIsTheIdentityForBijectiveLayouts) {
    TileRig rig{SchedulerTest::SharedInstance()};
    // One bijective layout per module family and a 96-bit macro-tiled one.
    const Shape shape = Shapes[2];
    // Only the first element spells out its type; the list's element type is deduced from it and
    // the other braces convert to it.
    for (const auto& [tile_mode, bpp] : {std::pair{14u, 32u}, {13u, 8u}, {10u, 96u}, {26u, 128u}}) {
        const ImageInfo info = MakeInfo(tile_mode, bpp, shape, 1);
        const u32 size = info.guest_size;
        HostBuffer tiled{rig.instance, size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
        HostBuffer linear{rig.instance, size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
        HostBuffer retiled{rig.instance, size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
        std::mt19937 random{tile_mode};
        for (u32 i = 0; i < size; ++i) {
            tiled.Bytes()[i] = static_cast<u8>(random());
        }
        rig.Convert(info, false, tiled, linear);
        rig.Convert(info, true, retiled, linear);
        // The CPU reference plays no part here. A detiler and a tiler that shared a mistake in
        // their addressing could still pass, which the round trips against the reference would
        // catch.
        EXPECT_EQ(std::memcmp(tiled.Bytes(), retiled.Bytes(), size), 0)
            << "tile mode " << tile_mode << ", " << bpp << " bits";
    }
}

TEST(TileManager, OnePipelinePerKey) {
    TileRig rig{SchedulerTest::SharedInstance()};
    const Shape shape = Shapes[0];
    ImageInfo first = MakeInfo(14, 32, shape, 1);
    ImageInfo moved = first;
    // The same image at another address. The address is not part of the key, so the lookup has to
    // return the existing pipeline and leave the count at one.
    moved.guest_address += 0x100000;
    const vk::Pipeline detiler = rig.tiles.GetTilingPipeline(first, false);
    EXPECT_EQ(rig.tiles.GetTilingPipeline(moved, false), detiler);
    EXPECT_EQ(rig.tiles.PipelineCount(), 1u);
    const vk::Pipeline tiler = rig.tiles.GetTilingPipeline(first, true);
    EXPECT_NE(tiler, detiler);
    // Each of these three changes one property of the first image: the sample count, the bits per
    // element, then the tile mode.
    EXPECT_NE(rig.tiles.GetTilingPipeline(MakeInfo(14, 32, shape, 2), false), detiler);
    EXPECT_NE(rig.tiles.GetTilingPipeline(MakeInfo(14, 64, shape, 1), false), detiler);
    EXPECT_NE(rig.tiles.GetTilingPipeline(MakeInfo(10, 32, shape, 1), false), detiler);
    // The detiler, the tiler and the three variants make five; the repeated lookup added none.
    EXPECT_EQ(rig.tiles.PipelineCount(), 5u);
}

TEST(TileManager, TheParameterRecordIsReadWhereTheHostWritesIt) {
    const Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    const vk::Device device = instance.GetDevice();
    VideoCore::TilingInfo record;
    // Every field gets a value of its own. In the levels, the high digit tells the field and the
    // low digits the level, so a swapped field or a wrong stride changes the output.
    record.bank_swizzle = 0x11;
    record.micro_tiled_mips = 0x22;
    record.num_mips = 0x33;
    for (u32 mip = 0; mip < VideoCore::MaxMipLevels; ++mip) {
        record.mips[mip] = {0x1000 + mip, 0x2000 + mip, 0x3000 + mip, 0x4000 + mip};
    }
    HostBuffer uniform{instance, sizeof(record), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT};
    std::memcpy(uniform.Bytes(), &record, sizeof(record));
    HostBuffer out{instance, sizeof(record), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};

    // The numbers must match those in the probe shader: the output at 0 and the record at 2, with
    // 1 left unused.
    const vk::DescriptorSetLayoutBinding bindings[]{
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {2, vk::DescriptorType::eUniformBuffer, 1, vk::ShaderStageFlagBits::eCompute}};
    // With push descriptors the writes are recorded straight into the command buffer, so no
    // descriptor pool or set is needed.
    const vk::UniqueDescriptorSetLayout set_layout = device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
    const vk::UniquePipelineLayout layout = device.createPipelineLayoutUnique({{}, *set_layout});
    const vk::ShaderModule module = Vulkan::CompileSPV(kTilingProbeSpirv, device);
    const vk::UniquePipeline pipeline =
        device
            .createComputePipelineUnique(
                {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *layout})
            .value;
    // Vulkan lets a shader module go once the pipelines made from it exist.
    device.destroyShaderModule(module);
    // The recorded function refers to locals by reference, and the commands use the pipeline and
    // layout. All of them have to outlive Finish, which they do because they belong to the test's
    // scope.
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        const vk::DescriptorBufferInfo out_info{out.Handle(), 0, sizeof(record)};
        const vk::DescriptorBufferInfo in_info{uniform.Handle(), 0, sizeof(record)};
        const vk::WriteDescriptorSet writes[]{
            {{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &out_info},
            {{}, 2, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr, &in_info}};
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        cmdbuf.dispatch(1, 1, 1);
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
    scheduler.Finish();
    EXPECT_EQ(std::memcmp(out.Bytes(), &record, sizeof(record)), 0);
    // Three 32-bit fields come first, so word 3 is byte 12. An array rounded up to a 16-byte
    // boundary would start at word 4. Level 15 begins at word 3 + 60, and its fourth field is word
    // 66, bytes 264 to 267.
    EXPECT_EQ(out.Words()[3], 0x1000u) << "mips start at byte 12";
    EXPECT_EQ(out.Words()[3 + 15 * 4 + 3], 0x400Fu) << "the last field ends at byte 268";
}

TEST(TileManagerValidation, ConversionsDrawNoMessageAndPipelinesAreNamedInTheLog) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            TileRig rig{instance};
            bool ok = true;
            // A micro- and a macro-tiled module of each width, micro-tiled small levels included.
            for (const u32 bpp : BitsPerElement) {
                // The call stands to the left of the && so that it runs even after an earlier
                // failure, and every width still gets its conversions and its log lines.
                ok = RoundTrip(rig, {MakeInfo(13, bpp, Shapes[1], 1), "thin 1D"}, bpp) && ok;
                ok = RoundTrip(rig, {MakeInfo(14, bpp, Shapes[2], 1), "thin 2D"}, bpp) && ok;
            }
            ok = RoundTrip(rig, {MakeInfo(26, 32, Shapes[6], 1), "3D xthick"}, 1) && ok;
            // The result goes back to the validated run, while the matchers below look at its
            // output. A round trip asks for both directions, so both detiler and tiler names can
            // be expected. In the last pattern, [^\n]* keeps the log class, the level and the
            // pipeline name on one line.
            return ok;
        },
        ::testing::AllOf(
            ::testing::HasSubstr("Creating tiling pipeline Thin2DThin_32 detiler"),
            ::testing::HasSubstr("Creating tiling pipeline Thin1DThin_96 tiler"),
            ::testing::ContainsRegex("GPU \\[Render.Vulkan\\] <Info> [^\n]*Creating tiling "
                                     "pipeline Thin2DThin_8 detiler")));
}

VkResult VKAPI_CALL FailSetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                  const VkAllocationCallbacks*, VkDescriptorSetLayout*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
VkResult VKAPI_CALL FailLayout(VkDevice, const VkPipelineLayoutCreateInfo*,
                               const VkAllocationCallbacks*, VkPipelineLayout*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
VkResult VKAPI_CALL FailPipelines(VkDevice, VkPipelineCache, u32,
                                  const VkComputePipelineCreateInfo*, const VkAllocationCallbacks*,
                                  VkPipeline*) {
    // A value that names no Vulkan result, to reach the text that vulkan.hpp prints for an unknown
    // code, "invalid ( 7fffffff )".
    return static_cast<VkResult>(0x7FFFFFFF);
}

TEST(TileManagerDeathTest, FailuresStopWithTheirMessages) {
    // In this style the child process starts the test afresh instead of continuing from a fork,
    // which matters when the process may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // With a null argument only the construction of the rig is tried; otherwise a tiler pipeline
    // is requested as well. If nothing stops the child, it leaves with code 0, which does not
    // match the expected 23.
    const auto build = [&instance](const ImageInfo* info) {
        TileRig rig{instance};
        if (info != nullptr) {
            static_cast<void>(rig.tiles.GetTilingPipeline(*info, true));
        }
        std::_Exit(0);
    };
    // The comma expression replaces the entry point and then builds. It runs only in the child
    // process, so the parent's dispatch table stays intact for the statements and tests that
    // follow.
    EXPECT_EXIT((d.vkCreateDescriptorSetLayout = &FailSetLayout, build(nullptr)),
                ::testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to create descriptor set layout: ErrorOutOfHostMemory");
    EXPECT_EXIT((d.vkCreatePipelineLayout = &FailLayout, build(nullptr)),
                ::testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to create pipeline layout: ErrorOutOfDeviceMemory");
    const ImageInfo info = MakeInfo(14, 32, Shapes[0], 1);
    EXPECT_EXIT((d.vkCreateComputePipelines = &FailPipelines, build(&info)),
                ::testing::ExitedWithCode(23),
                "Assertion Failed!\nDetiler pipeline creation failed invalid \\( 7fffffff \\)");
    // Everything but the width stays a valid layout, so the stop comes from the width itself. No
    // entry point is replaced for this one.
    ImageInfo odd = info;
    odd.num_bits = 24;
    EXPECT_EXIT(build(&odd), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnsupported tiling pixel width 24");
}

} // namespace
