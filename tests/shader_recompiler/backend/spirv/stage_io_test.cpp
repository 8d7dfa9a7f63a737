// The stage interface of graphics modules (inputs, outputs, the context access emitters that use
// them) read back with spirv-dis; spirv-val passes on every module, including the profile variants
// the test device lacks (the AMD and KHR barycentric paths).

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/stage_test_program.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/attribute.h"

namespace {

using namespace ZqTest;

/// The raw id named `name` ("%12"), or "" when no OpName gives it.
std::string IdOf(const std::string& dis, const std::string& name) {
    std::smatch m;
    // The closing quote makes the match exact, so "fs_in_attr0" does not find "fs_in_attr0_p". The
    // name goes into the pattern unescaped and must hold no regex metacharacters.
    const std::regex re{"OpName (%[0-9]+) \"" + name + "\""};
    return std::regex_search(dis, m, re) ? m[1].str() : std::string{};
}

// Plain substring search: regex characters in the needle are literal, and a prefix such as
// "vs_in_attr" also finds the numbered names that start with it.
bool Has(const std::string& dis, const std::string& needle) {
    return dis.find(needle) != std::string::npos;
}

/// Whether the variable named `name` carries the decoration text ("Location 1", "Flat").
bool Decorated(const std::string& dis, const std::string& name, const std::string& decoration) {
    const std::string id = IdOf(dis, name);
    // The newline after the decoration keeps "Location 1" from matching "Location 10", and the
    // space after the id keeps %1 from matching %12. A variable with no OpName gives false, so an
    // EXPECT_FALSE on this helper also holds when the variable does not exist.
    return !id.empty() && Has(dis, "OpDecorate " + id + " " + decoration + "\n");
}

/// The input variable that carries the built-in (its id), or "".
std::string BuiltIn(const std::string& dis, const std::string& builtin) {
    std::smatch m;
    // Matches OpDecorate on a whole variable, not OpMemberDecorate on a block member. The trailing
    // newline keeps one built-in name from matching a longer one. With several matches the first
    // id is returned, so tests that care about duplicates count the text instead.
    const std::regex re{"OpDecorate (%[0-9]+) BuiltIn " + builtin + "\n"};
    return std::regex_search(dis, m, re) ? m[1].str() : std::string{};
}

// ---- fragment inputs -------------------------------------------------------------------------

struct BaryCase {
    // Shown through SCOPED_TRACE, so a failed expectation tells which case it belongs to.
    const char* name;
    Bary bary;
    // Attributes read in this order and added into one colour. Component 1 is read, except for
    // SampleIndex, which is a plain integer.
    std::vector<Attribute> reads;
    std::vector<const char*> present; ///< built-ins declared
    // Built-ins that must have no decorated variable, for example those of the other vendor path
    // or a SampleId that no read asked for.
    std::vector<const char*> absent;
    std::size_t khr_smooth; ///< BaryCoordKHR inputs
};

TEST(StageInputs, FragmentBarycentricsPerProfile) {
    const std::vector<BaryCase> cases{
        {"khr smooth rows share one input",
         Bary::Khr,
         {Attribute::BaryCoordSmooth, Attribute::BaryCoordSmoothCentroid,
          Attribute::BaryCoordSmoothSample, Attribute::SampleIndex},
         {"SampleId"},
         {"BaryCoordSmoothAMD"},
         1},
        {"khr smooth sample alone adds SampleId",
         Bary::Khr,
         {Attribute::BaryCoordSmoothSample},
         {"SampleId"},
         {},
         1},
        {"khr smooth rows without SampleIndex",
         Bary::Khr,
         {Attribute::BaryCoordSmooth, Attribute::BaryCoordSmoothCentroid},
         {},
         {"SampleId"},
         1},
        {"khr pull model needs FragCoord",
         Bary::Khr,
         {Attribute::BaryCoordPullModel},
         {"FragCoord"},
         {"BaryCoordPullModelAMD"},
         1},
        {"amd pull model",
         Bary::Amd,
         {Attribute::BaryCoordPullModel},
         {"BaryCoordPullModelAMD"},
         {"FragCoord", "BaryCoordKHR"},
         0},
        {"amd rows",
         Bary::Amd,
         {Attribute::BaryCoordSmooth, Attribute::BaryCoordSmoothCentroid,
          Attribute::BaryCoordSmoothSample, Attribute::BaryCoordNoPersp,
          Attribute::BaryCoordNoPerspSample},
         {"BaryCoordSmoothAMD", "BaryCoordSmoothCentroidAMD", "BaryCoordSmoothSampleAMD",
          "BaryCoordNoPerspAMD", "BaryCoordNoPerspSampleAMD"},
         {"SampleId"},
         0},
        {"khr no-perspective rows",
         Bary::Khr,
         {Attribute::BaryCoordNoPersp, Attribute::BaryCoordNoPerspSample},
         {},
         {"BaryCoordKHR"},
         0},
    };
    for (const BaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh program per case, since the declared inputs depend on the reads collected in it
        // and on the barycentric path given here.
        StageProgram t{HwStage::Fragment, SwStage::Fragment, c.bary};
        t.runtime_info.color_buffers[0].raw = 7u << 6; // Float
        IR::Inst* sum = nullptr;
        for (const Attribute a : c.reads) {
            // SampleIndex is a u32 while the sum is built with FPAdd32, so its bits are cast to
            // f32 first. The numeric value does not matter, as the tests look at the module text
            // and do not run it.
            IR::Inst* v = a == Attribute::SampleIndex
                              ? t.Add(t.b, Opcode::BitCastF32U32, {Value{t.GetU32(a)}})
                              : t.Get(a, 1);
            // The first read starts the sum as it is and later ones are added to it, so each read
            // ends up feeding the colour. A case with a single read therefore has no addition.
            sum = sum ? t.Add(t.b, Opcode::FPAdd32, {Value{sum}, Value{v}}) : v;
        }
        t.Colour(Value{sum});
        const std::string dis = t.Finish();
        for (const char* builtin : c.present) {
            EXPECT_FALSE(BuiltIn(dis, builtin).empty()) << builtin << "\n" << dis;
        }
        for (const char* builtin : c.absent) {
            EXPECT_TRUE(BuiltIn(dis, builtin).empty()) << builtin << "\n" << dis;
        }
        // Counts decorations rather than looking for one, which is how sharing is proved: the
        // first case reads three smooth rows and must still give 1. The newline and the "BuiltIn "
        // prefix leave the no-perspective KHR built-in out of the count, so that case expects 0.
        EXPECT_EQ(Count(dis, "BuiltIn BaryCoordKHR\n"), c.khr_smooth) << dis;
        // Checked for the lone sample read, where nothing else in the program could bring in the
        // interpolation instruction or the SampleId it needs.
        if (c.bary == Bary::Khr && c.reads.size() == 1 && c.reads[0] == Attribute::BaryCoordSmoothSample) {
            EXPECT_TRUE(Has(dis, "InterpolateAtSample")) << dis;
        }
    }
}

// A smooth read of component 1 is component 2 of the KHR vector and component 1 of the AMD pair;
// the KHR pull model is bary.y * w, bary.z * w and w itself.
TEST(StageInputs, BarycentricComponents) {
    {
        StageProgram t{HwStage::Fragment, SwStage::Fragment, Bary::Khr};
        t.Colour(Value{t.Get(Attribute::BaryCoordSmooth, 1)});
        const std::string dis = t.Finish();
        const std::string khr = BuiltIn(dis, "BaryCoordKHR");
        // ASSERT leaves the test here on an empty id, because the pattern below is built from it.
        ASSERT_FALSE(khr.empty());
        // In this regex "." does not match a newline, so the extract has to stand on the line
        // directly after the load of the KHR input. That ties index 2 to this vector and not to
        // some other composite.
        EXPECT_TRUE(std::regex_search(dis, std::regex{"OpLoad %[0-9]+ " + khr +
                                                      "\n.*OpCompositeExtract %[0-9]+ %[0-9]+ 2"}))
            << dis;
    }
    {
        StageProgram t{HwStage::Fragment, SwStage::Fragment, Bary::Amd};
        t.Colour(Value{t.Get(Attribute::BaryCoordSmooth, 1)});
        const std::string dis = t.Finish();
        EXPECT_FALSE(BuiltIn(dis, "BaryCoordSmoothAMD").empty());
    }
    {
        StageProgram t{HwStage::Fragment, SwStage::Fragment, Bary::Khr};
        IR::Inst* a = t.Get(Attribute::BaryCoordPullModel, 0);
        IR::Inst* w = t.Get(Attribute::BaryCoordPullModel, 2);
        IR::Inst* f = t.Get(Attribute::FragCoord, 3);
        // The three values go to separate components instead of a sum, so the counts below see
        // just the arithmetic that the reads themselves produce.
        t.Set(Attribute::RenderTarget0, Value{a}, 0);
        t.Set(Attribute::RenderTarget0, Value{w}, 1);
        t.Set(Attribute::RenderTarget0, Value{f}, 2);
        const std::string dis = t.Finish();
        // One multiplication is the budget for all three reads: component 0 is bary.y * w and uses
        // it, while component 2 and FragCoord.w are w as loaded.
        EXPECT_EQ(Count(dis, "OpFMul"), 1u) << dis;
        EXPECT_EQ(Count(dis, "OpFDiv"), 0u) << "FragCoord.w comes back as loaded\n" << dis;
    }
}

TEST(StageInputs, FragmentParametersAndClipAttribute) {
    StageProgram t{HwStage::Fragment, SwStage::Fragment};
    t.runtime_info.clip_attribute_count = 1;
    // The count includes the clip attribute's record: two parameters plus one. The clip record
    // comes last, at index 3 - 1 = 2, which is why the Param2 read below reaches it.
    t.runtime_info.num_fs_inputs = 3;
    // The first value is the slot the input reads from. The clip attribute occupies location 0, so
    // slots move up by one: 4 becomes 5 and, for the next record, 7 becomes 8.
    t.runtime_info.fs_inputs[0] = {4, 0, 0, 0};
    t.runtime_info.fs_inputs[1] = {7, 0, 0, 0};
    t.info.fs_input_interpolation[0] = {0, 0}; // never recorded: NoPerspective
    t.info.fs_input_interpolation[1] = {1, 5}; // smooth, centroid
    IR::Inst* p0 = t.Get(Attribute::Param0, 0);
    IR::Inst* p1 = t.Get(Attribute::Param1, 1);
    IR::Inst* clip = t.Get(Attribute::Param2, 2); // the clip attribute's record
    t.Set(Attribute::RenderTarget0, Value{p0}, 0);
    t.Set(Attribute::RenderTarget0, Value{p1}, 1);
    t.Set(Attribute::RenderTarget0, Value{clip}, 2);
    const std::string dis = t.Finish();
    EXPECT_TRUE(Decorated(dis, "fs_in_attr0", "Location 5")) << dis;
    EXPECT_TRUE(Decorated(dis, "fs_in_attr0", "NoPerspective")) << dis;
    EXPECT_TRUE(Decorated(dis, "fs_in_attr1", "Location 8")) << dis;
    EXPECT_TRUE(Decorated(dis, "fs_in_attr1", "Centroid")) << dis;
    EXPECT_FALSE(Decorated(dis, "fs_in_attr1", "NoPerspective")) << dis;
    EXPECT_TRUE(Decorated(dis, "cldist_attr0", "Location 0")) << dis;
    // Record 2 must appear as cldist_attr0 and not a second time as an ordinary parameter.
    EXPECT_TRUE(IdOf(dis, "fs_in_attr2").empty()) << dis;
}

TEST(StageInputs, DefaultAndFlatInputs) {
    StageProgram t{HwStage::Fragment, SwStage::Fragment};
    t.runtime_info.num_fs_inputs = 3;
    // The second value marks a default input and the third a flat one. The records cover default
    // alone, default with flat, and flat alone; the flat mark wins over the default one, so
    // records 1 and 2 both become real variables.
    t.runtime_info.fs_inputs[0] = {0, 1, 0, 0};
    t.runtime_info.fs_inputs[1] = {1, 1, 1, 0};
    t.runtime_info.fs_inputs[2] = {2, 0, 1, 0};
    t.info.fs_input_interpolation[1] = {4, 0};
    // Mode 4 is flat, in step with the flat mark of the record above. The 6 adds Sample, which has
    // to survive next to Flat, as the last check shows.
    t.info.fs_input_interpolation[2] = {4, 6};
    t.Colour(Value{t.Add(t.b, Opcode::FPAdd32,
                         {Value{t.Get(Attribute::Param1)}, Value{t.Get(Attribute::Param2)}})});
    const std::string dis = t.Finish();
    EXPECT_TRUE(IdOf(dis, "fs_in_attr0").empty()) << "a default, non-flat input is a constant";
    EXPECT_TRUE(Decorated(dis, "fs_in_attr1", "Flat")) << dis;
    EXPECT_TRUE(Decorated(dis, "fs_in_attr2", "Flat")) << dis;
    EXPECT_TRUE(Decorated(dis, "fs_in_attr2", "Sample")) << dis;
}

// Per-vertex inputs: a three-element array with the KHR barycentrics; with the AMD extension the
// prologue loads the three vertices with InterpolateAtVertexAMD and reads extract from them.
TEST(StageInputs, PerVertexInputs) {
    {
        StageProgram t{HwStage::Fragment, SwStage::Fragment, Bary::Khr};
        t.runtime_info.num_fs_inputs = 1;
        // Mode 3 asks for the input per vertex, without interpolation.
        t.info.fs_input_interpolation[0] = {3, 0};
        // Component 1 of vertex 2; the last argument of Get picks the vertex.
        t.Colour(Value{t.Get(Attribute::Param0, 1, 2)});
        const std::string dis = t.Finish();
        // The KHR array has the "_p" suffix in its name, whereas the AMD variable below keeps the
        // plain name. IdOf matches whole names, so the suffix has to be spelled out.
        EXPECT_TRUE(Decorated(dis, "fs_in_attr0_p", "PerVertexKHR")) << dis;
        EXPECT_FALSE(Has(dis, "InterpolateAtVertexAMD")) << dis;
    }
    {
        StageProgram t{HwStage::Fragment, SwStage::Fragment, Bary::Amd};
        t.runtime_info.num_fs_inputs = 2;
        t.runtime_info.fs_inputs[1].source_param = 1;
        t.info.fs_input_interpolation[0] = {3, 0};
        // A smooth input beside the per-vertex one. It must add no vertex loads, otherwise the
        // count below would be 6 and not 3.
        t.info.fs_input_interpolation[1] = {1, 0};
        t.Colour(Value{t.Add(t.b, Opcode::FPAdd32,
                             {Value{t.Get(Attribute::Param0, 1, 2)},
                              Value{t.Get(Attribute::Param1, 0)}})});
        const std::string dis = t.Finish();
        EXPECT_TRUE(Decorated(dis, "fs_in_attr0", "ExplicitInterpAMD")) << dis;
        // The shader reads vertex 2 alone, yet the count is 3, because the loads are made per
        // input and not per read.
        EXPECT_EQ(Count(dis, "InterpolateAtVertexAMD"), 3u)
            << "three vertices of the one per-vertex input\n"
            << dis;
    }
    {
        StageProgram t{HwStage::Fragment, SwStage::Fragment, Bary::Amd};
        t.runtime_info.num_fs_inputs = 1;
        // With the AMD path but no per-vertex input, the module must hold no vertex loads
        // whatsoever.
        t.info.fs_input_interpolation[0] = {1, 0};
        t.Colour(Value{t.Get(Attribute::Param0)});
        EXPECT_FALSE(Has(t.Finish(), "InterpolateAtVertexAMD"));
    }
}

TEST(StageInputsDeathTest, LoadedPerVertexReadPastVertexTwoStops) {
    StageProgram t{HwStage::Fragment, SwStage::Fragment, Bary::Amd};
    t.runtime_info.num_fs_inputs = 1;
    t.info.fs_input_interpolation[0] = {3, 0};
    // Vertices run from 0 to 2, so 3 is the first index past the loaded values.
    t.Colour(Value{t.Get(Attribute::Param0, 0, 3)});
    // The death tests do the finishing steps by hand instead of calling Finish. That leaves Emit
    // as the sole statement inside EXPECT_EXIT, so a stop in the setup cannot be taken for the
    // expected one.
    t.Add(t.b, Opcode::Epilogue);
    t.Syntax({BlockNode(t.b), ReturnNode()});
    t.CollectInfo();
    // EXPECT_EXIT runs Emit in a child process and wants both exit code 23 and this text on
    // stderr. The text tells this stop from others that end with the same code.
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23), "GetParam: Assertion Failed!");
}

