// Atomic emitters for buffers and shared memory. Every atomic uses Device scope and relaxed
// semantics; ordering comes from explicit barriers.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_memory.h"

namespace Shader::Backend::SPIRV {

namespace {

using CounterOp = Id (Spirv::Module::*)(Id, Id, Id, Id);

// SPIR-V takes scope and semantics as ids of constants, not as literals, hence the constant here
// and u32_zero for relaxed semantics.
Id DeviceScope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Device));
}

// The returned id holds the value memory had before the operation. The type must match what the
// pointer points to.
Id Atomic(EmitContext& ctx, Id type, Id pointer, Id value, AtomicOp op) {
    return (ctx.*op)(type, pointer, DeviceScope(ctx), ctx.u32_zero, value);
}

// Arguments are the buffer, the address and the operand. The alias and the type must name the same
// element, such as U64 with u64_id.
Id BufferAtomic(EmitContext& ctx, IR::Inst* inst, BufferAlias alias, Id type, AtomicOp op) {
    const Id pointer = BufferPointer(ctx, inst->Arg(0), alias, ctx.Def(inst->Arg(1)));
    return Atomic(ctx, type, pointer, ctx.Def(inst->Arg(2)), op);
}

// Increment and decrement carry no value operand, so they need their own member-pointer type. Both
// wrap: 0xFFFFFFFF goes up to 0, and 0 goes down to 0xFFFFFFFF.
Id BufferCounterAtomic(EmitContext& ctx, IR::Inst* inst, CounterOp op) {
    const Id pointer = BufferPointer(ctx, inst->Arg(0), BufferAlias::U32, ctx.Def(inst->Arg(1)));
    return (ctx.*op)(ctx.u32_id, pointer, DeviceScope(ctx), ctx.u32_zero);
}

// The shift is the log2 of the element size in bytes and must agree with the type: 2 with u32_id,
// 3 with u64_id.
Id SharedAtomic(EmitContext& ctx, IR::Inst* inst, u32 shift, Id type, AtomicOp op) {
    const Id pointer = SharedPointer(ctx, ctx.Def(inst->Arg(0)), shift);
    return Atomic(ctx, type, pointer, ctx.Def(inst->Arg(1)), op);
}

Id SharedCounterAtomic(EmitContext& ctx, IR::Inst* inst, u32 shift, Id type, CounterOp op) {
    const Id pointer = SharedPointer(ctx, ctx.Def(inst->Arg(0)), shift);
    return (ctx.*op)(type, pointer, DeviceScope(ctx), ctx.u32_zero);
}

// SPIR-V wants the new value before the comparator, so Arg(1) is what gets stored and Arg(2) is
// what memory must hold. The old value comes back whether or not the swap took place; the two
// zeros are the semantics for the equal and unequal cases.
Id SharedCompareSwap(EmitContext& ctx, IR::Inst* inst, u32 shift, Id type) {
    const Id pointer = SharedPointer(ctx, ctx.Def(inst->Arg(0)), shift);
    return ctx.OpAtomicCompareExchange(type, pointer, DeviceScope(ctx), ctx.u32_zero, ctx.u32_zero,
                                       ctx.Def(inst->Arg(1)), ctx.Def(inst->Arg(2)));
}

} // namespace

// Non-negative floats order like signed integers of their bits, negative ones in reverse like
// unsigned integers. Only the atomic the value's sign selects runs, in a structured selection;
// the phi merges the old value.
Id FloatMinMaxOnBits(EmitContext& ctx, Id pointer, Id value, AtomicOp positive,
                     AtomicOp negative) {
    const Id bits = ctx.OpBitcast(ctx.u32_id, value);
    // The sign bit is tested instead of comparing with 0.0, so -0.0 (0x80000000) takes the
    // negative path.
    const Id sign = ctx.OpBitFieldUExtract(ctx.u32_id, bits, ctx.ConstU32(31), ctx.u32_one);
    const Id is_negative = ctx.OpINotEqual(ctx.bool_id, sign, ctx.u32_zero);
    const Id negative_label = ctx.AllocateId();
    const Id positive_label = ctx.AllocateId();
    const Id merge_label = ctx.AllocateId();
    // The merge instruction must come directly before the conditional branch, with nothing emitted
    // between them.
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(is_negative, negative_label, positive_label);
    ctx.current_label = ctx.AddLabel(negative_label);
    const Id negative_old = Atomic(ctx, ctx.u32_id, pointer, bits, negative);
    ctx.OpBranch(merge_label);
    ctx.current_label = ctx.AddLabel(positive_label);
    const Id positive_old = Atomic(ctx, ctx.u32_id, pointer, bits, positive);
    ctx.OpBranch(merge_label);
    // EmitSyntaxList records current_label as the exit of the IR block once its instructions are
    // emitted. It must therefore name the merge block here, or phis in later blocks would list a
    // parent that does not branch to them.
    ctx.current_label = ctx.AddLabel(merge_label);
    // Each old value is paired with the label of the arm that made it. This holds as long as
    // neither arm opens further blocks.
    const Id pairs[] = {negative_old, negative_label, positive_old, positive_label};
    return ctx.OpBitcast(ctx.f32_id, ctx.OpPhi(ctx.u32_id, pairs));
}

