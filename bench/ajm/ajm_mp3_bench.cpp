// The MP3 job path of the audio job library (a batch with one repeating job over a whole
// stream, decoded to interleaved signed 16-bit samples) against direct libavcodec decoding of
// the same frames to the same output, in one run. Prints both and the ratio (target: at most
// 1.3 times the direct decode).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "mp3_encoder.h"
#include "runtime/libraries/ajm/ajm.h"
#include "runtime/libraries/ajm/mp3_decode.h"
#include "support/median_reporter.h"

namespace {

using namespace Libraries::Ajm;

constexpr int kFrames = 200;
constexpr int kRepetitions = 10;

/// `kFrames` raw MP3 frames back to back (no tags), stereo at 44,100 Hz and 128 kbit/s.
struct Stream {
    std::vector<u8> bytes;
    std::vector<std::pair<u64, u64>> frames; ///< offset, size
};

const Stream& TestStream() {
    static const Stream stream = [] {
        const AjmTest::EncodedMp3 encoded = AjmTest::EncodeMp3Frames(kFrames, 2);
        if (encoded.frames.empty()) {
            std::fprintf(stderr, "no MP3 encoder\n");
            std::exit(1);
        }
        Stream s;
        for (const std::vector<u8>& frame : encoded.frames) {
            s.frames.emplace_back(s.bytes.size(), frame.size());
            s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
        }
        return s;
    }();
    return stream;
}

void BM_AjmMp3Job(benchmark::State& state) {
    const Stream& stream = TestStream();
    u32 context = 0;
    sceAjmInitialize(0, &context);
    sceAjmModuleRegister(context, 0, 0);
    u32 instance = 0;
    sceAjmInstanceCreate(context, 0, 1, &instance);
    std::vector<u8> output(stream.frames.size() * 1152 * 4);
    std::vector<u8> batch(256);
    u8 sideband[32] = {};
    // Reset, repeat, progress: the whole stream from a flushed decoder on every run.
    const u64 flags = 1ull << 13 | 1ull << 12 | 1ull << 47;
    u8* end = sceAjmBatchJobRunBufferRa(batch.data(), instance, flags, stream.bytes.data(),
                                        stream.bytes.size(), output.data(), output.size(), sideband,
                                        sizeof(sideband), nullptr);
    for (auto _ : state) {
        u32 id = 0;
        sceAjmBatchStartBuffer(context, batch.data(), static_cast<u64>(end - batch.data()), 0,
                               nullptr, &id);
        sceAjmBatchWait(context, id, 0, nullptr);
        benchmark::DoNotOptimize(output.data());
    }
    u32 written = 0;
    std::memcpy(&written, sideband + 12, 4);
    state.counters["bytes_out"] = written;
    sceAjmFinalize(context);
}
BENCHMARK(BM_AjmMp3Job)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_LibavcodecMp3(benchmark::State& state) {
    const Stream& stream = TestStream();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<s16> output(stream.frames.size() * 1152 * 2);
    u64 written = 0;
    for (auto _ : state) {
        avcodec_flush_buffers(decoder);
        s16* out = output.data();
        for (const auto& [offset, size] : stream.frames) {
            packet->data = const_cast<u8*>(stream.bytes.data() + offset);
            packet->size = static_cast<int>(size);
            avcodec_send_packet(decoder, packet);
            while (avcodec_receive_frame(decoder, frame) == 0) {
                const auto* left = reinterpret_cast<const f32*>(frame->data[0]);
                const auto* right = reinterpret_cast<const f32*>(frame->data[1]);
                for (int i = 0; i < frame->nb_samples; ++i) {
                    *out++ = Mp3SampleToS16(left[i]);
                    *out++ = Mp3SampleToS16(right[i]);
                }
                av_frame_unref(frame);
            }
        }
        written = static_cast<u64>(out - output.data()) * 2;
        benchmark::DoNotOptimize(output.data());
    }
    packet->data = nullptr;
    packet->size = 0;
    state.counters["bytes_out"] = static_cast<double>(written);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
}
BENCHMARK(BM_LibavcodecMp3)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    Bench::PrintTimePair(reporter, "MP3 stream decode", "BM_AjmMp3Job", "BM_LibavcodecMp3", 1.3);
    benchmark::Shutdown();
    return 0;
}
