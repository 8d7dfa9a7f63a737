/*
 * Turns typed requests into IR instructions, each one made through MakeInst with an opcode picked
 * here. A typical method first checks its operands, then switches on their runtime type tag or on
 * a width, a component count or a number format to find the opcode, and ends in an unreachable
 * report when no arm fits. Operand types are thus settled while the IR is being built, not when
 * the shader runs. Modifiers such as is_gds and BufferInstInfo travel as the instruction's flags,
 * ahead of its operands. The two free helpers at the end build longer sequences out of the same
 * methods.
 */
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

// The shared dead end for a type tag that has no opcode. Methods with a return value finish on
// this call without a return statement after it, so it must not come back to them: control running
// off their end would be undefined behaviour. The function name and line in the message are taken
// from loc, not from this function.
void ThrowInvalidType(Type type, std::source_location loc) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", type, loc.function_name(),
                    loc.line());
}

namespace {
// Compares type tags only, never values, and does not ask whether the type is one the caller
// supports. Once it passes, a caller may switch on the first operand alone and know that the
// others match; the default arm of that switch then deals with unsupported types.
void CheckSame(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}
// Comparing the first operand with each of the others is enough, since equality carries over: if b
// and c both match a, they match each other. The message still prints each type, so the odd one
// out can be seen.
void CheckSame(const Value& a, const Value& b, const Value& c) {
    if (a.Type() != b.Type() || a.Type() != c.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", a.Type(), b.Type(), c.Type());
    }
}
// Serves the four-element CompositeConstruct, following the same scheme as the overload for three.
void CheckSame(const Value& a, const Value& b, const Value& c, const Value& d) {
    if (a.Type() != b.Type() || a.Type() != c.Type() || a.Type() != d.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", a.Type(), b.Type(), c.Type(),
                        d.Type());
    }
}
} // namespace

// Registers and hardware state

U32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    // The limit is a count, so the highest register accepted is NUM_SCALAR_REGS - 1. The check
    // runs before anything is made, and so no instruction with a bad register index is built from
    // here.
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    return MakeInst<U32>(Opcode::GetScalarRegister, Value{reg});
}

U32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_VECTOR_REGS);
    return MakeInst<U32>(Opcode::GetVectorRegister, Value{reg});
}

// Registers hold plain 32-bit patterns with no type of their own. An F32 is therefore bit cast
// first and SetScalarRegister always receives a U32; 1.0f goes in as 0x3F800000, not as the
// integer 1. GetScalarReg hands back a U32 in turn, so a reader that wants the float has to apply
// BitCastF32U32.
void IREmitter::SetScalarReg(IR::ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    // The cast has to be made before the register write, because its result is the operand of that
    // write. A U32 value needs no extra instruction.
    const U32 bits = value.Type() == Type::F32 ? BitCastU32F32(F32{value}) : U32{value};
    MakeInst(Opcode::SetScalarRegister, Value{reg}, bits);
}

// Keeps the same rule as SetScalarReg, checked against the vector register limit: whatever the
// incoming type, the operand written is a U32 with the bits unchanged.
void IREmitter::SetVectorReg(IR::VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NUM_VECTOR_REGS);
    const U32 bits = value.Type() == Type::F32 ? BitCastU32F32(F32{value}) : U32{value};
    MakeInst(Opcode::SetVectorRegister, Value{reg}, bits);
}

// The result is a U1, one condition, and not a 64-bit mask. Code that needs a mask has to pass the
// condition through Ballot.
U1 IREmitter::GetExec() {
    return MakeInst<U1>(Opcode::GetExec);
}

U32 IREmitter::GetVccLo() {
    return MakeInst<U32>(Opcode::GetVccLo);
}

void IREmitter::SetScc(const U1& value) {
    MakeInst(Opcode::SetScc, value);
}

// Attributes

F32 IREmitter::GetAttribute(IR::Attribute attribute, u32 comp, u32 index) {
    // The attribute, component and index are wrapped as constant Values, so they are fixed when
    // the instruction is made. Their order here is the operand order that any reader of the
    // instruction has to follow.
    return MakeInst<F32>(Opcode::GetAttribute, Value{attribute}, Value{comp}, Value{index});
}

U32 IREmitter::GetAttributeU32(IR::Attribute attribute, u32 comp) {
    return MakeInst<U32>(Opcode::GetAttributeU32, Value{attribute}, Value{comp});
}

// The component is the last operand, after the value, whereas in the two reads it follows the
// attribute directly. A pass that picks the component by operand position has to treat reads and
// writes differently.
void IREmitter::SetAttribute(IR::Attribute attribute, const F32& value, u32 comp) {
    MakeInst(Opcode::SetAttribute, Value{attribute}, value, Value{comp});
}

// Bit casts and ballots

F32 IREmitter::BitCastF32U32(const U32& value) {
    // Reinterprets the bits and converts nothing: 0x3F800000 becomes 1.0f, while the integer 1
    // becomes a tiny denormal. Numeric conversions are made by the Convert methods further down.
    return MakeInst<F32>(Opcode::BitCastF32U32, value);
}

U32 IREmitter::BitCastU32F32(const F32& value) {
    return MakeInst<U32>(Opcode::BitCastU32F32, value);
}

// Goes from a U1 condition to a U64 mask, and InverseBallot goes the other way. The two types are
// not interchangeable, so mask arithmetic such as BitwiseAnd on U64 needs this step first.
U64 IREmitter::Ballot(const U1& value) {
    return MakeInst<U64>(Opcode::Ballot, value);
}

