/*
 * Turns raw GCN machine words into DecodedInstruction records, one per call, moving the caller's
 * CodeSlice forward past each instruction. The first word selects the encoding; the encoding
 * selects a decode method, which splits the word into opcode, operands and control bits.
 * updateInstructionMeta then adds types, counts and base length from the format table, and only
 * after that are trailing literal, SDWA or DPP words read, since they build on those values. The
 * methods share the record under construction in inst_, so each call resets it first. For several
 * memory encodings, control is not the raw instruction: fields already copied into operands are
 * overwritten with derived facts such as access size.
 */
#include "shader_recompiler/frontend/decode.h"

#include "common/assert.h"
#include "shader_recompiler/frontend/control_flow_helpers.h"

namespace Shader::Gcn {

namespace {

// Extracts `count` bits starting at bit `low`. Bits(0xBEEB03FF, 8, 8) gives 0x03. The mask is
// built in 64 bits so that a count of 32 does not overflow the shift; the result itself is cut to
// 32 bits.
constexpr u32 Bits(u64 value, u32 low, u32 count) {
    return static_cast<u32>((value >> low) & ((u64{1} << count) - 1));
}

constexpr bool Bit(u64 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

/// Kind by rule: the folded kind of a raw operand code, with vector registers numbered from 0.
void SetByRule(Operand& op, u32 code) {
    op.kind = OperandFieldFromCode(code);
    // Code 259 becomes v3, stored as 3. Other codes stay raw: inline integer 1 keeps code 129,
    // which is why ParseCopyShader subtracts 128 from it.
    op.code = op.kind == OperandKind::VectorGpr ? code - 256 : code;
}

/// A 7-bit scalar destination field: registers below 104 fold, anything else is its own kind.
void SetScalarDst(Operand& op, u32 code) {
    // The cast works because special operands use their own code as the kind: code 106 becomes
    // VccLo.
    op.kind = code < 104 ? OperandKind::ScalarGpr : static_cast<OperandKind>(code);
    op.code = code;
}

void SetVgpr(Operand& op, u32 code) {
    op.kind = OperandKind::VectorGpr;
    op.code = code;
}

void SetSgpr(Operand& op, u32 code) {
    op.kind = OperandKind::ScalarGpr;
    op.code = code;
}

// Field 0 means no output modifier and comes back as 0.0, so a reader has to test for it before
// multiplying.
f32 OutputMultiplier(u32 omod) {
    constexpr f32 kMultipliers[4] = {0.0f, 2.0f, 4.0f, 0.5f};
    return kMultipliers[omod & 3];
}

/// Recognises the encoding from the first word; 0 (never an encoding of a first word's high bits
/// other than VOP2, which the caller tells apart) is not returned for illegal words: they stop.
Encoding RecogniseEncoding(u32 w) {
    // The tests run from the longest prefixes to the shortest, and the order matters. SOPC, SOP1
    // and SOPP words also match the SOPK prefix below, and SOPK words in turn match the two-bit
    // SOP2 prefix, so moving a shorter test up would swallow the longer ones.
    if ((w & 0xFF800000) == 0xBF000000) {
        return Encoding::SOPC;
    }
    // Bit 24 is left out of the mask, so this matches both 0xBE8 and 0xBF8 prefixes; the cast then
    // tells SOP1 from SOPP. 0xBEEB03FF masks to 0xBE800000, which is SOP1.
    if ((w & 0xFE800000) == 0xBE800000) {
        return static_cast<Encoding>(w & 0xFF800000);
    }
    const u32 k = w & 0xFC000000;
    if (k == 0x7C000000) {
        return static_cast<Encoding>(w & 0xFE000000);
    }
    if (k == 0xE0000000) {
        return Encoding::MUBUF;
    }
    if (k == 0xF0000000) {
        return Encoding::MIMG;
    }
    // Bit 28 is left out of the mask, so k is either 0xE8000000 (MTBUF) or 0xF8000000 (EXP).
    if ((w & 0xEC000000) == 0xE8000000) {
        return static_cast<Encoding>(k);
    }
    if (k == 0xD0000000) {
        return Encoding::VOP3;
    }
    if (k == 0xD8000000) {
        return Encoding::DS;
    }
    // The valid prefixes from 0xD0000000 up have all returned by now. What is left, for example
    // 0xD4000000 or 0xFC000000, has no encoding.
    if (k >= 0xD0000000) {
        ASSERT_MSG(false, "illegal encoding: {:#x}", w);
    }
    // k is 0xC8000000 (VINTRP) or 0xCC000000 (VOP3P), told apart by bit 26. The two differ in base
    // size, so the distinction also decides how many words are read.
    if ((w & 0xF8000000) == 0xC8000000) {
        return static_cast<Encoding>(k);
    }
    if ((w & 0xF8000000) == 0xC0000000) {
        return Encoding::SMRD;
    }
    if ((w & 0xF0000000) == 0xB0000000) {
        return Encoding::SOPK;
    }
    // Only words whose top bits are 10 or 0 get here. VOP2 is identified by a clear top bit alone,
    // so VOPC and VOP1, which also have it clear, must have been matched earlier.
    return (w & 0xC0000000) == 0x80000000 ? Encoding::SOP2 : Encoding::VOP2;
}

Opcode MakeOpcode(u32 value) {
    return static_cast<Opcode>(value);
}

// Splits the 9-bit DPP control into an operation and its argument. 0x113 is a right shift by 3.
// The shift and rotate ranges start at 1, so 0x100, 0x110 and 0x120 are malformed, as are 0x130 to
// 0x13F and everything above 0x141.
DppOperation GetOperation(u32 control, u16& value) {
    if (control <= 0x0FF) {
        value = static_cast<u16>(control);
        return DppOperation::DppQuadPerm;
    }
    if (control >= 0x101 && control <= 0x10F) {
        value = static_cast<u16>(control & 0xF);
        return DppOperation::DppRowShiftLeft;
    }
    if (control >= 0x111 && control <= 0x11F) {
        value = static_cast<u16>(control & 0xF);
        return DppOperation::DppRowShiftRight;
    }
    if (control >= 0x121 && control <= 0x12F) {
        value = static_cast<u16>(control & 0xF);
        return DppOperation::DppRowRotateRight;
    }
    if (control == 0x140) {
        value = 0;
        return DppOperation::DppRowMirror;
    }
    if (control == 0x141) {
        value = 0;
        return DppOperation::DppRowHalfMirror;
    }
    UNREACHABLE_MSG("malformed dpp_ctrl");
}

/// SMRD loads carry their dword count in control bits 9-13.
u64 SmrdControl(u32 w, u32 field) {
    u64 control = w;
    // Fields 0-4 and 8-12 both stand for 1, 2, 4, 8 and 16 dwords, so field 10 gives 1 << 2 = 4.
    // The count replaces the low five bits of the base register field, so the base has to be taken
    // from src[0], not from control.
    if (field <= 4 || (field >= 8 && field <= 12)) {
        const u32 count = 1u << (field <= 4 ? field : field - 8);
        control = (control & ~(u64{0x1F} << 9)) | (u64{count} << 9);
    }
    return control;
}

// Replaces the opcode field, bits 18-25 of control, with eight derived bits: 0 for two addresses,
// 1 for signed, 2 for fields 128-211, 3 for stride 64, and 4-7 for the element size in bytes.
// Field 15 with a Uint32 source type gives 0x08 | (4 << 4) = 0x48.
u64 DsControl(u64 q, u32 field, ScalarType src_type) {
    u64 derived = 0;
    switch (field) {
    case 14:
    case 46:
    case 55:
    case 78:
    case 110:
    case 119:
        derived |= 1u << 0; // two addresses, no stride
        break;
    case 15:
    case 47:
    case 56:
    case 79:
    case 111:
    case 120:
        derived |= 1u << 3; // two addresses, stride 64
        break;
    default:
        break;
    }
    if (src_type == ScalarType::Sint32) {
        derived |= 1u << 1;
    }
    if (field >= 128 && field <= 211) {
        derived |= 1u << 2;
    }
    u32 size = 0;
    // The byte and 16-bit accesses are picked by opcode before the type is looked at, because a
    // 32-bit source type would otherwise report them as 4 bytes. A type that matches no branch
    // leaves the size 0.
    if (field == 30 || field == 57 || field == 58) {
        size = 1;
    } else if (field == 31 || field == 59 || field == 60) {
        size = 2;
    } else if (src_type == ScalarType::Uint32 || src_type == ScalarType::Sint32) {
        size = 4;
    } else if (src_type == ScalarType::Uint64 || src_type == ScalarType::Sint64) {
        size = 8;
    }
    derived |= u64{size} << 4;
    return (q & ~(u64{0xFF} << 18)) | (derived << 18);
}

/// Component or dword count and byte size of a MUBUF access; false for other opcodes.
bool MubufAccess(u32 field, u32& count, u32& size) {
    if (field <= 3) {
        count = field + 1;
        size = 4 * count;
    } else if (field <= 7) {
        count = field - 3;
        size = 4 * count;
    } else if (field == 8 || field == 9 || field == 24) {
        count = 1;
        size = 1;
    } else if (field == 10 || field == 11 || field == 25 || field == 26) {
        count = 1;
        size = 2;
    } else if (field == 12 || field == 28) {
        count = 1;
        size = 4;
    } else if (field == 13 || field == 29) {
        count = 2;
        size = 8;
    } else if (field == 14 || field == 30) {
        // The numbering is not monotonic here: 14 and 30 move four dwords, 15 and 31 move three.
        count = 4;
        size = 16;
    } else if (field == 15 || field == 31) {
        count = 3;
        size = 12;
    } else if (field >= 48 && field <= 64) {
        count = 1;
        size = 4;
    } else if (field >= 80 && field <= 96) {
        count = 2;
        size = 8;
    } else {
        return false;
    }
    return true;
}

} // namespace

// Takes the next word and advances the caller's cursor. first_word_ must already hold the current
// instruction's first word, because the failure message prints it.
u32 InstructionDecoder::ReadWord(CodeSlice& code) {
    ASSERT_MSG(code.current < code.end, "instruction runs past the end of the code: {:#x}",
               first_word_);
    return *code.current++;
}

// Decodes the instruction at code.current and leaves the cursor just behind its last word. The
// first word is only peeked at, since the encoding has to be known before it is clear whether one
// or two base words follow.
DecodedInstruction InstructionDecoder::decodeInstruction(CodeSlice& code) {
    ASSERT_MSG(code.current < code.end, "no instruction to decode at the end of the code");
    const u32 w = *code.current;
    first_word_ = w;
    const Encoding encoding = RecogniseEncoding(w);

    // Slots that the chosen encoding does not write must hold defaults. A Literal kind left over
    // from the previous instruction would make the search below consume a word that belongs to the
    // next one.
    inst_ = DecodedInstruction{};
    inst_.encoding = encoding;
    const u32 base_length = EncodingBaseSize(encoding);
    if (base_length == 4) {
        ReadWord(code);
        if (encoding == Encoding::VOP2 || encoding == Encoding::VOPC ||
            encoding == Encoding::VOP1 || encoding == Encoding::VINTRP) {
            decodeVector(w);
        } else {
            decodeScalar(w);
        }
    } else {
        const u32 low = ReadWord(code);
        const u32 high = ReadWord(code);
        const u64 q = (u64{high} << 32) | low;
        if (encoding == Encoding::VOP3) {
            decodeVop3(q);
        } else if (encoding == Encoding::VOP3P) {
            decodeVop3p(q);
        } else {
            decodeMemory(q);
        }
    }

    // Has to run before the trailing words are handled: it sets length to the base size, which
    // they add to, and src_count, which gives the slot for the extra literal.
    updateInstructionMeta();

    if (base_length == 4) {
        const Opcode op = inst_.opcode;
        // These opcodes always carry a literal, with no operand code announcing it. It is appended
        // behind the operands the format counts: with a src_count of 2 it lands in src[2] and the
        // count becomes 3.
        if (op == Opcode::V_MADMK_F32 || op == Opcode::V_MADAK_F32 ||
            op == Opcode::S_SETREG_IMM32_B32) {
            const u32 literal = ReadWord(code);
            const OpcodeFormat format =
                InstructionFormat(inst_.encoding, FormatTableIndex(inst_.encoding, op));
            Operand& extra = inst_.src[inst_.src_count];
            extra.kind = OperandKind::Literal;
            extra.type = format.src_type;
            extra.code = literal;
            ++inst_.src_count;
            inst_.length += 4;
        } else {
            // An instruction has at most one literal word, so the search ends at the first match.
            // Until then the operand's code is just the marker: in 0xBEEB03FF the source code is
            // 255, and the value to move is the following word.
            for (Operand& src : inst_.src) {
                if (src.kind == OperandKind::Literal) {
                    src.code = ReadWord(code);
                    inst_.length = 8;
                    break;
                }
            }
        }
        // SDWA and DPP are markers in the src[0] field, so the real register number is in the
        // extra word. The decode methods below overwrite the marker with it.
        if (inst_.src[0].kind == OperandKind::Sdwa) {
            const u32 sdwa = ReadWord(code);
            inst_.length += 4;
            decodeSubDwordAddressing(sdwa);
        }
        if (inst_.src[0].kind == OperandKind::Dpp) {
            const u32 dpp = ReadWord(code);
            inst_.length += 4;
            decodeDataParallelPrimitive(dpp);
        }
    }

    // The format record has one source type for all operands. These opcodes mix types, so the odd
    // operand is corrected after the general type has been filled in.
    switch (inst_.opcode) {
    case Opcode::V_MAD_I64_I32:
        inst_.src[2].type = ScalarType::Sint64;
        break;
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        inst_.src[2].type = ScalarType::Uint64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        inst_.src[0].type = ScalarType::Any;
        break;
    default:
        break;
    }
    return inst_;
}

// Handles the scalar encodings of one word. Opcode is a single numbering across encodings, so each
// case adds its encoding's base to the raw field: S_MOV_B32 is field 3 of SOP1 and becomes 67 + 3
// = 70.
void InstructionDecoder::decodeScalar(u32 w) {
    switch (inst_.encoding) {
    case Encoding::SOP2:
        inst_.opcode = MakeOpcode(Bits(w, 23, 7));
        SetByRule(inst_.src[0], Bits(w, 0, 8));
        SetByRule(inst_.src[1], Bits(w, 8, 8));
        SetScalarDst(inst_.dst[0], Bits(w, 16, 7));
        inst_.dst_count = 1;
        break;
    case Encoding::SOPK:
        inst_.opcode = MakeOpcode(45 + Bits(w, 23, 5));
        // The 16-bit immediate is stored without sign extension; a reader that needs a signed
        // value extends it, as ParseCopyShader does.
        inst_.control = Bits(w, 0, 16);
        SetScalarDst(inst_.dst[0], Bits(w, 16, 7));
        inst_.dst_count = 1;
        break;
    case Encoding::SOP1:
        inst_.opcode = MakeOpcode(67 + Bits(w, 8, 8));
        SetByRule(inst_.src[0], Bits(w, 0, 8));
        SetScalarDst(inst_.dst[0], Bits(w, 16, 7));
        inst_.dst_count = 1;
        break;
    case Encoding::SOPC:
        inst_.opcode = MakeOpcode(121 + Bits(w, 16, 7));
        SetByRule(inst_.src[0], Bits(w, 0, 8));
        SetByRule(inst_.src[1], Bits(w, 8, 8));
        inst_.dst_count = 0;
        break;
    case Encoding::SOPP:
        inst_.opcode = MakeOpcode(138 + Bits(w, 16, 7));
        inst_.control = Bits(w, 0, 16);
        inst_.dst_count = 0;
        break;
    case Encoding::SMRD: {
        const u32 field = Bits(w, 22, 5);
        inst_.opcode = MakeOpcode(1586 + field);
        // The base field counts register pairs in the ISA and is stored as encoded, so a field of
        // 2 means the address starts at s4.
        SetSgpr(inst_.src[0], Bits(w, 9, 6));
        SetSgpr(inst_.dst[0], Bits(w, 15, 7));
        inst_.control = SmrdControl(w, field);
        inst_.dst_count = 1;
        // With bit 8 clear, the low byte names an operand holding the offset. With it set, the
        // byte is an immediate, which stays readable in control bits 0-7, and src[1] is left
        // unset.
        if (!Bit(w, 8)) {
            SetByRule(inst_.src[1], Bits(w, 0, 8));
            inst_.src[1].type = ScalarType::Uint32;
        }
        break;
    }
    default:
        UNREACHABLE();
    }
}

void InstructionDecoder::decodeVector(u32 w) {
    switch (inst_.encoding) {
    case Encoding::VOP2: {
        const u32 field = Bits(w, 25, 6);
        inst_.opcode = MakeOpcode(413 + field);
        SetByRule(inst_.src[0], Bits(w, 0, 9));
        SetVgpr(inst_.src[1], Bits(w, 9, 8));
        SetVgpr(inst_.dst[0], Bits(w, 17, 8));
        inst_.dst_count = 1;
        if (field == 1) { // V_READLANE_B32
            // The lane number and the result are scalar here, so the fields just decoded as vector
            // registers are decoded again by rule. The result type is set now because
            // updateInstructionMeta keeps a type that is already there.
            SetByRule(inst_.src[1], Bits(w, 9, 8));
            SetByRule(inst_.dst[0], Bits(w, 17, 8));
            inst_.dst[0].type = ScalarType::Uint32;
        } else if (field == 2) { // V_WRITELANE_B32
            SetByRule(inst_.src[1], Bits(w, 9, 8));
        } else if (field >= 37 && field <= 42) { // V_ADD_I32 .. V_SUBBREV_U32: carry out in VCC
            // The short form has no field for the carry destination; it is implicitly VCC. In the
            // VOP3 form the same opcodes are 293 to 298 (256 + 37 to 256 + 42), and decodeVop3
            // reads the register from the instruction.
            inst_.dst[1].kind = OperandKind::VccLo;
            inst_.dst[1].type = ScalarType::Uint64;
            inst_.dst[1].code = 106;
        }
        break;
    }
    case Encoding::VOPC:
        inst_.opcode = MakeOpcode(165 + Bits(w, 17, 8));
        SetByRule(inst_.src[0], Bits(w, 0, 9));
        SetVgpr(inst_.src[1], Bits(w, 9, 8));
        // The compare mask goes to dst[1], the same slot decodeVop3 uses for the long form of a
        // compare.
        inst_.dst[1].kind = OperandKind::VccLo;
        inst_.dst[1].type = ScalarType::Uint64;
        inst_.dst[1].code = 106;
        inst_.dst_count = 0;
        break;
    case Encoding::VOP1: {
        const u32 field = Bits(w, 9, 8);
        inst_.opcode = MakeOpcode(473 + field);
        SetByRule(inst_.src[0], Bits(w, 0, 9));
        SetVgpr(inst_.dst[0], Bits(w, 17, 8));
        inst_.dst_count = 1;
        if (field == 2) { // V_READFIRSTLANE_B32
            SetByRule(inst_.dst[0], Bits(w, 17, 8));
            inst_.dst[0].type = ScalarType::Uint32;
        }
        break;
    }
    case Encoding::VINTRP:
        inst_.opcode = MakeOpcode(1583 + Bits(w, 16, 2));
        SetVgpr(inst_.src[0], Bits(w, 0, 8));
        SetVgpr(inst_.dst[0], Bits(w, 18, 8));
        inst_.control = w;
        inst_.dst_count = 1;
        break;
    default:
        UNREACHABLE();
    }
}

void InstructionDecoder::decodeVop3(u64 q) {
    // The VOP3 opcode space embeds the short encodings: compares from 0, VOP2 from 256 and VOP1
    // from 384. The offsets map them to the same Opcode values as the short forms. V_READLANE_B32
    // is 157 + 257 = 414 here and 413 + 1 = 414 in decodeVector. Other values are opcodes with no
    // short form and get the 559 offset.
    const u32 s = Bits(q, 17, 9) | (Bits(q, 16, 1) << 9);
    if (s < 248) {
        inst_.opcode = MakeOpcode(165 + s);
    } else if (s >= 256 && s <= 315) {
        inst_.opcode = MakeOpcode(157 + s);
    } else if (s >= 384 && s <= 469) {
        inst_.opcode = MakeOpcode(89 + s);
    } else {
        inst_.opcode = MakeOpcode(559 + s);
    }
    SetByRule(inst_.src[0], Bits(q, 32, 9));
    SetByRule(inst_.src[1], Bits(q, 41, 9));
    SetByRule(inst_.src[2], Bits(q, 50, 9));
    SetVgpr(inst_.dst[0], Bits(q, 0, 8));
    inst_.control = q;

    const bool scalar_dst = (s >= 293 && s <= 298) || s == 365 || s == 366 || s == 374 || s == 375;
    // A compare names its scalar mask register in bits 0-7, the field otherwise used for the
    // vector destination, so that field is decoded a second time into dst[1].
    if (s < 248) {
        SetByRule(inst_.dst[1], Bits(q, 0, 8));
        inst_.dst[1].type = ScalarType::Uint64;
    } else if (scalar_dst) {
        SetByRule(inst_.dst[1], Bits(q, 8, 7));
        inst_.dst[1].type = ScalarType::Uint64;
    }
    if (s == 257 || s == 386) { // V_READLANE_B32, V_READFIRSTLANE_B32
        SetByRule(inst_.dst[0], Bits(q, 0, 8));
        inst_.dst[0].type = ScalarType::Uint32;
    }
    inst_.dst_count = (s >= 293 && s <= 366) ? 2 : 1;

    for (u32 i = 0; i < 3; ++i) {
        inst_.src[i].neg = Bit(q, 61 + i);
    }
    inst_.dst[0].output_multiplier = OutputMultiplier(Bits(q, 59, 2));
    inst_.dst[0].op_sel = Bit(q, 15);
    if (!scalar_dst) {
        // In the scalar-destination forms bits 8-14 are the destination, not flags.
        for (u32 i = 0; i < 3; ++i) {
            inst_.src[i].abs = Bit(q, 8 + i);
            inst_.src[i].op_sel = Bit(q, 12 + i);
        }
        inst_.dst[0].clamp = Bit(q, 11);
    }
}

void InstructionDecoder::decodeVop3p(u64 q) {
    inst_.opcode = MakeOpcode(2109 + Bits(q, 16, 7));
    SetByRule(inst_.src[0], Bits(q, 32, 9));
    SetByRule(inst_.src[1], Bits(q, 41, 9));
    SetByRule(inst_.src[2], Bits(q, 50, 9));
    SetVgpr(inst_.dst[0], Bits(q, 0, 8));
    inst_.control = q;
    inst_.dst_count = 0;
    // The modifier bits differ from VOP3: bits 8-10 are neg_hi instead of abs, and op_sel starts
    // at bit 11, not 12. op_sel_hi is split, with sources 0 and 1 in bits 59-60, where VOP3 keeps
    // the output multiplier, and source 2 in bit 14.
    for (u32 i = 0; i < 3; ++i) {
        inst_.src[i].neg = Bit(q, 61 + i);
        inst_.src[i].neg_hi = Bit(q, 8 + i);
        inst_.src[i].op_sel = Bit(q, 11 + i);
    }
    inst_.src[0].op_sel_hi = Bit(q, 59);
    inst_.src[1].op_sel_hi = Bit(q, 60);
    inst_.src[2].op_sel_hi = Bit(q, 14);
    inst_.dst[0].clamp = Bit(q, 15);
}

// Handles the remaining two-word encodings. Operands are always taken from the raw q, because the
// control value built afterwards may have replaced the bits they came from.
void InstructionDecoder::decodeMemory(u64 q) {
    switch (inst_.encoding) {
    case Encoding::DS: {
        const u32 field = Bits(q, 18, 8);
        inst_.opcode = MakeOpcode(1618 + field);
        SetVgpr(inst_.src[0], Bits(q, 32, 8));
        SetVgpr(inst_.src[1], Bits(q, 40, 8));
        SetVgpr(inst_.src[2], Bits(q, 48, 8));
        SetVgpr(inst_.dst[0], Bits(q, 56, 8));
        inst_.dst_count = 1;
        // DsControl needs the source type, so the format is looked up here, ahead of
        // updateInstructionMeta. The raw field already is the table index.
        const OpcodeFormat format = InstructionFormat(Encoding::DS, field);
        inst_.control = DsControl(q, field, format.src_type);
        break;
    }
    case Encoding::MUBUF:
    case Encoding::MTBUF: {
        const bool mubuf = inst_.encoding == Encoding::MUBUF;
        const u32 field = mubuf ? Bits(q, 18, 7) : Bits(q, 16, 3);
        inst_.opcode = MakeOpcode((mubuf ? 1874 : 1988) + field);
        SetVgpr(inst_.src[0], Bits(q, 32, 8));
        SetVgpr(inst_.src[1], Bits(q, 40, 8));
        // The resource field counts groups of four scalar registers in the ISA and is stored as
        // encoded: a field of 3 means the descriptor starts at s12.
        SetSgpr(inst_.src[2], Bits(q, 48, 5));
        SetByRule(inst_.src[3], Bits(q, 56, 8));
        inst_.dst_count = 0;
        inst_.control = q;
        if (mubuf) {
            u32 count = 0;
            u32 size = 0;
            if (MubufAccess(field, count, size)) {
                // The soffset field, bits 56-63, is reused: count (at most 4) takes three bits and
                // size (at most 16) takes five. A four-dword load stores count 4 and size 16. The
                // scalar offset is then only available from src[3], while the immediate offset in
                // the low 12 bits is untouched.
                inst_.control = (q & ~(u64{0xFF} << 56)) | (u64{count} << 56) | (u64{size} << 59);
            }
        } else {
            // Fields 0-3 are loads and 4-7 stores of one to four components, so fields 1 and 5
            // both give 2.
            const u32 count = field <= 3 ? field + 1 : field - 3;
            inst_.control = (q & ~(u64{0x7} << 56)) | (u64{count} << 56);
        }
        break;
    }
    case Encoding::MIMG: {
        const u32 field = Bits(q, 18, 7);
        inst_.opcode = MakeOpcode(1996 + field);
        SetVgpr(inst_.src[0], Bits(q, 32, 8));
        SetSgpr(inst_.src[2], Bits(q, 48, 5));
        SetSgpr(inst_.src[3], Bits(q, 53, 5));
        SetVgpr(inst_.dst[0], Bits(q, 40, 8));
        inst_.dst_count = 0;
        // Clears bits 26-57, which hold the four register fields read above, to make room for the
        // 32-bit sample modifier mask.
        const u64 cleared = q & ~(((u64{1} << 32) - 1) << 26);
        inst_.control = cleared | (u64{ImageSampleModifiers(field)} << 26);
        break;
    }
    case Encoding::EXP:
        inst_.opcode = Opcode::EXP;
        SetVgpr(inst_.src[0], Bits(q, 32, 8));
        SetVgpr(inst_.src[1], Bits(q, 40, 8));
        SetVgpr(inst_.src[2], Bits(q, 48, 8));
        SetVgpr(inst_.src[3], Bits(q, 56, 8));
        inst_.control = q;
        inst_.dst_count = 0;
        break;
    default:
        UNREACHABLE();
    }
}

// Completes the record from the format table. Types that a decode method has already set are more
// specific than the table's and are kept; only Undefined ones are filled.
void InstructionDecoder::updateInstructionMeta() {
    const OpcodeFormat format =
        InstructionFormat(inst_.encoding, FormatTableIndex(inst_.encoding, inst_.opcode));
    // An Undefined type marks a table record that was not filled in. Stopping here keeps an
    // untyped instruction from reaching later stages.
    if (format.src_type == ScalarType::Undefined || format.dst_type == ScalarType::Undefined) {
        ASSERT_MSG(false,
                   "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
                   static_cast<u32>(inst_.opcode), OpcodeName(inst_.opcode),
                   static_cast<u32>(inst_.encoding));
    }
    inst_.inst_class = format.inst_class;
    inst_.category = format.category;
    inst_.length = EncodingBaseSize(inst_.encoding);
    inst_.src_count = format.src_count;
    for (u32 i = 0; i < inst_.src_count && i < inst_.src.size(); ++i) {
        if (inst_.src[i].type == ScalarType::Undefined) {
            inst_.src[i].type = format.src_type;
        }
    }
    if (inst_.dst_count == 1 || inst_.dst_count == 2) {
        if (inst_.dst[0].type == ScalarType::Undefined) {
            inst_.dst[0].type = format.dst_type;
        }
    }
    if (inst_.dst_count == 2 && inst_.dst[1].type == ScalarType::Undefined) {
        inst_.dst[1].type = ScalarType::Uint64;
    }
}

// Applies an SDWA word, which selects a byte or word of each operand. In other encodings the
// operands are left alone, but the caller has already consumed the word and counted it in length,
// so decoding resumes at the right place.
void InstructionDecoder::decodeSubDwordAddressing(u32 s) {
    const Encoding encoding = inst_.encoding;
    if (encoding != Encoding::VOPC && encoding != Encoding::VOP1 && encoding != Encoding::VOP2) {
        LOG_WARNING(Render_Recompiler, "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return;
    }
    Operand& src0 = inst_.src[0];
    if (Bit(s, 23)) {
        SetByRule(src0, Bits(s, 0, 8));
    } else {
        SetVgpr(src0, Bits(s, 0, 8));
    }
    src0.sdwa_sel = Bits(s, 16, 3);
    src0.sext = Bit(s, 19);
    src0.neg = Bit(s, 20);
    src0.abs = Bit(s, 21);

    Operand& src1 = inst_.src[1];
    // src1's number is still the raw 8-bit field from the base word, so it can be reread as a
    // scalar code: 5 means v5 with bit 31 clear and s5 with it set.
    src1.kind = Bit(s, 31) ? OperandFieldFromCode(src1.code) : OperandKind::VectorGpr;
    src1.sdwa_sel = Bits(s, 24, 3);
    src1.sext = Bit(s, 27);
    src1.neg = Bit(s, 28);
    src1.abs = Bit(s, 29);

    Operand& dst0 = inst_.dst[0];
    // A compare has no vector result, so bits 8-15 name a scalar destination instead of holding
    // the select, unused, clamp and multiplier fields.
    if (encoding == Encoding::VOPC) {
        dst0.kind = Bit(s, 15) ? OperandKind::ScalarGpr : OperandKind::VccLo;
        dst0.code = Bits(s, 8, 7);
    } else {
        dst0.sdwa_sel = Bits(s, 8, 3);
        dst0.sdwa_dst_unused = Bits(s, 11, 2);
        dst0.clamp = Bit(s, 13);
        dst0.output_multiplier = OutputMultiplier(Bits(s, 14, 2));
    }
}

// Replaces the DPP marker in src[0] with the real vector register and records the lane operation
// on that operand. Nothing is permuted here; the error log reports each use, and decoding
// continues unless the control value is malformed.
void InstructionDecoder::decodeDataParallelPrimitive(u32 d) {
    Operand& src0 = inst_.src[0];
    SetVgpr(src0, Bits(d, 0, 8));
    // Modifier bits only add to what the encoding already set.
    src0.abs = src0.abs || Bit(d, 21);
    src0.neg = src0.neg || Bit(d, 20);
    inst_.src[1].abs = inst_.src[1].abs || Bit(d, 23);
    inst_.src[1].neg = inst_.src[1].neg || Bit(d, 22);

    u16 value = 0;
    const DppOperation operation = GetOperation(Bits(d, 8, 9), value);
    const bool bound_ctrl = Bit(d, 19);
    const u32 row_mask = Bits(d, 28, 4);
    const u32 bank_mask = Bits(d, 24, 4);
    LOG_ERROR(
        Render_Recompiler,
        "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask {:#b}",
        operation == DppOperation::DppQuadPerm ? "DppQuadPerm" : "", static_cast<u32>(operation),
        value, bound_ctrl, row_mask, bank_mask);
    src0.dpp_bound_ctrl = bound_ctrl;
    src0.dpp_row_mask = static_cast<u8>(row_mask);
    src0.dpp_bank_mask = static_cast<u8>(bank_mask);
    src0.dpp_operation = operation;
    src0.dpp_value = value;
    src0.has_dpp = true;
}

} // namespace Shader::Gcn
