/*
 * Settles by arithmetic and one table lookup how a display buffer is viewed, how large a frame is
 * made and where it lands in a swapchain image. FrameSizeFor fits the display's aspect ratio into
 * the window, DecideFrame compares a picture with its frame to pick upscaling or sharpening, and
 * FrameBlitRect centres a frame in its target. Nothing is kept between calls.
 */
#include "video_core/renderer_vulkan/presenter/presenter_rules.h"

#include <algorithm>

namespace Vulkan {

namespace {

/// The video-out pixel formats a display buffer may have, with the view that samples its image.
struct PixelFormatRow {
    u32 pixel_format;
    const char* name;
    vk::Format view_format;
};
// The 8-bit rows use sRGB views, so sampling decodes to linear values; the 10-bit rows share one
// UNORM view, so sampling returns the values still encoded.
constexpr PixelFormatRow pixel_formats[]{
    {0x80000000, "A8R8G8B8Srgb", vk::Format::eB8G8R8A8Srgb},
    {0x80002200, "A8B8G8R8Srgb", vk::Format::eR8G8B8A8Srgb},
    {0x88000000, "A2R10G10B10Srgb", vk::Format::eA2R10G10B10UnormPack32},
    {0x88060000, "A2R10G10B10", vk::Format::eA2R10G10B10UnormPack32},
    {0x88740000, "A2R10G10B10Bt2020Pq", vk::Format::eA2R10G10B10UnormPack32},
};

const PixelFormatRow* FindPixelFormat(u32 pixel_format) {
    const auto it = std::find_if(
        std::begin(pixel_formats), std::end(pixel_formats),
        [pixel_format](const PixelFormatRow& row) { return row.pixel_format == pixel_format; });
    return it == std::end(pixel_formats) ? nullptr : it;
}

} // namespace

// The wider shape decides which side is filled. A 1920x1080 frame in a 1280x1024 image has aspect
// 1.78 against 1.25, so its height becomes 1280 / 1.78 = 720 and y0 = (1024 - 720) / 2 = 152,
// giving (0, 152) to (1280, 872). Equal aspects take the second path with x0 = 0.
BlitRect FrameBlitRect(u32 fw, u32 fh, u32 sw, u32 sh) {
    const float frame_aspect = static_cast<float>(fw) / static_cast<float>(fh);
    const float target_aspect = static_cast<float>(sw) / static_cast<float>(sh);
    const s32 width = static_cast<s32>(sw);
    const s32 height = static_cast<s32>(sh);
    if (frame_aspect > target_aspect) {
        const s32 scaled = static_cast<s32>(static_cast<float>(sw) / frame_aspect);
        const s32 y0 = (height - scaled) / 2;
        return {0, y0, width, y0 + scaled};
    }
    const s32 scaled = static_cast<s32>(frame_aspect * static_cast<float>(sh));
    const s32 x0 = (width - scaled) / 2;
    return {x0, 0, x0 + scaled, height};
}

bool BlitFillsTarget(const BlitRect& rect, u32 sw, u32 sh) {
    return rect.x0 <= 0 && rect.y0 <= 0 && rect.x1 >= static_cast<s32>(sw) &&
           rect.y1 >= static_cast<s32>(sh);
}

// With an aspect of 16:9, 2560x1080 is too wide and becomes 1920x1080, while 1920x1200 is too tall
// and becomes 1920x1080. The signed casts make a side of 2^31 or more negative, so it is refused
// like a zero one.
std::optional<vk::Extent2D> FrameSizeFor(u32 sw, u32 sh, float display_aspect) {
    const s32 width = static_cast<s32>(sw);
    const s32 height = static_cast<s32>(sh);
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    s32 frame_width = width;
    s32 frame_height = height;
    if (static_cast<float>(width) / static_cast<float>(height) > display_aspect) {
        frame_width = static_cast<s32>(display_aspect * static_cast<float>(height));
    } else {
        frame_height = static_cast<s32>(static_cast<float>(width) / display_aspect);
    }
    return vk::Extent2D{static_cast<u32>(std::max(frame_width, 1)),
                        static_cast<u32>(std::max(frame_height, 1))};
}

std::optional<vk::Format> FrameViewFormat(u32 pixel_format) {
    const PixelFormatRow* row = FindPixelFormat(pixel_format);
    return row == nullptr ? std::nullopt : std::optional{row->view_format};
}

const char* PixelFormatName(u32 pixel_format) {
    const PixelFormatRow* row = FindPixelFormat(pixel_format);
    return row == nullptr ? "unknown" : row->name;
}

FrameDecision DecideFrame(u32 w, u32 h, u32 fw, u32 fh, const FrameSettings& settings) {
    FrameDecision decision;
    decision.fsr =
        HostPasses::FsrPass::SettingsFrom(settings.fsr1, settings.rcas, settings.rcas_strength);
    // Both sides must grow: 1280x1080 into 1920x1080 is neither an upscale nor an equal size, so
    // no sharpening is reported for it.
    const bool upscales = fw > w && fh > h && decision.fsr.enable;
    decision.sharpening_applied = decision.fsr.use_rcas && (upscales || (fw == w && fh == h));
    if (fw < w || fh < h) {
        // Supersampling: the post-processing pass sharpens while it reduces.
        if (decision.fsr.use_rcas) {
            // The unsigned cast sends negative strengths above 100 too, so -1 and 150 both give
            // 0.75, while 40 gives 0.4. A strength of 0 leaves the frame reported as unsharpened.
            decision.sharpen = static_cast<u32>(settings.rcas_strength) > 100
                                   ? 0.75f
                                   : static_cast<float>(settings.rcas_strength) / 100.0f;
        }
        if (decision.sharpen > 0.0f) {
            decision.sharpening_applied = true;
        }
    }
    decision.run_fsr = HostPasses::FsrPass::RunsFor(w, h, fw, fh, decision.fsr);
    return decision;
}

} // namespace Vulkan
