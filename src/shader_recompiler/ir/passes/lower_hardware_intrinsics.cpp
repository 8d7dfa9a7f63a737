// Hardware-intrinsic lowering: three console-GPU features the backend has no translation for
// become plain IR.
//
// - Bit-field extracts from the pixel shader's packed ancillary value read the sample index
//   (bits 8-12) or the render-target index (bits 16-27) from their own attributes instead. The
//   ancillary read itself is left in place: another extract may still read it, and dead-code
//   elimination removes it once none does.
// - MaskedBitCount32 counts the bits of a value under the half of the lanes-below mask it names.
// - FPCmpClass32 becomes a NaN test, an infinity test or a finite test for exactly the masks
//   0x3, 0x204 and 0x1F8; any other mask tests the value's class computed from its sign,
//   exponent, fraction and quiet bit, so every combination of class bits is exact.
//
// Runs on any stage; new instructions stand just before the one they replace, and a walk never
// revisits them.

#include "common/assert.h"
#include "shader_recompiler/ir/passes/inst_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

void LowerPackedAncillary(Block& block, Inst& inst) {
    const Value source = inst.Arg(0);
    if (source.IsImmediate()) {
        return;
    }
    const Inst& read = *source.Inst();
    if (read.GetOpcode() != Opcode::GetAttributeU32 ||
        read.Arg(0).Attribute() != IR::Attribute::PackedAncillary || !inst.Arg(1).IsImmediate() ||
        !inst.Arg(2).IsImmediate()) {
        return;
    }
    const u32 offset = inst.Arg(1).U32();
    const u32 width = inst.Arg(2).U32();
    const auto unhandled = [&] {
        UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}", offset,
                        width);
    };
    const InstBuilder emit{block, inst};
    const auto field = [&](IR::Attribute attribute, u32 base, u32 full_width) {
        const Value value = emit(Opcode::GetAttributeU32, {Value{attribute}, Value{0u}});
        if (offset == base && width == full_width) {
            return value;
        }
        return emit(Opcode::BitFieldUExtract, {value, Value{offset - base}, Value{width}});
    };
    Value replacement;
    if (offset <= 7) {
        unhandled();
    } else if (offset + width <= 12) {
        replacement = field(IR::Attribute::SampleIndex, 8, 4);
    } else if (offset <= 15) {
        unhandled();
    } else if (offset + width <= 27) {
        replacement = field(IR::Attribute::RenderTargetIndex, 16, 11);
    } else {
        unhandled();
    }
    inst.ReplaceUsesWithValue(replacement);
}

void LowerMaskedBitCount(Block& block, Inst& inst) {
    const InstBuilder emit{block, inst};
    const u32 component = inst.Arg(2).U1() ? 1u : 0u;
    const Value mask =
        emit(Opcode::GetAttributeU32, {Value{IR::Attribute::SubgroupLtMask}, Value{component}});
    const IR::U32 value{inst.Arg(0)};
    const IR::U32 addend{inst.Arg(1)};
    const Value masked = emit(Opcode::BitwiseAnd32, {value, mask});
    const Value count = emit(Opcode::BitCount32, {masked});
    inst.ReplaceUsesWithValue(emit(Opcode::IAdd32, {count, addend}));
}

/// The class test of any mask: the index of the value's class (the bit number of the GCN class
/// mask) from its bits, then that bit of the mask.
Value ClassTest(const InstBuilder& emit, const Value& x, u32 mask) {
    const Value bits = emit(Opcode::BitCastU32F32, {x});
    const Value exponent = emit(Opcode::BitFieldUExtract, {bits, Value{23u}, Value{8u}});
    const Value fraction = emit(Opcode::BitwiseAnd32, {bits, Value{0x7FFFFFu}});
    const Value negative = emit(Opcode::INotEqual32,
                                {emit(Opcode::ShiftRightLogical32, {bits, Value{31u}}), Value{0u}});
    const Value quiet = emit(Opcode::INotEqual32,
                             {emit(Opcode::BitwiseAnd32, {bits, Value{0x400000u}}), Value{0u}});
    const Value exp_max = emit(Opcode::IEqual32, {exponent, Value{0xFFu}});
    const Value exp_zero = emit(Opcode::IEqual32, {exponent, Value{0u}});
    const Value frac_zero = emit(Opcode::IEqual32, {fraction, Value{0u}});
    // Positive classes: zero 6, denormal 7, normal 8, infinity 9; a negative class is 11 minus
    // its positive one (zero 5, denormal 4, normal 3, infinity 2).
    const Value small = emit(Opcode::SelectU32, {frac_zero, Value{6u}, Value{7u}});
    const Value finite = emit(Opcode::SelectU32, {exp_zero, small, Value{8u}});
    const Value positive = emit(Opcode::SelectU32, {exp_max, Value{9u}, finite});
    const Value mirrored = emit(Opcode::ISub32, {Value{11u}, positive});
    const Value signed_class = emit(Opcode::SelectU32, {negative, mirrored, positive});
    // NaN: quiet 1, signalling 0, whatever the sign.
    const Value nan_class = emit(Opcode::SelectU32, {quiet, Value{1u}, Value{0u}});
    const Value is_nan = emit(Opcode::LogicalAnd, {exp_max, emit(Opcode::LogicalNot, {frac_zero})});
    const Value index = emit(Opcode::SelectU32, {is_nan, nan_class, signed_class});
    const Value bit = emit(Opcode::BitwiseAnd32,
                           {emit(Opcode::ShiftRightLogical32, {Value{mask}, index}), Value{1u}});
    return emit(Opcode::INotEqual32, {bit, Value{0u}});
}

void LowerCmpClass(Block& block, Inst& inst) {
    const Value mask_value = inst.Arg(1);
    ASSERT_MSG(mask_value.IsImmediate(), "Unable to resolve compare operation");
    const u32 mask = mask_value.U32();
    const IR::F32 x{inst.Arg(0)};
    const InstBuilder emit{block, inst};
    switch (mask) {
    case 0x3:
    case 0x204:
        // The test itself becomes the one-argument float test.
        inst.SetArg(1, Value{});
        inst.ReplaceOpcode(mask == 0x3 ? Opcode::FPIsNan32 : Opcode::FPIsInf32);
        return;
    case 0x1F8: {
        const Value inf = emit(Opcode::FPIsInf32, {x});
        const Value nan = emit(Opcode::FPIsNan32, {x});
        const Value either = emit(Opcode::LogicalOr, {nan, inf});
        inst.ReplaceUsesWithValue(emit(Opcode::LogicalNot, {either}));
        return;
    }
    default:
        inst.ReplaceUsesWithValue(ClassTest(emit, x, mask));
        return;
    }
}

} // namespace

void LowerHardwareIntrinsicsPass(IR::Program& program) {
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::BitFieldUExtract:
                LowerPackedAncillary(*block, inst);
                break;
            case Opcode::MaskedBitCount32:
                LowerMaskedBitCount(*block, inst);
                break;
            case Opcode::FPCmpClass32:
                LowerCmpClass(*block, inst);
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
