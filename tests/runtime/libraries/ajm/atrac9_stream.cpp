#include "atrac9_stream.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace AjmTest {

namespace {

/// Writes fields most significant bit first, as the format reads them.
class BitWriter {
public:
    void Put(u32 value, u32 bits) {
        for (u32 i = bits; i-- > 0;) {
            if (position_ % 8 == 0) {
                bytes_.push_back(0);
            }
            if ((value >> i) & 1) {
                bytes_.back() |= static_cast<u8>(0x80 >> (position_ % 8));
            }
            ++position_;
        }
    }
    void Align() { position_ = (position_ + 7) / 8 * 8; }
    std::vector<u8>& Bytes() { return bytes_; }

private:
    std::vector<u8> bytes_;
    u64 position_ = 0;
};

// Quantisation units of the smallest band count, and their spectral coefficients: normal rates
// start at three bands (ten units of 2 and 4 coefficients), the high rates at one (four units).
struct BandLimits {
    u32 units;
    u32 coefficients;
};
BandLimits LeastBands(u32 sample_rate_index) {
    return sample_rate_index > 7 ? BandLimits{4, 8} : BandLimits{10, 24};
}

enum class Block { Mono, Stereo, Lfe };

/// The blocks of each channel configuration, in channel order.
const std::vector<Block>& Blocks(u32 channel_configuration) {
    static const std::array<std::vector<Block>, 6> blocks = {{
        {Block::Mono},
        {Block::Mono, Block::Mono},
        {Block::Stereo},
        {Block::Stereo, Block::Mono, Block::Lfe, Block::Stereo},
        {Block::Stereo, Block::Mono, Block::Lfe, Block::Stereo, Block::Stereo},
        {Block::Stereo, Block::Stereo},
    }};
    return blocks.at(channel_configuration);
}

/// Channel c's line is coefficient 3 + 4c (modulo the coefficients written).
u32 LineIndex(const BandLimits& bands, u32 channel) {
    return (3 + 4 * channel) % bands.coefficients;
}

void WriteCoefficients(BitWriter& bits, const BandLimits& bands, s16 line, u32 channel) {
    for (u32 i = 0; i < bands.coefficients; ++i) {
        bits.Put(i == LineIndex(bands, channel) ? static_cast<u16>(line) : 0, 16);
    }
}

/// One block of frame `frame` of a superframe; its first channel is `channel`.
void WriteBlock(BitWriter& bits, Block block, const BandLimits& bands, u32 frame,
                std::span<const s16> lines, u32 channel) {
    const auto line = [&](u32 c) { return c < lines.size() ? lines[c] : s16{0}; };
    bits.Put(frame != 0 ? 1 : 0, 1); // not the first frame of the superframe
    bits.Put(0, 1);                  // band parameters of its own
    if (block == Block::Lfe) {
        // What FFmpeg's decoder reads of a silent LFE block: scale factors in fixed-length code
        // and zero coefficients, 32 bits in all.
        bits.Put(1, 2);
        bits.Put(0, 2);
        bits.Put(31, 5);
        bits.Put(0, 21);
        bits.Align();
        return;
    }
    const bool stereo = block == Block::Stereo;
    bits.Put(0, 4); // the smallest band count
    if (stereo) {
        bits.Put(0, 4); // both channels coded over all bands
    }
    bits.Put(0, 1); // no band extension
    // Gradient: flat at 16 below unit 30 (units 30 to 31 lie past every unit written here).
    bits.Put(0, 2);
    bits.Put(30, 6);
    bits.Put(30, 6);
    bits.Put(16, 5);
    bits.Put(16, 5);
    bits.Put(0, 4); // gradient boundary
    if (stereo) {
        bits.Put(0, 1); // channel 0 is the base channel
        bits.Put(0, 1); // no intensity-stereo signs
    }
    bits.Put(0, 1); // no extension data
    // Scale factors in fixed-length code: 2-bit offsets 0 from base 31. Precision 31 - 16 = 15,
    // so each coefficient is a raw signed 16-bit value.
    bits.Put(1, 2);
    bits.Put(0, 2);
    bits.Put(31, 5);
    bits.Put(0, 2 * bands.units);
    WriteCoefficients(bits, bands, line(channel), channel);
    if (stereo) {
        // The second channel's scale factors as distances from the first's, in the variable-
        // length code of 2-bit distances: the code of distance 0 is the single bit 0.
        bits.Put(1, 2);
        bits.Put(0, 2);
        bits.Put(0, bands.units);
        WriteCoefficients(bits, bands, line(channel + 1), channel + 1);
    }
    bits.Align();
}

} // namespace

std::array<u8, 4> Atrac9Word(u32 sample_rate_index, u32 channel_configuration, u32 frame_bytes,
                             u32 superframe_index, bool check_bit) {
    const u32 value = 0xFEu << 24 | (sample_rate_index & 0xF) << 20 |
                      (channel_configuration & 7) << 17 | (check_bit ? 1u : 0u) << 16 |
                      ((frame_bytes - 1) & 0x7FF) << 5 | (superframe_index & 3) << 3;
    return {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
            static_cast<u8>(value)};
}

