// Breadth-first search from a value over the producers of its operands for the reads that differ
// between invocations. Other per-invocation sources (memory at invocation-dependent addresses is
// found through its address) are not special-cased.

#include "shader_recompiler/ir/passes/invocation_dependence.h"

#include <deque>
#include <unordered_set>

namespace Shader::Optimization {

namespace {

bool IsInvocationRead(const IR::Inst& inst) {
    if (inst.GetOpcode() == IR::Opcode::LaneId) {
        return true;
    }
    if (inst.GetOpcode() != IR::Opcode::GetAttributeU32) {
        return false;
    }
    const IR::Attribute attribute = inst.Arg(0).Attribute();
    return attribute == IR::Attribute::LocalInvocationId ||
           attribute == IR::Attribute::LocalInvocationIndex;
}

} // namespace

bool DependsOnInvocation(const IR::Value& value) {
    if (value.IsImmediate()) {
        return false;
    }
    std::deque<const IR::Inst*> queue{value.Inst()};
    std::unordered_set<const IR::Inst*> queued{value.Inst()};
    while (!queue.empty()) {
        const IR::Inst* const inst = queue.front();
        queue.pop_front();
        if (IsInvocationRead(*inst)) {
            return true;
        }
        for (std::size_t i = inst->NumArgs(); i-- > 0;) {
            const IR::Value arg = inst->Arg(i);
            if (!arg.IsImmediate() && queued.insert(arg.Inst()).second) {
                queue.push_back(arg.Inst());
            }
        }
    }
    return false;
}

} // namespace Shader::Optimization
