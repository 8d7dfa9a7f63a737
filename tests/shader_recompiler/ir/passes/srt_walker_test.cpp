// The shader-resource-table walker: its code read back by objdump and by its own dump, run
// natively on tables in test memory, compared with the IR evaluator on random offset
// expressions, patched when its loads fault (also under eight threads at once), refused past
// its bounds, and checked by the verifier against mutated code.

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "core/fault/fault_handler_registry.h"
#include "support/fault_dispatch.h"
#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/passes/srt_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::GetWalkerCodeArea;
using Optimization::VerifySrtWalker;
using Optimization::WalkerCodeArea;

/// An instruction's text reduced to what objdump and the dump agree on: lower case, no spaces,
/// movabs as mov, hexadecimal numbers without leading zeros.
std::string Normalize(std::string text) {
    // Spaces go first, so "DWORD PTR [rdi+0x4]" and "dword ptr [rdi + 0x4]" both become
    // "dwordptr[rdi+0x4]". The prefix test and the number scan below rely on this lower-case text
    // without blanks.
    std::string out;
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (out.starts_with("movabs")) {
        out = "mov" + out.substr(6);
    }
    std::string result;
    for (std::size_t i = 0; i < out.size(); ++i) {
        result += out[i];
        if (out.compare(i, 2, "0x") != 0) {
            continue;
        }
        // The zero of "0x" is already in the result. The scan then drops zeros while another
        // hexadecimal digit follows, so "0x00000010" becomes "0x10" and "0x0" keeps its one digit.
        // Stepping back by one lets the loop's own increment land on the first digit kept.
        result += 'x';
        i += 2;
        while (i + 1 < out.size() && out[i] == '0' && std::isxdigit(out[i + 1])) {
            ++i; // leading zeros
        }
        --i;
    }
    return result;
}

/// The instructions of `code` as objdump reads them, nops left out.
std::vector<std::string> Objdump(std::span<const u8> code) {
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's code bytes.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / fmt::format("zq_walker_{}.bin", getpid());
    {
        // The enclosing block closes the stream, which flushes the bytes to disk before objdump
        // opens the file.
        std::ofstream out{file, std::ios::binary};
        out.write(reinterpret_cast<const char*>(code.data()),
                  static_cast<std::streamsize>(code.size()));
    }
    // Raw bytes carry no object-file header, so the format and the machine have to be named, and
    // -D disassembles everything as code.
    const std::string command =
        fmt::format("{} -D -b binary -m i386:x86-64 -M intel {}", ZQ_OBJDUMP, file.string());
    FILE* const pipe = popen(command.c_str(), "r");
    std::vector<std::string> lines;
    // An empty list makes the caller's comparison with its expected listing fail, so a missing
    // pipe cannot pass for a match.
    if (pipe == nullptr) {
        return lines;
    }
    // Instruction lines are "address:<tab>bytes<tab>text"; wrapped bytes have no text.
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line{buffer};
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        const std::size_t first_tab = line.find('\t');
        const std::size_t second_tab =
            first_tab == std::string::npos ? first_tab : line.find('\t', first_tab + 1);
        // The first tab has to follow a colon, as in "   0:<tab>57<tab>push rdi". Titles and
        // section headings fail this test, and a continuation line with more bytes of a long
        // instruction has no second tab.
        if (first_tab == 0 || first_tab == std::string::npos || line[first_tab - 1] != ':' ||
            second_tab == std::string::npos) {
            continue;
        }
        const std::string text = Normalize(line.substr(second_tab + 1));
        // The listings in these tests hold no padding, so a plain nop is dropped. The comparison
        // is with the whole text, so a nop that objdump prints with operands would stay in and
        // show up as a difference.
        if (text != "nop") {
            lines.push_back(text);
        }
    }
    pclose(pipe);
    std::filesystem::remove(file);
    return lines;
}

// This is a view of the live code area, not a copy: after loads have been patched, it shows the
// patched bytes.
std::span<const u8> WalkerBytes(const Info& info) {
    return {reinterpret_cast<const u8*>(info.srt_walker), info.srt_walker_size};
}

