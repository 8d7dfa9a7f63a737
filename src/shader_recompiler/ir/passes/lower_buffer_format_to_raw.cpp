// Buffer format lowering: replaces every formatted buffer load and store (LoadBufferFormatF32,
// StoreBufferFormatF32) by raw buffer accesses of the format's width, the unpacking or packing of
// its fields, the per-component number conversion and the descriptor's component selection, so
// the backend sees raw accesses only.
//
// Runs right after resource patching: the handle is a binding number whose V# dword 3 is read at
// compile time through the common descriptor reader (the thread's compiler snapshot first). A
// typed instruction's own format wins over the descriptor's. A null descriptor turns a load into
// zeros and drops a store.

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Optimization {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using IR::Opcode;
using IR::Value;

/// The layout of one formatted access after normalisation.
struct BufferFormat {
    // With 11_11_10 and 10_10_10_2 already turned into their mirrors, the load and store switches
    // need one case per mirrored pair.
    DataFormat data_format;      ///< d': 11_11_10 and 10_10_10_2 read as their mirrors
    NumberFormat number_format;  ///< n': the number format of the raw access
    // Arithmetic applied to each component after unpacking on a load and before packing on a
    // store. It stays value-initialised for an invalid format, which is never lowered that far.
    AmdGpu::NumberConversion conversion;
    std::array<u8, 4> selectors; ///< per result component: 0 zero, 1 one, 4-7 component 0-3
    // How many components memory holds, taken from the normalised format: 10_11_11 gives 3. A load
    // pads the rest with 0.0, a store writes just these.
    u32 components;
};

/// Dword 3 of the V# bound at `handle`; zero (the null descriptor) when a location is missing
/// or the type field is not a buffer's.
u32 DescriptorWord3(const Info& info, const Value& handle) {
    const BufferResource& buffer = info.buffers[handle.U32()];
    const std::optional<std::array<u32, 4>> words = ReadSharpLocation(info, buffer.sharp);
    if (!words || ((*words)[3] >> 30) != 0) {
        // A zero word has a zero data format field, so the caller ends on its null-descriptor path
        // without a separate error value.
        return 0;
    }
    return (*words)[3];
}

// Settles the format once for both directions. The descriptor is read only when the instruction
// carries no data format; otherwise the selectors keep the identity 4, 5, 6, 7 and the
// descriptor's component selection plays no part.
BufferFormat FormatOf(const Info& info, const IR::Inst& inst) {
    const IR::BufferInstInfo flags = inst.Flags<IR::BufferInstInfo>();
    u32 data_format = flags.inst_data_format;
    u32 number_format = flags.inst_number_format;
    std::array<u8, 4> selectors{4, 5, 6, 7};
    if (data_format == 0) {
        // Dword 3 holds four 3-bit selectors in bits 0-11, the number format in bits 12-14 and the
        // data format in bits 15-18. For example 0x77FAC gives selectors 4, 5, 6, 7, number format
        // 7 and data format 14.
        const u32 word3 = DescriptorWord3(info, inst.Arg(0));
        for (u32 i = 0; i < 4; ++i) {
            selectors[i] = static_cast<u8>((word3 >> (3 * i)) & 7);
        }
        number_format = (word3 >> 12) & 7;
        data_format = (word3 >> 15) & 0xF;
    }
    const auto n = static_cast<NumberFormat>(number_format);
    auto d = static_cast<DataFormat>(data_format);
    switch (d) {
    case DataFormat::Format11_11_10:
        d = DataFormat::Format10_11_11;
        selectors = {selectors[2], selectors[1], selectors[0], selectors[3]};
        break;
    case DataFormat::Format10_10_10_2:
        d = DataFormat::Format2_10_10_10;
        selectors = {selectors[3], selectors[2], selectors[1], selectors[0]};
        break;
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // One component: w selects it as well.
        for (u8& selector : selectors) {
            // The identity {4, 5, 6, 7} becomes {4, 5, 6, 4}: a load then returns the component in
            // x and w, while y and z pick the 0.0 padding.
            selector = selector == 7 ? 4 : selector;
        }
        break;
    default:
        break;
    }
    BufferFormat format{};
    format.data_format = d;
    // The raw access may need a different number format from the one named, so n itself is kept
    // unchanged: the conversion below must be chosen from the original pair, not from this result.
    format.number_format = AmdGpu::EffectiveNumberFormat(n, d);
    format.selectors = selectors;
    format.components = AmdGpu::NumComponents(d);
    if (d != DataFormat::FormatInvalid) {
        // From the formats as the descriptor names them.
        format.conversion =
            AmdGpu::MapNumberConversion(n, static_cast<DataFormat>(data_format));
    }
    return format;
}

// The 32-bit formats are moved as plain F32 values with no unpack or pack step, so a number format
// that would need scaling cannot be honoured there. Both switches assert this before the raw
// access.
bool IsRawNumberFormat(NumberFormat n) {
    return n == NumberFormat::Uint || n == NumberFormat::Sint || n == NumberFormat::Float;
}

// Works in the order memory access, unpack, number conversion, selection. Selection comes last so
// that the constant selectors 0 and 1 yield exactly 0 and 1, untouched by the conversion.
void LoadBufferFormat(IR::IREmitter& ir, IR::Inst& inst, const BufferFormat& format) {
    const Value handle = inst.Arg(0);
    const IR::U32 address{inst.Arg(1)};
    const IR::BufferInstInfo flags = inst.Flags<IR::BufferInstInfo>();
    const NumberFormat n = format.number_format;
    // Narrow loads return 8 or 16 bits, but the unpack operations take a 32-bit word, so the value
    // is widened first.
    const auto widened = [&](Opcode op) {
        return IR::U32{ir.UConvert(32, ir.MakeInst(op, flags, handle, address))};
    };
    const auto load32 = [&] { return ir.MakeInst<IR::U32>(Opcode::LoadBufferU32, flags, handle,
                                                         address); };
    Value raw;
    switch (format.data_format) {
    case DataFormat::Format8:
        raw = ir.CompositeExtract(ir.Unpack4x8(n, widened(Opcode::LoadBufferU8)), 0);
        break;
    case DataFormat::Format16:
        raw = ir.CompositeExtract(ir.Unpack2x16(n, widened(Opcode::LoadBufferU16)), 0);
        break;
    case DataFormat::Format8_8: {
        // Two bytes go through the four-byte unpack: the 16-bit load fills the low half of the
        // word, so fields 0 and 1 are the data and the other two are dropped.
        const Value unpacked = ir.Unpack4x8(n, widened(Opcode::LoadBufferU16));
        raw = ir.CompositeConstruct(ir.CompositeExtract(unpacked, 0),
                                    ir.CompositeExtract(unpacked, 1));
        break;
    }
    case DataFormat::Format16_16:
        raw = ir.Unpack2x16(n, load32());
        break;
    case DataFormat::Format10_11_11:
        raw = ir.Unpack10_11_11(n, load32());
        break;
    case DataFormat::Format2_10_10_10:
        raw = ir.Unpack2_10_10_10(n, load32());
        break;
    case DataFormat::Format8_8_8_8:
        raw = ir.Unpack4x8(n, load32());
        break;
    case DataFormat::Format16_16_16_16: {
        const Value dwords = ir.MakeInst(Opcode::LoadBufferU32x2, flags, handle, address);
        // Each dword carries two 16-bit fields: dword 0 holds components 0 and 1, dword 1 holds
        // components 2 and 3.
        const Value xy = ir.Unpack2x16(n, IR::U32{ir.CompositeExtract(dwords, 0)});
        const Value zw = ir.Unpack2x16(n, IR::U32{ir.CompositeExtract(dwords, 1)});
        raw = ir.CompositeConstruct(xy, zw);
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32:
        ASSERT(IsRawNumberFormat(n));
        raw = ir.LoadBufferF32(format.components, handle, address, flags);
        break;
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}",
                        static_cast<u32>(format.data_format));
    }
    std::array<Value, 4> components;
    for (u32 i = 0; i < 4; ++i) {
        if (i >= format.components) {
            // Padding to four lets a selector name a component the format lacks and still find a
            // value, here 0.0.
            components[i] = Value{0.0f};
            continue;
        }
        // A one-component raw value is already a scalar, so there is nothing to extract from.
        const IR::F32 component{format.components == 1 ? raw : ir.CompositeExtract(raw, i)};
        components[i] = IR::ApplyReadNumberConversion(ir, component, format.conversion);
    }
    const Value vector =
        ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
    inst.ReplaceUsesWithValue(IR::SwizzleComponents(ir, vector, format.selectors));
}

