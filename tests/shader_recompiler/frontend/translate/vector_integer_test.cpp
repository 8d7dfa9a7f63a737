// The vector integer and bit operations: every instruction of the llvm-mc corpus (and the VOP3
// opcodes from 512 up, built by hand) is decoded, translated, run on 64 lanes from random and edge
// register contents with full and partial EXEC masks, and compared with the reference model; the
// edge cases that the instruction set pins down are checked against their numbers.

#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

/// The VOP3 opcodes from 512 up have no bonaire encoding: their words come from our encoder.
const std::vector<std::string> kHandBuilt{
    "v_add3_u32 v1, v2, v3, v4",     "v_add3_u32 v1, s5, -1, 7",
    "v_lshl_add_u32 v1, v2, v3, v4", "v_lshl_add_u32 v1, v2, 33, s7",
    "v_add_lshl_u32 v1, v2, v3, v4", "v_add_lshl_u32 v1, -1, 1, 35",
    "v_lshl_or_b32 v1, v2, v3, v4",  "v_lshl_or_b32 v1, s5, 4, v4",
    "v_and_or_b32 v1, v2, v3, v4",   "v_and_or_b32 v1, v2, 0.5, -16",
    "v_or3_b32 v1, v2, v3, v4",      "v_or3_b32 v1, s5, 64, v4",
};

/// The 56 opcodes of the integer and bit family.
const std::set<std::string> kIntegerOpcodes{
    "V_AND_B32",     "V_OR_B32",       "V_XOR_B32",       "V_MIN_I32",     "V_MIN_U32",
    "V_MAX_I32",     "V_MAX_U32",      "V_MUL_LO_U32",    "V_MUL_LO_I32",  "V_MUL_HI_U32",
    "V_MUL_HI_I32",  "V_NOT_B32",      "V_BFREV_B32",     "V_FFBL_B32",    "V_FFBH_U32",
    "V_FFBH_I32",    "V_LSHL_B32",     "V_LSHLREV_B32",   "V_LSHR_B32",    "V_LSHRREV_B32",
    "V_ASHR_I32",    "V_ASHRREV_I32",  "V_LSHL_B64",      "V_LSHR_B64",    "V_ASHR_I64",
    "V_ADD3_U32",    "V_LSHL_ADD_U32", "V_ADD_LSHL_U32",  "V_LSHL_OR_B32", "V_AND_OR_B32",
    "V_OR3_B32",     "V_BFI_B32",      "V_BCNT_U32_B32",  "V_BFM_B32",     "V_BFE_U32",
    "V_BFE_I32",     "V_ALIGNBIT_B32", "V_ALIGNBYTE_B32", "V_MUL_U32_U24", "V_MUL_I32_I24",
    "V_MAD_U32_U24", "V_MAD_I32_I24",  "V_MAD_U64_U32",   "V_MIN3_I32",    "V_MIN3_U32",
    "V_MAX3_I32",    "V_MAX3_U32",     "V_MED3_I32",      "V_MED3_U32",    "V_SAD_U32",
    "V_ADD_I32",     "V_SUB_I32",      "V_SUBREV_I32",    "V_ADDC_U32",    "V_SUBB_U32",
    "V_SUBBREV_U32",
};

// The corpus lines are compared word for word. The hand-built texts have no reference words, so
// for them the opcode has to survive a trip through our encoder and the decoder.
TEST(VectorIntegerOps, OurEncoderAgreesWithLlvmMcOnTheCorpus) {
    const auto corpus = ReadCorpus("vector_alu_corpus.txt");
    // An empty corpus would let the loop below pass without checking a single line.
    ASSERT_FALSE(corpus.empty());
    for (const CorpusLine& line : corpus) {
        EXPECT_EQ(Assemble(line.text), line.words) << line.text;
    }
    for (const std::string& text : kHandBuilt) {
        const AsmInstruction inst = ParseAsm(text);
        // Only the opcode is compared here; a wrong operand field in a hand-built word has to show
        // up in the model comparison further down.
        EXPECT_EQ(static_cast<u32>(DecodeOne(Encode(inst)).opcode), inst.opcode) << text;
    }
}

