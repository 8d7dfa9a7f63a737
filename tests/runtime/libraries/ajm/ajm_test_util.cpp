/*
 * Brings up a context, turns byte buffers into started and awaited batches, and makes and decodes
 * MP3 files through libavformat and libavcodec. Configure and Decode each build one job in a local
 * buffer, pass the used part to Run and read the outcome back from the sideband, so a batch has
 * finished before its buffers go out of scope. EncodeMp3 and DemuxMp3 go through a temporary file,
 * which they remove before returning. Helpers that return a value report trouble with EXPECT,
 * since gtest's ASSERT macros need a void function.
 */
#include "ajm_test_util.h"

#include "mp3_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace AjmTest {

// The context value filled in by the first call is what both registrations use, so the order
// matters. A fatal failure here keeps gtest from running the test body.
void AjmContextTest::SetUp() {
    ASSERT_EQ(sceAjmInitialize(0, &context), 0);
    ASSERT_EQ(sceAjmModuleRegister(context, 0, 0), 0);
    ASSERT_EQ(sceAjmModuleRegister(context, 1, 0), 0);
}

// Instances made by Create are not destroyed one by one; finalising the context is the only
// cleanup.
void AjmContextTest::TearDown() {
    EXPECT_EQ(sceAjmFinalize(context), 0);
}

// If creation fails, the test is marked failed but goes on, with an id of 0 unless the call wrote
// another.
u32 AjmContextTest::Create(AjmCodec codec, u64 flags) {
    u32 id = 0;
    EXPECT_EQ(sceAjmInstanceCreate(context, static_cast<u32>(codec), flags, &id), 0);
    return id;
}

s32 AjmContextTest::Run(const std::vector<u8>& batch, AjmBatchError* error) {
    return Run(batch.data(), batch.data() + batch.size(), error);
}

s32 AjmContextTest::Run(const u8* begin, const u8* end, AjmBatchError* error) {
    u32 batch_id = 0;
    const s32 result =
        sceAjmBatchStartBuffer(context, begin, static_cast<u64>(end - begin), 0, error, &batch_id);
    // A batch that was refused is not waited for; the start's code goes back to the caller, so
    // tests of malformed batches can check it.
    if (result == 0) {
        EXPECT_EQ(sceAjmBatchWait(context, batch_id, 0, nullptr), 0);
    }
    return result;
}

// The four word bytes fill the first half of an 8-byte control input and the rest stays zero. The
// 8-byte sideband has room for just the two result words.
s32 AjmContextTest::Configure(u32 instance, std::array<u8, 4> word) {
    std::array<u8, 8> control{};
    std::memcpy(control.data(), word.data(), 4);
    std::array<u8, 8> sideband{};
    std::vector<u8> batch(128);
    u8* end =
        sceAjmBatchJobControlBufferRa(batch.data(), instance, kConfigure, control.data(),
                                      control.size(), sideband.data(), sideband.size(), nullptr);
    // The builder returns the end of what it wrote, so Run gets the job alone and not the unused
    // tail of the 128 bytes.
    EXPECT_EQ(Run(batch.data(), end), 0);
    return ResultOf(sideband.data()).result;
}

// The sideband is read as result words at 0, consumed and written at 8 and 12, and the frame count
// at 24. Progress is always requested, because the values at 8 and 12 depend on it.
AjmContextTest::Decoded AjmContextTest::Decode(u32 instance, const std::vector<u8>& input,
                                               std::vector<u8>& output, u64 flags) {
    std::array<u8, 32> sideband{};
    std::vector<u8> batch(256);
    u8* end = sceAjmBatchJobRunBufferRa(batch.data(), instance, flags | kProgress, input.data(),
                                        input.size(), output.data(), output.size(), sideband.data(),
                                        sideband.size(), nullptr);
    EXPECT_EQ(Run(batch.data(), end), 0);
    const SidebandResult r = ResultOf(sideband.data());
    Decoded d{r.result, r.internal, 0, 0, 0};
    std::memcpy(&d.consumed, sideband.data() + 8, 4);
    std::memcpy(&d.written, sideband.data() + 12, 4);
    // Without bit 12 the bytes at 24 are not a frame count, so `frames` stays 0.
    if ((flags & kRepeat) != 0) {
        std::memcpy(&d.frames, sideband.data() + 24, 8);
    }
    return d;
}

// Copying the bytes puts no alignment demand on the sideband pointer.
SidebandResult ResultOf(const u8* sideband) {
    SidebandResult r;
    std::memcpy(&r, sideband, 8);
    return r;
}

