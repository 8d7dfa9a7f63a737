// Copy shaders assembled by llvm-mc (-mcpu=bonaire): the layouts the parser reads from the
// offsets a copy shader loads and the targets it exports them to, the scalar constants it tracks
// (S_MOV_B32 keeps values, not operand codes; shifts use five bits), the end of the program, the
// stops, and mutated copy shaders in forked children.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/frontend/translate/translator_test_support.h"
#include "support/fuzz_cases.h"
#include "support/phased_child.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

using IR::Attribute;
using testing::ExitedWithCode;

/// The words of the given copy-shader corpus lines, in order.
std::vector<u32> CopyShaderWords(const std::vector<std::string_view>& lines) {
    // Read once, on the first call, and kept for the rest of the run, so later calls search the
    // same lines.
    static const std::vector<CorpusLine> corpus = ReadCorpus("copy_shader_corpus.txt");
    std::vector<u32> words;
    for (const std::string_view text : lines) {
        const auto it = std::find_if(corpus.begin(), corpus.end(),
                                     [&](const CorpusLine& line) { return line.text == text; });
        // The text has to equal a corpus line in full. An unknown one throws, so a misspelt line
        // fails the test instead of quietly giving a shorter program.
        if (it == corpus.end()) {
            throw std::invalid_argument(std::string(text));
        }
        words.insert(words.end(), it->words.begin(), it->words.end());
    }
    return words;
}

constexpr std::string_view MOV_VCC_HI = "s_mov_b32 vcc_hi, 0x1234";
constexpr std::string_view END = "s_endpgm";
// Four dwords 256 bytes apart, one for each component of pos0: v1 from offset 0 becomes component
// 0, v4 from offset 768 becomes component 3.
const std::vector<std::string_view> POSITION0_LOADS = {
    "buffer_load_dword v1, off, s[0:3], 0 glc slc",
    "buffer_load_dword v2, off, s[0:3], 0 offset:256 glc slc",
    "buffer_load_dword v3, off, s[0:3], 0 offset:512 glc slc",
    "buffer_load_dword v4, off, s[0:3], 0 offset:768 glc slc",
    "s_waitcnt vmcnt(0)",
    "exp pos0 v1, v2, v3, v4 done",
};

// Puts the parts between the vcc_hi move, which the parser demands as the first instruction, and
// s_endpgm, so a case lists just the instructions it is about.
std::vector<std::string_view> Lines(std::initializer_list<std::vector<std::string_view>> parts) {
    std::vector<std::string_view> lines{MOV_VCC_HI};
    for (const auto& part : parts) {
        lines.insert(lines.end(), part.begin(), part.end());
    }
    lines.push_back(END);
    return lines;
}

struct LayoutCase {
    const char* name;
    std::vector<std::string_view> lines;
    // Keyed by the byte offset a dword is loaded from; the value is the attribute and the
    // component it is exported to.
    std::map<u32, CopyShaderOutput> map;
    // One more than the highest Param index that receives a loaded register: Param1 gives 2, and
    // Param2 gives 3 even though Param0 and Param1 are absent. Position0 alone gives 0.
    u32 attribute_count;
    // Follows from the gap between the two smallest offsets: 256 bytes give 4 in these cases, 16
    // bytes give 0.
    u32 vertex_count;
    // Goes with the number of loads, not with the size of the map. In the tracked-register case v6
    // is loaded from 0x100, the offset v2 already has, so the map keeps four entries while this is
    // 5.
    u32 dwords_per_vertex;
};

