/*
 * Models GCN vector instructions in plain C++ on a WaveState, which holds the scalar and vector
 * registers, VCC, EXEC and M0 of one wave. A state is filled with words, copied into an Evaluator,
 * read back from it, and compared field by field with another state. ExecuteModel looks the
 * instruction name up in tables of lambdas or in name-tested branches, and passes names it does
 * not handle itself to ExecuteFloatModel. Both take their operands from a snapshot made before the
 * first write, and lanes whose EXEC bit is clear keep their vector registers.
 */
#include "shader_recompiler/frontend/translate/wave_model.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>

namespace Shader::Gcn::TranslatorTest {

using IR::Testing::Evaluator;

// Mirrors ReadFrom: the two must cover the same fields, or a state that goes into the evaluator
// and straight back out would differ from the one loaded.
void WaveState::LoadInto(Evaluator& eval) const {
    for (u32 reg = 0; reg < sgpr.size(); ++reg) {
        eval.SetScalarReg(reg, sgpr[reg]);
    }
    for (u32 reg = 0; reg < vgpr.size(); ++reg) {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            eval.SetVectorReg(reg, lane, vgpr[reg][lane]);
        }
    }
    // The evaluator takes VCC as two 32-bit halves but EXEC as one 64-bit mask. The cast keeps
    // bits 0 to 31, which belong to lanes 0 to 31.
    eval.SetVccLo(static_cast<u32>(vcc));
    eval.SetVccHi(static_cast<u32>(vcc >> 32));
    eval.SetExecMask(exec);
    eval.SetM0(m0);
}

WaveState WaveState::ReadFrom(const Evaluator& eval) {
    WaveState state;
    for (u32 reg = 0; reg < state.sgpr.size(); ++reg) {
        state.sgpr[reg] = eval.ScalarReg(reg);
    }
    for (u32 reg = 0; reg < state.vgpr.size(); ++reg) {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            state.vgpr[reg][lane] = eval.VectorReg(reg, lane);
        }
    }
    // The high half is widened to 64 bits before the shift, because shifting a 32-bit value by 32
    // is undefined in C++.
    state.vcc = (u64{eval.VccHi()} << 32) | eval.VccLo();
    state.exec = eval.ExecMask();
    state.m0 = eval.M0();
    return state;
}

// Returns an empty string exactly when the states agree in all the fields compared here, so
// callers can use emptiness as the equality test. A field added to WaveState needs a comparison
// here, or a mismatch in it goes unreported.
std::string Differences(const WaveState& expected, const WaveState& actual) {
    std::string out;
    int shown = 0;
    const auto note = [&](std::string line) {
        // Caps the report at six lines; later mismatches are still counted but dropped without
        // notice. Scalar registers are compared first, so six wrong ones hide a difference in vcc,
        // exec or m0, though the text is still not empty.
        if (shown++ < 6) {
            out += line + "\n";
        }
    };
    for (u32 reg = 0; reg < expected.sgpr.size(); ++reg) {
        if (expected.sgpr[reg] != actual.sgpr[reg]) {
            note(fmt::format("s{}: expected {:#x}, got {:#x}", reg, expected.sgpr[reg],
                             actual.sgpr[reg]));
        }
    }
    for (u32 reg = 0; reg < expected.vgpr.size(); ++reg) {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            if (expected.vgpr[reg][lane] != actual.vgpr[reg][lane]) {
                note(fmt::format("v{} lane {}: expected {:#x}, got {:#x}", reg, lane,
                                 expected.vgpr[reg][lane], actual.vgpr[reg][lane]));
            }
        }
    }
    if (expected.vcc != actual.vcc) {
        note(fmt::format("vcc: expected {:#x}, got {:#x}", expected.vcc, actual.vcc));
    }
    if (expected.exec != actual.exec) {
        note(fmt::format("exec: expected {:#x}, got {:#x}", expected.exec, actual.exec));
    }
    if (expected.m0 != actual.m0) {
        note(fmt::format("m0: expected {:#x}, got {:#x}", expected.m0, actual.m0));
    }
    return out;
}

// Draws all its randomness from rng, so the caller's seed and the generator's position decide the
// state. EXEC is not randomized, since FillWaveState does not assign it.
WaveState RandomWaveState(std::mt19937& rng) {
    // Words that uniform 32-bit draws would hardly ever hit. For example 31, 32 and 33 lie around
    // the point where the shift masks below wrap: 32 & 31 is 0, so a shift by 32 leaves the value
    // alone.
    static constexpr std::array<u32, 24> EDGES{
        0,          1,          2,          3,          5,          8,
        28,         31,         32,         33,         35,         40,
        0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x00010000, 0x00FFFFFF,
        0x00800000, 0xFF800000, 0xFFFF0000, 0x0000FFFF, 0x80000001, 0x12345678,
    };
    const auto word = [&]() -> u32 {
        // One draw decides between the table and a raw word, and a second supplies the value, so
        // about half of the words come from EDGES.
        if (rng() % 2 == 0) {
            return EDGES[rng() % EDGES.size()];
        }
        return static_cast<u32>(rng());
    };
    return FillWaveState(word);
}

// Calls word once per 32-bit slot: scalar registers first, then vector registers lane by lane,
// then VCC and M0. EXEC keeps the value WaveState gives it by default, so a caller that needs
// certain lanes active has to set it separately.
WaveState FillWaveState(const std::function<u32()>& word) {
    WaveState state;
    for (u32& reg : state.sgpr) {
        reg = word();
    }
    for (auto& reg : state.vgpr) {
        for (u32& lane : reg) {
            lane = word();
        }
    }
    state.vcc = (u64{word()} << 32) | word();
    state.m0 = word();
    return state;
}

