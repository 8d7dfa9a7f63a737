// The decoder threads: both run one loop over their own queues, signals and codec. Packets come
// from the demuxer; each decoded block is written into a free game buffer and queued for the
// game. At the end of the file the decoder is drained, so that pictures it held back for
// reordering are delivered too.

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

// What RunDecoder and ReceiveFrames need to know about one stream, so that the same code serves
// video and audio. The references point into the AvPlayerSource that runs the thread. `convert`
// reports failure with a negative FFmpeg error, `prepare` with false.
struct AvPlayerSource::DecoderRoute {
    const char* thread_name;
    const char* title; ///< "Video" or "Audio"
    const char* kind;  ///< "video" or "audio"
    LockedQueue<OwnedPacket>& packets;
    QueueSignal& packets_signal;
    LockedQueue<GuestBuffer>& buffers;
    QueueSignal& buffers_signal;
    LockedQueue<DecodedFrame>& frames;
    QueueSignal& frames_signal;
    AVCodecContext* codec; ///< null when the stream is not enabled
    std::atomic<bool>& done;
    int native_format; ///< the format the game gets, converted to when the decoder differs
    const char* convert_failure;
    int (AvPlayerSource::*convert)(const AVFrame&, AVFrame*&);
    bool (AvPlayerSource::*prepare)(GuestBuffer&, const AVFrame&, FrameInfoEx&);
};

