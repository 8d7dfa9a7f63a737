// The CPU reference of the tiling addressing. For every tile mode x bits per element x shape laid
// out by UpdateSize, the single-sampled map from linear element to tiled bytes covers
// [0, guest size) exactly once; with 2, 4 or 8 samples (sample 0 only) no two elements share a
// byte and every element that lands outside its level is skipped. Combinations where the
// addressing does not hold are listed here by rule, not left out. The element count is a
// multiple of the 64-invocation group. Hand-derived addresses of the micro-tile pixel orders, the
// parameter record's block-compressed pitch, and the specialisation values agree.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/tiling.h"
#include "video_core/texture_cache/tiling_cases.h"
#include "video_core/texture_cache/tiling_coverage.h"
#include "video_core/texture_cache/tiling_reference.h"

namespace {

using namespace TilingTest;
using VideoCore::ImageInfo;
using VideoCore::TilingParams;

/// Where the addressing is known not to hold (a reason), by rule:
/// - The linear modes (8 and 31) run through the micro-tiled addressing, which needs rows in
///   eights, while their levels keep the image's own height. (The tile manager is never asked to
///   detile an untiled image.)
/// - 96-bit Depth micro tiles whose bytes (768 per sample) are no multiple of the tile split (512
///   with one sample, 1K with two): the split's slice count truncates, so two split slices share
///   one. No 96-bit depth format exists.
const char* KnownFailure(const ImageInfo& info) {
    if (info.array_mode <= 1) {
        for (u32 level = 0; level < info.levels; ++level) {
            if (info.mips[level].height % 8 != 0) {
                return "linear rows not in eights";
            }
        }
    }
    const AmdGpu::ArrayMode array_mode = info.GetArrayMode();
    if (info.num_bits == 96 && AmdGpu::IsMacroTiled(array_mode) &&
        AmdGpu::GetMicroTileMode(info.tile_mode) == AmdGpu::MicroTileMode::Depth) {
        const u32 split = AmdGpu::GetTileSplit(info.tile_mode, array_mode,
                                               AmdGpu::MicroTileMode::Depth, info.num_bits);
        const u32 micro_tile_bytes = 64 * 12 * info.num_samples;
        if (micro_tile_bytes > split && micro_tile_bytes % split != 0) {
            return "96-bit depth tile split";
        }
    }
    return nullptr;
}

TEST(TilingReference, SingleSampledMapsAreBijectionsOntoTheGuestBytes) {
    u32 checked = 0;
    u32 known = 0;
    for (const Case& c : AllCases(1)) {
        const ImageInfo& info = c.info;
        const u32 bytes = info.num_bits / 8;
        EXPECT_EQ(info.guest_size % bytes, 0u) << c.name;
        EXPECT_EQ(info.guest_size / bytes % 64, 0u)
            << c.name << ": the truncating group count would drop elements";
        const Coverage coverage = Cover(info);
        const bool bijective =
            coverage.out_of_range == 0 && coverage.overlaps == 0 && coverage.holes == 0;
        if (const char* reason = KnownFailure(info)) {
            // The linear rule is exact; the tile-split one depends on the extent.
            if (info.array_mode <= 1) {
                EXPECT_FALSE(bijective) << c.name << " is listed (" << reason << ") but holds";
            }
            known += bijective ? 0 : 1;
        } else {
            EXPECT_TRUE(bijective)
                << c.name << ": " << coverage.out_of_range << " elements out of range, "
                << coverage.overlaps << " bytes twice, " << coverage.holes << " bytes never";
        }
        ++checked;
    }
    EXPECT_EQ(checked, std::size(TileModes) * std::size(BitsPerElement) * std::size(Shapes));
    std::printf("%u combinations, %u listed ones not bijective\n", checked, known);
}

TEST(TilingReference, MultiSampledMapsAreInjective) {
    for (const u32 samples : {2u, 4u, 8u}) {
        for (const Case& c : AllCases(samples)) {
            const Coverage coverage = Cover(c.info);
            if (KnownFailure(c.info) == nullptr) {
                EXPECT_EQ(coverage.overlaps, 0u) << c.name;
            }
        }
    }
}

/// The tiled byte address of texel (x, y) of level 0, slice 0.
u32 AddressOf(const ImageInfo& info, u32 x, u32 y) {
    const TilingParams params = VideoCore::MakeTilingParams(info, false);
    return *VideoCore::TiledAddress(params, y * info.mips[0].pitch + x);
}

TEST(TilingReference, HandDerivedMicroTileAddresses) {
    const Shape shape{"16x16", 16, 16, 1, 1, 1, false};
    // Display order x0 x1 y0 x2 y1 y2: (0, 1) is pixel 4; thin order x0 y0 x1 y1 x2 y2: pixel 2.
    EXPECT_EQ(AddressOf(MakeInfo(9, 32, shape, 1), 0, 1), 4u * 4);
    EXPECT_EQ(AddressOf(MakeInfo(13, 32, shape, 1), 0, 1), 2u * 4);
    // (1, 0) is pixel 1 in both; (8, 0) starts the second micro tile of 64 elements.
    EXPECT_EQ(AddressOf(MakeInfo(9, 32, shape, 1), 1, 0), 4u);
    EXPECT_EQ(AddressOf(MakeInfo(13, 16, shape, 1), 8, 0), 64u * 2);
    // Depth order with two samples: sample 0 of pixel 4 ((2, 0): x1 is bit 2) at 4 x 2 elements.
    EXPECT_EQ(AddressOf(MakeInfo(5, 32, shape, 2), 2, 0), 4u * 2 * 4);
}

TEST(TilingReference, ParameterRecordAndSpecialisationValues) {
    const Shape shape{"64x64", 64, 64, 1, 1, 3, false};
    ImageInfo info = MakeInfo(14, 32, shape, 1);
    info.alt_bank = 5;
    VideoCore::TilingInfo record = VideoCore::MakeTilingInfo(info);
    EXPECT_EQ(record.bank_swizzle, 5u);
    EXPECT_EQ(record.num_mips, 3u);
    EXPECT_EQ(record.micro_tiled_mips, info.micro_tiled_mips);
    for (u32 level = 0; level < 3; ++level) {
        EXPECT_EQ(record.mips[level], info.mips[level]);
    }
    EXPECT_EQ(record.mips[3], VideoCore::MipInfo{});

    // Block-compressed levels carry pitch and height in blocks; the layout keeps at least 32
    // texels, so a level 4 texels wide has a pitch of 8 blocks, not 1.
    ImageInfo bc = info;
    bc.props.block_compressed = true;
    bc.mips[0] = {4096, 32, 32, 0};
    bc.mips[1] = {0, 0, 3, 4096};
    record = VideoCore::MakeTilingInfo(bc);
    EXPECT_EQ(record.mips[0].pitch, 8u);
    EXPECT_EQ(record.mips[0].height, 8u);
    EXPECT_EQ(record.mips[1].pitch, 1u) << "0 becomes 1";
    EXPECT_EQ(record.mips[1].height, 1u);

    // Thin2DThin, 32 bits, one sample: macro-tile mode 2 (bank height 1, 16 banks, aspect 2),
    // eight pipes P8_32x32_16x16, a tile split of 512 bytes.
    const VideoCore::TilingConstants c = VideoCore::MakeTilingConstants(info, true);
    EXPECT_EQ(c.num_samples, 1u);
    EXPECT_EQ(c.micro_tile_mode, 1u);
    EXPECT_EQ(c.micro_tile_thickness, 1u);
    EXPECT_EQ(c.is_tiler, 1u);
    EXPECT_EQ(c.array_mode, 4u);
    EXPECT_EQ(c.pipe_config, 12u);
    EXPECT_EQ(c.bank_width, 1u);
    EXPECT_EQ(c.bank_height, 1u);
    EXPECT_EQ(c.num_banks, 16u);
    EXPECT_EQ(c.num_bank_bits, 4u);
    EXPECT_EQ(c.tile_split_bytes, 512u);
    EXPECT_EQ(c.macro_tile_aspect, 2u);
    // Not macro-tiled: only the first four are filled.
    const VideoCore::TilingConstants micro =
        VideoCore::MakeTilingConstants(MakeInfo(19, 64, shape, 1), false);
    EXPECT_EQ(micro.micro_tile_mode, 4u);
    EXPECT_EQ(micro.micro_tile_thickness, 4u);
    EXPECT_EQ(micro.pipe_config, 0u);
    EXPECT_EQ(micro.num_banks, 0u);
}

TEST(TilingReference, InconsistentDescriptionsAreSkippedNotOverrun) {
    const Shape shape{"64x64", 64, 64, 1, 1, 2, false};
    ImageInfo info = MakeInfo(14, 32, shape, 1);
    std::vector<u8> tiled(info.guest_size);
    for (std::size_t i = 0; i < tiled.size(); ++i) {
        tiled[i] = static_cast<u8>(i % 200); // never the linear side's 0xEE
    }
    std::vector<u8> linear(info.guest_size / 2, 0xEE); // half the elements fit
    TilingParams params = VideoCore::MakeTilingParams(info, false);
    params.info.num_mips = 40;                // beyond the record: read as 16
    params.info.mips[1].pitch = 0;            // a level without rows is skipped
    params.info.mips[0].offset = 0xFFFFFF00u; // addresses beyond the buffer or past 2^32
    VideoCore::ConvertTiling(params, info.guest_size / 4 + 640, tiled, linear);
    EXPECT_EQ(std::count(linear.begin(), linear.end(), u8{0xEE}),
              static_cast<std::ptrdiff_t>(linear.size()));
    params.info.mips[0].offset = 0;
    VideoCore::ConvertTiling(params, info.guest_size / 4 + 640, tiled, linear);
    EXPECT_EQ(std::count(linear.begin(), linear.end(), u8{0xEE}), 0) << "the first half is filled";
}

} // namespace
