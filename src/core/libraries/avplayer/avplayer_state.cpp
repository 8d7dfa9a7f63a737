/*
 * Drives the life of one player: a table-checked state machine in front of a single source, a
 * controller thread that reacts to queued work and polls playback every 5 ms, and an outbox of
 * events for the game. Source access is guarded by source_lock_, shared for use and exclusive to
 * create, probe, start or destroy the source. State changes put events into the outbox under the
 * raising thread's id, and DeliverEvents later sends them from that same thread with no lock held.
 * Where locks nest, the order is source_lock_, then outbox_mutex_, then state_mutex_.
 */
#include "core/libraries/avplayer/avplayer_state.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/logging/log.h"
#include "common/thread.h"

namespace Libraries::AvPlayer {

namespace {

constexpr auto kControllerPoll = std::chrono::milliseconds{5};

/// The changes the console refuses: new state, and the current states it is refused from.
struct RefusedTransition {
    PlayerStateId to;
    std::array<PlayerStateId, 5> from;
    // Number of entries of `from` in use. The rest are zero-filled and would otherwise read as a
    // rule against the state whose value is 0.
    std::size_t count;
};
// Play is refused from Stop, so Start goes through Starting, which has no row here. States without
// a row (Stop, Starting, EndOfFile and Error among them) can be entered from anywhere.
constexpr std::array<RefusedTransition, 5> kRefusedTransitions{{
    {PlayerStateId::Play, {PlayerStateId::Stop, PlayerStateId::EndOfFile, PlayerStateId::Error}, 3},
    {PlayerStateId::Pause,
     {PlayerStateId::Stop, PlayerStateId::EndOfFile, PlayerStateId::Starting, PlayerStateId::Error},
     4},
    {PlayerStateId::Jump,
     {PlayerStateId::Stop, PlayerStateId::EndOfFile, PlayerStateId::TrickMode,
      PlayerStateId::Starting, PlayerStateId::Error},
     5},
    {PlayerStateId::TrickMode,
     {PlayerStateId::Stop, PlayerStateId::EndOfFile, PlayerStateId::Jump, PlayerStateId::Starting,
      PlayerStateId::Error},
     5},
    {PlayerStateId::Buffering,
     {PlayerStateId::Stop, PlayerStateId::EndOfFile, PlayerStateId::Pause, PlayerStateId::Starting,
      PlayerStateId::Error},
     5},
}};

bool IsRefused(PlayerStateId from, PlayerStateId to) {
    for (const RefusedTransition& rule : kRefusedTransitions) {
        if (rule.to != to) {
            continue;
        }
        for (std::size_t i = 0; i < rule.count; ++i) {
            if (rule.from[i] == from) {
                return true;
            }
        }
    }
    return false;
}

/// A language code of at most 4 bytes, read as a NUL-terminated string.
std::string_view LanguageText(const char* bytes) {
    // The bound matters because a full 4-byte code has no terminator: "eng" plus a zero gives 3
    // characters, four letters give 4, and a leading zero gives an empty text.
    return {bytes, strnlen(bytes, 4)};
}

} // namespace

std::string_view StateName(PlayerStateId state) {
    static constexpr std::array<std::string_view, 15> kNames{
        "Unknown",   "Initial",   "AddingSource", "Ready",    "Play",
        "Stop",      "EndOfFile", "Pause",        "C0x08",    "Jump",
        "TrickMode", "C0x0B",     "Buffering",    "Starting", "Error"};
    const auto index = static_cast<u32>(state);
    // A value past the table gives an empty name instead of reading beyond the array.
    return index < kNames.size() ? kNames[index] : std::string_view{};
}

std::string_view EventName(PlayerEventId event) {
    switch (event) {
    case PlayerEventId::StateStop:
        return "StateStop";
    case PlayerEventId::StateReady:
        return "StateReady";
    case PlayerEventId::StatePlay:
        return "StatePlay";
    case PlayerEventId::StatePause:
        return "StatePause";
    case PlayerEventId::StateBuffering:
        return "StateBuffering";
    default:
        return "WarningId";
    }
}

// The game's callback is kept in game_event_, while the copy in init_ is redirected to this
// object, so that every event passes through one of the two static routers below. Without a game
// callback nobody could answer StateReady, so auto start is forced on.
AvPlayerState::AvPlayerState(const InitRecord& init) : init_{init}, game_event_{init.event} {
    auto_start_ = game_event_.event == nullptr || init.auto_start;
    init_.event.object = this;
    init_.event.event = auto_start_ ? &AutoStartEventCallback : &ForwardEventToGame;
    if (init.default_language != nullptr) {
        // The copy is cut to the array's size and may then lack a terminator, which is why the
        // code is read back through LanguageText.
        std::memcpy(default_language_.data(), init.default_language,
                    strnlen(init.default_language, default_language_.size()));
    }
    SetState(PlayerStateId::Initial);
    // Started last, because the loop uses the members set up above as soon as it runs.
    controller_thread_.Run([this](std::stop_token stop) { ControllerLoop(stop); });
}

AvPlayerState::~AvPlayerState() {
    {
        std::unique_lock lock{source_lock_};
        // The source goes first: destroying it joins its workers, which report back into this
        // object. They can still do so while source_lock_ is held here, because the Notify
        // functions do not take that lock.
        source_.reset();
    }
    controller_thread_.RequestStop();
    // This destructor can run on the controller thread itself, through a close deferred in
    // DeliverEvents, and a thread cannot join itself.
    controller_thread_.JoinOrDetach();
    event_queue_.Clear();
}

void AvPlayerState::NotifyWarning(u32 code) {
    // Goes through the controller's queue rather than straight to the outbox: an outbox event is
    // sent only by the thread that raised it, and the source's workers do not call DeliverEvents.
    event_queue_.Push(ControllerEvent{ControllerEventKind::Warning, code});
}

void AvPlayerState::NotifyError() {
    SetState(PlayerStateId::Error);
}

void AvPlayerState::NotifyEndOfFile() {
    // Changes the state only. The game hears StateStop later, when WatchPlayback finds the queues
    // drained.
    SetState(PlayerStateId::EndOfFile);
}

bool AvPlayerState::SetState(PlayerStateId state) {
    std::scoped_lock lock{state_mutex_};
    const PlayerStateId current = current_state_.load();
    // Setting the current state again passes the table, but it also makes the previous state equal
    // to the current one.
    if (current != state && IsRefused(current, state)) {
        LOG_ERROR(Lib_AvPlayer, "Invalid state transition: {} -> {}", StateName(current),
                  StateName(state));
        return false;
    }
    // The replaced state becomes the previous one, which Resume returns to: Play then Pause leaves
    // previous = Play, and resuming leaves previous = Pause. state_mutex_ keeps the pair
    // consistent between writers.
    previous_state_.exchange(current_state_.exchange(state));
    return true;
}

void AvPlayerState::EmitEvent(PlayerEventId id, std::optional<u32> payload) {
    std::scoped_lock lock{outbox_mutex_};
    QueueEventLocked(id, payload);
}

void AvPlayerState::QueueEventLocked(PlayerEventId id, std::optional<u32> payload) {
    // The sequence number is taken under the same lock as the push, so the outbox stays sorted by
    // the order in which events were raised.
    outbox_.push_back(PendingEvent{id, payload, std::this_thread::get_id(), next_event_seq_++});
}

bool AvPlayerState::DeliverEvents() {
    return DeliverEvents(false);
}

// Sends the events raised by the calling thread, one at a time, and returns true when the player
// is closed or closing, after which the caller must not touch it. With `after_others` set, as the
// controller does, an event waits for earlier ones of other threads. The caller must hold no
// player lock, since callbacks may call back into the player.
bool AvPlayerState::DeliverEvents(bool after_others) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock{outbox_mutex_};
    if (deferred_close_) {
        return true;
    }
    if (std::ranges::find(deliverers_, self) != deliverers_.end()) {
        return false; // the loop further up this stack sends them once its callback returns
    }
    deliverers_.push_back(self);
    const auto leave = [&] {
        std::erase(deliverers_, self);
        deliverer_left_.notify_all();
    };
    for (;;) {
        if (deferred_close_ && closer_ == self) {
            // Closed from the last callback: what was still to be sent goes unsent, and the
            // player goes once no other thread is inside one of its callbacks.
            std::function<void()> destroy = std::move(deferred_close_);
            outbox_.clear();
            // Leaving has to come before the wait: with its own id still in the list, this thread
            // would wait for itself forever.
            leave();
            deliverer_left_.wait(lock, [&] { return deliverers_.empty(); });
            // The mutex is a member of the player about to be destroyed, so it must be released
            // first. For the same reason `destroy` was moved into a local, and no member is
            // touched after the call.
            lock.unlock();
            destroy();
            return true;
        }
        if (deferred_close_) {
            leave(); // closed from another thread's callback, which waits for this one to go
            return true;
        }
        const auto own = std::ranges::find(outbox_, self, &PendingEvent::sender);
        // Say a game thread raised event 7 and the controller event 8. While 7 is in the outbox, 8
        // is not at the front; while the callback of 7 runs, 7 is in sending_ and 7 < 8. Only when
        // it is gone from both is 8 sent.
        const bool earlier_unsent =
            own != outbox_.end() && after_others &&
            (own != outbox_.begin() ||
             std::ranges::any_of(sending_, [&](u64 seq) { return seq < own->seq; }));
        if (own == outbox_.end() || earlier_unsent) {
            // The controller sends nothing ahead of an event a game thread raised before it
            // (StatePlay from sceAvPlayerStart, then StateBuffering once the controller sees the
            // new state), nor while that event's callback still runs on the game thread: the
            // game hears them in the order they were raised, and the controller polls again.
            leave();
            return false;
        }
        // Copied and removed before unlocking, because other threads may change the outbox during
        // the callback and invalidate the iterator. The number enters sending_ under the same
        // lock, so there is no moment when the event is in neither list.
        const PendingEvent event = *own;
        outbox_.erase(own);
        sending_.push_back(event.seq);
        lock.unlock();
        SendEvent(event);
        lock.lock();
        std::erase(sending_, event.seq);
    }
}

