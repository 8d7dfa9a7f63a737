/*
 * Checks the opcode names and the per-encoding format tables that the decoder relies on. Some
 * tests pin sizes and picked rows by hand; the largest one reads a text fixture of all rows,
 * applies a short list of intended differences and compares the result with InstructionFormat,
 * OpcodeName and FormatTableIndex. A table is indexed by the instruction's op field, while an
 * Opcode is one number across all encodings. A deliberate change to a record therefore has to be
 * mirrored here, in the spot rows or in MENDED_ROWS.
 */
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/control_flow_helpers.h"
#include "shader_recompiler/frontend/fixture_lines.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader::Gcn {
namespace {

// Strict ascent also rules out two names with the same value. The values run from 0 to 2143 for
// 906 names, so the numbering has gaps, and an index into the name list is not an opcode value.
TEST(OpcodeNames, NineHundredSixNamesAscendStrictly) {
    // This has to stop the test on failure, since the last check reads index 905.
    ASSERT_EQ(OpcodeNameCount(), 906u);
    for (std::size_t i = 1; i < OpcodeNameCount(); ++i) {
        EXPECT_LT(OpcodeValueAt(i - 1), OpcodeValueAt(i)) << OpcodeNameAt(i);
    }
    EXPECT_EQ(OpcodeValueAt(0), 0u);
    EXPECT_EQ(OpcodeValueAt(905), 2143u);
}

TEST(OpcodeNames, LookupByValue) {
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(165)), "V_CMP_F_F32");
    // 807 is VOP3 field 248, a gap in the numbering. A gap gives an empty name rather than an
    // error, and so does a category past the last one, as the final check shows.
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(807)), "");
    EXPECT_EQ(OpcodeName(Opcode::S_ENDPGM), "S_ENDPGM");
    EXPECT_EQ(static_cast<u32>(Opcode::V_MAD_LEGACY_F32), 879u);
    EXPECT_EQ(static_cast<u32>(Opcode::EXP), 2108u);
    EXPECT_EQ(CategoryName(InstructionCategory::VectorInterpolation), "VectorInterpolation");
    EXPECT_EQ(CategoryName(static_cast<InstructionCategory>(10)), "");
}

TEST(FormatTables, SizesPerEncoding) {
    // The sizes add up to 2007, the row count that the fixture test asks for. VOP3 needs 884 rows
    // because its op field has ten bits, so fields above 511 have records too.
    const std::pair<Encoding, u32> sizes[] = {
        {Encoding::SOP2, 45},   {Encoding::SOPK, 22},  {Encoding::SOP1, 54},  {Encoding::SOPC, 17},
        {Encoding::SOPP, 28},   {Encoding::VOPC, 248}, {Encoding::VOP2, 60},  {Encoding::VOP1, 86},
        {Encoding::VOP3, 884},  {Encoding::VINTRP, 3}, {Encoding::SMRD, 32},  {Encoding::DS, 256},
        {Encoding::MUBUF, 114}, {Encoding::MTBUF, 8},  {Encoding::MIMG, 112}, {Encoding::EXP, 2},
        {Encoding::VOP3P, 36},
    };
    for (const auto& [encoding, size] : sizes) {
        EXPECT_EQ(FormatTableSize(encoding), size) << EncodingName(encoding);
        // Past the end the lookup gives the all-zero record instead of reading outside the table.
        const OpcodeFormat past = InstructionFormat(encoding, size);
        // The index equal to the size is the first one outside the table. Callers can recognise a
        // field without a usable record by these Undefined values, without checking the size
        // first.
        EXPECT_EQ(past.src_type, ScalarType::Undefined);
        EXPECT_EQ(past.inst_class, InstructionClass::Undefined);
    }
}

// One hand-written expectation: the table is picked by encoding and index is the op field within
// it, not an Opcode value.
struct Row {
    Encoding encoding;
    u32 index;
    InstructionClass inst_class;
    InstructionCategory category;
    u32 src_count;
    u32 dst_count;
    ScalarType src_type;
    ScalarType dst_type;
};

