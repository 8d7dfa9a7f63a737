// The vector float, conversion, comparison, lane and 16-bit handlers: every float, conversion,
// comparison and lane-selection line of the llvm-mc corpus is translated and run on 64 lanes from
// float edge values (NaN, infinities, signed zeros, denormals) with full and partial EXEC, and
// compared with the reference model; the packed opcodes run from llvm-mc's gfx1010 words against
// a per-half model; the cases the instruction set pins down are checked against their numbers.

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/control_flow_helpers.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/opcodes.h"
#include "shader_recompiler/frontend/translate/translator_test_support.h"
#include "shader_recompiler/frontend/translate/wave_model.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

/// Float edge values: zeros, infinities, quiet and signalling NaNs, denormals, halfway and
/// range boundaries of the half format, and plain numbers.
constexpr std::array<u32, 26> FLOAT_EDGES{
    0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001,
    0x00000001, 0x807FFFFF, 0x3F800000, 0xBF800000, 0x40200000, 0xC0200000, 0x3F000000,
    0x477FE000, 0x477FF000, 0x47800000, 0x4B000001, 0x33800000, 0x40490FDB, 0xC2C80000,
    0x437F0000, 0x43960000, 0x3F7FFFFF, 0x38800000, 0x7F7FFFFF,
};

// Chooses the random words FloatWaveState puts in a state. ValuesFor picks one per opcode, and the
// same choice decides whether ExpectMatchesModel accepts an evaluation error and whether the
// random programs use the opcode at all.
enum class Values {
    Any,         ///< edges, small floats and random words
    Convertible, ///< floats and doubles whose integer part fits an int
};

// Builds a start state by handing FillWaveState a generator of 32-bit words. The caller's rng is
// advanced, so adding a case or an extra draw changes the states of the cases that come after it
// with the same seed.
WaveState FloatWaveState(std::mt19937& rng, Values values) {
    const auto word = [&]() -> u32 {
        if (values == Values::Convertible) {
            // As a float 1 to 24; as the high word of a double 2^-7 to 2^29.
            const u32 magnitude = 0x3F800000u + static_cast<u32>(rng() % 0x02400000u);
            // Half of the values are negative. The magnitude stays below 2^29 when two words are
            // read as a double, so either sign is well inside the signed 32-bit range.
            return rng() % 2 == 0 ? magnitude | 0x80000000u : magnitude;
        }
        u32 w = 0;
        // One third each: a table edge, a moderate number and raw bits. Raw bits alone would
        // seldom hit zeros, infinities or rounding boundaries, and the edges alone would leave
        // ordinary arithmetic almost untested.
        switch (rng() % 3) {
        case 0:
            w = FLOAT_EDGES[rng() % FLOAT_EDGES.size()];
            break;
        case 1:
            // Bits gives the encoding of the float, since registers hold raw words. The
            // distribution is built anew for each draw, so it carries no state between draws. Its
            // algorithm is left to the standard library, so one seed can give different numbers
            // with another library.
            w = Bits(std::uniform_real_distribution<f32>{-300.0f, 300.0f}(rng));
            break;
        default:
            w = static_cast<u32>(rng());
            break;
        }
        return w;
    };
    return FillWaveState(word);
}

/// The opcodes of the float, conversion, comparison and lane families that have a case.
bool IsFloatFamily(const std::string& name) {
    // Selection goes by the opcode name alone. The V_CMP prefix takes in the integer comparisons
    // too, such as V_CMP_TRU_U32, and the V_CVT prefix takes in conversions whose last part is no
    // float type, such as V_CVT_F32_UBYTE0.
    return name.ends_with("_F32") || name.ends_with("_F64") || name.ends_with("_F16") ||
           name.starts_with("V_CMP") || name.starts_with("V_CVT") || name == "V_CNDMASK_B32" ||
           name == "V_MOV_B32" || name.starts_with("V_MBCNT") || name.ends_with("_I32_F32") ||
           name.starts_with("V_FREXP");
}

// Any is the strict choice: an opcode that gets it must have a defined result for NaN, infinities
// and huge values. Returning Convertible narrows the inputs, lets ExpectMatchesModel skip an
// evaluation error and takes the opcode out of the random programs.
Values ValuesFor(const std::string& name) {
    // The double conversion still leaves NaN and out-of-range values to the host.
    if (name == "V_CVT_I32_F64") {
        return Values::Convertible;
    }
    return Values::Any;
}

/// Differences between two states after `inst`, where the instruction set and the host leave a
/// choice: which NaN a float result is (every NaN of the vector destination counts as one), and
/// for the minimum, maximum and median the sign of a zero chosen between +0 and -0.
std::string FloatDifferences(WaveState expected, WaveState actual, const AsmInstruction& inst) {
    // A vector destination of two registers is a 64-bit result, and its two words have to be
    // judged together as one double.
    const bool pair = inst.vdst.kind == AsmOperand::Kind::Vgpr && inst.vdst.count == 2;
    const auto named = [&](std::string_view part) {
        return inst.name.find(part) != std::string::npos;
    };
    // Integer and packed results are compared bit for bit.
    const bool float_result = !(named("_I32_F") || named("_U32_F") || named("FREXP_EXP") ||
                                named("V_CVT_PK") || named("MBCNT") || named("V_CVT_F16_F32"));
    // Matches on a substring, so the three-operand and legacy forms fall under it as well. For
    // other opcodes +0 against -0 remains a reported difference. The exact zero signs of V_MIN_F32
    // and V_MAX_F32 are pinned by the cases run through RunFloatCases.
    const bool either_zero = inst.name.find("MIN") != std::string::npos ||
                             inst.name.find("MAX") != std::string::npos ||
                             inst.name.find("MED") != std::string::npos;
    // Both states are parameters taken by value, so rewriting them here leaves the caller's states
    // as they were. The same rewriting is applied to both sides, so two results that differ only
    // in an allowed choice become identical words.
    for (WaveState* s : {&expected, &actual}) {
        // Comparisons write a scalar mask and have no float lanes to rewrite, and integer results
        // must not be rewritten: an integer that happens to look like 0x7FC00001 is not a NaN.
        if (inst.vdst.kind != AsmOperand::Kind::Vgpr || !float_result) {
            break;
        }
        auto& lo = s->vgpr.at(inst.vdst.reg);
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            if (pair) {
                auto& hi = s->vgpr.at(inst.vdst.reg + 1);
                // The lower register holds the low word: hi 0x3FF00000 with lo 0 is 1.0. Looking
                // at one word alone would misjudge a NaN whose payload sits only in the low word.
                const f64 value = std::bit_cast<f64>((u64{hi[lane]} << 32) | lo[lane]);
                if (std::isnan(value) || (either_zero && value == 0.0)) {
                    // A NaN becomes 0x7FF80000 with a low word of 0, and a zero of either sign
                    // becomes two zero words.
                    hi[lane] = std::isnan(value) ? 0x7FF80000u : 0;
                    lo[lane] = 0;
                }
            } else if (std::isnan(Float(lo[lane]))) {
                // The sign and payload of the NaN are dropped, so 0xFFC00000 and 0x7F800001 both
                // turn into this one pattern.
                lo[lane] = 0x7FC00000u;
            } else if (either_zero && (lo[lane] & 0x7FFFFFFFu) == 0) {
                lo[lane] = 0;
            }
        }
    }
    // Everything besides the vector destination, and each lane that was not rewritten, is still
    // compared as it stands.
    return Differences(expected, actual);
}

/// A packed result as FloatDifferences compares one: in the float forms every NaN half counts as
/// one NaN, and in the minimum and maximum every zero half as +0. Integer forms stay bit for bit.
u32 PackedHalvesAsCompared(std::string_view opcode, u32 value) {
    // The test is case sensitive. It expects the lower-case names of the PackedCase table, such as
    // v_pk_min_f16, and not the upper-case ones that OpcodeName returns.
    if (!opcode.ends_with("_f16")) {
        return value;
    }
    const bool either_zero =
        opcode.find("min") != std::string_view::npos || opcode.find("max") != std::string_view::npos;
    u32 out = 0;
    for (u32 shift : {0u, 16u}) {
        u32 half = (value >> shift) & 0xFFFF;
        // A half is a NaN when its five exponent bits are all set and its mantissa is not 0.
        // Infinity has mantissa 0 and passes unchanged: 0xFE017C00 becomes 0x7E007C00, where only
        // the upper half was a NaN.
        if ((half & 0x7C00) == 0x7C00 && (half & 0x03FF) != 0) {
            half = 0x7E00;
        } else if (either_zero && (half & 0x7FFF) == 0) {
            half = 0;
        }
        out |= half << shift;
    }
    return out;
}

// Runs one corpus line twice from the same state, once as translated code on the evaluator and
// once on the model, and reports what FloatDifferences leaves. An ASSERT in here ends only this
// function, so the caller's loop goes on with the next line.
void ExpectMatchesModel(TranslatorFixture& f, const CorpusLine& line, const WaveState& state) {
    const AsmInstruction inst = ParseAsm(line.text);
    WaveState actual;
    try {
        actual = RunVectorAlu(f, line.words, state);
    } catch (const IR::Testing::EvaluationError&) {
        // A float-to-integer conversion of a NaN or out-of-range constant (an integer constant
        // read as a float) has no defined IR result on the host.
        if (ValuesFor(inst.name) == Values::Any) {
            // For these opcodes the translation has to be defined for any input, so the error goes
            // on to the test and fails it.
            throw;
        }
        // The line then counts as passed without a comparison, which only opcodes marked
        // Convertible can reach.
        return;
    }
    // ExecuteModel changes the state it is given, so it works on a copy. The message below still
    // needs the EXEC mask the run started with.
    WaveState expected = state;
    ASSERT_TRUE(ExecuteModel(expected, inst)) << line.text;
    EXPECT_EQ(f.info.has_untranslated_instruction, 0) << line.text;
    const std::string differences = FloatDifferences(expected, actual, inst);
    EXPECT_TRUE(differences.empty())
        << line.text << " (exec " << fmt::format("{:#x}", state.exec) << ")\n"
        << differences;
}

