// The scalar ALU translators: every instruction of the llvm-mc scalar corpus is decoded, translated
// and run on 64 lanes with random EXEC masks and per-lane SCC, and compared with a model of the
// instruction written from the GCN instruction set's definitions. The model runs per invocation,
// as the translation does: SCC is one bit per lane, the 64-bit bitwise operations set each lane's
// SCC to that lane's bit of the result, SCC is written in active lanes only, and a scalar register
// takes the value of the first active lane.

#include <algorithm>
#include <bit>
#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

// Checks translated scalar instructions against a model that works lane by lane. ModelLane
// computes one lane's result from an unchanged state, and Model gathers all 64 results before it
// writes the destination, EXEC and SCC. RunScalarBlock loads the same kind of state into the
// evaluator, runs the translated block and reads the state back. The corpus test compares the two
// results from random states, while the other tests compare the translation with fixed numbers.
// SCC is kept beside the wave state, one flag per lane.
struct ScalarState {
    WaveState wave;
    std::array<bool, WAVE_LANES> scc{};
};

/// The result of one instruction in one lane: the destination value (when written) and SCC.
struct LaneOutcome {
    u32 dst_bits = 0; ///< 0 none, 32 or 64
    u64 value = 0;
    // Empty when the instruction leaves SCC alone, which differs from writing false.
    std::optional<bool> scc;
    std::optional<u64> exec; ///< a save-exec's new mask
};

// Resolves a source to its 32 bits. Registers are matched by kind, and the inline constants
// afterwards by the numeric range of the kind, whose operand code carries the same numbering.
u32 Read32(const WaveState& s, const Operand& op) {
    static constexpr std::array<u32, 9> FLOATS{0x3F000000, 0xBF000000, 0x3F800000,
                                               0xBF800000, 0x40000000, 0xC0000000,
                                               0x40800000, 0xC0800000, 0x3E22F983};
    const u32 kind = static_cast<u32>(op.kind);
    switch (op.kind) {
    case OperandKind::ScalarGpr:
        return s.sgpr.at(op.code);
    case OperandKind::VccLo:
        return static_cast<u32>(s.vcc);
    case OperandKind::VccHi:
        return static_cast<u32>(s.vcc >> 32);
    case OperandKind::M0:
        return s.m0;
    case OperandKind::ExecLo:
        return static_cast<u32>(s.exec);
    case OperandKind::ExecHi:
        return static_cast<u32>(s.exec >> 32);
    case OperandKind::Literal:
        return op.code;
    default:
        break;
    }
    // Codes 128 to 192 are the integers 0 to 64, so code 129 reads as 1.
    if (kind >= 128 && kind <= 192) {
        return op.code - 128;
    }
    // Codes 193 to 208 are -1 to -16. The unsigned subtraction wraps to the two's complement
    // pattern: 192 - 193 gives 0xFFFFFFFF.
    if (kind >= 193 && kind <= 208) {
        return 192 - op.code;
    }
    // The kind indexes the table of float bit patterns: kind 242 selects entry 2, 0x3F800000.
    if (kind >= 240 && kind <= 248) {
        return FLOATS[kind - 240];
    }
    // An operand outside these ranges raises an exception, so the model never compares against an
    // invented value.
    throw std::invalid_argument(fmt::format("operand kind {}", kind));
}

// Reads a 64-bit source. A scalar register names the low half of a pair, with the high half in the
// next register; VccLo and ExecLo stand for the whole mask.
u64 Read64(const WaveState& s, const Operand& op) {
    switch (op.kind) {
    case OperandKind::ScalarGpr:
        return s.sgpr.at(op.code) | (u64{s.sgpr.at(op.code + 1)} << 32);
    case OperandKind::VccLo:
        return s.vcc;
    case OperandKind::ExecLo:
        return s.exec;
    case OperandKind::Literal:
        return op.code;
    default:
        break;
    }
    const u32 kind = static_cast<u32>(op.kind);
    // Negative inline integers must fill all 64 bits: code 193 gives 64 ones here, where going
    // through Read32 would leave the upper half zero.
    if (kind >= 193 && kind <= 208) {
        return static_cast<u64>(192 - static_cast<s64>(op.code));
    }
    // What remains is a 32-bit value and is zero-extended, so an inline float occupies only the
    // low half.
    return Read32(s, op);
}

bool SignBit(u32 v) {
    return (v >> 31) != 0;
}

// Sign-extends the 16-bit immediate held in the low bits of the control word: 0x8000 becomes
// 0xFFFF8000 and 0x7FFF stays as it is.
u32 Sext16(u64 control) {
    return static_cast<u32>(static_cast<s32>(static_cast<s16>(control & 0xFFFF)));
}

