/*
 * Draws a random program from a seed and writes it straight into IR blocks, each paired with a
 * control-flow graph block. The builder appends to `current`; a statement that branches creates
 * its blocks, links them and leaves `current` at the block where later code belongs. IR edges and
 * graph edges are recorded together, because RunTranslatorSequence throws the IR edges away and
 * has the structuriser work from the graph. The constructor generates everything and fills that
 * graph, so a program can be used as it stands or after the translator sequence.
 */
#include "shader_recompiler/common/random_program.h"

#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Testing {

namespace {

// Scalar registers: s0 counts stores, s1..s6 hold data, s10 + depth counts a loop's trips.
constexpr u32 STORE_COUNTER = 0;
// Random writes go to s1..s6 alone, so they can't disturb the store counter or a loop counter, and
// loops stay bounded.
constexpr u32 FIRST_DATA_REG = 1;
constexpr u32 NUM_DATA_REGS = 6;
constexpr u32 FIRST_LOOP_REG = 10;
constexpr u32 NUM_VECTOR_REGS_USED = 3;

} // namespace

struct RandomProgram::Builder {
    RandomProgram& rp;
    std::mt19937 rng;
    u32 num_lanes;
    Block* current = nullptr;

    // Draws from 0 to bound - 1. `bound` must not be zero, since the subtraction would wrap to the
    // largest u32; max_statements therefore has to be at least 1.
    u32 Pick(u32 bound) { return std::uniform_int_distribution<u32>{0, bound - 1}(rng); }
    bool Chance(u32 percent) { return Pick(100) < percent; }

    Block* NewBlock() {
        Gcn::CfgBlock* const cfg = rp.cfg_pool.Create();
        // Made-up code offsets that give each block its own four-byte range: the third block gets
        // 8 to 12. They follow creation order, not control flow, so a loop's exit has a lower
        // offset than the blocks nested in its body.
        cfg->begin = static_cast<u32>(rp.program.blocks.size()) * 4;
        cfg->end = cfg->begin + 4;
        Block* const block = rp.pools.block_pool.Create(rp.pools.inst_pool, cfg);
        cfg->ir_block = block;
        rp.program.blocks.push_back(block);
        return block;
    }

    Value Emit(Opcode op, std::initializer_list<Value> args = {}) {
        // Inserting before end() appends, so instructions run in the order they are emitted.
        return Value{&*current->PrependNewInst(current->end(), op, args)};
    }
    static Value Imm(u32 value) { return Value{value}; }
    Value Sgpr(u32 reg) { return Emit(Opcode::GetScalarRegister, {Value{ScalarReg(reg)}}); }
    void SetSgpr(u32 reg, Value value) {
        Emit(Opcode::SetScalarRegister, {Value{ScalarReg(reg)}, value});
    }
    Value Vgpr(u32 reg) { return Emit(Opcode::GetVectorRegister, {Value{VectorReg(reg)}}); }
    void SetVgpr(u32 reg, Value value) {
        Emit(Opcode::SetVectorRegister, {Value{VectorReg(reg)}, value});
    }
    u32 DataReg() { return FIRST_DATA_REG + Pick(NUM_DATA_REGS); }

    /// A uniform U32 value: a data register, VCC_LO or a small constant.
    Value Operand() {
        switch (Pick(6)) {
        case 0:
            return Imm(Pick(16));
        case 1:
            return Emit(Opcode::GetVccLo);
        default:
            return Sgpr(DataReg());
        }
    }

    /// A uniform U32 expression of depth up to two.
    Value Expression(u32 depth = 0) {
        // Only the outermost level may nest, which bounds the recursion: an operand of a nested
        // expression is a plain Operand().
        const auto operand = [&] {
            return depth < 1 && Chance(30) ? Expression(depth + 1) : Operand();
        };
        switch (Pick(8)) {
        case 0:
            // Braced lists are evaluated left to right, so the operands' random draws and their
            // instructions keep a fixed order.
            return Emit(Opcode::IAdd32, {operand(), operand()});
        case 1:
            return Emit(Opcode::ISub32, {operand(), operand()});
        case 2:
            return Emit(Opcode::IMul32, {operand(), operand()});
        case 3:
            return Emit(Opcode::BitwiseXor32, {operand(), operand()});
        case 4:
            return Emit(Opcode::ShiftLeftLogical32, {operand(), Imm(Pick(4))});
        case 5:
            return Emit(Opcode::SelectU32, {Emit(Opcode::GetScc), operand(), operand()});
        default:
            return Emit(Opcode::IAdd32, {operand(), Imm(1 + Pick(5))});
        }
    }

    Value Condition() {
        const Value lhs = Operand();
        const Value rhs = Imm(Pick(12));
        switch (Pick(3)) {
        case 0:
            // True when the operand is even; the `rhs` drawn above goes unused in this case.
            return Emit(Opcode::IEqual32, {Emit(Opcode::BitwiseAnd32, {lhs, Imm(1)}), Imm(0)});
        case 1:
            return Emit(Opcode::SLessThan32, {lhs, rhs});
        default:
            return Emit(Opcode::ULessThan32, {lhs, rhs});
        }
    }

