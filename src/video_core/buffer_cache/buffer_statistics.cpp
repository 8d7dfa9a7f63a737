/*
 * Tallies what buffer requests cost per guest region and how many frames pass before a hot window
 * is requested again, and formats both as a text report. Process hands out the one shared
 * instance, or null when statistics are off, so callers test the pointer. NoteRequest comes first
 * for a request and may take a report; NoteStream or NoteArena then adds the bytes to the region.
 * Taking a report empties the region map and the histogram, but the last-seen frames stay.
 */
#include "video_core/buffer_cache/buffer_statistics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/scope_timers.h"

namespace VideoCore {

namespace {

/// The histogram bucket of a reuse distance of `d` frames (d >= 1).
u32 DistanceBucket(u64 d) {
    // Distances 1 to 4 map to buckets 0 to 3. A distance of 0 would wrap to a huge index, so
    // NoteRequest skips windows already seen in the same frame.
    if (d <= 4) {
        return static_cast<u32>(d - 1);
    }
    return d <= 8 ? 4 : d <= 16 ? 5 : 6;
}

constexpr double Mega = 1'000'000.0;

// The %llu format needs exactly this type in a variadic call, and u64 can be a different 64-bit
// type.
unsigned long long ULL(u64 value) {
    return static_cast<unsigned long long>(value);
}

} // namespace

bool BufferStatistics::Enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("ZQ_BUFFER_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

BufferStatistics* BufferStatistics::Process() {
    if (!Enabled()) {
        return nullptr;
    }
    // Built on the first call with statistics on, so the first period starts there and not at
    // process start.
    static BufferStatistics statistics{Common::SteadyNanoClock::Now()};
    return &statistics;
}

u64 BufferStatistics::RegionKey(VAddr address) {
    // For example, 0x1041234567 >> 28 is 0x104, the hot region, so the key is 0x10412 with bit 40
    // set. The bit keeps fine keys apart from coarse ones, which stay below 2^36, and sorts them
    // last in the map.
    const u64 key = address >> 28;
    return key == HotRegion ? (address >> 20) | FineKeyBit : key;
}

std::string BufferStatistics::NoteRequest(VAddr address, u32 size, u64 frame, u64 now_ns) {
    std::string report;
    calls += 1;
    if (calls % ReportEvery == 0 && now_ns - last_report >= ReportIntervalNs) {
        report = TakeReport(static_cast<double>(now_ns - last_report) / 1e9);
        last_report = now_ns;
    }
    if ((address >> 28) == HotRegion && size != 0) {
        // The last window is inclusive: two bytes at 0x104000FFFF touch windows 0x104000 and
        // 0x104001. A zero size would step back to the byte before the address.
        const u64 last_window = (address + size - 1) >> 16;
        for (u64 window = address >> 16; window <= last_window; ++window) {
            const auto [it, inserted] = windows.try_emplace(window, frame);
            if (!inserted && it->second != frame) {
                histogram[DistanceBucket(frame - it->second)] += 1;
                it->second = frame;
            }
        }
    }
    return report;
}

void BufferStatistics::NoteStream(VAddr address, u32 size) {
    Region& region = regions[RegionKey(address)];
    region.stream_copies += 1;
    region.stream_bytes += size;
}

void BufferStatistics::NoteArena(VAddr address, u32 size, u64 reuploaded) {
    Region& region = regions[RegionKey(address)];
    region.arena_requests += 1;
    region.arena_bytes += size;
    region.reuploaded_bytes += reuploaded;
}

std::string BufferStatistics::TakeReport(double seconds) {
    // The lines keep the C formats (a region at 0 prints without the 0x prefix, as %#x does).
    std::string out;
    const auto append = [&out](const char* format, auto... values) {
        char line[256];
        const int length = std::snprintf(line, sizeof(line), format, values...);
        // snprintf returns the length the full text would have had, or a negative value on
        // failure, so the length is held to 0 to 255.
        out.append(line, static_cast<std::size_t>(std::clamp(length, 0, int{sizeof(line)} - 1)));
    };
    append("Buffer stats (%.1f s, per second): region, stream copies/bytes, arena bindings, "
           "re-uploaded bytes\n",
           seconds);
    append("  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): %llu %llu %llu %llu "
           "%llu %llu %llu\n",
           ULL(histogram[0]), ULL(histogram[1]), ULL(histogram[2]), ULL(histogram[3]),
           ULL(histogram[4]), ULL(histogram[5]), ULL(histogram[6]));
    for (const auto& [key, region] : regions) {
        const bool fine = (key & FineKeyBit) != 0;
        // A fine region is listed only from 1 MB per second of streamed plus re-uploaded bytes,
        // which is 5,000,000 bytes over 5 seconds. Bound arena bytes do not count towards this.
        if (fine &&
            static_cast<double>(region.stream_bytes + region.reuploaded_bytes) < seconds * Mega) {
            continue;
        }
        const u64 base = fine ? (key & ~FineKeyBit) << 20 : key << 28;
        append("  %#012llx: %8.0f copies %8.2f MB, %8.0f arena %8.2f MB bound, %8.2f MB "
               "uploads\n",
               ULL(base), static_cast<double>(region.stream_copies) / seconds,
               static_cast<double>(region.stream_bytes) / seconds / Mega,
               static_cast<double>(region.arena_requests) / seconds,
               static_cast<double>(region.arena_bytes) / seconds / Mega,
               static_cast<double>(region.reuploaded_bytes) / seconds / Mega);
    }
    // The window map is not cleared, so a reuse distance can span two reports.
    histogram.fill(0);
    regions.clear();
    return out;
}

} // namespace VideoCore
