// Graphics-ring parse throughput, in two streams, each against a plain loop that only walks the
// packet headers of the same stream (packets per second for both and the ratio):
// - register writes and draws, parsed by the command processor with a rasterizer that does
//   nothing: the cost of decoding, register state, hashing and handler dispatch;
// - WRITE_DATA, EVENT_WRITE_EOP and a WAIT_REG_MEM on that fence that is already satisfied,
//   through the program's draw pipe (Vulkan::DrawPipe and its in-order packets, with no Vulkan
//   device behind it): the cost of the in-order callbacks, the pending-write records, the early
//   pass of the wait and the hand-over of the packets to the pipe's record thread; its WRITE_DATA
//   and EOP words lie outside guest memory (as a game's static labels and the video-out labels
//   do), written with plain stores as in zqport, and once more through the kernel's copy;
// - the same stream through the tests' stand-in pipe (FakeRasterizer), which hands every packet
//   over under a mutex, wakes its thread through a condition variable for each one and allocates
//   a queue entry per packet. The fence figure used to be taken through it: its cost is that
//   stand-in's, a system call and a thread wake-up per packet, not the program's.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/median_reporter.h"

#include "core/fault/recovery_point.h"
#include "core/platform.h"
#include "runtime/fault_report.h"
#include "video_core/amdgpu/fake_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/renderer_vulkan/rasterizer/draw_packet.h"
#include "video_core/renderer_vulkan/rasterizer/draw_pipe.h"

namespace {

using AmdGpu::MakeType3Header;
using Op = AmdGpu::Pm4ItOpcode;

constexpr int kRepetitions = 5;
constexpr u32 kDraws = 20000;   // each draw comes with five register packets
constexpr u32 kTriples = 20000; // WRITE_DATA, EOP and WAIT_REG_MEM

class NullRasterizer : public AmdGpu::RasterizerInterface {
public:
    AmdGpu::DrawPreparationInterface* DrawPreparation() override { return nullptr; }
    bool MarkersEnabled() const override { return false; }
    void DrainDrawPipe(u32, u32, const char*) override {}
    void PublishWrites() override {}
    void WaitRecorderProgress() override {}
    void OnSubmit() override {}
    void Flush() override {}
    void RetireHeldResources() override {}
    void ScopeMarkerBegin(std::string_view) override {}
    void ScopeMarkerEnd() override {}
    void PushDebugLabel(std::string_view) override {}
    void PopDebugLabel() override {}
    void InsertDebugLabel(std::string_view, const std::array<float, 4>&) override {}
    void Draw(bool, u32, const Vulkan::PreparedDraw*) override { ++draws; }
    void DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u32, u32) override {}
    void DispatchDirect() override {}
    void DispatchIndirect(VAddr, u32) override {}
    void FillBuffer(VAddr, u32, u32, bool) override {}
    void CopyBuffer(VAddr, VAddr, u32, bool, bool) override {}
    AmdGpu::ConstantDumpRanges& ConstantDumps() override { return constant_dumps; }
    bool RunInOrder(AmdGpu::InOrderCallback callback, AmdGpu::Liverpool& gpu,
                    std::span<const u32> payload, u32) override {
        callback(gpu, payload);
        return false;
    }
    bool HasDrawPipe() const override { return false; }
    u64 DrawPipeWritePosition() const override { return 0; }
    u64 DrawPipeConsumedPosition() const override { return 0; }
    bool OnDrawPipeRecordThread() const override { return false; }
    void RecordGpuWriteRange(VAddr, u64) override {}
    void Finish() override {}
    void WaitHostCopies() override {}
    void SignalAfterHostCopies(Common::UniqueFunction<void> closure) override { closure(); }
    void ProcessDownloadImages() override {}
    u32 ReadGds(u32) override { return 0; }
    void CopyGdsToMemory(VAddr, u32, u32) override {}
    void BeginProfilerFrame() override {}

    u64 draws{};
    AmdGpu::ConstantDumpRanges constant_dumps;
};

/// The null rasterizer with the program's draw pipe: in-order callbacks travel as in-order packets
/// and run on the pipe's record thread, as the real rasterizer queues them.
class DrawPipeRasterizer final : public NullRasterizer {
public:
    DrawPipeRasterizer()
        : pipe{&RunPacket, this, Vulkan::DrawPipeOptionsFromEnvironment()} {}

