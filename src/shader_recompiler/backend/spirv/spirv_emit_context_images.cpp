// The emit context's image and sampler tables: one image variable per image binding, typed from
// the T# the binding sees (ReadImageSharp, the same reading the binding code uses, so the view
// bound always matches the type declared), and one sampler variable per sampler binding.

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/backend/spirv/storage_image_format.h"
#include "shader_recompiler/number_format.h"

namespace Shader::Backend::SPIRV {

namespace {

/// The view type of a T# type: a cube is viewed as a 2D array; without the array flag the array
/// types are viewed as their single-layer forms.
u32 ViewTypeOf(u32 type, bool is_array) {
    if (type == 11) {
        return 13;
    }
    if (!is_array) {
        switch (type) {
        case 12:
            return 8;
        case 13:
            return 9;
        case 15:
            return 14;
        default:
            break;
        }
    }
    return type;
}

struct ImageShape {
    spv::Dim dim;
    bool arrayed;
    bool ms;
};

ImageShape ShapeOf(u32 view_type) {
    switch (view_type) {
    case 8:
        return {spv::Dim::Dim1D, false, false};
    case 12:
        return {spv::Dim::Dim1D, true, false};
    case 9:
        return {spv::Dim::Dim2D, false, false};
    case 13:
        return {spv::Dim::Dim2D, true, false};
    case 14:
        return {spv::Dim::Dim2D, false, true};
    case 10:
        return {spv::Dim::Dim3D, false, false};
    default:
        UNREACHABLE_MSG("Invalid texture type {}", AmdGpu::ImageTypeName(view_type));
    }
}

} // namespace

void EmitContext::DefineImagesAndSamplers() {
    bool any_atomic = false;
    for (u32 index = 0; index < info.images.size(); ++index) {
        const ImageResource& resource = info.images[index];
        const std::array<u32, 8> sharp = ReadImageSharp(info, resource);
        const auto data_format = static_cast<AmdGpu::DataFormat>((sharp[1] >> 20) & 0x3F);
        const auto number_format = static_cast<AmdGpu::NumberFormat>((sharp[1] >> 26) & 0xF);
        const AmdGpu::NumberFormat effective =
            AmdGpu::EffectiveNumberFormat(number_format, data_format);
        const bool atomic = resource.is_atomic != 0;
        // Float min and max without native float atomics work on the texel bits, which SPIR-V
        // allows only on an integer image: such an image is declared (and bound) as 32-bit
        // unsigned texels.
        const bool bits_only =
            IsImageDeclaredAsTexelBits(resource, sharp, profile.supports_image_atomic_float_min_max);

        ImageDefinition& image = images.emplace_back();
        if (effective == AmdGpu::NumberFormat::Uint || bits_only) {
            image.scalar_type = u32_id;
            image.vector_type = u32vec_id[4];
        } else if (effective == AmdGpu::NumberFormat::Sint) {
            image.scalar_type = i32_id;
            image.vector_type = i32vec_id[4];
        } else {
            image.scalar_type = f32_id;
            image.vector_type = f32vec_id[4];
        }
        image.is_integer = image.scalar_type != f32_id;
        image.is_storage = resource.is_written != 0;
        image.view_type = ViewTypeOf(sharp[3] >> 28, resource.is_array != 0);
        const ImageShape shape = ShapeOf(image.view_type);
        spv::ImageFormat format = spv::ImageFormat::Unknown;
        if (atomic) {
            format = bits_only ? spv::ImageFormat::R32ui : GetFormat(sharp);
            any_atomic = true;
        }
        if (image.is_storage && shape.ms) {
            AddCapability(spv::Capability::StorageImageMultisample);
        }
        image.image_type = TypeImage(image.scalar_type, shape.dim, 0, shape.arrayed, shape.ms,
                                     image.is_storage ? 2 : 1, format);
        image.per_mip = resource.IsBoundPerMipLevel();
        image.mip_views = image.per_mip ? MipViewCount(sharp) : 1;
        const Id variable_type =
            image.per_mip ? TypeArray(image.image_type, ConstU32(image.mip_views))
                          : image.image_type;
        image.id = AddGlobalVariable(TypePointer(spv::StorageClass::UniformConstant, variable_type),
                                     spv::StorageClass::UniformConstant);
        Decorate(image.id, spv::Decoration::Binding, binding.descriptor_binding);
        Decorate(image.id, spv::Decoration::DescriptorSet, 0u);
        binding.descriptor_binding += image.mip_views;
        Name(image.id, fmt::format("{}_img{}", stage, index));
        image.sampled_type =
            image.is_storage ? image.scalar_type : TypeSampledImage(image.image_type);
        interfaces.push_back(image.id);
    }
    if (any_atomic) {
        image_u32_ptr = TypePointer(spv::StorageClass::Image, u32_id);
        image_i32_ptr = TypePointer(spv::StorageClass::Image, i32_id);
        image_f32_ptr = TypePointer(spv::StorageClass::Image, f32_id);
    }

    if (info.samplers.empty()) {
        return;
    }
    sampler_type = TypeSampler();
    sampler_ptr = TypePointer(spv::StorageClass::UniformConstant, sampler_type);
    for (u32 index = 0; index < info.samplers.size(); ++index) {
        const Id variable = AddGlobalVariable(sampler_ptr, spv::StorageClass::UniformConstant);
        Decorate(variable, spv::Decoration::Binding, binding.descriptor_binding++);
        Decorate(variable, spv::Decoration::DescriptorSet, 0u);
        Name(variable, fmt::format("{}_samp{}", stage, index));
        samplers.push_back(variable);
        interfaces.push_back(variable);
    }
}

} // namespace Shader::Backend::SPIRV
