#pragma once

// Vulkan::PreparedDraw: what a draw-preparation worker computed ahead of the command processor
// for one direct draw: the state hash it was computed from, the graphics pipeline key and its
// hash, the shader stages with their user data and resolved descriptors, and optionally the
// vertex input. Every pointer points into arena blocks owned by the draw's submission, valid
// while the submission is held.
//
// Threads: written by the one worker that claimed the draw's chunk, read by the command-processor
// thread. `status` is stored last (release) and loaded first (acquire): a reader that sees
// Prepared sees every other field complete.

#include <array>
#include <atomic>

#include <vulkan/vulkan_core.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_key.h"

namespace Vulkan {

/// Slot states. A slot moves from Pending to Prepared or Unavailable once.
enum class PreparedStatus : u32 {
    Pending = 0,     ///< not prepared yet, or skipped because the GPU thread had passed it
    Prepared = 1,    ///< complete
    Unavailable = 2, ///< the worker could not prepare it; the consumer does the work itself
};

/// One shader stage of a prepared draw.
struct PreparedStage {
    u64 program_key;  ///< the pipeline cache's program object of the stage
    u64 program_hash; ///< the program's hash
    u32 hw_stage;     ///< Shader::HwStage
    u32 pad0;
    u64 flat_buffer_base; ///< base address of the stage's flat buffer, as the key found it
    const u32* user_data; ///< the user-data dwords the program reads
    u32 user_data_count;
    u32 variant_index;
    const std::array<u32, 8>* images; ///< one T# per image binding, in the Info's order
    /// One key per image: what the rasterizer looks image views up by. Computed from the T#, the
    /// binding's depth flag and the two attribute bytes after it in Shader::ImageResource
    /// (is_atomic as a, is_array as b); the rasterizer must compute its keys the same way.
    const u64* image_keys;
    const std::array<u32, 4>* samplers; ///< one S# per sampler binding
    const std::array<u32, 4>* buffers;  ///< one V# per buffer binding
    u32 image_count;
    u32 sampler_count;
    u32 buffer_count;
    u32 pad1;
};
static_assert(sizeof(PreparedStage) == 96);

/// A merged guest range of vertex buffers, [start, end).
struct VertexRange {
    u64 start;
    u64 end;
};

/// The vertex input of a prepared draw (only with bit 51 of the disabled-optimisations mask).
struct PreparedVertexInput {
    const VkVertexInputAttributeDescription2EXT* attributes;
    const VkVertexInputBindingDescription2EXT* bindings;
    const std::array<u32, 4>* buffers; ///< one V# per attribute
    const u8* range_indices;           ///< per V#: the merged range holding its base
    const VertexRange* ranges;         ///< merged ranges, ascending
    u32 attribute_count;               ///< also the count of bindings and V#s
    u32 range_count;
    u8 valid; ///< 0: the consumer computes the vertex input itself
};
static_assert(sizeof(VkVertexInputAttributeDescription2EXT) == 32);
static_assert(sizeof(VkVertexInputBindingDescription2EXT) == 32);

struct PreparedDraw {
    static constexpr u32 MaxStages = 6;

    std::atomic<PreparedStatus> status{PreparedStatus::Pending};
    u64 state_hash{}; ///< the running state hash after the draw packet itself was applied
    GraphicsPipelineKey key{};
    u64 key_hash{}; ///< XXH3-64 of the key's bytes
    u32 stage_count{};
    std::array<PreparedStage, MaxStages> stages{};
    PreparedVertexInput vertex_input{};

    /// The status as the consumer reads it (acquire: the other fields are complete when it is
    /// Prepared).
    PreparedStatus Status() const { return status.load(std::memory_order_acquire); }
};

} // namespace Vulkan
