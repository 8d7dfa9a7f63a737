// Entry point, execution modes, capabilities and float controls.

#include <algorithm>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/ir/attribute.h"

namespace {

using namespace ZqTest;
using Shader::HwStage;
using Shader::SwStage;

/// An empty program of the given stages (one block and a Return).
void MakeStage(TestProgram& t, HwStage hw, SwStage sw) {
    // The stage is recorded in both info and runtime_info. A test that changes one by hand has to
    // keep the other in step.
    t.info.stage = hw;
    t.info.logical_stage = sw;
    t.runtime_info.logical_stage = static_cast<u32>(sw);
    switch (sw) {
    case SwStage::TessellationControl:
        // Each stage's parameters are cleared before the needed ones are set, so a test can change
        // a single field and know that the rest are at their defaults.
        t.runtime_info.hull = {};
        // The control point count and the thread count differ on purpose in value, 3 against 4, so
        // an output count taken from the wrong one shows up in the module.
        t.runtime_info.hull.in_cp_count = 3;
        t.runtime_info.hull.thread_count = 4;
        break;
    case SwStage::TessellationEval:
        t.runtime_info.domain = {};
        t.runtime_info.domain.tess_type = 1;
        t.runtime_info.domain.tess_partitioning = 2;
        t.runtime_info.domain.tess_topology = 3;
        break;
    case SwStage::Geometry:
        t.runtime_info.geometry = {};
        t.runtime_info.geometry.gs_input_primitive = 4;
        t.runtime_info.geometry.gs_output_primitive = 2;
        t.runtime_info.geometry.gs_output_vertices = 3;
        t.runtime_info.geometry.gs_invocations = 1;
        break;
    default:
        break;
    }
    // The block must also appear in the syntax list, followed by a return, for the program to have
    // a body to emit.
    IR::Block* b0 = t.NewBlock();
    t.Syntax({BlockNode(b0), ReturnNode()});
}

std::string Dis(const std::vector<u32>& words) {
    return DisassembleSpirv(words).output;
}

bool Contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// The hardware stage alone does not settle the execution model: Vertex appears below with both the
// vertex and the tessellation evaluation stage. The model is the name as the disassembler spells
// it.
struct StageCase {
    HwStage hw;
    SwStage sw;
    const char* model;
};

// Carries no state of its own; it exists to hand one StageCase to each run of the test.
class EveryStage : public testing::TestWithParam<StageCase> {};

TEST_P(EveryStage, ModuleValidatesWithItsExecutionModel) {
    TestProgram t;
    MakeStage(t, GetParam().hw, GetParam().sw);
    const auto words = t.Emit();
    // The validator sees the whole module under Vulkan 1.3 rules, which catches a missing
    // capability that the text searches below do not look for.
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    EXPECT_TRUE(val.Ok()) << val.output << Dis(words);
    const std::string dis = Dis(words);
    EXPECT_TRUE(Contains(dis, std::string{"OpEntryPoint "} + GetParam().model)) << dis;
    EXPECT_TRUE(Contains(dis, "OpExtension \"SPV_KHR_float_controls\""));
    // Expected for each stage in the list, although the empty program uses none of these features.
    for (const char* always : {"OpCapability Shader", "OpCapability Image1D", "OpCapability Int8",
                               "OpCapability StorageBuffer16BitAccess"}) {
        EXPECT_TRUE(Contains(dis, always)) << always;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, EveryStage,
    testing::Values(StageCase{HwStage::Fragment, SwStage::Fragment, "Fragment"},
                    StageCase{HwStage::Hull, SwStage::TessellationControl, "TessellationControl"},
                    StageCase{HwStage::Vertex, SwStage::TessellationEval, "TessellationEvaluation"},
                    StageCase{HwStage::Vertex, SwStage::Vertex, "Vertex"},
                    StageCase{HwStage::Geometry, SwStage::Geometry, "Geometry"},
                    StageCase{HwStage::Compute, SwStage::Compute, "GLCompute"}));

TEST(Capabilities, VertexAlwaysDeclaresDrawParameters) {
    TestProgram t;
    MakeStage(t, HwStage::Vertex, SwStage::Vertex);
    const std::string dis = Dis(t.Emit());
    EXPECT_TRUE(Contains(dis, "OpCapability DrawParameters"));
    EXPECT_TRUE(Contains(dis, "OpExtension \"SPV_KHR_shader_draw_parameters\""));
}

// With one thread and equal strides, the control points pass through unchanged and the module
// declares as many outputs as inputs, here in_cp_count = 3. Otherwise the thread count is
// declared.
TEST(Capabilities, HullOutputVerticesFollowsThePassThroughRule) {
    TestProgram pass;
    MakeStage(pass, HwStage::Hull, SwStage::TessellationControl);
    pass.runtime_info.hull.thread_count = 1;
    pass.runtime_info.hull.in_cp_stride = pass.runtime_info.hull.out_cp_stride = 16;
    EXPECT_TRUE(Contains(Dis(pass.Emit()), "OutputVertices 3"));

    TestProgram offset;
    MakeStage(offset, HwStage::Hull, SwStage::TessellationControl);
    offset.runtime_info.hull.thread_count = 1;
    // One thread and matching strides again, but a non-zero output region base breaks the
    // pass-through rule, so the count is thread_count = 1 and not 3.
    offset.runtime_info.hull.out_region_base = 16;
    EXPECT_TRUE(Contains(Dis(offset.Emit()), "OutputVertices 1"));
}

TEST(Capabilities, TessellationPow2SpacingFallsBackWithAWarning) {
    TestProgram t;
    MakeStage(t, HwStage::Vertex, SwStage::TessellationEval);
    t.runtime_info.domain.tess_partitioning = 1;
    t.runtime_info.domain.tess_topology = 0;
    // The warning is written during Emit, so the capture has to begin before it and end after it.
    testing::internal::CaptureStderr();
    const std::string dis = Dis(t.Emit());
    const std::string log = testing::internal::GetCapturedStderr();
    // Partitioning 1 gives the fallback spacing and topology 0 clockwise triangles without point
    // mode. MakeStage's own values, 2 and 3, are both replaced so that neither decides the result.
    EXPECT_TRUE(Contains(dis, "SpacingEqual"));
    EXPECT_TRUE(Contains(dis, "VertexOrderCw"));
    EXPECT_FALSE(Contains(dis, "PointMode"));
    EXPECT_TRUE(Contains(log, "Tessellation partitioning Pow2 has no Vulkan equivalent, falling "
                              "back to SpacingEqual"))
        << log;
}

TEST(Capabilities, GeometryPrimitives) {
    TestProgram t;
    MakeStage(t, HwStage::Geometry, SwStage::Geometry);
    t.runtime_info.geometry.gs_input_primitive = 17;
    t.runtime_info.geometry.gs_output_primitive = 0;
    t.runtime_info.geometry.gs_output_vertices = 7;
    const std::string dis = Dis(t.Emit());
    EXPECT_TRUE(Contains(dis, "Triangles"));
    EXPECT_TRUE(Contains(dis, "OutputPoints"));
    EXPECT_TRUE(Contains(dis, "OutputVertices 7"));
    // Checks order as well as presence: the output primitive mode is declared ahead of the vertex
    // count.
    EXPECT_LT(dis.find("OutputPoints"), dis.find("OutputVertices"));
}

// Each block starts from MakeStage's accepted values and spoils one of them, so the stop can be
// traced to that field. Emit ends the child with status 23 and leaves the test process running.
TEST(CapabilitiesDeathTest, UnknownPrimitivesAndTessellationValuesStop) {
    {
        TestProgram t;
        MakeStage(t, HwStage::Geometry, SwStage::Geometry);
        t.runtime_info.geometry.gs_input_primitive = 5;
        // The input declarations, made with the context, meet the primitive first.
        EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23), "GeometryInputVertices: Unreachable code!");
    }
    {
        TestProgram t;
        MakeStage(t, HwStage::Geometry, SwStage::Geometry);
        // The input primitive keeps its accepted value 4, so emission gets past the input
        // declarations and reaches the output primitive.
        t.runtime_info.geometry.gs_output_primitive = 3;
        EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                    "Unreachable code!\nUnknown output primitive type 3");
    }
    {
        TestProgram t;
        MakeStage(t, HwStage::Vertex, SwStage::TessellationEval);
        t.runtime_info.domain.tess_type = 3;
        EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                    "Unreachable code!\nTessellation primitive 3");
    }
    {
        TestProgram t;
        MakeStage(t, HwStage::Vertex, SwStage::TessellationEval);
        // The tessellation type stays at the accepted 1; with a bad type as well, it would be
        // unclear which check stopped.
        t.runtime_info.domain.tess_partitioning = 4;
        EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                    "Unreachable code!\nTessellation spacing 4");
    }
}

