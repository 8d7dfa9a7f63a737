/*
 * Checks how format support is looked up, replaced and reported, on a map from format to
 * properties instead of a real device. FullSupport fills the map with every feature, and Remove
 * then takes single features from single formats, so a test states only what its device lacks. The
 * fallback cases ask for a format and expect the first one of its chain that still has the wanted
 * features, or the asked format itself when none does. The last tests cover a format that is
 * absent from the map, which stops the process, and the warnings written for incomplete table
 * formats.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_format_support.h"

namespace {

using ::testing::ExitedWithCode;
using Vulkan::FormatPropertiesMap;
using Flags = vk::FormatFeatureFlagBits2;

// Sets all bits except the topmost one, so any feature flag below bit 63 counts as supported.
constexpr u64 Everything = ~u64{0} >> 1;

/// A device that supports every table format with every feature.
FormatPropertiesMap FullSupport() {
    FormatPropertiesMap map;
    const auto add = [&](VkFormat format) {
        // Only the optimal-tiling features are filled in. Linear and buffer features stay zero, so
        // a test that wants them has to set them itself.
        VkFormatProperties3 properties{};
        properties.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3;
        properties.optimalTilingFeatures = Everything;
        map[static_cast<vk::Format>(format)] = properties;
    };
    // Several rows may name the same format. That does no harm, since `add` stores the same record
    // again under the same key.
    for (const auto& row : Vulkan::LiverpoolToVK::SurfaceFormats()) {
        add(row.vk_format);
    }
    for (const auto& row : Vulkan::LiverpoolToVK::DepthFormats()) {
        add(row.vk_format);
    }
    // Added by name so that they are present whether or not a table row uses them.
    // D24_UNORM_S8_UINT has to be there, because the depth fallback chain looks it up.
    for (VkFormat format : {VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_FORMAT_B8G8R8A8_UNORM,
                            VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_D24_UNORM_S8_UINT}) {
        add(format);
    }
    return map;
}

// Clears the features in both the optimal and the buffer set, because the lookup joins the two and
// a bit left in either would still count as support. Indexing creates a zeroed entry for a format
// that the map does not hold yet.
void Remove(FormatPropertiesMap& map, vk::Format format, vk::FormatFeatureFlags2 features) {
    map[format].optimalTilingFeatures &= ~static_cast<u64>(features);
    map[format].bufferFeatures &= ~static_cast<u64>(features);
}

TEST(FormatSupport, FeatureFlagsJoinOptimalAndBufferButNotLinear) {
    FormatPropertiesMap map = FullSupport();
    // Each of the three fields gets a bit of its own, so the result shows which fields were read:
    // the storage bit, set only for linear tiling, must not appear.
    map[vk::Format::eR8Unorm].optimalTilingFeatures = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT;
    map[vk::Format::eR8Unorm].bufferFeatures = VK_FORMAT_FEATURE_2_VERTEX_BUFFER_BIT;
    map[vk::Format::eR8Unorm].linearTilingFeatures = VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT;
    EXPECT_EQ(Vulkan::GetFormatFeatureFlags(map, vk::Format::eR8Unorm),
              Flags::eSampledImage | Flags::eVertexBuffer);
}

// One request against a device that supports everything except `wanted` on the formats in
// `unsupported`.
struct FallbackCase {
    const char* name;
    vk::Format asked;
    vk::FormatFeatureFlags2 wanted;
    std::vector<vk::Format> unsupported; ///< formats that lack `wanted`
    vk::Format expected;
};

class Fallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(Fallback, ChoosesTheFirstSupportedFormatOfTheChain) {
    const FallbackCase& c = GetParam();
    FormatPropertiesMap map = FullSupport();
    // The wanted features are removed only from the listed formats, so each later format in the
    // chain remains a valid replacement.
    for (const vk::Format format : c.unsupported) {
        Remove(map, format, c.wanted);
    }
    EXPECT_EQ(Vulkan::GetSupportedFormat(map, c.asked, c.wanted), c.expected);
}

const auto DS = vk::FormatFeatureFlags2{Flags::eDepthStencilAttachment};
const auto Color = vk::FormatFeatureFlags2{Flags::eColorAttachment};

// The depth cases walk one chain step by step: D16S8 gives way to D24S8, and with that gone as
// well to D32S8. Once all three are removed the answer is D16S8 again, so callers get the asked
// format back and not an undefined one. R8Srgb and R8G8Srgb have a single step to their Unorm
// forms, while R8G8B8A8Srgb has none and comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Chains, Fallback,
    ::testing::Values(
        FallbackCase{"supported", vk::Format::eD16UnormS8Uint, DS, {}, vk::Format::eD16UnormS8Uint},
        FallbackCase{"d24",
                     vk::Format::eD16UnormS8Uint,
                     DS,
                     {vk::Format::eD16UnormS8Uint},
                     vk::Format::eD24UnormS8Uint},
        FallbackCase{"d32",
                     vk::Format::eD16UnormS8Uint,
                     DS,
                     {vk::Format::eD16UnormS8Uint, vk::Format::eD24UnormS8Uint},
                     vk::Format::eD32SfloatS8Uint},
        FallbackCase{"none",
                     vk::Format::eD16UnormS8Uint,
                     DS,
                     {vk::Format::eD16UnormS8Uint, vk::Format::eD24UnormS8Uint,
                      vk::Format::eD32SfloatS8Uint},
                     vk::Format::eD16UnormS8Uint},
        FallbackCase{
            "r8srgb", vk::Format::eR8Srgb, Color, {vk::Format::eR8Srgb}, vk::Format::eR8Unorm},
        FallbackCase{"r8srgb_none",
                     vk::Format::eR8Srgb,
                     Color,
                     {vk::Format::eR8Srgb, vk::Format::eR8Unorm},
                     vk::Format::eR8Srgb},
        FallbackCase{"r8g8srgb",
                     vk::Format::eR8G8Srgb,
                     Color,
                     {vk::Format::eR8G8Srgb},
                     vk::Format::eR8G8Unorm},
        FallbackCase{"no_chain",
                     vk::Format::eR8G8B8A8Srgb,
                     Color,
                     {vk::Format::eR8G8B8A8Srgb},
                     vk::Format::eR8G8B8A8Srgb},
        FallbackCase{"undefined", vk::Format::eUndefined, Color, {}, vk::Format::eUndefined}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(FormatSupport, NothingWantedReturnsEveryFormatItself) {
    FormatPropertiesMap map = FullSupport();
    // With all features at zero, any wanted flag would fail. An empty request is still met by an
    // empty set, so no format may be replaced, not even one that has a fallback chain.
    for (auto& [format, properties] : map) {
        properties.optimalTilingFeatures = 0;
        properties.bufferFeatures = 0;
    }
    for (const auto& [format, properties] : map) {
        EXPECT_EQ(Vulkan::GetSupportedFormat(map, format, {}), format);
    }
}

TEST(FormatSupport, UnqueriedCompressedFormatStopsNamingIt) {
    // FullSupport adds no ASTC format, so the lookup finds no entry. It must stop here, since
    // returning empty flags would look like a format that was queried and supports nothing.
    const FormatPropertiesMap map = FullSupport();
    EXPECT_EXIT(Vulkan::GetFormatFeatureFlags(map, vk::Format::eAstc4x4UnormBlock),
                ExitedWithCode(23),
                "Properties of format Astc4x4UnormBlock have not been queried\\.");
}

TEST(FormatSupport, WarnsOncePerRowLackingRequiredFeatures) {
    FormatPropertiesMap map = FullSupport();
    // sRGB RGBA8 needs no storage: taking storage away draws no warning.
    Remove(map, vk::Format::eR8G8B8A8Srgb, Flags::eStorageImage);
    // This removal and the next one hit required features, so each must produce one warning that
    // names the format and just the removed feature.
    Remove(map, vk::Format::eR8G8B8A8Unorm, Flags::eStorageImage);
    Remove(map, vk::Format::eD16UnormS8Uint, Flags::eDepthStencilAttachment);
    ::testing::internal::CaptureStderr();
    Vulkan::ReportFormatSupport(map);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::HasSubstr(
                         "Surface format data_format=10, number_format=0 is not fully supported "
                         "(vk_format=R8G8B8A8Unorm, missing features={ StorageImage })\n"));
    EXPECT_THAT(log,
                ::testing::HasSubstr(
                    "Depth format z_format=1, stencil_format=1 is not fully supported "
                    "(vk_format=D16UnormS8Uint, missing features={ DepthStencilAttachment })\n"));
    // Each warning ends in one newline, so two newlines mean two warnings. A repeated warning, or
    // one for the sRGB format above, would raise the count.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

} // namespace