TEST(StageInputsDeathTest, MoreThanThirtyTwoInputsStop) {
    StageProgram t{HwStage::Fragment, SwStage::Fragment};
    // Taking off the clip record leaves 34 - 1 = 33 parameters, one more than the limit of 32. The
    // program reads none of them, so the count by itself has to cause the stop.
    t.runtime_info.num_fs_inputs = 34;
    t.runtime_info.clip_attribute_count = 1;
    t.Syntax({BlockNode(t.b), ReturnNode()});
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                "Unreachable code!\nOverflow on register arithmetic");
}

// ---- vertex inputs ---------------------------------------------------------------------------

Shader::FetchSharp SharpOf(u32 data_format, u32 number_format) {
    Shader::FetchSharp sharp;
    // Number format goes in from bit 12 and data format from bit 15 of the high half, so a number
    // format above 7 would spill into the data format. SharpOf(14, 7) gives 0x70000 | 0x7000 |
    // 0xFAC = 0x77FAC. The widening to u64 comes before the shift by 32, which would be undefined
    // on a u32.
    sharp.words[1] = u64{(number_format << 12) | (data_format << 15) | 0xFACu} << 32;
    return sharp;
}

TEST(StageInputs, VertexAttributesFollowTheEffectiveNumberFormat) {
    StageProgram t{HwStage::Vertex, SwStage::Vertex};
    Shader::FetchSharpCapture capture;
    // The capture refers to the program's own info, so t has to outlive its use.
    capture.info = &t.info;
    capture.layout.emplace();
    // ordinal, destination, components, table register, dword offset, index source, ...
    capture.layout->attributes = {
        {0, 4, 4, 104, 0, 0, 0, 0, 0},
        {1, 8, 4, 104, 4, 0, 0, 0, 0},
        {2, 12, 4, 104, 8, 3, 0, 0, 0},
    };
    // One sharp per attribute in the same order: attribute 0 gets the first, attribute 1 the
    // second, attribute 2 the third.
    capture.sharps = {SharpOf(4, 0), SharpOf(14, 5), SharpOf(14, 7)}; // Format32 Unorm, Sint, Float
    // Must be set before the program is finished, since the vertex inputs take their formats from
    // this capture.
    Shader::ThreadFetchSharpCapture() = &capture;
    IR::Inst* a = t.Get(Attribute::Param0, 3);
    IR::Inst* bb = t.Get(Attribute::Param1, 0);
    IR::Inst* c = t.Get(Attribute::Param2, 1);
    IR::Inst* lane = t.Add(t.b, Opcode::LaneId);
    t.Set(Attribute::Position0, Value{a}, 0);
    t.Set(Attribute::Position0, Value{bb}, 1);
    t.Set(Attribute::Position0, Value{c}, 2);
    t.Set(Attribute::Position0, Value{t.Add(t.b, Opcode::BitCastF32U32, {Value{lane}})}, 3);
    const std::string dis = t.Finish();
    // The capture is a local object, so the thread's pointer to it has to be cleared before the
    // test returns. A later test on the same thread, such as the one without a fetch shader, would
    // otherwise find a dangling pointer.
    Shader::ThreadFetchSharpCapture() = nullptr;
    EXPECT_TRUE(Decorated(dis, "vs_in_attr0", "Location 0")) << dis;
    EXPECT_TRUE(Decorated(dis, "vs_in_attr1", "Location 1")) << dis;
    // The third attribute has index source 3 where the others have 0. That changes the name to the
    // instance form but leaves its location at the ordinal.
    EXPECT_TRUE(Decorated(dis, "vs_instance_attr2", "Location 2")) << dis;
    // Format32 Unorm reads as Uint: a u32 vector input, whose value reaches the shader as bits.
    const std::string u32vec = IdOf(dis, "u32vec4_id");
    const std::string i32vec = IdOf(dis, "i32vec4_id");
    const std::string f32vec = IdOf(dis, "f32vec4_id");
    // Follows a variable to the type it holds in two steps: the OpVariable line gives the pointer
    // type, and the OpTypePointer line of that id gives the pointee. Ids are compared with the
    // named vector types, so the test does not depend on how ids are numbered.
    const auto pointee = [&](const std::string& var) {
        std::smatch m;
        const std::regex var_re{var + " = OpVariable (%[0-9]+) Input"};
        if (!std::regex_search(dis, m, var_re)) {
            return std::string{};
        }
        // The pattern is built from m before the next search overwrites m.
        const std::regex ptr_re{m[1].str() + " = OpTypePointer Input (%[0-9]+)"};
        return std::regex_search(dis, m, ptr_re) ? m[1].str() : std::string{};
    };
    EXPECT_EQ(pointee(IdOf(dis, "vs_in_attr0")), u32vec);
    EXPECT_EQ(pointee(IdOf(dis, "vs_in_attr1")), i32vec);
    EXPECT_EQ(pointee(IdOf(dis, "vs_instance_attr2")), f32vec);
    // The float attribute needs no cast, so a fourth one would mean that it is converted too.
    EXPECT_EQ(Count(dis, "OpBitcast"), 3u) << "two integer attributes and the lane id\n" << dis;
    // The lane id of a vertex stage is not Flat (Vulkan allows Flat on fragment inputs only).
    const std::string lane_id = BuiltIn(dis, "SubgroupLocalInvocationId");
    // With an empty id the needle below could not occur in the text and the Flat check would pass
    // without testing anything.
    ASSERT_FALSE(lane_id.empty());
    EXPECT_FALSE(Has(dis, "OpDecorate " + lane_id + " Flat"));
}

