// Stage specializations: what the buffer, image, image-size and sampler entries record from the
// descriptors in the flat buffer, and the equality that decides whether two uses share a module.

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline_cache/stage_specialization.h"

namespace {

using Shader::StageSpecialization;
using Bindings = Shader::Backend::Bindings;

/// A V# at flat-buffer dwords [at, at + 4).
void PutBuffer(std::vector<u32>& flat, u32 at, u32 stride, u32 data_format, u32 number_format,
               u32 selects = 04 | 05 << 3 | 06 << 6 | 07 << 9, u32 records = 16) {
    flat[at + 0] = 0x1000;
    flat[at + 1] = stride << 16;
    flat[at + 2] = records;
    flat[at + 3] = selects | number_format << 12 | data_format << 15;
}

/// A T# at flat-buffer dwords [at, at + 8).
void PutImage(std::vector<u32>& flat, u32 at, u32 type, u32 data_format, u32 number_format) {
    flat[at + 0] = 0x100;
    flat[at + 1] = data_format << 20 | number_format << 26;
    flat[at + 2] = 63 | 31u << 14;
    flat[at + 3] = 04 | 05 << 3 | 06 << 6 | 07 << 9 | type << 28;
    for (u32 i = 4; i < 8; ++i) {
        flat[at + i] = 0;
    }
}

template <std::size_t N>
Shader::SharpLocation<N> Located(u16 first) {
    Shader::SharpLocation<N> sharp{};
    for (std::size_t i = 0; i < N; ++i) {
        sharp.locations[i] = static_cast<u16>(first + i);
    }
    sharp.location_mask = static_cast<u8>((1u << N) - 1);
    return sharp;
}

/// A pixel-stage Info reading one formatted buffer at dword 16, one image at 20 and one sampler
/// at 28 of a 40-dword flat buffer, which starts with valid descriptors for each.
struct Stage {
    Stage() {
        info.stage = Shader::HwStage::Fragment;
        info.logical_stage = Shader::SwStage::Fragment;
        info.flatbuf.assign(40, 0);
        Shader::BufferResource buffer{};
        buffer.sharp = Located<4>(16);
        buffer.is_formatted = 1;
        info.buffers.push_back(buffer);
        Shader::ImageResource image{};
        image.sharp = Located<8>(20);
        info.images.push_back(image);
        Shader::SamplerResource sampler{};
        sampler.sharp = Located<4>(28);
        info.samplers.push_back(sampler);
        PutBuffer(info.flatbuf, 16, 16, 10, 0);
        PutImage(info.flatbuf, 20, 9, 10, 0);
        info.flatbuf[28] = 1u << 15;
        runtime.logical_stage = 0;
        runtime.hw_stage = Shader::HwStage::Fragment;
    }
    StageSpecialization Specialize() const { return {info, bindings, runtime}; }

