#pragma once

// The console's media-player library: the 26 sceAvPlayer functions the game imports, the player
// handle they share, and the table the start-up registers them from. Every function runs on the
// calling game thread; guest pointers are host pointers.

#include <memory>
#include <mutex>
#include <span>

#include "common/types.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_state.h"

namespace Libraries::AvPlayer {

/// The handle the game holds. The working init record is what the player uses: its allocator and
/// file callbacks are forwarders that call the game's own ones (kept in the game's record) with
/// the game's object pointer.
struct AvPlayerInstance {
    explicit AvPlayerInstance(const InitRecord& init);

    /// AddSourceEx of the instance: classifies an untyped path, refuses HTTP Live Streaming.
    s32 AddSourceEx(std::string_view path, SourceType type);

    InitRecord working_init{};
    InitRecord game_init{};
    /// Serialises every call into the game's file callbacks.
    std::mutex file_io_mutex;
    std::unique_ptr<AvPlayerState> state;
};

AvPlayerInstance* sceAvPlayerInit(const InitRecord* init);
s32 sceAvPlayerInitEx(const u8* init_ex, AvPlayerInstance** out_handle);
s32 sceAvPlayerPostInit(AvPlayerInstance* handle, const u8* post_init);
s32 sceAvPlayerAddSource(AvPlayerInstance* handle, const char* file_name);
s32 sceAvPlayerAddSourceEx(AvPlayerInstance* handle, u32 uri_type, const u8* source_details);
s32 sceAvPlayerStart(AvPlayerInstance* handle);
s32 sceAvPlayerStop(AvPlayerInstance* handle);
s32 sceAvPlayerPause(AvPlayerInstance* handle);
s32 sceAvPlayerResume(AvPlayerInstance* handle);
s32 sceAvPlayerClose(AvPlayerInstance* handle);
bool sceAvPlayerIsActive(AvPlayerInstance* handle);
u64 sceAvPlayerCurrentTime(AvPlayerInstance* handle);
s32 sceAvPlayerJumpToTime(AvPlayerInstance* handle, u64 time_ms);
s32 sceAvPlayerSetLooping(AvPlayerInstance* handle, bool looping);
s32 sceAvPlayerSetTrickSpeed(AvPlayerInstance* handle, s32 speed);
s32 sceAvPlayerSetAvSyncMode(AvPlayerInstance* handle, u32 mode);
s32 sceAvPlayerSetLogCallback(void* callback, void* user_data);
s32 sceAvPlayerVprintf(const char* format, void* arguments);
s32 sceAvPlayerStreamCount(AvPlayerInstance* handle);
s32 sceAvPlayerGetStreamInfo(AvPlayerInstance* handle, u32 stream_id, StreamInfoRecord* info);
s32 sceAvPlayerEnableStream(AvPlayerInstance* handle, u32 stream_id);
s32 sceAvPlayerDisableStream(AvPlayerInstance* handle, u32 stream_id);
s32 sceAvPlayerChangeStream(AvPlayerInstance* handle, u32 old_stream_id, u32 new_stream_id);
bool sceAvPlayerGetVideoData(AvPlayerInstance* handle, FrameInfo* video_info);
bool sceAvPlayerGetVideoDataEx(AvPlayerInstance* handle, FrameInfoEx* video_info);
bool sceAvPlayerGetAudioData(AvPlayerInstance* handle, FrameInfo* audio_info);

struct AvPlayerFunction {
    const char* nid;
    const char* name;
    void* function;
};

/// The 26 functions with their NIDs, in registration order (library and module
/// "libSceAvPlayer").
std::span<const AvPlayerFunction> AvPlayerFunctions();

} // namespace Libraries::AvPlayer
