/*
 * Puts the exported player calls in front of an AvPlayerInstance and its AvPlayerState. The two
 * init calls end in the instance's constructor, which keeps the game's record, swaps its memory
 * and file callbacks for the forwarders below and builds the state from the result. Later calls
 * check their pointers, pass the work to the state and turn its answer into a result code. Start,
 * Stop, Pause and Resume also deliver the events they raised before they return. A handle lives
 * until sceAvPlayerClose, which destroys it at once or, inside an event callback, leaves that to
 * the delivering code.
 */
#include "core/libraries/avplayer/avplayer.h"

#include <array>
#include <cstring>

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

namespace {

// The cast is unchecked: it holds because the constructor stores the instance itself as the object
// pointer of the forwarders.
AvPlayerInstance& Instance(void* object) {
    return *static_cast<AvPlayerInstance*>(object);
}

// The game's callback gets the game's own object pointer, not the instance that arrives here.
// Takes no lock, unlike the file forwarders, so allocator calls are not serialised at this level.
void* ForwardAllocate(void* object, u32 alignment, u32 size) {
    const MemoryReplacement& game = Instance(object).game_init.memory;
    return game.allocate(game.object, alignment, size);
}
void ForwardDeallocate(void* object, void* memory) {
    const MemoryReplacement& game = Instance(object).game_init.memory;
    game.deallocate(game.object, memory);
}
// Texture memory keeps its own pair of callbacks: a block from here has to go back through
// ForwardDeallocateTexture, not through the plain one.
void* ForwardAllocateTexture(void* object, u32 alignment, u32 size) {
    const MemoryReplacement& game = Instance(object).game_init.memory;
    return game.allocate_texture(game.object, alignment, size);
}
void ForwardDeallocateTexture(void* object, void* memory) {
    const MemoryReplacement& game = Instance(object).game_init.memory;
    game.deallocate_texture(game.object, memory);
}

// The four file forwarders share one mutex, held while the game's code runs. It is not recursive,
// so a file callback must not lead back into one of them on the same thread.
s32 ForwardOpen(void* object, const char* file_name) {
    AvPlayerInstance& instance = Instance(object);
    std::scoped_lock lock{instance.file_io_mutex};
    return instance.game_init.file.open(instance.game_init.file.object, file_name);
}
s32 ForwardClose(void* object) {
    AvPlayerInstance& instance = Instance(object);
    std::scoped_lock lock{instance.file_io_mutex};
    return instance.game_init.file.close(instance.game_init.file.object);
}
// The position travels with each read, so the forwarders keep no file cursor. The game's result,
// errors included, is returned as it is.
s32 ForwardReadOffset(void* object, u8* buffer, u64 position, u32 length) {
    AvPlayerInstance& instance = Instance(object);
    std::scoped_lock lock{instance.file_io_mutex};
    return instance.game_init.file.read_offset(instance.game_init.file.object, buffer, position,
                                               length);
}
u64 ForwardSize(void* object) {
    AvPlayerInstance& instance = Instance(object);
    std::scoped_lock lock{instance.file_io_mutex};
    return instance.game_init.file.size(instance.game_init.file.object);
}

// Has to pass before an instance is built: the memory forwarders call these four pointers without
// testing them.
bool HasAllAllocators(const MemoryReplacement& memory) {
    if (memory.allocate == nullptr || memory.deallocate == nullptr ||
        memory.allocate_texture == nullptr || memory.deallocate_texture == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "All allocators are required for AvPlayer Initialisation.");
        return false;
    }
    return true;
}

/// Sends what the call raised, now that it holds no player lock. The game may close the player
/// from one of those events; the handle is gone then.
template <typename Result>
Result Delivered(AvPlayerInstance* handle, Result result) {
    // The result was computed as an argument, so the state call is over before the events go out.
    // It is a copy on this stack and can still be returned when an event has destroyed the handle.
    static_cast<void>(handle->state->DeliverEvents());
    return result;
}

void DestroyInstance(AvPlayerInstance* handle) {
    // The state goes first, while game_init and file_io_mutex still exist: what it gives back on
    // the way out can pass through the forwarders, which read them.
    handle->state.reset();
    delete handle;
}

} // namespace

