/*
 * Answers install queries from two shared atomics: the number of chunks and the currently open
 * handle. Initialisation takes the chunk count from the game's chunk file, and opening publishes
 * the handle that the later calls compare with theirs. Queries check the handle before their other
 * arguments, then report the chunks as present and complete. Closing or terminating clears the
 * handle but keeps the chunk count.
 */
#include "runtime/libraries/playgo/playgo.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "runtime/libraries/files/file_functions.h"

namespace Libraries::PlayGo {

namespace {

constexpr u8 kLocusLocalFast = 3;
constexpr s32 kInstallSpeedFull = 2;

std::atomic<u32> chunk_count{1};
std::atomic<s32> open_handle{0};

bool ValidHandle(s32 handle) {
    // 0 marks the closed state in open_handle, so it is refused explicitly; otherwise handle 0
    // would match while nothing is open.
    return handle != 0 && handle == open_handle.load();
}

/// The checks in front of the per-chunk queries, in their order; 0 when the query may go on.
s32 CheckChunkQuery(s32 handle, const u16* ids, u32 count, const void* out) {
    if (!ValidHandle(handle)) {
        return kErrorBadHandle;
    }
    if (ids == nullptr || out == nullptr) {
        return kErrorBadPointer;
    }
    return count == 0 ? kErrorBadSize : 0;
}

} // namespace

u32 PlayGoChunkCount() {
    return chunk_count.load();
}

s32 scePlayGoInitialize(const void*) {
    const s32 fd = Files::sceKernelOpen("/app0/sce_sys/playgo-chunk.dat", 0, 0);
    if (fd >= 0) {
        u8 header[12] = {};
        // A missing file or a short read leaves the count as it was, which is 1 on the first call.
        if (Files::sceKernelRead(fd, header, sizeof(header)) == sizeof(header)) {
            // The count is a little-endian 16-bit value at offset 10: bytes 05 01 give 5 + 256 =
            // 261. It cannot exceed 65535, so chunk ids fit in u16.
            chunk_count.store(static_cast<u32>(header[10] | (header[11] << 8)));
        }
        Files::sceKernelClose(fd);
    }
    std::printf("Runtime: PlayGo initialized; %d chunks, all installed locally\n",
                static_cast<int>(chunk_count.load()));
    return 0;
}

s32 scePlayGoOpen(s32* out_handle, const void*) {
    if (out_handle == nullptr) {
        return kErrorBadPointer;
    }
    // There is one handle value, so a second open returns 1 again and a single close ends both.
    open_handle.store(1);
    *out_handle = 1;
    return 0;
}

s32 scePlayGoGetChunkId(s32 handle, u16* out_ids, u32 capacity, u32* out_count) {
    if (!ValidHandle(handle)) {
        return kErrorBadHandle;
    }
    if (out_count == nullptr) {
        return kErrorBadPointer;
    }
    // A null out_ids asks only for the total and ignores capacity. With a buffer, the count
    // written is the number of ids stored: capacity 4 with 10 chunks gives ids 0 to 3 and a count
    // of 4.
    if (out_ids != nullptr && capacity == 0) {
        return kErrorBadSize;
    }
    u32 n = chunk_count.load();
    if (out_ids != nullptr) {
        n = std::min(capacity, n);
        for (u32 i = 0; i < n; ++i) {
            out_ids[i] = static_cast<u16>(i);
        }
    }
    *out_count = n;
    return 0;
}

s32 scePlayGoGetLocus(s32 handle, const u16* ids, u32 count, u8* out_loci) {
    if (const s32 error = CheckChunkQuery(handle, ids, count, out_loci)) {
        return error;
    }
    const u32 chunks = chunk_count.load();
    for (u32 i = 0; i < count; ++i) {
        // Ids are checked while the output is filled, so entries before a bad id are already
        // written when the error returns.
        if (ids[i] >= chunks) {
            return kErrorBadChunkId;
        }
        out_loci[i] = kLocusLocalFast;
    }
    return 0;
}

s32 scePlayGoGetProgress(s32 handle, const u16* ids, u32 count, PlayGoProgress* out_progress) {
    if (const s32 error = CheckChunkQuery(handle, ids, count, out_progress)) {
        return error;
    }
    const u32 chunks = chunk_count.load();
    // The ids are checked before the single result is written, so a bad id leaves out_progress
    // unchanged.
    for (u32 i = 0; i < count; ++i) {
        if (ids[i] >= chunks) {
            return kErrorBadChunkId;
        }
    }
    *out_progress = PlayGoProgress{1, 1};
    return 0;
}

// The list is accepted once the arguments pass; its contents are never read.
s32 scePlayGoSetToDoList(s32 handle, const void* list, u32 count) {
    if (!ValidHandle(handle)) {
        return kErrorBadHandle;
    }
    if (list == nullptr) {
        return kErrorBadPointer;
    }
    return count == 0 ? kErrorBadSize : 0;
}

// The requested speed is ignored, and scePlayGoGetInstallSpeed keeps reporting the same constant.
s32 scePlayGoSetInstallSpeed(s32 handle, s32) {
    return ValidHandle(handle) ? 0 : kErrorBadHandle;
}

s32 scePlayGoGetInstallSpeed(s32 handle, s32* out_speed) {
    if (!ValidHandle(handle)) {
        return kErrorBadHandle;
    }
    if (out_speed == nullptr) {
        return kErrorBadPointer;
    }
    *out_speed = kInstallSpeedFull;
    return 0;
}

s32 scePlayGoClose(s32 handle) {
    if (!ValidHandle(handle)) {
        return kErrorBadHandle;
    }
    open_handle.store(0);
    return 0;
}

s32 scePlayGoTerminate() {
    open_handle.store(0);
    return 0;
}

} // namespace Libraries::PlayGo
