#pragma once

// Vulkan::UiRenderer: records Dear ImGui's draw data into a colour image the caller renders to
// with dynamic rendering, keeping the pixels already there. Textures come from the UI's texture
// table: the renderer creates a GPU texture for each record that asks for one and destroys it when
// the record asks for that, before it records the frame. One texture is pushed per draw command.
//
// Threads: one thread at a time, holding the UI mutex (the texture table's lock).

#include <array>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "common/ui_textures.h"
#include "video_core/renderer_vulkan/vk_common.h"

struct ImDrawData;

namespace Vulkan {

class Instance;

/// The two dynamic-rendering commands the renderer records.
struct RenderingCommands {
    PFN_vkCmdBeginRendering begin = nullptr;
    PFN_vkCmdEndRendering end = nullptr;
};

/// The core commands when the device has both, else the KHR extension's when it has both, else
/// none. `lookup` answers a command name with the device's entry point or null.
template <typename Lookup>
RenderingCommands PickRenderingCommands(Lookup&& lookup) {
    const auto pick = [&](const char* begin, const char* end) {
        return RenderingCommands{reinterpret_cast<PFN_vkCmdBeginRendering>(lookup(begin)),
                                 reinterpret_cast<PFN_vkCmdEndRendering>(lookup(end))};
    };
    if (const RenderingCommands core = pick("vkCmdBeginRendering", "vkCmdEndRendering");
        core.begin != nullptr && core.end != nullptr) {
        return core;
    }
    if (const RenderingCommands khr = pick("vkCmdBeginRenderingKHR", "vkCmdEndRenderingKHR");
        khr.begin != nullptr && khr.end != nullptr) {
        return khr;
    }
    return {};
}

class UiRenderer {
public:
    /// Builds the pipeline for single-sample rendering into `color_format`, with vertex and index
    /// buffers for max(2, `image_count`) frames in flight: the buffers of a frame are written again
    /// that many frames later, so the caller has waited for that frame's commands by then.
    /// Failures stop the process through Check.
    UiRenderer(const Instance& instance, vk::Format color_format, u32 image_count);
    /// Destroys every GPU texture and object after the device is idle.
    ~UiRenderer();

    UiRenderer(const UiRenderer&) = delete;
    UiRenderer& operator=(const UiRenderer&) = delete;

    /// Frames the buffers cycle through.
    u32 FramesInFlight() const { return static_cast<u32>(frames.size()); }

    /// Serves the table's texture requests (creations wait for their upload; destructions wait
    /// until the graphics queue is idle, both holding the queue mutex), then records `draw_data`
    /// into `target`, which is in the colour-attachment-optimal layout, over `extent`. Draw
    /// commands whose texture is not ready are skipped. `cmdbuf` is recording, outside rendering.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView target, vk::Extent2D extent,
                const ImDrawData& draw_data, Ui::UiTextureTable& textures);

    /// Creates and destroys GPU textures as the table's records ask.
    void UpdateTextures(Ui::UiTextureTable& textures);

private:
    struct GpuTexture {
        VkImage image = VK_NULL_HANDLE;
        VkMemory::Allocation* allocation = nullptr;
        vk::ImageView view;
    };
    struct HostBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkMemory::Allocation* allocation = nullptr;
        void* mapped = nullptr;
        u64 size = 0;
    };
    struct FrameBuffers {
        HostBuffer vertices;
        HostBuffer indices;
    };

    void CreatePipeline(vk::Format color_format);
    void CreateTexture(Ui::UiTexture& texture);
    void DestroyTexture(const Ui::UiTexture* texture);
    void EnsureBuffer(HostBuffer& buffer, u64 size, vk::BufferUsageFlags usage);
    void DestroyBuffer(HostBuffer& buffer);
    void SetUpState(vk::CommandBuffer cmdbuf, const ImDrawData& draw_data, vk::Extent2D extent,
                    const FrameBuffers& buffers);

    const Instance& instance;
    vk::Device device;
    RenderingCommands rendering;
    vk::UniqueSampler sampler;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;
    vk::UniqueCommandPool upload_pool;
    std::unordered_map<const Ui::UiTexture*, GpuTexture> gpu_textures;
    std::vector<FrameBuffers> frames;
    u32 frame_index = 0;
};

} // namespace Vulkan
