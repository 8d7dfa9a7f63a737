/*
 * Works out the vblank rate and frame limit from two environment texts and supplies the real clock
 * the present thread sleeps on. The environment part is computed once and kept for the process;
 * the settings' limit is merged in on each call to EffectiveFrameLimit, so it can change while
 * running.
 */
#include "core/libraries/videoout/present_pacing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace Libraries::VideoOut {

namespace {

constexpr u32 kDefaultVblankHz = 60;
constexpr u32 kUnpacedVblankHz = 480;
constexpr u32 kMaxDisplayFollowingLimit = 120;
constexpr u32 kMinDisplayRate = 60;

// A base-10 integer, or nothing when the text holds no number.
std::optional<s64> ParseInteger(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // No digits were read. Text after a number is ignored, so "60Hz" gives 60.
    if (end == text) {
        return std::nullopt;
    }
    return value;
}

class SteadyClock final : public PresentClock {
public:
    s64 Now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void SleepFor(s64 ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds{ns}); }
    void SleepUntil(s64 deadline) override {
        std::this_thread::sleep_until(TimePoint(deadline));
    }
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                   s64 deadline, const std::function<bool()>& ready) override {
        // Rechecks ready() after each wakeup, so a spurious one does not end the wait. The lock is
        // held again on return, whether ready or timed out.
        condition.wait_until(lock, TimePoint(deadline), ready);
    }

private:
    // Uses the same epoch as Now(), so a deadline can be computed as Now() plus an interval.
    static std::chrono::steady_clock::time_point TimePoint(s64 ns) {
        return std::chrono::steady_clock::time_point{std::chrono::nanoseconds{ns}};
    }
};

} // namespace

PacingSettings MakePacingSettings(const char* vblank_hz, const char* fps_limit,
                                  const DisplayRateQuery& display_rate) {
    PacingSettings pacing;
    const auto vblank = ParseInteger(vblank_hz);
    if (vblank_hz == nullptr) {
        pacing.vblank_hz = kDefaultVblankHz;
    } else if (!vblank || *vblank <= 0) {
        pacing.vblank_hz = kUnpacedVblankHz;
    } else {
        // The cap keeps the period below at 1 ns or more; 60 Hz gives 16,666,666 ns.
        pacing.vblank_hz = static_cast<u32>(std::min<s64>(*vblank, 1'000'000'000));
    }
    pacing.vblank_period_ns = 1'000'000'000ull / pacing.vblank_hz;
    // True even for text without a number, which then still shuts out the settings' limit.
    pacing.environment_limit = fps_limit != nullptr && fps_limit[0] != '\0';

    const auto limit = ParseInteger(fps_limit);
    if (limit && *limit >= 0) {
        pacing.configured_limit = static_cast<u32>(std::min<s64>(*limit, 1'000'000'000));
    } else if (vblank_hz == nullptr || (vblank && *vblank > 0)) {
        pacing.configured_limit = 0;
    } else {
        // Reached when ZQ_VBLANK_HZ is set but not a positive number and no valid limit is given.
        // The printed rate is not yet capped: 144 Hz prints 144 and limits to 120, while an
        // unknown rate gives 60.
        const double rate = display_rate ? display_rate() : 0.0;
        const u32 rounded = rate > 0.0 ? static_cast<u32>(rate + 0.5) : kMinDisplayRate;
        std::printf("GPU: vblank follows the display refresh rate, %u Hz\n", rounded);
        std::fflush(stdout);
        pacing.configured_limit =
            std::min(std::max(rounded, kMinDisplayRate), kMaxDisplayFollowingLimit);
    }
    return pacing;
}

// Only the first call's display_rate can be used; later calls return the stored result.
const PacingSettings& ProcessPacingSettings(const DisplayRateQuery& display_rate) {
    static const PacingSettings pacing = MakePacingSettings(
        std::getenv("ZQ_VBLANK_HZ"), std::getenv("ZQ_FPS_LIMIT"), display_rate);
    return pacing;
}

u32 EffectiveFrameLimit(const PacingSettings& pacing, s32 settings_limit) {
    if (pacing.environment_limit || settings_limit <= 0) {
        return pacing.configured_limit;
    }
    const u32 settings = static_cast<u32>(settings_limit);
    // The lower limit wins: 120 configured and 30 in the settings give 30.
    return pacing.configured_limit == 0 ? settings : std::min(pacing.configured_limit, settings);
}

PresentClock& MonotonicPresentClock() {
    static SteadyClock clock;
    return clock;
}

} // namespace Libraries::VideoOut
