// Wave64 on smaller host subgroups: console compute shaders run in waves of 64 lanes; a host with
// subgroups of S lanes (a power of two from 4 to 32) splits each wave over 64 / S consecutive
// subgroups, so lane operations see only part of the wave. Three of them are rewritten to see the
// whole wave again, exchanging per-subgroup parts through a slot area appended to the workgroup
// memory: one u32 slot per subgroup (subgroup index = local invocation index / S), a wave being
// 64 / S consecutive slots.
//
// - ReadLane(v, L) with a constant lane: each subgroup stores ReadLane(v, L mod S) in its slot,
//   and every lane reads slot L / S of its wave.
// - Ballot whose result is split with UnpackUint2x32: each subgroup stores the low dword of its
//   own ballot, and every lane combines its wave's slots into the 64-bit mask with 32-bit loads,
//   so the workgroup memory keeps one element width.
// - SubgroupLtMask: the lanes below the invocation's lane in its wave, from its local index.
//
// The first two need every invocation of the workgroup (they use barriers), so they are rewritten
// only in uniform control flow: outside loops, outside Ifs whose condition depends on the local
// id, local index or lane id, and before any Return that only some invocations took. Elsewhere
// they stay, with a warning.
//
// Gate: compute shaders of more than 32 invocations on hosts with subgroups below 64 lanes. The
// area starts at the shader's own shared-memory size aligned to a wave's slot group (8 bytes for
// S = 32), or at 0 when the shader's shared memory lives in the storage buffer; its size goes to
// Info::extra_shared_memory.

#include <bit>
#include <unordered_set>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/passes/inst_builder.h"
#include "shader_recompiler/ir/passes/invocation_dependence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;
using NodeType = IR::AbstractSyntaxNode::Type;

/// The shared-memory buffer kind of the buffer list ("ssbo_shmem").
constexpr u8 SHARED_MEMORY_BUFFER_KIND = BufferKind::SharedMemory;

/// The blocks every invocation of the workgroup reaches together; empty when the syntax list is
/// unbalanced.
std::unordered_set<const Block*> FindUniformBlocks(const IR::AbstractSyntaxList& syntax_list) {
    struct OpenIf {
        const Block* merge;
        bool divergent;
    };
    // Loop headers stand before their Loop node but run on every iteration.
    std::unordered_set<const Block*> headers;
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        if (node.type == NodeType::Repeat) {
            headers.insert(node.data.repeat.loop_header);
        }
    }
    std::unordered_set<const Block*> uniform;
    std::vector<OpenIf> ifs;
    std::vector<const Block*> loops;
    u32 divergent_ifs = 0;
    bool partial = false; // some invocations have returned
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        switch (node.type) {
        case NodeType::Block:
            if (divergent_ifs == 0 && loops.empty() && !partial &&
                !headers.contains(node.data.block)) {
                uniform.insert(node.data.block);
            }
            break;
        case NodeType::If: {
            const bool divergent = DependsOnInvocation(node.data.if_node.cond);
            ifs.push_back({node.data.if_node.merge, divergent});
            divergent_ifs += divergent ? 1 : 0;
            break;
        }
        case NodeType::EndIf:
            ASSERT(!ifs.empty() && ifs.back().merge == node.data.end_if.merge);
            divergent_ifs -= ifs.back().divergent ? 1 : 0;
            ifs.pop_back();
            break;
        case NodeType::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case NodeType::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                return {};
            }
            loops.pop_back();
            break;
        case NodeType::Return:
            partial = partial || divergent_ifs > 0 || !loops.empty();
            break;
        default:
            break;
        }
    }
    if (!ifs.empty() || !loops.empty()) {
        return {};
    }
    return uniform;
}

bool HasUnpackUser(const Inst& ballot) {
    for (const IR::Use& use : ballot.Uses()) {
        if (use.user->GetOpcode() == Opcode::UnpackUint2x32) {
            return true;
        }
    }
    return false;
}

struct Wave64Lowering {
    u32 subgroup_size;
    u32 log2_size;
    u32 base;       ///< byte offset of the slot area
    u32 group_mask; ///< clears a slot address down to its wave's first slot

