#pragma once

// The game as the media player sees it: an allocator that hands out blocks between guard pages
// (any write outside a block faults) and counts them, file callbacks over a movie in memory, and
// an event callback that records what the player sends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "core/libraries/avplayer/avplayer_common.h"

namespace AvPlayerTest {

using namespace Libraries::AvPlayer;

struct Allocation {
    u32 alignment;
    u32 size;
    bool texture;
};

struct RecordedEvent {
    s32 id;
    u32 payload; ///< the u32 the event data points at (warnings), else 0
};

class FakeGame {
public:
    explicit FakeGame(std::vector<u8> file = {});
    ~FakeGame();
    FakeGame(const FakeGame&) = delete;
    FakeGame& operator=(const FakeGame&) = delete;

    /// An init record with every callback of this game; `buffers` output video buffers.
    InitRecord Init(bool auto_start = false, s32 buffers = 2) const;

    // ---- allocator ----
    std::vector<Allocation> Allocations() const;
    std::size_t LiveBlocks() const;
    /// The next `count` allocations (from now) return null.
    void RefuseAllocations(int after, int count);

    // ---- file ----
    /// Reads from `position` on fail with -12 (out of memory) from now on; a read that reaches
    /// it returns only the bytes before it.
    void FailReadsFrom(u64 position) { fail_reads_from_ = position; }
    int Opens() const { return opens_; }
    int Closes() const { return closes_; }

    // ---- events ----
    std::vector<RecordedEvent> Events() const;
    /// Waits until an event with this id has been recorded `count` times; false at the guard.
    bool WaitForEvent(PlayerEventId id, int count = 1,
                      std::chrono::milliseconds guard = std::chrono::seconds{30});
    int CountEvents(PlayerEventId id) const;
    /// Waits until the events recorded so far satisfy `done`; false at the guard.
    bool WaitUntil(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                   std::chrono::milliseconds guard = std::chrono::seconds{30});
    /// Called inside the event callback after recording (on the player's delivering thread).
    void SetEventHook(std::function<void(s32)> hook);

private:
    static void* Allocate(void* object, u32 alignment, u32 size);
    static void* AllocateTexture(void* object, u32 alignment, u32 size);
    static void Deallocate(void* object, void* memory);
    static void DeallocateTexture(void* object, void* memory);
    static s32 Open(void* object, const char* name);
    static s32 Close(void* object);
    static s32 ReadOffset(void* object, u8* buffer, u64 position, u32 length);
    static u64 Size(void* object);
    static void Event(void* object, s32 id, s32 source_id, void* data);

    static FakeGame& Self(void* object);
    void* Take(u32 alignment, u32 size, bool texture);
    void Give(void* memory, bool texture);

    struct Block {
        void* mapping;
        std::size_t mapping_size;
        bool texture;
    };

    std::vector<u8> file_;
    mutable std::mutex mutex_;
    std::condition_variable event_recorded_;
    std::vector<Allocation> allocations_;
    std::map<void*, Block> live_;
    int refuse_after_ = -1;
    int refuse_count_ = 0;
    std::atomic<u64> fail_reads_from_{~u64{0}};
    int opens_ = 0;
    int closes_ = 0;
    std::vector<RecordedEvent> events_;
    std::function<void(s32)> hook_;
};

} // namespace AvPlayerTest
