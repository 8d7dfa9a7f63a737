// The translator's operand readers and writers: every reader form over every operand kind, run on
// the IR evaluator with 64 lanes and compared with the values the GCN operand encoding gives each
// kind (or the stop that a form owes a kind it cannot take); the writers' output modifiers,
// half-register and pair writes, and the checked register arithmetic.

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/frontend/translate/translator_test_support.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

using IR::Testing::Evaluator;
using testing::ExitedWithCode;

// The machine state every reader test starts from.
constexpr u32 kS5 = 0xC1A2B3C4;
// As the upper word of the pair s[5:6] this supplies the sign of 64-bit reads. Its bit 31 is clear
// while that of s5 is set, so a modifier applied to the wrong word shows up.
constexpr u32 kS6 = 0x40490FDB;
constexpr u32 kV7 = 0x3C00BC00; // halves: low -1.0, high 1.0 as half floats
// Upper word of the pair starting at v7, which reads as 0x123456783C00BC00. It also serves as a
// value with a clear sign bit in the modifier cases.
constexpr u32 kV8 = 0x12345678;
constexpr u32 kVccLo = 0xBC003800; // halves: low 0.5, high -1.0
// Differs from the low word so that a read of kind 107, or a swapped pair, cannot pass by
// accident.
constexpr u32 kVccHi = 0x00000003;
constexpr u32 kM0 = 0x00001234;
// Lanes 0, 4 to 7, 32 and 63 are on. The two words differ, so reading the low half (126) and the
// high half (127) gives different results, and both lanes that CheckRead inspects are active.
constexpr u64 kExec = 0x80000001000000F1ull;
constexpr u32 kLiteral = 0x3FF00000; // the high word of the double 1.0

// Has to run before the block is evaluated. The vector registers get the same value in all lanes,
// so the lane matters only for SCC.
void LoadState(Evaluator& eval) {
    eval.SetScalarReg(5, kS5);
    eval.SetScalarReg(6, kS6);
    for (u32 lane = 0; lane < Evaluator::MAX_LANES; ++lane) {
        eval.SetVectorReg(7, lane, kV7);
        eval.SetVectorReg(8, lane, kV8);
    }
    eval.SetVccLo(kVccLo);
    eval.SetVccHi(kVccHi);
    eval.SetM0(kM0);
    eval.SetExecMask(kExec);
}

// The inline float constants 240-248 in the instruction set's order, from the C++ values.
const std::vector<f32> kInlineFloats{0.5f,  -0.5f, 1.0f,  -1.0f,      2.0f,
                                     -2.0f, 4.0f,  -4.0f, 0.15915494f};

// Converts through the compiler's own half type, independently of the translator's code. Each
// non-NaN half is exactly representable as a 32-bit float: 0xBC00 is -1.0 and gives 0xBF800000.
u32 HalfBitsToFloatBits(u32 half) {
    return std::bit_cast<u32>(static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(half))));
}

// The reader calls under test, by result type and width. FormName uses the enumerator's position
// as an index, so a new form needs a name in the same place as well as an entry in kForms.
enum class Form { U32, F32, Half16U, Half16S, Half16F, Mix, U64, F64, PkU, PkS, PkF };

// The main test iterates over this list; a form left out here would silently go untested.
constexpr std::array kForms{Form::U32,     Form::F32, Form::Half16U, Form::Half16S,
                            Form::Half16F, Form::Mix, Form::U64,     Form::F64,
                            Form::PkU,     Form::PkS, Form::PkF};

std::string_view FormName(Form form) {
    constexpr std::array names{"GetSrc U32",   "GetSrc F32",   "GetSrc16 U32", "GetSrc16 S32",
                               "GetSrc16 F32", "GetSrcMix",    "GetSrc64 U64", "GetSrc64 F64",
                               "GetSrcPk U32", "GetSrcPk S32", "GetSrcPk F32"};
    // No bounds check: the names must stay in the enum's order, or the failure labels would name
    // the wrong reader.
    return names[static_cast<std::size_t>(form)];
}

/// What one reader gives one operand: a value pair (lo, hi for the packed forms), or a stop.
struct Expected {
    // When set, the read must end the process with this message and the value has no meaning.
    std::optional<std::string> stop;
    std::array<u64, 2> value{};
};

// Both helpers build the aggregate by position. Here the empty second part leaves the value pair
// at zero.
Expected Stop(std::string message) {
    return Expected{std::move(message), {}};
}
// The second argument matters for the packed forms alone; CheckRead does not look at it for
// others.
Expected Value(u64 value, u64 hi = 0) {
    return Expected{std::nullopt, {value, hi}};
}

// For kind 0 and 256 the code is the register number, and for 255 it is the literal's value. For
// the inline integers it is the encoded source code from which the value is computed.
struct Kind {
    u32 kind;
    u32 code;
};

