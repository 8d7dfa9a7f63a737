#pragma once

// What the output ports need from the host: a clock to pace against and, when sound is on, a
// playback device per port that queues bytes. The SDL backend is the real one; without it ports
// are timer sinks that pace and drop their samples. Tests put recording fakes in their place.

#include <memory>
#include <optional>
#include <string>

#include "common/types.h"

namespace Libraries::AudioOut {

/// The monotonic clock of the pacing.
class AudioClock {
public:
    virtual ~AudioClock() = default;
    virtual u64 NowNs() = 0;
    /// Returns once the clock has reached `deadline`.
    virtual void SleepUntilNs(u64 deadline) = 0;
};

/// The host's monotonic clock; sleeps are absolute, resumed after signals.
AudioClock& MonotonicAudioClock();

/// One port's playback device; used under the port's lock only.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    /// Bytes queued and not yet played, in the format the device was opened with.
    virtual u32 QueuedBytes() = 0;
    /// Appends bytes; failures are ignored (the port keeps pacing).
    virtual void Queue(const void* data, u32 bytes) = 0;
};

/// What the default output device reports.
struct DeviceInfo {
    s32 channels;
    s32 rate;
    s32 buffer_frames;
};

/// The stream format a port asks for: 48 kHz, s16 or f32 little-endian.
struct DeviceFormat {
    bool float_samples;
    s32 channels;
    u32 frames;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    /// The host driver's name, for the start-up line.
    virtual std::string Name() = 0;
    /// The default playback device's format, or nothing when the host cannot tell.
    virtual std::optional<DeviceInfo> DefaultDevice() = 0;
    /// A started device on the default output, or null with the reason in `error`.
    virtual std::unique_ptr<AudioDevice> Open(const DeviceFormat& format, std::string& error) = 0;
};

/// Starts SDL's audio subsystem; null when it cannot start (the ports then use timer sinks).
std::unique_ptr<AudioBackend> CreateSdlAudioBackend();

} // namespace Libraries::AudioOut
