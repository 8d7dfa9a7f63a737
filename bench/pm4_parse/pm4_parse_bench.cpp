// Graphics-ring parse throughput: the command processor parses a large synthetic stream of
// register writes and draws (with a rasterizer that does nothing), against a plain loop that only
// walks the packet headers of the same stream. Prints packets per second for both and the ratio;
// the difference is the cost of decoding, register state, hashing and handler dispatch.

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/median_reporter.h"

#include "core/platform.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace {

using AmdGpu::MakeType3Header;
using Op = AmdGpu::Pm4ItOpcode;

constexpr int kRepetitions = 5;
constexpr u32 kDraws = 20000; // each draw comes with five register packets

class NullRasterizer final : public AmdGpu::RasterizerInterface {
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
};

struct Stream {
    std::vector<u32> dwords;
    u64 packets{};
};

const Stream& SyntheticStream() {
    static const Stream stream = [] {
        Stream s;
        const auto packet = [&s](Op op, std::initializer_list<u32> body) {
            s.dwords.push_back(MakeType3Header(op, static_cast<u32>(body.size())));
            s.dwords.insert(s.dwords.end(), body.begin(), body.end());
            ++s.packets;
        };
        for (u32 i = 0; i < kDraws; ++i) {
            packet(Op::SetContextReg, {0x200 + (i % 64), i, i + 1});
            packet(Op::SetContextReg, {0x318, i, 0, 0, 0});
            packet(Op::SetShReg, {0x0C, i, i, i, i});
            packet(Op::SetUconfigReg, {0x24C, i});
            packet(Op::NumInstances, {1});
            packet(Op::DrawIndexAuto, {3 + i % 100, 2});
        }
        return s;
    }();
    return stream;
}

void BM_LiverpoolParse(benchmark::State& state) {
    const Stream& stream = SyntheticStream();
    std::atomic<u32> batches{0};
    auto& irq = Platform::IrqController::Instance();
    NullRasterizer rasterizer;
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
    benchmark::DoNotOptimize(rasterizer.draws);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(stream.packets),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LiverpoolParse)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_HeaderWalk(benchmark::State& state) {
    const Stream& stream = SyntheticStream();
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
BENCHMARK(BM_HeaderWalk)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Bench::PrintComparison("PM4 parse", reporter.Counter("BM_LiverpoolParse", "packets/s"),
                           "header walk", reporter.Counter("BM_HeaderWalk", "packets/s"),
                           "packets/s");
    benchmark::Shutdown();
    return 0;
}
