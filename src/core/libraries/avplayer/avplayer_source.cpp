// The source pipeline: enabling streams, starting and stopping the workers, the demuxer thread,
// and the end-of-file and looping rules. Opening is in source_opening.cpp, the decoders in
// video_decoder.cpp and audio_decoder.cpp.

#include "core/libraries/avplayer/avplayer_source.h"

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/alignment.h"
#include "common/logging/log.h"
#include "common/thread.h"

namespace Libraries::AvPlayer {

namespace {

/// The demuxer reads while the video queue holds at most this many packets...
constexpr std::size_t kVideoPacketLimit = 30;
/// ...or, with an audio stream, while the audio queue holds at most this many.
constexpr std::size_t kAudioPacketLimit = 8;
// How long the demuxer sleeps when the queues are full. It is not woken when a packet is taken, so
// this also bounds how late it notices a stop request or a decoder error there.
constexpr auto kDemuxerPoll = std::chrono::milliseconds{5};

} // namespace

// FFmpeg clears the pointer whose address it gets. That is this parameter, a copy, which is enough
// because the owner drops its own pointer.
void AvFormatCloser::operator()(AVFormatContext* context) const {
    avformat_close_input(&context);
}
void AvCodecFreer::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}
void AvPacketFreer::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}
void SwrFreer::operator()(SwrContext* context) const {
    swr_free(&context);
}
void SwsFreer::operator()(SwsContext* context) const {
    sws_freeContext(context);
}

AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& state) : state_{state} {
}

AvPlayerSource::~AvPlayerSource() {
    // Returns early without clearing anything when no worker runs, so the joins and resets below
    // cannot rely on it.
    Stop();
    // Workers that ended by themselves are still attached: join them before the contexts go.
    demuxer_thread_.JoinOrDetach();
    video_decoder_thread_.JoinOrDetach();
    audio_decoder_thread_.JoinOrDetach();
    current_audio_frame_.reset();
    current_video_frame_.reset();
    scaler_.reset();
    resampler_.reset();
    audio_codec_.reset();
    video_codec_.reset();
    container_.reset();
    // The container referred to the streamer's I/O context until now.
    data_streamer_.reset();
}

// Nanoseconds of the steady clock, which changes to the system time do not move. Only differences
// between two values mean anything; start_time_ and pause_start_ are in this unit.
s64 AvPlayerSource::Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool AvPlayerSource::GetStreamInfo(u32 stream_id, StreamInfoRecord& record) const {
    if (stream_id >= streams_.size()) {
        return false;
    }
    record = streams_[stream_id].info;
    return true;
}

bool AvPlayerSource::EnableStream(u32 stream_id) {
    if (!container_ || stream_id >= streams_.size()) {
        return false;
    }
    // The game's id is a position in streams_, not in the container: if container stream 0 is
    // unsupported and stream 1 is the first one listed, id 0 stands for index 1.
    const u32 index = static_cast<u32>(streams_[stream_id].container_index);
    const AVMediaType type = container_->streams[index]->codecpar->codec_type;
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        // Only the choice is recorded; Start opens the decoder. There is one slot for each kind,
        // so enabling a second video stream replaces the first.
        video_stream_index_ = index;
        LOG_INFO(Lib_AvPlayer, "Video stream {} enabled", index);
        break;
    case AVMEDIA_TYPE_AUDIO:
        audio_stream_index_ = index;
        LOG_INFO(Lib_AvPlayer, "Audio stream {} enabled", index);
        break;
    // Any other type changes neither slot and still counts as success. The name is built just for
    // the log: "subtitle" becomes AVMEDIA_TYPE_SUBTITLE, and a type FFmpeg has no name for becomes
    // AVMEDIA_TYPE_UNKNOWN.
    default: {
        std::string name = "AVMEDIA_TYPE_";
        const char* type_name = av_get_media_type_string(type);
        for (const char* c = type_name != nullptr ? type_name : "unknown"; *c != 0; ++c) {
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
        LOG_WARNING(Lib_AvPlayer, "Unknown stream type {} for stream {}", name, index);
        break;
    }
    }
    return true;
}

