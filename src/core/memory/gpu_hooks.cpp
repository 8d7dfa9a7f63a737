#include "core/memory/gpu_hooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

#include "core/memory/guest_memory_lock.h"
#include "core/memory/memory_manager.h"

namespace GuestMemory {

namespace {

// Queue and callback slots are guarded by the guest-memory lock (changed in write sections). The
// callbacks are also published atomically so UnmapHook can read them without the lock.
struct HookState {
    std::deque<GpuHookNotice> queue;
    std::atomic<GpuHookCallback> map{nullptr};
    std::atomic<GpuHookCallback> unmap{nullptr};
    std::atomic<GpuHookCallback> protect{nullptr};
    // Held by the one thread that delivers notices, so delivery keeps the posting order.
    std::mutex delivery;
};

// Never destroyed: memory functions may still post and drain while the process exits.
HookState& State() {
    static HookState* const state = new HookState;
    return *state;
}

GpuHookCallback CallbackFor(HookState& state, s32 kind) {
    switch (static_cast<HookKind>(kind)) {
    case HookKind::Map:
        return state.map.load(std::memory_order_acquire);
    case HookKind::Unmap:
        return state.unmap.load(std::memory_order_acquire);
    default:
        return state.protect.load(std::memory_order_acquire);
    }
}

// Takes one notice and delivers it; false when the queue was empty.
bool DeliverOne(HookState& state) {
    GpuHookNotice notice{};
    GpuHookCallback callback = nullptr;
    {
        MapWriteSection section;
        if (state.queue.empty()) {
            return false;
        }
        notice = state.queue.front();
        state.queue.pop_front();
        callback = CallbackFor(state, notice.kind);
    }
    if (callback != nullptr) {
        callback(notice.address, notice.size);
    }
    return true;
}

bool QueueEmpty(HookState& state) {
    MapReadSection section;
    return state.queue.empty();
}

} // namespace

void PostHookNotice(HookKind kind, u64 address, u64 size) {
    HookState& state = State();
    if (CallbackFor(state, static_cast<s32>(kind)) == nullptr) {
        return;
    }
    try {
        state.queue.push_back(GpuHookNotice{static_cast<s32>(kind), address, size});
    } catch (const std::bad_alloc&) {
        HookQueueOverflow();
    }
}

void DrainHookQueue() {
    HookState& state = State();
    if (GetGuestMemoryLock().WriteDepth() > 0) {
        // Inside our own write section: waiting for the current deliverer could deadlock (its
        // callback may wait for our lock). It delivers our notices when we release the lock.
        std::unique_lock delivery(state.delivery, std::try_to_lock);
        if (delivery.owns_lock()) {
            while (DeliverOne(state)) {
            }
        }
        return;
    }
    // A thread that found the deliverer busy inside its write section left its notices queued;
    // checking again after releasing the delivery mutex picks them up.
    do {
        std::lock_guard delivery(state.delivery);
        while (DeliverOne(state)) {
        }
    } while (!QueueEmpty(state));
}

void InstallGpuHooks(GpuHookCallback map, GpuHookCallback unmap, GpuHookCallback protect) {
    HookState& state = State();
    {
        MapWriteSection section;
        state.map.store(map, std::memory_order_release);
        state.unmap.store(unmap, std::memory_order_release);
        state.protect.store(protect, std::memory_order_release);
        for (const GuestRegion& region : Core::MemoryManager::Instance().Regions()) {
            if (region.kind != static_cast<s32>(RegionKind::Reserved)) {
                PostHookNotice(HookKind::Map, region.start, region.end - region.start);
            }
        }
    }
    DrainHookQueue();
}

GpuHookCallback UnmapHook() {
    return State().unmap.load(std::memory_order_acquire);
}

GpuHookCallback ProtectHook() {
    return State().protect.load(std::memory_order_acquire);
}

size_t HookQueueSize() {
    return State().queue.size();
}

void TruncateHookQueue(size_t count) {
    auto& queue = State().queue;
    if (queue.size() > count) {
        queue.resize(count);
    }
}

void HookQueueOverflow() {
    std::fputs("STOP: GPU hook queue overflow\n", stderr);
    std::fflush(stderr);
    std::_Exit(21);
}

} // namespace GuestMemory
