// Translation throughput of the vector memory translators over a large program made of the
// llvm-mc corpus's buffer and image instructions (those with a translation), next to decoding the
// same program alone. Each translated instruction goes into a block of the compilation's pools,
// which are emptied every 4,096 instructions as a translation would empty them. Prints
// instructions per second of both and the ratio of their times.

#include <cstdio>
#include <cstdlib>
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

using namespace Shader;
using namespace Shader::Gcn;

constexpr int kRepetitions = 7;
constexpr std::size_t kTarget = 100000;
constexpr std::size_t kBlockSize = 4096;

bool IsVectorMemoryWord(u32 word) {
    const u32 top = word & 0xFC000000u;
    return top == 0xE0000000u || top == 0xE8000000u || top == 0xF0000000u;
}

/// The corpus's vector memory instructions that translate without a missing-opcode report,
/// repeated to about 100,000 instructions.
Bench::GcnProgram LoadProgram() {
    std::vector<std::vector<u32>> pieces;
    std::ifstream file{ZQ_VECTOR_MEMORY_CORPUS};
    std::string line;
    Info info{};
    RuntimeInfo runtime_info{};
    const Profile profile{};
    while (std::getline(file, line)) {
        // The cache invalidations have no operand types (the decoder refuses them); the gather
        // whose compare reads component 1 stops the translator.
        if (line.empty() || line[0] == '#' || line.find("wbinvl1") != std::string::npos ||
            line.find("gather4_c v[1:4], v[2:5], s[8:15], s[4:7] dmask:0x2") != std::string::npos) {
            continue;
        }
        std::vector<u32> words = Bench::CorpusWords(line);
        if (!IsVectorMemoryWord(words[0])) {
            continue;
        }
        CodeSlice slice{words.data(), words.data() + words.size()};
        const DecodedInstruction inst = InstructionDecoder{}.decodeInstruction(slice);
        Pools pools;
        Translator translator{info, runtime_info, profile};
        translator.SetBlock(*pools.block_pool.Create(pools.inst_pool));
        info.has_untranslated_instruction = 0;
        translator.EmitVectorMemory(inst);
        if (info.has_untranslated_instruction == 0) {
            pieces.push_back(std::move(words));
        }
    }
    return Bench::RepeatInstructions(pieces, kTarget);
}

const Bench::GcnProgram& TheProgram() {
    static const Bench::GcnProgram program = LoadProgram();
    return program;
}

std::size_t DecodeAll() {
    return Bench::DecodeAll(TheProgram());
}

std::size_t TranslateAll(Pools& pools) {
    const Bench::GcnProgram& program = TheProgram();
    Info info{};
    RuntimeInfo runtime_info{};
    const Profile profile{};
    Translator translator{info, runtime_info, profile};
    CodeSlice slice{program.words.data(), program.words.data() + program.words.size()};
    InstructionDecoder decoder;
    std::size_t count = 0;
    while (slice.current < slice.end) {
        if (count % kBlockSize == 0) {
            pools.ReleaseContents();
            translator.SetBlock(*pools.block_pool.Create(pools.inst_pool));
        }
        const DecodedInstruction inst = decoder.decodeInstruction(slice);
        translator.next_pc = static_cast<u32>(4 * (slice.current - program.words.data()));
        translator.EmitVectorMemory(inst);
        ++count;
    }
    benchmark::DoNotOptimize(info.has_untranslated_instruction);
    return count;
}

void BM_DecodeAndTranslate(benchmark::State& state) {
    Pools pools;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TranslateAll(pools));
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(TheProgram().instructions),
                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeAndTranslate)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_DecodeOnly(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeAll());
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(TheProgram().instructions),
                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeOnly)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    // The corpus's opcodes without a translation are reported while it is sorted out; the
    // reports are not what is measured.
    setenv("ZQ_GPU_LOG", "critical", 0);
    // Loaded before the runs so that the first one does not pay for it.
    const Bench::GcnProgram& program = TheProgram();
    return Bench::RunBenchmarks(argc, argv, [&program](const Bench::MedianReporter& reporter) {
        std::printf("%zu vector memory instructions (%zu words)\n", program.instructions,
                    program.words.size());
        Bench::PrintComparison(
            "instructions per second, decoded and translated",
            reporter.Counter("BM_DecodeAndTranslate", "instructions/s"), "decoding alone",
            reporter.Counter("BM_DecodeOnly", "instructions/s"), "/s", Bench::Goal::None());
        Bench::PrintTimePair(reporter, "time per program", "BM_DecodeAndTranslate", "BM_DecodeOnly",
                             0);
    });
}