TEST(StageInputs, VertexWithoutFetchShader) {
    StageProgram t{HwStage::Vertex, SwStage::Vertex};
    // BaseVertex is an integer, so its bits are cast to fit the float position component.
    t.Set(Attribute::Position0,
          Value{t.Add(t.b, Opcode::BitCastF32U32, {Value{t.GetU32(Attribute::BaseVertex)}})}, 0);
    const std::string dis = t.Finish();
    // The program reads neither the vertex nor the instance index, yet both are expected to be
    // declared. BaseInstance, in contrast, is declared on use and must be absent.
    EXPECT_FALSE(BuiltIn(dis, "VertexIndex").empty());
    EXPECT_FALSE(BuiltIn(dis, "InstanceIndex").empty());
    EXPECT_FALSE(BuiltIn(dis, "BaseVertex").empty());
    EXPECT_TRUE(BuiltIn(dis, "BaseInstance").empty());
    EXPECT_FALSE(Has(dis, "vs_in_attr"));
}

// ---- geometry and tessellation ---------------------------------------------------------------

TEST(StageInputs, GeometryInputsByPrimitiveAndVertexSize) {
    struct Case {
        u32 primitive;
        u32 dwords;
        u32 vertices;
        u32 generic;
    };
    // One vec4 of the vertex size is the position and the rest are generic inputs: 12 dwords give
    // 12 / 4 - 1 = 2, 8 give 1 and 4 give 0. Sizes of 2 and 0 dwords, below a single vec4, must
    // also give 0 and not wrap around.
    for (const Case c : {Case{12, 12, 6, 2}, Case{4, 4, 3, 0}, Case{10, 8, 4, 1}, Case{1, 2, 1, 0},
                         Case{2, 0, 2, 0}}) {
        SCOPED_TRACE(testing::Message() << "primitive " << c.primitive << " dwords " << c.dwords);
        StageProgram t{HwStage::Geometry, SwStage::Geometry};
        t.runtime_info.geometry.gs_input_primitive = c.primitive;
        t.runtime_info.geometry.gs_input_vertex_dwords = c.dwords;
        t.runtime_info.geometry.gs_output_primitive = c.primitive == 1 ? 0 : 2;
        // Reads the last valid vertex, for example index 5 of 6, so the access lies at the upper
        // edge of the input array.
        IR::Inst* x = t.Get(Attribute::Position0, 0, c.vertices - 1);
        if (c.generic > 0) {
            x = t.Add(t.b, Opcode::FPAdd32,
                      {Value{x}, Value{t.Get(Attribute::Param0, 1, c.vertices - 1)}});
        }
        t.Set(Attribute::Position0, Value{x}, 0);
        // Matches the single parameter, Param0, stored on the next line.
        t.info.gs_output_attribute_count = 1;
        t.Set(Attribute::Param0, Value{x}, 0);
        const std::string dis = t.Finish();
        const std::string gl_in = IdOf(dis, "gl_in");
        ASSERT_FALSE(gl_in.empty()) << dis;
        EXPECT_TRUE(std::regex_search(
            dis, std::regex{"OpConstant %[0-9]+ " + std::to_string(c.vertices) + "\n"}));
        // Runs one past the largest generic count, 2, so surplus variables are caught as well as
        // missing ones.
        for (u32 i = 0; i < 3; ++i) {
            const std::string name = "gs_in_attr" + std::to_string(i);
            EXPECT_EQ(!IdOf(dis, name).empty(), i < c.generic) << name << "\n" << dis;
        }
        EXPECT_TRUE(Decorated(dis, "out_attr0", "Location 0")) << dis;
    }
}

