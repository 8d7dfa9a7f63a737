#pragma once

// The control-flow graph of one translation: the decoded instructions cut into basic blocks at
// branch targets and after branches, linked by their branches, then reshaped so that every stretch
// of vector work under a narrowed EXEC mask is a block of its own, and pruned of blocks nothing
// branches to. Offsets are byte offsets from the start of the shader's code.

#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/object_pool.h"

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

enum class BranchCondition : u32 {
    True = 1, ///< unconditional: one successor
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,
    Vccnz = 5,
    Execz = 6,
    Execnz = 7,
};

enum class EndKind : u32 {
    Branch = 0, ///< continues into its successor(s)
    End = 1,    ///< ends the program; no successors
};

/// One basic block. A block whose condition is not True and that has two successors takes
/// branch_true when the condition holds and branch_false otherwise.
struct CfgBlock : boost::intrusive::set_base_hook<> {
    u32 begin = 0;       ///< offset of the first instruction
    u32 end = 0;         ///< offset just past the last instruction
    u32 begin_index = 0; ///< index of the first instruction
    u32 end_index = 0;   ///< index of the last instruction (inclusive)
    u32 num_predecessors = 0;
    BranchCondition cond = BranchCondition::True;
    DecodedInstruction end_inst{};
    EndKind end_class = EndKind::Branch;
    CfgBlock* branch_true = nullptr;
    CfgBlock* branch_false = nullptr;
    IR::Block* ir_block = nullptr; ///< set by the block translator
    bool is_dummy = false;         ///< a merge block the structuriser added; no instructions

    friend bool operator<(const CfgBlock& lhs, const CfgBlock& rhs) {
        return lhs.begin < rhs.begin;
    }
};

/// Graph blocks in chunks of 64: records never move and are freed only with the pool, so pointers
/// to them stay valid as long as the pool lives.
class CfgBlockPool : public IR::ObjectPool<CfgBlock> {
public:
    CfgBlockPool() : IR::ObjectPool<CfgBlock>(64) {}
};

using CfgBlockSet = boost::intrusive::set<CfgBlock>;

class ControlFlowGraph {
public:
    /// Builds the graph over `insts` (which must outlive it): labels, blocks, links. Stops with
    /// the assertion stop on code whose branches cannot be followed (see the .cpp).
    ControlFlowGraph(CfgBlockPool& block_pool, std::span<const DecodedInstruction> insts);
    ~ControlFlowGraph();

    ControlFlowGraph(const ControlFlowGraph&) = delete;
    ControlFlowGraph& operator=(const ControlFlowGraph&) = delete;

    /// Index of the instruction at `offset`: 0 for offset 0, otherwise the first index whose
    /// offset is not below it.
    u32 GetIndex(u32 offset) const;

    CfgBlockPool& block_pool;
    std::span<const DecodedInstruction> inst_list;
    /// Offset of every instruction, and one more entry: the offset just past the last.
    std::vector<u32> index_to_pc;
    boost::container::small_vector<u32, 16> labels;
    CfgBlockSet blocks;
    u32 num_blocks = 0;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    CfgBlock* BlockAt(u32 offset);
};

/// Splits every stretch of EXEC-dependent instructions under a narrowed EXEC mask into a body
/// block entered only while EXEC is non-zero. Run once, after linking.
void SplitDivergenceScopes(ControlFlowGraph& graph);

/// Drops the blocks after the entry that nothing branches to, logging each, until every block
/// left is reached from a block left. Run once, after SplitDivergenceScopes.
void RemoveUnreachableBlocks(ControlFlowGraph& graph);

/// True for the V_CMPX_* and V_CMPSX_* opcodes (which write EXEC).
bool IsCompareToExec(Opcode opcode);

} // namespace Shader::Gcn
