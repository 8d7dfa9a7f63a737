// IR dumps: the switch (read once from ZQ_DUMP_SHADERS), the file names and the text of both
// files for a small program, compared with golden text whose addresses are masked. Every case
// runs in a child process, since the switch is decided once per process.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/program.h"

// The IR tests do not link the decoder; a program here never holds decoded instructions.
namespace Shader::Gcn {
struct DecodedInstruction {};
} // namespace Shader::Gcn

namespace Shader::IR {
namespace {

using ::testing::ExitedWithCode;

// Values are numbered from %4 in dump order, and numbering carries on across blocks, so Block $1
// starts at %11. Instructions without a result, such as SetVectorRegister and Void, take no
// number. The use counts are operand counts: %4 has 4 because IAdd32 reads it once,
// CompositeConstructU32x2 twice and the mistyped IAdd32 once. A new instruction in the fixture
// shifts each later number here and in the syntax text.
constexpr const char* GOLDEN_IR = R"(Block $0 predecessors []
[ADDR] %4     = GetScalarRegister SGPR0 (uses: 4)
[ADDR] %5     = IAdd32 %4, #1 (uses: 3)
[ADDR]          SetVectorRegister VGPR2, %5
[ADDR] %6     = INotEqual32 %5, #0 (uses: 0)
[ADDR] %7     = CompositeConstructU32x2 %4, %4 (uses: 2)
[ADDR] %8     = ReadConst (flags=0x12)  %7, #4 (uses: 0)
[ADDR] %9     = IAdd32 %4, #5<type error: U64 != U32> (uses: 0)
[ADDR] %10    = FPAdd64 <unknown immediate type>, <unknown immediate type> (uses: 0)
[ADDR]          Void

Block $1 predecessors [$0, $2]
[ADDR] %11    = Phi [ %5, {Block $0} ], [ #3, {Block $2} ] (uses: 1) (tag: VGPR2) (scc1)
[ADDR] %12    = FPMul32 #1, #0.5 (uses: 0)
[ADDR]          SetVectorRegister VGPR3, %11

Block $2 predecessors [$0]
[ADDR]          SetScc #true
[ADDR] %13    = ReadConstBuffer (sharp_source=true, flatbuf_off_dw=0x20)  %7, #8 (uses: 0)

)";

// Block and value numbers match the IR text, so `%6` here is its INotEqual32. That value still
// shows zero uses there, since a condition held by a syntax node does not count as a use.
constexpr const char* GOLDEN_ASL = R"(Block: $0
If: cond = %6, body = $1, merge = $2
Block: $1
EndIf: merge = $2
Block: $2
Loop: body = $1, continue = $2, merge = $0
Repeat: cond = #true, header = $1, merge = $2
Break: cond = %6, merge = $2, skip = $1
Return
Unreachable
)";

// The blocks and instructions live in `pools`, while `program` and its syntax list hold plain
// pointers to them and to `info`. The fixture must therefore outlive each dump, and a copy would
// still point into the source object.
struct DumpFixture {
    Pools pools;
    Info info;
    Program program;

