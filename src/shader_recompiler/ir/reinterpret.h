#pragma once

// Per-component number conversions of formatted memory accesses whose guest number format has no
// host equivalent: the host access moves the raw bits (or plain unorm data) and the shader
// converts. The value handled is one component as an F32; for the integer conversions it carries
// the raw integer bits.

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/number_format.h"

namespace Shader::IR {

/// The component as the shader sees it after a read; emits nothing for None.
[[nodiscard]] F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value,
                                            AmdGpu::NumberConversion conversion);

/// The bits (as an F32) that the host access stores for the component; emits nothing for None.
/// Srgb has no write conversion and stops the process.
[[nodiscard]] F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                                             AmdGpu::NumberConversion conversion);

} // namespace Shader::IR