TEST(CopyShader, LayoutsFollowTheLoadedOffsetsAndTheExports) {
    const std::map<u32, CopyShaderOutput> position0 = {{0, {Attribute::Position0, 0}},
                                                       {256, {Attribute::Position0, 1}},
                                                       {512, {Attribute::Position0, 2}},
                                                       {768, {Attribute::Position0, 3}}};
    // Works on a copy of position0. Assigning through the index also replaces an entry, which the
    // case at 0x100 relies on: component 1 of Position0 gives way to Param2.
    auto with = [&](u32 offset, CopyShaderOutput output) {
        auto map = position0;
        map[offset] = output;
        return map;
    };
    // With s8 = 0x100 + 0x40 the load reads from 0x140 + 16 = 0x150, the key that the S_MOVK case
    // expects.
    const std::string_view load_v6_s8 = "buffer_load_dword v6, off, s[0:3], s8 offset:16 glc slc";
    const std::string_view export_v6 = "exp param2 v6, off, off, off";
    // Each scalar case makes its load offset with another instruction, and the map key shows the
    // value the parser tracked. The shift count 40 becomes 40 & 31 = 8, so 4 << 8 = 1024; the mask
    // of 4 bits moved up by 8 is 0xF << 8 = 0xF00.
    const std::vector<LayoutCase> cases = {
        {"four dwords of Position0", Lines({POSITION0_LOADS}), position0, 0, 4, 4},
        {"a Param1 export raises the count to 2",
         Lines({POSITION0_LOADS,
                {"buffer_load_dword v5, off, s[0:3], 0 offset:1024 glc slc",
                 "exp param1 v5, off, off, off"}}),
         with(1024, {Attribute::Param1, 0}), 2, 4, 5},
        {"a second export of one register replaces the first",
         Lines({POSITION0_LOADS,
                {"buffer_load_dword v5, off, s[0:3], 0 offset:1024 glc slc",
                 "exp param0 v5, off, off, off", "exp param1 v5, off, off, off"}}),
         with(1024, {Attribute::Param1, 0}), 2, 4, 5},
        {"an unloaded register adds nothing",
         Lines({POSITION0_LOADS, {"exp param3 v9, off, off, off"}}), position0, 0, 4, 4},
        {"S_MOVK plus S_ADDK plus the instruction offset",
         Lines({POSITION0_LOADS,
                {"s_movk_i32 s8, 0x100", "s_addk_i32 s8, 0x40", load_v6_s8, export_v6}}),
         with(0x150, {Attribute::Param2, 0}), 3, 4, 5},
        {"S_MOV_B32 of inline 16 is 16",
         Lines({POSITION0_LOADS,
                {"s_mov_b32 s9, 16", "buffer_load_dword v6, off, s[0:3], s9 glc slc", export_v6}}),
         // 16 is now the second smallest offset: 16 bytes between vertices is no whole vertex.
         with(16, {Attribute::Param2, 0}), 3, 0, 5},
        {"S_MOV_B32 of a literal",
         Lines({POSITION0_LOADS,
                {"s_mov_b32 s10, 0x500", "buffer_load_dword v6, off, s[0:3], s10 glc slc",
                 export_v6}}),
         with(0x500, {Attribute::Param2, 0}), 3, 4, 5},
        {"S_MOV_B32 of a tracked register",
         Lines({POSITION0_LOADS,
                {"s_movk_i32 s8, 0x100", "s_mov_b32 s11, s8",
                 "buffer_load_dword v6, off, s[0:3], s11 glc slc", export_v6}}),
         with(0x100, {Attribute::Param2, 0}), 3, 4, 5},
        {"S_LSHL_B32 shifts by the low five bits",
         Lines({POSITION0_LOADS,
                {"s_lshl_b32 s12, 4, 40", "buffer_load_dword v6, off, s[0:3], s12 glc slc",
                 export_v6}}),
         with(1024, {Attribute::Param2, 0}), 3, 4, 5},
        {"S_BFM_B32 builds a mask",
         Lines({POSITION0_LOADS,
                {"s_bfm_b32 s13, 4, 8", "buffer_load_dword v6, off, s[0:3], s13 glc slc",
                 export_v6}}),
         with(0xF00, {Attribute::Param2, 0}), 3, 4, 5},
    };
    for (const LayoutCase& c : cases) {
        const CopyShaderLayout layout = ParseCopyShader(CopyShaderWords(c.lines));
        EXPECT_EQ(layout.gs_output_attribute_map, c.map) << c.name;
        EXPECT_EQ(layout.gs_output_attribute_count, c.attribute_count) << c.name;
        EXPECT_EQ(layout.gs_output_vertex_count, c.vertex_count) << c.name;
        EXPECT_EQ(layout.gs_output_dwords_per_vertex, c.dwords_per_vertex) << c.name;
    }
}

TEST(CopyShader, WordsAfterTheEndOfTheProgramAreNeverDecoded) {
    // A word the decoder refuses: decoding it stops the process.
    const std::vector<u32> refused = {0xFFFFFFFFu};
    const auto decode_refused = [&refused] {
        InstructionDecoder decoder;
        CodeSlice slice{refused.data(), refused.data() + refused.size()};
        static_cast<void>(decoder.decodeInstruction(slice));
    };
    // Proves first that the word really stops the process, with exit code 23 in a child. Without
    // this, the parse below could succeed merely because the word is harmless to decode.
    EXPECT_EXIT(decode_refused(), ExitedWithCode(23), "");
    std::vector<u32> words = CopyShaderWords(Lines({POSITION0_LOADS}));
    // Placed right behind s_endpgm. A parser that read on would end the whole test process here,
    // since this call does not run in a child.
    words.push_back(refused[0]);
    const CopyShaderLayout layout = ParseCopyShader(words);
    EXPECT_EQ(layout.gs_output_attribute_map.size(), 4u);
    EXPECT_EQ(layout.gs_output_dwords_per_vertex, 4u);
}

