// Outside oracles for SPIR-V words in tests: spirv-val and spirv-dis from Debian's spirv-tools.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ZqTest {

struct ToolResult {
    int exit_code = -1;
    std::string output; ///< standard output and standard error together
    bool Ok() const { return exit_code == 0; }
};

/// Runs spirv-val on the words with the given target environment ("vulkan1.3", "spv1.6", ...).
ToolResult ValidateSpirv(std::span<const std::uint32_t> words,
                         std::string_view target_env = "vulkan1.3");

/// Compiles a GLSL shader of the stage that glslangValidator's file extension `stage` names
/// ("vert", "tesc", "tese", "geom", "frag", "comp") for a Vulkan 1.3 target. On failure the words
/// are empty and `log` holds the compiler's output.
std::vector<std::uint32_t> CompileGlsl(std::string_view source, std::string_view stage,
                                       std::string& log);

/// Compiles a GLSL compute shader, as CompileGlsl.
inline std::vector<std::uint32_t> CompileGlslCompute(std::string_view source, std::string& log) {
    return CompileGlsl(source, "comp", log);
}

/// Runs spirv-dis on the words (raw ids, no friendly names, so the text shows OpName lines).
ToolResult DisassembleSpirv(std::span<const std::uint32_t> words);

/// How often `needle` occurs in a disassembly (overlapping occurrences counted).
inline std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace ZqTest