    /// Ends `current` with a branch on `cond`: `taken` when it holds, `not_taken` otherwise.
    void Branch(Value cond, Block* taken, Block* not_taken) {
        current->SetCondition(Emit(Opcode::ConditionRef, {cond}));
        Gcn::CfgBlock* const cfg = current->CfgBlock();
        // Marks the graph block as conditional. The condition itself is the ConditionRef set on
        // the IR block, whichever value it was computed from.
        cfg->cond = Gcn::BranchCondition::Scc1;
        cfg->branch_true = taken->CfgBlock();
        cfg->branch_false = not_taken->CfgBlock();
        // The taken edge is added first, matching branch_true and branch_false above.
        current->AddBranch(taken);
        current->AddBranch(not_taken);
    }
    void Jump(Block* target) {
        current->CfgBlock()->branch_true = target->CfgBlock();
        current->AddBranch(target);
    }
    void End() { current->CfgBlock()->end_class = Gcn::EndKind::End; }

    void Store(Value value) {
        const Value count = Sgpr(STORE_COUNTER);
        // The mask wraps the slot, not the counter, and works as a modulo because STORE_SLOTS is a
        // power of two. With 4 lanes and a count of 1025, lane 3 gets slot 1 * 4 + 3 = 7, which is
        // byte 28.
        Value slot = Emit(Opcode::BitwiseAnd32, {count, Imm(STORE_SLOTS - 1)});
        if (num_lanes > 1) {
            slot = Emit(Opcode::IAdd32,
                        {Emit(Opcode::IMul32, {slot, Imm(num_lanes)}), Emit(Opcode::LaneId)});
        }
        Emit(Opcode::StoreBufferU32,
             {Imm(0), Emit(Opcode::ShiftLeftLogical32, {slot, Imm(2)}), value});
        SetSgpr(STORE_COUNTER, Emit(Opcode::IAdd32, {count, Imm(1)}));
    }

    /// A lane number: mostly constant, sometimes computed at run time from a register.
    Value Lane() {
        if (Chance(20)) {
            // The mask keeps any register value within 0 to num_lanes - 1, so a run-time lane is
            // never out of range. Constant lanes stay within the first eight.
            return Emit(Opcode::BitwiseAnd32, {Sgpr(DataReg()), Imm(num_lanes - 1)});
        }
        return Imm(Pick(num_lanes < 8 ? num_lanes : 8));
    }

    void Simple() {
        // Kinds 5 to 7 use vector registers, which Program() sets up only when there is more than
        // one lane.
        const u32 kinds = num_lanes > 1 ? 8 : 5;
        switch (Pick(kinds)) {
        case 0:
        case 1:
            return SetSgpr(DataReg(), Expression());
        case 2:
            return Store(Expression());
        case 3:
            Emit(Opcode::SetScc, {Condition()});
            return;
        case 4:
            Emit(Opcode::SetVccLo, {Expression()});
            return;
        case 5: {
            const u32 reg = Pick(NUM_VECTOR_REGS_USED);
            // The old register value is an input, so the lanes that are not written keep their
            // contents.
            return SetVgpr(reg, Emit(Opcode::WriteLane, {Vgpr(reg), Expression(), Lane()}));
        }
        case 6:
            // A lane read gives one value for all lanes, which is what allows it into a scalar
            // register.
            return SetSgpr(DataReg(),
                           Emit(Opcode::ReadLane, {Vgpr(Pick(NUM_VECTOR_REGS_USED)), Lane()}));
        default:
            return Store(Vgpr(Pick(NUM_VECTOR_REGS_USED)));
        }
    }

    /// Emits a list of statements into `current`; `exit` is the innermost loop's exit (or null).
    void Statements(u32 depth, Block* loop_exit) {
        const u32 count = 1 + Pick(rp.options_.max_statements);
        for (u32 i = 0; i < count; ++i) {
            // At the depth limit only simple statements are drawn, which ends the recursion
            // through If and Loop.
            const u32 kind = depth < rp.options_.max_depth ? Pick(10) : 0;
            if (kind <= 4) {
                Simple();
            } else if (kind <= 6) {
                If(depth, loop_exit);
            } else if (kind == 7) {
                // The enclosing `loop_exit` is not passed on: Loop makes its own exit, so a break
                // leaves just the innermost loop.
                Loop(depth);
            } else if (kind == 8 && loop_exit != nullptr) {
                ExitIf(loop_exit);
            } else if (kind == 9 && Chance(40)) {
                // An early return. Its block stores a marker and ends without successors, so the
                // buffer shows that this path was taken; generation goes on in `rest`.
                Block* const ret = NewBlock();
                Block* const rest = NewBlock();
                Branch(Condition(), ret, rest);
                current = ret;
                Store(Imm(0xEEEE));
                End();
                current = rest;
            } else {
                Simple();
            }
        }
    }

    /// if (cond) break;
    void ExitIf(Block* loop_exit) {
        Block* const rest = NewBlock();
        Branch(Condition(), loop_exit, rest);
        current = rest;
    }