// The integer ranges are tested at both ends: kind 129 with codes 129 and 192 stands for 1 and 64,
// kind 193 with codes 193 and 208 for -1 and -16. The registers name s5 and v7, which LoadState
// fills.
const std::vector<Kind> kKinds{
    {0, 5},
    {106, 106},
    {107, 107},
    {124, 124},
    {126, 126},
    {127, 127},
    {128, 128},
    {129, 129},
    {129, 192},
    {193, 193},
    {193, 208},
    {240, 240},
    {241, 241},
    {242, 242},
    {243, 243},
    {244, 244},
    {245, 245},
    {246, 246},
    {247, 247},
    {248, 248},
    {249, 249},
    {250, 250},
    {253, 253},
    {255, kLiteral},
    {256, 7},
    // Codes the table does not know: trap temporaries and reserved codes.
    {104, 104},
    {105, 105},
    {108, 108},
    {125, 125},
    {209, 209},
    {239, 239},
    {251, 251},
    {252, 252},
    {254, 254},
    {0xFFFFFFFF, 0},
};

bool IsRegister32(u32 kind) {
    return kind == 0 || kind == 256 || kind == 106 || kind == 107 || kind == 124 || kind == 126 ||
           kind == 127;
}
// Narrower than the 32-bit list: the half, mixed and packed forms are expected to stop on vcc_hi,
// m0 and both exec halves.
bool IsHalfRegister(u32 kind) {
    return kind == 0 || kind == 256 || kind == 106;
}
// Includes kind 248, which the 32-bit and narrower forms accept. The 64-bit forms make their own
// choice in Expect and stop on it.
bool IsConstant(u32 kind) {
    return kind == 128 || kind == 129 || kind == 193 || (kind >= 240 && kind <= 248) || kind == 255;
}

// Gives the raw 32 bits that LoadState put into the register. The lane counts only for SCC, and an
// unlisted kind gives 0, so callers filter by kind first.
u32 Register32(u32 kind, u32 lane) {
    switch (kind) {
    case 0:
        return kS5;
    case 256:
        return kV7;
    case 106:
        return kVccLo;
    case 107:
        return kVccHi;
    case 124:
        return kM0;
    case 126:
        return static_cast<u32>(kExec);
    case 127:
        return static_cast<u32>(kExec >> 32);
    case 253:
        return lane == 0 ? 1 : 0; // the test sets SCC in lane 0 only
    default:
        return 0;
    }
}

// Call only for kinds accepted by IsConstant. The result is a bit pattern: an inline integer 1
// stays 0x00000001 even when a float form reads it, it is not turned into 1.0.
u32 Constant32(const Kind& k) {
    switch (k.kind) {
    case 128:
        return 0;
    case 129:
        // Code 129 gives 1 and code 192 gives 64.
        return k.code - 128;
    case 193:
        // Signed arithmetic first, then the cast: code 208 gives -16, or 0xFFFFFFF0.
        return static_cast<u32>(192 - static_cast<s32>(k.code));
    case 255:
        return k.code;
    default:
        // The checked at() turns a kind outside 240 to 248 into an exception instead of a stray
        // read.
        return std::bit_cast<u32>(kInlineFloats.at(k.kind - 240));
    }
}

// The message carries the kind and not the code, so for a register or a literal the operand's
// number does not appear in it.
std::string Unexpected(const Kind& k) {
    return fmt::format("Unreachable code!\nUnexpected operand: {}", k.kind);
}