U1 IREmitter::InverseBallot(const U64& value) {
    return MakeInst<U1>(Opcode::InverseBallot, value);
}

// Floating point. Each arm asserts its own width and widens to F32F64.

#define ZQ_FP_BINARY(name, op32, op64)                                                             \
    F32F64 IREmitter::name(const F32F64& a, const F32F64& b) {                                     \
        CheckSame(a, b);                                                                           \
        switch (a.Type()) {                                                                        \
        case Type::F32:                                                                            \
            return MakeInst<F32>(Opcode::op32, a, b);                                              \
        case Type::F64:                                                                            \
            return MakeInst<F64>(Opcode::op64, a, b);                                              \
        default:                                                                                   \
            ThrowInvalidType(a.Type());                                                            \
        }                                                                                          \
    }

// Both operands must have the same width, and the result has that width too. Nothing is widened on
// the way: an F32 and an F64 stop in CheckSame, so a caller with mixed operands must bring one of
// them over with FPConvert before the call.
ZQ_FP_BINARY(FPAdd, FPAdd32, FPAdd64)
ZQ_FP_BINARY(FPMul, FPMul32, FPMul64)
ZQ_FP_BINARY(FPDiv, FPDiv32, FPDiv64)
ZQ_FP_BINARY(FPMax, FPMax32, FPMax64)
ZQ_FP_BINARY(FPMin, FPMin32, FPMin64)
#undef ZQ_FP_BINARY

F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    // Only the 32-bit form has an opcode here, so F64 operands end in ThrowInvalidType even though
    // they pass CheckSame. An F64 difference can be expressed as FPAdd of a and FPNeg of b, both
    // of which accept F64.
    if (a.Type() == Type::F32) {
        return MakeInst<F32>(Opcode::FPSub32, a, b);
    }
    ThrowInvalidType(a.Type());
}

// All three operands share one width, the addend c included. As a fused operation it stands for a
// * b + c rounded once, so replacing it with FPMul followed by FPAdd can change the last bit of
// the result.
F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSame(a, b, c);
    switch (a.Type()) {
    case Type::F32:
        return MakeInst<F32>(Opcode::FPFma32, a, b, c);
    case Type::F64:
        return MakeInst<F64>(Opcode::FPFma64, a, b, c);
    default:
        ThrowInvalidType(a.Type());
    }
}

// The operand order is value, lower bound, upper bound. The bounds have to match the value's
// width, but they are not compared with each other here; keeping min_value at or below max_value
// is up to the caller.
F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value) {
    CheckSame(value, min_value, max_value);
    switch (value.Type()) {
    case Type::F32:
        return MakeInst<F32>(Opcode::FPClamp32, value, min_value, max_value);
    case Type::F64:
        return MakeInst<F64>(Opcode::FPClamp64, value, min_value, max_value);
    default:
        ThrowInvalidType(value.Type());
    }
}

// The return type is written as decltype(name(value)), which resolves to the type the class
// declares for that method. This lets a single macro define methods that return a float wrapper, a
// U32 or a U1. result32 and result64 are the types of the instruction made in each arm, and both
// must convert to that declared return type.
#define ZQ_FP_UNARY(name, result32, result64, op32, op64)                                          \
    auto IREmitter::name(const F32F64& value)->decltype(name(value)) {                             \
        switch (value.Type()) {                                                                    \
        case Type::F32:                                                                            \
            return MakeInst<result32>(Opcode::op32, value);                                        \
        case Type::F64:                                                                            \
            return MakeInst<result64>(Opcode::op64, value);                                        \
        default:                                                                                   \
            ThrowInvalidType(value.Type());                                                        \
        }                                                                                          \
    }

// The first entries keep the width of their operand. The last three do not: FPFrexpExp yields an
// integer U32 and the NaN and infinity tests yield a U1, for F32 and F64 input alike, so their
// results cannot be fed back into the floating point methods.
ZQ_FP_UNARY(FPAbs, F32, F64, FPAbs32, FPAbs64)
ZQ_FP_UNARY(FPNeg, F32, F64, FPNeg32, FPNeg64)
ZQ_FP_UNARY(FPRecip, F32, F64, FPRecip32, FPRecip64)
ZQ_FP_UNARY(FPRecipSqrt, F32, F64, FPRecipSqrt32, FPRecipSqrt64)
ZQ_FP_UNARY(FPSaturate, F32, F64, FPSaturate32, FPSaturate64)
ZQ_FP_UNARY(FPRoundEven, F32, F64, FPRoundEven32, FPRoundEven64)
ZQ_FP_UNARY(FPFloor, F32, F64, FPFloor32, FPFloor64)
ZQ_FP_UNARY(FPCeil, F32, F64, FPCeil32, FPCeil64)
ZQ_FP_UNARY(FPTrunc, F32, F64, FPTrunc32, FPTrunc64)
ZQ_FP_UNARY(FPFract, F32, F64, FPFract32, FPFract64)
ZQ_FP_UNARY(FPFrexpSig, F32, F64, FPFrexpSig32, FPFrexpSig64)
ZQ_FP_UNARY(FPFrexpExp, U32, U32, FPFrexpExp32, FPFrexpExp64)
ZQ_FP_UNARY(FPIsNan, U1, U1, FPIsNan32, FPIsNan64)
ZQ_FP_UNARY(FPIsInf, U1, U1, FPIsInf32, FPIsInf64)
#undef ZQ_FP_UNARY

