#pragma once

// Large GCN programs for the decoder and translator benchmarks, made by repeating the llvm-mc
// corpus's instructions, and the decode loop they are measured against.

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/types.h"
#include "shader_recompiler/frontend/decode.h"

namespace Bench {

struct GcnProgram {
    std::vector<u32> words;
    std::size_t instructions = 0;
};

/// The instruction words of a corpus line: the hex words before its first tab.
inline std::vector<u32> CorpusWords(const std::string& line) {
    std::vector<u32> words;
    std::stringstream hex{line.substr(0, line.find('\t'))};
    std::string word;
    while (hex >> word) {
        words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
    }
    return words;
}

/// `pieces` (the words of one instruction each) repeated in order until the program holds at
/// least `target` instructions; empty without pieces.
inline GcnProgram RepeatInstructions(const std::vector<std::vector<u32>>& pieces,
                                     std::size_t target) {
    GcnProgram program;
    while (program.instructions < target && !pieces.empty()) {
        for (const auto& piece : pieces) {
            program.words.insert(program.words.end(), piece.begin(), piece.end());
            ++program.instructions;
        }
    }
    return program;
}

/// Decodes the whole program and returns the number of instructions decoded.
inline std::size_t DecodeAll(const GcnProgram& program) {
    Shader::Gcn::CodeSlice slice{program.words.data(), program.words.data() + program.words.size()};
    Shader::Gcn::InstructionDecoder decoder;
    std::size_t count = 0;
    while (slice.current < slice.end) {
        benchmark::DoNotOptimize(decoder.decodeInstruction(slice));
        ++count;
    }
    return count;
}

} // namespace Bench
