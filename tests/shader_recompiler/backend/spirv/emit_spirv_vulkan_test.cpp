// Emitted modules on the Vulkan device (lavapipe): a loop kernel from an IR program, the
// push-constant layout as the driver sees it, and one module per stage as a VkShaderModule.

#include <cstring>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;

// sum = 0 + 1 + ... + (n - 1) with n read from the buffer: a do-while loop whose counter and sum
// are phis in the loop header.
TEST(EmitSpirvOnDevice, LoopSumKernel) {
    TestProgram t;
    const u32 buffer = t.AddBuffer();
    IR::Block* entry = t.NewBlock();
    IR::Block* header = t.NewBlock();
    IR::Block* body = t.NewBlock();
    IR::Block* cont = t.NewBlock();
    IR::Block* merge = t.NewBlock();
    IR::Inst* n = t.Add(entry, Opcode::LoadBufferU32, {Value{buffer}, Value{0u}});
    // Both phis start from zero on entry. Their back-edge operands are added further down, once k1
    // and sum1 exist.
    IR::Inst* k = t.AddPhi(header, IR::Type::U32, {{entry, Value{0u}}});
    IR::Inst* sum = t.AddPhi(header, IR::Type::U32, {{entry, Value{0u}}});
    IR::Inst* sum1 = t.Add(body, Opcode::IAdd32, {Value{sum}, Value{k}});
    IR::Inst* k1 = t.Add(body, Opcode::IAdd32, {Value{k}, Value{1u}});
    // Tested after the body, so the body runs at least once, even for n = 0. The counts tried
    // below therefore start at 1.
    IR::Inst* more = t.Add(cont, Opcode::ULessThan32, {Value{k1}, Value{n}});
    k->AddPhiOperand(cont, Value{k1});
    sum->AddPhiOperand(cont, Value{sum1});
    // Stores sum1, which includes the last k, while sum is the value from before the final
    // addition. For n = 3, k is 0, 1, 2 and sum1 is 0, 1, 3, whereas sum ends at 1.
    t.Add(merge, Opcode::StoreBufferU32, {Value{buffer}, Value{1u}, Value{sum1}});
    t.Syntax({BlockNode(entry), BlockNode(header), LoopNode(body, cont, merge), BlockNode(body),
              BlockNode(cont), RepeatNode(Value{more}, header, merge), BlockNode(merge),
              ReturnNode()});
    const auto words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    // An ASSERT, so an invalid module never reaches the driver.
    ASSERT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;

    for (const u32 count : {1u, 10u, 1000u}) {
        ComputeJob job;
        // Word 0 is n and word 1 receives the result. The marker value there makes a missing store
        // visible even for n = 1, where the expected sum is 0.
        job.buffers.push_back({count, 0xDEADBEEF});
        // Covers the whole push-constant block of 120 bytes, although this kernel does not read
        // it.
        job.push_constants.assign(120, 0);
        const std::string error = RequireDevice().Run(words, job);
        ASSERT_TRUE(error.empty()) << error;
        // The largest case is 1000 * 999 / 2 = 499500, so the product stays well inside 32 bits.
        EXPECT_EQ(job.buffers[0][1], count * (count - 1) / 2) << "n = " << count;
    }
}

// Every 32-bit word of the push-constant block, read back through the block's members: the
// driver's layout of "AuxData" must put word w at byte 4 w.
TEST(EmitSpirvOnDevice, PushConstantMembersSitAtTheirOffsets) {
    TestProgram t;
    t.AddBuffer();
    using namespace Shader::Backend::SPIRV;
    EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    const Spirv::Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                          ctx.TypeFunction(ctx.void_id));
    ctx.OpLabel();
    const auto& view = ctx.buffers[0].View(BufferAlias::U32);
    // An access chain's result type must match the member it reaches, so the float members and the
    // integer vectors need separate pointer types.
    const Spirv::Id pc_f32 = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.f32_id);
    const Spirv::Id pc_u32 = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.u32_id);
    u32 word = 0;
    // Writes to consecutive buffer words: each call adds one to word, so the order of the calls
    // below decides which member lands where.
    const auto store = [&](Spirv::Id value) {
        const Spirv::Id pointer =
            ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero, ctx.ConstU32(word++));
        ctx.OpStore(pointer, value);
    };
    for (u32 member = 0; member < 4; ++member) {
        const Spirv::Id p = ctx.OpAccessChain(pc_f32, ctx.push_data, ctx.ConstU32(member));
        // A bitcast keeps the exact bits, so the float members can be compared as integers. A
        // numeric conversion would change them.
        store(ctx.OpBitcast(ctx.u32_id, ctx.OpLoad(ctx.f32_id, p)));
    }
    // These members are vectors, so the chain takes a second index for the component. Member 10
    // has two components, the others four.
    for (u32 member = 4; member < 11; ++member) {
        const u32 components = member == 10 ? 2 : 4;
        for (u32 c = 0; c < components; ++c) {
            const Spirv::Id p =
                ctx.OpAccessChain(pc_u32, ctx.push_data, ctx.ConstU32(member), ctx.ConstU32(c));
            store(ctx.OpLoad(ctx.u32_id, p));
        }
    }
    FinishComputeModule(ctx, main);
    const auto words = ctx.Assemble();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    ASSERT_TRUE(val.Ok()) << val.output;
    // Four scalars, six vectors of four and one of two make 4 + 24 + 2 = 30 words. A mismatch
    // would mean the loops above no longer cover the block that the host fills.
    ASSERT_EQ(word, 30u); // 120 bytes

    ComputeJob job;
    job.buffers.push_back(std::vector<u32>(30, 0));
    job.push_constants.resize(120);
    for (u32 i = 0; i < 30; ++i) {
        // Each word gets a different value, from 0x1000 up to 0x10CB, so members that were swapped
        // or shifted show up as a wrong word.
        const u32 value = 0x1000u + i * 7u;
        // The push constants are stored as bytes, so word i is copied to byte 4 * i.
        std::memcpy(&job.push_constants[i * 4], &value, 4);
    }
    const std::string error = RequireDevice().Run(words, job);
    ASSERT_TRUE(error.empty()) << error;
    for (u32 i = 0; i < 30; ++i) {
        // The buffer started as zeros and no expected value is zero, so a word the shader did not
        // write fails too.
        EXPECT_EQ(job.buffers[0][i], 0x1000u + i * 7u) << "word " << i;
    }
}

