// Read-lane elimination: shaders park scalar values in lanes of a vector register with WriteLane
// and fetch them later with ReadLane. A ReadLane of a constant lane whose value can be traced to
// the WriteLane that wrote that lane (through writes to other lanes and through phis) is replaced
// by the written value; across phis the pass builds U32 phis of the per-path values, and removes
// those that turn out to merge a single value.
//
// Assumes SSA form. Guarantees each replaced ReadLane is Void with its users reading the written
// value; anything it cannot prove (a lane computed at run time, a web reaching values that are
// not lane writes) is left to be emitted as a lane read.

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/trivial_phi.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

using PhiMap = std::unordered_map<Inst*, Value>;

/// Where following the writes of one lane ends.
struct LaneChain {
    enum class End { Resolved, Instruction, Unknown };
    End end;
    Value value;          ///< Resolved: the written value
    Inst* inst = nullptr; ///< Instruction: the first instruction that is not a WriteLane
};

LaneChain FollowLaneChain(Inst* inst, u32 lane) {
    while (inst->GetOpcode() == Opcode::WriteLane) {
        const Value written_lane = inst->Arg(2);
        if (!written_lane.IsImmediate()) {
            return {LaneChain::End::Unknown, {}};
        }
        if (written_lane.U32() == lane) {
            return {LaneChain::End::Resolved, inst->Arg(1)};
        }
        const Value old = inst->Arg(0);
        if (old.IsImmediate()) {
            return {LaneChain::End::Unknown, {}};
        }
        inst = old.Inst();
    }
    return {LaneChain::End::Instruction, {}, inst};
}

/// True when every path of the phi web from `phi` ends in a write of `lane` or an undefined
/// value, so GetRealValue can resolve it. A lane read met inside the web has no resolution of its
/// own, so a web holding one is refused and the outer read stays.
bool CheckPhiWeb(Inst* phi, u32 lane) {
    std::deque<Inst*> queue{phi};
    boost::container::small_vector<Inst*, 16> queued{phi};
    while (!queue.empty()) {
        Inst* const inst = queue.front();
        queue.pop_front();
        const LaneChain chain = FollowLaneChain(inst, lane);
        if (chain.end == LaneChain::End::Resolved) {
            continue;
        }
        if (chain.end == LaneChain::End::Unknown) {
            return false;
        }
        const Opcode op = chain.inst->GetOpcode();
        if (op != Opcode::Phi && op != Opcode::UndefU32) {
            return false;
        }
        for (std::size_t i = 0; i < chain.inst->NumArgs(); ++i) {
            const Value arg = chain.inst->Arg(i);
            if (arg.IsImmediate() || std::ranges::find(queued, arg.Inst()) != queued.end()) {
                continue;
            }
            queue.push_back(arg.Inst());
            queued.push_back(arg.Inst());
        }
    }
    return true;
}

/// The value of `lane` of the vector value `inst` produces, copying phis as U32 phis.
Value GetRealValue(PhiMap& phi_map, Inst* inst, u32 lane) {
    const LaneChain chain = FollowLaneChain(inst, lane);
    if (chain.end == LaneChain::End::Resolved) {
        return chain.value;
    }
    ASSERT(chain.end == LaneChain::End::Instruction);
    Inst* const end = chain.inst;
    if (end->GetOpcode() == Opcode::UndefU32) {
        return Value{end};
    }
    ASSERT(end->IsPhi());
    if (const auto it = phi_map.find(end); it != phi_map.end()) {
        return it->second;
    }
    IR::Block* const block = end->GetParent();
    Inst* const copy = &*block->PrependNewInst(IR::InstructionList::IteratorTo(*end), Opcode::Phi,
                                               {}, static_cast<u32>(IR::Type::U32));
    // Mapped before the operands are resolved, so a cycle through a loop phi ends at the copy.
    phi_map.emplace(end, Value{copy});
    boost::container::small_vector<Value, 5> operands;
    for (std::size_t i = 0; i < end->NumArgs(); ++i) {
        const Value arg = end->Arg(i);
        operands.push_back(arg.IsImmediate() ? arg : GetRealValue(phi_map, arg.Inst(), lane));
    }
    for (std::size_t i = 0; i < operands.size(); ++i) {
        copy->AddPhiOperand(end->PhiBlock(i), operands[i]);
    }
    return Value{copy};
}

} // namespace

void ReadLaneEliminationPass(IR::Program& program) {
    PhiMap phi_map;
    std::vector<Inst*> worklist;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() != Opcode::ReadLane) {
                continue;
            }
            const Value lane_arg = inst.Arg(1);
            const Value vector = inst.Arg(0);
            if (!lane_arg.IsImmediate() || vector.IsImmediate()) {
                continue;
            }
            const u32 lane = lane_arg.U32();
            const LaneChain chain = FollowLaneChain(vector.Inst(), lane);
            Value value;
            if (chain.end == LaneChain::End::Resolved) {
                value = chain.value;
            } else if (chain.end == LaneChain::End::Unknown || !chain.inst->IsPhi() ||
                       !CheckPhiWeb(chain.inst, lane)) {
                continue;
            } else {
                value = GetRealValue(phi_map, chain.inst, lane);
                for (const auto& [phi, copy] : phi_map) {
                    worklist.push_back(copy.Inst());
                }
                phi_map.clear();
            }
            if (value.Type() == IR::Type::Void) {
                continue;
            }
            for (const IR::Use& use : inst.Uses()) {
                if (use.user->IsPhi()) {
                    worklist.push_back(use.user);
                }
            }
            inst.ReplaceUsesWithValue(value);
        }
    }

    // Copies that carry one value on every path give way to that value.
    while (!worklist.empty()) {
        Inst* const phi = worklist.back();
        worklist.pop_back();
        if (!phi->IsPhi()) {
            continue;
        }
        const std::optional<Value> same = TrivialPhiValue(*phi);
        if (!same) {
            continue;
        }
        ASSERT(!same->IsEmpty());
        ReplaceTrivialPhi(*phi, *same, worklist);
    }
}

} // namespace Shader::Optimization
