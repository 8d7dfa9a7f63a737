#pragma once

// Which values differ between the invocations of a workgroup, as the barrier and wave64 passes
// need to know where control flow stops being uniform.

#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

/// True when `value` is, or is computed from, a read of the invocation's local id, its local
/// index or its lane id (a breadth-first search over producers, phi operands included).
/// Immediates give false.
[[nodiscard]] bool DependsOnInvocation(const IR::Value& value);

} // namespace Shader::Optimization