TEST(Capabilities, FragmentDiscardAndDepth) {
    TestProgram t;
    MakeStage(t, HwStage::Fragment, SwStage::Fragment);
    t.info.has_discard = true;
    // A non-zero store entry for Depth is how the program tells the backend that it writes depth,
    // which leads to DepthReplacing.
    t.info.attribute_stores[static_cast<u32>(IR::Attribute::Depth)] = 1;
    const std::string dis = Dis(t.Emit());
    EXPECT_TRUE(Contains(dis, "OpCapability DemoteToHelperInvocation"));
    EXPECT_TRUE(Contains(dis, "DepthReplacing"));
    EXPECT_TRUE(Contains(dis, "OriginUpperLeft"));
    // Demotion is part of core SPIR-V from version 1.6 on, so the capability is declared without
    // the extension.
    EXPECT_FALSE(Contains(dis, "OpExtension \"SPV_EXT_demote_to_helper_invocation\""));
}

TEST(Capabilities, SampleRateShadingFromTheBarycentricReadOnlyOnTheKhrPath) {
    // The two host features are set to opposite values, so each round leaves exactly one
    // barycentric path open.
    for (const bool khr : {false, true}) {
        TestProgram t;
        MakeStage(t, HwStage::Fragment, SwStage::Fragment);
        t.profile.supports_amd_explicit_vertex_parameter = !khr;
        t.profile.supports_fragment_shader_barycentric = khr;
        // Marks the per-sample barycentric as read. On the KHR path this needs sample-rate
        // shading; the AMD extension has a built-in of its own for it.
        t.info.attribute_loads[static_cast<u32>(IR::Attribute::BaryCoordSmoothSample)] = 1;
        const std::string dis = Dis(t.Emit());
        // Comparing with khr checks both directions: present on one path and absent on the other.
        EXPECT_EQ(Contains(dis, "OpCapability SampleRateShading"), khr) << dis;
        EXPECT_EQ(Contains(dis, "SPV_KHR_fragment_shader_barycentric"), khr);
        EXPECT_EQ(Contains(dis, "SPV_AMD_shader_explicit_vertex_parameter"), !khr);
    }
}