namespace {

// Fetches one 32-bit source for a lane. Scalar registers, special registers and constants ignore
// the lane, which gives all lanes the same value. The result is a raw bit pattern, and callers
// reinterpret it as signed or float where the operation needs that.
u32 Read32(const WaveState& s, const AsmOperand& op, u32 lane) {
    u32 value = 0;
    switch (op.kind) {
    case AsmOperand::Kind::Vgpr:
        value = s.vgpr.at(op.reg)[lane];
        break;
    case AsmOperand::Kind::Sgpr:
        value = s.sgpr.at(op.reg);
        break;
    case AsmOperand::Kind::Special:
        // Codes 106 and 107 are the low and high halves of VCC, and 126 and 127 those of EXEC.
        // Other codes throw, so an operand the model does not know stops the run instead of being
        // read as 0.
        switch (op.code) {
        case 106:
            value = static_cast<u32>(s.vcc);
            break;
        case 107:
            value = static_cast<u32>(s.vcc >> 32);
            break;
        case 124:
            value = s.m0;
            break;
        case 126:
            value = static_cast<u32>(s.exec);
            break;
        case 127:
            value = static_cast<u32>(s.exec >> 32);
            break;
        default:
            throw std::invalid_argument("the model cannot read this register");
        }
        break;
    case AsmOperand::Kind::Constant:
    case AsmOperand::Kind::Literal:
        value = op.bits32;
        break;
    }
    // The modifiers work on the float sign bit, absolute value before negation, so both together
    // give -|x|: 0xBF800000 (-1.0) becomes 0x3F800000 and then 0xBF800000 again. In the reverse
    // order the negation would be lost.
    if (op.abs) {
        value &= 0x7FFFFFFFu;
    }
    if (op.neg) {
        value ^= 0x80000000u;
    }
    return value;
}

// Fetches a 64-bit source. A register operand names the low word and the next register holds the
// high word, so op.reg + 1 must exist as well.
u64 Read64(const WaveState& s, const AsmOperand& op, u32 lane) {
    u64 value = 0;
    switch (op.kind) {
    case AsmOperand::Kind::Vgpr:
        value = (u64{s.vgpr.at(op.reg + 1)[lane]} << 32) | s.vgpr.at(op.reg)[lane];
        break;
    case AsmOperand::Kind::Sgpr:
        value = (u64{s.sgpr.at(op.reg + 1)} << 32) | s.sgpr.at(op.reg);
        break;
    case AsmOperand::Kind::Special:
        // A pair has to be named by its low half. Codes 107 and 127, which Read32 accepts, throw
        // here, and so does M0.
        if (op.code == 106) {
            value = s.vcc;
        } else if (op.code == 126) {
            value = s.exec;
        } else {
            throw std::invalid_argument("the model cannot read this register pair");
        }
        break;
    case AsmOperand::Kind::Constant:
    case AsmOperand::Kind::Literal:
        // Constants carry a separate 64-bit pattern, because widening the 32-bit one would not
        // give the same number: 1.0 is 0x3F800000 as a float but 0x3FF0000000000000 as a double.
        value = op.bits64;
        break;
    }
    // Same order as in Read32, but the sign of a double is bit 63, in the high word.
    if (op.abs) {
        value &= ~(1ull << 63);
    }
    if (op.neg) {
        value ^= 1ull << 63;
    }
    return value;
}

// Stores a mask with one bit per lane in a scalar pair, VCC or EXEC. All 64 bits are replaced, so
// lanes the caller left at 0 are cleared in the destination rather than preserved.
void WriteMask(WaveState& s, const AsmOperand& dst, u64 mask) {
    if (dst.kind == AsmOperand::Kind::Sgpr) {
        s.sgpr.at(dst.reg) = static_cast<u32>(mask);
        s.sgpr.at(dst.reg + 1) = static_cast<u32>(mask >> 32);
    } else if (dst.kind == AsmOperand::Kind::Special && dst.code == 106) {
        s.vcc = mask;
    } else if (dst.kind == AsmOperand::Kind::Special && dst.code == 126) {
        s.exec = mask;
    } else {
        throw std::invalid_argument("the model cannot write this mask destination");
    }
}

s32 S(u32 v) {
    return static_cast<s32>(v);
}

// Moves the field's top bit to bit 31 and shifts back arithmetically: for value 7 and 3 bits, 7 <<
// 29 is 0xE0000000, and >> 29 gives 0xFFFFFFFF. bits must be 1 to 32, since 0 would mean a shift
// by 32. Bits above the field fall out in the left shift.
u32 SignExtend(u32 value, u32 bits) {
    const u32 shift = 32 - bits;
    return static_cast<u32>(S(value << shift) >> shift);
}

u32 CountLeadingSignBits(u32 v) {
    // With all bits equal there is no bit that differs from the sign, and the result is all ones
    // instead of a count of 32.
    if (v == 0 || v == 0xFFFFFFFFu) {
        return 0xFFFFFFFFu;
    }
    // Inverting negative values turns leading ones into leading zeros, so one count serves both
    // signs: 0xFFFF0000 becomes 0x0000FFFF, which gives 16.
    const u32 flipped = (v & 0x80000000u) != 0 ? ~v : v;
    return static_cast<u32>(std::countl_zero(flipped));
}

// Takes width bits starting at offset. Both are reduced modulo 32, so a width of 32 acts as 0 and
// gives 0. Signed example: value 0xF0, offset 4, width 3 selects 7, which extends to 0xFFFFFFFF.
u32 BitFieldExtract(u32 value, u32 offset, u32 width, bool is_signed) {
    offset &= 31;
    width &= 31;
    // Leaves before SignExtend, which would otherwise shift by 32 for an empty field.
    if (width == 0) {
        return 0;
    }
    // The kind of shift matters when the field runs past bit 31. With value 0x80000000, offset 28
    // and width 8, the signed form fills with ones and gives 0xFFFFFFF8, the unsigned form gives
    // 8.
    const u32 shifted = is_signed ? static_cast<u32>(S(value) >> offset) : value >> offset;
    const u32 field = shifted & ((1u << width) - 1);
    return is_signed ? SignExtend(field, width) : field;
}

template <typename T>
T Median(T a, T b, T c) {
    // Sorts in the order of T, so the caller's type picks signed or unsigned: for 0xFFFFFFFF, 0
    // and 1 the median is 0 as s32 but 1 as u32.
    std::array<T, 3> v{a, b, c};
    std::ranges::sort(v);
    return v[1];
}

using Plain = std::function<u32(u32, u32, u32)>;

// Integer operations that need nothing beyond the three source words of one lane; ExecuteModel
// handles the lanes and the destination. Operations with fewer operands ignore the rest, which
// arrive as 0. New entries must mask their shift counts, as the existing ones do, because shifting
// a u32 by 32 or more is undefined in C++.
const std::map<std::string, Plain, std::less<>>& PlainOps() {
    // Built on the first call and shared afterwards, so the returned reference stays valid.
    // std::less<> lets find take a string_view without building a std::string.
    static const std::map<std::string, Plain, std::less<>> ops{
        {"V_AND_B32", [](u32 a, u32 b, u32) { return a & b; }},
        {"V_OR_B32", [](u32 a, u32 b, u32) { return a | b; }},
        {"V_XOR_B32", [](u32 a, u32 b, u32) { return a ^ b; }},
        {"V_MIN_I32", [](u32 a, u32 b, u32) { return static_cast<u32>(std::min(S(a), S(b))); }},
        {"V_MIN_U32", [](u32 a, u32 b, u32) { return std::min(a, b); }},
        {"V_MAX_I32", [](u32 a, u32 b, u32) { return static_cast<u32>(std::max(S(a), S(b))); }},
        {"V_MAX_U32", [](u32 a, u32 b, u32) { return std::max(a, b); }},
        {"V_MUL_LO_U32", [](u32 a, u32 b, u32) { return a * b; }},
        {"V_MUL_LO_I32", [](u32 a, u32 b, u32) { return a * b; }},
        {"V_MUL_HI_U32", [](u32 a, u32 b, u32) { return static_cast<u32>((u64{a} * b) >> 32); }},
        {"V_MUL_HI_I32",
         [](u32 a, u32 b, u32) {
             // Both factors are sign-extended before the 64-bit product, because the high word
             // depends on signedness: 0xFFFFFFFF times 2 is -2 here, with high word 0xFFFFFFFF,
             // while V_MUL_HI_U32 gives 1.
             return static_cast<u32>(static_cast<u64>(s64{S(a)} * S(b)) >> 32);
         }},
        {"V_NOT_B32", [](u32 a, u32, u32) { return ~a; }},
        {"V_BFREV_B32",
         [](u32 a, u32, u32) {
             u32 r = 0;
             for (int i = 0; i < 32; ++i) {
                 // Bit i lands at 31 - i, so input 1 becomes 0x80000000.
                 r |= ((a >> i) & 1) << (31 - i);
             }
             return r;
         }},
        {"V_FFBL_B32",
         [](u32 a, u32, u32) {
             // Zero needs its own case, because std::countr_zero returns 32 for it and the
             // operation returns all ones.
             return a == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countr_zero(a));
         }},
        {"V_FFBH_U32",
         [](u32 a, u32, u32) {
             return a == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countl_zero(a));
         }},
        {"V_FFBH_I32", [](u32 a, u32, u32) { return CountLeadingSignBits(a); }},
        {"V_LSHL_B32", [](u32 a, u32 b, u32) { return a << (b & 31); }},
        {"V_LSHLREV_B32", [](u32 a, u32 b, u32) { return b << (a & 31); }},
        {"V_LSHR_B32", [](u32 a, u32 b, u32) { return a >> (b & 31); }},
        {"V_LSHRREV_B32", [](u32 a, u32 b, u32) { return b >> (a & 31); }},
        {"V_ASHR_I32", [](u32 a, u32 b, u32) { return static_cast<u32>(S(a) >> (b & 31)); }},
        {"V_ASHRREV_I32", [](u32 a, u32 b, u32) { return static_cast<u32>(S(b) >> (a & 31)); }},
        {"V_ADD3_U32", [](u32 a, u32 b, u32 c) { return a + b + c; }},
        {"V_LSHL_ADD_U32", [](u32 a, u32 b, u32 c) { return (a << (b & 31)) + c; }},
        {"V_ADD_LSHL_U32", [](u32 a, u32 b, u32 c) { return (a + b) << (c & 31); }},
        {"V_LSHL_OR_B32", [](u32 a, u32 b, u32 c) { return (a << (b & 31)) | c; }},
        {"V_AND_OR_B32", [](u32 a, u32 b, u32 c) { return (a & b) | c; }},
        {"V_OR3_B32", [](u32 a, u32 b, u32 c) { return a | b | c; }},
        {"V_BFI_B32", [](u32 a, u32 b, u32 c) { return (a & b) | (~a & c); }},
        {"V_BCNT_U32_B32",
         [](u32 a, u32 b, u32) { return static_cast<u32>(std::popcount(a)) + b; }},
        {"V_BFM_B32", [](u32 a, u32 b,
                         u32) { return static_cast<u32>(((u64{1} << (a & 31)) - 1) << (b & 31)); }},
        {"V_BFE_U32", [](u32 a, u32 b, u32 c) { return BitFieldExtract(a, b, c, false); }},
        {"V_BFE_I32", [](u32 a, u32 b, u32 c) { return BitFieldExtract(a, b, c, true); }},
        {"V_ALIGNBIT_B32",
         [](u32 a, u32 b, u32 c) { return static_cast<u32>(((u64{a} << 32) | b) >> (c & 31)); }},
        {"V_ALIGNBYTE_B32",
         [](u32 a, u32 b, u32 c) {
             // Joins a (high) and b (low) and shifts right by whole bytes. With a = 0x11223344, b
             // = 0x55667788 and c = 1 the low word is 0x44556677.
             return static_cast<u32>(((u64{a} << 32) | b) >> (8 * (c & 3)));
         }},
        {"V_MUL_U32_U24", [](u32 a, u32 b, u32) { return (a & 0xFFFFFF) * (b & 0xFFFFFF); }},
        {"V_MUL_I32_I24",
         [](u32 a, u32 b, u32) {
             // The product is formed on u32, where overflow wraps and the low 32 bits equal those
             // of the signed product: 0xFFFFFF extends to 0xFFFFFFFF (-1), and times 2 gives
             // 0xFFFFFFFE (-2).
             return SignExtend(a & 0xFFFFFF, 24) * SignExtend(b & 0xFFFFFF, 24);
         }},
        {"V_MAD_U32_U24", [](u32 a, u32 b, u32 c) { return (a & 0xFFFFFF) * (b & 0xFFFFFF) + c; }},
        {"V_MAD_I32_I24",
         [](u32 a, u32 b, u32 c) {
             return SignExtend(a & 0xFFFFFF, 24) * SignExtend(b & 0xFFFFFF, 24) + c;
         }},
        {"V_MIN3_I32",
         [](u32 a, u32 b, u32 c) {
             // The S conversions select signed order, so 0xFFFFFFFF counts as -1 and is below 0;
             // V_MIN3_U32 compares the same bits unsigned.
             return static_cast<u32>(std::min({S(a), S(b), S(c)}));
         }},
        {"V_MIN3_U32",
         [](u32 a, u32 b, u32 c) {
             return std::min({a, b, c});
         }},
        {"V_MAX3_I32",
         [](u32 a, u32 b, u32 c) {
             return static_cast<u32>(std::max({S(a), S(b), S(c)}));
         }},
        {"V_MAX3_U32",
         [](u32 a, u32 b, u32 c) {
             return std::max({a, b, c});
         }},
        {"V_MED3_I32",
         [](u32 a, u32 b, u32 c) { return static_cast<u32>(Median(S(a), S(b), S(c))); }},
        {"V_MED3_U32", [](u32 a, u32 b, u32 c) { return Median(a, b, c); }},
        {"V_SAD_U32", [](u32 a, u32 b, u32 c) { return (a > b ? a - b : b - a) + c; }},
    };
    return ops;
}

