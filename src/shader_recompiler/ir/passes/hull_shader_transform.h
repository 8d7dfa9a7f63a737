#pragma once

// Helpers of the tessellation transforms and of the GDS patching: the region a tessellation
// attribute access addresses, the host patch constant of a tessellation factor, and the match of
// the count of active lanes below the current one. All three are pure.

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

/// The region kind (0, 1 or 2) of a tessellation attribute access, from its flags word: in a
/// pass-through hull stage (logical stage 1) kind 1 reads as 2. Stops on a kind outside the
/// stage's table.
[[nodiscard]] u32 GetAttributeRegionKind(const IR::Inst& inst, u32 logical_stage,
                                         const RuntimeInfo& runtime_info);

/// The host patch constant holding tessellation factor `index` for the hull stage's domain
/// (isolines 2 factors, triangles 3 outer and one inner, quads 4 outer and two inner). Stops on
/// an index past the domain's factors or an unknown domain.
[[nodiscard]] IR::Patch TessFactorIndex(const RuntimeInfo& runtime_info, u32 index);

/// Matches MaskedBitCount32(CompositeExtractU32x2(UnpackUint2x32(Ballot(c)), half), y, half)
/// and gives y; a Void value on any mismatch. For the upper half the ballot's condition is not
/// compared.
[[nodiscard]] IR::Value MatchBallotBitCount(const IR::Value& value, bool half,
                                            const IR::Value& condition);

} // namespace Shader::Optimization
