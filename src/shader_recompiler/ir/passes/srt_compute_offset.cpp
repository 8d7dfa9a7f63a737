// Walker offset code: turns the IR expression of a computed table offset into x86-64 code that
// recomputes it when the walker runs. A one-register tree evaluator: every subexpression lands in
// the destination register; the stack holds one operand while the other is evaluated; ecx and
// edx are the only other scratch registers. Inputs are read from the flat buffer (user data and
// slots already copied), so this code never touches guest memory and cannot fault.

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/passes/srt_walker.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;
using Xbyak::CodeGenerator;
using Xbyak::Reg32;

/// Nesting beyond this is refused: each level may hold one qword on the walker's stack.
constexpr u32 MAX_OFFSET_DEPTH = 32;

// Carried by reference through the whole recursion, so that each emitter appends to the same code
// buffer. `depth` counts the instructions whose evaluation has begun and not yet ended.
struct OffsetCodegen {
    CodeGenerator& code;
    FlattenState& state;
    u32 depth;
};

// Emitters and evaluator call each other, hence the early declaration. On true the emitted code
// leaves the value in dst. On false the instructions emitted so far stay in the buffer, and the
// walker generator goes on emitting after them, so each failure path must leave the run-time stack
// as it found it.
bool EvaluateOffset(OffsetCodegen& ctx, const Reg32& dst, const Value& value);

/// Emits one two-operand operation by its three forms: y immediate, x immediate, both computed
/// (x, push, y, then `stack_form` combines dst with the dword at [rsp]).
template <typename ImmForm, typename StackForm>
bool EmitOffsetBinary(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst, ImmForm imm_form,
                StackForm stack_form) {
    const Value x = inst.Arg(0);
    const Value y = inst.Arg(1);
    if (y.IsImmediate()) {
        if (!EvaluateOffset(ctx, dst, x)) {
            return false;
        }
        imm_form(y.U32(), false);
        return true;
    }
    if (x.IsImmediate()) {
        if (!EvaluateOffset(ctx, dst, y)) {
            // The flag tells imm_form that the immediate is the left operand. Only subtraction
            // looks at it; the other users are commutative.
            return false;
        }
        imm_form(x.U32(), true);
        return true;
    }
    const Xbyak::Reg64 wide = dst.cvt64();
    if (!EvaluateOffset(ctx, dst, x)) {
        return false;
    }
    // x has to leave dst before y is evaluated into the same register. The push is 64 bits wide
    // because long mode has no 32-bit push; the forms read back only the low dword.
    ctx.code.push(wide);
    if (!EvaluateOffset(ctx, dst, y)) {
        // The push is already part of the walker, so its qword must be dropped at run time even
        // though this offset is given up. Otherwise the generator's next pop of rdi would take x
        // instead of the table address.
        ctx.code.add(ctx.code.rsp, 8);
        return false;
    }
    // The stack form must also release the pushed qword; nothing after it does.
    stack_form();
    return true;
}

bool EmitComputeOffsetIAdd32(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    CodeGenerator& c = ctx.code;
    return EmitOffsetBinary(
        ctx, dst, inst, [&](u32 imm, bool) { c.add(dst, imm); },
        [&] {
            c.add(dst, c.dword[c.rsp]);
            c.add(c.rsp, 8);
        });
}

bool EmitComputeOffsetISub32(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    CodeGenerator& c = ctx.code;
    return EmitOffsetBinary(
        ctx, dst, inst,
        [&](u32 imm, bool x_immediate) {
            // dst holds y here, and x86 has no reversed subtract. With x = 10 and y = 3, neg gives
            // -3 and adding 10 gives 7, modulo 2^32.
            if (x_immediate) { // x - y = -y + x
                c.neg(dst);
                c.add(dst, imm);
            } else {
                c.sub(dst, imm);
            }
        },
        [&] {
            // At this point dst is y and the dword at [rsp] is x, so the operands are again the
            // wrong way round for sub.
            c.neg(dst);
            c.add(dst, c.dword[c.rsp]);
            c.add(c.rsp, 8);
        });
}