// Gathers the lines that the exhaustive test runs. DecodableCorpusLine has to filter here because
// the words of a line without a format entry would stop in the decoder as soon as RunVectorAlu
// decodes them.
std::vector<CorpusLine> FloatCorpus() {
    std::vector<CorpusLine> lines;
    for (const CorpusLine& line : ReadCorpus("vector_alu_corpus.txt")) {
        if (IsFloatFamily(ParseAsm(line.text).name) && DecodableCorpusLine(line)) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(VectorFloatOps, EveryOpcodeMatchesTheModelOn64LanesInBothProfiles) {
    const std::vector<CorpusLine> cases = FloatCorpus();
    // Without a lower bound, a truncated corpus or a name filter that matches too little would
    // leave the loops below with little to do and the test would still pass.
    ASSERT_GT(cases.size(), 500u);
    std::set<std::string> covered;
    // One generator runs through both profile passes, so the second pass sees other states than
    // the first and does not repeat them.
    std::mt19937 rng{31};
    for (const bool host_features : {false, true}) {
        // One fixture serves all cases of a profile. RunVectorAlu opens a new block for each run,
        // so no instruction of an earlier case is executed again. The profile flags are set before
        // the first translation.
        TranslatorFixture f;
        f.profile.supports_float16 = host_features ? 1 : 0;
        f.profile.supports_amd_gcn_shader = host_features;
        for (const CorpusLine& c : cases) {
            const std::string name = ParseAsm(c.text).name;
            covered.insert(name);
            for (int round = 0; round < 3; ++round) {
                WaveState state = FloatWaveState(rng, ValuesFor(name));
                if (round > 0) {
                    // Round 0 keeps the EXEC of FillWaveState. The later rounds join two 32-bit
                    // draws into a random 64-bit mask, which shows whether inactive lanes keep
                    // their old destination.
                    state.exec = (u64{static_cast<u32>(rng())} << 32) | static_cast<u32>(rng());
                }
                ExpectMatchesModel(f, c, state);
            }
        }
    }
    for (const char* name :
         {"V_CMP_NGE_F32", "V_CMPX_NLG_F32", "V_CMP_U_F32", "V_CMPX_TRU_F32", "V_CMP_CLASS_F32",
          "V_CNDMASK_B32", "V_CUBEID_F32", "V_MADMK_F32", "V_CVT_PKRTZ_F16_F32", "V_CMP_TRU_U32",
          "V_CMPX_EQ_I64", "V_CMPX_LG_U64", "V_MBCNT_HI_U32_B32", "V_FMA_F64", "V_CMP_O_F32",
          "V_CMPX_U_F32", "V_CMPX_CLASS_F32", "V_CMP_CLASS_F64", "V_CMPX_CLASS_F64", "V_CMPX_NLT_F64",
          "V_CMP_TRU_F64", "V_CMPX_GE_U64", "V_CMP_F_I32", "V_TRUNC_F64", "V_CEIL_F64",
          "V_RNDNE_F64"}) {
        EXPECT_TRUE(covered.contains(name)) << name << " has no case";
    }
}

// The unsigned 16-bit comparisons (no bonaire encoding: the decoder's own numbering, from the
// tests' assembler) compare the low halves only, whatever the high halves and however a constant
// reads; the VOP3 form writes its scalar destination.
TEST(VectorFloatOps, UnsignedHalfComparisonsLookAtTheLowHalves) {
    std::mt19937 rng{16};
    // Six relations times five operand forms. The constant -1 is the interesting one: its low half
    // is 0xFFFF while the register halves are 0 to 2, so a comparison of full 32-bit values would
    // go by the random high halves instead.
    for (const char* row : {"lt", "eq", "le", "gt", "ne", "ge"}) {
        for (const std::string operands :
             {"_e32 vcc, v2, v3", "_e32 vcc, -1, v3", "_e32 vcc, s5, v3", "_e64 s[10:11], v3, v2",
              "_e64 vcc, v2, 64"}) {
            const std::string text = fmt::format("v_cmp_{}_u16{}", row, operands);
            SCOPED_TRACE(text);
            WaveState state = FillWaveState([&] {
                // Equal, smaller and larger low halves under random high halves.
                return (static_cast<u32>(rng()) & 0xFFFF0000u) | static_cast<u32>(rng() % 3);
            });
            state.exec = (u64{static_cast<u32>(rng())} << 32) | static_cast<u32>(rng());
            TranslatorFixture f;
            // The text serves twice: Assemble turns it into the words to translate, and
            // ExpectMatchesModel parses it again for the model. The destination is a scalar mask,
            // so the comparison is exact.
            ExpectMatchesModel(f, {Assemble(text), text}, state);
        }
    }
}

// A single result known by hand. The registers listed get the same value in all lanes, and the
// others keep what a default WaveState holds.
struct FloatCase {
    std::string text;
    std::vector<std::pair<u32, u32>> vgprs; ///< register, value (every lane)
    // The raw bits of v1, so the sign of a zero and the sign and payload of a NaN count: plain
    // infinity times 0 is expected as 0xFFC00000 and not as just any NaN.
    u32 expected_v1;
    const char* what;
};

/// Runs each case on 64 lanes with the given profile flags and checks v1 and the model.
void RunFloatCases(const std::vector<FloatCase>& cases, bool host_features = false) {
    // Each case ties three things together: the number written by hand, the translated code and
    // the model. A mistake shared by the model and the translation would show up against the
    // hand-written number.
    for (const FloatCase& c : cases) {
        WaveState state;
        for (const auto& [reg, value] : c.vgprs) {
            state.SetVgpr(reg, value);
        }
        TranslatorFixture f;
        f.profile.supports_float16 = host_features ? 1 : 0;
        f.profile.supports_amd_gcn_shader = host_features;
        const WaveState after = RunVectorAlu(f, Assemble(c.text), state);
        // All lanes start with the same inputs, so one lane stands for them here, and the full
        // comparison below covers the other lanes.
        EXPECT_EQ(after.vgpr[1][17], c.expected_v1)
            << c.what << ": " << c.text << " gave " << Float(after.vgpr[1][17]);
        WaveState model = state;
        ASSERT_TRUE(ExecuteModel(model, ParseAsm(c.text))) << c.text;
        // Uses the plain Differences, not FloatDifferences: the cases are there to pin NaN bits
        // and zero signs, which the tolerant comparison would hide.
        EXPECT_EQ(Differences(model, after), "") << c.what << ": " << c.text;
    }
}

constexpr u32 NAN_BITS = 0x7FC00000;
constexpr u32 INF_BITS = 0x7F800000;

TEST(VectorFloatOps, LegacyRulesForMinimumMaximumMultiplyAndReciprocal) {
    // In the legacy multiply a zero factor wins over infinity and NaN and gives +0. The legacy
    // minimum and maximum return the second source when the comparison fails: min(NaN, 2) is 2,
    // but min(2, NaN) is NaN. The IEEE minimum returns the number in such a pair. The legacy
    // reciprocal of a zero is a zero of the same sign where the plain one gives an infinity.
    RunFloatCases({
        {"v_mul_legacy_f32_e32 v1, v2, v3", {{2, INF_BITS}, {3, 0}}, 0, "inf * 0 is 0"},
        {"v_mul_legacy_f32_e32 v1, v2, v3", {{2, NAN_BITS}, {3, 0x80000000}}, 0, "NaN * -0"},
        {"v_mul_f32_e32 v1, v2, v3", {{2, INF_BITS}, {3, 0}}, 0xFFC00000, "plain: NaN"},
        {"v_min_legacy_f32_e32 v1, v2, v3", {{2, NAN_BITS}, {3, Bits(2.0f)}}, Bits(2.0f), "s0 NaN"},
        {"v_min_legacy_f32_e32 v1, v2, v3", {{2, Bits(2.0f)}, {3, NAN_BITS}}, NAN_BITS, "s1 NaN"},
        {"v_max_legacy_f32_e32 v1, v2, v3",
         {{2, NAN_BITS}, {3, Bits(-2.0f)}},
         Bits(-2.0f),
         "max, s0 NaN"},
        {"v_min_f32_e32 v1, v2, v3", {{2, NAN_BITS}, {3, Bits(2.0f)}}, Bits(2.0f), "IEEE min"},
        {"v_rcp_legacy_f32_e32 v1, v2", {{2, 0}}, 0, "rcp_legacy(+0) is +0"},
        {"v_rcp_legacy_f32_e32 v1, v2", {{2, 0x80000000}}, 0x80000000, "rcp_legacy(-0) is -0"},
        {"v_rcp_legacy_f32_e32 v1, v2", {{2, Bits(4.0f)}}, Bits(0.25f), "rcp_legacy(4)"},
        {"v_rcp_f32_e32 v1, v2", {{2, 0x80000000}}, 0xFF800000, "rcp(-0) is -inf"},
        {"v_log_clamp_f32_e32 v1, v2", {{2, 0}}, 0xFF800000, "log_clamp(0) is log(0)"},
        {"v_log_f32_e32 v1, v2", {{2, 0}}, 0xFF800000, "log(0)"},
    });
}

TEST(VectorFloatOps, MadmkRoundsTwiceWhereMadakFuses) {
    // (1 + 2^-12)^2 - 1: the product 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11 on its own, so the
    // two roundings give 2^-11 where the fused form keeps 2^-11 + 2^-24.
    const u32 one_plus = 0x3F800800;
    const f32 fused = std::fma(Float(one_plus), Float(one_plus), -1.0f);
    const f32 product = Float(one_plus) * Float(one_plus);
    const f32 twice = product - 1.0f;
    // Guards the premise. If the compiler contracted the multiplication and the subtraction above
    // into one fused operation, both values would be equal and the two cases below could not tell
    // the forms apart.
    ASSERT_NE(Bits(fused), Bits(twice));
    // The literal has a different role in each form: in MADMK it is the second factor, in MADAK
    // the addend, here 0xbf800000 or -1. Both lines compute the same a * a - 1, so only the
    // rounding separates their results.
    RunFloatCases({
        {"v_madmk_f32 v1, v2, 0x3f800800, v3",
         {{2, one_plus}, {3, Bits(-1.0f)}},
         Bits(twice),
         "MADMK: s0 * K + s1, two roundings"},
        {"v_madak_f32 v1, v2, v3, 0xbf800000",
         {{2, one_plus}, {3, one_plus}},
         Bits(fused),
         "MADAK: fused"},
    });
}

TEST(VectorFloatOps, CubeOperationsInBothFacePaths) {
    const u32 one = Bits(1.0f);
    const u32 minus_one = Bits(-1.0f);
    // The flag goes to RunFloatCases as host_features and chooses between the native face index
    // and the one built from selections. Both must give the same numbers, ties and NaN included.
    for (const bool native : {false, true}) {
        // The face number is twice the major axis (x 0, y 1, z 2) plus 1 when that component is
        // negative: (-3, 1, 1) gives 1 and (1, 1, -1) gives 5. Ties go to z, then y, then x. The
        // major axis value is doubled with its sign, so -4 gives -8.
        RunFloatCases(
            {
                {"v_cubeid_f32 v1, v2, v3, v4",
                 {{2, one}, {3, one}, {4, minus_one}},
                 Bits(5.0f),
                 "z wins the tie"},
                {"v_cubeid_f32 v1, v2, v3, v4",
                 {{2, Bits(-2.0f)}, {3, Bits(2.0f)}, {4, one}},
                 Bits(2.0f),
                 "y wins the tie with x"},
                {"v_cubeid_f32 v1, v2, v3, v4",
                 {{2, Bits(-3.0f)}, {3, one}, {4, one}},
                 Bits(1.0f),
                 "x major, negative"},
                {"v_cubeid_f32 v1, v2, v3, v4",
                 {{2, 0}, {3, 0}, {4, 0x80000000}},
                 Bits(4.0f),
                 "all zero: z, and -0 is not below 0"},
                {"v_cubeid_f32 v1, v2, v3, v4",
                 {{2, NAN_BITS}, {3, one}, {4, one}},
                 Bits(0.0f),
                 "a NaN x fails every comparison with it: x is the major axis"},
                {"v_cubema_f32 v1, v2, v3, v4",
                 {{2, Bits(0.5f)}, {3, Bits(-4.0f)}, {4, one}},
                 Bits(-8.0f),
                 "major axis times 2"},
                {"v_cubesc_f32 v1, v2, v3, v4",
                 {{2, Bits(-3.0f)}, {3, one}, {4, Bits(2.0f)}},
                 Bits(2.0f),
                 "x major, negative x: z"},
                {"v_cubetc_f32 v1, v2, v3, v4",
                 {{2, one}, {3, Bits(-3.0f)}, {4, Bits(2.0f)}},
                 Bits(-2.0f),
                 "y major, negative y: -z"},
            },
            native);
    }
}

// Results alone cannot show which path was taken, since both give the same face. The opcodes in
// the block are counted instead.
TEST(VectorFloatOps, NativeCubeFaceIndexIsOneOperation) {
    for (const bool native : {false, true}) {
        TranslatorFixture f;
        f.profile.supports_amd_gcn_shader = native;
        f.translator.EmitVectorAlu(DecodeOne(Assemble("v_cubeid_f32 v1, v2, v3, v4")));
        u32 face_ops = 0;
        u32 selects = 0;
        for (const IR::Inst& inst : f.block->Instructions()) {
            face_ops += inst.GetOpcode() == IR::Opcode::CubeFaceIndex ? 1 : 0;
            selects += inst.GetOpcode() == IR::Opcode::SelectF32 ? 1 : 0;
        }
        EXPECT_EQ(face_ops, native ? 1u : 0u);
        // The native form must hold no selection at all, while the other form must hold at least
        // one.
        EXPECT_EQ(selects == 0, native);
    }
}

// The results the instruction set pins down where the host's conversions, maximum and minimum
// leave a choice; the translation builds them from compares and selections.
TEST(VectorConversions, SaturationNanAndZeroSignFollowTheInstructionSet) {
    constexpr u32 INF = 0x7F800000;
    // The limits differ by opcode. The plain signed conversion saturates at 0x80000000, but the
    // RPI and FLR forms stop at 0x80000001. The float just above -2^31 is -2147483520, and FLR
    // turns it into 0x80000080 without saturating. For the unsigned 16-bit norm, 0.5 * 65535 is
    // 32767.5, a tie that goes to the even 0x8000.
    RunFloatCases({
        {"v_cvt_i32_f32_e32 v1, v2", {{2, Bits(3e9f)}}, 0x7FFFFFFF, "I32(3e9) saturates"},
        {"v_cvt_i32_f32_e32 v1, v2", {{2, 0xFF800000}}, 0x80000000, "I32(-inf) is INT_MIN"},
        {"v_cvt_i32_f32_e32 v1, v2", {{2, Bits(-2147483648.0f)}}, 0x80000000, "I32(-2^31)"},
        {"v_cvt_i32_f32_e32 v1, v2", {{2, NAN_BITS}}, 0, "I32(NaN)"},
        {"v_cvt_u32_f32_e32 v1, v2", {{2, Bits(-4.0f)}}, 0, "U32(-4) is 0"},
        {"v_cvt_u32_f32_e32 v1, v2", {{2, Bits(-0.5f)}}, 0, "U32(-0.5) is 0"},
        {"v_cvt_u32_f32_e32 v1, v2", {{2, INF}}, 0xFFFFFFFF, "U32(inf) saturates"},
        {"v_cvt_u32_f32_e32 v1, v2", {{2, Bits(4294967040.0f)}}, 0xFFFFFF00, "U32 top value"},
        {"v_cvt_u32_f32_e32 v1, v2", {{2, NAN_BITS}}, 0, "U32(NaN)"},
        {"v_cvt_rpi_i32_f32_e32 v1, v2", {{2, 0xFF800000}}, 0x80000001, "RPI(-inf) is -max_int"},
        {"v_cvt_rpi_i32_f32_e32 v1, v2", {{2, Bits(-2147483648.0f)}}, 0x80000001, "RPI(-2^31)"},
        {"v_cvt_rpi_i32_f32_e32 v1, v2", {{2, INF}}, 0x7FFFFFFF, "RPI(inf)"},
        {"v_cvt_flr_i32_f32_e32 v1, v2", {{2, Bits(-3e9f)}}, 0x80000001, "FLR(-3e9) is -max_int"},
        {"v_cvt_flr_i32_f32_e32 v1, v2", {{2, Bits(-2147483520.0f)}}, 0x80000080, "FLR in range"},
        {"v_cvt_flr_i32_f32_e32 v1, v2", {{2, NAN_BITS}}, 0, "FLR(NaN)"},
        {"v_max_f32_e32 v1, v2, v3", {{2, 0x80000000}, {3, 0}}, 0, "max(-0, +0) is +0"},
        {"v_max_f32_e32 v1, v2, v3", {{2, 0}, {3, 0x80000000}}, 0, "max(+0, -0) is +0"},
        {"v_min_f32_e32 v1, v2, v3", {{2, 0}, {3, 0x80000000}}, 0x80000000, "min(+0, -0) is -0"},
        {"v_max_f32_e32 v1, v2, v3", {{2, NAN_BITS}, {3, Bits(2.0f)}}, Bits(2.0f), "max(NaN, 2)"},
        {"v_max_legacy_f32_e32 v1, v2, v3", {{2, 0}, {3, 0x80000000}}, 0x80000000,
         "legacy max of equal zeros is s1"},
        {"v_max_legacy_f32_e32 v1, v2, v3", {{2, Bits(2.0f)}, {3, NAN_BITS}}, NAN_BITS,
         "legacy max with a NaN is s1"},
        {"v_med3_f32 v1, v2, v3, v4", {{2, NAN_BITS}, {3, NAN_BITS}, {4, Bits(5.0f)}},
         Bits(5.0f), "med3 with NaNs is the minimum"},
        {"v_med3_f32 v1, v2, v3, v4", {{2, Bits(3.0f)}, {3, NAN_BITS}, {4, Bits(2.0f)}},
         Bits(2.0f), "med3(3, NaN, 2)"},
        {"v_med3_f32 v1, v2, v3, v4", {{2, 1}, {3, 3}, {4, 2}}, 2, "med3 of denormals"},
        {"v_cvt_f16_f32_e32 v1, v2", {{2, 0xFFC00123}}, 0xFE00, "half of a NaN keeps the sign"},
        {"v_cvt_f16_f32_e32 v1, v2", {{2, Bits(65520.0f)}}, 0x7C00, "half overflow is inf"},
        {"v_cvt_pkrtz_f16_f32_e32 v1, v2, v3", {{2, NAN_BITS}, {3, Bits(65520.0f)}}, 0x7BFF7E00,
         "toward zero: NaN and the largest half"},
        {"v_cvt_pknorm_i16_f32_e32 v1, v2, v3", {{2, NAN_BITS}, {3, Bits(-2.0f)}}, 0x80010000,
         "snorm: NaN is 0, -2 is -32767"},
        {"v_cvt_pknorm_u16_f32_e32 v1, v2, v3", {{2, Bits(0.5f)}, {3, NAN_BITS}}, 0x00008000,
         "unorm: 0.5 rounds to even, NaN is 0"},
    });
}

TEST(VectorConversions, OffsetConstantsBytesAndRounding) {
    // The offset conversion reads four bits as a signed number of sixteenths: 8 is -8/16 and 7 is
    // 7/16. RPI is floor(x + 0.5), so -2.5 gives -2 while 2.5 gives 3. The byte pack replaces the
    // byte chosen by the low two bits of the second source and keeps the other three bytes of the
    // third.
    RunFloatCases({
        {"v_cvt_off_f32_i4_e32 v1, 8", {}, Bits(-0.5f), "constant 8"},
        {"v_cvt_off_f32_i4_e32 v1, 7", {}, Bits(0.4375f), "constant 7"},
        {"v_cvt_f32_ubyte2_e32 v1, v2", {{2, 0x12AB34CD}}, Bits(171.0f), "byte 2 is 0xAB"},
        {"v_cvt_rpi_i32_f32_e32 v1, v2", {{2, Bits(2.5f)}}, 3, "RPI(2.5)"},
        {"v_cvt_rpi_i32_f32_e32 v1, v2", {{2, Bits(-2.5f)}}, static_cast<u32>(-2), "RPI(-2.5)"},
        {"v_cvt_flr_i32_f32_e32 v1, v2", {{2, Bits(2.5f)}}, 2, "FLR(2.5)"},
        {"v_cvt_flr_i32_f32_e32 v1, v2", {{2, Bits(-2.5f)}}, static_cast<u32>(-3), "FLR(-2.5)"},
        {"v_cvt_pk_u8_f32 v1, v2, 1, v3",
         {{2, NAN_BITS}, {3, 0x11223344}},
         0x11220044,
         "NaN clears byte 1"},
        {"v_cvt_pk_u8_f32 v1, v2, 4, v3",
         {{2, Bits(300.7f)}, {3, 0x11223344}},
         0x112233FF,
         "300.7 into byte 4 & 3 = 0 is 255"},
        {"v_cvt_pk_u8_f32 v1, v2, 3, v3",
         {{2, Bits(-3.0f)}, {3, 0x11223344}},
         0x00223344,
         "-3 into byte 3 is 0"},
    });

    // A literal 0x1F (the same value as an inline constant, but a literal word): only the low
    // four bits count.
    {
        TranslatorFixture f;
        const std::vector<u32> literal{0x7E021CFF, 0x1F}; // v_cvt_off_f32_i4_e32 v1, lit(0x1f)
        // Makes sure the words take the literal path. As an inline constant the same value would
        // exercise a different operand kind. The low four bits of 0x1F are 15, which is -1 as a
        // signed nibble, so the result is -1/16.
        ASSERT_EQ(DecodeOne(literal).src[0].kind, OperandKind::Literal);
        const WaveState after = RunVectorAlu(f, literal, WaveState{});
        EXPECT_EQ(after.vgpr[1][0], Bits(-0.0625f));
    }
    // A register source is computed: all 16 low-nibble values, with junk in the other bits.
    TranslatorFixture f;
    WaveState state;
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // The multiplier ends in a zero hex digit, so the product never touches the low nibble and
        // the OR sets it to lane & 15. The 64 lanes run through the 16 nibbles four times, each
        // time under different upper bits.
        state.vgpr[2][lane] = (lane * 0x01234560u) | (lane & 15);
    }
    const WaveState after = RunVectorAlu(f, Assemble("v_cvt_off_f32_i4_e32 v1, v2"), state);
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // Sign-extends the nibble: lane 9 gives 9 - 16 = -7 and so -0.4375. Multiplying by 0.0625,
        // a power of two, is exact, which allows the comparison by bits.
        const s32 nibble = static_cast<s32>(lane & 15) - ((lane & 8) != 0 ? 16 : 0);
        EXPECT_EQ(after.vgpr[1][lane], Bits(static_cast<f32>(nibble) * 0.0625f)) << lane;
    }
    EXPECT_EQ(f.info.has_untranslated_instruction, 0);
}

