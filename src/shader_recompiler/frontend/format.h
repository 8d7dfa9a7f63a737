#pragma once

// The per-opcode format records: one read-only table per encoding, indexed by the opcode field
// (VOP3 by its 10-bit op). Generated from gcn_opcodes.txt by gen_gcn_tables.py.

#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

struct OpcodeFormat {
    InstructionClass inst_class;
    InstructionCategory category;
    u32 src_count;
    u32 dst_count; ///< 1 in every opcode's record, 0 in the all-zero records
    ScalarType src_type;
    ScalarType dst_type;
};
static_assert(sizeof(OpcodeFormat) == 24);

/// A copy of the record at `index` in the table of `encoding`. An index past the table's end gives
/// an all-zero record (whose Undefined types make the decoder reject the instruction). A value that
/// is none of the seventeen encodings takes the unreachable stop.
OpcodeFormat InstructionFormat(Encoding encoding, u32 index);

/// Number of records in the table of `encoding` (0 for any other value).
u32 FormatTableSize(Encoding encoding);

/// The sample-modifier mask of a MIMG opcode field: 1 explicit LOD, 2 LOD bias, 4 LOD clamp,
/// 8 derivatives, 16 coarse derivatives, 32 LOD zero, 64 depth compare, 128 texel offset.
u8 ImageSampleModifiers(u32 opcode_field);

} // namespace Shader::Gcn
