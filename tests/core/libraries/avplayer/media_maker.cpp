/*
 * Makes small MP4 movies with FFmpeg's encoders and decodes movies back into reference data.
 * MakeMovie opens the tracks, writes the header, feeds synthetic pictures and tones in time order,
 * drains the encoders and returns the finished file's bytes. DecodePictures and DecodeAudioS16
 * share DecodeAll and differ in what they copy from a frame, while VideoPacketPlaces only demuxes.
 * Many helpers use ASSERT macros, which leave just the helper itself, so MakeMovie checks for a
 * fatal failure before it goes on.
 */
#include "media_maker.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace AvPlayerTest {

namespace {

// FFmpeg's free functions take the address of a pointer in order to null it. These deleters pass
// the address of their own parameter, which lets unique_ptr own the objects.
struct EncoderDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Encoder = std::unique_ptr<AVCodecContext, EncoderDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// The encoder belongs to the track, but the stream belongs to the output context and is gone after
// avformat_free_context.
struct Track {
    Encoder encoder;
    AVStream* stream = nullptr;
};

/// Sends one frame (null: flush) and writes every packet that comes out.
void EncodeInto(AVFormatContext* output, Track& track, const AVFrame* frame) {
    // After a null frame the encoder accepts no further pictures, which is why a change of size in
    // MakeMovie needs a new encoder.
    ASSERT_GE(avcodec_send_frame(track.encoder.get(), frame), 0);
    Packet packet{av_packet_alloc()};
    // Ends both when the encoder wants more input and when it is fully drained. One frame may
    // yield no packet or several, and the packet can be reused because av_interleaved_write_frame
    // takes over its content and leaves it blank.
    while (avcodec_receive_packet(track.encoder.get(), packet.get()) >= 0) {
        // Without a duration the muxer's edit list would leave the last picture out.
        if (packet->duration == 0 && track.encoder->codec_type == AVMEDIA_TYPE_VIDEO) {
            // One tick of the encoder's time base is one picture, so this has to happen before the
            // rescaling below.
            packet->duration = 1;
        }
        // The muxer may choose another time base when it writes the header. Tick 3 at 1/25 s, for
        // instance, becomes 1536 at 1/12800 s.
        av_packet_rescale_ts(packet.get(), track.encoder->time_base, track.stream->time_base);
        packet->stream_index = track.stream->index;
        ASSERT_GE(av_interleaved_write_frame(output, packet.get()), 0);
    }
}

std::string TempDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/zq_avplayer_XXXXXX";
    // mkdtemp replaces the XXXXXX inside the string itself, so pattern holds the real name
    // afterwards. A failure is reported, but the unusable name is still returned.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    return pattern;
}

