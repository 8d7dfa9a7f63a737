// The stage prologue, run on the IR evaluator: the registers each stage finds filled (user data,
// pixel barycentrics and inputs, vertex, hull, domain, geometry and compute system values), the
// barycentric table of the pixel-shader input registers, the scratch registers and the mapping of
// shader-register offsets to user-data registers, with their stops.

#include <bit>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

using IR::Attribute;
using testing::ExitedWithCode;

// More than one lane lets a check tell a per-lane value from a copy of lane 0, since SetAttr gives
// each lane a different number.
constexpr u32 PROLOGUE_LANES = 4;
// Marks a vector register that the prologue has not written. Zero would not do, because several
// tests expect the prologue to write a real 0.
constexpr u32 UNTOUCHED = 0xDEADBEEF;

/// A translator built after the test has set the records, with a prologue run on its own block.
struct PrologueFixture {
    // Must stay declared before the block, because members are initialised in declaration order
    // and the block is created from these pools.
    Pools pools;
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    Info info{};
    RuntimeInfo runtime_info{};
    Profile profile{};
    std::optional<Translator> translator;
    IR::Testing::Evaluator eval{PROLOGUE_LANES};

    // Stores the stages in both records so that they agree, then fills v0 to v15 with the marker
    // in all lanes. Scalar registers get no marker here; a test that needs one sets it itself.
    PrologueFixture(SwStage logical, HwStage hardware) {
        info.logical_stage = logical;
        info.stage = hardware;
        runtime_info.logical_stage = static_cast<u32>(logical);
        runtime_info.hw_stage = hardware;
        for (u32 reg = 0; reg < 16; ++reg) {
            for (u32 lane = 0; lane < PROLOGUE_LANES; ++lane) {
                eval.SetVectorReg(reg, lane, UNTOUCHED);
            }
        }
    }
    // Emplacing into the optional destroys a translator that is already there, so a second call
    // would lose whatever a test has set on it, such as a fetch layout, and leave earlier
    // references dangling.
    Translator& Build() {
        translator.emplace(info, runtime_info, profile);
        return *translator;
    }
    /// Builds the translator (unless built), emits the prologue and runs it.
    void Run() {
        // Keeps a translator the test built and changed beforehand. Tests that need no such change
        // can go straight to Run, and the translator then sees the records as they stand at that
        // moment.
        if (!translator) {
            Build();
        }
        translator->EmitPrologue(*block);
        eval.Run(*block);
    }
    // Gives lane n the number value + n. Tests therefore expect value + 1 from vector registers,
    // which are read in lane 1, and the plain value from scalar registers, which take lane 0.
    void SetAttr(Attribute attribute, u32 comp, u32 value) {
        for (u32 lane = 0; lane < PROLOGUE_LANES; ++lane) {
            eval.SetAttributeU32(attribute, comp, lane, value + lane);
        }
    }
    // Reads lane 1 by default, so a register wrongly filled from lane 0 shows up as a number that
    // is one too small.
    u32 V(u32 reg, u32 lane = 1) const { return eval.VectorReg(reg, lane); }
    f32 VF(u32 reg, u32 lane = 1) const { return std::bit_cast<f32>(V(reg, lane)); }
};

TEST(Prologue, ItStartsWithThePrologueMarkAndAllLanesActiveThenTheUserData) {
    PrologueFixture f{SwStage::Compute, HwStage::Compute};
    f.runtime_info.num_user_data = 16;
    for (u32 i = 0; i < 16; ++i) {
        f.eval.SetUserData(i, 0x100 + i);
    }
    // Starts with no lane active, so the full mask checked below can only come from the prologue.
    // Without its SetExec the evaluator would be left with an empty mask.
    f.eval.SetExecMask(0);
    f.SetAttr(Attribute::LocalInvocationId, 0, 10);
    f.SetAttr(Attribute::LocalInvocationId, 1, 20);
    f.SetAttr(Attribute::LocalInvocationId, 2, 30);
    f.Run();
    const auto first = f.block->Instructions().begin();
    EXPECT_EQ(first->GetOpcode(), IR::Opcode::Prologue);
    EXPECT_EQ(std::next(first)->GetOpcode(), IR::Opcode::SetExec);
    // With four lanes the expected mask is (1 << 4) - 1 = 0xF.
    EXPECT_EQ(f.eval.ExecMask(), (1ull << PROLOGUE_LANES) - 1);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(f.eval.ScalarReg(i), 0x100 + i);
    }
    EXPECT_EQ(f.V(0), 11u);
    EXPECT_EQ(f.V(1), 21u);
    EXPECT_EQ(f.V(2), 31u);
}

