// Conversion, bit-cast, packing, composite and select emitters: they change a value's type or
// shape without arithmetic. The IR has no signed integer types, so signed results are typed u32
// here; the integer pack forms carry their integers' bit patterns in float vectors.

#include <spirv/unified1/GLSL.std.450.h>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

// Emits the instructions that convert, pack, unpack, build and select values. Simple cases come
// from macro tables, while the packed formats share PackFields and UnpackFields, which work on u32
// vectors but take and return float vectors by bitcast. The normalised formats wrap those two
// helpers in clamping, scaling and rounding, so they bitcast once more on their side to match.
// Construct and Shuffle serve the composite macros for both element types.
Id F32x4Constant(EmitContext& ctx, f32 x, f32 y, f32 z, f32 w) {
    return ctx.ConstantComposite(ctx.f32vec_id[4], ctx.Constant(ctx.f32_id, x),
                                 ctx.Constant(ctx.f32_id, y), ctx.Constant(ctx.f32_id, z),
                                 ctx.Constant(ctx.f32_id, w));
}

// Offset and width of each component in component order, starting at the lowest bits.
constexpr std::array<BitField, 4> Fields4x8{{{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
// Component 3 takes the top two bits, 30 and 31. The four widths add up to 32, which PackFields
// relies on.
constexpr std::array<BitField, 4> Fields2_10_10_10{{{0, 10}, {10, 10}, {20, 10}, {30, 2}}};

/// Component 0 whole, then each further component inserted at its field.
Id PackFields(EmitContext& ctx, Id float_vector, std::span<const BitField> fields) {
    // Has to be 2 or 4: any other count takes the path below that reads fields 1 to 3.
    const u32 count = static_cast<u32>(fields.size());
    // A bitcast, not a conversion: the floats only carry integer bits, and converting them would
    // change the value.
    const Id vector = ctx.OpBitcast(ctx.u32vec_id[count], float_vector);
    std::array<Id, 4> parts{};
    for (u32 i = 0; i < count; ++i) {
        parts[i] = ctx.OpCompositeExtract(ctx.u32_id, vector, i);
    }
    // The pair form uses fixed 16-bit halves and never looks at the table, so only a 16/16 table
    // may have two entries. Components 0x1234 and 0xABCD give 0xABCD1234.
    if (count == 2) {
        return ctx.OpBitFieldInsert(ctx.u32_id, parts[0], parts[1], ctx.ConstU32(16),
                                    ctx.ConstU32(16));
    }
    // Component 0 is not masked. Its surplus high bits vanish only because the later fields
    // overwrite everything above it: for 10-bit fields, inserts cover bits 10 to 31. A table with
    // gaps would let those bits through.
    const std::array<Id, 3> rest{parts[1], parts[2], parts[3]};
    const std::array<BitField, 3> rest_fields{fields[1], fields[2], fields[3]};
    return ctx.InsertBitFields(parts[0], rest, rest_fields);
}

/// The fields of a u32 as a float vector of their (sign-extended or not) bit patterns.
Id UnpackFields(EmitContext& ctx, Id word, std::span<const BitField> fields, bool is_signed) {
    // As in PackFields, two entries mean 16-bit halves and otherwise exactly four are expected.
    const u32 count = static_cast<u32>(fields.size());
    std::array<Id, 4> parts{};
    if (count == 2) {
        for (u32 i = 0; i < 2; ++i) {
            const Id offset = ctx.ConstU32(16 * i);
            const Id width = ctx.ConstU32(16);
            // The choice shows when a field's top bit is set: a half of 0xFFFF becomes 0xFFFFFFFF
            // when signed and 0x0000FFFF when not.
            parts[i] = is_signed ? ctx.OpBitFieldSExtract(ctx.u32_id, word, offset, width)
                                 : ctx.OpBitFieldUExtract(ctx.u32_id, word, offset, width);
        }
    } else {
        // The fixed extent of this span makes four fields a precondition; fewer would read past
        // the table.
        const std::span<const BitField, 4> four{fields.data(), 4};
        parts =
            is_signed ? ctx.ExtractSignedBitFields(word, four) : ctx.ExtractBitFields(word, four);
    }
    const Id vector =
        ctx.OpCompositeConstruct(ctx.u32vec_id[count], std::span<const Id>{parts.data(), count});
    // Callers that want numbers have to bitcast back to u32 before converting, as the normalised
    // unpackers do.
    return ctx.OpBitcast(ctx.f32vec_id[count], vector);
}

// The array holds four ids, so the instruction may have at most four arguments. The constituents
// may be vectors themselves, which is how the x2x2 form below can share this function.
Id Construct(EmitContext& ctx, IR::Inst* inst, Id type) {
    std::array<Id, 4> parts{};
    const std::size_t count = inst->NumArgs();
    for (std::size_t i = 0; i < count; ++i) {
        parts[i] = A(ctx, inst, i);
    }
    const std::span<const Id> constituents{parts.data(), count};
    // ConstantComposite accepts constant constituents only, so a single argument that is not an
    // immediate forces the runtime instruction.
    if (inst->AreAllArgsImmediates()) {
        return ctx.ConstantComposite(type, constituents);
    }
    return ctx.OpCompositeConstruct(type, constituents);
}

// Arguments 0 and 1 are the vectors, and the selectors follow from argument 2. OpVectorShuffle
// takes them as literals, so they have to be immediates. They index both vectors laid end to end:
// with two 2-component inputs, 0 and 1 pick from the first, 2 and 3 from the second.
Id Shuffle(EmitContext& ctx, IR::Inst* inst, Id type, u32 count) {
    std::array<u32, 4> selectors{};
    for (u32 i = 0; i < count; ++i) {
        selectors[i] = inst->Arg(2 + i).U32();
    }
    return ctx.OpVectorShuffle(type, A(ctx, inst, 0), A(ctx, inst, 1),
                               std::span<const u32>{selectors.data(), count});
}

} // namespace

// The type argument is pasted after ctx., so a row can name an array element such as u32vec_id[2]
// as well as a plain member.
#define ZQ_ONE(name, op, type)                                                                     \
    Id Emit##name(EmitContext& ctx, IR::Inst* inst) {                                              \
        return ctx.op(ctx.type, A(ctx, inst, 0));                                                  \
    }
// The name forms both the function and the GLSLstd450 constant, so it has to match the extended
// instruction's spelling.
#define ZQ_GLSL(name, type)                                                                        \
    Id Emit##name(EmitContext& ctx, IR::Inst* inst) {                                              \
        return Glsl(ctx, ctx.type, GLSLstd450##name, {A(ctx, inst, 0)});                           \
    }

// Signedness comes from the opcode, not from the result type: the byte 0xFF widens to 0xFFFFFFFF
// with OpSConvert and to 0xFF with OpUConvert. In the 2x32 bitcasts component 0 holds the low 32
// bits of the 64-bit value.
ZQ_ONE(ConvertS32F32, OpConvertFToS, u32_id)
ZQ_ONE(ConvertS32F64, OpConvertFToS, u32_id)
ZQ_ONE(ConvertU32F32, OpConvertFToU, u32_id)
ZQ_ONE(ConvertF16F32, OpFConvert, f16_id)
ZQ_ONE(ConvertF32F16, OpFConvert, f32_id)
ZQ_ONE(ConvertF32F64, OpFConvert, f32_id)
ZQ_ONE(ConvertF64F32, OpFConvert, f64_id)
ZQ_ONE(ConvertF32S32, OpConvertSToF, f32_id)
ZQ_ONE(ConvertF32U32, OpConvertUToF, f32_id)
ZQ_ONE(ConvertF64S32, OpConvertSToF, f64_id)
ZQ_ONE(ConvertF64U32, OpConvertUToF, f64_id)
ZQ_ONE(ConvertU16U32, OpUConvert, u16_id)
ZQ_ONE(ConvertU32U16, OpUConvert, u32_id)
ZQ_ONE(ConvertU64U32, OpUConvert, u64_id)
ZQ_ONE(ConvertU8U32, OpUConvert, u8_id)
ZQ_ONE(ConvertU32U8, OpUConvert, u32_id)
ZQ_ONE(ConvertS32S8, OpSConvert, u32_id)
ZQ_ONE(ConvertS32S16, OpSConvert, u32_id)
ZQ_ONE(BitCastU16F16, OpBitcast, u16_id)
ZQ_ONE(BitCastU32F32, OpBitcast, u32_id)
ZQ_ONE(BitCastF16U16, OpBitcast, f16_id)
ZQ_ONE(BitCastF32U32, OpBitcast, f32_id)
ZQ_ONE(PackUint2x32, OpBitcast, u64_id)
ZQ_ONE(UnpackUint2x32, OpBitcast, u32vec_id[2])
ZQ_ONE(PackDouble2x32, OpBitcast, f64_id)
ZQ_ONE(UnpackDouble2x32, OpBitcast, u32vec_id[2])
ZQ_GLSL(PackUnorm2x16, u32_id)
ZQ_GLSL(UnpackUnorm2x16, f32vec_id[2])
ZQ_GLSL(PackSnorm2x16, u32_id)
ZQ_GLSL(UnpackSnorm2x16, f32vec_id[2])
ZQ_GLSL(PackHalf2x16, u32_id)
ZQ_GLSL(UnpackHalf2x16, f32vec_id[2])
ZQ_GLSL(PackUnorm4x8, u32_id)
ZQ_GLSL(UnpackUnorm4x8, f32vec_id[4])
ZQ_GLSL(PackSnorm4x8, u32_id)
ZQ_GLSL(UnpackSnorm4x8, f32vec_id[4])

#undef ZQ_ONE
#undef ZQ_GLSL

Id EmitConvertF32U16(EmitContext& ctx, IR::Inst* inst) {
    // Zero extension keeps the value, and an f32 represents each 16-bit integer exactly, so 0xFFFF
    // becomes 65535.0.
    return ctx.OpConvertUToF(ctx.f32_id, ctx.OpUConvert(ctx.u32_id, A(ctx, inst, 0)));
}

Id EmitPackUint2x16(EmitContext& ctx, IR::Inst* inst) {
    constexpr std::array<BitField, 2> fields{{{0, 16}, {16, 16}}};
    return PackFields(ctx, A(ctx, inst, 0), fields);
}

// Packing needs no signed variant, because inserting a field keeps its low bits and those are the
// same in two's complement: (-1, 2) packs to 0x0002FFFF. Only unpacking has to know the sign.
Id EmitPackSint2x16(EmitContext& ctx, IR::Inst* inst) {
    return EmitPackUint2x16(ctx, inst);
}

Id EmitUnpackUint2x16(EmitContext& ctx, IR::Inst* inst) {
    constexpr std::array<BitField, 2> fields{{{0, 16}, {16, 16}}};
    return UnpackFields(ctx, A(ctx, inst, 0), fields, false);
}

// Differs from the unsigned form by sign extension alone, so the half 0x8000 comes back as the
// bits of -32768.
Id EmitUnpackSint2x16(EmitContext& ctx, IR::Inst* inst) {
    constexpr std::array<BitField, 2> fields{{{0, 16}, {16, 16}}};
    return UnpackFields(ctx, A(ctx, inst, 0), fields, true);
}

Id EmitPackUint4x8(EmitContext& ctx, IR::Inst* inst) {
    return PackFields(ctx, A(ctx, inst, 0), Fields4x8);
}

// A component of -1 leaves 0xFF in its byte, just as 255 does.
Id EmitPackSint4x8(EmitContext& ctx, IR::Inst* inst) {
    return EmitPackUint4x8(ctx, inst);
}

Id EmitUnpackUint4x8(EmitContext& ctx, IR::Inst* inst) {
    return UnpackFields(ctx, A(ctx, inst, 0), Fields4x8, false);
}

// The byte 0x80 comes back as 0xFFFFFF80, the bits of -128.
Id EmitUnpackSint4x8(EmitContext& ctx, IR::Inst* inst) {
    return UnpackFields(ctx, A(ctx, inst, 0), Fields4x8, true);
}

Id EmitPackUint2_10_10_10(EmitContext& ctx, IR::Inst* inst) {
    return PackFields(ctx, A(ctx, inst, 0), Fields2_10_10_10);
}

// Out-of-range integers are cut to their field, not clamped: -2 in component 3 keeps the bits 10,
// and 5 there would keep 01.
Id EmitPackSint2_10_10_10(EmitContext& ctx, IR::Inst* inst) {
    return EmitPackUint2_10_10_10(ctx, inst);
}

Id EmitUnpackUint2_10_10_10(EmitContext& ctx, IR::Inst* inst) {
    return UnpackFields(ctx, A(ctx, inst, 0), Fields2_10_10_10, false);
}

Id EmitUnpackSint2_10_10_10(EmitContext& ctx, IR::Inst* inst) {
    return UnpackFields(ctx, A(ctx, inst, 0), Fields2_10_10_10, true);
}

// Clamping comes first because the field insert merely cuts: 1.5 would scale to 1534.5, round to
// 1534 and keep 510 in ten bits instead of the maximum 1023.
Id EmitPackUnorm2_10_10_10(EmitContext& ctx, IR::Inst* inst) {
    const Id clamped =
        Glsl(ctx, ctx.f32vec_id[4], GLSLstd450FClamp,
             {A(ctx, inst, 0), F32x4Constant(ctx, 0, 0, 0, 0), F32x4Constant(ctx, 1, 1, 1, 1)});
    const Id scaled =
        ctx.OpFMul(ctx.f32vec_id[4], clamped, F32x4Constant(ctx, 1023, 1023, 1023, 3));
    // Ties go to the even integer: 0.5 scales to 511.5 in a 10-bit field and becomes 512. Without
    // this step OpConvertFToU would truncate to 511.
    const Id rounded = Glsl(ctx, ctx.f32vec_id[4], GLSLstd450RoundEven, {scaled});
    const Id integers = ctx.OpConvertFToU(ctx.u32vec_id[4], rounded);
    // PackFields takes its integers as float bit patterns, so the converted vector is only
    // relabelled here.
    return PackFields(ctx, ctx.OpBitcast(ctx.f32vec_id[4], integers), Fields2_10_10_10);
}

Id EmitPackSnorm2_10_10_10(EmitContext& ctx, IR::Inst* inst) {
    const Id clamped =
        Glsl(ctx, ctx.f32vec_id[4], GLSLstd450FClamp,
             {A(ctx, inst, 0), F32x4Constant(ctx, -1, -1, -1, -1), F32x4Constant(ctx, 1, 1, 1, 1)});
    // The scale is 511, and 1 for the 2-bit component, so that -1 and 1 are symmetric. The lowest
    // codes, -512 and -2, are never produced.
    const Id scaled = ctx.OpFMul(ctx.f32vec_id[4], clamped, F32x4Constant(ctx, 511, 511, 511, 1));
    const Id rounded = Glsl(ctx, ctx.f32vec_id[4], GLSLstd450RoundEven, {scaled});
    // The signed conversion leaves two's complement bits in the u32 vector: -0.5 scales to -255.5,
    // rounds to -256 and ends up as 0x300 in its 10-bit field.
    const Id integers = ctx.OpConvertFToS(ctx.u32vec_id[4], rounded);
    return PackFields(ctx, ctx.OpBitcast(ctx.f32vec_id[4], integers), Fields2_10_10_10);
}

Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, IR::Inst* inst) {
    const Id fields = UnpackFields(ctx, A(ctx, inst, 0), Fields2_10_10_10, false);
    // The bitcast recovers the integers that UnpackFields returned as float bits; OpConvertUToF
    // then turns them into numbers.
    const Id values = ctx.OpConvertUToF(ctx.f32vec_id[4], ctx.OpBitcast(ctx.u32vec_id[4], fields));
    // Dividing by the largest code maps it to exactly 1.0: 1023 / 1023 and, for the last
    // component, 3 / 3.
    return ctx.OpFDiv(ctx.f32vec_id[4], values, F32x4Constant(ctx, 1023, 1023, 1023, 3));
}

