// The product's ATRAC9 kit, built on FFmpeg's ATRAC9 decoder.
//
// The configuration word is read with the format's own tables; FFmpeg is then opened with what its
// decoder expects (12 bytes of extradata holding the word at offset 4, and the superframe size as
// the block alignment). FFmpeg decodes a whole superframe per packet, while the job loop decodes
// frame by frame: the first frame of a superframe decodes the superframe into a cache of signed
// 16-bit samples, and every frame hands out its share. FFmpeg does not tell where one frame's bits
// end inside the superframe, so each frame reports the configuration's frame size as the bytes it
// used; the frames of a superframe together use exactly the superframe.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "runtime/libraries/ajm/atrac9.h"
#include "runtime/libraries/ajm/ffmpeg_packet.h"

namespace Libraries::Ajm {

namespace {

/// The sample rates by sample-rate index (8 to 15 are the high-rate modes).
constexpr std::array<u32, 16> kAtrac9SampleRates = {11025, 12000,  16000,  22050, 24000, 32000,
                                                    44100, 48000,  44100,  48000, 64000, 88200,
                                                    96000, 128000, 176400, 192000};
/// Samples per channel of one frame by sample-rate index.
constexpr std::array<u32, 16> kAtrac9FrameSamples = {64, 64, 128, 128, 128, 256, 256, 256,
                                                     64, 64, 128, 128, 128, 256, 256, 256};
/// Channels by channel-configuration index: mono, stereo, two mono blocks, 5.1, 7.1, four
/// channels; 6 and 7 are not used.
constexpr std::array<u32, 6> kAtrac9Channels = {1, 2, 2, 6, 8, 4};

constexpr u8 kSyncByte = 0xFE;
constexpr u32 kMaxKitSamples = 2048;
constexpr u32 kOutputBits = 16;

/// What the configuration word says, or nothing for a word the format refuses.
std::optional<Atrac9Info> ParseConfiguration(const std::array<u8, 4>& word) {
    const u32 value = u32{word[0]} << 24 | u32{word[1]} << 16 | u32{word[2]} << 8 | word[3];
    const u32 sample_rate_index = (value >> 20) & 0xF;
    const u32 channel_configuration = (value >> 17) & 0x7;
    const bool check_bit = ((value >> 16) & 1) != 0;
    const u32 frame_bytes = ((value >> 5) & 0x7FF) + 1;
    const u32 superframe_index = (value >> 3) & 0x3;
    // Superframes hold one or four frames; indices 1 and 3 are not used.
    if (word[0] != kSyncByte || check_bit || channel_configuration >= kAtrac9Channels.size() ||
        (superframe_index & 1) != 0) {
        return std::nullopt;
    }
    Atrac9Info info{};
    info.channels = kAtrac9Channels[channel_configuration];
    info.channel_configuration = channel_configuration;
    info.sample_rate = kAtrac9SampleRates[sample_rate_index];
    info.frames_per_superframe = 1u << superframe_index;
    info.superframe_size = frame_bytes << superframe_index;
    info.frame_samples = kAtrac9FrameSamples[sample_rate_index];
    // The rest of the record: the output sample width in bits and the configuration word.
    std::memcpy(info.further.data(), &kOutputBits, 4);
    std::memcpy(info.further.data() + 4, word.data(), 4);
    return info;
}

/// One kit decoder: FFmpeg's decoder and the samples of the superframe being handed out.
struct FfmpegAtrac9 {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    Atrac9Info info{};
    /// Interleaved samples of the current superframe.
    std::vector<s16> samples;
    /// The next frame of the current superframe to hand out; 0 decodes a new superframe.
    u32 frame_index = 0;

