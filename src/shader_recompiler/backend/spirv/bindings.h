#pragma once

#include "common/types.h"

namespace Shader::Backend {

/// The binding counters that the caller carries across the stages of one pipeline. Each stage's
/// emission starts from the values the previous stage left and advances them past its own
/// resources, so the stages of a pipeline never share a binding.
struct Bindings {
    u32 descriptor_binding{}; ///< next descriptor binding (per buffer, per sampler, per image view)
    u32 buffer_index{};       ///< next buffer slot (one per buffer)
    u32 user_data_count{};    ///< next push-constant user-data word

    bool operator==(const Bindings&) const = default;
};

} // namespace Shader::Backend