TEST(Prologue, ItGoesBeforeWhatTheBlockAlreadyHolds) {
    PrologueFixture f{SwStage::Compute, HwStage::Compute};
    f.runtime_info.num_user_data = 1;
    f.eval.SetUserData(0, 5);
    f.SetAttr(Attribute::LocalInvocationId, 0, 0);
    f.SetAttr(Attribute::LocalInvocationId, 1, 0);
    f.SetAttr(Attribute::LocalInvocationId, 2, 0);
    Translator& t = f.Build();
    t.SetBlock(*f.block);
    // Copies s0 to s1 in the block before the prologue is emitted. The copy yields 5 only if the
    // prologue is inserted ahead of it; if it were appended, s0 would be read before the user data
    // reached it.
    t.Ir().SetScalarReg(IR::ScalarReg{1}, t.Ir().GetScalarReg(IR::ScalarReg{0}));
    f.Run();
    EXPECT_EQ(f.eval.ScalarReg(1), 5u);
}

TEST(Prologue, PixelBarycentricsFillTheirRegistersAndTheTable) {
    // Address bits 0 (perspective sample), 5 (linear center) and 8 (position x).
    for (const bool x_enabled : {true, false}) {
        SCOPED_TRACE(x_enabled);
        PrologueFixture f{SwStage::Fragment, HwStage::Fragment};
        // The address mask decides which registers are laid out and the enable mask which inputs
        // are live. Bits 0 and 5 take two registers each, v0-v1 and v2-v3, and bit 8 takes v4.
        // With 0x21 as the enable mask bit 8 is off, yet v4 stays reserved and is written as 0.
        f.runtime_info.ps_input_addr = 0x121;
        f.runtime_info.ps_input_ena = x_enabled ? 0x121 : 0x21;
        f.profile.supports_fragment_shader_barycentric = 1;
        f.SetAttr(Attribute::BaryCoordSmoothSample, 0, 100);
        f.SetAttr(Attribute::BaryCoordSmoothSample, 1, 200);
        f.SetAttr(Attribute::BaryCoordNoPersp, 0, 300);
        f.SetAttr(Attribute::BaryCoordNoPersp, 1, 400);
        // The subtraction cancels the lane number that SetAttr adds: lane 1 gets exactly the bit
        // pattern of 12.5f. The other lanes hold neighbouring patterns and are not checked.
        f.SetAttr(Attribute::FragCoord, 0, std::bit_cast<u32>(12.5f) - 1);
        f.Run();
        EXPECT_EQ(f.V(0), 101u);
        EXPECT_EQ(f.V(1), 201u);
        EXPECT_EQ(f.V(2), 301u);
        EXPECT_EQ(f.V(3), 401u);
        EXPECT_EQ(f.VF(4), x_enabled ? 12.5f : 0.0f);
        EXPECT_EQ(f.V(5), UNTOUCHED);
        // The table has one entry per input register, so both registers of a pair name the same
        // attribute. Position x in v4 is not a barycentric, and its entry stays 0 like those of
        // the unused registers.
        const auto& table = f.translator->input_vgpr_barycentrics;
        EXPECT_EQ(static_cast<u64>(table[0]), 84u);
        EXPECT_EQ(static_cast<u64>(table[1]), 84u);
        EXPECT_EQ(static_cast<u64>(table[2]), 79u);
        EXPECT_EQ(static_cast<u64>(table[3]), 79u);
        for (u32 i = 4; i < 16; ++i) {
            EXPECT_EQ(static_cast<u64>(table[i]), 0u) << i;
        }
    }
}