#define ZQ_FP_COMPARE(name, ord32, ord64, unord32, unord64)                                        \
    U1 IREmitter::name(const F32F64& lhs, const F32F64& rhs, bool ordered) {                       \
        CheckSame(lhs, rhs);                                                                       \
        switch (lhs.Type()) {                                                                      \
        case Type::F32:                                                                            \
            return MakeInst<U1>(ordered ? Opcode::ord32 : Opcode::unord32, lhs, rhs);              \
        case Type::F64:                                                                            \
            return MakeInst<U1>(ordered ? Opcode::ord64 : Opcode::unord64, lhs, rhs);              \
        default:                                                                                   \
            ThrowInvalidType(lhs.Type());                                                          \
        }                                                                                          \
    }

ZQ_FP_COMPARE(FPEqual, FPOrdEqual32, FPOrdEqual64, FPUnordEqual32, FPUnordEqual64)
ZQ_FP_COMPARE(FPNotEqual, FPOrdNotEqual32, FPOrdNotEqual64, FPUnordNotEqual32, FPUnordNotEqual64)
ZQ_FP_COMPARE(FPLessThan, FPOrdLessThan32, FPOrdLessThan64, FPUnordLessThan32, FPUnordLessThan64)
ZQ_FP_COMPARE(FPGreaterThan, FPOrdGreaterThan32, FPOrdGreaterThan64, FPUnordGreaterThan32,
              FPUnordGreaterThan64)
ZQ_FP_COMPARE(FPLessThanEqual, FPOrdLessThanEqual32, FPOrdLessThanEqual64, FPUnordLessThanEqual32,
              FPUnordLessThanEqual64)
ZQ_FP_COMPARE(FPGreaterThanEqual, FPOrdGreaterThanEqual32, FPOrdGreaterThanEqual64,
              FPUnordGreaterThanEqual32, FPUnordGreaterThanEqual64)
#undef ZQ_FP_COMPARE

// Integers

#define ZQ_INT_BINARY(name, op32, op64)                                                            \
    U32U64 IREmitter::name(const U32U64& a, const U32U64& b) {                                     \
        CheckSame(a, b);                                                                           \
        switch (a.Type()) {                                                                        \
        case Type::U32:                                                                            \
            return MakeInst<U32>(Opcode::op32, a, b);                                              \
        case Type::U64:                                                                            \
            return MakeInst<U64>(Opcode::op64, a, b);                                              \
        default:                                                                                   \
            ThrowInvalidType(a.Type());                                                            \
        }                                                                                          \
    }

ZQ_INT_BINARY(IAdd, IAdd32, IAdd64)
ZQ_INT_BINARY(ISub, ISub32, ISub64)
ZQ_INT_BINARY(IMul, IMul32, IMul64)
ZQ_INT_BINARY(BitwiseAnd, BitwiseAnd32, BitwiseAnd64)
ZQ_INT_BINARY(BitwiseOr, BitwiseOr32, BitwiseOr64)
ZQ_INT_BINARY(BitwiseXor, BitwiseXor32, BitwiseXor64)
#undef ZQ_INT_BINARY

#define ZQ_INT_UNARY(name, result32, result64, op32, op64)                                         \
    auto IREmitter::name(const U32U64& value)->decltype(name(value)) {                             \
        switch (value.Type()) {                                                                    \
        case Type::U32:                                                                            \
            return MakeInst<result32>(Opcode::op32, value);                                        \
        case Type::U64:                                                                            \
            return MakeInst<result64>(Opcode::op64, value);                                        \
        default:                                                                                   \
            ThrowInvalidType(value.Type());                                                        \
        }                                                                                          \
    }

ZQ_INT_UNARY(INeg, U32, U64, INeg32, INeg64)
ZQ_INT_UNARY(BitwiseNot, U32, U64, BitwiseNot32, BitwiseNot64)
ZQ_INT_UNARY(BitCount, U32, U32, BitCount32, BitCount64)
ZQ_INT_UNARY(FindUMsb, U32, U32, FindUMsb32, FindUMsb64)
ZQ_INT_UNARY(FindILsb, U32, U32, FindILsb32, FindILsb64)
#undef ZQ_INT_UNARY

// A zero immediate shift returns the base itself and makes nothing.
#define ZQ_SHIFT(name, op32, op64)                                                                 \
    U32U64 IREmitter::name(const U32U64& base, const U32& shift) {                                 \
        if (shift.IsImmediate() && shift.U32() == 0) {                                             \
            return base;                                                                           \
        }                                                                                          \
        switch (base.Type()) {                                                                     \
        case Type::U32:                                                                            \
            return MakeInst<U32>(Opcode::op32, base, shift);                                       \
        case Type::U64:                                                                            \
            return MakeInst<U64>(Opcode::op64, base, shift);                                       \
        default:                                                                                   \
            ThrowInvalidType(base.Type());                                                         \
        }                                                                                          \
    }

ZQ_SHIFT(ShiftLeftLogical, ShiftLeftLogical32, ShiftLeftLogical64)
ZQ_SHIFT(ShiftRightLogical, ShiftRightLogical32, ShiftRightLogical64)
ZQ_SHIFT(ShiftRightArithmetic, ShiftRightArithmetic32, ShiftRightArithmetic64)
#undef ZQ_SHIFT