// Both records start as copies. Only the memory and file parts of the working one change; the
// event callback and the settings stay the game's. The forwarders hold this instance's address, so
// it must stay where it was built.
AvPlayerInstance::AvPlayerInstance(const InitRecord& init) : working_init{init}, game_init{init} {
    working_init.memory = MemoryReplacement{
        .object = this,
        .allocate = &ForwardAllocate,
        .deallocate = &ForwardDeallocate,
        .allocate_texture = &ForwardAllocateTexture,
        .deallocate_texture = &ForwardDeallocateTexture,
    };
    const FileReplacement& file = init.file;
    // All four callbacks or none: with open, close and read_offset set but size null, the whole
    // file record is emptied, object pointer included, and no file forwarder is installed.
    if (file.open != nullptr && file.close != nullptr && file.read_offset != nullptr &&
        file.size != nullptr) {
        working_init.file = FileReplacement{
            .object = this,
            .open = &ForwardOpen,
            .close = &ForwardClose,
            .read_offset = &ForwardReadOffset,
            .size = &ForwardSize,
        };
    } else {
        working_init.file = FileReplacement{};
    }
    // Built last, because the state is given working_init and the forwarders have to be in it by
    // then.
    state = std::make_unique<AvPlayerState>(working_init);
}

s32 AvPlayerInstance::AddSourceEx(std::string_view path, SourceType type) {
    // Only type 0 is worked out from the path; a type the caller names is taken at its word. Type
    // 8 is refused below whether it was named or found, and any other value goes on to the state,
    // which receives just the path.
    if (type == SourceType::Unknown) {
        type = ClassifySourcePath(path);
    }
    if (type == SourceType::HttpLiveStreaming) {
        LOG_ERROR(Lib_AvPlayer, "HTTP Live Streaming is not implemented");
        return kNotSupported;
    }
    return state->AddSource(path) ? 0 : kOperationFailed;
}

AvPlayerInstance* sceAvPlayerInit(const InitRecord* init) {
    LOG_TRACE(Lib_AvPlayer, "called");
    // The null test comes first, so the allocators of a missing record are never read. This call
    // has no result code, and a refusal shows only as a null handle.
    if (init == nullptr || !HasAllAllocators(init->memory)) {
        return nullptr;
    }
    // The record is copied, but default_language in the copy still points at the game's string.
    // The game owns the handle until it calls sceAvPlayerClose.
    return new AvPlayerInstance(*init);
}

s32 sceAvPlayerInitEx(const u8* init_ex, AvPlayerInstance** out_handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (init_ex == nullptr || out_handle == nullptr) {
        return kInvalidParameters;
    }
    // Zeroed first: debug_level and base_priority are not read from the extended record and stay
    // 0.
    InitRecord init{};
    // The three callback blocks have the same layout in both records and lie back to back: 8 + 40
    // = 48, 48 + 40 = 88, 88 + 16 = 104, where the language pointer follows.
    std::memcpy(&init.memory, init_ex + InitRecordExOffset::kMemory, sizeof(init.memory));
    std::memcpy(&init.file, init_ex + InitRecordExOffset::kFile, sizeof(init.file));
    std::memcpy(&init.event, init_ex + InitRecordExOffset::kEvent, sizeof(init.event));
    init.default_language = GetAt<const char*>(init_ex, InitRecordExOffset::kDefaultLanguage);
    init.num_output_video_framebuffers =
        GetAt<s32>(init_ex, InitRecordExOffset::kVideoFramebuffers);
    // Compared with 0 instead of copied, since the game's byte may hold values other than 0 and 1,
    // which a bool must not.
    init.auto_start = init_ex[InitRecordExOffset::kAutoStart] != 0;
    // A refusal here leaves *out_handle as the game set it; only success writes to it.
    if (!HasAllAllocators(init.memory)) {
        return kInvalidParameters;
    }
    *out_handle = new AvPlayerInstance(init);
    return 0;
}

s32 sceAvPlayerPostInit(AvPlayerInstance* handle, const u8* post_init) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr || post_init == nullptr) {
        return kInvalidParameters;
    }
    handle->state->StorePostInit(post_init);
    return 0;
}

s32 sceAvPlayerAddSource(AvPlayerInstance* handle, const char* file_name) {
    // Tested before the handle, because the log line below formats the name and needs a real
    // string.
    if (file_name == nullptr) {
        LOG_TRACE(Lib_AvPlayer, "filename = (null)");
        return kInvalidParameters;
    }
    LOG_TRACE(Lib_AvPlayer, "filename = {}", file_name);
    if (handle == nullptr) {
        return kInvalidParameters;
    }
    return handle->AddSourceEx(file_name, SourceType::Unknown);
}

s32 sceAvPlayerAddSourceEx(AvPlayerInstance* handle, u32 uri_type, const u8* source_details) {
    LOG_TRACE(Lib_AvPlayer, "called");
    // Only a uri_type of 0 is accepted. The handle is tested here too, before anything is read
    // from the details.
    if (uri_type != 0 || source_details == nullptr || handle == nullptr) {
        return kInvalidParameters;
    }
    const auto* path = GetAt<const char*>(source_details, SourceDetailsOffset::kPath);
    // The length comes from the record and is not checked against the string: the view made below
    // covers exactly that many bytes, with no search for a terminator.
    const u32 length = GetAt<u32>(source_details, SourceDetailsOffset::kPathLength);
    if (path == nullptr) {
        return kInvalidParameters;
    }
    const auto type =
        static_cast<SourceType>(GetAt<u32>(source_details, SourceDetailsOffset::kSourceType));
    return handle->AddSourceEx(std::string_view{path, length}, type);
}

