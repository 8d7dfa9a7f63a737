/*
 * Turns attribute and patch operands into display names and moves an attribute by a signed offset.
 * Numbered runs get their names from arithmetic on the enum value, while the remaining names come
 * from switches that must be kept in step with the enums. Naming never stops the process, since an
 * unnamed value still yields text. Stepping does stop it when the result leaves the register
 * range. The functions share no state, so they can be called in any order.
 */
#include "shader_recompiler/ir/attribute.h"
#include "common/assert.h"

namespace Shader::IR {

std::string NameOf(Attribute attribute) {
    const u64 value = static_cast<u64>(attribute);
    // The value is unsigned, so one upper bound is enough for the run that starts at 0.
    if (value <= 7) {
        return fmt::format("RenderTarget{}", value);
    }
    // The run's base is subtracted to recover the index: 14 prints as "Position2".
    if (value >= 12 && value <= 15) {
        return fmt::format("Position{}", value - 12);
    }
    if (value >= 32 && value <= 63) {
        return fmt::format("Param{}", value - 32);
    }
    // The runs were handled above, so a new attribute outside them needs a case here or it prints
    // as reserved.
    switch (attribute) {
    case Attribute::Depth:
        return "Depth";
    case Attribute::Null:
        return "Null";
    case Attribute::ClipDistance:
        return "ClipDistance";
    case Attribute::CullDistance:
        return "CullDistance";
    case Attribute::RenderTargetIndex:
        return "RenderTargetIndex";
    case Attribute::ViewportIndex:
        return "ViewportIndex";
    case Attribute::VertexId:
        return "VertexId";
    case Attribute::PrimitiveId:
        return "PrimitiveId";
    case Attribute::InstanceId:
        return "InstanceId";
    case Attribute::IsFrontFace:
        return "IsFrontFace";
    case Attribute::SampleIndex:
        return "SampleIndex";
    case Attribute::GlobalInvocationId:
        return "GlobalInvocationId";
    case Attribute::WorkgroupId:
        return "WorkgroupId";
    case Attribute::WorkgroupIndex:
        return "WorkgroupIndex";
    case Attribute::LocalInvocationId:
        return "LocalInvocationId";
    case Attribute::LocalInvocationIndex:
        return "LocalInvocationIndex";
    case Attribute::FragCoord:
        return "FragCoord";
    case Attribute::BaryCoordNoPersp:
        return "BaryCoordNoPersp";
    case Attribute::BaryCoordNoPerspCentroid:
        return "BaryCoordNoPerspCentroid";
    case Attribute::BaryCoordNoPerspSample:
        return "BaryCoordNoPerspSample";
    case Attribute::BaryCoordSmooth:
        return "BaryCoordSmooth";
    case Attribute::BaryCoordSmoothCentroid:
        return "BaryCoordSmoothCentroid";
    case Attribute::BaryCoordSmoothSample:
        return "BaryCoordSmoothSample";
    case Attribute::BaryCoordPullModel:
        return "BaryCoordPullModel";
    case Attribute::InvocationId:
        return "InvocationId";
    case Attribute::PatchVertices:
        return "PatchVertices";
    case Attribute::TessellationEvaluationPointU:
        return "TessellationEvaluationPointU";
    case Attribute::TessellationEvaluationPointV:
        return "TessellationEvaluationPointV";
    case Attribute::PackedHullInvocationInfo:
        return "PackedHullInvocationInfo";
    case Attribute::OffChipLdsBase:
        return "OffChipLdsBase";
    case Attribute::TessFactorsBufferBase:
        return "TessFactorsBufferBase";
    case Attribute::PointSize:
        return "PointSize";
    case Attribute::StencilRef:
        return "StencilRef";
    case Attribute::SampleMask:
        return "SampleMask";
    case Attribute::PackedAncillary:
        return "PackedAncillary";
    case Attribute::SubgroupLtMask:
        return "SubgroupLtMask";
    case Attribute::BaseVertex:
        return "BaseVertex";
    case Attribute::BaseInstance:
        return "BaseInstance";
    case Attribute::IsHelperInvocation:
        return "IsHelperInvocation";
    default:
        // Reached by the gaps between the runs (10, 11 and 16 to 31) and by values past the last
        // enumerator; 10 prints as "<reserved attribute 10>".
        return fmt::format("<reserved attribute {}>", static_cast<s32>(value));
    }
}

std::string NameOf(Patch patch) {
    switch (patch) {
    case Patch::TessellationLodLeft:
        return "TessellationLodLeft";
    case Patch::TessellationLodTop:
        return "TessellationLodTop";
    case Patch::TessellationLodRight:
        return "TessellationLodRight";
    case Patch::TessellationLodBottom:
        return "TessellationLodBottom";
    case Patch::TessellationLodInteriorU:
        return "TessellationLodInteriorU";
    case Patch::TessellationLodInteriorV:
        return "TessellationLodInteriorV";
    default:
        // Values 0 to 5 all have cases above, so the subtraction cannot wrap; 9 prints as
        // "Component3".
        return fmt::format("Component{}", static_cast<u64>(patch) - 6);
    }
}

Attribute operator+(Attribute attribute, int offset) {
    // The sum is taken in u32, where a negative offset wraps to the right result instead of
    // risking signed overflow: Param0 + 5 is 37 (Param5), and RenderTarget0 + -1 is 0xFFFFFFFF,
    // which reads back as -1 and fails the second check.
    const s32 result =
        static_cast<s32>(static_cast<u32>(static_cast<u64>(attribute)) + static_cast<u32>(offset));
    // Just the outer range is tested. Position3 + 1 gives 16, which passes although it has no
    // name, so staying inside one run is up to the caller.
    if (result > 63) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<Attribute>(result);
}

} // namespace Shader::IR
