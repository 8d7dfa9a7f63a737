#pragma once

// Shader::Profile: the host capabilities that steer recompilation. Its first 64 bytes are the
// pipeline cache's profile record: the cache stores them on disk and compares them with the
// current host's before it trusts anything it cached, so that part is a file format (little-endian,
// no padding) whose offsets the static_asserts below pin. The pipeline cache fills every record
// field from the Vulkan device; options the record does not hold follow it.

#include <cstddef>
#include <span>

#include "common/types.h"

namespace Shader {

struct Profile {
    /// Bytes of the record at the start of the object.
    static constexpr std::size_t RecordSize = 64;

    u32 max_viewport_width{};      ///< 0: limits.maxViewportDimensions[0]
    u32 max_viewport_height{};     ///< 4: limits.maxViewportDimensions[1]
    u32 max_shared_memory_size{};  ///< 8: limits.maxComputeSharedMemorySize
    u32 spirv_version{0x00010600}; ///< 12: the version word of every module header
    u32 subgroup_size{};           ///< 16: lanes per host subgroup
    u32 dma_page_bits{};           ///< 20: log2 of the buffer cache's device-address page size
    bool supports_int8{};          ///< 24
    bool supports_int16{};         ///< 25
    bool supports_int64{};         ///< 26
    bool supports_float16{};       ///< 27: 16-bit float arithmetic
    bool float64_supported{};      ///< 28
    bool supports_independent_denorm_modes{};          ///< 29
    bool supports_independent_rounding_modes{};        ///< 30
    bool supports_fp16_denorm_preserve{};              ///< 31
    bool supports_fp16_denorm_flush{};                 ///< 32
    bool supports_fp16_round_to_zero{};                ///< 33
    bool supports_fp32_denorm_preserve{};              ///< 34
    bool supports_fp32_denorm_flush{};                 ///< 35
    bool supports_fp32_round_to_zero{};                ///< 36
    bool supports_fp64_denorm_preserve{};              ///< 37
    bool supports_fp64_denorm_flush{};                 ///< 38
    bool supports_fp64_round_to_zero{};                ///< 39
    bool supports_fp16_signed_zero_inf_nan_preserve{}; ///< 40
    bool supports_fp32_signed_zero_inf_nan_preserve{}; ///< 41
    bool supports_fp64_signed_zero_inf_nan_preserve{}; ///< 42
    bool supports_image_load_store_lod{};              ///< 43
    bool supports_amd_gcn_shader{};                    ///< 44: gives the cube-face instruction
    bool supports_trinary_minmax{};                    ///< 45
    bool supports_buffer_atomic_float_min_max{};       ///< 46
    bool supports_image_atomic_float_min_max{};        ///< 47
    bool supports_buffer_int64_atomics{};              ///< 48
    bool supports_shared_int64_atomics{};              ///< 49
    bool supports_workgroup_explicit_memory_layout{};  ///< 50
    /// 51: VK_AMD_shader_explicit_vertex_parameter (per-vertex values and AMD barycentrics).
    bool supports_amd_explicit_vertex_parameter{};
    /// 52: VK_KHR_fragment_shader_barycentric; asked for only without the AMD extension, so the
    /// two are never both set, and the emitters also use it as the number 0 or 1.
    bool supports_fragment_shader_barycentric{};
    bool supports_shader_clock{};         ///< 53
    bool needs_integer_clamp_emulation{}; ///< 54: integer clamps as min then max; written 0
    bool lower_left_origin{};             ///< 55: written 0
    /// 56: the barycentric extension on the NVIDIA proprietary driver: fragment inputs are
    /// interpolated in the shader from their per-vertex values (the first interpolation step
    /// included), which that extension makes readable.
    bool manual_interpolation{};
    /// 57: interpolated inputs read as integers are rounded before truncation.
    bool interpolated_integer_fix{};
    /// 58: the host splits a 64-invocation workgroup into subgroups that do not run in lockstep,
    /// so shared-memory exchanges between invocations need workgroup barriers.
    bool needs_lds_barriers{};
    bool needs_buffer_offsets{}; ///< 59: buffers bound aligned; byte offsets in the push constants
    bool driver_id_28{};         ///< 60
    /// 61 (NVIDIA proprietary driver): vertex stages pass clip distances down as an attribute.
    bool clip_distance_emulation{};
    bool supports_stencil_export{}; ///< 62
    bool relaxed_float_modes{}; ///< 63: pixel shaders keep only the rounding mode, no NoContraction

