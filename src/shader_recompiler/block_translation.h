#pragma once

// Block translation: the control-flow graph of one shader becomes IR blocks, one per graph block,
// each holding the IR of its instructions and the condition of its closing branch, linked along
// the graph's edges, with the stage prologue in the first block.

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

/// Translates every block of `graph` (split and pruned) into `program`, whose info must be set. On
/// return the program's block list holds one IR block per graph block in ascending begin order,
/// the blocks are linked and the post-order list is set. Every opcode without a translator is
/// logged before the translation stops with "Shader translation has failed"; other impossible
/// input stops where it is met.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, ControlFlowGraph& graph,
                          const RuntimeInfo& runtime_info, const Profile& profile);

} // namespace Shader::Gcn
