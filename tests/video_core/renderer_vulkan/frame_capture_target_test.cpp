// The capture file's target text: no target, a known format, a value Vulkan-Hpp does not know.

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/frame_capture_target.h"

namespace {

using FrameCapture::CaptureTarget;
using FrameCapture::DescribeTarget;

// A zero address means no target: the text is "-" and the format and size are ignored, even an
// invalid format. Otherwise the text is the hex address, the format name and the size. Format 146
// gives Bc7SrgbBlock, while 0x7FFFFFF0 has no name and is shown in hex.
TEST(CaptureTargetText, NoTargetKnownAndUnknownFormats) {
    struct Case {
        CaptureTarget target;
        const char* text;
    };
    for (const Case& c : {
             Case{{0, 37, 1920, 1080}, "-"},
             Case{{0, 0x7FFFFFFF, 0, 0}, "-"},
             Case{{0x8000, 37, 1920, 1080}, "0x8000 R8G8B8A8Unorm 1920x1080"},
             Case{{0xFFFF'0000'1234, 130, 16, 8}, "0xffff00001234 D32SfloatS8Uint 16x8"},
             Case{{0x10, 146, 1, 1}, "0x10 Bc7SrgbBlock 1x1"},
             Case{{0x10, 0, 1, 1}, "0x10 Undefined 1x1"},
             Case{{0x10, 0x7FFFFFF0, 4, 4}, "0x10 invalid ( 7ffffff0 ) 4x4"},
         }) {
        EXPECT_EQ(DescribeTarget(c.target), c.text);
    }
}

} // namespace
