// The data-share translators (DS encoding): reads, writes and atomics of the workgroup's shared
// memory or, with the GDS bit, the global data share (byte addresses); the cross-lane swizzle; the
// append and consume counters; and the lane accesses V_READLANE_B32 and V_WRITELANE_B32. Pixel
// shaders have no shared memory: their 32-bit single-address reads and writes at a multiple of 256
// go to a scratch vector register chosen by the offset.

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translator.h"

namespace Shader::Gcn {

namespace {

/// The 16-bit offset OFFSET1:OFFSET0 of the single-address forms.
u32 DsOffset(const DecodedInstruction& inst) {
    return static_cast<u32>(inst.control & 0xFFFF);
}
// Low byte of the offset field: the element index of the first access in paired forms. If control
// ends in 0x1204, this gives 0x04, DsOffset1 gives 0x12, and DsOffset gives the joined 0x1204.
u32 DsOffset0(const DecodedInstruction& inst) {
    return static_cast<u32>(inst.control & 0xFF);
}
u32 DsOffset1(const DecodedInstruction& inst) {
    return static_cast<u32>((inst.control >> 8) & 0xFF);
}
// The flag sits just above the two offset bytes, at bit 17 of control, and is passed on to the
// memory operations to choose between the two memories.
bool IsGds(const DecodedInstruction& inst) {
    return ((inst.control >> 17) & 1) != 0;
}

// The operand's code is taken as the register number without looking at its kind, so callers must
// pass a vector register operand.
IR::VectorReg Vgpr(const Operand& operand) {
    return static_cast<IR::VectorReg>(operand.code);
}

} // namespace

// Maps a key to one vector register for the life of the map. Asking again with the same key
// returns the same register, which is how a pixel shader read at offset 0x100 finds what a write
// at 0x100 left there.
u32 Translator::GetScratchVgpr(u32 key) {
    // The second argument is only a candidate: if the key is already present, the stored register
    // stays and the counter must not move.
    const auto [it, inserted] = scratch_vgprs.try_emplace(key, next_scratch_vgpr);
    if (inserted) {
        // Vector registers are numbered 0 to 255, so 255 is the last one that may be handed out;
        // the check comes before the counter is advanced past it.
        ASSERT_MSG(next_scratch_vgpr < 256, "Out of VGPRs");
        ++next_scratch_vgpr;
    }
    return it->second;
}

// Picks the handler by opcode and passes the variant as arguments. For reads and writes these are
// the element size in bits, whether two elements are accessed, and whether the paired offsets
// count in steps of 64 elements. For atomics the flag tells whether the old value goes to a
// register.
void Translator::EmitDataShare(const DecodedInstruction& inst) {
    using Op = DsAtomicOp;
    switch (inst.opcode) {
    case Opcode::DS_ADD_U32:
        return DS_ATOMIC(Op::Add, false, inst);
    case Opcode::DS_SUB_U32:
        return DS_ATOMIC(Op::Sub, false, inst);
    case Opcode::DS_INC_U32:
        return DS_ATOMIC(Op::Inc, false, inst);
    case Opcode::DS_DEC_U32:
        return DS_ATOMIC(Op::Dec, false, inst);
    case Opcode::DS_MIN_I32:
        return DS_ATOMIC(Op::SMin, false, inst);
    case Opcode::DS_MAX_I32:
        return DS_ATOMIC(Op::SMax, false, inst);
    case Opcode::DS_MIN_U32:
        return DS_ATOMIC(Op::UMin, false, inst);
    case Opcode::DS_MAX_U32:
        return DS_ATOMIC(Op::UMax, false, inst);
    case Opcode::DS_AND_B32:
        return DS_ATOMIC(Op::And, false, inst);
    case Opcode::DS_OR_B32:
        return DS_ATOMIC(Op::Or, false, inst);
    case Opcode::DS_XOR_B32:
        return DS_ATOMIC(Op::Xor, false, inst);
    case Opcode::DS_ADD_RTN_U32:
        return DS_ATOMIC(Op::Add, true, inst);
    case Opcode::DS_SUB_RTN_U32:
        return DS_ATOMIC(Op::Sub, true, inst);
    case Opcode::DS_MIN_RTN_U32:
        return DS_ATOMIC(Op::UMin, true, inst);
    case Opcode::DS_MAX_RTN_U32:
        return DS_ATOMIC(Op::UMax, true, inst);
    case Opcode::DS_AND_RTN_B32:
        return DS_ATOMIC(Op::And, true, inst);
    case Opcode::DS_OR_RTN_B32:
        return DS_ATOMIC(Op::Or, true, inst);
    case Opcode::DS_XOR_RTN_B32:
        return DS_ATOMIC(Op::Xor, true, inst);
    case Opcode::DS_CMPST_B32:
        return DS_CMPST(32, false, inst);
    case Opcode::DS_CMPST_RTN_B32:
        return DS_CMPST(32, true, inst);
    case Opcode::DS_CMPST_B64:
        return DS_CMPST(64, false, inst);
    case Opcode::DS_CMPST_RTN_B64:
        return DS_CMPST(64, true, inst);
    case Opcode::DS_ADD_U64:
        return DS_ADD_U64(inst);
    case Opcode::DS_WRITE_B16:
        return DS_WRITE(16, false, false, inst);
    case Opcode::DS_WRITE_B32:
        return DS_WRITE(32, false, false, inst);
    case Opcode::DS_WRITE2_B32:
        return DS_WRITE(32, true, false, inst);
    case Opcode::DS_WRITE2ST64_B32:
        return DS_WRITE(32, true, true, inst);
    case Opcode::DS_WRITE_B64:
        return DS_WRITE(64, false, false, inst);
    case Opcode::DS_WRITE2_B64:
        return DS_WRITE(64, true, false, inst);
    case Opcode::DS_WRITE2ST64_B64:
        return DS_WRITE(64, true, true, inst);
    case Opcode::DS_READ_U16:
        return DS_READ(16, false, false, inst);
    case Opcode::DS_READ_B32:
        return DS_READ(32, false, false, inst);
    case Opcode::DS_READ2_B32:
        return DS_READ(32, true, false, inst);
    case Opcode::DS_READ2ST64_B32:
        return DS_READ(32, true, true, inst);
    case Opcode::DS_READ_B64:
        return DS_READ(64, false, false, inst);
    case Opcode::DS_READ2_B64:
        return DS_READ(64, true, false, inst);
    case Opcode::DS_READ2ST64_B64:
        return DS_READ(64, true, true, inst);
    case Opcode::DS_SWIZZLE_B32:
        return DS_SWIZZLE_B32(inst);
    case Opcode::DS_APPEND:
    case Opcode::DS_CONSUME: {
        IR::IREmitter& ir = Ir();
        const IR::U32 m0 = ir.MakeInst<IR::U32>(IR::Opcode::GetM0);
        // The upper half of M0 is the base in bytes. The instruction's offset is added and the sum
        // is divided by 4 to give a dword index: with M0 = 0x00100000 and offset 4, the base is
        // 16, the sum 20 and the index 5.
        const IR::U32 base =
            ir.MakeInst<IR::U32>(IR::Opcode::BitFieldUExtract, m0, Imm32(16), Imm32(16));
        const IR::U32 index{
            ir.ShiftRightLogical(IR::U32{ir.IAdd(base, Imm32(DsOffset(inst)))}, Imm32(2))};
        const IR::Opcode op =
            inst.opcode == Opcode::DS_APPEND ? IR::Opcode::DataAppend : IR::Opcode::DataConsume;
        SetDst(inst.dst[0], ir.MakeInst<IR::U32>(op, index, ir.GetExec()));
        return;
    }
    case Opcode::DS_NOP:
        return;
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::DS_ATOMIC(DsAtomicOp op, bool returns, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const bool gds = IsGds(inst);
    // The 16-bit offset is in bytes and is added unscaled to the address register.
    const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), Imm32(DsOffset(inst)))};
    const auto data = [&] { return GetSrc(inst.src[1]); };
    IR::U32 old;
    switch (op) {
    case DsAtomicOp::Add:
        old = IR::U32{ir.SharedAtomicIAdd(address, data(), gds)};
        break;
    case DsAtomicOp::Sub:
        old = IR::U32{ir.SharedAtomicISub(address, data(), gds)};
        break;
    // Signed and unsigned forms share one emitter call and differ only in its flag. Comparing
    // 0xFFFFFFFF with 1, the signed minimum is 0xFFFFFFFF (-1), while the unsigned one is 1.
    case DsAtomicOp::SMin:
    case DsAtomicOp::UMin:
        old = IR::U32{ir.SharedAtomicIMin(address, data(), op == DsAtomicOp::SMin, gds)};
        break;
    case DsAtomicOp::SMax:
    case DsAtomicOp::UMax:
        old = IR::U32{ir.SharedAtomicIMax(address, data(), op == DsAtomicOp::SMax, gds)};
        break;
    case DsAtomicOp::And:
        old = IR::U32{ir.SharedAtomicAnd(address, data(), gds)};
        break;
    case DsAtomicOp::Or:
        old = IR::U32{ir.SharedAtomicOr(address, data(), gds)};
        break;
    case DsAtomicOp::Xor:
        old = IR::U32{ir.SharedAtomicXor(address, data(), gds)};
        break;
    case DsAtomicOp::Inc:
    case DsAtomicOp::Dec:
        old = ir.MakeInst<IR::U32>(op == DsAtomicOp::Inc ? IR::Opcode::SharedAtomicInc32
                                                         : IR::Opcode::SharedAtomicDec32,
                                   u32{gds}, address);
        break;
    default:
        UNREACHABLE();
    }
    // The atomic has already been emitted for its effect on memory; the plain forms merely drop
    // the old value and must leave the destination register alone.
    if (returns) {
        SetDst(inst.dst[0], old);
    }
}

