#pragma once

// The console's audio-output library. The game opens ports and pushes fixed-size buffers of
// interleaved s16 or f32 PCM at 48 kHz; each output call converts the buffer for the host,
// queues it on the port's playback device and blocks until the buffer is due, so the game's
// audio thread runs in real time with or without sound (ports without a device pace against the
// clock and drop their samples). Any guest thread may call in; different ports run in parallel.
// Returns 0, a count or a 0x8026xxxx code.

#include <array>

#include "common/types.h"

namespace Libraries::AudioOut {

class AudioBackend;
class AudioClock;

constexpr s32 kErrorNotOpen = static_cast<s32>(0x80260001);
constexpr s32 kErrorInvalidPort = static_cast<s32>(0x80260003);
constexpr s32 kErrorInvalidPointer = static_cast<s32>(0x80260004);
constexpr s32 kErrorPortFull = static_cast<s32>(0x80260005);
constexpr s32 kErrorInvalidSize = static_cast<s32>(0x80260006);
constexpr s32 kErrorInvalidFormat = static_cast<s32>(0x80260007);
constexpr s32 kErrorInvalidSampleFreq = static_cast<s32>(0x80260008);
constexpr s32 kErrorInvalidVolume = static_cast<s32>(0x80260009);
constexpr s32 kErrorInvalidPortType = static_cast<s32>(0x8026000A);
constexpr s32 kErrorAlreadyInit = static_cast<s32>(0x8026000E);
constexpr s32 kErrorNotInit = static_cast<s32>(0x8026000F);

constexpr u32 kPortCount = 25;

/// One entry of sceAudioOutOutputs.
struct OutputParam {
    s32 handle;
    u32 padding;
    const void* samples;
};
static_assert(sizeof(OutputParam) == 16);

/// The console's port-state record.
struct PortState {
    u16 output;
    u8 channel;
    u8 reserved;
    s16 volume;
    u16 reroute_counter;
    u64 flag;
    u64 reserved2[2];
};
static_assert(sizeof(PortState) == 32);

s32 sceAudioOutInit();
/// Opens a port of `type` for buffers of `frames` frames in the format of `param`'s low byte;
/// returns its handle (0x20000000 | type << 16 | index) or an error. User id and index unused.
s32 sceAudioOutOpen(s32 user_id, s32 type, s32 index, u32 frames, u32 rate, u32 param);
s32 sceAudioOutClose(s32 handle);
/// Queues one buffer and waits until it is due; frames x channels, 0 for a null buffer.
s32 sceAudioOutOutput(s32 handle, const void* samples);
/// Outputs the entries in order, pacing on the first only; stops at the first error.
s32 sceAudioOutOutputs(OutputParam* params, u32 count);
/// Bit i of `flags` sets channel i's volume from volumes[i], checked and stored in bit order.
s32 sceAudioOutSetVolume(s32 handle, s32 flags, const s32* volumes);
s32 sceAudioOutGetPortState(s32 handle, PortState* state);
/// The monotonic time of the port's last output call, in microseconds.
s32 sceAudioOutGetLastOutputTime(s32 handle, u64* time);

struct AudioOutStatistics {
    u64 ports_opened;
    u64 buffers_output;
};
AudioOutStatistics GetAudioOutStatistics();

/// Tests only: closes every port, forgets sceAudioOutInit and the backend choice, and makes the
/// next open use `backend` (null: the usual choice of SDL or the timer sink) and every port pace
/// against `clock` (null: the monotonic clock). Neither is owned; both must outlive their use.
void ResetAudioOutForTests(AudioBackend* backend, AudioClock* clock);

} // namespace Libraries::AudioOut