/// Reads of `dwords` of the table behind user data `root`, then of its dwords 4 and 5 (a
/// pointer) and of dword 2 of the table they point to; stores the child's address in `table`,
/// with fields above the 48 address bits as a V# carries them.
std::vector<Inst*> AddTableReads(SrtFixture& f, u32 root, std::initializer_list<u32> dwords,
                                 std::vector<u32>& table, const std::vector<u32>& child) {
    // The table keeps a raw address, so `child` must stay alive and must not reallocate while the
    // walker can run. `table` needs at least six dwords.
    const u64 child_address = reinterpret_cast<u64>(child.data());
    table[4] = static_cast<u32>(child_address);
    // The tag fills bits 48 to 63 of the pointer formed by dwords 4 and 5. The walker has to mask
    // it off before following the pointer, while the flat copy of dword 5 still holds it.
    table[5] = static_cast<u32>(child_address >> 32) | 0xABCD0000u;
    Inst* const address = f.UserAddress(root);
    std::vector<Inst*> reads;
    for (const u32 dword : dwords) {
        reads.push_back(f.Read(address, Imm(dword)));
    }
    // The order of the result is part of the contract: the listed dwords, then 4, then 5, then the
    // child's dword 2. Callers index by it, so with {1} the child's read is element 3.
    Inst* const low = f.Read(address, Imm(4));
    Inst* const high = f.Read(address, Imm(5));
    reads.push_back(low);
    reads.push_back(high);
    reads.push_back(f.Read(f.Address(V(low), V(high)), Imm(2)));
    return reads;
}

/// The documented two-root layout: each root table holds flat reads of its dwords 0 and 1 and a
/// pointer in dwords 4 and 5 (both halves read) to a table whose dword 2 is read.
struct TwoRootExample {
    // A root is the index of the low dword of its pointer. Root 2 is therefore loaded from byte 8
    // of the user data and root 6 from byte 0x18.
    static constexpr u32 ROOT1 = 2;
    static constexpr u32 ROOT2 = 6;
    SrtFixture f;
    std::vector<u32> tables[2] = {MakeTable(0x11, 8), MakeTable(0x22, 8)};
    std::vector<u32> children[2] = {MakeTable(0x33, 8), MakeTable(0x44, 8)};
    std::vector<Inst*> reads;

    // Both roots have to point at their tables before Run, because the tests read the flat buffer
    // straight after the pass. Five reads are added per root, so those of root t start at element
    // 5 * t.
    TwoRootExample() {
        for (int t = 0; t < 2; ++t) {
            const u32 root = t == 0 ? ROOT1 : ROOT2;
            f.PointAt(root, tables[t].data());
            const std::vector<Inst*> added = AddTableReads(f, root, {0, 1}, tables[t], children[t]);
            reads.insert(reads.end(), added.begin(), added.end());
        }
        f.Run();
    }

    /// The walker's instructions as the layout documents them.
    static std::vector<std::string> Listing() {
        // On entry rdi holds the user data and rsi the flat buffer; r10 is scratch. A push saves
        // the current base before rdi is replaced by a table pointer, and the matching pop
        // restores it, so the second root is again loaded from the user data. The first sixteen
        // slots belong to the user data, so the first root's five dwords go to slots 16 to 20,
        // bytes 0x40 to 0x50, and the second root's to slots 21 to 25.
        std::vector<std::string> lines;
        for (const auto& [root, first] : {std::pair{ROOT1, 16u}, std::pair{ROOT2, 21u}}) {
            const std::vector<std::string> part{
                "push rdi",
                fmt::format("mov rdi, qword ptr [rdi+{:#x}]", 4 * root),
                "mov r10, 0xffffffffffff",
                "and rdi, r10",
                "mov r10d, dword ptr [rdi]",
                fmt::format("mov dword ptr [rsi+{:#x}], r10d", 4 * first),
                "mov r10d, dword ptr [rdi+0x4]",
                fmt::format("mov dword ptr [rsi+{:#x}], r10d", 4 * (first + 1)),
                "mov r10d, dword ptr [rdi+0x10]",
                fmt::format("mov dword ptr [rsi+{:#x}], r10d", 4 * (first + 2)),
                "mov r10d, dword ptr [rdi+0x14]",
                fmt::format("mov dword ptr [rsi+{:#x}], r10d", 4 * (first + 3)),
                "push rdi",
                "mov rdi, qword ptr [rdi+0x10]",
                "mov r10, 0xffffffffffff",
                "and rdi, r10",
                "mov r10d, dword ptr [rdi+0x8]",
                fmt::format("mov dword ptr [rsi+{:#x}], r10d", 4 * (first + 4)),
                "pop rdi",
                "pop rdi",
            };
            // The same reduction as for objdump's output, so both sides differ only where the
            // instructions do.
            for (const std::string& line : part) {
                lines.push_back(Normalize(line));
            }
        }
        lines.push_back("ret");
        return lines;
    }
};