/// Runs the translation of `words` once per 64 values of `inputs` in v2; v1 per input.
std::vector<u32> RunOverInputs(TranslatorFixture& f, const std::vector<u32>& words,
                               const std::vector<u32>& inputs) {
    // The words are translated once and the block is run for each batch, which keeps sweeps over
    // tens of thousands of inputs cheap. No WaveState is loaded, so apart from v2 the evaluator
    // starts with its own defaults.
    IR::Block& block = f.NextBlock();
    f.translator.EmitVectorAlu(DecodeOne(words));
    std::vector<u32> out;
    IR::Testing::Evaluator eval{WAVE_LANES};
    for (std::size_t first = 0; first < inputs.size(); first += WAVE_LANES) {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            // A last batch that is not full repeats the final input in its spare lanes. With no
            // inputs the outer loop does not run, so size() - 1 cannot wrap around.
            const std::size_t i = std::min(first + lane, inputs.size() - 1);
            eval.SetVectorReg(2, lane, inputs[i]);
        }
        eval.Run(block);
        // Leaves out the padded lanes, so the result has one entry per input in the same order.
        // With 40026 floats the last batch starts at 40000 and only its first 26 lanes are kept.
        for (u32 lane = 0; lane < WAVE_LANES && first + lane < inputs.size(); ++lane) {
            out.push_back(eval.VectorReg(1, lane));
        }
    }
    return out;
}

