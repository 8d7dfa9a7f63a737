/*
 * Owns the window surface's swapchain together with its image views and semaphores, and rebuilds
 * them when the surface, VSync or HDR state changes. The constructor picks the format and present
 * mode first, because Create reads both; Create then tears down the old objects, queries the
 * surface and builds new ones. For a shown image, AcquireNextImage comes first and sets
 * image_index, and Present then uses that index. Results that call for a rebuild are gathered in
 * needs_recreation, which stays set until Create runs again. The choices themselves are free
 * functions that work on plain values and need no device.
 */
#include "video_core/renderer_vulkan/presenter/swapchain.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/ui_state.h"
#include "video_core/renderer_vulkan/vk_enumerate.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

namespace {

/// Waits for the device; a failure is only logged by `log`.
template <typename Log>
void WaitIdle(vk::Device device, Log&& log) {
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkDeviceWaitIdle(device);
    if (result != VK_SUCCESS) {
        log(ResultName(result));
    }
}

} // namespace

// Format and colour space must match in the same entry; finding each in a different entry does not
// count as HDR support.
bool OffersHdr10(std::span<const vk::SurfaceFormatKHR> formats) {
    return std::any_of(formats.begin(), formats.end(), [](const vk::SurfaceFormatKHR& entry) {
        return entry.format == HdrSurfaceFormat && entry.colorSpace == HdrColorSpace;
    });
}

// Takes the first 8-bit UNORM entry in the surface's own order, with its colour space. None means
// that the list is empty or holds neither accepted format, which FindPresentFormat treats as
// fatal.
std::optional<vk::SurfaceFormatKHR>
ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats) {
    if (formats.empty()) {
        return std::nullopt;
    }
    // A leading undefined format is the surface's way of saying that it has no preference, so the
    // choice is free.
    if (formats.front().format == vk::Format::eUndefined) {
        return vk::SurfaceFormatKHR{vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
    }
    const auto it = std::find_if(formats.begin(), formats.end(), [](const auto& entry) {
        return entry.format == vk::Format::eR8G8B8A8Unorm ||
               entry.format == vk::Format::eB8G8R8A8Unorm;
    });
    if (it == formats.end()) {
        return std::nullopt;
    }
    return *it;
}

// Without VSync, Mailbox is preferred because it replaces the waiting image without tearing;
// Immediate may tear. Fifo is the one mode that Vulkan requires a surface to support, so it also
// serves as the fallback for an empty list.
vk::PresentModeKHR ChoosePresentMode(std::span<const vk::PresentModeKHR> modes, bool vsync) {
    if (vsync || modes.empty()) {
        return vk::PresentModeKHR::eFifo;
    }
    const auto offers = [&modes](vk::PresentModeKHR mode) {
        return std::find(modes.begin(), modes.end(), mode) != modes.end();
    };
    if (offers(vk::PresentModeKHR::eMailbox)) {
        return vk::PresentModeKHR::eMailbox;
    }
    if (offers(vk::PresentModeKHR::eImmediate)) {
        return vk::PresentModeKHR::eImmediate;
    }
    return vk::PresentModeKHR::eFifo;
}

const char* PresentModeName(vk::PresentModeKHR mode) {
    switch (mode) {
    case vk::PresentModeKHR::eMailbox:
        return "Mailbox";
    case vk::PresentModeKHR::eImmediate:
        return "Immediate";
    default:
        return "Fifo";
    }
}

SurfaceProperties ChooseSurfaceProperties(const vk::SurfaceCapabilitiesKHR& capabilities, u32 width,
                                          u32 height) {
    SurfaceProperties properties;
    properties.extent = capabilities.currentExtent;
    // A width of 0xFFFFFFFF means that the surface takes its size from the swapchain, as on
    // Wayland. Only then is the window size used, clamped to the surface's limits; otherwise the
    // surface's current extent is taken as it is.
    if (capabilities.currentExtent.width == std::numeric_limits<u32>::max()) {
        properties.extent.width = std::max(std::min(width, capabilities.maxImageExtent.width),
                                           capabilities.minImageExtent.width);
        properties.extent.height = std::max(std::min(height, capabilities.maxImageExtent.height),
                                            capabilities.minImageExtent.height);
    }
    // One image above the minimum lowers the chance that acquiring has to wait for the
    // presentation engine. A maximum of 0 means no limit: a minimum of 2 with maximum 0 gives 3,
    // and a minimum of 3 with maximum 3 stays at 3.
    properties.image_count = capabilities.minImageCount + 1;
    if (capabilities.maxImageCount != 0) {
        properties.image_count = std::min(properties.image_count, capabilities.maxImageCount);
    }
    properties.transform =
        (capabilities.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity)
            ? vk::SurfaceTransformFlagBitsKHR::eIdentity
            : capabilities.currentTransform;
    const u32 alpha_bits = static_cast<u32>(capabilities.supportedCompositeAlpha);
    if ((capabilities.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque) ||
        alpha_bits == 0) {
        properties.composite_alpha = vk::CompositeAlphaFlagBitsKHR::eOpaque;
    } else {
        // Swapchain creation takes exactly one alpha mode, so the lowest supported bit is
        // isolated: for 0b0110, ~x + 1 ends in 1010, and the AND leaves 0b0010.
        properties.composite_alpha =
            static_cast<vk::CompositeAlphaFlagBitsKHR>(alpha_bits & (~alpha_bits + 1));
    }
    return properties;
}

// Vulkan forbids a swapchain with a zero side, and a minimised window can report one. Create
// checks this before it makes anything.
bool CanCreateSwapchain(const SurfaceProperties& properties) {
    return properties.extent.width != 0 && properties.extent.height != 0;
}

// Suboptimal counts as a recreation although an image was acquired, so that image is given up. A
// lost surface and an unknown error are also answered with a rebuild rather than a stop; other
// codes, including a timeout, are treated as impossible because acquiring waits without limit.
SwapchainResult ClassifyAcquireResult(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return SwapchainResult::Success;
    case VK_SUBOPTIMAL_KHR:
    case VK_ERROR_OUT_OF_DATE_KHR:
    case VK_ERROR_SURFACE_LOST_KHR:
    case VK_ERROR_UNKNOWN:
        return SwapchainResult::Recreate;
    default:
        LOG_CRITICAL(Render_Vulkan, "Swapchain acquire returned unknown result {}",
                     ResultName(result));
        UNREACHABLE();
    }
}

