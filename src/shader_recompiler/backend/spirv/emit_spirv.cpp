// The emission driver: builds the context, gives every IR block a label id, walks the structured
// control flow into labels, merges and branches, dispatches each instruction to its emitter,
// declares the entry point, capabilities and float modes, patches the deferred phi operands and
// assembles the module.
//
// Phi operands are written as placeholders and filled after the whole body exists, because an
// operand may be defined later in the code and its parent is the *last* SPIR-V block of the
// predecessor IR block, known only once that block has been emitted.

#include "shader_recompiler/backend/spirv/emit_spirv.h"

#include <bit>
#include <mutex>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_capabilities.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Backend::SPIRV {

namespace {

using NodeType = IR::AbstractSyntaxNode::Type;

Id Label(const IR::Block* block) {
    return Id{block->Definition()};
}

void EmitSyntaxList(EmitContext& ctx, IR::Program& program) {
    IR::Block* current_block = nullptr;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case NodeType::Block: {
            IR::Block* const block = node.data.block;
            if (current_block) {
                ctx.OpBranch(Label(block));
            }
            current_block = block;
            ctx.AddLabel(Label(block));
            ctx.current_label = Label(block);
            for (IR::Inst& inst : *block) {
                EmitInst(ctx, &inst);
            }
            ctx.block_exit_labels[block->Definition()] = ctx.current_label.value;
            break;
        }
        case NodeType::If:
            ctx.OpSelectionMerge(Label(node.data.if_node.merge),
                                 spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond), Label(node.data.if_node.body),
                                    Label(node.data.if_node.merge));
            current_block = nullptr;
            break;
        case NodeType::EndIf:
            if (current_block) {
                ctx.OpBranch(Label(node.data.end_if.merge));
            }
            current_block = nullptr;
            break;
        case NodeType::Loop:
            ctx.OpLoopMerge(Label(node.data.loop.merge), Label(node.data.loop.continue_block),
                            spv::LoopControlMask::MaskNone);
            ctx.OpBranch(Label(node.data.loop.body));
            current_block = nullptr;
            break;
        case NodeType::Repeat:
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond),
                                    Label(node.data.repeat.loop_header),
                                    Label(node.data.repeat.merge));
            current_block = nullptr;
            break;
        case NodeType::Break:
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    Label(node.data.break_node.merge),
                                    Label(node.data.break_node.skip));
            current_block = nullptr;
            break;
        case NodeType::Return:
            ctx.OpReturn();
            current_block = nullptr;
            break;
        case NodeType::Unreachable:
            ctx.OpUnreachable();
            current_block = nullptr;
            break;
        default:
            current_block = nullptr;
            break;
        }
    }
}

/// Fills the deferred phi operands. The k-th OpPhi emitted is the k-th Phi met reading the block
/// list in order: the syntax list visits blocks in list order and phis open their blocks.
void PatchPhiOperands(EmitContext& ctx, IR::Program& program) {
    if (ctx.deferred_phis.empty()) {
        return;
    }
    const IR::BlockList& blocks = program.blocks;
    ASSERT(!blocks.empty());
    std::size_t block_index = 0;
    IR::Block::iterator cursor = blocks[0]->begin();
    for (const std::size_t position : ctx.deferred_phis) {
        const std::size_t count = ctx.PhiOperandCount(position);
        for (std::size_t n = 0; n < count; ++n) {
            if (n == 0) {
                // The first instruction of the first block is never a phi: step before looking.
                if (cursor != blocks[block_index]->end()) {
                    ++cursor;
                }
                // The next Phi in block-list order. Instructions that are not phis are stepped
                // over one by one, so a removed (Void) phi left in a block cannot hide the live
                // phis behind it.
                while (cursor == blocks[block_index]->end() ||
                       cursor->GetOpcode() != IR::Opcode::Phi) {
                    if (cursor != blocks[block_index]->end()) {
                        ++cursor;
                        continue;
                    }
                    ++block_index;
                    ASSERT(block_index < blocks.size());
                    cursor = blocks[block_index]->begin();
                }
            } else {
                ASSERT(cursor != blocks[block_index]->end());
            }
            IR::Inst& phi = *cursor;
            const u32 ir_label = ctx.PhiOperandLabel(position, n).value;
            const auto exit = ctx.block_exit_labels.find(ir_label);
            const u32 exit_label = exit == ctx.block_exit_labels.end() ? 0 : exit->second;
            ctx.PatchPhiOperand(position, n, ctx.Def(phi.Arg(n)), Id{exit_label});
        }
    }
}

