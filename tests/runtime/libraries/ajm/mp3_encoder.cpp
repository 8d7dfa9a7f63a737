/*
 * Synthesises sine tones and encodes them to MP3 through libavcodec, collecting each packet with
 * its timestamp and skip data. Packets are drained after every send, since the encoder may return
 * none or several for one frame. A missing encoder, or one that fails to open, gives a result
 * without frames.
 */
#include "mp3_encoder.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace AjmTest {

EncodedMp3 EncodeMp3Frames(int frames, int channels) {
    EncodedMp3 out;
    const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
    if (codec == nullptr) {
        return out;
    }
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->sample_rate = 44100;
    encoder->sample_fmt = AV_SAMPLE_FMT_S16P;
    av_channel_layout_default(&encoder->ch_layout, channels);
    encoder->bit_rate = 128000;
    if (avcodec_open2(encoder, codec, nullptr) < 0) {
        avcodec_free_context(&encoder);
        return out;
    }
    out.initial_padding = encoder->initial_padding;
    out.channels = channels;
    AVFrame* frame = av_frame_alloc();
    frame->nb_samples = encoder->frame_size;
    frame->format = encoder->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    // Runs one pass more than there are frames: the last sends null, which flushes the packets the
    // encoder still holds. `t` carries on across frames, so the tones have no jumps.
    for (int i = 0, t = 0; i <= frames; ++i) {
        if (i < frames) {
            // The encoder may still reference the previous buffer, so it must not be overwritten
            // in place.
            av_frame_make_writable(frame);
            for (int k = 0; k < frame->nb_samples; ++k, ++t) {
                for (int c = 0; c < channels; ++c) {
                    const double tone = std::sin(t * (0.05 + 0.019 * c)) * 32000.0;
                    reinterpret_cast<s16*>(frame->data[c])[k] = static_cast<s16>(tone);
                }
            }
            frame->pts = static_cast<s64>(i) * encoder->frame_size;
        }
        avcodec_send_frame(encoder, i < frames ? frame : nullptr);
        while (avcodec_receive_packet(encoder, packet) == 0) {
            out.frames.emplace_back(packet->data, packet->data + packet->size);
            out.pts.push_back(packet->pts);
            std::size_t size = 0;
            const u8* skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
            // Without side data this adds an empty entry, keeping the list aligned with `frames`.
            out.skip_samples.emplace_back(skip, skip + (skip != nullptr ? size : 0));
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
    return out;
}

} // namespace AjmTest
