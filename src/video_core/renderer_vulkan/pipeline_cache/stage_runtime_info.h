#pragma once

// The run-time state of one shader stage (Shader::RuntimeInfo) from the GPU registers: the part
// of a draw's or dispatch's state, besides the code, that the recompiler bakes into a module.

#include <array>
#include <optional>
#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace AmdGpu {
struct RegisterFile;
}

namespace Vulkan {

struct StageContext;

/// Registers of a compute queue's set (SH registers 0x2E00 to 0x2E4F), indexed from 0x2E00.
using ComputeRegisters = std::span<const u32, 80>;

/// The compute register set's indices read for a dispatch.
namespace ComputeReg {
inline constexpr u32 NumThreadX = 0x07;
inline constexpr u32 PgmLo = 0x0C;
inline constexpr u32 PgmRsrc1 = 0x12;
inline constexpr u32 PgmRsrc2 = 0x13;
inline constexpr u32 UserData0 = 0x40;
} // namespace ComputeReg

/// Packs the position-export vectors PA_CL_VS_OUT_CNTL enables into `outputs` (the misc vector,
/// then clip/cull distances 0-3, then 4-7, each written only when enabled, packed from the
/// first) and returns how many were written (0 to 3). Unwritten vectors are left as they are.
u32 VsOutputMap(std::span<Shader::VsOutputMap, 3> outputs, u32 pa_cl_vs_out_cntl);

/// What the runtime info of a stage is built from besides the context's register file.
struct RuntimeInfoSources {
    const Shader::Profile& profile;
    bool depth_clip_control = false; ///< the device maps [-1, 1] depth itself
    /// The dispatching queue's register set; read for the compute stage only.
    std::optional<ComputeRegisters> compute_regs;
};

/// The runtime info of `sw_stage` running on `hw_stage`, zero-filled then written from the
/// context's registers (the compute set for compute), its colour records, indirect parameters
/// and TessControl Info (local stages read its tessellation constants). Empty when the stage
/// cannot run: a geometry stage's copy shader does not lie in accessible guest memory (logged).
/// Stops the process for a tessellation topology with bit 7 set feeding a geometry stage and for
/// a local stage whose TessControl Info has no tessellation-constants location.
std::optional<Shader::RuntimeInfo> BuildRuntimeInfo(const StageContext& context,
                                                    const RuntimeInfoSources& sources,
                                                    Shader::HwStage hw_stage,
                                                    Shader::SwStage sw_stage);

} // namespace Vulkan