// Runs the load's steps backwards: undo the selection, convert, pack, write. The selection has to
// be undone first because conversion and packing work on components in memory order.
void StoreBufferFormat(IR::IREmitter& ir, IR::Inst& inst, const BufferFormat& format) {
    const Value handle = inst.Arg(0);
    const IR::U32 address{inst.Arg(1)};
    const IR::BufferInstInfo flags = inst.Flags<IR::BufferInstInfo>();
    const NumberFormat n = format.number_format;
    // Memory component k takes the first data component whose selector names it (else 0.0).
    std::array<u8, 4> inverse{0, 0, 0, 0};
    for (u32 k = 0; k < 4; ++k) {
        for (u32 j = 0; j < 4; ++j) {
            if (format.selectors[j] == 4 + k) {
                inverse[k] = static_cast<u8>(4 + j);
                break;
            }
        }
    }
    const Value data = IR::SwizzleComponents(ir, inst.Arg(2), inverse);
    std::array<Value, 4> parts;
    // Entries of parts past the component count stay empty, so later code must not read them; the
    // vector below is built from a span of exactly c entries for that reason.
    for (u32 i = 0; i < format.components; ++i) {
        parts[i] = IR::ApplyWriteNumberConversion(ir, IR::F32{ir.CompositeExtract(data, i)},
                                                  format.conversion);
    }
    const Value zero{0.0f};
    const u32 c = format.components;
    // A single component stays a scalar, which the Format8 and Format16 cases rely on when they
    // pad it with zeros to the width the pack operation expects.
    const Value v = c == 1 ? parts[0]
                           : ir.CompositeConstruct(std::span<const Value>{parts.data(), c});
    const auto store = [&](Opcode op, const Value& value) {
        ir.MakeInst(op, flags, handle, address, value);
    };
    switch (format.data_format) {
    case DataFormat::Format8:
        // The component lands in the lowest byte of the packed word, and narrowing to 8 bits keeps
        // only that byte, so the store does not touch the neighbouring bytes in memory.
        store(Opcode::StoreBufferU8,
              ir.UConvert(8, ir.Pack4x8(n, ir.CompositeConstruct(v, zero, zero, zero))));
        break;
    case DataFormat::Format16:
        store(Opcode::StoreBufferU16, ir.UConvert(16, ir.Pack2x16(n, ir.CompositeConstruct(v, zero))));
        break;
    case DataFormat::Format8_8:
        store(Opcode::StoreBufferU16,
              ir.UConvert(16, ir.Pack4x8(n, ir.CompositeConstruct(parts[0], parts[1], zero, zero))));
        break;
    case DataFormat::Format16_16:
        store(Opcode::StoreBufferU32, ir.Pack2x16(n, v));
        break;
    case DataFormat::Format10_11_11:
        store(Opcode::StoreBufferU32, ir.Pack10_11_11(n, v));
        break;
    case DataFormat::Format2_10_10_10:
        store(Opcode::StoreBufferU32, ir.Pack2_10_10_10(n, v));
        break;
    case DataFormat::Format8_8_8_8:
        store(Opcode::StoreBufferU32, ir.Pack4x8(n, v));
        break;
    case DataFormat::Format16_16_16_16: {
        const Value xy = ir.Pack2x16(n, ir.CompositeConstruct(parts[0], parts[1]));
        const Value zw = ir.Pack2x16(n, ir.CompositeConstruct(parts[2], parts[3]));
        store(Opcode::StoreBufferU32x2, ir.CompositeConstruct(xy, zw));
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32:
        ASSERT(IsRawNumberFormat(n));
        ir.StoreBufferF32(c, handle, address, v, flags);
        break;
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}",
                        static_cast<u32>(format.data_format));
    }
    // A store has no result to replace, so the original is removed explicitly, after its arguments
    // have been read.
    inst.Invalidate();
}

} // namespace

