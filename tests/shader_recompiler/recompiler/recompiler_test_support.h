#pragma once

// Shared pieces of the recompiler tests: guest code assembled by llvm-mc, translated into blocks
// (no passes) or through the whole entry, and small readers of the IR they give.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/block_translation.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"

namespace Shader::RecompilerTest {

using IR::Testing::StopPattern;

/// The stage records of one translation, set by the test before it translates.
struct StageRecords {
    Info info{};
    RuntimeInfo runtime_info{};
    Profile profile{};

    explicit StageRecords(HwStage hw = HwStage::Compute, SwStage sw = SwStage::Compute) {
        info.stage = hw;
        info.logical_stage = sw;
        info.program_hash = 0xC0DE0000ABCDull;
        runtime_info.hw_stage = hw;
        runtime_info.logical_stage = static_cast<u32>(sw);
        runtime_info.allocated_vgpr_count = 32;
        runtime_info.compute.workgroup_size = {64, 1, 1};
        profile.float64_supported = true;
        profile.subgroup_size = 8;
        profile.max_shared_memory_size = 32768;
    }
};

/// Block translation alone: the graph built, split and pruned, then EmitControlFlowGraph.
struct BlockTranslation : StageRecords {
    Pools pools;
    std::vector<Gcn::DecodedInstruction> insts;
    Gcn::CfgBlockPool cfg_pool;
    std::unique_ptr<Gcn::ControlFlowGraph> graph;
    IR::Program program{};

    using StageRecords::StageRecords;

    void Translate(const std::vector<u32>& words) {
        Gcn::CodeSlice slice{words.data(), words.data() + words.size()};
        Gcn::InstructionDecoder decoder;
        while (slice.current < slice.end) {
            insts.push_back(decoder.decodeInstruction(slice));
        }
        program.info = &info;
        graph = std::make_unique<Gcn::ControlFlowGraph>(cfg_pool, insts);
        Gcn::SplitDivergenceScopes(*graph);
        Gcn::RemoveUnreachableBlocks(*graph);
        Gcn::EmitControlFlowGraph(program, pools, *graph, runtime_info, profile);
    }
};

/// The instruction tree a value is computed by: "Op(arg, arg)", immediates in hexadecimal.
inline std::string Tree(const IR::Value& value) {
    if (value.IsImmediate()) {
        return fmt::format("{:#x}", value.U64());
    }
    const IR::Inst& inst = *value.Inst();
    std::string out = fmt::format("{}(", inst.GetOpcode());
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        out += (i == 0 ? "" : ", ") + Tree(inst.Arg(i));
    }
    return out + ")";
}

/// The opcodes of a block's instructions in order.
inline std::vector<IR::Opcode> Opcodes(const IR::Block& block) {
    std::vector<IR::Opcode> ops;
    for (const IR::Inst& inst : block) {
        ops.push_back(inst.GetOpcode());
    }
    return ops;
}

/// Every instruction of the program's blocks with opcode `op`, in block-list order.
inline std::vector<const IR::Inst*> Find(const IR::Program& program, IR::Opcode op) {
    std::vector<const IR::Inst*> found;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == op) {
                found.push_back(&inst);
            }
        }
    }
    return found;
}

/// The guest compiler's first instruction, which the entry expects.
inline constexpr std::string_view FIRST_INSTRUCTION = "s_mov_b32 vcc_hi, 0x1234\n";

} // namespace Shader::RecompilerTest