bool EmitComputeOffsetIMul32(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    CodeGenerator& c = ctx.code;
    // The signed cast does not alter the result, since the low 32 bits of a product are the same
    // for signed and unsigned factors: 3 * 0xFFFFFFFF and 3 * -1 both give 0xFFFFFFFD.
    return EmitOffsetBinary(
        ctx, dst, inst, [&](u32 imm, bool) { c.imul(dst, dst, static_cast<int>(imm)); },
        [&] {
            c.imul(dst, c.dword[c.rsp]);
            c.add(c.rsp, 8);
        });
}

bool EmitComputeOffsetBitwiseAnd32(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    CodeGenerator& c = ctx.code;
    return EmitOffsetBinary(
        ctx, dst, inst, [&](u32 imm, bool) { c.and_(dst, imm); },
        [&] {
            c.and_(dst, c.dword[c.rsp]);
            c.add(c.rsp, 8);
        });
}

bool EmitComputeOffsetBitwiseOr32(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    CodeGenerator& c = ctx.code;
    return EmitOffsetBinary(
        ctx, dst, inst, [&](u32 imm, bool) { c.or_(dst, imm); },
        [&] {
            c.or_(dst, c.dword[c.rsp]);
            c.add(c.rsp, 8);
        });
}

bool EmitComputeOffsetBitwiseXor32(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    CodeGenerator& c = ctx.code;
    return EmitOffsetBinary(
        ctx, dst, inst, [&](u32 imm, bool) { c.xor_(dst, imm); },
        [&] {
            c.xor_(dst, c.dword[c.rsp]);
            c.add(c.rsp, 8);
        });
}

/// Shifts: x is the value, y the count (used modulo 32, as the processor does).
template <bool left>
bool EmitOffsetShift(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    CodeGenerator& c = ctx.code;
    // Cutting the count to 8 bits keeps the five bits the processor uses, so a count of 33 shifts
    // by 1 either way.
    const auto shift_imm = [&](u8 count) { left ? c.shl(dst, count) : c.shr(dst, count); };
    const auto shift_cl = [&] { left ? c.shl(dst, c.cl) : c.shr(dst, c.cl); };
    const Value x = inst.Arg(0);
    const Value y = inst.Arg(1);
    if (y.IsImmediate()) {
        if (!EvaluateOffset(ctx, dst, x)) {
            return false;
        }
        shift_imm(static_cast<u8>(y.U32()));
        return true;
    }
    if (x.IsImmediate()) {
        if (!EvaluateOffset(ctx, dst, y)) {
            return false;
        }
        // The count must reach ecx before dst is overwritten with x, as dst is its only copy.
        c.mov(c.ecx, dst);
        c.mov(dst, x.U32());
        shift_cl();
        return true;
    }
    // The count is evaluated first, the reverse of EmitOffsetBinary, so that x ends up in dst,
    // ready to be shifted. The count waits on the stack and not in ecx, because evaluating x may
    // itself use ecx, for example in a nested shift or minimum.
    if (!EvaluateOffset(ctx, dst, y)) {
        return false;
    }
    c.push(dst.cvt64());
    if (!EvaluateOffset(ctx, dst, x)) {
        c.add(c.rsp, 8);
        return false;
    }
    // This one pop both fetches the count into cl and releases the stack slot.
    c.pop(c.rcx);
    shift_cl();
    return true;
}

bool EmitComputeOffsetShiftLeftLogical32(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    return EmitOffsetShift<true>(ctx, dst, inst);
}

bool EmitComputeOffsetShiftRightLogical32(OffsetCodegen& ctx, const Reg32& dst,
                                          const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    return EmitOffsetShift<false>(ctx, dst, inst);
}