/// Sum or difference with a carry or borrow in and out: (result, carry).
std::pair<u32, bool> CarryOp(std::string_view name, u32 a, u32 b, u32 carry_in) {
    // The 64-bit copies keep the carry visible. In 32 bits, 0xFFFFFFFF + 0 + 1 would wrap to 0 and
    // lose it; here the sum is 0x100000000, which gives result 0 and carry true.
    const u64 wide_a = a;
    const u64 wide_b = b;
    if (name == "V_ADD_I32" || name == "V_ADDC_U32") {
        const u64 sum = wide_a + wide_b + carry_in;
        return {static_cast<u32>(sum), sum > 0xFFFFFFFFull};
    }
    if (name == "V_SUB_I32" || name == "V_SUBB_U32") {
        // The result may wrap in 32 bits, but the borrow is decided in 64: for a = 0, b =
        // 0xFFFFFFFF and carry_in = 1, the subtrahend is 0x100000000, so there is a borrow
        // although the result is 0.
        return {a - b - carry_in, wide_b + carry_in > wide_a};
    }
    // V_SUBREV_I32, V_SUBBREV_U32
    return {b - a - carry_in, wide_a + carry_in > wide_b};
}

// Float operations, written from the instruction set's definitions. Inputs and results are bit
// patterns; the arithmetic is the host's IEEE single and double precision.

f64 F64(u64 bits) {
    return std::bit_cast<f64>(bits);
}
u64 Bits64(f64 value) {
    return std::bit_cast<u64>(value);
}

/// The output multiplier, then the clamp to [0, 1] (with std::clamp, as the writers apply it: a
/// NaN stays a NaN). Integer results get neither.
template <typename T>
T OutputModifiers(T value, const AsmInstruction& inst) {
    // Indexed by inst.omod, which therefore has to be 0 to 3.
    static constexpr std::array<f64, 4> FACTORS{1.0, 2.0, 4.0, 0.5};
    if (inst.omod != 0) {
        // The multiplier has to come before the clamp: 0.75 with omod 1 becomes 1.5 and is then
        // clamped to 1.0, while the reverse order would return 1.5.
        value = value * static_cast<T>(FACTORS[inst.omod]);
    }
    if (inst.clamp) {
        // std::clamp compares with <, so -0.0 is not below 0 and keeps its sign.
        value = std::clamp(value, T{0}, T{1});
    }
    return value;
}

/// The quiet half NaN of a float NaN: its sign and the top payload bits, quiet bit set.
u32 HalfNanBits(f32 value) {
    const u32 bits = Bits(value);
    // The forced quiet bit also keeps a NaN from turning into an infinity. 0x7F800001 loses its
    // payload in the shift, and without 0x0200 the result would be 0x7C00; with it the result is
    // 0x7E00.
    return ((bits >> 16) & 0x8000u) | 0x7E00u | ((bits >> 13) & 0x3FFu);
}