TEST(StageInputs, TessellationArrays) {
    {
        // Control stage: input stride 20 bytes is two vec4 per vertex; no output stride gives no
        // out_attrs and the patch outputs start at location 0.
        StageProgram t{HwStage::Hull, SwStage::TessellationControl};
        // 20 bytes round up to 32, that is two slots of 16 bytes, which makes the read of slot 1
        // below valid.
        t.runtime_info.hull.in_cp_stride = 20;
        t.runtime_info.hull.out_cp_stride = 0;
        IR::Inst* v = t.Add(t.b, Opcode::GetTessGenericAttribute,
                            {Value{t.GetU32(Attribute::InvocationId)}, Value{1u}, Value{3u}});
        t.Add(t.b, Opcode::SetPatch, {Value{IR::Patch::TessellationLodLeft}, Value{v}});
        t.Add(t.b, Opcode::SetPatch, {Value{IR::Patch::TessellationLodInteriorU}, Value{v}});
        // Component0 + 1 is the second component of the first patch vec4, so it lands in
        // patch_out0.
        t.Add(t.b, Opcode::SetPatch,
              {Value{static_cast<IR::Patch>(static_cast<u32>(IR::Patch::Component0) + 1)}, Value{v}});
        const std::string dis = t.Finish();
        EXPECT_TRUE(Decorated(dis, "in_attrs", "Location 0")) << dis;
        EXPECT_TRUE(std::regex_search(dis, std::regex{"OpConstant %[0-9]+ 32\n"})) << dis;
        EXPECT_TRUE(IdOf(dis, "out_attrs").empty());
        EXPECT_TRUE(Decorated(dis, "patch_out0", "Location 0")) << dis;
        EXPECT_TRUE(Decorated(dis, "patch_out0", "Patch")) << dis;
        EXPECT_FALSE(BuiltIn(dis, "TessLevelOuter").empty());
        EXPECT_FALSE(BuiltIn(dis, "TessLevelInner").empty());
    }
    {
        // Control stage writing its own control point's outputs (two vec4 per point).
        StageProgram t{HwStage::Hull, SwStage::TessellationControl};
        t.runtime_info.hull.in_cp_stride = 32;
        t.runtime_info.hull.out_cp_stride = 32;
        IR::Inst* v = t.Add(t.b, Opcode::GetTessGenericAttribute,
                            {Value{t.GetU32(Attribute::InvocationId)}, Value{1u}, Value{0u}});
        t.Add(t.b, Opcode::SetTcsGenericAttribute, {Value{v}, Value{1u}, Value{0u}});
        // Reads back slot 1, component 0 of control point 0. The result is stored in another slot,
        // so the read has a use.
        IR::Inst* back = t.Add(t.b, Opcode::ReadTcsGenericOuputAttribute,
                               {Value{0u}, Value{1u}, Value{0u}});
        t.Add(t.b, Opcode::SetTcsGenericAttribute, {Value{back}, Value{0u}, Value{2u}});
        IR::Inst* packed = t.GetU32(Attribute::PackedHullInvocationInfo);
        t.Add(t.b, Opcode::SetTcsGenericAttribute,
              {Value{t.Add(t.b, Opcode::BitCastF32U32, {Value{packed}})}, Value{0u}, Value{3u}});
        const std::string dis = t.Finish();
        EXPECT_TRUE(Decorated(dis, "out_attrs", "Location 0")) << dis;
        EXPECT_TRUE(Has(dis, "OpShiftLeftLogical")) << "not a pass-through hull stage";
    }
    {
        // Evaluation stage: patch inputs after the per-vertex slots.
        StageProgram t{HwStage::Vertex, SwStage::TessellationEval};
        // 48 / 16 = 3 slots per vertex take locations 0 to 2, and patch inputs start at 3.
        t.runtime_info.domain.out_cp_stride = 48;
        // Component 9 is vec4 9 / 4 = 2, component 1. With the patch inputs starting at 3,
        // patch_in2 gets location 3 + 2 = 5.
        IR::Inst* p = t.Add(
            t.b, Opcode::GetPatch,
            {Value{static_cast<IR::Patch>(static_cast<u32>(IR::Patch::Component0) + 9)}});
        IR::Inst* u = t.Get(Attribute::TessellationEvaluationPointU);
        IR::Inst* g =
            t.Add(t.b, Opcode::GetTessGenericAttribute, {Value{2u}, Value{2u}, Value{1u}});
        t.Set(Attribute::Position0, Value{t.Add(t.b, Opcode::FPAdd32, {Value{p}, Value{u}})}, 0);
        t.Set(Attribute::Position0, Value{g}, 1);
        // Param3 is the single parameter written, so location 3 shows that locations follow the
        // parameter index and not the number of parameters in use.
        t.Set(Attribute::Param3, Value{g}, 0);
        const std::string dis = t.Finish();
        EXPECT_TRUE(Decorated(dis, "patch_in2", "Location 5")) << dis;
        EXPECT_TRUE(Decorated(dis, "patch_in2", "Patch")) << dis;
        EXPECT_TRUE(Decorated(dis, "out_attr3", "Location 3")) << dis;
    }
}

