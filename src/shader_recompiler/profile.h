#pragma once

// The host capabilities that steer recompilation; stored with the pipeline cache, so the layout
// is kept stable.

#include "common/types.h"

namespace Shader {

struct Profile {
    u32 supported_spirv{0x00010000};
    u32 subgroup_size{}; ///< lanes per host subgroup
    u32 max_ubo_size{};
    u32 max_viewport_width{};
    u32 max_viewport_height{};
    u32 max_shared_memory_size{};
    u8 reserved_flags[4]{};
    u8 float64_supported{};
    u8 manual_interpolation{};          ///< fragment inputs interpolated in the shader
    u8 explicit_vertex_parameter_amd{}; ///< VK_AMD_shader_explicit_vertex_parameter
    u8 fragment_barycentric_khr{};      ///< VK_KHR_fragment_shader_barycentric
};

} // namespace Shader
