/*
 * Emits the arithmetic that takes one component from its stored form to the shader's value and
 * back. Wherever both directions exist, the write undoes the read, so a change to a formula or
 * divisor on one side needs its counterpart on the other. Integer data travels as bits inside an
 * F32, hence the bit casts around the integer steps.
 */
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::IR {

using AmdGpu::NumberConversion;

F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, NumberConversion conversion) {
    switch (conversion) {
    case NumberConversion::None:
        return value;
    // The bits are an integer, not a float: raw 5 becomes 5.0.
    case NumberConversion::Uscaled:
        return ir.MakeInst<F32>(Opcode::ConvertF32U32, ir.BitCastU32F32(value));
    case NumberConversion::Sscaled:
        return ir.MakeInst<F32>(Opcode::ConvertF32S32, ir.BitCastU32F32(value));
    case NumberConversion::Ubnorm:
        // Stretches 0..1 to -1..1, so 0.25 becomes -0.5.
        return F32{ir.FPSub(ir.FPMul(value, F32{Value{2.0f}}), F32{Value{1.0f}})};
    case NumberConversion::SnormNz8:
    case NumberConversion::SnormNz16: {
        const U32 raw = ir.BitCastU32F32(value);
        // Computes (2 * raw + 1) / divisor on a signed raw value. With 8 bits, -128 gives -255 /
        // 255 = -1.0 and 127 gives 1.0; raw 0 gives 1 / 255, so no code reads as exactly zero.
        const U32 odd{ir.IAdd(ir.IMul(raw, U32{Value{2u}}), U32{Value{1u}})};
        const F32 as_float = ir.MakeInst<F32>(Opcode::ConvertF32S32, odd);
        const f32 divisor = conversion == NumberConversion::SnormNz8 ? 255.0f : 65535.0f;
        return F32{ir.FPDiv(as_float, F32{Value{divisor}})};
    }
    case NumberConversion::Unorm32: {
        const F32 as_float = ir.MakeInst<F32>(Opcode::ConvertF32U32, ir.BitCastU32F32(value));
        // Divides by 2^32: 0x80000000 reads as 0.5.
        return F32{ir.FPDiv(as_float, F32{Value{4294967296.0f}})};
    }
    case NumberConversion::Srgb:
        return SrgbToLinear(ir, value);
    }
    UNREACHABLE();
}

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, NumberConversion conversion) {
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::Uscaled:
        return ir.BitCastF32U32(U32{ir.ConvertFToU(32, value)});
    case NumberConversion::Sscaled:
        return ir.BitCastF32U32(U32{ir.ConvertFToS(32, value)});
    case NumberConversion::Ubnorm:
        // The inverse of the read, without a clamp: -0.5 becomes 0.25.
        return F32{ir.FPDiv(ir.FPAdd(value, F32{Value{1.0f}}), F32{Value{2.0f}})};
    case NumberConversion::SnormNz8:
    case NumberConversion::SnormNz16: {
        const f32 scale = conversion == NumberConversion::SnormNz8 ? 255.0f : 65535.0f;
        // Clamping first keeps the result in the signed range of the format: with scale 255, 1.0
        // gives (255 - 1) / 2 = 127 and -1.0 gives (-255 - 1) / 2 = -128.
        const F32F64 clamped = ir.FPClamp(value, F32{Value{-1.0f}}, F32{Value{1.0f}});
        const F32F64 scaled = ir.FPMul(clamped, F32{Value{scale}});
        const F32F64 halved = ir.FPDiv(ir.FPSub(scaled, F32{Value{1.0f}}), F32{Value{2.0f}});
        return ir.BitCastF32U32(U32{ir.ConvertFToS(32, halved)});
    }
    case NumberConversion::Unorm32: {
        // 1.0 must give the largest u32. The scale is 4294967295, but as an F32 it rounds to
        // 2^32, which no u32 holds: the product is kept below 2^32 (the largest F32 under it is
        // 4294967040) and a full-scale input selects 0xFFFFFFFF outright.
        const F32F64 clamped = ir.FPClamp(value, F32{Value{0.0f}}, F32{Value{1.0f}});
        const F32F64 scaled = ir.FPMul(clamped, F32{Value{4294967295.0f}});
        const F32F64 bounded = ir.FPMin(scaled, F32{Value{4294967040.0f}});
        const U32 converted{ir.ConvertFToU(32, bounded)};
        const U1 full_scale = ir.FPGreaterThanEqual(clamped, F32{Value{1.0f}});
        return ir.BitCastF32U32(U32{ir.Select(full_scale, Value{0xFFFFFFFFu}, converted)});
    }
    case NumberConversion::Srgb:
        break;
    }
    UNREACHABLE();
}

} // namespace Shader::IR