// Compare-and-swap. The first data operand is the value to compare with and the second is the new
// value, whereas the emitter takes the new value first; swapping the two would compile without
// complaint, since both have the same type.
void Translator::DS_CMPST(int bit_size, bool returns, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), Imm32(DsOffset(inst)))};
    if (bit_size == 32) {
        const IR::U32 compare = GetSrc(inst.src[1]);
        const IR::U32 value = GetSrc(inst.src[2]);
        const IR::U32 old{ir.SharedAtomicCmpSwap(address, value, compare, IsGds(inst))};
        if (returns) {
            SetDst(inst.dst[0], old);
        }
        return;
    }
    // The 64-bit form reads and returns register pairs, but its address is still a single 32-bit
    // value.
    const IR::U64 compare = GetSrc64(inst.src[1]);
    const IR::U64 value = GetSrc64(inst.src[2]);
    const IR::U64 old{ir.SharedAtomicCmpSwap(address, value, compare, IsGds(inst))};
    if (returns) {
        SetDst64(inst.dst[0], old);
    }
}

void Translator::DS_ADD_U64(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), Imm32(DsOffset(inst)))};
    // This opcode has no destination, so the old value is discarded on purpose.
    static_cast<void>(ir.SharedAtomicIAdd(address, GetSrc64(inst.src[1]), IsGds(inst)));
}

