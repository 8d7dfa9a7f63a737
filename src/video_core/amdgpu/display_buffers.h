#pragma once

// The guest addresses of the display buffers that video out has registered, kept for the whole
// process: the rasterizer tests a render target's address against them. Entries are never removed.

#include <atomic>
#include <vector>

#include "common/types.h"

namespace VideoCore {

/// Adds `address` unless it is already listed. Any thread.
void AddDisplayBufferAddress(VAddr address);

/// Whether `address` was ever registered as a display buffer. Any thread.
bool IsDisplayBufferAddress(VAddr address);

/// A copy of the list, in registration order. Any thread.
std::vector<VAddr> DisplayBufferAddresses();

/// What video out tells the rasterizer: the buffer the last flip showed and the frame-capture
/// state. Video out arms a capture (0 to 1) on its present path; the thread that records draws
/// starts (1 to 2) and ends (2 to 0) it. Atomics, as the two sides run on different threads.
struct DisplayState {
    std::atomic<VAddr> last_flip_address{0}; ///< 0 after a blank flip
    std::atomic<u32> capture_state{0};       ///< 0 idle, 1 armed, 2 capturing
    std::atomic<u8> capture_requested{0};    ///< set by the window's capture key
};
/// The process's one display state.
DisplayState& GetDisplayState();

} // namespace VideoCore
