#pragma once

// The resources of the draw or dispatch being recorded: descriptor writes and their info arrays,
// the push-constant block, the images and buffer ranges the work uses, and the flags the caller
// reads between binding and recording. Fixed-capacity lists reused from draw to draw (only the
// descriptor-write array grows, keeping its capacity); BindPipelineResources resets them and
// CommitResourceAccesses publishes and empties them.
//
// The capacities are per pipeline over all its stages. A pipeline whose resources do not fit
// cannot be bound: its work is dropped (one warning per pipeline) instead of overrunning a list.

#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/push_data.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

/// One buffer range bound for the current work.
struct BufferAccess {
    const VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    u32 size = 0;
    bool written = false;
};

struct PipelineBindings {
    static constexpr u32 MaxBuffers = 40;
    static constexpr u32 MaxImageInfos = 64;
    static constexpr u32 MaxBoundImages = 64;
    static constexpr u32 MaxUserData = 16;

    std::vector<vk::WriteDescriptorSet> writes;
    u32 write_count = 0;
    boost::container::static_vector<vk::DescriptorBufferInfo, MaxBuffers> buffer_infos;
    boost::container::static_vector<vk::DescriptorImageInfo, MaxImageInfos> image_infos;
    Shader::PushData push_data{};
    boost::container::static_vector<u32, MaxBoundImages> bound_images;
    boost::container::static_vector<BufferAccess, MaxBuffers> buffer_accesses;
    /// Set when a bound range or image needs a barrier before the work; the caller flushes.
    bool barrier_pending = false;
    /// Set when a list would have overflowed: the work cannot be bound and is dropped.
    bool overflow = false;
    /// The buffer cache's count of migrations by copy when the bound buffer pairs were fetched:
    /// a different count before recording means they are fetched again (an arena they point
    /// into may have moved).
    u64 copy_migrations = 0;

    /// Appends an image id; false (and `overflow` set) when the list is full.
    bool AddBoundImage(u32 id) {
        if (bound_images.size() == MaxBoundImages) {
            overflow = true;
            return false;
        }
        bound_images.push_back(id);
        return true;
    }
};

} // namespace Vulkan
