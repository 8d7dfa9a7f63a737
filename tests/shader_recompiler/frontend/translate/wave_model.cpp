#include "shader_recompiler/frontend/translate/wave_model.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <map>

#include <fmt/format.h>

namespace Shader::Gcn::TranslatorTest {

using IR::Testing::Evaluator;

void WaveState::LoadInto(Evaluator& eval) const {
    for (u32 reg = 0; reg < sgpr.size(); ++reg) {
        eval.SetScalarReg(reg, sgpr[reg]);
    }
    for (u32 reg = 0; reg < vgpr.size(); ++reg) {
        for (u32 lane = 0; lane < WAVE_LANES; ++lane) {
            eval.SetVectorReg(reg, lane, vgpr[reg][lane]);
        }
    }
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
    state.vcc = (u64{eval.VccHi()} << 32) | eval.VccLo();
    state.exec = eval.ExecMask();
    state.m0 = eval.M0();
    return state;
}

std::string Differences(const WaveState& expected, const WaveState& actual) {
    std::string out;
    int shown = 0;
    const auto note = [&](std::string line) {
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

WaveState RandomWaveState(std::mt19937& rng) {
    static constexpr std::array<u32, 24> EDGES{
        0,          1,          2,          3,          5,          8,
        28,         31,         32,         33,         35,         40,
        0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x00010000, 0x00FFFFFF,
        0x00800000, 0xFF800000, 0xFFFF0000, 0x0000FFFF, 0x80000001, 0x12345678,
    };
    const auto word = [&]() -> u32 {
        if (rng() % 2 == 0) {
            return EDGES[rng() % EDGES.size()];
        }
        return static_cast<u32>(rng());
    };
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
    if (op.abs) {
        value &= 0x7FFFFFFFu;
    }
    if (op.neg) {
        value ^= 0x80000000u;
    }
    return value;
}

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
        value = op.bits64;
        break;
    }
    if (op.abs) {
        value &= ~(1ull << 63);
    }
    if (op.neg) {
        value ^= 1ull << 63;
    }
    return value;
}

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

u32 SignExtend(u32 value, u32 bits) {
    const u32 shift = 32 - bits;
    return static_cast<u32>(S(value << shift) >> shift);
}

u32 CountLeadingSignBits(u32 v) {
    if (v == 0 || v == 0xFFFFFFFFu) {
        return 0xFFFFFFFFu;
    }
    const u32 flipped = (v & 0x80000000u) != 0 ? ~v : v;
    return static_cast<u32>(std::countl_zero(flipped));
}

u32 BitFieldExtract(u32 value, u32 offset, u32 width, bool is_signed) {
    offset &= 31;
    width &= 31;
    if (width == 0) {
        return 0;
    }
    const u32 shifted = is_signed ? static_cast<u32>(S(value) >> offset) : value >> offset;
    const u32 field = shifted & ((1u << width) - 1);
    return is_signed ? SignExtend(field, width) : field;
}

template <typename T>
T Median(T a, T b, T c) {
    std::array<T, 3> v{a, b, c};
    std::ranges::sort(v);
    return v[1];
}

using Plain = std::function<u32(u32, u32, u32)>;

const std::map<std::string, Plain, std::less<>>& PlainOps() {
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
             return static_cast<u32>(static_cast<u64>(s64{S(a)} * S(b)) >> 32);
         }},
        {"V_NOT_B32", [](u32 a, u32, u32) { return ~a; }},
        {"V_BFREV_B32",
         [](u32 a, u32, u32) {
             u32 r = 0;
             for (int i = 0; i < 32; ++i) {
                 r |= ((a >> i) & 1) << (31 - i);
             }
             return r;
         }},
        {"V_FFBL_B32",
         [](u32 a, u32, u32) {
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
             return static_cast<u32>(((u64{a} << 32) | b) >> (8 * (c & 3)));
         }},
        {"V_MUL_U32_U24", [](u32 a, u32 b, u32) { return (a & 0xFFFFFF) * (b & 0xFFFFFF); }},
        {"V_MUL_I32_I24",
         [](u32 a, u32 b, u32) {
             return SignExtend(a & 0xFFFFFF, 24) * SignExtend(b & 0xFFFFFF, 24);
         }},
        {"V_MAD_U32_U24", [](u32 a, u32 b, u32 c) { return (a & 0xFFFFFF) * (b & 0xFFFFFF) + c; }},
        {"V_MAD_I32_I24",
         [](u32 a, u32 b, u32 c) {
             return SignExtend(a & 0xFFFFFF, 24) * SignExtend(b & 0xFFFFFF, 24) + c;
         }},
        {"V_MIN3_I32",
         [](u32 a, u32 b, u32 c) {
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
    const u64 wide_a = a;
    const u64 wide_b = b;
    if (name == "V_ADD_I32" || name == "V_ADDC_U32") {
        const u64 sum = wide_a + wide_b + carry_in;
        return {static_cast<u32>(sum), sum > 0xFFFFFFFFull};
    }
    if (name == "V_SUB_I32" || name == "V_SUBB_U32") {
        return {a - b - carry_in, wide_b + carry_in > wide_a};
    }
    // V_SUBREV_I32, V_SUBBREV_U32
    return {b - a - carry_in, wide_a + carry_in > wide_b};
}

} // namespace

bool ExecuteModel(WaveState& state, const AsmInstruction& inst) {
    const WaveState before = state;
    const auto active = [&](u32 lane) { return ((before.exec >> lane) & 1) != 0; };
    const auto src32 = [&](std::size_t i, u32 lane) {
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
            const unsigned __int128 sum =
                static_cast<unsigned __int128>(u64{src32(0, lane)} * src32(1, lane)) +
                Read64(before, inst.srcs[2], lane);
            if (active(lane)) {
                state.vgpr.at(inst.vdst.reg)[lane] = static_cast<u32>(sum);
                state.vgpr.at(inst.vdst.reg + 1)[lane] = static_cast<u32>(sum >> 32);
                carries |= static_cast<u64>((sum >> 64) != 0) << lane;
            }
        }
        WriteMask(state, *inst.sdst, carries);
        return true;
    }
    const bool carry_in = name == "V_ADDC_U32" || name == "V_SUBB_U32" || name == "V_SUBBREV_U32";
    if (carry_in || name == "V_ADD_I32" || name == "V_SUB_I32" || name == "V_SUBREV_I32") {
        const bool vop2 = inst.form == AsmInstruction::Form::Vop2;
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
        if (vop2) {
            state.vcc = carries;
        } else {
            WriteMask(state, *inst.sdst, carries);
        }
        return true;
    }
    return false;
}

} // namespace Shader::Gcn::TranslatorTest