void Translator::DS_WRITE(int bit_size, bool is_pair, bool stride64,
                          const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const bool gds = IsGds(inst);
    const IR::U32 a = ir.GetVectorReg(Vgpr(inst.src[0]));
    // Only the instruction's offset selects the scratch register here; the address register plays
    // no part. The assertion admits offsets with a zero low byte, such as 0x0000, 0x0100 and
    // 0x0200.
    if (info.stage == HwStage::Fragment) {
        const u32 offset = DsOffset(inst);
        ASSERT_MSG(bit_size == 32 && !is_pair && DsOffset0(inst) == 0,
                   "Unexpected shared memory offset alignment: {}", offset);
        ir.SetVectorReg(static_cast<IR::VectorReg>(GetScratchVgpr(offset)),
                        ir.GetVectorReg(Vgpr(inst.src[1])));
        return;
    }
    // One value from `data` (and data + 1 for 64 bits) at `address`.
    const auto write = [&](IR::VectorReg data, const IR::U32& address) {
        if (bit_size == 32) {
            ir.WriteShared(32, ir.GetVectorReg(data), address, gds);
        } else if (bit_size == 16) {
            // Only the low 16 bits of the register are stored.
            ir.WriteShared(16, ir.UConvert(16, ir.GetVectorReg(data)), address, gds);
        } else {
            // The first register supplies the low word and the next one the high word; DS_READ
            // splits in the same order, so a value written by one comes back intact through the
            // other.
            const IR::Value halves =
                ir.CompositeConstruct(ir.GetVectorReg(data), ir.GetVectorReg(data + 1));
            ir.WriteShared(64, ir.MakeInst<IR::U64>(IR::Opcode::PackUint2x32, halves), address,
                           gds);
        }
    };
    if (!is_pair) {
        write(Vgpr(inst.src[1]), IR::U32{ir.IAdd(a, Imm32(DsOffset(inst)))});
        return;
    }
    // Paired offsets count elements, not bytes. A 64-bit access with the 64-element stride uses 8
    // * 64 = 512 bytes per step, so an offset byte of 3 means 1536 bytes.
    const u32 stride = (bit_size == 32 ? 4u : 8u) * (stride64 ? 64u : 1u);
    write(Vgpr(inst.src[1]), IR::U32{ir.IAdd(a, Imm32(stride * DsOffset0(inst)))});
    write(Vgpr(inst.src[2]), IR::U32{ir.IAdd(a, Imm32(stride * DsOffset1(inst)))});
}

