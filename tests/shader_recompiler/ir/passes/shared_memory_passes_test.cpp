// Shared-memory lowering and the shared-memory barrier pass on hand-built programs: accesses of
// one width that compute what the original ones did, the move to the storage buffer and when it
// happens, and barriers where invocations meet and nowhere only some of them reach.

#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/passes/compute_fixture.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::LowerSharedMemoryTo32BitPass;
using Optimization::SharedMemoryBarrierPass;
using Optimization::SharedMemoryToStoragePass;

// Writes two full words and then overwrites one half, so the lowered half store has to keep the
// other half: 0x12345678 with 0xBEEF stored at address 2 becomes 0xBEEF5678. The loads at 6 and 5
// cover an upper half and an odd address. Running the lowered program in the evaluator checks the
// results without fixing which instructions the pass emits.
TEST(LowerSharedMemoryTo32BitPass, HalvesReadAndWriteTheirPartOfTheWord) {
    ComputeFixture f;
    Block* const b = f.NewBlock();
    f.Add(b, Opcode::WriteSharedU32, {Imm(0), Imm(0x12345678)});
    f.Add(b, Opcode::WriteSharedU32, {Imm(4), Imm(0xCAFED00D)});
    f.Add(b, Opcode::WriteSharedU16, {Imm(2), Value{u16{0xBEEF}}});
    Inst* const word = f.Add(b, Opcode::LoadSharedU32, {Imm(0)});
    Inst* const at6 = f.Add(b, Opcode::LoadSharedU16, {Imm(6)});
    Inst* const at5 = f.Add(b, Opcode::LoadSharedU16, {Imm(5)});
    f.Add(b, Opcode::StoreBufferU32, {Imm(0), Imm(0), V(word)});
    f.Add(b, Opcode::StoreBufferU32,
          {Imm(0), Imm(4), V(f.Add(b, Opcode::ConvertU32U16, {V(at6)}))});
    f.Add(b, Opcode::StoreBufferU32,
          {Imm(0), Imm(8), V(f.Add(b, Opcode::ConvertU32U16, {V(at5)}))});
    LowerSharedMemoryTo32BitPass(f.program);
    // The counts are unsigned, so a sum of zero means that neither 16-bit opcode is left.
    EXPECT_EQ(f.Count(Opcode::LoadSharedU16) + f.Count(Opcode::WriteSharedU16), 0u);
    Evaluator eval;
    eval.SharedMemory().assign(16, 0);
    // Three words, one for each store above. Those stores sit at 0, 4 and 8 because the evaluator
    // takes a buffer index as a byte address.
    eval.Buffer(0).assign(12, 0);
    eval.Run(*b);
    u32 out[3];
    std::memcpy(out, eval.Buffer(0).data(), sizeof(out));
    EXPECT_EQ(out[0], 0xBEEF5678u);
    EXPECT_EQ(out[1], 0xCAFEu) << "address 6: bits 16-31 of the word at 4";
    EXPECT_EQ(out[2], 0xD00Du) << "address 5: bit 0 ignored, bits 0-15 of the word at 4";
}

// The same 64-bit store and load are lowered twice, without and with a 64-bit atomic in the
// program. Without it both accesses must be split into 32-bit ones; with it both stay, since the
// memory needs its 64-bit view anyway. Both rounds must give the same value.
TEST(LowerSharedMemoryTo32BitPass, SixtyFourBitAccessesSplitUnlessAnAtomicNeedsTheView) {
    for (const bool with_atomic : {false, true}) {
        ComputeFixture f;
        Block* const b = f.NewBlock();
        // The two halves differ, so a store and a load that disagree about which word holds the
        // low half would return 0x5566778811223344.
        f.Add(b, Opcode::WriteSharedU64, {Imm(8), Value{u64{0x1122334455667788}}});
        Inst* const load = f.Add(b, Opcode::LoadSharedU64, {Imm(8)});
        f.Add(b, Opcode::StoreBufferU64, {Imm(0), Imm(0), V(load)});
        if (with_atomic) {
            // The atomic works on bytes 16-23, clear of bytes 8-15 that the store and the load
            // use, so its presence cannot change the expected value.
            f.Add(b, Opcode::SharedAtomicCmpSwap64, {Imm(16), Value{u64{1}}, Value{u64{2}}});
        }
        LowerSharedMemoryTo32BitPass(f.program);
        EXPECT_EQ(f.Count(Opcode::LoadSharedU64), with_atomic ? 1u : 0u);
        EXPECT_EQ(f.Count(Opcode::WriteSharedU64), with_atomic ? 1u : 0u);
        Evaluator eval;
        eval.SharedMemory().assign(32, 0);
        eval.Buffer(0).assign(8, 0);
        eval.Run(*b);
        u64 out = 0;
        std::memcpy(&out, eval.Buffer(0).data(), sizeof(out));
        EXPECT_EQ(out, 0x1122334455667788u);
    }
}

