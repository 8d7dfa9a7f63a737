#pragma once

// PlayGo: which install chunks of the game are present. Everything is installed on the PC, so
// every chunk is local and complete; only the number of chunks comes from the game
// ("/app0/sce_sys/playgo-chunk.dat"). Any thread.

#include "common/types.h"

namespace Libraries::PlayGo {

constexpr s32 kErrorBadHandle = static_cast<s32>(0x80B20009);
constexpr s32 kErrorBadPointer = static_cast<s32>(0x80B2000A);
constexpr s32 kErrorBadSize = static_cast<s32>(0x80B2000B);
constexpr s32 kErrorBadChunkId = static_cast<s32>(0x80B2000C);

struct PlayGoProgress {
    u64 progress_size;
    u64 total_size;
};

s32 scePlayGoInitialize(const void* parameter);
s32 scePlayGoOpen(s32* out_handle, const void* parameter);
s32 scePlayGoGetChunkId(s32 handle, u16* out_ids, u32 capacity, u32* out_count);
s32 scePlayGoGetLocus(s32 handle, const u16* ids, u32 count, u8* out_loci);
s32 scePlayGoGetProgress(s32 handle, const u16* ids, u32 count, PlayGoProgress* out_progress);
s32 scePlayGoSetToDoList(s32 handle, const void* list, u32 count);
s32 scePlayGoSetInstallSpeed(s32 handle, s32 speed);
s32 scePlayGoGetInstallSpeed(s32 handle, s32* out_speed);
s32 scePlayGoClose(s32 handle);
s32 scePlayGoTerminate();

/// The chunk count the answers use: 1 before initialisation.
u32 PlayGoChunkCount();

} // namespace Libraries::PlayGo
