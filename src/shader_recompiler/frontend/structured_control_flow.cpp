// Goto elimination over the statement tree of one shader, and the emission of the abstract
// syntax list. Assumes a graph whose blocks all have IR blocks; guarantees a syntax list in which
// every graph block's IR block appears in exactly one Block node and every edge the structure
// implies is recorded on the IR blocks.

#include "shader_recompiler/frontend/structured_control_flow.h"

#include <algorithm>
#include <unordered_map>

#include "common/assert.h"
#include "shader_recompiler/ir/opcodes.h"

namespace Shader::Gcn {

namespace {

using Node = IR::AbstractSyntaxNode;

/// Statements that emit no control flow: a merge-block search or the search for a list's first
/// block may look past them. Anything else (a branch, a return, a nested body) ends the search,
/// so code after it never runs in a block that control reaches before it.
bool IsTransparent(StatementKind kind) {
    return kind == StatementKind::Label || kind == StatementKind::SetGotoVariable;
}

StatementList::iterator IteratorOf(Statement* stmt) {
    return StatementList::s_iterator_to(*stmt);
}

/// Number of statements on the parent chain, the statement itself included (the root has 1).
u32 Level(const Statement* stmt) {
    u32 level = 0;
    for (; stmt != nullptr; stmt = stmt->up) {
        ++level;
    }
    return level;
}

bool IsAncestorOrSelf(const Statement* ancestor, const Statement* stmt) {
    for (; stmt != nullptr; stmt = stmt->up) {
        if (stmt == ancestor) {
            return true;
        }
    }
    return false;
}

/// The parent of one is the parent, or an ancestor of the parent, of the other.
bool AreDirectlyRelated(const Statement* goto_stmt, const Statement* label) {
    return IsAncestorOrSelf(goto_stmt->up, label->up) || IsAncestorOrSelf(label->up, goto_stmt->up);
}

/// The member of `parent`'s children list that contains `stmt` (stmt itself when it is a child).
Statement* ContainingChild(Statement* parent, Statement* stmt) {
    while (stmt->up != parent) {
        stmt = stmt->up;
        ASSERT(stmt != nullptr);
    }
    return stmt;
}

// Both must be children of the same parent, since only that list is walked. The test for second
// comes first, so a statement does not come before itself.
bool ComesBefore(Statement* first, Statement* second) {
    StatementList& list = second->up->children;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (&*it == second) {
            return false;
        }
        if (&*it == first) {
            return true;
        }
    }
    return false;
}

/// Moves [first, last) of `from` into a fresh list and gives every moved statement `new_up`.
StatementList Cut(StatementList& from, StatementList::iterator first,
                  StatementList::iterator last) {
    // splice relinks the same statements, so pointers to them stay valid. Their up pointers still
    // name the old parent; Adopt on the new owner must follow, or Level and ContainingChild would
    // walk the wrong chain.
    StatementList moved;
    moved.splice(moved.end(), from, first, last);
    return moved;
}

// Only direct children need the new parent: statements further down still hang off the same If or
// Loop as before.
void Adopt(Statement* parent) {
    for (Statement& child : parent->children) {
        child.up = parent;
    }
}

// A Break leaves the innermost loop around it. Wrapping it in a new loop would make it leave that
// one instead, so Lift stops on it.
void SanitizeNoBreaks(const StatementList& list) {
    for (const Statement& stmt : list) {
        if (stmt.kind == StatementKind::Break) {
            UNREACHABLE_MSG("Capturing statement with break nodes");
        }
    }
}

} // namespace

GotoEliminator::GotoEliminator(StatementPool& pool)
    : pool_{pool}, root_{pool.Create(Statement::RootTag{})} {
}

// BuildTree fills gotos in program order, and Eliminate walks them last to first. The tree holds
// no goto once this returns.
GotoEliminator::GotoEliminator(StatementPool& pool, ControlFlowGraph& graph)
    : GotoEliminator(pool) {
    u32 label_id = 0;
    std::vector<Statement*> gotos;
    BuildTree(*this, graph, label_id, gotos, root_->children.end());
    Eliminate(gotos);
}