// Each case builds one program, lowers it only if the host has no explicit layout, and then asks
// whether the memory moved. Two things force a move here: more than one access width left without
// explicit layout, or a size above the host's limit. The second and third cases differ only in
// size, so the third shows that size alone is enough.
TEST(SharedMemoryToStoragePass, MovesWhenTheHostCannotDeclareTheMemory) {
    struct Case {
        const char* name;
        bool with_u16;
        bool explicit_layout;
        u32 size;
        bool moves;
    };
    const Case cases[] = {
        // A 64-bit atomic keeps the 64-bit view; the 16-bit load became 32-bit: two widths.
        {"u16, u64 atomic, no explicit layout", true, false, 4096, true},
        {"u64 only", false, false, 4096, false},
        {"u64 only, larger than the host", false, false, 65536, true},
        {"u16 and u32 with explicit layout", true, true, 4096, false},
    };
    for (const Case& c : cases) {
        ComputeFixture f;
        f.runtime_info.compute.shared_memory_size = c.size;
        f.profile.supports_workgroup_explicit_memory_layout = c.explicit_layout;
        Block* const b = f.NewBlock();
        // Present in every case: this atomic keeps the lowering from splitting the 64-bit load
        // below, so 64 bits is always one of the widths in use.
        f.Add(b, Opcode::SharedAtomicIAdd64, {Imm(0), Value{u64{1}}});
        f.Add(b, Opcode::LoadSharedU64, {Imm(8)});
        if (c.with_u16) {
            f.Add(b, Opcode::LoadSharedU16, {Imm(16)});
        }
        // With explicit layout the lowering is skipped, so the 16-bit load survives. The 32-bit
        // load added in the other branch then makes three widths, 16, 32 and 64, and the memory
        // must still stay where it is.
        if (!c.explicit_layout) {
            LowerSharedMemoryTo32BitPass(f.program);
        } else {
            f.Add(b, Opcode::LoadSharedU32, {Imm(20)});
        }
        SharedMemoryToStoragePass(f.program, f.runtime_info, f.profile);
        // The program starts with no buffers, so a single entry can only be the one the pass added
        // for the shared memory.
        EXPECT_EQ(f.info.buffers.size(), c.moves ? 1u : 0u) << c.name;
        // A move has to convert every access: one left behind would still refer to workgroup
        // memory while the others use the buffer. The 32-bit loads are counted because the
        // lowering turns the 16-bit load into one.
        const u32 shared_left = f.Count(Opcode::SharedAtomicIAdd64) +
                                f.Count(Opcode::LoadSharedU64) + f.Count(Opcode::LoadSharedU32) +
                                f.Count(Opcode::LoadSharedU16);
        EXPECT_EQ(shared_left == 0, c.moves) << c.name;
        if (c.moves) {
            EXPECT_EQ(f.info.buffers[0].kind, 5u);
            EXPECT_EQ(f.info.buffers[0].is_written, 1u);
        }
    }
}