// Signed normalised values clamp to -1, as the SNORM formats do: the field -512 and the 2-bit -2
// would otherwise fall below it.
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, IR::Inst* inst) {
    // The fields have to be sign-extended for OpConvertSToF to see negative numbers; the code
    // 0x201 arrives as -511.
    const Id fields = UnpackFields(ctx, A(ctx, inst, 0), Fields2_10_10_10, true);
    const Id values = ctx.OpConvertSToF(ctx.f32vec_id[4], ctx.OpBitcast(ctx.u32vec_id[4], fields));
    const Id scaled = ctx.OpFDiv(ctx.f32vec_id[4], values, F32x4Constant(ctx, 511, 511, 511, 1));
    // Two codes thus read as -1.0: 0x201 divides to it exactly, and 0x200 is raised to it. Only a
    // lower bound is needed, as 511 / 511 is already the maximum.
    return Glsl(ctx, ctx.f32vec_id[4], GLSLstd450FMax,
                {scaled, F32x4Constant(ctx, -1, -1, -1, -1)});
}

// Components 0 and 1 become 11-bit fields at bits 0 and 11, component 2 a 10-bit field at bit 22,
// together 32 bits. The encoding is done by functions inside the module, so their ids have to
// exist in ctx before this runs.
Id EmitPackUfloat10_11_11(EmitContext& ctx, IR::Inst* inst) {
    const Id value = A(ctx, inst, 0);
    const Id x = ctx.OpCompositeExtract(ctx.f32_id, value, 0u);
    const Id y = ctx.OpCompositeExtract(ctx.f32_id, value, 1u);
    const Id z = ctx.OpCompositeExtract(ctx.f32_id, value, 2u);
    const Id x11 = ctx.OpFunctionCall(ctx.u32_id, ctx.f32_to_uf11, x);
    const Id y11 = ctx.OpFunctionCall(ctx.u32_id, ctx.f32_to_uf11, y);
    const Id z10 = ctx.OpFunctionCall(ctx.u32_id, ctx.f32_to_uf10, z);
    const Id eleven = ctx.ConstU32(11);
    // The encoded x is the base word and is not masked; the two inserts replace bits 11 to 31.
    const Id xy = ctx.OpBitFieldInsert(ctx.u32_id, x11, y11, eleven, eleven);
    return ctx.OpBitFieldInsert(ctx.u32_id, xy, z10, ctx.ConstU32(22), ctx.ConstU32(10));
}

