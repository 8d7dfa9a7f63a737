// Cross-lane emitters: group non-uniform instructions of subgroup scope. The console's 64-lane
// masks are U64 values here, moved to and from the four-dword ballots of SPIR-V through their low
// two dwords. No wave-size emulation: the wave64 lowering has run before emission.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

Id Subgroup(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup));
}

/// A U64 lane mask as a SPIR-V ballot: its two dwords, then zeros for lanes 64 and above.
Id BallotOf(EmitContext& ctx, Id mask) {
    return ctx.OpCompositeConstruct(ctx.u32vec_id[4], ctx.OpBitcast(ctx.u32vec_id[2], mask),
                                    ctx.u32_zero, ctx.u32_zero);
}

} // namespace

Id EmitLaneId(EmitContext& ctx, IR::Inst*) {
    ASSERT(ctx.subgroup_local_invocation_id);
    return ctx.OpLoad(ctx.u32_id, ctx.subgroup_local_invocation_id);
}

Id EmitGroupAny(EmitContext& ctx, IR::Inst* inst) {
    // No usage flag records GroupAny, so the emitter declares the vote capability it needs.
    ctx.AddCapability(spv::Capability::GroupNonUniformVote);
    return ctx.OpGroupNonUniformAny(ctx.bool_id, Subgroup(ctx), A(ctx, inst, 0));
}

Id EmitBallot(EmitContext& ctx, IR::Inst* inst) {
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.u32vec_id[4], Subgroup(ctx), A(ctx, inst, 0));
    const Id low = ctx.OpVectorShuffle(ctx.u32vec_id[2], ballot, ballot, 0u, 1u);
    return ctx.OpBitcast(ctx.u64_id, low);
}

Id EmitInverseBallot(EmitContext& ctx, IR::Inst* inst) {
    const Id ballot = BallotOf(ctx, A(ctx, inst, 0));
    return ctx.OpGroupNonUniformInverseBallot(ctx.bool_id, Subgroup(ctx), ballot);
}

Id EmitBallotFindLsb(EmitContext& ctx, IR::Inst* inst) {
    const Id ballot = BallotOf(ctx, A(ctx, inst, 0));
    return ctx.OpGroupNonUniformBallotFindLSB(ctx.u32_id, Subgroup(ctx), ballot);
}

Id EmitReadLane(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpGroupNonUniformBroadcast(ctx.u32_id, Subgroup(ctx), A(ctx, inst, 0),
                                          A(ctx, inst, 1));
}

Id EmitReadFirstLane(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpGroupNonUniformBroadcastFirst(ctx.u32_id, Subgroup(ctx), A(ctx, inst, 0));
}

Id EmitShuffle(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpGroupNonUniformShuffle(ctx.u32_id, Subgroup(ctx), A(ctx, inst, 0),
                                        A(ctx, inst, 1));
}

Id EmitShuffleXor(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpGroupNonUniformShuffleXor(ctx.u32_id, Subgroup(ctx), A(ctx, inst, 0),
                                           A(ctx, inst, 1));
}

Id EmitQuadBroadcast(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpGroupNonUniformQuadBroadcast(ctx.u32_id, Subgroup(ctx), A(ctx, inst, 0),
                                              A(ctx, inst, 1));
}

// A lane write that survived read-lane elimination: the lane it names takes the new value, every
// other lane keeps the old one.
Id EmitWriteLane(EmitContext& ctx, IR::Inst* inst) {
    const Id old = A(ctx, inst, 0);
    const Id value = A(ctx, inst, 1);
    const Id here = ctx.OpIEqual(ctx.bool_id, EmitLaneId(ctx, inst), A(ctx, inst, 2));
    return ctx.OpSelect(ctx.u32_id, here, value, old);
}

Id EmitWarpId(EmitContext&, IR::Inst*) {
    UNREACHABLE();
}

// The hardware-intrinsic lowering replaces every class test before emission.
Id EmitFPCmpClass32(EmitContext&, IR::Inst*) {
    UNREACHABLE();
}

} // namespace Shader::Backend::SPIRV
