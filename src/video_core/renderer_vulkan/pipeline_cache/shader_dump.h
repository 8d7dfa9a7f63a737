#pragma once

// Diagnostic shader files under the user "shader" directory: dumps of the guest code and the
// emitted SPIR-V of every compiled permutation ("dumps", when ZQ_DUMP_SHADERS is on), and the
// look-up of a patch module of the same name ("patch"). A patch is only looked up: the compiled
// module is always made from the emitted words.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Vulkan {

/// "{}_{:#018x}_{}": the stage's short name, the shader hash and the permutation index.
std::string ShaderFileName(Shader::HwStage stage, u64 hash, u64 permutation);

/// ZQ_DUMP_SHADERS, read on the first call: on when set and starting with '1', 'y' or 't'.
bool ShaderDumpsEnabled();

/// Writes `words` to dumps/<ShaderFileName>.<extension> when dumping is on. A dump that cannot be
/// written is logged and dropped (no partial file stays). Any compiling thread.
void DumpShader(std::span<const u32> words, u64 hash, Shader::HwStage stage, u64 permutation,
                std::string_view extension);

/// The words of patch/<ShaderFileName>.<extension> (creating the patch directory when missing);
/// nothing when no such file exists, or it is a directory, or it cannot be read whole. 1 to 3
/// trailing bytes are ignored.
std::optional<std::vector<u32>> FindShaderPatch(u64 hash, Shader::HwStage stage, u64 permutation,
                                                std::string_view extension);

} // namespace Vulkan