/// Signed zero, infinity and NaN preservation, per width the shader uses.
void SetupSignedZeroInfNanPreserve(EmitContext& ctx, Id main) {
    static std::once_flag fp32_flag;
    static std::once_flag fp16_flag;
    static std::once_flag fp64_flag;
    const Profile& profile = ctx.profile;
    if (profile.supports_fp16_signed_zero_inf_nan_preserve ||
        profile.supports_fp32_signed_zero_inf_nan_preserve ||
        profile.supports_fp64_signed_zero_inf_nan_preserve) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    if (profile.supports_fp32_signed_zero_inf_nan_preserve) {
        ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 32u);
    } else {
        WarnOnce(fp32_flag,
                 "Float32 signed zero/inf/nan preserve mode is not supported by the GPU");
    }
    if (ctx.info.uses_fp16) {
        if (profile.supports_fp16_signed_zero_inf_nan_preserve) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 16u);
        } else {
            WarnOnce(fp16_flag,
                     "Float16 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
    if (ctx.info.uses_fp64) {
        if (profile.supports_fp64_signed_zero_inf_nan_preserve) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, 64u);
        } else {
            WarnOnce(fp64_flag,
                     "Float64 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
}

} // namespace

void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    const u32 opcode = static_cast<u32>(inst->GetOpcode());
    if (opcode >= IR::NUM_OPCODES) {
        UNREACHABLE_MSG("Invalid opcode {}", opcode);
    }
    switch (inst->GetOpcode()) {
    case IR::Opcode::Phi:
        inst->SetDefinition(EmitPhi(ctx, inst).value);
        return;
    case IR::Opcode::Void:
        return;
    default:
        break;
    }
    const Id result = EmitterOf(inst->GetOpcode())(ctx, inst);
    if (IR::TypeOf(inst->GetOpcode()) != IR::Type::Void) {
        inst->SetDefinition(result.value);
    }
}

Id TypeId(const EmitContext& ctx, IR::Type type) {
    switch (type) {
    case IR::Type::U1:
        return ctx.bool_id;
    case IR::Type::U32:
        return ctx.u32_id;
    case IR::Type::U64:
        return ctx.u64_id;
    case IR::Type::F32:
        return ctx.f32_id;
    case IR::Type::U32x2:
        return ctx.u32vec_id[2];
    case IR::Type::U32x3:
        return ctx.u32vec_id[3];
    case IR::Type::U32x4:
        return ctx.u32vec_id[4];
    default:
        UNREACHABLE_MSG("Phi node type {}", type);
    }
}

Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const std::size_t count = inst->NumArgs();
    std::vector<Id> pairs;
    pairs.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        pairs.push_back(Id{}); // patched by PatchPhiOperands
        pairs.push_back(Label(inst->PhiBlock(i)));
    }
    const Id type = TypeId(ctx, static_cast<IR::Type>(static_cast<u32>(inst->Flags())));
    ctx.deferred_phis.push_back(ctx.CodePosition());
    return ctx.OpPhi(type, pairs);
}

std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           IR::Program& program, Bindings& bindings) {
    Info& info = *program.info;
    EmitContext ctx{profile, runtime_info, info, bindings};

    const Id main_type = ctx.TypeFunction(ctx.void_id);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, main_type);
    for (IR::Block* block : program.blocks) {
        block->SetDefinition(ctx.AllocateId().value);
    }
    EmitSyntaxList(ctx, program);
    ctx.OpFunctionEnd();

    DefineEntryPoint(info, ctx, main);
    SetupCapabilities(info, profile, runtime_info, ctx);
    ctx.AddExtension("SPV_KHR_float_controls");
    if (!profile.relaxed_float_modes || info.stage != HwStage::Fragment) {
        SetupDenormFlushMode(ctx, profile, runtime_info, main);
        SetupRoundingMode(ctx, profile, runtime_info, main);
        SetupSignedZeroInfNanPreserve(ctx, main);
    } else {
        SetupRoundingMode(ctx, profile, runtime_info, main);
    }
    PatchPhiOperands(ctx, program);
    bindings.user_data_count += static_cast<u32>(std::popcount(info.ud_mask));
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
