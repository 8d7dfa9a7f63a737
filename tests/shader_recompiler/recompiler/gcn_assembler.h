#pragma once

// GCN machine code for the recompiler tests, assembled by llvm-mc (-mcpu=bonaire) from text.

#include <string_view>
#include <vector>

#include "common/types.h"

namespace Shader::RecompilerTest {

/// The words llvm-mc encodes `source` (one instruction a line) to, in order. Throws
/// std::runtime_error with llvm-mc's output when it refuses the text.
std::vector<u32> AssembleGcn(std::string_view source);

} // namespace Shader::RecompilerTest