// Stricter than the acquire side: a lost surface or an unknown error fails the assertion here. The
// return after it only matters if the assertion lets execution continue.
SwapchainResult ClassifyPresentResult(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return SwapchainResult::Success;
    case VK_SUBOPTIMAL_KHR:
    case VK_ERROR_OUT_OF_DATE_KHR:
        return SwapchainResult::Recreate;
    default:
        ASSERT_MSG(false, "Swapchain presentation failed: {}", ResultName(result));
        return SwapchainResult::Recreate;
    }
}

Swapchain::Swapchain(const Instance& instance_, vk::SurfaceKHR surface_, u32 width_, u32 height_)
    : instance{instance_}, surface{surface_} {
    FindPresentFormat();
    FindPresentMode();
    Create(width_, height_);
}

// The swapchain must go before the surface it was created from, and this class destroys the
// surface that was handed to the constructor.
Swapchain::~Swapchain() {
    Destroy();
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroySurfaceKHR(instance.GetInstance(), surface, nullptr);
}

void Swapchain::FindPresentFormat() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const VkPhysicalDevice physical = instance.GetPhysicalDevice();
    std::vector<VkSurfaceFormatKHR> raw;
    const VkResult result = EnumerateAll(raw, [&](u32* count, VkSurfaceFormatKHR* data) {
        return d.vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, count, data);
    });
    ASSERT_MSG(result == VK_SUCCESS, "Failed to query surface formats: {}", ResultName(result));
    const std::vector<vk::SurfaceFormatKHR> formats(raw.begin(), raw.end());
    // HDR needs both the surface's offer and IsHdrEnabled(). The answer is settled here once;
    // Create does not query the formats again, and SetHDR ignores requests while this is false.
    supports_hdr = OffersHdr10(formats) && IsHdrEnabled();
    const std::optional<vk::SurfaceFormatKHR> chosen = ChooseSurfaceFormat(formats);
    if (!chosen) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    surface_format = *chosen;
}

void Swapchain::FindPresentMode() {
    // The setting is taken first, so that a failed query does not leave an old value behind
    // that UpdateVsync would answer with a recreation on every frame.
    vsync = Ui::GetSettings().vsync.load();
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const VkPhysicalDevice physical = instance.GetPhysicalDevice();
    std::vector<VkPresentModeKHR> raw;
    const VkResult result = EnumerateAll(raw, [&](u32* count, VkPresentModeKHR* data) {
        return d.vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, count, data);
    });
    if (result != VK_SUCCESS) {
        LOG_ERROR(Render, "Failed to query available present modes, falling back to Fifo as "
                          "guaranteed supported option.");
        present_mode = vk::PresentModeKHR::eFifo;
        return;
    }
    std::vector<vk::PresentModeKHR> modes;
    for (const VkPresentModeKHR mode : raw) {
        modes.push_back(static_cast<vk::PresentModeKHR>(mode));
    }
    present_mode = ChoosePresentMode(modes, vsync);
    std::printf("Swapchain: VSync %s (%s)\n", vsync ? "on" : "off", PresentModeName(present_mode));
}

