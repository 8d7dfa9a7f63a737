#pragma once

// The decoded form of one GCN instruction, read by the control-flow graph and every translator.

#include <array>

#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

/// The words of shader code still to decode: [current, end).
struct CodeSlice {
    const u32* current;
    const u32* end;
};

struct Operand {
    OperandKind kind = OperandKind::Undefined;
    ScalarType type = ScalarType::Undefined;
    bool neg = false;
    bool neg_hi = false; ///< negate the high 16-bit half (packed forms)
    bool abs = false;
    bool sext = false;            ///< sign-extend the SDWA-selected part
    bool clamp = false;           ///< dst[0] only
    f32 output_multiplier = 0.0f; ///< dst[0] only: 0.0 none, else 2.0, 4.0 or 0.5
    bool op_sel = false;
    bool op_sel_hi = false;
    u32 sdwa_dst_unused = 3; ///< 0 zero-pad, 1 sign-extend, 2 preserve; 3 without an SDWA word
    u32 sdwa_sel = 7;        ///< 0-3 byte, 4 low word, 5 high word, 6 dword; 7 without an SDWA word
    DppOperation dpp_operation = DppOperation::DppQuadPerm; ///< src[0] only
    u16 dpp_value = 0;
    bool dpp_bound_ctrl = false;
    u8 dpp_row_mask = 0;
    u8 dpp_bank_mask = 0;
    bool has_dpp = false;
    u32 code = 0xFFFFFFFF; ///< register number, raw operand code or literal word
};

struct DecodedInstruction {
    Opcode opcode{};
    Encoding encoding{};
    InstructionClass inst_class{};
    InstructionCategory category{};
    /// The encoding's remaining bits with per-encoding derived fields (SMRD dword count, DS and
    /// buffer access sizes, MIMG sample modifiers).
    u64 control = 0;
    /// Bytes consumed, literal and extension words included (4 to 16).
    u32 length = 0;
    u32 src_count = 0;
    u32 dst_count = 0;
    std::array<Operand, 4> src{};
    std::array<Operand, 2> dst{};
};

} // namespace Shader::Gcn
