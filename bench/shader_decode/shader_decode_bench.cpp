// Decode throughput over a large program made of the llvm-mc corpus (every supported instruction
// without a DPP word, which logs a line each), next to a plain loop that only walks the same words.
// Prints instructions per second of both and their ratio.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/frontend/control_flow_helpers.h"
#include "shader_recompiler/frontend/decode.h"
#include "support/gcn_program.h"
#include "support/median_reporter.h"

namespace {

using namespace Shader::Gcn;

constexpr int kRepetitions = 5;

// Splits at every tab and keeps empty fields, so positions stay fixed: "a", two tabs, then "b"
// gives three fields with an empty one in the middle. An empty line gives no fields at all.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream{line};
    std::string field;
    while (std::getline(stream, field, '\t')) {
        fields.push_back(field);
    }
    return fields;
}

/// Whether the decoder accepts the opcode (unsupported opcodes have Undefined types and stop).
bool Supported(const std::string& encoding_name, const std::string& opcode_name) {
    // The corpus gives encodings by name, so each value listed here is turned into its name and
    // compared. An encoding left out of this list makes all its corpus lines count as unsupported.
    for (u32 e : {0x80000000u, 0xB0000000u, 0xBE800000u, 0xBF000000u, 0xBF800000u, 0x7C000000u,
                  0x00000000u, 0x7E000000u, 0xD0000000u, 0xC8000000u, 0xC0000000u, 0xD8000000u,
                  0xE0000000u, 0xE8000000u, 0xF0000000u, 0xF8000000u, 0xCC000000u}) {
        const Encoding encoding = static_cast<Encoding>(e);
        if (EncodingName(encoding) != encoding_name) {
            continue;
        }
        for (std::size_t i = 0; i < OpcodeNameCount(); ++i) {
            // The first table entry with this name decides the answer at once. If the name is not
            // in the table, the search falls through to the final false.
            if (OpcodeNameAt(i) == opcode_name) {
                const Opcode opcode = static_cast<Opcode>(OpcodeValueAt(i));
                const OpcodeFormat f =
                    InstructionFormat(encoding, FormatTableIndex(encoding, opcode));
                return f.src_type != ScalarType::Undefined && f.dst_type != ScalarType::Undefined;
            }
        }
    }
    return false;
}

/// The corpus instructions the decoder accepts, repeated to about 200,000 instructions.
Bench::GcnProgram LoadProgram() {
    std::vector<std::vector<u32>> pieces;
    // If the file cannot be opened, the first getline fails and pieces stays empty.
    std::ifstream file{ZQ_DECODE_CORPUS};
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#' || line.find("_dpp") != std::string::npos) {
            continue;
        }
        const auto fields = Fields(line);
        // The size test must come first, because Supported is given fields 1 and 2. Field 0 holds
        // the text that CorpusWords turns into instruction words.
        if (fields.size() < 3 || !Supported(fields[1], fields[2])) {
            continue;
        }
        pieces.push_back(Bench::CorpusWords(fields[0]));
    }
    return Bench::RepeatInstructions(pieces, 200000);
}

// Built once during static initialization, so loading stays outside the timed loops and both
// benchmarks read the same words.
const Bench::GcnProgram kProgram = LoadProgram();

std::size_t DecodeAll() {
    return Bench::DecodeAll(kProgram);
}

/// The floor: read every word once.
u64 WalkWords() {
    u64 sum = 0;
    for (const u32 word : kProgram.words) {
        sum += word;
        // Making each partial sum observable keeps the compiler from vectorizing the loop or
        // dropping reads, so the words are really visited one by one.
        benchmark::DoNotOptimize(sum);
    }
    return sum;
}

void BM_Decode(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeAll());
    }
    // This counter kind multiplies the value by the iteration count and divides by the elapsed
    // time: 200,000 instructions over 1,000 iterations in 2 seconds would show 100 million per
    // second.
    state.counters["instructions/s"] = benchmark::Counter(
        static_cast<double>(kProgram.instructions), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Decode)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_WalkWords(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(WalkWords());
    }
    state.counters["instructions/s"] = benchmark::Counter(
        static_cast<double>(kProgram.instructions), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WalkWords)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        std::printf("%zu instructions (%zu words)\n", kProgram.instructions, kProgram.words.size());
        // The counter names must match the strings set in the benchmarks.
        Bench::PrintComparison("instructions per second, decoded",
                               reporter.Counter("BM_Decode", "instructions/s"), "word walk",
                               reporter.Counter("BM_WalkWords", "instructions/s"), "/s",
                               Bench::Goal::None());
    });
}
