#pragma once

// The per-stage run-time state that the pipeline cache passes (by value) to the recompiler.

#include <array>

#include "common/types.h"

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
};

struct ComputeRuntimeInfo {
    u32 shared_memory_size; ///< bytes
    std::array<u32, 3> workgroup_size;
};

/// One fragment input: where its value comes from and how a missing one is defaulted.
struct PsInput {
    u8 source_param;
    u8 uses_default;
    u8 flat_shaded;
    u8 default_select; ///< 0 to 3
};

struct RuntimeInfo {
    u32 logical_stage{}; ///< the stage's SwStage value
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
    u32 ps_input_addr{}; ///< low byte: the barycentric enable bits
    /// Per colour target its register entry; bits 13-16 hold the export format.
    std::array<u32, 8> color_buffers{};
    u32 depth_export_format{};
    u32 depth_export_mask{};

    RuntimeInfo() : hull{} {}
};

} // namespace Shader
