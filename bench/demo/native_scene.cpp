// The demo benchmark's reference: the demo title's scene drawn by a plain Vulkan program of our own
// and presented, as a native PC game would draw it. Same window (1280 x 720), same content as the
// demo (tests/guests/demo/scene.py through its generated header): cleared to the first clear
// colour, the four coloured triangles in one draw, the two 64 x 64 textured triangles (one
// R8G8B8A8 unorm, one sRGB texture, nearest sampling) in a draw each, all moving per frame, into
// an R8G8B8A8 sRGB image of the display's size; then the image is blitted into the acquired
// swapchain image and presented, VSync off (immediate or mailbox presentation where the surface
// offers it), two frames in flight. The vertices are written into host-visible memory every
// frame, as the demo writes its own.
//
//     native_scene [FRAMES]
// prints "native: <ms> ms per frame" for the frames after the first kWarmUpFrames (the time from
// the presentation of frame kWarmUpFrames to the last presentation, over the frames between them),
// then "native: <n> frames" and exits with status 0; any failure prints "native: <what>" and
// exits with status 1. Needs an X display (run it under xvfb-run -a).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <vulkan/vulkan.hpp>

// Draws a fixed animated scene for a given number of frames and times it. Renderer's constructor
// builds the Vulkan objects in dependency order, from instance to per-frame slots, then main calls
// DrawFrame once per frame number. Each call waits for its slot's previous use, computes vertices
// from the frame number alone, draws into one offscreen image shared by all frames, and blits that
// to the swapchain. Fences guard what the CPU rewrites, semaphores order acquire, blit and
// present, and barriers order the use of the shared image. Setup and drawing failures detected by
// explicit checks end in Fail.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

extern "C" {
#include "demo_scene.h"
}
#include "native_colour_frag.h"
#include "native_colour_vert.h"
#include "native_texture_frag.h"
#include "native_texture_vert.h"

