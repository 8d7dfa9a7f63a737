/*
 * Checks how flat or nested goto code is turned into nested ifs and loops, and how that tree
 * becomes the abstract syntax list with its IR blocks and edges. Most tests build a statement tree
 * in a TreeFixture, run the eliminator on the collected gotos and compare the printed tree; some
 * then emit the syntax list, which needs a tree without gotos. Random programs and trees test that
 * no code statement is lost, and TreeRunner executes the result to compare its block order with a
 * direct simulation of the gotos. The last tests start from instruction words and go through
 * GraphFixture, which builds the graph and attaches the IR blocks before the tree is built.
 */
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/test_programs.h"
#include "shader_recompiler/ir/opcodes.h"
#include "support/fuzz_cases.h"

namespace Shader::Gcn {
namespace {

using ::testing::ExitedWithCode;
using Node = IR::AbstractSyntaxNode;

/// Pools and a helper to build statement trees by hand. Code statements are named by a letter
/// kept in their graph block's begin field.
struct TreeFixture {
    // Declaration order matters here: the eliminator is constructed from stmt_pool, and root is
    // the address of the eliminator's own root statement. A copied fixture would still have root
    // pointing into the original, so pass it by reference, as Emit does.
    IR::InstPool inst_pool;
    IR::BlockPool block_pool;
    CfgBlockPool cfg_pool;
    StatementPool stmt_pool;
    GotoEliminator eliminator{stmt_pool};
    Statement* root = &eliminator.Root();
    // Filled by Code and handed to Syntax, which looks blocks up by pointer; a block missing here
    // is printed as an emitter-made one.
    std::map<const IR::Block*, std::string> names;

    // Creates and links the label in one step, which suits backward gotos. For a forward goto the
    // tests create the label straight from stmt_pool, so that the goto can point at it, and link
    // it later with Append.
    Statement* Label(u32 id, Statement* up = nullptr) {
        return Append(stmt_pool.Create(Statement::LabelTag{}, id, Up(up)));
    }
    Statement* Code(char name, Statement* up = nullptr) {
        CfgBlock* const cfg = cfg_pool.Create();
        cfg->begin = static_cast<u32>(name);
        cfg->ir_block = block_pool.Create(inst_pool, cfg);
        names[cfg->ir_block] = std::string(1, name);
        return Append(stmt_pool.Create(Statement::CodeTag{}, cfg, Up(up)));
    }
    // Conditions are operands and are never linked into a children list; they only carry root as
    // their parent.
    Statement* Value(IR::Value value) {
        return stmt_pool.Create(Statement::ConditionValueTag{}, value, 2u, root);
    }
    Statement* True() {
        return stmt_pool.Create(Statement::ConditionValueTag{}, IR::Value{true}, 1u, root);
    }
    // The label must already exist, though it need not be linked yet. The statement is also
    // recorded in gotos, the list the tests pass to Eliminate.
    Statement* Goto(Statement* label, Statement* cond, Statement* up = nullptr) {
        Statement* const stmt = Append(stmt_pool.Create(Statement::GotoTag{}, label, cond, Up(up)));
        gotos.push_back(stmt);
        return stmt;
    }
    Statement* If(Statement* cond, Statement* up = nullptr) {
        return Append(stmt_pool.Create(Statement::IfTag{}, cond, StatementList{}, Up(up)));
    }
    Statement* Loop(Statement* cond, Statement* up = nullptr) {
        return Append(stmt_pool.Create(Statement::LoopTag{}, cond, StatementList{}, Up(up)));
    }
    Statement* Break(Statement* cond, Statement* up = nullptr) {
        return Append(stmt_pool.Create(Statement::BreakTag{}, cond, Up(up)));
    }
    Statement* Return(Statement* up = nullptr) {
        return Append(stmt_pool.Create(Statement::ReturnTag{}, Up(up)));
    }

    Statement* Up(Statement* up) const { return up != nullptr ? up : root; }
    // Links by the statement's own up pointer, so up must be right beforehand. The list is
    // intrusive: it holds the statement itself and not a copy, so a statement can sit in one
    // children list at a time.
    Statement* Append(Statement* stmt) {
        stmt->up->children.push_back(*stmt);
        return stmt;
    }

