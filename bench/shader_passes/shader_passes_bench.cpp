// Cost of rebuilding SSA form: the first SSA rewrite, phis to registers, the virtual-register pass
// and the second SSA rewrite over one large generated program (a long run of diamonds and loops
// full of register traffic), against a plain walk that visits every instruction and every use of
// the same program once, the least any pass over it has to do. And the cost of one constant-
// propagation sweep and one dead-code elimination over a large SSA program, against a plain walk
// of its instructions and arguments.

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

/// Times `passes` on a freshly built program in every iteration (the build is not timed) and
/// reports the program's instruction count.
template <typename Generated, typename Passes>
void TimePassesOnFreshPrograms(benchmark::State& state, Passes passes) {
    Generated p;
    std::size_t instructions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        p.Build();
        instructions = 0;
        for (const Block* block : p.program.blocks) {
            instructions += block->Instructions().size();
        }
        state.ResumeTiming();
        passes(p.program);
        benchmark::ClobberMemory();
    }
    state.counters["instructions"] = static_cast<double>(instructions);
}

void BM_SsaSequence(benchmark::State& state) {
    TimePassesOnFreshPrograms<LargeProgram>(state, [](Program& program) {
        Shader::Optimization::SsaRewritePass(program);
        for (Block* const block : program.blocks) {
            block->ResetCurrentValues();
        }
        Shader::Optimization::LowerPhisToRegsPass(program);
        Shader::Optimization::VirtualRegisterPass(program);
        Shader::Optimization::SsaRewritePass(program);
    });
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

// Constant propagation and dead-code elimination over a large SSA program: a long run of
// diamonds whose arms compute on loaded values and immediates (fold chains, composite round
// trips, dead arithmetic), joined by phis.
constexpr u32 kFoldSegments = 2000;

struct FoldableProgram {
    Shader::Pools pools;
    Program program{};
    std::mt19937 rng{9101};
    Block* current = nullptr;

    Block* NewBlock() {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    Inst* Emit(Opcode op, std::initializer_list<Value> args = {}) {
        return &*current->PrependNewInst(current->end(), op, args);
    }
    Value Imm() { return Value{static_cast<u32>(rng() % 100)}; }

    /// Arithmetic on `x` that folds in part and leaves some dead instructions.
    Value Arm(Value x) {
        const Value a{Emit(Opcode::IAdd32, {Imm(), x})};
        const Value b{Emit(Opcode::IAdd32, {a, Imm()})};
        const Value c{Emit(Opcode::IMul32, {b, Value{1u}})};
        const Value folded{Emit(Opcode::ShiftLeftLogical32, {Imm(), Value{3u}})};
        const Value d{Emit(Opcode::BitwiseXor32, {c, folded})};
        const Value pair{Emit(Opcode::CompositeConstructU32x2, {d, x})};
        const Value first{Emit(Opcode::CompositeExtractU32x2, {pair, Value{0u}})};
        Emit(Opcode::UMax32, {first, Imm()}); // dead
        const Value cond{Emit(Opcode::ULessThan32, {Imm(), Imm()})};
        return Value{Emit(Opcode::SelectU32, {cond, first, d})};
    }

    void Build() {
        pools.ReleaseContents();
        program = Program{};
        current = NewBlock();
        Value x{Emit(Opcode::LoadBufferU32, {Value{0u}, Value{0u}})};
        for (u32 segment = 0; segment < kFoldSegments; ++segment) {
            Block* const from = current;
            Block* const left = NewBlock();
            Block* const right = NewBlock();
            Block* const join = NewBlock();
            const Value cond{Emit(Opcode::IEqual32, {x, Imm()})};
            Emit(Opcode::ConditionRef, {cond});
            from->AddBranch(left);
            from->AddBranch(right);
            current = left;
            const Value l = Arm(x);
            left->AddBranch(join);
            current = right;
            const Value r = Arm(x);
            right->AddBranch(join);
            current = join;
            Inst* const phi =
                &*join->PrependNewInst(join->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
            phi->AddPhiOperand(left, l);
            phi->AddPhiOperand(right, r);
            x = Value{phi};
            Emit(Opcode::StoreBufferU32, {Value{1u}, Value{segment}, x});
        }
        program.post_order_blocks = PostOrder(program.blocks.front());
    }
};

void BM_PropagationAndElimination(benchmark::State& state) {
    TimePassesOnFreshPrograms<FoldableProgram>(state, [](Program& program) {
        Shader::Optimization::ConstantPropagationPass(program);
        Shader::Optimization::DeadCodeEliminationPass(program);
    });
}
BENCHMARK(BM_PropagationAndElimination)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_PlainArgumentWalk(benchmark::State& state) {
    FoldableProgram p;
    p.Build();
    for (auto _ : state) {
        u64 sum = 0;
        for (const Block* block : p.program.post_order_blocks) {
            for (const Inst& inst : block->Instructions()) {
                sum += static_cast<u32>(inst.GetOpcode());
                for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                    sum += inst.Arg(i).Raw();
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_PlainArgumentWalk)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter,
                             "SSA rewrite, phis to registers, virtual registers, SSA rewrite",
                             "BM_SsaSequence", "BM_PlainWalk", 0);
        Bench::PrintTimePair(reporter, "constant propagation and dead-code elimination",
                             "BM_PropagationAndElimination", "BM_PlainArgumentWalk", 0);
    });
}
