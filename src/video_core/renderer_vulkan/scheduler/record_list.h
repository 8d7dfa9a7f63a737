#pragma once

// Arrays that recorded commands read. In deferred recording a command runs later on the record
// thread, so the array it points at is first copied into the current record chunk (after
// Scheduler::ReserveRecordData made room for it); in direct recording the command runs at once and
// reads the caller's array.

#include <cstring>
#include <span>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

/// Bytes a list takes in a chunk, each list starting 8-byte aligned.
template <typename T>
u64 RecordListBytes(std::span<const T> list) {
    return (list.size_bytes() + 7) & ~u64{7};
}

/// The most elements of T one command's list may carry in deferred recording, with room for the
/// 8-byte alignment of the list; callers with longer lists split them over several commands.
template <typename T>
inline constexpr u64 MaxRecordListCount = (Scheduler::MaxRecordData - 8) / sizeof(T);

/// Where a command reads `list`: a copy in the current chunk in deferred recording (room reserved
/// before), the caller's own array otherwise.
template <typename T>
const T* PlaceRecordList(Scheduler& scheduler, std::span<const T> list) {
    if (!scheduler.IsRecordingDeferred() || list.empty()) {
        return list.data();
    }
    void* const room = RecordChunk::TryAllocate(scheduler.CurrentChunk(), list.size_bytes());
    // ReserveRecordData made room for every list of the command.
    ASSERT(room != nullptr);
    std::memcpy(room, list.data(), list.size_bytes());
    return static_cast<const T*>(room);
}

} // namespace Vulkan
