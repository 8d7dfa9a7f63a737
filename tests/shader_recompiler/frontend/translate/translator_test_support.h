#pragma once

// Shared pieces of the translator tests: a translator over a block of its own, operands built by
// hand; the stop patterns of the IR tests apply. Translated blocks are run on the IR
// evaluator (tests/shader_recompiler/common) and compared with a reference model.

#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/control_flow_helpers.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/fixture_lines.h"
#include "shader_recompiler/frontend/translate/translator.h"
#include "shader_recompiler/frontend/translate/wave_model.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/pools.h"

namespace Shader::Gcn::TranslatorTest {

/// A translator whose emitter appends to a fresh block; records of its own.
struct TranslatorFixture {
    Pools pools;
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    Info info{};
    RuntimeInfo runtime_info{};
    Profile profile{};
    Translator translator{info, runtime_info, profile};

    TranslatorFixture() { translator.SetBlock(*block); }

    /// Starts a new empty block (the registers written by earlier blocks stay in an evaluator).
    IR::Block& NextBlock() {
        block = pools.block_pool.Create(pools.inst_pool);
        translator.SetBlock(*block);
        return *block;
    }
};

/// An operand of the given kind and code without modifiers.
inline Operand MakeOperand(OperandKind kind, u32 code) {
    Operand operand;
    operand.kind = kind;
    operand.code = code;
    return operand;
}
inline Operand MakeOperand(u32 kind, u32 code) {
    return MakeOperand(static_cast<OperandKind>(kind), code);
}

using IR::Testing::StopPattern;

/// The one instruction that `words` hold, decoded.
inline DecodedInstruction DecodeOne(const std::vector<u32>& words) {
    CodeSlice slice{words.data(), words.data() + words.size()};
    return InstructionDecoder{}.decodeInstruction(slice);
}

/// One line of an llvm-mc corpus: the words and the assembly as llvm-mc printed it.
struct CorpusLine {
    std::vector<u32> words;
    std::string text;
};

/// The lines of the corpus file `name` in this directory (words<TAB>assembly).
inline std::vector<CorpusLine> ReadCorpus(std::string_view name) {
    std::vector<CorpusLine> corpus;
    for (const std::string& line : TestSupport::FixtureLines("translate/" + std::string(name))) {
        const auto tab = line.find('\t');
        CorpusLine c;
        std::istringstream words{line.substr(0, tab)};
        std::string word;
        while (words >> word) {
            c.words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        c.text = line.substr(tab + 1);
        corpus.push_back(std::move(c));
    }
    return corpus;
}

/// The vector-memory corpus, read once.
inline const std::vector<CorpusLine>& VectorMemoryCorpus() {
    static const std::vector<CorpusLine> corpus = ReadCorpus("vector_memory_corpus.txt");
    return corpus;
}

/// The decoded instruction of the corpus line whose assembly is `text`; throws when none is.
inline DecodedInstruction DecodeCorpusLine(const std::vector<CorpusLine>& corpus,
                                           std::string_view text) {
    for (const CorpusLine& line : corpus) {
        if (line.text == text) {
            return DecodeOne(line.words);
        }
    }
    throw std::invalid_argument(std::string(text));
}

/// Whether the decoder's format table has the line's encoding of its opcode: some 64-bit forms of
/// one-source opcodes (V_CVT_F32_UBYTE0, for one) have no entry, and their words stop in the
/// decoder before any translation.
inline bool DecodableCorpusLine(const CorpusLine& line) {
    const bool vop3 = (line.words[0] >> 26) == 0x34;
    if (!vop3) {
        return true;
    }
    const Opcode opcode = static_cast<Opcode>(ParseAsm(line.text).opcode);
    const OpcodeFormat format =
        InstructionFormat(Encoding::VOP3, FormatTableIndex(Encoding::VOP3, opcode));
    return format.src_type != ScalarType::Undefined && format.dst_type != ScalarType::Undefined;
}

/// Edits one to three random words of guest code in place: a flipped bit, a changed byte or a
/// random word each (the mutations of the fuzz tests of guest shader code).
template <typename Rng>
void MutateCodeWords(Rng& rng, std::vector<u32>& words) {
    const u32 edits = 1 + static_cast<u32>(rng() % 3);
    for (u32 e = 0; e < edits; ++e) {
        const std::size_t at = rng() % words.size();
        switch (rng() % 3) {
        case 0: // one random bit
            words[at] ^= 1u << (rng() % 32);
            break;
        case 1: // a random byte
            words[at] ^= static_cast<u32>(rng() & 0xFF) << (8 * (rng() % 4));
            break;
        default: // a random word
            words[at] = static_cast<u32>(rng());
            break;
        }
    }
}

/// Translates the instruction of `words` with the vector ALU dispatcher into a fresh block of
/// `f` and runs that block on 64 lanes from `state`; the state it leaves.
inline WaveState RunVectorAlu(TranslatorFixture& f, const std::vector<u32>& words,
                              const WaveState& state) {
    IR::Block& block = f.NextBlock();
    f.translator.EmitVectorAlu(DecodeOne(words));
    IR::Testing::Evaluator eval{WAVE_LANES};
    state.LoadInto(eval);
    eval.Run(block);
    return WaveState::ReadFrom(eval);
}

} // namespace Shader::Gcn::TranslatorTest
