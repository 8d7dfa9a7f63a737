/*
 * Checks the instruction decoder by feeding it literal machine words and comparing the result with
 * what the bit fields of those words say. DecodeOne wraps the dwords in a CodeSlice, runs a new
 * decoder and checks the consumed length; the test then looks at opcode, operands, counts and the
 * packed control word. Tests about log output capture stderr around the decode, and the death test
 * calls the decoder directly because malformed words end the process. In the case tables the
 * assembly text only labels failures, while the words drive the decoder.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/control_flow_helpers.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

using ::testing::ExitedWithCode;

// Words below were assembled with llvm-mc (-mcpu=bonaire; SDWA and DPP extension words with
// -mcpu=gfx900, paired with the bonaire first word of the same opcode).

DecodedInstruction DecodeOne(const std::vector<u32>& words, u32 expected_length) {
    // The slice points into the caller's vector and ends one past its last dword, so the decoder
    // can tell when an instruction is cut short. Decoding advances slice.current, which lets the
    // length be checked twice: as reported and as really consumed. For two words the pointer moves
    // by 2 dwords, times 4 gives 8 bytes.
    CodeSlice slice{words.data(), words.data() + words.size()};
    InstructionDecoder decoder;
    DecodedInstruction inst = decoder.decodeInstruction(slice);
    EXPECT_EQ(inst.length, expected_length);
    EXPECT_EQ(static_cast<u32>(slice.current - words.data()) * 4, inst.length);
    return inst;
}

// Opcode values are the hardware op field plus a start value per encoding. SOPP starts at 138 and
// this word has op 1 in bits 16-22, hence 139. The death test below meets the same rule with op
// 11, which gives 149.
TEST(Decode, EndProgram) {
    const auto inst = DecodeOne({0xBF810000}, 4);
    EXPECT_EQ(inst.opcode, Opcode::S_ENDPGM);
    EXPECT_EQ(static_cast<u32>(inst.opcode), 139u);
    EXPECT_EQ(inst.encoding, Encoding::SOPP);
    EXPECT_EQ(inst.dst_count, 0u);
    EXPECT_EQ(inst.category, InstructionCategory::FlowControl);
}

// The word 0xBEEB03FF splits into destination 107 (bits 16-22), op 3 (bits 8-15) and source 255,
// the code that takes its value from the next dword. SOP1 values start at 67, after the 45 SOP2
// and 22 SOPK fields, so the opcode is 70. A special register's kind is its raw operand code,
// which is why the destination kind compares equal to 107.
TEST(Decode, ScalarMoveOfLiteralToVccHi) {
    const auto inst = DecodeOne({0xBEEB03FF, 0x12345678}, 8);
    EXPECT_EQ(inst.opcode, Opcode::S_MOV_B32);
    EXPECT_EQ(static_cast<u32>(inst.opcode), 70u);
    EXPECT_EQ(inst.src[0].kind, OperandKind::Literal);
    EXPECT_EQ(inst.src[0].type, ScalarType::Uint32);
    EXPECT_EQ(inst.src[0].code, 0x12345678u);
    EXPECT_EQ(static_cast<u32>(inst.dst[0].kind), 107u);
    EXPECT_EQ(inst.dst[0].type, ScalarType::Uint32);
    EXPECT_EQ(inst.src_count, 1u);
    EXPECT_EQ(inst.dst_count, 1u);
}

TEST(Decode, FreshOperandsAreReset) {
    const auto inst = DecodeOne({0xBF810000}, 4);
    // S_ENDPGM has no sources, so these entries show the state an operand has before the decoder
    // fills it. The selector defaults 7 and 3 lie outside the defined SDWA encodings (0-6 and
    // 0-2), so an untouched operand differs from one that selects byte 0.
    for (const Operand& op : inst.src) {
        EXPECT_EQ(op.kind, OperandKind::Undefined);
        EXPECT_EQ(op.code, 0xFFFFFFFFu);
        EXPECT_EQ(op.sdwa_sel, 7u);
        EXPECT_EQ(op.sdwa_dst_unused, 3u);
        EXPECT_FALSE(op.has_dpp);
    }
}

// The first source of a VOP2 word is a 9-bit code where 256 and up mean vector registers, while
// the second is an 8-bit register number. 0x060204FF is therefore op 3, destination 1, second
// source 2 and first source 255, the literal marker.
TEST(Decode, VectorLiteralAndExtraLiteral) {
    // v_add_f32 v1, 0x40490fdb, v2
    auto inst = DecodeOne({0x060204FF, 0x40490FDB}, 8);
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_F32);
    EXPECT_EQ(inst.src[0].code, 0x40490FDBu);
    EXPECT_EQ(inst.src[1].kind, OperandKind::VectorGpr);
    EXPECT_EQ(inst.src[1].code, 2u);
    EXPECT_EQ(inst.dst[0].code, 1u);
    // v_madmk_f32 v1, v2, 0x41200000, v3
    inst = DecodeOne({0x40020702, 0x41200000}, 8);
    EXPECT_EQ(inst.opcode, Opcode::V_MADMK_F32);
    EXPECT_EQ(inst.src_count, 3u);
    // The assembly text puts the constant second, but the decoder stores it last: v2 is src[0], v3
    // is src[1] and the constant is src[2]. The constant has no source field in the first word;
    // the opcode alone says that a dword follows.
    EXPECT_EQ(inst.src[2].kind, OperandKind::Literal);
    EXPECT_EQ(inst.src[2].type, ScalarType::Float32);
    EXPECT_EQ(inst.src[2].code, 0x41200000u);
    // v_madmk_f32 with an SDWA source: literal, then the SDWA word.
    inst = DecodeOne({0x400206F9, 0x41200000, 0x06060602}, 12);
    // The order in which the two extra dwords are read matters. If they were swapped, src[2] would
    // hold 0x06060602 and src[0] would become register 0, the low byte of 0x41200000, instead of
    // register 2.
    EXPECT_EQ(inst.src[2].code, 0x41200000u);
    EXPECT_EQ(inst.src[0].kind, OperandKind::VectorGpr);
    EXPECT_EQ(inst.src[0].code, 2u);
    // s_setreg_imm32_b32 hwreg(HW_REG_MODE), 5
    inst = DecodeOne({0xBA80F801, 0x00000005}, 8);
    EXPECT_EQ(inst.opcode, Opcode::S_SETREG_IMM32_B32);
    EXPECT_EQ(inst.src_count, 1u);
    EXPECT_EQ(inst.src[0].kind, OperandKind::Literal);
    EXPECT_EQ(inst.src[0].code, 5u);
    // The 16-bit immediate of the SOPK word names the hardware register and bit range, not an
    // operand. It travels in control, so src_count stays 1 and src[0] is free for the trailing
    // dword.
    EXPECT_EQ(inst.control, 0xF801u);
}

TEST(Decode, LiteralGoesToTheFirstLiteralSourceOnly) {
    // s_add_u32 s4, 0x1234, 0x1234
    const auto inst = DecodeOne({0x8004FFFF, 0x00001234}, 8);
    EXPECT_EQ(inst.src[0].code, 0x1234u);
    EXPECT_EQ(inst.src[1].kind, OperandKind::Literal);
    // Both source fields hold 255, but one dword follows and it is given to src[0]. src[1] keeps
    // its Literal kind with the raw field value 255 as its code, so that code is the marker and
    // not the operand's value.
    EXPECT_EQ(inst.src[1].code, 255u);
}

TEST(Decode, CompareDestinations) {
    // v_cmp_lt_f32 vcc, v1, v2
    auto inst = DecodeOne({0x7C020501}, 4);
    EXPECT_EQ(inst.opcode, Opcode::V_CMP_LT_F32);
    // The compact compare has no destination field: the result goes to VCC by definition, and the
    // decoder records it in dst[1] while the count stays 0. Code that wants the compare result
    // must look at dst[1] and can't rely on dst_count. The type is 64-bit because the result is a
    // lane mask held in a register pair.
    EXPECT_EQ(inst.dst_count, 0u);
    EXPECT_EQ(inst.dst[1].kind, OperandKind::VccLo);
    EXPECT_EQ(inst.dst[1].type, ScalarType::Uint64);
    EXPECT_EQ(inst.dst[1].code, 106u);
    // v_cmp_lt_f32_e64 s[4:5], v1, v2
    inst = DecodeOne({0xD0020004, 0x00020501}, 8);
    EXPECT_EQ(inst.opcode, Opcode::V_CMP_LT_F32);
    EXPECT_EQ(inst.encoding, Encoding::VOP3);
    EXPECT_EQ(inst.dst_count, 1u);
    // The VOP3 form keeps the same opcode and the same dst[1] slot, but the register now comes
    // from the low byte of the first word, here 4. That lets a reader of the result treat both
    // forms alike.
    EXPECT_EQ(inst.dst[1].kind, OperandKind::ScalarGpr);
    EXPECT_EQ(inst.dst[1].code, 4u);
    EXPECT_EQ(inst.src[0].kind, OperandKind::VectorGpr);
    EXPECT_EQ(inst.src[0].code, 1u);
}

TEST(Decode, Vop3ScalarDestinationForms) {
    // v_add_i32_e64 v1, s[6:7], v2, v3: bits 8-14 hold s6, which sets no flags.
    auto inst = DecodeOne({0xD24A0601, 0x00020702}, 8);
    // The field value 6 is binary 110, so bits 9 and 10 of the word are set. In the other VOP3
    // layout those bits are the abs flags of src[1] and src[2]. The decoder must pick the layout
    // by opcode, or an s6 destination would turn into two absolute values; the loop below guards
    // against that.
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_I32);
    EXPECT_EQ(inst.dst_count, 2u);
    EXPECT_EQ(inst.dst[0].kind, OperandKind::VectorGpr);
    EXPECT_EQ(inst.dst[0].code, 1u);
    EXPECT_EQ(inst.dst[1].kind, OperandKind::ScalarGpr);
    EXPECT_EQ(inst.dst[1].code, 6u);
    EXPECT_EQ(inst.dst[1].type, ScalarType::Uint64);
    for (const Operand& src : inst.src) {
        EXPECT_FALSE(src.abs);
        EXPECT_FALSE(src.op_sel);
    }
    EXPECT_FALSE(inst.dst[0].clamp);
    // v_mad_f32 v1, v2, v3, v4: dst_count 2 without a scalar destination.
    inst = DecodeOne({0xD2820001, 0x04120702}, 8);
    EXPECT_EQ(inst.opcode, Opcode::V_MAD_F32);
    EXPECT_EQ(inst.dst_count, 2u);
    // A count of 2 doesn't prove that dst[1] was decoded. Here its kind stays Undefined although
    // its type is set, while the next case has a count of 1 and a filled dst[1]. The kind is what
    // tells whether a scalar destination exists.
    EXPECT_EQ(inst.dst[1].kind, OperandKind::Undefined);
    EXPECT_EQ(inst.dst[1].type, ScalarType::Uint64);
    EXPECT_EQ(inst.src[2].code, 4u);
    // v_mad_u64_u32 v[1:2], s[4:5], v2, v3, v[4:5]
    inst = DecodeOne({0xD2EC0401, 0x04120702}, 8);
    EXPECT_EQ(inst.opcode, Opcode::V_MAD_U64_U32);
    EXPECT_EQ(inst.dst_count, 1u);
    EXPECT_EQ(inst.dst[1].kind, OperandKind::ScalarGpr);
    EXPECT_EQ(inst.dst[1].code, 4u);
    // The format record has one type for all sources, Uint32 for this opcode, so the 64-bit addend
    // needs a type of its own from the decoder. TypeOverrides below compares such operands with
    // their record.
    EXPECT_EQ(inst.src[2].type, ScalarType::Uint64);
    EXPECT_EQ(inst.dst[0].type, ScalarType::Uint64);
}

// No assembler writes the VOP3 ops from 512 up: bit 16 is the top bit of the 10-bit op, so these
// words are built by hand. The same low nine bits without bit 16 name another opcode.
TEST(Decode, Vop3OpsAbove511TakeBit16AsTheirTopBit) {
    // v_add3_u32 v1, |v2|, v3, v4: op 877 = 512 + 365.
    const u32 word0 = 0xD0000000u | (365u << 17) | (1u << 16) | (1u << 8) | 1u;
    // VOP3 sources are 9 bits wide and sit side by side, at bits 0, 9 and 18 of the second word.
    // Vector register n is written as 256 + n, so 258, 259 and 260 are v2, v3 and v4.
    const u32 word1 = 258u | (259u << 9) | (260u << 18);
    auto inst = DecodeOne({word0, word1}, 8);
    EXPECT_EQ(inst.opcode, Opcode::V_ADD3_U32);
    // VOP3 opcode values start at 559, so op 877 becomes 1436. Dropping bit 16 from the op would
    // give 559 + 365 = 924, which is a valid but different instruction.
    EXPECT_EQ(static_cast<u32>(inst.opcode), 559u + 877u);
    EXPECT_EQ(inst.encoding, Encoding::VOP3);
    EXPECT_EQ(inst.category, InstructionCategory::VectorALU);
    EXPECT_EQ(inst.src_count, 3u);
    EXPECT_EQ(inst.dst_count, 1u);
    EXPECT_TRUE(inst.src[0].abs);
    EXPECT_EQ(inst.src[2].code, 4u);
    EXPECT_EQ(inst.src[2].type, ScalarType::Uint32);
    EXPECT_EQ(inst.dst[1].kind, OperandKind::Undefined);
    // Without bit 16 the op is 365, V_DIV_SCALE_F32, whose bits 8-14 are a scalar destination.
    inst = DecodeOne({word0 & ~(1u << 16), word1}, 8);
    EXPECT_EQ(inst.opcode, Opcode::V_DIV_SCALE_F32);
    EXPECT_EQ(inst.dst_count, 2u);
    // The two words differ in bit 16 alone, yet bit 8 changes its meaning with the opcode: it was
    // the abs flag of src[0] above and is now the lowest bit of the scalar destination field,
    // giving s1.
    EXPECT_EQ(inst.dst[1].kind, OperandKind::ScalarGpr);
    EXPECT_EQ(inst.dst[1].code, 1u);
    EXPECT_FALSE(inst.src[0].abs);
    // v_add_nc_u16 v1, v2, v3: op 771 = 512 + 259, two 16-bit sources.
    inst = DecodeOne({0xD0000000u | (259u << 17) | (1u << 16) | 1u, 258u | (259u << 9)}, 8);
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_NC_U16);
    EXPECT_EQ(inst.src_count, 2u);
    EXPECT_EQ(inst.src[0].type, ScalarType::Uint16);
    EXPECT_EQ(inst.dst[0].type, ScalarType::Uint16);
}

TEST(Decode, Vop3Modifiers) {
    // v_mad_f32 v1, -|v2|, v3, |v4| clamp mul:4 (hand-built: abs bits 8 and 10, clamp 11, neg 61,
    // omod 2).
    const u64 q = 0x04120702D2820001ull | (1ull << 8) | (1ull << 10) | (1ull << 11) | (1ull << 61) |
                  (2ull << 59);
    // The 64-bit value is built with the first instruction word in its low half, so the low half
    // must be passed first. Bits 59 and 61 of the whole are bits 27 and 29 of the second word.
    const auto inst = DecodeOne({static_cast<u32>(q), static_cast<u32>(q >> 32)}, 8);
    EXPECT_TRUE(inst.src[0].abs);
    EXPECT_TRUE(inst.src[0].neg);
    EXPECT_FALSE(inst.src[1].abs);
    EXPECT_TRUE(inst.src[2].abs);
    EXPECT_TRUE(inst.dst[0].clamp);
    // The output modifier is stored as the factor to multiply by, not as the 2-bit field: field
    // value 2 becomes 4.0.
    EXPECT_EQ(inst.dst[0].output_multiplier, 4.0f);
}

TEST(Decode, ReadLaneDestinations) {
    // v_readlane_b32 s5, v1, s2
    const auto inst = DecodeOne({0x020A0501}, 4);
    EXPECT_EQ(inst.opcode, Opcode::V_READLANE_B32);
    // These bits are read as vector registers in an ordinary VOP2 word. A lane read is an
    // exception, since its lane selector and its result are scalar: 0x020A0501 has 2 in the second
    // source field and 5 in the destination field, meaning s2 and s5. Only the first source is
    // still v1.
    EXPECT_EQ(inst.src[1].kind, OperandKind::ScalarGpr);
    EXPECT_EQ(inst.src[1].code, 2u);
    EXPECT_EQ(inst.dst[0].kind, OperandKind::ScalarGpr);
    EXPECT_EQ(inst.dst[0].code, 5u);
    EXPECT_EQ(inst.dst[0].type, ScalarType::Uint32);
}

TEST(Decode, MemoryControlWords) {
    // buffer_load_dwordx3 v[1:3], v2, s[4:7], 0 offen: count 3, size 12.
    auto inst = DecodeOne({0xE03C1000, 0x80010102}, 8);
    EXPECT_EQ(inst.opcode, Opcode::BUFFER_LOAD_DWORDX3);
    // For buffer loads the top byte of the 64-bit control word packs two numbers: the component
    // count in bits 56-58 and the byte size from bit 59 up. Three dwords give 3 and 12. Nothing
    // lies above the size, so it needs no mask.
    EXPECT_EQ((inst.control >> 56) & 7, 3u);
    EXPECT_EQ(inst.control >> 59, 12u);
    EXPECT_EQ(inst.src[0].code, 2u);
    EXPECT_EQ(inst.src[1].code, 1u);
    EXPECT_EQ(inst.src[2].kind, OperandKind::ScalarGpr);
    // The resource field counts in groups of four scalar registers and the decoder keeps it
    // unscaled, so s[4:7] appears as code 1. A user of this operand has to multiply by 4 to get
    // the first register. The offset in src[3] is not scaled: code 1 there means s1.
    EXPECT_EQ(inst.src[2].code, 1u);
    EXPECT_EQ(inst.src[3].kind, OperandKind::ConstZero);
    // buffer_load_ubyte v1, v2, s[4:7], s1 offen: count 1, size 1.
    inst = DecodeOne({0xE0201000, 0x01010102}, 8);
    EXPECT_EQ((inst.control >> 56) & 7, 1u);
    EXPECT_EQ(inst.control >> 59, 1u);
    EXPECT_EQ(inst.src[3].kind, OperandKind::ScalarGpr);
    EXPECT_EQ(inst.src[3].code, 1u);
    // ds_write2st64_b32 v1, v2, v3 offset1:1
    inst = DecodeOne({0xD83C0100, 0x00030201}, 8);
    EXPECT_EQ(inst.opcode, Opcode::DS_WRITE2ST64_B32);
    // Data share instructions lay out control differently from buffer ones. The low 16 bits hold
    // both offset bytes as encoded, with offset1 in the high byte, so 0x0100 is offset0 = 0 and
    // offset1 = 1. Bit 21 marks the form whose offsets step by 64 elements, and bits 22-25 give
    // the bytes per element.
    EXPECT_TRUE((inst.control >> 21) & 1);
    EXPECT_FALSE((inst.control >> 18) & 1);
    EXPECT_EQ((inst.control >> 22) & 0xF, 4u);
    EXPECT_EQ(inst.control & 0xFFFF, 0x0100u);
    // ds_read_i8 v1, v2: signed, one byte.
    inst = DecodeOne({0xD8E40000, 0x01000002}, 8);
    EXPECT_TRUE((inst.control >> 19) & 1);
    EXPECT_EQ((inst.control >> 22) & 0xF, 1u);
    EXPECT_EQ(inst.dst[0].code, 1u);
    // ds_min_f32 v1, v2: size 0.
    inst = DecodeOne({0xD8480000, 0x00000201}, 8);
    // Zero doesn't mean that no memory is touched, since the instruction works on a 32-bit float.
    // The access width of this operation has to come from the opcode.
    EXPECT_EQ((inst.control >> 22) & 0xF, 0u);
}

TEST(Decode, SmrdDwordCountAndOffsetRegister) {
    // s_load_dwordx4 s[8:11], s[2:3], 0x4 and s_buffer_load_dword s0, s[4:7], s9
    auto inst = DecodeOne({0xC0840304}, 4);
    EXPECT_EQ(inst.opcode, Opcode::S_LOAD_DWORDX4);
    // The count needs five bits because scalar loads go up to 16 dwords. In 0xC0840304 bit 8 is
    // set, so the low byte is an immediate offset and src[1] stays Undefined.
    EXPECT_EQ((inst.control >> 9) & 0x1F, 4u);
    // The base field counts register pairs and is kept unscaled, so s[2:3] is code 1. The
    // destination is a plain register number, here 8.
    EXPECT_EQ(inst.src[0].code, 1u);
    EXPECT_EQ(inst.dst[0].code, 8u);
    EXPECT_EQ(inst.src[1].kind, OperandKind::Undefined);
    inst = DecodeOne({0xC2000409}, 4);
    EXPECT_EQ(inst.opcode, Opcode::S_BUFFER_LOAD_DWORD);
    EXPECT_EQ((inst.control >> 9) & 0x1F, 1u);
    // With bit 8 clear, the low byte 9 names a scalar register instead of an immediate, and the
    // offset becomes a second source.
    EXPECT_EQ(inst.src[1].kind, OperandKind::ScalarGpr);
    EXPECT_EQ(inst.src[1].code, 9u);
    EXPECT_EQ(inst.src[1].type, ScalarType::Uint32);
}

TEST(Decode, SubDwordAddressing) {
    // v_add_f32_sdwa v1, v2, v3 dst_unused:UNUSED_PRESERVE src0_sel:BYTE_1
    auto inst = DecodeOne({0x060206F9, 0x06011602}, 8);
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_F32);
    EXPECT_EQ(inst.src[0].kind, OperandKind::VectorGpr);
    EXPECT_EQ(inst.src[0].code, 2u);
    // The extension word replaces the marker 249 in src[0] with the real register in its low byte.
    // 0x06011602 then splits into destination selector 6 (bits 8-10), unused-bits mode 2 (bits
    // 11-12), src0 selector 1 (bits 16-18) and src1 selector 6 (bits 24-26); 6 selects the whole
    // dword.
    EXPECT_EQ(inst.src[0].sdwa_sel, 1u);
    EXPECT_EQ(inst.src[1].sdwa_sel, 6u);
    EXPECT_EQ(inst.dst[0].sdwa_sel, 6u);
    EXPECT_EQ(inst.dst[0].sdwa_dst_unused, 2u);
    // v_cmp_lt_f32_sdwa s[4:5], v1, v2 src0_sel:WORD_1 / the same into vcc.
    inst = DecodeOne({0x7C0204F9, 0x06058401}, 8);
    // For compares, bits 8-15 of the extension word name a scalar destination instead of a
    // selector. Bit 15 says whether the register in bits 8-14 counts: 0x84 gives s4, and 0x00 in
    // the last case falls back to VCC. The result sits in dst[0] here, unlike dst[1] in the plain
    // compare forms.
    EXPECT_EQ(inst.dst[0].kind, OperandKind::ScalarGpr);
    EXPECT_EQ(inst.dst[0].code, 4u);
    EXPECT_EQ(inst.src[0].sdwa_sel, 5u);
    EXPECT_EQ(inst.dst_count, 0u);
    inst = DecodeOne({0x7C0204F9, 0x06050001}, 8);
    EXPECT_EQ(inst.dst[0].kind, OperandKind::VccLo);
}

TEST(Decode, SdwaOutsideVectorEncodingsWarnsAndKeepsTheMarker) {
    testing::internal::CaptureStderr();
    const auto inst = DecodeOne({0x800402F9, 0x00000000}, 8);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(inst.opcode, Opcode::S_ADD_U32);
    // A scalar add has no SDWA form, so the marker 249 can't be resolved to a register and remains
    // as the operand's kind. The decoder warns and goes on, and the expected length of 8 shows
    // that the extension dword is still consumed, which keeps the next instruction aligned.
    EXPECT_EQ(inst.src[0].kind, OperandKind::Sdwa);
    EXPECT_NE(log.find("illegal instruction: SDWA used outside VOP1/VOP2/VOPC"), std::string::npos)
        << log;
}

TEST(Decode, DataParallelPrimitives) {
    testing::internal::CaptureStderr();
    // v_mov_b32_dpp v1, v2 row_shl:1 row_mask:0xa bank_mask:0x1
    auto inst = DecodeOne({0x7E0202FA, 0xA1010102}, 8);
    EXPECT_EQ(inst.opcode, Opcode::V_MOV_B32);
    EXPECT_EQ(inst.src[0].kind, OperandKind::VectorGpr);
    EXPECT_EQ(inst.src[0].code, 2u);
    EXPECT_TRUE(inst.src[0].has_dpp);
    // The 9-bit control in bits 8-16 is 0x101. The decoder splits it into an operation and a shift
    // amount of 1. The row mask is the top four bits of the word and the bank mask the four below,
    // so 0xA1 gives 0xA and 0x1.
    EXPECT_EQ(inst.src[0].dpp_operation, DppOperation::DppRowShiftLeft);
    EXPECT_EQ(inst.src[0].dpp_value, 1u);
    EXPECT_EQ(inst.src[0].dpp_row_mask, 0xA);
    EXPECT_EQ(inst.src[0].dpp_bank_mask, 0x1);
    // v_mov_b32_dpp v1, v2 row_half_mirror
    inst = DecodeOne({0x7E0202FA, 0xFF014102}, 8);
    EXPECT_EQ(inst.src[0].dpp_operation, DppOperation::DppRowHalfMirror);
    EXPECT_EQ(inst.src[0].dpp_value, 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    // One capture covers both decodes, as googletest allows a single stderr capture at a time, and
    // the search looks for the line of the first. The name is empty for this operation, which
    // leaves two spaces, and masks print in binary without leading zeros.
    EXPECT_NE(log.find("unhandled DPP operation:  (0x101), value 1, bc false, row_mask 0b1010, "
                       "bank_mask 0b1"),
              std::string::npos)
        << log;
}

// Packed (VOP3P) source modifiers, one flag per source: neg (low half), neg_hi, op_sel and
// op_sel_hi, and the destination clamp. Words from llvm-mc -mcpu=gfx1010.
TEST(Decode, PackedSourceModifiers) {
    struct Flags {
        bool neg, neg_hi, op_sel, op_sel_hi;
    };
    struct Case {
        const char* text;
        std::vector<u32> words;
        Opcode opcode;
        u32 src_count;
        Flags src[3];
        bool clamp;
    };
    // Flags are listed per source, whereas the assembly text lists them per modifier. In
    // 0xCC0EAE01, bits 8-10 are neg_hi, 11-13 op_sel, 14 the op_sel_hi of the third source and 15
    // clamp. The second word holds op_sel_hi of the first two sources in bits 27-28 and neg in
    // bits 29-31.
    const Case cases[] = {
        {"v_pk_fma_f16 v1, v2, v3, v4 op_sel:[1,0,1] op_sel_hi:[0,1,0] neg_lo:[1,0,0] "
         "neg_hi:[0,1,1] clamp",
         {0xCC0EAE01, 0x34120702},
         Opcode::V_PK_FMA_F16,
         3,
         {{true, false, true, false}, {false, true, false, true}, {false, true, true, false}},
         true},
        {"v_pk_fma_f16 v1, v2, v3, v4",
         {0xCC0E4001, 0x1C120702},
         Opcode::V_PK_FMA_F16,
         3,
         {{false, false, false, true}, {false, false, false, true}, {false, false, false, true}},
         false},
        {"v_pk_mul_f16 v1, v2, v3 neg_lo:[0,1] neg_hi:[1,0]",
         {0xCC104101, 0x58020702},
         Opcode::V_PK_MUL_F16,
         2,
         {{false, true, false, true}, {true, false, false, true}, {false, false, false, true}},
         false},
        {"v_pk_add_u16 v5, v6, v7 op_sel:[0,1] op_sel_hi:[1,0]",
         {0xCC0A5005, 0x08020F06},
         Opcode::V_PK_ADD_U16,
         2,
         {{false, false, false, true}, {false, false, true, false}, {false, false, false, true}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto inst = DecodeOne(c.words, 8);
        EXPECT_EQ(inst.encoding, Encoding::VOP3P);
        EXPECT_EQ(inst.opcode, c.opcode);
        EXPECT_EQ(inst.src_count, c.src_count);
        // All three slots are checked even for two-source opcodes. The assembler sets the third
        // op_sel_hi bit there as well, so src[2] is expected to carry the flag although src_count
        // is 2.
        for (u32 i = 0; i < 3; ++i) {
            SCOPED_TRACE(testing::Message() << "src" << i);
            EXPECT_EQ(inst.src[i].neg, c.src[i].neg);
            EXPECT_EQ(inst.src[i].neg_hi, c.src[i].neg_hi);
            EXPECT_EQ(inst.src[i].op_sel, c.src[i].op_sel);
            EXPECT_EQ(inst.src[i].op_sel_hi, c.src[i].op_sel_hi);
            // Bits 8-10 are the abs flags in plain VOP3 but neg_hi in the packed form, so a mix-up
            // of the two layouts shows here.
            EXPECT_FALSE(inst.src[i].abs);
        }
        EXPECT_EQ(inst.dst[0].clamp, c.clamp);
        EXPECT_EQ(inst.dst[0].kind, OperandKind::VectorGpr);
    }
}

// The DPP word's bound_ctrl bit (19) reaches src[0] and the log line, beside the operation, its
// value, the masks and the modifier bits. Words from llvm-mc -mcpu=gfx900 (whose "bound_ctrl:0"
// sets the bit, printed back as "bound_ctrl:1").
TEST(Decode, DataParallelBoundControl) {
    struct Case {
        const char* text;
        std::vector<u32> words;
        bool bound_ctrl;
        DppOperation operation;
        u16 value;
        u8 row_mask, bank_mask;
        bool src0_neg, src1_abs;
        const char* log;
    };
    // The quad permutation packs four 2-bit lane numbers, lowest first: [1,0,3,2] is 1 + 0 * 4 + 3
    // * 16 + 2 * 64 = 177, or 0xB1. In the last case the raw control is 0x123, but the log prints
    // the operation's own value 0x121 with the amount 3 beside it.
    const Case cases[] = {
        {"v_mov_b32_dpp v1, v2 quad_perm:[1,0,3,2] row_mask:0xf bank_mask:0xf bound_ctrl:0",
         {0x7E0202FA, 0xFF08B102},
         true,
         DppOperation::DppQuadPerm,
         0xB1,
         0xF,
         0xF,
         false,
         false,
         "unhandled DPP operation: DppQuadPerm (0x0), value 177, bc true, row_mask 0b1111, "
         "bank_mask 0b1111"},
        {"v_mov_b32_dpp v1, v2 quad_perm:[1,0,3,2] row_mask:0xf bank_mask:0xf",
         {0x7E0202FA, 0xFF00B102},
         false,
         DppOperation::DppQuadPerm,
         0xB1,
         0xF,
         0xF,
         false,
         false,
         "unhandled DPP operation: DppQuadPerm (0x0), value 177, bc false, row_mask 0b1111, "
         "bank_mask 0b1111"},
        {"v_add_f32_dpp v1, -v2, |v3| row_ror:3 row_mask:0x3 bank_mask:0xc bound_ctrl:0",
         {0x020206FA, 0x3C992302},
         true,
         DppOperation::DppRowRotateRight,
         3,
         0x3,
         0xC,
         true,
         true,
         "unhandled DPP operation:  (0x121), value 3, bc true, row_mask 0b11, bank_mask 0b1100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        const auto inst = DecodeOne(c.words, 8);
        const std::string log = testing::internal::GetCapturedStderr();
        const Operand& src0 = inst.src[0];
        EXPECT_TRUE(src0.has_dpp);
        EXPECT_EQ(src0.kind, OperandKind::VectorGpr);
        EXPECT_EQ(src0.code, 2u);
        EXPECT_EQ(src0.dpp_bound_ctrl, c.bound_ctrl);
        EXPECT_EQ(src0.dpp_operation, c.operation);
        EXPECT_EQ(src0.dpp_value, c.value);
        EXPECT_EQ(src0.dpp_row_mask, c.row_mask);
        EXPECT_EQ(src0.dpp_bank_mask, c.bank_mask);
        EXPECT_EQ(src0.neg, c.src0_neg);
        EXPECT_FALSE(src0.abs);
        // The modifier bits follow bound_ctrl in the extension word: bit 20 negates src0 and bit
        // 23 takes the absolute value of src1. The third case has 0x99 in bits 16-23, which sets
        // both along with bits 16 and 19, so the flags must reach two different operands.
        EXPECT_EQ(inst.src[1].abs, c.src1_abs);
        EXPECT_FALSE(inst.src[1].neg);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

// The decoder's own operand types, which differ from the format record's: the 64-bit addend of the
// 64-bit multiply-adds and of V_ADDC_U32's carry, and the address of the two depth-compare gathers
// without LOD suffix. Neighbours without an override keep the record's type. Words from llvm-mc
// -mcpu=bonaire.
TEST(Decode, TypeOverrides) {
    struct Case {
        const char* text;
        std::vector<u32> words;
        Opcode opcode;
        u32 src;
        ScalarType type;        // the decoded operand's type
        ScalarType record_type; // the format record's source type
    };
    using T = ScalarType;
    const Case cases[] = {
        {"image_gather4_c v[1:4], v[5:8], s[8:15], s[16:19] dmask:0x1",
         {0xF1200100, 0x00820105},
         Opcode::IMAGE_GATHER4_C,
         0,
         T::Any,
         T::Uint32},
        {"image_gather4_c_o v[1:4], v[5:8], s[8:15], s[16:19] dmask:0x1",
         {0xF1600100, 0x00820105},
         Opcode::IMAGE_GATHER4_C_O,
         0,
         T::Any,
         T::Uint32},
        {"image_gather4_c_lz v[1:4], v[5:8], s[8:15], s[16:19] dmask:0x1",
         {0xF13C0100, 0x00820105},
         Opcode::IMAGE_GATHER4_C_LZ,
         0,
         T::Uint32,
         T::Uint32},
        {"image_gather4 v[1:4], v[5:8], s[8:15], s[16:19] dmask:0x1",
         {0xF1000100, 0x00820105},
         Opcode::IMAGE_GATHER4,
         0,
         T::Uint32,
         T::Uint32},
        {"v_mad_i64_i32 v[1:2], s[4:5], v3, v4, v[5:6]",
         {0xD2EE0401, 0x04160903},
         Opcode::V_MAD_I64_I32,
         2,
         T::Sint64,
         T::Sint32},
        {"v_mad_i64_i32 (first source)",
         {0xD2EE0401, 0x04160903},
         Opcode::V_MAD_I64_I32,
         0,
         T::Sint32,
         T::Sint32},
        {"v_mad_u64_u32 v[1:2], s[4:5], v3, v4, v[5:6]",
         {0xD2EC0401, 0x04160903},
         Opcode::V_MAD_U64_U32,
         2,
         T::Uint64,
         T::Uint32},
        {"v_addc_u32_e32 v1, vcc, v2, v3, vcc",
         {0x50020702},
         Opcode::V_ADDC_U32,
         2,
         T::Uint64,
         T::Uint32},
        {"v_addc_u32_e64 v1, s[4:5], v2, v3, s[6:7]",
         {0xD2500401, 0x001A0702},
         Opcode::V_ADDC_U32,
         2,
         T::Uint64,
         T::Uint32},
        {"v_addc_u32_e64 (first source)",
         {0xD2500401, 0x001A0702},
         Opcode::V_ADDC_U32,
         0,
         T::Uint32,
         T::Uint32},
        {"v_add_i32_e64 v1, s[4:5], v2, v3",
         {0xD24A0401, 0x00020702},
         Opcode::V_ADD_I32,
         2,
         T::Sint32,
         T::Sint32},
        {"v_mad_u32_u24 v1, v2, v3, v4",
         {0xD2860001, 0x04120702},
         Opcode::V_MAD_U32_U24,
         2,
         T::Uint32,
         T::Uint32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto inst = DecodeOne(c.words, static_cast<u32>(c.words.size()) * 4);
        // A wrong opcode ends the test here, because the record looked up below would then belong
        // to another instruction.
        ASSERT_EQ(inst.opcode, c.opcode);
        EXPECT_EQ(inst.src[c.src].type, c.type);
        // The lookup goes through the decoded encoding, so the two forms of V_ADDC_U32 are
        // compared with different tables. FormatTableIndex turns the global opcode value back into
        // the field number within that table.
        const OpcodeFormat record =
            InstructionFormat(inst.encoding, FormatTableIndex(inst.encoding, inst.opcode));
        EXPECT_EQ(record.src_type, c.record_type);
    }
}

TEST(DecodeDeathTest, MalformedInputStops) {
    struct Case {
        std::vector<u32> words;
        const char* message;
    };
    // The messages are regular expressions, hence the escaped parentheses. Two table failures
    // differ in kind: opcode 149 has a name but no record, while 807 (559 + 248) has neither.
    // Field 86 of VOP1 gives 473 + 86 = 559, one past that encoding's range. The control 0x130 in
    // the third case lies just after the row rotations, 0x121 to 0x12F.
    const Case cases[] = {
        {{0xD4000000, 0}, "Assertion Failed!\nillegal encoding: 0xd4000000\n"},
        {{0xFC000000, 0}, "illegal encoding: 0xfc000000"},
        {{0x7E0202FA, 0xFF013002}, "Unreachable code!\nmalformed dpp_ctrl\n"},
        // VOP3 op 248 has no opcode name and no record.
        {{0xD1F00000, 0},
         "Assertion Failed!\nInstruction format table incomplete for opcode 807 \\(, encoding = "
         "0xd0000000\\)"},
        {{0xBF8B0000},
         "Instruction format table incomplete for opcode 149 \\(S_SETKILL, encoding "
         "= 0xbf800000\\)"},
        // VOP1 field 86 lies past its table.
        {{0x7E02AD02},
         "Instruction format table incomplete for opcode 559 \\(, encoding = "
         "0x7e000000\\)"},
        // A literal, a second word or an extension word missing at the end of the code.
        {{0xBEEB03FF}, "instruction runs past the end of the code: 0xbeeb03ff"},
        {{0xD0020004}, "instruction runs past the end of the code"},
        {{0x7E0202FA}, "instruction runs past the end of the code"},
    };
    for (const Case& c : cases) {
        CodeSlice slice{c.words.data(), c.words.data() + c.words.size()};
        // The decode runs in a child process that must end with exit code 23 and print the message
        // to stderr. DecodeOne wouldn't fit, as no instruction comes back to be checked.
        EXPECT_EXIT(InstructionDecoder{}.decodeInstruction(slice), ExitedWithCode(23), c.message);
    }
}

} // namespace
} // namespace Shader::Gcn