/// The device's own float controls as the pipeline cache would put them in the profile.
Shader::Profile DeviceProfile() {
    // Asks the device for its controls instead of using the fixture's fixed set, so the modules
    // declare what this driver reports. Profile fields not assigned below keep their defaults.
    const FloatControls& fc = RequireDevice().DeviceFloatControls();
    Shader::Profile profile;
    // The SPIR-V version word holds the major version in bits 16 to 23 and the minor in bits 8 to
    // 15, so this is 1.6.
    profile.spirv_version = 0x00010600;
    profile.supports_independent_denorm_modes = fc.independent_denorm_modes;
    profile.supports_independent_rounding_modes = fc.independent_rounding_modes;
    profile.supports_fp16_denorm_preserve = fc.fp16_denorm_preserve;
    profile.supports_fp16_denorm_flush = fc.fp16_denorm_flush;
    profile.supports_fp16_round_to_zero = fc.fp16_round_to_zero;
    profile.supports_fp32_denorm_flush = fc.fp32_denorm_flush;
    profile.supports_fp32_round_to_zero = fc.fp32_round_to_zero;
    profile.supports_fp64_denorm_preserve = fc.fp64_denorm_preserve;
    profile.supports_fp64_denorm_flush = fc.fp64_denorm_flush;
    profile.supports_fp64_round_to_zero = fc.fp64_round_to_zero;
    profile.supports_fp16_signed_zero_inf_nan_preserve = fc.fp16_signed_zero_inf_nan_preserve;
    profile.supports_fp32_signed_zero_inf_nan_preserve = fc.fp32_signed_zero_inf_nan_preserve;
    profile.supports_fp64_signed_zero_inf_nan_preserve = fc.fp64_signed_zero_inf_nan_preserve;
    return profile;
}

TEST(EmitSpirvOnDevice, EveryStageBecomesAShaderModule) {
    struct Case {
        Shader::HwStage hw;
        Shader::SwStage sw;
    };
    // The hardware and logical stages are set separately because they do not map one to one:
    // tessellation evaluation and plain vertex shaders both run on the vertex hardware stage.
    for (const Case c : {Case{Shader::HwStage::Fragment, Shader::SwStage::Fragment},
                         Case{Shader::HwStage::Hull, Shader::SwStage::TessellationControl},
                         Case{Shader::HwStage::Vertex, Shader::SwStage::TessellationEval},
                         Case{Shader::HwStage::Vertex, Shader::SwStage::Vertex},
                         Case{Shader::HwStage::Geometry, Shader::SwStage::Geometry},
                         Case{Shader::HwStage::Compute, Shader::SwStage::Compute}}) {
        TestProgram t;
        // The device's float controls, with the console's flush-and-truncate float mode and
        // 16- and 64-bit floats in use, so that every float-control path is declared.
        t.profile = DeviceProfile();
        t.info.uses_fp16 = true;
        t.info.uses_fp64 = true;
        t.runtime_info.denorm_mode_f32 = 0;
        t.runtime_info.denorm_mode_f16_f64 = 0;
        t.runtime_info.round_mode_f32 = 3;
        t.runtime_info.round_mode_f16_f64 = 3;
        t.info.stage = c.hw;
        t.info.logical_stage = c.sw;
        // The runtime info keeps its own copy of the logical stage, which has to agree with the
        // one in the info.
        t.runtime_info.logical_stage = static_cast<u32>(c.sw);
        t.runtime_info.hull = {};
        t.runtime_info.hull.thread_count = 3;
        if (c.sw == Shader::SwStage::TessellationEval) {
            t.runtime_info.domain = {};
            t.runtime_info.domain.tess_type = 2;
        }
        if (c.sw == Shader::SwStage::Geometry) {
            t.runtime_info.geometry = {};
            t.runtime_info.geometry.gs_input_primitive = 1;
            t.runtime_info.geometry.gs_output_vertices = 1;
            t.runtime_info.geometry.gs_invocations = 1;
        }
        // One empty block is enough, since the stage's declarations are what is tested. Each pass
        // builds a new program, so no counters or ids carry over from the stage before.
        IR::Block* b0 = t.NewBlock();
        t.Syntax({BlockNode(b0), ReturnNode()});
        const auto words = t.Emit();
        const ToolResult val = ValidateSpirv(words, "vulkan1.3");
        EXPECT_TRUE(val.Ok()) << val.output;
        // An empty string means success. The checks here are EXPECTs, so a failing stage does not
        // keep the later ones from being tried.
        const std::string error = RequireDevice().CreateShaderModule(words);
        EXPECT_TRUE(error.empty()) << error;
    }
}

} // namespace