TEST(SrtWalker, TwoRootExampleFillsItsSlotsAndReadsBackAsDocumented) {
    TwoRootExample example;
    const SrtFixture& f = example.f;
    ASSERT_NE(f.info.srt_walker, nullptr);
    // Sixteen user-data dwords plus two roots with five reads each: 16 + 2 * 5 = 26.
    EXPECT_EQ(f.info.flatbuf_size_dw, 26u);
    for (u32 t = 0; t < 2; ++t) {
        const u32 first = 16 + 5 * t;
        // The values follow the order in which AddTableReads adds its reads. Dword 5 is expected
        // with its upper tag bits, since the mask applies to the pointer in rdi and not to the
        // dword copied.
        const std::vector<u32> expected{example.tables[t][0], example.tables[t][1],
                                        example.tables[t][4], example.tables[t][5],
                                        example.children[t][2]};
        for (u32 i = 0; i < 5; ++i) {
            EXPECT_EQ(f.Slot(example.reads[5 * t + i]), first + i);
            EXPECT_EQ(f.info.flatbuf[first + i], expected[i]) << "slot " << first + i;
        }
    }
    EXPECT_EQ(Objdump(WalkerBytes(f.info)), TwoRootExample::Listing());
    EXPECT_TRUE(VerifySrtWalker(WalkerBytes(f.info), f.info.flatbuf_size_dw).Ok());
}

/// In a fresh process: the dump of the example under ZQ_DUMP_SHADERS=1 lists the same code.
[[noreturn]] void DumpTwoRootExample() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("zq_srt_dump_{}", getpid());
    // Both variables are set before the user paths are initialised and before the example runs the
    // pass, so the dump lands in this process's own directory.
    setenv("ZQ_DUMP_SHADERS", "1", 1);
    setenv("ZQ_GPU_USER_DIR", dir.c_str(), 1);
    if (!Common::InitUserPaths()) {
        std::_Exit(2);
    }
    TwoRootExample example;
    // The digits in the file name are the fixture's program_hash, 0x5A7, padded to sixteen places.
    // If the file was not written, no lines are read and the comparison fails.
    std::ifstream file{Common::GetUserPath(Common::ShaderDir) / "dumps" /
                       "fs_0x00000000000005a7.srtprogram.txt"};
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (Normalize(line) != "nop") {
            lines.push_back(Normalize(line));
        }
    }
    // The directory is removed by hand here because std::_Exit runs no destructors and no exit
    // handlers.
    std::filesystem::remove_all(dir);
    const bool same = lines == TwoRootExample::Listing();
    for (const std::string& line : lines) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    // Exit code 1 means that the listings differ, with the dumped lines on stderr to compare, and
    // 2 above means that the paths could not be set up. The parent accepts 0 alone.
    std::_Exit(same ? 0 : 1);
}

TEST(SrtWalkerDeathTest, DumpListsTheWalkerWithItsName) {
    // The threadsafe style starts the test binary anew for the child, so the environment variables
    // are set in a process where no earlier test has run the pass.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(DumpTwoRootExample(), testing::ExitedWithCode(0), "");
}

/// Reads of the 256-dword table at `address` at each byte of `value`: together they recover
/// all 32 bits of the offset the walker computed.
std::vector<Inst*> AddProbes(SrtFixture& f, Inst* address, Inst* value) {
    // The mask keeps each index within 0 to 255, so any offset value can be probed without leaving
    // the table. For 0x8BADF00D the four reads fetch dwords 0x0D, 0xF0, 0xAD and 0x8B; an error in
    // one byte of the offset changes the matching read, provided the table's dwords differ.
    std::vector<Inst*> probes;
    for (u32 byte = 0; byte < 4; ++byte) {
        Inst* const shifted = f.Op(Opcode::ShiftRightLogical32, {V(value), Imm(8 * byte)});
        probes.push_back(f.Read(address, V(f.Op(Opcode::BitwiseAnd32, {V(shifted), Imm(0xFF)}))));
    }
    return probes;
}

/// Runs the block on the evaluator, then the pass and its walker; every probe's slot must hold
/// what the evaluator read.
void ExpectProbesMatchTheEvaluator(SrtFixture& f, const std::vector<u32>& table,
                                   const std::vector<Inst*>& probes) {
    // The evaluator works on its own copies of the user data and the table, the latter registered
    // under the table's real address. The same address in the IR therefore finds the same dwords
    // in both runs, and the user data must be final before this point.
    Evaluator eval;
    for (u32 reg = 0; reg < 16; ++reg) {
        eval.SetUserData(reg, f.user[reg]);
    }
    auto& memory = eval.ConstantMemory(reinterpret_cast<u64>(table.data()));
    // The evaluator's memory is sized in bytes, four for each table dword.
    memory.resize(table.size() * 4);
    std::memcpy(memory.data(), table.data(), memory.size());
    eval.Run(*f.b);
    f.Run();
    for (Inst* const probe : probes) {
        // Slots 0 to 15 mirror the user data, so a flattened read cannot have slot 0. Without this
        // stop, the comparison below would look at a user-data dword instead of a table read.
        ASSERT_NE(f.Slot(probe), 0);
        EXPECT_EQ(f.Flat(probe), eval.Get(V(probe)).U32());
    }
    EXPECT_TRUE(VerifySrtWalker(WalkerBytes(f.info), f.info.flatbuf_size_dw).Ok());
}