// Reads the raw bytes without any text conversion; a file that cannot be opened gives an empty
// vector.
std::vector<u8> ReadFile(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A libx264 encoder for pictures of the given size; `global_header` puts the stream headers in
/// the stream's configuration instead of the packets.
void OpenVideoEncoder(Track& track, const MovieRecipe& recipe, int width, int height,
                      bool global_header) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ASSERT_NE(codec, nullptr) << "Debian's libavcodec has no libx264 encoder";
    // reset also frees the encoder the track had before, so a caller that changes the size must
    // have drained it first.
    track.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext& encoder = *track.encoder;
    encoder.width = width;
    encoder.height = height;
    encoder.pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick per picture, which lets WritePicture use the picture's index as its timestamp.
    encoder.time_base = AVRational{1, recipe.fps};
    encoder.framerate = AVRational{recipe.fps, 1};
    encoder.gop_size = 12;
    if (global_header) {
        encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    // The ultrafast preset of x264 uses no B-frames, so packets come out in display order. With
    // veryfast they do occur, and decoding order then differs from display order.
    av_opt_set(encoder.priv_data, "preset", recipe.reordered ? "veryfast" : "ultrafast", 0);
    ASSERT_GE(avcodec_open2(&encoder, codec, nullptr), 0);
}

void OpenVideo(AVFormatContext* output, Track& track, const MovieRecipe& recipe) {
    // The track has one configuration made from the first encoder. With resizes, later encoders
    // bring parameter sets of their own, so these must travel in the packets instead.
    const bool global_header =
        (output->oformat->flags & AVFMT_GLOBALHEADER) != 0 && recipe.resizes.empty();
    OpenVideoEncoder(track, recipe, recipe.width, recipe.height, global_header);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    track.stream = avformat_new_stream(output, nullptr);
    // Copied only after the encoder is open, because opening it is what fills in the global
    // headers.
    avcodec_parameters_from_context(track.stream->codecpar, track.encoder.get());
    track.stream->time_base = track.encoder->time_base;
    if (recipe.video_language != nullptr) {
        av_dict_set(&track.stream->metadata, "language", recipe.video_language, 0);
    }
}

/// Rewrites an AAC-LC configuration {object type 2 (5 bits), frequency index (4), channel
/// configuration (4), the rest} into the explicit SBR form {5, frequency index, channel
/// configuration, extension frequency index (twice the rate), 2, the rest}.
void SignalSbr(AVCodecParameters& parameters) {
    // A copy, since the original buffer is freed before the new one is filled.
    const std::vector<u8> in(parameters.extradata,
                             parameters.extradata + parameters.extradata_size);
    ASSERT_GE(in.size(), 2u);
    // Bits are numbered from the most significant one: index 0 is the top bit of the first byte,
    // index 8 the top bit of the second.
    const auto bit = [&](std::size_t index) { return (in[index / 8] >> (7 - index % 8)) & 1; };
    const auto field = [&](std::size_t first, int count) {
        u32 value = 0;
        for (int i = 0; i < count; ++i) {
            value = value << 1 | static_cast<u32>(bit(first + static_cast<std::size_t>(i)));
        }
        return value;
    };
    ASSERT_EQ(field(0, 5), 2u) << "not AAC-LC";
    // From index 3 on, going down by three doubles the rate: 6 is 24000 Hz and 3 is 48000 Hz.
    // Indices 0 to 2 have no such partner.
    const u32 frequency = field(5, 4);
    ASSERT_GE(frequency, 3u) << "no frequency index for twice the rate";
    std::vector<u8> out;
    std::size_t written = 0;
    // Appends the lowest count bits of value, highest first, and starts a zeroed byte whenever
    // eight bits are full, so unused bits at the end stay zero. The bytes 13 10 (hex, 24000 Hz
    // stereo) turn into 2B 11 88 00.
    const auto put = [&](u32 value, int count) {
        for (int i = count - 1; i >= 0; --i, ++written) {
            if (written % 8 == 0) {
                out.push_back(0);
            }
            out.back() |= static_cast<u8>(((value >> i) & 1) << (7 - written % 8));
        }
    };
    put(5, 5);
    put(frequency, 4);
    put(field(9, 4), 4);
    put(frequency - 3, 4); // the index of twice the rate
    put(2, 5);
    // The first 13 bits (5 + 4 + 4) were rewritten above; the others are carried over one by one
    // at their shifted place.
    for (std::size_t i = 13; i < in.size() * 8; ++i) {
        put(static_cast<u32>(bit(i)), 1);
    }
    av_freep(&parameters.extradata);
    // FFmpeg frees this buffer with its own allocator, so it must come from av_mallocz. Its
    // readers may run past the end, hence the zeroed padding, which extradata_size leaves out.
    parameters.extradata = static_cast<u8*>(av_mallocz(out.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(parameters.extradata, out.data(), out.size());
    parameters.extradata_size = static_cast<int>(out.size());
}

void OpenAudio(AVFormatContext* output, Track& track, const MovieRecipe& recipe, int channels,
               const char* language) {
    const AVCodec* codec = avcodec_find_encoder_by_name(recipe.audio_encoder);
    ASSERT_NE(codec, nullptr) << "Debian's libavcodec has no " << recipe.audio_encoder
                              << " encoder";
    track.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext& encoder = *track.encoder;
    // Takes the first sample format the encoder lists, whatever it is; WriteTone converts its
    // samples to it.
    encoder.sample_fmt = codec->sample_fmts[0];
    encoder.sample_rate = recipe.sample_rate;
    av_channel_layout_default(&encoder.ch_layout, channels);
    encoder.bit_rate = 128000;
    encoder.time_base = AVRational{1, recipe.sample_rate};
    if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    ASSERT_GE(avcodec_open2(&encoder, codec, nullptr), 0);
    track.stream = avformat_new_stream(output, nullptr);
    avcodec_parameters_from_context(track.stream->codecpar, &encoder);
    track.stream->time_base = encoder.time_base;
    if (language != nullptr) {
        av_dict_set(&track.stream->metadata, "language", language, 0);
    }
    // Changes only the configuration stored in the file, not the encoded packets, and has to
    // happen before MakeMovie writes the header.
    if (recipe.signal_sbr) {
        SignalSbr(*track.stream->codecpar);
    }
}

// Draws gradients that move with the index, so neighbouring pictures differ. Luma is x + 2y + 5 *
// index modulo 256: at x 10, y 4 in picture 2 it is 28. Rows are addressed through linesize
// because FFmpeg may pad them.
void WritePicture(Track& track, AVFormatContext* output, int index) {
    AVCodecContext& encoder = *track.encoder;
    Frame frame{av_frame_alloc()};
    frame->format = encoder.pix_fmt;
    frame->width = encoder.width;
    frame->height = encoder.height;
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    for (int y = 0; y < encoder.height; ++y) {
        for (int x = 0; x < encoder.width; ++x) {
            frame->data[0][y * frame->linesize[0] + x] = static_cast<u8>(x + y * 2 + index * 5);
        }
    }
    for (int y = 0; y < encoder.height / 2; ++y) {
        for (int x = 0; x < encoder.width / 2; ++x) {
            frame->data[1][y * frame->linesize[1] + x] = static_cast<u8>(64 + x + index * 3);
            frame->data[2][y * frame->linesize[2] + x] = static_cast<u8>(192 - y - index);
        }
    }
    frame->pts = index;
    EncodeInto(output, track, frame.get());
}

void WriteTone(Track& track, AVFormatContext* output, int index) {
    AVCodecContext& encoder = *track.encoder;
    Frame frame{av_frame_alloc()};
    frame->format = encoder.sample_fmt;
    // The encoder sets frame_size when it is opened and expects frames of that length.
    frame->nb_samples = encoder.frame_size;
    frame->sample_rate = encoder.sample_rate;
    ASSERT_GE(av_channel_layout_copy(&frame->ch_layout, &encoder.ch_layout), 0);
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    // A float tone, converted to whatever the encoder takes.
    const int channels = encoder.ch_layout.nb_channels;
    std::vector<float> samples(static_cast<std::size_t>(frame->nb_samples * channels));
    for (int i = 0; i < frame->nb_samples; ++i) {
        // Time runs on across frames, so the tone has no jump at their borders: with 1024 samples
        // at 48000 Hz, frame 1 starts at about 21.3 ms. Channel 0 carries 440 Hz, channel 1 550 Hz
        // and so on.
        const double t = static_cast<double>(index * frame->nb_samples + i) / encoder.sample_rate;
        for (int c = 0; c < channels; ++c) {
            samples[static_cast<std::size_t>(i * channels + c)] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * t));
        }
    }
    SwrContext* swr = nullptr;
    // Input and output share rate and layout, so only the sample format changes, and a converter
    // made anew for each frame holds no samples back.
    ASSERT_GE(swr_alloc_set_opts2(&swr, &encoder.ch_layout, encoder.sample_fmt, encoder.sample_rate,
                                  &encoder.ch_layout, AV_SAMPLE_FMT_FLT, encoder.sample_rate, 0,
                                  nullptr),
              0);
    ASSERT_GE(swr_init(swr), 0);
    const u8* input[1] = {reinterpret_cast<const u8*>(samples.data())};
    swr_convert(swr, frame->extended_data, frame->nb_samples, input, frame->nb_samples);
    swr_free(&swr);
    // Timestamps count samples: with 1024 per frame, frame 2 starts at 2048.
    frame->pts = static_cast<s64>(index) * frame->nb_samples;
    EncodeInto(output, track, frame.get());
}

} // namespace

