// Value numbering of the instructions that locate constant reads. Phis and every other opcode get
// numbers of their own, so the numbering never follows a cycle.

#include "common/assert.h"
#include "shader_recompiler/ir/passes/srt_gvn_table.h"

namespace Shader::Optimization {

// Listing an operation here makes ComputeInstValueNumber key it by its operands. ComputeOffsetAt
// needs a case for each one.
bool IsSrtOffsetOperation(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::IAdd32:
    case IR::Opcode::ISub32:
    case IR::Opcode::IMul32:
    case IR::Opcode::ShiftLeftLogical32:
    case IR::Opcode::ShiftRightLogical32:
    case IR::Opcode::BitwiseAnd32:
    case IR::Opcode::BitwiseOr32:
    case IR::Opcode::BitwiseXor32:
    case IR::Opcode::BitFieldUExtract:
    case IR::Opcode::BitwiseNot32:
    case IR::Opcode::UMin32:
    case IR::Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

std::size_t SrtGvnTable::KeyHash::operator()(const Key& key) const {
    // Wraps modulo 2^32. A collision costs only time, because the map still compares whole keys.
    u32 h = 0;
    for (const u32 e : key) {
        h = (h + (e << 6) + (e >> 2) + 0x9E3779B9u) ^ e;
    }
    return h;
}

u32 SrtGvnTable::ValueNumber(IR::Inst* inst) {
    const auto it = value_numbers.find(IR::Value{inst});
    if (it != value_numbers.end()) {
        return it->second;
    }
    return ComputeInstValueNumber(*this, inst);
}

u32 ComputeInstValueNumber(SrtGvnTable& table, IR::Inst* inst) {
    const IR::Value self{inst};
    ASSERT(!table.value_numbers.contains(self));
    const IR::Opcode op = inst->GetOpcode();
    const bool structural = op == IR::Opcode::ReadConst || op == IR::Opcode::ReadConstBuffer ||
                            op == IR::Opcode::GetUserData ||
                            op == IR::Opcode::CompositeConstructU32x2 ||
                            IsSrtOffsetOperation(op);
    // The operands are not looked at here, which is what ends the recursion at a phi. Two such
    // instructions never share a number, even with equal operands.
    if (!structural) {
        const u32 number = table.NewNumber();
        table.value_numbers.emplace(self, number);
        return number;
    }
    // Operand numbers follow in argument order, so a + b and b + a get different keys.
    SrtGvnTable::Key key{static_cast<u32>(op), static_cast<u32>(inst->Flags())};
    for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
        const IR::Value arg = inst->Arg(i);
        if (const auto it = table.value_numbers.find(arg); it != table.value_numbers.end()) {
            key.push_back(it->second);
        } else if (!arg.IsImmediate()) {
            // The lookup above has just missed, which meets the callee's requirement that the
            // instruction has no number yet.
            key.push_back(ComputeInstValueNumber(table, arg.Inst()));
        } else {
            const u32 number = table.NewNumber();
            // Recorded so that the next use of the same immediate finds this number and yields an
            // equal key.
            table.value_numbers.emplace(arg, number);
            key.push_back(number);
        }
    }
    // The 0 is only a placeholder: a number is drawn when the key is new, otherwise the earlier
    // instruction's number is reused.
    const auto [it, inserted] = table.expressions.try_emplace(key, 0);
    if (inserted) {
        it->second = table.NewNumber();
    }
    table.value_numbers.emplace(self, it->second);
    return it->second;
}

} // namespace Shader::Optimization