    /// As the rasterizer's entry check: only the command-processor thread waits, never the
    /// record thread running an in-order callback.
    void DrainDrawPipe(u32 slot, u32 line, const char* label) override {
        if (!Vulkan::IsDrawPipeRecordThread()) {
            pipe.Drain(slot, line, label);
        }
    }
    void PublishWrites() override { pipe.PublishWrites(); }
    bool RunInOrder(AmdGpu::InOrderCallback callback, AmdGpu::Liverpool& gpu,
                    std::span<const u32> payload, u32) override {
        liverpool = &gpu; // published with the packet
        Vulkan::EnqueueInOrderCall(pipe, callback, payload);
        return true;
    }
    bool HasDrawPipe() const override { return true; }
    u64 DrawPipeWritePosition() const override { return pipe.WritePosition(); }
    u64 DrawPipeConsumedPosition() const override { return pipe.ConsumedPosition(); }
    bool OnDrawPipeRecordThread() const override { return Vulkan::IsDrawPipeRecordThread(); }
    /// Entry checks that found packets queued and waited.
    u64 WaitedDrains() const { return pipe.WaitedDrains(); }

private:
    static void RunPacket(void* user, const u8* body, u32) {
        auto* self = static_cast<DrawPipeRasterizer*>(user);
        Vulkan::RunInOrderCall(body - Vulkan::DrawPipe::HeaderBytes, *self->liverpool);
    }

    AmdGpu::Liverpool* liverpool = nullptr;
    Vulkan::DrawPipe pipe;
};

struct Stream {
    std::vector<u32> dwords;
    u64 packets{};
};

// Appends one type-3 packet and counts it.
void Packet(Stream& s, Op op, std::initializer_list<u32> body) {
    s.dwords.push_back(MakeType3Header(op, static_cast<u32>(body.size())));
    s.dwords.insert(s.dwords.end(), body.begin(), body.end());
    ++s.packets;
}

const Stream& SyntheticStream() {
    static const Stream stream = [] {
        Stream s;
        for (u32 i = 0; i < kDraws; ++i) {
            Packet(s, Op::SetContextReg, {0x200 + (i % 64), i, i + 1});
            Packet(s, Op::SetContextReg, {0x318, i, 0, 0, 0});
            Packet(s, Op::SetShReg, {0x0C, i, i, i, i});
            Packet(s, Op::SetUconfigReg, {0x24C, i});
            Packet(s, Op::NumInstances, {1});
            Packet(s, Op::DrawIndexAuto, {3 + i % 100, 2});
        }
        return s;
    }();
    return stream;
}

// The words the fence stream writes: a data word and the fence that the waits test.
alignas(8) u32 fence_words[2];

const Stream& FenceStream() {
    static const Stream stream = [] {
        const auto lo = [](const void* p) { return static_cast<u32>(reinterpret_cast<VAddr>(p)); };
        const auto hi = [](const void* p) {
            return static_cast<u32>(reinterpret_cast<VAddr>(p) >> 32);
        };
        const u32* data = &fence_words[0];
        const u32* fence = &fence_words[1];
        Stream s;
        for (u32 i = 0; i < kTriples; ++i) {
            Packet(s, Op::WriteData, {0x500, lo(data), hi(data), i});
            // Data select 1 (32 bits), no interrupt.
            Packet(s, Op::EventWriteEop,
                   {0x504, lo(fence), (hi(fence) & 0xFFFF) | (1u << 29), i, 0});
            // Memory space, function 3 (==).
            Packet(s, Op::WaitRegMem, {0x13, lo(fence), hi(fence), i, 0xFFFFFFFF, 10});
        }
        return s;
    }();
    return stream;
}