void Translator::DS_READ(int bit_size, bool is_pair, bool stride64,
                         const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const bool gds = IsGds(inst);
    // The address is fetched once, before a destination is written. The destination may be the
    // address register itself, and the second read of a pair must still use the original address.
    const IR::U32 a = ir.GetVectorReg(Vgpr(inst.src[0]));
    const IR::VectorReg dst = Vgpr(inst.dst[0]);
    if (info.stage == HwStage::Fragment) {
        const u32 offset = DsOffset(inst);
        ASSERT_MSG(bit_size == 32 && !is_pair && DsOffset0(inst) == 0,
                   "Unexpected shared memory offset alignment: {}", offset);
        // An offset not met before takes a new register here too, so a read translated ahead of
        // its write still ends up sharing that register with it.
        ir.SetVectorReg(dst, ir.GetVectorReg(static_cast<IR::VectorReg>(GetScratchVgpr(offset))));
        return;
    }
    // One value read at `address` into `reg` (and reg + 1 for 64 bits).
    const auto read = [&](IR::VectorReg reg, const IR::U32& address) {
        const IR::Value v = ir.LoadShared(bit_size, address, gds);
        if (bit_size == 32) {
            ir.SetVectorReg(reg, IR::U32{v});
        } else if (bit_size == 16) {
            // The upper half of the register is cleared: a stored 0xFFFF is read back as
            // 0x0000FFFF.
            ir.SetVectorReg(reg, IR::U32{ir.UConvert(32, v)});
        } else {
            const IR::Value halves = ir.MakeInst(IR::Opcode::UnpackUint2x32, v);
            ir.SetVectorReg(reg, IR::U32{ir.CompositeExtract(halves, 0)});
            ir.SetVectorReg(reg + 1, IR::U32{ir.CompositeExtract(halves, 1)});
        }
    };
    if (!is_pair) {
        read(dst, IR::U32{ir.IAdd(a, Imm32(DsOffset(inst)))});
        return;
    }
    const u32 stride = (bit_size == 32 ? 4u : 8u) * (stride64 ? 64u : 1u);
    read(dst, IR::U32{ir.IAdd(a, Imm32(stride * DsOffset0(inst)))});
    // The second element follows the first one's registers. With destination v4, a 32-bit pair
    // fills v4 and v5, while a 64-bit pair fills v4, v5 and then v6, v7.
    read(dst + (bit_size == 64 ? 2 : 1), IR::U32{ir.IAdd(a, Imm32(stride * DsOffset1(inst)))});
}

