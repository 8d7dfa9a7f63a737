#include "video_core/renderer_vulkan/scheduler/record_chunk.h"

namespace Vulkan {

u64 RecordChunk::ExecuteAll(vk::CommandBuffer cmdbuf) {
    u64 executed = 0;
    CommandBase* command = first;
    // The recording thread wrote the chunk on another processor, so every line of it is a miss
    // here, and the walk from one command to the next waits on each. Commands and their data lie
    // in storage order, so the lines up to a stretch ahead of the command being executed are
    // asked for while the driver works on it.
    const std::byte* const end = storage + used;
    const std::byte* requested = storage;
    while (command != nullptr) {
        const std::byte* const wanted =
            std::min(reinterpret_cast<const std::byte*>(command) + ExecutePrefetchBytes, end);
        for (; requested < wanted; requested += 64) {
            __builtin_prefetch(requested, 0, 3);
        }
        // The command's storage is reused once it is destroyed, so its link is read first.
        CommandBase* const next = command->next;
        command->ExecuteAndDestroy(cmdbuf);
        command = next;
        ++executed;
    }
    used = 0;
    first = nullptr;
    last = nullptr;
    return executed;
}

} // namespace Vulkan
