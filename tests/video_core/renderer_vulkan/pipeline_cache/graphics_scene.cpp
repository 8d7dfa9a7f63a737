/*
 * Builds a register file describing a single triangle with a flat user-data colour, then draws it
 * with a pipeline compiled elsewhere. SetUpScene writes two assembled shaders into the caller's
 * memory window and points the stage registers at them. DrawScene later reads the pixel stage's
 * user data back from the same registers, so it needs the register file that SetUpScene filled. It
 * hands that data and the buffer bindings to the render helper and returns the bytes the helper
 * produces.
 */
#include "graphics_scene.h"

#include <bit>
#include <string>

#include <gtest/gtest.h>

#include "lookup_test_support.h"
#include "pipeline_render.h"
#include "shader_recompiler/push_data.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"

namespace SceneTest {

// The address is split over two registers in units of 256 bytes, so its low 8 bits are dropped and
// a shader must start on a 256-byte boundary. For example, 0x12345678900 stores 0x23456789 in the
// first register and 0x1 in the second.
void SetProgram(AmdGpu::RegisterFile& regs, u32 hw_stage, u64 address) {
    regs.reg_array[Vulkan::StageProgramRegister(hw_stage)] = static_cast<u32>(address >> 8);
    regs.reg_array[Vulkan::StageProgramRegister(hw_stage) + 1] = static_cast<u32>(address >> 40);
}

void SetUpScene(AmdGpu::RegisterFile& regs, u64 window) {
    LookupTest::PlaceShader(
        reinterpret_cast<u32*>(window + PsOffset),
        Shader::RecompilerTest::AssembleGcn(std::string(FirstInstruction) + UserDataColour),
        PsHash);
    LookupTest::PlaceShader(
        reinterpret_cast<u32*>(window + VsOffset),
        Shader::RecompilerTest::AssembleGcn(std::string(FirstInstruction) + CornerTriangle),
        VsHash);
    auto& a = regs.reg_array;
    SetProgram(regs, 0, window + PsOffset);
    a[Vulkan::StageProgramRegister(0) + 2] = 1;      // SPI_SHADER_PGM_RSRC1_PS: 8 VGPRs
    a[Vulkan::StageProgramRegister(0) + 3] = 4 << 1; // RSRC2_PS: 4 user SGPRs
    // The floats are stored as raw bits, so 1.0f becomes 0x3F800000. They fill the four user SGPRs
    // declared in RSRC2 above.
    for (u32 c = 0; c < 4; ++c) {
        a[Vulkan::StageProgramRegister(0) + 4 + c] = std::bit_cast<u32>(Colour[c]);
    }
    SetProgram(regs, 1, window + VsOffset);
    a[Vulkan::StageProgramRegister(1) + 2] = 1; // RSRC1_VS: 8 VGPRs
    a[0xA1B3] = 2;                              // SPI_PS_INPUT_ENA: PERSP_CENTER
    a[0xA1B4] = 2;                              // SPI_PS_INPUT_ADDR
    a[0xA1C5] = 9;                              // SPI_SHADER_COL_FORMAT: 32_ABGR
    a[0xA08E] = 0xF;                            // CB_TARGET_MASK
    a[0xA08F] = 0xF;                            // CB_SHADER_MASK
    a[0xA202] = 1u << 4 | 0xCCu << 16;          // CB_COLOR_CONTROL: normal, copy
    a[0xA204] = 1u << 19;                       // PA_CL_CLIP_CNTL: z from 0 to 1
    a[0xA318] = 0x100;                          // CB_COLOR0_BASE
    a[0xA31C] = 10u << 2;                       // CB_COLOR0_INFO: 8_8_8_8 unorm
    a[0xC242] = 4;                              // VGT_PRIMITIVE_TYPE: triangle list
}

std::vector<u8> DrawScene(const Vulkan::GraphicsPipeline& pipeline,
                          const AmdGpu::RegisterFile& regs, const Vulkan::HostFeatures& features) {
    const Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    Shader::PushData push{};
    u32 packed = 0;
    const Shader::Info& ps = *pipeline.GetStages()[0];
    // User data is packed: only registers set in the mask take a slot, in ascending order. A mask
    // of 0b1101 puts registers 0, 2 and 3 into slots 0, 1 and 2.
    for (u32 reg = 0; reg < 16; ++reg) {
        if (ps.ud_mask & (1u << reg)) {
            push.ud_regs[packed++] = regs.reg_array[Vulkan::StageProgramRegister(0) + 4 + reg];
        }
    }
    SchedulerTest::HostBuffer zeros{instance, 4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
    const VkDescriptorBufferInfo buffer_info{zeros.Handle(), 0, VK_WHOLE_SIZE};
    std::vector<VkWriteDescriptorSet> writes;
    for (const Shader::Info* info : pipeline.GetStages()) {
        for (std::size_t i = 0; info != nullptr && i < info->buffers.size(); ++i) {
            VkWriteDescriptorSet write{};
            write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            // Binding numbers run on across stages: with two buffers in the first stage and one in
            // the next, the bindings are 0, 1 and 2. Null stages use up no number.
            write.dstBinding = static_cast<u32>(writes.size());
            write.descriptorCount = 1;
            write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            write.pBufferInfo = &buffer_info;
            writes.push_back(write);
        }
    }
    EXPECT_TRUE(pipeline.UsesPushDescriptors());
    const auto* bytes = reinterpret_cast<const u8*>(&push);
    PipelineTest::RenderJob job{pipeline};
    job.clear = {0, 0, 0, 0};
    job.push = {bytes, sizeof(push)};
    job.push_stages = VK_SHADER_STAGE_ALL_GRAPHICS;
    // The lambda captures locals by reference, so it must run before this function returns.
    job.bind = [&](VkCommandBuffer cmd) {
        // Vulkan requires a push descriptor call to carry at least one write.
        if (!writes.empty()) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR(
                cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.GetLayout(), 0,
                static_cast<u32>(writes.size()), writes.data());
        }
    };
    return PipelineTest::RenderPipeline(instance, features, job);
}

} // namespace SceneTest