    // Gotos in the order they were created, which in these tests is also their order in the tree.
    std::vector<Statement*> gotos;
};

// Prints a condition compactly: with v2 set as one operand and a negated true as the other, an Or
// gives "(v2|!T)".
std::string Expr(const Statement& e) {
    switch (e.kind) {
    case StatementKind::ConditionValue:
        if (e.value.IsImmediate()) {
            return e.value.U1() ? "T" : "F";
        }
        // Every condition that is not an immediate prints as "c", so two different instructions
        // look alike in the tree text. Tests that care which one is used compare the IR values as
        // well.
        return "c";
    case StatementKind::Not:
        return "!" + Expr(*e.op);
    case StatementKind::Or:
        return "(" + Expr(*e.op_a) + "|" + Expr(*e.op_b) + ")";
    // The number is the id of the label the variable stands for: a goto to L3 that has to be
    // remembered is kept in v3.
    case StatementKind::GotoVariable:
        return fmt::format("v{}", e.id);
    default:
        return "?";
    }
}

// Prints siblings in order with a space between them and recurses into If and Loop bodies, so
// nesting shows as braces and an empty body as "{}". The expected strings in the tests depend on
// this exact format.
std::string Tree(const Statement& parent) {
    std::string out;
    for (const Statement& s : parent.children) {
        if (!out.empty()) {
            out += " ";
        }
        switch (s.kind) {
        case StatementKind::Code:
            // Code is printed from the begin field as one character. This gives a letter for
            // hand-built trees, but a control character for blocks from a real graph, which
            // BuildTreeShapes has to translate.
            out += std::string(1, static_cast<char>(s.block->begin));
            break;
        case StatementKind::Label:
            out += fmt::format("L{}", s.id);
            break;
        case StatementKind::Goto:
            out += fmt::format("Goto(L{},{})", s.label->id, Expr(*s.cond));
            break;
        case StatementKind::If:
            out += "If(" + Expr(*s.cond) + "){" + Tree(s) + "}";
            break;
        case StatementKind::Loop:
            out += "Loop(" + Expr(*s.cond) + "){" + Tree(s) + "}";
            break;
        case StatementKind::Break:
            out += "Break(" + Expr(*s.cond) + ")";
            break;
        case StatementKind::Return:
            out += "Return";
            break;
        case StatementKind::Unreachable:
            out += "Unreachable";
            break;
        case StatementKind::SetGotoVariable:
            out += fmt::format("Set(v{},{})", s.id, Expr(*s.op));
            break;
        default:
            out += "?";
        }
    }
    return out;
}

/// The syntax list with block names; blocks made by the emitter are numbered in order of meeting.
std::string Syntax(const IR::AbstractSyntaxList& list,
                   std::map<const IR::Block*, std::string> names) {
    // The map is taken by value because unknown blocks are added to it as they turn up. A block
    // can get its number from a merge field before its own Block line, as n0 does in "If body=b8
    // merge=n0".
    u32 next = 0;
    const auto name = [&](const IR::Block* block) {
        auto [it, inserted] = names.emplace(block, "");
        if (inserted) {
            it->second = fmt::format("n{}", next++);
        }
        return it->second;
    };
    std::string out;
    for (const Node& node : list) {
        switch (node.type) {
        case Node::Type::Block:
            out += "Block " + name(node.data.block);
            break;
        case Node::Type::If:
            out += "If body=" + name(node.data.if_node.body) +
                   " merge=" + name(node.data.if_node.merge);
            break;
        case Node::Type::EndIf:
            out += "EndIf merge=" + name(node.data.end_if.merge);
            break;
        case Node::Type::Loop:
            out += "Loop body=" + name(node.data.loop.body) +
                   " continue=" + name(node.data.loop.continue_block) +
                   " merge=" + name(node.data.loop.merge);
            break;
        case Node::Type::Repeat:
            out += "Repeat header=" + name(node.data.repeat.loop_header) +
                   " merge=" + name(node.data.repeat.merge);
            break;
        case Node::Type::Break:
            out += "Break merge=" + name(node.data.break_node.merge) +
                   " skip=" + name(node.data.break_node.skip);
            break;
        case Node::Type::Return:
            out += "Return";
            break;
        case Node::Type::Unreachable:
            out += "Unreachable";
            break;
        }
        out += "\n";
    }
    return out;
}

std::vector<IR::Opcode> Opcodes(const IR::Block& block) {
    std::vector<IR::Opcode> ops;
    for (const IR::Inst& inst : block) {
        ops.push_back(inst.GetOpcode());
    }
    return ops;
}

// Looks at direct successors only, so a path through another block does not count as an edge.
bool HasEdge(const IR::Block* from, const IR::Block* to) {
    const auto& succ = from->ImmSuccessors();
    return std::find(succ.begin(), succ.end(), to) != succ.end();
}

// The tree must be free of gotos, or the emitter ends the process. With the two null arguments
// nothing follows the outermost tree, so one that runs off its end closes with Unreachable instead
// of falling into a block.
IR::AbstractSyntaxList Emit(TreeFixture& f) {
    IR::AbstractSyntaxList list;
    SyntaxListEmitter emitter{f.stmt_pool, f.inst_pool, f.block_pool, f.cfg_pool, list};
    emitter.Visit(*f.root, nullptr, nullptr);
    return list;
}

TEST(GotoElimination, ForwardGotoOverABlockBecomesAnIf) {
    TreeFixture f;
    f.Label(0);
    Statement* const a = f.Code('A');
    IR::Block* const block_a = a->block->ir_block;
    // Inserting before end() appends the instruction to the block. A real instruction is used as
    // the condition, and not an immediate, so that its use in the emitted IR can be followed
    // below.
    const IR::Value c{&*block_a->PrependNewInst(block_a->end(), IR::Opcode::GetScc)};
    Statement* const label_b = f.stmt_pool.Create(Statement::LabelTag{}, 2u, f.root);
    Statement* const label_x = f.stmt_pool.Create(Statement::LabelTag{}, 1u, f.root);
    // The two unconditional gotos each stand directly before their label and vanish. Only this
    // conditional one has something to jump over, and it becomes an If with the negated condition
    // around L1 X. No goto variable is needed, since the goto and its label are siblings.
    f.Goto(label_b, f.Value(c));
    f.Goto(label_x, f.True());
    f.Append(label_x);
    Statement* const x = f.Code('X');
    f.Goto(label_b, f.True());
    f.Append(label_b);
    Statement* const b = f.Code('B');
    f.Return();

    f.eliminator.Eliminate(f.gotos);
    EXPECT_EQ(Tree(*f.root), "L0 A If(!c){L1 X} L2 B Return");

    const IR::AbstractSyntaxList list = Emit(f);
    // B is the code right after the If, so it serves as the merge block itself and the emitter
    // makes no extra one. The only new block is n0, which comes before the Return.
    EXPECT_EQ(Syntax(list, f.names), "Block A\n"
                                     "If body=X merge=B\n"
                                     "Block X\n"
                                     "EndIf merge=B\n"
                                     "Block B\n"
                                     "Block n0\n"
                                     "Return\n");
    IR::Block* const block_x = x->block->ir_block;
    IR::Block* const block_b = b->block->ir_block;
    // Index 5 is "Block n0" in the list above; index 1, used further down, is the If.
    IR::Block* const epilogue = list[5].data.block;
    EXPECT_TRUE(HasEdge(block_a, block_x));
    EXPECT_TRUE(HasEdge(block_a, block_b));
    EXPECT_TRUE(HasEdge(block_x, block_b));
    EXPECT_TRUE(HasEdge(block_b, epilogue));
    // The If's condition is computed at the end of the block before it: the negation first, then
    // the ConditionRef that the If node refers to.
    EXPECT_EQ(Opcodes(*block_a),
              (std::vector{IR::Opcode::GetScc, IR::Opcode::LogicalNot, IR::Opcode::ConditionRef}));
    EXPECT_EQ(Opcodes(*epilogue), std::vector{IR::Opcode::Epilogue});
    const IR::Inst& cond_ref = *list[1].data.if_node.cond.Inst();
    EXPECT_EQ(cond_ref.GetOpcode(), IR::Opcode::ConditionRef);
    EXPECT_EQ(cond_ref.Arg(0).Inst()->GetOpcode(), IR::Opcode::LogicalNot);
    EXPECT_EQ(cond_ref.Arg(0).Inst()->Arg(0), c);
}

TEST(GotoElimination, BackwardGotoToItsOwnBlockBecomesALoop) {
    TreeFixture f;
    Statement* const label_a = f.Label(0);
    Statement* const a = f.Code('A');
    IR::Block* const block_a = a->block->ir_block;
    const IR::Value c{&*block_a->PrependNewInst(block_a->end(), IR::Opcode::GetScc)};
    Statement* const label_b = f.stmt_pool.Create(Statement::LabelTag{}, 1u, f.root);
    // The goto jumps back to the start of its own block, so the label and everything up to the
    // goto become the loop body. The condition is saved in v0 at the end of the body and tested by
    // the loop after each pass.
    f.Goto(label_a, f.Value(c));
    f.Goto(label_b, f.True());
    f.Append(label_b);
    Statement* const b = f.Code('B');
    f.Return();

    f.eliminator.Eliminate(f.gotos);
    EXPECT_EQ(Tree(*f.root), "Loop(v0){L0 A Set(v0,c)} L1 B Return");

    const IR::AbstractSyntaxList list = Emit(f);
    // The tree opens with a loop, so no code block comes before it and n0 is made to lead into the
    // header n1. The condition v0 is read in the continue block n2, which either goes back to n1
    // or leaves to B.
    EXPECT_EQ(Syntax(list, f.names), "Block n0\n"
                                     "Block n1\n"
                                     "Loop body=A continue=n2 merge=B\n"
                                     "Block A\n"
                                     "Block n2\n"
                                     "Repeat header=n1 merge=B\n"
                                     "Block B\n"
                                     "Block n3\n"
                                     "Return\n");
    IR::Block* const header = list[1].data.block;
    IR::Block* const continue_block = list[4].data.block;
    // Block A only stores the condition in the variable; the read and the ConditionRef belong to
    // the continue block.
    EXPECT_EQ(Opcodes(*block_a), (std::vector{IR::Opcode::GetScc, IR::Opcode::SetGotoVariable}));
    EXPECT_EQ(Opcodes(*continue_block),
              (std::vector{IR::Opcode::GetGotoVariable, IR::Opcode::ConditionRef}));
    EXPECT_TRUE(HasEdge(list[0].data.block, header));
    EXPECT_TRUE(HasEdge(header, block_a));
    EXPECT_TRUE(HasEdge(continue_block, header));
    EXPECT_TRUE(HasEdge(continue_block, b->block->ir_block));
    EXPECT_TRUE(HasEdge(block_a, continue_block));
}

TEST(GotoElimination, GotoFollowedByItsLabelDisappears) {
    TreeFixture f;
    f.Code('A');
    Statement* const label = f.stmt_pool.Create(Statement::LabelTag{}, 0u, f.root);
    // Nothing lies between the goto and its label, so removing it must leave neither an If nor a
    // variable behind.
    f.Goto(label, f.True());
    f.Append(label);
    f.Code('B');
    f.eliminator.Eliminate(f.gotos);
    EXPECT_EQ(Tree(*f.root), "A L0 B");
}

TEST(GotoElimination, GotoInsideAnIfKeepsEveryStatementAfterIt) {
    TreeFixture f;
    Statement* const if_stmt = f.If(f.Value(IR::Value{false}));
    Statement* const label = f.stmt_pool.Create(Statement::LabelTag{}, 7u, f.root);
    // The goto first leaves the If: v7 records that it was taken, X and Y are guarded by If(!v7),
    // and the goto continues after the If with v7 as its condition. At root level it then skips Z
    // in the same way.
    f.Goto(label, f.True(), if_stmt);
    f.Code('X', if_stmt);
    f.Code('Y', if_stmt);
    f.Code('Z');
    f.Append(label);
    f.Code('W');
    f.eliminator.Eliminate(f.gotos);
    EXPECT_EQ(Tree(*f.root), "If(F){Set(v7,T) If(!v7){X Y}} If(!v7){Z} L7 W");
}

TEST(GotoElimination, MoveOutwardShapes) {
    TreeFixture f;
    Statement* const label = f.Label(3);
    // Last statement of an If: the new If is empty.
    Statement* const if_stmt = f.If(f.True());
    Statement* const last = f.Goto(label, f.True(), if_stmt);
    // MoveOutward is called directly, without Eliminate, so the moved goto is still in the tree
    // and its new place and condition can be checked.
    Statement* moved = MoveOutward(f.eliminator, last);
    EXPECT_EQ(Tree(*f.root), "L3 If(T){Set(v3,T) If(!v3){}} Goto(L3,v3)");
    EXPECT_EQ(moved->up, f.root);
    // From a Loop the statements after the goto stay, behind a Break.
    Statement* const loop = f.Loop(f.True());
    Statement* const inner = f.Goto(label, f.True(), loop);
    f.Code('A', loop);
    moved = MoveOutward(f.eliminator, inner);
    EXPECT_EQ(Tree(*loop), "Set(v3,T) Break(v3) A");
    // The goto must land directly after the loop, since that is where Break(v3) sends control; any
    // statement between them would run although the jump was taken.
    EXPECT_EQ(&*std::next(StatementList::s_iterator_to(*loop)), moved);
    // At the root there is nothing to move out of.
    EXPECT_EXIT(MoveOutward(f.eliminator, moved), ExitedWithCode(23),
                "Unreachable code!\nInvalid outward movement\n");
}

TEST(GotoElimination, LiftingOverABreakStops) {
    TreeFixture f;
    Statement* const label = f.Label(0);
    f.Break(f.True());
    f.Code('A');
    // Turning this backward goto into a loop would put the existing Break inside the new loop,
    // where it would leave that loop and not the one it was written for. The eliminator ends the
    // process instead of changing the meaning.
    f.Goto(label, f.True());
    EXPECT_EXIT(f.eliminator.Eliminate(f.gotos), ExitedWithCode(23),
                "Unreachable code!\nCapturing statement with break nodes\n");
}

TEST(GotoElimination, InwardMovementIntoAnIfAndALoop) {
    TreeFixture f;
    Statement* const label = f.stmt_pool.Create(Statement::LabelTag{}, 4u, f.root);
    f.Goto(label, f.Value(IR::Value{false}));
    f.Code('A');
    Statement* const if_stmt = f.If(f.True());
    f.Code('B', if_stmt);
    Statement* const loop = f.Loop(f.True(), if_stmt);
    // L9 gives the goto something to skip inside the loop. Without it the goto would arrive
    // directly before L4 and disappear, and the final step of the inward move would not show.
    f.Append(f.stmt_pool.Create(Statement::LabelTag{}, 9u, loop));
    // The label was created with root as its parent because the loop did not exist yet. Its up
    // pointer has to match the list that holds it, so it is changed before linking.
    label->up = loop;
    loop->children.push_back(*label);
    f.Code('C', loop);
    f.eliminator.Eliminate(f.gotos);
    // v4 holds the goto's condition. A is skipped when it is set, the If condition is widened to
    // (v4|T) so that a taken jump enters the body, and B and L9 are skipped on the way to L4. The
    // loop condition needs no widening, as a loop body runs once before its condition is tested.
    EXPECT_EQ(Tree(*f.root),
              "Set(v4,F) If(!v4){A} If((v4|T)){Set(v4,v4) If(!v4){B} Loop(T){If(!v4){L9} L4 C}}");
}

TEST(SyntaxListEmission, EndWithoutFallthroughIsUnreachable) {
    TreeFixture f;
    f.Code('A');
    EXPECT_EQ(Syntax(Emit(f), f.names), "Block A\nUnreachable\n");
}

TEST(SyntaxListEmission, LeftoverGotoStops) {
    TreeFixture f;
    Statement* const label = f.Label(0);
    f.Code('A');
    f.Goto(label, f.True());
    EXPECT_EXIT(Emit(f), ExitedWithCode(23), "Unreachable code!\nStatement type 1\n");
}

/// Counts the Code statements and the Goto statements reachable from `parent`.
void Count(const Statement& parent, u32& codes, u32& gotos) {
    // Only If and Loop bodies are searched, so code or gotos below another kind of statement would
    // not be counted.
    for (const Statement& s : parent.children) {
        if (s.kind == StatementKind::Code) {
            ++codes;
        } else if (s.kind == StatementKind::Goto) {
            ++gotos;
        } else if (s.kind == StatementKind::If || s.kind == StatementKind::Loop) {
            Count(s, codes, gotos);
        }
    }
}

// Random flat programs of labelled blocks ending in conditional and unconditional gotos or a
// return: elimination keeps every code statement reachable, removes every goto, and the emitted
// list names each code block exactly once.
TEST(GotoElimination, RandomProgramsKeepEveryCodeStatement) {
    ::TestSupport::RunFuzzCases(1234, 400, [&](::TestSupport::FuzzCase& c) {
        auto& rng = c.rng;
        TreeFixture f;
        const u32 num_blocks = 2 + rng() % 10;
        std::vector<Statement*> labels;
        for (u32 i = 0; i < num_blocks; ++i) {
            // Labels are created before any block so that a goto can point forward as well as
            // backward. They are linked one by one in the loop below.
            labels.push_back(f.stmt_pool.Create(Statement::LabelTag{}, i, f.root));
        }
        std::vector<Statement*> codes;
        for (u32 i = 0; i < num_blocks; ++i) {
            f.Append(labels[i]);
            codes.push_back(f.Code(static_cast<char>('A' + i)));
            const u32 shape = rng() % 4;
            // The last block always returns, so control cannot run off the end of the program. It
            // also means the modulo in the fallthrough goto below never wraps to the first block.
            if (shape == 0 || i + 1 == num_blocks) {
                f.Return();
            } else if (shape == 1) {
                f.Goto(labels[rng() % num_blocks], f.True());
            } else {
                // The condition value does not matter, because this test looks at the structure
                // only and never executes the tree.
                f.Goto(labels[rng() % num_blocks], f.Value(IR::Value{false}));
                f.Goto(labels[(i + 1) % num_blocks], f.True());
            }
        }
        u32 codes_before = 0;
        u32 gotos_before = 0;
        Count(*f.root, codes_before, gotos_before);
        // The text has to be taken here, as elimination rewrites the tree in place.
        c.KeepText(Tree(*f.root));
        f.eliminator.Eliminate(f.gotos);
        u32 codes_after = 0;
        u32 gotos_after = 0;
        Count(*f.root, codes_after, gotos_after);
        ASSERT_EQ(codes_after, codes_before) << Tree(*f.root);
        ASSERT_EQ(gotos_after, 0u) << Tree(*f.root);

        const IR::AbstractSyntaxList list = Emit(f);
        for (Statement* code : codes) {
            // Compares block pointers, so a block that was dropped gives 0 and one that was
            // emitted twice gives 2.
            const auto count = std::count_if(list.begin(), list.end(), [&](const Node& node) {
                return node.type == Node::Type::Block && node.data.block == code->block->ir_block;
            });
            ASSERT_EQ(count, 1);
        }
    });
}

// Random nested trees (ifs and loops around code, labels and gotos, gotos nested deeper or
// shallower than their labels): elimination keeps every code statement and removes every goto.
TEST(GotoElimination, RandomNestedTreesKeepEveryCodeStatement) {
    u32 nested_gotos = 0;
    const ::TestSupport::FuzzRun run =
        ::TestSupport::RunFuzzCases(4321, 300, [&](::TestSupport::FuzzCase& c) {
            auto& rng = c.rng;
            TreeFixture f;
            std::vector<Statement*> labels;
            std::vector<Statement*> parents{f.root};
            u32 next_label = 0;
            char next_code = 'A';
            // Statements in document order; gotos get their targets once every label exists.
            std::vector<Statement*> goto_stmts;
            // A std::function, because the lambda calls itself for nested bodies. Root is depth 0
            // and bodies go down to depth 3; there a pick of 7 to 9 adds nothing, so a body can be
            // left empty.
            const std::function<void(Statement*, int)> fill = [&](Statement* parent, int depth) {
                const u32 count = 1 + rng() % 5;
                for (u32 i = 0; i < count; ++i) {
                    const u32 pick = rng() % 10;
                    if (pick < 3) {
                        // Names stop at 'Z' and repeat from then on. That is harmless here, as the
                        // test counts code statements and does not tell them apart by name.
                        f.Code(next_code == 'Z' ? 'Z' : next_code++, parent);
                    } else if (pick < 5) {
                        labels.push_back(f.Label(next_label++, parent));
                    } else if (pick < 7) {
                        // The goto is built without f.Goto, which needs a label. It goes into
                        // goto_stmts, so this is the list that must be given to Eliminate; f.gotos
                        // stays empty in this test.
                        Statement* const g = f.Append(
                            f.stmt_pool.Create(Statement::GotoTag{}, nullptr,
                                               f.Value(IR::Value{rng() % 2 == 0}), parent));
                        goto_stmts.push_back(g);
                        nested_gotos += parent != f.root;
                    } else if (depth < 3) {
                        Statement* const body = pick < 9
                                                    ? f.If(f.Value(IR::Value{true}), parent)
                                                    : f.Loop(f.Value(IR::Value{false}), parent);
                        fill(body, depth + 1);
                    }
                }
            };
            fill(f.root, 0);
            if (labels.empty()) {
                // A tree may come out with no label at all. One is added at the end of root so
                // that the modulo below never divides by zero and every goto gets a target.
                labels.push_back(f.Label(next_label++));
            }
            for (Statement* g : goto_stmts) {
                g->label = labels[rng() % labels.size()];
            }
            u32 codes_before = 0;
            u32 gotos_before = 0;
            Count(*f.root, codes_before, gotos_before);
            const std::string before = Tree(*f.root);
            c.KeepText(before);
            f.eliminator.Eliminate(goto_stmts);
            u32 codes_after = 0;
            u32 gotos_after = 0;
            Count(*f.root, codes_after, gotos_after);
            ASSERT_EQ(codes_after, codes_before) << before << "\n" << Tree(*f.root);
            ASSERT_EQ(gotos_after, 0u) << before << "\n" << Tree(*f.root);
        });
    if (run.Complete()) {
        // Guards the generator: if its choices changed so that gotos were hardly ever nested, the
        // cases would still pass while testing little. Only a complete run is held to this total.
        EXPECT_GT(nested_gotos, 100u);
    }
}

/// Runs a goto-free tree with constant conditions, recording the code statements it executes.
class TreeRunner {
public:
    // The limit is the length of trace at which execution stops, needed because the random
    // programs can loop forever.
    explicit TreeRunner(std::size_t limit) : limit_{limit} {}