// Each goto is first brought under the same parent as its label, then replaced by a loop or an If,
// or dropped. Every move retires the old Goto statement and returns its successor, so goto_stmt
// must be reassigned after each call.
void GotoEliminator::Eliminate(const std::vector<Statement*>& gotos) {
    for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
        Statement* goto_stmt = *it;
        Statement* const label = goto_stmt->label;
        while (!AreDirectlyRelated(goto_stmt, label)) {
            goto_stmt = MoveOutward(*this, goto_stmt);
        }
        const u32 goto_level = Level(goto_stmt->up);
        const u32 label_level = Level(label->up);
        // The label's parent now encloses the goto's. With levels 3 and 1, two outward moves put
        // the goto in the label's own list.
        if (label_level < goto_level) {
            for (u32 i = label_level; i < goto_level; ++i) {
                goto_stmt = MoveOutward(*this, goto_stmt);
            }
        } else {
            Statement* const container = ContainingChild(goto_stmt->up, label);
            // A goto behind the container jumps backward, and MoveInward can only enter a body
            // that follows the goto. Lift first wraps both in a loop with the goto at its front.
            // This also covers a label that is a direct sibling: container is then the label
            // itself.
            if (ComesBefore(container, goto_stmt)) {
                goto_stmt = Lift(goto_stmt);
            }
            while (Level(goto_stmt->up) < Level(label->up)) {
                goto_stmt = MoveInward(goto_stmt);
            }
        }
        EliminateAsSibling(goto_stmt, label);
    }
}

// Needs goto and label in one list. goto L if c; a; L becomes if (!c) { a } L, and L; a; goto L if
// c becomes do { L; a } while (c).
void GotoEliminator::EliminateAsSibling(Statement* goto_stmt, Statement* label) {
    Statement* const parent = goto_stmt->up;
    StatementList& list = parent->children;
    const auto goto_it = IteratorOf(goto_stmt);
    // A jump to the very next statement changes nothing, whatever its condition, so the goto is
    // dropped. A lifted goto whose label was a direct sibling ends here, because Lift puts it
    // right before the label.
    if (std::next(goto_it) != list.end() && &*std::next(goto_it) == label) {
        list.erase(goto_it);
        return;
    }
    if (ComesBefore(label, goto_stmt)) {
        StatementList body = Cut(list, IteratorOf(label), goto_it);
        Statement* const loop =
            pool_.Create(Statement::LoopTag{}, goto_stmt->cond, std::move(body), parent);
        Adopt(loop);
        list.insert(goto_it, *loop);
    } else {
        StatementList body = Cut(list, std::next(goto_it), IteratorOf(label));
        Statement* const negated = pool_.Create(Statement::NotTag{}, goto_stmt->cond, root_);
        Statement* const if_stmt =
            pool_.Create(Statement::IfTag{}, negated, std::move(body), parent);
        Adopt(if_stmt);
        list.insert(goto_it, *if_stmt);
    }
    list.erase(goto_it);
}

// Turns a backward goto into one ahead of its label. With v the variable of L, C { L }; a; goto L
// if c becomes do { goto L if v; C { L }; a; v = c } while (v). BuildTree starts v at false, so
// the first pass runs as before; later passes jump straight to L.
Statement* GotoEliminator::Lift(Statement* goto_stmt) {
    Statement* const parent = goto_stmt->up;
    StatementList& list = parent->children;
    Statement* const label = goto_stmt->label;
    Statement* const container = ContainingChild(parent, label);
    const auto goto_it = IteratorOf(goto_stmt);

    StatementList body = Cut(list, IteratorOf(container), goto_it);
    SanitizeNoBreaks(body);
    Statement* const variable = pool_.Create(Statement::GotoVariableTag{}, label->id, root_);
    Statement* const loop = pool_.Create(Statement::LoopTag{}, variable, std::move(body), parent);
    Adopt(loop);
    list.insert(goto_it, *loop);

    Statement* const new_goto = pool_.Create(Statement::GotoTag{}, label, variable, loop);
    loop->children.push_front(*new_goto);
    Statement* const set_variable =
        pool_.Create(Statement::SetGotoVariableTag{}, label->id, goto_stmt->cond, loop);
    // Set last in the body, where the goto stood, so that both the loop test and the goto at the
    // front of the next pass read the fresh value.
    loop->children.push_back(*set_variable);

    list.erase(goto_it);
    return new_goto;
}

