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
};

/// Domain-stage fields; out_cp_stride sits where the hull's does.
struct DomainRuntimeInfo {
    u32 out_cp_stride; ///< the hull's output control-point stride in bytes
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
    };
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
