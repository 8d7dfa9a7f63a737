/*
 * Turns one compressed MP3 frame per call into interleaved samples in the instance's output
 * format. The decoder hangs on `instance.mp3` from creation to release, and decoding dereferences
 * it directly, so creation must have succeeded first. A decode gathers FFmpeg's frames as floats,
 * cuts the gapless start and end, limits the rest to the output's room, then converts and writes
 * it. Counters in the instance carry the trim from one frame to the next.
 */
#include "runtime/libraries/ajm/mp3_decode.h"

#include "runtime/libraries/ajm/ffmpeg_packet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Libraries::Ajm {

namespace {

constexpr u32 kMaxSamples = 1152;
constexpr u32 kMaxChannels = 2;

/// Samples gathered from the frames FFmpeg returned for one packet, interleaved.
struct Gathered {
    // `Gather` refuses a frame that would take the count past 1,152 per channel, which keeps
    // writes inside this array.
    std::array<f32, kMaxSamples * kMaxChannels> samples{};
    u32 count = 0; ///< per channel
    u32 channels = 0;
};

/// Appends one decoded frame; false when its layout or size is not one an MP3 frame gives.
bool Gather(const AVFrame& frame, Gathered& gathered) {
    const int channels = frame.ch_layout.nb_channels;
    if (channels < 1 || channels > static_cast<int>(kMaxChannels) || frame.nb_samples < 0 ||
        gathered.count + static_cast<u32>(frame.nb_samples) > kMaxSamples) {
        return false;
    }
    const auto format = static_cast<AVSampleFormat>(frame.format);
    if (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT &&
        format != AV_SAMPLE_FMT_S16P && format != AV_SAMPLE_FMT_S16) {
        return false;
    }
    gathered.channels = static_cast<u32>(channels);
    for (int i = 0; i < frame.nb_samples; ++i) {
        for (int c = 0; c < channels; ++c) {
            f32 value = 0;
            switch (format) {
            case AV_SAMPLE_FMT_FLTP:
                value = reinterpret_cast<const f32*>(frame.extended_data[c])[i];
                break;
            case AV_SAMPLE_FMT_FLT:
                value = reinterpret_cast<const f32*>(frame.extended_data[0])[i * channels + c];
                break;
            case AV_SAMPLE_FMT_S16P:
                value = reinterpret_cast<const s16*>(frame.extended_data[c])[i] / 32768.0f;
                break;
            default:
                value = reinterpret_cast<const s16*>(frame.extended_data[0])[i * channels + c] /
                        32768.0f;
                break;
            }
            // Earlier frames of the packet come first: with 576 stereo samples gathered, sample 0
            // of the second channel lands at (576 + 0) * 2 + 1 = 1153.
            gathered.samples[(gathered.count + i) * channels + c] = value;
        }
    }
    gathered.count += static_cast<u32>(frame.nb_samples);
    return true;
}

f32 Clamp(f32 value) {
    return std::clamp(value, -1.0f, 1.0f);
}

} // namespace

// The scale of 32,767 keeps both ends in range: 1.0 gives 32767, -1.0 gives -32767, and 0.5 is
// truncated to 16383.
s16 Mp3SampleToS16(f32 value) {
    return static_cast<s16>(Clamp(value) * 32767.0f);
}

// Computed in f64 because f32 cannot hold 2,147,483,647: it would round up to 2,147,483,648, and
// 1.0 would overflow s32.
s32 Mp3SampleToS32(f32 value) {
    return static_cast<s32>(static_cast<f64>(Clamp(value)) * 2147483647.0);
}

