// The scalar memory translators (SMRD encoding): loads of one to sixteen dwords into consecutive
// scalar registers, from a 64-bit address in a register pair (ReadConst) or through a buffer
// descriptor in four registers (ReadConstBuffer), one IR read and one register write per dword.
// The passes resolve the reads later. Destination registers past s103 stop the process through the
// register arithmetic, after the dwords below them were written.

#include "shader_recompiler/frontend/translate/translator.h"

namespace Shader::Gcn {

namespace {

/// The dword offset: the immediate OFFSET (IMM set), the literal (OFFSET 255, IMM clear), or the
/// byte offset in the scalar register OFFSET names, divided by four.
IR::U32 SmrdDwordOffset(IR::IREmitter& ir, const DecodedInstruction& inst) {
    const u32 offset = static_cast<u32>(inst.control & 0xFF);
    const bool imm = ((inst.control >> 8) & 1) != 0;
    if (imm) {
        return IR::U32{IR::Value{offset}};
    }
    if (offset == 255) {
        return IR::U32{IR::Value{inst.src[1].code}};
    }
    return IR::U32{
        ir.ShiftRightLogical(ir.GetScalarReg(IR::ScalarReg(offset)), IR::U32{IR::Value{2u}})};
}

} // namespace

void Translator::EmitScalarMemory(const DecodedInstruction& inst) {
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        return S_LOAD_DWORD(1, inst);
    case Opcode::S_LOAD_DWORDX2:
        return S_LOAD_DWORD(2, inst);
    case Opcode::S_LOAD_DWORDX4:
        return S_LOAD_DWORD(4, inst);
    case Opcode::S_LOAD_DWORDX8:
        return S_LOAD_DWORD(8, inst);
    case Opcode::S_LOAD_DWORDX16:
        return S_LOAD_DWORD(16, inst);
    case Opcode::S_BUFFER_LOAD_DWORD:
        return S_BUFFER_LOAD_DWORD(1, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        return S_BUFFER_LOAD_DWORD(2, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        return S_BUFFER_LOAD_DWORD(4, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        return S_BUFFER_LOAD_DWORD(8, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        return S_BUFFER_LOAD_DWORD(16, inst);
    case Opcode::S_MEMTIME:
        SetDst64(inst.dst[0], Ir().MakeInst<IR::U64>(IR::Opcode::Memtime));
        return;
    case Opcode::S_DCACHE_INV:
        // The host's scalar loads read through no cache of their own: nothing to invalidate.
        return;
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::S_LOAD_DWORD(int num_dwords, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 offset = SmrdDwordOffset(ir, inst);
    const IR::ScalarReg sbase{static_cast<IR::ScalarReg>(inst.src[0].code * 2)};
    const IR::Value base =
        ir.CompositeConstruct(ir.GetScalarReg(sbase), ir.GetScalarReg(sbase + 1));
    const IR::ScalarReg sdst{static_cast<IR::ScalarReg>(inst.dst[0].code)};
    for (int k = 0; k < num_dwords; ++k) {
        const IR::U32 index{ir.IAdd(offset, IR::U32{IR::Value{static_cast<u32>(k)}})};
        const IR::U32 value = ir.MakeInst<IR::U32>(IR::Opcode::ReadConst, base, index);
        ir.SetScalarReg(sdst + k, value);
    }
}

void Translator::S_BUFFER_LOAD_DWORD(int num_dwords, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 offset = SmrdDwordOffset(ir, inst);
    const IR::ScalarReg sbase{static_cast<IR::ScalarReg>(inst.src[0].code * 2)};
    const IR::Value sharp =
        ir.CompositeConstruct(ir.GetScalarReg(sbase), ir.GetScalarReg(sbase + 1),
                              ir.GetScalarReg(sbase + 2), ir.GetScalarReg(sbase + 3));
    const IR::ScalarReg sdst{static_cast<IR::ScalarReg>(inst.dst[0].code)};
    for (int k = 0; k < num_dwords; ++k) {
        const IR::U32 index{ir.IAdd(offset, IR::U32{IR::Value{static_cast<u32>(k)}})};
        const IR::U32 value = ir.MakeInst<IR::U32>(IR::Opcode::ReadConstBuffer, sharp, index);
        ir.SetScalarReg(sdst + k, value);
    }
}

} // namespace Shader::Gcn