TEST(VectorConversions, HalfFloatsInBothProfilesOverEveryHalfAndAFloatSweep) {
    std::vector<u32> halves;
    for (u32 h = 0; h < 0x10000; ++h) {
        // The conversion must read bits 0-15 only. With zeros in the upper bits, a translation
        // that forgot to mask them would still pass.
        halves.push_back(h | ((h * 0x9E37u) << 16)); // junk in bits 16-31
    }
    std::vector<u32> floats{FLOAT_EDGES.begin(), FLOAT_EDGES.end()};
    std::mt19937 rng{16};
    // Two floats per step: random bits over the whole float range, and a value scaled by 2^-26 to
    // 2^17. The scaled ones reach from below the smallest half denormal, 2^-24, to above the
    // largest half, 65504, where rounding, underflow and overflow are decided.
    for (int i = 0; i < 20000; ++i) {
        floats.push_back(static_cast<u32>(rng()));
        // Around the half range and its denormals.
        floats.push_back(Bits(std::ldexp(std::uniform_real_distribution<f32>{-1.0f, 1.0f}(rng),
                                         static_cast<int>(rng() % 44) - 26)));
    }
    // Without float16 support the translation has to reach the same bits by another path, so both
    // settings are held to the compiler's own _Float16 conversions.
    for (const bool float16 : {false, true}) {
        TranslatorFixture f;
        f.profile.supports_float16 = float16 ? 1 : 0;
        const auto widened = RunOverInputs(f, Assemble("v_cvt_f32_f16_e32 v1, v2"), halves);
        for (std::size_t i = 0; i < halves.size(); ++i) {
            const f32 expected =
                static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(halves[i])));
            // The comparison is by bits, so NaN payloads count as well. ASSERT ends the test at
            // the first mismatch, where a broken conversion could otherwise print thousands of
            // failures.
            ASSERT_EQ(widened[i], Bits(expected)) << fmt::format("{:#x}", halves[i]);
        }
        const auto narrowed = RunOverInputs(f, Assemble("v_cvt_f16_f32_e32 v1, v2"), floats);
        for (std::size_t i = 0; i < floats.size(); ++i) {
            // The expected value has zeros in bits 16-31, so the whole destination is checked: the
            // narrowing must clear the upper half and not keep what was there.
            const u32 expected = std::bit_cast<u16>(static_cast<_Float16>(Float(floats[i])));
            ASSERT_EQ(narrowed[i], expected) << fmt::format("{:#x}", floats[i]);
        }
    }
}

