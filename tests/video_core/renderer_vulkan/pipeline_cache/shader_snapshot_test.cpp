// A background compile job reads vertex fetch data from the snapshot its capture took, not from
// guest memory: after the guest has unmapped the fetch shader and its V# table, the job still
// gets the captured V# for its own info, while another thread, or another info on the job's own
// thread, reads guest memory as it now is.
//
// The fetch shader is assembled by llvm-mc and placed in guest memory's placement window, so this
// program stays out of the sanitizer trees.

#include <array>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "background_programs.h"
#include "core/memory/memory_test_util.h"
#include "job_gate.h"
#include "lookup_test_support.h"
#include "shader_programs_fakes.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compilation.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

namespace {

using Shader::HwStage;
using Shader::SwStage;

constexpr u64 SnapshotWindowSize = 0x10000000;
constexpr u64 SnapshotMapped = 0x10000;
constexpr u64 FetchCode = 0x1000; // offsets in the mapping
constexpr u64 SharpTable = 0x8000;
constexpr u64 VertexHash = 0x5AA9'0001;

/// The V#s as the compile job's thread and a thread of its own saw them during emission.
struct SeenSharps {
    Shader::FetchSharp own;          ///< the job's own info, on the job's thread
    Shader::FetchSharp other_info;   ///< another info, on the job's thread
    Shader::FetchSharp other_thread; ///< the job's own info, on another thread
    bool had_snapshot = false;
};

class CompilerSnapshotTest : public ::testing::Test, protected ProgramsTest::BackgroundPrograms {
protected:
    static void SetUpTestSuite() { LookupTest::SetUpGuestSuite(SnapshotWindowSize, window_); }

    void SetUp() override { LookupTest::MapGuest(window_, SnapshotMapped); }
    void TearDown() override {
        FinishBackgroundWork();
        Core::MemoryManager::Instance().ResetForTests();
    }

    static u64 Guest(u64 offset) { return window_ + offset; }
    void SetPair(u32 reg, u64 value) {
        user_data[reg] = static_cast<u32>(value);
        user_data[reg + 1] = static_cast<u32>(value >> 32);
    }

    static inline u64 window_ = 0;
    std::array<u32, 16> user_data{};
};

TEST_F(CompilerSnapshotTest, TheCompileJobAnswersFromItsSnapshotAfterTheGuestUnmapped) {
    // s[4:5]: the fetch shader; s[2:3]: its V# table, whose first V# it loads.
    const std::vector<u32> fetch =
        Shader::RecompilerTest::AssembleGcn("s_load_dwordx4 s[8:11], s[2:3], 0x0\n"
                                            "buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen\n"
                                            "s_setpc_b64 s[0:1]\n");
    std::memcpy(reinterpret_cast<void*>(Guest(FetchCode)), fetch.data(), fetch.size() * 4);
    // Base 0x12340000 with a stride and 32_32_32_32 float, selects x y z w.
    const std::array<u32, 4> sharp{0x12340000, 0x00100000, 0xFFFFFFFF,
                                   4u | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 14u << 15};
    std::memcpy(reinterpret_cast<void*>(Guest(SharpTable)), sharp.data(), sizeof(sharp));
    SetPair(2, Guest(SharpTable));
    SetPair(4, Guest(FetchCode));

    ProgramsTest::FakeShader shader{};
    shader.buffers = 0;
    shader.fetch_shader_sgpr = 4;
    builder.shaders[VertexHash] = shader;

    // Another info that reads the same registers; it is not the job's.
    Shader::Info other{};
    other.user_data = user_data;
    other.has_fetch_shader = true;
    other.fetch_shader_sgpr = 4;
    other.stage = HwStage::Vertex;
    other.logical_stage = SwStage::Vertex;

    SeenSharps seen;
    builder.on_emit = [&seen, &other](u64) {
        const Shader::FetchSharpCapture* capture = Shader::ThreadFetchSharpCapture();
        if (capture == nullptr || capture->info == nullptr || !capture->layout ||
            capture->layout->attributes.empty()) {
            return;
        }
        const Shader::FetchAttribute attribute = capture->layout->attributes[0];
        const Shader::Info& own = *capture->info;
        seen.had_snapshot = true;
        seen.own = Shader::GetSharp(attribute, own);
        seen.other_info = Shader::GetSharp(attribute, other);
        std::thread{[&seen, &attribute, &own] {
            seen.other_thread = Shader::GetSharp(attribute, own);
        }}.join();
    };

    // The job waits behind a held worker while the guest unmaps what the capture read.
    PipelineCacheTest::JobGate hold;
    ASSERT_TRUE(compilers.compile->Enqueue(hold.Job(), false));
    ASSERT_TRUE(hold.WaitEntered());
    Shader::Backend::Bindings bindings{};
    const Vulkan::StageParameters parameters{std::span<const u32, 16>{user_data},
                                             reinterpret_cast<const u32*>(Guest(FetchCode)), 4,
                                             VertexHash};
    EXPECT_EQ(
        programs.CompileStage(context, HwStage::Vertex, SwStage::Vertex, parameters, bindings).info,
        nullptr);
    Vulkan::Program* program = programs.FindProgram(VertexHash);
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(program->in_flight);
    const std::shared_ptr<Vulkan::AsyncShaderCompilation> compilation = program->in_flight;
    ASSERT_TRUE(compilation->snapshot.layout);
    ASSERT_EQ(compilation->snapshot.sharps.size(), 1u);
    const Shader::FetchSharp captured = compilation->snapshot.sharps[0];
    EXPECT_EQ(captured.BaseAddress(), 0x12340000u) << "the capture read the guest's V#";

    ASSERT_EQ(GuestMemory::UnmapRange(window_, SnapshotMapped), 0);
    // What guest memory answers now (inaccessible bytes read as zero).
    const Shader::FetchSharp unmapped =
        Shader::GetSharp(compilation->snapshot.layout->attributes[0], other);
    ASSERT_NE(unmapped, captured);

    hold.Open();
    compilation->job.Wait();
    ASSERT_TRUE(seen.had_snapshot) << "the compile job had its snapshot installed";
    EXPECT_EQ(seen.own, captured);
    EXPECT_EQ(seen.other_info, unmapped);
    EXPECT_EQ(seen.other_thread, unmapped);
    programs.PublishShaders(false);
    EXPECT_EQ(program->modules.size(), 1u);
    builder.on_emit = nullptr;
}

} // namespace
