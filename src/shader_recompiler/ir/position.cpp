/*
 * Looks up what one exported component means and emits a single SetAttribute for it, or nothing
 * when it is unmapped. Kinds with one slot are settled in the switch; the cull and clip distances
 * fall through to range checks that turn the kind into an array index.
 */
#include "shader_recompiler/ir/position.h"

#include "common/assert.h"
#include "common/logging/log.h"

namespace Shader::IR {

void ExportPosition(IREmitter& ir, const RuntimeInfo& runtime_info, Attribute attribute, u32 comp,
                    const F32& value) {
    // Position1 gives row 0 of vs_outputs. An attribute below Position1 wraps to a huge unsigned
    // number, so the one upper-bound check rejects it too.
    const auto group = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
    ASSERT(group < runtime_info.vs_outputs.size() && comp < 4);
    const VsOutput kind = runtime_info.vs_outputs[group][comp];
    const auto number = static_cast<u32>(kind);
    switch (kind) {
    case VsOutput::None:
        LOG_WARNING(Render_Recompiler, "The {} component of {} isn't mapped, skipping",
                    "xyzw"[comp], attribute);
        return;
    case VsOutput::PointSize:
        ir.SetAttribute(Attribute::PointSize, value, 0);
        return;
    case VsOutput::RenderTargetIndex:
        ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
        return;
    case VsOutput::ViewportIndex:
        ir.SetAttribute(Attribute::ViewportIndex, value, 0);
        return;
    default:
        break;
    }
    // The test and the subtraction rely on CullDist0 to CullDist7 being consecutive enumerators:
    // CullDist3 becomes component 3 of CullDistance.
    if (number >= static_cast<u32>(VsOutput::CullDist0) &&
        number <= static_cast<u32>(VsOutput::CullDist7)) {
        ir.SetAttribute(Attribute::CullDistance, value,
                        number - static_cast<u32>(VsOutput::CullDist0));
        return;
    }
    if (number >= static_cast<u32>(VsOutput::ClipDist0) &&
        number <= static_cast<u32>(VsOutput::ClipDist7)) {
        ir.SetAttribute(Attribute::ClipDistance, value,
                        number - static_cast<u32>(VsOutput::ClipDist0));
        return;
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", number, attribute);
}

} // namespace Shader::IR
