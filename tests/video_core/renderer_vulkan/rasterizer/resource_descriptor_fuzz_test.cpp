// Random resource descriptors through the device-free steps of binding them (meant for the
// sanitizer tree): V#, T# and S# fields, the descriptor reads from a stage's bound data with
// locations anywhere (also past its end), T# normalisation, validation and hashing, S# patches and
// keys, the whole-stage memo's keys and entries, and image descriptions with the description
// cache's records. Fixed seeds and case counts; a failing case prints its seed and index.
//
// Descriptions are built only from T#s that the texture cache can describe: tile modes of its
// table other than the linear-general one, at most 8 samples, sizes whose bytes fit its 32-bit
// layout fields, depth sampling only of formats that have a depth format, and no alternate tile
// mode for the 4-bit block formats (35 and 38), whose thin micro tiles of under 64 bytes have no
// macro-tile mode. Outside that the texture cache stops the process by design.

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "support/fuzz_cases.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/renderer_vulkan/rasterizer/texture_binding.h"
#include "video_core/texture_cache/image_info.h"

namespace ResourceDescriptorFuzzTest {

using TestSupport::FuzzCase;
using TestSupport::FuzzRng;

template <std::size_t N>
std::array<u32, N> RandomWords(FuzzRng& rng) {
    std::array<u32, N> words{};
    for (u32& word : words) {
        word = static_cast<u32>(rng());
    }
    return words;
}

/// A descriptor recipe: each dword a constant, or read at a location that may be unflattened,
/// inside the bound data or past its end.
template <std::size_t N>
Shader::SharpLocation<N> RandomLocation(FuzzRng& rng, u32 bound_size) {
    Shader::SharpLocation<N> sharp{};
    sharp.constants = RandomWords<N>(rng);
    sharp.location_mask = static_cast<u8>(rng());
    for (u16& location : sharp.locations) {
        switch (rng() % 8) {
        case 0:
            location = Shader::UNFLATTENED_LOCATION;
            break;
        case 1:
            location = static_cast<u16>(rng() % 0xFFFF);
            break;
        default:
            location = static_cast<u16>(rng() % (bound_size + 2));
            break;
        }
    }
    return sharp;
}

// V#, T# and S# fields stay inside their widths; the reads of a stage's bound data stay inside it
// and give what the binding steps expect: a buffer type of 0 or the invalid V#, an image type.
TEST(ResourceDescriptorFuzz, DescriptorFieldsAndReadsStayInRange) {
    TestSupport::RunFuzzCases(20261215, 20000, [](FuzzCase& c) {
        const auto v = RandomWords<4>(c.rng);
        const auto t = RandomWords<8>(c.rng);
        const auto s = RandomWords<4>(c.rng);
        c.KeepText(fmt::format("V# {:08x}\nT# {:08x}\nS# {:08x}", fmt::join(v, " "),
                               fmt::join(t, " "), fmt::join(s, " ")));

        const AmdGpu::BufferDescriptor buffer{v};
        EXPECT_LT(buffer.Base(), u64{1} << 40);
        EXPECT_LT(buffer.Stride(), 1u << 14);
        EXPECT_LT(buffer.NumberFormat(), 8u);
        EXPECT_LT(buffer.DataFormat(), 16u);
        const u64 records = v[2];
        const u64 stride = (v[1] >> 16) & 0x3FFF;
        EXPECT_EQ(buffer.Size(), stride != 0 ? records * stride : records);

        const AmdGpu::ImageDescriptor image{t};
        EXPECT_LT(image.Base(), u64{1} << 38);
        for (const u32 extent : {image.Width(), image.Height(), image.Pitch()}) {
            EXPECT_GE(extent, 1u);
            EXPECT_LE(extent, 16384u);
        }
        EXPECT_LT(image.BaseLevel(), 16u);
        EXPECT_LT(image.LastLevel(), 16u);
        EXPECT_LT(image.TileModeIndex(), 32u);
        EXPECT_LT(image.DepthField(), 8192u);
        EXPECT_LT(image.BaseArray(), 8192u);
        EXPECT_LT(image.LastArray(), 8192u);
        for (u32 component = 0; component < 4; ++component) {
            EXPECT_LT(image.DstSelect(component), 8u);
        }
        const u32 views = Shader::MipViewCount(t);
        EXPECT_GE(views, 1u);
        EXPECT_LE(views, 16u);

        const AmdGpu::SamplerDescriptor sampler{s};
        EXPECT_GE(sampler.LodBias(), -8192);
        EXPECT_LE(sampler.LodBias(), 8191);
        EXPECT_EQ(static_cast<u32>(sampler.LodBias()) & 0x3FFF, s[2] & 0x3FFF);

        // Reads of the bound data, which lives on the heap so that a read past it is reported.
        Shader::Info info{};
        info.flatbuf.resize(c.rng() % 48);
        for (u32& word : info.flatbuf) {
            word = static_cast<u32>(c.rng());
        }
        const u32 bound_size = static_cast<u32>(info.flatbuf.size());
        Shader::BufferResource buffer_resource{};
        buffer_resource.sharp = RandomLocation<4>(c.rng, bound_size);
        buffer_resource.pattern =
            c.rng() % 2 == 0 ? Shader::SharpPattern::None : Shader::SharpPattern::Dword1OrImmediate;
        buffer_resource.pattern_immediate = static_cast<u32>(c.rng());
        const std::array<u32, 4> read_v = Shader::ReadBufferSharp(info, buffer_resource);
        const bool invalid_v = read_v == std::array<u32, 4>{1, 0, 0, 0};
        EXPECT_TRUE(invalid_v || read_v[3] < 0x40000000u) << fmt::format("{:08x}", read_v[3]);

        Shader::ImageResource image_resource{};
        image_resource.sharp = RandomLocation<8>(c.rng, bound_size);
        image_resource.is_depth = c.rng() % 4 == 0 ? 1 : 0;
        image_resource.is_array = static_cast<u8>(c.rng() % 2);
        image_resource.is_written = static_cast<u8>(c.rng() % 2);
        image_resource.is_r128 = c.rng() % 4 == 0 ? 1 : 0;
        image_resource.pattern =
            c.rng() % 4 == 0 ? Shader::SharpPattern::CubeAsArray : Shader::SharpPattern::None;
        const std::array<u32, 8> read_t = Shader::ReadImageSharp(info, image_resource);
        const AmdGpu::ImageDescriptor read_image{read_t};
        EXPECT_GE(read_image.Type(), 8u);
        if (image_resource.is_depth != 0 && Vulkan::IsBindableTextureSharp(read_image)) {
            EXPECT_TRUE(read_image.DataFormat() == 2 || read_image.DataFormat() == 4);
        }
        EXPECT_LT(Vulkan::ImageKeyFlags(image_resource, read_t, false), 16u);

        Shader::SamplerResource sampler_resource{};
        sampler_resource.sharp = RandomLocation<4>(c.rng, bound_size);
        static_cast<void>(Shader::ReadSharpLocation(info, sampler_resource.sharp));
    });
}

// Normalisation leaves none of the formats it replaces (each row of its table reads the formats as
// given, so ubnorm with 32-bit channels ends as unorm, not as uint); a bindable
// T# has an address inside the guest space and a data format with a size, so describing it cannot
// stop on its format.
TEST(ResourceDescriptorFuzz, NormalisationValidationAndHashes) {
    TestSupport::RunFuzzCases(20261216, 20000, [](FuzzCase& c) {
        std::array<u32, 8> t = RandomWords<8>(c.rng);
        if (c.rng() % 2 == 0) {
            t[1] &= ~(0xFFu << 24) | (0x3u << 24); // small number formats more often
        }
        c.KeepText(fmt::format("T# {:08x}", fmt::join(t, " ")));
        const AmdGpu::ImageDescriptor sharp{t};
        const Vulkan::TextureFormats once = Vulkan::NormalizedTextureFormats(sharp);
        EXPECT_LT(once.data_format, 64u);
        EXPECT_LT(once.number_format, 16u);
        for (const u32 replaced : {7u, 8u, 18u}) {
            EXPECT_NE(once.data_format, replaced);
        }
        for (const u32 replaced : {2u, 3u, 6u, 10u}) {
            EXPECT_NE(once.number_format, replaced);
        }
        if (Vulkan::IsBindableTextureSharp(sharp)) {
            const u64 address = sharp.Base() << 8;
            EXPECT_NE(address, 0u);
            EXPECT_LT(address, u64{1} << 40);
            EXPECT_GE(sharp.DataFormat(), 1u);
            EXPECT_LE(sharp.DataFormat(), 41u);
            const u32 bits = VideoCore::NumBitsPerBlock(sharp.DataFormat());
            EXPECT_NE(bits, 0u);
            EXPECT_NE(bits, 0xFFFFFFFFu);
            EXPECT_TRUE(once.number_format != 8 && once.number_format < 14);
        }

        const u32 flags = static_cast<u32>(c.rng() % 8);
        EXPECT_EQ(Vulkan::TextureSharpHash(t, flags), Vulkan::TextureSharpHash(t, flags));
        EXPECT_NE(Vulkan::TextureSharpHash(t, flags), Vulkan::TextureSharpHash(t, flags ^ 1));

        const std::array<u32, 4> s = RandomWords<4>(c.rng);
        EXPECT_NE(Vulkan::SamplerKey(s, false), Vulkan::SamplerKey(s, true));
        const u32 image_dword3 = static_cast<u32>(c.rng());
        for (u32 kind = 0; kind <= 7; ++kind) {
            const auto pattern = static_cast<Shader::SharpPattern>(kind);
            const std::array<u32, 4> patched = Vulkan::PatchSamplerSharp(s, pattern, image_dword3);
            EXPECT_TRUE(std::equal(s.begin() + 1, s.end(), patched.begin() + 1)) << kind;
            u32 want = s[0];
            if (kind == 4 && ((image_dword3 >> 12) & 0xFF) == 0) {
                want &= ~(7u << 9);
            } else if (kind == 5) {
                want &= ~0x1FFu;
            } else if (kind == 6) {
                want = (want & ~0x1FFu) | 0x12u;
            } else if (kind == 7) {
                want &= ~((7u << 9) | (7u << 16));
            }
            EXPECT_EQ(patched[0], want) << kind;
        }

        // Memo keys are odd and name an entry of the table.
        static Vulkan::TextureBindingMemo memo;
        std::vector<u64> image_keys(1 + c.rng() % 16);
        for (u64& key : image_keys) {
            key = c.rng();
        }
        static const Shader::Info info{};
        const u64 key = Vulkan::TextureBindingMemo::Key(image_keys, info);
        EXPECT_EQ(key & 1, 1u);
        Vulkan::TextureBindingMemoEntry& entry = memo.EntryFor(key);
        entry.key = key;
        EXPECT_EQ(&memo.EntryFor(key), &entry);
    });
}

/// A random T# inside what the texture cache describes (see the file's comment).
std::array<u32, 8> DescribableSharp(FuzzRng& rng) {
    std::array<u32, 8> t = RandomWords<8>(rng);
    constexpr std::array<u32, 26> tile_modes{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                             13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
    const u32 tile = rng() % 3 == 0 ? 8u : tile_modes[rng() % tile_modes.size()];
    const u32 type = 8 + static_cast<u32>(rng() % 8);
    const u32 base_level = static_cast<u32>(rng() % 16);
    u32 last_level = static_cast<u32>(rng() % 16);
    if (type >= 14) {
        last_level &= 3; // at most 8 samples
    }
    const u32 data_format = rng() % 8 == 0 ? static_cast<u32>(rng() % 64) : 1 + rng() % 41;
    // Addresses below 2^40 (bits 32-37 of the 256-byte unit clear) but for one in eight.
    const u32 high_address = rng() % 8 == 0 ? t[1] & 0x3F : 0u;
    t[1] = (t[1] & ~((0x3Fu << 20) | 0x3Fu)) | (data_format << 20) | high_address;
    t[2] = (static_cast<u32>(rng()) & 0x1FF) | ((static_cast<u32>(rng()) & 0x1FF) << 14);
    t[3] = (t[3] & 0xFFF) | (base_level << 12) | (last_level << 16) | (tile << 20) |
           (static_cast<u32>(rng() % 2) << 25) | (type << 28);
    t[4] = (static_cast<u32>(rng()) & 0xF) | ((static_cast<u32>(rng()) & 0x1FF) << 13);
    if (data_format == 35 || data_format == 38) {
        t[6] &= ~(1u << 24); // 4-bit texels have no alternate bank count in thin macro tiles
    }
    return t;
}

// Every image description of a bindable T# keeps its view inside the image: levels, layers,
// types Vulkan has, at most 8 samples, every level's bytes inside the image's guest size. The
// description cache returns the record of the asked T# and flags and never replaces a record an
// earlier image of the same binding call holds, also when every image of a call falls in one set.
TEST(ResourceDescriptorFuzz, DescriptionsStayInsideTheirImages) {
    Vulkan::ImageDescriptionCache cache;
    u64 bind_counter = 0;
    u32 described = 0;
    const TestSupport::FuzzRun run = TestSupport::RunFuzzCases(20261217, 1500, [&](FuzzCase& c) {
        bind_counter += 1;
        cache.BeginCall();
        const u32 images = 1 + static_cast<u32>(c.rng() % 64);
        const bool one_set = c.rng() % 4 == 0;
        struct Held {
            Vulkan::ImageDescriptionRecord* record;
            std::array<u32, 8> key;
            u32 flags;
        };
        std::vector<Held> held;
        std::string kept;
        for (u32 i = 0; i < images; ++i) {
            Shader::ImageResource resource{};
            resource.sharp.constants = DescribableSharp(c.rng);
            resource.is_depth = c.rng() % 6 == 0 ? 1 : 0;
            if (resource.is_depth != 0) {
                // Formats with a depth format: 16-bit unorm, 32-bit unorm (uint) or float; one in
                // eight a format that is neither 16 nor 32 bits, which reads as the null depth T#.
                const u32 pick = static_cast<u32>(c.rng() % 8);
                const u32 df = pick == 0 ? 10u : pick % 2 == 0 ? 2u : 4u;
                const u32 nf = df == 4 && pick >= 4 ? 7u : 0u;
                u32& dword1 = resource.sharp.constants[1];
                dword1 = (dword1 & ~(0x3FFu << 20)) | (df << 20) | (nf << 26);
            }
            resource.is_array = static_cast<u8>(c.rng() % 2);
            resource.is_written = static_cast<u8>(c.rng() % 2);
            resource.pattern =
                c.rng() % 6 == 0 ? Shader::SharpPattern::CubeAsArray : Shader::SharpPattern::None;
            const std::array<u32, 8> t = Shader::ReadImageSharp(Shader::Info{}, resource);
            kept += fmt::format("{:08x} flags {}\n", fmt::join(t, " "),
                                Vulkan::ImageKeyFlags(resource, t, false));
            c.KeepText(kept);
            const AmdGpu::ImageDescriptor sharp{t};
            if (!Vulkan::IsBindableTextureSharp(sharp)) {
                continue;
            }
            const u32 flags = Vulkan::ImageKeyFlags(resource, t, false);
            const Vulkan::ImageDescription d = Vulkan::DescribeTexture(sharp, flags);
            described += 1;
            const VideoCore::ImageInfo& info = d.info;
            const VideoCore::ImageViewInfo& view = d.view;
            const std::string where = fmt::format("image {}", i);
            EXPECT_GE(info.levels, 1u) << where;
            EXPECT_LE(info.levels, VideoCore::MaxMipLevels) << where;
            EXPECT_GE(info.layers, 1u) << where;
            EXPECT_TRUE(info.num_samples == 1 || info.num_samples == 2 || info.num_samples == 4 ||
                        info.num_samples == 8)
                << where << " samples " << info.num_samples;
            EXPECT_TRUE(info.type >= 8 && info.type <= 10) << where << " type " << info.type;
            EXPECT_TRUE(info.depth == 1 || info.type == 10) << where;
            EXPECT_TRUE(view.type >= 8 && view.type <= 15 && view.type != 11)
                << where << " view type " << view.type;
            EXPECT_GE(view.level_count, 1u) << where;
            EXPECT_LE(view.base_level + view.level_count, info.levels) << where;
            EXPECT_GE(view.layer_count, 1u) << where;
            EXPECT_LE(view.base_layer + view.layer_count, info.layers) << where;
            for (u32 level = 0; level < info.levels; ++level) {
                const VideoCore::MipInfo& mip = info.mips[level];
                EXPECT_LE(u64{mip.offset} + mip.size, info.guest_size)
                    << where << " level " << level;
            }

            const u64 hash = one_set ? Vulkan::TextureSharpHash(t, flags) & ~u64{0x7FF}
                                     : Vulkan::TextureSharpHash(t, flags);
            Vulkan::ImageDescriptionRecord* record = cache.Lookup(t, flags, hash, bind_counter);
            ASSERT_NE(record, nullptr) << where;
            EXPECT_EQ(record->key, t) << where;
            EXPECT_EQ(record->key_flags, flags) << where;
            EXPECT_EQ(record->built.view, view) << where;
            EXPECT_EQ(record->built.info.guest_size, info.guest_size) << where;
            // The binding step stamps the records it uses for the call.
            record->bind_stamp = bind_counter;
            held.push_back({record, t, flags});
        }
        for (const Held& h : held) {
            EXPECT_EQ(h.record->key, h.key);
            EXPECT_EQ(h.record->key_flags, h.flags);
        }
    });
    if (run.Complete()) {
        EXPECT_GT(described, 15000u); // the run reaches the descriptions, not only the rejections
    }
}

} // namespace ResourceDescriptorFuzzTest