    Shader::Info info;
    Bindings bindings{};
    Shader::RuntimeInfo runtime;
};

TEST(StageSpecializationTest, BufferFormatsAreRecordedWithTheirRemappedSwizzle) {
    Stage stage;
    // 11_11_10 is recorded as 10_11_11 with x and z exchanged.
    PutBuffer(stage.info.flatbuf, 16, 12, 7, 7);
    StageSpecialization specialization = stage.Specialize();
    ASSERT_TRUE(specialization.IsBound(0));
    EXPECT_EQ(specialization.buffers[0].stride_flags, 12 | 1u << 14);
    EXPECT_EQ(specialization.buffers[0].format_bits & 0x3F, 6);
    EXPECT_EQ((specialization.buffers[0].format_bits >> 6) & 0xF, 7);
    EXPECT_EQ(specialization.buffers[0].swizzle, (std::array<u8, 4>{6, 5, 4, 7}));
    // 10_10_10_2 is recorded as 2_10_10_10 with the selects reversed.
    PutBuffer(stage.info.flatbuf, 16, 12, 8, 0);
    specialization = stage.Specialize();
    EXPECT_EQ(specialization.buffers[0].format_bits & 0x3F, 9);
    EXPECT_EQ(specialization.buffers[0].swizzle, (std::array<u8, 4>{7, 6, 5, 4}));
    // Swizzle enable adds the index stride and element size.
    stage.info.flatbuf[17] |= 1u << 31;
    stage.info.flatbuf[19] |= 3u << 21 | 2u << 19;
    specialization = stage.Specialize();
    EXPECT_EQ(specialization.buffers[0].stride_flags, 12 | 1u << 14 | 1u << 15);
    EXPECT_EQ(specialization.buffers[0].format_bits >> 10, 3u | 2u << 2);
}

TEST(StageSpecializationTest, WhatCountsAsUnbound) {
    struct Case {
        std::string name;
        std::function<void(Stage&)> change;
        bool buffer_bound;
        bool image_bound;
    };
    const std::vector<Case> cases = {
        {"valid descriptors", [](Stage&) {}, true, true},
        {"no records", [](Stage& s) { s.info.flatbuf[18] = 0; }, false, true},
        {"V# type bits set", [](Stage& s) { s.info.flatbuf[19] |= 1u << 30; }, false, true},
        {"unflattened V# dword",
         [](Stage& s) { s.info.buffers[0].sharp.locations[2] = Shader::UNFLATTENED_LOCATION; },
         false, true},
        {"V# past the flat buffer's end",
         [](Stage& s) { s.info.buffers[0].sharp = Located<4>(38); }, false, true},
        {"T# past the flat buffer's end", [](Stage& s) { s.info.images[0].sharp = Located<8>(36); },
         true, false},
        {"T# of a buffer type", [](Stage& s) { s.info.flatbuf[23] &= 0x0FFFFFFF; }, true, false},
        {"T# base 0", [](Stage& s) { s.info.flatbuf[20] = 0; }, true, false},
        {"depth T# of format 10", [](Stage& s) { s.info.images[0].is_depth = 1; }, true, false},
        {"depth T# of format 4",
         [](Stage& s) {
             s.info.images[0].is_depth = 1;
             PutImage(s.info.flatbuf, 20, 9, 4, 7);
         },
         true, true},
    };
    for (const Case& c : cases) {
        Stage stage;
        c.change(stage);
        const StageSpecialization specialization = stage.Specialize();
        EXPECT_EQ(specialization.IsBound(0), c.buffer_bound) << c.name;
        EXPECT_EQ(specialization.IsBound(1), c.image_bound) << c.name;
        ASSERT_EQ(specialization.images.size(), 1u);
        if (!c.image_bound) {
            EXPECT_EQ(specialization.images[0].type, 9u) << c.name;
        }
    }
}

TEST(StageSpecializationTest, ImageEntries) {
    Stage stage;
    stage.info.images[0].is_array = 0;
    PutImage(stage.info.flatbuf, 20, 11, 10, 9); // cube, sRGB
    StageSpecialization specialization = stage.Specialize();
    // A cube is a 2D array, and not arrayed a 2D image.
    EXPECT_EQ(specialization.images[0].type, 9u);
    EXPECT_EQ(specialization.images[0].is_cube, 1);
    EXPECT_EQ(specialization.images[0].is_srgb, 1);
    EXPECT_EQ(specialization.images[0].mip_count, 1u);
    PutImage(stage.info.flatbuf, 20, 13, 4, 4); // 2D array read as 2D, integer
    stage.info.images[0].is_written = 1;
    stage.info.images[0].mip_kind = 1;
    stage.info.flatbuf[23] |= 2u << 12 | 5u << 16; // levels 2 to 5
    specialization = stage.Specialize();
    EXPECT_EQ(specialization.images[0].type, 9u);
    EXPECT_EQ(specialization.images[0].is_integer, 1);
    EXPECT_EQ(specialization.images[0].is_storage, 1);
    EXPECT_EQ(specialization.images[0].is_srgb, 0);
    // One-component format 32: w reads x after the remap.
    EXPECT_EQ(specialization.images[0].swizzle, (std::array<u8, 4>{4, 5, 6, 4}));
    EXPECT_EQ(specialization.images[0].mip_count, 4u);
    stage.info.images[0].is_array = 1;
    EXPECT_EQ(stage.Specialize().images[0].type, 13u);

    // Image sizes: width and height fields of a T# with a base address; past the end unbound.
    stage.info.fmask_locations.push_back(20);
    stage.info.fmask_locations.push_back(36);
    specialization = stage.Specialize();
    ASSERT_EQ(specialization.image_sizes.size(), 2u);
    EXPECT_TRUE(specialization.IsBound(2));
    EXPECT_FALSE(specialization.IsBound(3));
    EXPECT_EQ(specialization.image_sizes[0].width, 63u);
    EXPECT_EQ(specialization.image_sizes[0].height, 31u);
    EXPECT_EQ(specialization.samplers[0], 1);
}

TEST(StageSpecializationTest, WhenTwoUsesShareAModule) {
    struct Case {
        std::string name;
        std::function<void(Stage&)> change; ///< the second use's difference
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same state", [](Stage&) {}, true},
        {"buffer contents elsewhere", [](Stage& s) { s.info.flatbuf[16] = 0x9000; }, true},
        {"other stride", [](Stage& s) { s.info.flatbuf[17] = 20u << 16; }, false},
        {"other data format", [](Stage& s) { PutBuffer(s.info.flatbuf, 16, 16, 12, 0); }, false},
        {"buffer unbound in the new use", [](Stage& s) { s.info.flatbuf[18] = 0; }, true},
        {"other image type", [](Stage& s) { PutImage(s.info.flatbuf, 20, 10, 10, 0); }, false},
        {"image unbound in the new use", [](Stage& s) { s.info.flatbuf[20] = 0; }, true},
        {"other sampler flags", [](Stage& s) { s.info.flatbuf[28] = 1u << 20; }, false},
        {"other binding base", [](Stage& s) { s.bindings.descriptor_binding = 3; }, false},
        // A module is baked at its binding base even when nothing it declares is bound now.
        {"nothing bound, other binding base",
         [](Stage& s) {
             s.info.flatbuf[18] = 0;
             s.info.flatbuf[20] = 0;
             s.bindings.buffer_index = 2;
         },
         false},
        {"other pixel input count", [](Stage& s) { s.runtime.num_fs_inputs = 2; }, false},
        {"other colour export format", [](Stage& s) { s.runtime.color_buffers[1].raw = 1u << 13; },
         false},
        {"colour record byte 7 differs",
         [](Stage& s) { s.runtime.color_buffers[1].raw = u64{0xFF} << 56; }, true},
        {"other vgpr count", [](Stage& s) { s.runtime.allocated_vgpr_count = 8; }, false},
    };
    for (const Case& c : cases) {
        Stage first;
        Stage second;
        c.change(second);
        const StageSpecialization stored = first.Specialize();
        EXPECT_EQ(Shader::SpecializationsMatch(stored, second.Specialize(), true), c.equal)
            << c.name;
    }
}

TEST(StageSpecializationTest, EqualityEdgesOutsideTheResourceLists) {
    // Nothing declared: the binding base does not matter.
    Shader::Info bare;
    bare.stage = Shader::HwStage::Vertex;
    bare.logical_stage = Shader::SwStage::Geometry;
    Shader::RuntimeInfo runtime;
    runtime.logical_stage = 4;
    runtime.hw_stage = Shader::HwStage::Vertex;
    const StageSpecialization stored{bare, Bindings{}, runtime};
    EXPECT_TRUE(Shader::SpecializationsMatch(stored, {bare, Bindings{1, 2, 3}, runtime}, true));
    // User data read is a declaration too.
    bare.ud_mask = 1;
    EXPECT_FALSE(Shader::SpecializationsMatch(stored, {bare, Bindings{1, 2, 3}, runtime}, true));
    bare.ud_mask = 0;

    // Geometry stages with 2 and 1 invocations need two modules.
    runtime.hw_stage = Shader::HwStage::Geometry;
    runtime.geometry.gs_invocations = 1;
    const StageSpecialization one{bare, Bindings{}, runtime};
    runtime.geometry.gs_invocations = 2;
    EXPECT_FALSE(Shader::SpecializationsMatch(one, {bare, Bindings{}, runtime}, true));

    // A hole in a loaded list equals nothing.
    EXPECT_FALSE(Shader::SpecializationsMatch(StageSpecialization{}, one, true));

    // Resource lists of different lengths never match.
    Stage with_buffer;
    Stage more;
    more.info.buffers.push_back(more.info.buffers[0]);
    EXPECT_FALSE(Shader::SpecializationsMatch(with_buffer.Specialize(), more.Specialize(), true));

    // Vertex attributes count only when asked for.
    StageSpecialization a = with_buffer.Specialize();
    StageSpecialization b = with_buffer.Specialize();
    a.vertex_attributes.push_back({0, 2, {4, 5, 6, 7}, {}});
    b.vertex_attributes.push_back({0, 0, {4, 5, 6, 7}, {}});
    EXPECT_FALSE(Shader::SpecializationsMatch(a, b, true));
    EXPECT_TRUE(Shader::SpecializationsMatch(a, b, false));
}

} // namespace
