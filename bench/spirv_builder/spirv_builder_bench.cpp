// Building and assembling a module of a few thousand instructions, next to writing the same number
// of words into a vector (the floor any builder has to pay). Prints both and their ratio.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "adapters/spirv/module.h"
#include "support/median_reporter.h"

namespace {

constexpr int ArithmeticOps = 4000;
constexpr int kRepetitions = 5;

/// A compute function with ArithmeticOps integer and float operations over a few constants,
/// repeated immediates included (they hit the constant table), then assembled.
std::vector<std::uint32_t> BuildModule() {
    using Spirv::Id;
    Spirv::Module m{0x00010600};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.TypeVoid();
    const Id u32 = m.TypeInt(32, false);
    const Id f32 = m.TypeFloat(32);
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.OpLabel();
    Id a = m.Constant(u32, 1u);
    Id f = m.Constant(f32, 1.0f);
    for (int i = 0; i < ArithmeticOps; ++i) {
        const Id c = m.Constant(u32, static_cast<std::uint32_t>(i % 64));
        switch (i % 4) {
        case 0:
            a = m.OpIAdd(u32, a, c);
            break;
        case 1:
            a = m.OpBitwiseXor(u32, a, c);
            break;
        case 2:
            f = m.OpFMul(f32, f, m.OpConvertUToF(f32, a));
            break;
        default:
            a = m.OpSelect(u32, m.OpULessThan(m.TypeBool(), a, c), a, c);
            break;
        }
    }
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", {});
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1u, 1u, 1u);
    return m.Assemble();
}

/// The reference: the same number of words pushed into a vector, then copied out once.
std::vector<std::uint32_t> WriteWords(std::size_t count) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < count; ++i) {
        words.push_back(static_cast<std::uint32_t>(i * 2654435761u));
    }
    return std::vector<std::uint32_t>(words.begin(), words.end());
}

const std::size_t ModuleWords = BuildModule().size();

void BM_BuildAndAssembleModule(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildModule());
    }
    state.counters["words"] = static_cast<double>(ModuleWords);
}
BENCHMARK(BM_BuildAndAssembleModule)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_PlainWordVector(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(WriteWords(ModuleWords));
    }
    state.counters["words"] = static_cast<double>(ModuleWords);
}
BENCHMARK(BM_PlainWordVector)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        const std::string what = "module of " + std::to_string(ModuleWords) + " words";
        Bench::PrintTimePair(reporter, what.c_str(), "BM_BuildAndAssembleModule",
                             "BM_PlainWordVector", 0);
    });
}
