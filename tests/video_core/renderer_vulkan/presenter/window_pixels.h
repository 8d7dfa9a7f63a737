#pragma once

// What an X11 window shows, read back from the X server: the oracle for what presentation put on
// the screen, independent of our swapchain and of the driver's own presentation code.

#include <optional>
#include <vector>

#include "common/types.h"

namespace PresenterTest {

/// The window's pixels as 0x00RRGGBB, row by row; none when the server refuses the read.
std::optional<std::vector<u32>> ReadWindowPixels(void* display, void* window, u32 width,
                                                 u32 height);

} // namespace PresenterTest
