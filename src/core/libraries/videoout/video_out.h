#pragma once

// The game's video-out library (libSceVideoOut): host functions the game calls directly on its own
// threads. They work on the process's VideoOutDriver and its one port.

#include "core/libraries/kernel/event_queue.h"
#include "core/libraries/videoout/driver.h"

namespace Libraries::VideoOut {

s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 sceVideoOutClose(s32 handle);
s32 sceVideoOutSetBufferAttribute(BufferAttribute* attribute, u32 pixel_format, u32 tiling_mode,
                                  u32 aspect_ratio, u32 width, u32 height, u32 pitch_in_pixel);
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses,
                               s32 buffer_num, const BufferAttribute* attribute);
s32 UnregisterBuffers(s32 handle, s32 attribute_index);
s32 ModifyBufferAttribute(s32 handle, s32 attribute_index, const BufferAttribute* attribute);
s32 sceVideoOutGetResolutionStatus(s32 handle, ResolutionStatus* status);
/// Stores the address of the 16 labels; returns 16 (the number of labels), not 0.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_address);
void* InitOutputModeRecord(void* record, u32 size);
s32 ConfigureOutputMode(s32 handle, u32 reserved, const void* record);
s32 QueryHdrCapability(s32 ignored, u64* capability);
s32 StoreOutputGamma(f32* settings, f32 gamma);
s32 ApplyOutputColorSettings(s32 handle, const f32* settings);
s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, u32 flip_mode, s64 flip_arg);
s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 sceVideoOutIsFlipPending(s32 handle);
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate);
s32 sceVideoOutGetVblankStatus(s32 handle, VblankStatus* status);
s32 WaitForNextVblank(s32 handle);
s32 sceVideoOutAddFlipEvent(s64 queue, s32 handle, void* user_data);
s32 sceVideoOutAddVblankEvent(s64 queue, s32 handle, void* user_data);
s32 RemoveFlipEvent(s64 queue, s32 handle);
s32 RemoveVblankEvent(s64 queue, s32 handle);
s32 MapVideoOutEventIdent(const Kernel::GuestEvent* event);
s32 GetVideoOutEventPayload(const Kernel::GuestEvent* event, u64* out);
s32 CheckVideoOutEvent(const Kernel::GuestEvent* event);

/// Called by the graphics driver's submit-and-flip: queues a one-shot GfxFlip handler that, when
/// the command stream reaches the flip point, submits the flip of `buffer_index`. Handle 1 only:
/// any other returns 0x8029000B. The fifth argument is ignored.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg,
                             void** unused);

/// Appends the 30 video-out records (library and module "libSceVideoOut") to the HLE symbol table
/// in the import resolver's order. Main thread, before the game runs.
void RegisterVideoOutFunctions();

} // namespace Libraries::VideoOut
