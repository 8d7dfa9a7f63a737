// Image descriptions: one table over the four constructors fed hand-built register words and
// descriptors (the layouts worked out by hand), the mip and slice relations, the 64-bit size
// mends, an independent Python model of the constructors and the per-level layout over random
// inputs, and the format compatibility table against Vulkan-Hpp's own format classes.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "common/fresh_process.h"
#include "support/command_output.h"
#include "support/test_paths.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/texture_cache/format_compatibility.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/texture_fixture.h"
#include "video_core/texture_cache/video_out_buffer.h"

namespace {

using namespace TextureTest;
using VideoCore::ImageBindingFlags;
using VideoCore::ImageInfo;
using VideoCore::MipInfo;

// Checks how guest register words and texture descriptors turn into image descriptions, and how
// formats are classed for views of one another. ColorTarget and DisplayBuffer encode plain sizes
// into register fields, TextureFields does so for descriptors, and the ImageInfo built from them
// is compared with literal numbers or with lines printed by a Python script. Inputs that end the
// process run in death-test children, so the parent carries on. The Neo switch needs a new child
// for each value because it is read once per process. ExpectedClasses derives class bits from
// Vulkan-Hpp's names, which keeps the format table from being compared with itself.
AmdGpu::ColorTargetRegisters ColorTarget(u32 pitch, u32 height, u32 data_format, u32 tile_mode,
                                         bool linear_general, u32 slices = 1) {
    AmdGpu::ColorTargetRegisters regs{};
    // The base register counts 256-byte units, so 0x123400 decodes to address 0x12340000.
    regs.base = 0x123400;
    // Pitch is stored in units of 8 texels and slice in units of 64 texels, both less one: 64 x 32
    // gives 7 and 31. The divisions truncate, so pitch must be a multiple of 8 and pitch * height
    // a multiple of 64, or the constructor decodes a smaller target than the caller asked for.
    regs.pitch = pitch / 8 - 1;
    regs.slice = pitch * height / 64 - 1;
    // The low byte 0x5A shows up in the address of a linear-general target only; the tiled case
    // expects plain 0x12340000. The last slice index starts at bit 13, so one slice leaves that
    // field zero.
    regs.view = 0x5A | (slices - 1) << 13;
    // With bit 7 set the constructor reports tile mode 31 whatever attrib holds, which is why the
    // linear-general case can still pass 14.
    regs.info = data_format << 2 | u32{linear_general} << 7;
    regs.attrib = tile_mode;
    return regs;
}

// Describes a display buffer of 4-byte texels that the constructor reads as sRGB. A tiling value
// of 1 yields linear tile mode 8, and 0 yields tiled mode 10. No pitch is set, so the constructor
// has to derive it from the width.
Libraries::VideoOut::BufferAttributeGroup DisplayBuffer(u32 width, u32 height, u32 tiling) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attribute.pixel_format = 0x80000000;
    group.attribute.tiling_mode = tiling;
    group.attribute.width = width;
    group.attribute.height = height;
    return group;
}

// One row of the table: the description under test next to the values it must have. The info
// member is built while the table is being initialised, so an assertion in a constructor would
// stop the test before any row is compared.
struct Expected {
    const char* name;
    ImageInfo info;
    u32 tile_mode;
    bool tiled;
    u32 width, height, pitch;
    u32 levels, layers, samples;
    u64 address;
    u32 guest_size;
    std::vector<MipInfo> mips;
    // Bit n stands for level n. Only the macro chain sets it, with 0b1100 for levels 2 and 3; the
    // other rows rely on the zero default.
    u32 micro_tiled_mips = 0;
};

