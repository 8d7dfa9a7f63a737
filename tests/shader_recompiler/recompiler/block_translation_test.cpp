// Block translation and instruction dispatch: what the flow-control instructions emit, the
// program counter S_GETPC_B64 reads, the branch conditions and edges, the interpolation reads and
// the stops for untranslatable code. Code comes from llvm-mc; values are checked on the IR
// evaluator where the IR computes something.

#include <bit>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/frontend/translate/translator.h"
#include "shader_recompiler/recompiler/recompiler_test_support.h"

namespace Shader::RecompilerTest {
namespace {

using ::testing::ExitedWithCode;

/// The decoded instructions of `source`, one per line.
std::vector<Gcn::DecodedInstruction> DecodeText(std::string_view source) {
    const std::vector<u32> words = AssembleGcn(source);
    std::vector<Gcn::DecodedInstruction> insts;
    // The slice only points into words, so that vector must outlive the loop. Each decode moves
    // slice.current past the instruction it read, which is what ends the loop, and an instruction
    // longer than one word advances it further.
    Gcn::CodeSlice slice{words.data(), words.data() + words.size()};
    Gcn::InstructionDecoder decoder;
    while (slice.current < slice.end) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

/// One instruction translated through the dispatch into an empty block of its own.
struct Dispatch : StageRecords {
    Pools pools;
    // The initializer uses pools, so pools must stay declared above this member.
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    // The tests change profile and runtime_info after construction and expect the next translation
    // to follow, so the translator has to work on these very records and not on a snapshot.
    Gcn::Translator translator{info, runtime_info, profile};

    using StageRecords::StageRecords;

    IR::Block& Translate(const Gcn::DecodedInstruction& inst) {
        // A fresh block for each call keeps the opcodes of earlier instructions out of the result.
        // The returned block belongs to pools and is valid only as long as this object.
        block = pools.block_pool.Create(pools.inst_pool);
        translator.SetBlock(*block);
        translator.TranslateInstruction(inst);
        return *block;
    }
};

TEST(Dispatch, FlowControlEmitsOnlyWhatTheHostNeeds) {
    struct Case {
        const char* text;
        std::vector<IR::Opcode> emitted;
    };
    using IR::Opcode;
    // Branches emit nothing here even when conditional: their conditions and edges appear only
    // when whole blocks are translated, which a later test checks.
    const std::vector<Case> cases{
        {"s_waitcnt vmcnt(0) lgkmcnt(0)", {}},
        {"s_nop 3", {}},
        {"s_endpgm", {}},
        {"s_branch 2", {}},
        {"s_cbranch_scc0 2", {}},
        {"s_cbranch_scc1 2", {}},
        {"s_cbranch_vccz 2", {}},
        {"s_cbranch_vccnz 2", {}},
        {"s_cbranch_execz 2", {}},
        {"s_cbranch_execnz 2", {}},
        {"s_setpc_b64 s[4:5]", {}},
        {"s_setprio 2", {}},
        {"s_trap 2", {}},
        {"s_barrier", {Opcode::Barrier}},
        {"s_sendmsg 0x2", {}}, // MSG_GS, GS_OP_NOP
        {"s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)", {Opcode::EmitPrimitive}},
        {"s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)", {Opcode::EmitVertex}},
        {"s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)", {}},
    };
    // All cases go through one assembler run, one instruction a line, so that insts[i] belongs to
    // cases[i].
    std::string source;
    for (const Case& c : cases) {
        source += std::string(c.text) + "\n";
    }
    const auto insts = DecodeText(source);
    // The loop below indexes insts by case number, so a differing count has to end the test here.
    ASSERT_EQ(insts.size(), cases.size());
    Dispatch d{HwStage::Geometry, SwStage::Geometry};
    // S_SETPRIO and S_TRAP leave no trace in the IR; the log is the only place where their
    // handling can be seen.
    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Opcodes(d.Translate(insts[i])), cases[i].emitted) << cases[i].text;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("S_SETPRIO instruction!"), std::string::npos) << log;
    EXPECT_NE(log.find("S_TRAP instruction!"), std::string::npos) << log;
}

TEST(Dispatch, GetPcReadsTheNextInstructionsOffsetAndClearsTheHighHalf) {
    // 64 four-byte instructions put s_getpc_b64 at 0x100.
    std::string source;
    for (int i = 0; i < 64; ++i) {
        source += "s_nop 0\n";
    }
    source += "s_getpc_b64 s[4:5]\ns_endpgm\n";
    BlockTranslation t;
    t.Translate(AssembleGcn(source));
    std::vector<std::string> writes;
    for (const IR::Inst* inst : Find(t.program, IR::Opcode::SetScalarRegister)) {
        // Find returns const instructions while Value is built from a mutable pointer, hence the
        // cast.
        writes.push_back(Tree(IR::Value{const_cast<IR::Inst*>(inst)}));
    }
    // The four-byte s_getpc_b64 at 0x100 is followed by the instruction at 0x104, which goes to
    // s4. The high register s5 gets a constant zero.
    EXPECT_EQ(writes, (std::vector<std::string>{"SetScalarRegister(0x4, GetPcLo(0x104))",
                                                "SetScalarRegister(0x5, 0x0)"}));
}

TEST(Dispatch, ConditionalBlocksGetTheirConditionAndTheTargetFirst) {
    // Block 0 ends in the branch at 0xc (target 0x14), block 1 is its fall-through at 0x10.
    const std::string cond_vcc = "InverseBallot(PackUint2x32(CompositeConstructU32x2(GetVccLo(), "
                                 "GetVccHi())))";
    struct Case {
        const char* branch;
        std::string condition;
    };
    // Each condition is true when the branch is taken, so the z and scc0 forms negate what their
    // counterparts use. VCC is a mask over the lanes: its two halves are packed into 64 bits and
    // InverseBallot picks the bit of the current invocation.
    const std::vector<Case> cases{
        {"s_cbranch_vccz 1", "LogicalNot(" + cond_vcc + ")"}, {"s_cbranch_vccnz 1", cond_vcc},
        {"s_cbranch_scc0 1", "LogicalNot(GetScc())"},         {"s_cbranch_scc1 1", "GetScc()"},
        {"s_cbranch_execz 1", "LogicalNot(GetExec())"},       {"s_cbranch_execnz 1", "GetExec()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch);
        BlockTranslation t;
        // The branch operand counts words from the next instruction: 0x10 + 4 * 1 = 0x14, so a
        // taken branch skips the first v_mov_b32 and starts a third block.
        t.Translate(AssembleGcn(std::string(FIRST_INSTRUCTION) + "v_cmp_eq_u32 vcc, v0, v1\n" +
                                c.branch + "\nv_mov_b32 v2, 1.0\nv_mov_b32 v2, 2.0\ns_endpgm\n"));
        ASSERT_EQ(t.program.blocks.size(), 3u);
        IR::Block& entry = *t.program.blocks[0];
        EXPECT_EQ(Tree(entry.Condition()), "ConditionRef(" + c.condition + ")");
        // The first successor is the one taken when the condition holds. Swapping the two would
        // invert every conditional branch without changing the condition text.
        EXPECT_EQ(entry.ImmSuccessors(),
                  (std::vector<IR::Block*>{t.program.blocks[2], t.program.blocks[1]}));
        // The block at 0x10 ends without a branch and runs on into the target, which therefore has
        // two predecessors.
        EXPECT_EQ(t.program.blocks[2]->ImmPredecessors(),
                  (std::vector<IR::Block*>{t.program.blocks[0], t.program.blocks[1]}));
        // The post order ends with the entry.
        ASSERT_EQ(t.program.post_order_blocks.size(), 3u);
        EXPECT_EQ(t.program.post_order_blocks.back(), &entry);
        // The prologue comes first, and the conditional branch emitted nothing but its condition.
        EXPECT_EQ(entry.begin()->GetOpcode(), IR::Opcode::Prologue);
    }
}

TEST(Dispatch, AddKSetsSccOnSignedOverflowOnly) {
    struct Case {
        const char* text;
        u32 s2;
        u32 result;
        bool scc;
    };
    // The 16-bit constant is sign-extended: 0xffff adds -1 and 0x8000 adds -32768. So 0x80000000
    // plus 0x8000 wraps to 0x7FFF8000, and SCC is set because two negative numbers gave a positive
    // one.
    const std::vector<Case> cases{
        {"s_addk_i32 s2, 0x1", 0x7FFFFFFF, 0x80000000, true},
        {"s_addk_i32 s2, 0x1", 0x7FFFFFFE, 0x7FFFFFFF, false},
        {"s_addk_i32 s2, 0xffff", 0x80000000, 0x7FFFFFFF, true},
        {"s_addk_i32 s2, 0xffff", 0, 0xFFFFFFFF, false},
        {"s_addk_i32 s2, 0x1", 0xFFFFFFFF, 0, false}, // an unsigned carry is no overflow
        {"s_addk_i32 s2, 0x8000", 0x80000000, 0x7FFF8000, true},
    };
    std::string source;
    for (const Case& c : cases) {
        source += std::string(c.text) + "\n";
    }
    const auto insts = DecodeText(source);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(fmt::format("{} with s2 = {:#x}", c.text, c.s2));
        Dispatch d;
        IR::Block& block = d.Translate(insts[i]);
        IR::Testing::Evaluator eval;
        eval.SetScalarReg(2, c.s2);
        // SCC starts as the opposite of the expected result, so an instruction that leaves it
        // untouched fails the check.
        eval.SetScc(0, !c.scc);
        eval.Run(block);
        EXPECT_EQ(eval.ScalarReg(2), c.result);
        EXPECT_EQ(eval.Scc(0), c.scc);
    }
}

TEST(DispatchDeathTest, EveryUnknownOpcodeIsLoggedBeforeTheTranslationStops) {
    // Neither has a translator: both are logged, then the translation stops once.
    const std::vector<u32> words =
        AssembleGcn(std::string(FIRST_INSTRUCTION) + "s_quadmask_b32 s0, s1\n"
                                                     "v_mov_b32 v0, v1\n"
                                                     "v_trig_preop_f64 v[0:1], v[2:3], v4\n"
                                                     "s_endpgm\n");
    // The pattern wants both log lines in program order and then one stop, which fails if
    // translation ends at the first unknown opcode. In these patterns (.|\n)* is used to span
    // several lines.
    EXPECT_EXIT(
        {
            BlockTranslation t;
            t.Translate(words);
        },
        ExitedWithCode(23),
        "Unknown opcode S_QUADMASK_B32 [^\n]*\n(.|\n)*Unknown opcode V_TRIG_PREOP_F64 "
        "(.|\n)*" +
            StopPattern("Assertion Failed!\nShader translation has failed"));
}

TEST(DispatchDeathTest, StopsOnCodeTheHostCannotRun) {
    struct Case {
        const char* name;
        HwStage hw;
        SwStage sw;
        const char* code;
        std::string stop;
    };
    // Emit and cut each translate on their own, as the dispatch test shows, but the combined
    // message stops.
    const std::vector<Case> cases{
        {"emit and cut", HwStage::Geometry, SwStage::Geometry,
         "s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT_CUT, 0)\n", "Unreachable code!"},
        {"an unknown message", HwStage::Geometry, SwStage::Geometry,
         "s_sendmsg sendmsg(MSG_INTERRUPT)\n", "Unreachable code!"},
        {"a fetch call in a pixel shader", HwStage::Fragment, SwStage::Fragment,
         "s_swappc_b64 s[4:5], s[6:7]\n", "Assertion Failed!"},
        {"a flow-control opcode without meaning here", HwStage::Compute, SwStage::Compute,
         "s_sleep 1\n", "Unreachable code!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u32> words =
            AssembleGcn(std::string(FIRST_INSTRUCTION) + c.code + "s_endpgm\n");
        // The lambda keeps the comma in the braces of BlockTranslation out of the macro's argument
        // list, where it would split the statement in two.
        const auto translate = [&] {
            BlockTranslation t{c.hw, c.sw};
            t.Translate(words);
        };
        EXPECT_EXIT(translate(), ExitedWithCode(23), StopPattern(c.stop));
    }
}

/// A VINTRP word: op 0 P1, 1 P2, 2 MOV; for MOV, vsrc is the selector (0 P10, 1 P20, 2 P0).
u32 Vintrp(u32 op, u32 vdst, u32 vsrc, u32 attr, u32 chan) {
    // No field is masked, so an argument too large for its place would run into its neighbour.
    // Vintrp(2, 1, 1, 3, 1) gives 0xC8000000 | 0x40000 | 0x20000 | 0xC00 | 0x100 | 1 = 0xC8060D01,
    // which the next test compares with llvm-mc.
    return 0xC8000000u | vdst << 18 | op << 16 | attr << 10 | chan << 8 | vsrc;
}

// The flags flat and per_vertex are the inputs, set on the runtime info and the host profile;
// expected is the value read, and kind the interpolation that the translator must record for the
// attribute.
struct InterpCase {
    const char* name;
    u32 word;
    bool flat;
    bool per_vertex;
    f32 expected;
    u8 kind;
};

TEST(Interpolation, MovReadsTheSelectedVertex) {
    // Attribute 3, channel y: vertex 0 holds 10, vertex 1 holds 13, vertex 2 holds 17.
    EXPECT_EQ(AssembleGcn("v_interp_mov_f32 v1, p20, attr3.y"),
              std::vector<u32>{Vintrp(2, 1, 1, 3, 1)});
    constexpr u8 FLAT = InputInterpolation::FLAT;
    constexpr u8 CUSTOM = InputInterpolation::CUSTOM;
    // P10 and P20 are differences from vertex 0, here 13 - 10 = 3 and 17 - 10 = 7, while P0 is the
    // plain value 10. Without per-vertex access the read becomes a flat one, so a flat input gives
    // 10 even at P10.
    const std::vector<InterpCase> cases{
        {"P20 per vertex", Vintrp(2, 1, 1, 3, 1), false, true, 17.0f - 10.0f, CUSTOM},
        {"P10 per vertex", Vintrp(2, 1, 0, 3, 1), false, true, 13.0f - 10.0f, CUSTOM},
        {"P0 per vertex", Vintrp(2, 1, 2, 3, 1), false, true, 10.0f, CUSTOM},
        {"P0 without per-vertex access", Vintrp(2, 1, 2, 3, 1), false, false, 10.0f, FLAT},
        {"a flat input at P10 without it", Vintrp(2, 1, 0, 3, 1), true, false, 10.0f, FLAT},
    };
    for (const InterpCase& c : cases) {
        SCOPED_TRACE(c.name);
        Dispatch d{HwStage::Fragment, SwStage::Fragment};
        d.runtime_info.fs_inputs[3].flat_shaded = c.flat;
        // Both settings must be in place before Translate, because the way of reading is chosen
        // during translation and not when the block runs.
        d.profile.supports_fragment_shader_barycentric = c.per_vertex;
        Gcn::CodeSlice slice{&c.word, &c.word + 1};
        const Gcn::DecodedInstruction inst = Gcn::InstructionDecoder{}.decodeInstruction(slice);
        IR::Block& translated = d.Translate(inst);
        IR::Testing::Evaluator eval;
        // Vertex 0 is set through the plain attribute, so the flat read and the per-vertex read
        // both find 10 there.
        eval.SetAttribute(IR::Attribute::Param3, 1, 0, 10.0f);
        eval.SetVertexAttribute(IR::Attribute::Param3, 1, 1, 0, 13.0f);
        eval.SetVertexAttribute(IR::Attribute::Param3, 1, 2, 0, 17.0f);
        eval.Run(translated);
        EXPECT_EQ(std::bit_cast<f32>(eval.VectorReg(1, 0)), c.expected);
        EXPECT_EQ(d.info.fs_input_interpolation[3].kind, c.kind);
    }
}

TEST(Interpolation, ManualFirstStepInterpolatesFromVertexZero) {
    Dispatch d{HwStage::Fragment, SwStage::Fragment};
    d.profile.manual_interpolation = true;
    // v2 holds the first barycentric coordinate and v4 receives the result. This step involves
    // vertices 0 and 1 only, so vertex 2 needs no value.
    const u32 word = Vintrp(0, 4, 2, 5, 0); // v_interp_p1_f32 v4, v2, attr5.x
    Gcn::CodeSlice slice{&word, &word + 1};
    IR::Block& block = d.Translate(Gcn::InstructionDecoder{}.decodeInstruction(slice));
    IR::Testing::Evaluator eval;
    eval.SetAttribute(IR::Attribute::Param5, 0, 0, 2.0f);
    eval.SetVertexAttribute(IR::Attribute::Param5, 0, 1, 0, 6.0f);
    // Vector registers hold raw bits, so floats go in and come out through bit_cast.
    eval.SetVectorReg(2, 0, std::bit_cast<u32>(0.25f));
    eval.Run(block);
    EXPECT_EQ(std::bit_cast<f32>(eval.VectorReg(4, 0)), 3.0f); // (6 - 2) * 0.25 + 2

    // Without manual interpolation the host interpolates: nothing is emitted.
    Dispatch host{HwStage::Fragment, SwStage::Fragment};
    // Decoding has already moved the first slice to its end, so the same word needs a new one.
    Gcn::CodeSlice again{&word, &word + 1};
    EXPECT_TRUE(
        Opcodes(host.Translate(Gcn::InstructionDecoder{}.decodeInstruction(again))).empty());
}

TEST(InterpolationDeathTest, MovStopsWhereItCannotRead) {
    // Everything is built inside the lambda, so the whole translation happens in the child process
    // that EXPECT_EXIT watches.
    const auto run = [](u32 word, bool per_vertex) {
        Dispatch d{HwStage::Fragment, SwStage::Fragment};
        d.profile.supports_fragment_shader_barycentric = per_vertex;
        Gcn::CodeSlice slice{&word, &word + 1};
        d.Translate(Gcn::InstructionDecoder{}.decodeInstruction(slice));
    };
    // A smooth input at P20 needs the per-vertex values.
    EXPECT_EXIT(run(Vintrp(2, 1, 1, 3, 1), false), ExitedWithCode(23),
                StopPattern("Assertion Failed!"));
    // Per-vertex access is on here, so the stop can only come from the selector, for which 0 to 2
    // are the valid values.
    EXPECT_EXIT(run(Vintrp(2, 1, 3, 3, 1), true), ExitedWithCode(23),
                StopPattern("Assertion Failed!\nInvalid V_INTERP_MOV_F32 selector 3"));
}

} // namespace
} // namespace Shader::RecompilerTest