/// One lane's outcome; nullopt when the model has no defined result (a bit field past bit 31).
std::optional<LaneOutcome> ModelLane(const ScalarState& st, const DecodedInstruction& inst,
                                     u32 lane) {
    const WaveState& s = st.wave;
    const bool scc_in = st.scc[lane];
    // Sources are read on demand, so an operand the instruction does not have is never looked at
    // and cannot raise an exception.
    const auto a = [&] { return Read32(s, inst.src[0]); };
    const auto b = [&] { return Read32(s, inst.src[1]); };
    const auto a64 = [&] { return Read64(s, inst.src[0]); };
    const auto b64 = [&] { return Read64(s, inst.src[1]); };
    // The destination's old value, for the instructions that also use it as an input: the SOPK
    // forms and the bit set and clear operations.
    const auto d = [&] { return Read32(s, inst.dst[0]); };
    LaneOutcome o;
    // Records a 32-bit result. Without a second argument SCC stays empty, so the instruction
    // leaves the flag as it was.
    const auto r32 = [&](u32 v, std::optional<bool> scc = std::nullopt) {
        o.dst_bits = 32;
        o.value = v;
        o.scc = scc;
        return o;
    };
    const auto r32nz = [&](u32 v) { return r32(v, v != 0); };
    const auto r64 = [&](u64 v, std::optional<bool> scc = std::nullopt) {
        o.dst_bits = 64;
        o.value = v;
        o.scc = scc;
        return o;
    };
    // Gives each lane its own SCC from its own bit: a result of 0b10 sets SCC in lane 1 and clears
    // it in lane 0, although the value as a whole is nonzero.
    const auto mask = [&](u64 v) { return r64(v, ((v >> lane) & 1) != 0); };
    const auto cmp = [&](u32 x, u32 y, u32 cond, bool is_signed) {
        const s32 sx = static_cast<s32>(x);
        const s32 sy = static_cast<s32>(y);
        const bool lt = is_signed ? sx < sy : x < y;
        const bool eq = x == y;
        // Indexed by the opcode's distance from the EQ opcode of its group, in the order equal,
        // not equal, greater, greater or equal, less, less or equal. Compares leave dst_bits at 0,
        // so Model writes no register.
        const std::array<bool, 6> r{eq, !eq, !lt && !eq, !lt, lt, lt || eq};
        o.scc = r[cond];
        return o;
    };
    // The second source packs the field: its low five bits are the offset and bits 16 to 22 the
    // width. For 0xABCDEF12 with offset 4 and width 8 the field is 0xF1.
    const auto bfe = [&](bool is_signed) -> std::optional<LaneOutcome> {
        const u32 offset = b() & 31;
        const u32 width = (b() >> 16) & 0x7F;
        // A field that runs past bit 31, such as offset 28 with width 8, has no modelled result.
        if (offset + width > 32) {
            return std::nullopt;
        }
        // An empty field gives zero and a clear SCC. It has to return here because the sign test
        // below shifts by width - 1.
        if (width == 0) {
            return r32nz(0);
        }
        // A width of 32 needs its own mask, since shifting a 32-bit one by 32 is undefined.
        u32 field = (a() >> offset) & (width == 32 ? ~0u : (1u << width) - 1);
        // Copies the field's top bit upward: 0xF1 of width 8 has bit 7 set and becomes 0xFFFFFFF1.
        // At width 32 there is nothing left to fill.
        if (is_signed && width < 32 && ((field >> (width - 1)) & 1)) {
            field |= ~((1u << width) - 1);
        }
        return r32nz(field);
    };
    const u32 op = static_cast<u32>(inst.opcode);
    const auto in = [&](Opcode first, Opcode last) {
        return op >= static_cast<u32>(first) && op <= static_cast<u32>(last);
    };
    // The compares are caught before the switch because their condition comes from the opcode
    // number. This needs each group of six to stay consecutive in Opcode, from EQ to LE.
    if (in(Opcode::S_CMPK_EQ_I32, Opcode::S_CMPK_LE_I32)) {
        return cmp(d(), Sext16(inst.control), op - static_cast<u32>(Opcode::S_CMPK_EQ_I32), true);
    }
    if (in(Opcode::S_CMPK_EQ_U32, Opcode::S_CMPK_LE_U32)) {
        // The unsigned forms zero-extend the immediate, so 0xFFFF means 65535 here and -1 in the
        // signed forms above.
        return cmp(d(), static_cast<u32>(inst.control & 0xFFFF),
                   op - static_cast<u32>(Opcode::S_CMPK_EQ_U32), false);
    }
    if (in(Opcode::S_CMP_EQ_I32, Opcode::S_CMP_LE_I32)) {
        return cmp(a(), b(), op - static_cast<u32>(Opcode::S_CMP_EQ_I32), true);
    }
    if (in(Opcode::S_CMP_EQ_U32, Opcode::S_CMP_LE_U32)) {
        return cmp(a(), b(), op - static_cast<u32>(Opcode::S_CMP_EQ_U32), false);
    }
    switch (inst.opcode) {
    case Opcode::S_ADD_U32:
        // The sum is repeated in 64 bits to see the carry: 0xFFFFFFFF + 1 leaves 0 in the register
        // and a one in bit 32.
        return r32(a() + b(), (u64{a()} + b()) >> 32 != 0);
    case Opcode::S_SUB_U32:
        return r32(a() - b(), b() > a());
    case Opcode::S_ADD_I32: {
        const u32 r = a() + b();
        // Signed overflow needs operands of equal sign and a result of the other sign: 0x7FFFFFFF
        // + 1 gives 0x80000000 and sets SCC.
        return r32(r, SignBit(a()) == SignBit(b()) && SignBit(r) != SignBit(a()));
    }
    case Opcode::S_SUB_I32: {
        const u32 r = a() - b();
        // A subtraction can overflow only when the signs differ, as in 0x80000000 - 1.
        return r32(r, SignBit(a()) != SignBit(b()) && SignBit(r) != SignBit(a()));
    }
    case Opcode::S_ADDC_U32:
        return r32(a() + b() + scc_in, (u64{a()} + b() + scc_in) >> 32 != 0);
    case Opcode::S_SUBB_U32:
        // The borrow test adds in 64 bits, so a second source of 0xFFFFFFFF plus the incoming
        // borrow does not wrap to 0. With 7 - 7 and a borrow the result is 0xFFFFFFFF and SCC is
        // set.
        return r32(a() - b() - scc_in, u64{b()} + scc_in > a());
    case Opcode::S_MIN_I32:
    case Opcode::S_MAX_I32: {
        const s32 x = static_cast<s32>(a());
        const s32 y = static_cast<s32>(b());
        const s32 r = inst.opcode == Opcode::S_MIN_I32 ? std::min(x, y) : std::max(x, y);
        // SCC tells whether the first source was chosen, and equal sources count as the first.
        return r32(static_cast<u32>(r), r == x);
    }
    case Opcode::S_MIN_U32:
    case Opcode::S_MAX_U32: {
        const u32 r = inst.opcode == Opcode::S_MIN_U32 ? std::min(a(), b()) : std::max(a(), b());
        return r32(r, r == a());
    }
    case Opcode::S_CSELECT_B32:
        // Lanes may disagree here, because each chooses by its own SCC; Model then keeps the first
        // active lane's value for a register destination.
        return r32(scc_in ? a() : b());
    case Opcode::S_CSELECT_B64:
        return r64(scc_in ? a64() : b64());
    case Opcode::S_AND_B32:
        return r32nz(a() & b());
    case Opcode::S_ANDN2_B32:
        return r32nz(a() & ~b());
    case Opcode::S_NAND_B32:
        return r32nz(~(a() & b()));
    case Opcode::S_OR_B32:
        return r32nz(a() | b());
    case Opcode::S_XOR_B32:
        return r32nz(a() ^ b());
    case Opcode::S_AND_B64:
        return mask(a64() & b64());
    case Opcode::S_ANDN2_B64:
        return mask(a64() & ~b64());
    case Opcode::S_NAND_B64:
        return mask(~(a64() & b64()));
    case Opcode::S_OR_B64:
        return mask(a64() | b64());
    case Opcode::S_ORN2_B64:
        return mask(a64() | ~b64());
    case Opcode::S_NOR_B64:
        return mask(~(a64() | b64()));
    case Opcode::S_XOR_B64:
        return mask(a64() ^ b64());
    case Opcode::S_XNOR_B64:
        return mask(~(a64() ^ b64()));
    case Opcode::S_NOT_B64:
        return mask(~a64());
    case Opcode::S_WQM_B64: {
        u64 r = 0;
        // Lanes go in groups of four, and one set bit turns on its whole group: a source of 0x2
        // gives 0xF.
        for (u32 quad = 0; quad < 16; ++quad) {
            if (((a64() >> (4 * quad)) & 0xF) != 0) {
                r |= 0xFull << (4 * quad);
            }
        }
        return mask(r);
    }
    case Opcode::S_LSHL_B32:
        // Only the low five bits of the amount count, so a shift by 33 acts as a shift by 1 and
        // the C++ shift stays within its defined range.
        return r32nz(a() << (b() & 31));
    case Opcode::S_LSHR_B32:
        return r32nz(a() >> (b() & 31));
    case Opcode::S_ASHR_I32:
        return r32nz(static_cast<u32>(static_cast<s32>(a()) >> (b() & 31)));
    case Opcode::S_LSHL_B64: {
        const u64 r = a64() << (b() & 63);
        // The 64-bit shifts set SCC from the whole result, so all lanes agree, unlike the bitwise
        // operations that go through mask.
        return r64(r, r != 0);
    }
    case Opcode::S_ASHR_I64: {
        const u64 r = static_cast<u64>(static_cast<s64>(a64()) >> (b() & 63));
        return r64(r, r != 0);
    }
    case Opcode::S_BFM_B32:
        // The first source is the number of ones and the second their position: 4 and 8 give
        // 0xF00. A count of 32 is masked to 0 and gives an empty mask.
        return r32(((1u << (a() & 31)) - 1) << (b() & 31));
    case Opcode::S_MUL_I32:
        return r32(a() * b());
    case Opcode::S_BFE_U32:
        return bfe(false);
    case Opcode::S_BFE_I32:
        return bfe(true);
    case Opcode::S_ABSDIFF_I32: {
        // The difference wraps to 32 bits first and is negated in 64, so 0x80000000 keeps its
        // pattern without signed overflow.
        const s64 diff = static_cast<s32>(a() - b());
        return r32nz(static_cast<u32>(diff < 0 ? -diff : diff));
    }
    case Opcode::S_ABS_I32: {
        const s64 v = static_cast<s32>(a());
        return r32nz(static_cast<u32>(v < 0 ? -v : v));
    }
    case Opcode::S_MOV_B32:
        return r32(a());
    case Opcode::S_MOV_B64:
        return r64(a64());
    case Opcode::S_NOT_B32:
        return r32nz(~a());
    case Opcode::S_BREV_B32: {
        u32 r = 0;
        for (u32 i = 0; i < 32; ++i) {
            r |= ((a() >> i) & 1) << (31 - i);
        }
        return r32(r);
    }
    case Opcode::S_BCNT1_I32_B32:
        return r32nz(static_cast<u32>(std::popcount(a())));
    case Opcode::S_BCNT1_I32_B64:
        return r32nz(static_cast<u32>(std::popcount(a64())));
    case Opcode::S_FF1_I32_B32:
        // With no bit set the result is all ones, not the 32 that countr_zero returns for zero.
        // The other first-bit searches below follow the same rule.
        return r32(a() == 0 ? ~0u : static_cast<u32>(std::countr_zero(a())));
    case Opcode::S_FF1_I32_B64:
        return r32(a64() == 0 ? ~0u : static_cast<u32>(std::countr_zero(a64())));
    case Opcode::S_FLBIT_I32_B32:
        return r32(a() == 0 ? ~0u : static_cast<u32>(std::countl_zero(a())));
    case Opcode::S_FLBIT_I32_B64:
        return r32(a64() == 0 ? ~0u : static_cast<u32>(std::countl_zero(a64())));
    case Opcode::S_BITSET0_B32:
        return r32(d() & ~(1u << (a() & 31)));
    case Opcode::S_BITSET1_B32:
        return r32(d() | (1u << (a() & 31)));
    case Opcode::S_BITSET0_B64:
        return r64(Read64(s, inst.dst[0]) & ~(1ull << (a() & 63)));
    case Opcode::S_BITSET1_B64:
        return r64(Read64(s, inst.dst[0]) | (1ull << (a() & 63)));
    case Opcode::S_AND_SAVEEXEC_B64:
    case Opcode::S_ORN2_SAVEEXEC_B64: {
        // The new mask is computed from the old EXEC, and the old EXEC is what goes to the
        // destination. SCC is each lane's bit of the new mask.
        const u64 e = inst.opcode == Opcode::S_AND_SAVEEXEC_B64 ? a64() & s.exec : a64() | ~s.exec;
        o.exec = e;
        return r64(s.exec, ((e >> lane) & 1) != 0);
    }
    case Opcode::S_MOVK_I32:
        return r32(Sext16(inst.control));
    case Opcode::S_CMOVK_I32:
        // A clear SCC is modelled as writing back the old value, which leaves the register
        // unchanged.
        return r32(scc_in ? Sext16(inst.control) : d());
    case Opcode::S_ADDK_I32: {
        const u32 imm = Sext16(inst.control);
        const u32 r = d() + imm;
        return r32(r, SignBit(d()) == SignBit(imm) && SignBit(r) != SignBit(d()));
    }
    case Opcode::S_MULK_I32:
        return r32(d() * Sext16(inst.control));
    case Opcode::S_BITCMP0_B32:
    case Opcode::S_BITCMP1_B32:
        // Only SCC is produced: the selected bit must equal 1 for the BITCMP1 form and 0 for the
        // BITCMP0 form.
        o.scc = ((a() >> (b() & 31)) & 1) == (inst.opcode == Opcode::S_BITCMP1_B32 ? 1u : 0u);
        return o;
    case Opcode::S_BITCMP0_B64:
    case Opcode::S_BITCMP1_B64:
        o.scc = ((a64() >> (b() & 63)) & 1) == (inst.opcode == Opcode::S_BITCMP1_B64 ? 1u : 0u);
        return o;
    default:
        // IsModelled relies on this exception type to tell that an opcode has no case here.
        throw std::invalid_argument("not modelled");
    }
}

