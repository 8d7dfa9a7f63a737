#pragma once

// The note that the frame-capture writer puts into the next capture: what asked for it. One per
// process, under its own mutex; any thread.

#include <string>

namespace FrameCapture {

void SetCaptureNote(std::string note);
std::string GetCaptureNote();

} // namespace FrameCapture