/// The nearest-even half of a float, as the host's 16-bit float type rounds it.
u32 HalfBits(f32 value) {
    // NaNs take the explicit bit path, so their payload does not depend on how the host converts
    // them.
    if (std::isnan(value)) {
        return HalfNanBits(value);
    }
    // Values too large for a half round to infinity here: 65520 is halfway between 65504 and 65536
    // and gives 0x7C00, whereas HalfBitsTowardZero gives 0x7BFF.
    return std::bit_cast<u16>(static_cast<_Float16>(value));
}

// Uses the low 16 bits of its argument. Widening is exact for finite values, as a float can
// represent each finite half, denormals included.
f32 HalfToF32(u32 bits) {
    return static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(bits)));
}

/// A float as a half rounded toward zero, from the bit fields: the mantissa is cut, never
/// rounded; magnitudes from 65536 up become the largest finite half (infinities stay).
u32 HalfBitsTowardZero(f32 value) {
    const u32 bits = Bits(value);
    // Moves the float's sign from bit 31 to bit 15, where a half keeps it. The sign is combined
    // with each result below, so negative tiny values become -0.
    const u32 sign = (bits >> 16) & 0x8000u;
    const u32 exponent = (bits >> 23) & 0xFF;
    const u32 mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFF) {
        return mantissa != 0 ? HalfNanBits(value) : sign | 0x7C00u;
    }
    // Removes the float exponent bias of 127. The half bias of 15 is added back for normal
    // results, so 1.0 goes 127, 0, 15 and yields 0x3C00.
    const s32 unbiased = static_cast<s32>(exponent) - 127;
    if (unbiased > 15) {
        return sign | 0x7BFFu;
    }
    if (unbiased >= -14) {
        // Dropping 13 of the 23 mantissa bits leaves the 10 a half has; the lost bits are what
        // makes this rounding toward zero.
        return sign | (static_cast<u32>(unbiased + 15) << 10) | (mantissa >> 13);
    }
    if (exponent == 0 || unbiased < -25) {
        return sign; // float denormals and tiny values are below the smallest half denormal
    }
    // A half denormal: the significand with its leading one, shifted down.
    const u32 significand = mantissa | 0x800000u;
    // A half denormal counts units of 2^-24. For 2^-24 the shift is 24 - 14 + 13 = 23, and
    // 0x800000 >> 23 is 1. For 2^-15 the shift is 14 and the result is 512. At an exponent of -25
    // the shift is 24 and only the sign remains.
    return sign | (significand >> static_cast<u32>(-unbiased - 14 + 13));
}

/// The GCN class bit of a float (bit 0 signalling NaN ... bit 9 positive infinity).
u32 ClassBit(u32 bits) {
    const bool negative = (bits >> 31) != 0;
    const u32 exponent = (bits >> 23) & 0xFF;
    const u32 mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFF) {
        if (mantissa == 0) {
            return negative ? 1u << 2 : 1u << 9;
        }
        // The top mantissa bit tells quiet from signalling NaNs: 0x7FC00000 gives bit 1 and
        // 0x7F800001 gives bit 0.
        return (mantissa & 0x400000u) != 0 ? 1u << 1 : 1u << 0;
    }
    if (exponent == 0) {
        if (mantissa == 0) {
            return negative ? 1u << 5 : 1u << 6;
        }
        return negative ? 1u << 4 : 1u << 7;
    }
    return negative ? 1u << 3 : 1u << 8;
}

/// The GCN class bit of a double, as ClassBit.
u32 ClassBit64(u64 bits) {
    const bool negative = (bits >> 63) != 0;
    const u64 exponent = (bits >> 52) & 0x7FF;
    const u64 mantissa = bits & ((u64{1} << 52) - 1);
    if (exponent == 0x7FF) {
        if (mantissa == 0) {
            return negative ? 1u << 2 : 1u << 9;
        }
        return (mantissa >> 51) != 0 ? 1u << 1 : 1u << 0;
    }
    if (exponent == 0) {
        if (mantissa == 0) {
            return negative ? 1u << 5 : 1u << 6;
        }
        return negative ? 1u << 4 : 1u << 7;
    }
    return negative ? 1u << 3 : 1u << 8;
}

/// The instruction set's maximum and minimum: a NaN operand gives the other operand, and +0 is
/// greater than -0.
f32 Max(f32 a, f32 b) {
    if (std::isnan(a) || std::isnan(b)) {
        // If both are NaN this returns a, so the result is still a NaN.
        return std::isnan(b) ? a : b;
    }
    if (a == b) {
        // +0 and -0 compare equal, so the sign bit has to decide. For equal nonzero values both
        // choices are the same number.
        return std::signbit(a) ? b : a;
    }
    return a > b ? a : b;
}
f32 Min(f32 a, f32 b) {
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(b) ? a : b;
    }
    if (a == b) {
        return std::signbit(a) ? a : b;
    }
    return a < b ? a : b;
}

/// V_CVT_RPI_I32_F32 and V_CVT_FLR_I32_F32: magnitudes from 2^31 up (unbiased exponent above 30)
/// saturate to +-max_int, so the negative limit is -0x7FFFFFFF; a NaN gives 0.
u32 RoundedToInt(f32 value, f32 rounded) {
    // Runs before the cast because converting an out-of-range float to s32 is undefined. A NaN
    // fails this comparison and is caught by the isnan test below.
    if (std::fabs(value) >= 2147483648.0f) {
        return value > 0.0f ? 0x7FFFFFFFu : 0x80000001u;
    }
    return std::isnan(value) ? 0u : static_cast<u32>(static_cast<s32>(rounded));
}

/// A float to a signed or unsigned integer, truncated and saturated; NaN gives 0.
u32 FloatToInt(f64 value, bool is_signed) {
    if (std::isnan(value)) {
        return 0;
    }
    const f64 t = std::trunc(value);
    if (is_signed) {
        // Truncation comes first, so -1.5 gives -1. Clamping keeps the cast in range: 1e10 gives
        // 0x7FFFFFFF, and in the unsigned branch -5 gives 0.
        return static_cast<u32>(static_cast<s32>(std::clamp(t, -2147483648.0, 2147483647.0)));
    }
    return static_cast<u32>(std::clamp(t, 0.0, 4294967295.0));
}

using FloatFn = std::function<f32(f32, f32, f32, f32)>; ///< (s0, s1, s2, old destination)