/// The reading of each kind by each form, as the operand encoding defines it.
Expected Expect(Form form, const Kind& k, u32 lane) {
    const u32 kind = k.kind;
    // Kinds 249 and 250 mark SDWA and DPP. The 32-bit readers stop on them with messages of their
    // own, the half readers give 0, and the remaining forms treat them as unexpected kinds.
    const bool marker = kind == 249 || kind == 250;
    const std::string marker_stop =
        kind == 249 ? "Unreachable code!\nunhandled SDWA" : "Unreachable code!\nunhandled DPP";
    switch (form) {
    case Form::U32:
    case Form::F32:
        // SCC can be read as an integer but not as a float. The F32 case falls through to the bare
        // stop below, whose message names no kind.
        if (IsRegister32(kind) || (kind == 253 && form == Form::U32)) {
            return Value(Register32(kind, lane));
        }
        if (IsConstant(kind)) {
            return Value(Constant32(k));
        }
        if (kind == 253) {
            return Stop("Unreachable code!");
        }
        return marker ? Stop(marker_stop) : Stop(Unexpected(k));
    case Form::Half16U:
    case Form::Half16S:
    case Form::Half16F:
        if (IsHalfRegister(kind)) {
            // Without op_sel the low half is taken. For v7 that is 0xBC00: zero-extended as
            // unsigned, 0xFFFFBC00 as signed, and the bits of -1.0f as a float.
            const u32 half = Register32(kind, lane) & 0xFFFF;
            if (form == Form::Half16S) {
                return Value(static_cast<u32>(static_cast<s32>(static_cast<s16>(half))));
            }
            return Value(form == Form::Half16F ? HalfBitsToFloatBits(half) : half);
        }
        // Constants are not cut to 16 bits: the half forms return all 32 bits, so the literal
        // 0x3FF00000 comes back whole.
        if (IsConstant(kind)) {
            return Value(Constant32(k));
        }
        // The markers do not stop these forms. The error line that goes with the zero is checked
        // in a test of its own.
        return marker ? Value(0) : Stop(Unexpected(k));
    case Form::Mix:
        // With op_sel_hi clear the mixed form reads the whole register as a 32-bit float; the half
        // float readings are covered by the modifier cases.
        if (IsHalfRegister(kind)) {
            return Value(Register32(kind, lane));
        }
        if (IsConstant(kind)) {
            return Value(Constant32(k));
        }
        // vcc_hi, m0 and SCC stop with the plain message, whereas exec_lo and exec_hi end in the
        // one that reports the kind. The two groups must stay apart because the text is compared.
        if (kind == 107 || kind == 124 || kind == 253) {
            return Stop("Unreachable code!");
        }
        return Stop(Unexpected(k));
    case Form::U64:
    case Form::F64:
        switch (kind) {
        case 0:
            // A pair takes its low word from the named register and its high word from the next:
            // s5 and s6 form 0x40490FDBC1A2B3C4.
            return Value((u64{kS6} << 32) | kS5);
        case 256:
            return Value((u64{kV8} << 32) | kV7);
        case 106:
            return Value((u64{kVccHi} << 32) | kVccLo);
        case 126:
            // The whole exec mask is available as an integer only.
            return form == Form::U64 ? Value(kExec) : Stop("Unreachable code!");
        case 128:
        case 129:
            // Shared by both 64-bit forms: even the double reader returns the integer's bits, so
            // inline 1 is the pattern 1 and not 1.0.
            return Value(k.code - 128u);
        case 193:
            // Sign-extended to the full width, so code 193 gives 64 set bits.
            return Value(static_cast<u64>(192 - static_cast<s64>(k.code)));
        case 255:
            // An integer literal is zero-extended, while for a double it is the upper word:
            // 0x3FF00000 becomes 0x3FF0000000000000, which is 1.0.
            return Value(form == Form::U64 ? u64{k.code} : u64{k.code} << 32);
        default:
            // Kind 248 is left out on purpose of the comparison: it falls to the stop below, like
            // vcc_hi, m0, exec_hi and SCC.
            if (kind >= 240 && kind <= 247) {
                return Value(std::bit_cast<u64>(static_cast<f64>(kInlineFloats[kind - 240])));
            }
            return Stop(Unexpected(k));
        }
    case Form::PkU:
    case Form::PkS:
    case Form::PkF:
        if (IsHalfRegister(kind)) {
            // Without op_sel and op_sel_hi both halves are the low half.
            const u32 half = Register32(kind, lane) & 0xFFFF;
            u32 value = half;
            if (form == Form::PkS) {
                // The cast through s16 spreads bit 15 over the upper half: 0xBC00 becomes
                // 0xFFFFBC00.
                value = static_cast<u32>(static_cast<s32>(static_cast<s16>(half)));
            } else if (form == Form::PkF) {
                value = HalfBitsToFloatBits(half);
            }
            return Value(value, value);
        }
        if (IsConstant(kind)) {
            // Each half receives the whole 32-bit constant when neither half selection flag is
            // set.
            return Value(Constant32(k), Constant32(k));
        }
        return Stop(Unexpected(k));
    }
    // Satisfies the return type; each enumerator returns inside the switch.
    return Stop("");
}

/// Emits the read of `operand` through `form`; the result values (lo, hi).
std::array<IR::Value, 2> Read(Translator& t, Form form, const Operand& operand) {
    // The second template argument of the half and packed integer readers selects sign extension.
    // Forms with a single result leave the second value empty, and CheckRead skips it for them.
    switch (form) {
    case Form::U32:
        return {t.GetSrc<IR::U32>(operand), {}};
    case Form::F32:
        return {t.GetSrc<IR::F32>(operand), {}};
    case Form::Half16U:
        return {t.GetSrc16<IR::U32, false>(operand), {}};
    case Form::Half16S:
        return {t.GetSrc16<IR::U32, true>(operand), {}};
    case Form::Half16F:
        return {t.GetSrc16<IR::F32>(operand), {}};
    case Form::Mix:
        return {t.GetSrcMix(operand), {}};
    case Form::U64:
        return {t.GetSrc64<IR::U64>(operand), {}};
    case Form::F64:
        return {t.GetSrc64<IR::F64>(operand), {}};
    case Form::PkU: {
        const auto [lo, hi] = t.GetSrcPk<IR::U32, false>(operand);
        return {lo, hi};
    }
    case Form::PkS: {
        const auto [lo, hi] = t.GetSrcPk<IR::U32, true>(operand);
        return {lo, hi};
    }
    case Form::PkF: {
        const auto [lo, hi] = t.GetSrcPk<IR::F32>(operand);
        return {lo, hi};
    }
    }
    return {};
}

// Decides whether the second value of Read exists and has to be compared.
bool IsPacked(Form form) {
    return form == Form::PkU || form == Form::PkS || form == Form::PkF;
}

