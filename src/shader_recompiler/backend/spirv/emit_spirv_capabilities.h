#pragma once

// The declarations every module ends with: entry point and execution modes, capabilities and
// extensions, denorm and rounding float controls. They run after the entry function's body, so
// that the interface list holds every variable the emitters declared.

#include <mutex>
#include <string_view>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

/// OpEntryPoint "main" with every interface variable, and the logical stage's execution modes.
void DefineEntryPoint(const Info& info, EmitContext& ctx, Id main);
/// The capabilities and extensions the shader's usage asks for and the host offers.
void SetupCapabilities(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info,
                       EmitContext& ctx);
/// Denorm flush or preserve modes per width; what the host lacks is warned once per process.
void SetupDenormFlushMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                          Id main);
/// Logs `message` as a warning the first time `flag` is passed: what the host lacks is said once
/// per process, not once per shader.
void WarnOnce(std::once_flag& flag, std::string_view message);
/// Round-to-zero modes per width; what the host lacks is warned once per process.
void SetupRoundingMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                       Id main);

} // namespace Shader::Backend::SPIRV
