/*
 * Checks the driver's embedded programs from three sides: where they lie in memory, what packets
 * bind them, and what instructions they hold. The placement test compares the words at a program's
 * address with the span the driver hands out, and the binding test then expects that address,
 * divided by 256, in its packets. The listing test keeps the programs as assembly text, has
 * llvm-mc assemble it, compares the words after allowing for known differences in form, and lastly
 * runs the shader decoder over the driver's words. Unknown ids are tried in a fresh process, where
 * the logged line is checked as well.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/embedded_shaders.h"
#include "core/libraries/gnmdriver/neo_mode_process.h"
#include "core/libraries/gnmdriver/pm4_walk.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/opcodes.h"
#include "support/command_output.h"
#include "support/test_paths.h"

namespace {
namespace embedded_shaders {

using namespace Libraries::GnmDriver;

using TestSupport::GoldenCommand;
using TestSupport::kSlack;
using TestSupport::kUnwritten;
using TestSupport::Padded;
// Buffers are filled with this value before a call, so a word that still holds it afterwards was
// left alone by the driver.
constexpr u32 S = kUnwritten;

// The placement test walks this table, while the listing test has its own; a new program has to be
// added to both to be covered.
constexpr EmbeddedProgram AllPrograms[] = {EmbeddedProgram::Vertex0, EmbeddedProgram::Pixel0,
                                           EmbeddedProgram::Pixel1};

// The permissions column of the /proc/self/maps line whose range holds `address`.
std::string MappingPermissions(VAddr address) {
    // The maps are read anew on each call, so the answer reflects the protection at that moment.
    std::ifstream maps{"/proc/self/maps"};
    std::string line;
    while (std::getline(maps, line)) {
        // The width in %4s leaves room for the terminator in the five-byte array. A line that does
        // not yield all three fields is passed over, and the end of a range is exclusive.
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 &&
            address >= start && address < end) {
            return permissions;
        }
    }
    // No permissions column can equal this text, so a caller's comparison fails with a readable
    // reason.
    return "unmapped";
}

TEST(EmbeddedShaders, ProgramsLieAlignedBelow2To40InAReadOnlyPage) {
    for (const EmbeddedProgram program : AllPrograms) {
        const VAddr address = EmbeddedProgramAddress(program);
        const std::span<const u32> words = EmbeddedProgramWords(program);
        SCOPED_TRACE(fmt::format("program {} at {:#x}", static_cast<u32>(program), address));
        // The bind packets carry the address divided by 256, so any nonzero low byte would be
        // lost.
        EXPECT_EQ(address % 256, 0u);
        // Below 2^40 the address divided by 256 is below 2^32 and fits one word, which is why the
        // binding test expects 0 in the word after it.
        EXPECT_LT(address + words.size_bytes(), u64{1} << 40);
        // Readable, private, and neither writable nor executable. The lookup covers the mapping
        // that holds the program's first byte.
        EXPECT_EQ(MappingPermissions(address), "r--p");
        // The words are read through the numeric address, not through the span, to prove that the
        // address handed to the GPU leads to the same contents.
        const std::vector<u32> in_memory(reinterpret_cast<const u32*>(address),
                                         reinterpret_cast<const u32*>(address) + words.size());
        EXPECT_EQ(in_memory, std::vector<u32>(words.begin(), words.end()));
        // The program ends with s_endpgm, and the footer's signature follows at once.
        const auto endpgm = std::find(in_memory.begin(), in_memory.end(), 0xBF810000u);
        // This must stop the test on failure, since the lines below index from the iterator.
        ASSERT_NE(endpgm, in_memory.end());
        ASSERT_LE(endpgm + 3, in_memory.end());
        EXPECT_EQ(endpgm[1], 0x5362724Fu);
        EXPECT_EQ(endpgm[2], 0x07726468u);
    }
    // Every call sees the same copy.
    EXPECT_EQ(EmbeddedProgramAddress(EmbeddedProgram::Pixel1),
              EmbeddedProgramAddress(EmbeddedProgram::Pixel1));
}

TEST(EmbeddedShaders, BindingWritesTheBuiltInRecords) {
    // The address is known only at run time, so the expected word is computed: a program at
    // 0x12345600 gives 0x123456.
    const auto pgm_lo = [](EmbeddedProgram program) {
        return static_cast<u32>(EmbeddedProgramAddress(program) / 256);
    };
    // Each row gives the command's length in dwords and just its leading words. The closing header
    // 0xC00A1000 has a count of 10, which makes a packet of 12 dwords, and only its header and
    // first body word are written. For the vertex command that is 17 + 12 = 29, for the pixel
    // commands 28 + 12 = 40.
    const std::vector<GoldenCommand> cases = {
        {"vertex 0",
         29,
         [](u32* c, u32 l) { return sceGnmSetEmbeddedVsShader(c, l, 0); },
         {0xC0027600, 0x048, pgm_lo(EmbeddedProgram::Vertex0), 0, 0xC0027600, 0x04A, 0x000C0000,
          0x4, 0xC0016900, 0x207, 0, 0xC0016900, 0x1B1, 0, 0xC0016900, 0x1C3, 0x4, 0xC00A1000, 0}},
        {"pixel 0",
         40,
         [](u32* c, u32 l) { return sceGnmSetEmbeddedPsShader(c, l, 0); },
         {0xC0027600, 0x008,      pgm_lo(EmbeddedProgram::Pixel0),
          0,          0xC0027600, 0x00A,
          0x000C0000, 0x4,        0xC0026900,
          0x1C4,      0,          0x4,
          0xC0026900, 0x1B3,      2,
          2,          0xC0016900, 0x1B6,
          0,          0xC0016900, 0x1B8,
          0,          0xC0016900, 0x203,
          0x10,       0xC0016900, 0x08F,
          0xF,        0xC00A1000, 0}},
        {"pixel 1",
         40,
         [](u32* c, u32 l) { return sceGnmSetEmbeddedPsShader(c, l, 1); },
         {0xC0027600, 0x008,      pgm_lo(EmbeddedProgram::Pixel1),
          0,          0xC0027600, 0x00A,
          0x2000,     0,          0xC0026900,
          0x1C4,      0,          0x2,
          0xC0026900, 0x1B3,      2,
          2,          0xC0016900, 0x1B6,
          0,          0xC0016900, 0x1B8,
          0,          0xC0016900, 0x203,
          0x10,       0xC0016900, 0x08F,
          0x3,        0xC00A1000, 0}},
    };
    for (const GoldenCommand& c : cases) {
        std::vector<u32> expected = c.expected;
        // Fills in the ten unwritten body words of the last packet and the slack after the
        // command, so the comparison also catches writes past the end.
        expected.resize(c.len + kSlack, S);
        std::vector<u32> span(c.len + kSlack, S);
        EXPECT_EQ(c.call(span.data(), c.len), 0) << c.name;
        EXPECT_EQ(span, expected) << c.name;
        // A null buffer or a span shorter than the command is refused with nothing written.
        std::vector<u32> short_span(c.len + kSlack, S);
        EXPECT_EQ(c.call(short_span.data(), c.len - 1), -1) << c.name;
        EXPECT_EQ(short_span, std::vector<u32>(c.len + kSlack, S)) << c.name;
        EXPECT_EQ(c.call(nullptr, c.len), -1) << c.name;
    }
}

TEST(EmbeddedShadersDeathTest, UnknownIdsAreRefusedWithTheirLine) {
    TestSupport::ExpectNoProblemsInFreshProcess({{"ZQ_GPU_LOG", nullptr}}, [] {
        // Problems are collected as text and returned, so both cases run even if the first fails,
        // and an empty string means success.
        std::string problems;
        const std::vector<std::pair<std::string, std::function<s32(u32*)>>> cases = {
            {"sceGnmSetEmbeddedVsShader: Unknown shader id 1",
             [](u32* c) { return sceGnmSetEmbeddedVsShader(c, 29, 1); }},
            {"sceGnmSetEmbeddedPsShader: Unknown shader id 2",
             [](u32* c) { return sceGnmSetEmbeddedPsShader(c, 40, 2); }},
        };
        for (const auto& [line, call] : cases) {
            // 40 dwords is the longer of the two commands, so one size serves both cases.
            std::vector<u32> span(40 + kSlack, S);
            // Capture surrounds the call alone, so the log holds nothing from the setup or from
            // the other case.
            testing::internal::CaptureStderr();
            const s32 result = call(span.data());
            const std::string log = testing::internal::GetCapturedStderr();
            // The newline in the last search pins the end of the message: without it, "shader id
            // 1" would also match a line about id 12.
            if (result != ErrorUnknownEmbeddedShader || span != std::vector<u32>(40 + kSlack, S) ||
                log.find("<Error>") == std::string::npos ||
                log.find(line + "\n") == std::string::npos) {
                problems += fmt::format("{}: result {:#x}, log '{}'\n", line, result, log);
            }
        }
        return problems;
    });
}

// ---- the programs against an assembler nobody here wrote ----

// How the driver's encoding of a listing line differs from llvm-mc's, which is the same
// instruction in another form.
enum class Form {
    Same,
    // s_mov_b32 with a small constant: the driver's program carries it as a 32-bit literal
    // (source 0xFF and a second word), llvm-mc as an inline constant in the source field.
    LiteralConstant,
    // An export with channels switched off: the hardware reads no register for them, and the
    // driver's program names v2 there where llvm-mc writes 0. Only the enabled bytes count.
    DisabledSources,
};

// One instruction as llvm-mc is to read it, with the rule for comparing its encoding with the
// driver's words.
struct Line {
    const char* text;
    Form form;
};

// Listings of the three programs, in order.
const std::vector<Line> Vertex0Listing = {
    {"s_mov_b32 vcc_hi, 7", Form::LiteralConstant},
    {"v_and_b32 v1, 1, v0", Form::Same},
    {"v_lshlrev_b32 v1, 1, v1", Form::Same},
    {"v_and_b32 v0, -2, v0", Form::Same},
    {"v_add_i32 v1, vcc, -1, v1", Form::Same},
    {"v_add_i32 v0, vcc, -1, v0", Form::Same},
    {"v_cvt_f32_i32 v1, v1", Form::Same},
    {"v_cvt_f32_i32 v0, v0", Form::Same},
    {"v_mov_b32 v2, 0", Form::Same},
    {"v_mov_b32 v3, 1.0", Form::Same},
    {"exp pos0 v1, v0, v2, v3 done", Form::Same},
    {"exp param0 v3, v3, v3, v3", Form::Same},
    {"s_endpgm", Form::Same},
};
const std::vector<Line> Pixel0Listing = {
    {"s_mov_b32 vcc_hi, 3", Form::LiteralConstant},        {"v_mov_b32 v0, 0", Form::Same},
    {"v_cvt_pkrtz_f16_f32 v0, v0, v0", Form::Same},        {"s_nop 0", Form::Same},
    {"exp mrt0 v0, v0, v0, v0 done compr vm", Form::Same}, {"s_endpgm", Form::Same},
};
// The export names v2 for two channels and switches the other two off, so this listing needs the
// masked comparison.
const std::vector<Line> Pixel1Listing = {
    {"s_mov_b32 vcc_hi, 3", Form::LiteralConstant},
    {"v_mov_b32 v2, 0", Form::Same},
    {"exp mrt0 v2, v2, off, off done vm", Form::DisabledSources},
    {"s_endpgm", Form::Same},
};

// Entries keep the order of the listing, so the entry at index i belongs to line i.
struct Assembled {
    std::string mnemonic; // as llvm-mc prints it
    std::vector<u32> words;
};

// Runs llvm-mc over the listing; one entry per line, or a description of what went wrong.
std::variant<std::vector<Assembled>, std::string> Assemble(const std::vector<Line>& listing) {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // listing.
    const std::string path =
        fmt::format("{}/embedded_listing_{}.s", ::TestSupport::BinaryDir(), getpid());
    {
        // The enclosing block closes the stream, which flushes the listing to disk before llvm-mc
        // opens it.
        std::ofstream file{path};
        for (const Line& line : listing) {
            file << line.text << '\n';
        }
    }
    // Standard error is merged into the output so that llvm-mc's complaints appear in the message
    // about a wrong instruction count.
    const auto output = TestSupport::CommandOutput(
        fmt::format("{} -arch=amdgcn -mcpu=bonaire -show-encoding {} 2>&1", ZQ_LLVM_MC, path));
    // Removed before the result is looked at, so that a failed run leaves no file behind either.
    std::remove(path.c_str());
    if (!output) {
        return fmt::format("{} did not assemble the listing", ZQ_LLVM_MC);
    }
    std::vector<Assembled> assembled;
    // Captures the mnemonic and the byte list that -show-encoding appends as a comment. Output
    // without such a list, such as directives, is skipped.
    const std::regex encoded{R"(^\s*(\S+).*; encoding: \[([0-9a-fx,]+)\])"};
    std::istringstream lines{*output};
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch match;
        if (!std::regex_search(text, match, encoded)) {
            continue;
        }
        Assembled entry{match[1].str(), {}};
        std::vector<u8> bytes;
        std::istringstream list{match[2].str()};
        std::string byte;
        while (std::getline(list, byte, ',')) {
            bytes.push_back(static_cast<u8>(std::stoul(byte, nullptr, 16)));
        }
        // Bytes come lowest first: 00 00 81 bf becomes 0xBF810000. The top byte is widened before
        // its shift because 0xBF << 24 does not fit a signed int.
        for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
            entry.words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                  static_cast<u32>(bytes[i + 3]) << 24);
        }
        assembled.push_back(std::move(entry));
    }
    // The caller pairs instructions with listing lines by index, so a line that was rejected or
    // not matched must fail here and not shift the rest.
    if (assembled.size() != listing.size()) {
        return fmt::format("llvm-mc gave {} instructions for {} lines:\n{}", assembled.size(),
                           listing.size(), *output);
    }
    return assembled;
}

// The words the driver's program should hold for one assembled line.
std::vector<u32> DriverForm(const Assembled& assembled, Form form) {
    std::vector<u32> words = assembled.words;
    // For "s_mov_b32 vcc_hi, 7" the source byte is 0x87, so the value is 7 and one word becomes
    // two: the same word ending in 0xFF, then 7. This holds only for constants from 0 to 64.
    if (form == Form::LiteralConstant) {
        // Inline integers 0 to 64 are source codes 0x80 to 0xC0.
        const u32 value = (words[0] & 0xFF) - 0x80;
        words = {(words[0] & ~0xFFu) | 0xFF, value};
    }
    return words;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string Lowercase(std::string_view text) {
    std::string out{text};
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

TEST(EmbeddedShaders, ProgramsAreTheirListingsAsAssembledAndDecoded) {
    const std::vector<std::pair<EmbeddedProgram, const std::vector<Line>*>> programs = {
        {EmbeddedProgram::Vertex0, &Vertex0Listing},
        {EmbeddedProgram::Pixel0, &Pixel0Listing},
        {EmbeddedProgram::Pixel1, &Pixel1Listing},
    };
    for (const auto& [program, listing] : programs) {
        SCOPED_TRACE(fmt::format("program {}", static_cast<u32>(program)));
        auto result = Assemble(*listing);
        // The message is evaluated only on failure, when the variant does hold the string.
        ASSERT_TRUE(std::holds_alternative<std::vector<Assembled>>(result))
            << std::get<std::string>(result);
        const auto& assembled = std::get<std::vector<Assembled>>(result);

        // The words, compared where each form says they must agree.
        const std::span<const u32> words = EmbeddedProgramWords(program);
        // Index into the driver's words. It advances by the length of the driver's form, so a
        // literal constant moves it by two although llvm-mc gave one word.
        std::size_t at = 0;
        for (std::size_t i = 0; i < listing->size(); ++i) {
            const Form form = (*listing)[i].form;
            const std::vector<u32> expected = DriverForm(assembled[i], form);
            ASSERT_LE(at + expected.size(), words.size()) << (*listing)[i].text;
            for (std::size_t w = 0; w < expected.size(); ++w) {
                // An export's second word: one source register byte per channel (en bits 3-0).
                const bool export_sources = form == Form::DisabledSources && w == 1;
                u32 mask = 0xFFFFFFFF;
                if (export_sources) {
                    // The enable bits come from the driver's own first word, which was compared in
                    // full one step earlier. With enable bits 0x3 the mask is 0x0000FFFF, so the
                    // register bytes of the two channels that are off do not count.
                    mask = 0;
                    for (u32 channel = 0; channel < 4; ++channel) {
                        mask |= ((words[at] >> channel) & 1) != 0 ? 0xFFu << (8 * channel) : 0;
                    }
                }
                EXPECT_EQ(words[at + w] & mask, expected[w] & mask)
                    << (*listing)[i].text << fmt::format(", word {}", w);
            }
            at += expected.size();
        }
        // The code ends where the footer begins.
        ASSERT_LT(at + 1, words.size());
        EXPECT_EQ(words[at], 0x5362724Fu);

        // The decoder reads the driver's words as the listing's instructions, word for word.
        Shader::Gcn::CodeSlice slice{words.data(), words.data() + at};
        for (const Assembled& line : assembled) {
            ASSERT_LT(slice.current, slice.end);
            const auto decoded = Shader::Gcn::InstructionDecoder{}.decodeInstruction(slice);
            std::string mnemonic = line.mnemonic;
            // llvm-mc marks the 32-bit encoding with this suffix, and the decoder's opcode names
            // are compared without it.
            if (mnemonic.ends_with("_e32")) {
                mnemonic.resize(mnemonic.size() - 4);
            }
            EXPECT_EQ(Lowercase(Shader::Gcn::OpcodeName(decoded.opcode)), mnemonic);
        }
        // Reaching the end exactly shows that the decoder also consumed the literal words and took
        // no instruction for longer or shorter than it is.
        EXPECT_EQ(slice.current, slice.end);
    }
}

} // namespace embedded_shaders
} // namespace
