/*
 * Keeps, for each interrupt number, a map of lasting handlers by owner key and a queue of
 * single-use handlers, and runs them synchronously on the signalling thread. The methods that take
 * a number check it, then hold that slot's mutex to the end, so installing, removing and
 * signalling one number are serialised while other numbers proceed independently.
 */
#include "core/platform.h"

#include "common/assert.h"
#include "common/logging/log.h"

namespace Platform {

std::string_view InterruptName(InterruptId id) {
    switch (id) {
    case InterruptId::Compute0RelMem:
        return "Compute0RelMem";
    case InterruptId::Compute1RelMem:
        return "Compute1RelMem";
    case InterruptId::Compute2RelMem:
        return "Compute2RelMem";
    case InterruptId::Compute3RelMem:
        return "Compute3RelMem";
    case InterruptId::Compute4RelMem:
        return "Compute4RelMem";
    case InterruptId::Compute5RelMem:
        return "Compute5RelMem";
    case InterruptId::Compute6RelMem:
        return "Compute6RelMem";
    case InterruptId::GfxFlip:
        return "GfxFlip";
    case InterruptId::GpuIdle:
        return "GpuIdle";
    case InterruptId::GfxEop:
        return "GfxEop";
    }
    // Valid numbers without a name, such as 7, end here, so their trace line shows an empty name.
    return "";
}

IrqController& IrqController::Instance() {
    static IrqController controller;
    return controller;
}

void IrqController::Register(InterruptId id, IrqHandler handler, u64 owner_key) {
    const u32 number = static_cast<u32>(id);
    ASSERT_MSG(number <= MaxInterruptId, "Invalid IRQ number");
    // The array has 65 entries, so 64 is the last usable index.
    Slot& slot = slots_[number];
    std::scoped_lock guard{slot.lock};
    ASSERT_MSG(!slot.persistent.contains(owner_key), "The handler is already registered!");
    slot.persistent.emplace(owner_key, std::move(handler));
}

void IrqController::RegisterOnce(InterruptId id, IrqHandler handler) {
    const u32 number = static_cast<u32>(id);
    // Not named as a stop of its own; an out-of-range number must still not index past the slots.
    ASSERT_MSG(number <= MaxInterruptId, "Invalid IRQ number");
    Slot& slot = slots_[number];
    std::scoped_lock guard{slot.lock};
    slot.one_shot.push_back(std::move(handler));
}

void IrqController::Unregister(InterruptId id, u64 owner_key) {
    const u32 number = static_cast<u32>(id);
    ASSERT_MSG(number <= MaxInterruptId, "Invalid IRQ number");
    Slot& slot = slots_[number];
    std::scoped_lock guard{slot.lock};
    slot.persistent.erase(owner_key);
}

void IrqController::Signal(InterruptId id) {
    const u32 number = static_cast<u32>(id);
    ASSERT_MSG(number <= MaxInterruptId, "Unexpected IRQ signaled");
    Slot& slot = slots_[number];
    std::scoped_lock guard{slot.lock};
    LOG_TRACE(Core, "IRQ signaled: {}", id);
    // An unordered map fixes no order, so one owner's handler must not rely on running before
    // another's.
    for (auto& [owner_key, handler] : slot.persistent) {
        handler(id);
    }
    // A signal uses up at most one queued handler: with two queued, the second waits for the next
    // signal.
    if (!slot.one_shot.empty()) {
        slot.one_shot.front()(id);
        slot.one_shot.pop_front();
    }
}

} // namespace Platform
