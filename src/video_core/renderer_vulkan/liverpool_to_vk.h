#pragma once

// Translation of register and descriptor fields of the console GPU to Vulkan enumerations:
// stencil operations, primitive topologies, blend factors and operations, sampler address modes,
// component swizzles, colour and depth formats and sample counts. The surface and depth formats
// come with the format features the renderer needs of the host format; the instance probes every
// format those tables can produce (see vk_format_support.h).
//
// The values come from guest registers and descriptors, so none of these functions stops the
// process: a value outside a table falls back to a stated answer and is reported at Warning
// ("Render.Vulkan") once per distinct value for the process's life. The translations the renderer
// knows to be approximate warn on every call instead. Every function may be called from any thread.

#include <array>
#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::LiverpoolToVK {

/// One row of the surface-format table: a (data format, number format) pair of the console GPU.
struct SurfaceFormatInfo {
    u32 data_format;
    u32 number_format;
    VkFormat vk_format; ///< VK_FORMAT_UNDEFINED for pairs the renderer does not support
    u64 flags;          ///< VkFormatFeatureFlags2 the renderer needs of vk_format
};

/// One row of the depth-format table: a (z format, stencil format) pair.
struct DepthFormatInfo {
    u32 z_format;
    u32 stencil_format;
    VkFormat vk_format;
    u64 flags;
};

/// The 80 surface-format rows, in data-format order and within it number-format order.
std::span<const SurfaceFormatInfo> SurfaceFormats();
/// The 6 depth-format rows.
std::span<const DepthFormatInfo> DepthFormats();

/// The Vulkan format for a GCN format pair; vk::Format::eUndefined when there is none (also for
/// values outside the table's range).
vk::Format SurfaceFormat(u32 data_format, u32 number_format);
/// The Vulkan format for a depth format (DB_Z_INFO) and a stencil format (DB_STENCIL_INFO, present
/// when not 0). An unknown z format gives vk::Format::eUndefined after its warning.
vk::Format DepthFormat(u32 z_format, u32 stencil_format);

/// A stencil operation (4 bits). Value 2 and the bitwise operations 10 to 15 have no Vulkan
/// equivalent: Replace and Keep, with a warning on every call; other values outside 0 to 15 give
/// Keep silently.
vk::StencilOp StencilOp(u32 op);

/// VGT_PRIMITIVE_TYPE values of the lists drawn through a tessellation stage.
inline constexpr u32 PrimitiveRectList = 0x11;
inline constexpr u32 PrimitiveQuadList = 0x13;

/// A VGT_PRIMITIVE_TYPE value. Rectangle and quad lists become patch lists (drawn through a
/// tessellation stage), a quad strip a triangle strip (with a warning on every call) and a polygon
/// a triangle fan. Empty for a type without a translation: the caller drops the draw.
std::optional<vk::PrimitiveTopology> PrimitiveType(u32 type);

/// A CB_BLEND_CONTROL blend factor; an unknown one gives One.
vk::BlendFactor BlendFactor(u32 factor);

/// A CB_BLEND_CONTROL combine function; an unknown one gives Add.
vk::BlendOp BlendOp(u32 func);

/// A sampler clamp mode. The border modes without an exact Vulkan mode (4, 5 and 7) give the
/// closest one with a warning on every call; values above 7 give Repeat silently.
vk::SamplerAddressMode ClampMode(u32 mode);

/// A destination select of an image or buffer descriptor; only its low 8 bits count. An unknown
/// select gives Zero.
vk::ComponentSwizzle ComponentSwizzle(u32 select);

/// The sample count to use for a requested count (1, 2, 4, 8 or 16): the request when it is 1 or
/// supported, else the largest supported count below it, ending at 1. Any other request gives 1.
u32 RawNumSamples(u32 requested, vk::SampleCountFlags supported);

} // namespace Vulkan::LiverpoolToVK
