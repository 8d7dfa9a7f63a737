// The emission driver: structured control flow from syntax lists, phis, dispatch stops.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;

void ExpectValid(const std::vector<u32>& words) {
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    // The streamed text is evaluated only when the check fails, so passing tests do not pay for
    // the disassembly.
    EXPECT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;
}

/// The opcodes from the entry function's OpFunction to its OpFunctionEnd.
std::vector<spv::Op> EntryBody(const std::vector<u32>& words) {
    const std::vector<spv::Op> ops = Opcodes(words);
    // Searches from the back, so the entry function has to be the last function in the module, and
    // there must be at least one.
    auto last = std::find(ops.rbegin(), ops.rend(), spv::Op::OpFunction);
    // base() of a reverse iterator points one past the element found, so stepping back by one
    // lands on OpFunction itself.
    return {last.base() - 1, ops.end()};
}

TEST(EmitSpirvDriver, SingleBlockHasNoBranchBeforeItsLabel) {
    TestProgram t;
    const u32 buffer = t.AddBuffer();
    IR::Block* b0 = t.NewBlock();
    t.Add(b0, Opcode::StoreBufferU32, {Value{buffer}, Value{0u}, Value{7u}});
    t.Syntax({BlockNode(b0), ReturnNode()});
    const auto words = t.Emit();
    ExpectValid(words);
    // The immediates become module-level constants and add nothing to the body. A branch in front
    // of the first label would lie outside any block, which SPIR-V forbids.
    const std::vector<spv::Op> expected{spv::Op::OpFunction,    spv::Op::OpLabel,
                                        spv::Op::OpAccessChain, spv::Op::OpStore,
                                        spv::Op::OpReturn,      spv::Op::OpFunctionEnd};
    EXPECT_EQ(EntryBody(words), expected);
}

TEST(EmitSpirvDriver, ConsecutiveBlocksFallThroughWithABranch) {
    TestProgram t;
    IR::Block* b0 = t.NewBlock();
    IR::Block* b1 = t.NewBlock();
    t.Syntax({BlockNode(b0), BlockNode(b1), ReturnNode()});
    const auto words = t.Emit();
    ExpectValid(words);
    // Every SPIR-V block must end in a terminator, so two neighbouring block nodes need an
    // explicit OpBranch between them even though they follow each other in the list.
    const std::vector<spv::Op> expected{spv::Op::OpFunction, spv::Op::OpLabel,
                                        spv::Op::OpBranch,   spv::Op::OpLabel,
                                        spv::Op::OpReturn,   spv::Op::OpFunctionEnd};
    EXPECT_EQ(EntryBody(words), expected);
}

TEST(EmitSpirvDriver, IfWithPhiAtMergeAndEndIfAfterReturnEmitsNothing) {
    TestProgram t;
    const u32 buffer = t.AddBuffer();
    IR::Block* b0 = t.NewBlock();
    IR::Block* b1 = t.NewBlock();
    IR::Block* b2 = t.NewBlock();
    IR::Block* b3 = t.NewBlock();
    IR::Block* b4 = t.NewBlock();
    IR::Inst* x = t.Add(b0, Opcode::LoadBufferU32, {Value{buffer}, Value{0u}});
    IR::Inst* cond = t.Add(b0, Opcode::ULessThan32, {Value{x}, Value{10u}});
    IR::Inst* doubled = t.Add(b1, Opcode::IAdd32, {Value{x}, Value{x}});
    // The operands name both ways into b2: through b1 with the doubled value, or straight from b0
    // when the condition is false. For x = 4 the phi is 8, for x = 12 it is 12.
    IR::Inst* phi = t.AddPhi(b2, IR::Type::U32, {{b1, Value{doubled}}, {b0, Value{x}}});
    t.Add(b2, Opcode::StoreBufferU32, {Value{buffer}, Value{1u}, Value{phi}});
    IR::Inst* cond2 = t.Add(b2, Opcode::IEqual32, {Value{phi}, Value{0u}});
    // b3 returns early; the EndIf after its Return must not branch.
    t.Syntax({BlockNode(b0), IfNode(Value{cond}, b1, b2), BlockNode(b1), EndIfNode(b2),
              BlockNode(b2), IfNode(Value{cond2}, b3, b4), BlockNode(b3), ReturnNode(),
              EndIfNode(b4), BlockNode(b4), ReturnNode()});
    const auto words = t.Emit();
    ExpectValid(words);
    const auto body = EntryBody(words);
    // One merge for each If node, and one return each for b3 and b4. A branch after b3's return
    // would be an instruction outside any block, which ExpectValid would catch.
    EXPECT_EQ(std::count(body.begin(), body.end(), spv::Op::OpSelectionMerge), 2);
    EXPECT_EQ(std::count(body.begin(), body.end(), spv::Op::OpReturn), 2);
}