// Finds out whether ModelLane knows an opcode by trying it on a default state, so no separate list
// has to be kept. Adding a case to ModelLane moves that opcode's corpus lines from the
// reported-missing check to the comparison.
bool IsModelled(Opcode op) {
    try {
        ScalarState st;
        DecodedInstruction inst;
        inst.opcode = op;
        // All operands name s0, a readable register, so a bad operand cannot be mistaken for an
        // unknown opcode.
        for (auto& operand : inst.src) {
            operand.kind = OperandKind::ScalarGpr;
            operand.code = 0;
        }
        inst.dst[0].kind = OperandKind::ScalarGpr;
        inst.dst[0].code = 0;
        static_cast<void>(ModelLane(st, inst, 0));
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

/// The whole instruction on the state; nullopt when some active lane has no defined result.
std::optional<ScalarState> Model(ScalarState st, const DecodedInstruction& inst) {
    const u64 old_exec = st.wave.exec;
    // The lane whose value reaches scalar registers. EXEC must have at least one bit set, because
    // for zero this would be 64, one past the last outcome.
    const u32 first = static_cast<u32>(std::countr_zero(old_exec));
    std::vector<LaneOutcome> lanes;
    // All outcomes are computed before anything is written, so a destination that overlaps a
    // source cannot disturb later lanes. Inactive lanes are included because a write to EXEC takes
    // a bit from each.
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        auto outcome = ModelLane(st, inst, lane);
        if (!outcome) {
            return std::nullopt;
        }
        lanes.push_back(*outcome);
    }
    const LaneOutcome& f = lanes[first];
    bool dst_is_exec = false;
    if (f.dst_bits != 0) {
        const Operand& dst = inst.dst[0];
        WaveState& w = st.wave;
        switch (dst.kind) {
        case OperandKind::ScalarGpr:
            w.sgpr.at(dst.code) = static_cast<u32>(f.value);
            if (f.dst_bits == 64) {
                w.sgpr.at(dst.code + 1) = static_cast<u32>(f.value >> 32);
            }
            break;
        case OperandKind::VccLo:
            // A 32-bit result replaces only the low half of VCC and keeps the upper one.
            w.vcc = f.dst_bits == 64 ? f.value : (w.vcc & ~0xFFFF'FFFFull) | (f.value & ~0u);
            break;
        case OperandKind::VccHi:
            w.vcc = (w.vcc & 0xFFFF'FFFFull) | (f.value << 32);
            break;
        case OperandKind::M0:
            w.m0 = static_cast<u32>(f.value);
            break;
        case OperandKind::ExecLo:
            // Every lane, active or not, takes its own bit of its own result.
            w.exec = 0;
            for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
                // With S_CSELECT_B64 the lanes can hold different values, so the new EXEC may mix
                // bits of both sources.
                w.exec |= lanes[lane].value & (1ull << lane);
            }
            dst_is_exec = true;
            break;
        default:
            throw std::invalid_argument("destination");
        }
    }
    // Stored after the destination, so a save-exec's new mask is the one that remains even if the
    // destination was EXEC itself.
    if (f.exec) {
        st.wave.exec = *f.exec;
    }
    // The mask operations set SCC before a write to EXEC; the others after their writes.
    const bool scc_before_write = f.dst_bits == 64 && dst_is_exec &&
                                  inst.opcode != Opcode::S_LSHL_B64 &&
                                  inst.opcode != Opcode::S_ASHR_I64;
    // Picks the mask that decides which lanes take SCC. For a save-exec into a register it is the
    // new one: if EXEC shrinks from 0xFFFF to 0x00FF, lanes 8 to 15 keep their old SCC.
    const u64 scc_lanes = scc_before_write ? old_exec : st.wave.exec;
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        if (lanes[lane].scc && ((scc_lanes >> lane) & 1) != 0) {
            st.scc[lane] = *lanes[lane].scc;
        }
    }
    return st;
}

/// Translates `inst` with the scalar ALU entry and runs it on 64 lanes from `st`.
/// Runs a translated block on 64 lanes from the given state.
ScalarState RunScalarBlock(const IR::Block& block, const ScalarState& st) {
    // A new evaluator for each run means nothing is left over from an earlier one, so a single
    // block can be run from many states.
    IR::Testing::Evaluator eval{WAVE_LANES};
    st.wave.LoadInto(eval);
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        eval.SetScc(lane, st.scc[lane]);
    }
    eval.Run(block);
    ScalarState out;
    out.wave = WaveState::ReadFrom(eval);
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        out.scc[lane] = eval.Scc(lane);
    }
    return out;
}