// Halves near 1 are 2^-10 apart, so 1 + 3 * 2^-11 lies between 0x3C01 and 0x3C02 and is cut to
// 0x3C01. Finite values too large for a half become 65504 with their sign, and only a true
// infinity stays infinite. Half denormals are multiples of 2^-24: 1.5 * 2^-24 is cut to one step
// and 2^-25 to zero.
TEST(VectorConversions, PkrtzRoundsTowardZero) {
    // Each pair: a float and its half rounded toward zero (from the bit fields by hand).
    const std::vector<std::pair<u32, u16>> cases{
        {Bits(1.0f), 0x3C00},
        {Bits(1.0f + 0x1p-11f), 0x3C00}, // halfway: down, not even
        {0x3F801FFF, 0x3C00},
        {Bits(1.0f + 3 * 0x1p-11f), 0x3C01},
        {Bits(-(1.0f + 3 * 0x1p-12f)), 0xBC00},
        {Bits(65504.0f), 0x7BFF},
        {Bits(65519.0f), 0x7BFF},
        {Bits(65520.0f), 0x7BFF}, // nearest-even gives infinity
        {Bits(1e9f), 0x7BFF},
        {Bits(-1e9f), 0xFBFF},
        {INF_BITS, 0x7C00},
        {0xFF800000, 0xFC00},
        {Bits(0x1p-24f), 0x0001},
        {Bits(0x1.8p-24f), 0x0001}, // halfway between denormals
        {Bits(0x1p-25f), 0x0000},
        {0x80000000, 0x8000},
        {Bits(-0x1.fp-15f), 0x83E0},
    };
    for (const auto& [input, expected] : cases) {
        TranslatorFixture f;
        WaveState state;
        state.SetVgpr(2, input);
        // A fixed second source fills the upper half with a known value: -1e9 toward zero is
        // -65504, or 0xFBFF. An input that leaked into the wrong half would show.
        state.SetVgpr(3, Bits(-1e9f));
        const WaveState after =
            RunVectorAlu(f, Assemble("v_cvt_pkrtz_f16_f32_e32 v1, v2, v3"), state);
        EXPECT_EQ(after.vgpr[1][5], expected | (0xFBFFu << 16)) << fmt::format("{:#x}", input);
        WaveState model = state;
        ASSERT_TRUE(ExecuteModel(model, ParseAsm("v_cvt_pkrtz_f16_f32_e32 v1, v2, v3")));
        // The model is held to the same lane, and through the check above to the hand-computed
        // half as well.
        EXPECT_EQ(model.vgpr[1][5], after.vgpr[1][5]) << fmt::format("{:#x}", input);
    }
    // A NaN stays a NaN.
    TranslatorFixture f;
    WaveState state;
    state.SetVgpr(2, NAN_BITS);
    state.SetVgpr(3, 0);
    const WaveState after = RunVectorAlu(f, Assemble("v_cvt_pkrtz_f16_f32_e32 v1, v2, v3"), state);
    // Asks for all exponent bits and the quiet bit. The sign and the remaining payload are left
    // open.
    EXPECT_EQ(after.vgpr[1][0] & 0x7E00u, 0x7E00u);
}

// Comparisons

TEST(VectorCompares, NegatedFormsDifferFromOrderedOnesExactlyOnNanLanes) {
    WaveState state;
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // Three kinds of lanes arise: a NaN on the left, a NaN on the right, and lanes 0 and 21,
        // 42 and 63 with one on both sides. The other lanes compare 0 to 4 with 2, so less, equal
        // and greater all occur.
        state.vgpr[2][lane] = lane % 3 == 0 ? NAN_BITS : Bits(static_cast<f32>(lane % 5));
        state.vgpr[3][lane] = lane % 7 == 0 ? 0xFFC00000 : Bits(2.0f);
    }
    TranslatorFixture f;
    // NGE means not greater-or-equal, which is also true when a NaN is involved. Translating it as
    // a plain less-than would give the right answer on ordinary numbers, and only the NaN lanes
    // would reveal it.
    const WaveState nge = RunVectorAlu(f, Assemble("v_cmp_nge_f32_e32 vcc, v2, v3"), state);
    const WaveState lt = RunVectorAlu(f, Assemble("v_cmp_lt_f32_e32 vcc, v2, v3"), state);
    u64 nan_lanes = 0;
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        if (lane % 3 == 0 || lane % 7 == 0) {
            nan_lanes |= u64{1} << lane;
        }
    }
    // The two masks may differ in the NaN lanes and nowhere else. The next two checks say which
    // way: NGE is set in those lanes and LT is clear.
    EXPECT_EQ(nge.vcc ^ lt.vcc, nan_lanes);
    EXPECT_EQ(nge.vcc & nan_lanes, nan_lanes);
    EXPECT_EQ(lt.vcc & nan_lanes, 0u);
}

TEST(VectorCompares, CmpxAndsIntoExecAndWritesTheNewExec) {
    constexpr u64 kExec = 0xF0F0F0F0FFFF0000ull;
    WaveState state;
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // With the lane number in v2 and 40 in v3, less-than holds exactly in lanes 0 to 39, so
        // the expected mask can be written down directly.
        state.vgpr[2][lane] = lane;
    }
    state.SetVgpr(3, 40);
    state.exec = kExec;
    u64 below_40 = (u64{1} << 40) - 1;
    TranslatorFixture f;
    const WaveState lt = RunVectorAlu(f, Assemble("v_cmpx_lt_u32_e64 s[10:11], v2, v3"), state);
    // The compare result is combined with the old EXEC: lanes below 40 that were active give
    // 0x000000F0FFFF0000. The next line expects the same mask in the scalar pair, with s10 as the
    // low word.
    EXPECT_EQ(lt.exec, kExec & below_40);
    EXPECT_EQ((u64{lt.sgpr[11]} << 32) | lt.sgpr[10], kExec & below_40);
    // Starts again from the original state, not from the narrowed EXEC. Even a comparison that is
    // true everywhere sets only the lanes that were active, in VCC as in EXEC.
    const WaveState tru = RunVectorAlu(f, Assemble("v_cmpx_tru_f32_e32 vcc, v2, v3"), state);
    EXPECT_EQ(tru.exec, kExec);
    EXPECT_EQ(tru.vcc, kExec);
    const WaveState never = RunVectorAlu(f, Assemble("v_cmpx_f_u32_e32 vcc, v2, v3"), state);
    EXPECT_EQ(never.exec, 0u);
    EXPECT_EQ(never.vcc, 0u);
}

TEST(VectorCompares, SignedAndUnsignedOrderOfAllOnesAndZero) {
    WaveState state;
    state.SetVgpr(2, 0xFFFFFFFF);
    state.SetVgpr(3, 0);
    TranslatorFixture f;
    // The same bits are -1 as a signed number, which is below 0, and the largest unsigned number,
    // which is not. A mix-up of signedness would flip all 64 lanes.
    EXPECT_EQ(RunVectorAlu(f, Assemble("v_cmp_lt_i32_e32 vcc, v2, v3"), state).vcc, ~0ull);
    EXPECT_EQ(RunVectorAlu(f, Assemble("v_cmp_lt_u32_e32 vcc, v2, v3"), state).vcc, 0u);
}

TEST(VectorCompares, ClassTestHonoursEveryConstantMask) {
    // One value of each class, in class-bit order, then the pattern repeats over the lanes.
    constexpr std::array<u32, 10> kClassValues{0x7F800001, 0x7FC00000, 0xFF800000, 0xBF800000,
                                               0x80000001, 0x80000000, 0x00000000, 0x00000001,
                                               0x3F800000, 0x7F800000};
    WaveState state;
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // Lane n holds the value of class bit n % 10, so a mask of 3 must set the lanes ending in
        // 0 and 1. Lanes 60 to 63 start the pattern for a seventh time.
        state.vgpr[2][lane] = kClassValues[lane % 10];
    }
    // Inline integer constants end at 64, so the text cannot carry all 1024 masks inline. The
    // instruction is decoded once and its second source is replaced by a literal in each pass.
    const DecodedInstruction base = DecodeOne(Assemble("v_cmp_class_f32_e64 s[10:11], v2, 3"));
    for (u32 mask = 0; mask < 1024; ++mask) {
        DecodedInstruction inst = base;
        inst.src[1].kind = OperandKind::Literal;
        inst.src[1].code = mask;
        TranslatorFixture f;
        // RunVectorAlu takes words and decodes them itself, so the patched instruction is
        // translated and run by hand here with the same steps.
        f.translator.EmitVectorAlu(inst);
        IR::Testing::Evaluator eval{WAVE_LANES};
        state.LoadInto(eval);
        eval.Run(*f.block);
        const WaveState after = WaveState::ReadFrom(eval);
        AsmInstruction model_inst = ParseAsm("v_cmp_class_f32_e64 s[10:11], v2, 3");
        // The model reads the parsed text and not the decoded instruction, so the same replacement
        // has to be made in its own operand. Otherwise it would keep testing the mask 3.
        model_inst.srcs[1].kind = AsmOperand::Kind::Literal;
        model_inst.srcs[1].bits32 = mask;
        WaveState model = state;
        ASSERT_TRUE(ExecuteModel(model, model_inst));
        ASSERT_EQ(Differences(model, after), "") << fmt::format("mask {:#x}", mask);
    }
    // A register mask is the IR class test itself.
    TranslatorFixture f;
    // The mask in v3 is known only when the shader runs, so the translation cannot pick
    // comparisons from it in advance and has to emit the general test.
    f.translator.EmitVectorAlu(DecodeOne(Assemble("v_cmp_class_f32_e32 vcc, v2, v3")));
    bool class_test = false;
    for (const IR::Inst& inst : f.block->Instructions()) {
        class_test = class_test || inst.GetOpcode() == IR::Opcode::FPCmpClass32;
    }
    EXPECT_TRUE(class_test);
}

TEST(VectorCompares, CndmaskSelectsByVccOrByItsThirdSourceAfterNegation) {
    constexpr u64 kVcc = 0x00000000FFFF0000ull;
    constexpr u64 kMask = 0x5555555555555555ull;
    WaveState state;
    state.SetVgpr(2, Bits(1.5f));
    state.SetVgpr(3, Bits(7.0f));
    state.vcc = kVcc;
    // A 64-bit lane mask lies in two scalar registers with the low word first: s6 covers lanes 0
    // to 31 and s7 lanes 32 to 63.
    state.sgpr[6] = static_cast<u32>(kMask);
    state.sgpr[7] = static_cast<u32>(kMask >> 32);
    TranslatorFixture f;
    const WaveState vop2 = RunVectorAlu(f, Assemble("v_cndmask_b32_e32 v1, v2, v3, vcc"), state);
    const WaveState vop3 =
        RunVectorAlu(f, Assemble("v_cndmask_b32_e64 v1, -v2, v3, s[6:7]"), state);
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // A set bit selects the second source. VCC is set in lanes 16 to 31 and the s[6:7] mask in
        // the even lanes, so lane 17 tells the two apart: 7.0 in the VOP2 form, and -1.5 in the
        // VOP3 form, where the negated first source is taken.
        EXPECT_EQ(vop2.vgpr[1][lane], ((kVcc >> lane) & 1) != 0 ? Bits(7.0f) : Bits(1.5f));
        EXPECT_EQ(vop3.vgpr[1][lane], ((kMask >> lane) & 1) != 0 ? Bits(7.0f) : Bits(-1.5f));
    }
}