// Handles a close made from inside an event callback, where destroying the player at once would
// pull it from under the DeliverEvents loop further up the stack. False means that the calling
// thread is in no callback and nothing was deferred.
bool AvPlayerState::DeferCloseToDeliverer(std::function<void()> destroy) {
    {
        std::scoped_lock lock{outbox_mutex_};
        const std::thread::id self = std::this_thread::get_id();
        if (std::ranges::find(deliverers_, self) == deliverers_.end()) {
            return false;
        }
        if (deferred_close_) {
            return true; // closed twice from callbacks: the first close is under way
        }
        deferred_close_ = std::move(destroy);
        closer_ = self;
    }
    // Events are sent with no player lock held, so the source can go from here.
    std::unique_lock lock{source_lock_};
    source_.reset();
    return true;
}

void AvPlayerState::SendEvent(const PendingEvent& event) {
    LOG_INFO(Lib_AvPlayer, "Sending event to the game: id = {}", EventName(event.id));
    // The callback gets a pointer to this local, valid only until it returns, or null when the
    // event has no payload.
    u32 payload = event.payload.value_or(0);
    if (init_.event.event != nullptr) {
        init_.event.event(init_.event.object, static_cast<s32>(event.id), 0,
                          event.payload ? &payload : nullptr);
    }
}

