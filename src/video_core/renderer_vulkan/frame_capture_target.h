#pragma once

// The one-line description of a render target or bound image in a frame capture's text file.

#include <string>

#include "common/types.h"

namespace FrameCapture {

/// A target as a capture pass records it; address 0 means no target.
struct CaptureTarget {
    VAddr address = 0;
    u32 format = 0; ///< the image view's VkFormat
    u32 width = 0;
    u32 height = 0;
};

/// "-" for no target, else "<address in hex with 0x> <format name> <width>x<height>", the format
/// named as Vulkan-Hpp names it ("R8G8B8A8Unorm"; "invalid ( 2a )" for a value it does not know).
std::string DescribeTarget(const CaptureTarget& target);

} // namespace FrameCapture
