#pragma once

// Helpers of the tessellation transforms and of the GDS patching: the region a tessellation
// attribute access addresses, the host patch constant of a tessellation factor, the match of the
// count of active lanes below the current one, the tessellation V# match and the control-point
// address decoding the hull and domain transforms share.

#include <optional>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

/// Largest control-point stride in bytes the host interface holds: 32 four-component slots.
inline constexpr u32 MAX_CONTROL_POINT_STRIDE = 32 * 16;
/// Generic patch components the host interface holds (30 four-component patch slots).
inline constexpr u32 NUM_GENERIC_PATCH_COMPONENTS = 120;

/// Where the tessellation-constants V# lies (see Info::tess_constants_base).
struct TessConstantsLocation {
    u32 base;
    s32 offset;
};

/// The V# location of a ReadConstBuffer whose handle is CompositeConstructU32x4 of GetUserData
/// (base 104) or of ReadConst(CompositeConstructU32x2(GetUserData, ...), immediate); else empty.
[[nodiscard]] std::optional<TessConstantsLocation> MatchTessConstantsSharp(const IR::Inst& read);

/// Stops unless `stride` (bytes of one control point, from the tessellation constants) is 1 to
/// MAX_CONTROL_POINT_STRIDE; `what` names it in the message.
void CheckControlPointStride(u32 stride, const char* what);

/// The patch value of dword `dword` of a patch-constant access at immediate byte address
/// `address`: generic component address / 4 + dword. Stops past the host's last component.
[[nodiscard]] IR::Patch PatchConstant(u32 address, u32 dword);

/// `address` without its addends that are multiples of `stride` (same value modulo the stride);
/// the address itself when none is dropped. Emits the rebuilt sum through `ir`.
[[nodiscard]] IR::U32 DropStrideMultiples(const IR::U32& address, u32 stride, IR::IREmitter& ir);

/// Reads the dword of a control point that byte `address` (plus 4 for the second dword) of an
/// LDS region with control-point stride `stride` addresses: an input (or, with `output_read`,
/// a hull output) control-point attribute component. The stride must have been checked.
[[nodiscard]] IR::F32 ReadControlPointAttribute(const IR::U32& address, u32 stride,
                                                IR::IREmitter& ir, bool second_dword,
                                                bool output_read);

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
