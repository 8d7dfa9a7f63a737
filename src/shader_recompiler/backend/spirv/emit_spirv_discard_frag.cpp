/*
 * Assembles a small SPIR-V fragment shader that turns a fragment into a helper invocation as soon
 * as one interpolated clip distance is negative. BuildDiscardShader declares the types and the
 * zero constant, stores the pairs in the module and hands it to EmitDiscardShader, which adds
 * everything else. That order is required: the emitter reads those ids and never declares them
 * itself.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "common/assert.h"

namespace Shader::Backend::SPIRV {

void EmitDiscardShader(DiscardShaderModule& m) {
    using Spirv::Id;
    // The set merges repeated locations: pairs (0,1), (1,1) and (0,2) give locations 1 and 2, so
    // one vec4 input serves up to four distances.
    std::set<u8> locations;
    for (const auto& [component, location] : m.clip_plane_components) {
        locations.insert(location);
    }
    ASSERT_MSG(locations.size() <= 2, "more than 2 clip planes locations");

    m.AddCapability(spv::Capability::Shader);
    m.AddExtension("SPV_EXT_demote_to_helper_invocation");
    m.AddCapability(spv::Capability::DemoteToHelperInvocation);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);

    m.main_function =
        m.OpFunction(m.void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(m.void_type));
    const Id input_pointer = m.TypePointer(spv::StorageClass::Input, m.f32vec4_type);
    std::map<u8, Id> inputs;
    std::vector<Id> interfaces;
    u32 index = 0;
    for (const u8 location : locations) {
        const Id variable = m.AddGlobalVariable(input_pointer, spv::StorageClass::Input);
        m.Decorate(variable, spv::Decoration::Location, static_cast<u32>(location));
        m.Name(variable, fmt::format("ccdist{}_in", index++));
        inputs[location] = variable;
        interfaces.push_back(variable);
    }
    m.AddEntryPoint(spv::ExecutionModel::Fragment, m.main_function, "main", interfaces);
    m.AddExecutionMode(m.main_function, spv::ExecutionMode::OriginUpperLeft);

    m.OpLabel();
    std::map<u8, Id> values;
    // The set and the map both iterate in ascending order, so restarting the count pairs ccdist0
    // with ccdist0_in.
    index = 0;
    for (const auto& [location, variable] : inputs) {
        values[location] =
            m.Name(m.OpLoad(m.f32vec4_type, variable), fmt::format("ccdist{}", index++));
    }
    for (const auto& [component, location] : m.clip_plane_components) {
        const Id distance = m.OpCompositeExtract(m.f32_type, values[location], u32{component});
        // Component 2 of location 1 is named plane6.
        m.Name(distance, fmt::format("plane{}", component + 4 * location));
        // Ordered: 0.0, -0.0 and NaN keep the fragment.
        const Id negative = m.OpFOrdLessThan(m.bool_type, distance, m.f32_zero);
        const Id demote = m.AllocateId();
        const Id merge = m.AllocateId();
        // Structured control flow wants the merge instruction directly before the conditional
        // branch.
        m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
        m.OpBranchConditional(negative, demote, merge);
        m.AddLabel(demote);
        m.OpDemoteToHelperInvocation();
        // Demotion does not end a block, so the branch is needed; the next distance is then tested
        // in the merge block.
        m.OpBranch(merge);
        m.AddLabel(merge);
    }
    m.OpReturn();
    m.OpFunctionEnd();
}

std::vector<u32> BuildDiscardShader(std::vector<std::pair<u8, u8>> clip_plane_components) {
    DiscardShaderModule m{0x00010500};
    m.void_type = m.TypeVoid();
    m.bool_type = m.TypeBool();
    m.f32_type = m.TypeFloat(32);
    m.f32vec4_type = m.TypeVector(m.f32_type, 4);
    m.f32_zero = m.Constant(m.f32_type, 0.0f);
    m.clip_plane_components = std::move(clip_plane_components);
    EmitDiscardShader(m);
    return m.Assemble();
}

} // namespace Shader::Backend::SPIRV
