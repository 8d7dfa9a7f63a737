/*
 * Walks the packet headers of each command buffer, adds what it finds to the counters of the
 * buffer's class, and turns both classes into a text once the report period is over. An indirect
 * buffer is only counted as a packet in its parent; its draws enter the statistics when it is
 * accounted itself. Since the counters restart with every report, the rates cover a single period.
 */
#include "video_core/amdgpu/dcb_statistics.h"

#include <algorithm>
#include <cstdio>

#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

namespace {

struct BufferCounts {
    u64 draws{};
    u64 dispatches{};
    u64 indirect_buffers{};
    bool clear_state{};
    u64 context_values{};
    u64 sh_values{};
};

// Steps from header to header without reading packet bodies, so a packet that runs past the end is
// still counted and then ends the loop.
BufferCounts WalkBuffer(std::span<const u32> dcb) {
    BufferCounts counts;
    std::size_t pos = 0;
    while (pos < dcb.size()) {
        const Pm4Type type = Pm4PacketType(dcb[pos]);
        if (type == Pm4Type::Type2) {
            ++pos;
            continue;
        }
        if (type != Pm4Type::Type3) {
            break;
        }
        const Pm4Type3Header header{dcb[pos]};
        // A body of 5 dwords is one offset and 4 register values. The result is used only for the
        // two register packets.
        const u64 values = header.BodyDwords() - 1; // the body less the register offset
        switch (static_cast<u32>(header.Opcode())) {
        case 0x24: // DRAW_INDIRECT
        case 0x25: // DRAW_INDEX_INDIRECT
        case 0x27: // DRAW_INDEX_2
        case 0x2C: // DRAW_INDIRECT_MULTI
        case 0x2D: // DRAW_INDEX_AUTO
        case 0x35: // DRAW_INDEX_OFFSET_2
        case 0x38: // DRAW_INDEX_INDIRECT_MULTI
        case 0x9D: // DRAW_INDEX_INDIRECT_COUNT_MULTI
            ++counts.draws;
            break;
        case 0x15: // DISPATCH_DIRECT
        case 0x16: // DISPATCH_INDIRECT
            ++counts.dispatches;
            break;
        case 0x3F: // INDIRECT_BUFFER
            ++counts.indirect_buffers;
            break;
        case 0x12: // CLEAR_STATE
            // Holds for a CLEAR_STATE anywhere before the first draw, not just as the first
            // packet, and stays set once found.
            counts.clear_state = counts.clear_state || counts.draws == 0;
            break;
        case 0x69: // SET_CONTEXT_REG
            counts.context_values += counts.draws == 0 ? values : 0;
            break;
        case 0x76: // SET_SH_REG
            counts.sh_values += counts.draws == 0 ? values : 0;
            break;
        default:
            break;
        }
        pos += header.PacketDwords();
    }
    return counts;
}

// The index is the number of limits not above the draw count: 0 draws give bucket 0, 1 gives 1, 10
// gives 2, and 2000 or more give 5.
std::size_t BucketOf(u64 draws) {
    const auto& limits = DcbStatistics::BucketLimits;
    return static_cast<std::size_t>(std::upper_bound(limits.begin(), limits.end(), draws) -
                                    limits.begin());
}

} // namespace

std::string DcbStatistics::Account(std::span<const u32> dcb, u32 depth, Clock::time_point now) {
    Counters& c = classes_[depth == 0 ? 0 : 1];
    c.dwords += dcb.size();
    const BufferCounts buffer = WalkBuffer(dcb);
    ++c.buffers;
    c.draws += buffer.draws;
    c.dispatches += buffer.dispatches;
    c.indirect_buffers += buffer.indirect_buffers;
    c.max_draws = std::max(c.max_draws, buffer.draws);
    // What is set before the first draw is averaged over buffers with draws, so a buffer without
    // any must not add to these sums.
    if (buffer.draws != 0) {
        ++c.buffers_with_draws;
        c.clear_state_buffers += buffer.clear_state ? 1 : 0;
        c.context_values += buffer.context_values;
        c.sh_values += buffer.sh_values;
    }
    ++c.histogram[BucketOf(buffer.draws)];

    // Only a submitted buffer can close a period; an indirect one is counted and waits for the
    // next submitted one.
    if (depth != 0 || now - last_report_ < ReportPeriod) {
        return {};
    }
    const double seconds = std::chrono::duration<double>(now - last_report_).count();
    std::string report = Report(seconds);
    classes_ = {};
    last_report_ = now;
    return report;
}

std::string DcbStatistics::Report(double seconds) const {
    std::string report;
    for (const auto& [name, c] :
         {std::pair{"submitted", &classes_[0]}, std::pair{"indirect", &classes_[1]}}) {
        // The divisor of the averages: 1 stands in for zero, and as the sums are then zero too,
        // the averages print as 0.
        const double with_draws = c->buffers_with_draws == 0 ? 1.0 : c->buffers_with_draws;
        const auto rate = [seconds](u64 count) { return static_cast<double>(count) / seconds; };
        char line[640];
        std::snprintf(
            line, sizeof(line),
            "DCB stats %s: %.0f buffers/s (%.0f with draws), %.0f draws/s, %.0f dispatches/s, "
            "max %llu draws in one buffer, %.0f IBs/s, %.0f kdw/s; draw buffers: %.0f%% start "
            "with ClearState, %.0f ctx + %.0f sh reg writes before first draw; draws/buffer hist "
            "0:%llu 1-9:%llu 10-99:%llu 100-499:%llu 500-1999:%llu 2000+:%llu\n",
            name, rate(c->buffers), rate(c->buffers_with_draws), rate(c->draws),
            rate(c->dispatches), static_cast<unsigned long long>(c->max_draws),
            rate(c->indirect_buffers), rate(c->dwords) / 1000.0,
            static_cast<double>(c->clear_state_buffers) / with_draws * 100.0,
            static_cast<double>(c->context_values) / with_draws,
            static_cast<double>(c->sh_values) / with_draws,
            static_cast<unsigned long long>(c->histogram[0]),
            static_cast<unsigned long long>(c->histogram[1]),
            static_cast<unsigned long long>(c->histogram[2]),
            static_cast<unsigned long long>(c->histogram[3]),
            static_cast<unsigned long long>(c->histogram[4]),
            static_cast<unsigned long long>(c->histogram[5]));
        report += line;
    }
    return report;
}

} // namespace AmdGpu
