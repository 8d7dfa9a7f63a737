// Image emitters: samples, gradients, gathers, texel reads and writes, size and lod queries,
// image atomics and the cube-face index. The resource patching pass has bound every image
// instruction (argument 0 is the binding value: image index in the low 16 bits, sampler index in
// the high 16) and shaped its operands; the raw forms ImageHandle and ImageSampleRaw never reach
// here. Integer images are read and written as f32 vectors of their bits, as the IR sees them.

#include <array>

#include <spirv/unified1/spirv.hpp11>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_memory.h"
#include "shader_recompiler/ir/image_inst_info.h"

namespace Shader::Backend::SPIRV {

namespace {

/// Image operands in the order SPIR-V wants them: by mask bit, lowest first.
class ImageOperandList {
public:
    // The list does not sort, so callers must add operands in ascending bit order: Bias, Lod or
    // Grad first, then the offset, then Sample. SPIR-V matches the ids to the mask bits by that
    // order alone, so a swap would give an operand the wrong meaning.
    void Add(spv::ImageOperandsMask bit, Id operand) {
        mask_ = mask_ | bit;
        operands_[count_++] = operand;
    }
    // For Grad, where a single mask bit is followed by two ids, the x derivative and then the y
    // derivative.
    void Add(spv::ImageOperandsMask bit, Id first, Id second) {
        mask_ = mask_ | bit;
        operands_[count_++] = first;
        operands_[count_++] = second;
    }
    // An empty list gives no mask, for the instructions whose image operands are optional.
    [[nodiscard]] std::optional<spv::ImageOperandsMask> Mask() const {
        return count_ == 0 ? std::nullopt : std::optional{mask_};
    }
    /// For the explicit-lod forms, which always carry a mask.
    [[nodiscard]] spv::ImageOperandsMask RawMask() const { return mask_; }
    // The span points into this object, so the list must outlive the call that takes it.
    [[nodiscard]] std::span<const Id> Operands() const { return {operands_.data(), count_}; }

private:
    spv::ImageOperandsMask mask_ = spv::ImageOperandsMask::MaskNone;
    // The fullest list built here is a gradient with an offset, three ids. Add does not check the
    // bound, so a form with more than four ids needs a larger array.
    std::array<Id, 4> operands_{};
    std::size_t count_ = 0;
};

// Finds the declaration behind argument 0: a binding value of 0x00030002 means image 2 and sampler
// 3. The value must be an immediate, because the index is needed while emitting and not when the
// shader runs.
const ImageDefinition& ImageOf(EmitContext& ctx, IR::Inst* inst) {
    const IR::Value handle = inst->Arg(0);
    ASSERT_MSG(handle.IsImmediate(), "Image instruction without a binding value");
    const u32 index = handle.U32() & 0xFFFF;
    ASSERT_MSG(index < ctx.images.size(), "Image binding {} was not declared", index);
    return ctx.images[index];
}

/// The image to access; an image bound per mip level gives its base level's view.
Id LoadImage(EmitContext& ctx, const ImageDefinition& image) {
    if (!image.per_mip) {
        return ctx.OpLoad(image.image_type, image.id);
    }
    // The variable is an array of views here, so a pointer to element 0 has to be formed before
    // anything can be loaded.
    const Id pointer = ctx.OpAccessChain(
        ctx.TypePointer(spv::StorageClass::UniformConstant, image.image_type), image.id,
        ctx.u32_zero);
    return ctx.OpLoad(image.image_type, pointer);
}

/// The image combined with the instruction's sampler.
Id SampledImage(EmitContext& ctx, IR::Inst* inst, const ImageDefinition& image) {
    // Argument 0 is read without a check of its own; callers have already run ImageOf, which
    // asserts that it is an immediate.
    const u32 sampler_index = inst->Arg(0).U32() >> 16;
    ASSERT_MSG(sampler_index < ctx.samplers.size(), "Sampler binding {} was not declared",
               sampler_index);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[sampler_index]);
    // SPIR-V wants a sampled image used in the block that creates it, so each sampling instruction
    // builds its own and none is kept for reuse.
    return ctx.OpSampledImage(image.sampled_type, LoadImage(ctx, image), sampler);
}

/// A four-component result as the IR's f32 vector.
Id AsF32Vector(EmitContext& ctx, const ImageDefinition& image, Id value) {
    // A bitcast, not a conversion: an integer texel of 1 arrives as the float with bits
    // 0x00000001, not as 1.0. Float images pass through as they are.
    return image.is_integer ? ctx.OpBitcast(ctx.f32vec_id[4], value) : value;
}

/// Adds the texel offset: constants as ConstOffset; a run-time offset as Offset where the
/// instruction allows it, else dropped with a warning.
void AddOffset(ImageOperandList& operands, EmitContext& ctx, const IR::Value& offset,
               bool runtime_allowed) {
    if (offset.IsEmpty()) {
        return;
    }
    // A lone immediate is an offset along one axis. It is declared as i32, so the bits 0xFFFFFFFF
    // mean -1.
    if (offset.IsImmediate()) {
        operands.Add(spv::ImageOperandsMask::ConstOffset,
                     ctx.Constant(ctx.i32_id, offset.U32()));
        return;
    }
    IR::Inst* const producer = offset.Inst();
    const IR::Opcode op = producer->GetOpcode();
    // A vector counts as constant only if it is built directly from immediates. It is then rebuilt
    // as a constant composite, since ConstOffset accepts nothing but a constant id; any other
    // producer takes the run-time path below.
    if ((op == IR::Opcode::CompositeConstructU32x2 || op == IR::Opcode::CompositeConstructU32x3) &&
        producer->AreAllArgsImmediates()) {
        const u32 count = op == IR::Opcode::CompositeConstructU32x2 ? 2 : 3;
        std::array<Id, 3> components{};
        for (u32 i = 0; i < count; ++i) {
            components[i] = ctx.Constant(ctx.i32_id, producer->Arg(i).U32());
        }
        operands.Add(spv::ImageOperandsMask::ConstOffset,
                     ctx.ConstantComposite(ctx.i32vec_id[count],
                                           std::span<const Id>{components.data(), count}));
        // Only the first `count` slots were filled, and the span above covers just those.
        return;
    }
    // Without the offset the sample is still emitted, at the coordinates as given.
    if (!runtime_allowed) {
        LOG_WARNING(Render_Vulkan, "Runtime offset provided to unsupported image sample instruction");
        return;
    }
    operands.Add(spv::ImageOperandsMask::Offset, ctx.Def(offset));
}

/// A depth-compare result widened to the IR's four components.
Id WidenDref(EmitContext& ctx, const ImageDefinition& image, Id result) {
    // Sampling with a depth compare yields one scalar, which goes into the first component: a
    // result of 1.0 becomes (1, 0, 0, 0).
    const Id value = image.is_integer ? ctx.OpBitcast(ctx.f32_id, result) : result;
    return ctx.OpCompositeConstruct(ctx.f32vec_id[4], value, ctx.f32_zero, ctx.f32_zero,
                                    ctx.f32_zero);
}

// The scope of an atomic is passed as the id of a constant, not as a literal, hence the constant
// made here.
Id DeviceScopeConstant(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Device));
}

