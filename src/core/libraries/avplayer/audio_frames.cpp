// Audio blocks: conversion to interleaved signed 16-bit samples, writing them into the game's
// buffers, and handing them out, each take restarting the audio clock that paces the video.

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <cstring>
#include <memory>

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

int AvPlayerSource::ConvertAudioFrame(const AVFrame& frame, AVFrame*& converted) {
    converted = NewConvertedFrame(frame);
    if (converted == nullptr) {
        return AVERROR(ENOMEM);
    }
    // A decoder may leave the channel order unspecified (AAC with 16 channels does). The
    // resampler gives such a layout the default order of its channel count when it starts and
    // then refuses frames still labelled unspecified as changed input; so the frames are
    // labelled that way first (a new reference to the same samples).
    const AVFrame* input = &frame;
    struct FrameFreer {
        void operator()(AVFrame* copy) const { av_frame_free(&copy); }
    };
    std::unique_ptr<AVFrame, FrameFreer> relabelled;
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        relabelled.reset(av_frame_clone(&frame));
        if (!relabelled) {
            return AVERROR(ENOMEM);
        }
        av_channel_layout_uninit(&relabelled->ch_layout);
        av_channel_layout_default(&relabelled->ch_layout, frame.ch_layout.nb_channels);
        input = relabelled.get();
    }
    if (const int error = av_channel_layout_copy(&converted->ch_layout, &input->ch_layout);
        error < 0) {
        return error;
    }
    converted->sample_rate = frame.sample_rate;
    converted->format = AV_SAMPLE_FMT_S16;
    if (!resampler_) {
        SwrContext* context = nullptr;
        // FFmpeg takes the layouts as non-const pointers but only reads them.
        AVChannelLayout* layout = const_cast<AVChannelLayout*>(&input->ch_layout);
        if (const int error = swr_alloc_set_opts2(
                &context, layout, AV_SAMPLE_FMT_S16, frame.sample_rate, layout,
                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
            error < 0) {
            return error;
        }
        resampler_.reset(context);
        if (const int error = swr_init(context); error < 0) {
            resampler_.reset();
            return error;
        }
    }
    const int result = swr_convert_frame(resampler_.get(), converted, input);
    return result < 0 ? result : 0;
}

bool AvPlayerSource::PrepareAudioFrame(GuestBuffer& buffer, const AVFrame& frame,
                                       FrameInfoEx& info) {
    const u32 channels = static_cast<u32>(frame.ch_layout.nb_channels);
    const u64 size = static_cast<u64>(frame.nb_samples) * channels * 2;
    if (size > buffer.Size()) {
        if (!warned_oversized_audio_.exchange(true)) {
            LOG_WARNING(Lib_AvPlayer,
                        "Dropping an audio block of {} bytes: larger than the {}-byte buffers",
                        size, buffer.Size());
        }
        return false;
    }
    std::memcpy(buffer.Data(), frame.data[0], size);
    info.data = buffer.Data();
    info.timestamp_ms = StreamTimestamp(frame, *audio_stream_index_);
    PutAt<u16>(info.details, AudioDetail::kChannels, static_cast<u16>(channels));
    PutAt<u32>(info.details, AudioDetail::kSampleRate, static_cast<u32>(frame.sample_rate));
    PutAt<u32>(info.details, AudioDetail::kSize, static_cast<u32>(size));
    return true;
}

bool AvPlayerSource::TakeAudioFrame(FrameInfo& record) {
    std::scoped_lock take{take_audio_mutex_};
    if (!HasPendingData() || paused_.load()) {
        return false;
    }
    if (audio_frames_.Empty()) {
        return false;
    }
    if (current_audio_frame_) {
        audio_buffers_.Push(std::move(current_audio_frame_->buffer));
        current_audio_frame_.reset();
        audio_buffers_signal_.Notify();
    }
    std::optional<DecodedFrame> frame = audio_frames_.Pop();
    if (!frame) {
        return false;
    }
    last_audio_timestamp_ = static_cast<s64>(frame->info.timestamp_ms);
    audio_clock_start_ = Now();
    paused_total_ = 0;
    std::memcpy(&record, &frame->info, sizeof(FrameInfo));
    current_audio_frame_ = std::move(frame);
    return true;
}

} // namespace Libraries::AvPlayer