void AvPlayerState::ForwardEventToGame(void* object, s32 event_id, s32, void* data) {
    const auto* self = static_cast<AvPlayerState*>(object);
    if (self->game_event_.event != nullptr) {
        self->game_event_.event(self->game_event_.object, event_id, 0, data);
    }
}

void AvPlayerState::AutoStartEventCallback(void* object, s32 event_id, s32 source_id, void* data) {
    auto* self = static_cast<AvPlayerState*>(object);
    if (event_id != static_cast<s32>(PlayerEventId::StateReady)) {
        ForwardEventToGame(object, event_id, source_id, data);
        return;
    }
    // StateReady is kept from the game here, and the start happens in its place. This runs inside
    // DeliverEvents on the thread that raised StateReady, so the StatePlay raised by Start is
    // picked up by the next turn of that loop.
    self->AutoStart();
}

// Each call in here takes source_lock_ by itself, so none may be held on entry. A count below 1
// covers both an empty stream list (0) and a missing source (-1).
void AvPlayerState::AutoStart() {
    const s32 count = GetStreamCount();
    if (count < 1) {
        Stop();
        return;
    }
    std::array<s32, 3> chosen{-1, -1, -1}; // video, audio, timed text
    const std::string_view language = LanguageText(default_language_.data());
    for (s32 i = 0; i < count; ++i) {
        StreamInfoRecord record{};
        if (!GetStreamInfo(static_cast<u32>(i), record)) {
            Stop();
            return;
        }
        if (record.type > kStreamTimedText) {
            continue;
        }
        s32& slot = chosen[record.type];
        // The first stream of a type is the fallback, and a language match replaces it. With "eng"
        // wanted and audio streams 1 "jpn" and 2 "eng", the slot goes from 1 to 2; of several
        // matches the last one wins.
        if (slot == -1) {
            slot = i;
        }
        const std::size_t language_offset = record.type == kStreamTimedText ? 0 : 12;
        if (!language.empty() && LanguageText(reinterpret_cast<const char*>(
                                     record.details + language_offset)) == language) {
            slot = i;
        }
    }
    for (const s32 stream : chosen) {
        if (stream != -1) {
            EnableStream(static_cast<u32>(stream));
        }
    }
    Start();
}