U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                 const U32& count) {
    // Only base and insert have to agree in type; offset and count stay U32 even when a U64 is
    // being edited. The low count bits of insert replace the bits of base that start at offset:
    // base 0x11223344, insert 0xAB, offset 8 and count 8 give 0x1122AB44. The range of offset and
    // count is not checked here, so offset + count must fit the width of base.
    CheckSame(base, insert);
    switch (base.Type()) {
    case Type::U32:
        return MakeInst<U32>(Opcode::BitFieldInsert32, base, insert, offset, count);
    case Type::U64:
        return MakeInst<U64>(Opcode::BitFieldInsert64, base, insert, offset, count);
    default:
        ThrowInvalidType(base.Type());
    }
}

// Equality takes no signedness argument because two equal bit patterns are equal under either
// reading. The ordered comparisons that follow do need one: 0xFFFFFFFF is less than 1 when read as
// signed, where it is -1, and greater than 1 when read as unsigned.
#define ZQ_INT_COMPARE(name, op32, op64)                                                           \
    U1 IREmitter::name(const U32U64& lhs, const U32U64& rhs) {                                     \
        CheckSame(lhs, rhs);                                                                       \
        switch (lhs.Type()) {                                                                      \
        case Type::U32:                                                                            \
            return MakeInst<U1>(Opcode::op32, lhs, rhs);                                           \
        case Type::U64:                                                                            \
            return MakeInst<U1>(Opcode::op64, lhs, rhs);                                           \
        default:                                                                                   \
            ThrowInvalidType(lhs.Type());                                                          \
        }                                                                                          \
    }

// The result is a U1 for both widths, ready to be used as the condition of Select. Comparing a U32
// with a U64 is refused by CheckSame, so the narrower one has to go through UConvert first.
ZQ_INT_COMPARE(IEqual, IEqual32, IEqual64)
ZQ_INT_COMPARE(INotEqual, INotEqual32, INotEqual64)
#undef ZQ_INT_COMPARE

#define ZQ_INT_ORDER(name, s32, s64, u32, u64)                                                     \
    U1 IREmitter::name(const U32U64& lhs, const U32U64& rhs, bool is_signed) {                     \
        CheckSame(lhs, rhs);                                                                       \
        switch (lhs.Type()) {                                                                      \
        case Type::U32:                                                                            \
            return MakeInst<U1>(is_signed ? Opcode::s32 : Opcode::u32, lhs, rhs);                  \
        case Type::U64:                                                                            \
            return MakeInst<U1>(is_signed ? Opcode::s64 : Opcode::u64, lhs, rhs);                  \
        default:                                                                                   \
            ThrowInvalidType(lhs.Type());                                                          \
        }                                                                                          \
    }

ZQ_INT_ORDER(ILessThan, SLessThan32, SLessThan64, ULessThan32, ULessThan64)
ZQ_INT_ORDER(ILessThanEqual, SLessThanEqual32, SLessThanEqual64, ULessThanEqual32, ULessThanEqual64)
ZQ_INT_ORDER(IGreaterThan, SGreaterThan32, SGreaterThan64, UGreaterThan32, UGreaterThan64)
ZQ_INT_ORDER(IGreaterThanEqual, SGreaterThanEqual32, SGreaterThanEqual64, UGreaterThanEqual32,
             UGreaterThanEqual64)
#undef ZQ_INT_ORDER

// Conversions

U32U64 IREmitter::ConvertFToS(std::size_t bitsize, const F32F64& value) {
    // bitsize is the width of the result, while the width of the source comes from its type tag.
    // The signed result is carried in a U32 as two's complement, so -1.0 arrives as 0xFFFFFFFF,
    // and later operations must be told to treat it as signed.
    if (bitsize == 32) {
        switch (value.Type()) {
        case Type::F32:
            return MakeInst<U32>(Opcode::ConvertS32F32, value);
        case Type::F64:
            return MakeInst<U32>(Opcode::ConvertS32F64, value);
        default:
            break;
        }
    }
    // Reached for an unsupported source type and for any bitsize other than 32. The message names
    // only the source type, so when it reports F32 or F64 from here, the requested width is what
    // did not fit.
    ThrowInvalidType(value.Type());
}

U32U64 IREmitter::ConvertFToU(std::size_t bitsize, const F32F64& value) {
    // Narrower than ConvertFToS: only F32 to 32 bits is accepted, and an F64 source is refused.
    if (bitsize == 32 && value.Type() == Type::F32) {
        return MakeInst<U32>(Opcode::ConvertU32F32, value);
    }
    ThrowInvalidType(value.Type());
}

