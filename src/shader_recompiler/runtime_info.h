#pragma once

// The per-stage run-time state that the pipeline cache passes (by value) to the recompiler.

#include <array>
#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Shader {

/// Hull-stage fields; the tessellation preprocessing writes the strides and the region base.
struct HullRuntimeInfo {
    u32 out_cp_stride; ///< output control-point stride in bytes
    u32 in_cp_count;   ///< input control points per patch
    u32 thread_count;  ///< hull threads (output control points) per patch
    u32 domain;        ///< 0 isoline, 1 triangle, 2 quad
    u32 reserved;
    u32 in_cp_stride; ///< input control-point stride in bytes
    u32 out_region_base;
    u8 offchip_lds_enable; ///< the shader receives the off-chip LDS base in a scalar register

    /// A hull stage that only copies one control point per thread through.
    bool PassThroughHullStage() const {
        return out_region_base == 0 && in_cp_stride == out_cp_stride && thread_count == 1;
    }
};

/// Domain-stage fields; out_cp_stride sits where the hull's does.
struct DomainRuntimeInfo {
    u32 out_cp_stride;     ///< the hull's output control-point stride in bytes
    u32 tess_type;         ///< 0 isolines, 1 triangles, 2 quads
    u32 tess_topology;     ///< 3 triangles counter-clockwise; other values clockwise
    u32 tess_partitioning; ///< 0 integer, 1 power of two, 2 fractional odd, 3 fractional even
};

struct GeometryRuntimeInfo {
    u32 gs_input_primitive;  ///< the GPU primitive type
    u32 gs_output_primitive; ///< 0 points, 1 line strip, 2 triangle strip
    u32 gs_output_vertices;  ///< maximum output vertices
    u32 gs_invocations;
    u32 gs_input_vertex_dwords; ///< dwords per input vertex, the position first
    u32 gs_vert_itemsize;       ///< configured dwords per output vertex of the geometry ring
};

struct ComputeRuntimeInfo {
    u32 shared_memory_size; ///< bytes
    std::array<u32, 3> workgroup_size;
    /// Per axis x, y, z: the workgroup index is passed in a scalar register.
    std::array<u8, 3> tgid_enable;
};

/// What a vertex-type shader's export to position 1-3 carries, per component.
enum class VsOutput : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,
    CullDist7 = 14,
    ClipDist0 = 15,
    ClipDist7 = 22,
};

/// The output kinds of one position export's four components.
using VsOutputMap = std::array<VsOutput, 4>;

/// The fields of a colour target that a pixel shader's export needs, packed as the pipeline cache
/// keeps them: data format bits 5-0, number type 9-6, conversion kind 12-10 (a
/// AmdGpu::NumberConversion), export format 16-13 (0: the target is not written), and the channel
/// selector of output channel k in byte 3 + k (4-7 pick source component 0-3; below 4 keep k).
struct ColorBufferInfo {
    u64 raw;

    [[nodiscard]] u32 DataFormat() const { return static_cast<u32>(raw & 0x3F); }
    [[nodiscard]] u32 NumberType() const { return static_cast<u32>((raw >> 6) & 0xF); }
    [[nodiscard]] u32 ConversionKind() const { return static_cast<u32>((raw >> 10) & 7); }
    [[nodiscard]] u32 ExportFormat() const { return static_cast<u32>((raw >> 13) & 0xF); }
    [[nodiscard]] u32 ChannelSelector(u32 channel) const {
        return static_cast<u32>((raw >> (24 + 8 * channel)) & 0xFF);
    }
};
static_assert(sizeof(ColorBufferInfo) == 8);

/// One fragment input: where its value comes from and how a missing one is defaulted.
struct PsInput {
    u8 source_param;
    u8 uses_default;
    u8 flat_shaded;
    u8 default_select; ///< 0 to 3
};

struct RuntimeInfo {
    u32 logical_stage{}; ///< the stage's SwStage value
    HwStage hw_stage{};  ///< the hardware stage the program runs on
    u32 num_user_data{}; ///< user-data scalar registers the stage receives
    union {
        HullRuntimeInfo hull;
        DomainRuntimeInfo domain;
        GeometryRuntimeInfo geometry;
    };
    /// The shader's float mode: denorms 0 flush, 3 preserve; rounding 0 nearest even, 1 plus
    /// infinity, 2 minus infinity, 3 toward zero.
    u32 denorm_mode_f32{};
    u32 denorm_mode_f16_f64{};
    u32 round_mode_f32{};
    u32 round_mode_f16_f64{};
    ComputeRuntimeInfo compute{};
    u32 allocated_vgpr_count{}; ///< (VGPRS + 1) x 4, at most 256
    std::array<PsInput, 32> fs_inputs{};
    u32 num_fs_inputs{}; ///< the inputs of fs_inputs that the stage has
    /// 1: the vertex stage passes its clip distances as a generic attribute at location 0.
    u32 clip_attribute_count{};
    u32 ps_input_addr{}; ///< low byte: the barycentric enable bits
    std::array<ColorBufferInfo, 8> color_buffers{};
    u32 depth_export_format{};
    u32 depth_export_mask{};

    // Vertex-type stages
    u32 num_input_vgprs{}; ///< system-value vector registers the hardware fills (VGPR_COMP_CNT)
    u32 step_rate_0{};     ///< instance step rates of the index registers v1 and v2
    u32 step_rate_1{};
    /// Shader-register offsets of the user-data registers that an indirect draw fills with the
    /// base vertex and the base instance; 0 none.
    u16 vertex_offset_sh{};
    u16 instance_offset_sh{};
    bool tess_emulated_primitive{}; ///< primitives emulated with tessellation (vertex stage only)
    std::array<VsOutputMap, 3> vs_outputs{}; ///< what positions 1-3 carry
    u32 ls_output_stride{};                  ///< bytes per vertex a local-stage shader writes
    u32 es_vertex_data_dwords{}; ///< dwords per vertex an export-stage shader writes to the ring
    /// Bit j: user clip plane j (0-5) is enabled; the vertex stage computes its distance.
    u32 user_clip_plane_mask{};
    bool clip_space_conversion{}; ///< the position is in screen space; the epilogue converts it
    bool depth_range_remap{};     ///< the epilogue maps clip-space depth -w..w onto 0..w

    // Geometry stage: the copy shader's words (owned by the caller for the compilation)
    std::span<const u32> gs_copy_shader_code{};
    u64 gs_copy_shader_hash{}; ///< the copy shader's binary-info hash, which names its code

    // Fragment stage
    u32 ps_input_ena{};          ///< which inputs the hardware enables (bits as in ps_input_addr)
    u8 num_samples{};            ///< samples per pixel of the render targets
    u8 front_face_int{};         ///< the front-face input is 1 / 0 rather than 1.0 / -1.0
    bool dual_source_blending{}; ///< target 1 takes the colour-buffer record of target 0
    /// The clip distances arrive as one more generic input after the shader's own; the stage
    /// discards the fragments where one is negative.
    bool fs_clip_distance_input{};

    RuntimeInfo() : hull{} {}
};

} // namespace Shader