TEST(FormatTables, SpotRows) {
    using C = InstructionClass;
    using K = InstructionCategory;
    using T = ScalarType;
    // VOP3 repeats the shorter encodings at fixed distances: compares at the same field, VOP2 at
    // 256 + field and VOP1 at 384 + field. So VOP1 5 and VOP3 389 are one instruction, as are VOP2
    // 52 and VOP3 308. Their records are separate and may differ, as both pairs show, so a change
    // to one form doesn't carry over to the other.
    const Row rows[] = {
        {Encoding::VOP2, 32, C::VectorFloatArith32, K::VectorALU, 2, 1, T::Float32, T::Float32},
        {Encoding::VOP3, 288, C::VectorFloatArith32, K::VectorALU, 3, 1, T::Float32, T::Float32},
        {Encoding::VOP3, 374, C::VectorIntArith64, K::VectorALU, 3, 1, T::Uint32, T::Uint64},
        {Encoding::MIMG, 72, C::VectorMemoryImageSample, K::VectorMemory, 4, 1, T::Uint32,
         T::Float32}, // IMAGE_GATHER4_C
        {Encoding::SOPP, 3, C::Undefined, K::Undefined, 0, 0, T::Undefined, T::Undefined},
        {Encoding::SOPP, 27, C::Undefined, K::Undefined, 0, 0, T::Undefined, T::Undefined},
        {Encoding::SMRD, 29, C::ScalarMemoryUtility, K::ScalarMemory, 1, 0, T::Undefined,
         T::Undefined},
        {Encoding::EXP, 1, C::Undefined, K::Undefined, 0, 0, T::Undefined, T::Undefined},
        {Encoding::EXP, 0, C::ExportData, K::Export, 4, 1, T::Float32, T::Any},
        // V_CVT_F32_I32: VectorConvert as VOP1, VectorFloatTrans32 as VOP3.
        {Encoding::VOP1, 5, C::VectorConvert, K::VectorALU, 1, 1, T::Sint32, T::Float32},
        {Encoding::VOP3, 389, C::VectorFloatTrans32, K::VectorALU, 1, 1, T::Sint32, T::Float32},
        // S_BCNT1_I32_B64 reads 64 bits and writes a signed count.
        {Encoding::SOP1, 16, C::ScalarBitManip, K::ScalarALU, 1, 1, T::Uint64, T::Sint32},
        {Encoding::SOP1, 32, C::ScalarProgramFlow, K::FlowControl, 1, 1, T::Uint64, T::Uint64},
        {Encoding::SOP1, 31, C::ScalarProgramFlow, K::FlowControl, 0, 1, T::Uint64, T::Uint64},
        // Unsupported opcodes keep their class but have Undefined types.
        {Encoding::VOP2, 52, C::VectorFloatArith16, K::VectorALU, 2, 1, T::Undefined, T::Undefined},
        {Encoding::VOP3, 308, C::VectorFloatArith16, K::VectorALU, 2, 1, T::Float16, T::Float16},
        {Encoding::DS, 29, C::ScalarSync, K::FlowControl, 3, 1, T::Undefined, T::Undefined},
        {Encoding::DS, 57, C::DataShareRead, K::DataShare, 3, 1, T::Sint32, T::Sint32},
        {Encoding::SMRD, 8, C::ScalarMemoryRead, K::ScalarMemory, 1, 1, T::Float32, T::Float32},
        {Encoding::SMRD, 30, C::ScalarMemoryUtility, K::ScalarMemory, 0, 1, T::Any, T::Uint64},
        {Encoding::MUBUF, 81, C::VectorMemoryBufferAtomic, K::VectorMemory, 4, 1, T::Uint64,
         T::Uint32},
        {Encoding::MUBUF, 94, C::VectorMemoryBufferAtomic, K::VectorMemory, 4, 1, T::Float64,
         T::Float64},
        {Encoding::VOP3P, 32, C::VectorFloatArith32, K::VectorALU, 3, 1, T::Float32, T::Float32},
        {Encoding::VOP3P, 6, C::VectorIntArith16, K::VectorALU, 2, 1, T::Sint16, T::Uint16},
        {Encoding::SOPP, 23, C::Undefined, K::Undefined, 0, 1, T::Any, T::Any},
        {Encoding::VOPC, 169, C::VectorIntCompare16, K::VectorALU, 2, 1, T::Uint16,
         T::Uint16}, // V_CMP_LT_U16
        {Encoding::VOP3, 170, C::VectorIntCompare16, K::VectorALU, 2, 1, T::Uint16,
         T::Uint16}, // VOP3 V_CMP_EQ_U16
        {Encoding::VOP3, 407, C::VectorFloatRound64, K::VectorALU, 1, 1, T::Float64,
         T::Float64}, // VOP3 V_TRUNC_F64
        // Still stopping: the global data share and the legacy exponent.
        {Encoding::DS, 25, C::GlobalDataShareSemaphore, K::DataShare, 3, 1, T::Undefined,
         T::Undefined},
        {Encoding::VOP1, 70, C::Undefined, K::VectorALU, 1, 1, T::Undefined,
         T::Undefined}, // V_EXP_LEGACY_F32
        {Encoding::VOPC, 170, C::VectorIntCompare16, K::VectorALU, 2, 1, T::Uint16, T::Uint16},
    };
    for (const Row& row : rows) {
        const OpcodeFormat f = InstructionFormat(row.encoding, row.index);
        // Names the table and field in each failure below, since the compared values alone don't
        // say which row is wrong.
        SCOPED_TRACE(testing::Message() << EncodingName(row.encoding) << " " << row.index);
        EXPECT_EQ(f.inst_class, row.inst_class);
        EXPECT_EQ(f.category, row.category);
        EXPECT_EQ(f.src_count, row.src_count);
        EXPECT_EQ(f.dst_count, row.dst_count);
        EXPECT_EQ(f.src_type, row.src_type);
        EXPECT_EQ(f.dst_type, row.dst_type);
    }
}

