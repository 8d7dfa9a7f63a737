#pragma once

// The console reporter of Google Benchmark that also remembers each benchmark's median (run with
// repetitions and aggregates), so a benchmark's main can print our figure, its reference's and
// their ratio side by side after the run.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace Bench {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") {
                continue;
            }
            Median& median = medians_[run.run_name.function_name];
            median.time = run.GetAdjustedRealTime();
            median.nanos_per_unit = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [name, counter] : run.counters) {
                median.counters[name] = counter.value;
            }
        }
    }

    /// The median time per iteration in the benchmark's time unit; nothing when it did not run
    /// (filtered out).
    std::optional<double> Time(const std::string& benchmark) const {
        const auto it = medians_.find(benchmark);
        if (it == medians_.end()) {
            return std::nullopt;
        }
        return it->second.time;
    }

    /// The same median in nanoseconds, whatever the benchmark's time unit.
    std::optional<double> Nanoseconds(const std::string& benchmark) const {
        const auto it = medians_.find(benchmark);
        if (it == medians_.end()) {
            return std::nullopt;
        }
        return it->second.time * it->second.nanos_per_unit;
    }

    /// The median of one of the benchmark's counters.
    std::optional<double> Counter(const std::string& benchmark, const std::string& counter) const {
        const auto it = medians_.find(benchmark);
        if (it == medians_.end()) {
            return std::nullopt;
        }
        const auto value = it->second.counters.find(counter);
        if (value == it->second.counters.end()) {
            return std::nullopt;
        }
        return value->second;
    }

private:
    struct Median {
        double time = 0; ///< in the benchmark's time unit
        double nanos_per_unit = 1;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Median> medians_;
};

/// "what: ours X unit, reference (name) Y unit, ratio R" on standard output; nothing when either
/// figure is missing.
inline void PrintComparison(const char* what, std::optional<double> ours,
                            const char* reference_name, std::optional<double> reference,
                            const char* unit) {
    if (!ours || !reference) {
        return;
    }
    std::printf("%s: ours %.3g %s, reference (%s) %.3g %s, ratio %.2f\n", what, *ours, unit,
                reference_name, *reference, unit, *ours / *reference);
}

/// The median times of two benchmarks of `reporter` as a comparison line, then whether their ratio
/// met `target` (no verdict when `target` is 0 or either figure is missing).
inline void PrintTimePair(const MedianReporter& reporter, const char* what, const char* ours,
                          const char* reference, double target) {
    const auto our_nanos = reporter.Nanoseconds(ours);
    const auto ref_nanos = reporter.Nanoseconds(reference);
    PrintComparison(what, our_nanos, reference, ref_nanos, "ns");
    if (our_nanos && ref_nanos && target > 0) {
        const double ratio = *our_nanos / *ref_nanos;
        std::printf("  target ratio <= %.2f: %s\n", target, ratio <= target ? "met" : "missed");
    }
}

} // namespace Bench