TEST(SharedMemoryToStoragePass, AddressesAreElementIndicesOfTheWorkgroupsSlice) {
    // Workgroup 3 of 4096 bytes, shared address 8: buffer byte 12296, so element 3074 of a 32-bit
    // access, 1537 of a 64-bit one and 6148 of a 16-bit one.
    ComputeFixture f;
    f.runtime_info.compute.shared_memory_size = 4096;
    // A limit below the 4096 bytes in use forces the move. The lowering is not run here, so all
    // three widths reach the pass and each gets its own index scaling.
    f.profile.max_shared_memory_size = 1024;
    Block* const b = f.NewBlock();
    // The expected indices at the end are listed in the order of these loads: 32, 64, then 16
    // bits. Reordering them means reordering that list.
    Inst* const l32 = f.Add(b, Opcode::LoadSharedU32, {Imm(8)});
    Inst* const l64 = f.Add(b, Opcode::LoadSharedU64, {Imm(8)});
    Inst* const l16 = f.Add(b, Opcode::LoadSharedU16, {Imm(8)});
    f.Add(b, Opcode::StoreBufferU32, {Imm(0), Imm(0), V(l32)});
    f.Add(b, Opcode::StoreBufferU64, {Imm(0), Imm(0), V(l64)});
    f.Add(b, Opcode::StoreBufferU16, {Imm(0), Imm(0), V(l16)});
    SharedMemoryToStoragePass(f.program, f.runtime_info, f.profile);
    ASSERT_EQ(f.info.buffers.size(), 1u);
    // One buffer serves all three widths, so its types must be the union of them.
    EXPECT_EQ(f.info.buffers[0].used_types, static_cast<u32>(Type::U16 | Type::U32 | Type::U64));
    Evaluator eval;
    // The slice depends on the workgroup index, which is known only when the shader runs. With 3
    // the slice starts at 3 * 4096 = 12288, and address 8 lands on byte 12296.
    eval.SetAttributeU32(Attribute::WorkgroupIndex, 0, 0, 3);
    eval.Buffer(0).assign(65536, 0); // the evaluator reads the indices as byte addresses
    eval.Run(*b);
    std::vector<u32> indices;
    for (const Inst& inst : *b) {
        if (inst.GetOpcode() == Opcode::LoadBufferU32 ||
            inst.GetOpcode() == Opcode::LoadBufferU64 ||
            inst.GetOpcode() == Opcode::LoadBufferU16) {
            EXPECT_EQ(inst.Arg(0), Imm(0)) << "the handle is the new buffer's index";
            // Reads the index as the evaluator computed it, so the test accepts any arithmetic
            // that gives the right number.
            indices.push_back(eval.Get(inst.Arg(1)).U32());
        }
    }
    EXPECT_EQ(indices, (std::vector<u32>{3074, 1537, 6148}));
}

// A 16-bit store already lowered to the word's compare-exchange becomes a plain 16-bit store in
// the workgroup's slice when the memory moves: workgroup 1 of 64 bytes, shared address 7 (bit 0
// ignored) writes bytes 70-71 of the buffer and nothing else.
TEST(SharedMemoryToStoragePass, LoweredHalfStoresBecomeSixteenBitBufferStores) {
    ComputeFixture f;
    f.runtime_info.compute.shared_memory_size = 64;
    f.profile.max_shared_memory_size = 32;
    Block* const b = f.NewBlock();
    f.Add(b, Opcode::WriteSharedU16, {Imm(7), Value{u16{0xBEEF}}});
    LowerSharedMemoryTo32BitPass(f.program);
    // Guards the rest of the test: unless the lowering really produced this opcode, the later
    // checks would say nothing about converting it back.
    ASSERT_EQ(f.Count(Opcode::SharedAtomicWriteHalf32), 1u);
    SharedMemoryToStoragePass(f.program, f.runtime_info, f.profile);
    ASSERT_EQ(f.info.buffers.size(), 1u);
    EXPECT_EQ(f.info.buffers[0].used_types, static_cast<u32>(Type::U16 | Type::U32));
    EXPECT_EQ(f.Count(Opcode::SharedAtomicWriteHalf32), 0u);
    ASSERT_EQ(f.Count(Opcode::StoreBufferU16), 1u);
    Evaluator eval;
    eval.SetAttributeU32(Attribute::WorkgroupIndex, 0, 0, 1);
    eval.Buffer(0).assign(128, 0x11);
    eval.Run(*b);
    for (const Inst& inst : *b) {
        if (inst.GetOpcode() == Opcode::StoreBufferU16) {
            // Bit 0 of address 7 is dropped, giving 6; the slice of workgroup 1 starts at 64, so
            // the store goes to byte 70, and 70 / 2 = 35.
            EXPECT_EQ(eval.Get(inst.Arg(1)).U32(), 35u) << "element 35 of the 16-bit view";
        }
    }
}

