/*
 * Copies a rectangle from the window's top left corner out of the X server and unpacks it into a
 * flat vector.
 */
#include "video_core/renderer_vulkan/presenter/window_pixels.h"

#include <cstdint>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace PresenterTest {

std::optional<std::vector<u32>> ReadWindowPixels(void* display, void* window, u32 width,
                                                 u32 height) {
    auto* x_display = static_cast<Display*>(display);
    const auto x_window = static_cast<Window>(reinterpret_cast<std::uintptr_t>(window));
    // Requests already sent on this connection are processed before the image is taken.
    XSync(x_display, False);
    XImage* image = XGetImage(x_display, x_window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    std::vector<u32> pixels;
    pixels.reserve(std::size_t{width} * height);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // The mask drops whatever lies above the 24 colour bits.
            pixels.push_back(static_cast<u32>(
                XGetPixel(image, static_cast<int>(x), static_cast<int>(y)) & 0xFFFFFF));
        }
    }
    // Frees the pixel data together with the image structure.
    XDestroyImage(image);
    return pixels;
}

} // namespace PresenterTest