// Translates and runs in one step, for the tests that need just one run of an instruction.
ScalarState RunScalar(const DecodedInstruction& inst, const ScalarState& st) {
    TranslatorFixture f;
    f.translator.EmitScalarAlu(inst);
    return RunScalarBlock(*f.block, st);
}

// Names only the first lane that differs, which keeps a failure short when all 64 are wrong. An
// empty string means the flags agree.
std::string SccDifferences(const ScalarState& expected, const ScalarState& actual) {
    std::string out;
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        if (expected.scc[lane] != actual.scc[lane]) {
            out += fmt::format("scc lane {}: expected {}, got {}\n", lane, expected.scc[lane],
                               actual.scc[lane]);
            break;
        }
    }
    return out;
}

// Takes the mnemonic up to the first space and capitalises it, so "s_mov_b32 s0, s1" becomes
// S_MOV_B32, the spelling OpcodeName returns.
std::string Upper(std::string_view text) {
    std::string name{text.substr(0, text.find(' '))};
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

ScalarState RandomScalarState(std::mt19937& rng, u32 round) {
    ScalarState st;
    st.wave = RandomWaveState(rng);
    std::uniform_int_distribution<u64> any;
    // Rounds alternate a full EXEC, a random one and one with a single lane.
    const u64 exec = round % 3 == 0 ? ~0ull : round % 3 == 1 ? any(rng) | 1ull << 37 : 1ull << 50;
    // Replaces whatever mask the random wave state had. The mask is never empty, which Model
    // needs: the random round forces lane 37 and the single-lane round uses lane 50.
    st.wave.exec = exec;
    // Even rounds give all lanes the same SCC and odd rounds a separate one each. Against the
    // cycle of three masks, six rounds cover every pairing, and the corpus test's twelve cover
    // each twice.
    const bool uniform = round % 2 == 0;
    const bool value = (any(rng) & 1) != 0;
    for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
        st.scc[lane] = uniform ? value : (any(rng) & 1) != 0;
    }
    return st;
}