// The loop shape the structuriser produces: a header holding the phis and the merge, a body, a
// continue block closing with Repeat, and a Break out of the body.
TEST(EmitSpirvDriver, LoopRepeatAndBreakValidate) {
    TestProgram t;
    const u32 buffer = t.AddBuffer();
    IR::Block* entry = t.NewBlock();
    IR::Block* header = t.NewBlock();
    IR::Block* body = t.NewBlock();
    IR::Block* skip = t.NewBlock();
    IR::Block* cont = t.NewBlock();
    IR::Block* merge = t.NewBlock();
    IR::Inst* n = t.Add(entry, Opcode::LoadBufferU32, {Value{buffer}, Value{0u}});
    // Starts with the entry operand alone, because the value for the back edge is computed from k
    // itself and does not exist yet.
    IR::Inst* k = t.AddPhi(header, IR::Type::U32, {{entry, Value{0u}}});
    // Reads as k > 1000, the condition on which the loop breaks early.
    IR::Inst* big = t.Add(body, Opcode::ULessThan32, {Value{1000u}, Value{k}});
    IR::Inst* k1 = t.Add(cont, Opcode::IAdd32, {Value{k}, Value{1u}});
    IR::Inst* more = t.Add(cont, Opcode::ULessThan32, {Value{k1}, Value{n}});
    // Completes the phi with the value arriving from the continue block. Every predecessor of the
    // header now has an operand.
    k->AddPhiOperand(cont, Value{k1});
    // The merge block is reached from both the break and the repeat, but the header dominates it,
    // so k can be used here without another phi.
    t.Add(merge, Opcode::StoreBufferU32, {Value{buffer}, Value{1u}, Value{k}});
    // The loop node comes right after the header block, since OpLoopMerge and the branch into the
    // body close that block. Break goes to merge when big holds and otherwise to skip, which falls
    // through into the continue block.
    t.Syntax({BlockNode(entry), BlockNode(header), LoopNode(body, cont, merge), BlockNode(body),
              BreakNode(Value{big}, merge, skip), BlockNode(skip), BlockNode(cont),
              RepeatNode(Value{more}, header, merge), BlockNode(merge), ReturnNode()});
    const auto words = t.Emit();
    ExpectValid(words);
    const auto ops = EntryBody(words);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), spv::Op::OpLoopMerge), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), spv::Op::OpPhi), 1);
}

// A phi removed by a pass (now Void) still sits in front of a live phi of the same block; the
// live phi's operands must still be found.
TEST(EmitSpirvDriver, RemovedPhiDoesNotHideTheNextPhi) {
    TestProgram t;
    const u32 buffer = t.AddBuffer();
    IR::Block* entry = t.NewBlock();
    IR::Block* header = t.NewBlock();
    IR::Block* body = t.NewBlock();
    IR::Block* merge = t.NewBlock();
    IR::Inst* n = t.Add(entry, Opcode::LoadBufferU32, {Value{buffer}, Value{0u}});
    // Placed ahead of k in the header, with operands of its own, so that mistaking its slot for
    // k's would pick up wrong values.
    IR::Inst* dead = t.AddPhi(header, IR::Type::U32, {{entry, Value{5u}}});
    IR::Inst* k = t.AddPhi(header, IR::Type::U32, {{entry, Value{0u}}});
    IR::Inst* k1 = t.Add(body, Opcode::IAdd32, {Value{k}, Value{1u}});
    IR::Inst* more = t.Add(body, Opcode::ULessThan32, {Value{k1}, Value{n}});
    dead->AddPhiOperand(body, Value{7u});
    k->AddPhiOperand(body, Value{k1});
    // Invalidated after both phis have their operands, so the dead instruction stays in the block
    // in front of the live one.
    dead->Invalidate();
    t.Add(merge, Opcode::StoreBufferU32, {Value{buffer}, Value{1u}, Value{k1}});
    // The body doubles as the continue target here, so it is the block that branches back to the
    // header and both phis name it as predecessor.
    t.Syntax({BlockNode(entry), BlockNode(header), LoopNode(body, body, merge), BlockNode(body),
              RepeatNode(Value{more}, header, merge), BlockNode(merge), ReturnNode()});
    // The validator checks that the phi's operands match the header's predecessors, so lost or
    // misplaced operands of k fail here.
    ExpectValid(t.Emit());
}