bool CreateMp3Decoder(AjmInstance& instance) {
    auto* decoder = new Mp3Decoder{};
    // Attached before anything can fail, so that `ReleaseMp3Decoder` finds a half-made decoder and
    // frees it.
    instance.mp3 = decoder;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    if (codec != nullptr) {
        decoder->context = avcodec_alloc_context3(codec);
        decoder->packet = av_packet_alloc();
        decoder->frame = av_frame_alloc();
    }
    if (decoder->context == nullptr || decoder->packet == nullptr || decoder->frame == nullptr ||
        avcodec_open2(decoder->context, codec, nullptr) < 0) {
        ReleaseMp3Decoder(instance);
        return false;
    }
    return true;
}

void ReleaseMp3Decoder(AjmInstance& instance) {
    Mp3Decoder* decoder = instance.mp3;
    if (decoder == nullptr) {
        return;
    }
    av_frame_free(&decoder->frame);
    av_packet_free(&decoder->packet);
    avcodec_free_context(&decoder->context);
    delete decoder;
    instance.mp3 = nullptr;
}

void FlushMp3Decoder(AjmInstance& instance) {
    if (instance.mp3 != nullptr && instance.mp3->context != nullptr) {
        avcodec_flush_buffers(instance.mp3->context);
    }
}

bool DecodeMp3Frame(AjmInstance& instance, const u8*& input, u64& input_left, OutputList& output,
                    u32& samples_written, s32& internal_code) {
    samples_written = 0;
    internal_code = 0;
    Mp3Decoder& decoder = *instance.mp3;
    const u32 frame_size = static_cast<u32>(std::min<u64>(instance.bytes_left, input_left));
    Gathered gathered;
    const PacketOutcome outcome =
        DecodePacket(decoder.context, decoder.packet, decoder.frame, input, frame_size,
                     [&gathered](const AVFrame& frame) { return Gather(frame, gathered); });
    // Consumed before the outcome is looked at, so a frame that fails is passed over as well.
    input += frame_size;
    input_left -= frame_size;
    if (outcome == PacketOutcome::Refused) {
        internal_code = -1;
        return false;
    }
    CountDecodedFrame();
    // An accepted packet may yield no samples; `channels` is then still 0, and the call succeeds
    // with nothing written.
    if (outcome != PacketOutcome::Decoded ||
        (gathered.count != 0 && gathered.channels != instance.channels)) {
        internal_code = -1;
        return false;
    }

    const u32 channels = instance.channels;
    // With 1,105 samples left to skip, a frame of 1,152 loses its first 1,105 and keeps 47; the
    // next frame is kept from its start.
    const u32 skip = std::min<u32>(gathered.count, instance.remaining_skip);
    instance.remaining_skip = static_cast<u16>(instance.remaining_skip - skip);
    u32 count = gathered.count - skip;
    // A total of 0 switches the end trim off.
    if (instance.total_samples != 0) {
        count = std::min(count, instance.remaining_samples);
    }
    const u32 bytes = SampleBytes(instance.sample_format);
    // Only whole groups of channels are written: 1,000 free bytes hold 250 stereo samples of 16
    // bits.
    count = static_cast<u32>(std::min<u64>(count, output.Space() / (u64{channels} * bytes)));

    std::vector<u8> converted(u64{count} * channels * bytes);
    u8* out = converted.data();
    for (u32 i = 0; i < count * channels; ++i, out += bytes) {
        const f32 value = gathered.samples[skip * channels + i];
        if (instance.sample_format == 0) {
            const s16 sample = Mp3SampleToS16(value);
            std::memcpy(out, &sample, 2);
        } else if (instance.sample_format == 1) {
            const s32 sample = Mp3SampleToS32(value);
            std::memcpy(out, &sample, 4);
        } else {
            std::memcpy(out, &value, 4);
        }
    }
    output.Write(converted.data(), converted.size());
    samples_written = count;
    // Counts all that was decoded but not written: the skipped start, the cut end and samples the
    // output had no room for.
    instance.dropped_samples = static_cast<u16>(instance.dropped_samples + gathered.count - count);
    if (instance.total_samples != 0) {
        instance.remaining_samples -= std::min(instance.remaining_samples, count);
    }
    return true;
}

} // namespace Libraries::Ajm