// Puts the file into a new directory of its own; the caller hands the returned path to
// RemoveTempFile to get rid of both.
std::string WriteTempFile(const std::string& name, const std::vector<u8>& bytes) {
    const std::string path = TempDirectory() + "/" + name;
    std::ofstream out{path, std::ios::binary};
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

void RemoveTempFile(const std::string& path) {
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
}

std::vector<u8> MakeMovie(const MovieRecipe& recipe) {
    const std::string path = TempDirectory() + "/movie.mp4";
    AVFormatContext* output = nullptr;
    EXPECT_GE(avformat_alloc_output_context2(&output, nullptr, "mp4", path.c_str()), 0);
    if (output == nullptr) {
        return {};
    }
    Track video;
    // The main track comes first and extra_audio[i - 1] describes track i. Without an audio
    // encoder the vector is empty, even if extra tracks are listed.
    std::vector<Track> audio(recipe.audio_encoder != nullptr ? 1 + recipe.extra_audio.size() : 0);
    if (recipe.width > 0) {
        OpenVideo(output, video, recipe);
    }
    for (std::size_t i = 0; i < audio.size(); ++i) {
        OpenAudio(output, audio[i], recipe,
                  i == 0 ? recipe.channels : recipe.extra_audio[i - 1].channels,
                  i == 0 ? recipe.audio_language : recipe.extra_audio[i - 1].language);
    }
    std::vector<u8> bytes;
    if (!::testing::Test::HasFatalFailure()) {
        EXPECT_GE(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
        // All streams must exist by now, because the header fixes the set of tracks.
        EXPECT_GE(avformat_write_header(output, nullptr), 0);
        // Interleave by time so that the muxer never holds much back.
        int picture = 0;
        int tone = 0;
        const int pictures = recipe.width > 0 ? recipe.video_frames : 0;
        const int tones = recipe.audio_encoder != nullptr ? recipe.audio_frames : 0;
        while (picture < pictures || tone < tones) {
            // Whichever is due earlier goes next, pictures first on a tie. With 25 pictures per
            // second and 1024 samples at 48000 Hz the order is picture 0, tones 0 and 1, picture 1
            // (40 ms), then tone 2 (42.7 ms).
            const double picture_time = static_cast<double>(picture) / recipe.fps;
            const double tone_time =
                tones > 0
                    ? static_cast<double>(tone) * audio[0].encoder->frame_size / recipe.sample_rate
                    : 1e9;
            if (picture < pictures && (tone >= tones || picture_time <= tone_time)) {
                for (const MovieRecipe::Resize& resize : recipe.resizes) {
                    if (resize.from_frame == picture) {
                        // Draining first saves the pictures the old encoder still holds back, as
                        // replacing it would discard them. The stream stays the same, and
                        // timestamps go on with the picture index.
                        EncodeInto(output, video, nullptr);
                        OpenVideoEncoder(video, recipe, resize.width, resize.height, false);
                    }
                }
                if (::testing::Test::HasFatalFailure()) {
                    break;
                }
                WritePicture(video, output, picture++);
            } else {
                for (Track& track : audio) {
                    WriteTone(track, output, tone);
                }
                ++tone;
            }
        }
        if (pictures > 0) {
            EncodeInto(output, video, nullptr);
        }
        for (Track& track : audio) {
            if (tones > 0) {
                EncodeInto(output, track, nullptr);
            }
        }
        // The trailer completes the MP4 index, and closing flushes the buffered output, so the
        // file can be read back only after both.
        EXPECT_GE(av_write_trailer(output), 0);
        avio_closep(&output->pb);
        bytes = ReadFile(path);
    }
    avformat_free_context(output);
    RemoveTempFile(path);
    return bytes;
}

namespace {

/// Decodes every frame of the first stream of `type`, drained at the end. Like a player starting
/// playback it seeks the stream to 0 first: AAC then decodes without the priming side data of
/// the first packet, which changes its output slightly.
template <typename OnFrame>
void DecodeAll(const std::string& path, AVMediaType type, OnFrame on_frame) {
    AVFormatContext* input = nullptr;
    ASSERT_GE(avformat_open_input(&input, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    const int index = av_find_best_stream(input, type, -1, -1, nullptr, 0);
    ASSERT_GE(index, 0);
    avformat_seek_file(input, index, 0, 0, input->streams[index]->duration, 0);
    const AVCodecParameters* parameters = input->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    Encoder decoder{avcodec_alloc_context3(codec)};
    avcodec_parameters_to_context(decoder.get(), parameters);
    ASSERT_GE(avcodec_open2(decoder.get(), codec, nullptr), 0);
    Packet packet{av_packet_alloc()};
    Frame frame{av_frame_alloc()};
    const auto receive = [&] {
        // The same frame is refilled on each pass, so on_frame has to copy what it wants to keep.
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            on_frame(*frame);
        }
    };
    while (av_read_frame(input, packet.get()) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(decoder.get(), packet.get());
            receive();
        }
        av_packet_unref(packet.get());
    }
    // A null packet tells the decoder that the input has ended, and it then releases the pictures
    // held back for reordering.
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    avformat_close_input(&input);
}

} // namespace

std::vector<ReferencePicture> DecodePictures(const std::string& path) {
    std::vector<ReferencePicture> pictures;
    DecodeAll(path, AVMEDIA_TYPE_VIDEO, [&](const AVFrame& frame) {
        EXPECT_EQ(frame.format, AV_PIX_FMT_YUV420P);
        ReferencePicture picture{frame.width, frame.height, {}, {}};
        // Copies width bytes per row and so drops the padding FFmpeg keeps behind it. A 64x32
        // picture gives 2048 luma bytes.
        for (int y = 0; y < frame.height; ++y) {
            const u8* row = frame.data[0] + y * frame.linesize[0];
            picture.luma.insert(picture.luma.end(), row, row + frame.width);
        }
        // The separate U and V planes are merged into U, V pairs, half as many rows as luma with
        // the same number of bytes in each when the width is even.
        for (int y = 0; y < frame.height / 2; ++y) {
            for (int x = 0; x < frame.width / 2; ++x) {
                picture.chroma.push_back(frame.data[1][y * frame.linesize[1] + x]);
                picture.chroma.push_back(frame.data[2][y * frame.linesize[2] + x]);
            }
        }
        pictures.push_back(std::move(picture));
    });
    return pictures;
}

std::vector<PacketPlace> VideoPacketPlaces(const std::string& path) {
    std::vector<PacketPlace> places;
    AVFormatContext* input = nullptr;
    EXPECT_GE(avformat_open_input(&input, path.c_str(), nullptr, nullptr), 0);
    if (input == nullptr) {
        return places;
    }
    const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    Packet packet{av_packet_alloc()};
    while (index >= 0 && av_read_frame(input, packet.get()) >= 0) {
        // Packets come in file reading order, which is decoding and not display order. A negative
        // position means that FFmpeg does not know the place, and such a packet is left out.
        if (packet->stream_index == index && packet->pos >= 0) {
            places.push_back({static_cast<u64>(packet->pos), static_cast<u32>(packet->size)});
        }
        av_packet_unref(packet.get());
    }
    avformat_close_input(&input);
    return places;
}

std::vector<std::vector<u8>> DecodeAudioS16(const std::string& path) {
    std::vector<std::vector<u8>> blocks;
    SwrContext* swr = nullptr;
    DecodeAll(path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame& frame) {
        // Made on the first frame, when the decoder's real format is known, and then kept for all
        // later frames, which therefore must share its layout and rate.
        if (swr == nullptr) {
            AVChannelLayout* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
            swr_alloc_set_opts2(&swr, layout, AV_SAMPLE_FMT_S16, frame.sample_rate, layout,
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                nullptr);
            swr_init(swr);
        }
        // Two bytes per sample and channel: 1024 stereo samples take 4096 bytes. The block is cut
        // below to what the converter really delivered.
        std::vector<u8> block(static_cast<std::size_t>(frame.nb_samples) *
                              static_cast<std::size_t>(frame.ch_layout.nb_channels) * 2);
        u8* output[1] = {block.data()};
        const int converted =
            swr_convert(swr, output, frame.nb_samples, const_cast<const u8**>(frame.extended_data),
                        frame.nb_samples);
        block.resize(static_cast<std::size_t>(converted) *
                     static_cast<std::size_t>(frame.ch_layout.nb_channels) * 2);
        blocks.push_back(std::move(block));
    });
    // Also correct when no frame was decoded, as swr_free accepts a pointer that is still null.
    swr_free(&swr);
    return blocks;
}

} // namespace AvPlayerTest
