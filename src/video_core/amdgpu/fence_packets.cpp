// End-of-pipe events and fences: EVENT_WRITE, EVENT_WRITE_EOP and EVENT_WRITE_EOS of the graphics
// ring, RELEASE_MEM of the compute queues, the end-of-pipe latency statistics, and the flip point.
//
// A fence is written, and its interrupt raised, once the work before it has been recorded and the
// host copies queued before it have run, not when the host GPU has finished it. Piped fences are
// remembered in `pending_writes` at decode time, so the CP thread's own waits see them early.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <time.h>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_clock.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "core/fault/write_log.h"
#include "core/platform.h"
#include "video_core/amdgpu/command_memory.h"
#include "video_core/amdgpu/eop_latency_statistics.h"
#include "video_core/amdgpu/in_order_steps.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_context.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

namespace {

constexpr u64 NanosPerSecond = 1'000'000'000;

// Advanced by FlipPointInOrder alone, so flips handled without a rasterizer do not count.
std::atomic<u64> flip_counter{0};

u64 ClockNanos(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<u64>(now.tv_sec) * NanosPerSecond + static_cast<u64>(now.tv_nsec);
}

// `size` is 4 or 8. Writers pass the address of `value`, so a 4-byte fence relies on the low half
// coming first, as on a little-endian host.
struct FenceValue {
    u64 value;
    u32 size;
};

// The value of data selects 1 to 4 (EOP and RELEASE_MEM); `data` holds the packet's two data
// dwords.
FenceValue ComputeFenceValue(u32 data_select, u32 data_low, u32 data_high) {
    // Select 2 with low 0x10 and high 1 gives 0x100000010. Selects 3 and 4 read a clock at the
    // moment of the call, so evaluating the same packet twice gives two values. Callers must
    // filter out select 0, which writes no data.
    switch (data_select) {
    case 1:
        return {data_low, 4};
    case 2:
        return {data_low | (u64{data_high} << 32), 8};
    case 3:
        return {ClockNanos(CLOCK_REALTIME), 8};
    case 4:
        return {Common::GpuClockCounter(), 8};
    default:
        UNREACHABLE();
    }
}

// The guest fence write of EOP data and EOS command 2.
void WriteFence(VAddr address, u64 value, u32 size, std::string_view packet) {
    // Level 1 records a fence when it is written; level 2 records it at decode, in the two
    // handlers below.
    if (Common::WriteLogLevel() == 1) {
        Core::RecordGuestWrite(address, &value, size, static_cast<u32>(Core::WriteKind::Fence));
    }
    WriteCommandMemory(address, &value, size, packet);
}

struct EopFields {
    VAddr address;
    u32 interrupt_select;
    u32 data_select;
    u32 data_low;
    u32 data_high;
};

EopFields DecodeEop(std::span<const u32> packet) {
    // Dwords that a short packet lacks read as 0. Dword 3 = 0x42000012 gives address bits 47:32 =
    // 0x12, interrupt select 2 and data select 2.
    const auto dword = [&](std::size_t k) { return k < packet.size() ? packet[k] : 0u; };
    return {dword(2) | (static_cast<VAddr>(dword(3) & 0xFFFF) << 32), (dword(3) >> 24) & 3,
            dword(3) >> 29, dword(4), dword(5)};
}

// The selects that no end-of-pipe event may carry, checked where the packet is decoded.
void CheckEopSelects(const EopFields& eop) {
    // Leaves selects 0 to 4, the range that the callers of ComputeFenceValue handle.
    if (eop.data_select >= 5) {
        UNREACHABLE();
    }
    // Interrupt select 1 is accepted only for an event that writes no data.
    if (eop.interrupt_select == 1) {
        ASSERT(eop.data_select == 0);
    } else if (eop.interrupt_select == 3) {
        UNREACHABLE();
    }
}

// Completes one EOP packet: latency statistics, then the data, then the interrupt. It may run on
// another thread than the one that decoded the packet, so it works from the dwords alone.
void SignalFence(std::span<const u32> packet) {
    if (Common::FrameStatsSet()) {
        const std::string report = GetEopLatencyStatistics().NoteSignalled();
        if (!report.empty()) {
            std::fputs(report.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    const EopFields eop = DecodeEop(packet);
    CheckEopSelects(eop);
    if (eop.data_select != 0) {
        const FenceValue fence = ComputeFenceValue(eop.data_select, eop.data_low, eop.data_high);
        WriteFence(eop.address, fence.value, fence.size, "IT_EVENT_WRITE_EOP");
    }
    // The interrupt comes after the write, so a guest thread it wakes finds the fence value in
    // memory.
    if (eop.interrupt_select != 0) {
        Platform::IrqController::Instance().Signal(Platform::InterruptId::GfxEop);
    }
}

std::string_view EventIndexName(u32 index) {
    static constexpr std::array<std::string_view, 8> names{
        "Other",       "ZpassDone",   "SamplePipelineStat", "SampleStreamoutStatSx",
        "CsVsPsPartialFlush", "EopReserved", "EosReserved", "CacheFlush"};
    // The caller's index field is four bits wide, so 8 to 15 can occur and give an empty name.
    return index < names.size() ? names[index] : std::string_view{};
}

std::string_view EventTypeName(u32 type) {
    static constexpr std::array<std::pair<u32, std::string_view>, 51> names{{
        {0x01, "SampleStreamoutStats1"}, {0x02, "SampleStreamoutStats2"},
        {0x03, "SampleStreamoutStats3"}, {0x04, "CacheFlushTs"},
        {0x05, "ContextDone"},           {0x06, "CacheFlush"},
        {0x07, "CsPartialFlush"},        {0x08, "VgtStreamoutSync"},
        {0x0A, "VgtStreamoutReset"},     {0x0B, "EndOfPipeIncrDe"},
        {0x0C, "EndOfPipeIbEnd"},        {0x0D, "RstPixCnt"},
        {0x0F, "VsPartialFlush"},        {0x10, "PsPartialFlush"},
        {0x11, "FlushHsOutput"},         {0x12, "FlushLsOutput"},
        {0x14, "CacheFlushAndInvTsEvent"}, {0x15, "ZpassDone"},
        {0x16, "CacheFlushAndInvEvent"}, {0x17, "PerfcounterStart"},
        {0x18, "PerfcounterStop"},       {0x19, "PipelineStatStart"},
        {0x1A, "PipelineStatStop"},      {0x1B, "PerfcounterSample"},
        {0x1C, "FlushEsOutput"},         {0x1D, "FlushGsOutput"},
        {0x1E, "SamplePipelineStat"},    {0x1F, "SoVgtStreamoutFlush"},
        {0x20, "SampleStreamoutStats"},  {0x21, "ResetVtxCnt"},
        {0x24, "VgtFlush"},              {0x27, "ScSendDbVpz"},
        {0x28, "BottomOfPipeTs"},        {0x2A, "DbCacheFlushAndInv"},
        {0x2B, "FlushAndInvDbDataTs"},   {0x2C, "FlushAndInvDbMeta"},
        {0x2D, "FlushAndInvCbDataTs"},   {0x2E, "FlushAndInvCbMeta"},
        {0x2F, "CsDone"},                {0x30, "PsDone"},
        {0x31, "FlushAndInvCbPixelData"}, {0x33, "ThreadTraceStart"},
        {0x34, "ThreadTraceStop"},       {0x36, "ThreadTraceFlush"},
        {0x37, "ThreadTraceFinish"},     {0x38, "PixelPipeStatControl"},
        {0x39, "PixelPipeStatDump"},     {0x3A, "PixelPipeStatReset"},
    }};
    // Types not in the table, such as 0x09, give an empty name, which affects the log line alone.
    for (const auto& [value, name] : names) {
        if (value == type) {
            return name;
        }
    }
    return {};
}

// Runs at the flip's place among the queued work. The recorder is waited for before the new
// profiler frame begins, so work recorded earlier is not charged to that frame.
void FlipPointInOrder(Liverpool& gpu, std::span<const u32>) {
    if (RasterizerInterface* rasterizer = gpu.GetRasterizer()) {
        rasterizer->WaitRecorderProgress();
        rasterizer->BeginProfilerFrame();
    }
    // Counted before the interrupt, so whoever it wakes already sees the new FlipCount.
    flip_counter.fetch_add(1);
    Platform::IrqController::Instance().Signal(Platform::InterruptId::GfxFlip);
}

} // namespace

u64 Liverpool::FlipCount() {
    return flip_counter.load();
}

void Liverpool::NoteGraphicsSubmission() {
    if (Common::FrameStatsSet()) {
        GetEopLatencyStatistics().NoteSubmission();
    }
}

// Forgets the pending fences whose packets the pipe has consumed. Without a pipe nothing can be
// outstanding, so the list is cleared.
void Liverpool::DropCompletedWrites() {
    if (!rasterizer_ || !rasterizer_->HasDrawPipe()) {
        pending_writes.clear();
        return;
    }
    const u64 consumed = rasterizer_->DrawPipeConsumedPosition();
    // Entries are appended in decode order, so positions never decrease and the scan can stop at
    // the first one not yet consumed. With positions 100, 160 and 220 and 160 consumed, the first
    // two go.
    while (!pending_writes.empty() && pending_writes.front().pipe_position <= consumed) {
        pending_writes.pop_front();
    }
}

// Logs every event but acts on one: type 0x39 with index 1 and a full address, which writes a
// counter report for each render backend.
void Liverpool::HandleEventWrite(const PacketContext& packet) {
    const u32 control = packet.Dword(1);
    const u32 type = control & 0x3F;
    const u32 index = (control >> 8) & 0xF;
    LOG_DEBUG(Render, "Encountered EventWrite: event_type = {}, event_index = {}",
              EventTypeName(type), EventIndexName(index));
    if (type != 0x39 || index != 1 || packet.packet.size() < 4) {
        return;
    }
    const VAddr address = packet.Dword(2) | (static_cast<VAddr>(packet.Dword(3)) << 32);
    // Bit 63 is the flag by which a reader of an occlusion count tells a written report from an
    // empty slot.
    const u64 value = zpass_counter | (u64{1} << 63);
    for (u32 i = 0; i < render_backend_count; ++i) {
        // Backend slots are 16 bytes apart: a report at 0x1000 continues at 0x1010 and 0x1020. The
        // first failed write ends the loop.
        if (!WriteCommandMemory(address + 16 * u64{i}, &value, sizeof(value),
                                "IT_EVENT_WRITE")) {
            break; // one report per packet
        }
    }
    // No samples are measured. The counter moves by a fixed step after each dump, so the
    // difference between a query's begin and end reports is not 0 and the query reads as visible.
    zpass_counter += 0x2FFFFFF;
}

// Runs once the work queued before the fence has been recorded. HandleEventWriteEop has already
// ruled out a null rasterizer.
void Liverpool::EventWriteEopInOrder(Liverpool& gpu, std::span<const u32> packet) {
    RasterizerInterface* rasterizer = gpu.rasterizer_;
    ProcessDueDownloads(*rasterizer);
    // Away from the record thread, or with the optimization off, this thread waits and signals the
    // fence itself. On the record thread the signal is queued behind the host copies instead, so
    // recording goes on.
    if (!rasterizer->OnDrawPipeRecordThread() ||
        Common::OptimizationDisabled(BitNumber(CpOptimizationBit::FenceOnRecordThread))) {
        WaitHostCopiesAndRecorder(*rasterizer);
        SignalFence(packet);
        return;
    }
    // The callback can outlive `packet`, so it owns a copy of the six dwords; those a short packet
    // lacks stay 0.
    std::array<u32, 6> copy{};
    std::copy_n(packet.begin(), std::min<std::size_t>(packet.size(), copy.size()), copy.begin());
    rasterizer->SignalAfterHostCopies(
        Common::UniqueFunction<void>{[copy] { SignalFence(copy); }});
}

// Queues the fence and, if it went into the pipe, notes its address and value in `pending_writes`.
// Without a rasterizer there is no earlier work to wait for, and the fence is signalled at once.
void Liverpool::HandleEventWriteEop(const PacketContext& packet) {
    if (Common::FrameStatsSet()) {
        GetEopLatencyStatistics().NoteDecoded();
    }
    const auto eop_packet = packet.packet.first(std::min<std::size_t>(packet.packet.size(), 6));
    if (!rasterizer_) {
        SignalFence(eop_packet);
        return;
    }
    // On false the fence did not go into the pipe, so there is nothing to remember.
    if (!rasterizer_->RunInOrder(&EventWriteEopInOrder, *this, eop_packet,
                                 BitNumber(CpOptimizationBit::FencesInPipe))) {
        return;
    }
    // Read before anything else is appended, so it marks the end of this fence's own packet.
    // DropCompletedWrites later compares it with the consumed position.
    const u64 position = rasterizer_->DrawPipeWritePosition();
    DropCompletedWrites();
    const EopFields eop = DecodeEop(eop_packet);
    CheckEopSelects(eop);
    // An event with interrupt only writes no memory, so no wait can depend on it.
    if (eop.data_select == 0) {
        return;
    }
    // For the clock selects this is the time at decode; SignalFence reads the clock again for the
    // value it writes.
    const FenceValue fence = ComputeFenceValue(eop.data_select, eop.data_low, eop.data_high);
    if (Common::WriteLogLevel() == 2) {
        Core::RecordGuestWrite(eop.address, &fence.value, fence.size,
                               static_cast<u32>(Core::WriteKind::EopDecoded));
    }
    pending_writes.push_back({eop.address, fence.value, fence.size, position});
    rasterizer_->RecordGpuWriteRange(eop.address, fence.size);
}

// Command 2 writes the immediate in dword 4, command 1 one dword read back from GDS. Earlier host
// copies and due downloads are settled first in both cases.
void Liverpool::RunEventWriteEos(Liverpool& gpu, std::span<const u32> packet) {
    RasterizerInterface* rasterizer = gpu.rasterizer_;
    WaitHostCopiesAndRecorder(*rasterizer);
    ProcessDueDownloads(*rasterizer);
    const auto dword = [&](std::size_t k) { return k < packet.size() ? packet[k] : 0u; };
    const VAddr address = dword(2) | (static_cast<VAddr>(dword(3) & 0xFFFF) << 32);
    const u32 command = dword(3) >> 29;
    if (command == 2) {
        WriteFence(address, dword(4), 4, "IT_EVENT_WRITE_EOS");
        return;
    }
    if (command != 1) {
        UNREACHABLE_MSG("Unknown command {}", command);
    }
    // The upper half of dword 4 is the dword count and the lower half the GDS offset: 0x00010008
    // reads one dword at offset 8. Larger counts are not accepted.
    ASSERT((dword(4) >> 16) == 1);
    // The value is needed on the CPU, so earlier work must be finished and the pipe drained before
    // the read.
    rasterizer->Finish();
    rasterizer->DrainDrawPipe(261, 2670, "ReadDataFromGds");
    const u32 value = rasterizer->ReadGds(dword(4) & 0xFFFF);
    WriteCommandMemory(address, &value, sizeof(value), "IT_EVENT_WRITE_EOS");
}

void Liverpool::HandleEventWriteEos(const PacketContext& packet) {
    // Unlike an EOP packet, an EOS packet is dropped without a rasterizer.
    if (!rasterizer_) {
        return;
    }
    const auto eos_packet = packet.packet.first(std::min<std::size_t>(packet.packet.size(), 5));
    if (!rasterizer_->RunInOrder(&RunEventWriteEos, *this, eos_packet,
                                 BitNumber(CpOptimizationBit::FencesInPipe))) {
        return;
    }
    const u64 position = rasterizer_->DrawPipeWritePosition();
    DropCompletedWrites();
    const VAddr address = packet.Dword(2) | (static_cast<VAddr>(packet.Dword(3) & 0xFFFF) << 32);
    const u32 command = packet.Dword(3) >> 29;
    // The GDS value is unknown until the command runs, so there is nothing to record at decode.
    if (command == 1) {
        return;
    }
    if (command != 2) {
        UNREACHABLE_MSG("Unknown command {}", command);
    }
    const u32 data = packet.Dword(4);
    if (Common::WriteLogLevel() == 2) {
        Core::RecordGuestWrite(address, &data, sizeof(data),
                               static_cast<u32>(Core::WriteKind::EosDecoded));
    }
    // The immediate is already known here, so the CP thread's own waits can see it before the pipe
    // writes it.
    pending_writes.push_back({address, data, 4, position});
    rasterizer_->RecordGpuWriteRange(address, 4);
}

// Handles a compute queue's fence directly, without an entry in `pending_writes`. `rasterizer` may
// be null, in which case immediate and clock values are still written.
void Liverpool::ReleaseMem(RasterizerInterface* rasterizer, std::span<const u32> packet,
                           u32 pipe) {
    const auto dword = [&](std::size_t k) { return k < packet.size() ? packet[k] : 0u; };
    if (rasterizer) {
        WaitHostCopiesAndRecorder(*rasterizer);
        ProcessDueDownloads(*rasterizer);
    }
    // The layout differs from EOP: the selects are in dword 2 and the address takes dwords 3 and 4
    // in full. Dword 2 = 0x42000000 gives interrupt select 2 and data select 2.
    const u32 interrupt_select = (dword(2) >> 24) & 7;
    const u32 data_select = dword(2) >> 29;
    const VAddr address = dword(3) | (static_cast<VAddr>(dword(4)) << 32);
    if (data_select >= 1 && data_select <= 4) {
        const FenceValue fence = ComputeFenceValue(data_select, dword(5), dword(6));
        WriteCommandMemory(address, &fence.value, fence.size, "IT_RELEASE_MEM");
    } else if (data_select == 5) {
        const u32 gds_offset = dword(5) & 0xFFFF;
        // The upper half counts dwords: dword 5 = 0x00020010 copies 8 bytes from GDS offset 0x10.
        const u32 size = (dword(5) >> 16) * 4;
        if (rasterizer) {
            rasterizer->CopyGdsToMemory(address, gds_offset, size);
        } else {
            LOG_ERROR(Render, "IT_RELEASE_MEM: GDS copy to {:#x} without a renderer; skipped",
                      address);
        }
    } else {
        UNREACHABLE();
    }
    // Raised after the data step, as for EOP. The pipe number itself serves as the interrupt id,
    // so callers must pass one that matches InterruptId.
    if (interrupt_select == 2 || interrupt_select == 3) {
        Platform::IrqController::Instance().Signal(static_cast<Platform::InterruptId>(pipe));
    } else if (interrupt_select != 0) {
        UNREACHABLE();
    }
}

void Liverpool::HandleFlipPoint(const PacketContext& packet) {
    if (!rasterizer_) {
        Platform::IrqController::Instance().Signal(Platform::InterruptId::GfxFlip);
        return;
    }
    // Passes just the header dword, as FlipPointInOrder does not read its packet.
    rasterizer_->RunInOrder(&FlipPointInOrder, *this, packet.packet.first(1),
                            BitNumber(CpOptimizationBit::WritesInPipe));
}

} // namespace AmdGpu
