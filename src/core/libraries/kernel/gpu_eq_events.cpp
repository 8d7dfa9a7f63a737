/*
 * Connects GPU interrupts to event queues: adding an event stores it in the queue and registers a
 * handler with the interrupt controller under the queue's owner key, and that handler triggers the
 * event when its interrupt is signalled. The handler holds the queue weakly, so an installed
 * handler does not keep a deleted queue alive. Adding and deleting must form the interrupt number
 * and the key alike, or the handler would not be found again.
 */
#include "core/libraries/kernel/gpu_eq_events.h"

#include <algorithm>

#include "common/assert.h"
#include "common/logging/log.h"

namespace Libraries::GnmDriver {

namespace {

// The comparison is numeric: every number from 0 up to Compute6RelMem passes, plus GfxEop.
bool TriggersQueue(u64 id) {
    return id <= static_cast<u64>(Platform::InterruptId::Compute6RelMem) ||
           id == static_cast<u64>(Platform::InterruptId::GfxEop);
}

// An id beyond 32 bits must still be refused by the controller, not wrap to a valid number.
Platform::InterruptId ToInterrupt(u64 id) {
    // Cutting to 32 bits would turn 0x100000004 into 4; the minimum gives 0xFFFFFFFF instead.
    return static_cast<Platform::InterruptId>(std::min<u64>(id, 0xFFFFFFFFu));
}

} // namespace

u64 EqEventOwnerKey(const ::Kernel::EventQueue& queue) {
    // Passing through u32 keeps the upper half of the key zero whatever the handle's sign.
    return static_cast<u64>(static_cast<u32>(queue.handle));
}

Platform::IrqHandler MakeEqEventHandler(u64 id, std::weak_ptr<::Kernel::EventQueue> queue) {
    return [id, queue = std::move(queue)](Platform::InterruptId signalled) {
        ASSERT_MSG(static_cast<u64>(signalled) == id, "An unexpected IRQ occured");
        if (!TriggersQueue(id)) {
            return; // GfxFlip, GpuIdle and the unnamed numbers never trigger a queue
        }
        // A queue deleted while its handler stays installed is left alone.
        if (const std::shared_ptr<::Kernel::EventQueue> eq = queue.lock()) {
            ::Kernel::TriggerEqueueEvent(*eq, id, ::Kernel::EventFilter::GraphicsCore, id);
        }
    };
}

s32 sceGnmAddEqEvent(s64 queue, u64 id, void* udata) {
    LOG_TRACE(Lib_GnmDriver, "called");
    const std::shared_ptr<::Kernel::EventQueue> eq = ::Kernel::FindEqueue(static_cast<s32>(queue));
    if (!eq) {
        return ::Kernel::kEqueueErrorBadHandle;
    }
    ::Kernel::EqueueEvent event;
    event.event = {.ident = id,
                   .filter = ::Kernel::EventFilter::GraphicsCore,
                   .flags = ::Kernel::kEventFlagAdd,
                   .fflags = 0,
                   .data = static_cast<s64>(id),
                   .udata = reinterpret_cast<u64>(udata)};
    ::Kernel::AddEqueueEvent(*eq, std::move(event));
    // Installed after the event is added, so that an interrupt arriving at once can find it.
    Platform::IrqController::Instance().Register(ToInterrupt(id), MakeEqEventHandler(id, eq),
                                                 EqEventOwnerKey(*eq));
    return 0;
}

s32 sceGnmDeleteEqEvent(s64 queue, u64 id) {
    LOG_TRACE(Lib_GnmDriver, "called");
    const std::shared_ptr<::Kernel::EventQueue> eq = ::Kernel::FindEqueue(static_cast<s32>(queue));
    if (!eq) {
        return ::Kernel::kEqueueErrorBadHandle;
    }
    ::Kernel::RemoveEqueueEvent(*eq, id, ::Kernel::EventFilter::GraphicsCore);
    Platform::IrqController::Instance().Unregister(ToInterrupt(id), EqEventOwnerKey(*eq));
    return 0;
}

u32 sceGnmGetEqEventType(const ::Kernel::GuestEvent* event) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return static_cast<u32>(static_cast<u64>(event->data));
}

} // namespace Libraries::GnmDriver