// The dump taken before the first call serves both checks. First a compute program with a single
// width must come through untouched, then the same program must do so as a vertex stage, even with
// the limit cut to 16 bytes.
TEST(SharedMemoryToStoragePass, OtherStagesAndFittingMemoryStayUnchanged) {
    ComputeFixture f;
    Block* const b = f.NewBlock();
    f.Add(b, Opcode::WriteSharedU32, {Imm(0), Imm(1)});
    f.Add(b, Opcode::LoadSharedU32, {Imm(0)});
    const std::string before = f.Text();
    SharedMemoryToStoragePass(f.program, f.runtime_info, f.profile);
    EXPECT_EQ(f.Text(), before);
    f.info.stage = HwStage::Vertex;
    f.profile.max_shared_memory_size = 16;
    SharedMemoryToStoragePass(f.program, f.runtime_info, f.profile);
    EXPECT_EQ(f.Text(), before);
}

// The pass must stop with exit code 23 and name the opcode when it has no buffer form for a 64-bit
// atomic. The 64-bit add is not in the list because it can move, as the first storage test shows.
TEST(SharedMemoryToStorageDeathTest, SixtyFourBitAtomicsWithoutABufferFormStop) {
    for (const Opcode op :
         {Opcode::SharedAtomicISub64, Opcode::SharedAtomicAnd64, Opcode::SharedAtomicOr64,
          Opcode::SharedAtomicXor64, Opcode::SharedAtomicInc64, Opcode::SharedAtomicDec64,
          Opcode::SharedAtomicCmpSwap64}) {
        // The statement runs in a child process, so the exit ends only that child and the loop
        // goes on to the next opcode. The fixture is therefore built inside it.
        EXPECT_EXIT(
            {
                ComputeFixture f;
                f.profile.max_shared_memory_size = 1024;
                Block* const b = f.NewBlock();
                if (op == Opcode::SharedAtomicInc64 || op == Opcode::SharedAtomicDec64) {
                    // Operand counts differ by opcode: increment and decrement take just the
                    // address, compare-and-swap takes two values after it, and the others take
                    // one.
                    f.Add(b, op, {Imm(0)});
                } else if (op == Opcode::SharedAtomicCmpSwap64) {
                    f.Add(b, op, {Imm(0), Value{u64{1}}, Value{u64{2}}});
                } else {
                    f.Add(b, op, {Imm(0), Value{u64{1}}});
                }
                SharedMemoryToStoragePass(f.program, f.runtime_info, f.profile);
            },
            testing::ExitedWithCode(23), fmt::format("{} has no storage-buffer form", op));
    }
}

// ---- Barriers ----

