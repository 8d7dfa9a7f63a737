/*
 * Turns the game's PCM buffers into paced host playback over a fixed table of port slots. Opening
 * claims a free slot in the range of the port type, settles the backend on the first open and
 * returns a handle that encodes the slot. Calls on a handle look up the slot under the table mutex
 * and touch its contents under the port's own mutex. An output converts the samples, sleeps until
 * the port's deadline and only then queues them on the device. sceAudioOutInit has to succeed
 * before a port can be opened.
 */
#include "runtime/libraries/audio_out/audio_out.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/libraries/audio_out/audio_backend.h"
#include "runtime/libraries/audio_out/output_pacing.h"
#include "runtime/libraries/audio_out/sample_conversion.h"

namespace Libraries::AudioOut {

namespace {

/// The largest converted buffer: 2048 frames of 8 f32 channels.
constexpr u32 kMaxBufferBytes = 65536;
// Opening rejects larger buffers, which keeps a conversion within kMaxBufferBytes: 2048 frames x 8
// channels x 4 bytes = 65536.
constexpr u32 kMaxFrames = 2048;
// Start value for the running minimum of queued bytes; a timer sink measures no queue, so its
// statistics line prints this number unchanged.
constexpr s32 kNoQueueMeasured = 0x40000000;
constexpr u64 kStatsWindowNs = 4'999'999'999ull;

struct PortRange {
    s32 type;
    u32 first;
    u32 last;
};

// Both ends are inclusive, and together the ranges cover slots 0 to 24 without overlap, matching
// kPortCount. Type 0 can have eight ports open at once, type 1 a single one.
constexpr PortRange kPortRanges[] = {
    {0, 0, 7}, {1, 8, 8}, {2, 9, 12}, {3, 13, 16}, {4, 17, 20}, {126, 21, 22}, {127, 23, 24},
};

/// Buffer statistics of one port over 5-second windows (ZQ_AUDIO_STATS).
struct PortStatistics {
    bool on = false;
    u64 window_start = 0;
    u64 previous_buffer = 0;
    u64 largest_gap = 0;
    u32 starved = 0;
    u32 buffers = 0;
    s32 minimum_queued = kNoQueueMeasured;
};

// Slots are reused and never move, so a pointer to one stays valid after the table mutex is
// released. Opening has to reset every field, or a new port would inherit its predecessor's state.
struct AudioPort {
    bool in_use = false; ///< guarded by the table mutex
    /// Guards everything below while the port is open. Lock order: table mutex, then this.
    std::mutex mutex;
    s32 type = 0;
    s32 channels = 0;
    bool float_samples = false;
    u32 frames = 0;
    u32 bytes_per_sample = 0;
    bool standard_order = false;
    bool stereo_downmix = false;
    std::array<s32, 8> volume{};
    std::unique_ptr<AudioDevice> device; ///< null: timer sink
    OutputSchedule schedule;
    u64 last_output_us = 0;
    // Owned by the port and closed in ClosePort; null when no dump was asked for or the file could
    // not be created.
    std::FILE* dump = nullptr;
    PortStatistics stats;
};

enum class BackendChoice { Undecided, TimerSink, Device };

struct AudioOutState {
    std::mutex table_mutex;
    bool initialised = false;
    BackendChoice choice = BackendChoice::Undecided;
    std::unique_ptr<AudioBackend> sdl_backend;
    // Not owned: points at sdl_backend or test_backend, and is null while undecided or when ports
    // are timer sinks.
    AudioBackend* backend = nullptr;
    AudioBackend* test_backend = nullptr;
    // Atomic because outputs read it without the table mutex; null selects the monotonic clock.
    std::atomic<AudioClock*> clock{nullptr};
    std::array<AudioPort, kPortCount> ports;
    std::atomic<u64> ports_opened{0};
    std::atomic<u64> buffers_output{0};
};

AudioOutState& State() {
    static AudioOutState state;
    return state;
}

AudioClock& Clock() {
    AudioClock* clock = State().clock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : MonotonicAudioClock();
}

// Zero bytes are silence in s16 and f32 alike. PlanQueue asks for at most one buffer, so this
// array is large enough for any port.
const u8 kSilence[kMaxBufferBytes] = {};

const PortRange* FindPortRange(s32 type) {
    for (const PortRange& range : kPortRanges) {
        if (range.type == type) {
            return &range;
        }
    }
    return nullptr;
}

/// The port index of a valid handle of an open port, or the error. Caller holds the table mutex.
s32 CheckHandle(const AudioOutState& state, s32 handle) {
    // Bits 24 to 29 must hold the marker 0x20 and the low byte the slot index: 0x2003000D gives
    // slot 13. A well-formed handle of a closed slot gets kErrorNotOpen instead of
    // kErrorInvalidPort.
    const u32 bits = static_cast<u32>(handle);
    const u32 index = bits & 0xFF;
    if (((bits >> 24) & 0x3F) != 0x20 || index >= kPortCount) {
        return kErrorInvalidPort;
    }
    if (!state.ports[index].in_use) {
        return kErrorNotOpen;
    }
    return static_cast<s32>(index);
}

/// Decides, once per process, whether ports get devices. Caller holds the table mutex.
void ChooseBackend(AudioOutState& state) {
    if (state.choice != BackendChoice::Undecided) {
        return;
    }
    // A test backend wins over the environment. Otherwise ZQ_AUDIO=none skips SDL, and an SDL that
    // fails to start leaves the backend null, which makes every port a timer sink; the decision
    // stands, so later opens do not retry.
    if (state.test_backend != nullptr) {
        state.backend = state.test_backend;
    } else {
        const char* audio = std::getenv("ZQ_AUDIO");
        if (audio == nullptr || std::strcmp(audio, "none") != 0) {
            state.sdl_backend = CreateSdlAudioBackend();
            state.backend = state.sdl_backend.get();
        }
    }
    state.choice = state.backend != nullptr ? BackendChoice::Device : BackendChoice::TimerSink;
    const std::string name = state.backend != nullptr ? state.backend->Name() : "timer (silent)";
    std::printf("Runtime: audio backend %s\n", name.c_str());
}

/// Opens the port's device, deciding on the stereo downmix; without one the port stays a timer
/// sink. Caller holds both mutexes.
void OpenDevice(AudioBackend& backend, AudioPort& port, u32 index) {
    const char* downmix_env = std::getenv("ZQ_AUDIO_DOWNMIX");
    const bool downmix_allowed = downmix_env == nullptr || downmix_env[0] != '0';
    if (const std::optional<DeviceInfo> info = backend.DefaultDevice()) {
        std::printf("Runtime: audio device %d ch, %d Hz, %d frames\n", info->channels, info->rate,
                    info->buffer_frames);
        // Only 8-channel ports are mixed down, and only for a device of at most 5 channels; a
        // 6-channel device is still handed all 8. When the device format is unknown the flag stays
        // false.
        port.stereo_downmix = port.channels == 8 && info->channels <= 5 && downmix_allowed;
    }
    std::string error;
    port.device = backend.Open({.float_samples = port.float_samples,
                                .channels = port.stereo_downmix ? 2 : port.channels,
                                .frames = port.frames},
                               error);
    if (port.device == nullptr) {
        // No device will take the stereo data, so the mix is switched off; opening the port still
        // succeeds.
        port.stereo_downmix = false;
        std::fprintf(stderr, "Runtime: SDL audio stream failed (%s); port %u uses the timer sink\n",
                     error.c_str(), index);
    }
}

void OpenDump(AudioPort& port, u32 index) {
    const char* prefix = std::getenv("ZQ_AUDIO_DUMP");
    if (prefix == nullptr) {
        return;
    }
    char path[4096];
    // With prefix "out", port 0 and 8 float channels the name is "out.port0.8ch.f32". Mode "wb"
    // truncates, so reopening the slot in the same format replaces the earlier dump.
    std::snprintf(path, sizeof(path), "%s.port%u.%dch.%s", prefix, index, port.channels,
                  port.float_samples ? "f32" : "s16");
    port.dump = std::fopen(path, "wb");
}

void CountStatistics(AudioPort& port, u32 index, u64 now) {
    PortStatistics& s = port.stats;
    // The first buffer only starts the window: there is no previous buffer to measure a gap from.
    if (s.window_start == 0) {
        s.window_start = now;
        s.minimum_queued = kNoQueueMeasured;
    } else {
        s.largest_gap = std::max(s.largest_gap, now - s.previous_buffer);
    }
    ++s.buffers;
    s.previous_buffer = now;
    if (port.device != nullptr) {
        // Read before the current buffer is queued, so zero means the device had nothing left to
        // play when this buffer arrived.
        const s32 queued = static_cast<s32>(std::min<u32>(port.device->QueuedBytes(), 0x7FFFFFFF));
        s.minimum_queued = std::min(s.minimum_queued, queued);
        if (queued == 0) {
            ++s.starved;
        }
    }
    // The expected count is five seconds of frames, 240000, over the buffer size: 937 for 256
    // frames. previous_buffer is kept across windows, so a gap that spans the boundary is still
    // counted.
    if (now - s.window_start > kStatsWindowNs) {
        std::printf("Audio stats port %u: %u buffers/5s (expected %u), max gap %.2f ms, min "
                    "queued %d bytes, starved %u\n",
                    index, s.buffers, 240000 / port.frames,
                    static_cast<double>(s.largest_gap) / 1e6, s.minimum_queued, s.starved);
        s.window_start = now;
        s.largest_gap = 0;
        s.starved = 0;
        s.buffers = 0;
        s.minimum_queued = kNoQueueMeasured;
    }
}

s32 OutputBuffer(s32 handle, const void* samples, bool pace) {
    AudioOutState& state = State();
    AudioPort* port = nullptr;
    u32 index = 0;
    {
        // The table mutex covers just the lookup; holding it through the sleep below would stall
        // every other port.
        std::scoped_lock lock{state.table_mutex};
        const s32 checked = CheckHandle(state, handle);
        if (checked < 0) {
            return checked;
        }
        index = static_cast<u32>(checked);
        port = &state.ports[index];
    }
    // Held to the end, sleep included: buffers of one port leave one after the other.
    std::scoped_lock port_lock{port->mutex};
    AudioClock& clock = Clock();
    // A null buffer is neither paced nor queued and leaves the schedule alone; it only updates the
    // last output time.
    if (samples == nullptr) {
        port->last_output_us = clock.NowNs() / 1000;
        return 0;
    }

    const u32 frames = port->frames;
    const u32 bytes = frames * static_cast<u32>(port->channels) * port->bytes_per_sample;
    alignas(64) u8 converted[kMaxBufferBytes];
    ConvertSamples({port->channels, port->float_samples, port->standard_order}, port->volume,
                   samples, converted, frames);
    // Dumped after conversion and volume but before the downmix, so the data matches the channel
    // count in the file name.
    if (port->dump != nullptr) {
        std::fwrite(converted, 1, bytes, port->dump);
    }
    u32 out_bytes = bytes;
    if (port->stereo_downmix) {
        DownmixToStereo(port->float_samples, converted, frames);
        // Mixing happens in place and shrinks the data: 256 frames of 8 f32 channels go from 8192
        // to 2048 bytes.
        out_bytes = frames * 2 * port->bytes_per_sample;
    }
    if (port->stats.on) {
        // Taken before the sleep, so the gaps reflect when the game delivers its buffers.
        CountStatistics(*port, index, clock.NowNs());
    }

    const u64 period = BufferPeriodNs(frames);
    if (pace) {
        // Must run before PlanQueue, which shifts the deadline set here. Sleeping first also means
        // the queue level below is read when the buffer is due.
        if (const std::optional<u64> until = PaceBuffer(port->schedule, clock.NowNs(), period)) {
            clock.SleepUntilNs(*until);
        }
    }
    if (port->device != nullptr) {
        // Uses out_bytes because the device counts its queue in the format it was opened with,
        // which is stereo after a downmix. Any silence has to go in ahead of the samples.
        const u32 silence =
            PlanQueue(port->schedule, port->device->QueuedBytes(), out_bytes, period);
        if (silence != 0) {
            port->device->Queue(kSilence, silence);
        }
        port->device->Queue(converted, out_bytes);
    }
    state.buffers_output.fetch_add(1, std::memory_order_relaxed);
    port->last_output_us = clock.NowNs() / 1000;
    // Counts samples over the port's own channels, even after a downmix: 256 frames of 8 channels
    // return 2048.
    return static_cast<s32>(frames * static_cast<u32>(port->channels));
}

/// Runs `body` on the open port of `handle` under its lock, after the handle checks and the
/// pointer check.
template <typename Body>
s32 WithPort(s32 handle, const void* pointer, Body&& body) {
    // A bad handle is reported before a null pointer. The body runs with the port locked, so it
    // must not take the table mutex, which comes first in the lock order.
    AudioOutState& state = State();
    AudioPort* port = nullptr;
    {
        std::scoped_lock lock{state.table_mutex};
        const s32 checked = CheckHandle(state, handle);
        if (checked < 0) {
            return checked;
        }
        port = &state.ports[static_cast<u32>(checked)];
    }
    if (pointer == nullptr) {
        return kErrorInvalidPointer;
    }
    std::scoped_lock port_lock{port->mutex};
    return body(*port);
}

/// Closes an open port. Caller holds the table mutex.
void ClosePort(AudioPort& port) {
    // Waits for an output in progress, its sleep included, before the device and the dump file go
    // away.
    std::scoped_lock port_lock{port.mutex};
    port.device.reset();
    if (port.dump != nullptr) {
        std::fclose(port.dump);
        port.dump = nullptr;
    }
    port.in_use = false;
}

} // namespace

s32 sceAudioOutInit() {
    AudioOutState& state = State();
    std::scoped_lock lock{state.table_mutex};
    if (state.initialised) {
        return kErrorAlreadyInit;
    }
    state.initialised = true;
    return 0;
}

s32 sceAudioOutOpen(s32, s32 type, s32, u32 frames, u32 rate, u32 param) {
    AudioOutState& state = State();
    {
        std::scoped_lock lock{state.table_mutex};
        if (!state.initialised) {
            return kErrorNotInit;
        }
    }
    // Accepts multiples of 256 from 256 to 2048; 300 fails on its low byte. The order of these
    // checks decides which error a call with several bad arguments gets.
    if (frames == 0 || frames > kMaxFrames || (frames & 0xFF) != 0) {
        return kErrorInvalidSize;
    }
    if (rate != kSampleRate) {
        return kErrorInvalidSampleFreq;
    }
    const u32 code = param & 0xFF;
    if (code > 7) {
        return kErrorInvalidFormat;
    }
    const PortRange* range = FindPortRange(type);
    if (range == nullptr) {
        return kErrorInvalidPortType;
    }

    // Held from the search until the slot is filled in, so two threads cannot claim the same one.
    std::unique_lock lock{state.table_mutex};
    u32 index = range->first;
    while (index <= range->last && state.ports[index].in_use) {
        ++index;
    }
    if (index > range->last) {
        return kErrorPortFull;
    }
    AudioPort& port = state.ports[index];
    {
        std::scoped_lock port_lock{port.mutex};
        const SampleLayout& format = kFormatLayouts[code];
        port.in_use = true;
        port.type = type;
        port.channels = format.channels;
        port.float_samples = format.float_samples;
        port.frames = frames;
        port.bytes_per_sample = format.float_samples ? 4 : 2;
        port.standard_order = format.standard_order;
        port.stereo_downmix = false;
        port.volume.fill(kUnityVolume);
        port.device.reset();
        port.schedule = {};
        port.last_output_us = 0;
        port.dump = nullptr;
        port.stats = {};

        ChooseBackend(state);
        if (state.choice == BackendChoice::Device) {
            OpenDevice(*state.backend, port, index);
        }
        port.stats.on = std::getenv("ZQ_AUDIO_STATS") != nullptr;
        OpenDump(port, index);
    }
    state.ports_opened.fetch_add(1, std::memory_order_relaxed);
    // Copied while the table mutex still keeps the port from being closed, so the message can be
    // printed without a lock.
    const bool downmix = port.stereo_downmix;
    const s32 channels = port.channels;
    const bool float_samples = port.float_samples;
    lock.unlock();

    std::printf("Runtime: audio port %u opened (type %d, %d ch, %s, %u frames%s)\n", index, type,
                channels, float_samples ? "float" : "s16", frames,
                downmix ? ", mixed to stereo" : "");
    // Type 3 in slot 13 gives 0x2003000D, the layout CheckHandle takes apart.
    return static_cast<s32>(0x20000000u | (static_cast<u32>(type) << 16) | index);
}

s32 sceAudioOutClose(s32 handle) {
    AudioOutState& state = State();
    std::scoped_lock lock{state.table_mutex};
    const s32 checked = CheckHandle(state, handle);
    if (checked < 0) {
        return checked;
    }
    ClosePort(state.ports[static_cast<u32>(checked)]);
    return 0;
}

s32 sceAudioOutOutput(s32 handle, const void* samples) {
    return OutputBuffer(handle, samples, true);
}

s32 sceAudioOutOutputs(OutputParam* params, u32 count) {
    if (params == nullptr) {
        return kErrorInvalidPointer;
    }
    if (count < 1 || count > kPortCount) {
        return kErrorPortFull;
    }
    s32 result = 0;
    for (u32 i = 0; i < count; ++i) {
        // Pacing every entry would sleep once per port; here the first sets the rhythm and the
        // rest follow at once. The result is the last entry's count, not a sum, and entries before
        // an error have already been output.
        result = OutputBuffer(params[i].handle, params[i].samples, i == 0);
        if (result < 0) {
            break;
        }
    }
    return result;
}

s32 sceAudioOutSetVolume(s32 handle, s32 flags, const s32* volumes) {
    return WithPort(handle, volumes, [&](AudioPort& port) {
        for (u32 channel = 0; channel < 8; ++channel) {
            if ((static_cast<u32>(flags) & (1u << channel)) == 0) {
                continue;
            }
            // The unsigned comparison also rejects negative volumes. Channels stored before a bad
            // one keep their new value: with flags 0x5 and a bad volumes[2], channel 0 has already
            // changed.
            if (static_cast<u32>(volumes[channel]) > static_cast<u32>(kUnityVolume)) {
                return kErrorInvalidVolume;
            }
            port.volume[channel] = volumes[channel];
        }
        return 0;
    });
}

s32 sceAudioOutGetPortState(s32 handle, PortState* state) {
    return WithPort(handle, state, [&](AudioPort& port) {
        // Fields not set below read as zero. The answer depends on the port type alone, except
        // that the default case reports the channel count capped at 2.
        std::memset(state, 0, sizeof(*state));
        switch (port.type) {
        case 2:
        case 3:
            state->output = 0x40;
            state->channel = 1;
            break;
        case 4:
            state->output = 4;
            state->channel = 1;
            state->volume = 127;
            break;
        default:
            state->output = 1;
            state->channel = static_cast<u8>(std::min(port.channels, 2));
            break;
        }
        return 0;
    });
}

s32 sceAudioOutGetLastOutputTime(s32 handle, u64* time) {
    return WithPort(handle, time, [&](AudioPort& port) {
        *time = port.last_output_us;
        return 0;
    });
}

AudioOutStatistics GetAudioOutStatistics() {
    // Two independent relaxed reads, so the pair is no exact snapshot while ports are in use. Null
    // buffers are not counted, buffers on timer sinks are.
    const AudioOutState& state = State();
    return {state.ports_opened.load(std::memory_order_relaxed),
            state.buffers_output.load(std::memory_order_relaxed)};
}

void ResetAudioOutForTests(AudioBackend* backend, AudioClock* clock) {
    AudioOutState& state = State();
    std::scoped_lock lock{state.table_mutex};
    // Ports close first so that their devices are destroyed before the backend that opened them.
    // The two statistics counters keep their totals.
    for (AudioPort& port : state.ports) {
        if (port.in_use) {
            ClosePort(port);
        }
    }
    state.initialised = false;
    state.choice = BackendChoice::Undecided;
    state.backend = nullptr;
    state.sdl_backend.reset();
    state.test_backend = backend;
    state.clock.store(clock, std::memory_order_release);
}

} // namespace Libraries::AudioOut
