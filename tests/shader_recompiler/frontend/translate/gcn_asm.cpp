/*
 * Turns the text of one vector ALU instruction into machine words in two steps. ParseAsm splits
 * the text into mnemonic, operands and trailing output modifiers, finds the opcode value by name
 * and settles the encoding form; Encode then packs that AsmInstruction into one word plus an
 * optional literal, or into two words for the 64-bit form. The opcode value links the two: its
 * range tells the instruction group, and its distance from the group's base gives the number for
 * the opcode field. Text that Fail rejects ends in std::invalid_argument with the whole
 * instruction quoted.
 */
#include "shader_recompiler/frontend/translate/gcn_asm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn::TranslatorTest {

namespace {

// The opcode values run through the groups in order: VOPC 165 to 412, VOP2 413 to 472, VOP1 473 to
// 558, VOP3 from 559. Both functions depend on these starts, so they must move with the decoder's
// numbering.
constexpr u32 VOPC_BASE = 165;
constexpr u32 VOP2_BASE = 413;
constexpr u32 VOP1_BASE = 473;
constexpr u32 VOP3_OWN_BASE = 559;

/// Opcodes whose second operand is a scalar destination (a carry or borrow mask).
constexpr std::array<std::string_view, 8> SCALAR_DST_NAMES{
    "V_ADD_I32",  "V_SUB_I32",     "V_SUBREV_I32",  "V_ADDC_U32",
    "V_SUBB_U32", "V_SUBBREV_U32", "V_MAD_U64_U32", "V_MAD_I64_I32",
};

[[noreturn]] void Fail(std::string_view text, std::string_view why) {
    throw std::invalid_argument(fmt::format("cannot assemble '{}': {}", text, why));
}

// Strips spaces and tabs only. Blank input gives an empty string, which ParseOperand later rejects
// as an empty operand.
std::string Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t");
    return std::string{s.substr(first, last - first + 1)};
}

// A linear, case-sensitive scan of the decoder's table where the first match wins. A miss is
// returned, not thrown, so that ParseAsm can retry under another spelling.
std::optional<u32> OpcodeValue(std::string_view name) {
    for (std::size_t i = 0; i < OpcodeNameCount(); ++i) {
        if (OpcodeNameAt(i) == name) {
            return OpcodeValueAt(i);
        }
    }
    return std::nullopt;
}

struct InlineFloat {
    std::string_view text;
    u32 code;
    f32 value;
};
// Matched by exact spelling, so "1.0" becomes code 242 while "1" goes on to the integer path and
// "0.50" is refused.
constexpr std::array<InlineFloat, 9> INLINE_FLOATS{{
    {"0.5", 240, 0.5f},
    {"-0.5", 241, -0.5f},
    {"1.0", 242, 1.0f},
    {"-1.0", 243, -1.0f},
    {"2.0", 244, 2.0f},
    {"-2.0", 245, -2.0f},
    {"4.0", 246, 4.0f},
    {"-4.0", 247, -4.0f},
    {"0.15915494", 248, 0.15915494f},
}};

// The token is what gets parsed; the full text is passed along only for error messages. The token
// must not be empty, which ParseOperand ensures.
AsmOperand ParseNumber(std::string_view text, std::string_view token) {
    AsmOperand op;
    for (const InlineFloat& f : INLINE_FLOATS) {
        if (token == f.text) {
            op.kind = AsmOperand::Kind::Constant;
            op.code = f.code;
            op.bits32 = std::bit_cast<u32>(f.value);
            // The other eight values are powers of two or their negatives, so widening them to f64
            // is exact. Code 248 gets no 64-bit pattern and leaves 0 here.
            op.bits64 = f.code == 248 ? 0 : std::bit_cast<u64>(static_cast<f64>(f.value));
            return op;
        }
    }
    if (token.find('.') != std::string_view::npos) {
        Fail(text, fmt::format("float {} is no inline constant", token));
    }
    const bool negative = token.front() == '-';
    const std::string digits{negative ? token.substr(1) : token};
    std::size_t used = 0;
    // Base 0 lets the prefix choose the radix: 0x for hexadecimal, a leading 0 for octal,
    // otherwise decimal.
    const s64 magnitude = static_cast<s64>(std::stoull(digits, &used, 0));
    // stoull stops quietly at the first character it cannot use: for "12ab" it reports 2 of 4
    // characters used, which is caught here.
    if (used != digits.size()) {
        Fail(text, fmt::format("bad number {}", token));
    }
    const s64 value = negative ? -magnitude : magnitude;
    // Inline integers 0 to 64 take codes 128 to 192, so 5 becomes 133 and needs no literal word.
    if (value >= 0 && value <= 64) {
        op.kind = AsmOperand::Kind::Constant;
        op.code = 128 + static_cast<u32>(value);
        op.bits32 = static_cast<u32>(value);
        op.bits64 = static_cast<u64>(value);
    } else if (value >= -16 && value < 0) {
        op.kind = AsmOperand::Kind::Constant;
        // Codes run upwards as values go down: -1 gives 193 and -16 gives 208.
        op.code = static_cast<u32>(192 - value);
        op.bits32 = static_cast<u32>(value);
        op.bits64 = static_cast<u64>(value);
    } else {
        op.kind = AsmOperand::Kind::Literal;
        op.code = 255;
        // For example -17 is out of the inline range: bits32 becomes 0xFFFFFFEF and bits64
        // 0x00000000FFFFFFEF, not a sign-extended value.
        op.bits32 = static_cast<u32>(value);
        op.bits64 = op.bits32; // a literal is zero-extended for a 64-bit integer source
    }
    return op;
}

