/*
 * Reads CLOCK_MONOTONIC as nanoseconds and sleeps to absolute deadlines on the same clock, so a
 * time computed from NowNs can go to SleepUntilNs unchanged.
 */
#include <cerrno>
#include <ctime>

#include "runtime/libraries/audio_out/audio_backend.h"

namespace Libraries::AudioOut {

namespace {

class MonotonicClock final : public AudioClock {
public:
    u64 NowNs() override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<u64>(now.tv_sec) * 1'000'000'000ull + static_cast<u64>(now.tv_nsec);
    }

    void SleepUntilNs(u64 deadline) override {
        // A deadline of 5,333,333,333 ns splits into 5 s and 333,333,333 ns; one already past
        // returns at once.
        const timespec until{static_cast<time_t>(deadline / 1'000'000'000ull),
                             static_cast<long>(deadline % 1'000'000'000ull)};
        // Only a signal resumes the sleep: any other error would repeat forever.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
};

} // namespace

AudioClock& MonotonicAudioClock() {
    static MonotonicClock clock;
    return clock;
}

} // namespace Libraries::AudioOut