// Lowers one formatted load or store. Any opcode other than the load is treated as a store, so
// callers must filter first, as the pass below does.
void LowerBufferFormatInst(IR::Block& block, IR::Inst& inst, const Info& info) {
    const BufferFormat format = FormatOf(info, inst);
    // Emission starts at the instruction being replaced, so the new values are defined ahead of
    // every later use of the old result.
    IR::IREmitter ir{block, IR::InstructionList::IteratorTo(inst)};
    // Must be tested before either lowering function runs, since both end in UNREACHABLE for a
    // format they do not list. A descriptor whose data format field is zero arrives here too, not
    // just a null one.
    if (format.data_format == DataFormat::FormatInvalid) {
        LOG_WARNING(Render_Recompiler, "Skipping lowering for null buffer sharp");
        if (inst.GetOpcode() == Opcode::LoadBufferFormatF32) {
            const Value zero{0.0f};
            inst.ReplaceUsesWithValue(ir.CompositeConstruct(zero, zero, zero, zero));
        } else {
            inst.Invalidate();
        }
        return;
    }
    if (inst.GetOpcode() == Opcode::LoadBufferFormatF32) {
        LoadBufferFormat(ir, inst, format);
    } else {
        StoreBufferFormat(ir, inst, format);
    }
}

// Walks every block in place. The replacements are raw accesses and arithmetic, inserted ahead of
// the current instruction, so the loop does not lower its own output.
void LowerBufferFormatToRawPass(IR::Program& program) {
    const Info& info = *program.info;
    for (IR::Block* block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32) {
                LowerBufferFormatInst(*block, inst, info);
            }
        }
    }
}

} // namespace Shader::Optimization
