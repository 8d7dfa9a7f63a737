#pragma once

// Buffer statistics (ZQ_BUFFER_STATS): what EnsureResident serves, per guest region, and how many
// frames pass before a hot 64 KiB window of the 0x1040000000 region is asked for again. Counted
// per request; every 4,096th request prints a report to standard output when at least 5 seconds
// have passed since the last one, then starts a new period.
//
// Regions are 256 MiB (key = address >> 28), except the 256 MiB at 0x1040000000, which is split
// into 1 MiB regions (key = (address >> 20) with bit 40 set).
//
// No lock: the buffer cache's callers serialise its calls.

#include <array>
#include <map>
#include <string>
#include <unordered_map>

#include "common/types.h"

namespace VideoCore {

class BufferStatistics {
public:
    static constexpr u64 ReportEvery = 4096;
    static constexpr u64 ReportIntervalNs = 5'000'000'000;
    static constexpr u64 HotRegion = 0x104;
    static constexpr u64 FineKeyBit = u64{1} << 40;
    static constexpr u32 HistogramBuckets = 7;

    struct Region {
        u64 stream_copies = 0;
        u64 stream_bytes = 0;
        u64 arena_requests = 0;
        u64 arena_bytes = 0;
        u64 reuploaded_bytes = 0;
    };

    /// `now_ns` is the steady clock's reading at creation: the first period starts there.
    explicit BufferStatistics(u64 now_ns) : last_report{now_ns} {}

    /// Whether ZQ_BUFFER_STATS begins with '1' (read once).
    static bool Enabled();
    /// The process's statistics, made on first use; null while they are off.
    static BufferStatistics* Process();

    /// Counts one request of [address, address + size) in frame `frame`; returns the report text
    /// when this request completes a due report (empty otherwise), the period then starting anew.
    std::string NoteRequest(VAddr address, u32 size, u64 frame, u64 now_ns);
    /// The request was served from the stream buffer.
    void NoteStream(VAddr address, u32 size);
    /// The request was served from its arena, uploading `reuploaded` bytes.
    void NoteArena(VAddr address, u32 size, u64 reuploaded);

    /// The region key of an address.
    static u64 RegionKey(VAddr address);
    /// The report of the `seconds` since the last one; clears the counters and the histogram.
    std::string TakeReport(double seconds);

    const std::array<u64, HistogramBuckets>& Histogram() const { return histogram; }
    const std::map<u64, Region>& Regions() const { return regions; }

private:
    std::map<u64, Region> regions;
    /// 64 KiB window index -> frame it was last asked for in.
    std::unordered_map<u64, u64> windows;
    std::array<u64, HistogramBuckets> histogram{};
    u64 last_report;
    u64 calls = 0;
};

} // namespace VideoCore