namespace {

struct FrameFreer {
    // av_frame_free also drops the references the frame holds on its data; it nulls only this
    // local copy of the pointer.
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using OwnedFrame = std::unique_ptr<AVFrame, FrameFreer>;

std::string ErrorText(int error) {
    char text[64]{};
    av_strerror(error, text, sizeof(text));
    return text;
}

} // namespace

// Makes a frame without data buffers that carries over the timestamps of the decoded one, since a
// conversion would otherwise lose them. Returns null when FFmpeg cannot allocate.
AVFrame* AvPlayerSource::NewConvertedFrame(const AVFrame& frame) {
    AVFrame* converted = av_frame_alloc();
    if (converted != nullptr) {
        converted->best_effort_timestamp = frame.best_effort_timestamp;
        converted->pts = frame.pts;
        // FFmpeg marks a missing timestamp with a large negative value; that, like any negative
        // one, becomes 0.
        converted->pkt_dts = frame.pkt_dts < 0 ? 0 : frame.pkt_dts;
    }
    return converted;
}

// The route is a temporary that lives until RunDecoder returns, so the loop can hold it by
// reference. Pictures that are already NV12 skip `convert`.
void AvPlayerSource::VideoDecoderThread(std::stop_token stop) {
    RunDecoder(stop, DecoderRoute{
                         .thread_name = "Corvane:AvVideoDecoder",
                         .title = "Video",
                         .kind = "video",
                         .packets = video_packets_,
                         .packets_signal = video_packets_signal_,
                         .buffers = video_buffers_,
                         .buffers_signal = video_buffers_signal_,
                         .frames = video_frames_,
                         .frames_signal = video_frames_signal_,
                         .codec = video_stream_index_ ? video_codec_.get() : nullptr,
                         .done = video_decoder_done_,
                         .native_format = AV_PIX_FMT_NV12,
                         .convert_failure = "NV12",
                         .convert = &AvPlayerSource::ConvertVideoFrame,
                         .prepare = &AvPlayerSource::PrepareVideoFrame,
                     });
}

// Same loop as for video, with interleaved 16-bit samples as the native format; planar or float
// audio goes through `convert` first.
void AvPlayerSource::AudioDecoderThread(std::stop_token stop) {
    RunDecoder(stop, DecoderRoute{
                         .thread_name = "Corvane:AvAudioDecoder",
                         .title = "Audio",
                         .kind = "audio",
                         .packets = audio_packets_,
                         .packets_signal = audio_packets_signal_,
                         .buffers = audio_buffers_,
                         .buffers_signal = audio_buffers_signal_,
                         .frames = audio_frames_,
                         .frames_signal = audio_frames_signal_,
                         .codec = audio_stream_index_ ? audio_codec_.get() : nullptr,
                         .done = audio_decoder_done_,
                         .native_format = AV_SAMPLE_FMT_S16,
                         .convert_failure = "S16",
                         .convert = &AvPlayerSource::ConvertAudioFrame,
                         .prepare = &AvPlayerSource::PrepareAudioFrame,
                     });
}

// Feeds one packet at a time to the codec and lets ReceiveFrames empty it before the next. The
// loop ends on a stop request, at the end of the file once the codec is drained, or on a codec
// error, which is reported to the player.
void AvPlayerSource::RunDecoder(std::stop_token stop, const DecoderRoute& route) {
    Common::SetCurrentThreadName(route.thread_name);
    LOG_INFO(Lib_AvPlayer, "{} Decoder Thread started", route.title);
    // However the loop ends, the demuxer learns that this decoder is done.
    struct DoneMark {
        AvPlayerSource& source;
        std::atomic<bool>& done;
        ~DoneMark() {
            // The flag is set before the notify, so a thread woken by the signal already finds it
            // set.
            done.store(true);
            source.decoders_done_signal_.Notify();
        }
    } done_mark{*this, route.done};

    bool drained = false;
    for (;;) {
        if (stop.stop_requested()) {
            break;
        }
        if (route.packets.Empty()) {
            if (!end_of_file_.load()) {
                // The result of the wait is not needed: the loop starts over and checks the stop
                // request, the queue and the end of the file again.
                route.packets_signal.Wait(
                    stop, [&] { return !route.packets.Empty() || end_of_file_.load(); });
                continue;
            }
            // Without a codec there is nothing to drain. With one, this ends the thread when the
            // drain returned without reaching the end, for instance because no buffer came.
            if (route.codec == nullptr || drained) {
                break;
            }
            drained = true;
            // A null packet switches the codec to draining: it accepts no more input and hands out
            // the frames it held back, then AVERROR_EOF, which ReceiveFrames turns into End.
            if (avcodec_send_packet(route.codec, nullptr) < 0 ||
                ReceiveFrames(stop, route) == Outcome::End) {
                return;
            }
            continue;
        }
        std::optional<OwnedPacket> packet = route.packets.Pop();
        // Packets of a stream that is not enabled are taken off the queue and dropped, so they do
        // not pile up.
        if (!packet || route.codec == nullptr) {
            continue;
        }
        const int result = avcodec_send_packet(route.codec, packet->get());
        if (result == AVERROR(EAGAIN)) {
            continue;
        }
        if (result < 0) {
            // Logged before the error state is visible, as at every other failure: a caller that
            // sees the player stop finds the cause in the log.
            LOG_ERROR(Lib_AvPlayer, "Could not send packet to the {} codec. Error = {}", route.kind,
                      ErrorText(result));
            ReportError();
            return;
        }
        if (ReceiveFrames(stop, route) == Outcome::End) {
            return;
        }
    }
    LOG_INFO(Lib_AvPlayer, "{} Decoder Thread exited normally", route.title);
}

// Moves every frame the codec has ready into game buffers. Continue means that the codec wants
// more input or that no buffer was obtained, and RunDecoder goes on with its own checks; End means
// that the codec is drained or an error was reported, and the thread finishes.
AvPlayerSource::Outcome AvPlayerSource::ReceiveFrames(std::stop_token stop,
                                                      const DecoderRoute& route) {
    for (;;) {
        // A free buffer is awaited before a frame is taken from the codec, so a decoded frame is
        // not left without a place to go. This also holds decoding back while the game keeps all
        // the buffers.
        if (route.buffers.Empty() &&
            !route.buffers_signal.Wait(stop, [&] { return !route.buffers.Empty(); })) {
            return Outcome::Continue;
        }
        OwnedFrame frame{av_frame_alloc()};
        if (!frame) {
            ReportError();
            return Outcome::End;
        }
        const int result = avcodec_receive_frame(route.codec, frame.get());
        if (result == AVERROR_EOF) {
            LOG_INFO(Lib_AvPlayer, "EOF reached in {} decoder", route.kind);
            return Outcome::End;
        }
        // The usual way out: the codec has given all it can for the packets sent so far.
        if (result == AVERROR(EAGAIN)) {
            return Outcome::Continue;
        }
        if (result < 0) {
            LOG_ERROR(Lib_AvPlayer, "Could not receive frame from the {} codec. Error = {}",
                      route.kind, ErrorText(result));
            ReportError();
            return Outcome::End;
        }
        // Taken only now that a frame exists, so the returns above leave the free buffer in its
        // queue.
        std::optional<GuestBuffer> buffer = route.buffers.Pop();
        if (!buffer) {
            return Outcome::Continue;
        }
        OwnedFrame converted;
        if (frame->format != route.native_format) {
            AVFrame* output = nullptr;
            const int error = (this->*route.convert)(*frame, output);
            // Ownership is taken before the error check, so a frame that `convert` allocated
            // before failing is freed too.
            converted.reset(output);
            if (error < 0) {
                LOG_ERROR(Lib_AvPlayer, "Could not convert to {}: {}", route.convert_failure,
                          ErrorText(error));
                ReportError();
                return Outcome::End; // the buffer goes back to the game here
            }
        }
        FrameInfoEx info{};
        // `prepare` fills the buffer and `info` from the converted frame if there is one, else
        // from the decoded frame.
        if ((this->*route.prepare)(*buffer, converted ? *converted : *frame, info)) {
            route.frames.Push(DecodedFrame{std::move(*buffer), info});
            route.frames_signal.Notify();
        } else {
            // The frame is dropped, but its buffer returns to the free queue for the next one.
            route.buffers.Push(std::move(*buffer));
        }
    }
}

} // namespace Libraries::AvPlayer
