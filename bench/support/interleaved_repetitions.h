#pragma once

// For benchmarks whose two sides each take milliseconds of a shared device (lavapipe's threads on
// a busy machine): the repetitions of every benchmark run interleaved in a random order rather
// than all of one side's before the other's, so that our medians and the reference's are taken
// under the same load. A --benchmark_enable_random_interleaving given on the command line wins.

#include <cstring>
#include <vector>

namespace Bench {

/// `argv` with --benchmark_enable_random_interleaving=true added unless it names that flag; pass
/// the result's size and data to benchmark::Initialize. Keeps pointers into `argv`.
inline std::vector<char*> WithInterleavedRepetitions(int argc, char** argv) {
    static char flag[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv, argv + argc};
    bool given = false;
    for (int i = 1; i < argc; ++i) {
        given = given ||
                std::strncmp(argv[i], flag, std::strlen("--benchmark_enable_random_interleaving")) == 0;
    }
    if (!given) {
        args.insert(args.begin() + 1, flag);
    }
    args.push_back(nullptr);
    return args;
}

} // namespace Bench