// One row of the fixture extracted from the written format tables (extract_gcn_formats.py).
struct WrittenRow {
    // Members follow the column order of the fixture except for the grouped strings, so the
    // reading order is set by the extraction in ReadWrittenTables.
    std::string encoding;
    u32 field = 0;
    std::string name; // "-" for a field without an opcode
    u32 value = 0;
    std::string inst_class, category, src_type, dst_type; // "VALUE:NAME"
    u32 src_count = 0;
    u32 dst_count = 0;
    int sample_mask = -1; // MIMG rows only
};

std::vector<WrittenRow> ReadWrittenTables() {
    std::vector<WrittenRow> rows;
    for (const std::string& line : TestSupport::FixtureLines("gcn_format_fixture.txt")) {
        std::istringstream in{line};
        WrittenRow row;
        std::string value;
        in >> row.encoding >> row.field >> row.name >> value >> row.inst_class >> row.category >>
            row.src_count >> row.dst_count >> row.src_type >> row.dst_type;
        // A dash marks a field without an opcode and is stored as 0. Because 0 is also the value
        // of a real opcode, later code has to test the name for a dash and not the value.
        row.value = value == "-" ? 0 : static_cast<u32>(std::stoul(value));
        if (row.encoding == "MIMG") {
            in >> row.sample_mask;
        }
        // The check comes after the optional sample mask, so an image row that lacks its last
        // column is reported too. It is an EXPECT because googletest's ASSERT macros can't be used
        // in a function that returns a value.
        EXPECT_FALSE(in.fail()) << "bad fixture line: " << line;
        rows.push_back(std::move(row));
    }
    return rows;
}