namespace {

using u32 = std::uint32_t;
using s32 = std::int32_t;
using u64 = std::uint64_t;

constexpr int kDefaultFrames = 120;
constexpr int kWarmUpFrames = 10;
constexpr int kFramesInFlight = 2;
// Used both to create the scene image and to build the pipelines; dynamic rendering requires the
// two to agree, so change it only here.
constexpr vk::Format kSceneFormat = vk::Format::eR8G8B8A8Srgb;
/// Vertex data of one frame: 12 coloured vertices of six floats, 6 textured ones of four.
constexpr size_t kColouredVertices = 3 * DemoTriangleCount;
constexpr size_t kTexturedVertices = 3 * DemoTexturedCount;
// With 12 vertices this is 12 * 6 * 4 = 288 bytes. It is also the offset at which the textured
// vertices are bound, so it has to match what WriteVertices emits first.
constexpr vk::DeviceSize kColouredBytes = kColouredVertices * 6 * sizeof(float);
// 288 bytes plus 6 * 4 * 4 = 96 for the textured part gives 384 bytes per frame slot.
constexpr vk::DeviceSize kFrameVertexBytes = kColouredBytes + kTexturedVertices * 4 * sizeof(float);

// std::exit does not unwind the stack, so a live Renderer is not destroyed on this path. Being
// noreturn lets value-returning callers such as MemoryType end with it.
[[noreturn]] void Fail(const std::string& what) {
    std::printf("native: %s\n", what.c_str());
    std::exit(1);
}

// Maps pixels to clip space: at a width of 1280, x = 0 gives -1, 960 gives 0.5 and 1280 gives 1.
float ClipX(int x) {
    return static_cast<float>(x) / (DemoWidth / 2) - 1.0f;
}
// Vulkan's clip space has y pointing down, so pixel row 0 maps to -1 at the top and no flip is
// needed.
float ClipY(int y) {
    return static_cast<float>(y) / (DemoHeight / 2) - 1.0f;
}

/// The scene's motion: `speed` pixels a frame, turning back at 0 and at `range`.
int Offset(int frame, int speed, int range) {
    // A triangle wave with period 2 * range: speed 3 and range 100 at frame 50 give 150 % 200 =
    // 150, past the turn, so the result is 200 - 150 = 50. The range must not be 0, as the
    // remainder would then be undefined; a speed of 0 keeps the triangle still.
    const int t = (frame * speed) % (2 * range);
    return t < range ? t : 2 * range - t;
}

// The scene header stores floats as bit patterns, so 0x3F800000 becomes 1.0f. Copying the bytes
// reinterprets them without breaking the aliasing rules, where a cast would convert the integer's
// value.
float FloatOf(unsigned int bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

/// Writes frame `frame`'s vertices: the coloured triangles, then the textured ones.
void WriteVertices(float* out, int frame) {
    // Each vertex is x, y and four colour floats, the six-float stride given to the colour
    // pipeline. The output pointer runs on into the textured loop without a gap, so the caller
    // must provide kFrameVertexBytes.
    for (const DemoTriangle& triangle : DemoTriangles) {
        const int dx = Offset(frame, triangle.speed[0], triangle.range[0]);
        const int dy = Offset(frame, triangle.speed[1], triangle.range[1]);
        for (int i = 0; i < 3; ++i) {
            *out++ = ClipX(triangle.corners[i][0] + dx);
            *out++ = ClipY(triangle.corners[i][1] + dy);
            for (int c = 0; c < 4; ++c) {
                *out++ = FloatOf(triangle.colours[i][c]);
            }
        }
    }
    for (const DemoTextured& textured : DemoTexturedTriangles) {
        const int x = textured.origin[0] + Offset(frame, textured.speed[0], textured.range[0]);
        const int y = textured.origin[1] + Offset(frame, textured.speed[1], textured.range[1]);
        // A right triangle with its square corner at (x, y) and legs running right and down. The
        // last two numbers are texture coordinates, which span 0 to 1 along each leg whatever the
        // size.
        const int corners[3][4] = {
            {x, y, 0, 0}, {x + textured.size, y, 1, 0}, {x, y + textured.size, 0, 1}};
        for (const auto& corner : corners) {
            *out++ = ClipX(corner[0]);
            *out++ = ClipY(corner[1]);
            *out++ = static_cast<float>(corner[2]);
            *out++ = static_cast<float>(corner[3]);
        }
    }
}

// A buffer with its own allocation, mapped from creation until the memory is freed; freeing mapped
// memory ends the mapping, so there is no separate unmap.
struct Buffer {
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    void* mapped = nullptr;
};

struct Image {
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    vk::UniqueImageView view;
};

class Renderer {
public:
    // The order matters: the device choice needs the surface, CreateTargets submits an upload and
    // so needs the queue and command pool, and CreatePipelines writes the texture views into
    // descriptor sets.
    explicit Renderer(SDL_Window* window) {
        CreateInstance(window);
        CreateDevice();
        CreateSwapchain();
        CreateTargets();
        CreatePipelines();
        CreateFrames();
    }

    // The last frames may still be executing, and the member handles are destroyed right after
    // this body, so the GPU has to finish first.
    ~Renderer() {
        if (device) {
            device->waitIdle();
        }
    }

    /// Draws and presents frame `frame`.
    void DrawFrame(int frame) {
        // With two slots, frame 5 takes slot 1, last used by frame 3. The CPU therefore gets at
        // most two frames ahead of the GPU.
        FrameSlot& slot = slots[frame % kFramesInFlight];
        // Once this fence has signalled, the GPU has finished with the slot's command buffer,
        // vertex memory and acquire semaphore, and all three can be reused below.
        if (device->waitForFences(*slot.done, VK_TRUE, std::numeric_limits<u64>::max()) !=
            vk::Result::eSuccess) {
            Fail("a frame's fence wait failed");
        }
        const auto [acquired, index] = device->acquireNextImageKHR(
            *swapchain, std::numeric_limits<u64>::max(), *slot.acquired, {});
        // A suboptimal swapchain still delivers a usable image and signals the semaphore, so the
        // frame goes on; the blit scales if the sizes differ.
        if (acquired != vk::Result::eSuccess && acquired != vk::Result::eSuboptimalKHR) {
            Fail("no swapchain image: " + vk::to_string(acquired));
        }
        // A fence must be unsignalled when it is submitted, so the reset belongs between the wait
        // above and the submission below.
        device->resetFences(*slot.done);
        // The memory is host-coherent, so no flush is needed, and the queue submission makes the
        // writes visible to the GPU. Writing before the fence wait would alter vertices still
        // being read.
        WriteVertices(static_cast<float*>(slot.vertices.mapped), frame);

        const vk::CommandBuffer cmd = *slot.commands;
        // Beginning a buffer that was recorded before resets it implicitly, which is allowed
        // because the pool was created with eResetCommandBuffer.
        cmd.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        using Stage = vk::PipelineStageFlagBits2;
        using Access = vk::AccessFlagBits2;
        using Layout = vk::ImageLayout;
        // The one scene image is shared by both frames in flight, so this waits for the previous
        // frame's blit to finish reading it. A write after a read needs only execution ordering,
        // hence no source access. Starting from eUndefined discards the old pixels, which the
        // clear replaces anyway.
        Barrier(cmd, *scene.image, Stage::eTransfer, {}, Stage::eColorAttachmentOutput,
                Access::eColorAttachmentWrite, Layout::eUndefined,
                Layout::eColorAttachmentOptimal);
        const auto& clear = DemoClearColours[0];
        const vk::RenderingAttachmentInfo attachment{
            *scene.view,
            Layout::eColorAttachmentOptimal,
            {},
            {},
            {},
            vk::AttachmentLoadOp::eClear,
            vk::AttachmentStoreOp::eStore,
            vk::ClearColorValue{std::array<float, 4>{FloatOf(clear[0]), FloatOf(clear[1]),
                                                     FloatOf(clear[2]), FloatOf(clear[3])}}};
        const vk::Rect2D area{{0, 0}, {DemoWidth, DemoHeight}};
        cmd.beginRendering(vk::RenderingInfo{{}, area, 1, 0, attachment});
        cmd.setViewport(0, vk::Viewport{0, 0, DemoWidth, DemoHeight, 0, 1});
        cmd.setScissor(0, area);
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, *colour_pipeline);
        cmd.bindVertexBuffers(0, *slot.vertices.buffer, vk::DeviceSize{0});
        cmd.draw(kColouredVertices, 1, 0, 0);
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, *texture_pipeline);
        // Binding at the end of the coloured block makes vertex numbering restart at 0, so
        // textured triangle t starts at vertex 3 * t.
        cmd.bindVertexBuffers(0, *slot.vertices.buffer, kColouredBytes);
        for (u32 t = 0; t < DemoTexturedCount; ++t) {
            // The scene's texture number indexes texture_sets directly, so it has to be 0 or 1.
            // The set changes between triangles, which is why each needs its own draw.
            cmd.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, *texture_layout, 0,
                                   texture_sets[DemoTexturedTriangles[t].texture], {});
            cmd.draw(3, 1, 3 * t, 0);
        }
        cmd.endRendering();