// Carries the goto one level down. goto L if c; a; if (x) { L } becomes v = c; if (!v) { a } if (v
// || x) { goto L if v; L }. The target must come after the goto, which Lift has arranged for
// backward jumps.
Statement* GotoEliminator::MoveInward(Statement* goto_stmt) {
    Statement* const parent = goto_stmt->up;
    StatementList& list = parent->children;
    Statement* const label = goto_stmt->label;
    Statement* const target = ContainingChild(parent, label);
    const u32 id = label->id;
    const auto goto_it = IteratorOf(goto_stmt);

    Statement* const set_variable =
        pool_.Create(Statement::SetGotoVariableTag{}, id, goto_stmt->cond, parent);
    list.insert(goto_it, *set_variable);

    Statement* const variable = pool_.Create(Statement::GotoVariableTag{}, id, root_);
    Statement* const negated = pool_.Create(Statement::NotTag{}, variable, root_);
    if (std::next(goto_it) != IteratorOf(target)) {
        StatementList skipped = Cut(list, std::next(goto_it), IteratorOf(target));
        Statement* const if_stmt =
            pool_.Create(Statement::IfTag{}, negated, std::move(skipped), parent);
        Adopt(if_stmt);
        list.insert(goto_it, *if_stmt);
    }
    list.erase(goto_it);

    switch (target->kind) {
    case StatementKind::If:
        // Without the Or, a taken goto would miss its label whenever the If's own condition is
        // false.
        target->cond = pool_.Create(Statement::OrTag{}, variable, target->cond, root_);
        break;
    case StatementKind::Loop:
        // A Loop tests its condition after the body, so its body is entered in any case.
        break;
    default:
        UNREACHABLE_MSG("Invalid inward movement");
    }
    Statement* const new_goto = pool_.Create(Statement::GotoTag{}, label, variable, target);
    target->children.push_front(*new_goto);
    return new_goto;
}

// Carries the goto one level up. if (x) { a; goto L if c; b } becomes if (x) { a; v = c; if (!v) {
// b } } goto L if v. In a loop, a Break on v skips the rest instead. When the If's body does not
// run, v keeps the false it was reset to, and the outer goto is not taken.
Statement* MoveOutward(GotoEliminator& eliminator, Statement* goto_stmt) {
    StatementPool& pool = eliminator.Pool();
    Statement* const root = &eliminator.Root();
    Statement* const parent = goto_stmt->up;
    Statement* const label = goto_stmt->label;
    const u32 id = label->id;
    if (parent->kind != StatementKind::If && parent->kind != StatementKind::Loop) {
        UNREACHABLE_MSG("Invalid outward movement");
    }
    StatementList& list = parent->children;
    const auto goto_it = IteratorOf(goto_stmt);

    Statement* const set_variable =
        pool.Create(Statement::SetGotoVariableTag{}, id, goto_stmt->cond, parent);
    list.insert(goto_it, *set_variable);
    if (parent->kind == StatementKind::If) {
        // Every statement after the goto is skipped while the variable is set: all of them go
        // into the new If, so no statement is lost from the tree.
        StatementList rest = Cut(list, std::next(goto_it), list.end());
        Statement* const variable = pool.Create(Statement::GotoVariableTag{}, id, root);
        Statement* const negated = pool.Create(Statement::NotTag{}, variable, root);
        Statement* const if_stmt =
            pool.Create(Statement::IfTag{}, negated, std::move(rest), parent);
        Adopt(if_stmt);
        list.insert(goto_it, *if_stmt);
    } else {
        // The Break leaves the loop without its end test, so a set variable reaches the goto
        // placed right behind the loop.
        Statement* const variable = pool.Create(Statement::GotoVariableTag{}, id, root);
        Statement* const break_stmt = pool.Create(Statement::BreakTag{}, variable, parent);
        list.insert(goto_it, *break_stmt);
    }
    list.erase(goto_it);

    Statement* const grandparent = parent->up;
    Statement* const variable = pool.Create(Statement::GotoVariableTag{}, id, root);
    Statement* const new_goto = pool.Create(Statement::GotoTag{}, label, variable, grandparent);
    grandparent->children.insert(std::next(IteratorOf(parent)), *new_goto);
    return new_goto;
}

