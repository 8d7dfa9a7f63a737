#pragma once

// The enumerations of the GCN instruction set as the decoder and the translators see them. The
// opcode and class enumerators are generated from gcn_opcodes.txt (gen_gcn_tables.py).

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::Gcn {

/// Opcode value = the encoding's base + the opcode field; VOP3 opcodes of their own take 559 + the
/// 10-bit op. Values between the named ones have no name.
enum class Opcode : u32 {
#include "gcn_opcodes.inc"
};

/// The fixed high bits of an instruction's first word that identify its encoding.
enum class Encoding : u32 {
    VOP2 = 0x00000000,
    VOPC = 0x7C000000,
    VOP1 = 0x7E000000,
    SOP2 = 0x80000000,
    SOPK = 0xB0000000,
    SOP1 = 0xBE800000,
    SOPC = 0xBF000000,
    SOPP = 0xBF800000,
    SMRD = 0xC0000000,
    VINTRP = 0xC8000000,
    VOP3P = 0xCC000000,
    VOP3 = 0xD0000000,
    DS = 0xD8000000,
    MUBUF = 0xE0000000,
    MTBUF = 0xE8000000,
    MIMG = 0xF0000000,
    EXP = 0xF8000000,
};

/// What the translator dispatch switches on; CategoryName gives the printed names.
enum class InstructionCategory : u32 {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

/// Finer grouping of opcodes by what they compute (values 47 and 49 are unused).
enum class InstructionClass : u32 {
#include "gcn_classes.inc"
};

/// Data type of an opcode's sources or destinations. Undefined in a format record marks an opcode
/// the translator does not support.
enum class ScalarType : u32 {
    Undefined = 0,
    Any = 1,
    Uint16 = 2,
    Uint32 = 3,
    Uint64 = 4,
    Sint16 = 5,
    Sint32 = 6,
    Sint64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
};

/// A GCN operand code with its register and constant ranges folded. Codes without an enumerator
/// (trap temporaries, reserved codes) keep their raw value.
enum class OperandKind : u32 {
    ScalarGpr = 0,
    VccLo = 106,
    VccHi = 107,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    ConstZero = 128,
    PositiveInteger = 129, ///< value = code - 128
    NegativeInteger = 193, ///< value = 192 - code
    ConstFloatPos_0_5 = 240,
    ConstFloatNeg_0_5 = 241,
    ConstFloatPos_1_0 = 242,
    ConstFloatNeg_1_0 = 243,
    ConstFloatPos_2_0 = 244,
    ConstFloatNeg_2_0 = 245,
    ConstFloatPos_4_0 = 246,
    ConstFloatNeg_4_0 = 247,
    ConstFloatInvTwoPi = 248,
    Sdwa = 249, ///< an SDWA word follows; replaced while decoding
    Dpp = 250,  ///< a DPP word follows; replaced while decoding
    Scc = 253,
    Literal = 255,
    VectorGpr = 256,
    Undefined = 0xFFFFFFFF,
};

/// Data-parallel primitive operations of a DPP word.
enum class DppOperation : u16 {
    DppQuadPerm = 0x000,
    DppRowShiftLeft = 0x101,
    DppRowShiftRight = 0x111,
    DppRowRotateRight = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};

/// The opcode's name, or an empty view for a value without a name. Scans the name table: meant for
/// messages, not hot paths.
std::string_view OpcodeName(Opcode opcode);
/// The category's name; empty above 9.
std::string_view CategoryName(InstructionCategory category);
/// The encoding's name ("SOP2" ...), or an empty view for any other value.
std::string_view EncodingName(Encoding encoding);

/// The number of named opcodes and the i-th (ascending) name and value, for table checks.
std::size_t OpcodeNameCount();
std::string_view OpcodeNameAt(std::size_t index);
u32 OpcodeValueAt(std::size_t index);

} // namespace Shader::Gcn

template <>
struct fmt::formatter<Shader::Gcn::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::Gcn::Opcode opcode, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::Gcn::OpcodeName(opcode), ctx);
    }
};

template <>
struct fmt::formatter<Shader::Gcn::InstructionCategory> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::Gcn::InstructionCategory category, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::Gcn::CategoryName(category), ctx);
    }
};