/// Pointer to the texel of an image atomic, typed as the image's element.
Id TexelPointer(EmitContext& ctx, const ImageDefinition& image, Id coords) {
    // The pointer must have the image's own element type, so it follows scalar_type, with u32 as
    // the default.
    Id pointer_type = ctx.image_u32_ptr;
    if (image.scalar_type == ctx.i32_id) {
        pointer_type = ctx.image_i32_ptr;
    } else if (image.scalar_type == ctx.f32_id) {
        pointer_type = ctx.image_f32_ptr;
    }
    // An image bound per level is an array of views; the atomic then goes to element 0, the same
    // view LoadImage picks.
    Id variable = image.id;
    if (image.per_mip) {
        variable = ctx.OpAccessChain(
            ctx.TypePointer(spv::StorageClass::UniformConstant, image.image_type), image.id,
            ctx.u32_zero);
    }
    // The last operand is the sample index, which has to be zero for an image that is not
    // multisampled.
    return ctx.OpImageTexelPointer(pointer_type, variable, coords, ctx.u32_zero);
}

/// One integer atomic on the texel; the IR's values are u32, a signed image's texels i32.
Id ImageTexelAtomic(EmitContext& ctx, const ImageDefinition& image, Id coords, Id value,
                    AtomicOp atomic) {
    ASSERT_MSG(image.scalar_type != ctx.f32_id, "Integer atomic on a float image");
    const Id pointer = TexelPointer(ctx, image, coords);
    // SPIR-V wants the operand and the result in the type behind the pointer, so a signed image
    // needs a bitcast each way. The bits do not change, and whether values compare as signed or
    // unsigned depends on the opcode (SMin or UMin), not on this type.
    const bool is_signed = image.scalar_type == ctx.i32_id;
    const Id operand = is_signed ? ctx.OpBitcast(ctx.i32_id, value) : value;
    // The zero is the memory semantics: the atomic itself orders no other memory access.
    const Id old = (ctx.*atomic)(image.scalar_type, pointer, DeviceScopeConstant(ctx),
                                 ctx.u32_zero, operand);
    return is_signed ? ctx.OpBitcast(ctx.u32_id, old) : old;
}

