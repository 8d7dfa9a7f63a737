// Converting one 8-channel s16 buffer of 2048 frames for the host (volume on every channel and
// the back/side reorder) beside a memcpy of the same 32 KiB, in one run; prints both medians and
// their ratio (goal: at most 3 times the copy).

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/libraries/audio_out/sample_conversion.h"
#include "support/median_reporter.h"

namespace {

using namespace Libraries::AudioOut;

constexpr u32 kFrames = 2048;
constexpr std::size_t kSamples = kFrames * 8;
constexpr int kRepetitions = 9;

std::vector<s16> Input() {
    std::vector<s16> in(kSamples);
    u32 x = 12345;
    for (s16& s : in) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<s16>(x >> 16);
    }
    return in;
}

void BM_ConvertEightChannelS16(benchmark::State& state) {
    const std::vector<s16> in = Input();
    std::vector<s16> out(kSamples);
    const std::array<s32, 8> volume = {32768, 30000, 28000, 26000, 24000, 22000, 20000, 18000};
    for (auto _ : state) {
        ConvertSamples({8, false, false}, volume, in.data(), out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ConvertEightChannelS16)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_MemcpyEightChannelS16(benchmark::State& state) {
    const std::vector<s16> in = Input();
    std::vector<s16> out(kSamples);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kSamples * sizeof(s16));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyEightChannelS16)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    Bench::PrintTimePair(reporter, "8-channel s16 conversion, 2048 frames",
                         "BM_ConvertEightChannelS16", "BM_MemcpyEightChannelS16", 3.0);
    benchmark::Shutdown();
    return 0;
}
