// Blocks and pools: insertion positions, argument-count and edge checks, and the pools' chunks
// across translations.

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/pools.h"

namespace Shader::IR {
namespace {

using Testing::BlockFixture;
using ::testing::ExitedWithCode;
using Testing::StopPattern;

// Copies the opcodes out in list order, so one vector comparison checks both which instructions a
// block holds and where they sit. An empty block gives an empty vector.
std::vector<Opcode> Opcodes(const Block& block) {
    std::vector<Opcode> result;
    for (const Inst& inst : block.Instructions()) {
        result.push_back(inst.GetOpcode());
    }
    return result;
}

TEST(Block, PrependNewInstAtEndAppendsAndAtBeginPrepends) {
    BlockFixture f;
    Block& block = *f.block;
    // The instruction goes in front of the given position, so end() appends. The returned iterator
    // stays usable as a position after later insertions, which the GetVcc insertion before `last`
    // relies on.
    const auto first = block.PrependNewInst(block.end(), Opcode::GetExec, {});
    const auto last = block.PrependNewInst(block.end(), Opcode::GetScc, {});
    const auto front = block.PrependNewInst(block.begin(), Opcode::Prologue, {});
    const auto middle = block.PrependNewInst(last, Opcode::GetVcc, {});
    EXPECT_EQ(Opcodes(block), (std::vector<Opcode>{Opcode::Prologue, Opcode::GetExec,
                                                   Opcode::GetVcc, Opcode::GetScc}));
    EXPECT_EQ(front->GetOpcode(), Opcode::Prologue);
    EXPECT_EQ(middle->GetOpcode(), Opcode::GetVcc);
    EXPECT_EQ(first->GetParent(), &block);
    EXPECT_EQ(block.Instructions().size(), 4u);
    EXPECT_EQ(block.Instructions().back().GetOpcode(), Opcode::GetScc);

    // Erasing unlinks the instruction from the list but does not end its storage, so `middle` can
    // still be read below to check that its link was cleared.
    block.Instructions().erase(middle);
    EXPECT_EQ(block.Instructions().size(), 3u);
    EXPECT_EQ(middle->next, nullptr);
    EXPECT_EQ(Opcodes(block),
              (std::vector<Opcode>{Opcode::Prologue, Opcode::GetExec, Opcode::GetScc}));
}

TEST(Block, EmitterAtAnInstructionInsertsBeforeItInOrder) {
    BlockFixture f;
    IREmitter tail{*f.block};
    const U32 x = tail.GetScalarReg(ScalarReg{0});
    tail.SetScc(U1{Value{true}});
    // The insertion point stays at x rather than moving to each new instruction. Successive emits
    // therefore land directly before x in call order: GetVccLo, then GetExec, then x itself.
    IREmitter before_x{*x.Inst()};
    (void)before_x.GetVccLo();
    (void)before_x.GetExec();
    EXPECT_EQ(Opcodes(*f.block), (std::vector<Opcode>{Opcode::GetVccLo, Opcode::GetExec,
                                                      Opcode::GetScalarRegister, Opcode::SetScc}));
}

TEST(Block, AddBranchRecordsBothHalves) {
    BlockFixture f;
    Block* target = f.pools.block_pool.Create(f.pools.inst_pool);
    f.block->AddBranch(target);
    EXPECT_EQ(f.block->ImmSuccessors(), (std::vector<Block*>{target}));
    EXPECT_EQ(target->ImmPredecessors(), (std::vector<Block*>{f.block}));
}

// EXPECT_EXIT runs its statement in a child process, so a call that stops there leaves this
// process's blocks unchanged for the checks that follow.
TEST(BlockDeathTest, ArgumentCountsAndDuplicateEdgesStop) {
    BlockFixture f;
    Block* target = f.pools.block_pool.Create(f.pools.inst_pool);
    EXPECT_EXIT(f.block->PrependNewInst(f.block->end(), Opcode::IAdd32, {Value{u32{1}}}),
                ExitedWithCode(23),
                "PrependNewInst: " +
                    StopPattern("Unreachable code!\nInvalid number of arguments 1 in IAdd32"));
    EXPECT_EXIT(f.block->PrependNewInst(f.block->end(), Opcode::Phi, {Value{u32{1}}}),
                ExitedWithCode(23), StopPattern("Invalid number of arguments 1 in Phi"));
    // This first edge succeeds in the parent process; only the repeat below has a successor to
    // collide with.
    f.block->AddBranch(target);
    EXPECT_EXIT(f.block->AddBranch(target), ExitedWithCode(23),
                "AddBranch: " + StopPattern("Unreachable code!\nSuccessor already inserted"));
    Block* other = f.pools.block_pool.Create(f.pools.inst_pool);
    // Records only the predecessor half of the edge. The successor check then passes, and
    // AddBranch gets as far as the predecessor check.
    other->ImmPredecessors().push_back(f.block);
    EXPECT_EXIT(f.block->AddBranch(other), ExitedWithCode(23),
                StopPattern("Unreachable code!\nPredecessor already inserted"));
}

// Releases the previous contents, then emits one register read and num_insts - 1 chained additions
// into a new block. Blocks and instructions from an earlier call must not be used afterwards. A
// count of 0 still emits the register read.
void Translate(Pools& pools, std::size_t num_insts) {
    pools.ReleaseContents();
    Block* block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block};
    U32 value = ir.GetScalarReg(ScalarReg{0});
    for (std::size_t i = 1; i < num_insts; ++i) {
        // Each sum feeds the next and starts from a register read, so no addition has two
        // immediate operands.
        value = U32{ir.IAdd(value, U32{Value{u32{1}}})};
    }
}

TEST(Pools, LargeTranslationFoldsIntoOneChunkAndTheNextAllocatesNone) {
    Pools pools;
    ASSERT_EQ(pools.inst_pool.Chunks().size(), 1u);
    EXPECT_EQ(pools.inst_pool.Chunks()[0].num_objects, 8192u);
    EXPECT_EQ(pools.block_pool.Chunks()[0].num_objects, 32u);

    // One instruction more than the first chunk holds: 8192 fill it and the last one opens a
    // second chunk.
    Translate(pools, 8193);
    ASSERT_EQ(pools.inst_pool.Chunks().size(), 2u);
    EXPECT_EQ(pools.inst_pool.Chunks()[1].num_objects, 8192u);

    // Translate releases too, but doing it here exposes the merged state before anything is
    // emitted: 8192 + 8192 = 16384 slots in one chunk, none used.
    pools.ReleaseContents();
    ASSERT_EQ(pools.inst_pool.Chunks().size(), 1u);
    EXPECT_EQ(pools.inst_pool.Chunks()[0].num_objects, 16384u);
    EXPECT_EQ(pools.inst_pool.Chunks()[0].used_objects, 0u);
    const u32* const storage = reinterpret_cast<const u32*>(pools.inst_pool.Chunks()[0].storage);

    Translate(pools, 8193);
    ASSERT_EQ(pools.inst_pool.Chunks().size(), 1u);
    EXPECT_EQ(pools.inst_pool.Chunks()[0].used_objects, 8193u);
    // An unchanged address shows that the merged chunk was reused, not replaced by another of the
    // same size.
    EXPECT_EQ(reinterpret_cast<const u32*>(pools.inst_pool.Chunks()[0].storage), storage);
}

TEST(Pools, SmallTranslationKeepsTheSingleChunk) {
    Pools pools;
    // 100 instructions fit in the initial chunk, so release has nothing to merge and only resets
    // the used count; the capacity stays at 8192.
    Translate(pools, 100);
    pools.ReleaseContents();
    ASSERT_EQ(pools.inst_pool.Chunks().size(), 1u);
    EXPECT_EQ(pools.inst_pool.Chunks()[0].num_objects, 8192u);
    EXPECT_EQ(pools.inst_pool.Chunks()[0].used_objects, 0u);
}

} // namespace
} // namespace Shader::IR