namespace {

/// A file of this process in the tests' temporary directory: CTest runs each test in a process of
/// its own, several at once over one directory, so names carry the process id.
std::string TempFile(const std::string& name) {
    return (std::filesystem::path{::testing::TempDir()} /
            ("ajm_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

} // namespace

std::vector<u8> EncodeMp3(int frames, int channels) {
    const EncodedMp3 encoded = EncodeMp3Frames(frames, channels);
    EXPECT_FALSE(encoded.frames.empty());

    // The muxer writes its Info frame at the start once it knows the stream, so it needs a
    // seekable output: a temporary file.
    const std::string path =
        TempFile(std::to_string(frames) + "_" + std::to_string(channels) + ".mp3");
    AVFormatContext* muxer = nullptr;
    EXPECT_GE(avformat_alloc_output_context2(&muxer, nullptr, "mp3", path.c_str()), 0);
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    AVCodecParameters& par = *stream->codecpar;
    par.codec_type = AVMEDIA_TYPE_AUDIO;
    par.codec_id = AV_CODEC_ID_MP3;
    par.sample_rate = 44100;
    par.bit_rate = 128000;
    par.frame_size = 1152;
    par.initial_padding = encoded.initial_padding;
    av_channel_layout_default(&par.ch_layout, channels);
    stream->time_base = AVRational{1, 44100};
    EXPECT_GE(avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    AVDictionary* options = nullptr;
    // Turns off the ID3v2 tag, so the file begins with the Info frame that the search below
    // expects near the start.
    av_dict_set(&options, "id3v2_version", "0", 0);
    EXPECT_GE(avformat_write_header(muxer, &options), 0);
    av_dict_free(&options);
    AVPacket* packet = av_packet_alloc();
    for (std::size_t i = 0; i < encoded.frames.size(); ++i) {
        EXPECT_EQ(av_new_packet(packet, static_cast<int>(encoded.frames[i].size())), 0);
        std::memcpy(packet->data, encoded.frames[i].data(), encoded.frames[i].size());
        // Writing the header may change the stream's time base, so the time stamps are converted
        // from samples to whatever it is now.
        packet->pts = packet->dts =
            av_rescale_q(encoded.pts[i], AVRational{1, 44100}, stream->time_base);
        packet->duration = 1152;
        // Skip counts travel as packet side data, so they must be attached before the packet is
        // handed to the muxer.
        if (const std::vector<u8>& skip = encoded.skip_samples[i]; !skip.empty()) {
            u8* side = av_packet_new_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, skip.size());
            std::memcpy(side, skip.data(), skip.size());
        }
        packet->stream_index = 0;
        // This takes over the packet's data and leaves the packet blank, which lets the next round
        // reuse it.
        av_interleaved_write_frame(muxer, packet);
    }
    av_packet_free(&packet);
    // The trailer must come before the output is closed, as the muxer goes back to complete the
    // Info frame here.
    av_write_trailer(muxer);
    avio_closep(&muxer->pb);
    avformat_free_context(muxer);

    std::vector<u8> file(std::filesystem::file_size(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(std::fread(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    std::filesystem::remove(path);

    // The muxer names itself where LAME writes "LAME"; LAME's own files start the block so.
    const auto lavf = std::search(file.begin(), file.begin() + std::min<size_t>(file.size(), 418),
                                  std::begin("Lavf"), std::end("Lavf") - 1);
    // A failed search returns the end of its range, which is 418 for a file at least that long.
    // The `- 1` above keeps the literal's terminating zero out of the pattern.
    EXPECT_NE(lavf - file.begin(), 418);
    std::memcpy(&*lavf, "LAME", 4);
    return file;
}

DemuxedMp3 DemuxMp3(const std::vector<u8>& file) {
    av_log_set_level(AV_LOG_ERROR); // the trim's notes on time stamps say nothing here
    DemuxedMp3 out;
    const std::string path = TempFile("demux.mp3");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);

    AVFormatContext* demuxer = nullptr;
    EXPECT_EQ(avformat_open_input(&demuxer, path.c_str(), nullptr, nullptr), 0);
    EXPECT_GE(avformat_find_stream_info(demuxer, nullptr), 0);
    const AVStream* stream = demuxer->streams[0];
    const int rate = stream->codecpar->sample_rate;
    // Stream times become sample counts: with a time base of 1/14112000 at 44100 Hz, 320 ticks are
    // one sample, so 3200 ticks give 10.
    out.start_padding = av_rescale_q(stream->start_time, stream->time_base, AVRational{1, rate});
    out.duration = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    out.channels = stream->codecpar->ch_layout.nb_channels;

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    // The stream's parameters have to reach the decoder before it is opened.
    avcodec_parameters_to_context(decoder, stream->codecpar);
    EXPECT_EQ(avcodec_open2(decoder, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto drain = [&] {
        // Stops on any nonzero code, be it a decoder wanting more input or one that is fully
        // flushed.
        while (avcodec_receive_frame(decoder, frame) == 0) {
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
            for (int i = 0; i < frame->nb_samples; ++i) {
                for (int c = 0; c < out.channels; ++c) {
                    // Planar float keeps each channel in its own array; taking one sample per
                    // channel in turn gives L0, R0, L1, R1 for stereo.
                    out.samples.push_back(reinterpret_cast<const f32*>(frame->data[c])[i]);
                }
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(demuxer, packet) == 0) {
        // The size is noted before the unref below, which resets it to 0.
        out.packet_sizes.push_back(packet->size);
        avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        drain();
    }
    // A null packet starts the flush, so the last drain collects frames the decoder still holds.
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&demuxer);
    std::filesystem::remove(path);
    return out;
}

} // namespace AjmTest
