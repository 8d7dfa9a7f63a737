#pragma once

// The copy-shader parser: a geometry stage's copy shader reads each output vertex back from the
// geometry ring and exports it. Interpreting the offsets it loads and the targets it exports them
// to tells which output every ring location of the geometry shader holds.

#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Shader {

/// Decodes the copy shader `code` up to its S_ENDPGM (or the end of the span) and returns which
/// output each loaded ring offset is exported to. Tracks the scalar constants built with
/// S_MOVK_I32, S_ADDK_I32, S_MOV_B32, S_LSHL_B32 and S_BFM_B32; other instructions are skipped.
/// Guest code: a first word other than S_MOV_B32 vcc_hi with a literal, shift or mask sources
/// that are not positive inline integers, a loaded register past v63, a scalar offset of unknown
/// value, and any word the decoder refuses stop the process.
[[nodiscard]] CopyShaderLayout ParseCopyShader(std::span<const u32> code);

} // namespace Shader