bool AvPlayerState::AddSource(std::string_view path) {
    if (path.empty()) {
        LOG_ERROR(Lib_AvPlayer, "File path is empty.");
        return false;
    }
    std::unique_lock lock{source_lock_};
    if (source_) {
        LOG_ERROR(Lib_AvPlayer, "Only one source is supported.");
        return false;
    }
    source_ = std::make_unique<AvPlayerSource>(*this);
    if (!source_->Init(init_, path)) {
        SetState(PlayerStateId::Error);
        // Dropping the failed source leaves the slot empty, so the "only one source" check does
        // not block another attempt.
        source_.reset();
        return false;
    }
    lock.unlock();
    // The state is set before the event is queued; otherwise the controller could reach Ready
    // first and have it overwritten by AddingSource. True only means that the container was
    // opened: the streams are probed later, and StateReady tells the game.
    SetState(PlayerStateId::AddingSource);
    event_queue_.Push(ControllerEvent{ControllerEventKind::SourceAdded, 0});
    return true;
}

// The caller holds source_lock_, shared in Stop and exclusive in Start, so it is not taken again
// here. Joining the workers under it works because their reports do not need that lock.
bool AvPlayerState::StopLocked() {
    if (!source_ || current_state_.load() == PlayerStateId::Stop || !source_->Stop()) {
        return false;
    }
    if (SetState(PlayerStateId::Stop)) {
        // Marks the stop as announced, so that WatchPlayback does not send a second StateStop for
        // the same run.
        stop_event_sent_ = true;
        EmitEvent(PlayerEventId::StateStop);
    }
    return true;
}

bool AvPlayerState::Start() {
    std::unique_lock lock{source_lock_};
    const PlayerStateId current = current_state_.load();
    // Ready and Stop have nothing to halt. From another state the running playback is stopped
    // first, so a restart during Play raises StateStop before StatePlay; if that stop fails, the
    // state is left as it was.
    if (current != PlayerStateId::Ready && current != PlayerStateId::Stop && !StopLocked()) {
        LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
        return false;
    }
    // Cleared after the possible stop above, which sets it, so that the end of the new run can be
    // announced again.
    stop_event_sent_ = false;
    SetState(PlayerStateId::Starting);
    if (!source_ || !source_->Start()) {
        LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
        SetState(PlayerStateId::Error);
        return false;
    }
    EnterState(PlayerStateId::Play);
    return true;
}

bool AvPlayerState::Stop() {
    std::shared_lock lock{source_lock_};
    return StopLocked();
}

s32 AvPlayerState::Pause() {
    std::shared_lock lock{source_lock_};
    const PlayerStateId current = current_state_.load();
    if (current == PlayerStateId::EndOfFile) {
        return 0;
    }
    // Pausing twice must be kept out here: a second SetState would make Pause its own previous
    // state, and Resume would then return to Pause. Stop, Starting and Error pass this test but
    // are refused by the transition table.
    const bool pausable = current != PlayerStateId::Pause && current != PlayerStateId::Ready &&
                          current != PlayerStateId::Initial && current != PlayerStateId::Unknown &&
                          current != PlayerStateId::AddingSource;
    if (source_ && pausable) {
        if (!SetState(PlayerStateId::Pause)) {
            return kOperationFailed;
        }
        // The clock is paused only once the state change was accepted, so a refused pause leaves
        // the playback time running.
        source_->BeginPause(AvPlayerSource::Now());
        EmitEvent(PlayerEventId::StatePause);
        return 0;
    }
    LOG_ERROR(Lib_AvPlayer, "Could not pause playback.");
    return kOperationFailed;
}

