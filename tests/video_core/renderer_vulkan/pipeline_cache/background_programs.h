#pragma once

// Stage compilation over the fake recompiler with everything it refers to, alone or with real
// background compilers (one capture and one compile worker). Test tree only.

#include "shader_programs_fakes.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

namespace ProgramsTest {

struct FakePrograms {
    FakePrograms() { context.regs = &regs; }

    AmdGpu::RegisterFile regs{};
    Vulkan::StageContext context{};
    Shader::Profile profile{};
    Vulkan::HostFeatures features{};
    FakeBuilder builder;
    RecordingWriter records;
    Vulkan::ShaderPrograms programs{profile, features, builder, records, true};
};

struct BackgroundPrograms : FakePrograms {
    BackgroundPrograms() {
        programs.SetCompilers(&compilers, &recycler);
        programs.SetAsyncShaders(true);
    }
    /// Runs whatever is still queued and publishes it, while everything the jobs use is there.
    void FinishBackgroundWork() {
        compilers.capture->Stop();
        compilers.compile->Stop();
        programs.PublishShaders(true);
    }

    Vulkan::PoolSetRecycler recycler;
    // Declared last: stopped first, while everything their jobs use is still there.
    Vulkan::ShaderCompilers compilers{1, 1};
};

} // namespace ProgramsTest
