#pragma once

// The explicit SPIR-V image format of a storage image, from its image descriptor.

#include <span>

#include <spirv/unified1/spirv.hpp11>

#include "common/types.h"

namespace Shader::Backend::SPIRV {

/// The image format of a storage image whose descriptor (4 or 8 dwords) is `descriptor`: data
/// format word 1 bits 20-25, number format bits 26-29. A pair without a storage format stops the
/// process, naming both.
spv::ImageFormat GetFormat(std::span<const u32> descriptor);

} // namespace Shader::Backend::SPIRV