TEST(StageInputsDeathTest, GetPatchOfATessellationLevelStops) {
    // The two values lie on either side of the generic components: 1 is a tessellation level, and
    // 6 + 120 = 126 is past the upper end.
    for (const u32 patch : {1u, 6u + 120u}) {
        StageProgram t{HwStage::Vertex, SwStage::TessellationEval};
        IR::Inst* p = t.Add(t.b, Opcode::GetPatch, {Value{static_cast<IR::Patch>(patch)}});
        t.Set(Attribute::Position0, Value{p}, 0);
        t.Syntax({BlockNode(t.b), ReturnNode()});
        t.info.uses_patches = 1; // the collection would not mark a level
        // CollectInfo is not called here, so the position store has to be marked by hand as well.
        // The value 1 is the bit of component 0.
        t.info.attribute_stores[static_cast<u32>(Attribute::Position0)] = 1;
        EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23), "EmitGetPatch: Assertion Failed!")
            << patch;
    }
}

// ---- outputs ---------------------------------------------------------------------------------

TEST(StageOutputs, ClipDistanceEmulationShiftsParameters) {
    // The profile asks for emulation in both rounds, but it takes effect in the Vertex hardware
    // stage alone. The Export stage keeps the real built-in, and its parameters stay at locations
    // 0 and 1.
    for (const HwStage hw : {HwStage::Vertex, HwStage::Export}) {
        SCOPED_TRACE(static_cast<u32>(hw));
        StageProgram t{hw, SwStage::Vertex};
        t.profile.clip_distance_emulation = true;
        IR::Inst* one = t.Add(t.b, Opcode::FPAdd32, {Value{1.0f}, Value{0.0f}});
        t.Set(Attribute::Position0, Value{one}, 3);
        t.Set(Attribute::Param0, Value{one}, 0);
        t.Set(Attribute::Param1, Value{one}, 1);
        // Distance 3 is the last one the clip attribute can carry; the death test further down
        // uses 4.
        t.Set(Attribute::ClipDistance, Value{one}, 3);
        const std::string dis = t.Finish();
        if (hw == HwStage::Vertex) {
            EXPECT_TRUE(BuiltIn(dis, "ClipDistance").empty()) << dis;
            EXPECT_TRUE(Decorated(dis, "cldist_attr0", "Location 0")) << dis;
            EXPECT_TRUE(Decorated(dis, "out_attr0", "Location 1")) << dis;
            EXPECT_TRUE(Decorated(dis, "out_attr1", "Location 2")) << dis;
        } else {
            EXPECT_FALSE(BuiltIn(dis, "ClipDistance").empty()) << dis;
            EXPECT_TRUE(IdOf(dis, "cldist_attr0").empty()) << dis;
            EXPECT_TRUE(Decorated(dis, "out_attr0", "Location 0")) << dis;
            EXPECT_TRUE(Decorated(dis, "out_attr1", "Location 1")) << dis;
            EXPECT_TRUE(Has(dis, "OpConstantComposite")) << "distances start at 0.0";
        }
    }
}

