#pragma once

// Where a vertex-type stage's exports to positions 1 to 3 go on the host: the runtime info's
// vertex output map names, per component, the built-in output (point size, layer, viewport,
// clip or cull distance) the console's fixed function takes it as.

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {

/// Writes `value` (component `comp` of `attribute`, Position1 to Position3) to the built-in
/// output the runtime info's vs_outputs assign, through `ir`. An unmapped component is skipped
/// with a warning; edge and kill flags, the cut flag and unknown kinds stop ("Unhandled output").
void ExportPosition(IREmitter& ir, const RuntimeInfo& runtime_info, Attribute attribute, u32 comp,
                    const F32& value);

} // namespace Shader::IR