// Peels off the modifiers from the outside in, minus before bars, then tries special names,
// registers and numbers in that order. The token is taken by value because it is shortened on the
// way.
AsmOperand ParseOperand(std::string_view text, std::string token) {
    AsmOperand op;
    // A minus before a digit belongs to the number: "-1" is inline code 193 without neg, while
    // "-v1" and "-|1.0|" set neg.
    if (token.size() > 1 && token[0] == '-' &&
        !std::isdigit(static_cast<unsigned char>(token[1]))) {
        op.neg = true;
        token.erase(0, 1);
    }
    if (token.size() > 2 && token.front() == '|' && token.back() == '|') {
        op.abs = true;
        token = token.substr(1, token.size() - 2);
    }
    if (token.empty()) {
        Fail(text, "empty operand");
    }
    const auto special = [&](u32 code, u32 count) {
        // Copying op carries over the neg and abs flags already read. The code is stored in reg as
        // well, since Encode takes a destination from reg.
        AsmOperand s = op;
        s.kind = AsmOperand::Kind::Special;
        s.code = code;
        s.reg = code;
        s.count = count;
        return s;
    };
    // The special names must be compared before the register test below, because "vcc" also starts
    // with 'v' and "cc" is no register number.
    if (token == "vcc") {
        return special(106, 2);
    }
    if (token == "vcc_lo") {
        return special(106, 1);
    }
    if (token == "vcc_hi") {
        return special(107, 1);
    }
    if (token == "m0") {
        return special(124, 1);
    }
    if (token == "exec") {
        return special(126, 2);
    }
    if (token == "exec_lo") {
        return special(126, 1);
    }
    if (token == "exec_hi") {
        return special(127, 1);
    }
    if (token[0] == 'v' || token[0] == 's') {
        const bool vector = token[0] == 'v';
        u32 first = 0;
        u32 last = 0;
        if (token.size() > 2 && token[1] == '[') {
            const auto colon = token.find(':');
            if (colon == std::string::npos || token.back() != ']') {
                Fail(text, fmt::format("bad register range {}", token));
            }
            // For "v[1:2]" the colon is at 3, so the first number is the one character from
            // position 2. The second parse stops at the closing bracket by itself.
            first = static_cast<u32>(std::stoul(token.substr(2, colon - 2)));
            last = static_cast<u32>(std::stoul(token.substr(colon + 1)));
        } else {
            first = last = static_cast<u32>(std::stoul(token.substr(1)));
        }
        // At most two ascending registers, and the limit applies to the last one: s[102:103]
        // passes, s[103:104] does not.
        if (last < first || last - first > 1 || last >= (vector ? 256u : 104u)) {
            Fail(text, fmt::format("bad register {}", token));
        }
        op.kind = vector ? AsmOperand::Kind::Vgpr : AsmOperand::Kind::Sgpr;
        op.reg = first;
        op.code = vector ? 256 + first : first;
        op.count = last - first + 1;
        return op;
    }
    AsmOperand number = ParseNumber(text, token);
    // ParseNumber starts from a fresh operand, so the modifiers stripped above have to be put
    // back.
    number.neg = op.neg;
    number.abs = op.abs;
    return number;
}

} // namespace

