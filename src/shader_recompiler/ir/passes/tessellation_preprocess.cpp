// Tessellation constants preprocessing: a hull or domain shader addresses its LDS traffic with
// words of the guest's tessellation-constants record, read through a V# in its user data. The
// pass finds that V#, records its location in the Info, reads the record (through the
// guest-memory reader), stores the strides and the output base in the runtime info, replaces the
// shader's reads of the record by constants, marks every LDS access with the number of region
// steps in its address (the flags word counts them), rewrites the hull's invocation-info extracts
// and folds constants.
//
// Assumes SSA form and a current post order. Guarantees: every read of the record's words 0 to 3
// and 5 is gone; an LDS access's flags word holds its region steps (plus the GDS flag it had).
// Guest data steers it: an absent or ambiguous location, a dynamic word index and a tainted
// address stop the process.

#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

/// Walk steps a pass run may take; a walk that passes one use along every path of a deep
/// diamond chain would otherwise run for an exponential time on hostile code.
constexpr u64 MAX_WALK_STEPS = u64{1} << 22;

bool IsLdsAccess(Opcode op) {
    return op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64 ||
           op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64;
}

Inst* Producer(const Value& value, Opcode op) {
    return !value.IsImmediate() && value.Inst()->GetOpcode() == op ? value.Inst() : nullptr;
}

/// GetUserData(immediate s<r>): r, else empty.
std::optional<u32> UserDataRegister(const Value& value) {
    const Inst* const read = Producer(value, Opcode::GetUserData);
    if (read == nullptr || read->Arg(0).Type() != IR::Type::ScalarReg) {
        return std::nullopt;
    }
    return static_cast<u32>(read->Arg(0).ScalarReg());
}

struct WalkState {
    struct PhiVisit {
        u32 walk;
        u32 operand; ///< only the low 16 bits are kept
    };
    std::unordered_map<Inst*, PhiVisit> phis;
    u32 walk = 1;
    u64 steps = 0;
};

} // namespace

std::optional<TessConstantsLocation> MatchTessConstantsSharp(const Inst& read) {
    const Inst* const sharp = Producer(read.Arg(0), Opcode::CompositeConstructU32x4);
    if (sharp == nullptr) {
        return std::nullopt;
    }
    if (const std::optional<u32> reg = UserDataRegister(sharp->Arg(0))) {
        return TessConstantsLocation{104, static_cast<s32>(*reg)};
    }
    const Inst* const table_read = Producer(sharp->Arg(0), Opcode::ReadConst);
    if (table_read == nullptr || !table_read->Arg(1).IsImmediate()) {
        return std::nullopt;
    }
    const Inst* const pointer = Producer(table_read->Arg(0), Opcode::CompositeConstructU32x2);
    if (pointer == nullptr) {
        return std::nullopt;
    }
    const std::optional<u32> reg = UserDataRegister(pointer->Arg(0));
    if (!reg) {
        return std::nullopt;
    }
    return TessConstantsLocation{*reg, static_cast<s32>(table_read->Arg(1).U32())};
}

namespace {

/// The tessellation V# an LDS address derives from: a breadth-first search of its producers
/// (last operand first) for a ReadConstBuffer whose handle matches a V# pattern. Reads of other
/// buffers are passed over: an address may well mix in unrelated constants.
std::optional<TessConstantsLocation> FindTessConstantsSharp(Inst* address) {
    std::deque<Inst*> queue{address};
    std::unordered_set<Inst*> enqueued{address};
    while (!queue.empty()) {
        Inst* const inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == Opcode::ReadConstBuffer) {
            if (const std::optional<TessConstantsLocation> location =
                    MatchTessConstantsSharp(*inst)) {
                return location;
            }
            continue;
        }
        for (std::size_t i = inst->NumArgs(); i-- > 0;) {
            const Value arg = inst->Arg(i);
            if (!arg.IsImmediate() && enqueued.insert(arg.Inst()).second) {
                queue.push_back(arg.Inst());
            }
        }
    }
    return std::nullopt;
}

void WriteRuntimeInfo(RuntimeInfo& runtime_info, const TessConstantsBuffer& record) {
    if (runtime_info.logical_stage == static_cast<u32>(SwStage::TessellationControl)) {
        runtime_info.hull.in_cp_stride = record.input_cp_stride;
        runtime_info.hull.out_cp_stride = record.output_cp_stride;
        runtime_info.hull.out_region_base = record.output_region_base;
    } else if (runtime_info.logical_stage == static_cast<u32>(SwStage::TessellationEval)) {
        runtime_info.domain.out_cp_stride = record.output_cp_stride;
    }
}

/// Step 1: the V# location from the first LDS access of each block whose address derives from
/// one; every block must name the same location. Reads the record at each contribution and
/// returns the last one read.
TessConstantsBuffer LocateRecord(IR::Program& program, RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    TessConstantsBuffer record{};
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (!IsLdsAccess(inst.GetOpcode()) || inst.Arg(0).IsImmediate()) {
                continue;
            }
            const std::optional<TessConstantsLocation> location =
                FindTessConstantsSharp(inst.Arg(0).Inst());
            if (!location) {
                continue;
            }
            if (info.tess_constants_offset < 0) {
                info.tess_constants_base = location->base;
                info.tess_constants_offset = location->offset;
            } else {
                ASSERT_MSG(info.tess_constants_base == location->base &&
                               info.tess_constants_offset == location->offset,
                           "TessConstants V# is ambiguous");
            }
            info.ReadTessConstantBuffer(record);
            WriteRuntimeInfo(runtime_info, record);
            break;
        }
    }
    return record;
}