// Mirrors the pack order, with the 10-bit component on top. The extracts are unsigned because
// these small floats have no sign bit, and the result has three components.
Id EmitUnpackUfloat10_11_11(EmitContext& ctx, IR::Inst* inst) {
    const Id word = A(ctx, inst, 0);
    const Id x = ctx.OpBitFieldUExtract(ctx.u32_id, word, ctx.u32_zero, ctx.ConstU32(11));
    const Id y = ctx.OpBitFieldUExtract(ctx.u32_id, word, ctx.ConstU32(11), ctx.ConstU32(11));
    const Id z = ctx.OpBitFieldUExtract(ctx.u32_id, word, ctx.ConstU32(22), ctx.ConstU32(10));
    const Id fx = ctx.OpFunctionCall(ctx.f32_id, ctx.uf11_to_f32, x);
    const Id fy = ctx.OpFunctionCall(ctx.f32_id, ctx.uf11_to_f32, y);
    const Id fz = ctx.OpFunctionCall(ctx.f32_id, ctx.uf10_to_f32, z);
    return ctx.OpCompositeConstruct(ctx.f32vec_id[3], fx, fy, fz);
}

// The x2x2 form yields a 4-component vector through the same Construct, since OpCompositeConstruct
// also accepts vectors as parts. The count passed to Shuffle has to equal the size of the result
// type, because it fixes how many selectors are read.
#define ZQ_COMPOSITES(kind, vec)                                                                   \
    Id EmitCompositeConstruct##kind##x2(EmitContext& ctx, IR::Inst* inst) {                        \
        return Construct(ctx, inst, ctx.vec[2]);                                                   \
    }                                                                                              \
    Id EmitCompositeConstruct##kind##x3(EmitContext& ctx, IR::Inst* inst) {                        \
        return Construct(ctx, inst, ctx.vec[3]);                                                   \
    }                                                                                              \
    Id EmitCompositeConstruct##kind##x4(EmitContext& ctx, IR::Inst* inst) {                        \
        return Construct(ctx, inst, ctx.vec[4]);                                                   \
    }                                                                                              \
    Id EmitCompositeConstruct##kind##x2x2(EmitContext& ctx, IR::Inst* inst) {                      \
        return Construct(ctx, inst, ctx.vec[4]);                                                   \
    }                                                                                              \
    Id EmitCompositeShuffle##kind##x2(EmitContext& ctx, IR::Inst* inst) {                          \
        return Shuffle(ctx, inst, ctx.vec[2], 2);                                                  \
    }                                                                                              \
    Id EmitCompositeShuffle##kind##x3(EmitContext& ctx, IR::Inst* inst) {                          \
        return Shuffle(ctx, inst, ctx.vec[3], 3);                                                  \
    }                                                                                              \
    Id EmitCompositeShuffle##kind##x4(EmitContext& ctx, IR::Inst* inst) {                          \
        return Shuffle(ctx, inst, ctx.vec[4], 4);                                                  \
    }
