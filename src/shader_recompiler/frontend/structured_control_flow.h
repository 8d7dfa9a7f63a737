#pragma once

// Structured control flow by goto elimination. The control-flow graph is first written as a flat
// statement list of labelled code blocks joined by conditional gotos; every goto is then removed by
// moving it outward, inward or lifting it, with one boolean goto variable per label, until the tree
// holds only code, ifs, loops, breaks and returns. The finished tree becomes the program's abstract
// syntax list, creating the IR blocks the structure needs and recording their edges.

#include <vector>

#include <boost/intrusive/list.hpp>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/object_pool.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {

enum class StatementKind : u32 {
    Code = 0,             ///< a straight-line block: the graph block's IR block
    Goto = 1,             ///< jump to the label when the condition is true
    Label = 2,            ///< jump target; its id names its goto variable
    If = 3,               ///< children run when the condition is true
    Loop = 4,             ///< do-while: children, then repeat while the condition is true
    Break = 5,            ///< leave the innermost loop when the condition is true
    Return = 6,           ///< end of the program
    Unreachable = 7,      ///< control never gets past this point
    Root = 8,             ///< the tree's root; its children are the top-level statements
    ConditionValue = 9,   ///< expression: a U1 IR value
    Not = 10,             ///< expression: negation of op
    Or = 11,              ///< expression: op_a or op_b
    SetGotoVariable = 12, ///< store op into the goto variable id
    GotoVariable = 13,    ///< expression: the goto variable id
};

struct Statement;
using StatementHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
using StatementList =
    boost::intrusive::list<Statement, boost::intrusive::constant_time_size<false>>;

/// One node of the goto-elimination tree. Expression statements (ConditionValue, Not, Or,
/// GotoVariable) have the root as parent and are never members of a children list.
struct Statement : StatementHook {
    struct CodeTag {};
    struct GotoTag {};
    struct LabelTag {};
    struct IfTag {};
    struct LoopTag {};
    struct BreakTag {};
    struct ReturnTag {};
    struct UnreachableTag {};
    struct RootTag {};
    struct ConditionValueTag {};
    struct NotTag {};
    struct OrTag {};
    struct SetGotoVariableTag {};
    struct GotoVariableTag {};

    Statement(CodeTag, CfgBlock* block_, Statement* up_)
        : block{block_}, up{up_}, kind{StatementKind::Code} {}
    Statement(GotoTag, Statement* label_, Statement* cond_, Statement* up_)
        : label{label_}, cond{cond_}, up{up_}, kind{StatementKind::Goto} {}
    Statement(LabelTag, u32 id_, Statement* up_) : id{id_}, up{up_}, kind{StatementKind::Label} {}
    Statement(IfTag, Statement* cond_, StatementList&& children_, Statement* up_)
        : children{std::move(children_)}, cond{cond_}, up{up_}, kind{StatementKind::If} {}
    Statement(LoopTag, Statement* cond_, StatementList&& children_, Statement* up_)
        : children{std::move(children_)}, cond{cond_}, up{up_}, kind{StatementKind::Loop} {}
    Statement(BreakTag, Statement* cond_, Statement* up_)
        : cond{cond_}, up{up_}, kind{StatementKind::Break} {}
    Statement(ReturnTag, Statement* up_) : up{up_}, kind{StatementKind::Return} {}
    Statement(UnreachableTag, Statement* up_) : up{up_}, kind{StatementKind::Unreachable} {}
    explicit Statement(RootTag) : children{}, up{nullptr}, kind{StatementKind::Root} {}
    Statement(ConditionValueTag, IR::Value value_, u32 code_, Statement* up_)
        : value{value_}, code{code_}, up{up_}, kind{StatementKind::ConditionValue} {}
    Statement(NotTag, Statement* op_, Statement* up_)
        : op{op_}, up{up_}, kind{StatementKind::Not} {}
    Statement(OrTag, Statement* op_a_, Statement* op_b_, Statement* up_)
        : op_a{op_a_}, op_b{op_b_}, up{up_}, kind{StatementKind::Or} {}
    Statement(SetGotoVariableTag, u32 id_, Statement* op_, Statement* up_)
        : op{op_}, id{id_}, up{up_}, kind{StatementKind::SetGotoVariable} {}
    Statement(GotoVariableTag, u32 id_, Statement* up_)
        : id{id_}, up{up_}, kind{StatementKind::GotoVariable} {}

