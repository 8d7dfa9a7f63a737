#pragma once

// The structured control flow of a program: a flat list of nodes that the SPIR-V backend walks
// to emit structured selection and loop constructs.

#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block;

struct AbstractSyntaxNode {
    enum class Type : u32 {
        Block = 0,
        If = 1,
        EndIf = 2,
        Loop = 3,
        Repeat = 4,
        Break = 5,
        Return = 6,
        Unreachable = 7,
    };
    union Data {
        Data() noexcept : block{} {}

        IR::Block* block;
        struct {
            U1 cond;
            IR::Block* body;
            IR::Block* merge;
        } if_node;
        struct {
            IR::Block* merge;
        } end_if;
        struct {
            IR::Block* body;
            IR::Block* continue_block;
            IR::Block* merge;
        } loop;
        struct {
            U1 cond;
            IR::Block* loop_header;
            IR::Block* merge;
        } repeat;
        struct {
            U1 cond;
            IR::Block* merge;
            IR::Block* skip;
        } break_node;
    };

    Data data{};
    Type type{};
};
static_assert(sizeof(AbstractSyntaxNode::Data) == 32);

using AbstractSyntaxList = std::vector<AbstractSyntaxNode>;

} // namespace Shader::IR