    DumpFixture() {
        info.stage = HwStage::Fragment;
        // The file name pads the hash to 16 hex digits, giving `fs_0x0000000000abcdef`.
        info.program_hash = 0xabcdef;
        program.info = &info;
        Block* b0 = pools.block_pool.Create(pools.inst_pool);
        Block* b1 = pools.block_pool.Create(pools.inst_pool);
        Block* b2 = pools.block_pool.Create(pools.inst_pool);
        program.blocks = {b0, b1, b2};
        // The order of these calls fixes the predecessor lists: b1 gets b0 and then b2, printed as
        // `[$0, $2]`.
        b0->AddBranch(b1);
        b0->AddBranch(b2);
        b2->AddBranch(b1);

        IREmitter ir0{*b0};
        const U32 x = ir0.GetScalarReg(ScalarReg{0});
        const U32 y{ir0.IAdd(x, U32{Value{1u}})};
        ir0.SetVectorReg(VectorReg{2}, y);
        const U1 cond = ir0.INotEqual(y, U32{Value{0u}});
        const Value pair = ir0.CompositeConstruct(x, x);
        (void)ir0.MakeInst(Opcode::ReadConst, 0x12u, pair, Value{4u});
        // Building the instruction directly allows a U64 immediate beside a U32 operand, which is
        // what brings out the `<type error: U64 != U32>` text.
        b0->PrependNewInst(b0->end(), Opcode::IAdd32, {x, Value{u64{5}}});
        (void)ir0.FPAdd(F64{Value{1.5}}, F64{Value{2.0}});
        // Invalidating leaves a Void line in the block and gives back both uses of `y`. Its count
        // of 3 comes from SetVectorRegister, INotEqual32 and the phi.
        ir0.ISub(y, y).Inst()->Invalidate();

        // The phi starts without operands and gains one per predecessor below. Its flags word
        // carries the result type.
        Inst& phi = *b1->PrependNewInst(b1->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
        phi.AddPhiOperand(b0, y);
        phi.AddPhiOperand(b2, Value{3u});
        phi.SetRegTag(RegTag{VECTOR_REG_SLOT_BASE, 2, Type::U32});
        phi.SetSccNumber(1);
        IREmitter ir1{*b1};
        (void)ir1.FPMul(F32{Value{1.0f}}, F32{Value{0.5f}});
        ir1.SetVectorReg(VectorReg{3}, U32{Value{&phi}});

        IREmitter ir2{*b2};
        ir2.SetScc(U1{Value{true}});
        const Value rcb = ir2.MakeInst(Opcode::ReadConstBuffer, pair, Value{8u});
        // The fields are set as raw bits: 0x20 from bit 48 prints as `flatbuf_off_dw=0x20`, and
        // bit 24 prints as `sharp_source=true`.
        rcb.Inst()->SetFlags((u64{0x20} << 48) | (u64{1} << 24));

        using N = AbstractSyntaxNode;
        // One node is refilled and copied by each push_back, so only the data member that belongs
        // to its current type has meaning. The sequence is there to print one line per node type;
        // it does not form a sensible nesting.
        N node;
        node.type = N::Type::Block;
        node.data.block = b0;
        program.syntax_list.push_back(node);
        node.type = N::Type::If;
        node.data.if_node = {cond, b1, b2};
        program.syntax_list.push_back(node);
        node.type = N::Type::Block;
        node.data.block = b1;
        program.syntax_list.push_back(node);
        node.type = N::Type::EndIf;
        node.data.end_if.merge = b2;
        program.syntax_list.push_back(node);
        node.type = N::Type::Block;
        node.data.block = b2;
        program.syntax_list.push_back(node);
        node.type = N::Type::Loop;
        node.data.loop = {b1, b2, b0};
        program.syntax_list.push_back(node);
        node.type = N::Type::Repeat;
        node.data.repeat = {U1{Value{true}}, b1, b2};
        program.syntax_list.push_back(node);
        node.type = N::Type::Break;
        node.data.break_node = {cond, b2, b1};
        program.syntax_list.push_back(node);
        node.type = N::Type::Return;
        program.syntax_list.push_back(node);
        node.type = N::Type::Unreachable;
        program.syntax_list.push_back(node);
    }
};

std::filesystem::path MakeTempDir() {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zq_ir_dump_XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? std::filesystem::path{dir} : std::filesystem::path{};
}

/// The file's text with every "[<16 hex digits>]" address replaced by "[ADDR]".
std::string ReadMasked(const std::filesystem::path& path) {
    // A file that is missing reads as empty text, which then differs from the golden text and
    // fails the check.
    std::ifstream file{path};
    std::stringstream stream;
    stream << file.rdbuf();
    const std::string text = stream.str();
    std::string result;
    for (std::size_t i = 0; i < text.size();) {
        // The first character after the bracket that is not a lowercase hex digit must be the
        // closing bracket 17 places on. Lists such as `[$0, $2]` fail this at once and are copied
        // unchanged.
        const bool is_address = text[i] == '[' && i + 17 < text.size() && text[i + 17] == ']' &&
                                text.find_first_not_of("0123456789abcdef", i + 1) == i + 17;
        if (is_address) {
            result += "[ADDR]";
            i += 18;
        } else {
            result += text[i++];
        }
    }
    return result;
}

/// In a child: dumps the fixture under `env_value` and exits 0 when the files are as expected
/// (present with the golden text, or absent), 1 otherwise, with the difference on stderr.
[[noreturn]] void DumpAndCheck(const char* env_value, bool expect_files, int threads = 1) {
    // Both variables must be set before the code that reads them: this one before the first
    // DumpProgram call, the directory before InitUserPaths.
    if (env_value) {
        setenv("ZQ_DUMP_SHADERS", env_value, 1);
    } else {
        unsetenv("ZQ_DUMP_SHADERS");
    }
    const std::filesystem::path dir = MakeTempDir();
    setenv("ZQ_GPU_USER_DIR", dir.c_str(), 1);
    if (!Common::InitUserPaths()) {
        std::_Exit(2);
    }
    DumpFixture f;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The workers share one program, so dumping must not modify it. With four threads this
        // makes 80 dumps into the same two files.
        workers.emplace_back([&] {
            for (int i = 0; i < (threads > 1 ? 20 : 1); ++i) {
                DumpProgram(f.program, f.info, "pre-res-discover.");
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const auto dumps = Common::GetUserPath(Common::ShaderDir) / "dumps";
    const auto ir_path = dumps / "fs_0x0000000000abcdef.pre-res-discover.irprogram.txt";
    const auto asl_path = dumps / "fs_0x0000000000abcdef.pre-res-discover.asl.txt";
    bool ok;
    if (expect_files) {
        const std::string ir = ReadMasked(ir_path);
        const std::string asl = ReadMasked(asl_path);
        ok = ir == GOLDEN_IR && asl == GOLDEN_ASL;
        if (!ok) {
            std::fprintf(stderr, "IR file:\n%s\nASL file:\n%s\n", ir.c_str(), asl.c_str());
        }
    } else {
        // Even an empty `dumps` directory counts as a failure here.
        ok = !std::filesystem::exists(Common::GetUserPath(Common::ShaderDir) / "dumps");
        if (!ok) {
            std::fprintf(stderr, "dumps were written\n");
        }
    }
    // `_Exit` runs no destructors or exit handlers, so the directory has to be removed by hand
    // first.
    std::filesystem::remove_all(dir);
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

TEST(DumpDeathTest, WritesBothFilesWithTheirNamesAndText) {
    EXPECT_EXIT(DumpAndCheck("1", true), ExitedWithCode(0), "");
    EXPECT_EXIT(DumpAndCheck("true", true), ExitedWithCode(0), "");
    EXPECT_EXIT(DumpAndCheck("yes", true), ExitedWithCode(0), "");
}

TEST(DumpDeathTest, OtherValuesWriteNothing) {
    for (const char* value : {"0", "True", "Y", "", "false"}) {
        SCOPED_TRACE(value);
        EXPECT_EXIT(DumpAndCheck(value, false), ExitedWithCode(0), "");
    }
    EXPECT_EXIT(DumpAndCheck(nullptr, false), ExitedWithCode(0), "");
}

TEST(DumpDeathTest, TheSwitchIsReadOnce) {
    // The first dump settles the switch as off. DumpAndCheck then sets it to "1" in the same
    // process and still expects no files; it never returns, so the exit code comes from there.
    EXPECT_EXIT(
        {
            setenv("ZQ_DUMP_SHADERS", "0", 1);
            DumpFixture f;
            DumpProgram(f.program, f.info, "x.");
            DumpAndCheck("1", false);
        },
        ExitedWithCode(0), "");
}

TEST(DumpDeathTest, ConcurrentWritersOfOneFileLeaveOneWholeDump) {
    EXPECT_EXIT(DumpAndCheck("1", true, 4), ExitedWithCode(0), "");
}

TEST(Dump, BlockWithoutNumberAndInstructionNumbering) {
    DumpFixture f;
    BlockNumbers blocks;
    InstNumbers insts;
    // The counter holds the last number given out and is raised before use, so 3 makes the first
    // value %4 and leaves 4 for the next block.
    std::size_t counter = 3;
    Block* lone = f.pools.block_pool.Create(f.pools.inst_pool);
    IREmitter ir{*lone};
    (void)ir.GetExec();
    const std::string text = DumpBlock(*lone, blocks, insts, counter);
    // The block is absent from the empty `blocks` map, so its header has no `$` number. The 23
    // characters end at the bracket that opens the address, just before the varying digits.
    EXPECT_EQ(text.substr(0, 23), "Block predecessors []\n[");
    EXPECT_NE(text.find("%4     = GetExec (uses: 0)"), std::string::npos) << text;
    EXPECT_EQ(counter, 4u);
}

TEST(Program, VirtualRegisterIndicesCountUp) {
    Program program;
    EXPECT_EQ(program.TakeVirtualRegIndex(), 0u);
    EXPECT_EQ(program.TakeVirtualRegIndex(), 1u);
    EXPECT_EQ(program.virtual_reg_count, 2u);
}

} // namespace
} // namespace Shader::IR
