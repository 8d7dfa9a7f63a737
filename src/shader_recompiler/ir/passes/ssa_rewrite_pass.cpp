// SSA rewrite: turns the translator's register-style accesses (scalar and vector registers, SCC,
// EXEC, VCC halves, M0, goto variables and virtual registers) into SSA values. Definitions are
// looked up on demand from each read, walking back through predecessors; a join gets an
// operand-less phi that is completed once the walk is done, and phis that merge only one value
// are removed at the end (Braun et al., "Simple and Efficient Construction of SSA Form"). The
// whole graph is known up front, so blocks need no sealing.
//
// Assumes a current post order, complete predecessor lists in a fixed order, every block
// reachable from the entry and empty register slots. Guarantees every Get is Void with its users
// reading the reaching value; Set instructions stay for dead-code elimination. Surviving phis
// carry their variable in the register tag.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/trivial_phi.h"

namespace Shader::Optimization {

namespace {

using IR::Block;
using IR::Opcode;
using IR::RegTag;
using IR::Type;
using IR::Value;

using BlockDefs = std::unordered_map<Block*, Value>;

struct SsaContext {
    std::unordered_map<u32, BlockDefs> goto_defs;
    std::unordered_map<u64, BlockDefs> virtual_reg_defs;
    std::vector<IR::Inst*> pending_phis;
};

bool IsRegisterKind(u32 kind) {
    return kind < IR::NUM_REG_SLOTS;
}

u64 VirtualRegKey(const RegTag& var) {
    return static_cast<u64>(var.index) | (static_cast<u64>(var.type) << 32);
}

RegTag RegisterVariable(u32 slot) {
    if (slot < IR::VECTOR_REG_SLOT_BASE) {
        return RegTag{0, slot, Type::Void};
    }
    if (slot < IR::SCC_SLOT) {
        return RegTag{IR::VECTOR_REG_SLOT_BASE, slot - IR::VECTOR_REG_SLOT_BASE, Type::Void};
    }
    return RegTag{slot, 0, Type::Void};
}

RegTag VirtualRegVariable(const Value& operand) {
    const IR::VirtualReg reg = operand.VirtualReg();
    return RegTag{IR::VIRTUAL_REG_TAG, reg.index, reg.type};
}

Type TypeOfVariable(const RegTag& var) {
    switch (var.kind) {
    case 0:
    case IR::VECTOR_REG_SLOT_BASE:
    case IR::VCC_LO_SLOT:
    case IR::VCC_HI_SLOT:
    case IR::M0_SLOT:
        return Type::U32;
    case IR::SCC_SLOT:
    case IR::EXEC_SLOT:
    case IR::GOTO_VARIABLE_TAG:
        return Type::U1;
    case IR::VIRTUAL_REG_TAG:
        return var.type;
    default:
        UNREACHABLE();
    }
}

Opcode UndefOpcode(const RegTag& var) {
    const Type type = TypeOfVariable(var);
    switch (type) {
    case Type::U1:
        return Opcode::UndefU1;
    case Type::U8:
        return Opcode::UndefU8;
    case Type::U16:
        return Opcode::UndefU16;
    case Type::U32:
        return Opcode::UndefU32;
    case Type::U64:
        return Opcode::UndefU64;
    case Type::F32:
        return Opcode::UndefF32;
    case Type::U32x2:
        return Opcode::UndefU32x2;
    case Type::U32x3:
        return Opcode::UndefU32x3;
    case Type::U32x4:
        return Opcode::UndefU32x4;
    default:
        UNREACHABLE_MSG("Unknown virtual reg type {}", type);
    }
}

/// Makes an undefined value of the variable's type before `pos`. Virtual registers may hold any
/// value type the spill meets; the types without an undefined-value opcode of their own are
/// built from one: F64 packs an undefined U32x2, F16 casts an undefined U16 and the F32 vectors
/// gather undefined F32 components.
Value MakeUndefined(Block* block, Block::iterator pos, const RegTag& var) {
    const auto make = [&](Opcode op, std::initializer_list<Value> args = {}) {
        return Value{&*block->PrependNewInst(pos, op, args)};
    };
    if (var.kind == IR::VIRTUAL_REG_TAG) {
        switch (var.type) {
        case Type::F64:
            return make(Opcode::PackDouble2x32, {make(Opcode::UndefU32x2)});
        case Type::F16:
            return make(Opcode::BitCastF16U16, {make(Opcode::UndefU16)});
        case Type::F32x2: {
            const Value part = make(Opcode::UndefF32);
            return make(Opcode::CompositeConstructF32x2, {part, part});
        }
        case Type::F32x3: {
            const Value part = make(Opcode::UndefF32);
            return make(Opcode::CompositeConstructF32x3, {part, part, part});
        }
        case Type::F32x4: {
            const Value part = make(Opcode::UndefF32);
            return make(Opcode::CompositeConstructF32x4, {part, part, part, part});
        }
        default:
            break;
        }
    }
    return make(UndefOpcode(var));
}

Value ReadDefinition(SsaContext& ctx, const RegTag& var, Block* block) {
    if (IsRegisterKind(var.kind)) {
        return block->CurrentValue(var.kind + var.index);
    }
    BlockDefs* defs = nullptr;
    if (var.kind == IR::GOTO_VARIABLE_TAG) {
        const auto it = ctx.goto_defs.find(var.index);
        defs = it == ctx.goto_defs.end() ? nullptr : &it->second;
    } else if (var.kind == IR::VIRTUAL_REG_TAG) {
        const auto it = ctx.virtual_reg_defs.find(VirtualRegKey(var));
        defs = it == ctx.virtual_reg_defs.end() ? nullptr : &it->second;
    }
    if (defs == nullptr) {
        return Value{};
    }
    const auto it = defs->find(block);
    return it == defs->end() ? Value{} : it->second;
}

void SetDef(SsaContext& ctx, Block* block, const RegTag& var, const Value& value) {
    if (IsRegisterKind(var.kind)) {
        block->SetCurrentValue(var.kind + var.index, value);
    } else if (var.kind == IR::GOTO_VARIABLE_TAG) {
        ctx.goto_defs[var.index].insert_or_assign(block, value);
    } else if (var.kind == IR::VIRTUAL_REG_TAG) {
        ctx.virtual_reg_defs[VirtualRegKey(var)].insert_or_assign(block, value);
    } else {
        UNREACHABLE_MSG("SetDef of reg kind {}", var.kind);
    }
}

/// The variable's value at the current point of `block` (or at its end once walked).
Value Def(SsaContext& ctx, const RegTag& var, Block* block) {
    if (!IsRegisterKind(var.kind) && var.kind != IR::GOTO_VARIABLE_TAG &&
        var.kind != IR::VIRTUAL_REG_TAG) {
        UNREACHABLE_MSG("Def of reg kind {}", var.kind);
    }
    if (block == nullptr) {
        return Value{};
    }
    boost::container::small_vector<Block*, 16> visited;
    Block* current = block;
    Value result;
    while (true) {
        result = ReadDefinition(ctx, var, current);
        if (!result.IsEmpty()) {
            break;
        }
        const auto& preds = current->ImmPredecessors();
        if (preds.size() == 1) {
            // Only blocks cut off from the entry (or an entry with a predecessor) can chain back
            // into themselves; without this check such a walk would never end.
            ASSERT_MSG(std::ranges::find(visited, current) == visited.end(),
                       "Definition walk loops through single-predecessor blocks at block {} "
                       "(post-order number {})",
                       fmt::ptr(current), current->PostOrderNumber());
            visited.push_back(current);
            current = preds.front();
            continue;
        }
        if (preds.size() >= 2) {
            IR::Inst* const phi = &*current->PrependNewInst(current->begin(), Opcode::Phi, {},
                                                            static_cast<u32>(TypeOfVariable(var)));
            phi->SetRegTag(var);
            ctx.pending_phis.push_back(phi);
            result = Value{phi};
        } else {
            result = MakeUndefined(current, current->begin(), var);
        }
        SetDef(ctx, current, var, result);
        break;
    }
    for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
        SetDef(ctx, *it, var, result);
    }
    return result;
}

void CompletePhis(SsaContext& ctx) {
    for (std::size_t i = 0; i < ctx.pending_phis.size(); ++i) {
        IR::Inst* const phi = ctx.pending_phis[i];
        Block* const block = phi->GetParent();
        const RegTag var = phi->GetRegTag();
        for (Block* const pred : block->ImmPredecessors()) {
            phi->AddPhiOperand(pred, Def(ctx, var, pred));
        }
    }
}

Block::iterator FirstNonPhi(Block* block) {
    auto it = block->begin();
    while (it != block->end() && it->IsPhi()) {
        ++it;
    }
    return it;
}

void RemoveTrivialPhis(SsaContext& ctx) {
    std::vector<IR::Inst*> worklist = std::move(ctx.pending_phis);
    while (!worklist.empty()) {
        IR::Inst* const phi = worklist.back();
        worklist.pop_back();
        if (!phi->IsPhi()) {
            continue;
        }
        std::optional<Value> same = TrivialPhiValue(*phi);
        if (!same) {
            continue;
        }
        if (same->IsEmpty()) {
            Block* const block = phi->GetParent();
            same = MakeUndefined(block, FirstNonPhi(block), phi->GetRegTag());
        }
        ReplaceTrivialPhi(*phi, *same, worklist);
    }
}

void Rewrite(SsaContext& ctx, Block* block, IR::Inst& inst) {
    const auto replace = [&](const RegTag& var) {
        inst.ReplaceUsesWithValue(Def(ctx, var, block));
    };
    const auto set_slot = [&](u32 slot, const Value& value) {
        block->SetCurrentValue(slot, value);
    };
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
        return replace(RegisterVariable(static_cast<u32>(inst.Arg(0).ScalarReg())));
    case Opcode::SetScalarRegister:
        return set_slot(static_cast<u32>(inst.Arg(0).ScalarReg()), inst.Arg(1));
    case Opcode::GetVectorRegister:
        return replace(
            RegisterVariable(IR::VECTOR_REG_SLOT_BASE + static_cast<u32>(inst.Arg(0).VectorReg())));
    case Opcode::SetVectorRegister:
        return set_slot(IR::VECTOR_REG_SLOT_BASE + static_cast<u32>(inst.Arg(0).VectorReg()),
                        inst.Arg(1));
    case Opcode::GetVirtualRegister:
        return replace(VirtualRegVariable(inst.Arg(0)));
    case Opcode::SetVirtualRegister:
        return SetDef(ctx, block, VirtualRegVariable(inst.Arg(0)), inst.Arg(1));
    case Opcode::GetGotoVariable:
        return replace(RegTag{IR::GOTO_VARIABLE_TAG, inst.Arg(0).U32(), Type::Void});
    case Opcode::SetGotoVariable:
        return SetDef(ctx, block, RegTag{IR::GOTO_VARIABLE_TAG, inst.Arg(0).U32(), Type::Void},
                      inst.Arg(1));
    case Opcode::GetScc:
        return replace(RegisterVariable(IR::SCC_SLOT));
    case Opcode::GetExec:
        return replace(RegisterVariable(IR::EXEC_SLOT));
    case Opcode::GetVccLo:
        return replace(RegisterVariable(IR::VCC_LO_SLOT));
    case Opcode::GetVccHi:
        return replace(RegisterVariable(IR::VCC_HI_SLOT));
    case Opcode::GetM0:
        return replace(RegisterVariable(IR::M0_SLOT));
    case Opcode::SetScc:
        return set_slot(IR::SCC_SLOT, inst.Arg(0));
    case Opcode::SetExec:
        return set_slot(IR::EXEC_SLOT, inst.Arg(0));
    case Opcode::SetVccLo:
        return set_slot(IR::VCC_LO_SLOT, inst.Arg(0));
    case Opcode::SetVccHi:
        return set_slot(IR::VCC_HI_SLOT, inst.Arg(0));
    case Opcode::SetM0:
        return set_slot(IR::M0_SLOT, inst.Arg(0));
    default:
        return;
    }
}

} // namespace

void SsaRewritePass(IR::Program& program) {
    SsaContext ctx;
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        Block* const block = *it;
        for (auto inst = block->begin(); inst != block->end(); ++inst) {
            Rewrite(ctx, block, *inst);
        }
    }
    CompletePhis(ctx);
    RemoveTrivialPhis(ctx);
}

} // namespace Shader::Optimization