    void Lower(Block& block, Inst& inst) const {
        LOG_INFO(Render_Recompiler, "Lowering {} instruction for wave64", inst.GetOpcode());
        const InstBuilder emit{block, inst};
        const Value index =
            emit(Opcode::GetAttributeU32, {Value{IR::Attribute::LocalInvocationIndex}, Value{0u}});
        const Value subgroup = emit(Opcode::ShiftRightLogical32, {index, Value{log2_size}});
        const auto own_slot = [&] {
            return emit(Opcode::IAdd32,
                        {Value{base}, emit(Opcode::ShiftLeftLogical32, {subgroup, Value{2u}})});
        };
        switch (inst.GetOpcode()) {
        case Opcode::ReadLane: {
            ASSERT_MSG(inst.Arg(0).Type() == IR::Type::U32, "Incompatible types {} and {}",
                       IR::Type::U32, inst.Arg(0).Type());
            const Value lane{inst.Arg(1).U32() & 63u};
            const Value in_subgroup = emit(Opcode::BitwiseAnd32, {lane, Value{subgroup_size - 1}});
            const Value which = emit(Opcode::ShiftRightLogical32, {lane, Value{log2_size}});
            const Value slot = own_slot();
            const Value part = emit(Opcode::ReadLane, {inst.Arg(0), in_subgroup});
            emit(Opcode::WriteSharedU32, {slot, part});
            emit(Opcode::Barrier, {});
            const Value address =
                emit(Opcode::IAdd32, {emit(Opcode::BitwiseAnd32, {slot, Value{group_mask}}),
                                      emit(Opcode::ShiftLeftLogical32, {which, Value{2u}})});
            const Value value = emit(Opcode::LoadSharedU32, {address});
            emit(Opcode::Barrier, {});
            inst.ReplaceUsesWithValue(value);
            break;
        }
        case Opcode::Ballot: {
            ASSERT_MSG(inst.Arg(0).Type() == IR::Type::U1, "Incompatible types {} and {}",
                       IR::Type::U1, inst.Arg(0).Type());
            const Value ballot = emit(Opcode::Ballot, {inst.Arg(0)});
            const Value low = emit(Opcode::CompositeExtractU32x2,
                                   {emit(Opcode::UnpackUint2x32, {ballot}), Value{0u}});
            const Value slot = own_slot();
            emit(Opcode::WriteSharedU32, {slot, low});
            emit(Opcode::Barrier, {});
            const Value wave = emit(Opcode::BitwiseAnd32, {slot, Value{group_mask}});
            // Each 32-bit half of the mask is the OR of its 32 / S slots, slot j at bit j * S.
            const u32 per_half = 32 / subgroup_size;
            Value halves[2];
            for (u32 half = 0; half < 2; ++half) {
                for (u32 j = 0; j < per_half; ++j) {
                    const u32 offset = 4 * (half * per_half + j);
                    const Value address =
                        offset == 0 ? wave : emit(Opcode::IAdd32, {wave, Value{offset}});
                    Value part = emit(Opcode::LoadSharedU32, {address});
                    if (j != 0) {
                        part = emit(Opcode::ShiftLeftLogical32, {part, Value{j * subgroup_size}});
                        part = emit(Opcode::BitwiseOr32, {halves[half], part});
                    }
                    halves[half] = part;
                }
            }
            const Value mask =
                emit(Opcode::PackUint2x32,
                     {emit(Opcode::CompositeConstructU32x2, {halves[0], halves[1]})});
            emit(Opcode::Barrier, {});
            inst.ReplaceUsesWithValue(mask);
            break;
        }
        default: { // GetAttributeU32 of SubgroupLtMask
            const Value lane = emit(Opcode::BitwiseAnd32, {index, Value{63u}});
            const Value mask =
                emit(Opcode::ISub64,
                     {emit(Opcode::ShiftLeftLogical64, {Value{u64{1}}, lane}), Value{u64{1}}});
            const Value half = emit(Opcode::CompositeExtractU32x2,
                                    {emit(Opcode::UnpackUint2x32, {mask}), inst.Arg(1)});
            inst.ReplaceUsesWithValue(half);
            break;
        }
        }
    }
};

} // namespace

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    Info& info = *program.info;
    const u32 subgroup_size = profile.subgroup_size;
    const auto& size = runtime_info.compute.workgroup_size;
    const u32 invocations = size[0] * size[1] * size[2];
    if (info.stage != HwStage::Compute || subgroup_size >= 64 || invocations <= 32) {
        return;
    }
    ASSERT_MSG(std::has_single_bit(subgroup_size) && subgroup_size >= 4,
               "Host subgroups of {} lanes cannot hold a wave's slots", subgroup_size);

    const std::unordered_set<const Block*> uniform = FindUniformBlocks(program.syntax_list);
    std::vector<std::pair<Block*, Inst*>> collected;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            bool needs_uniform = false;
            switch (inst.GetOpcode()) {
            case Opcode::ReadLane:
                if (!inst.Arg(1).IsImmediate()) {
                    continue;
                }
                needs_uniform = true;
                break;
            case Opcode::Ballot:
                if (!HasUnpackUser(inst)) {
                    continue;
                }
                needs_uniform = true;
                break;
            case Opcode::GetAttributeU32:
                if (inst.Arg(0).Attribute() != IR::Attribute::SubgroupLtMask) {
                    continue;
                }
                break;
            default:
                continue;
            }
            if (needs_uniform && !uniform.contains(block)) {
                LOG_WARNING(Render_Recompiler, "{} instruction in non uniform control flow",
                            inst.GetOpcode());
                continue;
            }
            collected.emplace_back(block, &inst);
        }
    }
    if (collected.empty()) {
        return;
    }
    // Shared memory that moved to the storage buffer leaves the workgroup memory to the slots.
    bool moved = false;
    for (const BufferResource& buffer : info.buffers) {
        moved = moved || buffer.kind == SHARED_MEMORY_BUFFER_KIND;
    }
    const u32 own = moved ? 0 : runtime_info.compute.shared_memory_size;
    const u32 group_bytes = 4 * (64 / subgroup_size);
    const u32 base = (own + group_bytes - 1) & ~(group_bytes - 1);
    const u32 slots = ((invocations + 63) & ~63u) / subgroup_size;
    info.extra_shared_memory = (base - own) + slots * 4;

    const Wave64Lowering lowering{subgroup_size, static_cast<u32>(std::countr_zero(subgroup_size)),
                                  base, ~(group_bytes - 1)};
    for (const auto& [block, inst] : collected) {
        lowering.Lower(*block, *inst);
    }
}

} // namespace Shader::Optimization
