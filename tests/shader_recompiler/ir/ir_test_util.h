#pragma once

// Helpers of the IR tests: a block with its pools, and death-test patterns for the stops.

#include <memory>
#include <string>
#include <string_view>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/pools.h"

namespace Shader::IR::Testing {

/// A block with pools of its own.
struct BlockFixture {
    Pools pools;
    Block* block = pools.block_pool.Create(pools.inst_pool);
};

/// A regular expression that matches `text` literally.
inline std::string Literal(std::string_view text) {
    std::string result;
    for (const char c : text) {
        if (std::string_view{"\\.^$|()[]{}*+?"}.find(c) != std::string_view::npos) {
            result += '\\';
        }
        result += c;
    }
    return result;
}

/// The stop of an assertion or unreachable site with this message (head and text on two lines),
/// followed by the stop line.
inline std::string StopPattern(std::string_view message) {
    return Literal(message) + "\n(.|\n)*STOP: GPU library assertion failed";
}

} // namespace Shader::IR::Testing