// The IR insert passes the vector first and the new element second, while OpCompositeInsert wants
// the element first, hence arguments 1 and 0 in that order. The index has to be an immediate, as
// SPIR-V takes it as a literal. n is pasted into the name, so it must be a plain digit.
#define ZQ_EXTRACT_INSERT(kind, scalar, vec, n)                                                    \
    Id EmitCompositeExtract##kind##x##n(EmitContext& ctx, IR::Inst* inst) {                        \
        return ctx.OpCompositeExtract(ctx.scalar, A(ctx, inst, 0), inst->Arg(1).U32());            \
    }                                                                                              \
    Id EmitCompositeInsert##kind##x##n(EmitContext& ctx, IR::Inst* inst) {                         \
        return ctx.OpCompositeInsert(ctx.vec[n], A(ctx, inst, 1), A(ctx, inst, 0),                 \
                                     inst->Arg(2).U32());                                          \
    }

// Each row pairs an element type with its vector array; a kind whose scalar and vector ids
// disagree would give an invalid module.
ZQ_COMPOSITES(U32, u32vec_id)
ZQ_COMPOSITES(F32, f32vec_id)
ZQ_EXTRACT_INSERT(U32, u32_id, u32vec_id, 2)
ZQ_EXTRACT_INSERT(U32, u32_id, u32vec_id, 3)
ZQ_EXTRACT_INSERT(U32, u32_id, u32vec_id, 4)
ZQ_EXTRACT_INSERT(F32, f32_id, f32vec_id, 2)
ZQ_EXTRACT_INSERT(F32, f32_id, f32vec_id, 3)
ZQ_EXTRACT_INSERT(F32, f32_id, f32vec_id, 4)

#undef ZQ_COMPOSITES
#undef ZQ_EXTRACT_INSERT

Id EmitSelectU1(EmitContext& ctx, IR::Inst* inst) {
    // Argument 0 is the condition, 1 the value when it is true and 2 the value when it is false.
    // Both values are computed beforehand; OpSelect does not branch.
    return ctx.OpSelect(ctx.bool_id, A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2));
}

Id EmitSelectF32(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpSelect(ctx.f32_id, A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2));
}

// The select emitters differ only in the result type, which has to be the type of both values.
Id EmitSelectU64(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpSelect(ctx.u64_id, A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2));
}

} // namespace Shader::Backend::SPIRV