TEST(Prologue, EveryBarycentricInputTakesItsRegistersInBitOrder) {
    // All seven barycentric inputs: 2, 2, 2, 3, 2, 2, 2 registers.
    const std::vector<std::pair<Attribute, u32>> expected{
        {Attribute::BaryCoordSmoothSample, 2},  {Attribute::BaryCoordSmooth, 2},
        {Attribute::BaryCoordSmoothCentroid, 2}, {Attribute::BaryCoordPullModel, 3},
        {Attribute::BaryCoordNoPerspSample, 2},  {Attribute::BaryCoordNoPersp, 2},
        {Attribute::BaryCoordNoPerspCentroid, 2}};
    // Calls the table function directly with bits 0 to 6 set. The running register number then
    // walks through the expected list: entries 0-1 are the first pair, the pull model takes
    // entries 6-8, and the last pair ends at 14.
    const auto table = InputVgprBarycentrics(0x7F);
    u32 reg = 0;
    for (const auto& [attribute, count] : expected) {
        for (u32 i = 0; i < count; ++i, ++reg) {
            EXPECT_EQ(table[reg], attribute) << reg;
        }
    }
    // The counts add up to 2 + 2 + 2 + 3 + 2 + 2 + 2 = 15, which confirms that the loop above
    // compared all the entries in use.
    EXPECT_EQ(reg, 15u);
    // Not a pixel stage: no table.
    PrologueFixture f{SwStage::Vertex, HwStage::Vertex};
    // The same mask that fills fifteen entries for a pixel stage must be ignored here, so the
    // table equals a zero-initialised array.
    f.runtime_info.ps_input_addr = 0x7F;
    EXPECT_EQ(f.Build().input_vgpr_barycentrics, (std::array<Attribute, 16>{}));
}

TEST(Prologue, LineStippleMovesThePositionUpWithoutATableEntry) {
    PrologueFixture f{SwStage::Fragment, HwStage::Fragment};
    // Bit 0 takes v0-v1, bit 7 takes v2 and bit 8 takes v3. The stipple register is counted but
    // not written; if it were skipped in the count, position x would land in v2.
    f.runtime_info.ps_input_addr = 0x181; // perspective sample, line stipple, position x
    f.runtime_info.ps_input_ena = 0x181;
    f.profile.supports_amd_explicit_vertex_parameter = 1;
    f.SetAttr(Attribute::BaryCoordSmoothSample, 0, 1);
    f.SetAttr(Attribute::BaryCoordSmoothSample, 1, 2);
    f.SetAttr(Attribute::FragCoord, 0, std::bit_cast<u32>(3.0f) - 1);
    f.Run();
    EXPECT_EQ(f.V(2), UNTOUCHED); // the stipple register
    EXPECT_EQ(f.VF(3), 3.0f);
    EXPECT_EQ(static_cast<u64>(f.translator->input_vgpr_barycentrics[2]), 0u);
}

TEST(Prologue, WithoutABarycentricCapabilityTheRegistersAreCountedNotWritten) {
    PrologueFixture f{SwStage::Fragment, HwStage::Fragment};
    // The profile sets no barycentric support in this test. Bit 1 still takes two registers and
    // bit 3 three, so v0 to v4 keep the marker and position x goes to v5. Dropping the count would
    // shift the later inputs down to v0.
    f.runtime_info.ps_input_addr = 0x10A; // perspective center, pull model, position x
    f.runtime_info.ps_input_ena = 0x10A;
    f.SetAttr(Attribute::FragCoord, 0, std::bit_cast<u32>(7.0f) - 1);
    f.Run();
    for (u32 reg = 0; reg < 5; ++reg) {
        EXPECT_EQ(f.V(reg), UNTOUCHED) << reg;
    }
    EXPECT_EQ(f.VF(5), 7.0f);
}

TEST(Prologue, PositionRegistersReadTheFragmentCoordinateAndTheReciprocalOfW) {
    PrologueFixture f{SwStage::Fragment, HwStage::Fragment};
    // Bits 8 to 11 lay out x, y, z and w in v0 to v3. The enable mask 0xB00 leaves out bit 10, so
    // v2 reads 0 while w keeps its place in v3.
    f.runtime_info.ps_input_addr = 0xF00;
    f.runtime_info.ps_input_ena = 0xB00; // z disabled
    for (u32 comp = 0; comp < 4; ++comp) {
        for (u32 lane = 0; lane < PROLOGUE_LANES; ++lane) {
            // The four components are 2, 3, 4 and 5, equal in all lanes. The w register receives
            // the reciprocal, 1 / 5 = 0.2, rather than 5.
            f.eval.SetAttribute(Attribute::FragCoord, comp, lane, 2.0f + comp);
        }
    }
    f.Run();
    EXPECT_EQ(f.VF(0), 2.0f);
    EXPECT_EQ(f.VF(1), 3.0f);
    EXPECT_EQ(f.VF(2), 0.0f);
    EXPECT_EQ(f.VF(3), 0.2f);
}

