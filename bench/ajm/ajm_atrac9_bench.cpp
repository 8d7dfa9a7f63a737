// The ATRAC9 job path of the audio job library (a batch with one repeating job over a stream of
// superframes written by the audio job tests' stream writer, decoded by the product kit on
// FFmpeg's ATRAC9 decoder to interleaved signed 16-bit samples) against direct libavcodec
// decoding of the same superframes to the same output.

#include <array>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "ajm_bench.h"
#include "atrac9_stream.h"
#include "runtime/libraries/ajm/ajm.h"

namespace {

using namespace Libraries::Ajm;

constexpr int kSuperframes = 200;
constexpr u32 kSamplesPerSuperframe = 4 * 256; ///< per channel

struct Atrac9Stream {
    AjmTest::Atrac9Layout layout;
    std::vector<u8> bytes;
};

/// `kSuperframes` dual-mono superframes at 48 kHz, one spectral line per channel.
const Atrac9Stream& Atrac9TestStream() {
    static const Atrac9Stream stream = [] {
        Atrac9Stream s;
        const std::array<s16, 2> lines = {3000, -1700};
        const std::vector<u8> superframe = AjmTest::Atrac9Superframe(s.layout, lines);
        for (int i = 0; i < kSuperframes; ++i) {
            s.bytes.insert(s.bytes.end(), superframe.begin(), superframe.end());
        }
        return s;
    }();
    return stream;
}

void BM_AjmAtrac9Job(benchmark::State& state) {
    const Atrac9Stream& stream = Atrac9TestStream();
    AjmBench::JobContext jobs(1);
    std::vector<u8> batch(256);
    u8 sideband[32] = {};
    // The configuration word (bit 14) from a control input.
    std::array<u8, 8> control{};
    const std::array<u8, 4> word = AjmTest::Atrac9Word(stream.layout);
    std::copy(word.begin(), word.end(), control.begin());
    u8* end = sceAjmBatchJobControlBufferRa(batch.data(), jobs.Instance(), 1ull << 14,
                                            control.data(), control.size(), sideband, 8, nullptr);
    jobs.Run(batch.data(), end);

    // Repeat and progress over whole superframes: every run starts at a superframe's first frame.
    std::vector<u8> output((kSuperframes + 1) * kSamplesPerSuperframe * 2 * 2);
    const u64 flags = 1ull << 12 | 1ull << 47;
    end = sceAjmBatchJobRunBufferRa(batch.data(), jobs.Instance(), flags, stream.bytes.data(),
                                    stream.bytes.size(), output.data(), output.size(), sideband,
                                    sizeof(sideband), nullptr);
    jobs.RunEachIteration(state, batch.data(), end, output.data());
    AjmBench::SetOutputCounters(state, sideband, 2);
}
BENCHMARK(BM_AjmAtrac9Job)->Repetitions(AjmBench::kRepetitions)->ReportAggregatesOnly(true);

void BM_LibavcodecAtrac9(benchmark::State& state) {
    const Atrac9Stream& stream = Atrac9TestStream();
    const u32 superframe_size = AjmTest::Atrac9SuperframeSize(stream.layout);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    decoder->extradata = static_cast<u8*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
    decoder->extradata_size = 12;
    const std::array<u8, 4> word = AjmTest::Atrac9Word(stream.layout);
    std::copy(word.begin(), word.end(), decoder->extradata + 4);
    decoder->block_align = static_cast<int>(superframe_size);
    avcodec_open2(decoder, codec, nullptr);
    AjmBench::ReferenceDecoder reference(decoder);
    std::vector<s16> output(kSuperframes * kSamplesPerSuperframe * 2);
    u64 written = 0;
    for (auto _ : state) {
        s16* out = output.data();
        for (u64 offset = 0; offset < stream.bytes.size(); offset += superframe_size) {
            out = reference.Decode(stream.bytes.data() + offset, superframe_size, out);
        }
        written = static_cast<u64>(out - output.data()) * 2;
        benchmark::DoNotOptimize(output.data());
    }
    AjmBench::SetOutputCounters(state, written, 2);
}
BENCHMARK(BM_LibavcodecAtrac9)->Repetitions(AjmBench::kRepetitions)->ReportAggregatesOnly(true);

} // namespace