// Operations computed on float values. ExecuteFloatModel applies the output modifiers to all
// results from this table, so an operation with an integer result belongs in BitResultFloatOps
// instead. The fourth argument is the destination's old value, which the accumulating operations
// add to.
const std::map<std::string, FloatFn, std::less<>>& FloatOps() {
    static const std::map<std::string, FloatFn, std::less<>> ops{
        {"V_ADD_F32", [](f32 a, f32 b, f32, f32) { return a + b; }},
        {"V_SUB_F32", [](f32 a, f32 b, f32, f32) { return a - b; }},
        {"V_SUBREV_F32", [](f32 a, f32 b, f32, f32) { return b - a; }},
        {"V_MUL_F32", [](f32 a, f32 b, f32, f32) { return a * b; }},
        {"V_MIN_F32", [](f32 a, f32 b, f32, f32) { return Min(a, b); }},
        {"V_MAX_F32", [](f32 a, f32 b, f32, f32) { return Max(a, b); }},
        // The legacy rules: a comparison, so a NaN on either side gives s1.
        {"V_MIN_LEGACY_F32", [](f32 a, f32 b, f32, f32) { return a < b ? a : b; }},
        {"V_MAX_LEGACY_F32", [](f32 a, f32 b, f32, f32) { return a > b ? a : b; }},
        {"V_MUL_LEGACY_F32",
         [](f32 a, f32 b, f32, f32) { return a == 0.0f || b == 0.0f ? 0.0f : a * b; }},
        {"V_MAC_F32",
         [](f32 a, f32 b, f32, f32 d) {
             // Holding the product in its own variable makes it a separately rounded step. C++
             // lets a compiler fuse a * b + d written as one expression into a single rounding,
             // which can change the last bit.
             const f32 product = a * b;
             return product + d;
         }},
        {"V_MAC_LEGACY_F32",
         [](f32 a, f32 b, f32, f32 d) {
             const f32 product = a * b;
             return product + d;
         }},
        // MADMK is written "s0, K, s1": s0 * K + s1, like MAD in written order.
        {"V_MAD_F32",
         [](f32 a, f32 b, f32 c, f32) {
             const f32 product = a * b;
             return product + c;
         }},
        {"V_MAD_LEGACY_F32",
         [](f32 a, f32 b, f32 c, f32) {
             const f32 product = a * b;
             return product + c;
         }},
        {"V_MADMK_F32",
         [](f32 a, f32 b, f32 c, f32) {
             const f32 product = a * b;
             return product + c;
         }},
        {"V_MADAK_F32", [](f32 a, f32 b, f32 c, f32) { return std::fma(a, b, c); }},
        {"V_FMA_F32", [](f32 a, f32 b, f32 c, f32) { return std::fma(a, b, c); }},
        {"V_MIN3_F32", [](f32 a, f32 b, f32 c, f32) { return std::fmin(std::fmin(a, b), c); }},
        {"V_MAX3_F32", [](f32 a, f32 b, f32 c, f32) { return std::fmax(std::fmax(a, b), c); }},
        // With a NaN the minimum of the three, else the largest of the two that are not the
        // maximum.
        {"V_MED3_F32",
         [](f32 a, f32 b, f32 c, f32) {
             if (std::isnan(a) || std::isnan(b) || std::isnan(c)) {
                 return Min(Min(a, b), c);
             }
             // Relies on the NaN test above, as Max would skip a NaN. For 1, 3 and 2 the highest
             // is b, and Max(1, 2) gives 2. Ties work too: for 3, 3 and 1 it matches a, and Max(3,
             // 1) gives 3.
             const f32 high = Max(Max(a, b), c);
             if (high == a) {
                 return Max(b, c);
             }
             if (high == b) {
                 return Max(a, c);
             }
             return Max(a, b);
         }},
        {"V_MOV_B32", [](f32 a, f32, f32, f32) { return a; }},
        {"V_FRACT_F32", [](f32 a, f32, f32, f32) { return a - std::floor(a); }},
        {"V_TRUNC_F32", [](f32 a, f32, f32, f32) { return std::trunc(a); }},
        {"V_CEIL_F32", [](f32 a, f32, f32, f32) { return std::ceil(a); }},
        {"V_RNDNE_F32", [](f32 a, f32, f32, f32) { return std::nearbyint(a); }},
        {"V_FLOOR_F32", [](f32 a, f32, f32, f32) { return std::floor(a); }},
        {"V_EXP_F32", [](f32 a, f32, f32, f32) { return std::exp2(a); }},
        {"V_LOG_F32", [](f32 a, f32, f32, f32) { return std::log2(a); }},
        {"V_LOG_CLAMP_F32", [](f32 a, f32, f32, f32) { return std::log2(a); }},
        {"V_RCP_F32", [](f32 a, f32, f32, f32) { return 1.0f / a; }},
        {"V_RCP_CLAMP_F32", [](f32 a, f32, f32, f32) { return 1.0f / a; }},
        {"V_RCP_IFLAG_F32", [](f32 a, f32, f32, f32) { return 1.0f / a; }},
        {"V_RCP_LEGACY_F32",
         [](f32 a, f32, f32, f32) {
             const f32 r = 1.0f / a;
             // An infinite reciprocal becomes a zero of the same sign, so +0 gives +0 and -0 gives
             // -0.
             return std::isinf(r) ? std::copysign(0.0f, r) : r;
         }},
        {"V_RSQ_F32", [](f32 a, f32, f32, f32) { return 1.0f / std::sqrt(a); }},
        {"V_RSQ_CLAMP_F32", [](f32 a, f32, f32, f32) { return 1.0f / std::sqrt(a); }},
        {"V_RSQ_LEGACY_F32", [](f32 a, f32, f32, f32) { return 1.0f / std::sqrt(a); }},
        {"V_SQRT_F32", [](f32 a, f32, f32, f32) { return std::sqrt(a); }},
        {"V_SIN_F32", [](f32 a, f32, f32, f32) { return std::sin(a); }},
        {"V_COS_F32", [](f32 a, f32, f32, f32) { return std::cos(a); }},
        {"V_FREXP_MANT_F32",
         [](f32 a, f32, f32, f32) {
             int e = 0;
             // Returns the fraction and drops the exponent, which V_FREXP_EXP_I32_F32 returns
             // instead: 8.0 splits into 0.5 and 4.
             return std::frexp(a, &e);
         }},
        // Cube coordinates: the major axis is z on ties with x or y, then y over x.
        {"V_CUBEID_F32",
         [](f32 x, f32 y, f32 z, f32) {
             // The four cube operations repeat these axis tests, and they must stay identical, or
             // the face, coordinates and major axis of one vector would not match. Example: (1,
             // -2, 0.5) has major axis y with a negative sign, so the face is 3, SC is 1, TC is
             // -0.5 and MA is -4.
             if (std::fabs(z) >= std::fabs(x) && std::fabs(z) >= std::fabs(y)) {
                 return z < 0.0f ? 5.0f : 4.0f;
             }
             if (std::fabs(y) >= std::fabs(x)) {
                 return y < 0.0f ? 3.0f : 2.0f;
             }
             return x < 0.0f ? 1.0f : 0.0f;
         }},
        {"V_CUBESC_F32",
         [](f32 x, f32 y, f32 z, f32) {
             if (std::fabs(z) >= std::fabs(x) && std::fabs(z) >= std::fabs(y)) {
                 return z < 0.0f ? -x : x;
             }
             if (std::fabs(y) >= std::fabs(x)) {
                 return x;
             }
             return x < 0.0f ? z : -z;
         }},
        {"V_CUBETC_F32",
         [](f32 x, f32 y, f32 z, f32) {
             if (std::fabs(z) >= std::fabs(x) && std::fabs(z) >= std::fabs(y)) {
                 return -y;
             }
             if (std::fabs(y) >= std::fabs(x)) {
                 return y < 0.0f ? -z : z;
             }
             return -y;
         }},
        {"V_CUBEMA_F32",
         [](f32 x, f32 y, f32 z, f32) {
             if (std::fabs(z) >= std::fabs(x) && std::fabs(z) >= std::fabs(y)) {
                 // Twice the major coordinate with its sign kept, so it is negative on faces 1, 3
                 // and 5.
                 return 2.0f * z;
             }
             if (std::fabs(y) >= std::fabs(x)) {
                 return 2.0f * y;
             }
             return 2.0f * x;
         }},
    };
    return ops;
}