TEST(Prologue, FrontFaceIsOneOrMinusOneOrAnInteger) {
    struct Case {
        u8 as_integer;
        u32 front;
        u32 expected;
    };
    // The integer flag selects the encoding: 1.0f or -1.0f as float bits when it is clear, 1 or 0
    // when it is set. The results are compared as raw bits, so one expected field serves both.
    for (const Case c : {Case{0, 1, std::bit_cast<u32>(1.0f)}, Case{0, 0, std::bit_cast<u32>(-1.0f)},
                         Case{1, 1, 1u}, Case{1, 0, 0u}}) {
        PrologueFixture f{SwStage::Fragment, HwStage::Fragment};
        f.runtime_info.ps_input_addr = 0x1000;
        f.runtime_info.ps_input_ena = 0x1000;
        f.runtime_info.front_face_int = c.as_integer;
        for (u32 lane = 0; lane < PROLOGUE_LANES; ++lane) {
            f.eval.SetAttributeU32(Attribute::IsFrontFace, 0, lane, c.front);
        }
        f.Run();
        EXPECT_EQ(f.V(0), c.expected) << int{c.as_integer} << " " << c.front;
    }
    // Not enabled: the register holds 0.
    PrologueFixture f{SwStage::Fragment, HwStage::Fragment};
    // Both inputs have a register but only bit 13 is enabled. The disabled front face writes 0 to
    // v0 and still pushes the ancillary word to v1, where lane 1 reads 0x40 + 1.
    f.runtime_info.ps_input_addr = 0x3000;
    f.runtime_info.ps_input_ena = 0x2000;
    f.SetAttr(Attribute::PackedAncillary, 0, 0x40);
    f.Run();
    EXPECT_EQ(f.V(0), 0u);
    EXPECT_EQ(f.V(1), 0x41u);
}

TEST(Prologue, SampleCoverageIsOneOrTheSampleMaskAndNothingForAHelper) {
    struct Case {
        u8 samples;
        u32 helper;
        u32 expected;
    };
    // With four samples the mask 0xFFFA is cut to its low four bits, giving 0xA. With a count of 1
    // or 0 the result is 1 even though bit 0 of that mask is clear, so the mask is not used there.
    // A helper invocation gives 0 in both forms.
    for (const Case c : {Case{1, 0, 1u}, Case{0, 0, 1u}, Case{1, 1, 0u}, Case{4, 0, 0xAu},
                         Case{4, 1, 0u}}) {
        PrologueFixture f{SwStage::Fragment, HwStage::Fragment};
        f.runtime_info.ps_input_addr = 0x4000;
        f.runtime_info.ps_input_ena = 0x4000;
        f.runtime_info.num_samples = c.samples;
        for (u32 lane = 0; lane < PROLOGUE_LANES; ++lane) {
            f.eval.SetAttributeU32(Attribute::SampleMask, 0, lane, 0xFFFA);
            f.eval.SetAttributeU32(Attribute::IsHelperInvocation, 0, lane, c.helper);
        }
        f.Run();
        EXPECT_EQ(f.V(0), c.expected) << int{c.samples} << " " << c.helper;
    }
}

/// A vertex-stage fixture with VertexId 1000 + lane, InstanceId 60 + lane, base vertex 100 and
/// base instance 10.
struct VertexFixture : PrologueFixture {
    // The count is the number of input registers filled beyond v0, so 0 still leaves the vertex
    // index in v0.
    VertexFixture(HwStage stage, u32 count) : PrologueFixture{SwStage::Vertex, stage} {
        runtime_info.num_input_vgprs = count;
        SetAttr(Attribute::VertexId, 0, 1000);
        SetAttr(Attribute::InstanceId, 0, 60);
        for (u32 lane = 0; lane < PROLOGUE_LANES; ++lane) {
            // The bases belong to the whole draw, so they are set without the lane offset that
            // SetAttr would add.
            eval.SetAttributeU32(Attribute::BaseVertex, 0, lane, 100);
            eval.SetAttributeU32(Attribute::BaseInstance, 0, lane, 10);
        }
    }
};

