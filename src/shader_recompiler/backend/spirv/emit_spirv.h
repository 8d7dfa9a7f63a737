#pragma once

// SPIR-V emission of one finished IR program (one pipeline stage).

#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

/// Turns the program into a SPIR-V module and returns its words. Advances `bindings` past the
/// stage's buffers, images, samplers and user-data words. Writes the programs's block and
/// instruction id slots, so one program is emitted by one call at a time. Never fails: an
/// impossible program stops the process (status 23). Called on compile threads, many at once.
std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           IR::Program& program, Bindings& bindings);

} // namespace Shader::Backend::SPIRV