// Common body of the integer atomics with one operand: argument 1 holds the coordinates, argument
// 2 the value. The result is the texel's value from before the operation.
Id EmitIntegerImageAtomic(EmitContext& ctx, IR::Inst* inst, AtomicOp atomic) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    return ImageTexelAtomic(ctx, image, ctx.Def(inst->Arg(1)), ctx.Def(inst->Arg(2)), atomic);
}

/// Float min or max: native where the host has it, else on the bits (the image is declared with
/// u32 texels then), through the same selection the buffer fallback uses.
Id EmitFloatImageAtomic(EmitContext& ctx, IR::Inst* inst, AtomicOp native,
                        AtomicOp positive, AtomicOp negative) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    const Id coords = ctx.Def(inst->Arg(1));
    const Id value = ctx.Def(inst->Arg(2));
    // The native form works on f32 and so relies on the image being declared with f32 texels, for
    // which TexelPointer gives a float pointer. Declaration and this test must therefore follow
    // the same profile flag.
    if (ctx.profile.supports_image_atomic_float_min_max) {
        const Id pointer = TexelPointer(ctx, image, coords);
        return (ctx.*native)(ctx.f32_id, pointer, DeviceScopeConstant(ctx), ctx.u32_zero, value);
    }
    return FloatMinMaxOnBits(ctx, TexelPointer(ctx, image, coords), value, positive, negative);
}

} // namespace

// Arriving here means an image instruction was left unbound. The arguments are resolved and then
// emission stops, so no id is returned.
Id EmitImageHandle(EmitContext& ctx, IR::Inst* inst) {
    for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
        ctx.Def(inst->Arg(i));
    }
    UNREACHABLE_MSG("Unreachable instruction");
}

Id EmitImageSampleRaw(EmitContext& ctx, IR::Inst* inst) {
    // Starts at 1: argument 0, the handle, is not resolved.
    for (std::size_t i = 1; i < 5; ++i) {
        ctx.Def(inst->Arg(i));
    }
    UNREACHABLE_MSG("Unreachable instruction");
}

// Arguments are the coordinates (1), the bias (2) and the offset (3); the last two may be empty.
// Bias is added ahead of the offset to keep the mask order.
Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    ImageOperandList operands;
    if (!inst->Arg(2).IsEmpty()) {
        operands.Add(spv::ImageOperandsMask::Bias, ctx.Def(inst->Arg(2)));
    }
    // Run-time offsets are refused in all the sampling forms; only the gathers accept them.
    AddOffset(operands, ctx, inst->Arg(3), false);
    const Id result = ctx.OpImageSampleImplicitLod(image.vector_type, SampledImage(ctx, inst, image),
                                                   ctx.Def(inst->Arg(1)), operands.Mask(),
                                                   operands.Operands());
    return AsF32Vector(ctx, image, result);
}

Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    ImageOperandList operands;
    // Lod is always present here, which is why the raw mask can be passed. A missing level becomes
    // 0.0, the base level.
    operands.Add(spv::ImageOperandsMask::Lod,
                 inst->Arg(2).IsEmpty() ? ctx.f32_zero : ctx.Def(inst->Arg(2)));
    AddOffset(operands, ctx, inst->Arg(3), false);
    const Id result = ctx.OpImageSampleExplicitLod(image.vector_type, SampledImage(ctx, inst, image),
                                                   ctx.Def(inst->Arg(1)), operands.RawMask(),
                                                   operands.Operands());
    return AsF32Vector(ctx, image, result);
}