// Each input count adds registers: 1 brings v1, the instance divided by the first rate, and 3 also
// brings v2, divided by the second rate, and v3, the plain instance. For lane 1, 61 / 4 = 15 and
// 61 / 3 = 20, both rounded down. A count of 2 is not covered.
TEST(Prologue, VertexIndexRegistersFollowTheInputCountAndStepRates) {
    struct Case {
        u32 count;
        u32 rate0;
        u32 rate1;
        std::array<u32, 4> lane1; ///< v0-v3 of lane 1
    };
    // Instance 61 divided by the step rates; a rate of 0 gives 0.
    const std::vector<Case> cases{
        {0, 4, 3, {1001, UNTOUCHED, UNTOUCHED, UNTOUCHED}},
        {1, 4, 3, {1001, 15, UNTOUCHED, UNTOUCHED}},
        {3, 4, 0, {1001, 15, 0, 61}},
        {3, 0, 3, {1001, 0, 20, 61}},
    };
    for (const Case& c : cases) {
        VertexFixture f(HwStage::Vertex, c.count);
        f.runtime_info.step_rate_0 = c.rate0;
        f.runtime_info.step_rate_1 = c.rate1;
        f.Run();
        for (u32 reg = 0; reg < 4; ++reg) {
            EXPECT_EQ(f.V(reg), c.lane1[reg]) << "count " << c.count << " v" << reg;
        }
    }
    // The local stage: v1 = 0, v2 left alone, the instance in v3.
    VertexFixture f(HwStage::Local, 3);
    f.runtime_info.step_rate_0 = 4;
    f.Run();
    EXPECT_EQ(f.V(0), 1001u);
    EXPECT_EQ(f.V(1), 0u);
    EXPECT_EQ(f.V(2), UNTOUCHED);
    EXPECT_EQ(f.V(3), 61u);
}

// Without an addition by the fetch shader, v0 is 1001 - 100 = 901 and v3 is 61 - 10 = 51. When the
// layout names a register for a base, the fetch shader adds that base itself, so the index is left
// whole. The value 0xFF means that it names none. Vertex and instance are decided separately,
// which the last two cases show.
TEST(Prologue, IndirectDrawBasesGoToTheirUserDataAndComeOffTheIndexUnlessTheFetchShaderAdds) {
    struct Case {
        bool has_layout;
        u8 layout_vertex;
        u8 layout_instance;
        u32 v0;
        u32 v3;
    };
    const std::vector<Case> cases{
        {false, 0, 0, 901, 51},        // no fetch shader: the bases come off
        {true, 0xFF, 0xFF, 901, 51},   // a fetch shader without additions: the same
        {true, 5, 0xFF, 1001, 51},     // it adds s5: VertexId stays
        {true, 0xFF, 7, 901, 61},      // it adds s7: InstanceId stays
    };
    for (const Case& c : cases) {
        VertexFixture f(HwStage::Vertex, 3);
        f.runtime_info.num_user_data = 8;
        // Shader-register offsets for the vertex stage start at 0x4C, so these two select s5 and
        // s7, where the bases are expected after the run.
        f.runtime_info.vertex_offset_sh = 0x4C + 5;
        f.runtime_info.instance_offset_sh = 0x4C + 7;
        if (c.has_layout) {
            // The layout lives on the translator, so it is set between Build and Run; Run then
            // keeps this translator instead of making a new one.
            f.Build().fetch_layout =
                FetchShaderLayout{0, {}, c.layout_vertex, c.layout_instance};
        }
        f.Run();
        EXPECT_EQ(f.eval.ScalarReg(5), 100u);
        EXPECT_EQ(f.eval.ScalarReg(7), 10u);
        EXPECT_EQ(f.V(0), c.v0) << c.has_layout << " " << int{c.layout_vertex};
        EXPECT_EQ(f.V(3), c.v3) << c.has_layout << " " << int{c.layout_instance};
    }
    // Runs a draw whose bases belong in s5 and s7 with a layout that may name other registers. A
    // named register must match the one that receives the base, otherwise the shader would add an
    // unrelated value.
    const auto wrong = [](u8 layout_vertex, u8 layout_instance) {
        VertexFixture f(HwStage::Vertex, 3);
        f.runtime_info.vertex_offset_sh = 0x4C + 5;
        f.runtime_info.instance_offset_sh = 0x4C + 7;
        f.Build().fetch_layout = FetchShaderLayout{0, {}, layout_vertex, layout_instance};
        f.Run();
    };
    // EXPECT_EXIT runs the call in a child process, so the stop ends only that child and the
    // remaining checks still run.
    EXPECT_EXIT(wrong(6, 0xFF), ExitedWithCode(23),
                StopPattern("Assertion Failed!\nFetch shader in indirect draw uses wrong base "
                            "vertex"));
    // The vertex register 5 is correct here, so the run gets past the vertex check and stops at
    // the instance check.
    EXPECT_EXIT(wrong(5, 6), ExitedWithCode(23),
                StopPattern("Assertion Failed!\nFetch shader in indirect draw uses wrong base "
                            "instance"));
}

