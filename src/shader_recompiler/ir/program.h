#pragma once

// One translated shader: its blocks in creation order, their post order, the structured control
// flow and the decoded GCN instructions. Blocks and instructions live in the compilation's pools;
// destroying a program frees only its vectors.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {
struct DecodedInstruction;
}

namespace Shader::IR {

/// An aggregate: code that makes or destroys a Program includes the decoder's header, which
/// completes the decoded-instruction type.
struct Program {
    /// The next free virtual register index; each call takes one.
    u32 TakeVirtualRegIndex() noexcept { return virtual_reg_count++; }

    AbstractSyntaxList syntax_list;
    BlockList blocks;
    BlockList post_order_blocks;
    /// The decoded GCN instructions.
    std::vector<Gcn::DecodedInstruction> ins_list;
    u32 virtual_reg_count{};
    Info* info{};
};

/// Numbering shared by the two files of one dump: blocks by their position in the program's list,
/// instructions in the order they are first mentioned, starting after the block numbers.
using BlockNumbers = std::map<const Block*, std::size_t>;
using InstNumbers = std::map<const Inst*, std::size_t>;

/// The text of one block and its instructions; numbers new instructions as it meets them.
std::string DumpBlock(const Block& block, const BlockNumbers& block_numbers,
                      InstNumbers& inst_numbers, std::size_t& counter);

/// When ZQ_DUMP_SHADERS is on (read once: first character '1', 'y' or 't'), writes the program's
/// blocks and syntax list to "{stage}_{hash:#018x}.{prefix}irprogram.txt" and
/// "{stage}_{hash:#018x}.{prefix}asl.txt" in the "dumps" directory of the shader directory.
/// Safe to call from several compile threads at once.
void DumpProgram(const Program& program, const Info& info, std::string_view prefix = {});

/// The "dumps" directory under the shader directory, made when missing, when ZQ_DUMP_SHADERS is
/// on; empty when dumps are off or the directory cannot be had (the reason is logged).
std::filesystem::path ShaderDumpDirectory();

} // namespace Shader::IR
