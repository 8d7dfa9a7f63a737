// Depth-first post order of the blocks reachable from an entry. Iterative, so deep graphs cannot
// overflow the stack; the visited set is a sorted vector because graphs are small and a search in
// contiguous memory beats a node-based set there. A block is appended only after every block
// reachable from it through not-yet-visited successors, so the entry comes last.

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR {

BlockList PostOrder(Block* entry) {
    BlockList result;
    std::vector<Block*> visited{entry};
    boost::container::small_vector<Block*, 16> stack{entry};
    while (!stack.empty()) {
        Block* const block = stack.back();
        stack.pop_back();
        const auto& successors = block->ImmSuccessors();
        const auto next = std::ranges::find_if(successors, [&](Block* successor) {
            return !std::ranges::binary_search(visited, successor);
        });
        if (next != successors.end()) {
            visited.insert(std::ranges::upper_bound(visited, *next), *next);
            stack.push_back(block);
            stack.push_back(*next);
            continue;
        }
        block->SetPostOrderNumber(static_cast<u32>(result.size()));
        result.push_back(block);
    }
    return result;
}

} // namespace Shader::IR
