#pragma once

// The tessellation stages that draw the console's rectangle lists and quad lists as patch lists:
// a control stage that makes the four corners of a quad (computing a rectangle's missing corner,
// or reordering a quad's vertices) with every level 1.0, and an evaluation stage on the quad
// domain that places each generated vertex on one corner and forwards the fragment inputs.

#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

enum class ListTessellationKind : u32 {
    RectListControl = 0,  ///< 3 control points: three corners of an axis-aligned rectangle
    QuadListControl = 1,  ///< 4 control points: the quad's vertices in order
    QuadEvaluation = 2,
};

/// The SPIR-V 1.5 words of the stage of `kind`. It forwards the inputs the fragment stage of
/// `fs_info` declares, at the locations it reads them (the clip attribute at location 0 and the
/// parameters after it when `clip_attribute_count` is 1). Runs on the thread building the
/// pipeline; keeps nothing.
std::vector<u32> EmitListTessellationShader(ListTessellationKind kind, const RuntimeInfo& fs_info);

} // namespace Shader::Backend::SPIRV
