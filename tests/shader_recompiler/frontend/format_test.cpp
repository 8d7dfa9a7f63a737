#include <string_view>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/format.h"

namespace Shader::Gcn {
namespace {

TEST(OpcodeNames, NineHundredSixNamesAscendStrictly) {
    ASSERT_EQ(OpcodeNameCount(), 906u);
    for (std::size_t i = 1; i < OpcodeNameCount(); ++i) {
        EXPECT_LT(OpcodeValueAt(i - 1), OpcodeValueAt(i)) << OpcodeNameAt(i);
    }
    EXPECT_EQ(OpcodeValueAt(0), 0u);
    EXPECT_EQ(OpcodeValueAt(905), 2143u);
}

TEST(OpcodeNames, LookupByValue) {
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(165)), "V_CMP_F_F32");
    EXPECT_EQ(OpcodeName(static_cast<Opcode>(807)), "");
    EXPECT_EQ(OpcodeName(Opcode::S_ENDPGM), "S_ENDPGM");
    EXPECT_EQ(static_cast<u32>(Opcode::V_MAD_LEGACY_F32), 879u);
    EXPECT_EQ(static_cast<u32>(Opcode::EXP), 2108u);
    EXPECT_EQ(CategoryName(InstructionCategory::VectorInterpolation), "VectorInterpolation");
    EXPECT_EQ(CategoryName(static_cast<InstructionCategory>(10)), "");
}

TEST(FormatTables, SizesPerEncoding) {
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
        EXPECT_EQ(past.src_type, ScalarType::Undefined);
        EXPECT_EQ(past.inst_class, InstructionClass::Undefined);
    }
}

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
        {Encoding::VOPC, 169, C::VectorIntCompare16, K::VectorALU, 2, 1, T::Undefined,
         T::Undefined}, // V_CMP_LT_U16
        {Encoding::VOP3, 170, C::VectorIntCompare16, K::VectorALU, 2, 1, T::Undefined,
         T::Undefined}, // VOP3 V_CMP_EQ_U16
        {Encoding::VOPC, 170, C::VectorIntCompare16, K::VectorALU, 2, 1, T::Uint16, T::Uint16},
    };
    for (const Row& row : rows) {
        const OpcodeFormat f = InstructionFormat(row.encoding, row.index);
        SCOPED_TRACE(testing::Message() << EncodingName(row.encoding) << " " << row.index);
        EXPECT_EQ(f.inst_class, row.inst_class);
        EXPECT_EQ(f.category, row.category);
        EXPECT_EQ(f.src_count, row.src_count);
        EXPECT_EQ(f.dst_count, row.dst_count);
        EXPECT_EQ(f.src_type, row.src_type);
        EXPECT_EQ(f.dst_type, row.dst_type);
    }
}

TEST(FormatTables, ImageSampleModifiers) {
    EXPECT_EQ(ImageSampleModifiers(32), 0);   // IMAGE_SAMPLE
    EXPECT_EQ(ImageSampleModifiers(51), 140); // IMAGE_SAMPLE_D_CL_O
    EXPECT_EQ(ImageSampleModifiers(59), 204); // IMAGE_SAMPLE_C_D_CL_O
    EXPECT_EQ(ImageSampleModifiers(79), 96);  // IMAGE_GATHER4_C_LZ
    EXPECT_EQ(ImageSampleModifiers(96), 0);   // IMAGE_GET_LOD
    EXPECT_EQ(ImageSampleModifiers(104), 16); // IMAGE_SAMPLE_CD
    EXPECT_EQ(ImageSampleModifiers(112), 0);
}

TEST(FormatTablesDeathTest, UnknownEncodingStops) {
    EXPECT_EXIT(InstructionFormat(static_cast<Encoding>(0x12345678), 0),
                testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
} // namespace Shader::Gcn