        const vk::Image target = swapchain_images[index];
        // Makes the finished colour writes visible to the blit and moves the image to the layout
        // that the blit reads from.
        Barrier(cmd, *scene.image, Stage::eColorAttachmentOutput, Access::eColorAttachmentWrite,
                Stage::eBlit, Access::eTransferRead, Layout::eColorAttachmentOptimal,
                Layout::eTransferSrcOptimal);
        // The old contents can be dropped because the blit covers the whole image. The source
        // stage must lie within the stage the acquire semaphore is waited on at, so that the
        // layout change cannot start before the image is handed over.
        Barrier(cmd, target, Stage::eBlit, {}, Stage::eBlit, Access::eTransferWrite,
                Layout::eUndefined, Layout::eTransferDstOptimal);
        const vk::ImageSubresourceLayers layer{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        const vk::ImageBlit blit{
            layer,
            {vk::Offset3D{0, 0, 0}, vk::Offset3D{DemoWidth, DemoHeight, 1}},
            layer,
            {vk::Offset3D{0, 0, 0}, vk::Offset3D{static_cast<s32>(extent.width),
                                                 static_cast<s32>(extent.height), 1}}};
        // At equal sizes this copies pixel for pixel; the linear filter matters only when the
        // surface's extent differs from the scene's.
        cmd.blitImage(*scene.image, Layout::eTransferSrcOptimal, target,
                      Layout::eTransferDstOptimal, blit, vk::Filter::eLinear);
        // No destination access is named, because the semaphore signalled by the submission makes
        // the writes visible to presentation.
        Barrier(cmd, target, Stage::eBlit, Access::eTransferWrite, Stage::eBottomOfPipe, {},
                Layout::eTransferDstOptimal, Layout::ePresentSrcKHR);
        cmd.end();

        // The acquire semaphore holds back transfer work, which includes the blit stage named in
        // the swapchain image's barrier.
        const vk::PipelineStageFlags wait_stage = vk::PipelineStageFlagBits::eTransfer;
        // The signalled semaphore is chosen by image index, not by slot. The slot's fence says
        // nothing about when presentation has finished waiting on a semaphore, whereas acquiring
        // the same image again means its earlier presentation is done with it.
        const vk::SubmitInfo submit{*slot.acquired, wait_stage, cmd, *rendered[index]};
        queue.submit(submit, *slot.done);
        const vk::PresentInfoKHR present{*rendered[index], *swapchain, index};
        // The pointer overload returns the result code instead of throwing, so errors reach the
        // check below.
        const vk::Result shown = queue.presentKHR(&present);
        if (shown != vk::Result::eSuccess && shown != vk::Result::eSuboptimalKHR) {
            Fail("presentation failed: " + vk::to_string(shown));
        }
    }

private:
    // What one frame in flight needs for itself; DrawFrame touches it only after waiting for
    // `done`.
    struct FrameSlot {
        vk::UniqueCommandBuffer commands;
        vk::UniqueFence done;
        vk::UniqueSemaphore acquired;
        Buffer vertices;
    };