bool AvPlayerSource::OpenDecoder(u32 index, std::unique_ptr<AVCodecContext, AvCodecFreer>& context,
                                 const char* kind) {
    AVStream& stream = *container_->streams[index];
    // Back to time 0, with the stream's duration as the upper limit, so that a new start plays
    // from the beginning. The result is not checked: a failed seek does not stop the decoder from
    // opening.
    avformat_seek_file(container_.get(), static_cast<int>(index), 0, 0, stream.duration, 0);
    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (decoder == nullptr) {
        return false;
    }
    // Also frees the decoder of an earlier start, so no old decoding state is carried over.
    context.reset(avcodec_alloc_context3(decoder));
    if (!context) {
        return false;
    }
    // Has to come before avcodec_open2, which needs the size, format and extra data copied here.
    if (avcodec_parameters_to_context(context.get(), stream.codecpar) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not copy stream {} avcodec parameters to context.", index);
        return false;
    }
    if (avcodec_open2(context.get(), decoder, nullptr) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not open avcodec for {} stream {}.", kind, index);
        return false;
    }
    return true;
}

bool AvPlayerSource::AllocatePools(u32 video_size) {
    // A refused block fails the start; the blocks taken so far go back to the game at once.
    const auto give_back = [this] {
        video_buffers_.Clear();
        audio_buffers_.Clear();
        return false;
    };
    // A stream that is not enabled gets no buffers.
    if (video_stream_index_) {
        for (u32 i = 0; i < video_buffer_count_; ++i) {
            GuestBuffer buffer{memory_, 256, video_size, true};
            if (buffer.Empty()) {
                return give_back();
            }
            video_buffers_.Push(std::move(buffer));
        }
    }
    if (audio_stream_index_) {
        // Two audio buffers for each video buffer: a count of 3 gives 3 video and 6 audio buffers.
        for (u32 i = 0; i < 2 * video_buffer_count_; ++i) {
            GuestBuffer buffer{memory_, 16, kAudioBufferSize, false};
            if (buffer.Empty()) {
                return give_back();
            }
            audio_buffers_.Push(std::move(buffer));
        }
    }
    return true;
}

bool AvPlayerSource::Start() {
    // Held to the end, so Start and Stop cannot overlap.
    std::scoped_lock lock{state_mutex_};
    // Bytes of one picture; stays 0 without video, when no pool uses it. Height is rounded up to
    // 16 and width to 64, with half as much again on top: 1920x1080 gives 1088 * 1920 * 3 / 2 =
    // 3133440.
    u32 video_size = 0;
    if (video_stream_index_) {
        if (!OpenDecoder(*video_stream_index_, video_codec_, "video")) {
            return false;
        }
        // 32-bit product, as the console computes it; a picture that does not fit is dropped.
        video_size = static_cast<u32>(RoundUp(static_cast<u64>(video_codec_->height), 16) *
                                      RoundUp(static_cast<u64>(video_codec_->width), 64) * 3 / 2);
    }
    if (audio_stream_index_ && !OpenDecoder(*audio_stream_index_, audio_codec_, "audio")) {
        return false;
    }
    // EnableStream has to have chosen a stream before this call; otherwise the start fails before
    // any buffer is requested.
    if (!video_stream_index_ && !audio_stream_index_) {
        LOG_ERROR(Lib_AvPlayer, "Could not start playback. No streams.");
        return false;
    }
    if (!AllocatePools(video_size)) {
        return false;
    }
    // Cleared before the threads run: a leftover failed_ would make the demuxer quit at once, and
    // leftover done flags would let it report the end before the decoders had finished.
    failed_ = false;
    video_decoder_done_ = false;
    audio_decoder_done_ = false;
    demuxer_thread_.Run([this](std::stop_token stop) { DemuxerThread(stop); });
    // Both decoder threads start whichever streams are enabled; the demuxer waits for both done
    // flags at the end.
    video_decoder_thread_.Run([this](std::stop_token stop) { VideoDecoderThread(stop); });
    audio_decoder_thread_.Run([this](std::stop_token stop) { AudioDecoderThread(stop); });
    // Until this is set, PlaybackTime returns 0.
    start_time_ = Now();
    return true;
}

bool AvPlayerSource::Stop() {
    std::scoped_lock lock{state_mutex_};
    return StopLocked();
}