    // Meant for one run per object, since the trace, the step count and the variables all carry
    // over to a second call.
    std::string Run(Statement& root) {
        Exec(root);
        return trace_;
    }

private:
    // How a statement list ended: Break leaves the innermost loop, while Stop unwinds every level
    // and ends the run.
    enum class Flow { Normal, Break, Stop };

    bool Eval(const Statement& e) {
        switch (e.kind) {
        case StatementKind::ConditionValue:
            return e.value.U1();
        case StatementKind::Not:
            return !Eval(*e.op);
        case StatementKind::Or: {
            const bool b = Eval(*e.op_b);
            return Eval(*e.op_a) || b;
        }
        case StatementKind::GotoVariable:
            // A variable that has not been set yet reads as false, because operator[] creates it
            // with that value.
            return vars_[e.id];
        default:
            ADD_FAILURE() << "expression kind " << static_cast<u32>(e.kind);
            return false;
        }
    }

    Flow Exec(Statement& parent) {
        for (Statement& s : parent.children) {
            // Checked before each statement, so a full trace ends the run before the next one,
            // even if that is a Return. The step count covers loops whose statements add nothing
            // to the trace, such as one that only sets variables.
            if (trace_.size() >= limit_ || ++steps_ > 100000) {
                return Flow::Stop;
            }
            switch (s.kind) {
            case StatementKind::Code:
                trace_ += static_cast<char>(s.block->begin);
                break;
            case StatementKind::SetGotoVariable:
                vars_[s.id] = Eval(*s.op);
                break;
            case StatementKind::If:
                if (Eval(*s.cond)) {
                    // An If passes Break on unchanged, so a Break nested in ifs still reaches the
                    // loop around them.
                    if (const Flow flow = Exec(s); flow != Flow::Normal) {
                        return flow;
                    }
                }
                break;
            case StatementKind::Loop:
                for (;;) {
                    // The body runs before the condition is tested, matching the loops that
                    // elimination makes from backward gotos. A Break ends the loop without looking
                    // at the condition, and execution goes on after the loop.
                    const Flow flow = Exec(s);
                    if (flow == Flow::Stop) {
                        return flow;
                    }
                    if (flow == Flow::Break || !Eval(*s.cond)) {
                        break;
                    }
                }
                break;
            case StatementKind::Break:
                if (Eval(*s.cond)) {
                    return Flow::Break;
                }
                break;
            case StatementKind::Return:
                // The dot separates a program that returned from one that was cut off at the limit
                // with the same blocks.
                trace_ += '.';
                return Flow::Stop;
            case StatementKind::Label:
                break;
            default:
                // A Goto ends up here too, so one that survived elimination fails the test.
                ADD_FAILURE() << "statement kind " << static_cast<u32>(s.kind);
                return Flow::Stop;
            }
        }
        return Flow::Normal;
    }

