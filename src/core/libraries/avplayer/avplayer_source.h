#pragma once

// The one media source of a player: the opened container, the enabled video and audio streams,
// the demuxer and the two decoder threads, the queues between them and the game-memory buffers
// that pictures and audio blocks are written into.
//
// Game threads call in under the player's source lock (shared for queries and frame hand-out,
// exclusive for opening and start); the workers report back through AvPlayerStateCallback. Every
// worker ends by returning; only the source (its owner) joins them.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_queues.h"
#include "core/libraries/avplayer/data_streamer.h"
#include "core/libraries/avplayer/guest_buffer.h"
#include "core/libraries/kernel/hle_thread.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

namespace Libraries::AvPlayer {

/// What the source reports to its player (the player state).
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    /// The A/V sync mode last set by the game (0: hold pictures until they are due).
    virtual u32 SyncMode() const = 0;
    /// Queues a warning event with the result code for the game.
    virtual void NotifyWarning(u32 code) = 0;
    /// Reading or decoding failed: the player enters Error.
    virtual void NotifyError() = 0;
    /// The demuxer reached the end of the file: the player enters EndOfFile.
    virtual void NotifyEndOfFile() = 0;
};

/// A decoded picture or audio block in its game buffer, with the record the game gets.
struct DecodedFrame {
    GuestBuffer buffer;
    FrameInfoEx info;
};

/// Source type of a movie path, from its extension: ".mp4", ".m4v", ".m3d", ".m4a", ".mov" (any
/// case) are MP4 files, ".m3u8" is HTTP Live Streaming; a URL's query or fragment is ignored.
SourceType ClassifySourcePath(std::string_view path);

/// The 4-byte language code of a stream: up to the first three bytes of its language tag, then
/// zeros ("english" gives "eng"; no tag gives four zeros).
std::array<u8, 4> LanguageCode(const char* tag);

/// Translates a console path into a host path (buffer of 1,024 bytes); 0, or an error number.
using GuestPathMapper = int (*)(const char* guest_path, char (&host)[1024]);
/// Installs the translation of the game's mounts (null: none, every path fails). The runtime
/// installs it at start-up. Any thread.
void SetGuestPathMapper(GuestPathMapper mapper);

struct AvFormatCloser {
    void operator()(AVFormatContext* context) const;
};
struct AvCodecFreer {
    void operator()(AVCodecContext* context) const;
};
struct AvPacketFreer {
    void operator()(AVPacket* packet) const;
};
struct SwrFreer {
    void operator()(SwrContext* context) const;
};
struct SwsFreer {
    void operator()(SwsContext* context) const;
};
using OwnedPacket = std::unique_ptr<AVPacket, AvPacketFreer>;

/// Bytes of an audio buffer: one block of up to 1024 samples of up to 16 channels.
inline constexpr u32 kAudioBufferSize = 32768;

class AvPlayerSource {
public:
    explicit AvPlayerSource(AvPlayerStateCallback& state);
    /// Stops the workers, releases the FFmpeg contexts and gives every buffer back to the game.
    ~AvPlayerSource();
    AvPlayerSource(const AvPlayerSource&) = delete;
    AvPlayerSource& operator=(const AvPlayerSource&) = delete;

    // ---- opening (exclusive source lock) ----
    /// Opens the container through the game's file callbacks, or through the mounts when the
    /// record has none. Only the MP4 family of containers and local files are accepted.
    bool Init(const InitRecord& init, std::string_view path);
    /// Probes the streams and fills the stream list and the duration; true when a stream of a
    /// supported codec (H.264, HEVC, AAC) was found. Run by the controller thread.
    bool CreateStreamInfo();

    // ---- queries (shared source lock) ----
    std::size_t StreamCount() const { return streams_.size(); }
    /// Copies the record of stream list entry `stream_id`; false when there is none.
    bool GetStreamInfo(u32 stream_id, StreamInfoRecord& record) const;
    u64 Duration() const { return duration_ms_; }
    bool EnableStream(u32 stream_id);
    void SetLooping(bool looping) { looping_.store(looping); }
    /// True until the end of the file was reached and every queue has drained.
    bool HasPendingData() const;
    bool IsEndOfFile() const { return end_of_file_.load(std::memory_order_acquire); }
    std::size_t VideoPacketCount() const { return video_packets_.Size(); }

    // ---- playback ----
    /// Allocates the buffers and starts the three workers. False when no stream is enabled, a
    /// decoder cannot be opened or the game's allocator refuses a block (then every block taken
    /// is given back).
    bool Start();
    /// Stops the workers and gives every buffer back. False (with a warning) when no worker is
    /// running, also after the movie ended by itself.
    bool Stop();
    /// The pause bookkeeping of the playback clock, at monotonic time `now` (nanoseconds).
    void BeginPause(s64 now);
    void EndPause(s64 now);

    /// Hands out the next due picture; false when none is (see SyncMode), while paused, or at
    /// the end. The previous picture's buffer is recycled only here.
    bool TakeVideoFrame(FrameInfoEx& record);
    /// Hands out the next audio block and restarts the audio clock.
    bool TakeAudioFrame(FrameInfo& record);
    /// The playback clock in milliseconds.
    u64 PlaybackTime() const;