// The type parameter is the name of an EmitContext member: u32_id expands to ctx.u32_id. Alias and
// type have to be given with equal width, as nothing here checks them against each other.
#define ZQ_BUFFER_ATOMIC(name, alias, type, op)                                                    \
    Id EmitBufferAtomic##name(EmitContext& ctx, IR::Inst* inst) {                                  \
        return BufferAtomic(ctx, inst, BufferAlias::alias, ctx.type, &Spirv::Module::op);          \
    }
// One use defines two emitters: IAdd gives EmitSharedAtomicIAdd32 and EmitSharedAtomicIAdd64, with
// the shift and type chosen to match.
#define ZQ_SHARED_ATOMIC(name, op)                                                                 \
    Id EmitSharedAtomic##name##32(EmitContext & ctx, IR::Inst * inst) {                            \
        return SharedAtomic(ctx, inst, 2, ctx.u32_id, &Spirv::Module::op);                         \
    }                                                                                              \
    Id EmitSharedAtomic##name##64(EmitContext & ctx, IR::Inst * inst) {                            \
        return SharedAtomic(ctx, inst, 3, ctx.u64_id, &Spirv::Module::op);                         \
    }

ZQ_BUFFER_ATOMIC(IAdd32, U32, u32_id, OpAtomicIAdd)
ZQ_BUFFER_ATOMIC(IAdd64, U64, u64_id, OpAtomicIAdd)
ZQ_BUFFER_ATOMIC(ISub32, U32, u32_id, OpAtomicISub)
ZQ_BUFFER_ATOMIC(SMin32, U32, u32_id, OpAtomicSMin)
ZQ_BUFFER_ATOMIC(SMin64, U64, u64_id, OpAtomicSMin)
ZQ_BUFFER_ATOMIC(UMin32, U32, u32_id, OpAtomicUMin)
ZQ_BUFFER_ATOMIC(UMin64, U64, u64_id, OpAtomicUMin)
ZQ_BUFFER_ATOMIC(SMax32, U32, u32_id, OpAtomicSMax)
ZQ_BUFFER_ATOMIC(SMax64, U64, u64_id, OpAtomicSMax)
ZQ_BUFFER_ATOMIC(UMax32, U32, u32_id, OpAtomicUMax)
ZQ_BUFFER_ATOMIC(UMax64, U64, u64_id, OpAtomicUMax)
ZQ_BUFFER_ATOMIC(And32, U32, u32_id, OpAtomicAnd)
ZQ_BUFFER_ATOMIC(Or32, U32, u32_id, OpAtomicOr)
ZQ_BUFFER_ATOMIC(Xor32, U32, u32_id, OpAtomicXor)
ZQ_BUFFER_ATOMIC(Swap32, U32, u32_id, OpAtomicExchange)
ZQ_SHARED_ATOMIC(IAdd, OpAtomicIAdd)
ZQ_SHARED_ATOMIC(ISub, OpAtomicISub)
ZQ_SHARED_ATOMIC(SMin, OpAtomicSMin)
ZQ_SHARED_ATOMIC(UMin, OpAtomicUMin)
ZQ_SHARED_ATOMIC(SMax, OpAtomicSMax)
ZQ_SHARED_ATOMIC(UMax, OpAtomicUMax)
ZQ_SHARED_ATOMIC(And, OpAtomicAnd)
ZQ_SHARED_ATOMIC(Or, OpAtomicOr)
ZQ_SHARED_ATOMIC(Xor, OpAtomicXor)