s32 sceAvPlayerStart(AvPlayerInstance* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return kInvalidParameters;
    }
    // True becomes 0 and false kOperationFailed before the events are sent. Pause and Resume
    // already yield result codes, which pass through unchanged.
    return Delivered(handle, handle->state->Start() ? 0 : kOperationFailed);
}

s32 sceAvPlayerStop(AvPlayerInstance* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return kInvalidParameters;
    }
    return Delivered(handle, handle->state->Stop() ? 0 : kOperationFailed);
}

s32 sceAvPlayerPause(AvPlayerInstance* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return kInvalidParameters;
    }
    return Delivered(handle, handle->state->Pause());
}

s32 sceAvPlayerResume(AvPlayerInstance* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return kInvalidParameters;
    }
    return Delivered(handle, handle->state->Resume());
}

// Returns 0 for any non-null handle, whether it is destroyed here or later. Either way the game
// must not use the handle again.
s32 sceAvPlayerClose(AvPlayerInstance* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return kInvalidParameters;
    }
    // From inside one of the player's event callbacks the player's code is still on this
    // thread's stack (on its controller thread, the thread itself belongs to the player): the
    // buffers go back now, the rest once the callback has returned.
    if (!handle->state->DeferCloseToDeliverer([handle] { DestroyInstance(handle); })) {
        // The state did not take the close over, so this call is the one that destroys the player.
        // The lambda above holds the handle by value and stays usable after this function has
        // returned.
        DestroyInstance(handle);
    }
    return 0;
}

bool sceAvPlayerIsActive(AvPlayerInstance* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    // A null handle reads as not active, with no error code to tell the two apart.
    return handle != nullptr && handle->state->IsActive();
}

u64 sceAvPlayerCurrentTime(AvPlayerInstance* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        // Widened through s64 so that the sign is extended: 0x806A0001 is negative as s32 and
        // comes out as 0xFFFFFFFF806A0001, not as a plausible time.
        return static_cast<u64>(static_cast<s64>(kInvalidParameters));
    }
    return handle->state->CurrentTime();
}

s32 sceAvPlayerJumpToTime(AvPlayerInstance* handle, u64 time_ms) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called, time (msec) = {}", time_ms);
    return handle == nullptr ? kInvalidParameters : 0;
}

s32 sceAvPlayerSetLooping(AvPlayerInstance* handle, bool looping) {
    LOG_TRACE(Lib_AvPlayer, "called, looping = {}", looping);
    if (handle == nullptr) {
        return kInvalidParameters;
    }
    return handle->state->SetLooping(looping);
}

s32 sceAvPlayerSetTrickSpeed(AvPlayerInstance* handle, s32 speed) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called speed = {}", speed);
    return handle == nullptr ? kInvalidParameters : 0;
}

s32 sceAvPlayerSetAvSyncMode(AvPlayerInstance* handle, u32 mode) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return kInvalidParameters;
    }
    handle->state->SetSyncMode(mode);
    return 0;
}

s32 sceAvPlayerSetLogCallback(void*, void*) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerVprintf(const char*, void*) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerStreamCount(AvPlayerInstance* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return kInvalidParameters;
    }
    // Zero streams is a valid answer; only a negative count turns into kOperationFailed.
    const s32 count = handle->state->GetStreamCount();
    return count >= 0 ? count : kOperationFailed;
}

s32 sceAvPlayerGetStreamInfo(AvPlayerInstance* handle, u32 stream_id, StreamInfoRecord* info) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    if (handle == nullptr || info == nullptr) {
        return kInvalidParameters;
    }
    return handle->state->GetStreamInfo(stream_id, *info) ? 0 : kOperationFailed;
}

s32 sceAvPlayerEnableStream(AvPlayerInstance* handle, u32 stream_id) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    if (handle == nullptr) {
        return kInvalidParameters;
    }
    return handle->state->EnableStream(stream_id) ? 0 : kOperationFailed;
}

s32 sceAvPlayerDisableStream(AvPlayerInstance* handle, u32) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return handle == nullptr ? kInvalidParameters : 0;
}

s32 sceAvPlayerChangeStream(AvPlayerInstance*, u32, u32) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