// Lays the graph out as one flat list. Two blocks that end in branches give v1 = 0; v0 = 0; L0; v0
// = 0; code 0; gotos; L1; v1 = 0; code 1; gotos.
void BuildTree(GotoEliminator& eliminator, ControlFlowGraph& graph, u32& label_id,
               std::vector<Statement*>& gotos, StatementList::iterator root_end) {
    StatementPool& pool = eliminator.Pool();
    Statement* const root = &eliminator.Root();
    StatementList& list = root->children;
    Statement* const false_value =
        pool.Create(Statement::ConditionValueTag{}, IR::Value{false}, 0u, root);

    std::unordered_map<const CfgBlock*, Statement*> labels;
    labels.reserve(graph.num_blocks);
    // Labels for all blocks come first, because a branch may name a block that appears later in
    // the graph.
    for (CfgBlock& block : graph.blocks) {
        Statement* const label = pool.Create(Statement::LabelTag{}, label_id++, root);
        list.insert(root_end, *label);
        labels.emplace(&block, label);
    }
    const auto label_of = [&](const CfgBlock* block) {
        const auto it = labels.find(block);
        ASSERT_MSG(it != labels.end(), "branch to a block outside the graph");
        return it->second;
    };

    for (CfgBlock& block : graph.blocks) {
        Statement* const label = labels.at(&block);
        const auto next = std::next(IteratorOf(label));
        // The reset at the head of the list gives each variable a value before any test of it. The
        // one behind the label clears it once the jump has landed, so a later pass through a moved
        // goto does not jump again.
        list.push_front(
            *pool.Create(Statement::SetGotoVariableTag{}, label->id, false_value, root));
        list.insert(next,
                    *pool.Create(Statement::SetGotoVariableTag{}, label->id, false_value, root));
        list.insert(next, *pool.Create(Statement::CodeTag{}, &block, root));

        if (block.end_class == EndKind::End) {
            list.insert(next, *pool.Create(Statement::ReturnTag{}, root));
            continue;
        }
        // Any other ending adds no statement, and control runs on into the next label.
        if (block.end_class != EndKind::Branch) {
            continue;
        }
        Statement* const true_value =
            pool.Create(Statement::ConditionValueTag{}, IR::Value{true}, 1u, root);
        const auto add_goto = [&](Statement* target, Statement* cond) {
            Statement* const goto_stmt = pool.Create(Statement::GotoTag{}, target, cond, root);
            list.insert(next, *goto_stmt);
            gotos.push_back(goto_stmt);
        };
        const u32 code = static_cast<u32>(block.cond);
        if (code == 1) {
            add_goto(label_of(block.branch_true), true_value);
        } else if (code == 0) {
            add_goto(label_of(block.branch_false), true_value);
        } else {
            ASSERT(block.ir_block != nullptr);
            const IR::Value recorded = block.ir_block->Condition();
            ASSERT(!recorded.IsImmediate() &&
                   recorded.Inst()->GetOpcode() == IR::Opcode::ConditionRef);
            IR::Inst* const condition_ref = recorded.Inst();
            Statement* const true_label = label_of(block.branch_true);
            Statement* const false_label = label_of(block.branch_false);
            // The value under the ConditionRef is taken over before the marker is invalidated;
            // Visit emits a new ConditionRef where the structured code tests it.
            Statement* const cond =
                pool.Create(Statement::ConditionValueTag{}, condition_ref->Arg(0), code, root);
            condition_ref->Invalidate();
            add_goto(true_label, cond);
            // Reached only when the goto before it is not taken, so it needs no negated condition.
            // The order of the two calls matters.
            add_goto(false_label, true_value);
        }
    }
}

