// Video pictures: conversion to NV12, writing them into the game's texture buffers, and handing
// them out when the playback clock has reached them.

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "common/alignment.h"
#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/avplayer/nv12_copy.h"
#include "core/memory/gpu_hooks.h"

namespace Libraries::AvPlayer {

// Returns 0 or a negative FFmpeg error. After a failure past the first check, `converted` still
// points to the frame, so a non-null pointer does not mean success.
int AvPlayerSource::ConvertVideoFrame(const AVFrame& frame, AVFrame*& converted) {
    converted = NewConvertedFrame(frame);
    if (converted == nullptr) {
        return AVERROR(ENOMEM);
    }
    converted->width = frame.width;
    converted->height = frame.height;
    converted->sample_aspect_ratio = frame.sample_aspect_ratio;
    converted->crop_left = frame.crop_left;
    converted->crop_right = frame.crop_right;
    converted->crop_top = frame.crop_top;
    converted->crop_bottom = frame.crop_bottom;
    // av_frame_get_buffer sizes the planes from the format, width and height, so all three must be
    // set before it is called.
    converted->format = AV_PIX_FMT_NV12;
    if (const int error = av_frame_get_buffer(converted, 0); error < 0) {
        return error;
    }
    // Made on first use; made again only when the pictures change size or format.
    scaler_.reset(sws_getCachedContext(
        scaler_.release(), frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
        frame.width, frame.height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
    // sws_getCachedContext either returns the context it was given or frees it and makes another.
    // That is why `scaler_` gives up ownership before the call; keeping it would free the context
    // twice.
    if (!scaler_) {
        return AVERROR(EINVAL);
    }
    const int result = sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height,
                                 converted->data, converted->linesize);
    // sws_scale returns the number of rows written, which is folded into 0 for success.
    return result < 0 ? result : 0;
}

// Expects an NV12 frame: luma in plane 0, interleaved chroma in plane 1. On false, `info` has not
// been touched.
bool AvPlayerSource::PrepareVideoFrame(GuestBuffer& buffer, const AVFrame& frame,
                                       FrameInfoEx& info) {
    const u32 width = static_cast<u32>(frame.width);
    const u32 height = static_cast<u32>(frame.height);
    const Nv12Picture picture{
        .planes = {frame.data[0], frame.data[1]},
        .line_sizes = {frame.linesize[0], frame.linesize[1]},
        .width = width,
        .height = height,
    };
    if (!CopyNV12Data(buffer.Data(), buffer.Size(), picture)) {
        // The exchange lets only the first oversized picture log, so a whole movie of them does
        // not flood the log.
        if (!warned_oversized_picture_.exchange(true)) {
            LOG_WARNING(Lib_AvPlayer, "Dropping a {}x{} picture: larger than the {}-byte buffers",
                        width, height, buffer.Size());
        }
        return false;
    }
    const Nv12Layout layout = Nv12LayoutOf(width, height);
    const u32 pitch = static_cast<u32>(layout.pitch);
    const u32 aligned_height = static_cast<u32>(layout.aligned_height);
    // Textures and buffers the GPU built on the picture's bytes are told that the CPU wrote them:
    // the renderer's invalidation enters its draw pipe first, and skips an empty or wrapping range
    // and one that is not GPU-mapped. Nothing happens while no renderer is attached.
    if (const GuestMemory::GpuHookCallback invalidate = GuestMemory::ProtectHook()) {
        // NV12 chroma takes half as many bytes as luma, hence 3/2. A pitch of 1920 and an aligned
        // height of 1088 give 3133440 bytes.
        const u32 picture_bytes = aligned_height * pitch * 3 / 2;
        invalidate(reinterpret_cast<u64>(buffer.Data()), picture_bytes);
    }
    info.data = buffer.Data();
    // The stream index is dereferenced unchecked, so a video stream must have been selected
    // before.
    info.timestamp_ms = StreamTimestamp(frame, *video_stream_index_);
    PutAt<u32>(info.details, VideoDetail::kWidth, static_cast<u32>(RoundUp(width, 16)));
    PutAt<u32>(info.details, VideoDetail::kHeight, aligned_height);
    PutAt<f32>(info.details, VideoDetail::kAspectRatio,
               static_cast<f32>(static_cast<f64>(frame.sample_aspect_ratio.num) /
                                static_cast<f64>(frame.sample_aspect_ratio.den)));
    PutAt<u32>(info.details, VideoDetail::kCropLeft, static_cast<u32>(frame.crop_left));
    // The padding between picture and pitch is added to the frame's own crop. With a pitch of
    // 1920, a width of 1900 and a crop of 4, the right crop is 24.
    PutAt<u32>(info.details, VideoDetail::kCropRight,
               static_cast<u32>(pitch - width + frame.crop_right));
    PutAt<u32>(info.details, VideoDetail::kCropTop, static_cast<u32>(frame.crop_top));
    PutAt<u32>(info.details, VideoDetail::kCropBottom,
               static_cast<u32>(aligned_height - height + frame.crop_bottom));
    PutAt<u32>(info.details, VideoDetail::kPitch, pitch);
    PutAt<u8>(info.details, VideoDetail::kLumaBitDepth, 8);
    PutAt<u8>(info.details, VideoDetail::kChromaBitDepth, 8);
    return true;
}

// Does not wait for a picture; false means none can be handed out now. The mutex keeps the peek,
// the return of the old buffer and the pop together when several threads ask.
bool AvPlayerSource::TakeVideoFrame(FrameInfoEx& record) {
    std::scoped_lock take{take_video_mutex_};
    if (!HasPendingData() || paused_.load()) {
        return false;
    }
    if (video_frames_.Empty()) {
        return false;
    }
    // In sync mode 0 a picture waits for the clock: one stamped 40 ms is refused at 33 ms and
    // handed out from 40 ms on. Other modes skip this test.
    if (state_.SyncMode() == 0) {
        // Only peeked, so a picture that is not due yet stays at the front of the queue.
        const std::optional<u64> due = video_frames_.PeekFront(
            [](const DecodedFrame& front) { return front.info.timestamp_ms; });
        if (due && PlaybackTime() < *due) {
            return false;
        }
    }
    // The previous picture keeps its buffer until the next one is due, since the game may still be
    // reading it. The buffer is pushed before the signal so that a woken waiter can find it.
    if (current_video_frame_) {
        video_buffers_.Push(std::move(current_video_frame_->buffer));
        current_video_frame_.reset();
        video_buffers_signal_.Notify();
    }
    std::optional<DecodedFrame> frame = video_frames_.Pop();
    if (!frame) {
        return false;
    }
    record = frame->info;
    // Keeps ownership of the buffer that `record.data` points into until a later call replaces it.
    current_video_frame_ = std::move(frame);
    return true;
}

} // namespace Libraries::AvPlayer
