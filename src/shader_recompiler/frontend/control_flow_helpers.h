#pragma once

// Small pure lookups used while a shader is decoded and its control-flow graph is built.

#include <optional>
#include <span>

#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

/// True for the six S_CBRANCH_SCC0 .. S_CBRANCH_EXECNZ branches. The debugger branches
/// (S_CBRANCH_CDBG*) take the assertion stop "Unimplemented code!".
bool IsConditionalBranch(Opcode opcode);

/// The byte offset an S_SETPC_B64 at `index` jumps to, when the three instructions before it are
/// S_GETPC_B64 into its register pair and S_ADD_U32/S_SUB_U32 of a literal into the low half.
/// `pcs[i]` is the byte offset of instruction i. Nothing for any other pattern.
std::optional<u32> ResolveSetPcTarget(std::span<const DecodedInstruction> insts, u32 index,
                                      std::span<const u32> pcs);

/// Folds a raw 9-bit operand code: 0-103 scalar register, 129-192 positive and 193-208 negative
/// inline integer, 256-511 vector register; any other code is its own kind.
OperandKind OperandFieldFromCode(u32 code);

/// The index of an opcode's record in its encoding's format table.
u32 FormatTableIndex(Encoding encoding, Opcode opcode);

/// Base instruction size in bytes (4 or 8); 0 for a value that is no encoding.
u32 EncodingBaseSize(Encoding encoding);

} // namespace Shader::Gcn