std::array<u8, 4> Atrac9Word(const Atrac9Layout& layout) {
    return Atrac9Word(layout.sample_rate_index, layout.channel_configuration, layout.frame_bytes,
                      layout.superframe_index);
}

u32 Atrac9SuperframeSize(const Atrac9Layout& layout) {
    return layout.frame_bytes << layout.superframe_index;
}

u32 Atrac9Channels(const Atrac9Layout& layout) {
    u32 channels = 0;
    for (const Block block : Blocks(layout.channel_configuration)) {
        channels += block == Block::Stereo ? 2 : 1;
    }
    return channels;
}

std::vector<u8> Atrac9Superframe(const Atrac9Layout& layout, std::span<const s16> lines) {
    const BandLimits bands = LeastBands(layout.sample_rate_index);
    BitWriter bits;
    for (u32 frame = 0; frame < 1u << layout.superframe_index; ++frame) {
        u32 channel = 0;
        for (const Block block : Blocks(layout.channel_configuration)) {
            WriteBlock(bits, block, bands, frame, lines, channel);
            channel += block == Block::Stereo ? 2 : 1;
        }
    }
    std::vector<u8> superframe = std::move(bits.Bytes());
    superframe.resize(Atrac9SuperframeSize(layout), 0);
    return superframe;
}

std::vector<u8> Atrac9RiffFile(const std::array<u8, 4>& word, u32 total, u32 skip,
                               const std::vector<u8>& payload) {
    std::vector<u8> file;
    const auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const u8*>(p);
        file.insert(file.end(), b, b + n);
    };
    const auto u32le = [&](u32 v) {
        const u8 b[4] = {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16),
                         static_cast<u8>(v >> 24)};
        put(b, 4);
    };
    put("RIFF", 4);
    u32le(0);
    put("WAVE", 4);
    put("fmt ", 4);
    u32le(52);
    std::array<u8, 52> fmt{};
    std::copy(word.begin(), word.end(), fmt.begin() + 44);
    put(fmt.data(), fmt.size());
    put("fact", 4);
    u32le(12);
    u32le(total);
    u32le(skip);
    u32le(0);
    put("junk", 4);
    u32le(6);
    put("abcdef", 6);
    put("data", 4);
    u32le(static_cast<u32>(payload.size()));
    put(payload.data(), payload.size());
    return file;
}

namespace {

/// FFmpeg's ATRAC9 decoder opened with the word, or null.
AVCodecContext* OpenDecoder(const std::array<u8, 4>& word, u32 superframe_size) {
    const AVCodec* codec = avcodec_find_decoder_by_name("atrac9");
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr) {
        return nullptr;
    }
    // The decoder reads the configuration word at offset 4 of 12 bytes of extradata.
    context->extradata = static_cast<u8*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
    context->extradata_size = 12;
    std::copy(word.begin(), word.end(), context->extradata + 4);
    context->block_align = static_cast<int>(superframe_size);
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
    }
    return context;
}

} // namespace

std::optional<FfmpegAtrac9Format> FfmpegAtrac9Open(const std::array<u8, 4>& word,
                                                   u32 superframe_size) {
    AVCodecContext* context = OpenDecoder(word, superframe_size);
    if (context == nullptr) {
        return std::nullopt;
    }
    const FfmpegAtrac9Format format{context->sample_rate, context->ch_layout.nb_channels};
    avcodec_free_context(&context);
    return format;
}

std::vector<f32> FfmpegAtrac9Decode(const Atrac9Layout& layout,
                                    const std::vector<std::vector<u8>>& superframes) {
    AVCodecContext* context = OpenDecoder(Atrac9Word(layout), Atrac9SuperframeSize(layout));
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<f32> samples;
    bool ok = context != nullptr && packet != nullptr && frame != nullptr;
    for (const std::vector<u8>& superframe : superframes) {
        if (!ok) {
            break;
        }
        std::vector<u8> padded(superframe);
        padded.resize(superframe.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet->data = padded.data();
        packet->size = static_cast<int>(superframe.size());
        ok = avcodec_send_packet(context, packet) >= 0;
        while (ok && avcodec_receive_frame(context, frame) == 0) {
            const int channels = frame->ch_layout.nb_channels;
            for (int i = 0; i < frame->nb_samples; ++i) {
                for (int c = 0; c < channels; ++c) {
                    samples.push_back(reinterpret_cast<const f32*>(frame->extended_data[c])[i]);
                }
            }
            av_frame_unref(frame);
        }
    }
    packet->data = nullptr;
    packet->size = 0;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return ok ? samples : std::vector<f32>{};
}

std::vector<s16> ToS16(const std::vector<f32>& samples) {
    std::vector<s16> out;
    out.reserve(samples.size());
    for (const f32 v : samples) {
        const f64 scaled = std::clamp(static_cast<f64>(v) * 32768.0, -32768.0, 32767.0);
        out.push_back(static_cast<s16>(std::round(scaled)));
    }
    return out;
}

} // namespace AjmTest
