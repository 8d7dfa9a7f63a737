#pragma once

// Vulkan::Swapchain: the window's Vulkan surface and the swapchain presented to it. It chooses the
// surface format (HDR10 when the surface offers it and ZQ_HDR asks for it), the present mode (from
// the VSync setting), the image count and the extent; it owns the images' views and one pair of
// binary semaphores per image, acquires images, queues them for presentation and rebuilds itself
// on request. The rules of those choices are free functions below, so they can be checked on any
// query results.
//
// Threads: no lock of its own. Its operations run on the thread that presents, one at a time; the
// presenter holds the queue-submission mutex around Present.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

/// The HDR10 surface format and colour space.
inline constexpr vk::Format HdrSurfaceFormat = vk::Format::eA2B10G10R10UnormPack32;
inline constexpr vk::ColorSpaceKHR HdrColorSpace = vk::ColorSpaceKHR::eHdr10St2084EXT;

/// Whether one entry of `formats` is the HDR10 format with the HDR10 colour space.
bool OffersHdr10(std::span<const vk::SurfaceFormatKHR> formats);
/// The plain format of the swapchain: R8G8B8A8 UNORM with sRGB non-linear when the first entry is
/// undefined (any format goes); else the first R8G8B8A8 or B8G8R8A8 UNORM entry with its colour
/// space; none when there is no such entry (or no entry at all).
std::optional<vk::SurfaceFormatKHR>
ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats);
/// FIFO with VSync on or nothing offered; else MAILBOX, else IMMEDIATE, else FIFO.
vk::PresentModeKHR ChoosePresentMode(std::span<const vk::PresentModeKHR> modes, bool vsync);
/// "Fifo", "Mailbox" or "Immediate" (other modes are never chosen).
const char* PresentModeName(vk::PresentModeKHR mode);

/// What the surface's capabilities give a swapchain asked for width x height.
struct SurfaceProperties {
    vk::Extent2D extent;
    u32 image_count = 0;
    vk::SurfaceTransformFlagBitsKHR transform{};
    vk::CompositeAlphaFlagBitsKHR composite_alpha{};
};
/// The current extent, or the request clamped to the image-extent limits (maximum first) when
/// the surface leaves the size to the swapchain; one image more than the minimum, within a
/// non-zero maximum; the identity transform when supported, else the current one; opaque
/// composite alpha when supported, else the lowest bit the surface supports.
SurfaceProperties ChooseSurfaceProperties(const vk::SurfaceCapabilitiesKHR& capabilities, u32 width,
                                          u32 height);
/// Whether a swapchain can be made with `properties`: a minimised window's surface reports a
/// current extent of 0 x 0, for which no swapchain may exist.
bool CanCreateSwapchain(const SurfaceProperties& properties);

/// What an acquisition or presentation result asks of the swapchain.
enum class SwapchainResult {
    Success, ///< the image was acquired or queued and the swapchain still fits
    Recreate ///< the swapchain no longer fits the surface (or the driver could not say why)
};
/// Classifies a vkAcquireNextImageKHR result: suboptimal, out of date, surface lost and the
/// driver's unknown error ask for a rebuild; anything else logs "Swapchain acquire returned
/// unknown result {}" and stops as unreachable.
SwapchainResult ClassifyAcquireResult(VkResult result);
/// Classifies a vkQueuePresentKHR result: suboptimal and out of date ask for a rebuild; anything
/// else, a lost surface included, stops with "Swapchain presentation failed: {}".
SwapchainResult ClassifyPresentResult(VkResult result);

class Swapchain {
public:
    /// Takes ownership of `surface` and builds the swapchain for the window's current size
    /// (width x height). Every failure to query or create stops the process.
    Swapchain(const Instance& instance, vk::SurfaceKHR surface, u32 width, u32 height);
    /// Destroys the swapchain's objects, then the surface.
    ~Swapchain();

    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    /// Tears the previous swapchain down (after an idle wait) and builds one for width x height.
    /// While the surface's extent is 0 x 0 (a minimised window) no swapchain is made: the
    /// swapchain stays not ready, acquisition fails, and a later Recreate tries again.
    void Create(u32 width, u32 height);
    /// Logs the request, then Create.
    void Recreate(u32 width, u32 height);

    /// Acquires the next image into `image_index`, signalling image_acquired[frame_index]. False
    /// when there is no swapchain (not ready) or it no longer matches the surface (then it needs
    /// recreation, also after an acquisition that succeeded while it was already marked).
    bool AcquireNextImage();
    /// Presents the acquired image after present_ready[image_index]; false when the swapchain
    /// needs recreation. Advances the frame index either way.
    bool Present();

    /// Picks up a changed VSync setting: an idle wait, a new present mode and a recreation.
    void UpdateVsync();
    /// Switches HDR10 output on or off (a recreation) when the surface supports it.
    void SetHDR(bool hdr);

    vk::SurfaceFormatKHR GetSurfaceFormat() const { return surface_format; }
    /// The format of the images: the HDR10 format while HDR is in use.
    vk::Format GetImageFormat() const { return hdr ? HdrSurfaceFormat : surface_format.format; }
    vk::PresentModeKHR GetPresentMode() const { return present_mode; }
    bool GetHDR() const { return hdr; }
    bool SupportsHDR() const { return supports_hdr; }
    vk::Extent2D GetExtent() const { return extent; }
    u32 GetWidth() const { return width; }
    u32 GetHeight() const { return height; }
    u32 GetImageCount() const { return image_count; }
    u32 GetImageIndex() const { return image_index; }
    u32 GetFrameIndex() const { return frame_index; }
    bool NeedsRecreation() const { return needs_recreation; }
    /// Whether a swapchain exists; false while the surface's extent is 0 x 0.
    bool IsReady() const { return static_cast<bool>(swapchain); }
    vk::Image GetImage() const { return images[image_index]; }
    vk::ImageView GetImageView() const { return image_views[image_index]; }
    /// Signalled by the acquisition of the current frame; the presenter's submission waits on it.
    vk::Semaphore GetImageAcquiredSemaphore() const { return image_acquired[frame_index]; }
    /// Signalled by the presenter's submission; presentation waits on it.
    vk::Semaphore GetPresentReadySemaphore() const { return present_ready[image_index]; }

private:
    /// Marks the swapchain for recreation unless `result` is success; true when the image may be
    /// used (success while not marked).
    bool Admit(SwapchainResult result);
    void FindPresentFormat();
    void FindPresentMode();
    void SetSurfaceProperties();
    void SetupImages();
    void RefreshSemaphores();
    void Destroy();

    const Instance& instance;
    vk::SwapchainKHR swapchain;
    vk::SurfaceKHR surface;
    vk::SurfaceFormatKHR surface_format{};
    vk::PresentModeKHR present_mode = vk::PresentModeKHR::eFifo;
    bool vsync = true;
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR transform{};
    vk::CompositeAlphaFlagBitsKHR composite_alpha{};
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> image_views;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool hdr = false;
    bool supports_hdr = false;
};

} // namespace Vulkan