// The reference value takes argument 2, so bias and offset sit one place later than in the form
// without a compare. The instruction returns a single value, hence scalar_type and the widening at
// the end.
Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    ImageOperandList operands;
    if (!inst->Arg(3).IsEmpty()) {
        operands.Add(spv::ImageOperandsMask::Bias, ctx.Def(inst->Arg(3)));
    }
    AddOffset(operands, ctx, inst->Arg(4), false);
    const Id result = ctx.OpImageSampleDrefImplicitLod(
        image.scalar_type, SampledImage(ctx, inst, image), ctx.Def(inst->Arg(1)),
        ctx.Def(inst->Arg(2)), operands.Mask(), operands.Operands());
    return WidenDref(ctx, image, result);
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    ImageOperandList operands;
    // The same default as in the plain explicit form: no level given means level 0.0, so the mask
    // is never empty.
    operands.Add(spv::ImageOperandsMask::Lod,
                 inst->Arg(3).IsEmpty() ? ctx.f32_zero : ctx.Def(inst->Arg(3)));
    AddOffset(operands, ctx, inst->Arg(4), false);
    const Id result = ctx.OpImageSampleDrefExplicitLod(
        image.scalar_type, SampledImage(ctx, inst, image), ctx.Def(inst->Arg(1)),
        ctx.Def(inst->Arg(2)), operands.RawMask(), operands.Operands());
    return WidenDref(ctx, image, result);
}

// SPIR-V has no separate gradient instruction: the derivatives are the Grad operand of the
// explicit-lod sample. Both are required, as the single Grad bit stands for two ids.
Id EmitImageGradient(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    ImageOperandList operands;
    const IR::Value dx = inst->Arg(2);
    const IR::Value dy = inst->Arg(3);
    ASSERT_MSG(!dx.IsEmpty() && !dy.IsEmpty(), "ImageGradient without both derivatives");
    operands.Add(spv::ImageOperandsMask::Grad, ctx.Def(dx), ctx.Def(dy));
    AddOffset(operands, ctx, inst->Arg(4), false);
    // The lod clamp (argument 5) is not passed.
    const Id result = ctx.OpImageSampleExplicitLod(image.vector_type, SampledImage(ctx, inst, image),
                                                   ctx.Def(inst->Arg(1)), operands.RawMask(),
                                                   operands.Operands());
    return AsF32Vector(ctx, image, result);
}

Id EmitImageGather(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    ImageOperandList operands;
    AddOffset(operands, ctx, inst->Arg(2), true);
    // The component comes from the instruction's flags and not from an argument. A gather returns
    // that one component from four texels, so 1 gives the second component of each.
    const u32 component = inst->Flags<IR::ImageInstInfo>().gather_component;
    const Id result = ctx.OpImageGather(image.vector_type, SampledImage(ctx, inst, image),
                                        ctx.Def(inst->Arg(1)), ctx.ConstU32(component),
                                        operands.Mask(), operands.Operands());
    return AsF32Vector(ctx, image, result);
}

Id EmitImageGatherDref(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    ImageOperandList operands;
    AddOffset(operands, ctx, inst->Arg(2), true);
    // The reference value is argument 3 here, behind the offset, unlike in the sampling forms. The
    // result is already a vector, one compare for each of the four texels, so it needs no
    // WidenDref.
    const Id result = ctx.OpImageDrefGather(image.vector_type, SampledImage(ctx, inst, image),
                                            ctx.Def(inst->Arg(1)), ctx.Def(inst->Arg(3)),
                                            operands.Mask(), operands.Operands());
    return AsF32Vector(ctx, image, result);
}

Id EmitImageQueryLod(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    // The first component answers which level would be accessed, the second the computed level of
    // detail relative to the base level.
    const Id lod = ctx.OpImageQueryLod(ctx.f32vec_id[2], SampledImage(ctx, inst, image),
                                       ctx.Def(inst->Arg(1)));
    // The IR's result has four components; the query answers two.
    return ctx.OpCompositeConstruct(ctx.f32vec_id[4], ctx.OpCompositeExtract(ctx.f32_id, lod, 0),
                                    ctx.OpCompositeExtract(ctx.f32_id, lod, 1), ctx.f32_zero,
                                    ctx.f32_zero);
}

