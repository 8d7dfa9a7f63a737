/*
 * Records what the device offers for each format in the renderer's tables and answers questions
 * from that record. QueryFormatProperties fills the map; afterwards lookups go through
 * GetFormatFeatureFlags, which Has, GetSupportedFormat and ReportFormatSupport build on. No lookup
 * asks the driver again, so a format has to be in a table or in ExtraFormats before it can be
 * tested, and that includes the fallback formats.
 */
#include "video_core/renderer_vulkan/vk_format_support.h"

#include <array>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan {
namespace {

// Queried beyond the two tables: swapchain formats and a depth fallback.
constexpr std::array<vk::Format, 4> ExtraFormats{
    vk::Format::eA2R10G10B10UnormPack32,
    vk::Format::eB8G8R8A8Unorm,
    vk::Format::eB8G8R8A8Srgb,
    vk::Format::eD24UnormS8Uint,
};

// True when all wanted bits are offered, not just some: wanted 0b11 against offered 0b01 leaves
// 0b01 and fails. An empty wanted set passes for a queried format.
bool Has(const FormatPropertiesMap& map, vk::Format format, vk::FormatFeatureFlags2 wanted) {
    return (GetFormatFeatureFlags(map, format) & wanted) == wanted;
}

} // namespace

FormatPropertiesMap QueryFormatProperties(vk::PhysicalDevice physical_device) {
    FormatPropertiesMap map;
    const auto query = [&](VkFormat format) {
        const vk::Format key = static_cast<vk::Format>(format);
        // Table rows can share one Vulkan format; the first query is kept and repeats skip the
        // driver call.
        if (map.contains(key)) {
            return;
        }
        // The driver fills this through the pNext chain of properties2; it has 64-bit feature
        // flags that VkFormatProperties2 alone cannot hold.
        VkFormatProperties3 properties3 =
            MakeStruct<VkFormatProperties3>(VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3);
        VkFormatProperties2 properties2 =
            MakeStruct<VkFormatProperties2>(VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2, &properties3);
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceFormatProperties2(physical_device, format,
                                                                           &properties2);
        // The stored copy outlives this call, so it must carry no chain pointer.
        properties3.pNext = nullptr;
        map.emplace(key, properties3);
    };
    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        query(row.vk_format);
    }
    for (const auto& row : LiverpoolToVK::DepthFormats()) {
        query(row.vk_format);
    }
    for (const vk::Format format : ExtraFormats) {
        query(static_cast<VkFormat>(format));
    }
    return map;
}

vk::FormatFeatureFlags2 GetFormatFeatureFlags(const FormatPropertiesMap& map, vk::Format format) {
    const auto it = map.find(format);
    ASSERT_MSG(it != map.end(), "Properties of format {} have not been queried.",
               vk::to_string(format));
    // The union does not tell whether a feature comes from images or from texel buffers; linear
    // tiling is left out.
    return vk::FormatFeatureFlags2{it->second.optimalTilingFeatures | it->second.bufferFeatures};
}

vk::Format GetSupportedFormat(const FormatPropertiesMap& map, vk::Format format,
                              vk::FormatFeatureFlags2 wanted) {
    // Returned before any lookup, as this format may be absent from the map, which would trip the
    // assertion.
    if (format == vk::Format::eUndefined) {
        return format;
    }
    if (Has(map, format, wanted)) {
        return format;
    }
    switch (format) {
    case vk::Format::eR8G8Srgb:
        // The UNORM twin has the same memory layout but no sRGB conversion by the hardware.
        return Has(map, vk::Format::eR8G8Unorm, wanted) ? vk::Format::eR8G8Unorm : format;
    case vk::Format::eR8Srgb:
        return Has(map, vk::Format::eR8Unorm, wanted) ? vk::Format::eR8Unorm : format;
    case vk::Format::eD16UnormS8Uint:
        if (Has(map, vk::Format::eD24UnormS8Uint, wanted)) {
            return vk::Format::eD24UnormS8Uint;
        }
        if (Has(map, vk::Format::eD32SfloatS8Uint, wanted)) {
            return vk::Format::eD32SfloatS8Uint;
        }
        return format;
    default:
        return format;
    }
}

void ReportFormatSupport(const FormatPropertiesMap& map) {
    // The features a table row asks for that the device does not offer for its format.
    const auto missing_features = [&map](const auto& row) {
        const vk::Format format = static_cast<vk::Format>(row.vk_format);
        // Required but not offered: a row needing 0b110 on a device giving 0b010 leaves 0b100.
        return vk::FormatFeatureFlags2{row.flags} & ~GetFormatFeatureFlags(map, format);
    };
    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        // A row without a host format has nothing to compare.
        if (row.vk_format == VK_FORMAT_UNDEFINED) {
            continue;
        }
        if (const vk::FormatFeatureFlags2 missing = missing_features(row)) {
            LOG_WARNING(Render_Vulkan,
                        "Surface format data_format={}, number_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        row.data_format, row.number_format,
                        vk::to_string(static_cast<vk::Format>(row.vk_format)),
                        vk::to_string(missing));
        }
    }
    for (const auto& row : LiverpoolToVK::DepthFormats()) {
        if (row.vk_format == VK_FORMAT_UNDEFINED) {
            continue;
        }
        if (const vk::FormatFeatureFlags2 missing = missing_features(row)) {
            LOG_WARNING(Render_Vulkan,
                        "Depth format z_format={}, stencil_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        row.z_format, row.stencil_format,
                        vk::to_string(static_cast<vk::Format>(row.vk_format)),
                        vk::to_string(missing));
        }
    }
}

} // namespace Vulkan
