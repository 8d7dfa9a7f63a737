// Opening a movie: what kind of source a path names, opening the container through the game's
// file callbacks or the mounts, and probing its streams into the list the game queries.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include "common/alignment.h"
#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

namespace {

// Atomic so that SetGuestPathMapper and Init can run on different threads. While it is null, Init
// cannot open a path unless the game supplied file callbacks.
std::atomic<GuestPathMapper> installed_mapper{nullptr};

/// The MP4 family's demuxer (also .mov and .m4a); nothing else is probed, so a file named like a
/// movie that is really a playlist or another container cannot reach further files.
constexpr const char* kContainerFormat = "mov";
constexpr const char* kAllowedFormats = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char* kAllowedProtocols = "file";

// The sizes are compared first because std::equal reads as many characters from `word` as `text`
// has.
bool EqualsNoCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
               // The casts keep bytes above 0x7F from reaching std::tolower as negative values,
               // for which its behavior is undefined.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

/// Forces the MP4 demuxer and local files only; FFmpeg copies the texts.
AVDictionary* RestrictedOpenOptions() {
    // The first av_dict_set allocates the dictionary, and the caller has to free it.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kAllowedFormats, 0);
    av_dict_set(&options, "protocol_whitelist", kAllowedProtocols, 0);
    return options;
}

/// Opens the container on `context` (freed by FFmpeg on failure); the options that FFmpeg did
/// not take are dropped.
int OpenContainer(AVFormatContext** context, const char* url) {
    AVDictionary* options = RestrictedOpenOptions();
    // A null `url` is valid when `context->pb` already supplies the bytes. FFmpeg replaces
    // `options` with the entries it did not use, so the dictionary is freed after the call whether
    // it succeeded or not.
    const int result =
        avformat_open_input(context, url, av_find_input_format(kContainerFormat), &options);
    av_dict_free(&options);
    return result;
}

// Prefers the stream's own duration, then the container's, and returns 0 when neither is usable. A
// stream of 900000 ticks at time base 1/90000 gives 10000 ms.
u64 StreamDurationMs(const AVFormatContext& container, const AVStream& stream) {
    // An unset duration is a large negative number in FFmpeg, so the test for a positive value
    // rejects it too.
    if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0) {
        const s64 ms = av_rescale_q(stream.duration, stream.time_base, AVRational{1, 1000});
        // A stream so short that it rounds to 0 ms falls through to the container's duration.
        if (ms > 0) {
            return static_cast<u64>(ms);
        }
    }
    // The container counts in microseconds, whatever time bases its streams use.
    if (container.duration > 0) {
        const s64 ms =
            av_rescale_q(container.duration, AVRational{1, 1000000}, AVRational{1, 1000});
        return ms > 0 ? static_cast<u64>(ms) : 0;
    }
    return 0;
}

// Writes exactly four bytes, so `bytes` needs room for the terminating zero as well as the three
// letters.
void PutLanguage(u8* bytes, const char* language) {
    const std::array<u8, 4> code = LanguageCode(language);
    std::memcpy(bytes, code.data(), code.size());
}

std::optional<StreamType> CodecTypeToStreamType(AVMediaType type) {
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return kStreamVideo;
    case AVMEDIA_TYPE_AUDIO:
        return kStreamAudio;
    case AVMEDIA_TYPE_SUBTITLE:
        return kStreamTimedText;
    default:
        // FFmpeg returns null for a type it has no name for, and a null string must not reach the
        // formatter.
        const char* name = av_get_media_type_string(type);
        LOG_ERROR(Lib_AvPlayer, "Unexpected AVMediaType {}", name != nullptr ? name : "unknown");
        return std::nullopt;
    }
}

} // namespace

// Copies at most three characters into a zeroed array, so the fourth byte stays zero. "eng" gives
// e, n, g, 0, while "en" gives e, n, 0, 0; a null tag gives four zeros.
std::array<u8, 4> LanguageCode(const char* tag) {
    std::array<u8, 4> code{};
    if (tag != nullptr) {
        std::memcpy(code.data(), tag, strnlen(tag, 3));
    }
    return code;
}

// Judges by the text alone and opens nothing. "/app0/intro.v2.MP4" has its last dot before "MP4",
// so it is an Mp4File whatever the case of the letters.
SourceType ClassifySourcePath(std::string_view path) {
    if (path.empty()) {
        return SourceType::Unknown;
    }
    // Only a path with a scheme has a query or fragment to cut off. In a plain file path, '#' and
    // '?' are ordinary characters and stay.
    if (path.find("://") != std::string_view::npos) {
        const std::size_t cut = path.find_first_of("#?");
        if (cut == 0) {
            return SourceType::Unknown;
        }
        // Without a query or fragment `cut` is npos, and substr then keeps the whole path.
        path = path.substr(0, cut);
    }
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return SourceType::Unknown;
    }
    std::string_view extension = path.substr(dot);
    // When a slash follows the last dot, the extension ends before that slash.
    extension = extension.substr(0, extension.find('/'));
    for (const std::string_view mp4 : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
        if (EqualsNoCase(extension, mp4)) {
            return SourceType::Mp4File;
        }
    }
    if (EqualsNoCase(extension, ".m3u8")) {
        return SourceType::HttpLiveStreaming;
    }
    return SourceType::Unknown;
}

// The release store pairs with the acquire load in Init, so whatever was set up before the mapper
// was installed is visible to the thread that calls it.
void SetGuestPathMapper(GuestPathMapper mapper) {
    installed_mapper.store(mapper, std::memory_order_release);
}

