// Constant propagation: a peephole folding sweep. Each instruction is visited once, in reverse
// post order and list order, and, by opcode, replaced by an immediate computed from immediate
// arguments, by one of its arguments (algebraic identities), by the value behind an inverse
// operation that produced its argument, or by the vector or element behind a composite pattern.
// IAdd32, IMul32, LogicalAnd and LogicalOr also put an immediate last and merge it with the
// immediate of a nested operation of the same kind.
//
// Assumes SSA form and arguments of the types the opcode table demands. Guarantees every folded
// instruction is Void with its users reading the new value; nothing is unlinked (dead-code
// elimination does that). Uses are rewritten at once, so users later in the sweep see the folded
// values and chains whose definitions come first fold completely in one sweep.
//
// Inverse pairs fold only where the round trip returns every input unchanged; a lossy pair (a
// quantising unpack and pack, a narrowing conversion and its widening) is left alone, since the
// fold would change the result. Bit-field folds outside their defined field domain stay unfolded.

#include <bit>
#include <optional>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

/// The low 32 bits of an immediate's payload, as the 32-bit folds read it.
u32 ImmLow32(const Value& value) {
    return value.U32();
}

/// The whole payload, as the 64-bit folds read it.
u64 ImmBits64(const Value& value) {
    return value.U64();
}

/// The producer of argument `index`, or null when the argument is an immediate.
Inst* FoldProducer(const Inst& inst, std::size_t index) {
    const Value arg = inst.Arg(index);
    return arg.IsImmediate() ? nullptr : arg.Inst();
}

/// The shape shared by the associative and logical pairs: two immediates fold (true is
/// returned); otherwise an immediate goes last, merged with the immediate second argument of a
/// nested operation of the same opcode. `read` takes an immediate's operand value.
template <typename Read, typename Apply>
bool FoldOrReorderPair(Inst& inst, Read read, Apply apply) {
    const Opcode op = inst.GetOpcode();
    const Value a = inst.Arg(0);
    const Value b = inst.Arg(1);
    if (a.IsImmediate() && b.IsImmediate()) {
        inst.ReplaceUsesWithValue(Value{apply(read(a), read(b))});
        return true;
    }
    if (a.IsImmediate()) {
        Inst* const producer = b.Inst();
        if (producer->GetOpcode() == op && producer->Arg(1).IsImmediate()) {
            const auto merged = apply(read(a), read(producer->Arg(1)));
            inst.SetArg(0, producer->Arg(0));
            inst.SetArg(1, Value{merged});
        } else {
            inst.SetArg(0, b);
            inst.SetArg(1, a);
        }
    } else if (b.IsImmediate()) {
        Inst* const producer = a.Inst();
        if (producer->GetOpcode() == op && producer->Arg(1).IsImmediate()) {
            const auto merged = apply(read(producer->Arg(1)), read(b));
            inst.SetArg(0, producer->Arg(0));
            inst.SetArg(1, Value{merged});
        }
    }
    return false;
}

/// IAdd32 and IMul32 (modulo 2^32), then the identities of an immediate second argument.
void FoldAssociative(Inst& inst) {
    const Opcode op = inst.GetOpcode();
    const auto apply = [op](u32 a, u32 b) -> u32 { return op == Opcode::IAdd32 ? a + b : a * b; };
    if (FoldOrReorderPair(inst, ImmLow32, apply)) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (!rhs.IsImmediate()) {
        return;
    }
    if (op == Opcode::IAdd32 && ImmLow32(rhs) == 0) {
        inst.ReplaceUsesWithValue(inst.Arg(0));
    } else if (op == Opcode::IMul32 && ImmLow32(rhs) == 0) {
        inst.ReplaceUsesWithValue(Value{0u});
    } else if (op == Opcode::IMul32 && ImmLow32(rhs) == 1) {
        inst.ReplaceUsesWithValue(inst.Arg(0));
    }
}

} // namespace

/// An instruction whose argument was made by its inverse gives back the inverse's argument.
void FoldInverseFunc(Inst& inst, Opcode partner) {
    Inst* const producer = FoldProducer(inst, 0);
    if (producer != nullptr && producer->GetOpcode() == partner) {
        inst.ReplaceUsesWithValue(producer->Arg(0));
    }
}

/// A construct whose every element i is extract(v, i) of one vector v is v.
void FoldCompositeConstruct(Inst& inst, Opcode extract) {
    const std::size_t count = inst.NumArgs();
    Value vector;
    for (std::size_t i = 0; i < count; ++i) {
        Inst* const producer = FoldProducer(inst, i);
        if (producer == nullptr || producer->GetOpcode() != extract ||
            !producer->Arg(1).IsImmediate() || ImmLow32(producer->Arg(1)) != i) {
            return;
        }
        if (i == 0) {
            vector = producer->Arg(0);
        } else if (producer->Arg(0) != vector) {
            return;
        }
    }
    inst.ReplaceUsesWithValue(vector);
}

