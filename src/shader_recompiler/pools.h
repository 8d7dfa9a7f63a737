#pragma once

// The object pools of one compilation. The pipeline cache keeps them in a free list and hands one
// to each compilation; the translator empties them at the start of each translation.

#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

struct Pools {
    IR::InstPool inst_pool;
    IR::BlockPool block_pool;

    /// Destroys everything a previous translation left, blocks first, keeping the memory.
    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }
};

namespace IR {
using Pools = Shader::Pools;
}

} // namespace Shader