void WalkUsersOfTessConstantHelper(WalkState& state, Inst* user, u32 operand, u32 step,
                                   bool ambiguous);

void WalkUses(WalkState& state, Inst* inst, u32 step, bool ambiguous) {
    for (const IR::Use& use : inst->Uses()) {
        WalkUsersOfTessConstantHelper(state, use.user, use.operand, step, ambiguous);
    }
}

void WalkUsersOfTessConstantHelper(WalkState& state, Inst* user, u32 operand, u32 step,
                                   bool ambiguous) {
    ASSERT_MSG(++state.steps <= MAX_WALK_STEPS, "Tessellation constant users exceed {} walk steps",
               MAX_WALK_STEPS);
    if (user->IsPhi()) {
        const auto [it, inserted] =
            state.phis.try_emplace(user, WalkState::PhiVisit{state.walk, operand & 0xFFFF});
        if (!inserted) {
            WalkState::PhiVisit& visit = it->second;
            if (visit.walk == state.walk) {
                return; // this walk has passed the phi already
            }
            ASSERT(visit.walk < state.walk);
            visit.walk = state.walk;
            ambiguous = ambiguous || visit.operand != (operand & 0xFFFF);
        }
        WalkUses(state, user, step, ambiguous);
        return;
    }
    if (IsLdsAccess(user->GetOpcode()) && operand == 0) {
        user->SetFlags(user->Flags() + step);
        ASSERT_MSG(!ambiguous, "LDS instruction {} accesses ambiguous attribute type",
                   fmt::ptr(user));
        return;
    }
    WalkUses(state, user, step, ambiguous);
}

/// Step 3: reads of the record become constants; reads of words 2, 3 and 5 first mark the LDS
/// addresses they feed with their region steps.
void BakeRecordReads(IR::Program& program, const TessConstantsBuffer& record) {
    const Info& info = *program.info;
    WalkState state;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() != Opcode::ReadConstBuffer) {
                continue;
            }
            const std::optional<TessConstantsLocation> location = MatchTessConstantsSharp(inst);
            if (!location || location->base != info.tess_constants_base ||
                location->offset != info.tess_constants_offset) {
                continue;
            }
            ASSERT_MSG(inst.Arg(1).IsImmediate(), "Tessellation constant read with dynamic index");
            const u32 word = inst.Arg(1).U32();
            ASSERT(word <= 8);
            switch (word) {
            case 0:
                ASSERT(info.logical_stage == SwStage::TessellationControl);
                inst.ReplaceUsesWithValue(Value{record.input_cp_stride});
                break;
            case 1:
                inst.ReplaceUsesWithValue(Value{record.output_cp_stride});
                break;
            case 2:
            case 3:
            case 5: {
                const u32 step = word == 5 ? 2 : 1;
                WalkUses(state, &inst, step, false);
                ++state.walk;
                inst.ReplaceUsesWithValue(Value{0u});
                break;
            }
            case 4:
            case 6:
            case 7:
            case 8:
                break;
            default:
                UNREACHABLE_MSG("Read past end of TessConstantsBuffer");
            }
        }
    }
}

/// Step 5: the hull's reads of the packed invocation word: bits 0-7 (the patch's index in the
/// thread group) become 0, bits 8-12 (the output control point) InvocationId, or 0 when the hull
/// passes its one control point through.
void RewriteHullInvocationInfo(IR::Program& program, const RuntimeInfo& runtime_info) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() != Opcode::BitFieldUExtract) {
                continue;
            }
            const Inst* const source = Producer(inst.Arg(0), Opcode::GetAttributeU32);
            if (source == nullptr || source->Arg(0).Type() != IR::Type::Attribute ||
                source->Arg(0).Attribute() != IR::Attribute::PackedHullInvocationInfo ||
                inst.Arg(1).Type() != IR::Type::U32 || inst.Arg(2).Type() != IR::Type::U32) {
                continue;
            }
            const u32 offset = inst.Arg(1).U32();
            const u32 count = inst.Arg(2).U32();
            if (offset == 0 && count == 8) {
                inst.ReplaceUsesWithValue(Value{0u});
            } else if (offset == 8 && count == 5) {
                if (runtime_info.hull.PassThroughHullStage()) {
                    inst.ReplaceUsesWithValue(Value{0u});
                } else {
                    IR::IREmitter ir{inst};
                    inst.ReplaceUsesWithValue(ir.GetAttributeU32(IR::Attribute::InvocationId, 0));
                }
            }
        }
    }
}

} // namespace

void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info) {
    const TessConstantsBuffer record = LocateRecord(program, runtime_info);
    // No LDS address derives from a tessellation V#.
    ASSERT(program.info->tess_constants_offset >= 0);
    BakeRecordReads(program, record);
    if (program.info->logical_stage == SwStage::TessellationControl) {
        RewriteHullInvocationInfo(program, runtime_info);
    }
    ConstantPropagationPass(program);
}

} // namespace Shader::Optimization