SyntaxListEmitter::SyntaxListEmitter(StatementPool& stmt_pool, IR::InstPool& inst_pool,
                                     IR::BlockPool& block_pool, CfgBlockPool& cfg_pool,
                                     IR::AbstractSyntaxList& syntax_list)
    : stmt_pool_{stmt_pool}, inst_pool_{inst_pool}, block_pool_{block_pool}, cfg_pool_{cfg_pool},
      syntax_list_{syntax_list} {
}

// The IR block and its dummy CFG block point at each other: Visit reaches the IR block through
// ir_block, and FindOrCreateMergeBlock gets the CFG block back for its Code statement. The new
// block is not yet in the syntax list; the caller must see to one Block node for it.
IR::Block* SyntaxListEmitter::NewBlock() {
    CfgBlock* const dummy = cfg_pool_.Create();
    dummy->is_dummy = true;
    IR::Block* const block = block_pool_.Create(inst_pool_, dummy);
    dummy->ir_block = block;
    return block;
}

void SyntaxListEmitter::AppendBlockNode(IR::Block* block) {
    Node& node = syntax_list_.emplace_back();
    node.type = Node::Type::Block;
    node.data.block = block;
}

void SyntaxListEmitter::EnsureBlock(Cursor& cursor) {
    // Statements after a Return or Unreachable still need a block to live in.
    if (cursor.block == nullptr) {
        cursor.block = NewBlock();
        cursor.insertion_point = cursor.block->end();
        AppendBlockNode(cursor.block);
    }
}

// Finds the block where control continues after stmt. If; Label; Code B gives B, while If; Return
// gives a new block.
IR::Block* SyntaxListEmitter::FindOrCreateMergeBlock(Statement& parent, Statement& stmt) {
    StatementList& list = parent.children;
    for (auto it = std::next(IteratorOf(&stmt)); it != list.end(); ++it) {
        if (it->kind == StatementKind::Code) {
            return it->block->ir_block;
        }
        if (!IsTransparent(it->kind)) {
            break;
        }
    }
    IR::Block* const block = NewBlock();
    Statement* const code = stmt_pool_.Create(Statement::CodeTag{}, block->CfgBlock(), &parent);
    // Placed right behind stmt, the new Code is the next statement Visit comes to, which then adds
    // its Block node.
    list.insert(std::next(IteratorOf(&stmt)), *code);
    return block;
}

// Emits operands before the instruction that uses them. A shared expression node is emitted anew
// at each visit, so a goto variable is read at the cursor and not at an earlier point.
IR::U1 SyntaxListEmitter::VisitExpr(Statement& expr, Cursor& cursor) {
    IR::Block& block = *cursor.block;
    switch (expr.kind) {
    case StatementKind::ConditionValue:
        return IR::U1{expr.value};
    case StatementKind::Not: {
        const IR::U1 operand = VisitExpr(*expr.op, cursor);
        return IR::U1{IR::Value{
            &*block.PrependNewInst(cursor.insertion_point, IR::Opcode::LogicalNot, {operand})}};
    }
    case StatementKind::Or: {
        const IR::U1 second = VisitExpr(*expr.op_b, cursor);
        const IR::U1 first = VisitExpr(*expr.op_a, cursor);
        return IR::U1{IR::Value{&*block.PrependNewInst(cursor.insertion_point,
                                                       IR::Opcode::LogicalOr, {first, second})}};
    }
    case StatementKind::GotoVariable:
        return IR::U1{IR::Value{&*block.PrependNewInst(
            cursor.insertion_point, IR::Opcode::GetGotoVariable, {IR::Value{expr.id}})}};
    default:
        UNREACHABLE_MSG("Statement type {}", static_cast<u32>(expr.kind));
    }
}