TEST(Capabilities, ExplicitWorkgroupLayoutOnlyForSeveralWidthsOnSupportingHosts) {
    // Builds a compute program with 64 bytes of shared memory. The types argument is a bit mask of
    // the element types through which that memory is accessed.
    const auto emit = [](u32 types, bool supported) {
        TestProgram t;
        MakeStage(t, HwStage::Compute, SwStage::Compute);
        t.info.shared_types = types;
        t.runtime_info.compute.shared_memory_size = 64;
        t.profile.supports_workgroup_explicit_memory_layout = supported;
        return Dis(t.Emit());
    };
    // Two bits set mean two views of the same memory, 16 and 32 bits wide. They have to overlap
    // byte for byte, which is what the explicit layout guarantees.
    const u32 two = static_cast<u32>(IR::Type::U16 | IR::Type::U32);
    const u32 one = static_cast<u32>(IR::Type::U32);
    EXPECT_TRUE(Contains(emit(two, true), "SPV_KHR_workgroup_memory_explicit_layout"));
    // A single width has nothing to alias, so the extension stays out even where the host offers
    // it.
    EXPECT_FALSE(Contains(emit(one, true), "SPV_KHR_workgroup_memory_explicit_layout"));
    EXPECT_FALSE(Contains(emit(one, false), "SPV_KHR_workgroup_memory_explicit_layout"));
    // Without the layout, aliased views would be placed apart by the driver: the shared-memory
    // lowering leaves one width, and a module with two stops rather than compute wrong values.
    EXPECT_EXIT(emit(two, false), testing::ExitedWithCode(23),
                "Shared memory is accessed with 2 element widths, which a host without explicit "
                "workgroup memory layout cannot declare");
}