// The target is given in bits and the source by its type tag, and only neighbouring widths are
// linked. F16 to F64 therefore takes two calls, through F32. Converting to the width a value
// already has is refused rather than returned unchanged, so callers must test for that case
// themselves.
Value IREmitter::FPConvert(std::size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    switch (result_bitsize) {
    case 16:
        if (type == Type::F32) {
            return MakeInst<F16>(Opcode::ConvertF16F32, value);
        }
        break;
    case 32:
        if (type == Type::F16) {
            return MakeInst<F32>(Opcode::ConvertF32F16, value);
        }
        // 32 bits is the one target with two sources, reached by widening an F16 or by narrowing
        // an F64. Only the narrowing can lose precision.
        if (type == Type::F64) {
            return MakeInst<F32>(Opcode::ConvertF32F64, value);
        }
        break;
    case 64:
        if (type == Type::F32) {
            return MakeInst<F64>(Opcode::ConvertF64F32, value);
        }
        break;
    default:
        break;
    }
    // Each case that finds no matching source type breaks out to this point, so a single report
    // covers an unknown width and an unsupported pair alike, and prints both halves of the
    // request.
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// U32 is the hub of the unsigned conversions: each arm either starts from it or ends in it. Going
// from U8 to U64 takes two calls, through U32. Narrowing keeps the low bits, so 0x1234 to 8 bits
// gives 0x34, and widening fills with zeros, so a U8 of 0xFF becomes 255.
Value IREmitter::UConvert(std::size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    switch (result_bitsize) {
    case 8:
        if (type == Type::U32) {
            return MakeInst<U8>(Opcode::ConvertU8U32, value);
        }
        break;
    case 16:
        if (type == Type::U32) {
            return MakeInst<U16>(Opcode::ConvertU16U32, value);
        }
        break;
    case 32:
        if (type == Type::U8) {
            return MakeInst<U32>(Opcode::ConvertU32U8, value);
        }
        if (type == Type::U16) {
            return MakeInst<U32>(Opcode::ConvertU32U16, value);
        }
        break;
    // Only a U32 can be widened to 64 bits, and the new upper half is zero. A negative number held
    // in a U32 does not stay negative: 0xFFFFFFFF becomes 4294967295.
    case 64:
        if (type == Type::U32) {
            return MakeInst<U64>(Opcode::ConvertU64U32, value);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// Only widening to 32 bits exists in a signed form. The type tags carry no sign, so the source is
// tagged U8 or U16 and the opcode alone tells that its top bit is to be copied upwards: a U8 of
// 0xFF becomes 0xFFFFFFFF, where UConvert would give 0x000000FF. Narrowing needs no signed twin,
// since dropping high bits gives the same pattern for either sign.
Value IREmitter::SConvert(std::size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    if (result_bitsize == 32) {
        if (type == Type::U8) {
            return MakeInst<U32>(Opcode::ConvertS32S8, value);
        }
        if (type == Type::U16) {
            return MakeInst<U32>(Opcode::ConvertS32S16, value);
        }
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", type, result_bitsize);
}

// Composites, select and packing

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    // Elements are never converted to fit each other; a U32 beside an F32 stops here, and the
    // caller has to bit cast one of them first.
    CheckSame(e1, e2);
    switch (e1.Type()) {
    case Type::U32:
        return MakeInst(Opcode::CompositeConstructU32x2, e1, e2);
    case Type::F32:
        return MakeInst(Opcode::CompositeConstructF32x2, e1, e2);
    // The elements may themselves be two-component vectors. That nested result has an opcode of
    // its own and is not the four-component vector built from four scalars; CompositeExtract has
    // arms only for the flat vectors.
    case Type::U32x2:
        return MakeInst(Opcode::CompositeConstructU32x2x2, e1, e2);
    case Type::F32x2:
        return MakeInst(Opcode::CompositeConstructF32x2x2, e1, e2);
    default:
        ThrowInvalidType(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    CheckSame(e1, e2, e3);
    switch (e1.Type()) {
    case Type::U32:
        return MakeInst(Opcode::CompositeConstructU32x3, e1, e2, e3);
    case Type::F32:
        return MakeInst(Opcode::CompositeConstructF32x3, e1, e2, e3);
    default:
        ThrowInvalidType(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    CheckSame(e1, e2, e3, e4);
    switch (e1.Type()) {
    case Type::U32:
        return MakeInst(Opcode::CompositeConstructU32x4, e1, e2, e3, e4);
    case Type::F32:
        return MakeInst(Opcode::CompositeConstructF32x4, e1, e2, e3, e4);
    default:
        ThrowInvalidType(e1.Type());
    }
}

// Picks the fixed overload by element count, and the type check happens in there. An empty span
// and a single element are both refused, so a caller with a variable count has to pass a lone
// scalar on by itself instead of wrapping it.
Value IREmitter::CompositeConstruct(std::span<const Value> values) {
    switch (values.size()) {
    case 2:
        return CompositeConstruct(values[0], values[1]);
    case 3:
        return CompositeConstruct(values[0], values[1], values[2]);
    case 4:
        return CompositeConstruct(values[0], values[1], values[2], values[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported",
                        values.size());
    }
}

// The element index is a number known while the IR is built, not an IR value, which is why it can
// be checked against the vector's size at once.
Value IREmitter::CompositeExtract(const Value& vector, std::size_t element) {
    // Shared by all arms so that the bounds test comes before MakeInst for each vector type. limit
    // is the component count: for a U32x3, elements 0 to 2 pass and 3 is refused.
    const auto read = [&](Opcode opcode, std::size_t limit) -> Value {
        if (element >= limit) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        // The cast to u32 loses nothing, because element has already been tested against a limit
        // of at most 4 at its full size_t width.
        return MakeInst(opcode, vector, Value{static_cast<u32>(element)});
    };
    switch (vector.Type()) {
    case Type::U32x2:
        return read(Opcode::CompositeExtractU32x2, 2);
    case Type::U32x3:
        return read(Opcode::CompositeExtractU32x3, 3);
    case Type::U32x4:
        return read(Opcode::CompositeExtractU32x4, 4);
    case Type::F32x2:
        return read(Opcode::CompositeExtractF32x2, 2);
    case Type::F32x3:
        return read(Opcode::CompositeExtractF32x3, 3);
    case Type::F32x4:
        return read(Opcode::CompositeExtractF32x4, 4);
    default:
        ThrowInvalidType(vector.Type());
    }
}

// The four indices count through both vectors as if they were laid end to end: 0 to 3 pick from
// vector1 and 4 to 7 from vector2. Indices 0, 5, 2, 7 thus take x and z from the first and y and w
// from the second. An index may be repeated, and the order of the two vectors matters.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t e1,
                                  std::size_t e2, std::size_t e3, std::size_t e4) {
    CheckSame(vector1, vector2);
    // The bound of 8 is two vectors of four components, the only size the switch below accepts.
    // Testing it first keeps the casts to u32 from cutting down a larger index into a valid one.
    if (e1 >= 8 || e2 >= 8 || e3 >= 8 || e4 >= 8) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", e1, e2, e3, e4);
    }
    const Value i1{static_cast<u32>(e1)};
    const Value i2{static_cast<u32>(e2)};
    const Value i3{static_cast<u32>(e3)};
    const Value i4{static_cast<u32>(e4)};
    switch (vector1.Type()) {
    case Type::U32x4:
        return MakeInst(Opcode::CompositeShuffleU32x4, vector1, vector2, i1, i2, i3, i4);
    case Type::F32x4:
        return MakeInst(Opcode::CompositeShuffleF32x4, vector1, vector2, i1, i2, i3, i4);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

// Chooses between two values that already exist; it is not a branch. Whatever instructions
// produced true_value and false_value are there regardless of the condition, so this cannot be
// used to skip work that has side effects. Both values must share one type, which decides the
// opcode. F64 and vectors have no arm.
Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    CheckSame(true_value, false_value);
    switch (true_value.Type()) {
    case Type::U1:
        return MakeInst(Opcode::SelectU1, condition, true_value, false_value);
    case Type::U32:
        return MakeInst(Opcode::SelectU32, condition, true_value, false_value);
    case Type::F32:
        return MakeInst(Opcode::SelectF32, condition, true_value, false_value);
    case Type::U64:
        return MakeInst(Opcode::SelectU64, condition, true_value, false_value);
    default:
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
}

// The number format decides how the two components are encoded into one U32. The type of vector is
// not looked at here, so the caller must supply two components of the kind the format takes.
U32 IREmitter::Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst<U32>(Opcode::PackUnorm2x16, vector);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst<U32>(Opcode::PackSnorm2x16, vector);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst<U32>(Opcode::PackUint2x16, vector);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst<U32>(Opcode::PackSint2x16, vector);
    // Float means two half floats in this layout. With the usual packing, where the first
    // component takes the low half, the pair (1.0, 0.0) gives 0x00003C00.
    case AmdGpu::NumberFormat::Float:
        return MakeInst<U32>(Opcode::PackHalf2x16, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", number_format);
    }
}

// Accepts the same formats as Pack2x16, so a word packed with one of them can be taken apart with
// the same argument. The result is a plain Value because it is a vector and not a scalar; single
// components come out through CompositeExtract.
Value IREmitter::Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst(Opcode::UnpackUnorm2x16, value);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst(Opcode::UnpackSnorm2x16, value);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst(Opcode::UnpackUint2x16, value);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst(Opcode::UnpackSint2x16, value);
    case AmdGpu::NumberFormat::Float:
        return MakeInst(Opcode::UnpackHalf2x16, value);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", number_format);
    }
}

// Accepts the integer and normalized formats only; unlike the 2x16 layout it has no Float arm, so
// such a request ends in the report below.
U32 IREmitter::Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst<U32>(Opcode::PackUnorm4x8, vector);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst<U32>(Opcode::PackSnorm4x8, vector);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst<U32>(Opcode::PackUint4x8, vector);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst<U32>(Opcode::PackSint4x8, vector);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", number_format);
    }
}

// Mirrors the format list of Pack4x8. When a format is added to one of the two, the other needs
// the matching arm for values to make the round trip.
Value IREmitter::Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst(Opcode::UnpackUnorm4x8, value);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst(Opcode::UnpackSnorm4x8, value);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst(Opcode::UnpackUint4x8, value);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst(Opcode::UnpackSint4x8, value);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", number_format);
    }
}

// This layout exists only as floats, and the test comes first so that no other format gets as far
// as an instruction. Its three fields fill all 32 bits (10 + 11 + 11) and have no sign bit, so
// negative components cannot be represented.
U32 IREmitter::Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector) {
    if (number_format != AmdGpu::NumberFormat::Float) {
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", number_format);
    }
    return MakeInst<U32>(Opcode::PackUfloat10_11_11, vector);
}

// Refuses the same formats as the packing side. Three components come out of one word, so code
// that expects four has to supply the last one itself.
Value IREmitter::Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value) {
    if (number_format != AmdGpu::NumberFormat::Float) {
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", number_format);
    }
    return MakeInst(Opcode::UnpackUfloat10_11_11, value);
}