// Also serves the first creation, when Destroy finds nothing to free. The size is stored even if
// no swapchain can be made, since UpdateVsync and SetHDR recreate with the stored values.
void Swapchain::Create(u32 width_, u32 height_) {
    width = width_;
    height = height_;
    needs_recreation = false;
    Destroy();
    // The semaphores will be new and their number may shrink: start the rotation again.
    frame_index = 0;
    // Runs anew for each creation because the surface's extent and limits follow the window; the
    // checks and the create info below use its results.
    SetSurfaceProperties();
    if (!CanCreateSwapchain({extent, image_count, transform, composite_alpha})) {
        // A minimised window: no swapchain until the surface has a size again.
        needs_recreation = true;
        return;
    }

    const u32 queue_family = instance.GetQueueFamilyIndex();
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface;
    info.minImageCount = image_count;
    info.imageFormat = static_cast<VkFormat>(GetImageFormat());
    // The colour space has to belong with the format from GetImageFormat(), so SetHDR changes the
    // hdr flag before it recreates.
    info.imageColorSpace =
        static_cast<VkColorSpaceKHR>(hdr ? HdrColorSpace : surface_format.colorSpace);
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    // Transfer destination allows clears and blits into the images, colour attachment allows
    // drawing over them, and transfer source allows reading them back.
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = 1;
    info.pQueueFamilyIndices = &queue_family;
    info.preTransform = static_cast<VkSurfaceTransformFlagBitsKHR>(transform);
    info.compositeAlpha = static_cast<VkCompositeAlphaFlagBitsKHR>(composite_alpha);
    info.presentMode = static_cast<VkPresentModeKHR>(present_mode);
    info.clipped = VK_TRUE;
    VkSwapchainKHR handle = VK_NULL_HANDLE;
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateSwapchainKHR(
        instance.GetDevice(), &info, nullptr, &handle);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create swapchain: {}", ResultName(result));
    swapchain = handle;

    // The order matters: SetupImages replaces image_count with the real number of images, and
    // RefreshSemaphores sizes its arrays by it.
    SetupImages();
    RefreshSemaphores();
}

void Swapchain::Recreate(u32 width_, u32 height_) {
    LOG_DEBUG(Render_Vulkan, "Recreate the swapchain: width={} height={} HDR={}", width_, height_,
              hdr);
    Create(width_, height_);
}

void Swapchain::SetSurfaceProperties() {
    VkSurfaceCapabilitiesKHR raw{};
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(
        instance.GetPhysicalDevice(), surface, &raw);
    ASSERT_MSG(result == VK_SUCCESS,
               "Failed to query surface capabilities: {} (the graphics driver cannot show this "
               "window; seen on Windows after the PC woke from sleep: restart the PC)",
               ResultName(result));
    const SurfaceProperties properties =
        ChooseSurfaceProperties(vk::SurfaceCapabilitiesKHR{raw}, width, height);
    extent = properties.extent;
    image_count = properties.image_count;
    transform = properties.transform;
    composite_alpha = properties.composite_alpha;
}

void Swapchain::SetupImages() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const vk::Device device = instance.GetDevice();
    std::vector<VkImage> raw;
    const VkResult result = EnumerateAll(raw, [&](u32* count, VkImage* data) {
        return d.vkGetSwapchainImagesKHR(device, swapchain, count, data);
    });
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create swapchain images: {}", ResultName(result));
    images.assign(raw.begin(), raw.end());
    // The driver may create more images than the requested minimum. The real count must replace
    // the request, because it bounds image_index and the rotation of frame_index.
    image_count = static_cast<u32>(images.size());
    image_views.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        const vk::ImageViewCreateInfo view_info{{},
                                                images[i],
                                                vk::ImageViewType::e2D,
                                                GetImageFormat(),
                                                {},
                                                {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        const vk::Result view_result = device.createImageView(&view_info, nullptr, &image_views[i]);
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}",
                   vk::to_string(view_result));
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, image_views[i], "Swapchain ImageView {}", i);
    }
}