// Both kinds of atomics are requested and neither is supported, so the first message shows which
// check comes first.
TEST(CapabilitiesDeathTest, Int64AtomicsWithoutHostSupportStopBufferFirst) {
    TestProgram t;
    MakeStage(t, HwStage::Compute, SwStage::Compute);
    t.info.uses_buffer_int64_atomics = true;
    t.info.uses_shared_int64_atomics = true;
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                "Assertion Failed!\nShader requires support for atomic Int64 buffer operations");
    // With the buffer check satisfied, the same program runs on to the shared-memory check. It can
    // be emitted again because the first Emit ran in a child.
    t.profile.supports_buffer_int64_atomics = true;
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                "Assertion Failed!\nShader requires support for atomic Int64 shared memory");
}

TEST(FloatControls, ThirtyTwoBitModesOnlyWithoutSmallOrWideFloats) {
    TestProgram t;
    MakeStage(t, HwStage::Compute, SwStage::Compute);
    // Denorm mode 0 flushes to zero and round mode 3 rounds towards zero, as the expected modes
    // below show.
    t.runtime_info.denorm_mode_f32 = 0;
    t.runtime_info.round_mode_f32 = 3;
    // The 16- and 64-bit modes are set too, but the program uses neither width, so nothing may be
    // declared for them.
    t.runtime_info.denorm_mode_f16_f64 = 3;
    t.runtime_info.round_mode_f16_f64 = 3;
    const std::string dis = Dis(t.Emit());
    EXPECT_TRUE(Contains(dis, "DenormFlushToZero 32"));
    EXPECT_TRUE(Contains(dis, "RoundingModeRTZ 32"));
    EXPECT_TRUE(Contains(dis, "SignedZeroInfNanPreserve 32"));
    for (const char* absent : {"DenormFlushToZero 16", "DenormFlushToZero 64", "RoundingModeRTZ 16",
                               "RoundingModeRTZ 64", "SignedZeroInfNanPreserve 16",
                               "SignedZeroInfNanPreserve 64", "DenormPreserve"}) {
        EXPECT_FALSE(Contains(dis, absent)) << absent;
    }
}

// The 16- and 64-bit widths share one denorm setting. Using 16-bit floats alone therefore declares
// the flush for 64 bits as well, given host support for both.
TEST(FloatControls, DenormModesCoverBothWidthsWhenEitherIsUsed) {
    TestProgram t;
    MakeStage(t, HwStage::Compute, SwStage::Compute);
    t.info.uses_fp16 = true;
    t.runtime_info.denorm_mode_f32 = 0;
    t.runtime_info.denorm_mode_f16_f64 = 0;
    t.profile.supports_fp16_denorm_flush = true;
    t.profile.supports_fp64_denorm_flush = true;
    t.profile.supports_fp16_round_to_zero = true;
    t.runtime_info.round_mode_f32 = 3;
    t.runtime_info.round_mode_f16_f64 = 3;
    const std::string dis = Dis(t.Emit());
    EXPECT_TRUE(Contains(dis, "DenormFlushToZero 16"));
    EXPECT_TRUE(Contains(dis, "DenormFlushToZero 64"));
    // Rounding modes only for the widths the shader uses.
    EXPECT_TRUE(Contains(dis, "RoundingModeRTZ 16"));
    // The rounding mode is shared in the same way, but 64-bit floats are unused here, so it is
    // declared for 16 bits and not for 64.
    EXPECT_FALSE(Contains(dis, "RoundingModeRTZ 64"));
    EXPECT_TRUE(Contains(dis, "SignedZeroInfNanPreserve 16"));
}

