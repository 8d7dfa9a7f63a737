// The generated shader-resource-table walker against a C++ loop that makes the same copies: a
// root table of 32 pointers, each to a table from which 100 dwords are read (3,232 slots).

#include <array>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "support/median_reporter.h"

namespace {

using Shader::IR::Inst;
using Shader::IR::Opcode;
using Shader::IR::Value;

constexpr u32 CHILDREN = 32;
constexpr u32 READS_PER_CHILD = 100;
// 300 dwords per child, three times what is read, so the reads are spread out instead of covering
// the table.
constexpr u32 CHILD_DWORDS = 3 * READS_PER_CHILD;
constexpr u32 ROOT_REGISTER = 2;
constexpr int kRepetitions = 9;

/// The tables in memory, the dword offsets read from each child and the flat buffer.
struct Tables {
    // Each child pointer takes two dwords, low half first, so child c sits at indices 2c and 2c +
    // 1.
    std::vector<u32> root = std::vector<u32>(2 * CHILDREN);
    // Growing the outer vector moves the inner ones but leaves their heap buffers in place, so
    // addresses already stored in root stay valid. A copy of Tables would still point into the
    // original's buffers.
    std::vector<std::vector<u32>> children;
    std::vector<u32> offsets;
    std::array<u32, 16> user{};

    Tables() {
        for (u32 c = 0; c < CHILDREN; ++c) {
            std::vector<u32>& child = children.emplace_back(CHILD_DWORDS);
            for (u32 i = 0; i < CHILD_DWORDS; ++i) {
                // The value tells table and index apart, since i stays below 1000: child 2, dword
                // 7 holds 2007.
                child[i] = c * 1000 + i;
            }
            const u64 address = reinterpret_cast<u64>(child.data());
            root[2 * c] = static_cast<u32>(address);
            root[2 * c + 1] = static_cast<u32>(address >> 32);
        }
        for (u32 k = 0; k < READS_PER_CHILD; ++k) {
            // 7 and 300 share no factor, so the 100 offsets are all different. They climb in steps
            // of 7 and wrap: k = 42 gives 294, k = 43 gives 1.
            offsets.push_back((k * 7) % CHILD_DWORDS);
        }
        const u64 root_address = reinterpret_cast<u64>(root.data());
        user[ROOT_REGISTER] = static_cast<u32>(root_address);
        user[ROOT_REGISTER + 1] = static_cast<u32>(root_address >> 32);
    }
};

/// The program that reads every child dword of the plan through the root table; its walker.
struct WalkerProgram {
    // Declared before program so that it is destroyed after it; the program's blocks and
    // instructions come from these pools.
    Shader::Pools pools;
    Shader::IR::Program program{};
    Shader::Info info{};

    explicit WalkerProgram(const Tables& tables) {
        Shader::IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        // Points at a member of this same object, so a WalkerProgram must not be copied or moved
        // once built.
        program.info = &info;
        info.user_data = tables.user;
        const auto add = [&](Opcode op, std::initializer_list<Value> args) {
            return &*block->PrependNewInst(block->end(), op, args);
        };
        const auto user = [&](u32 reg) {
            return Value{add(Opcode::GetUserData, {Value{static_cast<Shader::IR::ScalarReg>(reg)}})};
        };
        Inst* const root = add(Opcode::CompositeConstructU32x2,
                               {user(ROOT_REGISTER), user(ROOT_REGISTER + 1)});
        for (u32 c = 0; c < CHILDREN; ++c) {
            // Offsets count dwords, as the indices of Tables::root do. The two halves are joined
            // into the base address for this child's reads.
            Inst* const low = add(Opcode::ReadConst, {Value{root}, Value{2 * c}});
            Inst* const high = add(Opcode::ReadConst, {Value{root}, Value{2 * c + 1}});
            Inst* const child = add(Opcode::CompositeConstructU32x2, {Value{low}, Value{high}});
            for (const u32 offset : tables.offsets) {
                add(Opcode::ReadConst, {Value{child}, Value{offset}});
            }
        }
        // The order must be computed once the block is in place and before the pass gets the
        // program. The benchmark then takes the walker and the flat buffer size from info.
        program.post_order_blocks = Shader::IR::PostOrder(block);
        Shader::Optimization::FlattenExtendedUserdataPass(program);
    }
};

Tables& SharedTables() {
    // Built on the first call, which both benchmarks make before their timed loop, and then
    // shared, so both copy from the same memory.
    static Tables tables;
    return tables;
}

void BM_GeneratedWalker(benchmark::State& state) {
    const Tables& tables = SharedTables();
    WalkerProgram walker{tables};
    std::vector<u32> flatbuf(walker.info.flatbuf_size_dw);
    for (auto _ : state) {
        walker.info.srt_walker(tables.user.data(), flatbuf.data());
        benchmark::ClobberMemory();
    }
    // Leaves out the first 16 dwords, the size of the user data array, so only copied table dwords
    // are counted.
    state.counters["dwords"] = static_cast<double>(walker.info.flatbuf_size_dw - 16);
}
BENCHMARK(BM_GeneratedWalker)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_CppLoop(benchmark::State& state) {
    const Tables& tables = SharedTables();
    // 16 dwords ahead of the copies, 64 for the root table and 3,200 for the children, 3,280 in
    // all.
    std::vector<u32> flatbuf(16 + 2 * CHILDREN + CHILDREN * READS_PER_CHILD);
    for (auto _ : state) {
        const u32* const user = tables.user.data();
        u32* const flat = flatbuf.data();
        // Each half is widened to 64 bits before the shift, as shifting a 32-bit value by 32 is
        // undefined. The mask keeps the low 48 bits as the address.
        const u64 root_address =
            (u64{user[ROOT_REGISTER]} | (u64{user[ROOT_REGISTER + 1]} << 32)) & 0xFFFF'FFFF'FFFF;
        const u32* const root = reinterpret_cast<const u32*>(root_address);
        u32 slot = 16;
        for (u32 c = 0; c < CHILDREN; ++c) {
            flat[slot++] = root[2 * c];
            flat[slot++] = root[2 * c + 1];
        }
        // Child dwords follow the whole root table: child 0 starts at slot 80, child 1 at slot
        // 180.
        for (u32 c = 0; c < CHILDREN; ++c) {
            const u64 child_address =
                (u64{root[2 * c]} | (u64{root[2 * c + 1]} << 32)) & 0xFFFF'FFFF'FFFF;
            const u32* const child = reinterpret_cast<const u32*>(child_address);
            for (const u32 offset : tables.offsets) {
                flat[slot++] = child[offset];
            }
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CppLoop)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter, "walker copying 3,232 dwords through a two-level table",
                             "BM_GeneratedWalker", "BM_CppLoop", 2.0);
    });
}
