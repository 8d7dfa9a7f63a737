// Image argument patching, the image step of resource patching's second walk: brings every bound
// image instruction into the shape the SPIR-V backend emits. The raw sample, which still carries
// the console's packed address registers, becomes a specific sample, gather, gradient or fetch
// with separate operands; storage reads, writes and atomics get their coordinates, mip level and
// sample index as operands, and storage images get the descriptor's component swizzle and number
// conversion in the shader (storage views cannot swizzle).
//
// Assumes the binding values of the first walk. The T# is the one ReadImageSharp gives the
// binding, so the coordinates built here match the declared image type.

#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/image_inst_info.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "shader_recompiler/number_format.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

// Image type codes as they stand in the top four bits of T# dword 3. PatchStorageArgs stops on
// anything below TYPE_1D, so the codes from 8 to 15 are the ones the patching has to tell apart.
constexpr u32 TYPE_1D = 8;
constexpr u32 TYPE_2D = 9;
constexpr u32 TYPE_3D = 10;
constexpr u32 TYPE_CUBE = 11;
constexpr u32 TYPE_1D_ARRAY = 12;
constexpr u32 TYPE_2D_ARRAY = 13;
constexpr u32 TYPE_2D_MSAA = 14;
constexpr u32 TYPE_2D_MSAA_ARRAY = 15;

/// The type the access sees: a cube is addressed as a 2D array; without the array flag the
/// array types lose their layer coordinate.
u32 EffectiveImageType(u32 type, bool is_array) {
    // Tested before the array flag, so a cube keeps its layer coordinate even when the binding is
    // not marked as an array; the face number travels in that coordinate.
    if (type == TYPE_CUBE) {
        return TYPE_2D_ARRAY;
    }
    if (!is_array) {
        switch (type) {
        case TYPE_1D_ARRAY:
            return TYPE_1D;
        case TYPE_2D_ARRAY:
            return TYPE_2D;
        case TYPE_2D_MSAA_ARRAY:
            return TYPE_2D_MSAA;
        default:
            break;
        }
    }
    return type;
}

// Dword 1 of the T# holds the data format in bits 20 to 25 and the number format directly above it
// in bits 26 to 29. The two are passed on together wherever a number conversion is chosen.
AmdGpu::DataFormat DataFormatOf(const std::array<u32, 8>& sharp) {
    return static_cast<AmdGpu::DataFormat>((sharp[1] >> 20) & 0x3F);
}

AmdGpu::NumberFormat NumberFormatOf(const std::array<u32, 8>& sharp) {
    return static_cast<AmdGpu::NumberFormat>((sharp[1] >> 26) & 0xF);
}

/// The destination selects (dword 3 bits 0-11, three bits each) remapped for the data format,
/// one per byte.
u32 RemappedSelects(const std::array<u32, 8>& sharp) {
    // Spreads the four 3-bit selects to one per byte, the layout RemapSwizzle takes. Low bits
    // 0xFAC hold selects 4, 5, 6 and 7 and become 0x07060504 before the remap.
    const u32 packed = (sharp[3] & 7) | ((sharp[3] >> 3) & 7) << 8 | ((sharp[3] >> 6) & 7) << 16 |
                       ((sharp[3] >> 9) & 7) << 24;
    return AmdGpu::RemapSwizzle(DataFormatOf(sharp), packed);
}

