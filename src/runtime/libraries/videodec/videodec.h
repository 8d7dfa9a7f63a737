#pragma once

// The console's two video-decoder libraries (sceVideodec: H.264; sceVideodec2: H.264 and HEVC),
// served by FFmpeg's decoders. The game demuxes its streams itself and hands over one access
// unit per call; at most one picture comes back per call, converted to NV12 and copied into the
// game's frame buffer in the console's padded layout (pitch a multiple of 64, height a multiple
// of 16) with picture information beside it. Memory the game hands over for decoding is not
// used. No locking: each decoder belongs to the thread that uses it.

#include "common/types.h"

namespace Libraries::Videodec {

constexpr s32 kErrorDecodeFailed = static_cast<s32>(0x80C10000);
constexpr s32 kErrorRecordSize = static_cast<s32>(0x80C10002);
constexpr s32 kErrorNoDecoder = static_cast<s32>(0x80C10003);
constexpr s32 kErrorAccessUnitSize = static_cast<s32>(0x80C10009);
constexpr s32 kErrorAccessUnitData = static_cast<s32>(0x80C1000A);
constexpr s32 kErrorFrameBufferSize = static_cast<s32>(0x80C1000B);
constexpr s32 kErrorFrameBufferPointer = static_cast<s32>(0x80C1000C);
constexpr s32 kErrorNullArgument = static_cast<s32>(0x80C1000F);

constexpr s32 kError2DecodeFailed = static_cast<s32>(0x811D0100);
constexpr s32 kError2RecordSize = static_cast<s32>(0x811D0101);
constexpr s32 kError2NullArgument = static_cast<s32>(0x811D0102);
constexpr s32 kError2NullDecoder = static_cast<s32>(0x811D0103);
constexpr s32 kError2NoComputeMemory = static_cast<s32>(0x811D0105);
constexpr s32 kError2FrameBufferSize = static_cast<s32>(0x811D0106);
constexpr s32 kError2AccessUnitSize = static_cast<s32>(0x811D010D);
constexpr s32 kError2AccessUnitData = static_cast<s32>(0x811D010E);
constexpr s32 kError2QueuePipes = static_cast<s32>(0x811D0200);
constexpr s32 kError2QueueFirst = static_cast<s32>(0x811D0201);
constexpr s32 kError2QueueSecond = static_cast<s32>(0x811D0202);
constexpr s32 kError2CodecType = static_cast<s32>(0x811D0204);

/// Codec types of the second library.
constexpr u32 kCodecTypeH264 = 1;
constexpr u32 kCodecTypeHevc = 974921;

/// Bytes of the picture-information block after a second-library picture.
constexpr u64 kPictureInfoSizeH264 = 120;
constexpr u64 kPictureInfoSizeHevc = 184;

// The records are the game's, passed as byte pointers; each begins with its u64 size.

// First library.
s32 sceVideodecQueryResourceInfo(const u8* configuration, u8* resource_info);
s32 sceVideodecCreateDecoder(const u8* configuration, const u8* resource_info, u8* control);
s32 sceVideodecDecode(u8* control, const u8* access_unit, u8* frame_buffer, u8* picture);
s32 sceVideodecFlush(u8* control, u8* frame_buffer, u8* picture);
s32 sceVideodecReset(u8* control);
s32 sceVideodecDeleteDecoder(u8* control);

// Second library. The decoder handle is an opaque pointer.
s32 sceVideodec2QueryComputeMemoryInfo(u8* info);
s32 sceVideodec2AllocateComputeQueue(const u8* configuration, const u8* memory_info,
                                     u64* out_queue);
s32 sceVideodec2ReleaseComputeQueue(u64 queue);
s32 sceVideodec2QueryDecoderMemoryInfo(const u8* configuration, u8* info);
s32 sceVideodec2CreateDecoder(const u8* configuration, const u8* memory_info, void** out_decoder);
s32 sceVideodec2Decode(void* decoder, const u8* access_unit, u8* frame_buffer, u8* output_info);
s32 sceVideodec2Flush(void* decoder, u8* frame_buffer, u8* output_info);
s32 sceVideodec2Reset(void* decoder);
s32 sceVideodec2DeleteDecoder(void* decoder);
s32 sceVideodec2GetPictureInfo(const u8* output_info, u8* picture_info);
inline constexpr auto& sceVideodec2GetAvcPictureInfo = sceVideodec2GetPictureInfo;

} // namespace Libraries::Videodec