TEST(ScalarAlu, EveryCorpusInstructionEqualsTheModelOn64LanesOrIsReportedMissing) {
    const auto corpus = ReadCorpus("scalar_alu_corpus.txt");
    // Guards against a corpus that was read short or empty, with which the loop would pass without
    // testing much.
    ASSERT_GT(corpus.size(), 500u);
    std::mt19937 rng{2029};
    u32 missing = 0;
    for (const CorpusLine& line : corpus) {
        const DecodedInstruction inst = DecodeOne(line.words);
        // Checks the decoder first, so a wrongly decoded word is not reported as a translation
        // error.
        ASSERT_EQ(std::string(OpcodeName(inst.opcode)), Upper(line.text)) << line.text;
        ASSERT_EQ(inst.category, InstructionCategory::ScalarALU) << line.text;
        // An opcode without a model must be one the translator does not handle either: it adds
        // nothing to the block, raises the flag and logs the opcode by name and number.
        if (!IsModelled(inst.opcode)) {
            TranslatorFixture f;
            testing::internal::CaptureStderr();
            f.translator.EmitScalarAlu(inst);
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(f.block->Instructions().empty()) << line.text;
            EXPECT_EQ(f.info.has_untranslated_instruction, 1u) << line.text;
            EXPECT_NE(log.find(fmt::format("Unknown opcode {} ({}, category = ScalarALU)",
                                           OpcodeName(inst.opcode), static_cast<u32>(inst.opcode))),
                      std::string::npos)
                << line.text << log;
            ++missing;
            continue;
        }
        // Translated once, run from twelve states.
        TranslatorFixture f;
        f.translator.EmitScalarAlu(inst);
        for (u32 round = 0; round < 12; ++round) {
            const ScalarState before = RandomScalarState(rng, round);
            const auto expected = Model(before, inst);
            // Where the model has no result, as for a bit field past bit 31, the evaluator has to
            // refuse the block too, and there is no state to compare.
            if (!expected) {
                EXPECT_THROW(static_cast<void>(RunScalarBlock(*f.block, before)),
                             IR::Testing::EvaluationError)
                    << line.text;
                continue;
            }
            const ScalarState actual = RunScalarBlock(*f.block, before);
            const std::string diff =
                Differences(expected->wave, actual.wave) + SccDifferences(*expected, actual);
            EXPECT_TRUE(diff.empty()) << line.text << " round " << round << "\n" << diff;
        }
    }
    // Makes sure the reported-missing branch was really exercised.
    EXPECT_GE(missing, 15u);
}