#undef ZQ_BUFFER_ATOMIC
#undef ZQ_SHARED_ATOMIC

Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst* inst) {
    return BufferCounterAtomic(ctx, inst, &Spirv::Module::OpAtomicIIncrement);
}

Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst* inst) {
    return BufferCounterAtomic(ctx, inst, &Spirv::Module::OpAtomicIDecrement);
}

Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst* inst) {
    // Unlike the shared form, the buffer takes two arguments, so the new value is Arg(2) and the
    // comparator Arg(3).
    const Id pointer = BufferPointer(ctx, inst->Arg(0), BufferAlias::U32, ctx.Def(inst->Arg(1)));
    return ctx.OpAtomicCompareExchange(ctx.u32_id, pointer, DeviceScope(ctx), ctx.u32_zero,
                                       ctx.u32_zero, ctx.Def(inst->Arg(2)), ctx.Def(inst->Arg(3)));
}

// Compares and stores bit patterns: -0.0 does not match +0.0.
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst* inst) {
    // OpAtomicCompareExchange works on integers only, so the buffer is reached through its U32
    // alias and both floats are bitcast. A NaN in memory matches a comparator with the same bits.
    const Id pointer = BufferPointer(ctx, inst->Arg(0), BufferAlias::U32, ctx.Def(inst->Arg(1)));
    const Id value = ctx.OpBitcast(ctx.u32_id, ctx.Def(inst->Arg(2)));
    const Id comparator = ctx.OpBitcast(ctx.u32_id, ctx.Def(inst->Arg(3)));
    const Id old = ctx.OpAtomicCompareExchange(ctx.u32_id, pointer, DeviceScope(ctx), ctx.u32_zero,
                                               ctx.u32_zero, value, comparator);
    // The old bits are turned back into a float so that the result has the same type as the
    // operands.
    return ctx.OpBitcast(ctx.f32_id, old);
}

Id EmitBufferAtomicFMin32(EmitContext& ctx, IR::Inst* inst) {
    // The native instruction needs a float pointer, the fallback an integer one, so each path
    // builds its own pointer with its own alias.
    if (ctx.profile.supports_buffer_atomic_float_min_max) {
        return BufferAtomic(ctx, inst, BufferAlias::F32, ctx.f32_id,
                            &Spirv::Module::OpAtomicFMinEXT);
    }
    const Id pointer = BufferPointer(ctx, inst->Arg(0), BufferAlias::U32, ctx.Def(inst->Arg(1)));
    // With 1.0 (0x3F800000), signed min keeps a stored -2.0 (0xC0000000, negative as an integer)
    // and replaces 2.0 (0x40000000). With -1.0 (0xBF800000), unsigned max keeps -2.0, whose bits
    // are larger, and replaces 1.0.
    return FloatMinMaxOnBits(ctx, pointer, ctx.Def(inst->Arg(2)), &Spirv::Module::OpAtomicSMin,
                             &Spirv::Module::OpAtomicUMax);
}

Id EmitBufferAtomicFMax32(EmitContext& ctx, IR::Inst* inst) {
    if (ctx.profile.supports_buffer_atomic_float_min_max) {
        return BufferAtomic(ctx, inst, BufferAlias::F32, ctx.f32_id,
                            &Spirv::Module::OpAtomicFMaxEXT);
    }
    const Id pointer = BufferPointer(ctx, inst->Arg(0), BufferAlias::U32, ctx.Def(inst->Arg(1)));
    // The mirror of the minimum: with -1.0 (0xBF800000), unsigned min replaces a stored -2.0
    // (0xC0000000) and keeps 1.0 (0x3F800000), while a non-negative operand uses signed max.
    return FloatMinMaxOnBits(ctx, pointer, ctx.Def(inst->Arg(2)), &Spirv::Module::OpAtomicSMax,
                             &Spirv::Module::OpAtomicUMin);
}

Id EmitSharedAtomicInc32(EmitContext& ctx, IR::Inst* inst) {
    return SharedCounterAtomic(ctx, inst, 2, ctx.u32_id, &Spirv::Module::OpAtomicIIncrement);
}

Id EmitSharedAtomicInc64(EmitContext& ctx, IR::Inst* inst) {
    return SharedCounterAtomic(ctx, inst, 3, ctx.u64_id, &Spirv::Module::OpAtomicIIncrement);
}

Id EmitSharedAtomicDec32(EmitContext& ctx, IR::Inst* inst) {
    return SharedCounterAtomic(ctx, inst, 2, ctx.u32_id, &Spirv::Module::OpAtomicIDecrement);
}