    // Statements die with their pool; children lists need no unlinking (normal link mode).
    ~Statement() {}

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    union {
        CfgBlock* block;        ///< Code
        Statement* label;       ///< Goto
        StatementList children; ///< If, Loop, Root
        IR::Value value;        ///< ConditionValue
        Statement* op;          ///< Not, SetGotoVariable
        Statement* op_a;        ///< Or
    };
    union {
        Statement* cond; ///< Goto, If, Loop, Break
        u32 id;          ///< Label, SetGotoVariable, GotoVariable
        Statement* op_b; ///< Or
        u32 code;        ///< ConditionValue: the branch condition it came from
    };
    Statement* up;
    StatementKind kind;
};
static_assert(sizeof(Statement) == 56);

/// Statements of one structurisation, in chunks of 64; released as a whole.
class StatementPool : public IR::ObjectPool<Statement> {
public:
    StatementPool() : IR::ObjectPool<Statement>(64) {}
};

/// Builds the statement tree of a graph and removes every goto from it. Afterwards the root's
/// tree holds no Goto statement.
class GotoEliminator {
public:
    /// Tree building and elimination. Every graph block must have its IR block; a block that ends
    /// in a conditional branch must have its IR block's condition set to a ConditionRef result.
    GotoEliminator(StatementPool& pool, ControlFlowGraph& graph);

    /// An empty root, for building a tree by hand; then call Eliminate.
    explicit GotoEliminator(StatementPool& pool);

    /// Removes the gotos, taken from the back of `gotos`.
    void Eliminate(const std::vector<Statement*>& gotos);

    Statement& Root() noexcept { return *root_; }
    StatementPool& Pool() noexcept { return pool_; }

private:
    Statement* Lift(Statement* goto_stmt);
    Statement* MoveInward(Statement* goto_stmt);
    void EliminateAsSibling(Statement* goto_stmt, Statement* label);

    StatementPool& pool_;
    Statement* root_;
};

/// Writes the root's flat statement list for `graph`: the resets of all goto variables, then per
/// block its Label, the reset of its own variable, its Code and its gotos or Return. Label ids
/// count from `label_id`; every goto made is appended to `gotos` in creation order. Statements are
/// inserted before `root_end`.
void BuildTree(GotoEliminator& eliminator, ControlFlowGraph& graph, u32& label_id,
               std::vector<Statement*>& gotos, StatementList::iterator root_end);

/// Moves a goto out of its parent If or Loop; returns the goto that replaces it one level up,
/// directly after the parent. Any other parent takes the unreachable stop.
Statement* MoveOutward(GotoEliminator& eliminator, Statement* goto_stmt);

/// Turns a goto-free statement tree into the abstract syntax list.
class SyntaxListEmitter {
public:
    /// New IR blocks come from `block_pool` (bound to `inst_pool`), each with a dummy graph block
    /// from `cfg_pool` that lives as long as that pool.
    SyntaxListEmitter(StatementPool& stmt_pool, IR::InstPool& inst_pool, IR::BlockPool& block_pool,
                      CfgBlockPool& cfg_pool, IR::AbstractSyntaxList& syntax_list);

    /// Emits the nodes of `parent`'s children; break_block and fallthrough may be null.
    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough);

private:
    struct Cursor {
        IR::Block* block = nullptr;
        IR::Block::iterator insertion_point{};
    };

    IR::U1 VisitExpr(Statement& expr, Cursor& cursor);
    IR::Block* FindOrCreateMergeBlock(Statement& parent, Statement& stmt);
    IR::Block* NewBlock();
    void AppendBlockNode(IR::Block* block);
    void EnsureBlock(Cursor& cursor);

    StatementPool& stmt_pool_;
    IR::InstPool& inst_pool_;
    IR::BlockPool& block_pool_;
    CfgBlockPool& cfg_pool_;
    IR::AbstractSyntaxList& syntax_list_;
};

/// The whole structurisation of a translated graph: goto elimination, then emission from the root.
IR::AbstractSyntaxList BuildAbstractSyntaxList(ControlFlowGraph& graph, IR::InstPool& inst_pool,
                                               IR::BlockPool& block_pool);

} // namespace Shader::Gcn
