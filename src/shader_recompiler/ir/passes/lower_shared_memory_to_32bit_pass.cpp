// Shared memory of one width: a host without explicit workgroup memory layout declares shared
// memory with one element type, so 16-bit shared accesses, and 64-bit loads and stores when no
// 64-bit shared atomic needs the 64-bit view, become 32-bit shared accesses.
//
// A 16-bit store replaces its half of the word with a compare-exchange loop on the word
// (SharedAtomicWriteHalf32), so lanes storing the two halves of one word at once keep both, and
// lanes storing the same half leave one lane's value (clearing and setting the half with two
// atomics would leave the OR of both). Bit 0 of a 16-bit address is ignored, as the console's
// shared memory does.
//
// Assumes byte addresses typed U32. New instructions stand before the ones they replace; loads
// are replaced by their value, stores become Void.

#include "common/assert.h"
#include "shader_recompiler/ir/passes/inst_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

/// The twelve 64-bit shared atomics: the atomics of the shared range with a 64-bit result.
bool IsShared64Atomic(Opcode op) {
    return op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64 &&
           IR::TypeOf(op) == IR::Type::U64;
}

void Lower16(Block& block, Inst& inst) {
    const InstBuilder emit{block, inst};
    const IR::U32 address{inst.Arg(0)};
    if (inst.GetOpcode() == Opcode::WriteSharedU16) {
        const IR::U16 data{inst.Arg(1)};
        // An immediate half widens here: the backend has no 16-bit constants.
        const Value data32 = data.IsImmediate() ? Value{static_cast<u32>(data.U16())}
                                                : emit(Opcode::ConvertU32U16, {data});
        emit(Opcode::SharedAtomicWriteHalf32, {address, data32});
        inst.Invalidate();
        return;
    }
    const Value aligned = emit(Opcode::BitwiseAnd32, {address, Value{0xFFFFFFFCu}});
    const Value shift =
        emit(Opcode::IMul32, {emit(Opcode::BitwiseAnd32, {address, Value{2u}}), Value{8u}});
    const Value word = emit(Opcode::LoadSharedU32, {aligned});
    const Value half = emit(Opcode::BitFieldUExtract, {word, shift, Value{16u}});
    inst.ReplaceUsesWithValue(emit(Opcode::ConvertU16U32, {half}));
}

void Lower64(Block& block, Inst& inst) {
    const InstBuilder emit{block, inst};
    const IR::U32 address{inst.Arg(0)};
    const Value high_address = emit(Opcode::IAdd32, {address, Value{4u}});
    if (inst.GetOpcode() == Opcode::LoadSharedU64) {
        const Value lo = emit(Opcode::LoadSharedU32, {address});
        const Value hi = emit(Opcode::LoadSharedU32, {high_address});
        const Value pair = emit(Opcode::CompositeConstructU32x2, {lo, hi});
        inst.ReplaceUsesWithValue(emit(Opcode::PackUint2x32, {pair}));
        return;
    }
    const IR::U64 data{inst.Arg(1)};
    const Value halves = emit(Opcode::UnpackUint2x32, {data});
    emit(Opcode::WriteSharedU32,
         {address, emit(Opcode::CompositeExtractU32x2, {halves, Value{0u}})});
    emit(Opcode::WriteSharedU32,
         {high_address, emit(Opcode::CompositeExtractU32x2, {halves, Value{1u}})});
    inst.Invalidate();
}

} // namespace

void LowerSharedMemoryTo32BitPass(IR::Program& program) {
    bool has_64bit_atomic = false;
    for (Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            has_64bit_atomic = has_64bit_atomic || IsShared64Atomic(inst.GetOpcode());
        }
    }
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::LoadSharedU16:
            case Opcode::WriteSharedU16:
                Lower16(*block, inst);
                break;
            case Opcode::LoadSharedU64:
            case Opcode::WriteSharedU64:
                if (!has_64bit_atomic) {
                    Lower64(*block, inst);
                }
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
