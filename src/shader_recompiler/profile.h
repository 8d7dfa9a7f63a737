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
    u8 reserved_flags[4]{}; ///< [3]: the host has 16-bit float arithmetic (SupportsFloat16)
    u8 float64_supported{};
    u8 manual_interpolation{};          ///< fragment inputs interpolated in the shader
    u8 explicit_vertex_parameter_amd{}; ///< VK_AMD_shader_explicit_vertex_parameter
    u8 fragment_barycentric_khr{};      ///< VK_KHR_fragment_shader_barycentric

    // Read by the SPIR-V backend.
    u32 spirv_version{0x00010600}; ///< the version word of every module header
    u32 dma_page_bits{};           ///< log2 of the guest page size of the direct-access page table
    bool supports_independent_denorm_modes{};
    bool supports_independent_rounding_modes{};
    bool supports_fp16_denorm_preserve{};
    bool supports_fp16_denorm_flush{};
    bool supports_fp16_round_to_zero{};
    bool supports_fp32_denorm_flush{};
    bool supports_fp32_round_to_zero{};
    bool supports_fp64_denorm_preserve{};
    bool supports_fp64_denorm_flush{};
    bool supports_fp64_round_to_zero{};
    bool supports_fp16_signed_zero_inf_nan_preserve{};
    bool supports_fp32_signed_zero_inf_nan_preserve{};
    bool supports_fp64_signed_zero_inf_nan_preserve{};
    bool supports_image_load_store_lod{};
    bool supports_amd_gcn_shader{};
    bool supports_trinary_minmax{};
    bool supports_buffer_atomic_float_min_max{};
    bool supports_image_atomic_float_min_max{};
    bool supports_buffer_int64_atomics{};
    bool supports_shared_int64_atomics{};
    bool supports_workgroup_explicit_memory_layout{};
    bool supports_shader_clock{};
    bool supports_stencil_export{};
    bool lower_left_origin{};
    bool needs_integer_clamp_emulation{}; ///< integer clamps as min then max
    bool needs_buffer_offsets{}; ///< buffers bound aligned; byte offsets in the push constants
    /// The host splits a 64-invocation workgroup into subgroups that do not run in lockstep, so
    /// shared-memory exchanges between invocations need workgroup barriers.
    bool needs_lds_barriers{};
    bool clip_distance_emulation{};
    bool relaxed_float_modes{}; ///< pixel shaders keep only the rounding mode, no NoContraction
    /// Exports to 8-bit normalised colour targets subtract 0.002 / 255 before the host converts
    /// them. The cache's record has no byte for it.
    bool unorm8_export_bias{};

    // The capabilities the instruction translators ask about, by meaning: the cache's record
    // keeps them as byte 27 (16-bit floats), byte 44 (the GCN shader built-ins, which give the
    // cube-face index), byte 51 (explicit vertex parameters) and byte 52 (fragment-shader
    // barycentrics).

    /// Half floats convert with the host's 16-bit float type rather than through 32-bit packing.
    [[nodiscard]] bool SupportsFloat16() const { return reserved_flags[3] != 0; }
    /// The host has a native cube-face-index instruction.
    [[nodiscard]] bool HasCubeFaceIndex() const { return supports_amd_gcn_shader; }
    /// The host hands the shader per-vertex attribute values and barycentrics
    /// (VK_AMD_shader_explicit_vertex_parameter).
    [[nodiscard]] bool SupportsExplicitVertexParameter() const {
        return explicit_vertex_parameter_amd != 0;
    }
    /// 8-bit normalised colour exports are biased down by 0.002 / 255.
    [[nodiscard]] bool NeedsUnorm8ExportBias() const { return unorm8_export_bias; }
    /// The host hands the shader its barycentric coordinates (VK_KHR_fragment_shader_barycentric).
    [[nodiscard]] bool SupportsFragmentBarycentric() const { return fragment_barycentric_khr != 0; }
};

} // namespace Shader
