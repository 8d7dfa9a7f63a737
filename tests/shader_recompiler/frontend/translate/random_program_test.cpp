// Random programs of the translated vector integer opcodes: each instruction is written as
// assembly with random registers, constants, literals, encodings (32- and 64-bit forms, scalar
// carry destinations including EXEC) and modifiers, encoded, decoded, translated into a block of
// its own and run on 64 lanes under a random EXEC mask; after every instruction the whole wave
// state must equal the reference model's.

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

// Drives the vector ALU translator with random assembly and compares it with a reference model
// after each instruction. ProgramWriter picks an opcode from kOps, and the opcode's Shape decides
// which operand pickers and modifiers fill in its text. The test parses and encodes that text,
// runs the translation on one copy of the wave state and the model on another, and stops at the
// first difference. Both copies carry over from instruction to instruction, so results, carries
// and EXEC writes feed later ones.
enum class Shape {
    Vop2,       ///< VOP2 or its 64-bit form
    Vop1,       ///< VOP1 or its 64-bit form
    Vop3Two,    ///< VOP3 only, two sources
    Vop3Three,  ///< VOP3 only, three sources
    Shift64,    ///< 64-bit value, 32-bit amount
    CarryOut,   ///< VOP2 with a carry out
    CarryInOut, ///< VOP2 with a carry in and out
    MadU64,     ///< VOP3 with a 64-bit addend and a carry out
};

struct Op {
    const char* name;
    Shape shape;
};

// The shape given here must match the operands the opcode takes, since Next builds the text from
// the shape alone. A new opcode also needs support in ExecuteModel, which the test asserts for
// each instruction it draws.
const std::vector<Op> kOps{
    {"v_and_b32", Shape::Vop2},           {"v_or_b32", Shape::Vop2},
    {"v_xor_b32", Shape::Vop2},           {"v_min_i32", Shape::Vop2},
    {"v_min_u32", Shape::Vop2},           {"v_max_i32", Shape::Vop2},
    {"v_max_u32", Shape::Vop2},           {"v_mul_i32_i24", Shape::Vop2},
    {"v_mul_u32_u24", Shape::Vop2},       {"v_lshr_b32", Shape::Vop2},
    {"v_lshrrev_b32", Shape::Vop2},       {"v_ashr_i32", Shape::Vop2},
    {"v_ashrrev_i32", Shape::Vop2},       {"v_lshl_b32", Shape::Vop2},
    {"v_lshlrev_b32", Shape::Vop2},       {"v_bfm_b32", Shape::Vop2},
    {"v_bcnt_u32_b32", Shape::Vop2},      {"v_not_b32", Shape::Vop1},
    {"v_bfrev_b32", Shape::Vop1},         {"v_ffbh_u32", Shape::Vop1},
    {"v_ffbl_b32", Shape::Vop1},          {"v_ffbh_i32", Shape::Vop1},
    {"v_mul_lo_u32", Shape::Vop3Two},     {"v_mul_hi_u32", Shape::Vop3Two},
    {"v_mul_lo_i32", Shape::Vop3Two},     {"v_mul_hi_i32", Shape::Vop3Two},
    {"v_lshl_b64", Shape::Shift64},       {"v_lshr_b64", Shape::Shift64},
    {"v_ashr_i64", Shape::Shift64},       {"v_mad_i32_i24", Shape::Vop3Three},
    {"v_mad_u32_u24", Shape::Vop3Three},  {"v_bfe_u32", Shape::Vop3Three},
    {"v_bfe_i32", Shape::Vop3Three},      {"v_bfi_b32", Shape::Vop3Three},
    {"v_alignbit_b32", Shape::Vop3Three}, {"v_alignbyte_b32", Shape::Vop3Three},
    {"v_min3_i32", Shape::Vop3Three},     {"v_min3_u32", Shape::Vop3Three},
    {"v_max3_i32", Shape::Vop3Three},     {"v_max3_u32", Shape::Vop3Three},
    {"v_med3_i32", Shape::Vop3Three},     {"v_med3_u32", Shape::Vop3Three},
    {"v_sad_u32", Shape::Vop3Three},      {"v_add3_u32", Shape::Vop3Three},
    {"v_lshl_add_u32", Shape::Vop3Three}, {"v_add_lshl_u32", Shape::Vop3Three},
    {"v_lshl_or_b32", Shape::Vop3Three},  {"v_and_or_b32", Shape::Vop3Three},
    {"v_or3_b32", Shape::Vop3Three},      {"v_add_i32", Shape::CarryOut},
    {"v_sub_i32", Shape::CarryOut},       {"v_subrev_i32", Shape::CarryOut},
    {"v_addc_u32", Shape::CarryInOut},    {"v_subb_u32", Shape::CarryInOut},
    {"v_subbrev_u32", Shape::CarryInOut}, {"v_mad_u64_u32", Shape::MadU64},
};

/// Writes random instructions over a small register window, so that they feed each other.
class ProgramWriter {
public:
    // The seed fixes the generator's starting state; all choices, including RandomExec, draw from
    // this one generator, so an added or removed draw changes everything written after it.
    explicit ProgramWriter(u32 seed) : rng_{seed} {}

