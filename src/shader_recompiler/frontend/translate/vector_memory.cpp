// The vector memory translators: buffer loads, stores and atomics (MUBUF and MTBUF encodings) and
// image samples, gathers, loads, stores, atomics and queries (MIMG). They emit raw memory IR that
// the resource passes bind later: a buffer access carries the descriptor's four registers as its
// handle, the address triple {index, offset, soffset} and a BufferInstInfo; an image access
// carries ImageHandle of the descriptor's registers, for samples the sampler's registers and the
// unparsed block of address registers, and an ImageInstInfo. Which registers an instruction names
// comes from guest code: every register number is formed with the checked register arithmetic, so
// a block that runs past the last register stops the process instead of reading beyond it.

#include <array>
#include <bit>
#include <optional>
#include <span>
#include <type_traits>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translator.h"
#include "shader_recompiler/ir/image_inst_info.h"

namespace Shader::Gcn {

namespace {

// MUBUF and MTBUF control bits.
constexpr u32 MUBUF_OFFSET_MASK = 0xFFF;
constexpr u32 MUBUF_OFFEN_BIT = 12;
constexpr u32 MUBUF_IDXEN_BIT = 13;
constexpr u32 MUBUF_GLC_BIT = 14;
// The two format fields sit next to each other: the data format takes four bits (19-22) and the
// number format three (23-25). BufferAddress masks them with those widths.
constexpr u32 MTBUF_DFMT_SHIFT = 19;
constexpr u32 MTBUF_NFMT_SHIFT = 23;
// This bit lies above bit 31, so the control word has to be tested at its full width; narrowing it
// to 32 bits first would lose the flag.
constexpr u32 MUBUF_SLC_BIT = 54;

// MIMG control bits; the decoder puts the sample modifiers of the opcode in bits 26-33.
constexpr u32 MIMG_DMASK_SHIFT = 8;
constexpr u32 MIMG_UNORM_BIT = 12;
constexpr u32 MIMG_GLC_BIT = 13;
constexpr u32 MIMG_DA_BIT = 14;
constexpr u32 MIMG_R128_BIT = 15;
constexpr u32 MIMG_MODIFIER_SHIFT = 26;

// These values are bit positions within the extracted modifier field, not within the control word.
// They combine freely: a depth-compare sample with offsets has both MIMG_MOD_C and MIMG_MOD_O set.
enum MimgModifier : u32 {
    MIMG_MOD_L = 1u << 0,
    MIMG_MOD_B = 1u << 1,
    MIMG_MOD_CL = 1u << 2,
    MIMG_MOD_D = 1u << 3,
    MIMG_MOD_CD = 1u << 4,
    MIMG_MOD_LZ = 1u << 5,
    MIMG_MOD_C = 1u << 6,
    MIMG_MOD_O = 1u << 7,
};

// The shift comes before the mask so that bits above 31 can be tested too.
bool ControlBit(const DecodedInstruction& inst, u32 bit) {
    return ((inst.control >> bit) & 1) != 0;
}

// A plain cast with no range check. Code that names a register from an instruction goes through
// VregAt, even for offset 0, so that the checked addition sees the number.
IR::VectorReg Vreg(u32 number) {
    return static_cast<IR::VectorReg>(number);
}

/// The register `offset` places after `first`, checked against the register file.
IR::VectorReg VregAt(u32 first, int offset) {
    return Vreg(first) + offset;
}

// The scalar counterpart of VregAt: the cast accepts anything and the addition does the checking.
IR::ScalarReg SregAt(u32 first, int offset) {
    return static_cast<IR::ScalarReg>(first) + offset;
}

/// `count` consecutive scalar registers from `first` (read from the last down, as the hardware
/// fetches descriptors) made into one vector in register order.
IR::Value ReadSharp(IR::IREmitter& ir, u32 first, int count) {
    // Room for four registers, so `count` must not exceed 4; an eight-register descriptor is read
    // with two calls.
    std::array<IR::Value, 4> regs;
    // With `first` 8 and `count` 4 the reads are emitted as s11, s10, s9, s8, while the array
    // still ends up as {s8, s9, s10, s11}. Storing by index keeps the vector's order independent
    // of the order of the reads.
    for (int i = count - 1; i >= 0; --i) {
        regs[i] = ir.GetScalarReg(SregAt(first, i));
    }
    // The span stops after `count` entries, so unfilled array slots do not become vector
    // components.
    return ir.CompositeConstruct(std::span<const IR::Value>{regs.data(), std::size_t(count)});
}

// The bits are reinterpreted, not converted: a register holding 0x3F800000 reads as 1.0.
IR::F32 ReadVregF32(IR::IREmitter& ir, IR::VectorReg reg) {
    return ir.BitCastF32U32(ir.GetVectorReg(reg));
}

// The filler for components and address slots that an instruction does not supply, where the IR
// operand has a fixed width.
IR::F32 ZeroF32() {
    return IR::F32{IR::Value{0.0f}};
}

// Buffers

struct BufferOperands {
    IR::Value address;
    // Passed as the instruction flags of the memory operation, while `address` is an ordinary
    // operand.
    IR::BufferInstInfo info{};
};

/// The address triple and the flags of a buffer instruction: index (VADDR with IDXEN), offset
/// (the next address register with OFFEN) and SOFFSET. Format and typed accesses are marked
/// typed; only a typed (MTBUF) one carries the instruction's data and number format.
BufferOperands BufferAddress(Translator& t, const DecodedInstruction& inst, bool is_typed = false,
                             bool is_format = false) {
    // All buffer instructions here share one operand layout: source 0 is the address register,
    // source 1 the data register, source 2 the descriptor and source 3 SOFFSET.
    IR::IREmitter& ir = t.Ir();
    const bool idxen = ControlBit(inst, MUBUF_IDXEN_BIT);
    const bool offen = ControlBit(inst, MUBUF_OFFEN_BIT);
    const u32 vaddr = inst.src[0].code;
    // A disabled part becomes the constant 0 and its register is not read, so an instruction with
    // neither bit set touches no address register at all.
    const IR::U32 index = idxen ? ir.GetVectorReg(VregAt(vaddr, 0)) : Imm32(0);
    // The offset follows the index only when there is one. With VADDR 5, both bits set give index
    // v5 and offset v6, while OFFEN alone gives offset v5.
    const IR::U32 offset = offen ? ir.GetVectorReg(VregAt(vaddr, idxen ? 1 : 0)) : Imm32(0);
    const IR::U32 soffset = t.GetSrc(inst.src[3]);
    BufferOperands operands;
    operands.address = ir.CompositeConstruct(index, offset, soffset);
    // The triple has the same shape whichever parts are present, so these two flags record which
    // of them came from registers.
    operands.info.index_enable = idxen;
    operands.info.offset_enable = offen;
    // The 12-bit immediate, 0 to 4095, travels in the info and is not added to the offset operand
    // here.
    operands.info.inst_offset = static_cast<u32>(inst.control & MUBUF_OFFSET_MASK);
    operands.info.system_coherent = ControlBit(inst, MUBUF_SLC_BIT);
    operands.info.globally_coherent = ControlBit(inst, MUBUF_GLC_BIT);
    // BUFFER_LOAD and BUFFER_STORE choose their format path by this flag, so both kinds of
    // formatted access must set it.
    operands.info.typed = is_typed || is_format;
    // A MUBUF format access skips this block, leaving both instruction formats at their initial
    // values; bits 19-25 are read as formats only for MTBUF.
    if (is_typed) {
        operands.info.inst_data_format = static_cast<u32>(inst.control >> MTBUF_DFMT_SHIFT) & 0xF;
        operands.info.inst_number_format = static_cast<u32>(inst.control >> MTBUF_NFMT_SHIFT) & 7;
    }
    return operands;
}

// The descriptor operand counts in groups of four scalar registers, hence the multiplication: a
// code of 3 means s12 to s15.
IR::Value BufferHandle(IR::IREmitter& ir, const DecodedInstruction& inst) {
    return ReadSharp(ir, inst.src[2].code * 4, 4);
}

// Images

IR::ImageInstInfo ImageFlags(const DecodedInstruction& inst) {
    // Holds just the two flags common to image instructions. Callers that need more, such as a LOD
    // or a depth compare, set them on the returned copy.
    IR::ImageInstInfo flags{};
    flags.is_array = ControlBit(inst, MIMG_DA_BIT);
    flags.is_r128 = ControlBit(inst, MIMG_R128_BIT);
    return flags;
}

// Bit i stands for component i. Except in gathers, enabled components are packed: a mask of 0b1010
// pairs component 1 with the first data register and component 3 with the second.
u32 Dmask(const DecodedInstruction& inst) {
    return static_cast<u32>(inst.control >> MIMG_DMASK_SHIFT) & 0xF;
}

// The field straddles bit 32 of the control word: MIMG_MOD_C and MIMG_MOD_O come from bits 32 and
// 33. The shift must therefore come before the narrowing cast, or those two would be lost.
u32 MimgModifiers(const DecodedInstruction& inst) {
    return static_cast<u32>(inst.control >> MIMG_MODIFIER_SHIFT) & 0xFF;
}

/// ImageHandle of the image descriptor at scalar register `first`: eight registers, or four with
/// R128 (the second operand then empty).
IR::Value EmitImageHandle(IR::IREmitter& ir, u32 first, bool is_r128) {
    // The lower half is read before the upper one, each from its last register down. For `first` 8
    // this emits reads of s11 to s8 and then s15 to s12.
    const IR::Value low = ReadSharp(ir, first, 4);
    // With R128 the upper four registers are not read at all. They may hold unrelated values, or
    // lie past the end of the register file, where the checked addition would stop.
    const IR::Value high = is_r128 ? IR::Value{} : ReadSharp(ir, first + 4, 4);
    return ir.MakeInst(IR::Opcode::ImageHandle, u32{0}, low, high);
}

// For instructions without a sampler. Samples and gathers call EmitImageHandle through
// BuildImageSampleRaw, which is handed the first register directly.
IR::Value ImageHandleOf(IR::IREmitter& ir, const DecodedInstruction& inst) {
    return EmitImageHandle(ir, inst.src[2].code * 4, ControlBit(inst, MIMG_R128_BIT));
}

/// The four address registers of a load, store, atomic or LOD query, as U32 or as F32.
IR::Value ImageCoordinates(IR::IREmitter& ir, u32 vaddr, bool as_float) {
    // Four registers are read whatever the image's dimension, because nothing here looks it up.
    // The block from `vaddr` to `vaddr` + 3 must therefore fit in the register file even for a 1D
    // access.
    std::array<IR::Value, 4> regs;
    for (int i = 0; i < 4; ++i) {
        const IR::U32 reg = ir.GetVectorReg(VregAt(vaddr, i));
        // Both arms are wrapped in IR::Value to give the conditional a single type. Loads, stores
        // and atomics ask for integers; the LOD query asks for floats.
        regs[i] = as_float ? IR::Value{ir.BitCastF32U32(reg)} : IR::Value{reg};
    }
    return ir.CompositeConstruct(regs[0], regs[1], regs[2], regs[3]);
}

} // namespace

// Each case turns what the opcode implies into arguments (component count, typed or format access,
// width, sign, atomic operation), and the handlers read the rest from the instruction. Handlers
// shared by several opcodes do not look at the opcode again, so a wrong argument here is not
// caught later.
void Translator::EmitVectorMemory(const DecodedInstruction& inst) {
    using Op = AtomicOperation;
    switch (inst.opcode) {
    // Untyped and format buffer accesses
    case Opcode::BUFFER_LOAD_FORMAT_X:
        // The arguments are the component count, then the typed (MTBUF) and format (MUBUF format)
        // flags. No case sets both flags.
        return BUFFER_LOAD(1, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, false, true, inst);
    case Opcode::BUFFER_LOAD_UBYTE:
        // Narrow loads add the width in bits and whether to sign-extend into the 32-bit register.
        return BUFFER_LOAD(1, false, false, inst, 8, false);
    case Opcode::BUFFER_LOAD_SBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, true);
    case Opcode::BUFFER_LOAD_USHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, false);
    case Opcode::BUFFER_LOAD_SSHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, true);
    case Opcode::BUFFER_LOAD_DWORD:
        return BUFFER_LOAD(1, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX2:
        return BUFFER_LOAD(2, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX3:
        return BUFFER_LOAD(3, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX4:
        return BUFFER_LOAD(4, false, false, inst);
    case Opcode::BUFFER_STORE_BYTE:
        // Narrow stores need no sign argument, since they just drop the upper bits.
        return BUFFER_STORE(1, false, false, inst, 8);
    case Opcode::BUFFER_STORE_SHORT:
        return BUFFER_STORE(1, false, false, inst, 16);
    case Opcode::BUFFER_STORE_DWORD:
        return BUFFER_STORE(1, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX2:
        return BUFFER_STORE(2, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX3:
        return BUFFER_STORE(3, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX4:
        return BUFFER_STORE(4, false, false, inst);

    // Typed buffer accesses
    case Opcode::TBUFFER_LOAD_FORMAT_X:
        // The typed flag makes BufferAddress take the formats from the instruction; from there on
        // these share the path of the MUBUF format accesses.
        return BUFFER_LOAD(1, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, true, false, inst);

    // Buffer atomics
    case Opcode::BUFFER_ATOMIC_SWAP:
        // The template argument says how the data registers are read: one U32, one F32, or a pair
        // forming a U64.
        return BUFFER_ATOMIC<IR::U32>(Op::SWAP, inst);
    case Opcode::BUFFER_ATOMIC_CMPSWAP:
        return BUFFER_ATOMIC<IR::U32>(Op::CMPSWAP, inst);
    case Opcode::BUFFER_ATOMIC_ADD:
        return BUFFER_ATOMIC<IR::U32>(Op::ADD, inst);
    case Opcode::BUFFER_ATOMIC_SMIN:
        return BUFFER_ATOMIC<IR::U32>(Op::SMIN, inst);
    case Opcode::BUFFER_ATOMIC_UMIN:
        return BUFFER_ATOMIC<IR::U32>(Op::UMIN, inst);
    case Opcode::BUFFER_ATOMIC_SMAX:
        return BUFFER_ATOMIC<IR::U32>(Op::SMAX, inst);
    case Opcode::BUFFER_ATOMIC_UMAX:
        return BUFFER_ATOMIC<IR::U32>(Op::UMAX, inst);
    case Opcode::BUFFER_ATOMIC_AND:
        return BUFFER_ATOMIC<IR::U32>(Op::AND, inst);
    case Opcode::BUFFER_ATOMIC_OR:
        return BUFFER_ATOMIC<IR::U32>(Op::OR, inst);
    case Opcode::BUFFER_ATOMIC_XOR:
        return BUFFER_ATOMIC<IR::U32>(Op::XOR, inst);
    case Opcode::BUFFER_ATOMIC_INC:
        return BUFFER_ATOMIC<IR::U32>(Op::INC, inst);
    case Opcode::BUFFER_ATOMIC_DEC:
        return BUFFER_ATOMIC<IR::U32>(Op::DEC, inst);
    case Opcode::BUFFER_ATOMIC_FCMPSWAP:
        return BUFFER_ATOMIC<IR::F32>(Op::FCMPSWAP, inst);
    case Opcode::BUFFER_ATOMIC_FMIN:
        return BUFFER_ATOMIC<IR::F32>(Op::FMIN, inst);
    case Opcode::BUFFER_ATOMIC_FMAX:
        return BUFFER_ATOMIC<IR::F32>(Op::FMAX, inst);
    case Opcode::BUFFER_ATOMIC_SMIN_X2:
        // The 64-bit handler implements minimum and maximum and stops on any other operation, so a
        // further X2 case also needs a branch there.
        return BUFFER_ATOMIC<IR::U64>(Op::SMIN, inst);
    case Opcode::BUFFER_ATOMIC_UMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(Op::UMIN, inst);
    case Opcode::BUFFER_ATOMIC_SMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(Op::SMAX, inst);
    case Opcode::BUFFER_ATOMIC_UMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(Op::UMAX, inst);

    // Image loads, stores, queries and atomics
    case Opcode::IMAGE_LOAD:
        return IMAGE_LOAD(false, inst);
    case Opcode::IMAGE_LOAD_MIP:
        return IMAGE_LOAD(true, inst);
    case Opcode::IMAGE_STORE:
        return IMAGE_STORE(false, inst);
    case Opcode::IMAGE_STORE_MIP:
        return IMAGE_STORE(true, inst);
    case Opcode::IMAGE_GET_RESINFO:
        return IMAGE_GET_RESINFO(inst);
    case Opcode::IMAGE_GET_LOD:
        return IMAGE_GET_LOD(inst);
    case Opcode::IMAGE_ATOMIC_SWAP:
        return IMAGE_ATOMIC(Op::SWAP, inst);
    case Opcode::IMAGE_ATOMIC_CMPSWAP:
        return IMAGE_ATOMIC(Op::CMPSWAP, inst);
    case Opcode::IMAGE_ATOMIC_ADD:
        return IMAGE_ATOMIC(Op::ADD, inst);
    case Opcode::IMAGE_ATOMIC_SMIN:
        return IMAGE_ATOMIC(Op::SMIN, inst);
    case Opcode::IMAGE_ATOMIC_UMIN:
        return IMAGE_ATOMIC(Op::UMIN, inst);
    case Opcode::IMAGE_ATOMIC_SMAX:
        return IMAGE_ATOMIC(Op::SMAX, inst);
    case Opcode::IMAGE_ATOMIC_UMAX:
        return IMAGE_ATOMIC(Op::UMAX, inst);
    case Opcode::IMAGE_ATOMIC_AND:
        return IMAGE_ATOMIC(Op::AND, inst);
    case Opcode::IMAGE_ATOMIC_OR:
        return IMAGE_ATOMIC(Op::OR, inst);
    case Opcode::IMAGE_ATOMIC_XOR:
        return IMAGE_ATOMIC(Op::XOR, inst);
    case Opcode::IMAGE_ATOMIC_INC:
        return IMAGE_ATOMIC(Op::INC, inst);
    case Opcode::IMAGE_ATOMIC_DEC:
        return IMAGE_ATOMIC(Op::DEC, inst);
    case Opcode::IMAGE_ATOMIC_FMIN:
        return IMAGE_ATOMIC(Op::FMIN, inst);
    case Opcode::IMAGE_ATOMIC_FMAX:
        return IMAGE_ATOMIC(Op::FMAX, inst);

    // Samples; the modifiers in the control word say which address parts are present
    case Opcode::IMAGE_SAMPLE:
    // These can share one handler because BuildImageSampleRaw takes the modifiers from the control
    // word. A new sample opcode needs its modifier bits set by the decoder as well as a case here.
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_CD:
    case Opcode::IMAGE_SAMPLE_D_O:
        return IMAGE_SAMPLE(inst);

    // Gathers
    case Opcode::IMAGE_GATHER4:
    // Kept apart from the samples because a gather treats DMASK as a channel selector and writes
    // four registers.
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        return IMAGE_GATHER(inst);

    // The host's buffer accesses go through no cache of the shader's own: nothing to invalidate.
    case Opcode::BUFFER_WBINVL1:
    case Opcode::BUFFER_WBINVL1_SC:
        // Returning here keeps the opcode from reaching the default case, which would log it as
        // missing.
        return;

    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::BUFFER_LOAD(u32 num_dwords, bool is_typed, bool is_format,
                             const DecodedInstruction& inst, u32 bit_size, bool is_signed) {
    // There are three paths: formatted loads produce floats, narrow loads are widened to 32 bits,
    // and dword loads copy raw bits. Each emits its load before writing a destination register, so
    // VDATA may overlap the address registers.
    IR::IREmitter& ir = Ir();
    const auto [address, info] = BufferAddress(*this, inst, is_typed, is_format);
    const IR::Value handle = BufferHandle(ir, inst);
    const u32 vdata = inst.src[1].code;

    // Tested first, so the width and sign arguments have no effect on a formatted load.
    if (info.typed) {
        const IR::Value texel = ir.MakeInst(IR::Opcode::LoadBufferFormatF32, info, handle, address);
        // Registers past `num_dwords` keep their contents: an XY load writes VDATA and VDATA + 1
        // and nothing else.
        for (u32 i = 0; i < num_dwords; ++i) {
            const IR::F32 component{ir.CompositeExtract(texel, i)};
            ir.SetVectorReg(VregAt(vdata, static_cast<int>(i)), component);
        }
        return;
    }
    if (bit_size == 8 || bit_size == 16) {
        // The two loads have different result types, so both are wrapped in IR::Value before the
        // conditional joins them.
        const IR::Value narrow =
            bit_size == 8
                ? IR::Value{ir.MakeInst<IR::U8>(IR::Opcode::LoadBufferU8, info, handle, address)}
                : IR::Value{ir.LoadBufferU16(handle, address, info)};
        // The whole register is replaced, not just its low part. A loaded byte 0x80 becomes
        // 0xFFFFFF80 when signed and 0x00000080 when unsigned.
        const IR::U32 value{is_signed ? ir.SConvert(32, narrow) : ir.UConvert(32, narrow)};
        ir.SetVectorReg(VregAt(vdata, 0), value);
        return;
    }
    // Guards the table lookup below, where `num_dwords` - 2 must fall in 0 to 2. A count of 0
    // would wrap to a huge index, and a count of 1 is handled before the table.
    ASSERT(bit_size == 32 && num_dwords >= 1 && num_dwords <= 4);
    if (num_dwords == 1) {
        // A single dword comes back as a scalar, so there is no component to extract as there is
        // for the wider loads.
        ir.SetVectorReg(VregAt(vdata, 0),
                        ir.MakeInst<IR::U32>(IR::Opcode::LoadBufferU32, info, handle, address));
        return;
    }
    static constexpr std::array<IR::Opcode, 3> LOADS{
        IR::Opcode::LoadBufferU32x2, IR::Opcode::LoadBufferU32x3, IR::Opcode::LoadBufferU32x4};
    // The table begins at two dwords: a count of 3 picks entry 1, LoadBufferU32x3.
    const IR::Value data = ir.MakeInst(LOADS[num_dwords - 2], info, handle, address);
    for (u32 i = 0; i < num_dwords; ++i) {
        const IR::U32 component{ir.CompositeExtract(data, i)};
        ir.SetVectorReg(VregAt(vdata, static_cast<int>(i)), component);
    }
}

void Translator::BUFFER_STORE(u32 num_dwords, bool is_typed, bool is_format,
                              const DecodedInstruction& inst, u32 bit_size) {
    IR::IREmitter& ir = Ir();
    const auto [address, info] = BufferAddress(*this, inst, is_typed, is_format);
    const IR::Value handle = BufferHandle(ir, inst);
    const u32 vdata = inst.src[1].code;
    // Bounds both the four-entry value array and the lookup in STORES. Unlike in BUFFER_LOAD, it
    // also covers formatted accesses.
    ASSERT(num_dwords >= 1 && num_dwords <= 4);

    std::array<IR::Value, 4> values;
    for (u32 i = 0; i < num_dwords; ++i) {
        const IR::U32 reg = ir.GetVectorReg(VregAt(vdata, static_cast<int>(i)));
        // Format stores take float components, so the bits are reinterpreted; raw stores pass the
        // register unchanged.
        values[i] = info.typed ? IR::Value{ir.BitCastF32U32(reg)} : IR::Value{reg};
    }
    if (info.typed) {
        // A format store takes four components whatever the opcode. An XY store passes {VDATA,
        // VDATA + 1, 0.0, 0.0}, so a missing fourth component is 0.0 too, not 1.0.
        for (u32 i = num_dwords; i < 4; ++i) {
            values[i] = ZeroF32();
        }
        const IR::Value texel = ir.CompositeConstruct(values[0], values[1], values[2], values[3]);
        ir.MakeInst(IR::Opcode::StoreBufferFormatF32, info, handle, address, texel);
        return;
    }
    if (num_dwords == 1) {
        // The width matters for single-dword stores alone. Each case returns or stops, so the code
        // after this block sees counts of 2 to 4.
        switch (bit_size) {
        case 32:
            ir.MakeInst(IR::Opcode::StoreBufferU32, info, handle, address, values[0]);
            return;
        case 16:
            // Narrowing keeps the low bits: a register holding 0x12345678 stores 0x5678 here and
            // 0x78 in the byte case.
            ir.MakeInst(IR::Opcode::StoreBufferU16, info, handle, address,
                        IR::U16{ir.UConvert(16, values[0])});
            return;
        case 8:
            ir.MakeInst(IR::Opcode::StoreBufferU8, info, handle, address,
                        IR::U8{ir.UConvert(8, values[0])});
            return;
        default:
            UNREACHABLE();
        }
    }
    static constexpr std::array<IR::Opcode, 3> STORES{
        IR::Opcode::StoreBufferU32x2, IR::Opcode::StoreBufferU32x3, IR::Opcode::StoreBufferU32x4};
    const IR::Value data =
        ir.CompositeConstruct(std::span<const IR::Value>{values.data(), num_dwords});
    // As with the loads, a count of 2 selects entry 0, the two-dword store.
    ir.MakeInst(STORES[num_dwords - 2], info, handle, address, data);
}

template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOperation op, const DecodedInstruction& inst) {
    // Matches the three instantiations after the definition. Another type needs both places
    // extended, as well as a branch below that knows its registers and operations.
    static_assert(std::is_same_v<T, IR::U32> || std::is_same_v<T, IR::U64> ||
                  std::is_same_v<T, IR::F32>);
    using Op = AtomicOperation;
    IR::IREmitter& ir = Ir();
    // Neither typed nor format, so the info carries no instruction formats.
    const auto [address, info] = BufferAddress(*this, inst);
    const u32 vdata = inst.src[1].code;

    // The data registers are read between the address and the descriptor.
    const auto read = [&](int offset) -> T {
        // Yields the register at `offset` from VDATA as the operation's type; for floats the bits
        // are reinterpreted.
        const IR::U32 reg = ir.GetVectorReg(VregAt(vdata, offset));
        if constexpr (std::is_same_v<T, IR::F32>) {
            return ir.BitCastF32U32(reg);
        } else {
            return reg;
        }
    };
    if constexpr (std::is_same_v<T, IR::U64>) {
        // A 64-bit operand takes two registers, low half first. VDATA = 1 and VDATA + 1 = 2 make
        // 0x0000000200000001.
        const IR::U32 lo = ir.GetVectorReg(VregAt(vdata, 0));
        const IR::U32 hi = ir.GetVectorReg(VregAt(vdata, 1));
        const IR::U64 value =
            ir.MakeInst<IR::U64>(IR::Opcode::PackUint2x32, ir.CompositeConstruct(lo, hi));
        const IR::Value handle = BufferHandle(ir, inst);
        // Signed and unsigned forms share one emitter call, and this flag picks the comparison. An
        // all-ones value is -1 and the smallest operand when signed, but the largest when
        // unsigned.
        const bool is_signed = op == Op::SMIN || op == Op::SMAX;
        IR::Value old;
        if (op == Op::SMIN || op == Op::UMIN) {
            old = ir.BufferAtomicIMin(handle, address, value, is_signed, info);
        } else if (op == Op::SMAX || op == Op::UMAX) {
            old = ir.BufferAtomicIMax(handle, address, value, is_signed, info);
        } else {
            UNREACHABLE();
        }
        // The old value is returned just when GLC is set. Otherwise both data registers keep the
        // operand, which later guest code may still read.
        if (info.globally_coherent) {
            // The old 64-bit value, low half to VDATA and high half to VDATA + 1.
            const IR::Value halves = ir.MakeInst(IR::Opcode::UnpackUint2x32, IR::U64{old});
            ir.SetVectorReg(VregAt(vdata, 0), IR::U32{ir.CompositeExtract(halves, 0)});
            ir.SetVectorReg(VregAt(vdata, 1), IR::U32{ir.CompositeExtract(halves, 1)});
        }
        return;
    } else {
        // The new value is in VDATA and, for a compare-and-swap, the comparison value is in VDATA
        // + 1.
        const T value = read(0);
        std::optional<T> compare;
        // Read for the compare operations alone, so the others do not touch VDATA + 1 and still
        // work when VDATA is the last register. The dereferences of `compare` below sit in the
        // same two operations' cases.
        if (op == Op::CMPSWAP || op == Op::FCMPSWAP) {
            compare = read(1);
        }
        const IR::Value handle = BufferHandle(ir, inst);
        IR::Value old;
        // Covers the operations whose operands are just handle, address and one value. The compare
        // forms and the increments build their instruction themselves because their operand lists
        // differ.
        const auto make = [&](IR::Opcode opcode) {
            return ir.MakeInst(opcode, info, handle, address, value);
        };
        if constexpr (std::is_same_v<T, IR::F32>) {
            switch (op) {
            case Op::FMIN:
                old = make(IR::Opcode::BufferAtomicFMin32);
                break;
            case Op::FMAX:
                old = make(IR::Opcode::BufferAtomicFMax32);
                break;
            case Op::FCMPSWAP:
                old = ir.MakeInst(IR::Opcode::BufferAtomicFCmpSwap32, info, handle, address, value,
                                  *compare);
                break;
            default:
                UNREACHABLE();
            }
        } else {
            switch (op) {
            case Op::SWAP:
                old = make(IR::Opcode::BufferAtomicSwap32);
                break;
            case Op::CMPSWAP:
                old = ir.MakeInst(IR::Opcode::BufferAtomicCmpSwap32, info, handle, address, value,
                                  *compare);
                break;
            case Op::ADD:
                old = ir.BufferAtomicIAdd(handle, address, value, info);
                break;
            case Op::SMIN:
            case Op::UMIN:
                // The comparison flag separates the two cases: the minimum of 0xFFFFFFFF and 1 is
                // 0xFFFFFFFF when signed (-1) and 1 when unsigned.
                old = ir.BufferAtomicIMin(handle, address, value, op == Op::SMIN, info);
                break;
            case Op::SMAX:
            case Op::UMAX:
                old = ir.BufferAtomicIMax(handle, address, value, op == Op::SMAX, info);
                break;
            case Op::AND:
                old = make(IR::Opcode::BufferAtomicAnd32);
                break;
            case Op::OR:
                old = make(IR::Opcode::BufferAtomicOr32);
                break;
            case Op::XOR:
                old = make(IR::Opcode::BufferAtomicXor32);
                break;
            case Op::INC:
            case Op::DEC:
                // VDATA was read all the same; these take no data operand.
                old = ir.MakeInst(op == Op::INC ? IR::Opcode::BufferAtomicInc32
                                                : IR::Opcode::BufferAtomicDec32,
                                  info, handle, address);
                break;
            default:
                UNREACHABLE();
            }
        }
        // Without GLC the result is dropped and VDATA stays as it was. With it one register is
        // written; the comparison value in VDATA + 1 survives.
        if (info.globally_coherent) {
            ir.SetVectorReg(VregAt(vdata, 0), T{old});
        }
    }
}

// The template body lives in this source file, so these lines provide the definitions that other
// translation units can link against.
template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOperation, const DecodedInstruction&);
template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOperation, const DecodedInstruction&);
template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOperation, const DecodedInstruction&);

// Images

IR::Value BuildImageSampleRaw(Translator& translator, const DecodedInstruction& inst,
                              u32 tsharp_first_sgpr, u32 ssharp_first_sgpr, u32 vaddr,
                              bool is_gather, u32 next_pc) {
    // The descriptor, sampler and address registers come from the caller, while modifiers, DMASK
    // and the other flags are still read from `inst`. A caller can thus name registers other than
    // those in the instruction's operands.
    IR::IREmitter& ir = translator.Ir();
    const u32 mods = MimgModifiers(inst);
    IR::ImageInstInfo flags = ImageFlags(inst);
    flags.uses_depth_compare = (mods & MIMG_MOD_C) != 0;
    flags.uses_bias = (mods & MIMG_MOD_B) != 0;
    flags.uses_lod_clamp = (mods & MIMG_MOD_CL) != 0;
    flags.uses_lod_zero = (mods & MIMG_MOD_LZ) != 0;
    flags.uses_lod = (mods & MIMG_MOD_L) != 0;
    flags.uses_offset = (mods & MIMG_MOD_O) != 0;
    flags.is_unnormalized = ControlBit(inst, MIMG_UNORM_BIT);
    flags.is_gather = is_gather;
    if (is_gather) {
        // The lowest set bit selects the channel: a mask of 0b0100 gives 2. The extra bit 4 bounds
        // the count for an empty mask, which gives 4 and, after masking, channel 0.
        flags.gather_component = static_cast<u32>(std::countr_zero(Dmask(inst) | 0x10u)) & 3;
    } else {
        // Set for non-gathers alone, so a gather does not add the six derivative registers to its
        // address block.
        flags.uses_derivatives = (mods & (MIMG_MOD_D | MIMG_MOD_CD)) != 0;
    }
    // Just the low 16 bits of the program counter are kept, so positions 0x10000 apart give the
    // same value.
    flags.code_offset = next_pc & 0xFFFF;

    const IR::Value handle = EmitImageHandle(ir, tsharp_first_sgpr, flags.is_r128);
    const IR::Value sampler = ReadSharp(ir, ssharp_first_sgpr, 4);

    // The raw address block: K registers, the rest of the 13 slots 0.0.
    const u32 count = 4 + flags.uses_offset + flags.uses_bias + flags.uses_depth_compare +
                      (flags.uses_derivatives ? 6 : 0);
    // Thirteen is the largest possible count: four base registers, one each for offset, bias and
    // compare, and six derivatives. A compare sample with an offset uses 4 + 1 + 1 = 6. The LOD
    // and LOD-clamp flags add nothing to the count.
    std::array<IR::Value, 13> slots;
    for (u32 i = 0; i < slots.size(); ++i) {
        // Registers past the count are not read, so a short block near the end of the register
        // file does not trip the range check. Slots stay in register order, and nothing here
        // assigns them a meaning.
        slots[i] =
            i < count ? IR::Value{ReadVregF32(ir, VregAt(vaddr, static_cast<int>(i)))} : ZeroF32();
    }
    // The thirteen slots are passed as three vectors of four and a lone last value, so slot 12 is
    // a separate operand of the instruction.
    const IR::Value group0 = ir.CompositeConstruct(slots[0], slots[1], slots[2], slots[3]);
    const IR::Value group1 = ir.CompositeConstruct(slots[4], slots[5], slots[6], slots[7]);
    const IR::Value group2 = ir.CompositeConstruct(slots[8], slots[9], slots[10], slots[11]);
    const IR::Value result = ir.MakeInst(IR::Opcode::ImageSampleRaw, flags, handle, sampler, group0,
                                         group1, group2, slots[12]);
    // A compare sample has one meaningful result, returned as a scalar instead of a vector.
    // IMAGE_SAMPLE relies on this when it tests the same modifier; a compare gather still returns
    // four components.
    if (flags.uses_depth_compare && !is_gather) {
        return ir.CompositeExtract(result, 0);
    }
    return result;
}

void Translator::IMAGE_SAMPLE(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const u32 dmask = Dmask(inst);
    const IR::Value result = BuildImageSampleRaw(
        *this, inst, inst.src[2].code * 4, inst.src[3].code * 4, inst.src[0].code, false, next_pc);
    // Advances only for enabled components, so the results fill consecutive registers without
    // gaps.
    int next = 0;
    // Image instructions name their data register in destination 0, where buffer instructions use
    // source 1.
    const u32 vdata = inst.dst[0].code;
    // Must agree with the test in BuildImageSampleRaw: the result is a scalar in this branch and a
    // vector below it.
    if ((MimgModifiers(inst) & MIMG_MOD_C) != 0) {
        // One compare result: repeated in the first three enabled components, alpha is 1.0.
        const IR::F32 r{result};
        // A mask of 0b1001 puts the compare result in VDATA and 1.0 in VDATA + 1; a mask of 0b0111
        // repeats the result in three registers.
        for (u32 i = 0; i < 3; ++i) {
            if ((dmask >> i) & 1) {
                ir.SetVectorReg(VregAt(vdata, next++), r);
            }
        }
        if ((dmask >> 3) & 1) {
            ir.SetVectorReg(VregAt(vdata, next), IR::F32{IR::Value{1.0f}});
        }
        return;
    }
    // An empty mask writes nothing, although the sample itself has already been emitted.
    for (u32 i = 0; i < 4; ++i) {
        if ((dmask >> i) & 1) {
            ir.SetVectorReg(VregAt(vdata, next++), IR::F32{ir.CompositeExtract(result, i)});
        }
    }
}

void Translator::IMAGE_GATHER(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const u32 dmask = Dmask(inst);
    // The mask chooses which channel is gathered, so exactly one bit must be set. This also keeps
    // the empty-mask fallback in BuildImageSampleRaw from applying to guest gathers.
    ASSERT_MSG(std::popcount(dmask) == 1, "Unexpected bits in gather dmask");
    if ((MimgModifiers(inst) & MIMG_MOD_C) != 0) {
        // A compare gather has no channel to choose, so just the first one is accepted.
        ASSERT(dmask == 1);
    }
    const IR::Value result = BuildImageSampleRaw(
        *this, inst, inst.src[2].code * 4, inst.src[3].code * 4, inst.src[0].code, true, next_pc);
    const u32 vdata = inst.dst[0].code;
    // All four registers are written regardless of DMASK, one for each gathered texel.
    for (u32 i = 0; i < 4; ++i) {
        ir.SetVectorReg(VregAt(vdata, static_cast<int>(i)),
                        IR::F32{ir.CompositeExtract(result, i)});
    }
}

void Translator::IMAGE_LOAD(bool has_mip, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::Value handle = ImageHandleOf(ir, inst);
    const IR::Value coords = ImageCoordinates(ir, inst.src[0].code, false);
    IR::ImageInstInfo flags = ImageFlags(inst);
    // The difference between the plain and mip forms. The coordinate block is read the same way
    // for both, and this flag says that it includes a LOD.
    flags.uses_lod = has_mip;
    const IR::Value texel =
        ir.MakeInst(IR::Opcode::ImageRead, flags, handle, coords, IR::Value{}, IR::Value{});
    const u32 dmask = Dmask(inst);
    const u32 vdata = inst.dst[0].code;
    int next = 0;
    for (u32 i = 0; i < 4; ++i) {
        if ((dmask >> i) & 1) {
            // Texel components are treated as floats here. The loop packs them by DMASK, so 0b1100
            // writes components 2 and 3 to VDATA and VDATA + 1.
            ir.SetVectorReg(VregAt(vdata, next++), IR::F32{ir.CompositeExtract(texel, i)});
        }
    }
}

void Translator::IMAGE_STORE(bool has_mip, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::Value handle = ImageHandleOf(ir, inst);
    const IR::Value coords = ImageCoordinates(ir, inst.src[0].code, false);
    const u32 dmask = Dmask(inst);
    // Although it is a source here, the data register sits in the destination operand, as for the
    // other image instructions.
    const u32 vdata = inst.dst[0].code;
    std::array<IR::Value, 4> data;
    int next = 0;
    for (u32 i = 0; i < 4; ++i) {
        // The reverse of the load's packing: a mask of 0b0101 takes component 0 from VDATA and
        // component 2 from VDATA + 1, and writes 0.0 for the other two. `next` moves on only when
        // a register is read.
        data[i] = (dmask >> i) & 1 ? IR::Value{ReadVregF32(ir, VregAt(vdata, next++))} : ZeroF32();
    }
    const IR::Value texel = ir.CompositeConstruct(data[0], data[1], data[2], data[3]);
    IR::ImageInstInfo flags = ImageFlags(inst);
    flags.uses_lod = has_mip;
    ir.MakeInst(IR::Opcode::ImageWrite, flags, handle, coords, IR::Value{}, IR::Value{}, texel);
}

void Translator::IMAGE_GET_RESINFO(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    // The query takes its mip level from the first address register as an integer and reads no
    // other address register.
    const IR::U32 lod = ir.GetVectorReg(VregAt(inst.src[0].code, 0));
    const IR::Value handle = ImageHandleOf(ir, inst);
    const u32 dmask = Dmask(inst);
    // An immediate known at translation time, so the query need not compute the level count when
    // component 3 is not requested.
    const IR::U1 wants_levels{IR::Value{((dmask >> 3) & 1) != 0}};
    const IR::Value size =
        ir.MakeInst(IR::Opcode::ImageQueryDimensions, ImageFlags(inst), handle, lod, wants_levels);
    const u32 vdata = inst.dst[0].code;
    int next = 0;
    for (u32 i = 0; i < 4; ++i) {
        if ((dmask >> i) & 1) {
            // Sizes and level counts are integers, so they are written as U32, unlike the float
            // components of a load.
            ir.SetVectorReg(VregAt(vdata, next++), IR::U32{ir.CompositeExtract(size, i)});
        }
    }
}

void Translator::IMAGE_GET_LOD(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::Value handle = ImageHandleOf(ir, inst);
    // The LOD query is the one caller that needs float coordinates.
    const IR::Value coords = ImageCoordinates(ir, inst.src[0].code, true);
    const IR::Value lod = ir.MakeInst(IR::Opcode::ImageQueryLod, ImageFlags(inst), handle, coords);
    // Only the first two components exist; DMASK bits 2 and 3 ask for nothing.
    const u32 dmask = Dmask(inst);
    const u32 vdata = inst.dst[0].code;
    int next = 0;
    for (u32 i = 0; i < 2; ++i) {
        if ((dmask >> i) & 1) {
            ir.SetVectorReg(VregAt(vdata, next++), IR::F32{ir.CompositeExtract(lod, i)});
        }
    }
}

void Translator::IMAGE_ATOMIC(AtomicOperation op, const DecodedInstruction& inst) {
    using Op = AtomicOperation;
    IR::IREmitter& ir = Ir();
    const u32 vdata = inst.dst[0].code;
    // The operand type is chosen at run time here, where BUFFER_ATOMIC uses a template argument.
    // It governs both the operand's cast and the type of the value written back.
    const bool is_float = op == Op::FMIN || op == Op::FMAX;
    const IR::U32 bits = ir.GetVectorReg(VregAt(vdata, 0));
    const IR::Value value = is_float ? IR::Value{ir.BitCastF32U32(bits)} : IR::Value{bits};
    const IR::Value handle = ImageHandleOf(ir, inst);
    const IR::Value coords = ImageCoordinates(ir, inst.src[0].code, false);
    const IR::ImageInstInfo flags = ImageFlags(inst);
    // Handles the operations with a single value operand, increments and decrements included:
    // unlike their buffer forms, these pass VDATA on.
    const auto make = [&](IR::Opcode opcode) {
        return ir.MakeInst(opcode, flags, handle, coords, value);
    };
    IR::Value old;
    switch (op) {
    case Op::SWAP:
        old = make(IR::Opcode::ImageAtomicExchange32);
        break;
    case Op::CMPSWAP:
        // The comparison value is read inside this case, after the handle and coordinates, so no
        // other operation touches VDATA + 1.
        old = ir.MakeInst(IR::Opcode::ImageAtomicCmpSwap32, flags, handle, coords, value,
                          ir.GetVectorReg(VregAt(vdata, 1)));
        break;
    case Op::ADD:
        old = make(IR::Opcode::ImageAtomicIAdd32);
        break;
    case Op::SMIN:
        old = make(IR::Opcode::ImageAtomicSMin32);
        break;
    case Op::UMIN:
        old = make(IR::Opcode::ImageAtomicUMin32);
        break;
    case Op::SMAX:
        old = make(IR::Opcode::ImageAtomicSMax32);
        break;
    case Op::UMAX:
        old = make(IR::Opcode::ImageAtomicUMax32);
        break;
    case Op::AND:
        old = make(IR::Opcode::ImageAtomicAnd32);
        break;
    case Op::OR:
        old = make(IR::Opcode::ImageAtomicOr32);
        break;
    case Op::XOR:
        old = make(IR::Opcode::ImageAtomicXor32);
        break;
    case Op::INC:
        old = make(IR::Opcode::ImageAtomicInc32);
        break;
    case Op::DEC:
        old = make(IR::Opcode::ImageAtomicDec32);
        break;
    case Op::FMIN:
        old = make(IR::Opcode::ImageAtomicFMin32);
        break;
    case Op::FMAX:
        old = make(IR::Opcode::ImageAtomicFMax32);
        break;
    default:
        // Reached by an operation with no image form here, such as FCMPSWAP.
        UNREACHABLE();
    }
    // GLC is bit 13 in this encoding, not bit 14 as for buffers, and is taken straight from the
    // control word because ImageFlags does not record it. Without it VDATA keeps the operand.
    if (ControlBit(inst, MIMG_GLC_BIT)) {
        // The wrapper has to match the type the atomic returned: F32 for the float minimum and
        // maximum, U32 for the rest.
        if (is_float) {
            ir.SetVectorReg(VregAt(vdata, 0), IR::F32{old});
        } else {
            ir.SetVectorReg(VregAt(vdata, 0), IR::U32{old});
        }
    }
}

} // namespace Shader::Gcn
