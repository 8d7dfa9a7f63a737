// The audio job benchmarks' main: each codec's job path against direct libavcodec decoding of the
// same stream, then the ATRAC9 job path's throughput beside the MP3 job path's.

#include <cstdio>

#include <benchmark/benchmark.h>

#include "support/median_reporter.h"

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter, "MP3 stream decode", "BM_AjmMp3Job", "BM_LibavcodecMp3",
                             1.3);
        Bench::PrintTimePair(reporter, "ATRAC9 stream decode", "BM_AjmAtrac9Job",
                             "BM_LibavcodecAtrac9", 0);
        Bench::PrintComparison("ATRAC9 job throughput beside MP3 (samples per channel per second)",
                               reporter.Counter("BM_AjmAtrac9Job", "samples_per_second"),
                               "BM_AjmMp3Job",
                               reporter.Counter("BM_AjmMp3Job", "samples_per_second"), "samples/s");
    });
}