/// Reads `operand` through `form` in a fresh block with SCC set in lane 0 only, runs the block
/// and compares lanes 0 and 4 (both active) with `expect`.
void CheckRead(Form form, const Operand& operand, const std::function<Expected(u32)>& expect,
               const std::string& label) {
    TranslatorFixture f;
    IR::IREmitter& ir = f.translator.Ir();
    const IR::U32 lane_id = ir.MakeInst<IR::U32>(IR::Opcode::LaneId);
    // SCC is true in lane 0 and false elsewhere, so a reader that returned one value for all lanes
    // would fail in lane 4. The write must be emitted before the read to be visible to it.
    ir.SetScc(ir.IEqual(lane_id, IR::U32{IR::Value{0u}}));
    // This only emits instructions; values exist once the evaluator has run the block.
    const auto values = Read(f.translator, form, operand);
    Evaluator eval{Evaluator::MAX_LANES};
    LoadState(eval);
    eval.Run(*f.block);
    // Two active lanes suffice: they differ in SCC, and the other registers hold the same value in
    // each lane.
    for (const u32 lane : {0u, 4u}) {
        const Expected want = expect(lane);
        // For the 32-bit forms the upper half of the fetched 64-bit value is masked off, so that
        // only the bits the reader defines are compared.
        EXPECT_EQ(eval.Get(values[0], lane).U64() &
                      (form == Form::U64 || form == Form::F64 ? ~0ull : 0xFFFFFFFFull),
                  want.value[0])
            << label << " lane " << lane;
        if (IsPacked(form)) {
            EXPECT_EQ(eval.Get(values[1], lane).U32(), want.value[1])
                << label << " hi, lane " << lane;
        }
    }
}

TEST(OperandAccess, EveryReaderFormOverEveryOperandKind) {
    for (const Form form : kForms) {
        for (const Kind& k : kKinds) {
            const Operand operand = MakeOperand(k.kind, k.code);
            const std::string label =
                fmt::format("{} of kind {} code {}", FormName(form), k.kind, k.code);
            // Whether a read stops depends on form and kind and not on the lane, so lane 0 can
            // decide for all of them.
            const Expected lane0 = Expect(form, k, 0);
            if (lane0.stop) {
                // The stop ends the process, so the statement runs in a child process. The fixture
                // is built inside it, and the test passes only on exit code 23 with the expected
                // message.
                EXPECT_EXIT(
                    {
                        TranslatorFixture f;
                        static_cast<void>(Read(f.translator, form, operand));
                    },
                    ExitedWithCode(23), StopPattern(*lane0.stop))
                    << label;
                continue;
            }
            // The expectation is computed again for each lane because SCC reads 1 in lane 0 and 0
            // in lane 4.
            CheckRead(
                form, operand, [&](u32 lane) { return Expect(form, k, lane); }, label);
        }
    }
}

// Complements the zero expected by Expect: the half readers go on after such a marker, but must
// leave a trace in the log.
TEST(OperandAccess, SdwaAndDppMarkersReadAsZeroInTheHalfFormsWithAnErrorLine) {
    for (const u32 kind : {249u, 250u}) {
        // Capturing has to start before the read, as the error line is written while the
        // instruction is translated and not when a block runs.
        testing::internal::CaptureStderr();
        TranslatorFixture f;
        const IR::U32 value = f.translator.GetSrc16<IR::U32>(MakeOperand(kind, kind));
        const std::string log = testing::internal::GetCapturedStderr();
        // An immediate can be checked directly, with no evaluator run.
        EXPECT_TRUE(value.IsImmediate());
        EXPECT_EQ(value.U32(), 0u);
        EXPECT_NE(log.find("[Render.Recompiler] <Error>"), std::string::npos) << log;
        EXPECT_NE(log.find(kind == 249 ? "unhandled SDWA" : "unhandled DPP"), std::string::npos)
            << log;
    }
}

// Checks the form of the result and not just its value: a constant is folded at translation time,
// for the 32-bit and the 64-bit readers alike.
TEST(OperandAccess, ConstantsAndLiteralsAreImmediatesWithNothingEmitted) {
    TranslatorFixture f;
    const IR::U32 literal = f.translator.GetSrc(MakeOperand(255, 0xDEADBEEF));
    const IR::F32 one = f.translator.GetSrc<IR::F32>(MakeOperand(242, 242));
    const IR::U64 minus_one = f.translator.GetSrc64(MakeOperand(193, 193));
    EXPECT_TRUE(literal.IsImmediate());
    EXPECT_EQ(literal.U32(), 0xDEADBEEFu);
    EXPECT_TRUE(one.IsImmediate());
    EXPECT_EQ(one.F32(), 1.0f);
    EXPECT_EQ(minus_one.U64(), ~0ull);
    // All three reads have happened by now, so one stray instruction from any of them would show
    // here.
    EXPECT_TRUE(f.block->Instructions().empty());
}

/// A reader case with modifiers: the operand, the form and the expected (lo, hi).
struct ModifierCase {
    Form form;
    u32 kind;
    u32 code;
    // The cases below fill these flags by position, so changing their order changes the meaning of
    // each row without a compile error.
    bool abs, neg, neg_hi, op_sel, op_sel_hi;
    u64 lo;
    // Compared for the packed forms only; other rows put 0 here.
    u64 hi;
    const char* what;
};