// Parameters with a gap: the clip attribute has a record of its own, so Param2 (the second
// declared parameter's record index under the count rule) keeps its variable.
TEST(StageOutputs, ClipAttributeKeepsAParameterWithAGap) {
    StageProgram t{HwStage::Vertex, SwStage::Vertex};
    t.profile.clip_distance_emulation = true;
    IR::Inst* one = t.Add(t.b, Opcode::FPAdd32, {Value{1.0f}, Value{0.0f}});
    t.Set(Attribute::Param0, Value{one}, 0);
    t.Set(Attribute::Param2, Value{one}, 0);
    t.Set(Attribute::ClipDistance, Value{one}, 1);
    const std::string dis = t.Finish();
    // The gap is kept in the locations: index 2 plus 1 for the clip attribute gives 3, not 2 as
    // packing the two written parameters would.
    EXPECT_TRUE(Decorated(dis, "out_attr2", "Location 3")) << dis;
    const std::string param2 = IdOf(dis, "out_attr2");
    const std::string clip = IdOf(dis, "cldist_attr0");
    // Having both variables declared is not enough. The access chains show that the store to
    // Param2 and the store to the clip distance go to their own variables and are not mixed up.
    EXPECT_TRUE(std::regex_search(dis, std::regex{"OpAccessChain %[0-9]+ " + param2 + " "}));
    EXPECT_TRUE(std::regex_search(dis, std::regex{"OpAccessChain %[0-9]+ " + clip + " "}));
}

