/*
 * Answers an environment switch from a function-local static, so changing the variable after the
 * first call has no effect.
 */
#include "shader_recompiler/backend/spirv/direct_memory_access.h"

#include <cstdlib>

namespace Shader::Backend::SPIRV {

bool DirectMemoryAccessEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("ZQ_DIRECT_MEMORY_ACCESS");
        return value && (value[0] == '1' || value[0] == 'y' || value[0] == 't');
    }();
    return enabled;
}

} // namespace Shader::Backend::SPIRV
