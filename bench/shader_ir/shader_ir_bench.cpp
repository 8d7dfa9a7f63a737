// Cost of making IR through the emitter (pooled instruction, argument use records, type checks)
// against a plain loop that appends the same number of small records to a reserved vector, the
// least any IR representation has to do. Steady state: the pools are released and reused, as the
// pipeline cache reuses them between translations.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/median_reporter.h"

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/pools.h"

namespace {

using namespace Shader::IR;

constexpr int kRepetitions = 7;
constexpr std::size_t kChainLength = 4096;

void BM_EmitterChain(benchmark::State& state) {
    Shader::Pools pools;
    for (auto _ : state) {
        pools.ReleaseContents();
        Block* block = pools.block_pool.Create(pools.inst_pool);
        IREmitter ir{*block};
        U32 value = ir.GetScalarReg(ScalarReg{0});
        for (std::size_t i = 1; i < kChainLength; ++i) {
            value = U32{ir.IAdd(value, U32{Value{u32{1}}})};
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChainLength));
}
BENCHMARK(BM_EmitterChain)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

struct PlainRecord {
    u32 opcode;
    u32 arg0;
    u32 arg1;
};

void BM_PlainRecordChain(benchmark::State& state) {
    std::vector<PlainRecord> records;
    records.reserve(kChainLength);
    for (auto _ : state) {
        records.clear();
        records.push_back({46, 0, 0});
        for (u32 i = 1; i < kChainLength; ++i) {
            records.push_back({274, i - 1, 1});
        }
        benchmark::DoNotOptimize(records.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChainLength));
}
BENCHMARK(BM_PlainRecordChain)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        const auto per_inst = [&](const char* name) {
            const auto nanos = reporter.Nanoseconds(name);
            return nanos ? std::optional<double>{*nanos / kChainLength} : std::nullopt;
        };
        Bench::PrintComparison("instruction made", per_inst("BM_EmitterChain"), "plain records",
                               per_inst("BM_PlainRecordChain"), "ns");
    });
}