// A conditional discard splits its IR block: the phi in the merge block must name the SPIR-V
// block the split left open, which spirv-val checks against the real predecessors.
TEST(EmitSpirvDriver, PhiNamesTheLastBlockOfASplitPredecessor) {
    TestProgram t;
    // The fixture sets up a compute shader, so the stage has to be changed in both the info and
    // the runtime info.
    t.info.stage = Shader::HwStage::Fragment;
    t.info.logical_stage = Shader::SwStage::Fragment;
    // Set by hand, because Emit does not run the info collection pass that CollectInfo offers.
    t.info.has_discard = true;
    t.runtime_info.logical_stage = static_cast<u32>(Shader::SwStage::Fragment);
    const u32 buffer = t.AddBuffer();
    IR::Block* b0 = t.NewBlock();
    IR::Block* b1 = t.NewBlock();
    IR::Block* b2 = t.NewBlock();
    IR::Inst* x = t.Add(b0, Opcode::LoadBufferU32, {Value{buffer}, Value{0u}});
    IR::Inst* discard = t.Add(b0, Opcode::IEqual32, {Value{x}, Value{3u}});
    // Ends the SPIR-V block opened for b0 and continues in a new one. The comparison below and the
    // branch of the If therefore belong to the second block.
    t.Add(b0, Opcode::DiscardCond, {Value{discard}});
    IR::Inst* cond = t.Add(b0, Opcode::ULessThan32, {Value{x}, Value{10u}});
    IR::Inst* y = t.Add(b1, Opcode::IMul32, {Value{x}, Value{3u}});
    IR::Inst* phi = t.AddPhi(b2, IR::Type::U32, {{b0, Value{x}}, {b1, Value{y}}});
    t.Add(b2, Opcode::StoreBufferU32, {Value{buffer}, Value{1u}, Value{phi}});
    t.Syntax({BlockNode(b0), IfNode(Value{cond}, b1, b2), BlockNode(b1), EndIfNode(b2),
              BlockNode(b2), ReturnNode()});
    const auto words = t.Emit();
    ExpectValid(words);
    // The phi's first pair names a label other than b0's own.
    for (std::size_t i = 5; i < words.size(); i += words[i] >> 16) {
        // An OpPhi holds its type and result id in words 1 and 2, then pairs of value and
        // predecessor label, so words 4 and 6 are the two labels.
        if ((words[i] & 0xFFFF) == static_cast<u32>(spv::Op::OpPhi)) {
            // b0's definition is the label it was opened with, which no longer branches to b2
            // after the split. b1 was not split and keeps its own label.
            EXPECT_NE(words[i + 4], b0->Definition());
            EXPECT_EQ(words[i + 6], b1->Definition());
        }
    }
}

TEST(EmitSpirvDriver, ProgramWithoutPhisPatchesNothing) {
    TestProgram t;
    IR::Block* b0 = t.NewBlock();
    t.Syntax({BlockNode(b0), ReturnNode()});
    const auto words = t.Emit();
    ExpectValid(words);
    const auto ops = Opcodes(words);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), spv::Op::OpPhi), 0);
}