/// Operations whose result is an integer or a packed word: (s0, s1, s2) as bits to the bits of
/// the result; no output modifiers.
const std::map<std::string, Plain, std::less<>>& BitResultFloatOps() {
    static const std::map<std::string, Plain, std::less<>> ops{
        {"V_LDEXP_F32", [](u32 a, u32 b, u32) { return Bits(std::ldexp(Float(a), S(b))); }},
        {"V_FREXP_EXP_I32_F32",
         [](u32 a, u32, u32) {
             int e = 0;
             std::frexp(Float(a), &e);
             // The signed exponent is stored in two's complement: 0.25 is 0.5 * 2^-1, which gives
             // 0xFFFFFFFF.
             return static_cast<u32>(e);
         }},
        {"V_CVT_F32_I32", [](u32 a, u32, u32) { return Bits(static_cast<f32>(S(a))); }},
        {"V_CVT_F32_U32", [](u32 a, u32, u32) { return Bits(static_cast<f32>(a)); }},
        {"V_CVT_I32_F32", [](u32 a, u32, u32) { return FloatToInt(Float(a), true); }},
        {"V_CVT_U32_F32", [](u32 a, u32, u32) { return FloatToInt(Float(a), false); }},
        {"V_CVT_RPI_I32_F32",
         [](u32 a, u32, u32) { return RoundedToInt(Float(a), std::floor(Float(a) + 0.5f)); }},
        {"V_CVT_FLR_I32_F32", [](u32 a, u32, u32) { return RoundedToInt(Float(a), std::floor(Float(a))); }},
        {"V_CVT_F32_UBYTE0", [](u32 a, u32, u32) { return Bits(static_cast<f32>(a & 0xFF)); }},
        {"V_CVT_F32_UBYTE1", [](u32 a, u32, u32) { return Bits(static_cast<f32>((a >> 8) & 0xFF)); }},
        {"V_CVT_F32_UBYTE2", [](u32 a, u32, u32) { return Bits(static_cast<f32>((a >> 16) & 0xFF)); }},
        {"V_CVT_F32_UBYTE3", [](u32 a, u32, u32) { return Bits(static_cast<f32>(a >> 24)); }},
        {"V_CVT_OFF_F32_I4",
         [](u32 a, u32, u32) { return Bits(static_cast<f32>(S(SignExtend(a & 15, 4))) / 16.0f); }},
        {"V_CVT_F16_F32", [](u32 a, u32, u32) { return HalfBits(Float(a)); }},
        {"V_CVT_F32_F16", [](u32 a, u32, u32) { return Bits(HalfToF32(a & 0xFFFF)); }},
        {"V_CVT_PKRTZ_F16_F32",
         [](u32 a, u32 b, u32) {
             // The first source fills the low half and the second the high half. The converted
             // halves have no bits above 15, so they can be joined without a mask.
             return HalfBitsTowardZero(Float(a)) | (HalfBitsTowardZero(Float(b)) << 16);
         }},
        // A NaN source gives 0.
        {"V_CVT_PKNORM_I16_F32",
         [](u32 a, u32 b, u32) {
             const auto norm = [](f32 v) {
                 v = std::isnan(v) ? 0.0f : v;
                 // The mask to 16 bits is needed because a negative value has ones in its upper
                 // half that would overwrite the other component. Sources -1.0 and 1.0 give 0x8001
                 // and 0x7FFF, packed as 0x7FFF8001.
                 return static_cast<u32>(static_cast<s32>(
                            std::nearbyint(std::clamp(v, -1.0f, 1.0f) * 32767.0f))) &
                        0xFFFFu;
             };
             return norm(Float(a)) | (norm(Float(b)) << 16);
         }},
        {"V_CVT_PKNORM_U16_F32",
         [](u32 a, u32 b, u32) {
             const auto norm = [](f32 v) {
                 v = std::isnan(v) ? 0.0f : v;
                 // No mask is needed here, since the clamp limits the result to 0 to 65535. A half
                 // rounds to even under the default rounding mode: 0.5 gives 32767.5 and then
                 // 32768.
                 return static_cast<u32>(std::nearbyint(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
             };
             return norm(Float(a)) | (norm(Float(b)) << 16);
         }},
        // The two integer packs keep the low 16 bits of each source.
        {"V_CVT_PK_U16_U32", [](u32 a, u32 b, u32) { return (a & 0xFFFF) | (b << 16); }},
        {"V_CVT_PK_I16_I32", [](u32 a, u32 b, u32) { return (a & 0xFFFF) | (b << 16); }},
        {"V_CVT_PK_U8_F32",
         [](u32 a, u32 b, u32 c) {
             const f32 v = Float(a);
             // NaN is tested first because std::clamp would pass it through, and casting a NaN to
             // an integer is undefined.
             const u32 byte =
                 std::isnan(v) ? 0u : static_cast<u32>(std::clamp(std::nearbyint(v), 0.0f, 255.0f));
             // The second source selects one of four bytes and the third supplies the others. With
             // value 300, b = 2 and c = 0x11223344 the byte is 255 and the result is 0x11FF3344.
             const u32 shift = (b & 3) * 8;
             return (c & ~(0xFFu << shift)) | (byte << shift);
         }},
    };
    return ops;
}

/// The result of comparison row `row` ("LT", "NGE", ...) on floats; nullopt for no row.
std::optional<bool> FloatCompare(std::string_view row, f64 a, f64 b) {
    // Floats are widened to f64 by the callers, which is exact, so one table serves both
    // precisions. The negated rows are not the opposite comparisons: with a NaN operand, LT is
    // false but NGE is true, and LG is false but NEQ is true.
    const bool unordered = std::isnan(a) || std::isnan(b);
    static const std::map<std::string, std::function<bool(f64, f64, bool)>, std::less<>> rows{
        {"F", [](f64, f64, bool) { return false; }},
        {"LT", [](f64 x, f64 y, bool) { return x < y; }},
        {"EQ", [](f64 x, f64 y, bool) { return x == y; }},
        {"LE", [](f64 x, f64 y, bool) { return x <= y; }},
        {"GT", [](f64 x, f64 y, bool) { return x > y; }},
        {"LG", [](f64 x, f64 y, bool) { return x < y || x > y; }},
        {"GE", [](f64 x, f64 y, bool) { return x >= y; }},
        {"O", [](f64, f64, bool u) { return !u; }},
        {"U", [](f64, f64, bool u) { return u; }},
        {"NGE", [](f64 x, f64 y, bool) { return !(x >= y); }},
        {"NLG", [](f64 x, f64 y, bool) { return !(x < y || x > y); }},
        {"NGT", [](f64 x, f64 y, bool) { return !(x > y); }},
        {"NLE", [](f64 x, f64 y, bool) { return !(x <= y); }},
        {"NEQ", [](f64 x, f64 y, bool) { return !(x == y); }},
        {"NLT", [](f64 x, f64 y, bool) { return !(x < y); }},
        {"TRU", [](f64, f64, bool) { return true; }},
    };
    const auto it = rows.find(row);
    if (it == rows.end()) {
        return std::nullopt;
    }
    return it->second(a, b, unordered);
}

// T decides the order, so callers cast to s32 or s64 for signed types. NE and LG are two names for
// the same row, and an unknown row gives nullopt rather than false.
template <typename T>
std::optional<bool> IntegerCompare(std::string_view row, T a, T b) {
    if (row == "F") {
        return false;
    }
    if (row == "LT") {
        return a < b;
    }
    if (row == "EQ") {
        return a == b;
    }
    if (row == "LE") {
        return a <= b;
    }
    if (row == "GT") {
        return a > b;
    }
    if (row == "NE" || row == "LG") {
        return a != b;
    }
    if (row == "GE") {
        return a >= b;
    }
    if (row == "TRU") {
        return true;
    }
    return std::nullopt;
}

/// V_CMP[X]_<row>_<type> split into (writes EXEC, row, type); nullopt for other names.
std::optional<std::tuple<bool, std::string, std::string>> SplitCompare(std::string_view name) {
    std::string_view rest;
    bool writes_exec = false;
    if (name.starts_with("V_CMPX_")) {
        rest = name.substr(7);
        writes_exec = true;
    } else if (name.starts_with("V_CMP_")) {
        rest = name.substr(6);
    } else {
        return std::nullopt;
    }
    // Splits at the last underscore, as the type is the final part: V_CMP_NGE_F32 leaves NGE_F32,
    // which becomes row NGE and type F32. Neither part is checked here; the caller finds unknown
    // ones.
    const auto underscore = rest.rfind('_');
    if (underscore == std::string_view::npos) {
        return std::nullopt;
    }
    return std::tuple{writes_exec, std::string{rest.substr(0, underscore)},
                      std::string{rest.substr(underscore + 1)}};
}

} // namespace

// Applies one instruction to the state. False means that the name is not modelled, and then the
// state has not been changed. An operand or mask destination the model cannot handle throws
// std::invalid_argument instead.
bool ExecuteModel(WaveState& state, const AsmInstruction& inst) {
    // A full copy, so sources keep their old values when the destination overlaps them. Without
    // it, a 64-bit result could overwrite a register that is still to be read, or a new mask could
    // alter the active lanes.
    const WaveState before = state;
    const auto active = [&](u32 lane) { return ((before.exec >> lane) & 1) != 0; };
    const auto src32 = [&](std::size_t i, u32 lane) {
        // A missing operand reads as 0, which lets one- and two-operand instructions share the
        // three-argument lambdas.
        return i < inst.srcs.size() ? Read32(before, inst.srcs[i], lane) : 0u;
    };
    const std::string_view name = inst.name;

    if (const auto it = PlainOps().find(name); it != PlainOps().end()) {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            if (active(lane)) {
                state.vgpr.at(inst.vdst.reg)[lane] =
                    it->second(src32(0, lane), src32(1, lane), src32(2, lane));
            }
        }
        return true;
    }
    if (name == "V_LSHL_B64" || name == "V_LSHR_B64" || name == "V_ASHR_I64") {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            const u64 value = Read64(before, inst.srcs[0], lane);
            // Limits the count to 0 to 63, the range in which a 64-bit shift is defined; a count
            // of 64 shifts by 0.
            const u32 amount = src32(1, lane) & 63;
            u64 result = 0;
            if (name == "V_LSHL_B64") {
                result = value << amount;
            } else if (name == "V_LSHR_B64") {
                result = value >> amount;
            } else {
                result = static_cast<u64>(static_cast<s64>(value) >> amount);
            }
            if (active(lane)) {
                state.vgpr.at(inst.vdst.reg)[lane] = static_cast<u32>(result);
                state.vgpr.at(inst.vdst.reg + 1)[lane] = static_cast<u32>(result >> 32);
            }
        }
        return true;
    }
    if (name == "V_MAD_U64_U32") {
        u64 carries = 0;
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            // The sum needs 65 bits. The largest product is 0xFFFFFFFE00000001, and adding
            // 0xFFFFFFFFFFFFFFFF gives the low 64 bits 0xFFFFFFFE00000000 plus a carry in bit 64.
            // The product itself fits in 64 bits.
            const unsigned __int128 sum =
                static_cast<unsigned __int128>(u64{src32(0, lane)} * src32(1, lane)) +
                Read64(before, inst.srcs[2], lane);
            if (active(lane)) {
                state.vgpr.at(inst.vdst.reg)[lane] = static_cast<u32>(sum);
                state.vgpr.at(inst.vdst.reg + 1)[lane] = static_cast<u32>(sum >> 32);
                carries |= static_cast<u64>((sum >> 64) != 0) << lane;
            }
        }
        // Stored once after the loop, with zero bits for inactive lanes. The instruction must have
        // an sdst, which is dereferenced without a test.
        WriteMask(state, *inst.sdst, carries);
        return true;
    }
    const bool carry_in = name == "V_ADDC_U32" || name == "V_SUBB_U32" || name == "V_SUBBREV_U32";
    if (carry_in || name == "V_ADD_I32" || name == "V_SUB_I32" || name == "V_SUBREV_I32") {
        const bool vop2 = inst.form == AsmInstruction::Form::Vop2;
        // The Vop2 form takes its carries from VCC, other forms from the third source. That is a
        // single 64-bit mask for the wave, so it is fetched once, with lane 0 as a placeholder.
        // Without a carry in, the third source is not touched, as it may be absent.
        const u64 in_mask = !carry_in ? 0 : vop2 ? before.vcc : Read64(before, inst.srcs[2], 0);
        u64 carries = 0;
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            const auto [result, carry] =
                CarryOp(name, src32(0, lane), src32(1, lane), (in_mask >> lane) & 1);
            if (active(lane)) {
                state.vgpr.at(inst.vdst.reg)[lane] = result;
                carries |= static_cast<u64>(carry) << lane;
            }
        }
        // The carry out goes where the form dictates, VCC or sdst, and replaces the entire mask.
        // If lanes 0 and 1 both carry but only lane 0 is active, the mask is 1.
        if (vop2) {
            state.vcc = carries;
        } else {
            WriteMask(state, *inst.sdst, carries);
        }
        return true;
    }
    return ExecuteFloatModel(state, before, inst);
}