TEST(SharedMemoryBarrierPass, SixInstructionBlockAndItsGates) {
    struct Gate {
        std::array<u32, 3> size;
        u32 shared;
        bool flag;
        bool barriers;
    };
    // The first two shapes both hold 64 invocations, 64 * 1 * 1 and 8 * 8 * 1, and get barriers.
    // Each later entry changes one field of the first: 128 invocations, no shared memory, or the
    // profile flag off. A failure thus points at a single condition.
    const Gate gates[] = {
        {{64, 1, 1}, 4096, true, true},   {{8, 8, 1}, 4096, true, true},
        {{128, 1, 1}, 4096, true, false}, {{64, 1, 1}, 0, true, false},
        {{64, 1, 1}, 4096, false, false},
    };
    for (const Gate& gate : gates) {
        ComputeFixture f;
        f.runtime_info.compute.workgroup_size = gate.size;
        f.runtime_info.compute.shared_memory_size = gate.shared;
        f.profile.needs_lds_barriers = gate.flag;
        Block* const b = f.NewBlock();
        f.Add(b, Opcode::WriteSharedU32, {Imm(0), Imm(1)});
        f.Add(b, Opcode::WriteSharedU32, {Imm(4), Imm(2)});
        Inst* const l0 = f.Add(b, Opcode::LoadSharedU32, {Imm(4)});
        Inst* const l1 = f.Add(b, Opcode::LoadSharedU32, {Imm(0)});
        f.Add(b, Opcode::WriteSharedU32, {Imm(8), V(l0)});
        f.Add(b, Opcode::StoreBufferU32, {Imm(0), Imm(0), V(l1)});
        // The barrier pass needs the structured control flow as well as the blocks, so each
        // barrier test fills this list; the lowering and storage tests do without it.
        f.program.syntax_list = {BlockNode(b), ReturnNode()};
        SharedMemoryBarrierPass(f.program, f.runtime_info, f.profile);
        if (!gate.barriers) {
            EXPECT_EQ(f.Count(Opcode::Barrier), 0u) << gate.size[0] << " " << gate.shared;
            continue;
        }
        // A barrier goes where the kind of access changes, from writes to loads and from loads to
        // a write, and one more follows the last write. Neighbours of the same kind share a
        // barrier: none stands between the two writes or between the two loads.
        EXPECT_EQ(f.Text(), R"(b0:
  WriteSharedU32 0, 1
  WriteSharedU32 4, 2
  Barrier
  %0 = LoadSharedU32 4
  %1 = LoadSharedU32 0
  Barrier
  WriteSharedU32 8, %0
  Barrier
  StoreBufferU32 0, 0, %1
)");
    }
}

// The last write gets a barrier even though no instruction follows it in the block. The test sets
// no size or flag, so it relies on the fixture's defaults passing the gates checked above.
TEST(SharedMemoryBarrierPass, EndBarrierFollowsAFinalAccess) {
    ComputeFixture f;
    Block* const b = f.NewBlock();
    Inst* const x = f.Add(b, Opcode::LoadSharedU32, {Imm(0)});
    f.Add(b, Opcode::WriteSharedU32, {Imm(4), V(x)});
    f.program.syntax_list = {BlockNode(b), ReturnNode()};
    SharedMemoryBarrierPass(f.program, f.runtime_info, f.profile);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadSharedU32 0
  Barrier
  WriteSharedU32 4, %0
  Barrier
)");
}

/// A condition computed from an invocation read through arithmetic.
Inst* InvocationCond(ComputeFixture& f, Block* b, Opcode read_op, Attribute attribute) {
    // The result is read * 3 < 40, true up to 13 (39) and false from 14 (42). The multiplication
    // keeps the read from being a direct operand of the comparison, so the pass has to follow
    // operands back to find the dependence. The attribute is ignored for LaneId, which takes no
    // operands.
    Inst* const read = read_op == Opcode::LaneId
                           ? f.Add(b, Opcode::LaneId)
                           : f.Add(b, Opcode::GetAttributeU32, {Value{attribute}, Imm(0)});
    Inst* const scaled = f.Add(b, Opcode::IMul32, {V(read), Imm(3)});
    return f.Add(b, Opcode::ULessThan32, {V(scaled), Imm(40)});
}

