#pragma once

// The presenter's decisions that need no device: where a frame lands in a swapchain image, the
// size frames are made in, the view format of a display buffer, how pipelines are readied at
// start-up, what a prepared frame runs and reports, the limit on frames in flight and the pace of
// the loading screen. Free functions and small value types; any thread.

#include <deque>
#include <optional>

#include "common/types.h"
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// The destination rectangle, corners (x0, y0) and (x1, y1), of a frame of fw x fh blitted
/// into a swapchain image of sw x sh: scaled to fill one direction with its aspect ratio kept and
/// centred in the other (rounded down).
struct BlitRect {
    s32 x0 = 0;
    s32 y0 = 0;
    s32 x1 = 0;
    s32 y1 = 0;
    bool operator==(const BlitRect&) const = default;
};
BlitRect FrameBlitRect(u32 fw, u32 fh, u32 sw, u32 sh);
/// Whether `rect` covers every pixel of a swapchain image of sw x sh (no bars left to clear).
bool BlitFillsTarget(const BlitRect& rect, u32 sw, u32 sh);

/// The size frames are made in for a swapchain extent of sw x sh and a display image of
/// `display_aspect` (width / height): the extent narrowed to the display's aspect ratio, never
/// below 1 x 1 (an extreme aspect would round a side to 0, which no image can have). None while
/// the extent has a zero side: the size stays as it was.
std::optional<vk::Extent2D> FrameSizeFor(u32 sw, u32 sh, float display_aspect);

/// The view format that samples a display buffer of video-out pixel format `pixel_format` (its
/// image holds the guest's bytes in R8G8B8A8_SRGB or A2B10G10R10_UNORM_PACK32); none for a
/// format the presenter cannot show.
std::optional<vk::Format> FrameViewFormat(u32 pixel_format);
/// The name of a known pixel format ("A8R8G8B8Srgb" ...), or "unknown".
const char* PixelFormatName(u32 pixel_format);

/// How pipelines are made ready when the presenter starts.
enum class PipelineStartup {
    OnDemand,   ///< pipeline binaries cover the cache: nothing is warmed up
    Background, ///< try the background warm-up first
    Blocking,   ///< a blocking warm-up behind the loading screen
};
/// The start-up switches, each read only where the decision needs it (`read_switch` takes the
/// variable's name and its default, as GetEnvBool does). `cache_enabled` and `binaries_supported`
/// are asked only when binaries are on; `warm_up_variable` gives ZQ_BACKGROUND_WARMUP (null when
/// unset) and is asked only when on-demand start-up is not taken.
template <typename ReadSwitch, typename CacheEnabled, typename WarmUpVariable>
PipelineStartup ChoosePipelineStartup(ReadSwitch&& read_switch, CacheEnabled&& cache_enabled,
                                      bool binaries_supported, WarmUpVariable&& warm_up_variable) {
    const bool binaries = read_switch("ZQ_PIPELINE_BINARIES", true);
    const bool capture_only = read_switch("ZQ_PIPELINE_BINARY_ISOLATED", false) &&
                              read_switch("ZQ_PIPELINE_CAPTURE_ONLY", false);
    if (binaries && cache_enabled() && binaries_supported && !capture_only) {
        return PipelineStartup::OnDemand;
    }
    // Unset, or anything not beginning with '0', tries the background warm-up.
    const char* value = warm_up_variable();
    return value != nullptr && value[0] == '0' ? PipelineStartup::Blocking
                                               : PipelineStartup::Background;
}

/// Redraws of the loading screen during a blocking warm-up: at most one per 250 ms, none in the
/// first 250 ms after `start_ns`.
class LoadingRedrawPace {
public:
    explicit LoadingRedrawPace(u64 start_ns) : last_ns{start_ns} {}
    /// True when a redraw is due at `now_ns`; it then counts as the last one.
    bool Due(u64 now_ns) {
        if (now_ns - last_ns <= 249'999'999) {
            return false;
        }
        last_ns = now_ns;
        return true;
    }

private:
    u64 last_ns;
};

/// The settings a prepared frame reads.
struct FrameSettings {
    bool fsr1 = false;
    bool rcas = true;
    s32 rcas_strength = 75;
};

/// What a prepared frame runs and reports, for a picture of w x h (after Anime4K) in a frame of
/// fw x fh.
struct FrameDecision {
    HostPasses::FsrPass::Settings fsr;
    bool run_fsr = false;
    float sharpen = 0.0f; ///< the post-processing pass's sharpening after a reduction
    bool sharpening_applied = false;
};
FrameDecision DecideFrame(u32 w, u32 h, u32 fw, u32 fh, const FrameSettings& settings);

/// Keeps at most `limit` frames in flight: appends `tick` to `ticks` and calls `wait(oldest)` for
/// each surplus tick, oldest first, removing it. A limit of 0 or below forgets every tick without
/// waiting.
template <typename Wait>
void LimitFramesInFlight(std::deque<u64>& ticks, u64 tick, s32 limit, Wait&& wait) {
    if (limit <= 0) {
        ticks.clear();
        return;
    }
    ticks.push_back(tick);
    while (ticks.size() > static_cast<size_t>(limit)) {
        const u64 oldest = ticks.front();
        ticks.pop_front();
        wait(oldest);
    }
}

} // namespace Vulkan
