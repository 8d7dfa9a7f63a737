#pragma once

// Random structured programs for pass tests. A program is a tree of statements (register
// assignments, buffer stores, if/else, do-while loops with bounded trip counts, conditional breaks
// and returns, and with more than one lane, lane writes and reads), drawn from a fixed seed and
// lowered the way the translator lowers guest code: IR blocks of register Get/Set traffic joined
// by edges, with a control-flow graph over them that the structuriser can take.
//
// Every store writes buffer 0 at dword (store count mod 1024) * lanes + lane, so the buffer
// records what was stored in which order; scalar registers hold only values that are the same in
// every lane, so every branch is uniform.

#include <memory>
#include <random>
#include <vector>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"

namespace Shader::IR::Testing {

struct RandomProgramOptions {
    u32 seed = 0;
    /// 1 for scalar programs; up to 64 with lane writes and reads.
    u32 num_lanes = 1;
    /// Nesting depth of ifs and loops.
    u32 max_depth = 3;
    /// Statements per statement list.
    u32 max_statements = 6;
};

class RandomProgram {
public:
    /// Byte size buffer 0 needs for every store of the program.
    static constexpr u32 STORE_SLOTS = 1024;

    explicit RandomProgram(const RandomProgramOptions& options);
    ~RandomProgram();

    RandomProgram(const RandomProgram&) = delete;
    RandomProgram& operator=(const RandomProgram&) = delete;

    [[nodiscard]] u32 BufferBytes() const { return STORE_SLOTS * options_.num_lanes * 4; }

    /// The translator's rewrite of the block graph into structured control flow: empties every
    /// block's register slots and edges, lowers phis to registers, structurises, renews the block
    /// list and post order, spills through virtual registers and rebuilds SSA form.
    void RunTranslatorSequence();

    Pools pools;
    Program program{};
    Gcn::CfgBlockPool cfg_pool;

private:
    struct Builder;

    RandomProgramOptions options_;
    Gcn::DecodedInstruction end_program_{};
    std::unique_ptr<Gcn::ControlFlowGraph> graph_;
};

} // namespace Shader::IR::Testing