bool sceAvPlayerGetVideoData(AvPlayerInstance* handle, FrameInfo* video_info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr || video_info == nullptr) {
        return false;
    }
    // The state fills the 104-byte record, which would overrun the game's 40-byte one, so the
    // frame lands here first. When no frame is taken, the game's record is left alone.
    FrameInfoEx taken{};
    if (!handle->state->TakeVideoFrame(taken)) {
        return false;
    }
    // Starts zeroed, so the reserved field and the last 4 of the 16 detail bytes are defined. The
    // picture is not copied, only its pointer.
    FrameInfo info{};
    info.data = taken.data;
    info.timestamp_ms = taken.timestamp_ms;
    // Width, height and aspect ratio; the language code stays zero.
    std::memcpy(info.details, taken.details, 12);
    *video_info = info;
    return true;
}

bool sceAvPlayerGetVideoDataEx(AvPlayerInstance* handle, FrameInfoEx* video_info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr || video_info == nullptr) {
        return false;
    }
    // No narrowing needed: the state writes straight into the game's extended record.
    return handle->state->TakeVideoFrame(*video_info);
}

bool sceAvPlayerGetAudioData(AvPlayerInstance* handle, FrameInfo* audio_info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr || audio_info == nullptr) {
        return false;
    }
    return handle->state->TakeAudioFrame(*audio_info);
}

std::span<const AvPlayerFunction> AvPlayerFunctions() {
// Takes the exported name from the function's own identifier, so the two cannot drift apart; only
// the NID is typed by hand.
#define ZQ_AVPLAYER_FUNCTION(nid, function)                                                        \
    AvPlayerFunction {                                                                             \
        nid, #function, reinterpret_cast<void*>(&function)                                         \
    }
    // Static, because the returned span points into it and has to outlive the call. The size must
    // follow the list: too many entries do not compile, while too few would leave null entries at
    // the end.
    static const std::array<AvPlayerFunction, 26> kFunctions{{
        ZQ_AVPLAYER_FUNCTION("aS66RI0gGgo", sceAvPlayerInit),
        ZQ_AVPLAYER_FUNCTION("o9eWRkSL+M4", sceAvPlayerInitEx),
        ZQ_AVPLAYER_FUNCTION("HD1YKVU26-M", sceAvPlayerPostInit),
        ZQ_AVPLAYER_FUNCTION("KMcEa+rHsIo", sceAvPlayerAddSource),
        ZQ_AVPLAYER_FUNCTION("x8uvuFOPZhU", sceAvPlayerAddSourceEx),
        ZQ_AVPLAYER_FUNCTION("ET4Gr-Uu07s", sceAvPlayerStart),
        ZQ_AVPLAYER_FUNCTION("ZC17w3vB5Lo", sceAvPlayerStop),
        ZQ_AVPLAYER_FUNCTION("9y5v+fGN4Wk", sceAvPlayerPause),
        ZQ_AVPLAYER_FUNCTION("w5moABNwnRY", sceAvPlayerResume),
        ZQ_AVPLAYER_FUNCTION("NkJwDzKmIlw", sceAvPlayerClose),
        ZQ_AVPLAYER_FUNCTION("UbQoYawOsfY", sceAvPlayerIsActive),
        ZQ_AVPLAYER_FUNCTION("wwM99gjFf1Y", sceAvPlayerCurrentTime),
        ZQ_AVPLAYER_FUNCTION("XC9wM+xULz8", sceAvPlayerJumpToTime),
        ZQ_AVPLAYER_FUNCTION("OVths0xGfho", sceAvPlayerSetLooping),
        ZQ_AVPLAYER_FUNCTION("av8Z++94rs0", sceAvPlayerSetTrickSpeed),
        ZQ_AVPLAYER_FUNCTION("k-q+xOxdc3E", sceAvPlayerSetAvSyncMode),
        ZQ_AVPLAYER_FUNCTION("eBTreZ84JFY", sceAvPlayerSetLogCallback),
        ZQ_AVPLAYER_FUNCTION("yN7Jhuv8g24", sceAvPlayerVprintf),
        ZQ_AVPLAYER_FUNCTION("hdTyRzCXQeQ", sceAvPlayerStreamCount),
        ZQ_AVPLAYER_FUNCTION("d8FcbzfAdQw", sceAvPlayerGetStreamInfo),
        ZQ_AVPLAYER_FUNCTION("ODJK2sn9w4A", sceAvPlayerEnableStream),
        ZQ_AVPLAYER_FUNCTION("BOVKAzRmuTQ", sceAvPlayerDisableStream),
        ZQ_AVPLAYER_FUNCTION("buMCiJftcfw", sceAvPlayerChangeStream),
        ZQ_AVPLAYER_FUNCTION("o3+RWnHViSg", sceAvPlayerGetVideoData),
        ZQ_AVPLAYER_FUNCTION("JdksQu8pNdQ", sceAvPlayerGetVideoDataEx),
        ZQ_AVPLAYER_FUNCTION("Wnp1OVcrZgk", sceAvPlayerGetAudioData),
    }};
#undef ZQ_AVPLAYER_FUNCTION
    return kFunctions;
}

} // namespace Libraries::AvPlayer
