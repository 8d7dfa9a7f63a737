#pragma once

// The GPU's interrupt lines. The command processor signals an interrupt number; the controller runs
// the handlers that the graphics driver, video out and the GPU layer's entry installed for it.

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/types.h"

namespace Platform {

/// A GPU interrupt number; the controller accepts 0 to 64. Numbers without a name are valid too.
enum class InterruptId : u32 {
    Compute0RelMem = 0,
    Compute1RelMem = 1,
    Compute2RelMem = 2,
    Compute3RelMem = 3,
    Compute4RelMem = 4,
    Compute5RelMem = 5,
    Compute6RelMem = 6,
    GfxFlip = 8, // the flip point of a submit-and-flip was reached
    GpuIdle = 9, // the command processor has processed a submission
    GfxEop = 64, // a graphics end-of-pipe event asked for an interrupt
};

/// The name printed in logs; empty for numbers that have none.
std::string_view InterruptName(InterruptId id);

using IrqHandler = std::function<void(InterruptId)>;

/// One per process (Instance). Each interrupt number has its own lock, held while its handlers run:
/// the handlers of one number never run concurrently, and a handler must not install, remove or
/// signal on its own number. That lock is taken before any lock a handler takes.
class IrqController {
public:
    static constexpr u32 MaxInterruptId = 64;

    /// The process's controller, created empty on the first call.
    static IrqController& Instance();

    /// Installs a persistent handler under `owner_key`, which must be new for this number (it may
    /// be installed on other numbers). A number above 64 or a duplicate key is an assertion stop.
    void Register(InterruptId id, IrqHandler handler, u64 owner_key);

    /// Queues a handler that runs once, on a later signal, after the handlers queued before it.
    void RegisterOnce(InterruptId id, IrqHandler handler);

    /// Removes the persistent handler of `owner_key`; an unknown key is no error. A number above 64
    /// is an assertion stop.
    void Unregister(InterruptId id, u64 owner_key);

    /// Runs every persistent handler of `id`, then the oldest one-shot handler if any, on the
    /// calling thread. A number above 64 is an assertion stop.
    void Signal(InterruptId id);

private:
    struct Slot {
        std::mutex lock;
        std::unordered_map<u64, IrqHandler> persistent;
        std::deque<IrqHandler> one_shot;
    };

    // One slot per valid number, made up front: no slot is ever created while another thread looks
    // up or signals, so finding a slot needs no lock of its own.
    std::array<Slot, MaxInterruptId + 1> slots_;
};

} // namespace Platform

template <>
struct fmt::formatter<Platform::InterruptId> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Platform::InterruptId id, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Platform::InterruptName(id), ctx);
    }
};
