// A fixed number of random cases from a fixed seed, the same on every machine. Case i draws from
// its own engine, seeded from the run's seed and i alone, so any case can be replayed without the
// ones before it. The first failing case stops the run; its seed and index are reported with the
// command that replays it, and the input the case kept is written under the build tree. Under the
// sanitizers a case whose report ends the process is reported the same way, from the sanitizer's
// death callback.
//
//   ZQ_FUZZ_CASES=N                 runs N cases per fuzz test when N is more than its default
//   ZQ_FUZZ_REPLAY=Suite.Name:I     runs only case I of that test (other tests run as usual)
#pragma once

#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/types.h"

namespace TestSupport {

/// Fully specified by the standard, so a seed gives the same numbers with every library.
using FuzzRng = std::mt19937_64;

/// One case of a fuzz run. The body draws its input from `rng` and hands it to `Keep` so that a
/// failure can write it out.
class FuzzCase {
public:
    FuzzCase(u64 seed, u32 index);

    u32 index;
    FuzzRng rng;

    /// Keeps the case's input, replacing what was kept before: raw bytes go to a ".bin" file.
    void Keep(std::span<const u8> bytes);
    template <typename T>
    requires std::is_trivially_copyable_v<T>
    void Keep(const std::vector<T>& values) {
        Keep(std::span<const u8>{reinterpret_cast<const u8*>(values.data()),
                                 values.size() * sizeof(T)});
    }
    /// Keeps a readable description of the input: it goes to a ".txt" file.
    void KeepText(std::string_view text);

    const std::vector<u8>& Kept() const { return kept_; }
    bool KeptText() const { return text_; }

private:
    std::vector<u8> kept_;
    bool text_ = false;
};

struct FuzzRun {
    u32 cases = 0;       ///< cases that ran
    bool replay = false; ///< only the case named by ZQ_FUZZ_REPLAY ran
    bool failed = false; ///< a case failed (the run stopped there)

    /// Whether counts gathered over the whole run mean anything: every case ran and passed.
    bool Complete() const { return !replay && !failed; }
};

/// Runs the current test's cases 0 .. default_cases-1 (more with ZQ_FUZZ_CASES) through `body`,
/// which reports problems with the usual gtest assertions. Call from the test's own thread.
FuzzRun RunFuzzCases(u64 seed, u32 default_cases, const std::function<void(FuzzCase&)>& body);

} // namespace TestSupport
