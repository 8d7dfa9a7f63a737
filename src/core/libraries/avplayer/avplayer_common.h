#pragma once

// The media player's records as they lie in game memory, its result codes, states and events.

#include <array>
#include <cstring>
#include <string_view>

#include "common/types.h"

namespace Libraries::AvPlayer {

// ---- Result codes (returned as s32) ----
inline constexpr s32 kInvalidParameters = static_cast<s32>(0x806A0001);
inline constexpr s32 kOperationFailed = static_cast<s32>(0x806A0002);
inline constexpr s32 kNotSupported = static_cast<s32>(0x806A0004);
inline constexpr s32 kWarningLooped = static_cast<s32>(0x806A00A1);

// ---- The game's callbacks (console ABI: the SysV calling convention of the host) ----
using AllocateFn = void* (*)(void* object, u32 alignment, u32 size);
using DeallocateFn = void (*)(void* object, void* memory);
using OpenFn = s32 (*)(void* object, const char* file_name);
using CloseFn = s32 (*)(void* object);
using ReadOffsetFn = s32 (*)(void* object, u8* buffer, u64 position, u32 length);
using SizeFn = u64 (*)(void* object);
using EventFn = void (*)(void* object, s32 event_id, s32 source_id, void* event_data);

struct MemoryReplacement {
    void* object;
    AllocateFn allocate;
    DeallocateFn deallocate;
    AllocateFn allocate_texture;
    DeallocateFn deallocate_texture;
};
static_assert(sizeof(MemoryReplacement) == 40);

struct FileReplacement {
    void* object;
    OpenFn open;
    CloseFn close;
    ReadOffsetFn read_offset;
    SizeFn size;
};
static_assert(sizeof(FileReplacement) == 40);

struct EventReplacement {
    void* object;
    EventFn event;
};
static_assert(sizeof(EventReplacement) == 16);

/// The record that the game passes to sceAvPlayerInit.
struct InitRecord {
    MemoryReplacement memory;
    FileReplacement file;
    EventReplacement event;
    u32 debug_level;   ///< not used
    u32 base_priority; ///< not used
    s32 num_output_video_framebuffers;
    bool auto_start;
    u8 reserved[3];
    const char* default_language; ///< short language code, or null
};
static_assert(sizeof(InitRecord) == 120);
static_assert(offsetof(InitRecord, num_output_video_framebuffers) == 104);
static_assert(offsetof(InitRecord, default_language) == 112);

/// Byte offsets of the fields of the extended init record that sceAvPlayerInitEx reads; the rest
/// (its size, per-thread priorities and affinities) is ignored.
namespace InitRecordExOffset {
inline constexpr std::size_t kMemory = 8;
inline constexpr std::size_t kFile = 48;
inline constexpr std::size_t kEvent = 88;
inline constexpr std::size_t kDefaultLanguage = 104;
inline constexpr std::size_t kVideoFramebuffers = 164;
inline constexpr std::size_t kAutoStart = 168;
} // namespace InitRecordExOffset

/// Byte offsets of the fields of the source details that sceAvPlayerAddSourceEx reads.
namespace SourceDetailsOffset {
inline constexpr std::size_t kPath = 0;
inline constexpr std::size_t kPathLength = 8;
inline constexpr std::size_t kSourceType = 80;
} // namespace SourceDetailsOffset

inline constexpr std::size_t kPostInitSize = 132;

/// A stream's description as sceAvPlayerGetStreamInfo hands it out. The 16 detail bytes depend
/// on the type: video {u32 width, u32 height, f32 aspect ratio, 4-byte language}, audio {u16
/// channels, 2 reserved, u32 sample rate, u32 size, 4-byte language}, timed text {4-byte
/// language, u16 text size, u16 font size, 8 reserved}.
struct StreamInfoRecord {
    u32 type; ///< 0 video, 1 audio, 2 timed text
    u32 reserved;
    u8 details[16];
    u64 duration_ms;
    u64 start_time;
};
static_assert(sizeof(StreamInfoRecord) == 40);

enum StreamType : u32 { kStreamVideo = 0, kStreamAudio = 1, kStreamTimedText = 2 };

/// One supported stream of the container; its position in the list is the game's stream id.
struct StreamEntry {
    u64 container_index;
    StreamInfoRecord info;
};
static_assert(sizeof(StreamEntry) == 48);

/// The 40-byte frame record of sceAvPlayerGetVideoData and sceAvPlayerGetAudioData.
struct FrameInfo {
    u8* data;
    u64 reserved;
    u64 timestamp_ms;
    u8 details[16];
};
static_assert(sizeof(FrameInfo) == 40);

/// The 104-byte extended frame record. Video: {u32 width, u32 height, f32 aspect, 4-byte language,
/// u32 zero, u32 crop left, right, top, bottom, u32 pitch, u8 luma bits, u8 chroma bits}; audio:
/// {u16 channels, u16 zero, u32 sample rate, u32 size, 4-byte language}.
struct FrameInfoEx {
    u8* data;
    u64 reserved;
    u64 timestamp_ms;
    u8 details[80];
};
static_assert(sizeof(FrameInfoEx) == 104);

/// Offsets into FrameInfoEx::details.
namespace VideoDetail {
inline constexpr std::size_t kWidth = 0;
inline constexpr std::size_t kHeight = 4;
inline constexpr std::size_t kAspectRatio = 8;
inline constexpr std::size_t kCropLeft = 20;
inline constexpr std::size_t kCropRight = 24;
inline constexpr std::size_t kCropTop = 28;
inline constexpr std::size_t kCropBottom = 32;
inline constexpr std::size_t kPitch = 36;
inline constexpr std::size_t kLumaBitDepth = 40;
inline constexpr std::size_t kChromaBitDepth = 41;
} // namespace VideoDetail
namespace AudioDetail {
inline constexpr std::size_t kChannels = 0;
inline constexpr std::size_t kSampleRate = 4;
inline constexpr std::size_t kSize = 8;
} // namespace AudioDetail

template <typename T>
void PutAt(u8* bytes, std::size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof(T));
}
template <typename T>
T GetAt(const u8* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

// ---- States and events ----
enum class PlayerStateId : u32 {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};

/// The state's name in log lines; empty for a value outside the table.
std::string_view StateName(PlayerStateId state);

enum class PlayerEventId : s32 {
    StateStop = 1,
    StateReady = 2,
    StatePlay = 3,
    StatePause = 4,
    StateBuffering = 5,
    WarningId = 32,
};

/// The event's name in log lines: ids 1 to 5 by name, any other as "WarningId".
std::string_view EventName(PlayerEventId event);

enum class SourceType : u32 { Unknown = 0, Mp4File = 1, HttpLiveStreaming = 8 };

} // namespace Libraries::AvPlayer