TEST(SrtWalker, AnExtractOf32BitsKeepsTheWholeValue) {
    // Immediate and computed counts of 32, and a computed count of 0.
    for (const u32 count : {32u, 0u}) {
        for (const bool computed : {false, true}) {
            SCOPED_TRACE(fmt::format("count {} {}", count, computed ? "computed" : "immediate"));
            SrtFixture f;
            std::vector<u32> table = MakeTable(0x99, 256);
            f.PointAt(2, table.data());
            // Four different bytes, with the top bit set, so that a lost or misplaced byte shows.
            // With a count of 32 the probes must see all four; with a count of 0 they must all
            // read table dword 0. The usual mask (1 << count) - 1 breaks down at 32: x86 takes a
            // 32-bit shift count modulo 32, which would give (1 << 0) - 1 = 0.
            f.user[4] = 0x8BADF00D;
            f.user[5] = count;
            const Value count_value = computed ? V(f.UserData(5)) : Imm(count);
            Inst* const value =
                f.Op(Opcode::BitFieldUExtract, {V(f.UserData(4)), Imm(0), count_value});
            ExpectProbesMatchTheEvaluator(f, table, AddProbes(f, f.UserAddress(2), value));
        }
    }
}

/// Offset expressions over the twelve operations, drawn at random from user data and table
/// dwords already copied.
class OffsetTree {
public:
    // The fixture and the generator are held by reference and must outlive the tree; the leaves
    // are the tree's own. At least one leaf is required, since Pick needs a bound above zero.
    OffsetTree(SrtFixture& f, std::mt19937& rng, std::vector<Inst*> leaves)
        : f_{f}, rng_{rng}, leaves_{std::move(leaves)} {}

    Inst* Make(int depth) {
        // Depth falls by one per level, which bounds the recursion, and one draw in four ends a
        // branch early. Operands are appended to the block before the instruction that uses them,
        // so the block stays in a valid order.
        if (depth == 0 || Pick(4) == 0) {
            return leaves_[Pick(static_cast<u32>(leaves_.size()))];
        }
        static constexpr std::array<Opcode, 12> ops{
            Opcode::IAdd32,           Opcode::ISub32,        Opcode::IMul32,
            Opcode::ShiftLeftLogical32, Opcode::ShiftRightLogical32, Opcode::BitwiseAnd32,
            Opcode::BitwiseOr32,      Opcode::BitwiseXor32,  Opcode::BitFieldUExtract,
            Opcode::BitwiseNot32,     Opcode::UMin32,        Opcode::UMax32};
        const Opcode op = ops[Pick(12)];
        if (op == Opcode::BitwiseNot32) {
            return f_.Op(op, {V(Make(depth - 1))});
        }
        if (op == Opcode::BitFieldUExtract) {
            return Extract(depth);
        }
        // One side may be an immediate, never both.
        const int form = static_cast<int>(Pick(3));
        // x and y are drawn in separate statements, which fixes the order of the random draws; as
        // arguments of one ordinary function call their order would be unspecified.
        const Value x = form == 1 ? Immediate() : V(Make(depth - 1));
        const Value y = form == 2 ? Immediate() : V(Make(depth - 1));
        return f_.Op(op, {x, y});
    }

private:
    u32 Pick(u32 bound) { return std::uniform_int_distribution<u32>{0, bound - 1}(rng_); }
    Value Immediate() {
        const u32 kind = Pick(3);
        // Three ranges: 0 to 39, which as shift counts also go past 31; any 32-bit value; and -128
        // to 127 wrapped to 32 bits, where a draw of 0 gives 0xFFFFFF80.
        return Imm(kind == 0 ? Pick(40) : kind == 1 ? static_cast<u32>(rng_()) : Pick(256) - 128);
    }
    /// Offset plus count stay within 32 bits, where the extract is defined; a count of 32 keeps
    /// the whole value.
    Inst* Extract(int depth) {
        const Value base = Pick(4) == 0 ? Immediate() : V(Make(depth - 1));
        // Masking with 15 bounds a computed operand to 0 to 15. Paired with an immediate of at
        // most 16, offset plus count reaches 31 at most, and two computed ones reach 30.
        const auto small = [&] {
            return V(f_.Op(Opcode::BitwiseAnd32, {V(Make(depth - 1)), Imm(15)}));
        };
        switch (Pick(4)) {
        case 0: {
            const u32 offset = Pick(33);
            // The count is at most 32 - offset: offset 20 allows 0 to 12, and offset 32 leaves
            // Pick(1), which is 0. At offset 0 half of the draws force a count of 32, which would
            // otherwise be rare.
            const u32 count = offset == 0 && Pick(2) == 0 ? 32 : Pick(33 - offset);
            // Offset and count are immediates in this case, so an immediate base is replaced by a
            // computed one; otherwise all three operands would be constants.
            const Value computed_base = base.IsImmediate() ? V(Make(depth - 1)) : base;
            return f_.Op(Opcode::BitFieldUExtract, {computed_base, Imm(offset), Imm(count)});
        }
        case 1:
            return f_.Op(Opcode::BitFieldUExtract, {base, Imm(Pick(17)), small()});
        case 2:
            return f_.Op(Opcode::BitFieldUExtract, {base, small(), Imm(Pick(17))});
        default:
            return f_.Op(Opcode::BitFieldUExtract, {base, small(), small()});
        }
    }