// Returns four u32: up to three sizes, then the level count, with zeros for sizes the view type
// lacks. A two-size view of 256 by 128 with 5 levels gives (256, 128, 0, 5).
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    const Id handle = LoadImage(ctx, image);
    const IR::Value has_mips = inst->Arg(2);
    const bool multisample = image.view_type == 14;
    // The count stays zero unless argument 2 is an immediate true; a value known only at run time
    // also leaves it zero.
    Id levels = ctx.u32_zero;
    if (has_mips.IsImmediate() && has_mips.U1()) {
        // SPIR-V asks only sampled, single-sampled images for their levels. A multisampled
        // image has one level; a storage view shows one level, or the views bound per level.
        if (multisample) {
            levels = ctx.u32_one;
        } else if (image.is_storage) {
            levels = ctx.ConstU32(image.mip_views);
        } else {
            levels = ctx.OpImageQueryLevels(ctx.u32_id, handle);
        }
    }
    // SPIR-V allows a size query at a chosen level only on sampled, single-sampled images. Storage
    // and multisampled images use the form without a level, and argument 1 is not resolved for
    // them.
    const auto query = [&](Id type) {
        if (image.is_storage || multisample) {
            return ctx.OpImageQuerySize(type, handle);
        }
        return ctx.OpImageQuerySizeLod(type, handle, ctx.Def(inst->Arg(1)));
    };
    const Id zero = ctx.u32_zero;
    // The view type decides how many sizes the query returns, and the queried type must have
    // exactly that many components: one for 8, two for 9, 12 and 14, three for 10 and 13. Any
    // other value stops emission.
    switch (image.view_type) {
    case 8:
        return ctx.OpCompositeConstruct(ctx.u32vec_id[4], query(ctx.u32_id), zero, zero, levels);
    case 9:
    case 12:
    case 14: {
        const Id size = query(ctx.u32vec_id[2]);
        return ctx.OpCompositeConstruct(ctx.u32vec_id[4], ctx.OpCompositeExtract(ctx.u32_id, size, 0),
                                        ctx.OpCompositeExtract(ctx.u32_id, size, 1), zero, levels);
    }
    case 10:
    case 13: {
        const Id size = query(ctx.u32vec_id[3]);
        return ctx.OpCompositeConstruct(ctx.u32vec_id[4], ctx.OpCompositeExtract(ctx.u32_id, size, 0),
                                        ctx.OpCompositeExtract(ctx.u32_id, size, 1),
                                        ctx.OpCompositeExtract(ctx.u32_id, size, 2), levels);
    }
    default:
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
}

// Takes one of three routes: storage images use OpImageRead, multisampled and other sampled images
// OpImageFetch. They differ in which operands they accept, so level and sample are handled
// separately in each.
Id EmitImageRead(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    const Id coords = ctx.Def(inst->Arg(1));
    const IR::Value lod = inst->Arg(2);
    const IR::Value sample = inst->Arg(3);
    const Id handle = LoadImage(ctx, image);
    ImageOperandList operands;
    Id result;
    if (image.is_storage) {
        if (!lod.IsEmpty()) {
            // Reads have no counterpart to the view-per-level fallback of EmitImageWrite: without
            // host support a level stops emission.
            if (!ctx.profile.supports_image_load_store_lod) {
                UNREACHABLE_MSG("Unsupported ImageRead with Lod");
            }
            operands.Add(spv::ImageOperandsMask::Lod, ctx.Def(lod));
        }
        if (image.view_type == 14) {
            // A multisampled storage image is read one sample at a time.
            operands.Add(spv::ImageOperandsMask::Sample,
                         sample.IsEmpty() ? ctx.u32_zero : ctx.Def(sample));
        }
        result = ctx.OpImageRead(image.vector_type, handle, coords, operands.Mask(),
                                 operands.Operands());
    } else if (image.view_type == 14) {
        if (!sample.IsEmpty()) {
            // Sample indices wrap at the image's sample count.
            const Id count = ctx.OpImageQuerySamples(ctx.u32_id, handle);
            // On an image with 4 samples, index 5 reads sample 1. The level is not passed on this
            // route, as SPIR-V allows Lod only on images that are not multisampled.
            operands.Add(spv::ImageOperandsMask::Sample,
                         ctx.OpUMod(ctx.u32_id, ctx.Def(sample), count));
        }
        result = ctx.OpImageFetch(image.vector_type, handle, coords, operands.Mask(),
                                  operands.Operands());
    } else {
        // The level is optional for a fetch; when it is empty no Lod operand is written.
        if (!lod.IsEmpty()) {
            operands.Add(spv::ImageOperandsMask::Lod, ctx.Def(lod));
        }
        if (!sample.IsEmpty()) {
            // SPIR-V allows Sample only on multisampled images: the operand is dropped.
            LOG_ERROR(Render_Recompiler, "image is not MS but ms operand is provided");
            ctx.Def(sample);
        }
        result = ctx.OpImageFetch(image.vector_type, handle, coords, operands.Mask(),
                                  operands.Operands());
    }
    return AsF32Vector(ctx, image, result);
}