TEST(SharedMemoryBarrierPass, InvocationDependentIfsGetOneBarrierAtTheirMerge) {
    struct Source {
        Opcode op;
        Attribute attribute;
    };
    for (const Source source : {Source{Opcode::GetAttributeU32, Attribute::LocalInvocationId},
                                Source{Opcode::GetAttributeU32, Attribute::LocalInvocationIndex},
                                Source{Opcode::LaneId, Attribute::LocalInvocationId}}) {
        // b0; if (cond) { b1; if (cond2) { b2 } b3 } b4
        ComputeFixture f;
        const auto b = f.NewBlocks(5);
        Inst* const cond = InvocationCond(f, b[0], source.op, source.attribute);
        // Always true and so the same for all invocations. Taken alone this If could hold
        // barriers; it must not here because it is nested in one that only some invocations enter.
        Inst* const cond2 = f.Add(b[1], Opcode::IEqual32, {Imm(1), Imm(1)});
        f.Add(b[1], Opcode::WriteSharedU32, {Imm(0), Imm(1)});
        f.Add(b[2], Opcode::WriteSharedU32, {Imm(4), Imm(1)});
        f.Add(b[3], Opcode::LoadSharedU32, {Imm(4)});
        Inst* const after = f.Add(b[4], Opcode::LoadSharedU32, {Imm(0)});
        f.Add(b[4], Opcode::StoreBufferU32, {Imm(0), Imm(0), V(after)});
        // The list order carries the nesting: the inner If closes at b[3] before the outer one
        // closes at b[4].
        f.program.syntax_list = {BlockNode(b[0]), IfNode(V(cond), b[1], b[4]),
                                 BlockNode(b[1]), IfNode(V(cond2), b[2], b[3]),
                                 BlockNode(b[2]), EndIfNode(b[3]),
                                 BlockNode(b[3]), EndIfNode(b[4]),
                                 BlockNode(b[4]), ReturnNode()};
        SharedMemoryBarrierPass(f.program, f.runtime_info, f.profile);
        EXPECT_EQ(f.Count(Opcode::Barrier), 2u) << static_cast<u32>(source.attribute);
        auto& merge = b[4]->Instructions();
        // The barrier has to precede the load in this block, or invocations that skipped the If
        // could read before the others' writes are done.
        ASSERT_EQ(merge.front().GetOpcode(), Opcode::Barrier) << "the merge block starts with it";
        for (const Block* inner : {b[1], b[2], b[3]}) {
            for (const Inst& inst : inner->Instructions()) {
                EXPECT_NE(inst.GetOpcode(), Opcode::Barrier) << "no barrier inside the If";
            }
        }
    }
}

// The workgroup id is equal for all invocations of a group, so they take the branch together and a
// barrier inside it is reached by all of them or none. The If is therefore scanned like straight
// code and its merge needs no barrier of its own.
TEST(SharedMemoryBarrierPass, UniformConditionsAreScanned) {
    ComputeFixture f;
    const auto b = f.NewBlocks(3);
    Inst* const group =
        f.Add(b[0], Opcode::GetAttributeU32, {Value{Attribute::WorkgroupId}, Imm(0)});
    Inst* const cond = f.Add(b[0], Opcode::IEqual32, {V(group), Imm(0)});
    f.Add(b[1], Opcode::WriteSharedU32, {Imm(0), Imm(1)});
    f.Add(b[1], Opcode::StoreBufferU32, {Imm(0), Imm(0), Imm(0)});
    f.program.syntax_list = {BlockNode(b[0]), IfNode(V(cond), b[1], b[2]),
                             BlockNode(b[1]), EndIfNode(b[2]),
                             BlockNode(b[2]), ReturnNode()};
    SharedMemoryBarrierPass(f.program, f.runtime_info, f.profile);
    EXPECT_EQ(f.Count(Opcode::Barrier), 1u) << "only the end of the written block";
    // The buffer store is still the last instruction, so the barrier was put ahead of it, not
    // appended to the block.
    EXPECT_EQ(b[1]->Instructions().back().GetOpcode(), Opcode::StoreBufferU32);
}