// Expects both arrays to have been emptied by Destroy; handles still in them would be overwritten
// and leaked. Each array gets one semaphore per image, but they are indexed differently:
// image_acquired by frame_index, present_ready by image_index.
void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    const vk::SemaphoreCreateInfo info{};
    for (vk::Semaphore& semaphore : image_acquired) {
        const vk::Result result = device.createSemaphore(&info, nullptr, &semaphore);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image acquired semaphore: {}",
                   vk::to_string(result));
    }
    for (vk::Semaphore& semaphore : present_ready) {
        const vk::Result result = device.createSemaphore(&info, nullptr, &semaphore);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create present ready semaphore: {}",
                   vk::to_string(result));
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, image_acquired[i], "Swapchain Semaphore: image_acquired {}", i);
        SetObjectName(device, present_ready[i], "Swapchain Semaphore: present_ready {}", i);
    }
}

// Turns a classified result into whether the caller may carry on. The flag is sticky: after one
// recreation result, even a later success returns false until Create clears it.
bool Swapchain::Admit(SwapchainResult result) {
    if (result == SwapchainResult::Success) {
        return !needs_recreation;
    }
    needs_recreation = true;
    return false;
}

bool Swapchain::AcquireNextImage() {
    // No swapchain exists while the window has no size; Create has already set needs_recreation in
    // that case, so nothing more is recorded here.
    if (!swapchain) {
        return false;
    }
    // The wait has no time limit, so this can block until an image is released. The semaphore is
    // picked by frame_index because the image's index is not known until the call returns.
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkAcquireNextImageKHR(
        instance.GetDevice(), swapchain, std::numeric_limits<u64>::max(),
        image_acquired[frame_index], VK_NULL_HANDLE, &image_index);
    return Admit(ClassifyAcquireResult(result));
}

bool Swapchain::Present() {
    if (!swapchain) {
        return false;
    }
    // Chosen by image, not by frame: the presentation engine may still be waiting on this
    // semaphore until the same image is acquired again. The work that renders to the image must
    // signal it, or the presentation would wait on nothing.
    const VkSemaphore wait = present_ready[image_index];
    const VkSwapchainKHR handle = swapchain;
    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &wait;
    info.swapchainCount = 1;
    info.pSwapchains = &handle;
    info.pImageIndices = &image_index;
    const VkResult result =
        VULKAN_HPP_DEFAULT_DISPATCHER.vkQueuePresentKHR(instance.GetPresentQueue(), &info);
    const bool presented = Admit(ClassifyPresentResult(result));
    // Advances whatever the result was, since the acquire semaphore of this turn has been used;
    // with 3 images the turns run 0, 1, 2, 0. A failed acquire never gets here and keeps its turn.
    frame_index = (frame_index + 1) % image_count;
    return presented;
}

// Cheap when the setting is unchanged, so it can be asked often. On a change the mode is chosen
// again before the rebuild, because a present mode is fixed when the swapchain is created.
void Swapchain::UpdateVsync() {
    if (vsync == Ui::GetSettings().vsync.load()) {
        return;
    }
    WaitIdle(instance.GetDevice(), [](const std::string& name) {
        LOG_WARNING(Render_Vulkan, "Failed to wait for the device before a VSync change: {}", name);
    });
    FindPresentMode();
    Recreate(width, height);
}

// A request for HDR on a surface without it is dropped silently, and hdr keeps its value. A real
// change rebuilds at the stored size, as format and colour space cannot be altered in a live
// swapchain.
void Swapchain::SetHDR(bool wanted) {
    if (!supports_hdr || wanted == hdr) {
        return;
    }
    WaitIdle(instance.GetDevice(), [](const std::string& name) {
        LOG_WARNING(ImGui, "Failed to wait for Vulkan device idle on mode change: {}", name);
    });
    hdr = wanted;
    Recreate(width, height);
}

// Waits first, because the GPU may still be using the views and semaphores. May be called
// repeatedly or with nothing created: the arrays are emptied and the handle is reset, so a second
// call frees nothing twice.
void Swapchain::Destroy() {
    const vk::Device device = instance.GetDevice();
    WaitIdle(device, [](const std::string& name) {
        LOG_WARNING(Render_Vulkan, "Failed to wait for device to become idle: {}", name);
    });
    // The views go before the swapchain because they refer to its images. The images belong to the
    // swapchain and are freed with it, so they are not destroyed one by one.
    for (const vk::ImageView view : image_views) {
        device.destroyImageView(view);
    }
    image_views.clear();
    if (swapchain) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroySwapchainKHR(device, swapchain, nullptr);
        swapchain = vk::SwapchainKHR{};
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    image_acquired.clear();
    present_ready.clear();
}

} // namespace Vulkan