/// Runs `text` (words `words`) from `state` in a new block of `f` and compares with the model.
void ExpectModelResult(TranslatorFixture& f, const std::string& text, const std::vector<u32>& words,
                       const WaveState& state) {
    // The translator works from `words` and the model from `text`, so the two must describe the
    // same instruction. The state passed in is not changed, which lets the model start from the
    // same contents.
    const WaveState actual = RunVectorAlu(f, words, state);
    WaveState expected = state;
    ASSERT_TRUE(ExecuteModel(expected, ParseAsm(text))) << text;
    // The flag lives in the fixture, not in the block, so once it is set by one round it also
    // fails the later rounds that share `f`.
    EXPECT_EQ(f.info.has_untranslated_instruction, 0) << text;
    const std::string differences = Differences(expected, actual);
    EXPECT_TRUE(differences.empty())
        << text << " (exec " << fmt::format("{:#x}", state.exec) << ")\n"
        << differences;
}

// Collects the corpus lines whose opcode belongs to the integer family, adds the hand-built ones,
// and runs each case on four register states. The names seen on the way are compared with
// kIntegerOpcodes at the end.
TEST(VectorIntegerOps, EveryOpcodeMatchesTheModelOn64Lanes) {
    std::vector<CorpusLine> cases;
    for (const CorpusLine& line : ReadCorpus("vector_alu_corpus.txt")) {
        // The name comes from ParseAsm, so the spellings in kIntegerOpcodes must match the ones it
        // produces; a mismatch drops the line here and is then reported as a missing case.
        if (kIntegerOpcodes.contains(ParseAsm(line.text).name)) {
            cases.push_back(line);
        }
    }
    for (const std::string& text : kHandBuilt) {
        cases.push_back({Assemble(text), text});
    }
    std::set<std::string> covered;
    // The fixed seed makes a failure repeat with the same register contents. The generator runs on
    // through the cases, so adding or removing a case changes the states of those after it.
    std::mt19937 rng{20};
    for (const CorpusLine& c : cases) {
        covered.insert(ParseAsm(c.text).name);
        // One fixture serves the four rounds of a case: the instruction is translated again in a
        // new block each time, but the info record is shared.
        TranslatorFixture f;
        for (int round = 0; round < 4; ++round) {
            WaveState state = RandomWaveState(rng);
            // Round 0 keeps the EXEC mask that came with the random state; the other three replace
            // it with 64 random bits, so that disabled lanes are tested as well.
            if (round > 0) {
                state.exec = (u64{static_cast<u32>(rng())} << 32) | static_cast<u32>(rng());
            }
            ExpectModelResult(f, c.text, c.words, state);
        }
    }
    // Without this check an opcode that lost its last corpus line would go untested and the test
    // would still pass.
    for (const std::string& name : kIntegerOpcodes) {
        EXPECT_TRUE(covered.contains(name)) << name << " has no case";
    }
}

// One instruction with its inputs and the results written out as numbers. Registers that are not
// listed keep what a default WaveState holds.
struct EdgeCase {
    std::string text;
    std::vector<std::pair<u32, u32>> vgprs; ///< register, value (every lane)
    // The carry in, one bit per lane: ~0ull gives a carry or borrow in to all 64 lanes, 0 to none.
    u64 vcc;
    u32 expected_v1;
    // Left empty where the instruction has no carry out to pin down; VCC is then covered by the
    // model comparison alone.
    std::optional<u64> expected_vcc;
    const char* what;
};