Id EmitSharedAtomicDec64(EmitContext& ctx, IR::Inst* inst) {
    return SharedCounterAtomic(ctx, inst, 3, ctx.u64_id, &Spirv::Module::OpAtomicIDecrement);
}

Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, IR::Inst* inst) {
    return SharedCompareSwap(ctx, inst, 2, ctx.u32_id);
}

Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, IR::Inst* inst) {
    return SharedCompareSwap(ctx, inst, 3, ctx.u64_id);
}

// The GDS patching rewrites every data-share counter into buffer atomics before emission.
Id EmitDataAppend(EmitContext& ctx, IR::Inst* inst) {
    ctx.Def(inst->Arg(1));
    ctx.Def(inst->Arg(0));
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitDataConsume(EmitContext& ctx, IR::Inst* inst) {
    ctx.Def(inst->Arg(1));
    ctx.Def(inst->Arg(0));
    UNREACHABLE_MSG("SPIR-V Instruction");
}

// A do-while loop in its own structured construct: read the word, replace the half, and try to
// swap the result in; the loop ends when the word was unchanged in between, so concurrent stores
// to either half of the word are each kept whole and none is merged with another.
Id EmitSharedAtomicWriteHalf32(EmitContext& ctx, IR::Inst* inst) {
    const Id address = ctx.Def(inst->Arg(0));
    // Bit 1 of the byte address picks the half: address 6 gives (6 & 2) << 3 = 16, the upper half,
    // and address 4 gives 0, the lower half.
    const Id shift = ctx.OpShiftLeftLogical(
        ctx.u32_id, ctx.OpBitwiseAnd(ctx.u32_id, address, ctx.ConstU32(2)), ctx.ConstU32(3));
    const Id mask = ctx.OpShiftLeftLogical(ctx.u32_id, ctx.ConstU32(0xFFFF), shift);
    // Cutting the value to 16 bits first keeps its upper bits from spilling into the other half.
    const Id half = ctx.OpBitwiseAnd(ctx.u32_id, ctx.Def(inst->Arg(1)), ctx.ConstU32(0xFFFF));
    const Id bits = ctx.OpShiftLeftLogical(ctx.u32_id, half, shift);
    const Id keep = ctx.OpNot(ctx.u32_id, mask);
    const Id pointer = SharedPointer(ctx, address, 2);
    const Id header_label = ctx.AllocateId();
    const Id body_label = ctx.AllocateId();
    const Id continue_label = ctx.AllocateId();
    const Id merge_label = ctx.AllocateId();
    // A loop header has to start its own block because the back edge branches to it, so the
    // current block is closed first.
    ctx.OpBranch(header_label);
    ctx.current_label = ctx.AddLabel(header_label);
    ctx.OpLoopMerge(merge_label, continue_label, spv::LoopControlMask::MaskNone);
    ctx.OpBranch(body_label);
    ctx.current_label = ctx.AddLabel(body_label);
    // The word is loaded afresh in each round, so the loop needs no phi to carry the last value
    // seen.
    const Id old = ctx.OpAtomicLoad(ctx.u32_id, pointer, DeviceScope(ctx), ctx.u32_zero);
    // For address 6, value 0xABCD and old word 0x11112222, keep is 0x0000FFFF and the result is
    // 0xABCD2222.
    const Id updated = ctx.OpBitwiseOr(ctx.u32_id, ctx.OpBitwiseAnd(ctx.u32_id, old, keep), bits);
    const Id seen = ctx.OpAtomicCompareExchange(ctx.u32_id, pointer, DeviceScope(ctx),
                                                ctx.u32_zero, ctx.u32_zero, updated, old);
    ctx.OpBranch(continue_label);
    ctx.current_label = ctx.AddLabel(continue_label);
    // The exchange returns the word it found: equal to old means the store happened and the loop
    // ends, otherwise another thread changed the word and the header runs again.
    ctx.OpBranchConditional(ctx.OpIEqual(ctx.bool_id, seen, old), merge_label, header_label);
    // Later code of the same IR block continues in the merge block, so current_label must follow,
    // for the same reason as in FloatMinMaxOnBits.
    ctx.current_label = ctx.AddLabel(merge_label);
    // A store yields no value, so the id is empty; EmitInst keeps a result only for opcodes whose
    // type is not Void.
    return Id{};
}

} // namespace Shader::Backend::SPIRV