// Lane operations

TEST(VectorLaneOps, ReadsWritesAndCountsUnderAPartialExec) {
    constexpr u64 kExec = 0xFFFF0000FFF00000ull; // first active lane 20
    WaveState state;
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // Each register gets its own number range, so a result shows both the register and the
        // lane it came from: 120 can only be lane 20 of v2.
        state.vgpr[1][lane] = 1000 + lane;
        state.vgpr[2][lane] = 100 + lane;
    }
    state.sgpr[2] = 0xBEEF;
    state.exec = kExec;
    TranslatorFixture f;
    const WaveState first = RunVectorAlu(f, {0x7E020502}, state); // v_readfirstlane_b32 s1, v2
    EXPECT_EQ(first.sgpr[1], 120u);
    const WaveState read = RunVectorAlu(f, {0x02030F02}, state); // v_readlane_b32 s1, v2, 7
    // Lane 7 is off in this EXEC and is read all the same, because the instruction names its lane
    // outright. Only the first-lane read above depends on EXEC.
    EXPECT_EQ(read.sgpr[1], 107u);
    const WaveState written = RunVectorAlu(f, {0x04033202}, state); // v_writelane_b32 v1, s2, 25
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        // One lane changes and the rest of v1 keeps 1000 + lane, so a write that spread to all
        // active lanes would fail here.
        EXPECT_EQ(written.vgpr[1][lane], lane == 25 ? 0xBEEFu : 1000 + lane) << lane;
    }
    // The lane count against the model, both halves, under the same EXEC.
    for (const char* text :
         {"v_mbcnt_lo_u32_b32_e64 v1, -1, 0", "v_mbcnt_hi_u32_b32_e32 v1, s4, v3",
          "v_mbcnt_lo_u32_b32_e32 v1, s4, v3"}) {
        // The count gives each lane the number of mask bits set for lower lanes within its half,
        // plus the last source. With -1 and 0 the low form gives lane 20 the value 20 and lane 60
        // the value 32, while lanes off in EXEC keep their old v1.
        state.sgpr[4] = 0xA5A5F00F;
        const WaveState after = RunVectorAlu(f, Assemble(text), state);
        WaveState model = state;
        ASSERT_TRUE(ExecuteModel(model, ParseAsm(text)));
        EXPECT_EQ(Differences(model, after), "") << text;
    }
    EXPECT_EQ(f.info.has_untranslated_instruction, 0);
}

TEST(VectorLaneOps, MovesReadWithFloatModifiers) {
    TranslatorFixture f;
    WaveState state;
    state.SetVgpr(2, Bits(1.0f));
    // v_mov_b32_e64 v1, -v2 (llvm-mc refuses the modifier; the encoding carries it).
    const WaveState after = RunVectorAlu(f, {0xD3020001, 0x20000102}, state);
    // A plain copy of the bits would leave 1.0. The changed sign shows that the move reads its
    // source as a float with the modifier applied.
    EXPECT_EQ(after.vgpr[1][0], Bits(-1.0f));
    // A lane read from a scalar first source stops: see the data-share lane tests.
}

TEST(VectorLaneOps, RelativeMovesIndexBothSidesByM0) {
    TranslatorFixture f;
    // Matches the registers filled below, v0 to v31. Which register a relative move reaches is
    // known only when M0 is read at run time, so the count has to be in place before the
    // translation.
    f.runtime_info.allocated_vgpr_count = 32;
    WaveState state;
    for (u32 reg = 0; reg < 32; ++reg) {
        state.SetVgpr(reg, 500 + reg);
    }
    state.m0 = 2;
    const WaveState stored = RunVectorAlu(f, {0x7E148503}, state); // v_movreld_b32 v10, v3
    // The destination index is 10 + M0 = 12, so v12 receives v3, and v10, the register named in
    // the encoding, keeps its value.
    EXPECT_EQ(stored.vgpr[12][0], 503u);
    EXPECT_EQ(stored.vgpr[10][0], 510u);
    const WaveState loaded = RunVectorAlu(f, {0x7E02870A}, state); // v_movrels_b32 v1, v10
    // The source index moves instead: v10 + 2 is v12. It still reads 512, and not the 503 stored
    // above, because each run starts from the original state.
    EXPECT_EQ(loaded.vgpr[1][0], 512u);
    const WaveState both = RunVectorAlu(f, {0x7E148914}, state); // v_movrelsd_b32 v10, v20
    // Both indices move by the same M0: v22 is copied to v12.
    EXPECT_EQ(both.vgpr[12][0], 522u);
    EXPECT_EQ(both.vgpr[10][0], 510u);
}

// 16-bit and packed operations

/// A packed word of two halves.
u32 Pack(u32 lo, u32 hi) {
    // The lower half is masked and the upper one loses its excess bits in the shift, so callers
    // may pass 32-bit results that wrapped or carried: Pack(0x1FFFF, 0x10002) is 0x0002FFFF.
    return (lo & 0xFFFF) | (hi << 16);
}
u32 HalfOf(f32 value) {
    // Rounds to the nearest half with ties to even, so 65520 becomes infinity. The result has
    // zeros above bit 15.
    return std::bit_cast<u16>(static_cast<_Float16>(value));
}
f32 FromHalf(u32 bits) {
    return static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(bits)));
}

TEST(VectorPackedOps, SixteenBitHalvesShiftsAndClamps) {
    TranslatorFixture f;
    WaveState state;
    state.SetVgpr(1, 0x1234ABCD);
    state.SetVgpr(2, HalfOf(1.5f) | 0x77770000);
    state.SetVgpr(3, HalfOf(2.25f));
    // V_ADD_F16 in its 64-bit form with op_sel on the destination (bit 15): bits 16-31 only.
    std::vector<u32> add = Assemble("v_add_f16_e64 v1, v2, v3");
    add[0] |= 1u << 15;
    const WaveState high = RunVectorAlu(f, add, state);
    // With the destination select set, the sum goes to bits 16-31 and 0xABCD below it stays. The
    // form without it does the opposite and keeps 0x1234. The junk above 1.5 in v2 must not enter
    // either sum.
    EXPECT_EQ(high.vgpr[1][0], Pack(0xABCD, HalfOf(3.75f)));
    const WaveState low = RunVectorAlu(f, Assemble("v_add_f16_e32 v1, v2, v3"), state);
    EXPECT_EQ(low.vgpr[1][0], Pack(HalfOf(3.75f), 0x1234));

    // A 16-bit shift takes its amount modulo 16; the packed shift does not mask it.
    state.SetVgpr(2, 17);
    state.SetVgpr(3, 0x00010003);
    const WaveState shift16 = RunVectorAlu(f, Assemble("v_lshlrev_b16 v1, v2, v3"), state);
    // 17 modulo 16 is 1, so the low half 3 becomes 6. Only the low half is checked.
    EXPECT_EQ(shift16.vgpr[1][0] & 0xFFFF, 6u);
    state.SetVgpr(2, Pack(17, 1));
    const WaveState packed = RunVectorAlu(f, {0xCC044001, 0x18020702}, state); // v_pk_lshlrev_b16
    // The amount 17 moves 3 out of its half entirely and leaves 0, where a masked amount would
    // leave 6. The upper half shifts 1 by 1 and gives 2.
    EXPECT_EQ(packed.vgpr[1][0], Pack(0, 2));

    // Clamped packed adds saturate each half.
    state.SetVgpr(2, Pack(0xFFF0, 0x7FF0));
    state.SetVgpr(3, Pack(0x0020, 0x0020));
    const WaveState add_u = RunVectorAlu(f, {0xCC0AC001, 0x18020702}, state); // v_pk_add_u16 clamp
    // 0xFFF0 + 0x20 passes 0xFFFF and saturates, while 0x7FF0 + 0x20 is an ordinary 0x8010 for an
    // unsigned half.
    EXPECT_EQ(add_u.vgpr[1][0], Pack(0xFFFF, 0x8010));
    const WaveState add_i = RunVectorAlu(f, {0xCC02C001, 0x18020702}, state); // v_pk_add_i16 clamp
    // The same inputs as signed numbers: 0xFFF0 is -16, so the low half is a plain 16, and now the
    // upper half passes 0x7FFF and saturates.
    EXPECT_EQ(add_i.vgpr[1][0], Pack(0x0010, 0x7FFF));
    EXPECT_EQ(f.info.has_untranslated_instruction, 0);
}

