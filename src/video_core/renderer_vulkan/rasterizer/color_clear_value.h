#pragma once

// The fast-clear colour of a colour target: CB_COLORi_CLEAR_WORD0/1 hold it packed in the target's
// own data format, number type and component order; ColorBufferClearValue unpacks it into the four
// 32-bit components (red, green, blue, alpha) of a Vulkan clear value for an attachment of the
// matching host format. Pure functions; a format or number type the unpacking does not know is
// logged (class "Render.Vulkan", error) and gives a defined default, never a failure.

#include "common/types.h"
#include "video_core/renderer_vulkan/rasterizer/target_registers.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// The clear value of the colour target whose register block is `block`: floats, or integers for
/// the uint and sint number types where the format's fields are integers. Unknown formats (0, 13,
/// 15, 20 to 31) log "Unsupported color buffer format: {}" and decode as zeros with the default
/// alpha; number types a format does not support log "Unsupported number type {} for format {}"
/// and decode as (0, 0, 0, 1.0); both then go through the component selectors. Formats without a
/// component count give all zeros.
vk::ClearValue ColorBufferClearValue(const TargetRegs::ColorTargetBlock& block);

/// An unsigned 11-bit float (5-bit exponent, 6-bit mantissa) in the low bits of `value`.
f32 UnsignedFloat11ToFloat(u16 value);
/// An unsigned 10-bit float (5-bit exponent, 5-bit mantissa) in the low bits of `value`.
f32 UnsignedFloat10ToFloat(u16 value);
/// Exact IEEE binary16 to binary32 conversion (denormals, infinities and NaNs included).
f32 HalfToFloat(u16 value);

} // namespace Vulkan
