#pragma once

// GraphicsCore events: the game learns that the GPU reached an end-of-pipe event or that a compute
// queue released memory by waiting on an event queue. Adding such an event installs a persistent
// interrupt handler that triggers it on every signal of its interrupt; deleting removes both.
// These are graphics-driver functions (library "libSceGnmDriver"), registered with the others.

#include "common/types.h"
#include "core/libraries/kernel/event_queue.h"
#include "core/platform.h"

namespace Libraries::GnmDriver {

/// Adds a GraphicsCore event for interrupt `id` to the queue and installs its handler. 0, or
/// 0x80020009 for an unknown queue. Adding the same id twice to one queue, or an id above 64, stops
/// the process in the interrupt controller.
s32 sceGnmAddEqEvent(s64 queue, u64 id, void* udata);

/// Removes the event (a missing one is no error) and its handler. 0, or 0x80020009 for an unknown
/// queue. An id above 64 stops the process.
s32 sceGnmDeleteEqEvent(s64 queue, u64 id);

/// The low 32 bits of the event's data: for a triggered GraphicsCore event, its interrupt number.
u32 sceGnmGetEqEventType(const ::Kernel::GuestEvent* event);

/// The owner key under which a queue's handlers are installed: its handle, which is never reused,
/// so a handler left behind by a deleted queue cannot collide with a later queue's.
u64 EqEventOwnerKey(const ::Kernel::EventQueue& queue);

/// The handler installed for (queue, id); exposed for tests that drive a controller of their own.
Platform::IrqHandler MakeEqEventHandler(u64 id, std::weak_ptr<::Kernel::EventQueue> queue);

} // namespace Libraries::GnmDriver