// The expected numbers are written out in the table and do not come from ModelLane, so a mistake
// shared by the model and the translator would still show.
TEST(ScalarAlu, EdgeValuesGiveTheInstructionSetsNumbers) {
    const auto corpus = ReadCorpus("scalar_alu_corpus.txt");
    struct Case {
        std::string_view text;
        u32 s1, s2;
        bool scc_in;
        u32 expected_s0; ///< s1 for the SOPK forms; unchecked for the compares
        bool expected_scc;
    };
    const std::vector<Case> cases{
        {"s_add_u32 s0, s1, s2", 0xFFFFFFFF, 1, false, 0, true},
        {"s_sub_u32 s0, s1, s2", 0, 1, false, 0xFFFFFFFF, true},
        {"s_add_i32 s0, s1, s2", 0x7FFFFFFF, 1, false, 0x80000000, true},
        {"s_add_i32 s0, s1, s2", 0xFFFFFFFF, 1, true, 0, false},
        {"s_sub_i32 s0, s1, s2", 0x80000000, 1, false, 0x7FFFFFFF, true},
        {"s_addc_u32 s0, s1, s2", 0xFFFFFFFF, 0, true, 0, true},
        {"s_subb_u32 s0, s1, s2", 7, 7, true, 0xFFFFFFFF, true},
        {"s_min_u32 s0, s1, s2", 9, 9, false, 9, true},
        {"s_bfe_u32 s0, s1, s2", 0xABCDEF12, (8 << 16) | 4, false, 0xF1, true},
        {"s_bfe_i32 s0, s1, s2", 0xABCDEF12, (8 << 16) | 4, false, 0xFFFFFFF1, true},
        {"s_bfe_u32 s0, s1, s2", 0xFFFFFFFF, 4, true, 0, false},
        {"s_bfm_b32 s0, s1, s2", 0, 8, false, 0, false},
        {"s_bfm_b32 s0, s1, s2", 4, 8, false, 0xF00, false},
        {"s_cmpk_gt_u32 s1, 0xffff", 0xFFFFFFFF, 0, false, 0xFFFFFFFF, true},
        {"s_cmpk_gt_u32 s1, 0xffff", 0x10000, 0, false, 0x10000, true},
        {"s_cmpk_gt_u32 s1, 0x8000", 0x8001, 0, false, 0x8001, true},
        {"s_cmpk_gt_i32 s1, 0xffff", 0, 0, false, 0, true},
        {"s_addk_i32 s1, 0x1", 0x7FFFFFFF, 0, false, 0x80000000, true},
        {"s_movk_i32 s1, 0x8000", 5, 0, false, 0xFFFF8000, false},
    };
    for (const Case& c : cases) {
        const DecodedInstruction inst = DecodeCorpusLine(corpus, c.text);
        ScalarState st;
        st.wave.sgpr[1] = c.s1;
        st.wave.sgpr[2] = c.s2;
        // All lanes start with the same SCC, so an instruction that leaves the flag alone must end
        // with scc_in in both lanes checked below.
        st.scc.fill(c.scc_in);
        const ScalarState out = RunScalar(inst, st);
        const bool is_sopk = inst.encoding == Encoding::SOPK;
        const bool is_compare = is_sopk && c.text.starts_with("s_cmpk");
        if (!is_compare) {
            // The SOPK cases use s1 as both input and destination, while the others write s0.
            EXPECT_EQ(out.wave.sgpr[is_sopk ? 1 : 0], c.expected_s0) << c.text;
        }
        EXPECT_EQ(out.scc[0], c.expected_scc) << c.text << " " << c.s1;
        // Lane 63 is checked as well as lane 0, so a flag set in the first lane only would fail.
        EXPECT_EQ(out.scc[63], c.expected_scc) << c.text;
    }
}

