// Random structured programs keep their stores through the passes: the evaluator runs each
// program before SSA, after SSA (and read-lane elimination), and after the translator's rewrite
// into structured control flow, and every run must store the same words.

#include <algorithm>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/common/random_program.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Testing {
namespace {

constexpr u32 SCALAR_PROGRAMS = 300;
constexpr u32 LANE_PROGRAMS = 120;

// Each run gets a new evaluator and a zeroed buffer, so the returned bytes come from this run's
// stores alone and can be compared between runs.
std::vector<u8> RunGraph(RandomProgram& p, u32 lanes) {
    Evaluator evaluator{lanes};
    evaluator.Buffer(0).assign(p.BufferBytes(), 0);
    evaluator.RunGraph(*p.program.blocks.front());
    return evaluator.Buffer(0);
}

// Follows the syntax list instead of the blocks' branches, so it is for programs that have been
// through RunTranslatorSequence.
std::vector<u8> RunSyntaxList(RandomProgram& p, u32 lanes) {
    Evaluator evaluator{lanes};
    evaluator.Buffer(0).assign(p.BufferBytes(), 0);
    evaluator.RunSyntaxList(p.program.syntax_list);
    return evaluator.Buffer(0);
}

/// Register, goto-variable and virtual-register reads left live after an SSA rewrite.
u32 LiveRegisterReads(const Program& program) {
    // Reads are counted by opcode, whether or not something uses their result. Register writes are
    // not counted, so writes that are left over do not fail the check for zero.
    u32 count = 0;
    for (const Block* block : program.blocks) {
        for (const Inst& inst : block->Instructions()) {
            switch (inst.GetOpcode()) {
            case Opcode::GetScalarRegister:
            case Opcode::GetVectorRegister:
            case Opcode::GetScc:
            case Opcode::GetVccLo:
            case Opcode::GetGotoVariable:
            case Opcode::GetVirtualRegister:
                ++count;
                break;
            default:
                break;
            }
        }
    }
    return count;
}

u32 CountOpcode(const Program& program, Opcode op) {
    u32 count = 0;
    for (const Block* block : program.blocks) {
        for (const Inst& inst : block->Instructions()) {
            count += inst.GetOpcode() == op ? 1 : 0;
        }
    }
    return count;
}

TEST(RandomPrograms, ScalarProgramsStoreTheSameThroughSsaAndStructurisation) {
    u32 stores = 0;
    for (u32 seed = 0; seed < SCALAR_PROGRAMS; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        RandomProgram p{{.seed = seed}};
        // The reference must be taken first, because the passes change p.program in place.
        const std::vector<u8> reference = RunGraph(p, 1);
        Optimization::SsaRewritePass(p.program);
        EXPECT_EQ(LiveRegisterReads(p.program), 0u);
        // A difference ends the test at the first bad seed, which the trace names. Comparing here,
        // before the translator sequence, tells an SSA error from a structurisation error.
        ASSERT_EQ(RunGraph(p, 1), reference);
        p.RunTranslatorSequence();
        EXPECT_EQ(LiveRegisterReads(p.program), 0u);
        ASSERT_EQ(RunSyntaxList(p, 1), reference);
        // This counts nonzero bytes, not store instructions: a stored word 0x00000100 adds one and
        // 0x01010101 adds four. The total must exceed one per program on average, so that runs
        // comparing nothing but zeros cannot pass unnoticed.
        stores += static_cast<u32>(std::ranges::count_if(reference, [](u8 b) { return b != 0; }));
    }
    EXPECT_GT(stores, SCALAR_PROGRAMS);
}

TEST(RandomPrograms, LaneProgramsStoreTheSameThroughReadLaneElimination) {
    u32 eliminated = 0;
    u32 kept = 0;
    for (u32 seed = 0; seed < LANE_PROGRAMS; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        // Seeds 1000 to 1119 do not overlap the scalar test's 0 to 299.
        RandomProgram p{{.seed = 1000 + seed, .num_lanes = 64}};
        const std::vector<u8> reference = RunGraph(p, 64);
        Optimization::SsaRewritePass(p.program);
        // Checked before read-lane elimination as well, so that a later mismatch belongs to that
        // pass and not to the SSA rewrite.
        ASSERT_EQ(RunGraph(p, 64), reference);
        const u32 before = CountOpcode(p.program, Opcode::ReadLane);
        Optimization::ReadLaneEliminationPass(p.program);
        const u32 after = CountOpcode(p.program, Opcode::ReadLane);
        // The subtraction is unsigned and relies on the pass not adding lane reads.
        eliminated += before - after;
        kept += after;
        ASSERT_EQ(RunGraph(p, 64), reference);
        p.RunTranslatorSequence();
        ASSERT_EQ(RunSyntaxList(p, 64), reference);
    }
    // The programs exercise both outcomes of the pass.
    EXPECT_GT(eliminated, 0u);
    EXPECT_GT(kept, 0u);
}

TEST(RandomPrograms, RunawayLoopIsAnEvaluationError) {
    Pools pools;
    Block* const block = pools.block_pool.Create(pools.inst_pool);
    block->PrependNewInst(block->end(), Opcode::IAdd32, {Value{1u}, Value{2u}});
    // The block branches to itself and has no other way out, so the step limit alone can end the
    // run.
    block->AddBranch(block);
    Evaluator evaluator;
    evaluator.SetStepLimit(1000);
    EXPECT_THROW(evaluator.RunGraph(*block), EvaluationError);
    // The step that goes over the limit is counted before the throw: 1000 are allowed, and 1001 is
    // read back.
    EXPECT_EQ(evaluator.Steps(), 1001u);
}

} // namespace
} // namespace Shader::IR::Testing