// Checks each result twice: against a written number, which catches a mistake that the model and
// the translator have in common, and against the model, which covers the registers that the number
// leaves out.
TEST(VectorIntegerOps, EdgeCasesOfTheInstructionSet) {
    // Some of the numbers traced: ALIGNBIT by 8 shifts 0x123456789ABCDEF0 right by 8 and keeps the
    // low word, 0x789ABCDE. BFM with 36 and 33 has width 4 and offset 1, so 0xF << 1 = 0x1E.
    // FFBH_I32 of 0xFFFF0000 counts from the top to the first bit that differs from the sign, bit
    // 15, which gives 16. MUL_I32_I24 takes the low 24 bits 0x800000 as -8388608, and twice that
    // is 0xFF000000. BFE at offset 28 with count 8 has four bits left: 0xF is sign-extended to -1,
    // while 0x7 stays 7.
    const std::vector<EdgeCase> cases{
        {"v_lshl_b32_e32 v1, v2, v3", {{2, 1}, {3, 33}}, 0, 2, {}, "a shift by 33 shifts by 1"},
        {"v_lshlrev_b32_e32 v1, v2, v3", {{2, 33}, {3, 1}}, 0, 2, {}, "REV: the amount is s0"},
        {"v_ashr_i32_e32 v1, v2, v3",
         {{2, 0x80000000}, {3, 63}},
         0,
         0xFFFFFFFF,
         {},
         "arithmetic shift by 63 & 31"},
        {"v_lshr_b64 v[1:2], v[2:3], v4",
         {{2, 0}, {3, 1}, {4, 64 + 32}},
         0,
         1,
         {},
         "64-bit shift amount taken modulo 64"},
        {"v_bfe_u32 v1, v2, v3, v4",
         {{2, 0xF0}, {3, 35}, {4, 4}},
         0,
         0xE,
         {},
         "register offset 35 extracts from bit 3"},
        {"v_ffbh_u32_e32 v1, v2", {{2, 0}}, 0, 0xFFFFFFFF, {}, "FFBH_U32 of 0"},
        {"v_ffbh_u32_e32 v1, v2", {{2, 0x00010000}}, 0, 15, {}, "FFBH_U32 of bit 16"},
        {"v_ffbh_i32_e32 v1, v2", {{2, 0}}, 0, 0xFFFFFFFF, {}, "FFBH_I32 of 0"},
        {"v_ffbh_i32_e32 v1, v2", {{2, 0xFFFFFFFF}}, 0, 0xFFFFFFFF, {}, "FFBH_I32 of -1"},
        {"v_ffbh_i32_e32 v1, v2", {{2, 0xFFFF0000}}, 0, 16, {}, "FFBH_I32 of -65536"},
        {"v_ffbl_b32_e32 v1, v2", {{2, 0}}, 0, 0xFFFFFFFF, {}, "FFBL of 0"},
        {"v_alignbit_b32 v1, v2, v3, v4",
         {{2, 0x12345678}, {3, 0x9ABCDEF0}, {4, 0}},
         0,
         0x9ABCDEF0,
         {},
         "ALIGNBIT by 0 returns s1"},
        {"v_alignbit_b32 v1, v2, v3, v4",
         {{2, 0x12345678}, {3, 0x9ABCDEF0}, {4, 8}},
         0,
         0x789ABCDE,
         {},
         "ALIGNBIT by 8"},
        {"v_alignbyte_b32 v1, v2, v3, v4",
         {{2, 0x12345678}, {3, 0x9ABCDEF0}, {4, 5}},
         0,
         0x789ABCDE,
         {},
         "ALIGNBYTE by 5 & 3 bytes"},
        {"v_subb_u32_e32 v1, vcc, v2, v3, vcc",
         {{2, 5}, {3, 5}},
         ~0ull,
         0xFFFFFFFF,
         ~0ull,
         "5 - 5 - 1 borrows"},
        {"v_subb_u32_e32 v1, vcc, v2, v3, vcc",
         {{2, 6}, {3, 5}},
         ~0ull,
         0,
         0ull,
         "6 - 5 - 1 does not borrow"},
        {"v_subbrev_u32_e32 v1, vcc, v2, v3, vcc",
         {{2, 5}, {3, 5}},
         ~0ull,
         0xFFFFFFFF,
         ~0ull,
         "reversed: 5 - 5 - 1 borrows"},
        {"v_add_i32_e32 v1, vcc, v2, v3",
         {{2, 0xFFFFFFFF}, {3, 1}},
         0,
         0,
         ~0ull,
         "0xFFFFFFFF + 1 carries"},
        {"v_addc_u32_e32 v1, vcc, v2, v3, vcc",
         {{2, 0xFFFFFFFF}, {3, 0}},
         ~0ull,
         0,
         ~0ull,
         "0xFFFFFFFF + 0 + 1 carries"},
        {"v_sub_i32_e32 v1, vcc, v2, v3", {{2, 0}, {3, 1}}, 0, 0xFFFFFFFF, ~0ull, "0 - 1 borrows"},
        {"v_mul_hi_i32 v1, v2, v3",
         {{2, 0xFFFFFFFF}, {3, 0xFFFFFFFF}},
         0,
         0,
         {},
         "signed high half of -1 * -1"},
        {"v_mul_hi_u32 v1, v2, v3",
         {{2, 0xFFFFFFFF}, {3, 0xFFFFFFFF}},
         0,
         0xFFFFFFFE,
         {},
         "unsigned high half"},
        {"v_mul_i32_i24_e32 v1, v2, v3",
         {{2, 0xFF800000}, {3, 2}},
         0,
         0xFF000000,
         {},
         "24-bit signed operand"},
        {"v_bfm_b32_e32 v1, v2, v3",
         {{2, 36}, {3, 33}},
         0,
         0x1E,
         {},
         "BFM takes width and offset modulo 32"},
        // The mended bit-field extracts: constants are taken modulo 32 like registers, and a
        // field that runs past bit 31 ends there.
        {"v_bfe_u32 v1, v2, 35, 4", {{2, 0xF0}}, 0, 0xE, {}, "constant offset 35"},
        {"v_bfe_u32 v1, v2, 4, 40", {{2, 0x12345678}}, 0, 0x67, {}, "constant count 40"},
        {"v_bfe_u32 v1, v2, 28, 8", {{2, 0xF1234567}}, 0, 0xF, {}, "offset 28 plus count 8"},
        {"v_bfe_i32 v1, v2, 28, 8",
         {{2, 0xF1234567}},
         0,
         0xFFFFFFFF,
         {},
         "signed: offset 28 plus count 8"},
        {"v_bfe_i32 v1, v2, 28, 8",
         {{2, 0x71234567}},
         0,
         7,
         {},
         "signed, positive: offset 28 plus count 8"},
        {"v_bfe_i32 v1, v2, v3, v4",
         {{2, 0xF1234567}, {3, 28}, {4, 8}},
         0,
         0xFFFFFFFF,
         {},
         "registers: offset 28 plus count 8"},
        {"v_bfe_u32 v1, v2, v3, 0", {{2, 0xFFFFFFFF}, {3, 4}}, 0, 0, {}, "count 0 gives 0"},
    };
    for (const EdgeCase& c : cases) {
        // EXEC is not set here, so the check of v1 in all 64 lanes relies on a default state that
        // enables them all.
        WaveState state;
        for (const auto& [reg, value] : c.vgprs) {
            state.SetVgpr(reg, value);
        }
        state.vcc = c.vcc;
        TranslatorFixture f;
        const WaveState after = RunVectorAlu(f, Assemble(c.text), state);
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            // The lanes hold equal inputs, so one wrong lane tells enough. ASSERT stops at it
            // instead of printing up to 64 messages, but it also ends the test before the
            // remaining cases.
            ASSERT_EQ(after.vgpr[1][lane], c.expected_v1) << c.what << ": " << c.text;
        }
        if (c.expected_vcc) {
            EXPECT_EQ(after.vcc, *c.expected_vcc) << c.what << ": " << c.text;
        }
        // ExecuteModel changes the state it is given, hence the copy. Comparing whole states also
        // covers what the number leaves out, such as v2, the high half of the 64-bit shift.
        WaveState model = state;
        ASSERT_TRUE(ExecuteModel(model, ParseAsm(c.text)));
        EXPECT_EQ(Differences(model, after), "") << c.what << ": " << c.text;
    }
}

