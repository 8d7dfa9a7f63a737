// sceKernelRead of a 64 MiB file into guest memory against a plain read(2) into the same buffer.
// Both read the whole file from the page cache per iteration; ours adds the descriptor lookup,
// the reference on the open record and the touch of every destination page.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "runtime/libraries/files/file_functions.h"
#include "runtime/libraries/files/file_system.h"
#include "support/guest_window.h"
#include "support/median_reporter.h"

namespace {

// Two benchmarks share one generated file and one fixed guest address range, so their times differ
// only by the read path taken. The first benchmark to run creates the file through BenchDirectory,
// which also mounts its directory for the guest-side open. Each benchmark then maps the window,
// opens the file once and rewinds before every full-size read. Main prints the pair's comparison
// and deletes the directory last.
constexpr u64 kBytes = 64ull << 20;
constexpr u64 kGuestBase = 0x800000000ull;
constexpr int kRepetitions = 9;

// The static's initialiser runs once, on the first call, so later calls only return the path. The
// stream is flushed and closed as the lambda returns, before either benchmark opens the file.
const std::string& BenchDirectory() {
    static const std::string directory = [] {
        const std::string dir = std::filesystem::temp_directory_path() / "zq_bench_files";
        std::filesystem::create_directories(dir);
        std::ofstream out(dir + "/big.bin", std::ios::binary | std::ios::trunc);
        std::vector<char> piece(1 << 20);
        for (u64 i = 0; i < piece.size(); ++i) {
            piece[i] = static_cast<char>(i * 7);
        }
        // 64 writes of the 1 MiB piece reach 64 MiB exactly; kBytes has to stay a multiple of the
        // piece for the file to match it.
        for (u64 done = 0; done < kBytes; done += piece.size()) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        Libraries::Files::GetFileSystem().MountGuestPath("/temp0", dir.c_str());
        return dir;
    }();
    return directory;
}

void BM_SceKernelRead(benchmark::State& state) {
    // Called for its side effect: without the mount, /temp0/big.bin would not resolve to the host
    // file.
    BenchDirectory();
    if (!Bench::MapGuestWindow(kGuestBase, kBytes)) {
        state.SkipWithError("no guest memory");
        return;
    }
    const s32 fd = Libraries::Files::sceKernelOpen("/temp0/big.bin", 0, 0);
    void* destination = reinterpret_cast<void*>(kGuestBase);
    for (auto _ : state) {
        // The previous read left the offset at the end of the file, so without this rewind the
        // second iteration would get 0 bytes and stop as a short read.
        Libraries::Files::sceKernelLseek(fd, 0, 0);
        if (Libraries::Files::sceKernelRead(fd, destination, kBytes) != static_cast<s64>(kBytes)) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::ClobberMemory();
    }
    Libraries::Files::sceKernelClose(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_SceKernelRead)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_HostRead(benchmark::State& state) {
    const std::string path = BenchDirectory() + "/big.bin";
    if (!Bench::MapGuestWindow(kGuestBase, kBytes)) {
        state.SkipWithError("no guest memory");
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    void* destination = reinterpret_cast<void*>(kGuestBase);
    for (auto _ : state) {
        ::lseek(fd, 0, SEEK_SET);
        if (::read(fd, destination, kBytes) != static_cast<ssize_t>(kBytes)) {
            state.SkipWithError("short read");
            break;
        }
        // Makes the compiler assume the buffer is observed.
        benchmark::ClobberMemory();
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_HostRead)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    const int status = Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter, "64 MiB file read into guest memory", "BM_SceKernelRead",
                             "BM_HostRead", 1.2);
    });
    // If a filter skipped both benchmarks, this call creates the file before removing it.
    std::filesystem::remove_all(BenchDirectory());
    return status;
}
