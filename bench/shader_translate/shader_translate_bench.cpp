// Translation throughput over a large program made of the llvm-mc scalar-ALU and data-share
// corpora, next to decoding the same program alone in the same run. Each shader-sized chunk of
// instructions is translated into a fresh block, as a shader is. Prints instructions per second of
// both and their ratio.

#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translator.h"
#include "shader_recompiler/pools.h"
#include "support/gcn_program.h"
#include "support/median_reporter.h"

namespace {

using namespace Shader::Gcn;

// Loads both corpora once, before main, into a constant program that the two benchmarks share.
// DecodeAll turns its words into decoded instructions; DecodeAndTranslate calls DecodeAll itself
// and then emits IR chunk by chunk, so its time includes the decoding that BM_DecodeOnly measures
// alone. main finds both medians by function name and counter name, so a renamed benchmark or
// counter would print as a missing figure.
constexpr std::size_t kInstructions = 100000;
constexpr std::size_t kChunk = 1000; // instructions per block: a large shader
constexpr int kRepetitions = 9;

Bench::GcnProgram LoadProgram() {
    std::vector<std::vector<u32>> pieces;
    for (const char* path : {ZQ_SCALAR_ALU_CORPUS, ZQ_DATA_SHARE_CORPUS}) {
        std::ifstream file{path};
        std::string line;
        // A file that fails to open yields no lines. If both fail, the program is empty, both
        // rates are 0 and main prints a missing figure instead of a ratio.
        while (std::getline(file, line)) {
            // A blank line would become a piece without words that still counts as an instruction,
            // inflating the reported rate.
            if (line.empty() || line[0] == '#') {
                continue;
            }
            pieces.push_back(Bench::CorpusWords(line));
        }
    }
    // Whole passes only, so the target can be overshot: 3000 pieces take 34 passes and give 102000
    // instructions.
    return Bench::RepeatInstructions(pieces, kInstructions);
}

const Bench::GcnProgram kProgram = LoadProgram();

std::vector<DecodedInstruction> DecodeAll() {
    CodeSlice slice{kProgram.words.data(), kProgram.words.data() + kProgram.words.size()};
    InstructionDecoder decoder;
    std::vector<DecodedInstruction> insts;
    insts.reserve(kProgram.instructions);
    // Ends only because decodeInstruction moves slice.current forward past the words it consumed.
    while (slice.current < slice.end) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

void Translate(const DecodedInstruction& inst, Translator& translator) {
    switch (inst.category) {
    case InstructionCategory::ScalarALU:
        translator.EmitScalarAlu(inst);
        break;
    case InstructionCategory::DataShare:
        translator.EmitDataShare(inst);
        break;
    // Other categories emit nothing, yet still count in the reported rate.
    default:
        break;
    }
}

/// Decoding and translation, a fresh block (and pools) per chunk.
std::size_t DecodeAndTranslate() {
    const std::vector<DecodedInstruction> insts = DecodeAll();
    std::size_t emitted = 0;
    for (std::size_t first = 0; first < insts.size(); first += kChunk) {
        // Declared before the translator, so the pools that own the block outlive it.
        Shader::Pools pools;
        Shader::IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        Shader::Info info{};
        info.stage = Shader::HwStage::Compute;
        const Shader::RuntimeInfo runtime_info{};
        const Shader::Profile profile{};
        Translator translator{info, runtime_info, profile};
        translator.SetBlock(*block);
        // The final chunk may be short: with 102500 instructions it covers 102000 to 102499.
        const std::size_t last = std::min(first + kChunk, insts.size());
        for (std::size_t i = first; i < last; ++i) {
            Translate(insts[i], translator);
        }
        emitted += block->Instructions().size();
    }
    return emitted;
}

void BM_DecodeAndTranslate(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeAndTranslate());
    }
    // The count is per iteration and the flag scales it by iterations over time: 100000
    // instructions in 10 ms report 1e7 per second.
    state.counters["instructions/s"] = benchmark::Counter(
        static_cast<double>(kProgram.instructions), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeAndTranslate)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_DecodeOnly(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeAll());
    }
    state.counters["instructions/s"] = benchmark::Counter(
        static_cast<double>(kProgram.instructions), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeOnly)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        std::printf("%zu instructions (%zu words)\n", kProgram.instructions, kProgram.words.size());
        Bench::PrintComparison(
            "instructions per second, decoded and translated",
            reporter.Counter("BM_DecodeAndTranslate", "instructions/s"), "decoding alone",
            reporter.Counter("BM_DecodeOnly", "instructions/s"), "/s", Bench::Goal::None());
    });
}
