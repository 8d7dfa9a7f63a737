#pragma once

// The console's audio job library (sceAjm). The game creates a context and decoder instances in
// it (MP3 through FFmpeg, ATRAC9 through the ATRAC9 kit) and submits batches: byte buffers of
// 64-bit chunks holding jobs, each job naming one instance with its input, output, control and
// sideband buffers. Jobs run synchronously inside the start call, in batch order, under one
// process-wide mutex, so waiting for a batch only frees its id. Every batch, buffer and MP3
// frame comes from the game and is checked before it is read.

#include "common/types.h"
#include "runtime/libraries/ajm/mp3_frame.h"

namespace Libraries::Ajm {

/// The codecs decoded; any other number stops the process at instance creation.
enum class AjmCodec : u32 {
    Mp3 = 0,
    Atrac9 = 1,
};

constexpr s32 kErrorInvalidContext = static_cast<s32>(0x80930002);
constexpr s32 kErrorInvalidInstance = static_cast<s32>(0x80930003);
constexpr s32 kErrorInvalidBatch = static_cast<s32>(0x80930004);
constexpr s32 kErrorInvalidParameter = static_cast<s32>(0x80930005);
constexpr s32 kErrorOutOfResources = static_cast<s32>(0x80930007);
constexpr s32 kErrorCodecAlreadyRegistered = static_cast<s32>(0x80930009);
constexpr s32 kErrorCodecNotRegistered = static_cast<s32>(0x8093000A);
constexpr s32 kErrorWrongRevisionFlag = static_cast<s32>(0x8093000B);
constexpr s32 kErrorMalformedBatch = static_cast<s32>(0x80930011);

/// Job result flags in a sideband's first word.
enum AjmResult : u32 {
    kResultNotReady = 1,
    kResultInvalidParameter = 4,
    kResultInputExhausted = 8,
    kResultOutputFull = 0x10,
    kResultCodecFailure = 0xC0000000,
    kResultNoInstance = 0x80000004,
};

/// The instance value whose jobs only zero their sideband.
constexpr u32 kNullInstance = 0x80000;

/// Written on a malformed batch when the caller passes one (32 bytes).
struct AjmBatchError {
    s32 error_code;
    u32 padding0;
    u64 chunk_address; ///< the offending top-level chunk
    u32 chunk_offset;  ///< its offset from the batch start
    u32 padding1;
    u64 reserved;
};
static_assert(sizeof(AjmBatchError) == 32);

/// A buffer descriptor of the split-buffer job builder (16 bytes).
struct AjmBufferDescriptor {
    u64 address;
    u64 size; ///< low 32 bits used
};
static_assert(sizeof(AjmBufferDescriptor) == 16);

/// The counters of the runtime statistics line.
struct AjmStatistics {
    u64 batches;
    u64 jobs;
    u64 frames_decoded;
};
AjmStatistics GetAjmStatistics();

s32 sceAjmInitialize(s64 reserved, u32* out_context);
s32 sceAjmFinalize(u32 context);
s32 sceAjmModuleRegister(u32 context, u32 codec, s64 reserved);
s32 sceAjmModuleUnregister(u32 context, u32 codec);
/// Flags: bits 0-2 the revision (not all zero), 7-9 the sample format, 10 gapless looping,
/// 32-63 the codec flags. A codec above 1 ends the process.
s32 sceAjmInstanceCreate(u32 context, u32 codec, u64 flags, u32* out_instance);
s32 sceAjmInstanceDestroy(u32 context, u32 instance);
u32 sceAjmInstanceCodecType(u32 instance);
/// Runs every job of the batch before returning; `error` (may be null) is filled on a malformed
/// batch, whose earlier jobs have run.
s32 sceAjmBatchStartBuffer(u32 context, const u8* batch, u64 size, s32 priority,
                           AjmBatchError* error, u32* out_batch_id);
s32 sceAjmBatchWait(u32 context, u32 batch_id, u32 timeout, AjmBatchError* error);
s32 sceAjmBatchCancel(u32 context, u32 batch_id);
s32 sceAjmMemoryRegister(u32 context, void* memory, u64 pages);
s32 sceAjmBatchErrorDump(const AjmBatchError* error, u32 flags);
const char* sceAjmStrError(s32 code);
s32 sceAjmDecMp3ParseFrame(const u8* data, u32 size, s32 parse_tags, Mp3FrameInfo* info);

// Batch builders: pure functions on the caller's buffer, each returning the position after
// what it wrote.
u8* sceAjmBatchJobInlineBuffer(u8* position, const void* source, u64 length, const void** out_data);
u8* sceAjmBatchJobControlBufferRa(u8* position, u32 instance, u64 flags, const void* control,
                                  u64 control_size, void* sideband, u64 sideband_size,
                                  const void* return_address);
u8* sceAjmBatchJobRunBufferRa(u8* position, u32 instance, u64 flags, const void* input,
                              u64 input_size, void* output, u64 output_size, void* sideband,
                              u64 sideband_size, const void* return_address);
u8* sceAjmBatchJobRunSplitBufferRa(u8* position, u32 instance, u64 flags,
                                   const AjmBufferDescriptor* inputs, u64 input_count,
                                   const AjmBufferDescriptor* outputs, u64 output_count,
                                   void* sideband, u64 sideband_size, const void* return_address);

} // namespace Libraries::Ajm