// The fields add up to 32 bits (2 + 10 + 10 + 10). The two-bit field has just four codes, so as
// Unorm it can only hold 0, 1/3, 2/3 and 1. Float has no arm here.
U32 IREmitter::Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst<U32>(Opcode::PackUnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst<U32>(Opcode::PackSnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst<U32>(Opcode::PackUint2_10_10_10, vector);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst<U32>(Opcode::PackSint2_10_10_10, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}", number_format);
    }
}

// The format must be the one the word was packed with: the word carries no mark of its own, and a
// different format silently gives other numbers.
Value IREmitter::Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return MakeInst(Opcode::UnpackUnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Snorm:
        return MakeInst(Opcode::UnpackSnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Uint:
        return MakeInst(Opcode::UnpackUint2_10_10_10, value);
    case AmdGpu::NumberFormat::Sint:
        return MakeInst(Opcode::UnpackSint2_10_10_10, value);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}", number_format);
    }
}

// Shared memory

#define ZQ_SHARED_ATOMIC(name, op32, op64)                                                         \
    U32U64 IREmitter::name(const U32& address, const U32U64& data, bool is_gds) {                  \
        const u32 flags = is_gds ? 1 : 0;                                                          \
        switch (data.Type()) {                                                                     \
        case Type::U32:                                                                            \
            return MakeInst<U32>(Opcode::op32, flags, address, data);                              \
        case Type::U64:                                                                            \
            return MakeInst<U64>(Opcode::op64, flags, address, data);                              \
        default:                                                                                   \
            ThrowInvalidType(data.Type());                                                         \
        }                                                                                          \
    }