// Writes the texel in argument 4 at the coordinates in argument 1. The handle comes from one of
// two places: the view of the requested level when the host cannot take a Lod operand, else the
// image itself, with Lod added if a level was given.
Id EmitImageWrite(EmitContext& ctx, IR::Inst* inst) {
    const ImageDefinition& image = ImageOf(ctx, inst);
    const Id coords = ctx.Def(inst->Arg(1));
    const IR::Value lod = inst->Arg(2);
    const IR::Value sample = inst->Arg(3);
    ImageOperandList operands;
    Id handle;
    if (!lod.IsEmpty() && !ctx.profile.supports_image_load_store_lod) {
        // The host cannot address a level: the image is bound as one view per level.
        LOG_WARNING(Render, "Fallback for ImageWrite with LOD");
        // Without one view per level the variable is no array, and the access chain below would
        // have nothing to index.
        ASSERT(image.per_mip);
        // The level indexes the array of views at run time.
        ctx.AddCapability(spv::Capability::StorageImageArrayDynamicIndexing);
        // The level picks the element, so level 2 loads the third view. No Lod operand is added,
        // because the view already fixes the level.
        const Id pointer = ctx.OpAccessChain(
            ctx.TypePointer(spv::StorageClass::UniformConstant, image.image_type), image.id,
            ctx.Def(lod));
        handle = ctx.OpLoad(image.image_type, pointer);
    } else {
        if (!lod.IsEmpty()) {
            operands.Add(spv::ImageOperandsMask::Lod, ctx.Def(lod));
        }
        handle = LoadImage(ctx, image);
    }
    // SPIR-V has the Sample operand on multisampled images only, and requires it there.
    if (image.view_type == 14) {
        // Comes after any Lod, which keeps the operands in mask order. An empty sample argument
        // means sample 0.
        operands.Add(spv::ImageOperandsMask::Sample,
                     sample.IsEmpty() ? ctx.u32_zero : ctx.Def(sample));
    } else if (!sample.IsEmpty()) {
        ctx.Def(sample);
    }
    Id texel = ctx.Def(inst->Arg(4));
    if (image.is_integer) {
        // The reverse of AsF32Vector: the IR holds the texel as f32 bits, and the write needs the
        // image's own integer vector type.
        texel = ctx.OpBitcast(image.vector_type, texel);
    }
    ctx.OpImageWrite(handle, coords, texel, operands.Mask(), operands.Operands());
    // A write produces no value, so the id returned is empty.
    return Id{};
}

// `op` is turned into a pointer to a Spirv::Module member, so it must name an instruction with the
// signature AtomicOp describes.
#define ZQ_IMAGE_ATOMIC(name, op)                                                                  \
    Id EmitImageAtomic##name(EmitContext& ctx, IR::Inst* inst) {                                   \
        return EmitIntegerImageAtomic(ctx, inst, &Spirv::Module::op);                              \
    }