// Each lane receives the source value of another lane, worked out from its own number. Bit 15 of
// the offset selects the mode: set, a permutation within groups of four lanes; clear, an
// and/or/xor of the lane number within groups of 32.
void Translator::DS_SWIZZLE_B32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const u32 offset = DsOffset(inst);
    const u32 offset0 = DsOffset0(inst);
    const IR::U32 v = GetSrc(inst.src[0]);
    IR::U32 result;
    if ((offset & 0x8000) != 0) {
        // In these four patterns the four 2-bit selectors are equal, so the whole quad reads one
        // lane and a broadcast is enough. The low two bits name it: 0xAA & 3 = 2.
        if (offset0 == 0x00 || offset0 == 0x55 || offset0 == 0xAA || offset0 == 0xFF) {
            result = ir.MakeInst<IR::U32>(IR::Opcode::QuadBroadcast, v, Imm32(offset0 & 3));
        } else {
            const IR::U32 lane = ir.MakeInst<IR::U32>(IR::Opcode::LaneId);
            const IR::U32 shift{
                ir.ShiftLeftLogical(IR::U32{ir.BitwiseAnd(lane, Imm32(3))}, Imm32(1))};
            // Each lane picks its own 2-bit selector from the constant. With 0x1B, lane 6 is
            // position 2 in its quad, so the shift is 4, the selector is 1 and the target is 4 | 1
            // = lane 5.
            const IR::U32 sel =
                ir.MakeInst<IR::U32>(IR::Opcode::BitFieldUExtract, Imm32(offset0), shift, Imm32(2));
            const IR::U32 target{
                ir.BitwiseOr(IR::U32{ir.BitwiseAnd(lane, Imm32(0xFFFFFFFC))}, sel)};
            result = ir.MakeInst<IR::U32>(IR::Opcode::Shuffle, v, target);
        }
    } else {
        // Bits 5 to 7 of this byte belong to the or mask, so they are forced to one; the lane
        // number they are applied to is at most 31, so they change nothing.
        const u32 and_mask = offset0 | 0xE0;
        const u32 or_mask = (offset >> 5) & 0x1F;
        const u32 xor_mask = (offset >> 10) & 0x1F;
        // With a full and mask and an empty or mask only the xor is left, which has its own
        // operation. Offset 0x041F gives an xor mask of 1, so neighbouring lanes swap values.
        if (or_mask == 0 && (offset & 0x1F) == 0x1F) {
            result = ir.MakeInst<IR::U32>(IR::Opcode::ShuffleXor, v, Imm32(xor_mask));
        } else {
            const IR::U32 lane = ir.MakeInst<IR::U32>(IR::Opcode::LaneId);
            const IR::U32 in_group{ir.BitwiseAnd(lane, Imm32(31))};
            const IR::U32 picked{ir.BitwiseXor(
                IR::U32{ir.BitwiseOr(IR::U32{ir.BitwiseAnd(in_group, Imm32(and_mask))},
                                     Imm32(or_mask))},
                Imm32(xor_mask))};
            // The group's base is put back so that lanes from 32 up stay in their own group. With
            // offset 0x3E, lane 36 is 4 in its group, the or mask of 1 makes it 5, and the target
            // is 32 | 5 = 37.
            const IR::U32 target{
                ir.BitwiseOr(IR::U32{ir.BitwiseAnd(lane, Imm32(0xFFFFFFE0))}, picked)};
            result = ir.MakeInst<IR::U32>(IR::Opcode::Shuffle, v, target);
        }
    }
    SetDst(inst.dst[0], result);
}

// The value must come from a vector register, since a lane can only be picked from a per-lane
// value; the lane number may be another kind of operand.
void Translator::V_READLANE_B32(const DecodedInstruction& inst) {
    ASSERT(inst.src[0].kind == OperandKind::VectorGpr);
    IR::IREmitter& ir = Ir();
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 lane = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.MakeInst<IR::U32>(IR::Opcode::ReadLane, value, lane));
}

void Translator::V_WRITELANE_B32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    // The destination is also an input: the operation replaces a single lane, so the previous
    // contents must be passed in for the other lanes to keep their values.
    const IR::U32 old = GetSrc(inst.dst[0]);
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 lane = GetSrc(inst.src[1]);
    ir.SetVectorReg(Vgpr(inst.dst[0]),
                    ir.MakeInst<IR::U32>(IR::Opcode::WriteLane, old, value, lane));
}

} // namespace Shader::Gcn
