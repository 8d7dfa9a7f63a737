// A sample of random structured programs, after the translator's full SSA and structurisation
// sequence, goes through the SPIR-V backend: spirv-val accepts every module and lavapipe stores
// the same words as the evaluator.

#include <algorithm>
#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/common/random_program.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Testing {
namespace {

constexpr u32 SAMPLE_PROGRAMS = 40;
/// Programs whose modules spirv-val accepts but whose pipeline creation crashes inside the LLVM
/// register allocator that lavapipe (Mesa 25, LLVM 15) compiles with; they are validated only.
constexpr std::array<u32, 2> DRIVER_CRASH_SEEDS{11, 16};

bool IsRegisterWrite(Opcode op) {
    switch (op) {
    case Opcode::SetScalarRegister:
    case Opcode::SetVectorRegister:
    case Opcode::SetScc:
    case Opcode::SetExec:
    case Opcode::SetVccLo:
    case Opcode::SetVccHi:
    case Opcode::SetM0:
    case Opcode::SetGotoVariable:
    case Opcode::SetVirtualRegister:
        return true;
    default:
        return false;
    }
}

/// What the passes between the SSA rewrite and emission would do to these programs: register
/// writes left by the SSA rewrite go (dead-code elimination), and store addresses become dword
/// indices (resource patching).
void PrepareForEmission(Program& program) {
    for (Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (IsRegisterWrite(inst.GetOpcode())) {
                inst.Invalidate();
            } else if (inst.GetOpcode() == Opcode::StoreBufferU32) {
                IREmitter ir{inst};
                inst.SetArg(1, ir.ShiftRightLogical(U32{inst.Arg(1)}, U32{Value{2u}}));
            }
        }
    }
}

TEST(RandomProgramsOnDevice, FinalProgramsValidateAndStoreWhatTheEvaluatorStores) {
    ZqTest::VulkanCompute& device = ZqTest::RequireDevice();
    for (u32 seed = 0; seed < SAMPLE_PROGRAMS; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        RandomProgram p{{.seed = seed}};
        Optimization::SsaRewritePass(p.program);
        p.RunTranslatorSequence();
        Evaluator evaluator;
        evaluator.Buffer(0).assign(p.BufferBytes(), 0);
        evaluator.RunSyntaxList(p.program.syntax_list);
        std::vector<u32> expected(p.BufferBytes() / 4);
        std::memcpy(expected.data(), evaluator.Buffer(0).data(), p.BufferBytes());

        ZqTest::TestProgram t;
        t.AddBuffer();
        PrepareForEmission(p.program);
        t.program.blocks = p.program.blocks;
        t.program.syntax_list = p.program.syntax_list;
        t.CollectInfo();
        const std::vector<u32> words = t.Emit();
        const ZqTest::ToolResult validation = ZqTest::ValidateSpirv(words);
        ASSERT_TRUE(validation.Ok()) << validation.output;
        if (std::ranges::find(DRIVER_CRASH_SEEDS, seed) != DRIVER_CRASH_SEEDS.end()) {
            continue;
        }

        ZqTest::ComputeJob job;
        job.buffers = {std::vector<u32>(expected.size(), 0)};
        job.push_constants.assign(120, 0);
        const std::string error = device.Run(words, job);
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_EQ(job.buffers[0], expected);
    }
}

} // namespace
} // namespace Shader::IR::Testing