TEST(SharedMemoryBarrierPass, BreakDrivenLoopsAreNotScannedAndJoinWithABarrier) {
    // b0; loop { b1 (header); [if (local id) break;] b2; b3 (continue) } repeat; b4. The header
    // runs on every iteration, where only the invocations still in the loop arrive.
    for (const bool break_in_if : {false, true}) {
        ComputeFixture f;
        // The sixth block is the body of the If around the break. In the other form it is left out
        // of the list and stays empty.
        const auto b = f.NewBlocks(6);
        Inst* const cond =
            InvocationCond(f, b[0], Opcode::GetAttributeU32, Attribute::LocalInvocationId);
        // This write and the load in b[2] would get a barrier between them in straight code. In
        // the loop an invocation that has already left would never reach it, and a barrier must be
        // executed by the whole workgroup.
        f.Add(b[1], Opcode::WriteSharedU32, {Imm(0), Imm(1)});
        f.Add(b[2], Opcode::LoadSharedU32, {Imm(0)});
        f.Add(b[4], Opcode::LoadSharedU32, {Imm(0)});
        // The header stands before the LoopNode in the list but belongs to the loop, since the
        // repeat jumps back to it. A scan that starts skipping only at the LoopNode would wrongly
        // treat b[1] as straight code.
        std::vector<Node> list{BlockNode(b[0]), BlockNode(b[1]), LoopNode(b[2], b[3], b[4])};
        if (break_in_if) {
            list.push_back(IfNode(V(cond), b[5], b[2]));
            list.push_back(BlockNode(b[5]));
            // The break itself is unconditional; its dependence on the invocation comes only from
            // the enclosing If, so looking at the break's own condition is not enough.
            list.push_back(BreakNode(Value{true}, b[4], b[2]));
            list.push_back(EndIfNode(b[2]));
        } else {
            list.push_back(BreakNode(V(cond), b[4], b[2]));
        }
        // Both forms share this tail. The repeat condition is constantly true, so the break is the
        // only way out and b[4] is where the invocations meet again.
        for (const Node& node :
             {BlockNode(b[2]), BlockNode(b[3]), RepeatNode(Value{true}, b[1], b[4]),
              BlockNode(b[4]), ReturnNode()}) {
            list.push_back(node);
        }
        f.program.syntax_list = list;
        SharedMemoryBarrierPass(f.program, f.runtime_info, f.profile);
        for (const Block* inner : {b[1], b[2], b[3], b[5]}) {
            for (const Inst& inst : inner->Instructions()) {
                EXPECT_NE(inst.GetOpcode(), Opcode::Barrier) << break_in_if;
            }
        }
        EXPECT_EQ(b[4]->Instructions().front().GetOpcode(), Opcode::Barrier) << break_in_if;
    }
}

TEST(SharedMemoryBarrierPass, NoBarrierAfterAReturnOnlySomeInvocationsTook) {
    // b0; if (local id < k) { b1; return } b2 (only the others arrive): nothing in b2.
    ComputeFixture f;
    const auto b = f.NewBlocks(3);
    Inst* const cond =
        InvocationCond(f, b[0], Opcode::GetAttributeU32, Attribute::LocalInvocationId);
    // A write followed by a load is the pattern that draws a barrier in scanned code, so the count
    // below also shows that none was put between these two.
    f.Add(b[2], Opcode::WriteSharedU32, {Imm(0), Imm(1)});
    f.Add(b[2], Opcode::LoadSharedU32, {Imm(0)});
    f.program.syntax_list = {BlockNode(b[0]), IfNode(V(cond), b[1], b[2]),
                             BlockNode(b[1]), ReturnNode(),
                             EndIfNode(b[2]), BlockNode(b[2]),
                             ReturnNode()};
    SharedMemoryBarrierPass(f.program, f.runtime_info, f.profile);
    EXPECT_EQ(f.Count(Opcode::Barrier), 1u) << "only the one at the If's merge";
    EXPECT_EQ(b[2]->Instructions().front().GetOpcode(), Opcode::Barrier);
}

TEST(SharedMemoryBarrierPass, GlobalDataShareAtomicsNeedNoBarrier) {
    ComputeFixture f;
    Block* const b = f.NewBlock();
    // The trailing 1 marks the atomic as one on the global data share, which is not workgroup
    // memory. A shared write followed by a buffer store does draw a barrier, as the uniform If
    // test shows, so this pair checks that the pass looks at the mark.
    f.Add(b, Opcode::SharedAtomicIAdd32, {Imm(0), Imm(1)}, 1);
    f.Add(b, Opcode::StoreBufferU32, {Imm(0), Imm(0), Imm(0)});
    f.program.syntax_list = {BlockNode(b), ReturnNode()};
    SharedMemoryBarrierPass(f.program, f.runtime_info, f.profile);
    EXPECT_EQ(f.Count(Opcode::Barrier), 0u);
}

} // namespace
} // namespace Shader::IR::Testing
