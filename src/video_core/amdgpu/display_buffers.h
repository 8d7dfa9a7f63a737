#pragma once

// The guest addresses of the display buffers that video out has registered, kept for the whole
// process: the rasterizer tests a render target's address against them. Entries are never removed.

#include <vector>

#include "common/types.h"

namespace VideoCore {

/// Adds `address` unless it is already listed. Any thread.
void AddDisplayBufferAddress(VAddr address);

/// Whether `address` was ever registered as a display buffer. Any thread.
bool IsDisplayBufferAddress(VAddr address);

/// A copy of the list, in registration order. Any thread.
std::vector<VAddr> DisplayBufferAddresses();

} // namespace VideoCore
