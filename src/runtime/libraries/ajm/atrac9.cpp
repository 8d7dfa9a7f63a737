/*
 * Decodes ATRAC9 frames through a replaceable kit and turns the kit's interleaved 16-bit samples
 * into the output layout an instance asks for. ReinitializeAtrac9 must succeed before
 * DecodeAtrac9Frame is called, because it creates the handle and fills in the frame and superframe
 * sizes that decoding relies on. Each decode call consumes input, trims the frame by the
 * instance's gapless counters and the output space, writes the rest, and steps to the next
 * superframe when the current one is complete. All stream state lives in the AjmInstance; the only
 * state kept here is the kit pointer.
 */
#include "runtime/libraries/ajm/atrac9.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Libraries::Ajm {

namespace {

// Limit for all channels together, not per channel: 1024 samples in stereo or 256 in eight
// channels just fit.
constexpr u32 kMaxFrameSamples = 2048;

// Returns a reference to the pointer so that SetAtrac9Kit can assign through it; null selects the
// product kit.
Atrac9Kit*& InstalledKit() {
    static Atrac9Kit* kit = nullptr;
    return kit;
}

/// One kit frame decode; advances the input and the superframe's bytes left by the bytes used.
s32 DecodeOne(AjmInstance& instance, const u8*& input, u64& input_left, s16* samples) {
    u32 used = 0;
    const s32 status =
        CurrentAtrac9Kit().DecodeFrame(instance.atrac9, input, input_left, samples, &used);
    // On failure the input position and the superframe's bytes left stay as they were, and the
    // frame is not counted.
    if (status != 0) {
        return status;
    }
    // The kit's byte count is clamped so that the input pointer cannot pass its end and neither
    // unsigned counter can wrap below zero.
    const u32 consumed = static_cast<u32>(std::min<u64>(used, input_left));
    input += consumed;
    input_left -= consumed;
    instance.bytes_left -= std::min(instance.bytes_left, consumed);
    CountDecodedFrame();
    return 0;
}

// `first` and `count` are per channel. The caller has already limited `count` to the output space,
// as OutputList::Write requires.
void WriteSamples(const AjmInstance& instance, const s16* pcm, u32 first, u32 count,
                  OutputList& output) {
    const u32 channels = instance.channels;
    const bool planar = (instance.codec_flags & 0x100) != 0;
    if (!planar && instance.sample_format == 0) { // the kit's own layout
        output.Write(reinterpret_cast<const u8*>(pcm + u64{first} * channels),
                     u64{count} * channels * sizeof(s16));
        return;
    }
    const u32 bytes = SampleBytes(instance.sample_format);
    std::vector<u8> converted(u64{count} * channels * bytes);
    u8* out = converted.data();
    for (u32 i = 0; i < count * channels; ++i) {
        // Interleaved order walks samples then channels; planar walks channels then samples.
        const u32 sample = planar ? i % count : i / channels;
        // With 2 channels and a count of 3, i = 4 reads sample 1 of channel 1 when planar, but
        // sample 2 of channel 0 when interleaved. Planar order holds within one call's block, so
        // each frame is planar on its own.
        const u32 channel = planar ? i / count : i % channels;
        const s16 value = pcm[(first + sample) * channels + channel];
        switch (instance.sample_format) {
        case 1: {
            // The value moves to the upper half, so 16384 becomes 0x40000000; shifting as unsigned
            // keeps negative values well defined.
            const s32 wide = static_cast<s32>(static_cast<u32>(static_cast<s32>(value)) << 16);
            std::memcpy(out, &wide, 4);
            break;
        }
        case 2: {
            // Maps -32768 to -1.0 and 16384 to 0.5; the largest input stays just below 1.0.
            const f32 real = static_cast<f32>(value) * (1.0f / 32768.0f);
            std::memcpy(out, &real, 4);
            break;
        }
        // Planar 16-bit output lands here, as does any other format number, matching the 2 bytes
        // SampleBytes gives them.
        default:
            std::memcpy(out, &value, 2);
            break;
        }
        out += bytes;
    }
    output.Write(converted.data(), converted.size());
}

} // namespace

// Handles do not record which kit made them and are released through the current one, so change
// kits only while no instance holds a handle.
void SetAtrac9Kit(Atrac9Kit* kit) {
    InstalledKit() = kit;
}

Atrac9Kit& CurrentAtrac9Kit() {
    Atrac9Kit* kit = InstalledKit();
    return kit != nullptr ? *kit : ProductAtrac9Kit();
}

void ReleaseAtrac9(AjmInstance& instance) {
    if (instance.atrac9 != nullptr) {
        CurrentAtrac9Kit().ReleaseHandle(instance.atrac9);
        instance.atrac9 = nullptr;
    }
}

