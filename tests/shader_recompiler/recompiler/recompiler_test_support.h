#pragma once

// Shared pieces of the recompiler tests: guest code assembled by llvm-mc, translated into blocks
// (no passes) or through the whole entry, and small readers of the IR they give.

#include <initializer_list>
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

struct Trace : PassObserver {
    std::vector<std::string> steps;
    void OnStep(std::string_view step) override { steps.emplace_back(step); }
};

/// The step sequence, row by row as the entry's contract lists it, for a stage of these kinds.
struct Expect {
    bool clip_input = false;
    bool lower_fp64 = false;
    SwStage logical = SwStage::Compute;
    bool narrow_shared = false;
    bool clip_planes = false;
    bool integer_fix = false;
};

inline std::vector<std::string> ContractOrder(const Expect& e) {
    std::vector<std::string> s;
    const auto add = [&](bool when, std::initializer_list<const char*> names) {
        if (when) {
            s.insert(s.end(), names.begin(), names.end());
        }
    };
    add(e.clip_input, {"InjectClipDistanceAttributes"});
    add(e.lower_fp64, {"LowerFp64ToFp32Pass"});
    add(true, {"SsaRewritePass", "ConstantPropagation"});
    add(e.logical == SwStage::TessellationControl,
        {"TessellationPreprocess", "HullShaderTransform"});
    add(e.logical == SwStage::TessellationEval,
        {"TessellationPreprocess", "DomainShaderTransform"});
    add(true, {"RingAccessElimination", "ReadLaneEliminationPass", "dump pre-res-discover.",
               "ResourceDiscoverPass", "FlattenExtendedUserdataPass", "dump pre-res-patch.",
               "ResourcePatchingPass", "LowerBufferFormatInst"});
    add(e.narrow_shared, {"LowerSharedMemoryTo32BitPass"});
    add(true, {"SharedMemoryToStoragePass"});
    add(e.clip_planes, {"LowerUserClipPlanes"});
    add(true, {"PhiSimplificationPass", "InverseBallotEliminationPass",
               "LowerHardwareIntrinsicsPass", "dump pre-lower-phi.", "ResetBlocks",
               "LowerPhisToRegsPass", "Structurize", "RebuildBlockLists", "VirtualRegisterPass",
               "SsaRewritePass", "SharedMemoryBarrierPass", "DeadCodeEliminationPass",
               "LowerWave64BallotPass", "ConstantPropagation", "DeadCodeEliminationPass"});
    add(e.integer_fix, {"InterpolatedIntegerFixPass"});
    add(true, {"CollectShaderInfoPass", "dump"});
    return s;
}

/// A whole translation with the records the test set.
struct Entry : StageRecords {
    Pools pools;
    Trace trace;
    using StageRecords::StageRecords;

    IR::Program Run(const std::vector<u32>& words) {
        return TranslateProgram(words, pools, info, runtime_info, profile, &trace);
    }
};

/// The guest compiler's first instruction, which the entry expects.
inline constexpr std::string_view FIRST_INSTRUCTION = "s_mov_b32 vcc_hi, 0x1234\n";

} // namespace Shader::RecompilerTest
