/*
 * Answers lookups in read-only tables: an encoding picks a table and the opcode field picks the
 * record in it, while opcode names are found through a value array and a name array that share one
 * index. Record lookup and table size go through the same encoding switch, so they agree on which
 * values count as encodings. Nothing here changes state, so the calls need no particular order.
 */
#include "shader_recompiler/frontend/format.h"

#include <array>
#include <span>
#include <string_view>

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

#include "gcn_tables.inc"

// Indexed by the numeric value of InstructionCategory, so the order must follow the enum:
// VectorMemory is 4 and reads entry 4.
constexpr std::array<std::string_view, 10> kCategoryNames{
    "Undefined",   "ScalarALU", "ScalarMemory",        "VectorALU", "VectorMemory",
    "FlowControl", "DataShare", "VectorInterpolation", "Export",    "DebugProfile",
};

// Pins the name count, so tables regenerated with a name added or dropped stop the build here.
static_assert(kOpcodeNames.size() == 906);

/// The table of an encoding; empty for a value that is no encoding.
std::span<const OpcodeFormat> TableOf(Encoding encoding) {
    switch (encoding) {
    case Encoding::SOP2:
        return kFormatSOP2;
    case Encoding::SOPK:
        return kFormatSOPK;
    case Encoding::SOP1:
        return kFormatSOP1;
    case Encoding::SOPC:
        return kFormatSOPC;
    case Encoding::SOPP:
        return kFormatSOPP;
    case Encoding::VOPC:
        return kFormatVOPC;
    case Encoding::VOP2:
        return kFormatVOP2;
    case Encoding::VOP1:
        return kFormatVOP1;
    case Encoding::VOP3:
        return kFormatVOP3;
    case Encoding::VINTRP:
        return kFormatVINTRP;
    case Encoding::SMRD:
        return kFormatSMRD;
    case Encoding::DS:
        return kFormatDS;
    case Encoding::MUBUF:
        return kFormatMUBUF;
    case Encoding::MTBUF:
        return kFormatMTBUF;
    case Encoding::MIMG:
        return kFormatMIMG;
    case Encoding::EXP:
        return kFormatEXP;
    case Encoding::VOP3P:
        return kFormatVOP3P;
    }
    return {};
}

} // namespace

OpcodeFormat InstructionFormat(Encoding encoding, u32 index) {
    const std::span<const OpcodeFormat> table = TableOf(encoding);
    if (table.empty()) {
        UNREACHABLE();
    }
    return index < table.size() ? table[index] : OpcodeFormat{};
}

u32 FormatTableSize(Encoding encoding) {
    return static_cast<u32>(TableOf(encoding).size());
}

// Field 33 reads entry 0 and field 111 reads entry 78; a field outside 33 to 111 has no entry and
// reports no modifiers.
u8 ImageSampleModifiers(u32 opcode_field) {
    if (opcode_field < 33 || opcode_field > 111) {
        return 0;
    }
    return kImageSampleModifiers[opcode_field - 33];
}

std::string_view OpcodeName(Opcode opcode) {
    const u32 value = static_cast<u32>(opcode);
    for (std::size_t i = 0; i < kOpcodeValues.size(); ++i) {
        // The two arrays are parallel: the position of the value is the position of its name.
        // Opcode values have gaps, so the value itself cannot serve as the index.
        if (kOpcodeValues[i] == value) {
            return kOpcodeNames[i];
        }
    }
    return {};
}

std::string_view CategoryName(InstructionCategory category) {
    const u32 index = static_cast<u32>(category);
    return index < kCategoryNames.size() ? kCategoryNames[index] : std::string_view{};
}

std::string_view EncodingName(Encoding encoding) {
    switch (encoding) {
    case Encoding::SOP2:
        return "SOP2";
    case Encoding::SOPK:
        return "SOPK";
    case Encoding::SOP1:
        return "SOP1";
    case Encoding::SOPC:
        return "SOPC";
    case Encoding::SOPP:
        return "SOPP";
    case Encoding::VOPC:
        return "VOPC";
    case Encoding::VOP2:
        return "VOP2";
    case Encoding::VOP1:
        return "VOP1";
    case Encoding::VOP3:
        return "VOP3";
    case Encoding::VINTRP:
        return "VINTRP";
    case Encoding::SMRD:
        return "SMRD";
    case Encoding::DS:
        return "DS";
    case Encoding::MUBUF:
        return "MUBUF";
    case Encoding::MTBUF:
        return "MTBUF";
    case Encoding::MIMG:
        return "MIMG";
    case Encoding::EXP:
        return "EXP";
    case Encoding::VOP3P:
        return "VOP3P";
    }
    return {};
}

std::size_t OpcodeNameCount() {
    return kOpcodeNames.size();
}

// The caller keeps index below OpcodeNameCount(); the same index in OpcodeValueAt gives the
// matching value.
std::string_view OpcodeNameAt(std::size_t index) {
    return kOpcodeNames[index];
}

u32 OpcodeValueAt(std::size_t index) {
    return kOpcodeValues[index];
}

} // namespace Shader::Gcn