    /// Monotonic clock in nanoseconds (the playback clock's time base).
    static s64 Now();

private:
    struct DecoderRoute;
    enum class Outcome { Continue, End };

    void DemuxerThread(std::stop_token stop);
    void VideoDecoderThread(std::stop_token stop);
    void AudioDecoderThread(std::stop_token stop);
    /// A worker cannot go on: the player enters Error, and the demuxer reads no further and
    /// reports no end of file (which would take the player out of Error).
    void ReportError();
    /// The loop shared by both decoders: packets in, blocks out, until the end or a stop.
    void RunDecoder(std::stop_token stop, const DecoderRoute& route);
    /// Receives the pictures of the last packet sent, one free buffer each.
    Outcome ReceiveFrames(std::stop_token stop, const DecoderRoute& route);

    bool OpenDecoder(u32 index, std::unique_ptr<AVCodecContext, AvCodecFreer>& context,
                     const char* kind);
    bool AllocatePools(u32 video_size);
    bool StopLocked();
    u64 StreamTimestamp(const AVFrame& frame, u32 stream_index) const;
    /// Converts a picture to NV12 (an audio frame to interleaved S16) into `converted`; 0 or
    /// FFmpeg's error code.
    int ConvertVideoFrame(const AVFrame& frame, AVFrame*& converted);
    /// A new frame with the timestamps of `frame` (a negative decoding timestamp becomes 0), for
    /// a conversion's output; null when FFmpeg cannot allocate.
    static AVFrame* NewConvertedFrame(const AVFrame& frame);
    int ConvertAudioFrame(const AVFrame& frame, AVFrame*& converted);
    /// Writes the block into the buffer and fills its record; false (one warning per source)
    /// when it does not fit the buffer, which then holds nothing new.
    bool PrepareVideoFrame(GuestBuffer& buffer, const AVFrame& frame, FrameInfoEx& info);
    bool PrepareAudioFrame(GuestBuffer& buffer, const AVFrame& frame, FrameInfoEx& info);

    AvPlayerStateCallback& state_;
    std::vector<StreamEntry> streams_;
    u64 duration_ms_ = 0;
    MemoryReplacement memory_{};
    u32 video_buffer_count_ = 2;
    std::atomic<bool> looping_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> end_of_file_{false};
    std::atomic<bool> failed_{false}; ///< a worker reported an error since the start
    std::unique_ptr<IDataStreamer> data_streamer_;

    LockedQueue<GuestBuffer> audio_buffers_;
    LockedQueue<GuestBuffer> video_buffers_;
    LockedQueue<OwnedPacket> audio_packets_;
    LockedQueue<OwnedPacket> video_packets_;
    LockedQueue<DecodedFrame> audio_frames_;
    LockedQueue<DecodedFrame> video_frames_;
    std::optional<DecodedFrame> current_video_frame_;
    std::optional<DecodedFrame> current_audio_frame_;
    std::optional<u32> video_stream_index_;
    std::optional<u32> audio_stream_index_;

    QueueSignal audio_packets_signal_;
    QueueSignal audio_frames_signal_;
    QueueSignal audio_buffers_signal_;
    QueueSignal video_packets_signal_;
    QueueSignal video_frames_signal_;
    QueueSignal video_buffers_signal_;
    /// Both decoders have returned (the demuxer waits for it before reporting the end).
    QueueSignal decoders_done_signal_;
    std::atomic<bool> video_decoder_done_{false};
    std::atomic<bool> audio_decoder_done_{false};
    /// One warning per kind for blocks that do not fit their buffers.
    std::atomic<bool> warned_oversized_picture_{false};
    std::atomic<bool> warned_oversized_audio_{false};

    std::mutex state_mutex_;
    /// Game threads that take frames of one kind at once take turns (the current frame is
    /// theirs to swap).
    std::mutex take_video_mutex_;
    std::mutex take_audio_mutex_;

    std::unique_ptr<AVFormatContext, AvFormatCloser> container_;
    std::unique_ptr<AVCodecContext, AvCodecFreer> video_codec_;
    std::unique_ptr<AVCodecContext, AvCodecFreer> audio_codec_;
    std::unique_ptr<SwrContext, SwrFreer> resampler_;
    std::unique_ptr<SwsContext, SwsFreer> scaler_;

    // The playback clock (monotonic nanoseconds, kUnset when not set). Game threads write and
    // read these under the shared source lock, so each is an atomic.
    static constexpr s64 kUnset = -1;
    std::atomic<s64> last_audio_timestamp_{kUnset}; ///< milliseconds
    std::atomic<s64> audio_clock_start_{kUnset};
    std::atomic<s64> start_time_{kUnset};
    std::atomic<s64> pause_start_{0};
    std::atomic<s64> paused_total_{0};

    // Declared last: destroyed first, so no worker outlives the members it uses.
    Libraries::Kernel::Thread audio_decoder_thread_;
    Libraries::Kernel::Thread video_decoder_thread_;
    Libraries::Kernel::Thread demuxer_thread_;
};

} // namespace Libraries::AvPlayer