/// Each of the four components through the read conversion of the T#'s formats (none: as is).
Value ConvertRead(IR::IREmitter& ir, const Value& texel, const std::array<u32, 8>& sharp) {
    const AmdGpu::NumberConversion conversion =
        AmdGpu::MapNumberConversion(NumberFormatOf(sharp), DataFormatOf(sharp));
    // Returning the texel itself keeps the common case free of an extract and rebuild of four
    // components.
    if (conversion == AmdGpu::NumberConversion::None) {
        return texel;
    }
    std::array<Value, 4> components;
    for (u32 i = 0; i < 4; ++i) {
        components[i] =
            IR::ApplyReadNumberConversion(ir, IR::F32{ir.CompositeExtract(texel, i)}, conversion);
    }
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

// A single component stays a scalar, because a one-dimensional coordinate, offset or derivative is
// no vector. The span must hold at least one component.
Value MakeVector(IR::IREmitter& ir, std::span<const Value> components) {
    return components.size() == 1 ? components[0] : ir.CompositeConstruct(components);
}

/// The F32 components of ImageSampleRaw's address block, taken in order.
class AddressReader {
public:
    explicit AddressReader(const Inst& inst) : inst_{inst} {}

    // Components 0 to 11 sit in the three four-wide groups at arguments 2 to 4, and component 12
    // stands alone at argument 5. Component 6, for example, is element 2 of argument 3. Each call
    // consumes one component, so the order of calls in PatchImageSampleArgs is the decoding
    // itself: one call too many or too few shifts every later operand.
    Value Next() {
        ASSERT_MSG(next_ <= 12, "Image address block read past its 13 components");
        const u32 index = next_++;
        Value component;
        if (index == 12) {
            component = inst_.Arg(5);
        } else {
            const Value group = inst_.Arg(2 + index / 4);
            ASSERT_MSG(!group.IsImmediate(), "Image address group from an immediate");
            component = group.Inst()->Arg(index % 4);
        }
        return Value{IR::F32{component}};
    }

private:
    const Inst& inst_;
    u32 next_ = 0;
};

/// The texel offsets of one address component: 6-bit signed fields at bits 0, 8 and 16.
Value ReadOffsets(IR::IREmitter& ir, const Value& component, u32 count) {
    u32 bits = 0;
    Value source;
    if (component.IsImmediate()) {
        bits = std::bit_cast<u32>(component.F32());
    } else {
        // The packed offsets are integer bits carried in an F32 slot. Looking through the bit cast
        // gives back the integer to extract fields from; another producer stops the pass.
        const Inst& producer = *component.Inst();
        ASSERT_MSG(producer.GetOpcode() == Opcode::BitCastF32U32,
                   "Texel offsets not from a bit cast ({})", producer.GetOpcode());
        source = producer.Arg(0);
        if (source.IsImmediate()) {
            bits = source.U32();
            // An empty source sends the loop below down the constant path, so a bit cast of an
            // immediate is folded like a direct immediate.
            source = Value{};
        }
    }
    std::array<Value, 3> offsets;
    for (u32 i = 0; i < count; ++i) {
        const u32 shift = i * 8;
        if (source.IsEmpty()) {
            const u32 field = (bits >> shift) & 0x3F;
            // Shifting the field to the top of the word and back down arithmetically copies its
            // sign bit: 0x3F becomes -1, 0x20 becomes -32 and 0x1F stays 31. BitFieldSExtract does
            // the same at run time in the other branch.
            offsets[i] = Value{static_cast<u32>(static_cast<s32>(field << 26) >> 26)};
        } else {
            offsets[i] = ir.MakeInst<IR::U32>(Opcode::BitFieldSExtract, source, Value{shift},
                                              Value{6u});
        }
    }
    return MakeVector(ir, std::span<const Value>{offsets.data(), count});
}

u32 SamplerWord0(const Info& info, const SamplerResource& sampler) {
    const std::optional<std::array<u32, 4>> words = ReadSharpLocation(info, sampler.sharp);
    // A sampler whose words cannot be read counts as word 0, so it turns on neither unnormalized
    // coordinates nor degamma in PatchImageSampleArgs. The pattern's edit is still applied to that
    // 0.
    u32 word0 = words ? (*words)[0] : 0;
    switch (sampler.pattern) {
    case SharpPattern::SamplerClearClamp:
        word0 &= ~0x1FFu;
        break;
    case SharpPattern::SamplerClampLastTexel:
        word0 = (word0 & ~0x1FFu) | 0x12;
        // Replaces the low nine bits as a whole, so nothing of the descriptor's own value there
        // survives, while the bits above stay as read.
        break;
    case SharpPattern::SamplerClearAniso:
        word0 &= 0xFFF8F1FF;
        break;
    case SharpPattern::DisableAnisoLod0: {
        // Without a location the operand cannot be read: the ratio is kept.
        if (sampler.pattern_operand_location == UNFLATTENED_LOCATION) {
            break;
        }
        const std::span<const u32> flatbuf = CompileTimeFlatBuffer(info);
        const u32 location = sampler.pattern_operand_location;
        // A location past the end of the flat buffer reads as 0, which passes the test below and
        // clears the ratio. That differs from UNFLATTENED_LOCATION, which keeps it.
        const u32 operand = location < flatbuf.size() ? flatbuf[location] : 0;
        if (((operand >> 12) & 0xFF) == 0) {
            word0 &= ~0xE00u;
        }
        break;
    }
    default:
        break;
    }
    return word0;
}

void PatchImageSampleArgs(Inst& inst, const Info& info, const std::array<u32, 8>& sharp) {
    const IR::ImageInstInfo flags = inst.Flags<IR::ImageInstInfo>();
    const Value handle = inst.Arg(0);
    // The handle packs two binding indices, the image in the low 16 bits and the sampler in the
    // high 16. A handle of 0x00020005 means image 5 with sampler 2.
    const u32 binding = handle.U32();
    const ImageResource& image = info.images[binding & 0xFFFF];
    const u32 word0 = SamplerWord0(info, info.samplers[binding >> 16]);
    const bool unnormalized = flags.is_unnormalized || ((word0 >> 15) & 1) != 0;
    const u32 sharp_type = sharp[3] >> 28;
    // Both types are needed from here on: the effective one sets how many components are read,
    // while sharp_type still tells a cube from a real 2D array.
    const u32 type = EffectiveImageType(sharp_type, image.is_array != 0);
    if (type == TYPE_2D_MSAA_ARRAY) {
        UNREACHABLE_MSG("Sampling a multisampled array image");
    }
    const bool multisample = type == TYPE_2D_MSAA;

    IR::IREmitter ir{inst};
    // Operands are taken in this order: offsets, bias, depth reference, derivatives, coordinates,
    // then lod or lod clamp. A 2D depth compare with offsets and lod thus reads offsets at 0,
    // reference at 1, coordinates at 2 and 3 and lod at 4. The longest case, 3D with derivatives
    // and every optional operand, uses 1 + 1 + 1 + 6 + 3 + 1 = 13 components, exactly the block.
    AddressReader address{inst};
    Value offsets;
    if (flags.uses_offset) {
        // One offset per texel axis; a layer takes none, so arrays count like their plain type and
        // a cube, seen as a 2D array, takes two.
        const u32 count = type == TYPE_1D || type == TYPE_1D_ARRAY ? 1 : type == TYPE_3D ? 3 : 2;
        offsets = ReadOffsets(ir, address.Next(), count);
    }
    const Value bias = flags.uses_bias ? address.Next() : Value{};
    const Value dref = flags.uses_depth_compare ? address.Next() : Value{};
    Value dx;
    Value dy;
    if (flags.uses_derivatives) {
        const u32 count = type == TYPE_1D || type == TYPE_1D_ARRAY ? 1 : type == TYPE_3D ? 3 : 2;
        std::array<Value, 3> components;
        // All of dx comes before any of dy: a 2D access reads dx.x, dx.y, dy.x, dy.y. The array
        // can be reused for dy because MakeVector has already built dx from it.
        for (u32 i = 0; i < count; ++i) {
            components[i] = address.Next();
        }
        dx = MakeVector(ir, std::span<const Value>{components.data(), count});
        for (u32 i = 0; i < count; ++i) {
            components[i] = address.Next();
        }
        dy = MakeVector(ir, std::span<const Value>{components.data(), count});
    }

    Value size;
    // The size is needed only when the given coordinates are not of the kind the access wants. A
    // normalised 0.5 on a 1024 wide multisampled image must become texel 512, and an unnormalized
    // 512 on a sampled one must become 0.5. In the other two cases no query is emitted and convert
    // does not touch size.
    if (multisample != unnormalized) {
        size = ir.MakeInst(Opcode::ImageQueryDimensions, flags.Raw(), handle, Value{0u},
                           Value{false});
    }
    // Coordinate k as the access wants it: normalised for samples, texel integers for the
    // multisampled fetch.
    const auto convert = [&](const Value& coordinate, u32 k) -> Value {
        const auto extent = [&] {
            return ir.MakeInst<IR::F32>(Opcode::ConvertF32U32,
                                        IR::U32{ir.CompositeExtract(size, k)});
        };
        if (!multisample) {
            return unnormalized ? Value{ir.FPDiv(IR::F32{coordinate}, extent())} : coordinate;
        }
        const IR::F32 texel = unnormalized ? IR::F32{coordinate}
                                           : IR::F32{ir.FPMul(IR::F32{coordinate}, extent())};
        return ir.ConvertFToU(32, texel);
    };
    std::array<Value, 3> coords;
    u32 coord_count = 0;
    switch (type) {
    case TYPE_1D:
        coords[coord_count++] = convert(address.Next(), 0);
        break;
    case TYPE_3D:
        for (u32 k = 0; k < 3; ++k) {
            coords[coord_count++] = convert(address.Next(), k);
        }
        break;
    case TYPE_2D_ARRAY: {
        // The two coordinates are read in separate statements ahead of the layer, which is a slice
        // number and so does not go through convert.
        const Value s = convert(address.Next(), 0);
        const Value t = convert(address.Next(), 1);
        const Value layer = address.Next();
        // Asks the T# type, since the effective type has already turned the cube into a 2D array.
        if (sharp_type == TYPE_CUBE) {
            // The console addresses a cube face as face + 8 per cube, with coordinates in
            // [1, 2]; the host array holds six faces per cube.
            const IR::F32 one{Value{1.0f}};
            // Dividing by 8 finds the cube, and taking 2 off per cube closes the gap between 8 and
            // 6 slices. Layer 10 is face 2 of cube 1: floor(10 / 8) = 1 and 10 - 2 = 8, which is 1
            // * 6 + 2.
            const IR::F32 cube{ir.FPFloor(ir.FPDiv(IR::F32{layer}, IR::F32{Value{8.0f}}))};
            coords[coord_count++] = ir.FPSub(IR::F32{s}, one);
            coords[coord_count++] = ir.FPSub(IR::F32{t}, one);
            coords[coord_count++] = ir.FPFma(cube, IR::F32{Value{-2.0f}}, IR::F32{layer});
        } else {
            coords[coord_count++] = s;
            coords[coord_count++] = t;
            coords[coord_count++] = layer;
        }
        break;
    }
    default: // 2D, 1D array, 2D multisample
        coords[coord_count++] = convert(address.Next(), 0);
        coords[coord_count++] = convert(address.Next(), 1);
        break;
    }
    const Value coordinates = MakeVector(ir, std::span<const Value>{coords.data(), coord_count});

    Value lod;
    Value clamp;
    // Only the explicit lod and the clamp occupy an address component; a zero lod is implied by
    // the flag and reads nothing. Both would claim the same position after the coordinates, hence
    // the stop when they come together.
    if (flags.uses_lod) {
        ASSERT_MSG(!flags.uses_lod_clamp, "PatchImageSampleArgs: explicit lod with lod clamp");
        lod = address.Next();
    } else if (flags.uses_lod_zero) {
        lod = Value{0.0f};
    } else if (flags.uses_lod_clamp) {
        clamp = address.Next();
    }
    const bool explicit_lod = flags.uses_lod || flags.uses_lod_zero;

    const u32 raw = flags.Raw();
    Value result;
    // Checked ahead of the other forms, because a multisampled image is fetched by texel and not
    // filtered. The mip operand stays empty and sample 0 is read.
    if (multisample) {
        result = ir.MakeInst(Opcode::ImageRead, raw, handle, coordinates, Value{}, Value{0u});
    } else if (flags.is_gather) {
        result = flags.uses_depth_compare
                     ? ir.MakeInst(Opcode::ImageGatherDref, raw, handle, coordinates, offsets, dref)
                     : ir.MakeInst(Opcode::ImageGather, raw, handle, coordinates, offsets);
    } else if (flags.uses_derivatives) {
        result = ir.MakeInst(Opcode::ImageGradient, raw, handle, coordinates, dx, dy, offsets,
                             clamp);
    } else if (flags.uses_depth_compare) {
        result = explicit_lod ? ir.MakeInst(Opcode::ImageSampleDrefExplicitLod, raw, handle,
                                            coordinates, dref, lod, offsets)
                              : ir.MakeInst(Opcode::ImageSampleDrefImplicitLod, raw, handle,
                                            coordinates, dref, bias, offsets);
    } else {
        result = explicit_lod ? ir.MakeInst(Opcode::ImageSampleExplicitLod, raw, handle,
                                            coordinates, lod, offsets)
                              : ir.MakeInst(Opcode::ImageSampleImplicitLod, raw, handle,
                                            coordinates, bias, offsets);
    }
    result = ConvertRead(ir, result, sharp);
    const bool force_degamma = ((word0 >> 20) & 1) != 0;
    // Forced degamma is applied to the converted value, and only if the format is not already
    // sRGB, as the curve would otherwise be applied twice. The fourth component stays linear.
    if (force_degamma && AmdGpu::EffectiveNumberFormat(NumberFormatOf(sharp), DataFormatOf(sharp)) !=
                             AmdGpu::NumberFormat::Srgb) {
        std::array<Value, 4> components;
        for (u32 i = 0; i < 4; ++i) {
            const IR::F32 component{ir.CompositeExtract(result, i)};
            components[i] = i < 3 ? IR::SrgbToLinear(ir, component) : component;
        }
        result = ir.CompositeConstruct(components[0], components[1], components[2],
                                       components[3]);
    }
    inst.ReplaceUsesWithValue(result);
}

/// Storage reads, writes, atomics and the lod query: operands out of the coordinate vector.
void PatchStorageArgs(Inst& inst, const Info& info, const std::array<u32, 8>& sharp) {
    // A copy, since the multisample case below may clear uses_lod. The change reaches the
    // instruction through flags.Raw() for a read and through SetFlags for a write.
    IR::ImageInstInfo flags = inst.Flags<IR::ImageInstInfo>();
    const Opcode op = inst.GetOpcode();
    const Value handle = inst.Arg(0);
    const ImageResource& image = info.images[handle.U32() & 0xFFFF];
    const u32 sharp_type = sharp[3] >> 28;
    if (sharp_type < TYPE_1D) {
        UNREACHABLE_MSG("Unknown image type {}", sharp_type);
    }
    const u32 type = EffectiveImageType(sharp_type, image.is_array != 0);
    const Value address = inst.Arg(1);
    ASSERT_MSG(!address.IsImmediate(), "Image coordinates from an immediate");
    const Inst& producer = *address.Inst();
    // Reads the operands of the instruction that built the coordinate vector, so no extracts are
    // emitted. Whatever follows the coordinates, a mip level or a sample index, sits at
    // coord_count.
    const auto component = [&producer](u32 index) { return producer.Arg(index); };

    IR::IREmitter ir{inst};
    // Two covers 2D, 2D multisample and also 1D arrays, whose second coordinate is the layer.
    u32 coord_count = 2;
    if (type == TYPE_1D) {
        coord_count = 1;
    } else if (type == TYPE_3D || type == TYPE_2D_ARRAY || type == TYPE_2D_MSAA_ARRAY) {
        coord_count = 3;
    }
    std::array<Value, 3> coords;
    for (u32 i = 0; i < coord_count; ++i) {
        coords[i] = component(i);
    }
    const Value coordinates = MakeVector(ir, std::span<const Value>{coords.data(), coord_count});
    // Atomics and the lod query need only the trimmed coordinates; their other arguments and flags
    // stay as they are.
    if (op != Opcode::ImageRead && op != Opcode::ImageWrite) {
        inst.SetArg(1, coordinates);
        return;
    }

    const bool multisample = type == TYPE_2D_MSAA || type == TYPE_2D_MSAA_ARRAY;
    Value mip;
    Value sample;
    if (!multisample) {
        // With mip_kind 2 the mip operand stays empty even though the instruction carries a level.
        if (flags.uses_lod && image.mip_kind != 2) {
            mip = Value{IR::U32{component(coord_count)}};
        }
    } else if (type == TYPE_2D_MSAA_ARRAY) {
        // Three coordinates and the sample index already fill components 0 to 3, which leaves no
        // place for a level.
        ASSERT_MSG(!flags.uses_lod, "PatchImageArgs: mip level on a multisampled array");
        sample = component(coord_count);
    } else if (flags.uses_lod) {
        // Here the level comes before the sample: x, y, level, sample. It must be a constant 0 to
        // be dropped, and the sample index is then found at component 3 instead of 2.
        const Value level = component(coord_count);
        if (!level.IsImmediate() || level.U32() != 0) {
            UNREACHABLE_MSG(
                "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
        }
        LOG_WARNING(Render_Recompiler,
                    "Encountered a _mip instruction with MSAA image, and mipid is 0, skipping LoD");
        flags.uses_lod = 0;
        sample = component(coord_count + 1);
    } else {
        sample = component(coord_count);
    }

    const u32 selects = RemappedSelects(sharp);
    if (op == Opcode::ImageRead) {
        Value texel = ir.MakeInst(Opcode::ImageRead, flags.Raw(), handle, coordinates, mip, sample);
        // Swizzling comes before the number conversion, so the conversion works on the components
        // in the order the shader sees. An image that is not written skips this step.
        if (image.is_written != 0) {
            texel = IR::SwizzleComponents(
                ir, texel,
                {static_cast<u8>(selects), static_cast<u8>(selects >> 8),
                 static_cast<u8>(selects >> 16), static_cast<u8>(selects >> 24)});
        }
        inst.ReplaceUsesWithValue(ConvertRead(ir, texel, sharp));
        return;
    }

    // The write stores channel c from the value component whose select names c; a channel
    // that two selects name takes the first, one that none names 0.0.
    const Value value = inst.Arg(4);
    std::array<Value, 4> channels{Value{0.0f}, Value{0.0f}, Value{0.0f}, Value{0.0f}};
    std::array<bool, 4> named{};
    for (u32 i = 0; i < 4; ++i) {
        const u32 select = (selects >> (i * 8)) & 0xFF;
        // Selects 4 to 7 name channels 0 to 3, and other values store nothing. With selects 6, 5,
        // 4, 7 value component 0 goes to channel 2 and component 2 to channel 0. With 4, 4, 4, 7
        // channel 0 keeps component 0, channels 1 and 2 stay 0.0 and channel 3 gets component 3.
        if (select >= 4 && select <= 7 && !named[select - 4]) {
            named[select - 4] = true;
            channels[select - 4] = ir.CompositeExtract(value, i);
        }
    }
    const AmdGpu::NumberConversion conversion =
        AmdGpu::MapNumberConversion(NumberFormatOf(sharp), DataFormatOf(sharp));
    if (conversion != AmdGpu::NumberConversion::None) {
        // Runs over all four channels, so the 0.0 of an unnamed channel is converted too.
        for (Value& channel : channels) {
            channel = IR::ApplyWriteNumberConversion(ir, IR::F32{channel}, conversion);
        }
    }
    // A write has no result to replace, so it is changed in place, whereas a read is rebuilt as a
    // new instruction that takes over its uses.
    inst.SetFlags(flags);
    inst.SetArg(1, coordinates);
    inst.SetArg(2, mip);
    inst.SetArg(3, sample);
    inst.SetArg(4, ir.CompositeConstruct(channels[0], channels[1], channels[2], channels[3]));
}

} // namespace

void PatchImageArgs(Inst& inst, const Info& info) {
    const Opcode op = inst.GetOpcode();
    // A size query has no coordinate vector to take apart, so it leaves before the T# is read.
    if (op == Opcode::ImageQueryDimensions) {
        return;
    }
    const ImageResource& image = info.images[inst.Arg(0).U32() & 0xFFFF];
    const std::array<u32, 8> sharp = ReadImageSharp(info, image);
    (void)inst.GetParent();
    // The raw sample is the form with a packed address block and a sampler in its handle; the
    // remaining image instructions carry a plain coordinate vector at argument 1.
    if (op == Opcode::ImageSampleRaw) {
        PatchImageSampleArgs(inst, info, sharp);
    } else {
        PatchStorageArgs(inst, info, sharp);
    }
}

} // namespace Shader::Optimization
