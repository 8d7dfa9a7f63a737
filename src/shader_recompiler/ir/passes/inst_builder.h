#pragma once

// Raw IR instructions made just before a given instruction, the placement every lowering pass
// uses for what replaces that instruction.

#include <initializer_list>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Optimization {

struct InstBuilder {
    IR::Block& block;
    IR::Block::iterator pos;

    /// Places new instructions before `inst` in `block`.
    InstBuilder(IR::Block& block_, IR::Inst& inst)
        : block{block_}, pos{IR::InstructionList::IteratorTo(inst)} {}

    /// A new `op`(args) before the instruction; its result.
    IR::Value operator()(IR::Opcode op, std::initializer_list<IR::Value> args) const {
        return IR::Value{&*block.PrependNewInst(pos, op, args)};
    }
};

} // namespace Shader::Optimization