// The type of data selects the 32-bit or 64-bit opcode, while the address is a U32 in both. is_gds
// goes into the flags, so one opcode serves both memories and a reader must look at the flags to
// tell them apart. In the signed macro below, the unsigned parameters are called u32op and u64op
// because its body declares a u32; a parameter named u32 would be substituted into that
// declaration too.
ZQ_SHARED_ATOMIC(SharedAtomicIAdd, SharedAtomicIAdd32, SharedAtomicIAdd64)
ZQ_SHARED_ATOMIC(SharedAtomicISub, SharedAtomicISub32, SharedAtomicISub64)
ZQ_SHARED_ATOMIC(SharedAtomicAnd, SharedAtomicAnd32, SharedAtomicAnd64)
ZQ_SHARED_ATOMIC(SharedAtomicOr, SharedAtomicOr32, SharedAtomicOr64)
ZQ_SHARED_ATOMIC(SharedAtomicXor, SharedAtomicXor32, SharedAtomicXor64)
#undef ZQ_SHARED_ATOMIC

#define ZQ_SHARED_ATOMIC_SIGNED(name, s32, s64, u32op, u64op)                                      \
    U32U64 IREmitter::name(const U32& address, const U32U64& data, bool is_signed, bool is_gds) {  \
        const u32 flags = is_gds ? 1 : 0;                                                          \
        switch (data.Type()) {                                                                     \
        case Type::U32:                                                                            \
            return MakeInst<U32>(is_signed ? Opcode::s32 : Opcode::u32op, flags, address, data);   \
        case Type::U64:                                                                            \
            return MakeInst<U64>(is_signed ? Opcode::s64 : Opcode::u64op, flags, address, data);   \
        default:                                                                                   \
            ThrowInvalidType(data.Type());                                                         \
        }                                                                                          \
    }

ZQ_SHARED_ATOMIC_SIGNED(SharedAtomicIMin, SharedAtomicSMin32, SharedAtomicSMin64,
                        SharedAtomicUMin32, SharedAtomicUMin64)
ZQ_SHARED_ATOMIC_SIGNED(SharedAtomicIMax, SharedAtomicSMax32, SharedAtomicSMax64,
                        SharedAtomicUMax32, SharedAtomicUMax64)
#undef ZQ_SHARED_ATOMIC_SIGNED

U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& value,
                                      const U32U64& compare, bool is_gds) {
    // The new value comes before the one it is compared with, in the parameters and in the
    // operands alike. Both have the same static type, so swapping them would compile without
    // complaint and change what is stored. The opcode is chosen from value alone; compare has to
    // be of the same type.
    const u32 flags = is_gds ? 1 : 0;
    switch (value.Type()) {
    case Type::U32:
        return MakeInst<U32>(Opcode::SharedAtomicCmpSwap32, flags, address, value, compare);
    case Type::U64:
        return MakeInst<U64>(Opcode::SharedAtomicCmpSwap64, flags, address, value, compare);
    default:
        ThrowInvalidType(value.Type());
    }
}

// The width is given as a number because there is no data operand to take it from. The type of the
// result follows the width, so a 16-bit load yields a U16, which has to pass through UConvert or
// SConvert before it can enter U32 arithmetic; that choice also decides how its upper bits are
// filled.
Value IREmitter::LoadShared(int bit_size, const U32& address, bool is_gds) {
    const u32 flags = is_gds ? 1 : 0;
    switch (bit_size) {
    case 32:
        return MakeInst<U32>(Opcode::LoadSharedU32, flags, address);
    case 64:
        return MakeInst<U64>(Opcode::LoadSharedU64, flags, address);
    default:
        return MakeInst<U16>(Opcode::LoadSharedU16, flags, address);
    }
}