// The inputs make the carry in visible in the result: 0xFFFFFFFF + 0 + 1 wraps to 0 and carries
// out, 0xFFFFFFFF + 0 + 0 stays 0xFFFFFFFF and does not. The sum therefore shows which mask was
// read, and the carry out repeats that mask.
TEST(VectorIntegerOps, AddWithCarryTakesVccInTheShortFormAndItsOperandsInTheLongForm) {
    // The two masks must differ. If they were equal, a long form that read VCC instead of s[6:7]
    // would give the same sums.
    constexpr u64 kCarryIn = 0x00000000F0F0F0F0ull;
    constexpr u64 kVcc = 0x123456789ABCDEF0ull;
    WaveState state;
    state.SetVgpr(2, 0xFFFFFFFF);
    state.SetVgpr(3, 0);
    // A 64-bit lane mask lies in two scalar registers, the low one for lanes 0 to 31 and the high
    // one for lanes 32 to 63.
    state.sgpr[6] = static_cast<u32>(kCarryIn);
    state.sgpr[7] = static_cast<u32>(kCarryIn >> 32);
    state.vcc = kVcc;

    TranslatorFixture f;
    const WaveState vop2 = RunVectorAlu(f, Assemble("v_addc_u32_e32 v1, vcc, v2, v3, vcc"), state);
    const WaveState vop3 =
        RunVectorAlu(f, Assemble("v_addc_u32_e64 v1, s[4:5], v2, v3, s[6:7]"), state);
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // Lane 4, for example: bit 4 of kVcc (low byte 0xF0) is set, so the sum wraps to 0; in
        // lane 0 the bit is clear and the sum stays 0xFFFFFFFF.
        EXPECT_EQ(vop2.vgpr[1][lane], ((kVcc >> lane) & 1) != 0 ? 0u : 0xFFFFFFFFu) << lane;
        EXPECT_EQ(vop3.vgpr[1][lane], ((kCarryIn >> lane) & 1) != 0 ? 0u : 0xFFFFFFFFu) << lane;
    }
    EXPECT_EQ(vop2.vcc, kVcc); // the carry out equals the carry in here
    EXPECT_EQ(vop3.vcc, kVcc); // untouched
    // The long form sends its carry to s[4:5]. By the rule above it equals s[6:7], so the low word
    // is 0xF0F0F0F0 and the high word 0.
    EXPECT_EQ(vop3.sgpr[4], static_cast<u32>(kCarryIn));
    EXPECT_EQ(vop3.sgpr[5], static_cast<u32>(kCarryIn >> 32));
}

