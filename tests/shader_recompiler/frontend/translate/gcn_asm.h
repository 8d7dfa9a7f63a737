#pragma once

// A small GCN assembler for the translator tests: reads vector ALU instructions written as llvm-mc
// prints them for -mcpu=bonaire (VOP1, VOP2, VOPC and VOP3 forms; a comparison's first operand is
// its lane-mask destination, register, constant and literal
// operands, input modifiers -x, |x| and -|x|, and clamp, mul:2, mul:4, div:2) and encodes them.
// Its encodings are checked against llvm-mc's on the committed corpus; it also builds the words
// of the VOP3 opcodes from 512 up, which have no bonaire encoding (the decoder's own numbering,
// bit 16 as the op's top bit), and accepts input modifiers on integer opcodes, which llvm-mc
// refuses but the encoding can carry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Shader::Gcn::TranslatorTest {

struct AsmOperand {
    enum class Kind { Vgpr, Sgpr, Special, Constant, Literal };
    Kind kind{};
    u32 code{};   ///< the 9-bit source code (a vector register n is 256 + n; a literal 255)
    u32 reg{};    ///< the register number (Vgpr, Sgpr) or the special code (Special)
    u32 count{1}; ///< registers named: 2 for a pair (s[4:5], v[1:2], vcc, exec)
    u32 bits32{}; ///< a constant's or literal's value as a 32-bit source
    u64 bits64{}; ///< as a 64-bit integer source
    bool neg{};
    bool abs{};
};

struct AsmInstruction {
    enum class Form { Vop1, Vop2, Vop3 };
    std::string text;
    std::string name; ///< the opcode's name: "V_ADD_I32"
    u32 opcode{};     ///< the decoder's opcode value
    Form form{};
    AsmOperand vdst;
    std::optional<AsmOperand> sdst; ///< the scalar destination of the carry forms
    std::vector<AsmOperand> srcs;   ///< sources in order (a VOP2 carry-in vcc included)
    bool clamp{};
    u32 omod{}; ///< 0 none, 1 mul:2, 2 mul:4, 3 div:2
};

/// Reads one instruction; throws std::invalid_argument for text it does not understand.
AsmInstruction ParseAsm(std::string_view text);

/// The instruction's words (with a literal word when a source is a literal).
std::vector<u32> Encode(const AsmInstruction& inst);

inline std::vector<u32> Assemble(std::string_view text) {
    return Encode(ParseAsm(text));
}

} // namespace Shader::Gcn::TranslatorTest