    std::size_t limit_;
    std::size_t steps_ = 0;
    std::map<u32, bool> vars_;
    std::string trace_;
};

// Random flat programs in the shape the tree builder writes (resets of every goto variable, then
// per block its label, its own reset, its code and constant-condition gotos or a return): after
// elimination the tree executes the same code blocks in the same order as the gotos did.
TEST(GotoElimination, RandomProgramsRunTheSameBlocks) {
    constexpr std::size_t kLimit = 40;
    ::TestSupport::RunFuzzCases(99, 400, [&](::TestSupport::FuzzCase& c) {
        auto& rng = c.rng;
        TreeFixture f;
        const u32 n = 2 + rng() % 9;
        struct End {
            int kind; // 0 return, 1 goto, 2 conditional goto then goto
            u32 target;
            bool cond;
            u32 other;
        };
        std::vector<End> ends(n);
        std::vector<Statement*> labels;
        for (u32 i = 0; i < n; ++i) {
            labels.push_back(f.stmt_pool.Create(Statement::LabelTag{}, i, f.root));
            f.Append(f.stmt_pool.Create(Statement::SetGotoVariableTag{}, i,
                                        f.Value(IR::Value{false}), f.root));
        }
        for (u32 i = 0; i < n; ++i) {
            f.Append(labels[i]);
            // Clears the variable once its label is reached. Left set from an earlier jump, v2
            // would make a later If(!v2) skip code even though no jump to L2 is under way.
            f.Append(f.stmt_pool.Create(Statement::SetGotoVariableTag{}, i,
                                        f.Value(IR::Value{false}), f.root));
            f.Code(static_cast<char>('A' + i));
            End& end = ends[i];
            end.kind = i + 1 == n ? 0 : static_cast<int>(rng() % 3);
            // All fields are drawn whatever the kind, so each block uses the random sequence in
            // the same pattern; kind 0 ignores them and kind 1 uses only target.
            end.target = rng() % n;
            end.cond = rng() % 2 == 0;
            end.other = rng() % 3 == 0 ? rng() % n : (i + 1) % n;
            if (end.kind == 0) {
                f.Return();
            } else if (end.kind == 1) {
                f.Goto(labels[end.target], f.True());
            } else {
                f.Goto(labels[end.target], f.Value(IR::Value{end.cond}));
                f.Goto(labels[end.other], f.True());
            }
        }
        // What the gotos do.
        std::string expected;
        // Simulates the gotos from block 0. Conditions are constant, so a program that comes back
        // to a block repeats the same path forever, and the limit ends the walk.
        for (u32 block = 0; expected.size() < kLimit;) {
            expected += static_cast<char>('A' + block);
            const End& end = ends[block];
            if (end.kind == 0) {
                expected += '.';
                break;
            }
            // Parsed as (kind is 1 or cond holds) ? target : other. A kind 1 block always goes to
            // target, whatever its cond is.
            block = end.kind == 1 || end.cond ? end.target : end.other;
        }
        const std::string before = Tree(*f.root);
        c.KeepText(before);
        f.eliminator.Eliminate(f.gotos);
        const std::string actual = TreeRunner{kLimit}.Run(*f.root);
        // Both strings are cut to the limit because they can stop one character apart. If the 40th
        // block returns, the simulation adds a dot and reaches 41 characters, while TreeRunner
        // stops at 40 before it gets to the Return.
        ASSERT_EQ(actual.substr(0, std::min(actual.size(), kLimit)),
                  expected.substr(0, std::min(expected.size(), kLimit)))
            << "before: " << before << "\nafter: " << Tree(*f.root);
    });
}

// End to end from assembled code: graph, IR blocks with their recorded conditions, syntax list.
struct GraphFixture {
    std::vector<DecodedInstruction> insts;
    IR::InstPool inst_pool;
    IR::BlockPool block_pool;
    CfgBlockPool cfg_pool;
    // Declared last so that it is destroyed first, before the pools and the instruction list it
    // was built from.
    std::unique_ptr<ControlFlowGraph> graph;

