#include "video_core/texture_cache/tiled_download.h"

#include <algorithm>

#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/tile_manager.h"
#include "video_core/texture_cache/tiling_reference.h"

namespace VideoCore {

bool RecordTiledDownload(Vulkan::Runtime& runtime, TextureCache& cache, Image& image,
                         std::span<VkBufferImageCopy> levels,
                         const vk::DescriptorBufferInfo& guest) {
    const ImageInfo& info = image.info;
    if (info.num_bits < 8) {
        return false; // one tiler invocation per element of whole bytes
    }
    const auto& limits = cache.GetInstance().GetProperties().limits;
    TilingInfo params = MakeTilingInfo(info);
    params.num_mips = static_cast<u32>(levels.size());
    std::fill(params.mips.begin() + levels.size(), params.mips.end(), MipInfo{});
    TileManager& tiles = cache.GetTileManager();
    StreamBuffer& stream = tiles.ParamStream();
    const u64 params_offset =
        stream.Copy(&params, sizeof(params), limits.minUniformBufferOffsetAlignment);
    // The linear side is bound as a storage buffer, so its offset needs that alignment.
    const auto linear = runtime.GetStagingPool().Obtain(
        info.guest_size, MemoryUsage::DeviceLocal, limits.minStorageBufferOffsetAlignment, false);
    for (VkBufferImageCopy& level : levels) {
        level.bufferOffset += linear.offset;
    }
    runtime.DownloadImage(image, *linear.buffer, levels);
    // The copy's writes reach the tiler through the barrier this flush places.
    runtime.FlushBarriers();
    tiles.RecordTilingDispatch(tiles.GetTilingPipeline(info, true), guest,
                               {linear.buffer->Handle(), linear.offset, info.guest_size},
                               {stream.Handle(), params_offset, sizeof(params)},
                               TileManager::GroupCount(info));
    return true;
}

} // namespace VideoCore