/// Rows where the tables differ from the written ones on purpose: valid instructions that the
/// written tables left without operand types (so that decoding them stopped the game) and that the
/// translators now handle: the no-ops and cache invalidations, the unsigned 16-bit comparisons, and
/// the VOP3 forms of VOP1 opcodes that are translated in their VOP1 form.
struct MendedRow {
    std::string_view encoding;
    // Both ends are included, so a single field is written as the same number twice.
    u32 first_field, last_field;
    std::string_view inst_class, category; ///< empty: as written
    std::string_view src_type, dst_type;
};
// The entries cover 1 + 6 + 1 + 1 + 1 + 4 + 4 + 1 + 1 + 2 = 22 fields, the total that ExpectedRows
// checks. Types use the fixture's own number and name form, so they can replace its text directly.
constexpr MendedRow MENDED_ROWS[] = {
    {"VOPC", 169, 169, "", "", "2:Uint16", "2:Uint16"},                    // V_CMP_LT_U16
    {"VOP3", 169, 174, "", "", "2:Uint16", "2:Uint16"},                    // V_CMP_*_U16
    {"VOP1", 65, 65, "42:VectorMisc", "3:VectorALU", "1:Any", "1:Any"},    // V_CLREXCP
    {"VOP3", 449, 449, "42:VectorMisc", "3:VectorALU", "1:Any", "1:Any"},  // V_CLREXCP
    {"VOP3", 384, 384, "", "", "1:Any", "1:Any"},                          // V_NOP
    {"VOP3", 401, 404, "", "", "3:Uint32", "9:Float32"},                   // V_CVT_F32_UBYTE0-3
    {"VOP3", 407, 410, "", "", "10:Float64", "10:Float64"},                // V_TRUNC..V_FLOOR_F64
    {"SMRD", 31, 31, "", "", "1:Any", "1:Any"},                            // S_DCACHE_INV
    {"DS", 20, 20, "", "", "1:Any", "1:Any"},                              // DS_NOP
    {"MUBUF", 112, 113, "", "", "1:Any", "1:Any"},                         // BUFFER_WBINVL1[_SC]
};

/// The written rows with MENDED_ROWS applied; every mended row was written without types.
std::vector<WrittenRow> ExpectedRows() {
    std::vector<WrittenRow> rows = ReadWrittenTables();
    u32 mended = 0;
    for (WrittenRow& row : rows) {
        for (const MendedRow& m : MENDED_ROWS) {
            if (row.encoding != m.encoding || row.field < m.first_field ||
                row.field > m.last_field) {
                continue;
            }
            // An entry may only fill in a row that had no types. If the fixture gains types for
            // such a row, or two entries overlap, this fails and points at the entry to remove.
            EXPECT_EQ(row.dst_type, "0:Undefined") << row.encoding << " " << row.name;
            row.inst_class = m.inst_class.empty() ? row.inst_class : std::string{m.inst_class};
            row.category = m.category.empty() ? row.category : std::string{m.category};
            row.src_type = m.src_type;
            row.dst_type = m.dst_type;
            ++mended;
        }
    }
    // Catches an entry that matches no row, for instance after a misspelt encoding or a wrong
    // field number. The number has to change together with MENDED_ROWS.
    EXPECT_EQ(mended, 22u);
    return rows;
}

u32 EnumValue(const std::string& written) {
    // Takes the number before the colon, so "42:VectorMisc" gives 42. Comparing numbers pins the
    // enumerator values themselves as well as their meaning.
    return static_cast<u32>(std::stoul(written.substr(0, written.find(':'))));
}