std::optional<PlayerEventId> AvPlayerState::EventForTarget(PlayerStateId target) {
    switch (target) {
    case PlayerStateId::Ready:
        return PlayerEventId::StateReady;
    case PlayerStateId::Play:
        return PlayerEventId::StatePlay;
    case PlayerStateId::Stop:
        return PlayerEventId::StateStop;
    case PlayerStateId::Pause:
        return PlayerEventId::StatePause;
    case PlayerStateId::Buffering:
        return PlayerEventId::StateBuffering;
    default:
        return std::nullopt;
    }
}

void AvPlayerState::EnterState(PlayerStateId state) {
    // The controller answers a state with events of its own (Play with StateBuffering when the
    // buffers run low): the event of the state goes into the outbox before any thread can see
    // the state, so that the game hears them in that order.
    std::scoped_lock lock{outbox_mutex_};
    // Takes state_mutex_ inside outbox_mutex_. SetState itself never takes the outbox lock, so the
    // order cannot be reversed.
    SetState(state);
    if (const std::optional<PlayerEventId> id = EventForTarget(state)) {
        QueueEventLocked(*id, std::nullopt);
    }
}

s32 AvPlayerState::Resume() {
    std::shared_lock lock{source_lock_};
    if (!source_ || current_state_.load() != PlayerStateId::Pause) {
        LOG_ERROR(Lib_AvPlayer, "Could not resume playback.");
        return kOperationFailed;
    }
    source_->EndPause(AvPlayerSource::Now());
    // Read before EnterState, which overwrites the previous state with Pause.
    const PlayerStateId target = previous_state_.load();
    EnterState(target);
    return 0;
}

u64 AvPlayerState::CurrentTime() {
    std::shared_lock lock{source_lock_};
    if (!source_) {
        LOG_ERROR(Lib_AvPlayer, "Could not get current time. No source.");
        return 0;
    }
    return source_->PlaybackTime();
}

s32 AvPlayerState::SetLooping(bool looping) {
    std::shared_lock lock{source_lock_};
    if (!source_) {
        LOG_ERROR(Lib_AvPlayer, "Could not set loop flag. No source.");
        return kOperationFailed;
    }
    source_->SetLooping(looping);
    return 0;
}

s32 AvPlayerState::GetStreamCount() {
    std::shared_lock lock{source_lock_};
    if (!source_) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream count. No source.");
        return -1;
    }
    const std::size_t count = source_->StreamCount();
    LOG_INFO(Lib_AvPlayer, "Stream Count: {}", count);
    return static_cast<s32>(count);
}

bool AvPlayerState::GetStreamInfo(u32 stream_id, StreamInfoRecord& record) {
    std::shared_lock lock{source_lock_};
    if (!source_) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info. No source.", stream_id);
        return false;
    }
    if (!source_->GetStreamInfo(stream_id, record)) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info.", stream_id);
        return false;
    }
    return true;
}

bool AvPlayerState::EnableStream(u32 stream_id) {
    std::shared_lock lock{source_lock_};
    return source_ && source_->EnableStream(stream_id);
}

bool AvPlayerState::IsActive() {
    std::shared_lock lock{source_lock_};
    const PlayerStateId current = current_state_.load();
    // EndOfFile is not listed: the player stays active after the demuxer is done until the queued
    // frames have drained.
    if (!source_ || current == PlayerStateId::Stop || current == PlayerStateId::Error) {
        return false;
    }
    return source_->HasPendingData();
}

bool AvPlayerState::TakeVideoFrame(FrameInfoEx& record) {
    // The shared lock keeps the source from being destroyed during the call, yet lets video and
    // audio be taken at once; the source orders threads that take the same kind.
    std::shared_lock lock{source_lock_};
    return source_ && source_->TakeVideoFrame(record);
}

bool AvPlayerState::TakeAudioFrame(FrameInfo& record) {
    std::shared_lock lock{source_lock_};
    return source_ && source_->TakeAudioFrame(record);
}