/// The 16-bit opcodes (hand-built words: their VOP2 numbers and the VOP3 numbers from 512 up
/// have no bonaire encoding) against a model of the low halves: the result goes to bits 0-15 and
/// bits 16-31 of the destination stay.
TEST(VectorPackedOps, EverySixteenBitOpcodeMatchesItsHalfModelOn64Lanes) {
    struct HalfCase {
        const char* text;
        u32 (*half)(u32 a, u32 b, u32 c);
    };
    // The model works on halves widened to 32-bit floats and rounds back once at the end. For one
    // addition, subtraction or multiplication a float is wide enough that this equals a direct
    // half operation. The reversed shifts take their amount from the first source and the value
    // from the second.
    const std::vector<HalfCase> cases{
        {"v_add_f16_e32 v1, v2, v3",
         [](u32 a, u32 b, u32) { return HalfOf(FromHalf(a) + FromHalf(b)); }},
        {"v_sub_f16_e32 v1, v2, v3",
         [](u32 a, u32 b, u32) { return HalfOf(FromHalf(a) - FromHalf(b)); }},
        {"v_mul_f16_e64 v1, v2, v3",
         [](u32 a, u32 b, u32) { return HalfOf(FromHalf(a) * FromHalf(b)); }},
        {"v_min_f16_e32 v1, v2, v3",
         [](u32 a, u32 b, u32) { return HalfOf(std::fmin(FromHalf(a), FromHalf(b))); }},
        {"v_max_f16_e32 v1, v2, v3",
         [](u32 a, u32 b, u32) { return HalfOf(std::fmax(FromHalf(a), FromHalf(b))); }},
        {"v_min3_f16 v1, v2, v3, v4",
         [](u32 a, u32 b, u32 c) {
             return HalfOf(std::fmin(std::fmin(FromHalf(a), FromHalf(b)), FromHalf(c)));
         }},
        {"v_max3_f16 v1, v2, v3, v4",
         [](u32 a, u32 b, u32 c) {
             return HalfOf(std::fmax(std::fmax(FromHalf(a), FromHalf(b)), FromHalf(c)));
         }},
        {"v_med3_f16 v1, v2, v3, v4",
         [](u32 a, u32 b, u32 c) {
             const f32 x = FromHalf(a);
             const f32 y = FromHalf(b);
             const f32 z = FromHalf(c);
             // Median by minimum and maximum: for 1, 5 and 3 it is max(1, min(5, 3)) = 3. The
             // formula holds only without NaNs, which the generated inputs exclude.
             return HalfOf(std::fmax(std::fmin(x, y), std::fmin(std::fmax(x, y), z)));
         }},
        {"v_lshlrev_b16 v1, v2, v3", [](u32 a, u32 b, u32) { return b << (a & 15); }},
        {"v_lshrrev_b16 v1, v2, v3", [](u32 a, u32 b, u32) { return b >> (a & 15); }},
        {"v_ashrrev_i16 v1, v2, v3 clamp",
         [](u32 a, u32 b, u32) {
             // The half is sign-extended first so that copies of its sign bit move in: 0x8000
             // shifted by 1 gives 0xC000 once Pack has dropped the upper bits.
             return static_cast<u32>(static_cast<s32>(static_cast<s16>(b)) >> (a & 15));
         }},
    };
    std::mt19937 rng{16};
    for (const HalfCase& c : cases) {
        const std::string_view text{c.text};
        const bool is_min_max =
            text.starts_with("v_min") || text.starts_with("v_max") || text.starts_with("v_med");
        for (int round = 0; round < 3; ++round) {
            // No NaN halves: the median's NaN rule is the host's.
            WaveState state = FillWaveState([&] {
                u32 w = static_cast<u32>(rng());
                for (const u32 shift : {0u, 16u}) {
                    if (((w >> shift) & 0x7C00u) == 0x7C00u) {
                        // Flips the top exponent bit of a half whose exponent is all ones, so
                        // 0x7C01 becomes 0x3C01. Infinities are changed along with NaNs, so no
                        // infinity enters an addition or subtraction either.
                        w ^= 0x4000u << shift;
                    }
                }
                return w;
            });
            state.exec = round == 0 ? ~0ull : (u64{static_cast<u32>(rng())} << 32) | rng();
            TranslatorFixture f;
            const WaveState after = RunVectorAlu(f, Assemble(c.text), state);
            EXPECT_EQ(f.info.has_untranslated_instruction, 0) << c.text;
            for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
                const auto low = [&](u32 reg) { return state.vgpr[reg][lane] & 0xFFFF; };
                // A lane that is off keeps its whole old v1. An active one takes the model's
                // result in the low half and keeps its old upper half.
                u32 expected = state.vgpr[1][lane];
                if (((state.exec >> lane) & 1) != 0) {
                    expected = Pack(c.half(low(2), low(3), low(4)), expected >> 16);
                }
                u32 got = after.vgpr[1][lane];
                if (is_min_max && (got & 0x7FFF) == 0 && (expected & 0x7FFF) == 0) {
                    got = expected; // +0 and -0 are both a minimum of the two zeros
                }
                ASSERT_EQ(got, expected) << c.text << " lane " << lane
                                         << fmt::format(" {:#x} {:#x} {:#x}", state.vgpr[2][lane],
                                                        state.vgpr[3][lane], state.vgpr[4][lane]);
            }
        }
    }
}

TEST(VectorPackedOps, MixedPrecisionKeepsTheOtherHalfAndPackedFmaRoundsOnce) {
    TranslatorFixture f;
    WaveState state;
    state.SetVgpr(1, 0x1234ABCD);
    state.SetVgpr(2, Bits(1.5f));
    state.SetVgpr(3, Bits(2.0f));
    state.SetVgpr(4, Bits(0.25f));
    const WaveState hi = RunVectorAlu(f, {0xCC220001, 0x04120702}, state); // v_fma_mixhi_f16
    // 1.5 * 2 + 0.25 is 3.25. The sources are full 32-bit floats and only the result is a half,
    // written above the untouched 0xABCD, while the mixlo form writes below the untouched 0x1234.
    EXPECT_EQ(hi.vgpr[1][0], Pack(0xABCD, HalfOf(3.25f)));
    const WaveState lo = RunVectorAlu(f, {0xCC210001, 0x04120702}, state); // v_fma_mixlo_f16
    EXPECT_EQ(lo.vgpr[1][0], Pack(HalfOf(3.25f), 0x1234));

    // (1 + 2^-10)^2 - 1 per half: one rounding keeps 2^-9 + 2^-20, which the half rounds to
    // 2^-9; rounding the product to a half first would give 2^-9 + 2^-10 - 1... and differ.
    const u32 a = 0x3C01; // 1 + 2^-10
    state.SetVgpr(2, Pack(a, a));
    state.SetVgpr(3, Pack(a, a));
    state.SetVgpr(4, Pack(HalfOf(-1.0f), HalfOf(-1.0f)));
    const WaveState fma = RunVectorAlu(f, {0xCC0E4001, 0x1C120702}, state); // v_pk_fma_f16
    const f32 exact = std::fma(FromHalf(a), FromHalf(a), -1.0f);
    EXPECT_EQ(fma.vgpr[1][0], Pack(HalfOf(exact), HalfOf(exact)));
    EXPECT_EQ(f.info.has_untranslated_instruction, 0);
}

/// The per-half reference of the packed opcodes (op_sel 0, op_sel_hi 1: lo from bits 0-15, hi
/// from bits 16-31), computed on halves widened to 32 bits.
struct PackedCase {
    // The mnemonic without operands. In upper case it must equal the name of the opcode that the
    // words decode to.
    const char* text;
    std::vector<u32> words; ///< llvm-mc -mcpu=gfx1010
    // Receives zero-extended halves and may return more than 16 bits, since Pack cuts the excess.
    // That is why the signed add and subtract can use the same unsigned arithmetic here.
    u32 (*half)(u32 a, u32 b, u32 c);
};

u32 FloatHalf(f32 value) {
    return HalfOf(value);
}

