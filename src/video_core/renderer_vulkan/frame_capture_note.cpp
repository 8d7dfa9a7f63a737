/*
 * Keeps one string behind a function-local static and its mutex: the setter replaces it whole, and
 * the getter returns a copy made under the lock.
 */
#include "video_core/renderer_vulkan/frame_capture_note.h"

#include <mutex>

namespace FrameCapture {

namespace {
struct CaptureNote {
    std::mutex mutex;
    std::string text;
};
CaptureNote& Note() {
    static CaptureNote note;
    return note;
}
} // namespace

void SetCaptureNote(std::string note) {
    CaptureNote& n = Note();
    std::scoped_lock lock{n.mutex};
    n.text = std::move(note);
}

std::string GetCaptureNote() {
    CaptureNote& n = Note();
    std::scoped_lock lock{n.mutex};
    return n.text;
}

} // namespace FrameCapture