void AvPlayerState::StorePostInit(const u8* record) {
    // Copies as many bytes as post_init_ holds, so `record` must point to at least that many.
    std::memcpy(post_init_.data(), record, post_init_.size());
}

std::optional<bool> AvPlayerState::CheckBuffering(u32 threshold) {
    std::shared_lock lock{source_lock_};
    if (!source_) {
        return std::nullopt;
    }
    // The comparison is strict: threshold 0 needs 1 waiting packet, threshold 10 needs 11. At the
    // end of the file no more packets come, so a short remainder counts as enough instead of
    // buffering forever.
    return source_->VideoPacketCount() > threshold || source_->IsEndOfFile();
}

void AvPlayerState::ControllerLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:AvController");
    while (!stop.stop_requested()) {
        if (!event_queue_.Empty()) {
            if (current_state_.load() == PlayerStateId::Jump) {
                continue;
            }
            {
                // Released before DeliverEvents, so the game's callbacks run without it. One
                // queued event is handled per pass, and its game events are offered for delivery
                // before the next one is taken.
                std::scoped_lock lock{state_machine_mutex_};
                if (std::optional<ControllerEvent> event = event_queue_.Pop()) {
                    HandleControllerEvent(*event);
                }
            }
            if (DeliverEvents(true)) {
                return; // the game closed the player from an event: it is gone
            }
            continue;
        }
        std::this_thread::sleep_for(kControllerPoll);
        WatchPlayback();
        if (DeliverEvents(true)) {
            return;
        }
    }
}

void AvPlayerState::HandleControllerEvent(const ControllerEvent& event) {
    switch (event.kind) {
    case ControllerEventKind::SourceAdded: {
        std::unique_lock lock{source_lock_};
        // Probing runs under the exclusive lock, so game calls that need the source wait for it.
        // The source may already be gone if the player was closed in the meantime; that counts as
        // having no streams.
        const bool has_streams = source_ && source_->CreateStreamInfo();
        lock.unlock();
        if (has_streams) {
            SetState(PlayerStateId::Ready);
            EmitEvent(PlayerEventId::StateReady);
        } else {
            // This queues another controller event, so the game gets the warning on a later pass,
            // when the state is already Error.
            NotifyWarning(static_cast<u32>(kNotSupported));
            SetState(PlayerStateId::Error);
        }
        break;
    }
    case ControllerEventKind::Warning:
        EmitEvent(PlayerEventId::WarningId, event.payload);
        break;
    case ControllerEventKind::RestorePreviousState:
        // SetState swaps the two states, so the one left here becomes the new previous state.
        SetState(previous_state_.load());
        break;
    case ControllerEventKind::Failure:
        NotifyWarning(event.payload);
        SetState(PlayerStateId::Error);
        break;
    }
}

void AvPlayerState::WatchPlayback() {
    switch (current_state_.load()) {
    case PlayerStateId::EndOfFile: {
        std::shared_lock lock{source_lock_};
        // The exchange comes last so that the flag is set only once the queues are empty, and
        // exactly one poll sees it change. The state remains EndOfFile; only the event is sent.
        if (source_ && !source_->HasPendingData() && !stop_event_sent_.exchange(true)) {
            lock.unlock();
            EmitEvent(PlayerEventId::StateStop);
        }
        break;
    }
    case PlayerStateId::Buffering:
        // Playback resumes at 11 packets but buffering begins only at 0. The gap keeps the player
        // from flipping between the two states on every packet.
        if (CheckBuffering(10).value_or(false)) {
            const PlayerStateId previous = previous_state_.load();
            // The usual way in is from Play, whose value is below C0x0B, so the target is Play.
            const PlayerStateId target =
                static_cast<u32>(previous) >= static_cast<u32>(PlayerStateId::C0x0B)
                    ? previous
                    : PlayerStateId::Play;
            SetState(target);
            if (target == PlayerStateId::Play || target == PlayerStateId::Buffering) {
                EmitEvent(*EventForTarget(target));
            }
        }
        break;
    case PlayerStateId::Play:
        // Comparing the optional with false matters: without a source it is empty, which is not
        // equal to false, and the state stays as it is.
        if (CheckBuffering(0) == false) {
            SetState(PlayerStateId::Buffering);
            EmitEvent(PlayerEventId::StateBuffering);
        }
        break;
    default:
        break;
    }
}

} // namespace Libraries::AvPlayer