// On success `container_` owns the opened context, and CreateStreamInfo can follow. Every failure
// path leaves the new context freed, but `memory_` and the buffer count have been stored by then.
bool AvPlayerSource::Init(const InitRecord& init, std::string_view path) {
    // A string_view need not end in a zero, which the c_str() calls below require.
    const std::string path_text{path};
    memory_ = init.memory;
    // Clamped as a signed number, so 0 or a negative request becomes 2 buffers, and 40 becomes 16.
    video_buffer_count_ =
        static_cast<u32>(std::clamp<s32>(init.num_output_video_framebuffers, 2, 16));

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not allocate AVFormatContext for {}", path_text);
        return false;
    }
    int result = 0;
    if (init.file.open != nullptr) {
        LOG_INFO(Lib_AvPlayer, "Opening {} through the game-provided file replacement", path_text);
        // The container refers to the old streamer's I/O context until it is closed.
        container_.reset();
        data_streamer_ = std::make_unique<AvPlayerFileStreamer>(init.file);
        if (!data_streamer_->OpenStream(path_text.c_str())) {
            // FFmpeg has not taken the context yet, so it must be freed here; after OpenContainer
            // fails, it is already gone.
            avformat_free_context(context);
            return false;
        }
        // The I/O context must be in place before opening. The custom flag tells FFmpeg that it
        // belongs to the streamer and must not be closed with the container.
        context->pb = data_streamer_->IoContext();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        result = OpenContainer(&context, nullptr);
    } else {
        char host[1024];
        const GuestPathMapper mapper = installed_mapper.load(std::memory_order_acquire);
        if (mapper == nullptr || mapper(path_text.c_str(), host) != 0) {
            LOG_ERROR(Lib_AvPlayer, "Cannot translate guest path {}", path_text);
            avformat_free_context(context);
            return false;
        }
        LOG_INFO(Lib_AvPlayer, "Opening {} from host path {}", path_text, host);
        result = OpenContainer(&context, host);
    }
    if (result < 0) {
        return false;
    }
    // On the host-path branch a container from an earlier Init is held until this point, so a
    // failed open leaves it in place.
    container_.reset(context);
    return true;
}

// Needs a successful Init. Returns true when at least one stream is listed.
bool AvPlayerSource::CreateStreamInfo() {
    if (!container_) {
        return false;
    }
    AVFormatContext& container = *container_;
    if (avformat_find_stream_info(&container, nullptr) >= 0) {
        streams_.reserve(container.nb_streams);
        for (u32 i = 0; i < container.nb_streams; ++i) {
            const AVStream& stream = *container.streams[i];
            const AVCodecParameters& codec = *stream.codecpar;
            // Streams in other codecs are left out of the list, though they still count toward the
            // total duration below.
            if (codec.codec_id != AV_CODEC_ID_H264 && codec.codec_id != AV_CODEC_ID_HEVC &&
                codec.codec_id != AV_CODEC_ID_AAC) {
                continue;
            }
            const std::optional<StreamType> type = CodecTypeToStreamType(codec.codec_type);
            if (!type) {
                continue;
            }
            const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "language", nullptr, 0);
            const char* language = tag != nullptr ? tag->value : nullptr;
            if (language != nullptr) {
                LOG_INFO(Lib_AvPlayer, "Stream {} language = {}", i, language);
            } else {
                LOG_WARNING(Lib_AvPlayer, "Stream {} language is unknown", i);
            }
            // Zeroed so that the bytes of `details` which a stream type does not fill read as 0.
            StreamInfoRecord record{};
            record.type = *type;
            record.duration_ms = StreamDurationMs(container, stream);
            switch (*type) {
            case kStreamVideo:
                LOG_INFO(Lib_AvPlayer, "Stream {} is a video stream.", i);
                // The reported size is rounded up to multiples of 16 while the aspect ratio uses
                // the coded size: 1920x1080 is listed as 1920x1088 with a ratio of about 1.78.
                PutAt<u32>(record.details, 0, static_cast<u32>(RoundUp(codec.width, 16)));
                PutAt<u32>(record.details, 4, static_cast<u32>(RoundUp(codec.height, 16)));
                PutAt<f32>(record.details, 8,
                           static_cast<f32>(codec.width) / static_cast<f32>(codec.height));
                PutLanguage(record.details + 12, language);
                break;
            case kStreamAudio:
                LOG_INFO(Lib_AvPlayer, "Stream {} is an audio stream.", i);
                // The channel count takes two bytes, and the sample rate starts at offset 4, so
                // bytes 2 and 3 stay zero.
                PutAt<u16>(record.details, 0, static_cast<u16>(codec.ch_layout.nb_channels));
                PutAt<u32>(record.details, 4, static_cast<u32>(codec.sample_rate));
                PutLanguage(record.details + 12, language);
                break;
            case kStreamTimedText:
                PutLanguage(record.details, language);
                PutAt<u16>(record.details, 4, 12);
                PutAt<u16>(record.details, 6, 12);
                break;
            }
            // The container's own index is kept with the record, because skipped streams make the
            // position in `streams_` differ from it.
            streams_.push_back(StreamEntry{i, record});
        }
    }
    // The movie lasts as long as its longest stream. This is computed even if probing failed, from
    // whatever durations the container already has.
    duration_ms_ = 0;
    for (u32 i = 0; i < container.nb_streams; ++i) {
        duration_ms_ = std::max(duration_ms_, StreamDurationMs(container, *container.streams[i]));
    }
    return !streams_.empty();
}

} // namespace Libraries::AvPlayer