/// Minimum (below) and maximum (above): dst takes the other operand when it compares so.
template <bool minimum>
bool EmitOffsetMinMax(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    CodeGenerator& c = ctx.code;
    return EmitOffsetBinary(
        ctx, dst, inst,
        [&](u32 imm, bool) {
            // cmov takes no immediate, so the constant goes through ecx.
            c.mov(c.ecx, imm);
            c.cmp(dst, c.ecx);
            // Above and below are the unsigned conditions. With dst = 9 and an immediate of 4, the
            // minimum finds 9 above 4 and takes 4, while the maximum finds 9 not below 4 and keeps
            // 9.
            minimum ? c.cmova(dst, c.ecx) : c.cmovb(dst, c.ecx);
        },
        [&] {
            c.cmp(dst, c.dword[c.rsp]);
            minimum ? c.cmova(dst, c.dword[c.rsp]) : c.cmovb(dst, c.dword[c.rsp]);
            // The release must follow the cmov: add rewrites the flags that cmp set.
            c.add(c.rsp, 8);
        });
}

bool EmitComputeOffsetUMin32(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    return EmitOffsetMinMax<true>(ctx, dst, inst);
}

bool EmitComputeOffsetUMax32(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    return EmitOffsetMinMax<false>(ctx, dst, inst);
}

bool EmitComputeOffsetBitwiseNot32(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    if (!EvaluateOffset(ctx, dst, inst.Arg(0))) {
        return false;
    }
    ctx.code.not_(dst);
    return true;
}

/// (b >> o) & mask(c). A count of 32 or more keeps the whole shifted value, as the IR defines it
/// for 32: the computed mask is built in 64 bits (1 << c, minus 1) so that its low half is all
/// ones from 32 on.
bool EmitComputeOffsetBitFieldUExtract(OffsetCodegen& ctx, const Reg32& dst, const Inst& inst) {
    ASSERT(!inst.AreAllArgsImmediates());
    CodeGenerator& c = ctx.code;
    const Value base = inst.Arg(0);
    const Value offset = inst.Arg(1);
    const Value count = inst.Arg(2);
    const Xbyak::Reg64 wide = dst.cvt64();
    if (base.IsImmediate()) {
        c.mov(dst, base.U32());
    } else if (!EvaluateOffset(ctx, dst, base)) {
        return false;
    }
    // Tells where the base is: in dst while false, in the dword at [rsp] once true. The base is
    // pushed at most once, whichever of offset and count are computed.
    bool on_stack = false;
    if (offset.IsImmediate()) {
        c.shr(dst, static_cast<u8>(offset.U32()));
    } else {
        c.push(wide);
        on_stack = true;
        if (!EvaluateOffset(ctx, dst, offset)) {
            c.add(c.rsp, 8);
            return false;
        }
        c.mov(c.ecx, dst);
        // The base is shifted where it lies on the stack, since dst has just been used for the
        // offset.
        c.shr(c.dword[c.rsp], c.cl);
    }
    if (count.IsImmediate()) {
        if (on_stack) {
            // Brings the shifted base back over the offset left in dst, so that the mask below
            // applies to the right value.
            c.pop(wide);
        }
        const u32 bits = count.U32();
        // 32 is handled apart because shifting a 32-bit 1 by 32 is undefined in C++. A count of 8
        // gives 0xFF, and a count of 0 gives mask 0 and so the result 0.
        const u32 mask = bits >= 32 ? ~0u : (1u << bits) - 1;
        c.and_(dst, mask);
        return true;
    }
    // With an immediate offset the base is still in dst and must be saved before the count is
    // evaluated there.
    if (!on_stack) {
        c.push(wide);
    }
    if (!EvaluateOffset(ctx, dst, count)) {
        c.add(c.rsp, 8);
        return false;
    }
    c.mov(c.ecx, dst);
    c.mov(c.edx, 1);
    // The 64-bit shift lets bit 32 be set: a count of 5 gives 32 - 1 = 31, and a count of 32 gives
    // 2^32 - 1, whose low dword is all ones. A 32-bit shift would treat 32 as 0 and give an empty
    // mask.
    c.shl(c.rdx, c.cl);
    c.dec(c.rdx);
    c.and_(c.dword[c.rsp], c.edx);
    c.pop(wide);
    return true;
}

bool ComputeOffsetAt(OffsetCodegen& ctx, const Reg32& dst, Inst& inst);

