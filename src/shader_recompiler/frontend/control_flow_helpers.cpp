/*
 * Helpers that classify and decode instructions without needing a graph. The graph builder uses
 * IsConditionalBranch and ResolveSetPcTarget both to place labels and to link blocks, so their
 * answers must depend on nothing that changes between those passes. The others map operand codes,
 * opcodes and encodings to kinds, table indices and byte sizes by fixed numeric ranges, which must
 * stay in step with the enum values.
 */
#include "shader_recompiler/frontend/control_flow_helpers.h"

#include "common/assert.h"

namespace Shader::Gcn {

bool IsConditionalBranch(Opcode opcode) {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        // The debug branches stop here, since a plain false would let the graph builder treat them
        // as ordinary instructions that fall through.
        ASSERT_MSG(false, "Unimplemented code!");
        return false;
    default:
        return false;
    }
}

// Matches S_GETPC_B64 at index - 3, an add or subtract of a literal at index - 2 and S_SETPC_B64
// at index, all on the same register code; the instruction at index - 1 is not examined. Any
// mismatch gives nullopt. With S_GETPC_B64 at 0x20, 4 bytes long, adding 0x40 gives 0x24 + 0x40 =
// 0x64.
std::optional<u32> ResolveSetPcTarget(std::span<const DecodedInstruction> insts, u32 index,
                                      std::span<const u32> pcs) {
    // An index below 3 would wrap around in the unsigned subtractions below.
    if (index < 3 || index >= insts.size() || index >= pcs.size()) {
        return std::nullopt;
    }
    const DecodedInstruction& setpc = insts[index];
    const DecodedInstruction& getpc = insts[index - 3];
    const DecodedInstruction& add = insts[index - 2];
    if (setpc.opcode != Opcode::S_SETPC_B64 || getpc.opcode != Opcode::S_GETPC_B64) {
        return std::nullopt;
    }
    const u32 reg = setpc.src[0].code;
    if (getpc.dst[0].code != reg) {
        return std::nullopt;
    }
    if (add.opcode != Opcode::S_ADD_U32 && add.opcode != Opcode::S_SUB_U32) {
        return std::nullopt;
    }
    // The offset must be a literal, because a register's value is not known here.
    if (add.dst[0].code != reg || add.src_count < 2 || add.src[1].kind != OperandKind::Literal) {
        return std::nullopt;
    }
    const u32 literal = add.src[1].code;
    // Negation wraps in unsigned arithmetic, so adding delta to base subtracts the literal.
    const u32 delta = add.opcode == Opcode::S_ADD_U32 ? literal : 0u - literal;
    const u32 base = pcs[index - 3] + getpc.length;
    const u32 target = base + delta;
    LOG_DEBUG(Render_Recompiler, "SetPC target: {} + {} = {}", base, delta, target);
    // Clears the low two bits, since instructions start on 4-byte words.
    return target & ~3u;
}

OperandKind OperandFieldFromCode(u32 code) {
    if (code <= 103) {
        return OperandKind::ScalarGpr;
    }
    if (code >= 129 && code <= 192) {
        return OperandKind::PositiveInteger;
    }
    if (code >= 193 && code <= 208) {
        return OperandKind::NegativeInteger;
    }
    if (code >= 256 && code <= 511) {
        return OperandKind::VectorGpr;
    }
    // Codes outside the ranges, such as 128, serve as their own enum value.
    return static_cast<OperandKind>(code);
}

// Subtracts the first opcode value of the encoding to get an index that starts at zero. The opcode
// must belong to the encoding, or the unsigned subtraction can wrap.
u32 FormatTableIndex(Encoding encoding, Opcode opcode) {
    const u32 value = static_cast<u32>(opcode);
    switch (encoding) {
    case Encoding::SOP2:
        return value;
    case Encoding::SOPK:
        return value - 45;
    case Encoding::SOP1:
        return value - 67;
    case Encoding::SOPC:
        return value - 121;
    case Encoding::SOPP:
        return value - 138;
    case Encoding::VOPC:
        return value - 165;
    case Encoding::VOP2:
        return value - 413;
    case Encoding::VOP1:
        return value - 473;
    case Encoding::VINTRP:
        return value - 1583;
    case Encoding::SMRD:
        return value - 1586;
    case Encoding::DS:
        return value - 1618;
    case Encoding::MUBUF:
        return value - 1874;
    case Encoding::MTBUF:
        return value - 1988;
    case Encoding::MIMG:
        return value - 1996;
    case Encoding::EXP:
        return value - 2108;
    case Encoding::VOP3P:
        return value - 2109;
    case Encoding::VOP3:
        // VOP3 can also carry compare, VOP2 and VOP1 opcodes, which get separate index ranges: 165
        // maps to 0, 413 to 413 - 157 = 256 and 473 to 473 - 89 = 384.
        if (value >= 165 && value <= 412) {
            return value - 165;
        }
        if (value >= 413 && value <= 472) {
            return value - 157;
        }
        if (value >= 473 && value <= 558) {
            return value - 89;
        }
        return value - 559;
    }
    return value;
}

// Size in bytes without a trailing literal; an encoding not listed gives 0.
u32 EncodingBaseSize(Encoding encoding) {
    switch (encoding) {
    case Encoding::SOP2:
    case Encoding::SOPK:
    case Encoding::SOP1:
    case Encoding::SOPC:
    case Encoding::SOPP:
    case Encoding::VOPC:
    case Encoding::VOP2:
    case Encoding::VOP1:
    case Encoding::SMRD:
    case Encoding::VINTRP:
        return 4;
    case Encoding::VOP3:
    case Encoding::VOP3P:
    case Encoding::DS:
    case Encoding::MUBUF:
    case Encoding::MTBUF:
    case Encoding::MIMG:
    case Encoding::EXP:
        return 8;
    }
    return 0;
}

} // namespace Shader::Gcn
