#pragma once

// The numbers that pace the present thread (vblank rate, frame limit) and the clock it sleeps on.
// The clock is an interface so that pacing can run on a virtual clock.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/types.h"

namespace Libraries::VideoOut {

/// What the environment decides about pacing, fixed for the process.
struct PacingSettings {
    u32 vblank_hz = 60;
    u64 vblank_period_ns = 1'000'000'000 / 60;
    /// 0: no limit of its own.
    u32 configured_limit = 0;
    /// ZQ_FPS_LIMIT is set and not empty: the settings' frame limit is ignored.
    bool environment_limit = false;
};

/// The refresh rate of the primary display's current mode in Hz (0 or less when unknown).
using DisplayRateQuery = std::function<double()>;

/// Pacing from the texts of ZQ_VBLANK_HZ and ZQ_FPS_LIMIT (null when unset). Asks `display_rate`
/// only when the vblank follows the display, and then prints the display-rate line.
PacingSettings MakePacingSettings(const char* vblank_hz, const char* fps_limit,
                                  const DisplayRateQuery& display_rate);

/// The process's pacing, made from the environment on first use (any thread).
const PacingSettings& ProcessPacingSettings(const DisplayRateQuery& display_rate);

/// The frame limit in effect when the settings' limit is `settings_limit` (0: none).
u32 EffectiveFrameLimit(const PacingSettings& pacing, s32 settings_limit);

/// Monotonic nanoseconds and the present thread's sleeps and waits.
class PresentClock {
public:
    virtual ~PresentClock() = default;
    virtual s64 Now() = 0;
    virtual void SleepFor(s64 ns) = 0;
    virtual void SleepUntil(s64 deadline) = 0;
    /// Waits on `condition` under `lock` until `ready()` holds or the clock reaches `deadline`.
    virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                           s64 deadline, const std::function<bool()>& ready) = 0;
};

/// The steady clock, with real sleeps and waits.
PresentClock& MonotonicPresentClock();

} // namespace Libraries::VideoOut
