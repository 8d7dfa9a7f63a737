#pragma once

// The ZQ_DIRECT_MEMORY_ACCESS switch shared by the shader info collection and the constant-read
// emitter.

namespace Shader::Backend::SPIRV {

/// ZQ_DIRECT_MEMORY_ACCESS, read once per process (thread-safe): on when its first character is
/// '1', 'y' or 't'; unset or anything else is off.
bool DirectMemoryAccessEnabled();

} // namespace Shader::Backend::SPIRV
