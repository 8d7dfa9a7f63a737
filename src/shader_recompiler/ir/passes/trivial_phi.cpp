/*
 * Scans a phi's operands for a second distinct value and, once the caller has the single one,
 * splices the phi out; phis put on the worklist are left for the caller to test again.
 */
#include "shader_recompiler/ir/passes/trivial_phi.h"

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Optimization {

std::optional<IR::Value> TrivialPhiValue(const IR::Inst& phi) {
    const IR::Value self{const_cast<IR::Inst*>(&phi)};
    IR::Value same;
    for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
        const IR::Value operand = phi.Arg(i);
        if (operand == same || operand == self) {
            continue;
        }
        // `same` starts empty, so only a second distinct operand gets here: (a, phi, a) yields a,
        // (a, phi, b) stops at b.
        if (!same.IsEmpty()) {
            return std::nullopt;
        }
        same = operand;
    }
    return same;
}

void ReplaceTrivialPhi(IR::Inst& phi, const IR::Value& value, std::vector<IR::Inst*>& worklist) {
    // This must run before the redirect below, which takes the uses away from this phi. A phi that
    // uses it in two operands is queued twice.
    for (const IR::Use& use : phi.Uses()) {
        if (use.user != &phi && use.user->IsPhi()) {
            worklist.push_back(use.user);
        }
    }
    IR::Block* const block = phi.GetParent();
    phi.ReplaceUsesWithValue(value);
    block->Instructions().erase(IR::InstructionList::IteratorTo(phi));
}

} // namespace Shader::Optimization