TEST(OperandAccess, InputModifiersAndHalfSelection) {
    const u32 minus_one = std::bit_cast<u32>(-1.0f);
    const u32 plus_one = std::bit_cast<u32>(1.0f);
    // The sign modifiers work on bit 31, or bit 63 for a pair, and abs comes before neg:
    // 0xC1A2B3C4 becomes 0x41A2B3C4 and then 0xC1A2B3C4 again. The packed integer form instead
    // negates arithmetically, so 0xBC00 becomes 0xFFFF4400. In the packed forms op_sel picks the
    // half for lo and op_sel_hi the half for hi, and for inline 2 the upper half is 0.
    const std::vector<ModifierCase> cases{
        {Form::U32, 0, 5, true, false, false, false, false, 0x41A2B3C4, 0, "abs clears the sign"},
        {Form::U32, 256, 8, false, true, false, false, false, 0x92345678, 0, "neg flips the sign"},
        {Form::U32, 256, 8, true, true, false, false, false, 0x92345678, 0,
         "abs then neg sets the sign"},
        {Form::U32, 0, 5, true, true, false, false, false, 0xC1A2B3C4, 0,
         "abs then neg on a negative value"},
        {Form::F32, 256, 8, false, true, false, false, false, 0x92345678, 0, "float neg"},
        {Form::F32, 0, 5, true, false, false, false, false, 0x41A2B3C4, 0, "float abs"},
        {Form::F32, 242, 242, false, true, false, false, false, minus_one, 0, "neg of 1.0"},
        {Form::Half16U, 256, 7, false, false, false, true, false, 0x3C00, 0, "op_sel: high half"},
        {Form::Half16U, 256, 7, false, true, false, false, false, 0x8000BC00, 0,
         "neg on a half acts on bit 31"},
        {Form::Half16S, 256, 7, false, false, false, true, false, 0x3C00, 0, "signed high half"},
        {Form::Half16F, 256, 7, false, false, false, true, false, plus_one, 0, "high half float"},
        {Form::Half16F, 256, 7, true, false, false, false, false, plus_one, 0,
         "abs of the low half float"},
        {Form::Half16U, 255, 0xDEADBEEF, false, false, false, true, false, 0xDEADBEEF, 0,
         "a literal keeps all 32 bits"},
        {Form::Mix, 256, 7, false, false, false, false, true, minus_one, 0,
         "op_sel_hi: a half float of the register"},
        {Form::Mix, 256, 7, false, false, false, true, true, plus_one, 0, "op_sel: the high half"},
        {Form::Mix, 256, 7, false, false, true, false, true, plus_one, 0, "neg_hi is abs"},
        {Form::Mix, 256, 7, false, true, true, false, true, minus_one, 0, "abs then neg"},
        {Form::Mix, 256, 7, true, false, false, false, true, minus_one, 0, "abs is not read"},
        {Form::Mix, 129, 130, false, false, false, false, true, 2, 0,
         "constants are never half floats"},
        {Form::U64, 0, 5, false, true, false, false, false, 0xC0490FDBC1A2B3C4ull, 0,
         "neg flips bit 63"},
        {Form::U64, 0, 5, true, false, false, false, false, 0x40490FDBC1A2B3C4ull, 0,
         "abs clears bit 63 only"},
        {Form::F64, 255, kLiteral, false, true, false, false, false, std::bit_cast<u64>(-1.0), 0,
         "neg of the literal 1.0"},
        {Form::F64, 244, 244, true, false, false, false, false, std::bit_cast<u64>(2.0), 0,
         "abs of 2.0"},
        {Form::PkU, 256, 7, false, false, false, true, false, 0x3C00, 0xBC00,
         "op_sel swaps the halves"},
        {Form::PkS, 256, 7, false, false, false, true, false, 0x3C00, 0xFFFFBC00, "signed halves"},
        {Form::PkU, 256, 7, false, true, false, false, true, 0xFFFF4400, 0x3C00,
         "neg negates lo as an integer"},
        {Form::PkF, 256, 7, false, false, true, false, true, minus_one, minus_one,
         "neg_hi negates hi"},
        {Form::PkU, 129, 130, false, false, false, true, false, 0, 2,
         "inline 2 with op_sel: lo 0, hi 2"},
        {Form::PkU, 129, 130, false, false, false, false, true, 2, 0,
         "inline 2 with op_sel_hi: lo 2, hi 0"},
        {Form::PkF, 244, 244, false, false, false, false, false, std::bit_cast<u32>(2.0f),
         std::bit_cast<u32>(2.0f), "a float constant in both halves"},
    };
    for (const ModifierCase& c : cases) {
        // The five flags are then set explicitly, so no default from MakeOperand can influence a
        // row.
        Operand operand = MakeOperand(c.kind, c.code);
        operand.abs = c.abs;
        operand.neg = c.neg;
        operand.neg_hi = c.neg_hi;
        operand.op_sel = c.op_sel;
        operand.op_sel_hi = c.op_sel_hi;
        // The lane is ignored because none of the rows reads SCC.
        CheckRead(
            c.form, operand, [&](u32) { return Value(c.lo, c.hi); },
            fmt::format("{}: {}", FormName(c.form), c.what));
    }
}

