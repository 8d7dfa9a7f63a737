/*
 * Creates instructions inside a block and records edges between blocks. A new instruction comes
 * from the pool, gets this block as its parent, is linked into the list and then receives its
 * arguments. Edges are stored on both ends, so the successor and predecessor lists must change
 * together.
 */
#include <algorithm>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

Block::Block(InstPool& inst_pool, Gcn::CfgBlock* cfg_block)
    : cfg_block_{cfg_block}, inst_pool_{&inst_pool} {
}

Block::~Block() {
    // The instructions outlive their block until the instruction pool is released; leave them
    // unlinked rather than pointing at a dead sentinel.
    instructions_.clear();
}

Block::iterator Block::PrependNewInst(iterator insertion_point, Opcode op,
                                      std::initializer_list<Value> args, u32 flags) {
    return PrependNewInst(insertion_point, op, std::span<const Value>{args.begin(), args.size()},
                          flags);
}

Block::iterator Block::PrependNewInst(iterator insertion_point, Opcode op,
                                      std::span<const Value> args, u32 flags) {
    // A phi starts without arguments whatever the table says; passing some here stops the process.
    const std::size_t expected = op == Opcode::Phi ? 0 : NumArgsOf(op);
    if (args.size() != expected) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    Inst* const inst = inst_pool_->Create(op, flags);
    inst->SetParent(this);
    const iterator result = instructions_.insert(insertion_point, *inst);
    for (std::size_t i = 0; i < args.size(); ++i) {
        inst->SetArg(i, args[i]);
    }
    return result;
}

void Block::AddBranch(Block* target) {
    // Both ends are checked before either list changes. A conditional branch whose two targets are
    // the same block must therefore add its edge once.
    if (std::ranges::find(imm_successors_, target) != imm_successors_.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::ranges::find(target->imm_predecessors_, this) != target->imm_predecessors_.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    imm_successors_.push_back(target);
    target->imm_predecessors_.push_back(this);
}

} // namespace Shader::IR
