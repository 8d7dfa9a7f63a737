#pragma once

// The fragment shader a graphics pipeline without one of its own gets when its vertex stage
// passes clip distances down as an ordinary attribute: it demotes fragments with a negative
// distance.

#include <utility>
#include <vector>

#include "adapters/spirv/module.h"
#include "common/types.h"

namespace Shader::Backend::SPIRV {

/// A module prepared by the caller (SPIR-V 1.5) with these ids declared in it.
class DiscardShaderModule : public Spirv::Module {
public:
    using Spirv::Module::Module;

    Spirv::Id void_type;
    Spirv::Id bool_type;
    Spirv::Id f32_type;
    Spirv::Id f32vec4_type;
    Spirv::Id f32_zero;
    /// (component, location) of each clip distance, by ascending location then component.
    std::vector<std::pair<u8, u8>> clip_plane_components;
    /// Set by EmitDiscardShader: the entry function.
    Spirv::Id main_function;
};

/// Adds the whole fragment shader to the module. Stops when the distances use more than two
/// locations. Runs on the thread building the pipeline, on a module no other thread sees.
void EmitDiscardShader(DiscardShaderModule& module);

/// The words of the whole discard shader for clip distances at `clip_plane_components`
/// ((component, location) pairs): a SPIR-V 1.5 module prepared with the ids above, emitted and
/// assembled. What graphics pipelines without a fragment stage of their own use.
std::vector<u32> BuildDiscardShader(std::vector<std::pair<u8, u8>> clip_plane_components);

} // namespace Shader::Backend::SPIRV