bool EvaluateOffset(OffsetCodegen& ctx, const Reg32& dst, const Value& value) {
    if (value.IsImmediate()) {
        ctx.code.mov(dst, value.U32());
        return true;
    }
    // Immediates returned above and cost no level. The outermost instruction is entered at depth
    // 0, so 32 nested instructions pass and a 33rd is refused.
    if (ctx.depth >= MAX_OFFSET_DEPTH) {
        return false;
    }
    ++ctx.depth;
    const bool computed = ComputeOffsetAt(ctx, dst, *value.Inst());
    // Undone on failure as well as on success, so the second operand of an instruction starts at
    // the same depth as the first.
    --ctx.depth;
    return computed;
}

bool ComputeOffsetAt(OffsetCodegen& ctx, const Reg32& dst, Inst& inst) {
    CodeGenerator& code = ctx.code;
    FlattenState& state = ctx.state;
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer: {
        const u32 number = state.gvn.ValueNumber(&inst);
        // Reads with the same value number share the slot recorded on one canonical read. If the
        // number has no canonical read yet, this instruction becomes it.
        const Inst& canonical = *state.canonical.try_emplace(number, &inst).first->second;
        const u16 slot = GetFlatbufOffset(canonical);
        // 0 can stand for "no slot" because slots are handed out from NUM_USER_DATA up; the dwords
        // below are the user data.
        if (slot == 0) {
            return false; // not copied (yet): this offset cannot be known
        }
        // Slots count dwords and the address counts bytes: slot 20 is read at rsi + 80.
        code.mov(dst, code.dword[code.rsi + 4 * static_cast<u32>(slot)]);
        return true;
    }
    case Opcode::GetUserData: {
        const u32 reg = static_cast<u32>(inst.Arg(0).ScalarReg());
        // From NUM_USER_DATA on, the flat buffer holds copied slots, so a higher register number
        // would read an unrelated dword.
        if (reg >= NUM_USER_DATA) {
            return false;
        }
        code.mov(dst, code.dword[code.rsi + 4 * reg]);
        return true;
    }
    case Opcode::IAdd32:
        return EmitComputeOffsetIAdd32(ctx, dst, inst);
    case Opcode::ISub32:
        return EmitComputeOffsetISub32(ctx, dst, inst);
    case Opcode::IMul32:
        return EmitComputeOffsetIMul32(ctx, dst, inst);
    case Opcode::ShiftLeftLogical32:
        return EmitComputeOffsetShiftLeftLogical32(ctx, dst, inst);
    case Opcode::ShiftRightLogical32:
        return EmitComputeOffsetShiftRightLogical32(ctx, dst, inst);
    case Opcode::BitwiseAnd32:
        return EmitComputeOffsetBitwiseAnd32(ctx, dst, inst);
    case Opcode::BitwiseOr32:
        return EmitComputeOffsetBitwiseOr32(ctx, dst, inst);
    case Opcode::BitwiseXor32:
        return EmitComputeOffsetBitwiseXor32(ctx, dst, inst);
    case Opcode::BitFieldUExtract:
        return EmitComputeOffsetBitFieldUExtract(ctx, dst, inst);
    case Opcode::BitwiseNot32:
        return EmitComputeOffsetBitwiseNot32(ctx, dst, inst);
    case Opcode::UMin32:
        return EmitComputeOffsetUMin32(ctx, dst, inst);
    case Opcode::UMax32:
        return EmitComputeOffsetUMax32(ctx, dst, inst);
    // The operations handled above must stay in step with IsSrtOffsetOperation.
    default:
        LOG_ERROR(Render_Recompiler, "Unexpected instruction for offset computation, {}",
                  inst.GetOpcode());
        return false;
    }
}

} // namespace

// The result is an offset in dwords; the walker generator scales it to bytes afterwards.
bool ComputeOffset(Xbyak::CodeGenerator& code, const Xbyak::Reg32& dst, FlattenState& state,
                   const IR::Value& value) {
    // Shifts, minimum, maximum and bit-field extraction overwrite ecx or edx while dst holds a
    // live value.
    ASSERT(dst.getIdx() != Xbyak::Operand::ECX && dst.getIdx() != Xbyak::Operand::EDX);
    ASSERT(!value.IsImmediate());
    OffsetCodegen ctx{code, state, 0};
    return EvaluateOffset(ctx, dst, value);
}

} // namespace Shader::Optimization
