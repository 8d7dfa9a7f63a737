#pragma once

// A compute program for pass tests: its Info, runtime info (64 x 1 x 1 invocations, 4 KiB of
// shared memory) and a profile of a host like lavapipe (no explicit workgroup layout, 32 KiB of
// shared memory, subgroups of 8, shared-memory barriers asked for).

#include "shader_recompiler/common/syntax_nodes.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR::Testing {

struct ComputeFixture : ProgramFixture {
    Info info;
    RuntimeInfo runtime_info{};
    Profile profile;

    ComputeFixture() {
        program.info = &info;
        info.stage = HwStage::Compute;
        runtime_info.compute.workgroup_size = {64, 1, 1};
        runtime_info.compute.shared_memory_size = 4096;
        profile.max_shared_memory_size = 32768;
        profile.subgroup_size = 8;
        profile.needs_lds_barriers = true;
    }
};

} // namespace Shader::IR::Testing