// Denorm mode 3 draws a warning in a compute program, and so does a missing signed-zero mode. The
// empty log shows that a relaxed pixel shader passes over both instead of trying and failing.
TEST(FloatControls, RelaxedPixelShadersKeepOnlyTheRoundingMode) {
    TestProgram t;
    MakeStage(t, HwStage::Fragment, SwStage::Fragment);
    t.profile.relaxed_float_modes = true;
    t.profile.supports_fp32_signed_zero_inf_nan_preserve = false;
    t.runtime_info.denorm_mode_f32 = 3;
    t.runtime_info.round_mode_f32 = 3;
    // Started before Emit so that the log check at the end covers everything the emission writes.
    testing::internal::CaptureStderr();
    const std::string dis = Dis(t.Emit());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(dis, "RoundingModeRTZ 32"));
    EXPECT_FALSE(Contains(dis, "Denorm"));
    EXPECT_FALSE(Contains(dis, "SignedZeroInfNanPreserve"));
    EXPECT_EQ(log, "");
}

// The second round is the point of the loop: this warning has no once-only guard, unlike those for
// missing host modes, so a fresh program must log it again.
TEST(FloatControls, UnknownDenormModeWarnsEveryTime) {
    for (int i = 0; i < 2; ++i) {
        TestProgram t;
        MakeStage(t, HwStage::Compute, SwStage::Compute);
        t.runtime_info.denorm_mode_f32 = 3;
        testing::internal::CaptureStderr();
        const std::string dis = Dis(t.Emit());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(Contains(log, "Unknown FP denorm mode 3")) << log;
        EXPECT_FALSE(Contains(dis, "DenormFlushToZero"));
    }
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The once-only guards are process-wide: the check runs in a child of its own.
TEST(FloatControlsDeathTest, MissingHostModesWarnOnceAcrossCompileThreads) {
    const auto run = [] {
        // The death test already captures stderr: send it to a file of our own instead.
        char path[] = "/tmp/zq_float_warnings_XXXXXX";
        // The name is unlinked at once; the open descriptor keeps the file alive, and nothing is
        // left behind when the child exits.
        const int fd = ::mkstemp(path);
        ::unlink(path);
        ::dup2(fd, 2);
        // Eight threads emit 250 programs each, 2000 in all, so several are likely to reach the
        // guards together. A guard that tests and sets in two steps could then let a second
        // warning through.
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 8; ++thread) {
            threads.emplace_back([] {
                for (int i = 0; i < 250; ++i) {
                    TestProgram t;
                    MakeStage(t, HwStage::Compute, SwStage::Compute);
                    // Both features are missing in each program, so each emission has a reason to
                    // log both warnings.
                    t.profile.supports_fp32_round_to_zero = false;
                    t.profile.supports_fp32_signed_zero_inf_nan_preserve = false;
                    t.runtime_info.round_mode_f32 = 3;
                    t.Emit();
                }
            });
        }
        // All threads must be done before the file is read, or a late warning could be missed.
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::string log(1 << 20, '\0');
        // Reads from offset 0 explicitly: the duplicated descriptor shares its file offset with
        // fd, so a plain read would start where the last warning ended.
        const ssize_t got = ::pread(fd, log.data(), log.size(), 0);
        // A failed or empty read leaves an empty log. Both counts are then 0 and the child reports
        // failure.
        log.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        // Exactly one of each: 0 would mean the warning was lost, 2 or more that the guard did not
        // hold across threads.
        const bool once =
            CountOf(log, "Float32 rounding to zero is not supported by the GPU") == 1 &&
            CountOf(log, "Float32 signed zero/inf/nan preserve mode is not supported by the GPU") ==
                1;
        // The exit status carries the verdict, because standard error now leads to the file; the
        // check therefore expects no particular text.
        std::exit(once ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

} // namespace