    void If(u32 depth, Block* loop_exit) {
        Block* const then_block = NewBlock();
        const bool has_else = Chance(50);
        Block* const else_block = has_else ? NewBlock() : nullptr;
        Block* const join = NewBlock();
        // Without an else, the false edge goes directly to the join.
        Branch(Condition(), then_block, has_else ? else_block : join);
        current = then_block;
        Statements(depth + 1, loop_exit);
        // Nested statements may have moved `current`, so the jump leaves from the last block of
        // the arm, not necessarily from `then_block`.
        Jump(join);
        if (has_else) {
            current = else_block;
            Statements(depth + 1, loop_exit);
            Jump(join);
        }
        current = join;
    }

    /// do { body } while (++counter < trips);
    void Loop(u32 depth) {
        // One counter per depth keeps nested loops apart: a loop at depth 0 uses s10 and one
        // inside it at depth 1 uses s11. Loops that follow each other at the same depth share a
        // register, which is why it is reset first.
        const u32 counter = FIRST_LOOP_REG + depth;
        SetSgpr(counter, Imm(0));
        // The header is a block of its own so that the back edge doesn't run the counter reset
        // again.
        Block* const header = NewBlock();
        Block* const exit = NewBlock();
        Jump(header);
        current = header;
        Statements(depth + 1, exit);
        const Value next = Emit(Opcode::IAdd32, {Sgpr(counter), Imm(1)});
        SetSgpr(counter, next);
        // The bound is 1 to 3 and is tested after the increment, so it equals the trip count
        // without a break or return. For a bound of 3, `next` is 1, 2, then 3, and the third test
        // leaves the loop.
        Branch(Emit(Opcode::ULessThan32, {next, Imm(1 + Pick(3))}), header, exit);
        current = exit;
    }

    void Program() {
        current = NewBlock();
        // Everything the random statements can read is set here first, so no path reads an
        // undefined register.
        SetSgpr(STORE_COUNTER, Imm(0));
        for (u32 reg = 0; reg < NUM_DATA_REGS; ++reg) {
            SetSgpr(FIRST_DATA_REG + reg, Imm(Pick(100)));
        }
        Emit(Opcode::SetVccLo, {Imm(Pick(100))});
        Emit(Opcode::SetScc, {Value{Chance(50)}});
        if (num_lanes > 1) {
            for (u32 reg = 0; reg < NUM_VECTOR_REGS_USED; ++reg) {
                // Gives each lane a different value: in v1, lane 3 starts with 3 * 3 = 9 plus the
                // constant.
                SetVgpr(reg, Emit(Opcode::IAdd32,
                                  {Emit(Opcode::IMul32, {Emit(Opcode::LaneId), Imm(reg + 2)}),
                                   Imm(Pick(100))}));
            }
        }
        Statements(0, nullptr);
        // Ensures that a path reaching the end stores at least once, even if no random statement
        // did.
        Store(Sgpr(DataReg()));
        End();
    }
};

RandomProgram::RandomProgram(const RandomProgramOptions& options) : options_{options} {
    Builder builder{*this, std::mt19937{options.seed}, options.num_lanes};
    builder.Program();
    // The entry is the first block created, so front() is the root of the walk.
    program.post_order_blocks = PostOrder(program.blocks.front());

    // The structuriser takes a graph over decoded code; this one is built over a single program
    // end and then given the generated blocks instead.
    end_program_.opcode = Gcn::Opcode::S_ENDPGM;
    // The graph gets a span over this member rather than a local. `graph_` is declared after it
    // and after `cfg_pool`, so it is destroyed before both.
    end_program_.length = 4;
    graph_ = std::make_unique<Gcn::ControlFlowGraph>(
        cfg_pool, std::span<const Gcn::DecodedInstruction>{&end_program_, 1});
    graph_->blocks.clear();
    graph_->num_blocks = 0;
    for (Block* const block : program.blocks) {
        graph_->blocks.insert(*block->CfgBlock());
        ++graph_->num_blocks;
    }
}

RandomProgram::~RandomProgram() = default;

void RandomProgram::RunTranslatorSequence() {
    // Old edges and register slots must go before the structuriser lays out new control flow; the
    // graph still holds the original shape.
    for (Block* const block : program.blocks) {
        block->ImmPredecessors().clear();
        block->ImmSuccessors().clear();
        block->ResetCurrentValues();
    }
    Optimization::LowerPhisToRegsPass(program);
    program.syntax_list = Gcn::BuildAbstractSyntaxList(*graph_, pools.inst_pool, pools.block_pool);
    // The syntax list now decides which blocks belong to the program and in what order. Post order
    // has to be taken again from this new list before the later passes run.
    program.blocks.clear();
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == AbstractSyntaxNode::Type::Block) {
            program.blocks.push_back(node.data.block);
        }
    }
    program.post_order_blocks = PostOrder(program.blocks.front());
    Optimization::VirtualRegisterPass(program);
    Optimization::SsaRewritePass(program);
}

} // namespace Shader::IR::Testing