TEST(StageOutputsDeathTest, EmulatedClipDistanceFourStops) {
    StageProgram t{HwStage::Vertex, SwStage::Vertex};
    t.profile.clip_distance_emulation = true;
    t.Set(Attribute::ClipDistance, Value{1.0f}, 4);
    t.Syntax({BlockNode(t.b), ReturnNode()});
    t.CollectInfo();
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                "Clip distance 4 cannot be emulated: the clip attribute carries distances 0 to 3");
}

TEST(StageOutputs, LocalStageWritesOutAttrs) {
    StageProgram t{HwStage::Local, SwStage::Vertex};
    // 36 bytes round up to three 16-byte slots, hence the constant 3 checked below.
    t.runtime_info.ls_output_stride = 36;
    t.Set(Attribute::Param2, Value{2.0f}, 3);
    t.Set(Attribute::Position0, Value{1.0f}, 0);
    const std::string dis = t.Finish();
    EXPECT_TRUE(Decorated(dis, "out_attrs", "Location 0")) << dis;
    EXPECT_TRUE(std::regex_search(dis, std::regex{"OpConstant %[0-9]+ 3\n"})) << dis;
    // Parameters of a local stage go into the one out_attrs array, so a separate variable per
    // parameter must not appear. The needle differs from "out_attrs" in its last character and
    // does not match it.
    EXPECT_FALSE(Has(dis, "out_attr2"));
}