ZQ_IMAGE_ATOMIC(IAdd32, OpAtomicIAdd)
ZQ_IMAGE_ATOMIC(SMin32, OpAtomicSMin)
ZQ_IMAGE_ATOMIC(UMin32, OpAtomicUMin)
ZQ_IMAGE_ATOMIC(SMax32, OpAtomicSMax)
ZQ_IMAGE_ATOMIC(UMax32, OpAtomicUMax)
ZQ_IMAGE_ATOMIC(And32, OpAtomicAnd)
ZQ_IMAGE_ATOMIC(Or32, OpAtomicOr)
ZQ_IMAGE_ATOMIC(Xor32, OpAtomicXor)
ZQ_IMAGE_ATOMIC(Exchange32, OpAtomicExchange)
#undef ZQ_IMAGE_ATOMIC

Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst* inst) {
    // Kept apart from the macro's atomics because it has a comparator and a second semantics
    // operand, which AtomicOp has no place for.
    const ImageDefinition& image = ImageOf(ctx, inst);
    ASSERT_MSG(image.scalar_type != ctx.f32_id, "Integer atomic on a float image");
    const Id pointer = TexelPointer(ctx, image, ctx.Def(inst->Arg(1)));
    const bool is_signed = image.scalar_type == ctx.i32_id;
    Id value = ctx.Def(inst->Arg(2));
    Id comparator = ctx.Def(inst->Arg(3));
    // Both values need the bitcast on a signed image; equality is tested on bits, so the outcome
    // is the same as for u32.
    if (is_signed) {
        value = ctx.OpBitcast(ctx.i32_id, value);
        comparator = ctx.OpBitcast(ctx.i32_id, comparator);
    }
    // The two zeros are the semantics for a match and for a mismatch, and the new value precedes
    // the comparator. With comparator 7 and value 9, a texel of 7 becomes 9 and 7 is returned; a
    // texel of 8 stays and 8 is returned.
    const Id old =
        ctx.OpAtomicCompareExchange(image.scalar_type, pointer, DeviceScopeConstant(ctx),
                                    ctx.u32_zero, ctx.u32_zero, value, comparator);
    return is_signed ? ctx.OpBitcast(ctx.u32_id, old) : old;
}

Id EmitImageAtomicFMin32(EmitContext& ctx, IR::Inst* inst) {
    // On raw bits a signed minimum orders floats correctly unless both are negative, where a
    // larger pattern means a lower number. The unsigned maximum covers that case: of -1.0
    // (0xBF800000) and -2.0 (0xC0000000) it picks -2.0.
    return EmitFloatImageAtomic(ctx, inst, &Spirv::Module::OpAtomicFMinEXT,
                                &Spirv::Module::OpAtomicSMin, &Spirv::Module::OpAtomicUMax);
}

Id EmitImageAtomicFMax32(EmitContext& ctx, IR::Inst* inst) {
    // The mirror image of the minimum: for two negative floats the smaller pattern is the larger
    // number, so the unsigned minimum of -1.0 and -2.0 picks -1.0.
    return EmitFloatImageAtomic(ctx, inst, &Spirv::Module::OpAtomicFMaxEXT,
                                &Spirv::Module::OpAtomicSMax, &Spirv::Module::OpAtomicUMin);
}

// No SPIR-V is produced for this operation: coordinates and value are resolved, then emission
// stops.
Id EmitImageAtomicInc32(EmitContext& ctx, IR::Inst* inst) {
    ctx.Def(inst->Arg(1));
    ctx.Def(inst->Arg(2));
    UNREACHABLE_MSG("SPIR-V Instruction");
}

// Ends the same way as EmitImageAtomicInc32, so neither may reach the backend in a shader that is
// meant to compile.
Id EmitImageAtomicDec32(EmitContext& ctx, IR::Inst* inst) {
    ctx.Def(inst->Arg(1));
    ctx.Def(inst->Arg(2));
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst* inst) {
    // The face index comes from an extended instruction set with no substitute sequence here, so a
    // host lacking it stops emission.
    if (!ctx.profile.supports_amd_gcn_shader) {
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    constexpr u32 CUBE_FACE_INDEX_AMD = 1;
    // The result is a float, not an integer, computed from the direction vector in argument 0.
    return ctx.OpExtInst(ctx.f32_id, ctx.GetExtInstImport("SPV_AMD_gcn_shader"),
                         CUBE_FACE_INDEX_AMD, ctx.Def(inst->Arg(0)));
}

} // namespace Shader::Backend::SPIRV
