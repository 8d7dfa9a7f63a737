/*
 * Gathers process-wide diagnostics about CPU waits. Waits are summed per call site in a small
 * fixed table, which a reader can copy or copy and reset. Recorder synchronisations are counted
 * per return address and printed in batches. The table and the trace have separate mutexes, and
 * all state lives in function-local statics, built on first use.
 */
#include "video_core/renderer_vulkan/scheduler/wait_statistics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <dlfcn.h>

namespace Vulkan {
namespace {

struct ProfileSlot {
    u64 file_length = 0;
    // Borrowed, not copied: the characters must outlive the slot, as the static strings of
    // std::source_location do. Not necessarily null-terminated, hence file_length.
    const char* file = "";
    u32 line = 0;
    u32 calls = 0; ///< 0: free.
    u64 submit_ns = 0;
    u64 wait_ns = 0;
    u64 max_wait_ns = 0;
};

struct WaitProfile {
    std::mutex mutex;
    std::array<ProfileSlot, WaitProfileSize> slots{};
};

WaitProfile& Profile() {
    static WaitProfile profile;
    return profile;
}

struct SyncTrace {
    std::mutex mutex;
    std::unordered_map<u64, u64> counts;
    u64 total = 0;
};

SyncTrace& Trace() {
    static SyncTrace trace;
    return trace;
}

constexpr u64 TracePrintInterval = 2000;
constexpr std::size_t TraceLines = 8;
constexpr std::string_view OtherSites{"other wait sites"};

bool FirstCharacterIsOne(const char* name) {
    // Only the first character counts, so "1" and "10" both enable the switch. The callers keep
    // the answer in a static, so changing the variable after the first query has no effect.
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

} // namespace

WaitStatistics& GetWaitStatistics() {
    static WaitStatistics statistics;
    return statistics;
}

bool IsPerfDiagEnabled() {
    static const bool enabled = FirstCharacterIsOne("ZQ_PERF_DIAG");
    return enabled;
}

bool IsRecorderTraceEnabled() {
    static const bool enabled = FirstCharacterIsOne("ZQ_RECORDER_TRACE");
    return enabled;
}

void AccountWait(std::string_view file, u32 line, u64 submit_ns, u64 wait_ns) {
    WaitProfile& profile = Profile();
    std::scoped_lock lock{profile.mutex};
    ProfileSlot* slot = nullptr;
    // Slots fill from the front and are only cleared all together, so the first free slot means
    // the site is not in the table yet and can be claimed. The last slot is left out of the search
    // because it collects the overflow.
    for (std::size_t i = 0; i + 1 < WaitProfileSize; ++i) {
        ProfileSlot& candidate = profile.slots[i];
        if (candidate.calls == 0 ||
            (candidate.file_length == file.size() && candidate.line == line &&
             std::memcmp(candidate.file, file.data(), file.size()) == 0)) {
            slot = &candidate;
            slot->file_length = file.size();
            slot->file = file.data();
            slot->line = line;
            break;
        }
    }
    if (slot == nullptr) {
        // Every ordinary slot belongs to another site, so this wait is added to the shared last
        // slot. Its line stays 0, and its maximum is taken over all the sites it stands for.
        slot = &profile.slots.back();
        slot->file_length = OtherSites.size();
        slot->file = OtherSites.data();
    }
    slot->submit_ns += submit_ns;
    slot->wait_ns += wait_ns;
    slot->calls += 1;
    // The maximum covers the wait alone; submit time is only summed.
    slot->max_wait_ns = std::max(slot->max_wait_ns, wait_ns);
}

void AccountWait(const std::optional<std::source_location>& site, u64 submit_ns, u64 wait_ns) {
    if (site) {
        AccountWait(site->file_name(), site->line(), submit_ns, wait_ns);
    } else {
        AccountWait(std::string_view{}, 0, submit_ns, wait_ns);
    }
}

namespace {

std::vector<WaitProfileEntry> CopyWaitProfile(bool clear) {
    WaitProfile& profile = Profile();
    std::scoped_lock lock{profile.mutex};
    std::vector<WaitProfileEntry> entries;
    for (const ProfileSlot& slot : profile.slots) {
        if (slot.calls != 0) {
            entries.push_back(WaitProfileEntry{{slot.file, slot.file_length},
                                               slot.line,
                                               slot.calls,
                                               slot.submit_ns,
                                               slot.wait_ns,
                                               slot.max_wait_ns});
        }
    }
    // Copying and clearing under one lock means that a wait accounted by another thread lands
    // either in this copy or in the next one, never in neither.
    if (clear) {
        profile.slots.fill(ProfileSlot{});
    }
    return entries;
}

} // namespace

std::vector<WaitProfileEntry> GetWaitProfile() {
    return CopyWaitProfile(false);
}

std::vector<WaitProfileEntry> TakeWaitProfile() {
    return CopyWaitProfile(true);
}

void TraceRecorderSync(const void* return_address) {
    SyncTrace& trace = Trace();
    std::scoped_lock lock{trace.mutex};
    trace.counts[reinterpret_cast<u64>(return_address)] += 1;
    trace.total += 1;
    // The total is not reset with the counts, so a report comes at calls 2000, 4000 and so on,
    // each covering the 2000 calls since the one before.
    if (trace.total % TracePrintInterval != 0) {
        return;
    }
    std::vector<std::pair<u64, u64>> callers; // (count, address)
    callers.reserve(trace.counts.size());
    for (const auto& [address, count] : trace.counts) {
        callers.emplace_back(count, address);
    }
    // The count comes first in the pair, so this puts the busiest callers first; equal counts are
    // ordered by higher address.
    std::sort(callers.begin(), callers.end(), std::greater<>{});
    const std::size_t shown = std::min(callers.size(), TraceLines);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto [count, address] = callers[i];
        Dl_info info{};
        // dladdr can succeed without finding a symbol, leaving dli_sname null, so both are tested.
        // Without a name the line shows "?" and the raw address in place of the offset.
        const bool found =
            dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr;
        const char* name = found ? info.dli_sname : "?";
        const u64 offset = found ? address - reinterpret_cast<u64>(info.dli_saddr) : address;
        std::printf("Recorder sync caller: %llu x %s+0x%lx\n",
                    static_cast<unsigned long long>(count), name,
                    static_cast<unsigned long>(offset));
    }
    trace.counts.clear();
}

} // namespace Vulkan
