// The MP3 job path of the audio job library (a batch with one repeating job over a whole
// stream, decoded to interleaved signed 16-bit samples) against direct libavcodec decoding of
// the same frames to the same output (target: at most 1.3 times the direct decode).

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

#include "ajm_bench.h"
#include "mp3_encoder.h"
#include "runtime/libraries/ajm/ajm.h"
#include "runtime/libraries/ajm/mp3_decode.h"

namespace {

using namespace Libraries::Ajm;

constexpr int kFrames = 200;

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
    AjmBench::JobContext jobs(0);
    std::vector<u8> output(stream.frames.size() * 1152 * 4);
    std::vector<u8> batch(256);
    u8 sideband[32] = {};
    // Repeat, progress: the whole stream on every run.
    const u64 flags = 1ull << 12 | 1ull << 47;
    u8* end = sceAjmBatchJobRunBufferRa(batch.data(), jobs.Instance(), flags, stream.bytes.data(),
                                        stream.bytes.size(), output.data(), output.size(), sideband,
                                        sizeof(sideband), nullptr);
    jobs.RunEachIteration(state, batch.data(), end, output.data());
    AjmBench::SetOutputCounters(state, sideband, 2);
}
BENCHMARK(BM_AjmMp3Job)->Repetitions(AjmBench::kRepetitions)->ReportAggregatesOnly(true);

void BM_LibavcodecMp3(benchmark::State& state) {
    const Stream& stream = TestStream();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_open2(decoder, codec, nullptr);
    AjmBench::ReferenceDecoder reference(decoder);
    std::vector<s16> output(stream.frames.size() * 1152 * 2);
    u64 written = 0;
    for (auto _ : state) {
        reference.Flush();
        s16* out = output.data();
        for (const auto& [offset, size] : stream.frames) {
            out = reference.Decode(stream.bytes.data() + offset, size, out);
        }
        written = static_cast<u64>(out - output.data()) * 2;
        benchmark::DoNotOptimize(output.data());
    }
    AjmBench::SetOutputCounters(state, written, 2);
}
BENCHMARK(BM_LibavcodecMp3)->Repetitions(AjmBench::kRepetitions)->ReportAggregatesOnly(true);

} // namespace
