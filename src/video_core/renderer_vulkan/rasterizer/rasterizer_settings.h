#pragma once

// The rasterizer's start-up decisions as plain functions of their inputs, so each rule can be
// checked without a device: the readback line, the texture cache's sampler thresholds, the
// draw-pipe default and the write-fault window.

#include <string>

#include "common/types.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

/// The line construction prints: "GPU: deferred image readback enabled|disabled (64 copies, 64 MiB
/// pending limit)" with "; CPU reads use the previous frame's copy" in stale mode, and a newline.
std::string ReadbackMessage(const VideoCore::ReadbackSwitches& switches);

/// The driver identifier whose sampler limit is not trusted (1,024 samplers are assumed).
inline constexpr u32 SamplerLimitDriverId = 28;

/// 3N/4, 7N/8 and 15N/16 of the sampler limit N (1,024 for driver SamplerLimitDriverId, else
/// `max_sampler_allocations`), computed without wrapping and truncated.
VideoCore::SamplerThresholds SamplerThresholdsFor(u32 driver_id, u32 max_sampler_allocations);

/// Whether the draw pipe runs: ZQ_DRAW_PIPE set and not empty decides by its first character
/// ('1' on); unset or empty: on with 8 or more usable CPUs.
bool DrawPipeWanted(const char* setting, u32 usable_cpus);

/// The write-fault window in bytes from ZQ_FAULT_WINDOW (KiB, decimal): below 4 gives 4, above
/// 1,024 gives 1,024, then rounded up to a power of two; unset 256. 4 KiB means no window.
u64 FaultWindowBytes(const char* setting);

} // namespace Vulkan
