// Helpers of the hull and domain transforms and of the append-counter idiom removal. Pure
// functions of their arguments; the tables are the console's tessellation-factor layout.

#include "shader_recompiler/ir/passes/hull_shader_transform.h"

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/opcodes.h"

namespace Shader::Optimization {

u32 GetAttributeRegionKind(const IR::Inst& inst, u32 logical_stage,
                           const RuntimeInfo& runtime_info) {
    const u32 kind = static_cast<u32>(inst.Flags());
    if (kind == 0) {
        return 0;
    }
    if (logical_stage == static_cast<u32>(SwStage::TessellationControl) &&
        runtime_info.hull.PassThroughHullStage()) {
        // A pass-through hull stage writes its outputs where its inputs were read.
        ASSERT(kind == 1);
        return 2;
    }
    ASSERT(kind <= 2);
    return kind;
}

IR::Patch TessFactorIndex(const RuntimeInfo& runtime_info, u32 index) {
    const auto factor = [](u32 patch) { return static_cast<IR::Patch>(patch); };
    switch (runtime_info.hull.domain) {
    case 0: // isolines: detail and density
        ASSERT(index < 2);
        return factor(index);
    case 1: // triangles: three outer factors, then the inner one
        ASSERT(index < 4);
        return index == 3 ? IR::Patch::TessellationLodInteriorU : factor(index);
    case 2: // quads: four outer factors, then the two inner ones
        ASSERT(index < 6);
        return factor(index);
    default:
        UNREACHABLE();
    }
}

IR::Value MatchBallotBitCount(const IR::Value& value, bool half, const IR::Value& condition) {
    const auto producer = [](const IR::Value& v, IR::Opcode op) -> IR::Inst* {
        return !v.IsImmediate() && v.Inst()->GetOpcode() == op ? v.Inst() : nullptr;
    };
    const IR::Inst* count = producer(value, IR::Opcode::MaskedBitCount32);
    if (count == nullptr || count->Arg(0).IsImmediate() || count->Arg(2) != IR::Value{half}) {
        return {};
    }
    const IR::Inst* extract = producer(count->Arg(0), IR::Opcode::CompositeExtractU32x2);
    if (extract == nullptr || extract->Arg(0).IsImmediate() || !extract->Arg(1).IsImmediate() ||
        extract->Arg(1).U32() != (half ? 1u : 0u)) {
        return {};
    }
    const IR::Inst* unpack = producer(extract->Arg(0), IR::Opcode::UnpackUint2x32);
    if (unpack == nullptr) {
        return {};
    }
    const IR::Inst* ballot = producer(unpack->Arg(0), IR::Opcode::Ballot);
    if (ballot == nullptr || (!half && ballot->Arg(0) != condition)) {
        return {};
    }
    return count->Arg(1);
}

} // namespace Shader::Optimization