    // Not in the record (no host byte sets it; the cache never compares it).

    /// Exports to 8-bit normalised colour targets subtract 0.002 / 255 before the host converts
    /// them.
    bool unorm8_export_bias{};

    /// The record: the first RecordSize bytes, in memory order.
    [[nodiscard]] std::span<const u8, RecordSize> Record() const {
        return std::span<const u8, RecordSize>{reinterpret_cast<const u8*>(this), RecordSize};
    }

    // The capabilities the instruction translators ask about, by meaning.

    /// Half floats convert with the host's 16-bit float type rather than through 32-bit packing.
    [[nodiscard]] bool SupportsFloat16() const { return supports_float16; }
    /// The host has a native cube-face-index instruction.
    [[nodiscard]] bool HasCubeFaceIndex() const { return supports_amd_gcn_shader; }
    /// The host hands the shader per-vertex attribute values and barycentrics
    /// (VK_AMD_shader_explicit_vertex_parameter).
    [[nodiscard]] bool SupportsExplicitVertexParameter() const {
        return supports_amd_explicit_vertex_parameter;
    }
    /// The host hands the shader its barycentric coordinates (VK_KHR_fragment_shader_barycentric).
    [[nodiscard]] bool SupportsFragmentBarycentric() const {
        return supports_fragment_shader_barycentric;
    }
    /// 8-bit normalised colour exports are biased down by 0.002 / 255.
    [[nodiscard]] bool NeedsUnorm8ExportBias() const { return unorm8_export_bias; }
};

static_assert(sizeof(bool) == 1);
static_assert(offsetof(Profile, max_viewport_width) == 0);
static_assert(offsetof(Profile, spirv_version) == 12);
static_assert(offsetof(Profile, dma_page_bits) == 20);
static_assert(offsetof(Profile, supports_int8) == 24);
static_assert(offsetof(Profile, supports_float16) == 27);
static_assert(offsetof(Profile, float64_supported) == 28);
static_assert(offsetof(Profile, supports_independent_denorm_modes) == 29);
static_assert(offsetof(Profile, supports_fp32_denorm_preserve) == 34);
static_assert(offsetof(Profile, supports_fp64_signed_zero_inf_nan_preserve) == 42);
static_assert(offsetof(Profile, supports_amd_gcn_shader) == 44);
static_assert(offsetof(Profile, supports_buffer_atomic_float_min_max) == 46);
static_assert(offsetof(Profile, supports_workgroup_explicit_memory_layout) == 50);
static_assert(offsetof(Profile, supports_amd_explicit_vertex_parameter) == 51);
static_assert(offsetof(Profile, supports_fragment_shader_barycentric) == 52);
static_assert(offsetof(Profile, supports_shader_clock) == 53);
static_assert(offsetof(Profile, needs_integer_clamp_emulation) == 54);
static_assert(offsetof(Profile, lower_left_origin) == 55);
static_assert(offsetof(Profile, manual_interpolation) == 56);
static_assert(offsetof(Profile, interpolated_integer_fix) == 57);
static_assert(offsetof(Profile, needs_lds_barriers) == 58);
static_assert(offsetof(Profile, needs_buffer_offsets) == 59);
static_assert(offsetof(Profile, driver_id_28) == 60);
static_assert(offsetof(Profile, clip_distance_emulation) == 61);
static_assert(offsetof(Profile, supports_stencil_export) == 62);
static_assert(offsetof(Profile, relaxed_float_modes) == 63);
static_assert(offsetof(Profile, unorm8_export_bias) == Profile::RecordSize);

} // namespace Shader
