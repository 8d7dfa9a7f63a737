#pragma once

// The shader recompiler's entry: one guest GCN shader stage in, one structured, optimised IR
// program out, ready for SPIR-V emission.

#include <span>
#include <string_view>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

/// Told the name of every step of the pass sequence as it starts (tests compare the order).
class PassObserver {
public:
    virtual ~PassObserver() = default;
    virtual void OnStep(std::string_view step) = 0;
};

/// Translates the shader whose machine code is `code` (every word is decoded, S_ENDPGM does not
/// end decoding). `pools` are emptied first and hold every block and instruction of the result,
/// so they must outlive it; the program refers to `info`, which must carry the stages and the
/// program hash and receives the shader's resources and usage. `runtime_info` may change (the
/// fragment input count, the tessellation strides). There is no error result: code that cannot be
/// translated stops the process through the GPU assertion path, an empty `code` included. Safe to
/// call on several threads at once, each with its own pools and records.
[[nodiscard]] IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile,
                                           PassObserver* observer = nullptr);

} // namespace Shader