TEST(CopyShaderDeathTest, GuestCodeTheParserCannotFollowStops) {
    // Expected both for an empty program and for one that starts with another instruction.
    const std::string first = "ParseCopyShader: Assertion Failed!\nFirst instruction is not "
                              "s_mov_b32 vcc_hi, #imm";
    // A bare assertion: the stop line follows the head directly.
    const std::string bare = "ParseCopyShader: Assertion Failed!\nSTOP: GPU library assertion "
                             "failed";
    // Apart from the first-instruction cases, these cover a load into v64, past the parser's
    // offset table, and constants it does not follow: a shift of a register, even one that holds a
    // known value, a mask of zero width, and a load offset from a register that was never set or
    // is unknown.
    const std::vector<std::pair<std::vector<u32>, std::string>> cases = {
        {{}, first},
        {CopyShaderWords({"s_movk_i32 s8, 0x100", END}), first},
        {CopyShaderWords(Lines({{"buffer_load_dword v64, off, s[0:3], 0 glc slc"}})),
         "ParseCopyShader: Assertion Failed!\noffsets array for geometry shaders is too short"},
        {CopyShaderWords(Lines({{"s_movk_i32 s8, 0x100", "s_lshl_b32 s12, s8, 4"}})), bare},
        {CopyShaderWords(Lines({{"s_bfm_b32 s13, 0, 8"}})), bare},
        {CopyShaderWords(Lines({{"buffer_load_dword v6, off, s[0:3], s20 glc slc"}})), bare},
        // An add to a register never set leaves it unknown.
        {CopyShaderWords(
             Lines({{"s_addk_i32 s14, 0x40", "buffer_load_dword v6, off, s[0:3], s14 glc slc"}})),
         bare},
    };
    // The bare message already contains its stop line, so it is matched as it is; the other
    // messages go through StopPattern.
    for (const auto& [words, message] : cases) {
        EXPECT_EXIT(static_cast<void>(ParseCopyShader(words)), ExitedWithCode(23),
                    message == bare ? IR::Testing::Literal(message) : StopPattern(message));
    }
}

TEST(CopyShaderDeathTest, MutatedCopyShadersGiveALayoutOrStopCleanly) {
    enum Phase : char { Parsing = 'p', Done = 'd' };
    // Mixes the scalar instructions with loads and exports, so that a mutation can hit any of the
    // kinds of instruction used here. Unchanged, it starts and ends as the parser needs.
    const std::vector<u32> base = CopyShaderWords(
        Lines({POSITION0_LOADS,
               {"s_movk_i32 s8, 0x100", "s_addk_i32 s8, 0x40", "s_lshl_b32 s12, 4, 40",
                "buffer_load_dword v6, off, s[0:3], s8 offset:16 glc slc",
                "buffer_load_dword v5, off, s[0:3], 0 offset:1024 glc slc",
                "exp param2 v6, off, off, off", "exp param1 v5, off, off, off"}}));
    u32 layouts = 0;
    u32 stops = 0;
    const ::TestSupport::FuzzRun run = ::TestSupport::RunFuzzCases(20261215, 300, [&](auto& c) {
        // A fresh copy for each case, so mutations do not pile up from one case to the next.
        std::vector<u32> words = base;
        MutateCodeWords(c.rng, words);
        // Handed over before the child runs, so the words are already recorded if the parse goes
        // wrong.
        c.Keep(words);
        // The parse runs in a child because a stop ends the process. Reaching the Done mark means
        // a layout was returned.
        const ::TestSupport::PhasedChildResult outcome =
            ::TestSupport::RunPhasedChild(Parsing, [&](const auto& mark) {
                static_cast<void>(ParseCopyShader(words));
                mark(Done);
            });
        // Both a returned layout and a regular stop pass here. A failure leaves just this lambda,
        // before the case is counted.
        ASSERT_TRUE(outcome.clean) << "crashed in phase " << outcome.phase;
        layouts += outcome.success;
        stops += !outcome.success;
    });
    // The totals mean something only after a complete run; a shortened one might not reach them.
    // Requiring more than 20 of both outcomes shows that the mutations neither break all programs
    // nor leave them all intact.
    if (run.Complete()) {
        EXPECT_GT(layouts, 20u);
        EXPECT_GT(stops, 20u);
    }
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