// Writers

/// The values of v1 per lane that the float writer tests use.
f32 LaneFloat(u32 lane) {
    // Doubling and clamping these covers each outcome: 0.3 stays inside as 0.6, 0.7 is cut to 1,
    // -0.2 is raised to 0, and 1e30 checks a very large input. The list repeats every eight lanes.
    constexpr std::array values{0.3f, 0.7f, -0.2f, 0.5f, 0.0f, 1e30f, -3.0f, 0.125f};
    return values[lane % values.size()];
}

TEST(OperandAccess, SetDstAppliesOutputModifiersToFloatsOnly) {
    TranslatorFixture f;
    Translator& t = f.translator;
    Operand v2 = MakeOperand(256, 2);
    v2.output_multiplier = 2.0f;
    v2.clamp = true;
    // Copied after the modifiers are set, so both writes carry the same ones and differ only in
    // the register and the type of the value.
    Operand v3 = v2;
    v3.code = 3;
    t.SetDst(v2, t.GetSrc<IR::F32>(MakeOperand(256, 1)));
    // Reading v1 as an integer must leave its bits untouched even though the destination asks for
    // scaling and clamping.
    t.SetDst(v3, t.GetSrc<IR::U32>(MakeOperand(256, 1)));
    Evaluator eval{Evaluator::MAX_LANES};
    for (u32 lane = 0; lane < Evaluator::MAX_LANES; ++lane) {
        eval.SetVectorReg(1, lane, std::bit_cast<u32>(LaneFloat(lane)));
    }
    eval.Run(*f.block);
    for (u32 lane = 0; lane < Evaluator::MAX_LANES; ++lane) {
        const f32 v = LaneFloat(lane);
        // The order matters: 0.7 is doubled to 1.4 and then cut to 1.0. Clamping first would leave
        // 1.4.
        EXPECT_EQ(eval.VectorReg(2, lane), std::bit_cast<u32>(std::clamp(v * 2.0f, 0.0f, 1.0f)))
            << "lane " << lane;
        EXPECT_EQ(eval.VectorReg(3, lane), std::bit_cast<u32>(v)) << "lane " << lane;
    }
}

// Each destination gets a distinct value, so a write that lands in the wrong register is noticed.
TEST(OperandAccess, SetDstWritesScalarVccAndM0Registers) {
    TranslatorFixture f;
    Translator& t = f.translator;
    t.SetDst(MakeOperand(0, 9), IR::U32{IR::Value{0x11u}});
    t.SetDst(MakeOperand(106, 106), IR::U32{IR::Value{0x22u}});
    // A float goes into a scalar destination as its bit pattern, hence 0x3F800000 below.
    t.SetDst(MakeOperand(107, 107), IR::F32{IR::Value{1.0f}});
    t.SetDst(MakeOperand(124, 124), IR::U32{IR::Value{0x44u}});
    Evaluator eval;
    eval.Run(*f.block);
    EXPECT_EQ(eval.ScalarReg(9), 0x11u);
    EXPECT_EQ(eval.VccLo(), 0x22u);
    EXPECT_EQ(eval.VccHi(), 0x3F800000u);
    EXPECT_EQ(eval.M0(), 0x44u);
}

// Each case runs on a scalar and on a vector destination, with the same expected word for both.
TEST(OperandAccess, SetDst16ReplacesOneHalf) {
    struct Case {
        bool op_sel;
        bool clamp;
        // A multiplier of 0 leaves the value unscaled: 1.5 is stored as the half 0x3E00.
        f32 omod;
        bool is_float;
        u32 bits; // the U32 value, or the F32 value's bits
        u32 expected;
        const char* what;
    };
    // The register starts as 0xAAAA5555. Unclamped, 0x12345 loses its upper bits and 0x2345 goes
    // into the selected half; clamped, it exceeds the 16-bit range and becomes 0xFFFF. In the last
    // case 0.75 is doubled to 1.5 and then cut to 1.0, which is 0x3C00.
    const std::vector<Case> cases{
        {true, false, 0.0f, false, 0x12345, 0x23455555, "op_sel keeps bits 0-15"},
        {false, false, 0.0f, false, 0x12345, 0xAAAA2345, "no op_sel keeps bits 16-31"},
        {true, true, 0.0f, false, 0x12345, 0xFFFF5555, "clamp saturates an integer to 0xFFFF"},
        {false, false, 0.0f, true, std::bit_cast<u32>(1.5f), 0xAAAA3E00, "a float as a half"},
        {false, true, 2.0f, true, std::bit_cast<u32>(0.75f), 0xAAAA3C00,
         "float: multiplier then clamp"},
    };
    for (const Case& c : cases) {
        for (const u32 kind : {0u, 256u}) {
            TranslatorFixture f;
            Operand dst = MakeOperand(kind, 4);
            dst.op_sel = c.op_sel;
            dst.clamp = c.clamp;
            dst.output_multiplier = c.omod;
            // The bits are reinterpreted and not converted, and the type of the immediate tells
            // the writer whether to make a half float.
            const IR::U32F32 value = c.is_float ? IR::U32F32{IR::Value{std::bit_cast<f32>(c.bits)}}
                                                : IR::U32F32{IR::Value{c.bits}};
            f.translator.SetDst16(dst, value);
            Evaluator eval;
            // Both register files are filled before the run, because the write must merge with the
            // old contents and keep the other half.
            eval.SetScalarReg(4, 0xAAAA5555);
            eval.SetVectorReg(4, 0, 0xAAAA5555);
            eval.Run(*f.block);
            EXPECT_EQ(kind == 0 ? eval.ScalarReg(4) : eval.VectorReg(4, 0), c.expected)
                << c.what << (kind == 0 ? " (scalar)" : " (vector)");
        }
    }
}

