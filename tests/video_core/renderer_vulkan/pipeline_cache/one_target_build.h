#pragma once

// The description of a test graphics pipeline with one colour target: its key and the vertex and
// fragment stage infos its modules stand for. Test tree only.

#include <array>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"

namespace PipelineTest {

/// One colour target of `data_format`/`number_format` (standard swap, all channels written), one
/// sample, copy logic operation, `primitive` filled with z in [0, 1].
inline Vulkan::GraphicsPipelineKey OneTargetKey(u32 primitive, u32 data_format = 10,
                                                u32 number_format = 0) {
    Vulkan::GraphicsPipelineKey key{};
    key.num_color_attachments = 1;
    key.color_buffers[0] =
        Vulkan::ColorAttachmentKey::Make(data_format, number_format, 0, 0, 0x07060504);
    key.write_masks[0] = 0xF;
    key.cb_shader_mask = 0xF;
    key.mrt_mask = 1;
    key.logic_op = 0xCC;
    key.num_samples = 1;
    key.depth_samples = 1;
    key.color_samples[0] = 1;
    key.primitive = static_cast<u16>(primitive | 2u << 5 | 1u << 7 | 1u << 9);
    return key;
}

/// Fragment (slot 0) and vertex (slot 3) infos in `storage`, program hashes 0x100 and 0x103.
inline void FillVertexAndFragmentInfos(std::array<Shader::Info, 6>& storage,
                                       Vulkan::StageInfos& infos) {
    for (u32 slot : {0u, 3u}) {
        storage[slot].stage = slot == 0 ? Shader::HwStage::Fragment : Shader::HwStage::Vertex;
        storage[slot].logical_stage = static_cast<Shader::SwStage>(slot);
        storage[slot].program_hash = 0x100 + slot;
        infos[slot] = &storage[slot];
    }
}

} // namespace PipelineTest