TEST(EmitSpirvDriver, CountersLeavePastTheStagesResourcesAndUserData) {
    TestProgram t;
    const u32 buffer = t.AddBuffer();
    // Used with two types, so it has two views, yet it must count as one buffer and one binding.
    t.AddBuffer(static_cast<u32>(IR::Type::U32 | IR::Type::U16), 0, false);
    // Three bits are set, so the user data counter moves by three: 4 + 3 = 7. It counts set bits
    // and not the highest one, which would give 8.
    t.info.ud_mask = 0b1011;
    t.bindings = {.descriptor_binding = 5, .buffer_index = 2, .user_data_count = 4};
    IR::Block* b0 = t.NewBlock();
    t.Add(b0, Opcode::StoreBufferU32, {Value{buffer}, Value{0u}, Value{1u}});
    t.Syntax({BlockNode(b0), ReturnNode()});
    const auto words = t.Emit();
    ExpectValid(words);
    // Emit hands on the fixture's own bindings, so the advanced counters can be read back here.
    // Two buffers give 5 + 2 = 7 and 2 + 2 = 4.
    EXPECT_EQ(t.bindings.descriptor_binding, 7u);
    EXPECT_EQ(t.bindings.buffer_index, 4u);
    EXPECT_EQ(t.bindings.user_data_count, 7u);
    const std::string dis = DisassembleSpirv(words).output;
    EXPECT_NE(dis.find("Binding 5"), std::string::npos) << dis;
    EXPECT_NE(dis.find("Binding 6"), std::string::npos) << dis;
    // The name follows the running buffer index and not the position within the stage: the first
    // buffer here has index 2 and is named one above that.
    EXPECT_NE(dis.find("\"ssbo_3\""), std::string::npos) << dis;
}

TEST(EmitSpirvDriverDeathTest, OpcodeOutsideTheTableStops) {
    TestProgram t;
    Shader::Backend::SPIRV::EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    // The first value past the opcode table. The instruction is built on its own, without a block,
    // since EmitInst has to stop before it looks any further.
    IR::Inst bogus{static_cast<Opcode>(IR::NUM_OPCODES), 0};
    EXPECT_EXIT(Shader::Backend::SPIRV::EmitInst(ctx, &bogus), testing::ExitedWithCode(23),
                fmt::format("Unreachable code!\nInvalid opcode {}", IR::NUM_OPCODES));
}

TEST(EmitSpirvDriverDeathTest, PhiOfAnUnknownTypeStops) {
    TestProgram t;
    IR::Block* b0 = t.NewBlock();
    IR::Block* b1 = t.NewBlock();
    // The phi is well formed, with one operand for b1's single predecessor, so its type is the one
    // thing that can stop the emission.
    t.AddPhi(b1, IR::Type::F64, {{b0, Value{1.0}}});
    t.Syntax({BlockNode(b0), BlockNode(b1), ReturnNode()});
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23), "Unreachable code!\nPhi node type F64");
}

TEST(EmitSpirvDriver, DefDeduplicatesImmediatesAndStringsAreNew) {
    TestProgram t;
    Shader::Backend::SPIRV::EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    // Immediates go through the deduplicated constants, so the same value gives the same id.
    EXPECT_EQ(ctx.Def(Value{42u}), ctx.Def(Value{42u}));
    EXPECT_NE(ctx.Def(Value{42u}), ctx.Def(Value{43u}));
    // Booleans map to the two ids the context already holds.
    EXPECT_EQ(ctx.Def(Value{true}), ctx.true_id);
    EXPECT_EQ(ctx.Def(Value{false}), ctx.false_id);
    // An empty value yields the null id instead of stopping.
    EXPECT_EQ(ctx.Def(Value{}), Spirv::Id{});
    EXPECT_EQ(ctx.Def(Value{1.5f}), ctx.Def(Value{1.5f}));
    EXPECT_EQ(ctx.Def(Value{u64{7}}), ctx.Constant(ctx.u64_id, u64{7}));
    // Each string immediate makes a new id, even for equal text, so string ids must not be
    // compared to test for equality.
    EXPECT_NE(ctx.Def(Value{"x"}), ctx.Def(Value{"x"}));
}

TEST(EmitSpirvDriverDeathTest, DefOfAnImmediateWithoutAConstantStops) {
    TestProgram t;
    Shader::Backend::SPIRV::EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    // Unlike the u32, u64, f32 and boolean immediates above, a u16 has no constant form here, and
    // Def ends the process instead of returning a null id.
    EXPECT_EXIT(ctx.Def(Value{u16{3}}), testing::ExitedWithCode(23),
                "Unreachable code!\nImmediate type U16");
}

} // namespace
