// Writing a decoded 1920 x 1080 NV12 picture into a game buffer (CopyNV12Data, with the rows the
// decoder lays out 64 bytes longer than the picture, so the copy goes row by row, and with the
// padding rows) against one memcpy of the same number of bytes.

#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/libraries/avplayer/nv12_copy.h"
#include "support/median_reporter.h"

namespace {

constexpr int kRepetitions = 9;
constexpr u32 kWidth = 1920;
constexpr u32 kHeight = 1080;
constexpr int kLineSize = kWidth + 64;

struct Picture {
    Picture()
        : luma(static_cast<std::size_t>(kLineSize) * kHeight, 0x40),
          chroma(static_cast<std::size_t>(kLineSize) * kHeight / 2, 0x80),
          buffer(Libraries::AvPlayer::Nv12LayoutOf(kWidth, kHeight).Size()) {}
    std::vector<u8> luma;
    std::vector<u8> chroma;
    std::vector<u8> buffer;
};

void BM_CopyNV12Data(benchmark::State& state) {
    Picture picture;
    const Libraries::AvPlayer::Nv12Picture source{
        {picture.luma.data(), picture.chroma.data()}, {kLineSize, kLineSize}, kWidth, kHeight};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Libraries::AvPlayer::CopyNV12Data(picture.buffer.data(),
                                                                   picture.buffer.size(), source));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * picture.buffer.size());
}
BENCHMARK(BM_CopyNV12Data)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

void BM_MemcpySameBytes(benchmark::State& state) {
    Picture picture;
    const std::vector<u8> source(picture.buffer.size(), 0x40);
    for (auto _ : state) {
        std::memcpy(picture.buffer.data(), source.data(), source.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * picture.buffer.size());
}
BENCHMARK(BM_MemcpySameBytes)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter, "1920 x 1080 NV12 picture into a game buffer",
                             "BM_CopyNV12Data", "BM_MemcpySameBytes", 1.5);
    });
}