TEST(StageOutputs, FragmentColourTypesAndDualSource) {
    {
        StageProgram t{HwStage::Fragment, SwStage::Fragment};
        t.runtime_info.color_buffers[0].raw = 5u << 6; // Sint
        t.runtime_info.color_buffers[1].raw = 4u << 6; // Uint
        // The bit pattern goes through bit_cast because no float literal would give it; as an f32
        // it is a NaN. It is meant to reach the signed integer target as bits.
        t.Colour(Value{std::bit_cast<f32>(0xFFFFFFFFu)});
        t.Set(Attribute::RenderTarget1, Value{1.0f}, 0);
        t.Set(Attribute::StencilRef, Value{1.0f}, 0); // no stencil export: dropped
        const std::string dis = t.Finish();
        EXPECT_TRUE(Decorated(dis, "frag_color0", "Location 0"));
        EXPECT_TRUE(Decorated(dis, "frag_color1", "Location 1"));
        EXPECT_TRUE(BuiltIn(dis, "FragStencilRefEXT").empty());
        // Integer targets take the float values as bits. One cast belongs to the single component
        // stored to target 1 and the other four to the colour of target 0; the dropped stencil
        // store adds none.
        EXPECT_EQ(Count(dis, "OpBitcast"), 5u) << dis;
    }
    {
        StageProgram t{HwStage::Fragment, SwStage::Fragment};
        t.runtime_info.dual_source_blending = true;
        t.Set(Attribute::RenderTarget0, Value{1.0f}, 0);
        t.Set(Attribute::RenderTarget1, Value{1.0f}, 0);
        const std::string dis = t.Finish();
        EXPECT_TRUE(Decorated(dis, "frag_color0", "Location 0"));
        EXPECT_TRUE(Decorated(dis, "frag_color0", "Index 0"));
        // Both outputs feed the same attachment, so the second one shares location 0 and differs
        // by Index. Without dual source blending, as in the block above, it would have location 1.
        EXPECT_TRUE(Decorated(dis, "frag_color1", "Location 0"));
        EXPECT_TRUE(Decorated(dis, "frag_color1", "Index 1"));
    }
}

TEST(StageOutputsDeathTest, DualSourceWithThreeTargetsStops) {
    StageProgram t{HwStage::Fragment, SwStage::Fragment};
    t.runtime_info.dual_source_blending = true;
    // Three exports, one more than the two sources that dual source blending can use.
    for (const Attribute a :
         {Attribute::RenderTarget0, Attribute::RenderTarget1, Attribute::RenderTarget2}) {
        t.Set(a, Value{1.0f}, 0);
    }
    t.Syntax({BlockNode(t.b), ReturnNode()});
    t.CollectInfo();
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                "Assertion Failed!\nDual source blending enabled, there must be at most two MRT "
                "exports");
}

// ---- epilogue --------------------------------------------------------------------------------

TEST(Epilogue, ViewportHalvesAndOnlyTheVertexStage) {
    struct Case {
        u32 max_viewport;
        const char* half;
    };
    // The half is taken from the viewport limit capped at 16384: 32768 still gives 16384 / 2 =
    // 8192, while 8000 is below the cap and gives 4000.
    for (const Case c : {Case{16384, "8192"}, Case{32768, "8192"}, Case{8000, "4000"}}) {
        StageProgram t{HwStage::Vertex, SwStage::Vertex};
        t.profile.max_viewport_width = c.max_viewport;
        t.profile.max_viewport_height = c.max_viewport;
        t.runtime_info.clip_space_conversion = true;
        t.runtime_info.depth_range_remap = true;
        t.Set(Attribute::Position0, Value{1.0f}, 0);
        const std::string dis = t.Finish();
        EXPECT_TRUE(std::regex_search(dis, std::regex{std::string{"OpConstant %[0-9]+ "} +
                                                      c.half + "\n"}))
            << dis;
        // Two divisions, in line with the separate width and height of the viewport; the depth
        // remap must not add a third.
        EXPECT_EQ(Count(dis, "OpFDiv"), 2u);
        EXPECT_TRUE(Has(dis, "OpCompositeInsert")) << "the depth remap";
    }
    // The same two settings on the Export stage must leave the position untouched, so neither the
    // divisions nor the insert may appear.
    StageProgram t{HwStage::Export, SwStage::Vertex};
    t.runtime_info.clip_space_conversion = true;
    t.runtime_info.depth_range_remap = true;
    t.Set(Attribute::Position0, Value{1.0f}, 0);
    const std::string dis = t.Finish();
    EXPECT_FALSE(Has(dis, "OpFDiv"));
    EXPECT_FALSE(Has(dis, "OpCompositeInsert"));
}

TEST(EpilogueDeathTest, ClipSpaceConversionWithViewportIndexStops) {
    StageProgram t{HwStage::Vertex, SwStage::Vertex};
    t.runtime_info.clip_space_conversion = true;
    // The store to ViewportIndex is what makes the program a multi-viewport one. Clip space
    // conversion alone is accepted, as the test above shows.
    t.Set(Attribute::ViewportIndex, Value{0.0f}, 0);
    // The conversion is part of the epilogue, so the instruction has to be in the block for Emit
    // to arrive at this check.
    t.Add(t.b, Opcode::Epilogue);
    t.Syntax({BlockNode(t.b), ReturnNode()});
    t.CollectInfo();
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                "Assertion Failed!\nMulti-viewport with shader clip space conversion not yet "
                "implemented.");
}

} // namespace
