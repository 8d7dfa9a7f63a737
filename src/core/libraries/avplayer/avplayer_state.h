#pragma once

// One player: it owns the media source, keeps the player's state and refuses the changes the
// console refuses, sends events to the game, and runs the controller thread that turns queued
// events into state changes and watches buffering and the end of the movie.
//
// Lock order: state-machine mutex, then source lock, then state mutex; the event-queue and
// outbox mutexes are taken alone. Events for the game are put in an outbox and sent by the
// thread that raised them, in the order it raised them, once it holds no player lock
// (DeliverEvents), so a game callback may call back into the player. The controller thread
// sends none of its events ahead of one a game thread raised earlier; game threads never wait.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_queues.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/kernel/hle_thread.h"

namespace Libraries::AvPlayer {

enum class ControllerEventKind : u32 {
    Warning = 22,
    RestorePreviousState = 30,
    SourceAdded = 40,
    Failure = 255,
};

struct ControllerEvent {
    ControllerEventKind kind;
    u32 payload;
};

class AvPlayerState final : public AvPlayerStateCallback {
public:
    /// Builds the player from the instance's working init record and starts the controller.
    explicit AvPlayerState(const InitRecord& init);
    /// Destroys the source (its threads stopped, its buffers given back), then stops the
    /// controller.
    ~AvPlayerState() override;
    AvPlayerState(const AvPlayerState&) = delete;
    AvPlayerState& operator=(const AvPlayerState&) = delete;

    // ---- AvPlayerStateCallback ----
    u32 SyncMode() const override { return sync_mode_.load(); }
    void NotifyWarning(u32 code) override;
    void NotifyError() override;
    void NotifyEndOfFile() override;

    /// Applies the transition table; false (logged) when the change is refused.
    bool SetState(PlayerStateId state);
    PlayerStateId CurrentState() const { return current_state_.load(); }
    PlayerStateId PreviousState() const { return previous_state_.load(); }

    // ---- operations of the library functions (game threads) ----
    bool AddSource(std::string_view path);
    bool Start();
    bool Stop();
    s32 Pause();
    s32 Resume();
    u64 CurrentTime();
    s32 SetLooping(bool looping);
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_id, StreamInfoRecord& record);
    bool EnableStream(u32 stream_id);
    bool IsActive();
    bool TakeVideoFrame(FrameInfoEx& record);
    bool TakeAudioFrame(FrameInfo& record);
    void SetSyncMode(u32 mode) { sync_mode_.store(mode); }
    void StorePostInit(const u8* record);
    /// Under the shared source lock: no answer without a source, else whether the video packet
    /// queue holds more than `threshold` packets or the file has been read to its end.
    std::optional<bool> CheckBuffering(u32 threshold);

    /// Sends the events this thread raised to the game, oldest first. Called by every thread
    /// that may have raised events, once it holds no player lock; a thread that is delivering
    /// already, further up its stack, leaves them to that loop. Other threads deliver theirs
    /// meanwhile. True when the game closed the player from one of the events (on any thread):
    /// the player is gone then, or goes once the other threads have left their callbacks, and
    /// the caller must not touch it again.
    [[nodiscard]] bool DeliverEvents();

    /// A close by the game from inside one of this player's event callbacks, on the thread that
    /// is delivering it: the source goes at once (every buffer back to the game, the file
    /// closed), and `destroy`, the rest of the close, is left to that thread for when the
    /// callback has returned, every other thread has left its callback and the player's code is
    /// off their stacks. False, with nothing done, on any other thread: the caller destroys the
    /// player itself.
    bool DeferCloseToDeliverer(std::function<void()> destroy);

private:
    struct PendingEvent {
        PlayerEventId id;
        std::optional<u32> payload; ///< the warning code the event data points at
        std::thread::id sender;     ///< the thread that raised it, and sends it
        u64 seq;                    ///< the order in which events were raised
    };

    /// DeliverEvents; with `after_others` (the controller thread) this thread's events wait
    /// while an event another thread raised earlier is still unsent.
    [[nodiscard]] bool DeliverEvents(bool after_others);
    /// Queues an event for the game (sent by DeliverEvents).
    void EmitEvent(PlayerEventId id, std::optional<u32> payload = std::nullopt);
    void QueueEventLocked(PlayerEventId id, std::optional<u32> payload); ///< under outbox_mutex_
    void SendEvent(const PendingEvent& event);
    static void AutoStartEventCallback(void* object, s32 event_id, s32 source_id, void* data);
    static void ForwardEventToGame(void* object, s32 event_id, s32 source_id, void* data);
    void AutoStart();
    /// Stops the source as Stop does, with the source lock already held.
    bool StopLocked();
    /// The event that announces `target`, if it has one.
    static std::optional<PlayerEventId> EventForTarget(PlayerStateId target);
    /// Sets the state and queues its event as one step (see the definition).
    void EnterState(PlayerStateId state);
    void ControllerLoop(std::stop_token stop);
    void HandleControllerEvent(const ControllerEvent& event);
    void WatchPlayback();

    std::unique_ptr<AvPlayerSource> source_;
    InitRecord init_{};
    std::array<u8, kPostInitSize> post_init_{};
    EventReplacement game_event_{};
    std::atomic<bool> auto_start_{false};
    std::array<char, 4> default_language_{};
    std::atomic<u32> sync_mode_{0};
    std::atomic<PlayerStateId> current_state_{PlayerStateId::Unknown};
    std::atomic<PlayerStateId> previous_state_{PlayerStateId::Unknown};
    std::atomic<bool> stop_event_sent_{false};
    std::shared_mutex source_lock_;
    std::mutex state_mutex_;
    std::mutex state_machine_mutex_;
    LockedQueue<ControllerEvent> event_queue_;

    // Under outbox_mutex_.
    std::mutex outbox_mutex_;
    std::condition_variable deliverer_left_;
    std::deque<PendingEvent> outbox_;
    std::vector<u64> sending_; ///< events whose callbacks are running, by `seq`
    u64 next_event_seq_ = 0;
    std::vector<std::thread::id> deliverers_; ///< the threads in DeliverEvents' loop
    std::function<void()> deferred_close_;    ///< set when a callback closed the player
    std::thread::id closer_;                  ///< the thread whose callback closed it

    // Declared last: stopped and joined before the members it uses go away.
    Libraries::Kernel::Thread controller_thread_;
};

} // namespace Libraries::AvPlayer
