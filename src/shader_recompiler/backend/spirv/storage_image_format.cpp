/*
 * Turns the data format and number format fields of an image descriptor into a SPIR-V image
 * format. GetFormat decodes both fields, passes the number format through EffectiveNumberFormat
 * and looks the pair up in a switch on the data format. Some cases test the converted number
 * format and others the raw one, so both values are kept. A pair that matches nothing breaks out
 * of the switch to the stop at the end, where ReportedDataFormat affects the message alone.
 */
#include "shader_recompiler/backend/spirv/storage_image_format.h"

#include "common/assert.h"
#include "shader_recompiler/number_format.h"

namespace Shader::Backend::SPIRV {

namespace {

/// The name a descriptor reports for a data format in its own component order.
AmdGpu::DataFormat ReportedDataFormat(AmdGpu::DataFormat format) {
    // The lookup has already failed with the unswapped value when this runs, so a change here
    // alters the text of the message and not which formats are accepted.
    switch (static_cast<u32>(format)) {
    case 7: // Format11_11_10
        return AmdGpu::DataFormat::Format10_11_11;
    case 8: // Format10_10_10_2
        return AmdGpu::DataFormat::Format2_10_10_10;
    case 18: // Format5_5_5_1
        return static_cast<AmdGpu::DataFormat>(17);
    default:
        return format;
    }
}

} // namespace

spv::ImageFormat GetFormat(std::span<const u32> descriptor) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    ASSERT(descriptor.size() >= 2);
    // Both fields sit in the second dword. With 0x10700000 there, bits 20-25 hold 7, which is
    // Format11_11_10, and bits 26-29 hold 4.
    const auto data_format = static_cast<DataFormat>((descriptor[1] >> 20) & 0x3F);
    const auto raw_number = static_cast<NumberFormat>((descriptor[1] >> 26) & 0xF);
    const NumberFormat number = AmdGpu::EffectiveNumberFormat(raw_number, data_format);
    switch (data_format) {
    case DataFormat::Format8:
        if (number == NumberFormat::Unorm) {
            return spv::ImageFormat::R8;
        }
        break;
    case DataFormat::Format16:
        if (number == NumberFormat::Float) {
            return spv::ImageFormat::R16f;
        }
        if (number == NumberFormat::Uint) {
            return spv::ImageFormat::R16ui;
        }
        break;
    case DataFormat::Format8_8:
        if (number == NumberFormat::Unorm) {
            return spv::ImageFormat::Rg8;
        }
        break;
    case DataFormat::Format32:
        // 32-bit Unorm and Uscaled data are read as integers: the raw format decides.
        if (raw_number == NumberFormat::Unorm || raw_number == NumberFormat::Uscaled ||
            raw_number == NumberFormat::Uint) {
            return spv::ImageFormat::R32ui;
        }
        // Sint and Float go by the converted number format, unlike the integer case above.
        if (number == NumberFormat::Sint) {
            return spv::ImageFormat::R32i;
        }
        if (number == NumberFormat::Float) {
            return spv::ImageFormat::R32f;
        }
        break;
    case DataFormat::Format16_16:
        if (number == NumberFormat::Float) {
            return spv::ImageFormat::Rg16f;
        }
        if (number == NumberFormat::Snorm) {
            return spv::ImageFormat::Rg16Snorm;
        }
        break;
    case DataFormat::Format10_11_11:
    case DataFormat::Format11_11_10:
        // The raw number decides for both component orders, so the result of EffectiveNumberFormat
        // has no effect on this case.
        if (raw_number == NumberFormat::Float) {
            return spv::ImageFormat::R11fG11fB10f;
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (number == NumberFormat::Unorm) {
            return spv::ImageFormat::Rgba8;
        }
        if (number == NumberFormat::Uint) {
            return spv::ImageFormat::Rgba8ui;
        }
        break;
    case DataFormat::Format32_32:
        if (number == NumberFormat::Float) {
            return spv::ImageFormat::Rg32f;
        }
        if (number == NumberFormat::Uint) {
            return spv::ImageFormat::Rg32ui;
        }
        break;
    case DataFormat::Format16_16_16_16:
        if (number == NumberFormat::Float) {
            return spv::ImageFormat::Rgba16f;
        }
        if (number == NumberFormat::Unorm) {
            return spv::ImageFormat::Rgba16;
        }
        break;
    case DataFormat::Format32_32_32_32:
        if (number == NumberFormat::Uint) {
            return spv::ImageFormat::Rgba32ui;
        }
        if (number == NumberFormat::Float) {
            return spv::ImageFormat::Rgba32f;
        }
        break;
    default:
        break;
    }
    // Reached from the default case and from a listed data format whose number format matched
    // nothing. The number printed is the converted one, which for Format32 and the 10/11-bit
    // formats need not be the value that was tested.
    UNREACHABLE_MSG("Unknown storage format data_format={}, num_format={}",
                    ReportedDataFormat(data_format), number);
}

} // namespace Shader::Backend::SPIRV