TEST(ScalarAlu, SixtyFourBitMaskEdgesAndWholeQuadMask) {
    const auto corpus = ReadCorpus("scalar_alu_corpus.txt");
    ScalarState st;
    st.wave.sgpr[2] = 1;
    st.wave.sgpr[3] = 0;
    // S_FLBIT_I32_B64 of 1 is 63, of 0 is all ones.
    ScalarState out = RunScalar(DecodeCorpusLine(corpus, "s_flbit_i32_b64 s0, s[2:3]"), st);
    EXPECT_EQ(out.wave.sgpr[0], 63u);
    // The zero comes from an inline constant this time, so the 64-bit read of a constant is
    // covered too.
    out = RunScalar(DecodeCorpusLine(corpus, "s_flbit_i32_b64 s0, 0"), st);
    EXPECT_EQ(out.wave.sgpr[0], 0xFFFFFFFFu);
    // Whole-quad mask: lanes 1 and 62 light their quads; SCC is each lane's own bit.
    st.wave.sgpr[2] = 0x2;
    st.wave.sgpr[3] = 0x4000'0000;
    out = RunScalar(DecodeCorpusLine(corpus, "s_wqm_b64 s[0:1], s[2:3]"), st);
    // Bit 1 of the low word fills lanes 0 to 3. Bit 30 of the high word is lane 62 and fills lanes
    // 60 to 63, the top four bits of the high word.
    EXPECT_EQ(out.wave.sgpr[0], 0xFu);
    EXPECT_EQ(out.wave.sgpr[1], 0xF000'0000u);
    // Lane 3 was clear in the source and is set only in the result, which shows that SCC follows
    // the result.
    EXPECT_TRUE(out.scc[3]);
    EXPECT_FALSE(out.scc[4]);
    EXPECT_TRUE(out.scc[60]);
    // A save-exec whose source is its destination: EXEC = old pair & EXEC, pair = old EXEC.
    st.wave.exec = 0x0000'FFFF'0000'FFFFull;
    st.wave.sgpr[2] = 0x00FF'00FF;
    st.wave.sgpr[3] = 0xFFFF'FFFF;
    out = RunScalar(DecodeCorpusLine(corpus, "s_and_saveexec_b64 s[2:3], s[2:3]"), st);
    // Low half: 0x00FF00FF & 0x0000FFFF = 0x000000FF. Had the pair been overwritten before it was
    // read, the low half would be 0x0000FFFF.
    EXPECT_EQ(out.wave.exec, 0x0000'FFFF'0000'00FFull);
    EXPECT_EQ(out.wave.sgpr[2], 0x0000'FFFFu);
    EXPECT_EQ(out.wave.sgpr[3], 0x0000'FFFFu);
    EXPECT_TRUE(out.scc[0]);
    EXPECT_FALSE(out.scc[8]); // left active by neither mask: SCC untouched
}

TEST(ScalarAlu, AnUnknownOpcodeInASequenceIsReportedOnceAndTheRestIsTranslated) {
    const auto corpus = ReadCorpus("scalar_alu_corpus.txt");
    TranslatorFixture f;
    testing::internal::CaptureStderr();
    f.translator.EmitScalarAlu(DecodeCorpusLine(corpus, "s_mov_b32 s0, s1"));
    // The instruction count before the unknown opcode; it must not change, so nothing
    // half-translated stays in the block.
    const std::size_t before = f.block->Instructions().size();
    f.translator.EmitScalarAlu(DecodeCorpusLine(corpus, "s_orn2_b32 s0, s1, s2"));
    EXPECT_EQ(f.block->Instructions().size(), before);
    f.translator.EmitScalarAlu(DecodeCorpusLine(corpus, "s_add_u32 s0, s1, 1"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.info.has_untranslated_instruction, 1u);
    const std::string line = "Unknown opcode S_ORN2_B32 (";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // A second search from just past the first match proves that the message was logged once.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
    EXPECT_NE(log.find("<Error>"), std::string::npos) << log;
    IR::Testing::Evaluator eval{WAVE_LANES};
    // With s1 at 41 the move leaves 41 in s0 and the addition 42, so the final value shows that
    // the instruction after the unknown one was translated.
    eval.SetScalarReg(1, 41);
    eval.Run(*f.block);
    EXPECT_EQ(eval.ScalarReg(0), 42u);
}

TEST(ScalarAlu, AScalarPairPastTheLastRegisterStops) {
    // s_mov_b64 s[102:103] is the last pair; a hand-built word naming s[103:104] must stop.
    const u32 word = 0xBEE70402u; // s_mov_b64 with SDST 103 and SSRC0 s2
    // The statement runs in a child process, because the stop ends the process. Both the exit
    // status and the message on standard error have to match.
    EXPECT_EXIT(
        {
            TranslatorFixture f;
            f.translator.EmitScalarAlu(DecodeOne({word}));
        },
        testing::ExitedWithCode(23), StopPattern("Assertion Failed!"));
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
