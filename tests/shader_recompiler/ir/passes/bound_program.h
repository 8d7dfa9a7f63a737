#pragma once

// For the pass tests that run on the Vulkan device: a one-block TestProgram taken through resource
// discovery and patching, dead-code elimination and info collection to SPIR-V that spirv-val has
// checked, and the user data it reads packed into the push constants.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"

namespace ZqTest {

/// Discovery, patching, `after_patching` (when given), dead-code elimination, info collection and
/// emission of `t`, whose code is the one block `block`; spirv-val checks the module (a failure
/// fails the test, with the disassembly).
inline std::vector<u32> CompileBoundProgram(TestProgram& t, IR::Block* block,
                                            void (*after_patching)(IR::Program&) = nullptr) {
    const auto result = Shader::Optimization::ResourceDiscoverPass(t.program);
    Shader::Optimization::ResourcePatchingPass(t.info, result, t.profile);
    if (after_patching) {
        after_patching(t.program);
    }
    t.Syntax({BlockNode(block), ReturnNode()});
    t.program.post_order_blocks = IR::PostOrder(block);
    Shader::Optimization::DeadCodeEliminationPass(t.program);
    t.CollectInfo();
    const auto words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    EXPECT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;
    return words;
}

/// The push-constant block the shader reads at run time (120 bytes): the user-data words the
/// compile time saw, from byte 16 on, packed in register order for the registers it still reads.
inline std::vector<u8> UserDataPushConstants(const TestProgram& t) {
    std::vector<u8> push(120, 0);
    u32 packed = 0;
    for (u32 reg = 0; reg < 16; ++reg) {
        if (t.info.ud_mask & (1u << reg)) {
            std::memcpy(push.data() + 16 + 4 * packed++, &t.info.flatbuf[reg], 4);
        }
    }
    return push;
}

} // namespace ZqTest