    // Covers one mip level and one layer, which is all that the images here have. There is no
    // queue ownership transfer, since a single queue does all the work.
    static void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::PipelineStageFlags2 src_stage,
                        vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                        vk::AccessFlags2 dst_access, vk::ImageLayout from, vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 barrier{
            src_stage, src_access, dst_stage,
            dst_access, from,       to,
            VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image,
            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
    }

    void CreateInstance(SDL_Window* window) {
        // Function pointers load in three steps: the global ones here through SDL's loader, then
        // the instance's, then the device's. Each step must precede the first call that relies on
        // it. The window must already exist with the Vulkan flag, which makes SDL load the
        // library.
        VULKAN_HPP_DEFAULT_DISPATCHER.init(
            reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr()));
        unsigned int count = 0;
        // The first call only reports the count; the second fills an array of that size.
        SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr);
        std::vector<const char*> extensions(count);
        SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data());
        // Version 1.3 makes dynamic rendering and synchronization2 core, so neither needs an
        // extension, though both still have to be enabled on the device.
        const vk::ApplicationInfo app{"zqport native scene", 1, nullptr, 0, VK_API_VERSION_1_3};
        instance = vk::createInstanceUnique(vk::InstanceCreateInfo{{}, &app, {}, extensions});
        VULKAN_HPP_DEFAULT_DISPATCHER.init(*instance);
        VkSurfaceKHR raw = VK_NULL_HANDLE;
        if (!SDL_Vulkan_CreateSurface(window, *instance, &raw)) {
            Fail(std::string{"no surface: "} + SDL_GetError());
        }
        surface = vk::UniqueSurfaceKHR{raw, *instance};
    }

    void CreateDevice() {
        const std::vector<vk::PhysicalDevice> devices = instance->enumeratePhysicalDevices();
        if (devices.empty()) {
            Fail("no Vulkan device");
        }
        physical = devices.front();
        const auto families = physical.getQueueFamilyProperties();
        std::optional<u32> family;
        // Takes the first family that can both draw and present, so one queue serves for
        // everything and the swapchain can be exclusive. The loop ends as soon as one is found.
        for (u32 i = 0; i < families.size() && !family; ++i) {
            if ((families[i].queueFlags & vk::QueueFlagBits::eGraphics) &&
                physical.getSurfaceSupportKHR(i, *surface)) {
                family = i;
            }
        }
        if (!family) {
            Fail("no queue family draws and presents");
        }
        queue_family = *family;
        const float priority = 1.0f;
        const vk::DeviceQueueCreateInfo queue_info{{}, queue_family, 1, &priority};
        const std::array<const char*, 1> extensions{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
        vk::PhysicalDeviceVulkan13Features features13{};
        features13.dynamicRendering = VK_TRUE;
        features13.synchronization2 = VK_TRUE;
        // The 1.3 features travel in the pNext chain; without them beginRendering and
        // pipelineBarrier2 could not be used.
        const vk::DeviceCreateInfo info{{}, queue_info, {}, extensions, nullptr, &features13};
        device = physical.createDeviceUnique(info);
        VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);
        queue = device->getQueue(queue_family, 0);
        pool = device->createCommandPoolUnique(
            {vk::CommandPoolCreateFlagBits::eResetCommandBuffer, queue_family});
    }

    void CreateSwapchain() {
        const vk::SurfaceCapabilitiesKHR caps = physical.getSurfaceCapabilitiesKHR(*surface);
        const auto formats = physical.getSurfaceFormatsKHR(*surface);
        vk::SurfaceFormatKHR format = formats.front();
        for (const vk::SurfaceFormatKHR& candidate : formats) {
            if (candidate.format == vk::Format::eB8G8R8A8Unorm ||
                candidate.format == vk::Format::eR8G8B8A8Unorm) {
                format = candidate;
                break;
            }
        }
        const auto modes = physical.getSurfacePresentModesKHR(*surface);
        // FIFO is the one mode that every surface must support. The loop replaces it only while it
        // is still the choice, so immediate wins over mailbox when both are offered.
        vk::PresentModeKHR mode = vk::PresentModeKHR::eFifo;
        for (const vk::PresentModeKHR wanted :
             {vk::PresentModeKHR::eImmediate, vk::PresentModeKHR::eMailbox}) {
            if (mode == vk::PresentModeKHR::eFifo &&
                std::find(modes.begin(), modes.end(), wanted) != modes.end()) {
                mode = wanted;
            }
        }
        // A width of all ones means that the surface takes its size from the swapchain, so the
        // scene's own size is used.
        extent = caps.currentExtent.width != std::numeric_limits<u32>::max()
                     ? caps.currentExtent
                     : vk::Extent2D{DemoWidth, DemoHeight};
        // One more than the minimum, and at least three: a minimum of 1 gives 3, and 3 gives 4. A
        // maximum of 0 means no limit; otherwise it caps the count, so a minimum and maximum of 3
        // give 3.
        u32 images = std::max(caps.minImageCount + 1, 3u);
        if (caps.maxImageCount != 0) {
            images = std::min(images, caps.maxImageCount);
        }
        swapchain = device->createSwapchainKHRUnique(
            {{},
             *surface,
             images,
             format.format,
             format.colorSpace,
             extent,
             1,
             vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eColorAttachment,
             vk::SharingMode::eExclusive,
             {},
             caps.currentTransform,
             vk::CompositeAlphaFlagBitsKHR::eOpaque,
             mode,
             VK_TRUE});
        swapchain_images = device->getSwapchainImagesKHR(*swapchain);
        for (size_t i = 0; i < swapchain_images.size(); ++i) {
            rendered.push_back(device->createSemaphoreUnique({}));
        }
    }

    // Bit i of `bits` says whether the resource accepts memory type i. With bits 0b0110, type 0 is
    // skipped even if its properties fit, and the first of types 1 and 2 that has all the wanted
    // flags is returned.
    u32 MemoryType(u32 bits, vk::MemoryPropertyFlags wanted) const {
        const vk::PhysicalDeviceMemoryProperties properties = physical.getMemoryProperties();
        for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
            if ((bits >> i & 1) && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
                return i;
            }
        }
        Fail("no memory type fits");
    }

    Buffer MakeBuffer(vk::DeviceSize size, vk::BufferUsageFlags usage) const {
        Buffer result;
        result.buffer = device->createBufferUnique({{}, size, usage});
        const vk::MemoryRequirements needs = device->getBufferMemoryRequirements(*result.buffer);
        result.memory = device->allocateMemoryUnique(
            {needs.size, MemoryType(needs.memoryTypeBits,
                                    vk::MemoryPropertyFlagBits::eHostVisible |
                                        vk::MemoryPropertyFlagBits::eHostCoherent)});
        device->bindBufferMemory(*result.buffer, *result.memory, 0);
        result.mapped = device->mapMemory(*result.memory, 0, size);
        return result;
    }

    Image MakeImage(vk::Format format, u32 width, u32 height, vk::ImageUsageFlags usage) const {
        Image result;
        // Fields left unset keep Vulkan-Hpp's defaults: one sample, optimal tiling and an
        // undefined initial layout. Every image therefore needs a transition before its first use.
        vk::ImageCreateInfo info{};
        info.setImageType(vk::ImageType::e2D)
            .setFormat(format)
            .setExtent({width, height, 1})
            .setMipLevels(1)
            .setArrayLayers(1)
            .setUsage(usage);
        result.image = device->createImageUnique(info);
        const vk::MemoryRequirements needs = device->getImageMemoryRequirements(*result.image);
        result.memory = device->allocateMemoryUnique(
            {needs.size,
             MemoryType(needs.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal)});
        device->bindImageMemory(*result.image, *result.memory, 0);
        result.view = device->createImageViewUnique(
            {{},
             *result.image,
             vk::ImageViewType::e2D,
             format,
             {},
             vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        return result;
    }

    /// The scene image and both textures, the textures filled once through a staging buffer.
    void CreateTargets() {
        using Usage = vk::ImageUsageFlagBits;
        scene = MakeImage(kSceneFormat, DemoWidth, DemoHeight,
                          Usage::eColorAttachment | Usage::eTransferSrc);
        // One size serves both textures, so the two texel arrays have to be equally large.
        constexpr vk::DeviceSize texture_bytes = sizeof(DemoLinearTexels);
        textures[DemoLinearTexture] = MakeImage(vk::Format::eR8G8B8A8Unorm, DemoTextureSize,
                                                DemoTextureSize, Usage::eSampled | Usage::eTransferDst);
        textures[DemoTiledTexture] = MakeImage(vk::Format::eR8G8B8A8Srgb, DemoTextureSize,
                                               DemoTextureSize, Usage::eSampled | Usage::eTransferDst);
        const Buffer staging = MakeBuffer(2 * texture_bytes, vk::BufferUsageFlagBits::eTransferSrc);
        std::memcpy(staging.mapped, DemoLinearTexels, texture_bytes);
        std::memcpy(static_cast<char*>(staging.mapped) + texture_bytes, DemoTiledTexels,
                    texture_bytes);

        vk::UniqueCommandBuffer upload = std::move(
            device->allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1})
                .front());
        upload->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        using Stage = vk::PipelineStageFlagBits2;
        using Access = vk::AccessFlagBits2;
        using Layout = vk::ImageLayout;
        // The texture index also selects the half of the staging buffer, so the linear texels,
        // copied first, must belong to texture 0 and the tiled ones to texture 1.
        for (int t = 0; t < 2; ++t) {
            const vk::Image image = *textures[t].image;
            Barrier(*upload, image, Stage::eTopOfPipe, {}, Stage::eCopy, Access::eTransferWrite,
                    Layout::eUndefined, Layout::eTransferDstOptimal);
            const vk::BufferImageCopy region{
                t * texture_bytes, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0},
                {DemoTextureSize, DemoTextureSize, 1}};
            upload->copyBufferToImage(*staging.buffer, image, Layout::eTransferDstOptimal, region);
            Barrier(*upload, image, Stage::eCopy, Access::eTransferWrite, Stage::eFragmentShader,
                    Access::eShaderSampledRead, Layout::eTransferDstOptimal,
                    Layout::eShaderReadOnlyOptimal);
        }
        upload->end();
        queue.submit(vk::SubmitInfo{{}, {}, *upload}, {});
        // The staging buffer and the upload command buffer are destroyed on return, so the copy
        // has to be complete by then.
        queue.waitIdle();
    }

    // Both pipelines share everything but shaders, layout, stride and second attribute. The
    // position is always two floats at offset 0, so the second attribute starts at byte 8. The
    // shader modules can go once the pipeline exists.
    vk::UniquePipeline MakePipeline(std::span<const u32> vertex, std::span<const u32> fragment,
                                    vk::PipelineLayout layout, u32 stride,
                                    vk::Format second_attribute) {
        const vk::UniqueShaderModule vs = device->createShaderModuleUnique({{}, vertex});
        const vk::UniqueShaderModule fs = device->createShaderModuleUnique({{}, fragment});
        const std::array stages{
            vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, *vs, "main"},
            vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, *fs, "main"}};
        const vk::VertexInputBindingDescription binding{0, stride};
        const std::array attributes{
            vk::VertexInputAttributeDescription{0, 0, vk::Format::eR32G32Sfloat, 0},
            vk::VertexInputAttributeDescription{1, 0, second_attribute, 8}};
        const vk::PipelineVertexInputStateCreateInfo input{{}, binding, attributes};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            {}, vk::PrimitiveTopology::eTriangleList};
        // The counts are fixed here but the pointers stay null, because viewport and scissor are
        // dynamic and DrawFrame must set them before drawing.
        const vk::PipelineViewportStateCreateInfo viewport{{}, 1, nullptr, 1, nullptr};
        vk::PipelineRasterizationStateCreateInfo raster{};
        // Nothing is culled, so the winding order of the scene's triangles does not matter.
        raster.cullMode = vk::CullModeFlagBits::eNone;
        raster.lineWidth = 1.0f;
        const vk::PipelineMultisampleStateCreateInfo multisample{};
        vk::PipelineColorBlendAttachmentState blend_attachment{};
        blend_attachment.colorWriteMask =
            vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
            vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
        const vk::PipelineColorBlendStateCreateInfo blend{
            {}, VK_FALSE, vk::LogicOp::eCopy, blend_attachment};
        const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
        const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
        // Stands in for a render pass: it is chained into the pipeline's pNext and names the
        // format of the one colour attachment.
        const vk::PipelineRenderingCreateInfo rendering{0, kSceneFormat};
        const vk::GraphicsPipelineCreateInfo info{
            {},        stages,     &input,  &assembly, nullptr, &viewport, &raster,
            &multisample, nullptr, &blend,  &dynamic,  layout,  {},        0,
            {},        -1,         &rendering};
        auto [result, pipeline] = device->createGraphicsPipelineUnique({}, info);
        if (result != vk::Result::eSuccess) {
            Fail("no pipeline: " + vk::to_string(result));
        }
        // A structured binding is not moved implicitly on return, and a unique handle cannot be
        // copied, so the explicit move is required.
        return std::move(pipeline);
    }

    void CreatePipelines() {
        colour_layout = device->createPipelineLayoutUnique({});
        colour_pipeline = MakePipeline(kNativeColourVert, kNativeColourFrag, *colour_layout,
                                       6 * sizeof(float), vk::Format::eR32G32B32A32Sfloat);

        const vk::DescriptorSetLayoutBinding binding{
            0, vk::DescriptorType::eCombinedImageSampler, 1, vk::ShaderStageFlagBits::eFragment};
        set_layout = device->createDescriptorSetLayoutUnique({{}, binding});
        texture_layout = device->createPipelineLayoutUnique({{}, *set_layout});
        texture_pipeline = MakePipeline(kNativeTextureVert, kNativeTextureFrag, *texture_layout,
                                        4 * sizeof(float), vk::Format::eR32G32Sfloat);

        vk::SamplerCreateInfo sampler_info{};
        sampler_info.addressModeU = vk::SamplerAddressMode::eClampToEdge;
        sampler_info.addressModeV = vk::SamplerAddressMode::eClampToEdge;
        sampler = device->createSamplerUnique(sampler_info);
        // Sized exactly for the two sets allocated below, one sampler each; another texture would
        // need both numbers raised.
        const vk::DescriptorPoolSize size{vk::DescriptorType::eCombinedImageSampler, 2};
        descriptor_pool = device->createDescriptorPoolUnique({{}, 2, size});
        const std::array layouts{*set_layout, *set_layout};
        const std::vector<vk::DescriptorSet> sets =
            device->allocateDescriptorSets({*descriptor_pool, layouts});
        for (int t = 0; t < 2; ++t) {
            texture_sets[t] = sets[t];
            // The layout named here has to be the one in which CreateTargets leaves the textures.
            const vk::DescriptorImageInfo image{*sampler, *textures[t].view,
                                                vk::ImageLayout::eShaderReadOnlyOptimal};
            device->updateDescriptorSets(
                vk::WriteDescriptorSet{sets[t], 0, 0, vk::DescriptorType::eCombinedImageSampler,
                                       image},
                {});
        }
    }

    void CreateFrames() {
        auto commands = device->allocateCommandBuffersUnique(
            {*pool, vk::CommandBufferLevel::ePrimary, kFramesInFlight});
        for (int i = 0; i < kFramesInFlight; ++i) {
            slots[i].commands = std::move(commands[i]);
            // Created signalled, so that the first wait on each slot returns at once instead of
            // blocking for a submission that never happened.
            slots[i].done = device->createFenceUnique({vk::FenceCreateFlagBits::eSignaled});
            slots[i].acquired = device->createSemaphoreUnique({});
            slots[i].vertices =
                MakeBuffer(kFrameVertexBytes, vk::BufferUsageFlagBits::eVertexBuffer);
        }
    }

    // Members are destroyed in reverse order of declaration, so each owner must stay above what it
    // created: the instance above surface and device, the device above its objects, and the pools
    // above what is allocated from them.
    vk::UniqueInstance instance;
    vk::UniqueSurfaceKHR surface;
    vk::PhysicalDevice physical;
    u32 queue_family = 0;
    vk::UniqueDevice device;
    vk::Queue queue;
    vk::UniqueCommandPool pool;
    vk::Extent2D extent;
    vk::UniqueSwapchainKHR swapchain;
    // Owned by the swapchain, so these are plain handles that are not destroyed separately.
    std::vector<vk::Image> swapchain_images;
    std::vector<vk::UniqueSemaphore> rendered; ///< per swapchain image
    Image scene;
    std::array<Image, 2> textures;
    vk::UniquePipelineLayout colour_layout;
    vk::UniquePipeline colour_pipeline;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout texture_layout;
    vk::UniquePipeline texture_pipeline;
    vk::UniqueSampler sampler;
    vk::UniqueDescriptorPool descriptor_pool;
    // Plain handles as well: the sets are released together with descriptor_pool.
    std::array<vk::DescriptorSet, 2> texture_sets;
    std::array<FrameSlot, kFramesInFlight> slots;
};

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : kDefaultFrames;
    // Text that is not a number reads as 0 and is refused here too. The smallest accepted count is
    // 12, which leaves one interval to measure; 11 would make the divisor below 0.
    if (frames <= kWarmUpFrames + 1) {
        Fail("give more than " + std::to_string(kWarmUpFrames + 1) + " frames");
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        Fail(std::string{"SDL: "} + SDL_GetError());
    }
    SDL_Window* window =
        SDL_CreateWindow("zqport native scene", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         DemoWidth, DemoHeight, SDL_WINDOW_VULKAN);
    if (window == nullptr) {
        Fail(std::string{"no window: "} + SDL_GetError());
    }
    {
        // The enclosing block destroys the renderer, and with it the surface and swapchain, before
        // the window they belong to.
        Renderer renderer{window};
        using Clock = std::chrono::steady_clock;
        Clock::time_point first{};
        for (int frame = 0; frame < frames; ++frame) {
            // Keeps SDL's event handling going; the events are not read, so a request to close the
            // window does not stop the run.
            SDL_PumpEvents();
            renderer.DrawFrame(frame);
            // Taken after the frame's presentation call returns, so setup and the first 11 frames,
            // 0 to 10, stay outside the measurement.
            if (frame == kWarmUpFrames) {
                first = Clock::now();
            }
        }
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - first).count();
        // Divides by intervals, not frames: the default 120 frames run from the end of frame 10 to
        // the end of frame 119, which is 109 intervals.
        std::printf("native: %.4f ms per frame\n", ms / (frames - 1 - kWarmUpFrames));
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
    std::printf("native: %d frames\n", frames);
    return 0;
}
