#pragma once

// The console kernel's memory functions, served by the guest memory (core/memory). Each returns a
// console error code (0 on success) unless noted; outputs are written only on success. The map,
// protect, batch and release functions deliver their GPU hook notices before they return.
// Any guest thread.

#include "common/types.h"

namespace Libraries::Kernel {

/// One entry of sceKernelBatchMap2 (32 bytes).
struct BatchMapEntry {
    u64 address; // written back by the map operations
    s64 direct_offset;
    u64 length;
    u8 protection;
    u8 memory_type;
    u16 reserved;
    s32 operation; // 0 map direct, 1 unmap, 2 protect, 3 map flexible, 4 protect and set type
};
static_assert(sizeof(BatchMapEntry) == 32);

u64 sceKernelGetDirectMemorySize();
s32 sceKernelAllocateDirectMemory(s64 search_start, s64 search_end, u64 length, u64 alignment,
                                  s32 memory_type, s64* out_offset);
s32 sceKernelAvailableDirectMemorySize(s64 search_start, s64 search_end, u64 alignment,
                                       s64* out_start, u64* out_size);
s32 sceKernelReleaseDirectMemory(s64 start, u64 length);
s32 sceKernelGetDirectMemoryType(s64 offset, s32* out_type, s64* out_start, s64* out_end);

s32 sceKernelMapDirectMemory(void** address, u64 length, s32 protection, s32 flags,
                             s64 direct_offset, u64 alignment);
s32 sceKernelMapNamedDirectMemory(void** address, u64 length, s32 protection, s32 flags,
                                  s64 direct_offset, u64 alignment, const char* name);
s32 sceKernelMapFlexibleMemory(void** address, u64 length, s32 protection, s32 flags);
s32 sceKernelMapNamedFlexibleMemory(void** address, u64 length, s32 protection, s32 flags,
                                    const char* name);

/// Anonymous maps only (flag 0x1000, descriptor -1, offset 0); returns the address, or -1 with
/// the guest errno set (12 when the map fails, 19 for every other form).
void* mmap(void* address, u64 length, s32 protection, s32 flags, s32 fd, s64 offset);

/// One function serves sceKernelMunmap, munmap and sceKernelReleaseFlexibleMemory. The GPU
/// layer's unmap callback runs first, before the pages go; no notice stays queued.
s32 sceKernelMunmap(void* address, u64 length);
s32 munmap(void* address, u64 length);
s32 sceKernelReleaseFlexibleMemory(void* address, u64 length);

s32 sceKernelReserveVirtualRange(void** address, u64 length, s32 flags, u64 alignment);
s32 sceKernelMprotect(const void* address, u64 length, s32 protection);

s32 sceKernelBatchMap2(BatchMapEntry* entries, s32 count, s32* out_processed, s32 flags);
s32 sceKernelBatchMap(BatchMapEntry* entries, s32 count, s32* out_processed);

s32 sceKernelVirtualQuery(const void* address, s32 flags, void* record, u64 record_size);
s32 sceKernelQueryMemoryProtection(void* address, void** out_start, void** out_end,
                                   s32* out_protection);

} // namespace Libraries::Kernel
