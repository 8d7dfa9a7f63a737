// Every instruction of a corpus assembled by llvm-mc (gen_decode_corpus.py) decodes to the
// encoding, opcode, length and operand codes that the assembler's text names.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/control_flow_helpers.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/fixture_lines.h"

namespace Shader::Gcn {
namespace {

// One corpus line. Its six tab-separated fields are the hexadecimal words, encoding name, opcode
// name, length in bytes, expected operands and the assembler's text.
struct CorpusLine {
    std::vector<u32> words;
    std::string encoding;
    std::string opcode;
    u32 length = 0;
    std::map<std::string, std::pair<u32, u32>> expected; // slot -> kind, code
    std::string text;
};

// Empty parts between two separators are kept, but a separator at the very end adds none, and an
// empty string gives no parts. A line whose last field is empty therefore splits into five fields
// and is rejected by ReadCorpus.
std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream{line};
    std::string part;
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

std::vector<CorpusLine> ReadCorpus() {
    std::vector<CorpusLine> corpus;
    for (const std::string& line : TestSupport::FixtureLines("decode_corpus.txt")) {
        const auto fields = Split(line, '\t');
        if (fields.size() != 6) {
            // Records a failure without stopping, so the other lines are still checked.
            ADD_FAILURE() << "bad corpus line: " << line;
            continue;
        }
        CorpusLine c;
        for (const auto& word : Split(fields[0], ' ')) {
            c.words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        c.encoding = fields[1];
        c.opcode = fields[2];
        c.length = static_cast<u32>(std::stoul(fields[3]));
        for (const auto& item : Split(fields[4], ' ')) {
            const auto eq = item.find('=');
            const auto colon = item.find(':');
            // Items that lack either separator carry no expectation and are skipped.
            if (eq == std::string::npos || colon == std::string::npos) {
                continue;
            }
            // For example, "s0=256:257" has '=' at 2 and ':' at 6, giving slot "s0" with kind 256
            // and code 257.
            c.expected[item.substr(0, eq)] = {
                static_cast<u32>(std::stoul(item.substr(eq + 1, colon - eq - 1))),
                static_cast<u32>(std::stoul(item.substr(colon + 1)))};
        }
        c.text = fields[5];
        corpus.push_back(std::move(c));
    }
    return corpus;
}

std::map<std::string, u32> OpcodeValues() {
    std::map<std::string, u32> values;
    for (std::size_t i = 0; i < OpcodeNameCount(); ++i) {
        // emplace keeps the first value if a name occurs twice.
        values.emplace(std::string(OpcodeNameAt(i)), OpcodeValueAt(i));
    }
    return values;
}

// Asks the format table whether both the source and destination types are defined. The test uses
// the answer to decide whether an instruction should decode or stop the decoder.
bool Supported(Encoding encoding, Opcode opcode) {
    const OpcodeFormat format = InstructionFormat(encoding, FormatTableIndex(encoding, opcode));
    return format.src_type != ScalarType::Undefined && format.dst_type != ScalarType::Undefined;
}

Encoding EncodingByName(const std::string& name) {
    // Names are looked up by comparing with EncodingName, so an encoding missing from this list is
    // reported as unknown.
    constexpr Encoding all[] = {Encoding::SOP2,  Encoding::SOPK,   Encoding::SOP1, Encoding::SOPC,
                                Encoding::SOPP,  Encoding::VOPC,   Encoding::VOP2, Encoding::VOP1,
                                Encoding::VOP3,  Encoding::VINTRP, Encoding::SMRD, Encoding::DS,
                                Encoding::MUBUF, Encoding::MTBUF,  Encoding::MIMG, Encoding::EXP,
                                Encoding::VOP3P};
    for (const Encoding e : all) {
        if (EncodingName(e) == name) {
            return e;
        }
    }
    ADD_FAILURE() << "unknown encoding " << name;
    // Only a placeholder to let the test go on; the failure is already recorded.
    return Encoding::SOP2;
}

const Operand& Slot(const DecodedInstruction& inst, const std::string& slot) {
    // The slot name is a letter and one digit: "s1" is source 1, and any letter other than 's'
    // selects a destination.
    const u32 index = static_cast<u32>(slot[1] - '0');
    return slot[0] == 's' ? inst.src.at(index) : inst.dst.at(index);
}

TEST(DecodeCorpus, EveryAssembledInstructionDecodesAsTheAssemblerSays) {
    const auto corpus = ReadCorpus();
    // Guards against a missing or truncated corpus, with which the loop below would pass without
    // checking much.
    ASSERT_GT(corpus.size(), 1500u);
    const auto values = OpcodeValues();
    std::vector<const CorpusLine*> unsupported;
    u32 checked_operands = 0;
    testing::internal::CaptureStderr(); // DPP instructions log a line each
    for (const CorpusLine& c : corpus) {
        SCOPED_TRACE(c.text);
        const auto it = values.find(c.opcode);
        ASSERT_NE(it, values.end()) << c.opcode;
        const Opcode opcode = static_cast<Opcode>(it->second);
        const Encoding encoding = EncodingByName(c.encoding);
        if (!Supported(encoding, opcode)) {
            // Points into `corpus`, which must not change until the second loop has run.
            unsupported.push_back(&c);
            continue;
        }
        CodeSlice slice{c.words.data(), c.words.data() + c.words.size()};
        const DecodedInstruction inst = InstructionDecoder{}.decodeInstruction(slice);
        EXPECT_EQ(inst.encoding, encoding);
        EXPECT_EQ(inst.opcode, opcode) << OpcodeName(inst.opcode);
        EXPECT_EQ(inst.length, c.length);
        // The decoder must consume exactly the words of this instruction, including a literal if
        // there is one.
        EXPECT_EQ(slice.current, slice.end);
        for (const auto& [slot, kind_code] : c.expected) {
            const Operand& op = Slot(inst, slot);
            EXPECT_EQ(static_cast<u32>(op.kind), kind_code.first) << slot;
            EXPECT_EQ(op.code, kind_code.second) << slot;
            ++checked_operands;
        }
    }
    testing::internal::GetCapturedStderr();
    // Shows that operand expectations were really parsed and compared, since a line without any
    // passes the inner loop unchecked.
    EXPECT_GT(checked_operands, 3000u);

    // Opcodes the translator does not support stop with the format-table message.
    EXPECT_FALSE(unsupported.empty());
    // Each decode ends its process, so it runs in a death test. The message has to name the opcode
    // as well, which ties the stop to this instruction.
    for (const CorpusLine* c : unsupported) {
        SCOPED_TRACE(c->text);
        CodeSlice slice{c->words.data(), c->words.data() + c->words.size()};
        EXPECT_EXIT(InstructionDecoder{}.decodeInstruction(slice), testing::ExitedWithCode(23),
                    "Instruction format table incomplete for opcode [0-9]+ \\(" + c->opcode);
    }
}

} // namespace
} // namespace Shader::Gcn