// The caller holds state_mutex_. Returns false, with nothing cleared, when none of the three
// workers is running.
bool AvPlayerSource::StopLocked() {
    if (!demuxer_thread_.IsRunning() && !video_decoder_thread_.IsRunning() &&
        !audio_decoder_thread_.IsRunning()) {
        LOG_WARNING(Lib_AvPlayer, "Could not stop playback: already stopped.");
        return false;
    }
    // Each worker is joined before the queues are emptied, so none can push into a queue that was
    // just cleared. A demuxer waiting for the decoders leaves that wait through its stop token.
    for (Libraries::Kernel::Thread* thread :
         {&video_decoder_thread_, &audio_decoder_thread_, &demuxer_thread_}) {
        thread->RequestStop();
        thread->JoinOrDetach();
    }
    // Only now: the demuxer reads through the streamer until it has stopped.
    if (data_streamer_) {
        data_streamer_->Rewind();
    }
    // Locks both at once, which scoped_lock does without deadlock, and keeps them while frames,
    // queues and clocks are reset.
    std::scoped_lock takes{take_video_mutex_, take_audio_mutex_};
    current_audio_frame_.reset();
    current_video_frame_.reset();
    video_buffers_.Clear();
    audio_buffers_.Clear();
    audio_packets_.Clear();
    video_packets_.Clear();
    audio_frames_.Clear();
    video_frames_.Clear();
    last_audio_timestamp_ = kUnset;
    audio_clock_start_ = kUnset;
    start_time_ = kUnset;
    pause_start_ = 0;
    paused_total_ = 0;
    paused_ = false;
    end_of_file_ = false;
    failed_ = false;
    return true;
}

void AvPlayerSource::ReportError() {
    // Set before the state is told. The demuxer looks at this flag and leaves without reporting an
    // end of file.
    failed_ = true;
    state_.NotifyError();
}

bool AvPlayerSource::HasPendingData() const {
    // While the demuxer can still read, empty queues mean nothing, so the answer is true. The flag
    // is set after the last push, and a reader that sees it also sees the sizes those pushes
    // stored.
    if (!end_of_file_.load(std::memory_order_acquire)) {
        return true;
    }
    return !audio_packets_.Empty() || !video_packets_.Empty() || !video_frames_.Empty() ||
           !audio_frames_.Empty();
}

void AvPlayerSource::BeginPause(s64 now) {
    // Stored before paused_, so that a PlaybackTime that sees the pause also finds its start.
    pause_start_ = now;
    paused_ = true;
}

void AvPlayerSource::EndPause(s64 now) {
    // Adds up over all pauses: one of 2 s and one of 3 s leave 5000000000 ns.
    paused_total_ += now - pause_start_.load();
    paused_ = false;
}

u64 AvPlayerSource::StreamTimestamp(const AVFrame& frame, u32 stream_index) const {
    s64 t = frame.best_effort_timestamp;
    // Falls back from FFmpeg's best estimate to the presentation time, then to the packet's
    // decoding time.
    if (t == AV_NOPTS_VALUE) {
        t = frame.pts;
    }
    if (t == AV_NOPTS_VALUE) {
        t = frame.pkt_dts;
    }
    const AVRational time_base = container_->streams[stream_index]->time_base;
    // AV_NOPTS_VALUE is negative, so a frame with no time at all ends here as 0.
    if (t < 0 || time_base.den <= 0) {
        return 0;
    }
    // From the stream's units to milliseconds: 180000 in a time base of 1/90000 gives 2000.
    const s64 ms = av_rescale_q(t, time_base, AVRational{1, 1000});
    return ms > 0 ? static_cast<u64>(ms) : 0;
}

u64 AvPlayerSource::PlaybackTime() const {
    const s64 start = start_time_.load();
    if (start == kUnset) {
        return 0;
    }
    // Everything has been read and the queues are drained: the position is the full length,
    // whatever the clocks say.
    if (!HasPendingData()) {
        return duration_ms_;
    }
    // During a pause the clock stands at the moment the pause began.
    const s64 now = paused_.load() ? pause_start_.load() : Now();
    // With audio, the position follows the last audio timestamp, in milliseconds, plus the time
    // since audio_clock_start_: 5000 and 20 ms later, with no pauses, give 5020. A value not set
    // yet counts as 0.
    if (audio_stream_index_) {
        const s64 clock_start = audio_clock_start_.load();
        const s64 elapsed = (clock_start == kUnset ? 0 : now - clock_start) - paused_total_.load();
        const s64 last = last_audio_timestamp_.load();
        return static_cast<u64>(elapsed / 1000000 + (last == kUnset ? 0 : last));
    }
    const s64 elapsed = now - start - paused_total_.load();
    // Less than one millisecond. It also catches a negative difference, which would turn into a
    // huge number as u64.
    if (elapsed <= 999999) {
        return 0;
    }
    const u64 ms = static_cast<u64>(elapsed / 1000000);
    // Held at the duration: 12000 ms into a 10000 ms source gives 10000. A duration of 0 sets no
    // limit.
    return duration_ms_ != 0 && duration_ms_ < ms ? duration_ms_ : ms;
}