// As an example, "v_add_i32_e32 v1, vcc, v2, v3" yields the name V_ADD_I32, form Vop2, vdst v1,
// sdst vcc and the sources v2 and v3.
AsmInstruction ParseAsm(std::string_view text) {
    AsmInstruction inst;
    inst.text = std::string{text};
    const std::string line = Trim(text);
    const auto space = line.find(' ');
    std::string mnemonic = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);

    if (mnemonic.ends_with("_e32")) {
        mnemonic.resize(mnemonic.size() - 4);
        inst.form = AsmInstruction::Form::Vop2; // VOP1 decided below
    } else if (mnemonic.ends_with("_e64")) {
        mnemonic.resize(mnemonic.size() - 4);
        inst.form = AsmInstruction::Form::Vop3;
    } else {
        // Opcodes that exist only in the 64-bit form are printed without a suffix.
        inst.form = AsmInstruction::Form::Vop3;
    }
    inst.name = mnemonic;
    std::ranges::transform(inst.name, inst.name.begin(),
                           [](char c) { return static_cast<char>(std::toupper(c)); });
    auto value = OpcodeValue(inst.name);
    // The spelling as given is tried first, so the renaming touches only names the table lacks. On
    // success the name takes the decoder's spelling too: _T_ turns into _TRU_.
    if (!value && inst.name.starts_with("V_CMP")) {
        // llvm-mc's names for the opcodes the decoder calls TRU and (for some types) LG.
        for (const auto& [from, to] : {std::pair{"_T_", "_TRU_"}, std::pair{"_NE_", "_LG_"}}) {
            if (const auto at = inst.name.find(from); at != std::string::npos) {
                std::string renamed = inst.name;
                renamed.replace(at, std::string_view{from}.size(), to);
                if ((value = OpcodeValue(renamed))) {
                    inst.name = renamed;
                }
            }
        }
    }
    if (!value) {
        Fail(text, "unknown opcode");
    }
    inst.opcode = *value;
    // Only now does the opcode show which 32-bit form "_e32" meant. With "_e64" a VOP1 opcode
    // keeps Vop3.
    if (inst.form == AsmInstruction::Form::Vop2 && inst.opcode >= VOP1_BASE &&
        inst.opcode < VOP3_OWN_BASE) {
        inst.form = AsmInstruction::Form::Vop1;
    }
    if (inst.name == "V_MADMK_F32" || inst.name == "V_MADAK_F32") {
        inst.form = AsmInstruction::Form::Vop2; // printed without a suffix: no 64-bit form
    }

    // Operands, then the output modifiers after the last one.
    std::vector<std::string> tokens;
    std::size_t start = 0;
    // The comparison includes the end so that a trailing comma still produces an empty token,
    // which is then rejected rather than ignored.
    while (start <= rest.size()) {
        const auto comma = rest.find(',', start);
        tokens.push_back(Trim(
            rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (tokens.size() < 2) {
        Fail(text, "too few operands");
    }
    // Modifiers follow the last operand after a space: "v3 clamp mul:2" is cut in place to "v3"
    // through this reference. An operand therefore cannot contain spaces itself.
    std::string& last = tokens.back();
    const auto modifiers_at = last.find(' ');
    if (modifiers_at != std::string::npos) {
        std::string modifiers = last.substr(modifiers_at + 1);
        last.resize(modifiers_at);
        std::size_t at = 0;
        while (at < modifiers.size()) {
            auto end = modifiers.find(' ', at);
            if (end == std::string::npos) {
                end = modifiers.size();
            }
            const std::string word = modifiers.substr(at, end - at);
            if (word == "clamp") {
                inst.clamp = true;
            } else if (word == "mul:2") {
                inst.omod = 1;
            } else if (word == "mul:4") {
                inst.omod = 2;
            } else if (word == "div:2") {
                inst.omod = 3;
            } else if (!word.empty()) {
                Fail(text, fmt::format("unknown modifier {}", word));
            }
            at = end + 1;
        }
    }
    std::vector<AsmOperand> operands;
    for (const std::string& token : tokens) {
        operands.push_back(ParseOperand(text, token));
    }
    inst.vdst = operands[0];
    std::size_t first_src = 1;
    // For the carry opcodes the second operand is a destination, so the sources start one place
    // later.
    if (std::ranges::find(SCALAR_DST_NAMES, inst.name) != SCALAR_DST_NAMES.end()) {
        inst.sdst = operands.at(1);
        first_src = 2;
    }
    inst.srcs.assign(operands.begin() + static_cast<std::ptrdiff_t>(first_src), operands.end());
    // Encode reads srcs[0] unchecked and has three source fields, so the count is enforced here.
    if (inst.srcs.empty() || inst.srcs.size() > 3) {
        Fail(text, "source count");
    }
    return inst;
}

std::vector<u32> Encode(const AsmInstruction& inst) {
    std::vector<u32> words;
    const AsmOperand& src0 = inst.srcs[0];
    const auto literal = [&]() -> std::optional<u32> {
        for (const AsmOperand& src : inst.srcs) {
            if (src.kind == AsmOperand::Kind::Literal) {
                return src.bits32;
            }
        }
        return std::nullopt;
    };
    // The 32-bit words have no bits for modifiers; dropping them silently would encode a different
    // instruction.
    const auto no_modifiers = [&] {
        for (const AsmOperand& src : inst.srcs) {
            if (src.neg || src.abs) {
                Fail(inst.text, "input modifiers need the 64-bit form");
            }
        }
        if (inst.clamp || inst.omod != 0) {
            Fail(inst.text, "output modifiers need the 64-bit form");
        }
    };
    switch (inst.form) {
    case AsmInstruction::Form::Vop1:
        no_modifiers();
        // Opcode value 474 with v1 and v2 gives 0x7E000000 | 1 << 17 | 1 << 9 | 258, which is
        // 0x7E020302.
        words.push_back(0x7E000000u | (inst.vdst.reg << 17) | ((inst.opcode - VOP1_BASE) << 9) |
                        src0.code);
        break;
    case AsmInstruction::Form::Vop2: {
        no_modifiers();
        // A 64-bit-only opcode written with "_e32" still arrives as Vop2. Without this check it
        // would be packed with a meaningless opcode field.
        if (inst.opcode < VOPC_BASE || inst.opcode >= VOP1_BASE) {
            Fail(inst.text, "not a VOP2 or VOPC opcode");
        }
        // V_MADMK_F32 is written "vdst, src0, K, vsrc1": its vector source is the third.
        const AsmOperand& src1 = inst.srcs.at(inst.name == "V_MADMK_F32" ? 2 : 1);
        // This source has only 8 bits and holds the plain register number, without the 256 that
        // marks a vector register in a 9-bit code.
        if (src1.kind != AsmOperand::Kind::Vgpr) {
            Fail(inst.text, "the second source of a 32-bit form is a vector register");
        }
        if (inst.opcode < VOP2_BASE) {
            // VOPC: the destination is always VCC and is not encoded.
            words.push_back(0x7C000000u | ((inst.opcode - VOPC_BASE) << 17) | (src1.reg << 9) |
                            src0.code);
            break;
        }
        // VOP2 numbers reach 59 at most, which keeps the top bits apart from the VOPC and VOP1
        // prefixes. A carry mask, in or out, is not encoded here.
        words.push_back(((inst.opcode - VOP2_BASE) << 25) | (inst.vdst.reg << 17) |
                        (src1.reg << 9) | src0.code);
        break;
    }
    case AsmInstruction::Form::Vop3: {
        // The 64-bit form has one opcode space for all groups: VOPC from 0, VOP2 from 256, VOP1
        // from 384. So 413 becomes 256 and 474 becomes 385.
        u32 op = 0;
        if (inst.opcode >= VOP3_OWN_BASE) {
            op = inst.opcode - VOP3_OWN_BASE;
        } else if (inst.opcode >= VOP1_BASE) {
            op = 384 + inst.opcode - VOP1_BASE;
        } else if (inst.opcode >= VOP2_BASE) {
            op = 256 + inst.opcode - VOP2_BASE;
        } else {
            op = inst.opcode - VOPC_BASE;
        }
        if (literal()) {
            Fail(inst.text, "no literal in the 64-bit form");
        }
        // Bits 0 to 8 of the op go to bits 17 to 25 and the next one to bit 16: op 512 leaves the
        // field zero and sets bit 16.
        u32 word0 = 0xD0000000u | ((op & 0x1FF) << 17) | ((op >> 9) << 16) | inst.vdst.reg;
        u32 word1 = inst.omod << 27;
        for (std::size_t i = 0; i < inst.srcs.size(); ++i) {
            // Sources sit 9 bits apart at bits 0, 9 and 18, with their neg flags at 29 to 31,
            // above the multiplier at 27.
            word1 |= inst.srcs[i].code << (9 * i);
            word1 |= (inst.srcs[i].neg ? 1u : 0u) << (29 + i);
            if (inst.srcs[i].abs) {
                // The abs flags use bits 8 to 10, which overlap the scalar destination's field
                // starting at bit 8.
                if (inst.sdst) {
                    Fail(inst.text, "no abs with a scalar destination");
                }
                word0 |= 1u << (8 + i);
            }
        }
        if (inst.sdst) {
            // Clamp is bit 11, also inside that field: vcc, code 106, fills it as 0x6A00.
            if (inst.clamp) {
                Fail(inst.text, "no clamp with a scalar destination");
            }
            word0 |= inst.sdst->code << 8;
        } else if (inst.clamp) {
            word0 |= 1u << 11;
        }
        words.push_back(word0);
        words.push_back(word1);
        return words;
    }
    }
    // Reached by the 32-bit forms only; the literal has to follow the instruction word directly.
    if (const auto word = literal()) {
        words.push_back(*word);
    }
    return words;
}

} // namespace Shader::Gcn::TranslatorTest