// Emits one statement list. break_block is where a Break in this list goes, and fallthrough is
// where control goes after the last statement; the root has neither. The first Block node it adds
// is the body's entry, which the If and Loop cases depend on.
void SyntaxListEmitter::Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough) {
    Cursor cursor;
    // Finds the block that leading SetGotoVariable statements belong to. The cursor starts at its
    // beginning so that they run before its own code; its Block node is added later, at the Code
    // statement.
    for (Statement& child : parent.children) {
        if (child.kind == StatementKind::Code) {
            cursor.block = child.block->ir_block;
            cursor.insertion_point = cursor.block->begin();
            break;
        }
        if (!IsTransparent(child.kind)) {
            break;
        }
    }
    if (cursor.block == nullptr) {
        EnsureBlock(cursor);
    }

    const auto condition_ref = [&](Statement& expr) {
        const IR::U1 cond = VisitExpr(expr, cursor);
        return IR::U1{IR::Value{&*cursor.block->PrependNewInst(cursor.insertion_point,
                                                               IR::Opcode::ConditionRef, {cond})}};
    };

    for (auto it = parent.children.begin(); it != parent.children.end(); ++it) {
        Statement& stmt = *it;
        switch (stmt.kind) {
        case StatementKind::Code: {
            IR::Block* const block = stmt.block->ir_block;
            // Control falls from the block before into this one (a dropped goto, a merge block
            // made for a branch): the edge must exist for the SSA rewrite.
            if (cursor.block != nullptr && cursor.block != block) {
                // An edge already recorded is not added twice. Behind a Return, cursor.block is
                // null and no edge is made at all.
                const auto& successors = cursor.block->ImmSuccessors();
                if (std::find(successors.begin(), successors.end(), block) == successors.end()) {
                    cursor.block->AddBranch(block);
                }
            }
            cursor.block = block;
            cursor.insertion_point = cursor.block->end();
            for (const Node& node : syntax_list_) {
                if (node.type == Node::Type::Block && node.data.block == cursor.block) {
                    ASSERT(false);
                }
            }
            AppendBlockNode(cursor.block);
            break;
        }
        case StatementKind::Label:
            break;
        case StatementKind::SetGotoVariable: {
            EnsureBlock(cursor);
            const IR::U1 value = VisitExpr(*stmt.op, cursor);
            cursor.block->PrependNewInst(cursor.insertion_point, IR::Opcode::SetGotoVariable,
                                         {IR::Value{stmt.id}, value});
            break;
        }
        case StatementKind::If: {
            EnsureBlock(cursor);
            IR::Block* const merge = FindOrCreateMergeBlock(parent, stmt);
            const IR::U1 cond = condition_ref(*stmt.cond);
            // The If node must precede its body but its contents are known only afterwards, so a
            // slot is reserved and kept as an index, which stays right while the list grows.
            const std::size_t reserved = syntax_list_.size();
            syntax_list_.emplace_back();
            Visit(stmt, break_block, merge);
            // The nested Visit adds its entry block first, straight after the reserved slot.
            IR::Block* const body = syntax_list_[reserved + 1].data.block;
            cursor.block->AddBranch(body);
            cursor.block->AddBranch(merge);
            Node& node = syntax_list_[reserved];
            node.type = Node::Type::If;
            node.data.if_node.cond = cond;
            node.data.if_node.body = body;
            node.data.if_node.merge = merge;
            Node& end_if = syntax_list_.emplace_back();
            end_if.type = Node::Type::EndIf;
            end_if.data.end_if.merge = merge;
            cursor.block = merge;
            // Statements between the If and the merge block's Code go to the start of that block;
            // on reaching the Code, the cursor moves to its end.
            cursor.insertion_point = merge->begin();
            break;
        }
        case StatementKind::Loop: {
            // The header is a block of its own, so the entry edge and the back edge from the
            // continue block share a target that holds no program code.
            IR::Block* const header = NewBlock();
            if (cursor.block != nullptr) {
                cursor.block->AddBranch(header);
            }
            AppendBlockNode(header);
            IR::Block* const continue_block = NewBlock();
            // Both blocks must exist before the body is visited: merge is the target of its
            // breaks, continue_block of its normal end.
            IR::Block* const merge = FindOrCreateMergeBlock(parent, stmt);
            const std::size_t reserved = syntax_list_.size();
            syntax_list_.emplace_back();
            Visit(stmt, merge, continue_block);
            // The condition is evaluated in the continue block, after the body, which makes this a
            // do-while loop: true goes back to the header, false on to merge.
            Cursor continue_cursor{continue_block, continue_block->end()};
            const IR::U1 cond = VisitExpr(*stmt.cond, continue_cursor);
            const IR::U1 cond_ref{IR::Value{&*continue_block->PrependNewInst(
                continue_cursor.insertion_point, IR::Opcode::ConditionRef, {cond})}};
            IR::Block* const body = syntax_list_[reserved + 1].data.block;
            header->AddBranch(body);
            continue_block->AddBranch(header);
            continue_block->AddBranch(merge);
            Node& node = syntax_list_[reserved];
            node.type = Node::Type::Loop;
            node.data.loop.body = body;
            node.data.loop.continue_block = continue_block;
            node.data.loop.merge = merge;
            AppendBlockNode(continue_block);
            Node& repeat = syntax_list_.emplace_back();
            repeat.type = Node::Type::Repeat;
            repeat.data.repeat.cond = cond_ref;
            repeat.data.repeat.loop_header = header;
            repeat.data.repeat.merge = merge;
            cursor.block = merge;
            cursor.insertion_point = merge->begin();
            break;
        }
        case StatementKind::Break: {
            EnsureBlock(cursor);
            IR::Block* const merge = FindOrCreateMergeBlock(parent, stmt);
            const IR::U1 cond = condition_ref(*stmt.cond);
            ASSERT(break_block != nullptr);
            cursor.block->AddBranch(break_block);
            cursor.block->AddBranch(merge);
            Node& node = syntax_list_.emplace_back();
            node.type = Node::Type::Break;
            node.data.break_node.cond = cond;
            // Here merge names the loop exit taken when the condition is true, and skip the block
            // that follows within the loop body.
            node.data.break_node.merge = break_block;
            node.data.break_node.skip = merge;
            // Statements between the break and the merge block's code run before that code.
            cursor.block = merge;
            cursor.insertion_point = merge->begin();
            break;
        }
        case StatementKind::Return: {
            IR::Block* const epilogue = NewBlock();
            epilogue->PrependNewInst(epilogue->end(), IR::Opcode::Epilogue);
            if (cursor.block != nullptr) {
                cursor.block->AddBranch(epilogue);
            }
            AppendBlockNode(epilogue);
            syntax_list_.emplace_back().type = Node::Type::Return;
            // Control does not go past a return, so no later statement may add an edge from this
            // block.
            cursor.block = nullptr;
            break;
        }
        case StatementKind::Unreachable:
            syntax_list_.emplace_back().type = Node::Type::Unreachable;
            cursor.block = nullptr;
            break;
        default:
            // A Goto still in the tree would end up here, as would an expression kind used as a
            // statement.
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.kind));
        }
    }
    if (cursor.block != nullptr) {
        if (fallthrough != nullptr) {
            cursor.block->AddBranch(fallthrough);
        } else {
            // Only the root has no fallthrough, so control that runs off its end has nowhere to
            // go.
            syntax_list_.emplace_back().type = Node::Type::Unreachable;
        }
    }
}

IR::AbstractSyntaxList BuildAbstractSyntaxList(ControlFlowGraph& graph, IR::InstPool& inst_pool,
                                               IR::BlockPool& block_pool) {
    // Declared first so that the statements outlive the eliminator and emitter that use them. They
    // are gone on return, while the blocks the emitter makes come from the caller's pools.
    StatementPool stmt_pool;
    GotoEliminator eliminator{stmt_pool, graph};
    IR::AbstractSyntaxList syntax_list;
    SyntaxListEmitter emitter{stmt_pool, inst_pool, block_pool, graph.block_pool, syntax_list};
    emitter.Visit(eliminator.Root(), nullptr, nullptr);
    return syntax_list;
}

} // namespace Shader::Gcn