// Continues ExecuteModel for the remaining names. before must be a separate copy of the state, not
// a reference to it, because sources, EXEC and the old destination are read from it while state is
// written.
bool ExecuteFloatModel(WaveState& state, const WaveState& before, const AsmInstruction& inst) {
    const auto active = [&](u32 lane) { return ((before.exec >> lane) & 1) != 0; };
    const auto src32 = [&](std::size_t i, u32 lane) {
        return i < inst.srcs.size() ? Read32(before, inst.srcs[i], lane) : 0u;
    };
    // Unlike src32 this has no default for a missing operand, so the index must be below the
    // number of sources.
    const auto src64 = [&](std::size_t i, u32 lane) { return Read64(before, inst.srcs[i], lane); };
    const std::string_view name = inst.name;
    // Calculations below run for inactive lanes too; the EXEC test in write and write64 is what
    // keeps those lanes' registers unchanged.
    const auto write = [&](u32 lane, u32 value) {
        if (active(lane)) {
            state.vgpr.at(inst.vdst.reg)[lane] = value;
        }
    };
    const auto write64 = [&](u32 lane, u64 value) {
        if (active(lane)) {
            state.vgpr.at(inst.vdst.reg)[lane] = static_cast<u32>(value);
            state.vgpr.at(inst.vdst.reg + 1)[lane] = static_cast<u32>(value >> 32);
        }
    };

    if (const auto it = FloatOps().find(name); it != FloatOps().end()) {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            // Read for all operations in the table, though just the accumulating ones use it.
            const f32 old = Float(before.vgpr.at(inst.vdst.reg)[lane]);
            const f32 result =
                it->second(Float(src32(0, lane)), Float(src32(1, lane)), Float(src32(2, lane)), old);
            write(lane, Bits(OutputModifiers(result, inst)));
        }
        return true;
    }
    if (const auto it = BitResultFloatOps().find(name); it != BitResultFloatOps().end()) {
        // The conversions to a float and LDEXP give a float: the output modifiers apply.
        const bool float_result =
            name == "V_LDEXP_F32" || name.starts_with("V_CVT_F32_") || name == "V_CVT_OFF_F32_I4";
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            const u32 result = it->second(src32(0, lane), src32(1, lane), src32(2, lane));
            // The other results are integers or packed words and must skip the modifiers: the
            // integer 5 seen as a float is a tiny denormal, which a clamp or multiplier would
            // treat as such.
            write(lane, float_result ? Bits(OutputModifiers(Float(result), inst)) : result);
        }
        return true;
    }
    if (name == "V_ADD_F64" || name == "V_MUL_F64" || name == "V_MAX_F64" || name == "V_FMA_F64") {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            const f64 a = F64(src64(0, lane));
            const f64 b = F64(src64(1, lane));
            f64 r = 0;
            if (name == "V_ADD_F64") {
                r = a + b;
            } else if (name == "V_MUL_F64") {
                r = a * b;
            } else if (name == "V_MAX_F64") {
                r = std::fmax(a, b);
            } else {
                r = std::fma(a, b, F64(src64(2, lane)));
            }
            write64(lane, Bits64(OutputModifiers(r, inst)));
        }
        return true;
    }
    if (name == "V_FLOOR_F64" || name == "V_TRUNC_F64" || name == "V_CEIL_F64" ||
        name == "V_RNDNE_F64" || name == "V_FRACT_F64" || name == "V_RCP_F64" ||
        name == "V_FREXP_MANT_F64" || name == "V_CVT_F64_F32" || name == "V_CVT_F64_I32" ||
        name == "V_CVT_F64_U32") {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            f64 r = 0;
            int e = 0;
            if (name == "V_CVT_F64_F32") {
                // The three conversions read a 32-bit source, so they must not use src64, which
                // would take in the next register as a high word.
                r = Float(src32(0, lane));
            } else if (name == "V_CVT_F64_I32") {
                // The signed view matters: 0xFFFFFFFF becomes -1.0 here and 4294967295.0 in the
                // unsigned conversion. Both fit a double exactly.
                r = S(src32(0, lane));
            } else if (name == "V_CVT_F64_U32") {
                r = src32(0, lane);
            } else {
                const f64 a = F64(src64(0, lane));
                r = name == "V_FLOOR_F64"   ? std::floor(a)
                    : name == "V_TRUNC_F64" ? std::trunc(a)
                    : name == "V_CEIL_F64"  ? std::ceil(a)
                    : name == "V_RNDNE_F64" ? std::nearbyint(a)
                    : name == "V_FRACT_F64" ? a - std::floor(a)
                    : name == "V_RCP_F64"   ? 1.0 / a
                                            : std::frexp(a, &e);
            }
            write64(lane, Bits64(OutputModifiers(r, inst)));
        }
        return true;
    }
    if (name == "V_FREXP_EXP_I32_F64" || name == "V_CVT_I32_F64" || name == "V_CVT_F32_F64") {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            // A 64-bit source with a 32-bit result: these use write and fill one destination
            // register, unlike the groups above. Of the three, just the conversion to f32 gets the
            // output modifiers.
            const f64 a = F64(src64(0, lane));
            int e = 0;
            if (name == "V_FREXP_EXP_I32_F64") {
                std::frexp(a, &e);
                write(lane, static_cast<u32>(e));
            } else if (name == "V_CVT_I32_F64") {
                write(lane, FloatToInt(a, true));
            } else {
                write(lane, Bits(OutputModifiers(static_cast<f32>(a), inst)));
            }
        }
        return true;
    }
    if (name == "V_CNDMASK_B32") {
        // The selecting mask is one scalar value for the whole wave, so it is read once. It has to
        // be present as the third source, even where the encoding implies VCC.
        const u64 mask = src64(2, 0);
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            // A set bit picks the second source, a clear bit the first.
            const u32 picked = ((mask >> lane) & 1) != 0 ? src32(1, lane) : src32(0, lane);
            write(lane, Bits(OutputModifiers(Float(picked), inst)));
        }
        return true;
    }
    if (name == "V_MBCNT_LO_U32_B32" || name == "V_MBCNT_HI_U32_B32") {
        const bool high = name == "V_MBCNT_HI_U32_B32";
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            // Ones for all lanes below this one. For lane 40 that is 2^40 - 1, so the LO form
            // looks at all 32 low bits and the HI form at the lowest 8 of the high word. Feeding
            // the LO result into the HI form's second source gives the count over the full 64-bit
            // mask.
            const u64 below = (u64{1} << lane) - 1;
            const u32 lanes = static_cast<u32>(high ? below >> 32 : below);
            write(lane, static_cast<u32>(std::popcount(src32(0, lane) & lanes)) + src32(1, lane));
        }
        return true;
    }
    // Must come before the general comparison branch: SplitCompare would read V_CMP_CLASS_F32 as
    // row CLASS, which no table has, and the call would return false.
    if (name.ends_with("_CLASS_F32") || name.ends_with("_CLASS_F64")) {
        const bool is_double = name.ends_with("F64");
        u64 mask = 0;
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            const u32 bit = is_double ? ClassBit64(src64(0, lane)) : ClassBit(src32(0, lane));
            // The second source is the set of accepted classes and stays a 32-bit integer even for
            // doubles. A value of 0x204, for instance, accepts bits 2 and 9, the two infinities.
            if (active(lane) && (bit & src32(1, lane)) != 0) {
                mask |= u64{1} << lane;
            }
        }
        if (name.starts_with("V_CMPX_")) {
            state.exec = mask;
        }
        WriteMask(state, inst.vdst, mask);
        return true;
    }
    if (const auto compare = SplitCompare(name)) {
        const auto& [writes_exec, row, type] = *compare;
        u64 mask = 0;
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            // Stays empty when the type is not listed here or the row is not in the table.
            // Inactive lanes are evaluated too, so an unknown comparison is detected even with
            // EXEC at 0.
            std::optional<bool> holds;
            if (type == "F32") {
                holds = FloatCompare(row, Float(src32(0, lane)), Float(src32(1, lane)));
            } else if (type == "F64") {
                holds = FloatCompare(row, F64(src64(0, lane)), F64(src64(1, lane)));
            } else if (type == "I32") {
                holds = IntegerCompare(row, S(src32(0, lane)), S(src32(1, lane)));
            } else if (type == "U32") {
                holds = IntegerCompare(row, src32(0, lane), src32(1, lane));
            } else if (type == "U16") {
                // Compares the low halves and ignores the upper 16 bits, so 0x00010005 equals 5.
                holds = IntegerCompare(row, src32(0, lane) & 0xFFFF, src32(1, lane) & 0xFFFF);
            } else if (type == "I64") {
                holds = IntegerCompare(row, static_cast<s64>(src64(0, lane)),
                                       static_cast<s64>(src64(1, lane)));
            } else if (type == "U64") {
                holds = IntegerCompare(row, src64(0, lane), src64(1, lane));
            }
            if (!holds) {
                // Reached before anything is written, since the mask is stored after the loop;
                // this keeps the promise that false leaves the state alone.
                return false;
            }
            if (active(lane) && *holds) {
                mask |= u64{1} << lane;
            }
        }
        // The CMPX forms update EXEC as well as their mask destination. The mask has bits for
        // active lanes alone, so a lane that was off cannot be switched on.
        if (writes_exec) {
            state.exec = before.exec & mask;
        }
        // Comparisons have a mask as their result, so vdst names a scalar pair, VCC or EXEC here;
        // a vector register throws in WriteMask.
        WriteMask(state, inst.vdst, mask);
        return true;
    }
    return false;
}

} // namespace Shader::Gcn::TranslatorTest
