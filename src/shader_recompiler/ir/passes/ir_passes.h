#pragma once

// Entry functions of the IR passes. Each pass rewrites the program in place; the translator calls
// them in its fixed order. Every pass lives in a file of its own in this folder.

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {

/// The blocks reachable from `entry` in depth-first post order (the entry last); every listed
/// block's post-order number becomes its index. Unreachable blocks are not listed and keep their
/// numbers. The caller stores the result as the program's post-order list.
[[nodiscard]] BlockList PostOrder(Block* entry);

} // namespace Shader::IR

namespace Shader::Optimization {

/// Replaces every register, goto-variable and virtual-register read by the value that reaches it,
/// with phis at joins. Needs a current post order, complete predecessor lists and every block
/// reachable from the entry; the blocks' register slots must be empty.
void SsaRewritePass(IR::Program& program);

/// Computes immediate dominators and moves every value used where its definition no longer
/// dominates through a fresh virtual register. Needs a current post order and null dominators.
void VirtualRegisterPass(IR::Program& program);

/// Turns every phi back into register traffic: a read of the register its tag names, or, for a
/// phi standing for no register, a fresh virtual register written at the end of each predecessor.
void LowerPhisToRegsPass(IR::Program& program);

/// One folding sweep in reverse post order: immediates fold, identities and exact inverse pairs
/// collapse, composite patterns resolve. Folded instructions become Void and stay in their blocks.
/// Needs a current post order. Stops on an immediate UDiv32 or UMod32 by zero.
void ConstantPropagationPass(IR::Program& program);

/// Removes every instruction no root (stores, atomics, outputs, barriers, control) needs and
/// unlinks every Void instruction from the post-order blocks.
void DeadCodeEliminationPass(IR::Program& program);

/// Rewrites 64-bit float operations as 32-bit ones and rebuilds the double packs from integer
/// bit operations, for hosts without 64-bit floats. Runs before SSA construction (no phis).
void LowerFp64ToFp32Pass(IR::Program& program);

/// Finds the tessellation-constants V# of a hull or domain program (recorded in its Info), reads
/// the record into the runtime info, replaces the record's reads by constants, counts each LDS
/// access's region steps in its flags word, rewrites the hull's invocation-info extracts and folds
/// constants. Needs SSA form and a current post order.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);

/// Rewrites a hull program's LDS traffic as control-point attribute and patch accesses and its
/// tessellation-factor stores as tessellation levels; a pass-through hull copies its inputs.
/// Runs right after TessellationPreprocess.
void HullShaderTransform(IR::Program& program, RuntimeInfo& runtime_info);

/// Rewrites a domain program's LDS reads as control-point attribute and patch reads. Runs right
/// after TessellationPreprocess.
void DomainShaderTransform(IR::Program& program, RuntimeInfo& runtime_info);

/// Rewrites the export-ring stores of an export stage, the LDS writes of a local stage and the
/// ring reads and writes of a geometry stage (through its parsed copy shader, kept in the Info)
/// as attribute reads and writes. Other stages are left alone.
void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info);

/// Replaces lane reads of values parked with WriteLane at a constant lane by the written value.
void ReadLaneEliminationPass(IR::Program& program);

/// Gives every constant read behind a user-data pointer a flat-buffer slot and generates the
/// walker that fills the slots (flatten_extended_userdata_pass.h). Runs after resource
/// discovery; needs a current post order and the program's Info.
void FlattenExtendedUserdataPass(IR::Program& program);

/// Replaces every formatted buffer load and store by raw accesses of the format's layout (see
/// LowerBufferFormatInst). Runs right after resource patching; needs the program's Info.
void LowerBufferFormatToRawPass(IR::Program& program);

/// Lowers one LoadBufferFormatF32 or StoreBufferFormatF32 of `block`: the V# dword 3 of its
/// binding (read at compile time) or the instruction's own format gives the layout; the
/// instruction becomes Void. A null descriptor gives zeros (load) or nothing (store).
void LowerBufferFormatInst(IR::Block& block, IR::Inst& inst, const Info& info);

/// Folds `inst` to the argument of its argument's producer when that producer's opcode is
/// `partner` (an exact inverse pair).
void FoldInverseFunc(IR::Inst& inst, IR::Opcode partner);

/// Folds a construct whose every element i is extract(v, i) of one vector v to v.
void FoldCompositeConstruct(IR::Inst& inst, IR::Opcode extract);

/// Same opcode and pairwise equal arguments (Value equality: same immediate, or same producer).
[[nodiscard]] bool InstructionsEqual(const IR::Inst& a, const IR::Inst& b);

/// Sinks a one-argument, pure, lane-independent operation shared by every value entering a phi
/// web below its phis, and merges congruent webs. Needs SSA form. Resets the register tags of
/// the phis it rewrites.
void PhiSimplificationPass(IR::Program& program);

/// Rewrites InverseBallot of masks built from Ballot, 64-bit logic, selects and phis as per-lane
/// U1 logic. Other InverseBallots (immediates included) stay for the backend. Needs SSA form.
void InverseBallotEliminationPass(IR::Program& program);

/// Lowers the ancillary-value extracts of pixel shaders, MaskedBitCount32 and FPCmpClass32 to
/// plain IR, which the backend translates.
void LowerHardwareIntrinsicsPass(IR::Program& program);

/// Rewrites 16-bit shared accesses, and 64-bit ones when no 64-bit shared atomic is present, as
/// 32-bit shared accesses. For compute shaders on hosts without explicit workgroup layout.
void LowerSharedMemoryTo32BitPass(IR::Program& program);

/// Moves every shared-memory access of a compute shader into the "ssbo_shmem" storage buffer,
/// one slice per workgroup, when the host cannot declare its shared memory. Stops naming the
/// opcode on a shared access that has no buffer form.
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);

/// Inserts workgroup barriers around shared-memory accesses of 64-invocation compute shaders on
/// hosts that need them (Profile::needs_lds_barriers), never where only some invocations arrive.
/// Needs the structured program (syntax list).
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);

/// Makes constant-lane ReadLane, ballots split into halves and SubgroupLtMask see a whole
/// 64-lane wave on hosts with subgroups of 4 to 32 lanes, through a slot area appended to the
/// workgroup memory (Info::extra_shared_memory). Compute shaders of more than 32 invocations.
void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);

/// For a fragment stage whose clip distances arrive as an extra input: right after the prologue,
/// discards the fragment when any component of input Param<num_fs_inputs> is negative, and counts
/// that input in the runtime info. Stops when the first block has no Prologue or nothing after it.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);

/// Adds the "clip_planes" buffer record to a vertex stage's Info (always) and, for each enabled
/// user clip plane, writes ClipDistance[j] = dot(plane j, position) after the last complete
/// position write. Nothing more when no plane is enabled, when the output map routes a clip
/// distance of its own (a warning), or when some position component is never written. A full
/// buffer list stops naming the shader.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info, Info& info);

/// Scales every interpolated Param input that is converted to an integer, floored or truncated by
/// 1.0000153 first, so values the host interpolated a hair below an integer land on it. The first
/// 32 shaders the fix changes in a process print a line to standard output.
void InterpolatedIntegerFixPass(IR::Program& program);

} // namespace Shader::Optimization