// The parameters run value then address, but the instruction takes the address first, as the
// shared atomics do. bit_size alone picks the opcode and is not compared with the value's type, so
// callers have to pass a value that already has that width, narrowing with UConvert where needed.
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& address, bool is_gds) {
    const u32 flags = is_gds ? 1 : 0;
    switch (bit_size) {
    case 16:
        MakeInst(Opcode::WriteSharedU16, flags, address, value);
        break;
    case 32:
        MakeInst(Opcode::WriteSharedU32, flags, address, value);
        break;
    case 64:
        MakeInst(Opcode::WriteSharedU64, flags, address, value);
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// Buffers

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    // Yields a U16 and leaves the widening to the caller, who picks UConvert for zero filling or
    // SConvert for sign filling. info is the flags word; the operands are the handle and then the
    // address.
    return MakeInst<U16>(Opcode::LoadBufferU16, info, handle, address);
}

// One dword gives a scalar F32, and two to four give a vector, so a caller that handles any count
// must not use CompositeExtract on the result when num_dwords is 1. The data is tagged F32
// whatever it means; integer contents need BitCastU32F32 on each component. Zero and counts above
// four are refused.
Value IREmitter::LoadBufferF32(u32 num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        return MakeInst(Opcode::LoadBufferF32, info, handle, address);
    case 2:
        return MakeInst(Opcode::LoadBufferF32x2, info, handle, address);
    case 3:
        return MakeInst(Opcode::LoadBufferF32x3, info, handle, address);
    case 4:
        return MakeInst(Opcode::LoadBufferF32x4, info, handle, address);
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

// num_dwords picks the opcode and is not checked against data, so data must be a scalar F32 for 1
// and a vector with that many components for 2 to 4. Integers have to be bit cast to F32
// beforehand.
void IREmitter::StoreBufferF32(u32 num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        MakeInst(Opcode::StoreBufferF32, info, handle, address, data);
        return;
    case 2:
        MakeInst(Opcode::StoreBufferF32x2, info, handle, address, data);
        return;
    case 3:
        MakeInst(Opcode::StoreBufferF32x3, info, handle, address, data);
        return;
    case 4:
        MakeInst(Opcode::StoreBufferF32x4, info, handle, address, data);
        return;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}

// No signedness is needed, since wrapping addition gives the same bits either way: adding
// 0xFFFFFFFF to 5 yields 4, which is also 5 + (-1). The minimum and maximum below do depend on it
// and take is_signed.
Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    switch (value.Type()) {
    case Type::U32:
        return MakeInst(Opcode::BufferAtomicIAdd32, info, handle, address, value);
    case Type::U64:
        return MakeInst(Opcode::BufferAtomicIAdd64, info, handle, address, value);
    default:
        ThrowInvalidType(value.Type());
    }
}

// is_signed and the type of value together select one of four opcodes. With 0xFFFFFFFF and 1, the
// signed form keeps 0xFFFFFFFF, read as -1, and the unsigned form keeps 1.
Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    switch (value.Type()) {
    case Type::U32:
        return MakeInst(is_signed ? Opcode::BufferAtomicSMin32 : Opcode::BufferAtomicUMin32, info,
                        handle, address, value);
    case Type::U64:
        return MakeInst(is_signed ? Opcode::BufferAtomicSMin64 : Opcode::BufferAtomicUMin64, info,
                        handle, address, value);
    default:
        ThrowInvalidType(value.Type());
    }
}

// The same selection as BufferAtomicIMin with the opposite outcome: of 0xFFFFFFFF and 1, the
// signed form keeps 1 and the unsigned form keeps 0xFFFFFFFF.
Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    switch (value.Type()) {
    case Type::U32:
        return MakeInst(is_signed ? Opcode::BufferAtomicSMax32 : Opcode::BufferAtomicUMax32, info,
                        handle, address, value);
    case Type::U64:
        return MakeInst(is_signed ? Opcode::BufferAtomicSMax64 : Opcode::BufferAtomicUMax64, info,
                        handle, address, value);
    default:
        ThrowInvalidType(value.Type());
    }
}

// Helpers over an emitter

F32 SrgbToLinear(IREmitter& ir, const F32& value) {
    // The constants are given as raw float bit patterns, so the exact encoding ends up in the IR
    // without any rounding from a decimal literal. Each is wrapped as a constant Value and creates
    // no instruction of its own.
    const auto imm = [](u32 bits) { return F32{Value{std::bit_cast<f32>(bits)}}; };
    // First half of the curved arm: offset the input, then scale it, then raise it to a power.
    // FPAdd and FPMul return the F32F64 wrapper, and the braces bring it back to F32, which holds
    // because value is F32.
    const F32 t1{ir.FPAdd(value, imm(0x3D6147AE))};
    const F32 t2{ir.FPMul(t1, imm(0x3F72A76F))};
    // The power is made directly from its opcode, without a CheckSame or a width switch in
    // between. Its operands must therefore be F32 already, which t2 and the constant are.
    const F32 t3 = ir.MakeInst<F32>(Opcode::FPPow, t2, imm(0x4019999A));
    // The straight arm, used near black. It is computed for each input, as is the curved one,
    // because Select picks between finished values instead of branching.
    const F32 t4{ir.FPMul(value, imm(0x3D9E8391))};
    // The comparison is strict, so an input exactly on the threshold takes the straight arm.
    const U1 above = ir.FPGreaterThan(value, imm(0x3D25AEE6));
    return F32{ir.Select(above, t3, t4)};
}

// Each mapping entry selects one output component: 0 gives the constant 0, 1 gives the constant 1,
// and 4 to 7 give x to w of vector. A mapping of 6, 5, 4, 1 therefore yields (z, y, x, 1). Entries
// 2 and 3 land on the padding zeros, and anything from 8 up is refused by CompositeShuffle.
Value SwizzleComponents(IREmitter& ir, const Value& vector, std::array<u8, 4> mapping) {
    const Value zero{0.0f};
    const Value one{1.0f};
    // The constants form an F32x4, and CompositeShuffle demands equal types, so vector must be an
    // F32x4 as well; integer texels have to be bit cast before they come here.
    const Value constants = ir.CompositeConstruct(zero, one, zero, zero);
    // The constants have to be the first operand. That is what puts 0 and 1 at indices 0 and 1 and
    // moves the components of vector to 4 and up; with the operands swapped, every mapping would
    // pick from the wrong side.
    return ir.CompositeShuffle(constants, vector, mapping[0], mapping[1], mapping[2], mapping[3]);
}

} // namespace Shader::IR
