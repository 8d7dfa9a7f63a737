/*
 * Turns caller-owned lists into one vertex-input or vertex-buffer command each. Each function
 * first reserves record data for its lists together, then places them, and records a command
 * holding the resulting pointers and counts.
 */
#include "video_core/renderer_vulkan/scheduler/draw_commands.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/scheduler/record_list.h"

namespace Vulkan {

void RecordVertexInput(Scheduler& scheduler,
                       std::span<const VkVertexInputBindingDescription2EXT> bindings,
                       std::span<const VkVertexInputAttributeDescription2EXT> attributes) {
    // The reservation covers both lists at once and precedes either placement, because the
    // command's pointers are only good while both lists share its chunk. Reserving per list could
    // let a new chunk start between them.
    scheduler.ReserveRecordData(RecordListBytes(bindings) + RecordListBytes(attributes));
    const DrawCommands::SetVertexInput command{
        PlaceRecordList(scheduler, bindings), static_cast<u32>(bindings.size()),
        PlaceRecordList(scheduler, attributes), static_cast<u32>(attributes.size())};
    scheduler.Record(command);
}

void RecordVertexBuffers(Scheduler& scheduler, std::span<const VkBuffer> buffers,
                         std::span<const VkDeviceSize> offsets) {
    // The command carries one count, taken from `buffers`, and Vulkan reads that many offsets too;
    // a shorter list would be read past its end.
    ASSERT(offsets.size() == buffers.size());
    scheduler.ReserveRecordData(RecordListBytes(buffers) + RecordListBytes(offsets));
    const DrawCommands::BindVertexBuffers command{static_cast<u32>(buffers.size()),
                                                  PlaceRecordList(scheduler, buffers),
                                                  PlaceRecordList(scheduler, offsets)};
    scheduler.Record(command);
}

void RecordVertexBuffersWithStrides(Scheduler& scheduler, std::span<const VkBuffer> buffers,
                                    std::span<const VkDeviceSize> offsets,
                                    std::span<const VkDeviceSize> sizes,
                                    std::span<const VkDeviceSize> strides) {
    // With 3 buffers the command covers bindings 0 to 2 and reads three entries from each of the
    // four lists.
    ASSERT(offsets.size() == buffers.size() && sizes.size() == buffers.size() &&
           strides.size() == buffers.size());
    scheduler.ReserveRecordData(RecordListBytes(buffers) + RecordListBytes(offsets) + RecordListBytes(sizes) +
                                RecordListBytes(strides));
    const DrawCommands::BindVertexBuffersWithStrides command{
        static_cast<u32>(buffers.size()), PlaceRecordList(scheduler, buffers),
        PlaceRecordList(scheduler, offsets), PlaceRecordList(scheduler, sizes), PlaceRecordList(scheduler, strides)};
    scheduler.Record(command);
}

} // namespace Vulkan