// Every record of the seventeen tables (class, category, source and destination counts, both
// types), each opcode's name and value, and the image sample-modifier masks, against the fixture
// that extract_gcn_formats.py wrote from the written tables.
TEST(FormatTables, EveryRowAgreesWithTheWrittenTables) {
    constexpr Encoding all[] = {Encoding::SOP2,  Encoding::SOPK,   Encoding::SOP1, Encoding::SOPC,
                                Encoding::SOPP,  Encoding::VOPC,   Encoding::VOP2, Encoding::VOP1,
                                Encoding::VOP3,  Encoding::VINTRP, Encoding::SMRD, Encoding::DS,
                                Encoding::MUBUF, Encoding::MTBUF,  Encoding::MIMG, Encoding::EXP,
                                Encoding::VOP3P};
    // The fixture names encodings in text, so this map is built from EncodingName to lead back to
    // the enumerator. A row with a name that isn't in the map stops the test before the lookup
    // below could throw.
    std::map<std::string, Encoding> by_name;
    for (const Encoding e : all) {
        by_name.emplace(std::string(EncodingName(e)), e);
    }
    const std::vector<WrittenRow> rows = ExpectedRows();
    ASSERT_EQ(rows.size(), 2007u);
    std::map<std::string, u32> rows_per_encoding;
    for (const WrittenRow& row : rows) {
        SCOPED_TRACE(testing::Message() << row.encoding << " " << row.field << " " << row.name);
        ASSERT_EQ(by_name.count(row.encoding), 1u);
        const Encoding encoding = by_name.at(row.encoding);
        // The counter starts at 0 for each encoding and grows by one per row, so fields must run
        // without gaps from 0. After the loop it equals the number of rows, which is then compared
        // with the table size.
        EXPECT_EQ(row.field, rows_per_encoding[row.encoding]++) << "fixture rows out of order";
        const OpcodeFormat f = InstructionFormat(encoding, row.field);
        EXPECT_EQ(static_cast<u32>(f.inst_class), EnumValue(row.inst_class)) << row.inst_class;
        EXPECT_EQ(static_cast<u32>(f.category), EnumValue(row.category)) << row.category;
        EXPECT_EQ(f.src_count, row.src_count);
        EXPECT_EQ(f.dst_count, row.dst_count);
        EXPECT_EQ(static_cast<u32>(f.src_type), EnumValue(row.src_type))
            << "source " << row.src_type;
        EXPECT_EQ(static_cast<u32>(f.dst_type), EnumValue(row.dst_type))
            << "destination " << row.dst_type;
        if (row.name != "-") {
            const Opcode opcode = static_cast<Opcode>(row.value);
            EXPECT_EQ(OpcodeName(opcode), row.name);
            // Checks the way back from the global opcode to the field, so that the record reached
            // through an opcode is the one compared above. Fields without a name have no opcode
            // and skip this.
            EXPECT_EQ(FormatTableIndex(encoding, opcode), row.field);
        }
        if (encoding == Encoding::MIMG) {
            EXPECT_EQ(ImageSampleModifiers(row.field), row.sample_mask);
        }
    }
    for (const Encoding e : all) {
        EXPECT_EQ(FormatTableSize(e), rows_per_encoding[std::string(EncodingName(e))])
            << EncodingName(e);
    }
    // The category names are the written enumerators, in value order.
    for (const WrittenRow& row : rows) {
        // The text after the colon is the enumerator's name: "3:VectorALU" requires CategoryName
        // of 3 to return VectorALU. Only categories that occur in some row are covered.
        const auto colon = row.category.find(':');
        EXPECT_EQ(CategoryName(static_cast<InstructionCategory>(EnumValue(row.category))),
                  row.category.substr(colon + 1));
    }
}

// The mask holds one bit per name suffix. Fields 51 and 59 differ by the _C suffix alone, and 204
// - 140 = 64, so 64 is the depth-compare bit; 96 = 64 + 32 then leaves 32 for _LZ.
TEST(FormatTables, ImageSampleModifiers) {
    EXPECT_EQ(ImageSampleModifiers(32), 0);   // IMAGE_SAMPLE
    EXPECT_EQ(ImageSampleModifiers(51), 140); // IMAGE_SAMPLE_D_CL_O
    EXPECT_EQ(ImageSampleModifiers(59), 204); // IMAGE_SAMPLE_C_D_CL_O
    EXPECT_EQ(ImageSampleModifiers(79), 96);  // IMAGE_GATHER4_C_LZ
    EXPECT_EQ(ImageSampleModifiers(96), 0);   // IMAGE_GET_LOD
    EXPECT_EQ(ImageSampleModifiers(104), 16); // IMAGE_SAMPLE_CD
    // The image table has 112 rows, so this index is just past its end. A result of 0 can thus
    // mean no modifiers or no such row.
    EXPECT_EQ(ImageSampleModifiers(112), 0);
}

// An encoding without a table ends the process, unlike an index past the end of a known table,
// which gives the empty record.
TEST(FormatTablesDeathTest, UnknownEncodingStops) {
    EXPECT_EXIT(InstructionFormat(static_cast<Encoding>(0x12345678), 0),
                testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
} // namespace Shader::Gcn
