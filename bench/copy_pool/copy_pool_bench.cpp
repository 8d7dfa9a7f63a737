// Host-side guest copies through the copy pool against one thread copying the same 64 MiB with
// memcpy: a 64 MiB GuestMemory::Read spread over the pool in 512 KiB chunks, and 16,384 small
// copies of 4 KiB batched by SmallGuestCopy and drained. The guest bytes live in one flexible
// mapping; the pool is the process's (ZQ_COPY_THREADS or the usable CPU count decide its size).

#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/memory/guest_access.h"
#include "core/memory/memory_manager.h"
#include "support/median_reporter.h"
#include "video_core/copy_pool.h"

namespace {

constexpr int kRepetitions = 9;
constexpr u64 kBytes = 64ull << 20;
constexpr u64 kSmallItem = 4096;

u64 g_guest = 0;
std::vector<u8>* g_destination = nullptr;

void BM_GuestReadOverPool(benchmark::State& state) {
    for (auto _ : state) {
        GuestMemory::Read(g_guest, g_destination->data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_SmallGuestCopies(benchmark::State& state) {
    ZqCopy::Pool& pool = ZqCopy::GetPool();
    u8* const destination = g_destination->data();
    for (auto _ : state) {
        for (u64 offset = 0; offset < kBytes; offset += kSmallItem) {
            ZqCopy::SmallGuestCopy(pool, nullptr,
                                   ZqCopy::Item{&ZqCopy::CopyGuestToStaging, nullptr,
                                                g_guest + offset, destination + offset,
                                                kSmallItem, nullptr});
        }
        pool.Drain();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_MemcpyOneThread(benchmark::State& state) {
    for (auto _ : state) {
        std::memcpy(g_destination->data(), reinterpret_cast<const void*>(g_guest), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_GuestReadOverPool)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SmallGuestCopies)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyOneThread)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    u64 address = 0;
    if (Core::MemoryManager::Instance().MapFlexible(&address, kBytes, 0x03, 0) != 0) {
        std::fprintf(stderr, "could not map 64 MiB of flexible guest memory\n");
        return 1;
    }
    g_guest = address;
    for (u64 i = 0; i < kBytes; i += 8) {
        *reinterpret_cast<u64*>(address + i) = i * 0x9E3779B97F4A7C15ull;
    }
    std::vector<u8> destination(kBytes, 1); // touched: page faults stay out of the figures
    g_destination = &destination;
    ZqCopy::Pool& pool = ZqCopy::GetPool();
    GuestMemory::SetCopyPool(&pool);
    std::printf("copy pool: %u workers\n", pool.WorkerCount());

    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    Bench::PrintTimePair(reporter, "64 MiB guest read over the copy pool", "BM_GuestReadOverPool",
                         "BM_MemcpyOneThread", 0);
    Bench::PrintTimePair(reporter, "64 MiB as 4 KiB small guest copies, batched and drained",
                         "BM_SmallGuestCopies", "BM_MemcpyOneThread", 0);
    GuestMemory::SetCopyPool(nullptr);
    benchmark::Shutdown();
    return 0;
}
