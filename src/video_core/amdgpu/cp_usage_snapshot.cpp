/*
 * Publishes the calling thread's resource usage through one process-wide set of atomics. The
 * figures are running totals, so a rate needs the difference of two snapshots.
 */
#include "video_core/amdgpu/cp_usage_snapshot.h"

#include <sys/resource.h>

namespace AmdGpu {

CpUsageSnapshot& GetCpUsageSnapshot() {
    static CpUsageSnapshot snapshot;
    return snapshot;
}

void TakeCpUsageSnapshot() {
    CpUsageSnapshot& snapshot = GetCpUsageSnapshot();
    snapshot.count.fetch_add(1, std::memory_order_relaxed);
    rusage usage{};
    // RUSAGE_THREAD covers the calling thread alone, so the thread to be measured must make the
    // call itself.
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) {
        return;
    }
    const auto micros = [](const timeval& t) {
        return static_cast<u64>(t.tv_sec) * 1'000'000 + static_cast<u64>(t.tv_usec);
    };
    constexpr auto relaxed = std::memory_order_relaxed;
    snapshot.user_us.store(micros(usage.ru_utime), relaxed);
    snapshot.system_us.store(micros(usage.ru_stime), relaxed);
    snapshot.minor_faults.store(static_cast<u64>(usage.ru_minflt), relaxed);
    snapshot.voluntary_switches.store(static_cast<u64>(usage.ru_nvcsw), relaxed);
    snapshot.involuntary_switches.store(static_cast<u64>(usage.ru_nivcsw), relaxed);
}

} // namespace AmdGpu
