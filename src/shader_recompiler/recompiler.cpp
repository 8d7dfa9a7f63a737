// The recompiler entry. It owns no algorithm beyond the order of the steps: decoding, the control-
// flow graph, block translation, the IR passes, structurisation and the diagnostic dumps. The
// order is a contract: each pass relies on the shape the earlier ones leave (SSA form before the
// folding, resource patching before the buffer lowering, phis lowered to registers before the
// structuriser re-links the blocks, SSA rebuilt after it).

#include "shader_recompiler/recompiler.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/shader_info_collection.h"
#include "shader_recompiler/block_translation.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"

namespace Shader {

namespace {

/// S_MOV_B32 vcc_hi with a literal: the first instruction of every shader the guest compiler makes.
constexpr u32 EXPECTED_FIRST_WORD = 0xBEEB03FF;

// Each instruction takes at least one word, so reserving code.size() entries is enough for the
// whole list. The decoder moves slice.current itself, and the loop ends once that reaches the end.
// An opening word 0xBEEB03FF followed by its literal, for example, is two words but yields one
// instruction.
std::vector<Gcn::DecodedInstruction> DecodeAll(std::span<const u32> code) {
    std::vector<Gcn::DecodedInstruction> insts;
    insts.reserve(code.size());
    Gcn::CodeSlice slice{code.data(), code.data() + code.size()};
    Gcn::InstructionDecoder decoder;
    while (slice.current < slice.end) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

/// The program's block list becomes the blocks of its syntax list, in list order, and the post
/// order is recomputed from the first one.
void RebuildBlockLists(IR::Program& program) {
    // Counting first lets the reservation below fit exactly. The list also holds nodes that are
    // not blocks, so its size would be too large, and data.block is read only where the type says
    // Block.
    std::size_t count = 0;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        count += node.type == IR::AbstractSyntaxNode::Type::Block ? 1 : 0;
    }
    // A block that has no node in the syntax list drops out of the program's list here.
    program.blocks.clear();
    program.blocks.reserve(count);
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            program.blocks.push_back(node.data.block);
        }
    }
    // The post order starts at the first node's block, so an empty list, or one that opens with
    // another node type, must stop here before that pointer is read.
    ASSERT(!program.syntax_list.empty() &&
           program.syntax_list.front().type == IR::AbstractSyntaxNode::Type::Block);
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front().data.block);
}

} // namespace

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile,
                             PassObserver* observer) {
    // The observer may be null, which is the default. Conditional passes are reported only when
    // they run, so the sequence of names depends on the stage, the runtime state and the profile.
    const auto step = [observer](std::string_view name) {
        if (observer != nullptr) {
            observer->OnStep(name);
        }
    };
    // This has to precede code.front(), which is undefined on an empty span.
    ASSERT_MSG(!code.empty(), "Shader {:#x} has no code", info.program_hash);
    // An unexpected first word is only logged, and translation goes on with the same code.
    if (code.front() != EXPECTED_FIRST_WORD) {
        LOG_WARNING(Render_Recompiler, "First instruction is not s_mov_b32 vcc_hi, #imm");
    }

    IR::Program program{};
    program.info = &info;
    program.ins_list = DecodeAll(code);
    // The pools must be emptied before EmitControlFlowGraph fills them, because a later release
    // would destroy this program's own blocks. The decoded instructions sit in the program's
    // vector.
    pools.ReleaseContents();

    // The graph is needed twice, to emit the blocks here and to build the syntax list after the
    // passes, so it and its pool live for the whole function. Declaring the pool first means it is
    // destroyed after the graph.
    Gcn::CfgBlockPool cfg_pool;
    Gcn::ControlFlowGraph graph{cfg_pool, program.ins_list};
    Gcn::SplitDivergenceScopes(graph);
    Gcn::RemoveUnreachableBlocks(graph);
    Gcn::EmitControlFlowGraph(program, pools, graph, runtime_info, profile);

    using namespace Optimization;
    const bool fragment = info.logical_stage == SwStage::Fragment;
    if (runtime_info.fs_clip_distance_input && fragment) {
        step("InjectClipDistanceAttributes");
        InjectClipDistanceAttributes(program, runtime_info);
    }
    if (!profile.float64_supported) {
        step("LowerFp64ToFp32Pass");
        LowerFp64ToFp32Pass(program);
    }
    step("SsaRewritePass");
    SsaRewritePass(program);
    step("ConstantPropagation");
    ConstantPropagationPass(program);
    // TessellationPreprocess writes strides into runtime_info, and the transform that follows
    // takes the same record, so the two calls cannot be swapped.
    if (info.logical_stage == SwStage::TessellationControl) {
        step("TessellationPreprocess");
        TessellationPreprocess(program, runtime_info);
        step("HullShaderTransform");
        HullShaderTransform(program, runtime_info);
    } else if (info.logical_stage == SwStage::TessellationEval) {
        step("TessellationPreprocess");
        TessellationPreprocess(program, runtime_info);
        step("DomainShaderTransform");
        DomainShaderTransform(program, runtime_info);
    }
    step("RingAccessElimination");
    RingAccessElimination(program, runtime_info);
    step("ReadLaneEliminationPass");
    ReadLaneEliminationPass(program);
    step("dump pre-res-discover.");
    IR::DumpProgram(program, info, "pre-res-discover.");
    step("ResourceDiscoverPass");
    // The result is kept for ResourcePatchingPass, which is not given the program and learns about
    // the resources through this value and info.
    const DiscoveryResult resources = ResourceDiscoverPass(program);
    step("FlattenExtendedUserdataPass");
    FlattenExtendedUserdataPass(program);
    step("dump pre-res-patch.");
    IR::DumpProgram(program, info, "pre-res-patch.");
    step("ResourcePatchingPass");
    ResourcePatchingPass(info, resources, profile);
    step("LowerBufferFormatInst");
    LowerBufferFormatToRawPass(program);
    if (info.stage == HwStage::Compute && !profile.supports_workgroup_explicit_memory_layout) {
        step("LowerSharedMemoryTo32BitPass");
        LowerSharedMemoryTo32BitPass(program);
    }
    step("SharedMemoryToStoragePass");
    SharedMemoryToStoragePass(program, runtime_info, profile);
    // This tests the hardware stage, whereas the tessellation branch above tests the logical one.
    // A tessellation evaluation shader that runs on the vertex hardware stage therefore goes
    // through both.
    if (info.stage == HwStage::Vertex) {
        step("LowerUserClipPlanes");
        LowerUserClipPlanes(program, runtime_info, info);
    }
    step("PhiSimplificationPass");
    PhiSimplificationPass(program);
    step("InverseBallotEliminationPass");
    InverseBallotEliminationPass(program);
    step("LowerHardwareIntrinsicsPass");
    LowerHardwareIntrinsicsPass(program);
    step("dump pre-lower-phi.");
    IR::DumpProgram(program, info, "pre-lower-phi.");

    // The structuriser re-links the blocks and the SSA rewrite starts from empty register slots.
    step("ResetBlocks");
    // LowerPhisToRegsPass consequently sees blocks without predecessor or successor links.
    for (IR::Block* const block : program.blocks) {
        block->ImmPredecessors().clear();
        block->ImmSuccessors().clear();
        block->ResetCurrentValues();
    }
    step("LowerPhisToRegsPass");
    LowerPhisToRegsPass(program);
    step("Structurize");
    program.syntax_list = Gcn::BuildAbstractSyntaxList(graph, pools.inst_pool, pools.block_pool);
    step("RebuildBlockLists");
    // Until this call, program.blocks and post_order_blocks still describe the layout from before
    // structurisation, so it must come before the remaining passes.
    RebuildBlockLists(program);
    step("VirtualRegisterPass");
    VirtualRegisterPass(program);
    step("SsaRewritePass");
    SsaRewritePass(program);
    step("SharedMemoryBarrierPass");
    SharedMemoryBarrierPass(program, runtime_info, profile);
    step("DeadCodeEliminationPass");
    DeadCodeEliminationPass(program);
    step("LowerWave64BallotPass");
    LowerWave64BallotPass(program, runtime_info, profile);
    step("ConstantPropagation");
    // The second folding and the dead-code pass after it also cover what LowerWave64BallotPass has
    // just produced, since folding can leave instructions without users.
    ConstantPropagationPass(program);
    step("DeadCodeEliminationPass");
    DeadCodeEliminationPass(program);
    if (fragment && profile.interpolated_integer_fix) {
        step("InterpolatedIntegerFixPass");
        InterpolatedIntegerFixPass(program);
    }
    step("CollectShaderInfoPass");
    // Usage is collected after the last removal of dead code, so that info does not record
    // features whose instructions are gone.
    CollectShaderInfoPass(program);
    step("dump");
    IR::DumpProgram(program, info);
    return program;
}

} // namespace Shader
