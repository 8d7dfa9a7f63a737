/*
 * Each function works out one setting from its arguments alone and keeps no state between calls. A
 * null setting string selects the built-in default.
 */
#include "video_core/renderer_vulkan/rasterizer/rasterizer_settings.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include <fmt/format.h>

namespace Vulkan {

std::string ReadbackMessage(const VideoCore::ReadbackSwitches& switches) {
    return fmt::format("GPU: deferred image readback {} (64 copies, 64 MiB pending limit){}\n",
                       switches.deferred_readback ? "enabled" : "disabled",
                       switches.stale_readback ? "; CPU reads use the previous frame's copy" : "");
}

VideoCore::SamplerThresholds SamplerThresholdsFor(u32 driver_id, u32 max_sampler_allocations) {
    const u64 n = driver_id == SamplerLimitDriverId ? 1024 : max_sampler_allocations;
    // The product is taken in 64 bits before the division, so a limit of 4000 gives exactly 3000,
    // 3500 and 3750.
    const auto part = [n](u64 numerator, u64 denominator) {
        return static_cast<u32>(std::min<u64>(n * numerator / denominator, 0xFFFFFFFF));
    };
    return {part(3, 4), part(7, 8), part(15, 16)};
}

bool DrawPipeWanted(const char* setting, u32 usable_cpus) {
    if (setting != nullptr && setting[0] != '\0') {
        return setting[0] == '1';
    }
    return usable_cpus >= 8;
}

u64 FaultWindowBytes(const char* setting) {
    u64 kib = 256;
    if (setting != nullptr) {
        // Text with no leading number parses as 0 and is raised to 4; "100" becomes 128 KiB below,
        // returned as 131072.
        kib = std::clamp<u64>(std::strtoull(setting, nullptr, 10), 4, 1024);
    }
    return std::bit_ceil(kib) << 10;
}

} // namespace Vulkan