// Submits `stream` once per iteration and waits for the batch that finished it.
void ParseThrough(benchmark::State& state, const Stream& stream,
                  AmdGpu::RasterizerInterface& rasterizer) {
    std::atomic<u32> batches{0};
    auto& irq = Platform::IrqController::Instance();
    {
        AmdGpu::Liverpool gpu;
        gpu.SetRasterizer(&rasterizer);
        const u64 key = reinterpret_cast<u64>(&batches);
        irq.Register(
            Platform::InterruptId::GpuIdle,
            [&batches](Platform::InterruptId) {
                batches.fetch_add(1);
                batches.notify_all();
            },
            key);
        for (auto _ : state) {
            const u32 before = batches.load();
            gpu.CopyCmdBuffers(reinterpret_cast<VAddr>(stream.dwords.data()),
                               static_cast<u32>(stream.dwords.size()), 0, 0);
            while (batches.load() == before || gpu.pending_submissions.load() != 0) {
                batches.wait(batches.load());
            }
        }
        irq.Unregister(Platform::InterruptId::GpuIdle, key);
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(stream.packets),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

// Walks only the packet headers of `stream`, once per iteration.
void WalkHeaders(benchmark::State& state, const Stream& stream) {
    for (auto _ : state) {
        const u32* p = stream.dwords.data();
        const u32* end = p + stream.dwords.size();
        u64 packets = 0;
        while (p < end) {
            const AmdGpu::Pm4Type3Header header{*p};
            p += header.PacketDwords();
            ++packets;
        }
        benchmark::DoNotOptimize(packets);
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(stream.packets),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LiverpoolParse(benchmark::State& state) {
    NullRasterizer rasterizer;
    ParseThrough(state, SyntheticStream(), rasterizer);
    benchmark::DoNotOptimize(rasterizer.draws);
}
BENCHMARK(BM_LiverpoolParse)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_HeaderWalk(benchmark::State& state) {
    WalkHeaders(state, SyntheticStream());
}
BENCHMARK(BM_HeaderWalk)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_FencesThroughDrawPipe(benchmark::State& state) {
    DrawPipeRasterizer rasterizer;
    ParseThrough(state, FenceStream(), rasterizer);
    // What a fence costs: the waits of the command processor for the record thread per triple.
    state.counters["waits per triple"] =
        static_cast<double>(rasterizer.WaitedDrains()) /
        static_cast<double>(std::max<u64>(state.iterations() * kTriples, 1));
}
BENCHMARK(BM_FencesThroughDrawPipe)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The same through the kernel's copy, as every fence write outside guest memory was made before
// the fault handler served them (and still is in a process without it).
void BM_FencesThroughDrawPipeKernelCopy(benchmark::State& state) {
    Core::SetRecoveryPointsServed(false);
    BM_FencesThroughDrawPipe(state);
    Core::SetRecoveryPointsServed(true);
}
BENCHMARK(BM_FencesThroughDrawPipeKernelCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_FencesThroughFakePipe(benchmark::State& state) {
    TestSupport::CallLog log;
    log.mute = true;
    TestSupport::FakeRasterizer rasterizer{log};
    rasterizer.EnablePipe();
    rasterizer.ReleasePipe(std::numeric_limits<std::size_t>::max() / 2);
    ParseThrough(state, FenceStream(), rasterizer);
}
BENCHMARK(BM_FencesThroughFakePipe)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_FenceHeaderWalk(benchmark::State& state) {
    WalkHeaders(state, FenceStream());
}
BENCHMARK(BM_FenceHeaderWalk)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    // As zqport at start-up: the fault handlers serve recovery points, so the fences' writes to
    // memory outside guest memory are plain stores instead of the kernel's copy.
    Runtime::InstallFaultHandlers();
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintComparison("PM4 parse", reporter.Counter("BM_LiverpoolParse", "packets/s"),
                               "header walk", reporter.Counter("BM_HeaderWalk", "packets/s"),
                               "packets/s");
        Bench::PrintComparison("fence packets through the draw pipe",
                               reporter.Counter("BM_FencesThroughDrawPipe", "packets/s"),
                               "header walk", reporter.Counter("BM_FenceHeaderWalk", "packets/s"),
                               "packets/s");
        Bench::PrintComparison("fence packets through the draw pipe, plain stores against the "
                               "kernel's copy",
                               reporter.Counter("BM_FencesThroughDrawPipe", "packets/s"),
                               "kernel copy",
                               reporter.Counter("BM_FencesThroughDrawPipeKernelCopy", "packets/s"),
                               "packets/s");
        Bench::PrintComparison("fence packets through the tests' stand-in pipe",
                               reporter.Counter("BM_FencesThroughFakePipe", "packets/s"),
                               "header walk", reporter.Counter("BM_FenceHeaderWalk", "packets/s"),
                               "packets/s");
    });
}
