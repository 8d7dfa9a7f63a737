// Random MUBUF, MTBUF, MIMG and VINTRP words (a fixed number from a fixed seed: wholly random
// fields, and llvm-mc corpus words with random fields rewritten) through the decoder and the
// vector memory and interpolation translators, with random register counts, fragment inputs,
// barycentric tables and profiles. Each input must be translated or end in one of the clean stops
// (exit status 23 after the Critical line); a crash, a sanitizer report or a hang fails. Each
// input runs in a child process because a stop ends the process.

#include <array>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"
#include "support/fuzz_cases.h"
#include "support/phased_child.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

enum Phase : char { Decoding = 'd', Translating = 't', Done = 'x' };

/// The translator's surroundings for one input, drawn from the case's engine.
struct Surroundings {
    u32 allocated_vgprs;
    u32 next_pc;
    bool manual_interpolation;
    bool barycentric_extension;
    std::array<PsInput, 32> inputs;
    std::array<IR::Attribute, 16> barycentrics;
};

Surroundings DrawSurroundings(::TestSupport::FuzzRng& rng) {
    Surroundings s{};
    s.allocated_vgprs = 4 * (1 + static_cast<u32>(rng() % 64));
    s.next_pc = static_cast<u32>(rng());
    s.manual_interpolation = rng() % 2;
    s.barycentric_extension = rng() % 2;
    for (PsInput& input : s.inputs) {
        input = {static_cast<u8>(rng() % 32), static_cast<u8>(rng() % 4 == 0),
                 static_cast<u8>(rng() % 8 == 0), static_cast<u8>(rng() % 4)};
    }
    for (IR::Attribute& attribute : s.barycentrics) {
        // Mostly barycentric pairs, sometimes another attribute or none.
        const u64 pick = rng() % 10;
        attribute = pick < 7 ? static_cast<IR::Attribute>(79 + pick)
                             : static_cast<IR::Attribute>(rng() % 101);
    }
    return s;
}

void TranslateWords(const std::vector<u32>& words, const Surroundings& s,
                    const std::function<void(char)>& mark) {
    mark(Decoding);
    const DecodedInstruction inst = DecodeOne(words);
    mark(Translating);
    TranslatorFixture f;
    f.runtime_info.allocated_vgpr_count = s.allocated_vgprs;
    f.runtime_info.fs_inputs = s.inputs;
    f.profile.manual_interpolation = s.manual_interpolation;
    f.profile.supports_fragment_shader_barycentric = s.barycentric_extension;
    f.translator.input_vgpr_barycentrics = s.barycentrics;
    f.translator.next_pc = s.next_pc;
    if (inst.category == InstructionCategory::VectorMemory) {
        f.translator.EmitVectorMemory(inst);
    } else if (inst.opcode == Opcode::V_INTERP_P2_F32) {
        f.translator.V_INTERP_P2_F32(inst);
    } else {
        // The first interpolation step and the flat move belong to the instruction loop; the
        // prologue's barycentric placement stands in for them here.
        f.translator.LoadAttributeToVectorReg(static_cast<IR::VectorReg>(inst.dst[0].code),
                                              IR::Attribute::BaryCoordSmooth, 0);
    }
    mark(Done);
}

/// The encodings' fixed high bits: MUBUF, MTBUF, MIMG (two words) and VINTRP (one word).
constexpr std::array<u32, 4> kMemoryEncodings{0xE0000000u, 0xE8000000u, 0xF0000000u, 0xC8000000u};

std::vector<u32> RandomWords(::TestSupport::FuzzRng& rng) {
    const u32 encoding = kMemoryEncodings[rng() % kMemoryEncodings.size()];
    std::vector<u32> words{encoding | (static_cast<u32>(rng()) & 0x03FFFFFFu)};
    if (encoding != 0xC8000000u) {
        words.push_back(static_cast<u32>(rng()));
    }
    return words;
}

/// A corpus word of the four encodings with one to three random fields of the second word (or
/// the control bits of the first) rewritten.
std::vector<u32> MutatedCorpusWords(::TestSupport::FuzzRng& rng) {
    static const std::vector<CorpusLine> corpus = [] {
        std::vector<CorpusLine> lines;
        for (CorpusLine& line : ReadCorpus("vector_memory_corpus.txt")) {
            const u32 top = line.words[0] & 0xFC000000u;
            if (top == 0xE0000000u || top == 0xE8000000u || top == 0xF0000000u ||
                top == 0xC8000000u) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }();
    std::vector<u32> words = corpus[rng() % corpus.size()].words;
    const u32 edits = 1 + static_cast<u32>(rng() % 3);
    for (u32 i = 0; i < edits; ++i) {
        const u32 field = static_cast<u32>(rng() % 5);
        const u32 value = static_cast<u32>(rng());
        if (words.size() == 1 || field == 4) {
            // Control bits below the opcode field (offsets, DMASK, GLC, DA, R128, ATTR, VSRC).
            words[0] = (words[0] & ~0xFFFFu) | (value & 0xFFFFu);
        } else {
            // One byte of the register fields: VADDR, VDATA, SRSRC/SSAMP, SOFFSET.
            const u32 shift = 8 * field;
            words[1] = (words[1] & ~(0xFFu << shift)) | ((value & 0xFFu) << shift);
        }
    }
    return words;
}

TEST(VectorMemoryFuzz, RandomWordsEndInTranslationOrACleanStop) {
    u32 translated = 0;
    u32 translation_stops = 0;
    const ::TestSupport::FuzzRun run =
        ::TestSupport::RunFuzzCases(20261230, 400, [&](::TestSupport::FuzzCase& c) {
            const std::vector<u32> words =
                c.index % 2 == 0 ? RandomWords(c.rng) : MutatedCorpusWords(c.rng);
            const Surroundings s = DrawSurroundings(c.rng);
            c.Keep(words);
            const ::TestSupport::PhasedChildResult outcome = ::TestSupport::RunPhasedChild(
                Decoding, [&](const auto& mark) { TranslateWords(words, s, mark); });
            ASSERT_TRUE(outcome.clean) << "crashed in phase " << outcome.phase;
            if (outcome.success) {
                EXPECT_EQ(outcome.phase, Done);
            }
            translated += outcome.phase == Done;
            translation_stops += outcome.phase == Translating;
        });
    if (run.Complete()) {
        // Both ends are reached: some inputs translate, some stop in the translator.
        EXPECT_GT(translated, 50u);
        EXPECT_GT(translation_stops, 10u);
    }
    RecordProperty("translated", static_cast<int>(translated));
    RecordProperty("translation_stops", static_cast<int>(translation_stops));
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
