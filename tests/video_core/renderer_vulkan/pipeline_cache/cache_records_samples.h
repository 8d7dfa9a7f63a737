/*
 * Builds fixed in-memory inputs that the record tests encode, compare after decoding and damage
 * byte by byte. SampleSavedState contains a vertex divisor, so decoding it needs the limits from
 * DivisorLimits; a default SavedStateLimits refuses it. SampleStage joins a specialization to its
 * info through a pointer, and encoding the specialization also stores that info. The tests check
 * many of these values as literals at fixed offsets, so a changed value or an added list entry
 * here has to be matched there.
 */
#pragma once

// Valid cache records' contents for the record tests: a saved state, a key, a permutation with
// every field set, and a minimal SPIR-V module. Test tree only.

#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records.h"

namespace RecordsTest {

using namespace Vulkan;

/// A minimal valid vertex shader for the generated-stage word lists.
inline std::vector<u32> TinyVertexSpirv() {
    // OpCapability Shader; OpMemoryModel Logical GLSL450; OpEntryPoint Vertex %main "main";
    // %void, %fn, %main = function { label; return }.
    return {0x07230203, 0x00010000, 0, 6,          0, 0x00020011, 1, 0x0003000E, 0,         1,
            0x0005000F, 0,          4, 0x6E69616D, 0, 0x00020013, 2, 0x00030021, 3,         2,
            0x00050036, 2,          4, 0,          3, 0x000200F8, 5, 0x000100FD, 0x00010038};
}

// Binding 1 is per-instance because a divisor is refused on a per-vertex binding, and each
// attribute names a binding that exists. Both pointers in the multisample state stay null, since
// the decoder refuses a record with a nonzero one.
inline GraphicsPipelineSavedState SampleSavedState() {
    GraphicsPipelineSavedState saved;
    saved.vertex_attributes.push_back({0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0});
    saved.vertex_attributes.push_back({1, 1, VK_FORMAT_R8G8B8A8_UNORM, 4});
    saved.vertex_bindings.push_back({0, 16, VK_VERTEX_INPUT_RATE_VERTEX});
    saved.vertex_bindings.push_back({1, 4, VK_VERTEX_INPUT_RATE_INSTANCE});
    saved.divisors.push_back({1, 3});
    saved.multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    saved.multisample.rasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
    saved.multisample.sampleShadingEnable = VK_TRUE;
    return saved;
}

inline SavedStateLimits DivisorLimits() {
    SavedStateLimits limits;
    limits.divisors = true;
    limits.max_divisor = 16;
    return limits;
}

inline GraphicsPipelineKey SampleKey() {
    GraphicsPipelineKey key{};
    auto* bytes = reinterpret_cast<u8*>(&key);
    for (std::size_t i = 0; i < sizeof(key); ++i) {
        // The cast wraps at 256, so byte 37 is 37 * 7 + 1 = 260, stored as 4. Padding is filled
        // too, which lets tests compare whole keys with memcmp.
        bytes[i] = static_cast<u8>(i * 7 + 1);
    }
    return key;
}

/// A permutation with every field set to something other than its default.
struct SampleStage {
    Shader::Info info{};
    Shader::StageSpecialization specialization;

    SampleStage(bool fetch) {
        info.stage = Shader::HwStage::Vertex;
        info.logical_stage = Shader::SwStage::Vertex;
        info.program_hash = 0xFEEDF00D12345678ull;
        // The first 16 entries are the user data and the last two come after it; flatbuf_size_dw
        // must agree with the 18 entries.
        info.flatbuf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
        info.flatbuf_size_dw = 18;
        info.tess_constants_offset = 3;
        Shader::BufferResource buffer{};
        buffer.sharp.locations = {1, 2, 3, 4};
        buffer.is_written = 1;
        info.buffers.push_back(buffer);
        info.buffers.push_back(buffer);
        Shader::ImageResource image{};
        image.mip_kind = 2;
        info.images.push_back(image);
        info.samplers.push_back({});
        info.fmask_locations.push_back(9);
        info.mrt_mask = 5;
        info.ud_mask = 0x8001;
        info.attribute_loads[100] = 3;
        info.gs_output_attribute_map[64] = {Shader::IR::Attribute{}, 2};
        info.uses_fp64 = true;
        info.uses_dma = true;
        info.readconst_modes = 6;

        // Points into this same object, so a copied SampleStage would still refer to the
        // original's info.
        specialization.info = &info;
        specialization.bindings = {4, 5, 6};
        specialization.runtime_info.hw_stage = Shader::HwStage::Vertex;
        specialization.runtime_info.logical_stage = 3;
        specialization.runtime_info.num_user_data = 12;
        specialization.runtime_info.step_rate_1 = 9;
        specialization.runtime_info.clip_space_conversion = true;
        // Sets flags 0 and 63 in the first word and flag 66 in the second, as 64 + 2 = 66.
        specialization.bound = {0x8000000000000001ull, 0x4};
        if (fetch) {
            Shader::FetchShaderLayout layout;
            layout.size = 48;
            layout.vertex_offset_sgpr = 6;
            layout.attributes.push_back({0, 4, 3, 2, 0, 0, 0, 0, 0});
            layout.attributes.push_back({1, 8, 4, 104, 4, 1, 12, 13, 4});
            specialization.fetch_layout = layout;
        }
        specialization.vertex_attributes.push_back({2, 1, {4, 5, 6, 7}, {}});
        specialization.buffers.push_back({16, 0x45, {4, 5, 6, 7}, 2, {}});
        specialization.images.push_back({1, 1, 0, 1, 0, {4, 5, 6, 7}, 3, 11});
        specialization.image_sizes.push_back({640, 480});
        specialization.samplers = {1, 2};
    }
};

} // namespace RecordsTest