    // The graph is used as built, without the SplitDivergenceScopes and RemoveUnreachableBlocks
    // steps that RunPipeline applies. The IR blocks must be attached before a tree is built, since
    // the code statements and conditions come from them.
    explicit GraphFixture(const std::vector<u32>& words) : insts{FrontendTest::DecodeAll(words)} {
        graph = std::make_unique<ControlFlowGraph>(cfg_pool, insts);
        FrontendTest::AttachIrBlocks(*graph, inst_pool, block_pool);
    }
};

TEST(StructuredControlFlow, OneBlockProgram) {
    GraphFixture g{{0xBF810000}}; // s_endpgm
    const IR::AbstractSyntaxList list =
        BuildAbstractSyntaxList(*g.graph, g.inst_pool, g.block_pool);
    IR::Block* const block = g.graph->blocks.begin()->ir_block;
    EXPECT_EQ(Syntax(list, {{block, "b"}}), "Block b\nBlock n0\nReturn\n");
    // Both instructions clear variable 0: one is the reset at the start of the program and the
    // other the reset at the block's label. They stand before the code in the tree but are emitted
    // into the same block.
    EXPECT_EQ(Opcodes(*block),
              (std::vector{IR::Opcode::SetGotoVariable, IR::Opcode::SetGotoVariable}));
}

TEST(StructuredControlFlow, BuildTreeShapes) {
    GraphFixture g{FrontendTest::kIfElseProgram};
    StatementPool pool;
    GotoEliminator eliminator{pool};
    u32 label_id = 0;
    std::vector<Statement*> gotos;
    CfgBlock& first = *g.graph->blocks.begin();
    // Fetched before BuildTree, which takes over the recorded condition and leaves this
    // instruction void with no arguments, as checked at the end.
    IR::Inst* const cond_ref = first.ir_block->Condition().Inst();
    BuildTree(eliminator, *g.graph, label_id, gotos, eliminator.Root().children.end());
    // The counter goes up by one for each of the four blocks.
    EXPECT_EQ(label_id, 4u);
    // Blocks are named by their begin offsets: 0, 8, 16 and 20.
    std::string tree = Tree(eliminator.Root());
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {std::string(1, '\0'), "B0"}, {"\b", "B8"}, {"\x10", "B16"}, {"\x14", "B20"}}) {
        // Each pass replaces one control character with a printable name that contains none, so
        // the search runs out. The zero byte is built with a length because a plain literal would
        // give an empty string, which find would match forever.
        for (std::size_t pos = tree.find(from); pos != std::string::npos; pos = tree.find(from)) {
            tree.replace(pos, from.size(), to);
        }
    }
    EXPECT_EQ(tree, "Set(v3,F) Set(v2,F) Set(v1,F) Set(v0,F) "
                    "L0 Set(v0,F) B0 Goto(L2,c) Goto(L1,T) "
                    "L1 Set(v1,F) B8 Goto(L3,T) "
                    "L2 Set(v2,F) B16 Goto(L3,T) "
                    "L3 Set(v3,F) B20 Return");
    // Two gotos come from the first block, which branches, and one each from the blocks at 8 and
    // 16; the last block returns.
    ASSERT_EQ(gotos.size(), 4u);
    EXPECT_EQ(gotos[0]->cond->kind, StatementKind::ConditionValue);
    EXPECT_EQ(gotos[0]->cond->code, 3u); // Scc1
    EXPECT_EQ(cond_ref->GetOpcode(), IR::Opcode::Void);
    EXPECT_EQ(cond_ref->NumArgs(), 0u);
}

TEST(StructuredControlFlow, IfElseFromAssembledCode) {
    GraphFixture g{FrontendTest::kIfElseProgram};
    std::map<const IR::Block*, std::string> names;
    for (const CfgBlock& block : g.graph->blocks) {
        // The offset is printed in hexadecimal, so the blocks at 16 and 20 are named b10 and b14.
        names[block.ir_block] = fmt::format("b{:x}", block.begin);
    }
    const IR::AbstractSyntaxList list =
        BuildAbstractSyntaxList(*g.graph, g.inst_pool, g.block_pool);
    // Tree: B0 Set(v2,c) If(!v2){B8} If((v2|!T)){B16} B20 Return.
    EXPECT_EQ(Syntax(list, names), "Block b0\n"
                                   "If body=b8 merge=n0\n"
                                   "Block b8\n"
                                   "EndIf merge=n0\n"
                                   "Block n0\n"
                                   "If body=b10 merge=b14\n"
                                   "Block b10\n"
                                   "EndIf merge=b14\n"
                                   "Block b14\n"
                                   "Block n1\n"
                                   "Return\n");
}

} // namespace
} // namespace Shader::Gcn