    SrtFixture& f_;
    std::mt19937& rng_;
    std::vector<Inst*> leaves_;
};

TEST(SrtWalker, RandomOffsetExpressionsMatchTheEvaluator) {
    // The fixed seed makes a failing round come up again on the next run with the same standard
    // library, and the trace names that round.
    std::mt19937 rng{0x5A7'0FF5};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        SrtFixture f;
        std::vector<u32> table(256);
        for (u32& word : table) {
            word = static_cast<u32>(rng());
        }
        for (u32& word : f.user) {
            word = static_cast<u32>(rng());
        }
        // This has to come after the random fill, which would otherwise overwrite the table
        // address in dwords 2 and 3. Those two dwords also serve as leaves, so their values depend
        // on where the table was allocated.
        f.PointAt(2, table.data());
        Inst* const address = f.UserAddress(2);
        std::vector<Inst*> leaves;
        for (u32 reg = 0; reg < 16; ++reg) {
            leaves.push_back(f.UserData(reg));
        }
        for (u32 k = 0; k < 8; ++k) {
            // With these as leaves, an offset can depend on dwords that the walker itself has
            // loaded earlier in the same run.
            leaves.push_back(f.Read(address, Imm(k)));
        }
        OffsetTree tree{f, rng, leaves};
        // Depths run from 1 to 6, with fifty rounds for each.
        Inst* const value = tree.Make(1 + round % 6);
        const std::vector<Inst*> probes = AddProbes(f, address, value);
        ExpectProbesMatchTheEvaluator(f, table, probes);
    }
}

TEST(SrtWalker, OffsetCodeForSingleOperations) {
    // The emitted code of one offset expression each, read back by objdump.
    struct Case {
        const char* name;
        // A case is built in a fresh fixture and returns the offset instruction. User data is
        // expected from [rsi], the flat buffer, at 4 * reg: dword 4 is at 0x10. Offset code thus
        // needs the user data copied to the front of the flat buffer before it runs.
        Inst* (*build)(SrtFixture& f);
        std::vector<std::string> listing;
    };
    const std::vector<Case> cases{
        {"umin(user 4 + 3, 100)",
         [](SrtFixture& f) {
             // The comparison is unsigned and cmova takes ecx when r10d is above it. User value 4
             // gives 7, which stays; 200 gives 203, which becomes 100.
             return f.Op(Opcode::UMin32,
                         {V(f.Op(Opcode::IAdd32, {V(f.UserData(4)), Imm(3)})), Imm(100)});
         },
         {"mov r10d, dword ptr [rsi+0x10]", "add r10d, 0x3", "mov ecx, 0x64", "cmp r10d, ecx",
          "cmova r10d, ecx"}},
        {"extract(user 5, 4, 8)",
         [](SrtFixture& f) {
             // The mask is (1 << 8) - 1 = 0xff after a shift by 4, so 0x1234 gives 0x123 and then
             // 0x23.
             return f.Op(Opcode::BitFieldUExtract, {V(f.UserData(5)), Imm(4), Imm(8)});
         },
         {"mov r10d, dword ptr [rsi+0x14]", "shr r10d, 0x4", "and r10d, 0xff"}},
        {"5 - user 4",
         [](SrtFixture& f) { return f.Op(Opcode::ISub32, {Imm(5), V(f.UserData(4))}); },
         {"mov r10d, dword ptr [rsi+0x10]", "neg r10d", "add r10d, 0x5"}},
        {"1 << user 4",
         [](SrtFixture& f) {
             // x86 takes a variable shift count from cl, so the count has to be moved to ecx
             // before r10d is overwritten with the value to shift.
             return f.Op(Opcode::ShiftLeftLogical32, {Imm(1), V(f.UserData(4))});
         },
         {"mov r10d, dword ptr [rsi+0x10]", "mov ecx, r10d", "mov r10d, 0x1", "shl r10d, cl"}},
    };
    for (const Case& c : cases) {
        SrtFixture f;
        Inst* const offset = c.build(f);
        Xbyak::CodeGenerator code{4096, Xbyak::AutoGrow};
        // A new state for each case, so no read or value of an earlier case can influence the code
        // emitted.
        Optimization::FlattenState state;
        ASSERT_TRUE(Optimization::ComputeOffset(code, code.r10d, state, V(offset))) << c.name;
        // An Xbyak buffer that grows on demand has to be finished with ready() before its code is
        // taken. The bytes are only disassembled here, not run.
        code.ready();
        std::vector<std::string> expected;
        for (const std::string& line : c.listing) {
            expected.push_back(Normalize(line));
        }
        EXPECT_EQ(Objdump({code.getCode(), code.getSize()}), expected) << c.name;
    }
}

