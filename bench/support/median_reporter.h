#pragma once

// The runner every benchmark's main goes through: Google Benchmark's console reporter that also
// remembers each benchmark's median (run with repetitions and aggregates), and the one comparison
// line that prints our figure, its reference's, their ratio, the goal and the verdict.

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

/// What a comparison must show to meet its goal: ours / reference at most or at least `ratio`
/// (times: at most; rates such as bytes or packets per second: at least). No goal when `ratio` is
/// 0: the line then says so.
struct Goal {
    enum class Kind { None, AtMost, AtLeast };
    Kind kind = Kind::None;
    double ratio = 0;

    static Goal None() { return {}; }
    static Goal AtMost(double ratio) {
        return ratio > 0 ? Goal{Kind::AtMost, ratio} : Goal{};
    }
    static Goal AtLeast(double ratio) {
        return ratio > 0 ? Goal{Kind::AtLeast, ratio} : Goal{};
    }
};

/// The one line every benchmark prints for each of its figures:
/// "what: ours X unit, reference (name) Y unit, ratio R, goal <= G, met" (or "missed", or "goal:
/// none"). When either figure is missing (filtered out or failed) the line says which, with no
/// verdict. Returns whether the goal was met (true when there is none).
inline bool PrintComparison(const char* what, std::optional<double> ours,
                            const char* reference_name, std::optional<double> reference,
                            const char* unit, Goal goal = Goal::None()) {
    if (!ours || !reference || *reference == 0) {
        std::printf("%s: %s figure missing, no verdict\n", what,
                    !ours ? "our" : "the reference's");
        return true;
    }
    const double ratio = *ours / *reference;
    std::printf("%s: ours %.4g %s, reference (%s) %.4g %s, ratio %.3g", what, *ours, unit,
                reference_name, *reference, unit, ratio);
    bool met = true;
    switch (goal.kind) {
    case Goal::Kind::None:
        std::printf(", goal: none\n");
        break;
    case Goal::Kind::AtMost:
        met = ratio <= goal.ratio;
        std::printf(", goal <= %.3g, %s\n", goal.ratio, met ? "met" : "missed");
        break;
    case Goal::Kind::AtLeast:
        met = ratio >= goal.ratio;
        std::printf(", goal >= %.3g, %s\n", goal.ratio, met ? "met" : "missed");
        break;
    }
    return met;
}

/// The median times of two benchmarks of `reporter` as a comparison line; `target` is the
/// highest ratio that meets the goal (0: no goal).
inline bool PrintTimePair(const MedianReporter& reporter, const char* what, const char* ours,
                          const char* reference, double target) {
    return PrintComparison(what, reporter.Nanoseconds(ours), reference,
                           reporter.Nanoseconds(reference), "ns", Goal::AtMost(target));
}

/// The body of a benchmark's main: runs the selected benchmarks with a median reporter, then lets
/// `report` print each figure beside its reference through PrintComparison or PrintTimePair.
template <typename Report>
int RunBenchmarks(int argc, char** argv, Report&& report) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    report(static_cast<const MedianReporter&>(reporter));
    benchmark::Shutdown();
    return 0;
}

} // namespace Bench
