#include "video_core/renderer_vulkan/scheduler/record_chunk.h"

namespace Vulkan {

void* RecordChunk::TryAllocate(RecordChunk* chunk, u64 bytes) {
    const u64 offset = AlignUp8(chunk->used);
    if (bytes > Capacity || offset + bytes > Capacity) {
        return nullptr;
    }
    chunk->used = offset + bytes;
    chunk->PrefetchNext();
    return chunk->storage + offset;
}

u64 RecordChunk::ExecuteAll(vk::CommandBuffer cmdbuf) {
    u64 executed = 0;
    CommandBase* command = first;
    while (command != nullptr) {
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