TEST(Prologue, HullDomainGeometryAndComputeSystemValues) {
    {
        PrologueFixture f{SwStage::TessellationControl, HwStage::Hull};
        // Two user-data registers take s0 and s1, so the system values follow from s2: first the
        // off-chip base, which is switched on below, then the tessellation factor base in s3.
        f.runtime_info.num_user_data = 2;
        f.runtime_info.hull.offchip_lds_enable = 1;
        f.SetAttr(Attribute::PrimitiveId, 0, 40);
        f.SetAttr(Attribute::PackedHullInvocationInfo, 0, 50);
        f.SetAttr(Attribute::OffChipLdsBase, 0, 0x7000);
        f.SetAttr(Attribute::TessFactorsBufferBase, 0, 0x9000);
        f.Run();
        EXPECT_EQ(f.V(0), 41u);
        EXPECT_EQ(f.V(1), 51u);
        EXPECT_EQ(f.eval.ScalarReg(2), 0x7000u); // the scalar writes come from the first lane
        EXPECT_EQ(f.eval.ScalarReg(3), 0x9000u);
    }
    {
        // The logical stage chooses the domain layout although the hardware stage is Vertex: the
        // two coordinates, a 0 in v2 and the primitive id in v3.
        PrologueFixture f{SwStage::TessellationEval, HwStage::Vertex};
        for (u32 lane = 0; lane < PROLOGUE_LANES; ++lane) {
            f.eval.SetAttribute(Attribute::TessellationEvaluationPointU, 0, lane, 0.25f);
            f.eval.SetAttribute(Attribute::TessellationEvaluationPointV, 0, lane, 0.5f);
        }
        f.SetAttr(Attribute::PrimitiveId, 0, 8);
        f.Run();
        EXPECT_EQ(f.VF(0), 0.25f);
        EXPECT_EQ(f.VF(1), 0.5f);
        EXPECT_EQ(f.V(2), 0u);
        EXPECT_EQ(f.V(3), 9u);
    }
    struct GsCase {
        u32 primitive;
        std::array<u32, 7> regs;
    };
    const u32 U = UNTOUCHED;
    // The primitive type sets how many vertex registers are filled, and each holds the index of
    // its vertex. The primitive id always sits in v2, so the indices go to v0, v1 and then v3
    // onwards. Type 4 gives 0, 1, 21, 2, while type 1 has a single vertex and leaves v1 untouched.
    const std::vector<GsCase> gs_cases{
        {4, {0, 1, 21, 2, U, U, U}},  {1, {0, U, 21, U, U, U, U}}, {2, {0, 1, 21, U, U, U, U}},
        {10, {0, 1, 21, 2, 3, U, U}}, {13, {0, 1, 21, 2, 3, 4, 5}},
    };
    for (const GsCase& c : gs_cases) {
        PrologueFixture f{SwStage::Geometry, HwStage::Geometry};
        f.runtime_info.geometry.gs_input_primitive = c.primitive;
        f.SetAttr(Attribute::PrimitiveId, 0, 20);
        f.Run();
        for (u32 reg = 0; reg < 7; ++reg) {
            EXPECT_EQ(f.V(reg), c.regs[reg]) << "type " << c.primitive << " v" << reg;
        }
    }
    {
        PrologueFixture f{SwStage::Compute, HwStage::Compute};
        f.runtime_info.num_user_data = 3;
        // Only x and z are enabled, and the ids are packed without a gap: after three user-data
        // registers x goes to s3 and z to s4. The marker in s5 shows that the disabled y takes no
        // register.
        f.runtime_info.compute.tgid_enable = {1, 0, 1};
        for (u32 axis = 0; axis < 3; ++axis) {
            f.SetAttr(Attribute::LocalInvocationId, axis, axis);
            f.SetAttr(Attribute::WorkgroupId, axis, 70 + axis);
        }
        f.eval.SetScalarReg(5, UNTOUCHED);
        f.Run();
        EXPECT_EQ(f.eval.ScalarReg(3), 70u);
        EXPECT_EQ(f.eval.ScalarReg(4), 72u);
        EXPECT_EQ(f.eval.ScalarReg(5), UNTOUCHED);
    }
}