    std::string Next() {
        const Op& op = kOps[Pick(kOps.size())];
        // Drawn for every opcode, but only the shapes with both a 32-bit and a 64-bit form look at
        // it; the VOP3-only shapes have a single spelling.
        const bool long_form = Chance(2);
        switch (op.shape) {
        case Shape::Vop2:
            if (!long_form) {
                // In the 32-bit form only the first source may be a constant, scalar register or
                // literal; the second is always a vector register.
                return fmt::format("{}_e32 {}, {}, {}", op.name, Vgpr(), Source(true), Vgpr());
            }
            return Long(fmt::format("{}_e64 {}, {}, {}", op.name, Vgpr(), Modified(), Modified()));
        case Shape::Vop1:
            if (!long_form) {
                return fmt::format("{}_e32 {}, {}", op.name, Vgpr(), Source(true));
            }
            return Long(fmt::format("{}_e64 {}, {}", op.name, Vgpr(), Modified()));
        case Shape::Vop3Two:
            return Long(fmt::format("{} {}, {}, {}", op.name, Vgpr(), Modified(), Modified()));
        case Shape::Vop3Three:
            return Long(fmt::format("{} {}, {}, {}, {}", op.name, Vgpr(), Modified(), Modified(),
                                    Modified()));
        case Shape::Shift64:
            // The value being shifted is 64 bits wide and comes from Source64, while the amount is
            // an ordinary 32-bit source.
            return Long(fmt::format("{} {}, {}, {}", op.name, VgprPair(), Source64(), Modified()));
        case Shape::CarryOut:
            if (!long_form) {
                // The 32-bit form has no field for the carry destination, so it is always vcc; the
                // 64-bit form below names any mask from MaskDestination.
                return fmt::format("{}_e32 {}, vcc, {}, {}", op.name, Vgpr(), Source(true), Vgpr());
            }
            // Forms with a scalar destination go through Omod and not Long, so they never get a
            // clamp.
            return Omod(fmt::format("{}_e64 {}, {}, {}, {}", op.name, Vgpr(), MaskDestination(),
                                    Negated(), Negated()));
        case Shape::CarryInOut:
            if (!long_form) {
                return fmt::format("{}_e32 {}, vcc, {}, {}, vcc", op.name, Vgpr(), Source(true),
                                   Vgpr());
            }
            return Omod(fmt::format("{}_e64 {}, {}, {}, {}, {}", op.name, Vgpr(), MaskDestination(),
                                    Negated(), Negated(), MaskSource()));
        case Shape::MadU64:
            return Omod(fmt::format("{} {}, {}, {}, {}, {}", op.name, VgprPair(), MaskDestination(),
                                    Negated(), Negated(), Source64()));
        }
        // Every Shape returns from the switch, so this is only the function's formal end.
        return {};
    }

    // One time in four every lane is active; otherwise each half of the mask is a separate 32-bit
    // draw. The upper draw is widened to u64 first, because shifting a 32-bit value by 32 is
    // undefined.
    u64 RandomExec() {
        if (Chance(4)) {
            return ~0ull;
        }
        return (u64{static_cast<u32>(rng_())} << 32) | static_cast<u32>(rng_());
    }

private:
    std::size_t Pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    // True once in one_in draws on average: Chance(2) is a coin toss and Chance(16) is rare. Zero
    // is not a valid argument, as it is used as a divisor.
    bool Chance(u32 one_in) { return rng_() % one_in == 0; }

    // Twelve registers, v0 to v11, are few enough that an instruction often reads what an earlier
    // one wrote.
    std::string Vgpr() { return fmt::format("v{}", Pick(12)); }
    std::string Sgpr() { return fmt::format("s{}", Pick(12)); }
    std::string VgprPair() {
        // The first register stops at 10, so the last pair is v[10:11] and stays inside the
        // window. Vector pairs may start at an odd register, so pairs can overlap by one register.
        const std::size_t first = Pick(11);
        return fmt::format("v[{}:{}]", first, first + 1);
    }
    std::string SgprPair() {
        // Scalar pairs start at an even register: the draw of 0 to 5 is doubled, which gives
        // s[0:1] up to s[10:11].
        const std::size_t first = 2 * Pick(6);
        return fmt::format("s[{}:{}]", first, first + 1);
    }

    std::string Constant() {
        static const std::vector<std::string> floats{"0.5", "-0.5", "1.0", "-1.0",
                                                     "2.0", "-2.0", "4.0", "-4.0"};
        if (Chance(4)) {
            return floats[Pick(floats.size())];
        }
        // Pick(81) yields 0 to 80, so the result runs from -16 to 64, the integers that are
        // encoded inline without a literal word.
        return std::to_string(static_cast<int>(Pick(81)) - 16);
    }

