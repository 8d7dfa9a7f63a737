#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {
namespace {

// Required-feature sets of the surface-format table.
constexpr u64 SetA = 0x18000C0C3; // sampled, storage, vertex buffer, colour attachment, transfer
                                  // source and destination, storage read/write without format
constexpr u64 SetB = 0xC041;      // sampled, vertex buffer, transfer source and destination
constexpr u64 SetC = 0xC081;      // sampled, colour attachment, transfer source and destination
constexpr u64 SetD = 0xC001;      // sampled, transfer source and destination
constexpr u64 SetE = 0x18000C083; // sampled, storage, colour attachment, transfer source and
                                  // destination, storage read/write without format

constexpr u64 DepthStencilAttachment = VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT;

constexpr std::array<SurfaceFormatInfo, 80> SurfaceFormatTable{{
    // FormatInvalid
    {0, 0, VK_FORMAT_UNDEFINED, SetA},
    {0, 1, VK_FORMAT_UNDEFINED, SetA},
    {0, 2, VK_FORMAT_UNDEFINED, SetB},
    {0, 3, VK_FORMAT_UNDEFINED, SetB},
    {0, 4, VK_FORMAT_UNDEFINED, SetA},
    {0, 5, VK_FORMAT_UNDEFINED, SetA},
    {0, 6, VK_FORMAT_UNDEFINED, SetB},
    {0, 7, VK_FORMAT_UNDEFINED, SetA},
    {0, 9, VK_FORMAT_UNDEFINED, SetC},
    {0, 10, VK_FORMAT_UNDEFINED, SetD},
    {0, 11, VK_FORMAT_UNDEFINED, SetD},
    {0, 12, VK_FORMAT_UNDEFINED, SetD},
    {0, 13, VK_FORMAT_UNDEFINED, SetD},
    // Format8
    {1, 0, VK_FORMAT_R8_UNORM, SetA},
    {1, 1, VK_FORMAT_R8_SNORM, SetA},
    {1, 4, VK_FORMAT_R8_UINT, SetA},
    {1, 5, VK_FORMAT_R8_SINT, SetA},
    {1, 9, VK_FORMAT_R8_SRGB, SetC},
    // Format16
    {2, 0, VK_FORMAT_R16_UNORM, SetA},
    {2, 1, VK_FORMAT_R16_SNORM, SetA},
    {2, 4, VK_FORMAT_R16_UINT, SetA},
    {2, 5, VK_FORMAT_R16_SINT, SetA},
    {2, 7, VK_FORMAT_R16_SFLOAT, SetA},
    // Format8_8
    {3, 0, VK_FORMAT_R8G8_UNORM, SetA},
    {3, 1, VK_FORMAT_R8G8_SNORM, SetA},
    {3, 4, VK_FORMAT_R8G8_UINT, SetA},
    {3, 5, VK_FORMAT_R8G8_SINT, SetA},
    {3, 9, VK_FORMAT_R8G8_SRGB, SetC},
    // Format32
    {4, 4, VK_FORMAT_R32_UINT, SetA},
    {4, 5, VK_FORMAT_R32_SINT, SetA},
    {4, 7, VK_FORMAT_R32_SFLOAT, SetA},
    // Format16_16
    {5, 0, VK_FORMAT_R16G16_UNORM, SetA},
    {5, 1, VK_FORMAT_R16G16_SNORM, SetA},
    {5, 4, VK_FORMAT_R16G16_UINT, SetA},
    {5, 5, VK_FORMAT_R16G16_SINT, SetA},
    {5, 7, VK_FORMAT_R16G16_SFLOAT, SetA},
    // Format10_11_11
    {6, 7, VK_FORMAT_B10G11R11_UFLOAT_PACK32, SetA},
    // Format2_10_10_10
    {9, 0, VK_FORMAT_A2B10G10R10_UNORM_PACK32, SetA},
    {9, 1, VK_FORMAT_A2B10G10R10_SNORM_PACK32, SetA},
    {9, 4, VK_FORMAT_A2B10G10R10_UINT_PACK32, SetA},
    {9, 5, VK_FORMAT_A2B10G10R10_SINT_PACK32, SetA},
    // Format8_8_8_8
    {10, 0, VK_FORMAT_R8G8B8A8_UNORM, SetA},
    {10, 1, VK_FORMAT_R8G8B8A8_SNORM, SetA},
    {10, 4, VK_FORMAT_R8G8B8A8_UINT, SetA},
    {10, 5, VK_FORMAT_R8G8B8A8_SINT, SetA},
    {10, 9, VK_FORMAT_R8G8B8A8_SRGB, SetC},
    // Format32_32
    {11, 4, VK_FORMAT_R32G32_UINT, SetA},
    {11, 5, VK_FORMAT_R32G32_SINT, SetA},
    {11, 7, VK_FORMAT_R32G32_SFLOAT, SetA},
    // Format16_16_16_16
    {12, 0, VK_FORMAT_R16G16B16A16_UNORM, SetA},
    {12, 1, VK_FORMAT_R16G16B16A16_SNORM, SetA},
    {12, 4, VK_FORMAT_R16G16B16A16_UINT, SetA},
    {12, 5, VK_FORMAT_R16G16B16A16_SINT, SetA},
    {12, 6, VK_FORMAT_R16G16B16A16_SNORM, SetB},
    {12, 7, VK_FORMAT_R16G16B16A16_SFLOAT, SetA},
    // Format32_32_32
    {13, 4, VK_FORMAT_R32G32B32_UINT, SetB},
    {13, 5, VK_FORMAT_R32G32B32_SINT, SetB},
    {13, 7, VK_FORMAT_R32G32B32_SFLOAT, SetB},
    // Format32_32_32_32
    {14, 4, VK_FORMAT_R32G32B32A32_UINT, SetA},
    {14, 5, VK_FORMAT_R32G32B32A32_SINT, SetA},
    {14, 7, VK_FORMAT_R32G32B32A32_SFLOAT, SetA},
    // Format5_6_5, Format1_5_5_5, Format5_5_5_1, Format4_4_4_4
    {16, 0, VK_FORMAT_R5G6B5_UNORM_PACK16, SetE},
    {17, 0, VK_FORMAT_A1R5G5B5_UNORM_PACK16, SetE},
    {18, 0, VK_FORMAT_R5G5B5A1_UNORM_PACK16, SetE},
    {19, 0, VK_FORMAT_B4G4R4A4_UNORM_PACK16, SetE},
    // Format5_9_9_9
    {34, 7, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, SetD},
    // FormatBc1 to FormatBc7
    {35, 0, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, SetD},
    {35, 9, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, SetD},
    {36, 0, VK_FORMAT_BC2_UNORM_BLOCK, SetD},
    {36, 9, VK_FORMAT_BC2_SRGB_BLOCK, SetD},
    {37, 0, VK_FORMAT_BC3_UNORM_BLOCK, SetD},
    {37, 9, VK_FORMAT_BC3_SRGB_BLOCK, SetD},
    {38, 0, VK_FORMAT_BC4_UNORM_BLOCK, SetD},
    {38, 1, VK_FORMAT_BC4_SNORM_BLOCK, SetD},
    {39, 0, VK_FORMAT_BC5_UNORM_BLOCK, SetD},
    {39, 1, VK_FORMAT_BC5_SNORM_BLOCK, SetD},
    {40, 0, VK_FORMAT_BC6H_UFLOAT_BLOCK, SetD},
    {40, 1, VK_FORMAT_BC6H_SFLOAT_BLOCK, SetD},
    {41, 0, VK_FORMAT_BC7_UNORM_BLOCK, SetD},
    {41, 9, VK_FORMAT_BC7_SRGB_BLOCK, SetD},
}};

constexpr std::array<DepthFormatInfo, 6> DepthFormatTable{{
    {0, 0, VK_FORMAT_UNDEFINED, DepthStencilAttachment},
    {0, 1, VK_FORMAT_D32_SFLOAT_S8_UINT, DepthStencilAttachment},
    {1, 0, VK_FORMAT_D16_UNORM, DepthStencilAttachment},
    {1, 1, VK_FORMAT_D16_UNORM_S8_UINT, DepthStencilAttachment},
    {3, 0, VK_FORMAT_D32_SFLOAT, DepthStencilAttachment},
    {3, 1, VK_FORMAT_D32_SFLOAT_S8_UINT, DepthStencilAttachment},
}};

// Data formats go up to 63 and number formats up to 15 in the GPU's registers; the dense index
// data format * 16 + number format gives the row, or NoRow.
constexpr u32 DenseSize = 64 * 16;
constexpr u8 NoRow = 0xFF;

constexpr std::array<u8, DenseSize> MakeSurfaceIndex() {
    std::array<u8, DenseSize> index{};
    for (auto& entry : index) {
        entry = NoRow;
    }
    for (std::size_t row = 0; row < SurfaceFormatTable.size(); ++row) {
        const SurfaceFormatInfo& info = SurfaceFormatTable[row];
        index[info.data_format * 16 + info.number_format] = static_cast<u8>(row);
    }
    return index;
}

constexpr std::array<u8, DenseSize> SurfaceIndex = MakeSurfaceIndex();

constexpr bool RowsAreOrdered() {
    for (std::size_t row = 1; row < SurfaceFormatTable.size(); ++row) {
        const auto& a = SurfaceFormatTable[row - 1];
        const auto& b = SurfaceFormatTable[row];
        if (a.data_format * 16 + a.number_format >= b.data_format * 16 + b.number_format) {
            return false;
        }
    }
    return true;
}
static_assert(RowsAreOrdered(), "surface-format rows must be unique and in order");

} // namespace

std::span<const SurfaceFormatInfo> SurfaceFormats() {
    return SurfaceFormatTable;
}

std::span<const DepthFormatInfo> DepthFormats() {
    return DepthFormatTable;
}

vk::Format SurfaceFormat(u32 data_format, u32 number_format) {
    if (data_format >= 64 || number_format >= 16) {
        return vk::Format::eUndefined;
    }
    const u8 row = SurfaceIndex[data_format * 16 + number_format];
    return row == NoRow ? vk::Format::eUndefined
                        : static_cast<vk::Format>(SurfaceFormatTable[row].vk_format);
}

vk::Format DepthFormat(u32 z_format, u32 stencil_format) {
    for (const DepthFormatInfo& info : DepthFormatTable) {
        if (info.z_format == z_format && info.stencil_format == stencil_format) {
            return static_cast<vk::Format>(info.vk_format);
        }
    }
    return vk::Format::eUndefined;
}

} // namespace Vulkan::LiverpoolToVK