TEST(Prologue, RegisterOverflowAndAnUnknownStageStop) {
    // With the compute stage, the total of scalar registers asked for is the user-data count plus
    // three when the workgroup ids are on.
    const auto run = [](SwStage stage, u32 user_data, u8 tgid) {
        PrologueFixture f{stage, HwStage::Compute};
        f.runtime_info.num_user_data = user_data;
        f.runtime_info.compute.tgid_enable = {tgid, tgid, tgid};
        f.Run();
    };
    EXPECT_EXIT(run(SwStage::Compute, 104, 0), ExitedWithCode(23),
                StopPattern("Unreachable code!\nOverflow on register arithmetic"));
    // Reaches the same total of 104 as the case above by another path: 101 user-data registers
    // plus three workgroup ids. The limit therefore holds for the system values too, not just for
    // the user data.
    EXPECT_EXIT(run(SwStage::Compute, 101, 1), ExitedWithCode(23),
                StopPattern("Unreachable code!\nOverflow on register arithmetic"));
    // The cast makes a stage value that the prologue does not handle, which must stop rather than
    // leave the registers unfilled.
    EXPECT_EXIT(run(static_cast<SwStage>(6), 0, 0), ExitedWithCode(23),
                StopPattern("Unreachable code!\nUnknown shader stage"));
}

TEST(ScratchRegisters, SixKeysTakeTheLastSixRegistersAndASeventhStops) {
    TranslatorFixture f;
    // Leaves v250 to v255 for scratch use, the last six of 256 vector registers.
    f.runtime_info.allocated_vgpr_count = 250;
    Translator t{f.info, f.runtime_info, f.profile};
    for (u32 key = 0; key < 6; ++key) {
        // New keys take registers in the order they are first asked for, not by their value: 0
        // gets v250, 256 gets v251 and 1280 gets v255.
        EXPECT_EQ(t.GetScratchVgpr(key * 256), 250 + key);
        EXPECT_EQ(t.GetScratchVgpr(0), 250u); // a known key takes no new register
    }
    // The key 1792 has not been seen before, so it would need a register after v255.
    EXPECT_EXIT(static_cast<void>(t.GetScratchVgpr(7 * 256)), ExitedWithCode(23),
                StopPattern("Assertion Failed!\nOut of VGPRs"));
}

TEST(UserDataRegisters, ShaderRegisterOffsetsMapByStage) {
    struct Case {
        u16 offset;
        HwStage stage;
        u8 expected;
    };
    // The result is the distance from the first user-data register of the stage: 0x4C for Vertex,
    // 0xCC for Export, 0x14C for Local, and 0 for Fragment and Hull. Offset 0 means no register
    // and gives 0xFF, even for Fragment, where the subtraction alone would give register 0.
    for (const Case c : {Case{0x4C + 3, HwStage::Vertex, 3}, Case{0, HwStage::Vertex, 0xFF},
                         Case{0, HwStage::Fragment, 0xFF}, Case{0xCC + 15, HwStage::Export, 15},
                         Case{0x14C, HwStage::Local, 0}, Case{9, HwStage::Fragment, 9},
                         Case{15, HwStage::Hull, 15}}) {
        EXPECT_EQ(UdRegFromShOffset(c.offset, c.stage), c.expected) << c.offset;
    }
    // Offsets on both sides of the sixteen-register range must stop: 0x4C + 16 is one past the
    // vertex range and 0x4B is one before it, where an unsigned subtraction would otherwise wrap
    // round.
    for (const auto& [offset, stage] : {std::pair<u16, HwStage>{0x4C + 16, HwStage::Vertex},
                                        {0x4B, HwStage::Vertex},
                                        {16, HwStage::Geometry}}) {
        EXPECT_EXIT(static_cast<void>(UdRegFromShOffset(offset, stage)), ExitedWithCode(23),
                    StopPattern("Assertion Failed!\nOut of bounds indirect SGPR copy"))
            << offset;
    }
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
