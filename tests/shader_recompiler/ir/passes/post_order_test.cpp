// Post order and immediate dominators of small graphs.

#include <algorithm>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

// Blocks are given by their index in creation order, and block 0 is the entry where the walk
// starts.
struct GraphCase {
    const char* name;
    std::size_t blocks;
    // Branches are added in this order, and the expected order depends on it: in the diamond 0
    // branches to 1 before 2, so 3 and 1 finish before 2.
    std::vector<std::pair<int, int>> edges;
    std::vector<int> post_order;
    // The entry counts as its own dominator, so its value is 0 and not -1.
    std::vector<int> dominators; ///< per block; -1 for none
};

class PostOrderTest : public ::testing::TestWithParam<GraphCase> {};

TEST_P(PostOrderTest, OrderNumbersAndDominators) {
    const GraphCase& c = GetParam();
    ProgramFixture f;
    const auto blocks = f.NewBlocks(c.blocks);
    for (auto& block : blocks) {
        // 77 is a marker outside the numbers these graphs can get, since the largest has six
        // blocks. A block that still holds it at the end was never numbered.
        block->SetPostOrderNumber(77);
    }
    for (const auto& [from, to] : c.edges) {
        blocks[from]->AddBranch(blocks[to]);
    }
    f.ComputePostOrder();
    std::vector<int> order;
    for (const Block* block : f.program.post_order_blocks) {
        order.push_back(static_cast<int>(block->PostOrderNumber()));
        // The number was pushed just before, so size() - 1 is the block's position in the list:
        // numbers must count up from 0 in post order.
        EXPECT_EQ(block->PostOrderNumber(), order.size() - 1);
    }
    order.clear();
    for (const Block* block : f.program.post_order_blocks) {
        order.push_back(static_cast<int>(std::ranges::find(blocks, block) - blocks.begin()));
    }
    EXPECT_EQ(order, c.post_order);

    // This pass runs after the post order is stored, and the dominators are read after it. The
    // blocks hold no instructions, so it must also leave the virtual register count at zero.
    Optimization::VirtualRegisterPass(f.program);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block* dom = blocks[i]->ImmediateDominator();
        const int expected = c.dominators[i];
        EXPECT_EQ(dom, expected < 0 ? nullptr : blocks[expected]) << "block " << i;
        if (std::ranges::find(c.post_order, static_cast<int>(i)) == c.post_order.end()) {
            EXPECT_EQ(blocks[i]->PostOrderNumber(), 77u) << "unreachable block " << i;
        }
    }
    EXPECT_EQ(f.program.virtual_reg_count, 0u);
}

// In NestedLoop the walk goes 0, 1, 2, 3. Block 3 finishes first because its successor 2 is
// already being visited, then 4, 2, 5, 1 and 0. The lambda turns each case's name into its test
// name.
INSTANTIATE_TEST_SUITE_P(
    Graphs, PostOrderTest,
    ::testing::Values(
        GraphCase{"OneBlock", 1, {}, {0}, {0}},
        // 0 -> 1, 2 -> 3
        GraphCase{"Diamond", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {3, 1, 2, 0}, {0, 0, 0, 0}},
        // 0 -> header 1 -> body 2 -> 1, header -> exit 3
        GraphCase{"Loop", 4, {{0, 1}, {1, 2}, {2, 1}, {1, 3}}, {2, 3, 1, 0}, {0, 0, 1, 1}},
        // outer header 1, inner header 2 with body 3, latch 4 back to 1, exit 5
        GraphCase{"NestedLoop",
                  6,
                  {{0, 1}, {1, 2}, {2, 3}, {3, 2}, {2, 4}, {4, 1}, {1, 5}},
                  {3, 4, 2, 5, 1, 0},
                  {0, 0, 1, 2, 2, 1}},
        // block 2 is cut off but branches into 1
        GraphCase{"UnreachableBlock", 3, {{0, 1}, {2, 1}}, {1, 0}, {0, 0, -1}}),
    [](const auto& info) { return std::string{info.param.name}; });

} // namespace
} // namespace Shader::IR::Testing