    /// A 32-bit source; a literal only where the encoding has room for one.
    std::string Source(bool literal_allowed) {
        static const std::vector<std::string> specials{"vcc_lo", "vcc_hi", "m0", "exec_lo",
                                                       "exec_hi"};
        // Of ten equal outcomes, four are vector registers, two scalar registers, one a special
        // register, one a literal where allowed, and the rest mostly inline constants.
        switch (Pick(10)) {
        case 0:
        case 1:
        case 2:
        case 3:
            return Vgpr();
        case 4:
        case 5:
            return Sgpr();
        case 6:
            return specials[Pick(specials.size())];
        case 7:
            // The literal lies between 0x10000 and 0xFFFEFFFF, which keeps it clear of the
            // integers -16 to 64 that have an inline encoding. Without room for a literal this
            // outcome becomes a constant.
            return literal_allowed
                       ? fmt::format("{:#x}", 0x10000u + static_cast<u32>(rng_() % 0xFFFE0000u))
                       : Constant();
        case 8:
            return Chance(8) ? "0.15915494" : Constant();
        default:
            return Constant();
        }
    }

    /// A 32-bit source of a 64-bit form, sometimes with abs or neg on a register.
    std::string Modified() {
        std::string source = Source(false);
        // The first letter tells registers from numbers: v covers v3 and vcc_lo, s the scalar
        // registers, m is m0 and e is exec_lo or exec_hi. Constants begin with a digit or a minus
        // sign, so they never get a second sign.
        const bool is_register =
            source[0] == 'v' || source[0] == 's' || source[0] == 'm' || source[0] == 'e';
        if (is_register && Chance(5)) {
            source = "|" + source + "|";
        }
        // The sign goes on after the bars, so a source with both modifiers reads -|v3|, the
        // negated absolute value.
        if (is_register && Chance(5)) {
            source = "-" + source;
        }
        return source;
    }

    /// A source of a form with a scalar destination: neg is the only input modifier.
    std::string Negated() {
        std::string source = Source(false);
        // The letters v and s also admit vcc_lo and vcc_hi, but m0 and the EXEC halves stay
        // without a sign here.
        if ((source[0] == 'v' || source[0] == 's') && Chance(6)) {
            source = "-" + source;
        }
        return source;
    }

    std::string Source64() {
        switch (Pick(5)) {
        case 0:
        case 1:
            return VgprPair();
        case 2:
            return SgprPair();
        case 3:
            return Chance(2) ? "vcc" : "exec";
        default:
            return Constant();
        }
    }

    std::string MaskDestination() {
        // EXEC is kept rare because writing it changes which lanes are active for the rest of the
        // program.
        if (Chance(16)) {
            return "exec";
        }
        return Chance(2) ? "vcc" : SgprPair();
    }

    std::string MaskSource() {
        switch (Pick(5)) {
        case 0:
            return "vcc";
        case 1:
            return "exec";
        case 2:
            // The constants 0 and -1 give a carry in that is clear in all lanes or set in all
            // lanes.
            return Chance(2) ? "0" : "-1";
        default:
            return SgprPair();
        }
    }

    /// Output modifiers, which integer results ignore.
    std::string Omod(std::string text) {
        static const std::vector<std::string> omods{" mul:2", " mul:4", " div:2"};
        if (Chance(4)) {
            text += omods[Pick(omods.size())];
        }
        return text;
    }
    std::string Long(std::string text) {
        if (Chance(4)) {
            text += " clamp";
        }
        // The clamp is added before the output multiplier, so a text with both ends like "clamp
        // mul:2".
        return Omod(std::move(text));
    }

    std::mt19937 rng_;
};

TEST(VectorAluRandomPrograms, EveryInstructionLeavesTheStateTheModelGives) {
    constexpr u32 kPrograms = 80;
    constexpr u32 kLength = 24;
    for (u32 program = 0; program < kPrograms; ++program) {
        // The writer and the starting state use separate generators, so changing how instructions
        // are drawn leaves the random registers of each program alone. Only the starting EXEC
        // comes from the writer.
        ProgramWriter writer{1000 + program};
        std::mt19937 rng{program};
        WaveState expected = RandomWaveState(rng);
        expected.exec = writer.RandomExec();
        WaveState actual = expected;
        // One fixture serves all 24 instructions of a program, which is why the untranslated flag
        // can be checked once after the loop.
        TranslatorFixture f;
        std::string listing;
        for (u32 i = 0; i < kLength; ++i) {
            const std::string text = writer.Next();
            // The listing grows before the instruction runs, so a failure prints the whole program
            // up to and including the instruction that broke it.
            listing += text + "\n";
            const AsmInstruction inst = ParseAsm(text);
            // The translation continues from its own previous result and the model from its own;
            // the comparison below keeps the two equal before the next instruction starts.
            actual = RunVectorAlu(f, Encode(inst), actual);
            ASSERT_TRUE(ExecuteModel(expected, inst)) << text;
            const std::string differences = Differences(expected, actual);
            ASSERT_TRUE(differences.empty()) << "program " << program << " after:\n"
                                             << listing << differences;
        }
        EXPECT_EQ(f.info.has_untranslated_instruction, 0);
    }
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
