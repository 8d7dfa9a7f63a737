/*
 * Decides whether an image of one host format may be viewed as another, and turns a colour format
 * that is read as depth into its depth format. A constant table gives each listed format a mask of
 * class bits, and the first lookup turns that table into a hash map that later lookups share. The
 * view check fetches both masks and asks whether the view's bits are contained in the image's, so
 * the answer depends on direction. A format without a table entry has no mask and can only match
 * by equality.
 */
#include "video_core/texture_cache/format_compatibility.h"

#include <array>
#include <unordered_map>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/reported_inputs.h"

namespace VideoCore {
namespace {

// Bit-size classes.
constexpr u32 Bits128 = 1u << 0;
// The shift only keeps the classes apart and says nothing about size: Bits16 is 2 while Bits8 is
// 256. Masks are meant to be combined and tested bit by bit, so comparing two of them by magnitude
// has no meaning.
constexpr u32 Bits16 = 1u << 1;
constexpr u32 Bits192 = 1u << 2;
constexpr u32 Bits24 = 1u << 3;
constexpr u32 Bits256 = 1u << 4;
constexpr u32 Bits32 = 1u << 5;
constexpr u32 Bits48 = 1u << 6;
constexpr u32 Bits64 = 1u << 7;
constexpr u32 Bits8 = 1u << 8;
constexpr u32 Bits96 = 1u << 9;
// Block-compression classes; each block format also carries the bit size of its block.
constexpr u32 Bc1Rgb = 1u << 10;
// BC1 with and without alpha are separate classes although both use 64-bit blocks, so neither can
// be viewed as the other. The sRGB and Unorm variants of one kind share a class and can be
// exchanged.
constexpr u32 Bc1Rgba = 1u << 11;
constexpr u32 Bc2 = 1u << 12;
constexpr u32 Bc3 = 1u << 13;
constexpr u32 Bc4 = 1u << 14;
constexpr u32 Bc5 = 1u << 15;
constexpr u32 Bc6H = 1u << 16;
constexpr u32 Bc7 = 1u << 17;
// Depth and stencil formats, one class each.
constexpr u32 D16 = 1u << 18;
// The depth and stencil rows of the table use these bits without a size bit. A D16Unorm image
// therefore shares nothing with R16Unorm, and a view between the two is refused in both directions
// even though their texels are equally wide.
constexpr u32 D16S8 = 1u << 19;
constexpr u32 X8D24 = 1u << 20;
constexpr u32 D24S8 = 1u << 21;
constexpr u32 D32 = 1u << 22;
constexpr u32 D32S8 = 1u << 23;
constexpr u32 S8 = 1u << 24;

// The array length is written out, so a new row needs a new count: too many rows do not compile,
// while unfilled places become Undefined with mask 0, which the map ignores as duplicates. Since
// the mask of Undefined is empty, it is a subset of every other mask, and an Undefined view passes
// the check for any image format listed here. An Undefined image accepts no listed format but
// itself.
constexpr std::array<FormatClassEntry, 153> FormatClasses{{
    {vk::Format::eUndefined, 0},
    {vk::Format::eR32G32B32A32Sfloat, Bits128},
    {vk::Format::eR32G32B32A32Sint, Bits128},
    {vk::Format::eR32G32B32A32Uint, Bits128},
    {vk::Format::eR64G64Sfloat, Bits128},
    {vk::Format::eR64G64Sint, Bits128},
    {vk::Format::eR64G64Uint, Bits128},
    {vk::Format::eA1R5G5B5UnormPack16, Bits16},
    {vk::Format::eA4B4G4R4UnormPack16, Bits16},
    {vk::Format::eA4R4G4B4UnormPack16, Bits16},
    {vk::Format::eB4G4R4A4UnormPack16, Bits16},
    {vk::Format::eB5G5R5A1UnormPack16, Bits16},
    {vk::Format::eB5G6R5UnormPack16, Bits16},
    {vk::Format::eR10X6UnormPack16, Bits16},
    {vk::Format::eR12X4UnormPack16, Bits16},
    {vk::Format::eR16Sfloat, Bits16},
    {vk::Format::eR16Sint, Bits16},
    {vk::Format::eR16Snorm, Bits16},
    {vk::Format::eR16Sscaled, Bits16},
    {vk::Format::eR16Uint, Bits16},
    {vk::Format::eR16Unorm, Bits16},
    {vk::Format::eR16Uscaled, Bits16},
    {vk::Format::eR4G4B4A4UnormPack16, Bits16},
    {vk::Format::eR5G5B5A1UnormPack16, Bits16},
    {vk::Format::eR5G6B5UnormPack16, Bits16},
    {vk::Format::eR8G8Sint, Bits16},
    {vk::Format::eR8G8Snorm, Bits16},
    {vk::Format::eR8G8Srgb, Bits16},
    {vk::Format::eR8G8Sscaled, Bits16},
    {vk::Format::eR8G8Uint, Bits16},
    {vk::Format::eR8G8Unorm, Bits16},
    {vk::Format::eR8G8Uscaled, Bits16},
    {vk::Format::eR64G64B64Sfloat, Bits192},
    {vk::Format::eR64G64B64Sint, Bits192},
    {vk::Format::eR64G64B64Uint, Bits192},
    {vk::Format::eB8G8R8Sint, Bits24},
    {vk::Format::eB8G8R8Snorm, Bits24},
    {vk::Format::eB8G8R8Srgb, Bits24},
    {vk::Format::eB8G8R8Sscaled, Bits24},
    {vk::Format::eB8G8R8Uint, Bits24},
    {vk::Format::eB8G8R8Unorm, Bits24},
    {vk::Format::eB8G8R8Uscaled, Bits24},
    {vk::Format::eR8G8B8Sint, Bits24},
    {vk::Format::eR8G8B8Snorm, Bits24},
    {vk::Format::eR8G8B8Srgb, Bits24},
    {vk::Format::eR8G8B8Sscaled, Bits24},
    {vk::Format::eR8G8B8Uint, Bits24},
    {vk::Format::eR8G8B8Unorm, Bits24},
    {vk::Format::eR8G8B8Uscaled, Bits24},
    {vk::Format::eR64G64B64A64Sfloat, Bits256},
    {vk::Format::eR64G64B64A64Sint, Bits256},
    {vk::Format::eR64G64B64A64Uint, Bits256},
    {vk::Format::eA2B10G10R10SintPack32, Bits32},
    {vk::Format::eA2B10G10R10SnormPack32, Bits32},
    {vk::Format::eA2B10G10R10SscaledPack32, Bits32},
    {vk::Format::eA2B10G10R10UintPack32, Bits32},
    {vk::Format::eA2B10G10R10UnormPack32, Bits32},
    {vk::Format::eA2B10G10R10UscaledPack32, Bits32},
    {vk::Format::eA2R10G10B10SintPack32, Bits32},
    {vk::Format::eA2R10G10B10SnormPack32, Bits32},
    {vk::Format::eA2R10G10B10SscaledPack32, Bits32},
    {vk::Format::eA2R10G10B10UintPack32, Bits32},
    {vk::Format::eA2R10G10B10UnormPack32, Bits32},
    {vk::Format::eA2R10G10B10UscaledPack32, Bits32},
    {vk::Format::eA8B8G8R8SintPack32, Bits32},
    {vk::Format::eA8B8G8R8SnormPack32, Bits32},
    {vk::Format::eA8B8G8R8SrgbPack32, Bits32},
    {vk::Format::eA8B8G8R8SscaledPack32, Bits32},
    {vk::Format::eA8B8G8R8UintPack32, Bits32},
    {vk::Format::eA8B8G8R8UnormPack32, Bits32},
    {vk::Format::eA8B8G8R8UscaledPack32, Bits32},
    {vk::Format::eB10G11R11UfloatPack32, Bits32},
    {vk::Format::eB8G8R8A8Sint, Bits32},
    {vk::Format::eB8G8R8A8Snorm, Bits32},
    {vk::Format::eB8G8R8A8Srgb, Bits32},
    {vk::Format::eB8G8R8A8Sscaled, Bits32},
    {vk::Format::eB8G8R8A8Uint, Bits32},
    {vk::Format::eB8G8R8A8Unorm, Bits32},
    {vk::Format::eB8G8R8A8Uscaled, Bits32},
    {vk::Format::eE5B9G9R9UfloatPack32, Bits32},
    {vk::Format::eR10X6G10X6Unorm2Pack16, Bits32},
    {vk::Format::eR12X4G12X4Unorm2Pack16, Bits32},
    {vk::Format::eR16G16Sfloat, Bits32},
    {vk::Format::eR16G16Sint, Bits32},
    {vk::Format::eR16G16Snorm, Bits32},
    {vk::Format::eR16G16Sscaled, Bits32},
    {vk::Format::eR16G16Uint, Bits32},
    {vk::Format::eR16G16Unorm, Bits32},
    {vk::Format::eR16G16Uscaled, Bits32},
    {vk::Format::eR32Sfloat, Bits32},
    {vk::Format::eR32Sint, Bits32},
    {vk::Format::eR32Uint, Bits32},
    {vk::Format::eR8G8B8A8Sint, Bits32},
    {vk::Format::eR8G8B8A8Snorm, Bits32},
    {vk::Format::eR8G8B8A8Srgb, Bits32},
    {vk::Format::eR8G8B8A8Sscaled, Bits32},
    {vk::Format::eR8G8B8A8Uint, Bits32},
    {vk::Format::eR8G8B8A8Unorm, Bits32},
    {vk::Format::eR8G8B8A8Uscaled, Bits32},
    {vk::Format::eR16G16B16Sfloat, Bits48},
    {vk::Format::eR16G16B16Sint, Bits48},
    {vk::Format::eR16G16B16Snorm, Bits48},
    {vk::Format::eR16G16B16Sscaled, Bits48},
    {vk::Format::eR16G16B16Uint, Bits48},
    {vk::Format::eR16G16B16Unorm, Bits48},
    {vk::Format::eR16G16B16Uscaled, Bits48},
    {vk::Format::eR16G16B16A16Sfloat, Bits64},
    {vk::Format::eR16G16B16A16Sint, Bits64},
    {vk::Format::eR16G16B16A16Snorm, Bits64},
    {vk::Format::eR16G16B16A16Sscaled, Bits64},
    {vk::Format::eR16G16B16A16Uint, Bits64},
    {vk::Format::eR16G16B16A16Unorm, Bits64},
    {vk::Format::eR16G16B16A16Uscaled, Bits64},
    {vk::Format::eR32G32Sfloat, Bits64},
    {vk::Format::eR32G32Sint, Bits64},
    {vk::Format::eR32G32Uint, Bits64},
    {vk::Format::eR64Sfloat, Bits64},
    {vk::Format::eR64Sint, Bits64},
    {vk::Format::eR64Uint, Bits64},
    {vk::Format::eR4G4UnormPack8, Bits8},
    {vk::Format::eR8Sint, Bits8},
    {vk::Format::eR8Snorm, Bits8},
    {vk::Format::eR8Srgb, Bits8},
    {vk::Format::eR8Sscaled, Bits8},
    {vk::Format::eR8Uint, Bits8},
    {vk::Format::eR8Unorm, Bits8},
    {vk::Format::eR8Uscaled, Bits8},
    {vk::Format::eR32G32B32Sfloat, Bits96},
    {vk::Format::eR32G32B32Sint, Bits96},
    {vk::Format::eR32G32B32Uint, Bits96},
    {vk::Format::eBc1RgbSrgbBlock, Bits64 | Bc1Rgb},
    {vk::Format::eBc1RgbUnormBlock, Bits64 | Bc1Rgb},
    {vk::Format::eBc1RgbaSrgbBlock, Bits64 | Bc1Rgba},
    {vk::Format::eBc1RgbaUnormBlock, Bits64 | Bc1Rgba},
    {vk::Format::eBc2SrgbBlock, Bits128 | Bc2},
    {vk::Format::eBc2UnormBlock, Bits128 | Bc2},
    {vk::Format::eBc3SrgbBlock, Bits128 | Bc3},
    {vk::Format::eBc3UnormBlock, Bits128 | Bc3},
    {vk::Format::eBc4SnormBlock, Bits64 | Bc4},
    {vk::Format::eBc4UnormBlock, Bits64 | Bc4},
    {vk::Format::eBc5SnormBlock, Bits128 | Bc5},
    {vk::Format::eBc5UnormBlock, Bits128 | Bc5},
    {vk::Format::eBc6HSfloatBlock, Bits128 | Bc6H},
    {vk::Format::eBc6HUfloatBlock, Bits128 | Bc6H},
    {vk::Format::eBc7SrgbBlock, Bits128 | Bc7},
    {vk::Format::eBc7UnormBlock, Bits128 | Bc7},
    {vk::Format::eD16Unorm, D16},
    {vk::Format::eD16UnormS8Uint, D16S8},
    {vk::Format::eX8D24UnormPack32, X8D24},
    {vk::Format::eD24UnormS8Uint, D24S8},
    {vk::Format::eD32Sfloat, D32},
    {vk::Format::eD32SfloatS8Uint, D32S8},
    {vk::Format::eS8Uint, S8},
}};

// The map is built inside a function-local static, so the first caller builds it once, even when
// several threads arrive together. Nothing changes it afterwards, which is why lookups need no
// lock and the returned reference stays valid.
const std::unordered_map<vk::Format, u32>& ClassMap() {
    static const std::unordered_map<vk::Format, u32> map = [] {
        std::unordered_map<vk::Format, u32> built;
        for (const FormatClassEntry& entry : FormatClasses) {
            built.emplace(entry.format, entry.classes); // the first entry of a format wins
        }
        return built;
    }();
    return map;
}

} // namespace

// An empty result and a mask of 0 mean different things: a format missing from the table gives no
// value, whereas Undefined is listed and gives 0. Callers have to test the optional itself and not
// just the bits.
std::optional<u32> FormatCompatibilityClasses(vk::Format format) {
    const auto& map = ClassMap();
    const auto it = map.find(format);
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The span points at the constant array, which has static storage, so it may be kept for as long
// as the program runs.
std::span<const FormatClassEntry> FormatClassTable() {
    return FormatClasses;
}

bool IsViewCompatible(vk::Format image_format, vk::Format view_format) {
    // Equality comes before the lookup because it must also hold for formats the table lacks; it
    // also spares the common case two hash lookups.
    if (image_format == view_format) {
        return true;
    }
    const std::optional<u32> image_classes = FormatCompatibilityClasses(image_format);
    const std::optional<u32> view_classes = FormatCompatibilityClasses(view_format);
    // One missing mask is enough to refuse the view, since a subset test against an unknown set
    // would have no basis.
    if (!image_classes || !view_classes) [[unlikely]] {
        static Common::ReportedInputs reported;
        // Both formats are examined, so a single call can warn about the image's format and the
        // view's.
        for (const auto& [format, classes] :
             {std::pair{image_format, image_classes}, std::pair{view_format, view_classes}}) {
            // The test for a missing mask comes first, so a format that is in the table is never
            // entered among the reported ones.
            if (!classes && reported.FirstTime(static_cast<u64>(format))) {
                LOG_WARNING(Render_Vulkan,
                            "Format {} has no compatibility class; compatible only with itself",
                            vk::to_string(format));
            }
        }
        return false;
    }
    // The remainder holds the view's classes that the image lacks. A Bc1RgbaUnormBlock image has
    // 0x880 (Bits64 and Bc1Rgba) and an R32G32Uint view has 0x80, which leaves 0, so the view is
    // allowed. The other way round, 0x880 without 0x80 leaves 0x800, so an R32G32Uint image cannot
    // be viewed as BC1.
    return (*view_classes & ~*image_classes) == 0;
}

// Callers must pass one of the three formats handled here, so they have to filter their input
// first. Formats that already are depth formats, such as D32Sfloat, are not passed through but end
// in the default branch.
vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    default:
        UNREACHABLE_MSG("Unexpected depth format {}", vk::to_string(format));
    }
}

} // namespace VideoCore