    void CloseDecoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        frame_index = 0;
    }
};

/// Scaled by 32,768, clamped, rounded half away from zero; a NaN (from a corrupt stream) gives
/// the lower bound rather than an undefined conversion.
s16 ToS16(f32 value) {
    f32 scaled = value * 32768.0f;
    if (!(scaled >= -32768.0f)) {
        scaled = -32768.0f;
    } else if (scaled > 32767.0f) {
        scaled = 32767.0f;
    }
    return static_cast<s16>(scaled + (scaled < 0 ? -0.5f : 0.5f));
}

/// Decodes `size` bytes as one superframe into `decoder.samples`; false when FFmpeg refuses it or
/// gives other than a superframe's samples. The game's bytes are copied once, by FFmpeg into its
/// padded packet; the samples are converted once, into the cache the frames are handed out from.
bool DecodeSuperframe(FfmpegAtrac9& decoder, const u8* data, u32 size) {
    const Atrac9Info& info = decoder.info;
    const u64 expected = u64{info.frame_samples} * info.frames_per_superframe;
    decoder.samples.assign(expected * info.channels, 0);
    u64 gathered = 0;
    const auto take = [&](const AVFrame& frame) {
        const auto count = static_cast<u64>(std::max(frame.nb_samples, 0));
        if (frame.format != AV_SAMPLE_FMT_FLTP ||
            frame.ch_layout.nb_channels != static_cast<int>(info.channels) ||
            gathered + count > expected) {
            return false;
        }
        for (u32 c = 0; c < info.channels; ++c) {
            const auto* plane = reinterpret_cast<const f32*>(frame.extended_data[c]);
            for (u64 i = 0; i < count; ++i) {
                decoder.samples[(gathered + i) * info.channels + c] = ToS16(plane[i]);
            }
        }
        gathered += count;
        return true;
    };
    return DecodePacket(decoder.context, decoder.packet, decoder.frame, data, size, take) ==
               PacketOutcome::Decoded &&
           gathered == expected;
}

class FfmpegAtrac9Kit final : public Atrac9Kit {
public:
    void* NewHandle() override { return new (std::nothrow) FfmpegAtrac9{}; }

    void ReleaseHandle(void* handle) override {
        auto* decoder = static_cast<FfmpegAtrac9*>(handle);
        if (decoder != nullptr) {
            decoder->CloseDecoder();
            delete decoder;
        }
    }

    s32 Initialize(void* handle, const std::array<u8, 4>& configuration) override {
        auto& decoder = *static_cast<FfmpegAtrac9*>(handle);
        decoder.CloseDecoder();
        decoder.info = {};
        const std::optional<Atrac9Info> info = ParseConfiguration(configuration);
        if (!info) {
            return kAtrac9BadConfiguration;
        }
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
        if (codec == nullptr) {
            return kAtrac9NoDecoder;
        }
        decoder.context = avcodec_alloc_context3(codec);
        decoder.packet = av_packet_alloc();
        decoder.frame = av_frame_alloc();
        if (decoder.context == nullptr || decoder.packet == nullptr || decoder.frame == nullptr) {
            decoder.CloseDecoder();
            return kAtrac9NoDecoder;
        }
        // FFmpeg reads the word at offset 4 of 12 bytes of extradata (freed with the context).
        constexpr int kExtradataSize = 12;
        decoder.context->extradata =
            static_cast<u8*>(av_mallocz(kExtradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
        if (decoder.context->extradata == nullptr) {
            decoder.CloseDecoder();
            return kAtrac9NoDecoder;
        }
        decoder.context->extradata_size = kExtradataSize;
        std::memcpy(decoder.context->extradata + 4, configuration.data(), 4);
        decoder.context->block_align = static_cast<int>(info->superframe_size);
        if (avcodec_open2(decoder.context, codec, nullptr) < 0 ||
            decoder.context->ch_layout.nb_channels != static_cast<int>(info->channels)) {
            decoder.CloseDecoder();
            return kAtrac9BadConfiguration;
        }
        decoder.info = *info;
        return 0;
    }

    s32 DecodeFrame(void* handle, const u8* data, u64 size, s16* samples,
                    u32* bytes_used) override {
        auto& decoder = *static_cast<FfmpegAtrac9*>(handle);
        *bytes_used = 0;
        const Atrac9Info& info = decoder.info;
        if (decoder.context == nullptr) {
            return kAtrac9NotConfigured;
        }
        const u32 frame_values = info.frame_samples * info.channels;
        if (frame_values > kMaxKitSamples) {
            return kAtrac9FrameTooLarge;
        }
        // The frames of a superframe share its bytes evenly; the frame size is at least one byte,
        // so a frame never uses none.
        const u32 frame_bytes = info.superframe_size / info.frames_per_superframe;
        if (decoder.frame_index == 0) {
            if (size < info.superframe_size) {
                return kAtrac9NotEnoughData;
            }
            if (!DecodeSuperframe(decoder, data, info.superframe_size)) {
                return kAtrac9DecodeFailed;
            }
        } else if (size < frame_bytes) {
            return kAtrac9NotEnoughData;
        }
        std::memcpy(samples, decoder.samples.data() + u64{decoder.frame_index} * frame_values,
                    u64{frame_values} * sizeof(s16));
        *bytes_used = frame_bytes;
        decoder.frame_index = (decoder.frame_index + 1) % info.frames_per_superframe;
        return 0;
    }

    Atrac9Info Information(void* handle) override {
        return static_cast<FfmpegAtrac9*>(handle)->info;
    }
};

} // namespace

Atrac9Kit& ProductAtrac9Kit() {
    static FfmpegAtrac9Kit kit;
    return kit;
}

} // namespace Libraries::Ajm
