#pragma once

// Removal of trivial phis, shared by the passes that make phis on demand: a phi whose operands
// are one value and itself stands for that value.

#include <optional>
#include <vector>

#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

/// The one value the phi merges besides itself (empty when it has no other operand), or nothing
/// when it merges two different values and must stay.
[[nodiscard]] std::optional<IR::Value> TrivialPhiValue(const IR::Inst& phi);

/// Queues the phi's phi users (they may become trivial in turn), redirects its uses to `value`
/// and unlinks it from its block.
void ReplaceTrivialPhi(IR::Inst& phi, const IR::Value& value, std::vector<IR::Inst*>& worklist);

} // namespace Shader::Optimization