using TestSupport::InstallFaultDispatch;

/// The two-root example with its first root pointing at a page that may not be read.
struct BadRootExample {
    // PROT_NONE keeps the address mapped while any load from it faults, so no other allocation can
    // take the address and make it readable.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    SrtFixture f;
    std::vector<u32> table = MakeTable(0x55, 8);
    std::vector<u32> child = MakeTable(0x66, 8);
    std::vector<Inst*> bad_reads;
    std::vector<Inst*> good_reads;

    BadRootExample() {
        InstallFaultDispatch();
        f.PointAt(2, page);
        f.PointAt(6, table.data());
        // Both calls store the same child pointer in `table`, so the second changes nothing. The
        // reads of the first go through root 2 and so reach the page, never `table`.
        bad_reads = AddTableReads(f, 2, {1}, table, child);
        good_reads = AddTableReads(f, 6, {1}, table, child);
    }
    ~BadRootExample() { munmap(page, 4096); }
};

/// Patched loads behind the bad root: three table dwords, the child pointer, the child dword.
constexpr u64 BAD_ROOT_LOADS = 5;

std::size_t CountLines(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(SrtWalker, FaultingLoadsArePatchedToZeroOnceAndForAll) {
    BadRootExample example;
    SrtFixture& f = example.f;
    // The area is shared by the tests of one process and its counter keeps growing, so the tests
    // compare differences.
    const u64 patches_before = GetWalkerCodeArea().PatchCount();
    testing::internal::CaptureStderr();
    f.Run();
    const std::string first_run = testing::internal::GetCapturedStderr();
    EXPECT_EQ(GetWalkerCodeArea().PatchCount() - patches_before, BAD_ROOT_LOADS);
    EXPECT_EQ(CountLines(first_run, "<Warning> srt_walker.cpp"), BAD_ROOT_LOADS) << first_run;
    EXPECT_EQ(CountLines(first_run, "Patched SRT walker at 0x"), BAD_ROOT_LOADS) << first_run;
    // The child's dword is zero too: the patched pointer load leaves a base of 0, and the load at
    // byte 8 then faults and is patched in its turn.
    for (Inst* const read : example.bad_reads) {
        EXPECT_EQ(f.Flat(read), 0u);
    }
    const std::vector<u32> good{example.table[1], example.table[4], example.table[5],
                                example.child[2]};
    for (std::size_t i = 0; i < good.size(); ++i) {
        EXPECT_EQ(f.Flat(example.good_reads[i]), good[i]);
    }
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(f.info.flatbuf[i], f.user[i]);
    }
    // The patches stay: a second run faults no more, also once the page is readable.
    mprotect(example.page, 4096, PROT_READ);
    testing::internal::CaptureStderr();
    // This runs the walker already stored in the info again, without a new pass that would emit a
    // fresh, unpatched one.
    f.info.RefreshFlatBuf();
    const std::string second_run = testing::internal::GetCapturedStderr();
    EXPECT_EQ(GetWalkerCodeArea().PatchCount() - patches_before, BAD_ROOT_LOADS);
    EXPECT_EQ(CountLines(second_run, "Patched SRT walker"), 0u);
    EXPECT_EQ(f.Flat(example.bad_reads[0]), 0u);
    // Patched code has to satisfy the verifier as well, so the zeroing replacements are among the
    // forms it accepts.
    EXPECT_TRUE(VerifySrtWalker(WalkerBytes(f.info), f.info.flatbuf_size_dw).Ok());

    // Faults at other addresses are not the walker's.
    ucontext_t context{};
    // A return of 0 tells the dispatcher that the fault was not handled here. The first address is
    // an ordinary function outside the code area.
    context.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&InstallFaultDispatch);
    EXPECT_EQ(Optimization::SrtWalkerSignalHandler(&context, nullptr), 0);
    // Eight bytes before the end of the area: lying inside the area is not enough for the handler
    // to claim a fault.
    context.uc_mcontext.gregs[REG_RIP] =
        reinterpret_cast<greg_t>(GetWalkerCodeArea().ExecAddress(WalkerCodeArea::DEFAULT_SIZE - 8));
    EXPECT_EQ(Optimization::SrtWalkerSignalHandler(&context, nullptr), 0);
}