void AvPlayerSource::DemuxerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:AvDemuxer");
    if (!video_stream_index_ && !audio_stream_index_) {
        LOG_WARNING(Lib_AvPlayer, "Could not start DEMUXER thread. No streams enabled.");
        return;
    }
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread started");
    while (!stop.stop_requested()) {
        if (failed_.load()) {
            LOG_INFO(Lib_AvPlayer, "Demuxer Thread exited after a decoder error");
            return;
        }
        const bool video_short = video_packets_.Size() <= kVideoPacketLimit;
        const bool audio_short = audio_stream_index_ && audio_packets_.Size() <= kAudioPacketLimit;
        // Sleeps only when neither queue is short, since packets of both kinds come out of one
        // file: 31 video and 8 audio packets read on, 31 and 9 wait. One queue can therefore grow
        // past its limit while the other is filled.
        if (!video_short && !audio_short) {
            std::this_thread::sleep_for(kDemuxerPoll);
            continue;
        }
        // A fresh packet for each read, because the queue takes ownership of it. One that belongs
        // to neither enabled stream is freed at the end of the pass.
        OwnedPacket packet{av_packet_alloc()};
        if (!packet) {
            ReportError();
            return;
        }
        const int result = av_read_frame(container_.get(), packet.get());
        if (result >= 0) {
            const u32 index = static_cast<u32>(packet->stream_index);
            if (video_stream_index_ && index == *video_stream_index_) {
                // Pushed before the signal, so that a woken decoder finds the packet.
                video_packets_.Push(std::move(packet));
                video_packets_signal_.Notify();
            } else if (audio_stream_index_ && index == *audio_stream_index_) {
                audio_packets_.Push(std::move(packet));
                audio_packets_signal_.Notify();
            }
            continue;
        }
        if (result == AVERROR_EOF) {
            // Read at each end of the file, so looping can be switched on or off until then.
            if (!looping_.load()) {
                LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Exiting.");
                break;
            }
            LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Looping the source...");
            state_.NotifyWarning(static_cast<u32>(kWarningLooped));
            // Moves the I/O back to the first byte, then each enabled stream back to time 0. The
            // queues are not emptied, so the last packets of this round are still decoded.
            avio_seek(container_->pb, 0, SEEK_SET);
            for (const std::optional<u32>& index : {video_stream_index_, audio_stream_index_}) {
                if (index) {
                    avformat_seek_file(container_.get(), static_cast<int>(*index), 0, 0,
                                       container_->streams[*index]->duration, 0);
                }
            }
            continue;
        }
        LOG_ERROR(Lib_AvPlayer, "Could not read AV frame: error = {}", result);
        ReportError();
        return;
    }
    // Set before the signals, so that a woken thread sees it when it tests its condition again. A
    // stop request also leads here; StopLocked clears the flag after the join.
    end_of_file_ = true;
    for (QueueSignal* signal :
         {&video_packets_signal_, &audio_packets_signal_, &video_frames_signal_,
          &audio_frames_signal_, &video_buffers_signal_, &audio_buffers_signal_}) {
        signal->Notify();
    }
    // The end is reported once both decoders have decoded what was queued (or were stopped).
    decoders_done_signal_.Wait(
        stop, [this] { return video_decoder_done_.load() && audio_decoder_done_.load(); });
    if (failed_.load()) {
        // A decoder failed on what was left: the player stays in Error, with packets it will
        // never decode still queued.
        LOG_INFO(Lib_AvPlayer, "Demuxer Thread exited after a decoder error");
        return;
    }
    state_.NotifyEndOfFile();
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread exited normally");
}

} // namespace Libraries::AvPlayer