TEST(VectorPackedOps, EveryPackedOpcodeMatchesItsPerHalfModelOn64Lanes) {
    const std::vector<PackedCase> cases{
        {"v_pk_add_u16", {0xCC0A4001, 0x18020702}, [](u32 a, u32 b, u32) { return a + b; }},
        {"v_pk_sub_u16", {0xCC0B4001, 0x18020702}, [](u32 a, u32 b, u32) { return a - b; }},
        {"v_pk_mul_lo_u16", {0xCC014001, 0x18020702}, [](u32 a, u32 b, u32) { return a * b; }},
        {"v_pk_mad_u16", {0xCC094001, 0x1C120702}, [](u32 a, u32 b, u32 c) { return a * b + c; }},
        {"v_pk_max_u16",
         {0xCC0C4001, 0x18020702},
         [](u32 a, u32 b, u32) { return std::max(a, b); }},
        {"v_pk_min_u16",
         {0xCC0D4001, 0x18020702},
         [](u32 a, u32 b, u32) { return std::min(a, b); }},
        {"v_pk_lshlrev_b16",
         {0xCC044001, 0x18020702},
         [](u32 a, u32 b, u32) { return a < 32 ? b << a : 0u; }},
        {"v_pk_lshrrev_b16",
         {0xCC054001, 0x18020702},
         [](u32 a, u32 b, u32) { return a < 32 ? b >> a : 0u; }},
        {"v_pk_add_i16", {0xCC024001, 0x18020702}, [](u32 a, u32 b, u32) { return a + b; }},
        {"v_pk_sub_i16", {0xCC034001, 0x18020702}, [](u32 a, u32 b, u32) { return a - b; }},
        {"v_pk_add_f16",
         {0xCC0F4001, 0x18020702},
         [](u32 a, u32 b, u32) { return FloatHalf(FromHalf(a) + FromHalf(b)); }},
        {"v_pk_mul_f16",
         {0xCC104001, 0x18020702},
         [](u32 a, u32 b, u32) { return FloatHalf(FromHalf(a) * FromHalf(b)); }},
        {"v_pk_min_f16",
         {0xCC114001, 0x18020702},
         [](u32 a, u32 b, u32) { return FloatHalf(std::fmin(FromHalf(a), FromHalf(b))); }},
        {"v_pk_max_f16",
         {0xCC124001, 0x18020702},
         [](u32 a, u32 b, u32) { return FloatHalf(std::fmax(FromHalf(a), FromHalf(b))); }},
        {"v_pk_fma_f16",
         {0xCC0E4001, 0x1C120702},
         [](u32 a, u32 b, u32 c) {
             return FloatHalf(std::fma(FromHalf(a), FromHalf(b), FromHalf(c)));
         }},
    };
    std::mt19937 rng{1010};
    for (const PackedCase& c : cases) {
        const DecodedInstruction inst = DecodeOne(c.words);
        std::string name{c.text};
        std::ranges::transform(name, name.begin(),
                               [](char ch) { return static_cast<char>(std::toupper(ch)); });
        // Ties the hand-entered words to the name beside them. Otherwise a wrong word could be
        // compared with the model of another opcode.
        ASSERT_EQ(OpcodeName(inst.opcode), name);
        for (int round = 0; round < 3; ++round) {
            WaveState state = FloatWaveState(rng, Values::Any);
            // The packed shifts take their amounts unmasked: below 32, where the IR's 32-bit
            // shifts are defined, and beyond 15 in some lanes.
            if (std::string_view{c.text}.find("shrrev") != std::string_view::npos ||
                std::string_view{c.text}.find("shlrev") != std::string_view::npos) {
                for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
                    // The two halves get different amounts in each lane, such as 3 and 8 in lane
                    // 3, so a translation that used one amount for both halves would fail.
                    state.vgpr[2][lane] = Pack(lane % 32, (lane + 5) % 32);
                }
            }
            state.exec = round == 0 ? ~0ull : (u64{static_cast<u32>(rng())} << 32) | rng();
            TranslatorFixture f;
            const WaveState after = RunVectorAlu(f, c.words, state);
            EXPECT_EQ(f.info.has_untranslated_instruction, 0) << c.text;
            for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
                const auto in = [&](u32 reg, u32 shift) {
                    return (state.vgpr[reg][lane] >> shift) & 0xFFFF;
                };
                u32 expected = state.vgpr[1][lane];
                if (((state.exec >> lane) & 1) != 0) {
                    // Each result half depends only on the matching halves of the sources, so a
                    // carry out of the low half must not reach the upper one.
                    expected = Pack(c.half(in(2, 0), in(3, 0), in(4, 0)),
                                    c.half(in(2, 16), in(3, 16), in(4, 16)));
                }
                // Both sides go through the same canonical form, which leaves the choice of NaN
                // open in the float opcodes, and the sign of a zero in their minimum and maximum.
                ASSERT_EQ(PackedHalvesAsCompared(c.text, after.vgpr[1][lane]),
                          PackedHalvesAsCompared(c.text, expected))
                    << c.text << " lane " << lane
                    << fmt::format(" {:#x} {:#x} {:#x}", state.vgpr[2][lane], state.vgpr[3][lane],
                                   state.vgpr[4][lane]);
            }
        }
    }
}

// Opcodes without a case

TEST(VectorAluDispatch, EveryOpcodeWithoutACaseIsReportedOnce) {
    std::vector<std::string> missing{
        "V_MUL_HI_I32_I24", "V_MUL_HI_U32_U24", "V_CVT_PKACCUM_U8_F32", "V_SUBREV_F16",
        "V_LDEXP_F16",      "V_MOV_FED_B32",    "V_CVT_U32_F64",        "V_RCP_CLAMP_F64",
        "V_RSQ_F64",        "V_RSQ_CLAMP_F64",  "V_SQRT_F64",           "V_LOG_LEGACY_F32",
        "V_EXP_LEGACY_F32", "V_RCP_F16",        "V_SQRT_F16",           "V_LERP_U8",
        "V_MULLIT_F32",     "V_SAD_U8",         "V_SAD_HI_U8",          "V_SAD_U16",
        "V_DIV_FIXUP_F32",  "V_DIV_FIXUP_F64",  "V_MIN_F64",            "V_LDEXP_F64",
        "V_DIV_SCALE_F32",  "V_DIV_SCALE_F64",  "V_DIV_FMAS_F32",       "V_DIV_FMAS_F64",
        "V_MSAD_U8",        "V_QSAD_U8",        "V_MQSAD_U8",           "V_TRIG_PREOP_F64",
        "V_MQSAD_U32_U8",   "V_MAD_I64_I32",    "V_ADD_NC_U16",         "V_ADD_NC_I16",
        "V_SUB_NC_I16",     "V_SUB_CO_U32",     "V_MAD_F16",            "V_MAD_I16",
        "V_PK_MAD_I16",     "V_PK_ASHRREV_I16", "V_PK_MAX_I16",         "V_PK_MIN_I16",
    };
    // Adds the comparison families by their name pattern from the opcode table, which saves
    // listing them one by one. The total asserted below catches an opcode that joins or leaves
    // these patterns.
    for (std::size_t i = 0; i < OpcodeNameCount(); ++i) {
        const std::string name{OpcodeNameAt(i)};
        const bool by_family =
            name.starts_with("V_CMPS") ||
            (name.starts_with("V_CMP") && (name.ends_with("_I16") || name.ends_with("_F16")));
        if (by_family) {
            missing.push_back(name);
        }
    }
    // 44 by name, the 64 V_CMPS[X] opcodes and the 14 signed and float 16-bit comparisons; every
    // other comparison has a case, the unsigned 16-bit ones included.
    ASSERT_EQ(missing.size(), 44u + 64u + 14u);
    for (std::size_t i = 0; i < OpcodeNameCount(); ++i) {
        const std::string name{OpcodeNameAt(i)};
        if (std::ranges::find(missing, name) == missing.end()) {
            continue;
        }
        // Built by hand because only the opcode and category matter here and no encoding is
        // needed. The operands keep their defaults.
        DecodedInstruction inst;
        inst.opcode = static_cast<Opcode>(OpcodeValueAt(i));
        inst.category = InstructionCategory::VectorALU;
        TranslatorFixture f;
        // Capture surrounds the translator call alone, so the log holds only what this one opcode
        // reports.
        testing::internal::CaptureStderr();
        f.translator.EmitVectorAlu(inst);
        const std::string log = testing::internal::GetCapturedStderr();
        // An opcode without a case must leave no partial code in the block. The report consists of
        // the flag in the info record and one log line.
        EXPECT_TRUE(f.block->Instructions().empty()) << name;
        EXPECT_EQ(f.info.has_untranslated_instruction, 1) << name;
        const std::string line =
            fmt::format("Unknown opcode {} ({}, category = VectorALU)", name, OpcodeValueAt(i));
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // The first and the last occurrence are at the same place, so together with the check
        // above the message appears exactly once.
        EXPECT_EQ(log.find("Unknown opcode"), log.rfind("Unknown opcode")) << log;
    }
}

// A random program of every handled float, conversion, comparison and lane-selection line and the
// integer family, one instruction after another from the state the last one left, compared with the
// model after each.
TEST(VectorAluPrograms, RandomProgramsMatchTheModelAfterEveryInstruction) {
    std::vector<CorpusLine> lines;
    for (const CorpusLine& line : ReadCorpus("vector_alu_corpus.txt")) {
        const std::string name = ParseAsm(line.text).name;
        // A scratch state for asking the model whether it knows the instruction. The outcome is
        // thrown away and only the return value of ExecuteModel counts.
        WaveState probe;
        // Conversions to integers and the NaN-sensitive packs run from chosen values only.
        if (ValuesFor(name) != Values::Any) {
            continue;
        }
        const bool handled = (IsFloatFamily(name) || !name.starts_with("V_CMP")) && DecodableCorpusLine(line);
        if (handled && ExecuteModel(probe, ParseAsm(line.text))) {
            lines.push_back(line);
        }
    }
    // As in the exhaustive test, a lower bound keeps a filter that rejects too much from passing
    // unnoticed.
    ASSERT_GT(lines.size(), 1000u);
    std::mt19937 rng{3131};
    for (int program = 0; program < 8; ++program) {
        WaveState state = FloatWaveState(rng, Values::Any);
        state.exec = (u64{static_cast<u32>(rng())} << 32) | static_cast<u32>(rng());
        WaveState model = state;
        // One fixture per program, but each instruction is translated into a block of its own.
        // Registers pass from step to step through the WaveState, which allows a comparison after
        // every instruction.
        TranslatorFixture f;
        for (int step = 0; step < 60; ++step) {
            const CorpusLine& line = lines[rng() % lines.size()];
            const AsmInstruction inst = ParseAsm(line.text);
            state = RunVectorAlu(f, line.words, state);
            ASSERT_TRUE(ExecuteModel(model, inst)) << line.text;
            // ASSERT and not EXPECT: after a mismatch the later steps would start from a wrong
            // state and report only its consequences.
            ASSERT_EQ(FloatDifferences(model, state, inst), "")
                << "program " << program << " step " << step << ": " << line.text;
            // Without this, a NaN payload that the comparison allows to differ could be read as
            // plain bits by a later integer instruction and appear there as a false mismatch.
            model = state; // the next step starts from the same NaNs and zeros
            if (state.exec == 0) {
                // A V_CMPX that matches no lane clears EXEC, and after that the vector
                // instructions would write no lane. Both states are reset together, or the next
                // comparison would report EXEC itself.
                state.exec = model.exec = ~0ull; // keep the program doing something
            }
        }
    }
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
