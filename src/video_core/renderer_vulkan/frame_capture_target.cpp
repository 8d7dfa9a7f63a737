/*
 * Formats one capture target as text, such as "0x1000 R8G8B8A8Unorm 1920x1080", and answers a zero
 * address before reading the other fields.
 */
#include "video_core/renderer_vulkan/frame_capture_target.h"

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_common.h"

namespace FrameCapture {

std::string DescribeTarget(const CaptureTarget& target) {
    if (target.address == 0) {
        return "-";
    }
    return fmt::format("{:#x} {} {}x{}", target.address,
                       vk::to_string(static_cast<vk::Format>(target.format)), target.width,
                       target.height);
}

} // namespace FrameCapture