TEST(SrtWalker, EightThreadsRunOneWalkerWhileItsLoadsArePatched) {
    BadRootExample example;
    SrtFixture& f = example.f;
    // Generated and run on readable tables; then the threads meet the bad page first.
    f.PointAt(2, example.table.data());
    f.Run();
    // No new code is needed, because the walker loads its root pointers from the user data on each
    // run. The first run patched nothing, so all five faults are left for the threads.
    f.PointAt(2, example.page);
    const u64 patches_before = GetWalkerCodeArea().PatchCount();
    constexpr int THREADS = 8;
    // The latch releases the threads together, so that several may meet the same unpatched load at
    // once.
    std::latch start{THREADS};
    std::vector<std::vector<u32>> buffers(THREADS);
    std::vector<std::thread> threads;
    testing::internal::CaptureStderr();
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::vector<u32>& buffer = buffers[t];
            // The fill differs from the zero of a patched load, so a slot that the walker failed
            // to write would be noticed.
            buffer.assign(f.info.flatbuf_size_dw, 0xFFFFFFFF);
            // The walker stores from slot 16 upwards; the first sixteen dwords are the caller's to
            // fill.
            std::copy(f.user.begin(), f.user.end(), buffer.begin());
            start.arrive_and_wait();
            for (int run = 0; run < 50; ++run) {
                f.info.srt_walker(f.user.data(), buffer.data());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    static_cast<void>(testing::internal::GetCapturedStderr());
    // Threads that fault on the same load must count as one patch, so the total is that of a
    // single thread.
    EXPECT_EQ(GetWalkerCodeArea().PatchCount() - patches_before, BAD_ROOT_LOADS);
    for (const std::vector<u32>& buffer : buffers) {
        for (Inst* const read : example.bad_reads) {
            EXPECT_EQ(buffer[f.Slot(read)], 0u);
        }
        EXPECT_EQ(buffer[f.Slot(example.good_reads[3])], example.child[2]);
    }
}

TEST(SrtWalkerDeathTest, WalkerBoundsStopBeforeAnyCodeIsEmitted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pair is named after its low dword, 15. The walker loads both halves with one 8-byte
    // read, and that would run past the sixteenth dword.
    EXPECT_EXIT(
        {
            SrtFixture f;
            f.Read(f.Address(V(f.UserData(15)), V(f.UserData(0))), Imm(0));
            f.Run();
        },
        testing::ExitedWithCode(23),
        "Table pointer in user-data dwords 15 and 16: there are 16 user-data dwords");
    // Dword offset 1 << 29 is byte offset 0x80000000, beyond a signed 32-bit displacement. The
    // last one that fits is 0x1FFFFFFF, at byte 0x7FFFFFFC.
    EXPECT_EXIT(
        {
            SrtFixture f;
            f.Read(f.UserAddress(2), Imm(u32{1} << 29));
            f.Run();
        },
        testing::ExitedWithCode(23),
        "Constant read at dword offset 0x20000000: the walker reaches offsets below 0x20000000");
    // The loop makes 65520 reads, one more than fit after the sixteen user-data slots: 16 + 65519
    // = 65535 slots, the last numbered 65534.
    EXPECT_EXIT(
        {
            SrtFixture f;
            Inst* const address = f.UserAddress(2);
            for (u32 k = 0; k <= 65519; ++k) {
                f.Read(address, Imm(k));
            }
            f.Run();
        },
        testing::ExitedWithCode(23), "Shader needs 65520 flat-buffer slots; at most 65519 fit");
}

TEST(SrtWalker, TheLastSlotFitsSixteenBits) {
    SrtFixture f;
    std::vector<u32> table = MakeTable(0x77, 65519);
    f.PointAt(2, table.data());
    Inst* const address = f.UserAddress(2);
    Inst* last = nullptr;
    for (u32 k = 0; k < 65519; ++k) {
        last = f.Read(address, Imm(k));
    }
    f.Run();
    // The read of dword 65518 gets slot 16 + 65518 = 65534, which a u16 holds without wrapping.
    EXPECT_EQ(f.Slot(last), 65534);
    EXPECT_EQ(f.info.flatbuf_size_dw, 65535u);
    EXPECT_EQ(f.Flat(last), table.back());
}

TEST(SrtWalker, AFullAreaRollsBackAndStaysUsable) {
    WalkerCodeArea area{4096};
    area.verify_generated = true;
    std::vector<u32> table = MakeTable(0x88, 32);
    std::vector<std::unique_ptr<SrtFixture>> done;
    for (int walker = 0;; ++walker) {
        ASSERT_LT(walker, 100) << "the area never filled";
        // Held by pointer because the fixture's program stores the address of its own info; moving
        // the fixture inside a growing vector would leave that address dangling.
        auto f = std::make_unique<SrtFixture>();
        f->PointAt(2, table.data());
        Inst* const address = f->UserAddress(2);
        for (u32 k = 0; k < 20; ++k) {
            f->Read(address, Imm(k));
        }
        f->ComputePostOrder();
        const std::size_t before = area.Generator().getSize();
        try {
            Optimization::FlattenExtendedUserdataPass(f->program, area);
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string{error.what()}.find("code area is full"), std::string::npos);
            // The failed walker's code is taken back, but the padding to its 8-byte aligned start
            // stays: a size of 181 becomes 184.
            EXPECT_EQ(area.Generator().getSize(), (before + 7) & ~std::size_t{7});
            EXPECT_EQ(f->info.srt_walker, nullptr);
            // The exception must have released the area's lock, or the next pass on this area
            // would block.
            ASSERT_TRUE(area.lock.try_lock());
            area.lock.unlock();
            break;
        }
        done.push_back(std::move(f));
    }
    ASSERT_FALSE(done.empty());
    // The walkers made before still run.
    SrtFixture& first = *done.front();
    // Clearing the buffer first proves that the value checked below comes from the new run and not
    // from the pass.
    std::fill(first.info.flatbuf.begin(), first.info.flatbuf.end(), 0);
    first.info.RefreshFlatBuf();
    EXPECT_EQ(first.info.flatbuf[16 + 19], table[19]);
}

