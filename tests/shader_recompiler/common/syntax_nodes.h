/*
 * Helpers that build one syntax node each, setting its type together with the data member that
 * goes with that type, so a test can write a syntax list as a series of calls. They only store the
 * pointers and conditions they are given: blocks and the edges between them remain the caller's
 * job.
 */
#pragma once

// Nodes of a structured program's syntax list, for tests that build programs by hand.

#include "shader_recompiler/ir/abstract_syntax_list.h"

namespace Shader::IR::Testing {

using Node = AbstractSyntaxNode;
using NodeType = AbstractSyntaxNode::Type;

inline Node BlockNode(Block* block) {
    Node node;
    node.type = NodeType::Block;
    node.data.block = block;
    return node;
}
inline Node IfNode(Value cond, Block* body, Block* merge) {
    Node node;
    node.type = NodeType::If;
    // The condition comes in as a plain Value and is wrapped as U1 here, so it has to be a boolean
    // value.
    node.data.if_node.cond = U1{cond};
    node.data.if_node.body = body;
    node.data.if_node.merge = merge;
    return node;
}
inline Node EndIfNode(Block* merge) {
    Node node;
    node.type = NodeType::EndIf;
    node.data.end_if.merge = merge;
    return node;
}
inline Node LoopNode(Block* body, Block* continue_block, Block* merge) {
    Node node;
    node.type = NodeType::Loop;
    node.data.loop.body = body;
    node.data.loop.continue_block = continue_block;
    node.data.loop.merge = merge;
    return node;
}
inline Node RepeatNode(Value cond, Block* header, Block* merge) {
    Node node;
    node.type = NodeType::Repeat;
    node.data.repeat.cond = U1{cond};
    node.data.repeat.loop_header = header;
    node.data.repeat.merge = merge;
    return node;
}
inline Node BreakNode(Value cond, Block* merge, Block* skip) {
    Node node;
    node.type = NodeType::Break;
    node.data.break_node.cond = U1{cond};
    node.data.break_node.merge = merge;
    node.data.break_node.skip = skip;
    return node;
}
// A return has no operands, so only the type is set and `data` must not be read.
inline Node ReturnNode() {
    Node node;
    node.type = NodeType::Return;
    return node;
}

} // namespace Shader::IR::Testing