// The product 0xFFFFFFFF * 0xFFFFFFFF leaves room for a small addend within 64 bits, so the addend
// decides whether a lane carries. VCC starts with a pattern of its own, which makes an unwanted
// write to it visible.
TEST(VectorIntegerOps, MadU64U32WritesItsCarryToItsOwnDestination) {
    constexpr u64 kVcc = 0x0000000000001234ull;
    WaveState state;
    state.SetVgpr(3, 0xFFFFFFFF);
    state.SetVgpr(4, 0xFFFFFFFF);
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // Used for both halves, so the 64-bit addend is 2^64 - 1 in odd lanes and 0 in even ones.
        // The odd lanes overflow and the even ones do not.
        const u32 addend = lane % 2 == 1 ? 0xFFFFFFFF : 0;
        state.vgpr[5][lane] = addend;
        state.vgpr[6][lane] = addend;
    }
    state.vcc = kVcc;
    TranslatorFixture f;
    const WaveState after =
        RunVectorAlu(f, Assemble("v_mad_u64_u32 v[1:2], s[20:21], v3, v4, v[5:6]"), state);
    // Bits 1, 3, 5 and so on are set for the odd lanes, which is 0xA in every four bits; both
    // words are the same because the pattern repeats every two lanes.
    EXPECT_EQ(after.sgpr[20], 0xAAAAAAAAu);
    EXPECT_EQ(after.sgpr[21], 0xAAAAAAAAu);
    EXPECT_EQ(after.vcc, kVcc);
    EXPECT_EQ(after.vgpr[1][0], 0x00000001u); // 0xFFFFFFFE00000001
    EXPECT_EQ(after.vgpr[2][0], 0xFFFFFFFEu);
    EXPECT_EQ(after.vgpr[1][1], 0x00000000u); // 0x1FFFFFFFE00000000
    EXPECT_EQ(after.vgpr[2][1], 0xFFFFFFFEu);
    // Naming VCC still writes VCC.
    const WaveState to_vcc =
        RunVectorAlu(f, Assemble("v_mad_u64_u32 v[1:2], vcc, v3, v4, v[5:6]"), state);
    EXPECT_EQ(to_vcc.vcc, 0xAAAAAAAAAAAAAAAAull);
}

