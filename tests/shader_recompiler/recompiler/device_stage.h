#pragma once

// A guest stage translated by the recompiler and emitted for a host like lavapipe, with the user
// data its buffers' V#s come from, for the tests that run recompiled code on the Vulkan device.

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/push_data.h"
#include "shader_recompiler/recompiler/recompiler_test_support.h"

namespace Shader::RecompilerTest {

/// A buffer V# of 32-bit elements at base 0 (the binding), no stride: the guest's raw buffer.
inline constexpr std::array<u32, 4> RAW_BUFFER_SHARP{0, 0, 0x10000, 4u << 15};

/// A stage translated and emitted for a host like lavapipe; a compute stage is one workgroup of
/// 64 invocations.
struct DeviceStage : StageRecords {
    Pools pools;
    std::array<u32, NUM_USER_DATA> user_data{};
    Backend::Bindings bindings{};
    std::vector<u32> spirv;

    explicit DeviceStage(HwStage hw = HwStage::Compute, SwStage sw = SwStage::Compute)
        : StageRecords{hw, sw} {
        runtime_info.compute.workgroup_size = {64, 1, 1}; // one guest wave
        ZqTest::UseLavapipeFloatControls(profile);
    }

    /// Translates and emits `words`; spirv-val checks the module.
    void Compile(const std::vector<u32>& words) {
        info.flatbuf.assign(user_data.begin(), user_data.end());
        info.user_data = user_data;
        IR::Program program = TranslateProgram(words, pools, info, runtime_info, profile);
        spirv = Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
        const ZqTest::ToolResult val = ZqTest::ValidateSpirv(spirv, "vulkan1.3");
        ASSERT_TRUE(val.Ok()) << val.output << ZqTest::DisassembleSpirv(spirv).output;
    }

    /// The push constants: the user-data registers the shader still reads, packed in order.
    std::vector<u8> PushConstants() const {
        std::vector<u8> push(sizeof(PushData), 0);
        u32 packed = 0;
        for (u32 reg = 0; reg < NUM_USER_DATA; ++reg) {
            if (info.ud_mask & (1u << reg)) {
                std::memcpy(push.data() + offsetof(PushData, ud_regs) + 4 * packed++,
                            &user_data[reg], 4);
            }
        }
        return push;
    }
};

} // namespace Shader::RecompilerTest
