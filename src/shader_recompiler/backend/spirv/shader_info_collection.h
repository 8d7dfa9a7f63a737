#pragma once

// Shader info collection: the last pass before emission.

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

/// Applies the usage table to one instruction: sets flags and mask bits of `info`, appends the
/// flat-buffer record on the first ReadConst. Throws std::bad_alloc when that append finds the
/// buffer list full.
void CollectShaderInfoFromInst(Info& info, const IR::Inst& inst);

/// Walks every instruction of the program's post order, then applies the direct-memory-access
/// switch (ZQ_DIRECT_MEMORY_ACCESS, read once per process). Throws std::bad_alloc when the
/// flat-buffer record does not fit; no room for the two direct-memory-access records stops the
/// process naming the shader.
void CollectShaderInfoPass(IR::Program& program);

} // namespace Shader::Optimization
