// A small fixture for backend tests: a program built block by block from raw IR instructions,
// with an Info, a runtime info and a lavapipe-like profile, emitted with EmitSPIRV.

#pragma once

#include <initializer_list>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/shader_info_collection.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/common/syntax_nodes.h"
#include "shader_recompiler/frontend/instruction.h" // destroying a Program needs the decoded type
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace ZqTest {

namespace IR = Shader::IR;

/// A 32-bit immediate, for argument lists.
inline IR::Value U(u32 v) {
    return IR::Value{v};
}

using Node = IR::AbstractSyntaxNode;
using NodeType = IR::AbstractSyntaxNode::Type;

/// The SPIR-V version and the float controls lavapipe offers.
inline void UseLavapipeFloatControls(Shader::Profile& profile) {
    profile.spirv_version = 0x00010600;
    profile.supports_fp32_denorm_flush = true;
    profile.supports_fp32_round_to_zero = true;
    profile.supports_fp16_signed_zero_inf_nan_preserve = true;
    profile.supports_fp32_signed_zero_inf_nan_preserve = true;
    profile.supports_fp64_signed_zero_inf_nan_preserve = true;
}

struct TestProgram {
    Shader::Pools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile;
    Shader::Backend::Bindings bindings;
    IR::Program program{};

    /// A compute shader of one invocation, on a host with the float controls lavapipe offers.
    TestProgram() {
        program.info = &info;
        info.stage = Shader::HwStage::Compute;
        info.logical_stage = Shader::SwStage::Compute;
        info.program_hash = 0x1234abcdULL;
        runtime_info.logical_stage = static_cast<u32>(Shader::SwStage::Compute);
        runtime_info.compute.workgroup_size = {1, 1, 1};
        UseLavapipeFloatControls(profile);
    }

    IR::Block* NewBlock() {
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }

    IR::Inst* Add(IR::Block* block, IR::Opcode op, std::initializer_list<IR::Value> args = {},
                  u32 flags = 0) {
        return &*block->PrependNewInst(block->end(), op, args, flags);
    }

    IR::Inst* AddPhi(IR::Block* block, IR::Type type,
                     std::initializer_list<std::pair<IR::Block*, IR::Value>> operands) {
        IR::Inst* phi =
            &*block->PrependNewInst(block->end(), IR::Opcode::Phi, {}, static_cast<u32>(type));
        for (const auto& [pred, value] : operands) {
            phi->AddPhiOperand(pred, value);
        }
        return phi;
    }

    /// A guest buffer at the next position of the buffer list, used as u32 and written.
    u32 AddBuffer(u32 used_types = static_cast<u32>(IR::Type::U32), u8 kind = 0,
                  bool written = true) {
        Shader::BufferResource& buffer = info.buffers.emplace_back();
        buffer.used_types = used_types;
        buffer.kind = kind;
        buffer.is_written = written ? 1 : 0;
        return static_cast<u32>(info.buffers.size() - 1);
    }

    void Syntax(std::initializer_list<Node> nodes) {
        program.syntax_list.assign(nodes.begin(), nodes.end());
    }

    /// Runs the shader info collection over every block, as the translator does last.
    void CollectInfo() {
        program.post_order_blocks.assign(program.blocks.rbegin(), program.blocks.rend());
        Shader::Optimization::CollectShaderInfoPass(program);
    }

    std::vector<u32> Emit() {
        return Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
    }
};

using Shader::IR::Testing::BlockNode;
using Shader::IR::Testing::BreakNode;
using Shader::IR::Testing::EndIfNode;
using Shader::IR::Testing::IfNode;
using Shader::IR::Testing::LoopNode;
using Shader::IR::Testing::RepeatNode;
using Shader::IR::Testing::ReturnNode;

/// Closes a hand-written compute entry function `main` of one invocation in a context: return,
/// entry point over every interface, and the integer capabilities the context's types need.
inline void FinishComputeModule(Shader::Backend::SPIRV::EmitContext& ctx, Spirv::Id main) {
    ctx.OpReturn();
    ctx.OpFunctionEnd();
    ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", ctx.interfaces);
    ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1u, 1u, 1u);
    for (const auto cap : {spv::Capability::Int8, spv::Capability::Int16, spv::Capability::Int64}) {
        ctx.AddCapability(cap);
    }
}

/// The opcodes of the instructions of a module, in order (header skipped).
inline std::vector<spv::Op> Opcodes(const std::vector<u32>& words) {
    std::vector<spv::Op> ops;
    for (std::size_t i = 5; i < words.size();) {
        ops.push_back(static_cast<spv::Op>(words[i] & 0xFFFF));
        const u32 length = words[i] >> 16;
        i += length == 0 ? 1 : length;
    }
    return ops;
}

} // namespace ZqTest