TEST(ImageInfo, ConstructorsDescribeHandBuiltTargetsAndDescriptors) {
    const auto regs = ColorTarget(64, 32, 10, 14, true);
    // The slice register holds 1280 * 720 / 64 - 1 = 14399. Decoding gives 14400 * 64 / 1280 = 720
    // rows, which wins over the 700 in the hint, while the hinted width of 1200 replaces 1280 as
    // the width but not as the pitch.
    AmdGpu::ColorTargetRegisters hinted = ColorTarget(1280, 720, 10, 14, false);
    TextureFields cube;
    cube.type = 11;
    cube.width = cube.height = cube.pitch = 64;
    TextureFields padded_cube = cube;
    // Padding rounds the six faces up to the next power of two, eight, so the guest size grows
    // from 98304 to 131072 bytes.
    padded_cube.pow2 = true;
    TextureFields msaa;
    msaa.type = 14;
    // For a multisampled type this field holds the base-two logarithm of the sample count: 2 means
    // 1 << 2 = 4 samples, and the image still has a single level.
    msaa.last_level = 2;
    msaa.tile_mode = 14;
    msaa.width = msaa.height = msaa.pitch = 128;
    TextureFields bc1; // 16 x 16 Bc1, three levels, linear
    bc1.data_format = 35;
    bc1.tile_mode = 8;
    bc1.width = bc1.height = bc1.pitch = 16;
    bc1.last_level = 2;
    TextureFields macro; // 256 x 256 RGBA8, Thin2DThin (128 x 64 macro tiles), four levels
    macro.tile_mode = 14;
    macro.last_level = 3;

    const std::vector<Expected> cases{
        // Linear-general colour target: tile mode 31, linear, the view's low byte in the address.
        // Pitch 64 of 4-byte texels: aligned to 16, 32 rows already a multiple of 64 texels.
        {"linear general target",
         ImageInfo{regs, 0},
         31,
         false,
         64,
         32,
         64,
         1,
         1,
         1,
         0x1234005A,
         64 * 32 * 4,
         {{64 * 32 * 4, 64, 32, 0}}},
        // Tiled target with a size hint: width from the hint, height from the slice register.
        {"tiled target with hint",
         ImageInfo{hinted, 1200u | 700u << 16},
         14,
         true,
         1200,
         720,
         1280,
         1,
         1,
         1,
         0x12340000,
         1280 * 720 * 4,
         {{1280 * 720 * 4, 1280, 720, 0}}},
        // Display buffers: linear keeps the width, tiled rounds it up to 128 texels.
        {"linear 1920 display",
         ImageInfo{DisplayBuffer(1920, 1080, 1), 0x200000},
         8,
         false,
         1920,
         1080,
         1920,
         1,
         1,
         1,
         0x200000,
         1920 * 1080 * 4,
         {{1920 * 1080 * 4, 1920, 1080, 0}}},
        {"tiled 1920 display",
         ImageInfo{DisplayBuffer(1920, 1080, 0), 0x200000},
         10,
         true,
         1920,
         1080,
         1920,
         1,
         1,
         1,
         0x200000,
         1920 * 1088 * 4,
         {{1920 * 1088 * 4, 1920, 1088, 0}}},
        // 1366 rounds up to 1408 texels; 768 rows fill 128 x 64 macro tiles exactly.
        {"tiled 1366 display",
         ImageInfo{DisplayBuffer(1366, 768, 0), 0x200000},
         10,
         true,
         1366,
         768,
         1408,
         1,
         1,
         1,
         0x200000,
         1408 * 768 * 4,
         {{1408 * 768 * 4, 1408, 768, 0}}},
        // Cube with depth field 0: 6 faces, 8 with power-of-two padding. Micro-tiled 64 x 64.
        {"cube",
         ImageInfo{cube.Build(), {}},
         13,
         true,
         64,
         64,
         64,
         1,
         6,
         1,
         0x10000000,
         64 * 64 * 4 * 6,
         {{64 * 64 * 4 * 6, 64, 64, 0}}},
        {"padded cube",
         ImageInfo{padded_cube.Build(), {}},
         13,
         true,
         64,
         64,
         64,
         1,
         8,
         1,
         0x10000000,
         64 * 64 * 4 * 8,
         {{64 * 64 * 4 * 8, 64, 64, 0}}},
        // Multisampled: samples from the last-level field, one level; 4 samples of 32 bits take
        // 128 x 64 macro tiles.
        {"4x multisampled",
         ImageInfo{msaa.Build(), {}},
         14,
         true,
         128,
         128,
         128,
         1,
         1,
         4,
         0x10000000,
         128 * 128 * 4 * 4,
         {{128 * 128 * 4 * 4, 128, 128, 0}}},
        // Bc1, 8 bytes per 4 x 4 block, linear aligned (pitch step 8 blocks, slices of 64
        // blocks): 4 rows of blocks need a pitch of 16 blocks, 2 rows 32, 1 row 64. Pitches and
        // heights are reported in texels, at least 32.
        {"bc1 chain",
         ImageInfo{bc1.Build(), {}},
         8,
         false,
         16,
         16,
         16,
         3,
         1,
         1,
         0x10000000,
         512 * 3,
         {{512, 64, 32, 0}, {512, 128, 32, 512}, {512, 256, 32, 1024}}},
        // Levels 2 and 3 (64 and 32 texels) drop below the 128 x 64 macro tile: micro tiled.
        {"macro chain",
         ImageInfo{macro.Build(), {}},
         14,
         true,
         256,
         256,
         256,
         4,
         1,
         1,
         0x10000000,
         262144 + 65536 + 16384 + 4096,
         {{262144, 256, 256, 0},
          {65536, 128, 128, 262144},
          {16384, 64, 64, 327680},
          {4096, 32, 32, 344064}},
         0b1100},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageInfo& info = c.info;
        EXPECT_EQ(info.tile_mode, c.tile_mode);
        EXPECT_EQ(info.IsTiled(), c.tiled);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.pitch, c.pitch);
        EXPECT_EQ(info.levels, c.levels);
        EXPECT_EQ(info.layers, c.layers);
        EXPECT_EQ(info.num_samples, c.samples);
        EXPECT_EQ(info.guest_address, c.address);
        EXPECT_EQ(info.guest_size, c.guest_size);
        EXPECT_EQ(info.micro_tiled_mips, c.micro_tiled_mips);
        // Only the levels listed in the row are compared, so a row must list as many as its levels
        // field says for the whole chain to be covered.
        for (std::size_t level = 0; level < c.mips.size(); ++level) {
            EXPECT_EQ(info.mips[level], c.mips[level]) << "level " << level;
        }
    }
    // These checks pick rows by position: 0 is the linear general target, 2 the linear display and
    // 8 the Bc1 chain. A row inserted earlier in the table shifts them.
    EXPECT_EQ(cases[0].info.pixel_format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(cases[2].info.pixel_format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_TRUE(cases[8].info.props.block_compressed);
    EXPECT_EQ(cases[8].info.pixel_format, vk::Format::eBc1RgbaUnormBlock);
}

TEST(ImageInfo, DepthTargetUsesReadOrWriteBasesAndKeepsRegisterHeightInItsLevel) {
    AmdGpu::DepthTargetRegisters regs{};
    regs.z_info = 3 | 1u << 2 | 2u << 20 | 1u << 29; // D32, 2 samples, tile mode 2, HTILE
    // A non-zero stencil format turns the depth-only D32 into the combined D32S8 format and gives
    // the image a stencil plane.
    regs.stencil_info = 1;
    // The five bases are all different, so a mix-up between them shows in the decoded address.
    // Each counts 256-byte units: 0x200 becomes 0x20000.
    regs.htile_base = 0x100;
    regs.z_read_base = 0x200;
    regs.z_write_base = 0x300;
    regs.stencil_read_base = 0x400;
    regs.stencil_write_base = 0x500;
    // Width and height are stored in units of 8 texels less one, 79 and 59 here, with the height
    // starting at bit 11. The slice register again counts 64-texel units less one, 4799.
    regs.depth_size = (640 / 8 - 1) | (480 / 8 - 1) << 11;
    regs.depth_slice = 640 * 480 / 64 - 1;
    // The hint puts the width in the low half and the height in the high half, here 600 x 400. The
    // second description passes 0, meaning no hint, and selects the write bases.
    const ImageInfo read{regs, 600u | 400u << 16, false};
    const ImageInfo write{regs, 0, true};
    EXPECT_EQ(read.pixel_format, vk::Format::eD32SfloatS8Uint);
    EXPECT_TRUE(read.props.depth_image && read.props.stencil_plane && read.props.tiled);
    EXPECT_EQ(read.num_samples, 2u);
    EXPECT_EQ(read.num_bits, 32u);
    EXPECT_EQ(read.guest_address, 0x20000u);
    EXPECT_EQ(read.stencil_address, 0x40000u);
    EXPECT_EQ(write.guest_address, 0x30000u);
    EXPECT_EQ(write.stencil_address, 0x50000u);
    EXPECT_EQ(read.htile_address, 0x10000u);
    EXPECT_EQ(read.width, 600u);
    EXPECT_EQ(read.height, 400u);
    // Stencil takes one byte per texel over the full pitch of 640 and the description's height, so
    // the hint shrinks it to 640 * 400. The depth size below does not follow the hint: it stays at
    // 640 * 480 texels of 4 bytes and 2 samples.
    EXPECT_EQ(read.stencil_size, 640u * 400u);
    EXPECT_EQ(write.stencil_size, 640u * 480u);
    EXPECT_EQ(read.guest_size, 640u * 480u * 4u * 2u);
    EXPECT_EQ(read.mips[0], (MipInfo{640 * 480 * 8, 640, 480, 0}));
}

TEST(ImageInfo, MipOfAndSliceOfFindLevelAndLayerOfAChain) {
    TextureFields owner; // 256 x 256 RGBA8 linear, 3 levels, 4 layers
    owner.type = 13;
    owner.tile_mode = 8;
    owner.last_level = 2;
    owner.depth = 4;
    const ImageInfo chain{owner.Build(), {}};
    ASSERT_EQ(chain.levels, 3u);
    const MipInfo& level2 = chain.mips[2];
    ASSERT_EQ(level2.pitch, 64u);
    // A level's size covers all its layers, so a quarter of it is one layer: 64 * 64 * 4 = 16384
    // bytes.
    const u32 layer_bytes = level2.size / 4;

    TextureFields piece; // one 64 x 64 layer of level 2: layer 3
    piece.tile_mode = 8;
    piece.width = piece.height = piece.pitch = 64;
    // Layers of a level lie one after another, so layer 3 starts three layer sizes (49152 bytes)
    // past the start of level 2.
    piece.address = chain.guest_address + level2.offset + 3 * layer_bytes;
    ImageInfo candidate{piece.Build(), {}};
    // The piece was described without the owner's array type. Giving both the same type leaves
    // address and size as the things being tested.
    candidate.type = chain.type;
    EXPECT_EQ(candidate.MipOf(chain), 2);
    EXPECT_EQ(candidate.SliceOf(chain, 2), 3);
    EXPECT_EQ(candidate.SliceOf(chain, 1), -1); // level 1 is 128 wide

    ImageInfo off = candidate;
    // 256 bytes is far less than the 16384 of a layer, so the address still falls inside level 2
    // but names no whole layer.
    off.guest_address += 256; // not on a layer boundary
    EXPECT_EQ(off.MipOf(chain), -1);
    EXPECT_EQ(off.SliceOf(chain, 2), -1);

    // A description whose layers hold no byte names no level (and divides by nothing).
    ImageInfo empty = candidate;
    ImageInfo tiny_owner = chain;
    // Three bytes over four layers is 0 in integer division, which would make the layer size a
    // zero divisor. The candidate itself still has its normal size here; the last check covers the
    // opposite case, an empty candidate against a normal owner.
    tiny_owner.mips[2].size = 3;
    tiny_owner.layers = 4;
    EXPECT_EQ(empty.SliceOf(tiny_owner, 2), -1);
    empty.guest_size = 0;
    EXPECT_EQ(empty.SliceOf(chain, 2), -1);
}

TEST(ImageInfo, CheckCompatibleGivesTheCopyableExtent) {
    TextureFields big;
    big.tile_mode = 8;
    big.width = 512;
    big.height = 256;
    big.pitch = 512;
    // The copy keeps the pitch of 512, so both descriptions start at one address and step their
    // rows alike although the smaller one is half as wide.
    TextureFields small = big;
    small.width = 256;
    small.height = 128;
    const ImageInfo a{big.Build(), {}};
    const ImageInfo b{small.Build(), {}};
    // The result is the smaller size, 256 x 128, even though the larger image is the one asked.
    EXPECT_EQ(a.CheckCompatible(b), (vk::Extent3D{256, 128, 1}));
    // Different but compatible formats of one width: the smaller height.
    TextureFields other_format = big;
    other_format.data_format = 4; // R32Uint
    other_format.height = 100;
    const ImageInfo c{other_format.Build(), {}};
    EXPECT_EQ(a.CheckCompatible(c), (vk::Extent3D{512, 100, 1}));
    TextureFields moved = small;
    // A different start address alone is enough to get no extent.
    moved.address += 0x1000;
    EXPECT_FALSE(a.CheckCompatible(ImageInfo{moved.Build(), {}}));
}

TEST(ImageInfoDeathTest, SizesPastThirtyTwoBitsStopNamingTheSize) {
    // The threadsafe style runs the test binary again for each child instead of only forking, so
    // the child does not inherit a process whose other threads have vanished.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 2^28 texels of 16 bytes make 2^32, one more than 32 bits can hold. Cut to 32 bits the size
    // would read as 0, so this is the smallest overflow and the easiest to miss.
    TextureFields huge; // 16384 x 16384 of 128 bits: exactly 4 GiB
    huge.data_format = 14;
    huge.number_format = 7;
    huge.tile_mode = 8;
    huge.width = huge.height = huge.pitch = 16384;
    EXPECT_EXIT(ImageInfo(huge.Build(), {}), testing::ExitedWithCode(23),
                "Assertion Failed!\nImage size 4294967296 does not fit in 32 bits");
    // A colour target of 2048 slices of 16384 x 16384 RGBA8.
    AmdGpu::ColorTargetRegisters regs = ColorTarget(16384, 16384, 10, 14, false, 2048);
    // 2^28 texels of 4 bytes in 2048 slices make 2^41 bytes, so the slice count must also be
    // multiplied in 64 bits.
    EXPECT_EXIT(ImageInfo(regs, 0), testing::ExitedWithCode(23), "does not fit in 32 bits");
    TextureFields linear_general = huge;
    linear_general.tile_mode = 31;
    // A 16 x 16 image cannot trip the size check, so the tile mode decides how the child ends. The
    // next two descriptions start from this one for the same reason.
    linear_general.width = linear_general.height = linear_general.pitch = 16;
    EXPECT_EXIT(ImageInfo(linear_general.Build(), {}), testing::ExitedWithCode(23),
                "Unreachable code!\nUnhandled array mode: ArrayLinearGeneral");
    TextureFields bad_tile = linear_general;
    bad_tile.tile_mode = 28;
    EXPECT_EXIT(ImageInfo(bad_tile.Build(), {}), testing::ExitedWithCode(23),
                "Unknown tile mode = 28");
    TextureFields bad_format = linear_general;
    // Tile mode 8 is one the constructor accepts, which leaves the data format as the only bad
    // field.
    bad_format.tile_mode = 8;
    bad_format.data_format = 50;
    EXPECT_EXIT(ImageInfo(bad_format.Build(), {}), testing::ExitedWithCode(23),
                "Invalid data format = 50");
    auto float_buffer = DisplayBuffer(64, 64, 0);
    // The message prints the value in decimal: 0xC1060000 is 3238395904.
    float_buffer.attribute.pixel_format = 0xC1060000;
    EXPECT_EXIT(ImageInfo(float_buffer, 0), testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown format=3238395904");
    AmdGpu::DepthTargetRegisters depth{};
    // Both size fields decode to (7 + 1) * 8 = 64. The other registers stay zero, z_info included,
    // so the description has a size but no depth format.
    depth.depth_size = 7 | 7 << 11;
    EXPECT_EXIT(ImageInfo(depth, 0, false), testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(ImageInfoDeathTest, NeoModeBringsTheAlternateTileBitToAltTile) {
    TestSupport::FreshProcess fresh;
    TextureFields alt;
    alt.tile_mode = 14; // Thin2DThin, 32 bits: macro-tile mode 2, 8 alternate banks
    alt.alt = true;
    // Worked through: 0x10005000 / 256 is 0x100050, shifted right by 4 it is 0x10005, and the low
    // three bits of that are 5.
    alt.address = 0x10005000; // (address / 256 >> 4) & 7 = 5
    // Each child is a fresh process, so the switch is read there for the first time.
    const auto describe = [&](const char* neo_mode) {
        // EXPECT_EXIT runs its statement in the child, so the variable changes there and not in
        // the test process. It must be set before the ImageInfo is built, since building it reads
        // the switch.
        TestSupport::SetEnv("ZQ_NEO_MODE", neo_mode);
        const ImageInfo info{alt.Build(), {}};
        // Death tests match their pattern against the child's stderr, so the result has to go
        // there.
        std::fprintf(stderr, "alt_tile=%d alt_bank=%u\n", info.alt_tile ? 1 : 0,
                     u32{info.alt_bank});
        // A statement that simply returned would count as a failed death test, so the child exits
        // itself once it has printed.
        std::exit(0);
    };
    EXPECT_EXIT(describe("1"), testing::ExitedWithCode(0), "alt_tile=1 alt_bank=5");
    // The bank comes from the address and is 5 in either mode; only the alternate-tile flag
    // follows the switch.
    EXPECT_EXIT(describe(nullptr), testing::ExitedWithCode(0), "alt_tile=0 alt_bank=5");
    EXPECT_EXIT(describe("0"), testing::ExitedWithCode(0), "alt_tile=0");
}

/// Reads the next number of a model line.
u64 Next(std::istringstream& in) {
    // If the stream has already failed or run out, the extraction leaves the variable alone, so
    // callers get 0. A line that is too short is then caught by the separator check in the caller.
    u64 value = 0;
    in >> value;
    return value;
}

TEST(ImageInfo, AgreesWithTheIndependentModelOnRandomInputs) {
    const std::string source_dir = ::TestSupport::SourceDir();
    const std::string command = "python3 " + source_dir +
                                "/tests/video_core/texture_cache/image_info_model.py 20261214 "
                                "4000 " +
                                source_dir + "/tests/video_core/amdgpu/tiling_tables.txt";
    // The script receives the number of lines to print, 4000, which must agree with the count
    // expected at the end of the test.
    const std::optional<std::string> output = TestSupport::CommandOutput(command);
    ASSERT_TRUE(output.has_value()) << command;

    std::istringstream lines{*output};
    std::string line;
    int compared = 0;
    int mismatches = 0;
    while (std::getline(lines, line)) {
        std::istringstream in{line};
        std::string kind;
        in >> kind;
        ImageInfo info;
        if (kind == "T") {
            AmdGpu::ImageDescriptor desc{};
            for (u32& word : desc.dw) {
                word = static_cast<u32>(Next(in));
            }
            const bool alt = Next(in) != 0;
            info = ImageInfo{desc, {}};
            // The Neo switch holds for the whole process, so it cannot vary from line to line.
            // Setting the flag by hand and recomputing the sizes gives the alternate layout for
            // just this description.
            if (alt) {
                info.alt_tile = true;
                info.UpdateSize();
            }
        } else if (kind == "C") {
            AmdGpu::ColorTargetRegisters regs{};
            // The order of this list is the order in which the script prints the registers.
            // Changing one without the other would put values into the wrong fields.
            for (u32* word : {&regs.base, &regs.pitch, &regs.slice, &regs.view, &regs.info,
                              &regs.attrib, &regs.cmask_base, &regs.fmask_base}) {
                *word = static_cast<u32>(Next(in));
            }
            info = ImageInfo{regs, static_cast<u32>(Next(in))};
        } else if (kind == "D") {
            AmdGpu::DepthTargetRegisters regs{};
            for (u32* word : {&regs.depth_view, &regs.htile_base, &regs.z_info, &regs.stencil_info,
                              &regs.z_read_base, &regs.stencil_read_base, &regs.z_write_base,
                              &regs.stencil_write_base, &regs.depth_size, &regs.depth_slice,
                              &regs.depth_control}) {
                *word = static_cast<u32>(Next(in));
            }
            // The hint comes before the read-or-write flag on the line, so it must be taken from
            // the stream first.
            const u32 hint = static_cast<u32>(Next(in));
            info = ImageInfo{regs, hint, Next(in) != 0};
        } else {
            ASSERT_EQ(kind, "V");
            Libraries::VideoOut::BufferAttributeGroup group{};
            group.attribute.pixel_format = static_cast<u32>(Next(in));
            group.attribute.tiling_mode = static_cast<u32>(Next(in));
            group.attribute.width = static_cast<u32>(Next(in));
            group.attribute.height = static_cast<u32>(Next(in));
            info = ImageInfo{group, Next(in)};
        }
        std::string bar;
        in >> bar;
        // The bar ends the inputs. Reading one number too many or too few lands on something else,
        // and the test stops here instead of comparing shifted results.
        ASSERT_EQ(bar, "|") << line;
        std::ostringstream ours;
        // Six flags are packed into one number, one bit each. A tiled depth image with stencil and
        // nothing else gives 2 + 16 + 32 = 50.
        const u32 props = info.props.volume | info.props.tiled << 1 | info.props.pow2_padded << 2 |
                          info.props.block_compressed << 3 | info.props.depth_image << 4 |
                          info.props.stencil_plane << 5;
        // The comparison is on text, so the order and the single spaces must match the script's
        // output exactly. The bank is widened to u32 because a byte-sized value would be streamed
        // as a character.
        ours << props << ' ' << info.type << ' ' << info.levels << ' ' << info.layers << ' '
             << info.width << ' ' << info.height << ' ' << info.depth << ' ' << info.num_bits << ' '
             << info.num_samples << ' ' << info.pitch << ' ' << info.tile_mode << ' '
             << info.array_mode << ' ' << info.micro_tiled_mips << ' ' << info.guest_address << ' '
             << info.guest_size << ' ' << u32{info.alt_bank} << ' ' << info.cmask_address << ' '
             << info.fmask_address << ' ' << info.htile_address << ' ' << info.stencil_address
             << ' ' << info.stencil_size;
        // Colour and depth targets have their first level compared and no other; textures and
        // display buffers have as many compared as they report.
        const u32 mip_count = (kind == "C" || kind == "D") ? 1 : info.levels;
        ours << ' ' << mip_count;
        for (u32 level = 0; level < mip_count; ++level) {
            const MipInfo& mip = info.mips[level];
            ours << ' ' << mip.size << ' ' << mip.pitch << ' ' << mip.height << ' ' << mip.offset;
        }
        std::string expected;
        std::getline(in, expected);
        // The rest of the line starts with the space that followed the bar, which the built string
        // does not have.
        expected.erase(0, expected.find_first_not_of(' '));
        // The counter goes up only when the texts differ, and only the first five are printed.
        // Later ones still count towards the final check without flooding the log.
        if (ours.str() != expected && ++mismatches <= 5) {
            ADD_FAILURE() << line << "\n  ours: " << ours.str();
        }
        ++compared;
    }
    // Without this count, a script that printed nothing would pass with zero mismatches.
    EXPECT_EQ(compared, 4000);
    EXPECT_EQ(mismatches, 0);
}

/// Our class bits for a Vulkan-Hpp compatibility class name and block size.
u32 ExpectedClasses(vk::Format format) {
    const std::string name = vk::compatibilityClass(format);
    const u32 block_bits = vk::blockSize(format) * 8u;
    const std::vector<std::pair<std::string, u32>> sizes{
        {"128-bit", 0}, {"16-bit", 1}, {"192-bit", 2}, {"24-bit", 3}, {"256-bit", 4},
        {"32-bit", 5},  {"48-bit", 6}, {"64-bit", 7},  {"8-bit", 8},  {"96-bit", 9}};
    for (const auto& [size_name, bit] : sizes) {
        // Uncompressed colour formats get exactly one bit, named by texel size, and return here
        // before the block size matters.
        if (name == size_name) {
            return 1u << bit;
        }
    }
    // A compressed format carries two bits: the size class of its block and its own family.
    // BC1_RGBA has 64-bit blocks, giving 1 << 7 | 1 << 11 = 2176; BC7 has 128-bit blocks, giving 1
    // | 1 << 17 = 131073.
    const u32 size_bit = block_bits == 64 ? 1u << 7 : 1u << 0;
    const std::vector<std::pair<std::string, u32>> blocks{
        {"BC1_RGB", 10}, {"BC1_RGBA", 11}, {"BC2", 12},  {"BC3", 13},
        {"BC4", 14},     {"BC5", 15},      {"BC6H", 16}, {"BC7", 17}};
    for (const auto& [block_name, bit] : blocks) {
        if (name == block_name) {
            return size_bit | 1u << bit;
        }
    }
    const std::vector<std::pair<std::string, u32>> depths{
        {"D16", 18}, {"D16S8", 19}, {"D24", 20}, {"D24S8", 21},
        {"D32", 22}, {"D32S8", 23}, {"S8", 24}};
    for (const auto& [depth_name, bit] : depths) {
        if (name == depth_name) {
            // Depth and stencil classes get no size bit, so D32 shares nothing with the 32-bit
            // colour formats.
            return 1u << bit;
        }
    }
    // A name missing from all three lists fails the test here, naming the format, and the zero
    // returned lets the caller go on to the next entry.
    ADD_FAILURE() << "unknown class " << name << " of " << vk::to_string(format);
    return 0;
}

TEST(FormatCompatibility, ClassesMatchVulkanFormatClasses) {
    int checked = 0;
    for (const VideoCore::FormatClassEntry& entry : VideoCore::FormatClassTable()) {
        // Undefined entries must carry no class bits and are left out of the count, as Vulkan-Hpp
        // has no class to compare them with.
        if (entry.format == vk::Format::eUndefined) {
            EXPECT_EQ(entry.classes, 0u);
            continue;
        }
        EXPECT_EQ(entry.classes, ExpectedClasses(entry.format)) << vk::to_string(entry.format);
        ++checked;
    }
    // Pins the number of real entries, so a format dropped from the table is noticed even though
    // the loop only visits what is there.
    EXPECT_EQ(checked, 152);
}

TEST(FormatCompatibility, EveryFormatTheCacheCanCreateIsInTheTable) {
    std::vector<vk::Format> formats;
    for (const auto& row : Vulkan::LiverpoolToVK::SurfaceFormats()) {
        formats.push_back(static_cast<vk::Format>(row.vk_format));
    }
    for (const auto& row : Vulkan::LiverpoolToVK::DepthFormats()) {
        formats.push_back(static_cast<vk::Format>(row.vk_format));
    }
    // Substitutes the device may choose, the display formats and the depth promotions.
    for (const vk::Format extra :
         {vk::Format::eR8G8Unorm, vk::Format::eR8Unorm, vk::Format::eD24UnormS8Uint,
          vk::Format::eD32SfloatS8Uint, vk::Format::eR8G8B8A8Srgb,
          vk::Format::eA2B10G10R10UnormPack32, vk::Format::eD32Sfloat, vk::Format::eD16Unorm,
          vk::Format::eB8G8R8A8Unorm, vk::Format::eB8G8R8A8Srgb, vk::Format::eA8B8G8R8UnormPack32,
          vk::Format::eA8B8G8R8SrgbPack32, vk::Format::eS8Uint}) {
        formats.push_back(extra);
    }
    for (const vk::Format format : formats) {
        // Only the presence of an entry is tested here; the test above checks the bits.
        EXPECT_TRUE(VideoCore::FormatCompatibilityClasses(format).has_value())
            << vk::to_string(format);
    }
}

TEST(FormatCompatibility, ViewCompatibilityIsASubsetOfClasses) {
    using VideoCore::IsViewCompatible;
    using F = vk::Format;
    // The view's classes must all be among the image's. Bc1 has the 64-bit and BC1_RGBA bits and
    // R32G32 only the 64-bit one, so this direction works and the reverse on the next line does
    // not.
    EXPECT_TRUE(IsViewCompatible(F::eBc1RgbaUnormBlock, F::eR32G32Uint));
    EXPECT_FALSE(IsViewCompatible(F::eR32G32Uint, F::eBc1RgbaUnormBlock));
    EXPECT_TRUE(IsViewCompatible(F::eR8G8B8A8Unorm, F::eR32Uint));
    EXPECT_TRUE(IsViewCompatible(F::eR32Uint, F::eR8G8B8A8Unorm));
    EXPECT_FALSE(IsViewCompatible(F::eR8G8B8A8Unorm, F::eR16Unorm));
    // Equal texel size does not help a depth format: its class is separate from the colour class,
    // and from those of the other depth formats.
    EXPECT_FALSE(IsViewCompatible(F::eD32Sfloat, F::eR32Sfloat));
    EXPECT_FALSE(IsViewCompatible(F::eD24UnormS8Uint, F::eD32SfloatS8Uint));
    // A format outside the table is compatible only with itself (after one warning).
    EXPECT_TRUE(IsViewCompatible(F::eAstc4x4UnormBlock, F::eAstc4x4UnormBlock));
    EXPECT_FALSE(IsViewCompatible(F::eAstc4x4UnormBlock, F::eR32G32B32A32Uint));
    EXPECT_FALSE(IsViewCompatible(F::eR32G32B32A32Uint, F::eAstc4x4UnormBlock));
    // Colour formats used as depth map to the depth format of the same width, whether their data
    // is integer or float: both 32-bit ones give D32.
    EXPECT_EQ(VideoCore::PromoteFormatToDepth(F::eR32Uint), F::eD32Sfloat);
    EXPECT_EQ(VideoCore::PromoteFormatToDepth(F::eR32Sfloat), F::eD32Sfloat);
    EXPECT_EQ(VideoCore::PromoteFormatToDepth(F::eR16Unorm), F::eD16Unorm);
}

TEST(FormatCompatibilityDeathTest, DepthBindingOfAColourOnlyFormatStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // RGBA8 is 32 bits wide like R32Uint, but it has no depth counterpart, so matching width alone
    // is not enough for promotion.
    EXPECT_EXIT(VideoCore::PromoteFormatToDepth(vk::Format::eR8G8B8A8Unorm),
                testing::ExitedWithCode(23),
                "Unreachable code!\nUnexpected depth format R8G8B8A8Unorm");
}

} // namespace
