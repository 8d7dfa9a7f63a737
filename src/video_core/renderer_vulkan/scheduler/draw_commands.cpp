#include "video_core/renderer_vulkan/scheduler/draw_commands.h"

#include <cstring>

#include "common/assert.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

/// Bytes a list takes in a chunk, each list starting 8-byte aligned.
template <typename T>
u64 ListBytes(std::span<const T> list) {
    return (list.size_bytes() + 7) & ~u64{7};
}

/// Where a command reads one list: a copy in the current chunk in deferred recording (room
/// reserved before), the caller's own array otherwise, as the command then runs at once.
template <typename T>
const T* PlaceList(Scheduler& scheduler, std::span<const T> list) {
    if (!scheduler.IsRecordingDeferred() || list.empty()) {
        return list.data();
    }
    void* const room = RecordChunk::TryAllocate(scheduler.CurrentChunk(), list.size_bytes());
    // ReserveRecordData made room for every list of the command.
    ASSERT(room != nullptr);
    std::memcpy(room, list.data(), list.size_bytes());
    return static_cast<const T*>(room);
}

} // namespace

void RecordVertexInput(Scheduler& scheduler,
                       std::span<const VkVertexInputBindingDescription2EXT> bindings,
                       std::span<const VkVertexInputAttributeDescription2EXT> attributes) {
    scheduler.ReserveRecordData(ListBytes(bindings) + ListBytes(attributes));
    const DrawCommands::SetVertexInput command{
        PlaceList(scheduler, bindings), static_cast<u32>(bindings.size()),
        PlaceList(scheduler, attributes), static_cast<u32>(attributes.size())};
    scheduler.Record(command);
}

void RecordVertexBuffers(Scheduler& scheduler, std::span<const VkBuffer> buffers,
                         std::span<const VkDeviceSize> offsets) {
    ASSERT(offsets.size() == buffers.size());
    scheduler.ReserveRecordData(ListBytes(buffers) + ListBytes(offsets));
    const DrawCommands::BindVertexBuffers command{static_cast<u32>(buffers.size()),
                                                  PlaceList(scheduler, buffers),
                                                  PlaceList(scheduler, offsets)};
    scheduler.Record(command);
}

void RecordVertexBuffersWithStrides(Scheduler& scheduler, std::span<const VkBuffer> buffers,
                                    std::span<const VkDeviceSize> offsets,
                                    std::span<const VkDeviceSize> sizes,
                                    std::span<const VkDeviceSize> strides) {
    ASSERT(offsets.size() == buffers.size() && sizes.size() == buffers.size() &&
           strides.size() == buffers.size());
    scheduler.ReserveRecordData(ListBytes(buffers) + ListBytes(offsets) + ListBytes(sizes) +
                                ListBytes(strides));
    const DrawCommands::BindVertexBuffersWithStrides command{
        static_cast<u32>(buffers.size()), PlaceList(scheduler, buffers),
        PlaceList(scheduler, offsets), PlaceList(scheduler, sizes), PlaceList(scheduler, strides)};
    scheduler.Record(command);
}

} // namespace Vulkan