/// The register numbers of the SetScalarRegister instructions of `block`, in order.
std::vector<u32> ScalarWrites(const IR::Block& block) {
    std::vector<u32> regs;
    for (const IR::Inst& inst : block.Instructions()) {
        // Other instructions in the block are skipped; argument 0 of a scalar write is its
        // register.
        if (inst.GetOpcode() == IR::Opcode::SetScalarRegister) {
            regs.push_back(static_cast<u32>(inst.Arg(0).ScalarReg()));
        }
    }
    return regs;
}

// The final registers would be the same in either order, so the order is checked on the
// instruction list before the values are checked by running the block.
TEST(OperandAccess, SetDst64WritesTheHighRegisterFirst) {
    TranslatorFixture f;
    f.translator.SetDst64(MakeOperand(0, 10), IR::U64{IR::Value{u64{0x1111222233334444}}});
    EXPECT_EQ(ScalarWrites(*f.block), (std::vector<u32>{11, 10}));
    Evaluator eval;
    eval.Run(*f.block);
    EXPECT_EQ(eval.ScalarReg(10), 0x33334444u);
    EXPECT_EQ(eval.ScalarReg(11), 0x11112222u);
}

TEST(OperandAccess, SetDst64WritesVectorPairsVccAndTheWholeExecMask) {
    TranslatorFixture f;
    Translator& t = f.translator;
    // The vector pairs v5/v6 and v7/v8 do not overlap, so all four words can be checked after one
    // run. One tests the multiplier, the other the clamp.
    Operand v5 = MakeOperand(256, 5);
    v5.output_multiplier = 2.0f;
    Operand v7 = MakeOperand(256, 7);
    v7.clamp = true;
    Operand s20 = MakeOperand(0, 20);
    s20.output_multiplier = 4.0f; // integers ignore the output modifiers
    s20.clamp = true;
    // 1.25 doubled gives 2.5, whose lower word goes to v5 and upper word to v6.
    t.SetDst64(v5, IR::F64{IR::Value{1.25}});
    // 3.0 is clamped to 1.0.
    t.SetDst64(v7, IR::F64{IR::Value{3.0}});
    t.SetDst64(s20, IR::U64{IR::Value{u64{0x0000000500000007}}});
    t.SetDst64(MakeOperand(106, 106), IR::U64{IR::Value{u64{0xAAAABBBBCCCCDDDD}}});
    // Kind 126 takes the full 64 bits here, not just the low word. It is written last: the new
    // mask has bit 0 clear, while the vector results are checked in lane 0.
    t.SetDst64(MakeOperand(126, 126), IR::U64{IR::Value{u64{0x00000000FFFF0000}}});
    Evaluator eval{Evaluator::MAX_LANES};
    eval.Run(*f.block);
    const u64 two_and_a_half = std::bit_cast<u64>(2.5);
    const u64 one = std::bit_cast<u64>(1.0);
    EXPECT_EQ(eval.VectorReg(5, 0), static_cast<u32>(two_and_a_half));
    EXPECT_EQ(eval.VectorReg(6, 0), static_cast<u32>(two_and_a_half >> 32));
    EXPECT_EQ(eval.VectorReg(7, 0), static_cast<u32>(one));
    EXPECT_EQ(eval.VectorReg(8, 0), static_cast<u32>(one >> 32));
    EXPECT_EQ(eval.ScalarReg(20), 7u);
    EXPECT_EQ(eval.ScalarReg(21), 5u);
    EXPECT_EQ(eval.VccLo(), 0xCCCCDDDDu);
    EXPECT_EQ(eval.VccHi(), 0xAAAABBBBu);
    EXPECT_EQ(eval.ExecMask(), 0x00000000FFFF0000ull);
}