/// The opcodes of the IR instructions in `block`.
std::vector<IR::Opcode> Opcodes(const IR::Block& block) {
    // Repeated opcodes are kept, in block order.
    std::vector<IR::Opcode> ops;
    for (const IR::Inst& inst : block.Instructions()) {
        ops.push_back(inst.GetOpcode());
    }
    return ops;
}

// With a zero operand the absolute difference is the other operand, so the sums are 7 + 100 = 107
// and 9 + 100 = 109. The general difference can be built as maximum minus minimum, and neither of
// those may be left over here.
TEST(VectorIntegerOps, SadWithAConstantZeroNeedsNoMinimumOrMaximum) {
    const std::vector<std::pair<const char*, u32>> cases{{"v_sad_u32 v1, v2, 0, v4", 107},
                                                         {"v_sad_u32 v1, 0, v3, v4", 109}};
    for (const auto& [text, expected] : cases) {
        TranslatorFixture f;
        WaveState state;
        state.SetVgpr(2, 7);
        state.SetVgpr(3, 9);
        state.SetVgpr(4, 100);
        const WaveState after = RunVectorAlu(f, Assemble(text), state);
        // RunVectorAlu has left the block it translated into in the fixture, so the scan must come
        // after the run.
        for (const IR::Opcode op : Opcodes(*f.block)) {
            EXPECT_NE(op, IR::Opcode::UMin32) << text;
            EXPECT_NE(op, IR::Opcode::UMax32) << text;
        }
        EXPECT_EQ(after.vgpr[1][0], expected) << text;
    }
}

// An empty block alone could also mean that the opcode was not handled; the flag tells the two
// apart.
TEST(VectorIntegerOps, NopAppendsNothing) {
    TranslatorFixture f;
    f.translator.EmitVectorAlu(DecodeOne({0x7E000000})); // v_nop
    EXPECT_TRUE(f.block->Instructions().empty());
    EXPECT_EQ(f.info.has_untranslated_instruction, 0);
}

// Both instructions go into the same block of one translator. The first must leave a log line and
// the flag but no IR, and the second must still give working code, which is run at the end.
TEST(VectorIntegerOps, AnUntranslatedOpcodeIsReportedOnceAndTheNextOneStillTranslates) {
    TranslatorFixture f;
    const DecodedInstruction min_f64 = DecodeOne(Assemble("v_min_f64 v[1:2], v[3:4], v[5:6]"));
    // The expected message is built from this opcode, so a different decoding has to stop the test
    // here.
    ASSERT_EQ(min_f64.opcode, Opcode::V_MIN_F64);
    // Capturing has to start before the first emit and end after the second, so that a repeated
    // report would be in the log too.
    testing::internal::CaptureStderr();
    f.translator.EmitVectorAlu(min_f64);
    // Taken between the two emits, because the add appends its own instructions to this block.
    const std::size_t after_min = f.block->Instructions().size();
    f.translator.EmitVectorAlu(DecodeOne(Assemble("v_add_i32_e32 v1, vcc, v2, v3")));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(after_min, 0u);
    EXPECT_EQ(f.info.has_untranslated_instruction, 1);
    const std::string message = fmt::format("Unknown opcode V_MIN_F64 ({}, category = VectorALU)",
                                            static_cast<u32>(Opcode::V_MIN_F64));
    EXPECT_NE(log.find("GPU [Render.Recompiler] <Error>"), std::string::npos) << log;
    EXPECT_NE(log.find(message + "\n"), std::string::npos) << log;
    // The first and the last occurrence coincide, so there is one report. The text was found by
    // the check before this, so both positions are real.
    EXPECT_EQ(log.find("Unknown opcode"), log.rfind("Unknown opcode")) << log;

    WaveState state;
    state.SetVgpr(2, 40);
    state.SetVgpr(3, 2);
    // The block already holds the translated add, so it is run directly on an evaluator instead of
    // going through RunVectorAlu, which would translate anew. The state must be loaded before Run.
    IR::Testing::Evaluator eval{WAVE_LANES};
    state.LoadInto(eval);
    eval.Run(*f.block);
    // The last lane stands for the rest: 40 + 2 = 42.
    EXPECT_EQ(eval.VectorReg(1, 63), 42u);
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