// Builds a fresh handle from the stored configuration bytes. On failure `ready` is 0 and the
// earlier stream information stays; the gapless counters are not touched in either case.
void ReinitializeAtrac9(AjmInstance& instance) {
    Atrac9Kit& kit = CurrentAtrac9Kit();
    ReleaseAtrac9(instance);
    instance.atrac9 = kit.NewHandle();
    instance.ready =
        instance.atrac9 != nullptr && kit.Initialize(instance.atrac9, instance.configuration) == 0;
    if (instance.ready) {
        const Atrac9Info info = kit.Information(instance.atrac9);
        instance.channels = info.channels;
        instance.channel_configuration = info.channel_configuration;
        instance.sample_rate = info.sample_rate;
        instance.superframe_size = info.superframe_size;
        instance.frames_per_superframe = info.frames_per_superframe;
        instance.frame_samples = info.frame_samples;
        instance.further_information = info.further;
    }
    instance.frame_index = 0;
    instance.bytes_left = instance.superframe_size;
    if (TakeTraceUnit()) {
        std::printf("Audio trace: ATRAC9 init %s: %d ch, %d Hz, frame %d samples, %d "
                    "frames/superframe, superframe %d bytes, format %d, flags %#x\n",
                    instance.ready ? "ok" : "FAILED", static_cast<int>(instance.channels),
                    static_cast<int>(instance.sample_rate),
                    static_cast<int>(instance.frame_samples),
                    static_cast<int>(instance.frames_per_superframe),
                    static_cast<int>(instance.superframe_size),
                    static_cast<int>(instance.sample_format), instance.codec_flags);
    }
}

// Returns false with no input consumed and no counter changed when the frame is too large
// (`internal_code` 0) or the kit fails (`internal_code` is its status). True can still mean zero
// samples written, for example when the whole frame was skipped.
bool DecodeAtrac9Frame(AjmInstance& instance, const u8*& input, u64& input_left, OutputList& output,
                       u32& samples_written, s32& internal_code) {
    samples_written = 0;
    internal_code = 0;
    const u32 frame_samples = instance.frame_samples;
    const u32 channels = instance.channels;
    // Checked before decoding because the kit writes a whole frame into the fixed `pcm` array; the
    // 64-bit product cannot wrap.
    if (u64{frame_samples} * channels > kMaxFrameSamples) {
        return false;
    }
    std::array<s16, kMaxFrameSamples> pcm{};
    if (const s32 status = DecodeOne(instance, input, input_left, pcm.data()); status != 0) {
        internal_code = status;
        return false;
    }

    // A skip can span frames: with 256-sample frames and 300 to skip, the first call drops 256 and
    // writes none, the next drops 44 and keeps 212.
    const u32 skip = std::min<u32>(frame_samples, instance.remaining_skip);
    instance.remaining_skip = static_cast<u16>(instance.remaining_skip - skip);
    u32 count = frame_samples - skip;
    if (instance.total_samples != 0) {
        count = std::min(count, instance.remaining_samples);
    }
    const u64 frame_bytes = u64{channels} * SampleBytes(instance.sample_format);
    if (frame_bytes != 0) {
        // Only whole samples across all channels are written: 1000 free bytes of 16-bit stereo
        // take 250. The frame's input is already consumed, so the samples that do not fit count as
        // dropped.
        count = static_cast<u32>(std::min<u64>(count, output.Space() / frame_bytes));
    } else {
        count = 0;
    }
    WriteSamples(instance, pcm.data(), skip, count, output);
    samples_written = count;

    instance.dropped_samples = static_cast<u16>(instance.dropped_samples + frame_samples - count);
    instance.frame_index += 1;
    if (instance.total_samples != 0) {
        // The old value is kept so that the drain below runs only in the call that brings the
        // remaining count to zero, not in later calls that find it there.
        const u32 before = instance.remaining_samples;
        instance.remaining_samples -= std::min(before, count);
        // The stream ended inside a superframe: its remaining frames are decoded and dropped
        // so that the input ends at the superframe's end.
        if (before != 0 && instance.remaining_samples == 0) {
            // Reusing `pcm` is fine here, since the samples to keep have already been written.
            while (instance.frame_index < instance.frames_per_superframe && input_left != 0) {
                if (DecodeOne(instance, input, input_left, pcm.data()) != 0) {
                    break;
                }
                instance.frame_index += 1;
            }
        }
    }
    // Frames may use fewer bytes than the superframe holds: if 40 of its bytes are left after the
    // last frame, they are skipped so that the next call starts on a superframe boundary.
    if (instance.frame_index >= instance.frames_per_superframe) {
        const u64 padding = std::min<u64>(input_left, instance.bytes_left);
        input += padding;
        input_left -= padding;
        instance.frame_index = 0;
        instance.bytes_left = instance.superframe_size;
    }
    return true;
}

} // namespace Libraries::Ajm
