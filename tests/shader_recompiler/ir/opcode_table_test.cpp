// The opcode table against a fixture extracted from the written opcode list (extract_opcodes.py):
// every row's name, result type and argument types and counts.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/opcodes.h"

namespace Shader::IR {
namespace {

// Parses the fixture into rows and holds each one against the compiled opcode table, where a row's
// position in the file must equal the opcode's numeric value. Two further tests pin selected rows
// and the text form of type masks without reading the fixture, so they still judge the table when
// the file can't be opened.
struct FixtureRow {
    u32 number;
    std::string name;
    std::string result;
    std::vector<std::string> args;
};

std::vector<FixtureRow> ReadFixture() {
    // Without the variable the path is relative to the working directory, so the test must then
    // run from the source root.
    const char* source_dir = std::getenv("ZQ_SOURCE_DIR");
    const std::string path = std::string{source_dir ? source_dir : "."} +
                             "/tests/shader_recompiler/ir/opcode_fixture.txt";
    std::ifstream file{path};
    // A failed open doesn't stop here: the function returns no rows, and the caller's size check
    // ends the test.
    EXPECT_TRUE(file.is_open()) << path;
    std::vector<FixtureRow> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields{line};
        FixtureRow row;
        fields >> row.number >> row.name >> row.result;
        std::string arg;
        // Arguments are split on whitespace, so a joined type such as U32|U64 stays one token; an
        // opcode without arguments leaves the list empty.
        while (fields >> arg) {
            row.args.push_back(arg);
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(OpcodeTable, EqualsTheDocumentedListRowByRow) {
    const std::vector<FixtureRow> rows = ReadFixture();
    // Must be fatal, since the loop indexes rows by opcode number.
    ASSERT_EQ(rows.size(), NUM_OPCODES);
    for (u32 i = 0; i < NUM_OPCODES; ++i) {
        const FixtureRow& row = rows[i];
        const Opcode op = static_cast<Opcode>(i);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.number, i);
        EXPECT_EQ(NameOf(op), row.name);
        EXPECT_EQ(NameOf(TypeOf(op)), row.result);
        ASSERT_EQ(NumArgsOf(op), row.args.size());
        for (std::size_t arg = 0; arg < MAX_ARG_COUNT; ++arg) {
            if (arg < row.args.size()) {
                EXPECT_EQ(NameOf(ArgTypeOf(op, arg)), row.args[arg]) << "argument " << arg;
            } else {
                // Slots past an opcode's argument count must read Void: with two arguments, slots
                // 2 and up are checked here.
                EXPECT_EQ(ArgTypeOf(op, arg), Type::Void) << "argument " << arg;
            }
        }
    }
}

TEST(OpcodeTable, SpotRows) {
    EXPECT_EQ(NumArgsOf(Opcode::Phi), 0u);
    EXPECT_EQ(NumArgsOf(Opcode::Void), 0u);
    EXPECT_EQ(NumArgsOf(Opcode::DebugPrint), 5u);
    EXPECT_EQ(NumArgsOf(Opcode::ImageSampleRaw), 6u);
    EXPECT_EQ(NumArgsOf(Opcode::CompositeShuffleU32x4), 6u);
    EXPECT_EQ(NumArgsOf(Opcode::Memtime), 0u);
    EXPECT_EQ(ArgTypeOf(Opcode::ReadConst, 0), Type::U32x2);
    EXPECT_EQ(ArgTypeOf(Opcode::ReadConst, 1), Type::U32);
    EXPECT_EQ(ArgTypeOf(Opcode::ImageSampleImplicitLod, 1), Type::F32x4);
    EXPECT_EQ(TypeOf(Opcode::IAddCarry32), Type::U32x2);
    EXPECT_EQ(TypeOf(Opcode::ImageQueryDimensions), Type::U32x4);
    EXPECT_EQ(TypeOf(Opcode::LoadBufferFormatF32), Type::F32x4);
    EXPECT_EQ(TypeOf(Opcode::ImageHandle), Type::Opaque);
    // Casting from plain numbers pins the enum's numbering independently of the fixture.
    EXPECT_EQ(NameOf(static_cast<Opcode>(274)), "IAdd32");
    EXPECT_EQ(NameOf(static_cast<Opcode>(414)), "Memtime");
    EXPECT_EQ(fmt::format("{}", Opcode::FPAdd64), "FPAdd64");
}

TEST(TypeNames, JoinSetBitsInAscendingOrder) {
    EXPECT_EQ(NameOf(Type::Void), "Void");
    EXPECT_EQ(NameOf(Type::U32 | Type::U64), "U32|U64");
    // The operands are given in the reverse of the expected order, showing that bit position
    // decides the text.
    EXPECT_EQ(NameOf(Type::StringLiteral | Type::Opaque), "Opaque|StringLiteral");
    EXPECT_EQ(fmt::format("{}", Type::F32x4), "F32x4");
}

} // namespace
} // namespace Shader::IR