TEST(SrtWalker, TheVerifierRefusesWhatTheTemplatesDoNotHold) {
    TwoRootExample example;
    const Info& info = example.f.info;
    const std::span<const u8> walker = WalkerBytes(info);
    const std::vector<u8> original{walker.begin(), walker.end()};
    ASSERT_TRUE(VerifySrtWalker(original, info.flatbuf_size_dw).Ok());
    // The walker ends in its one-byte ret, so inserting before the last byte puts the extra code
    // on the path that is executed.
    const auto before_ret = [&](std::vector<u8> inserted) {
        std::vector<u8> code = original;
        code.insert(code.end() - 1, inserted.begin(), inserted.end());
        return code;
    };
    struct Case {
        const char* name;
        std::vector<u8> code;
        u32 flatbuf_size_dw;
    };
    // The unmodified code appears once with a buffer one dword too small: its last store goes to
    // slot 25, which needs 26 dwords. The other cases change the bytes and keep the right size.
    const std::vector<Case> cases{
        {"a jump", before_ret({0xEB, 0x00}), info.flatbuf_size_dw},
        {"a call", before_ret({0xFF, 0xD7}), info.flatbuf_size_dw},
        {"a store past the flat buffer", original, info.flatbuf_size_dw - 1},
        {"an unbalanced push", before_ret({0x57}), info.flatbuf_size_dw},
        {"a pop below the entry stack", before_ret({0x5F, 0x5F}), info.flatbuf_size_dw},
        {"a store into the user data", before_ret({0x44, 0x89, 0x56, 0x04}),
         info.flatbuf_size_dw},
        {"a write to another register", before_ret({0x48, 0x31, 0xC0}), info.flatbuf_size_dw},
        {"a truncated instruction", {original.begin(), original.begin() + 10},
         info.flatbuf_size_dw},
        {"a load moved across an 8-byte word", [&] {
             std::vector<u8> code = original;
             // Five bytes after the one-byte push shift all later code, so some load crosses an
             // 8-byte boundary. An aligned 8-byte store is atomic on x86, so a load kept within
             // one such word can be replaced in one step while other threads run it.
             code.insert(code.begin() + 1, 5, 0x90);
             return code;
         }(), info.flatbuf_size_dw},
        {"no ret", {original.begin(), original.end() - 1}, info.flatbuf_size_dw},
    };
    WalkerCodeArea& area = GetWalkerCodeArea();
    for (const Case& c : cases) {
        const Optimization::SrtWalkerCheck check = VerifySrtWalker(c.code, c.flatbuf_size_dw);
        EXPECT_FALSE(check.Ok()) << c.name;
        Optimization::SrtWalkerCheck append_check;
        const std::size_t size = area.Generator().getSize();
        // Append verifies before it keeps anything: refused code yields null and leaves the size
        // of the area as it was.
        EXPECT_EQ(area.Append(c.code, c.flatbuf_size_dw, append_check), nullptr) << c.name;
        EXPECT_EQ(area.Generator().getSize(), size) << c.name;
    }
    // The unchanged bytes go back into the area as a stored walker would, and run there.
    Optimization::SrtWalkerCheck check;
    // The bytes can run at another address because they refer to memory through rdi, rsi and the
    // stack alone, and hold no jumps.
    const SrtWalker copy = area.Append(original, info.flatbuf_size_dw, check);
    ASSERT_NE(copy, nullptr) << check.reason;
    std::vector<u32> flatbuf(info.flatbuf_size_dw);
    // The whole buffers are compared below, so the user-data part, which the walker does not
    // write, has to be filled in first.
    std::copy(example.f.user.begin(), example.f.user.end(), flatbuf.begin());
    copy(example.f.user.data(), flatbuf.data());
    EXPECT_EQ(flatbuf, info.flatbuf);
}

} // namespace
} // namespace Shader::IR::Testing