TEST(OperandAccess, PackedWritersClampEachHalf) {
    struct Case {
        int form; // 0 float, 1 unsigned, 2 signed
        bool clamp;
        // The first value ends up in bits 0 to 15 of the register, the second in bits 16 to 31.
        u32 lo, hi; // U32 values, or F32 bits
        u32 expected;
    };
    // Clamping limits floats to 0 and 1, so 1.5 and -0.5 give 0x3C00 and 0x0000. Unsigned values
    // stop at 0xFFFF, and signed ones at -32768 and 32767: 0xFFFF0000 is -65536 and gives 0x8000,
    // 40000 gives 0x7FFF. Without the clamp the low 16 bits are kept.
    const std::vector<Case> cases{
        {0, true, std::bit_cast<u32>(1.5f), std::bit_cast<u32>(-0.5f), 0x00003C00},
        {0, false, std::bit_cast<u32>(1.5f), std::bit_cast<u32>(-0.5f), 0xB8003E00},
        {1, true, 0x12345, 7, 0x0007FFFF},
        {1, false, 0x12345, 7, 0x00072345},
        {2, true, 0xFFFF0000, 40000, 0x7FFF8000},
        {2, false, 0xFFFF0000, 40000, 0x9C400000},
    };
    for (const Case& c : cases) {
        TranslatorFixture f;
        Operand dst = MakeOperand(256, 3);
        dst.clamp = c.clamp;
        dst.output_multiplier = 2.0f; // not applied by any packed form
        if (c.form == 0) {
            f.translator.SetDstPk(dst, IR::F32{IR::Value{std::bit_cast<f32>(c.lo)}},
                                  IR::F32{IR::Value{std::bit_cast<f32>(c.hi)}});
        } else {
            // The last argument selects the signed limits; it makes a difference only with clamp,
            // since plain truncation is the same for both.
            f.translator.SetDstPk(dst, IR::U32{IR::Value{c.lo}}, IR::U32{IR::Value{c.hi}},
                                  c.form == 2);
        }
        Evaluator eval;
        eval.Run(*f.block);
        EXPECT_EQ(eval.VectorReg(3, 0), c.expected)
            << "form " << c.form << (c.clamp ? " clamped" : "");
    }
}

TEST(OperandAccess, WritersRejectWhatTheyCannotWrite) {
    const IR::U32 word{IR::Value{1u}};
    const IR::U64 mask{IR::Value{u64{1}}};
    struct Case {
        // Stored as a function so that the stopping call is made in the child process, against a
        // translator created there.
        std::function<void(Translator&)> write;
        const char* message;
    };
    // The writers accept different kinds: SetDst refuses 126 although SetDst64 takes it, and
    // SetDst16 refuses 106 although SetDst writes it. The messages differ as well, "Unknown field"
    // for SetDst and "Unexpected operand" for the others.
    const std::vector<Case> cases{
        {[&](Translator& t) { t.SetDst(MakeOperand(126, 126), word); },
         "Unreachable code!\nUnknown field 126"},
        {[&](Translator& t) { t.SetDst(MakeOperand(253, 253), word); },
         "Unreachable code!\nUnknown field 253"},
        {[&](Translator& t) { t.SetDst16(MakeOperand(106, 106), word); },
         "Unreachable code!\nUnexpected operand: 106"},
        {[&](Translator& t) { t.SetDst64(MakeOperand(107, 107), mask); },
         "Unreachable code!\nUnexpected operand: 107"},
        // The pair starting at s103 names s104, which the emitter refuses.
        {[&](Translator& t) { t.SetDst64(MakeOperand(0, 103), mask); }, "Assertion Failed!"},
        {[&](Translator& t) { static_cast<void>(t.GetSrc64(MakeOperand(0, 103))); },
         "Assertion Failed!"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                TranslatorFixture f;
                c.write(f.translator);
            },
            ExitedWithCode(23), StopPattern(c.message))
            << c.message;
    }
}

TEST(OperandAccess, RegisterArithmeticIsChecked) {
    // The highest registers, s103 and v255, must still be reachable; one step further has to stop,
    // as tested below.
    EXPECT_EQ(IR::ScalarReg{102} + 1, IR::ScalarReg{103});
    EXPECT_EQ(IR::VectorReg{254} + 1, IR::VectorReg{255});
    EXPECT_EXIT(static_cast<void>(IR::ScalarReg{103} + 1), ExitedWithCode(23),
                StopPattern("Unreachable code!\nOverflow on register arithmetic"));
    EXPECT_EXIT(static_cast<void>(IR::VectorReg{255} + 1), ExitedWithCode(23),
                StopPattern("Unreachable code!\nOverflow on register arithmetic"));
    // Adding a negative offset goes through the same operator but has to report an underflow.
    EXPECT_EXIT(static_cast<void>(IR::ScalarReg{0} + -1), ExitedWithCode(23),
                StopPattern("Unreachable code!\nUnderflow on register arithmetic"));
}

// Constructs the translator directly, without a block to emit into. Construction and the initial
// state must work; the stop comes with the first read that needs the emitter.
TEST(OperandAccess, AnUnsetEmitterStops) {
    Info info{};
    RuntimeInfo runtime_info{};
    runtime_info.allocated_vgpr_count = 24;
    Profile profile{};
    Translator translator{info, runtime_info, profile};
    // Scratch registers start right after the 24 allocated ones, v0 to v23.
    EXPECT_EQ(translator.next_scratch_vgpr, 24u);
    EXPECT_TRUE(translator.scratch_vgprs.empty());
    EXPECT_EQ(translator.next_pc, 0u);
    // A register operand is used because its read has to emit an instruction, unlike a constant.
    EXPECT_EXIT(static_cast<void>(translator.GetSrc(MakeOperand(0, 1))), ExitedWithCode(23),
                StopPattern("Assertion Failed!"));
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
