// The text-table step on its hot path: a cached FitTextToTwoLines lookup (the text was fitted
// before) against a plain read of the same table entry, as the game's lookup does without it.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/patches/text_fit.h"
#include "support/median_reporter.h"

namespace {

constexpr int kRepetitions = 5;
constexpr u32 kStrings = 1024;

// A game text table: the string count at byte 20, the string pointers from byte 32.
struct BenchTextTable {
    BenchTextTable() {
        for (u32 i = 0; i < kStrings; ++i) {
            texts.push_back(i % 2 == 0 ? "Line " + std::to_string(i) + "\nof a text\nin three lines"
                                       : "A single line " + std::to_string(i));
        }
        bytes.resize(32 + 8 * kStrings);
        std::memcpy(bytes.data() + 20, &kStrings, 4);
        for (u32 i = 0; i < kStrings; ++i) {
            const char* const text = texts[i].c_str();
            std::memcpy(bytes.data() + 32 + 8 * i, &text, 8);
        }
    }
    const char* Entry(u32 index) const {
        const char* text;
        std::memcpy(&text, bytes.data() + 32 + 8 * index, 8);
        return text;
    }
    std::vector<std::string> texts;
    std::vector<u8> bytes;
};

BenchTextTable& Table() {
    static BenchTextTable table;
    return table;
}

void BM_CachedFitLookup(benchmark::State& state) {
    Runtime::Patches::SetTextFitState(Runtime::Patches::TextFitOn);
    const BenchTextTable& table = Table();
    for (u32 i = 0; i < kStrings; ++i) {
        Runtime::Patches::FitTextToTwoLines(table.bytes.data(), i, table.Entry(i));
    }
    u32 index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Runtime::Patches::FitTextToTwoLines(table.bytes.data(), index, table.Entry(index)));
        index = (index + 1) % kStrings;
    }
}
BENCHMARK(BM_CachedFitLookup)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_PlainEntryRead(benchmark::State& state) {
    const BenchTextTable& table = Table();
    u32 index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.Entry(index));
        index = (index + 1) % kStrings;
    }
}
BENCHMARK(BM_PlainEntryRead)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter, "text lookup with text fit", "BM_CachedFitLookup",
                             "BM_PlainEntryRead", 0);
    });
}
