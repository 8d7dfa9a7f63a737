#pragma once

// VideoCore::TileManager: converts images between the console's GCN tiled layouts and linear
// element arrays on the GPU. A detiler reads an image's tiled bytes (every level, layer and depth
// slice) and writes its elements linearly; a tiler does the reverse. Pipelines are built on first
// use from the build-time modules of shaders/tiling.comp (micro- or macro-tiled, by bits per
// element), specialised with the image's tiling parameters, and kept per TilingPipelineKey until
// the manager is destroyed.
//
// A caller prepares a dispatch: it copies the image's TilingInfo (tiling_reference.h) into
// ParamStream() at the device's uniform-offset alignment, binds the tiled range of the buffer
// cache and a staging range of guest_size bytes, and records GroupCount(info) groups.
//
// Threads: GetTilingPipeline must not overlap with itself (the texture cache calls it with its
// lookup lock held); the recorded command carries everything by value and may run on the
// scheduler's record thread.

#include <unordered_map>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class StreamBuffer;

/// What a tiling pipeline depends on: two images equal in these share one pipeline.
struct TilingPipelineKey {
    u32 tile_mode = 0;
    u32 num_bits = 0;
    u32 num_samples = 1;
    bool is_tiler = false;

    bool operator==(const TilingPipelineKey&) const = default;
};

struct TilingPipelineKeyHash {
    std::size_t operator()(const TilingPipelineKey& key) const {
        return (u64{key.tile_mode} << 40) ^ (u64{key.num_bits} << 16) ^
               (u64{key.num_samples} << 1) ^ u64 { key.is_tiler };
    }
};

class TileManager {
public:
    /// Creates the push-descriptor set layout (tiled and linear storage buffers, the parameter
    /// uniform buffer) and the pipeline layout. A failure stops with "Failed to create descriptor
    /// set layout: <result>" or "Failed to create pipeline layout: <result>".
    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                StreamBuffer& param_stream);
    /// Destroys every cached pipeline, then the pipeline layout, then the set layout. The caller
    /// has made sure the GPU no longer runs them.
    ~TileManager();

    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    /// The cached or newly built pipeline converting `info`'s layout. A new one is logged as
    /// "Creating tiling pipeline <tile mode name>_<bits> <tiler|detiler>". Stops for a bit count
    /// other than 8, 16, 32, 64, 96 or 128 ("Unsupported tiling pixel width {}"), unknown tile or
    /// macro-tile modes, and a failed creation ("Detiler pipeline creation failed <result>").
    vk::Pipeline GetTilingPipeline(const ImageInfo& info, bool is_tiler);

    /// Records one command that binds `pipeline`, pushes `tiled`, `linear` and `params` as
    /// bindings 0, 1 and 2 and dispatches `groups` x 1 x 1 workgroups.
    void RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                              const vk::DescriptorBufferInfo& linear,
                              const vk::DescriptorBufferInfo& params, u32 groups);

    /// The workgroups that convert `info`: guest_size / bytes per element / 64, truncating (the
    /// layouts make the element count a multiple of 64).
    static u32 GroupCount(const ImageInfo& info);

    /// The ring the parameter records of dispatches are copied into.
    StreamBuffer& ParamStream() const { return param_stream; }
    /// Pipelines built so far.
    std::size_t PipelineCount() const { return pipelines.size(); }

private:
    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    StreamBuffer& param_stream;
    VkDescriptorSetLayout descriptor_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::unordered_map<TilingPipelineKey, VkPipeline, TilingPipelineKeyHash> pipelines;
};

} // namespace VideoCore
