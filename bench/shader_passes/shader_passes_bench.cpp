// Cost of rebuilding SSA form: the first SSA rewrite, phis to registers, the virtual-register pass
// and the second SSA rewrite over one large generated program (a long run of diamonds and loops
// full of register traffic), against a plain walk that visits every instruction and every use of
// the same program once, the least any pass over it has to do.

#include <cstdio>
#include <optional>
#include <random>

#include <benchmark/benchmark.h>

#include "support/median_reporter.h"

#include "shader_recompiler/frontend/instruction.h" // destroying a Program needs the decoded type
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/pools.h"

namespace {

using namespace Shader::IR;

constexpr int kRepetitions = 7;
constexpr u32 kSegments = 1500;
constexpr u32 kRegisters = 8;

/// Builds the program: per segment a diamond whose arms write registers and a self-loop that
/// updates them, with every read going through register traffic.
struct LargeProgram {
    Shader::Pools pools;
    Program program{};
    std::mt19937 rng{1234};
    Block* current = nullptr;

    Block* NewBlock() {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    Value Emit(Opcode op, std::initializer_list<Value> args = {}) {
        return Value{&*current->PrependNewInst(current->end(), op, args)};
    }
    u32 Reg() { return rng() % kRegisters; }
    Value Get(u32 reg) { return Emit(Opcode::GetScalarRegister, {Value{ScalarReg(reg)}}); }
    void Set(u32 reg, Value value) {
        Emit(Opcode::SetScalarRegister, {Value{ScalarReg(reg)}, value});
    }
    void Update() { Set(Reg(), Emit(Opcode::IAdd32, {Get(Reg()), Get(Reg())})); }
    void Branch(Block* taken, Block* not_taken) {
        current->SetCondition(
            Emit(Opcode::ConditionRef, {Emit(Opcode::ULessThan32, {Get(Reg()), Value{u32{7}}})}));
        current->AddBranch(taken);
        current->AddBranch(not_taken);
    }

    void Build() {
        pools.ReleaseContents();
        program = Program{};
        current = NewBlock();
        for (u32 reg = 0; reg < kRegisters; ++reg) {
            Set(reg, Value{reg});
        }
        for (u32 segment = 0; segment < kSegments; ++segment) {
            Block* const left = NewBlock();
            Block* const right = NewBlock();
            Block* const join = NewBlock();
            Branch(left, right);
            for (Block* const arm : {left, right}) {
                current = arm;
                Update();
                Update();
                current->AddBranch(join);
            }
            current = join;
            Update();
            Block* const loop = NewBlock();
            Block* const exit = NewBlock();
            current->AddBranch(loop);
            current = loop;
            Update();
            Update();
            Branch(loop, exit);
            current = exit;
        }
        Emit(Opcode::StoreBufferU32, {Value{u32{0}}, Value{u32{0}}, Get(0)});
        program.post_order_blocks = PostOrder(program.blocks.front());
    }
};

void BM_SsaSequence(benchmark::State& state) {
    LargeProgram p;
    std::size_t instructions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        p.Build();
        instructions = 0;
        for (const Block* block : p.program.blocks) {
            instructions += block->Instructions().size();
        }
        state.ResumeTiming();
        Shader::Optimization::SsaRewritePass(p.program);
        for (Block* const block : p.program.blocks) {
            block->ResetCurrentValues();
        }
        Shader::Optimization::LowerPhisToRegsPass(p.program);
        Shader::Optimization::VirtualRegisterPass(p.program);
        Shader::Optimization::SsaRewritePass(p.program);
        benchmark::ClobberMemory();
    }
    state.counters["instructions"] = static_cast<double>(instructions);
}
BENCHMARK(BM_SsaSequence)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_PlainWalk(benchmark::State& state) {
    LargeProgram p;
    p.Build();
    for (auto _ : state) {
        u64 sum = 0;
        for (const Block* block : p.program.blocks) {
            for (const Inst& inst : block->Instructions()) {
                sum += static_cast<u32>(inst.GetOpcode());
                for (const Use& use : inst.Uses()) {
                    sum += use.operand;
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_PlainWalk)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    Bench::PrintComparison("SSA rewrite, phis to registers, virtual registers, SSA rewrite",
                           reporter.Time("BM_SsaSequence"), "plain walk of instructions and uses",
                           reporter.Time("BM_PlainWalk"), "us");
    benchmark::Shutdown();
    return 0;
}