namespace {

/// LogicalAnd and LogicalOr on U1 values, then the identities of an immediate second argument.
void FoldLogical(Inst& inst) {
    const bool is_and = inst.GetOpcode() == Opcode::LogicalAnd;
    const auto apply = [is_and](bool a, bool b) { return is_and ? (a && b) : (a || b); };
    const auto read = [](const Value& value) { return value.U1(); };
    if (FoldOrReorderPair(inst, read, apply)) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (!rhs.IsImmediate()) {
        return;
    }
    if (is_and) {
        inst.ReplaceUsesWithValue(rhs.U1() ? inst.Arg(0) : Value{false});
    } else {
        inst.ReplaceUsesWithValue(rhs.U1() ? Value{true} : inst.Arg(0));
    }
}

/// UnpackUint2x32 and UnpackDouble2x32: an immediate splits into a constructed pair, the pack
/// partner's argument comes back.
void FoldPackUnpack(Block& block, Inst& inst, Opcode partner) {
    const Value arg = inst.Arg(0);
    if (arg.IsImmediate()) {
        const u64 bits = arg.Raw();
        IR::IREmitter ir{block, IR::InstructionList::IteratorTo(inst)};
        const Value pair = ir.CompositeConstruct(Value{static_cast<u32>(bits)},
                                                 Value{static_cast<u32>(bits >> 32)});
        inst.ReplaceUsesWithValue(pair);
        return;
    }
    FoldInverseFunc(inst, partner);
}

/// An extract of element k from a construct, or through a chain of inserts of immediate indexes
/// down to the insert of k or a construct, is the element itself.
void FoldCompositeExtract(Inst& inst, Opcode construct, Opcode insert) {
    Inst* producer = FoldProducer(inst, 0);
    const Value index = inst.Arg(1);
    if (producer == nullptr || !index.IsImmediate()) {
        return;
    }
    const u32 k = ImmLow32(index);
    while (true) {
        if (producer->GetOpcode() == construct) {
            inst.ReplaceUsesWithValue(producer->Arg(k));
            return;
        }
        if (producer->GetOpcode() != insert || !producer->Arg(2).IsImmediate()) {
            return;
        }
        if (ImmLow32(producer->Arg(2)) == k) {
            inst.ReplaceUsesWithValue(producer->Arg(1));
            return;
        }
        producer = FoldProducer(*producer, 0);
        if (producer == nullptr) {
            return;
        }
    }
}

u32 ReverseBits32(u32 value) {
    u32 result = 0;
    for (u32 i = 0; i < 32; ++i) {
        result |= ((value >> i) & 1u) << (31 - i);
    }
    return result;
}

/// The folded immediate of an all-immediate integer instruction, or nothing when the opcode is
/// not folded this way or its operands lie outside the fold's domain.
std::optional<Value> FoldImmediates(const Inst& inst) {
    const auto a32 = [&inst](std::size_t i) { return ImmLow32(inst.Arg(i)); };
    const auto a64 = [&inst](std::size_t i) { return ImmBits64(inst.Arg(i)); };
    const auto sa32 = [&inst](std::size_t i) { return static_cast<s32>(ImmLow32(inst.Arg(i))); };
    const auto sa64 = [&inst](std::size_t i) { return static_cast<s64>(ImmBits64(inst.Arg(i))); };
    switch (inst.GetOpcode()) {
    case Opcode::ISub32:
        return Value{a32(0) - a32(1)};
    case Opcode::UDiv32:
        ASSERT_MSG(a32(1) != 0, "Folding UDiv32 with divisor 0");
        return Value{a32(0) / a32(1)};
    case Opcode::UMod32:
        ASSERT_MSG(a32(1) != 0, "Folding UMod32 with modulo 0");
        return Value{a32(0) % a32(1)};
    case Opcode::ShiftLeftLogical32:
        return Value{a32(0) << (a32(1) % 32)};
    case Opcode::ShiftRightLogical32:
        return Value{a32(0) >> (a32(1) % 32)};
    case Opcode::ShiftRightArithmetic32:
        return Value{static_cast<u32>(sa32(0) >> (a32(1) % 32))};
    case Opcode::BitwiseAnd32:
        return Value{a32(0) & a32(1)};
    case Opcode::BitwiseOr32:
        return Value{a32(0) | a32(1)};
    case Opcode::BitwiseXor32:
        return Value{a32(0) ^ a32(1)};
    case Opcode::BitwiseAnd64:
        return Value{a64(0) & a64(1)};
    case Opcode::BitwiseOr64:
        return Value{a64(0) | a64(1)};
    case Opcode::BitwiseNot32:
        return Value{~a32(0)};
    case Opcode::BitReverse32:
        return Value{ReverseBits32(a32(0))};
    case Opcode::BitCount32:
        return Value{static_cast<u32>(std::popcount(a32(0)))};
    case Opcode::BitCount64:
        return Value{static_cast<u32>(std::popcount(a64(0)))};
    case Opcode::UMin32:
        return Value{std::min(a32(0), a32(1))};
    case Opcode::UMax32:
        return Value{std::max(a32(0), a32(1))};
    case Opcode::BitFieldInsert32: {
        const u32 offset = a32(2);
        const u32 count = a32(3);
        if (offset > 31 || count > 31) {
            return std::nullopt;
        }
        const u32 mask = (1u << count) - 1;
        return Value{(a32(0) & ~(mask << offset)) | ((a32(1) & mask) << offset)};
    }
    case Opcode::BitFieldInsert64: {
        const u32 offset = a32(2);
        const u32 count = a32(3);
        if (offset > 63 || count > 63) {
            return std::nullopt;
        }
        const u64 mask = (u64{1} << count) - 1;
        return Value{(a64(0) & ~(mask << offset)) | ((a64(1) & mask) << offset)};
    }
    case Opcode::BitFieldUExtract: {
        const u64 offset = a32(1);
        const u64 count = a32(2);
        if (offset + count > 32) {
            return std::nullopt;
        }
        if (count == 0) {
            return Value{0u};
        }
        const u32 mask = count == 32 ? ~0u : (1u << count) - 1;
        return Value{(a32(0) >> offset) & mask};
    }
    case Opcode::BitFieldSExtract: {
        const u64 offset = a32(1);
        const u64 count = a32(2);
        if (count < 1 || offset + count > 32) {
            return std::nullopt;
        }
        // Move the field to the top, then shift it back down with sign fill.
        const u32 top = a32(0) << (32 - offset - count);
        return Value{static_cast<u32>(static_cast<s32>(top) >> (32 - count))};
    }
    case Opcode::SLessThan32:
        return Value{sa32(0) < sa32(1)};
    case Opcode::SLessThan64:
        return Value{sa64(0) < sa64(1)};
    case Opcode::ULessThan32:
        return Value{a32(0) < a32(1)};
    case Opcode::ULessThan64:
        return Value{a64(0) < a64(1)};
    case Opcode::SLessThanEqual32:
        return Value{sa32(0) <= sa32(1)};
    case Opcode::SLessThanEqual64:
        return Value{sa64(0) <= sa64(1)};
    case Opcode::ULessThanEqual32:
        return Value{a32(0) <= a32(1)};
    case Opcode::ULessThanEqual64:
        return Value{a64(0) <= a64(1)};
    case Opcode::SGreaterThan32:
        return Value{sa32(0) > sa32(1)};
    case Opcode::SGreaterThan64:
        return Value{sa64(0) > sa64(1)};
    case Opcode::UGreaterThan32:
        return Value{a32(0) > a32(1)};
    case Opcode::UGreaterThan64:
        return Value{a64(0) > a64(1)};
    case Opcode::SGreaterThanEqual32:
        return Value{sa32(0) >= sa32(1)};
    case Opcode::SGreaterThanEqual64:
        return Value{sa64(0) >= sa64(1)};
    case Opcode::UGreaterThanEqual32:
        return Value{a32(0) >= a32(1)};
    case Opcode::UGreaterThanEqual64:
        return Value{a64(0) >= a64(1)};
    case Opcode::IEqual32:
        return Value{a32(0) == a32(1)};
    case Opcode::IEqual64:
        return Value{a64(0) == a64(1)};
    case Opcode::INotEqual32:
        return Value{a32(0) != a32(1)};
    case Opcode::INotEqual64:
        return Value{a64(0) != a64(1)};
    case Opcode::FPNeg32:
        return Value{std::bit_cast<f32>(a32(0) ^ 0x80000000u)};
    case Opcode::ConvertF32U32:
        return Value{static_cast<f32>(a32(0))};
    case Opcode::BitCastU32F32:
        return Value{a32(0)};
    case Opcode::BitCastF32U32:
        return Value{std::bit_cast<f32>(a32(0))};
    default:
        return std::nullopt;
    }
}

void ConstantPropagation(Block& block, Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::IMul32:
        return FoldAssociative(inst);
    case Opcode::LogicalAnd:
    case Opcode::LogicalOr:
        return FoldLogical(inst);
    case Opcode::LogicalNot: {
        const IR::U1 arg{inst.Arg(0)};
        if (arg.IsImmediate()) {
            inst.ReplaceUsesWithValue(Value{!arg.U1()});
        } else {
            FoldInverseFunc(inst, Opcode::LogicalNot);
        }
        return;
    }
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32: {
        const Value cond = inst.Arg(0);
        if (cond.IsImmediate()) {
            inst.ReplaceUsesWithValue(cond.U1() ? inst.Arg(1) : inst.Arg(2));
        } else if (op == Opcode::SelectU1 && inst.Arg(1).IsImmediate() && inst.Arg(1).U1() &&
                   inst.Arg(2).IsImmediate() && !inst.Arg(2).U1()) {
            inst.ReplaceUsesWithValue(cond);
        }
        return;
    }
    case Opcode::BitCastU32F32:
        if (!inst.Arg(0).IsImmediate()) {
            return FoldInverseFunc(inst, Opcode::BitCastF32U32);
        }
        break;
    case Opcode::BitCastF32U32:
        if (!inst.Arg(0).IsImmediate()) {
            return FoldInverseFunc(inst, Opcode::BitCastU32F32);
        }
        break;
    // Inverse pairs whose round trip is exact for every input.
    case Opcode::PackUint2x32:
        return FoldInverseFunc(inst, Opcode::UnpackUint2x32);
    case Opcode::PackDouble2x32:
        return FoldInverseFunc(inst, Opcode::UnpackDouble2x32);
    case Opcode::PackUint2x16:
        return FoldInverseFunc(inst, Opcode::UnpackUint2x16);
    case Opcode::PackSint2x16:
        return FoldInverseFunc(inst, Opcode::UnpackSint2x16);
    case Opcode::PackUnorm2x16:
        return FoldInverseFunc(inst, Opcode::UnpackUnorm2x16);
    case Opcode::PackUint4x8:
        return FoldInverseFunc(inst, Opcode::UnpackUint4x8);
    case Opcode::PackSint4x8:
        return FoldInverseFunc(inst, Opcode::UnpackSint4x8);
    case Opcode::PackUnorm4x8:
        return FoldInverseFunc(inst, Opcode::UnpackUnorm4x8);
    case Opcode::PackUint2_10_10_10:
        return FoldInverseFunc(inst, Opcode::UnpackUint2_10_10_10);
    case Opcode::PackSint2_10_10_10:
        return FoldInverseFunc(inst, Opcode::UnpackSint2_10_10_10);
    case Opcode::PackUnorm2_10_10_10:
        return FoldInverseFunc(inst, Opcode::UnpackUnorm2_10_10_10);
    case Opcode::ConvertF16F32:
        return FoldInverseFunc(inst, Opcode::ConvertF32F16);
    case Opcode::UnpackUint2x32:
        return FoldPackUnpack(block, inst, Opcode::PackUint2x32);
    case Opcode::UnpackDouble2x32:
        return FoldPackUnpack(block, inst, Opcode::PackDouble2x32);
    case Opcode::InverseBallot: {
        const Value arg = inst.Arg(0);
        if (arg.IsImmediate()) {
            if (ImmBits64(arg) == 0) {
                inst.ReplaceUsesWithValue(Value{false});
            } else if (ImmBits64(arg) == ~u64{0}) {
                inst.ReplaceUsesWithValue(Value{true});
            }
            return;
        }
        return FoldInverseFunc(inst, Opcode::Ballot);
    }
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::CompositeExtractU32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x2,
                                    Opcode::CompositeInsertU32x2);
    case Opcode::CompositeExtractU32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x3,
                                    Opcode::CompositeInsertU32x3);
    case Opcode::CompositeExtractU32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x4,
                                    Opcode::CompositeInsertU32x4);
    case Opcode::CompositeExtractF32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x2,
                                    Opcode::CompositeInsertF32x2);
    case Opcode::CompositeExtractF32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x3,
                                    Opcode::CompositeInsertF32x3);
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x4,
                                    Opcode::CompositeInsertF32x4);
    case Opcode::DiscardCond: {
        const IR::U1 cond{inst.Arg(0)};
        if (cond.IsImmediate()) {
            if (cond.U1()) {
                inst.ReplaceOpcode(Opcode::Discard);
            } else {
                inst.Invalidate();
            }
        }
        return;
    }
    default:
        break;
    }
    if (inst.IsPhi() || op == Opcode::Void || !inst.AreAllArgsImmediates()) {
        return;
    }
    if (const std::optional<Value> folded = FoldImmediates(inst)) {
        inst.ReplaceUsesWithValue(*folded);
    }
}

} // namespace

void ConstantPropagationPass(IR::Program& program) {
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        Block& block = **it;
        for (auto inst = block.begin(); inst != block.end(); ++inst) {
            ConstantPropagation(block, *inst);
        }
    }
}

} // namespace Shader::Optimization
