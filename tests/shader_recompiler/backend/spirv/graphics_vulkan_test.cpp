// Emitted graphics stages drawn on the Vulkan device under the validation layer: vertex inputs and
// parameters against a CPU rasterisation, colour output types, dual-source blending, the vertex
// epilogue, clip distances with and without emulation (with the discard helper), the rectangle-
// and quad-list tessellation stages, and tessellation stages built from IR.

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include <vulkan/vulkan.h>

#include <gtest/gtest.h>

#include "colour.frag.h"
#include "harness/vulkan_graphics/vulkan_graphics.h"
#include "passthrough.vert.h"
#include "quad_points.tese.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_list_tessellation.h"
#include "shader_recompiler/backend/spirv/stage_test_program.h"
#include "shader_recompiler/frontend/fetch_shader.h"

namespace {

using namespace ZqTest;
using Shader::Backend::SPIRV::EmitListTessellationShader;
using Shader::Backend::SPIRV::ListTessellationKind;

constexpr u32 F32_NUMBER_TYPE = 7u << 6;
constexpr u32 SINT_NUMBER_TYPE = 5u << 6;

u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

f32 Float(u32 bits) {
    return std::bit_cast<f32>(bits);
}

std::vector<u32> Words(const u32* words, std::size_t bytes) {
    return {words, words + bytes / 4};
}

/// A vertex stage whose fetch shader loads one four-component attribute at ordinal 0, read as
/// `number_format` (4 Uint, 7 Float), from the vertex buffer bound at binding 0.
struct VertexStage : StageProgram {
    Shader::FetchSharpCapture capture;

    VertexStage(const VertexStage&) = delete;
    VertexStage& operator=(const VertexStage&) = delete;
    explicit VertexStage(u32 number_format, HwStage hw = HwStage::Vertex)
        : StageProgram{hw, SwStage::Vertex} {
        capture.info = &info;
        capture.layout.emplace();
        capture.layout->attributes = {{0, 4, 4, 104, 0, 0, 0, 0, 0}};
        Shader::FetchSharp sharp;
        sharp.words[1] = u64{(number_format << 12) | (14u << 15)} << 32;
        capture.sharps = {sharp};
        Shader::ThreadFetchSharpCapture() = &capture;
    }
    ~VertexStage() { Shader::ThreadFetchSharpCapture() = nullptr; }

    /// Component c of the fetched attribute, as f32 bits.
    IR::Inst* Input(u32 c) { return Get(Attribute::Param0, c); }
    void Write(Attribute a, std::array<Value, 4> values) {
        for (u32 c = 0; c < 4; ++c) {
            Set(a, values[c], c);
        }
    }
    IR::Inst* F(Opcode op, Value a, Value b) { return Add(this->b, op, {a, b}); }

    std::vector<u32> Words() {
        Finish();
        return words;
    }
};

/// A fragment stage with `inputs` smooth parameters (input j from parameter j).
struct FragmentStage : StageProgram {
    explicit FragmentStage(u32 inputs, u32 clip = 0)
        : StageProgram{HwStage::Fragment, SwStage::Fragment} {
        runtime_info.num_fs_inputs = inputs + clip;
        runtime_info.clip_attribute_count = clip;
        for (u32 j = 0; j < inputs; ++j) {
            runtime_info.fs_inputs[j] = {static_cast<u8>(j), 0, 0, 0};
            info.fs_input_interpolation[j] = {1, 0};
        }
        runtime_info.color_buffers[0].raw = F32_NUMBER_TYPE;
    }
    std::vector<u32> Words() {
        Finish();
        return words;
    }
};

ShaderStage Stage(VkShaderStageFlagBits stage, std::vector<u32> words) {
    return {static_cast<u32>(stage), std::move(words)};
}

/// Where a pixel centre lies against a triangle in pixel coordinates: inside (with its
/// barycentrics), outside, or too close to an edge to call.
enum class Cover { Inside, Outside, Edge };

struct Point {
    f32 x;
    f32 y;
};

Cover Classify(const std::array<Point, 3>& v, f32 px, f32 py, std::array<f32, 3>& bary) {
    const auto edge = [](Point a, Point b, f32 x, f32 y) {
        return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
    };
    const f32 area = edge(v[0], v[1], v[2].x, v[2].y);
    bary = {edge(v[1], v[2], px, py) / area, edge(v[2], v[0], px, py) / area,
            edge(v[0], v[1], px, py) / area};
    constexpr f32 margin = 0.02f;
    if (bary[0] > margin && bary[1] > margin && bary[2] > margin) {
        return Cover::Inside;
    }
    if (bary[0] < -margin || bary[1] < -margin || bary[2] < -margin) {
        return Cover::Outside;
    }
    return Cover::Edge;
}

/// The pixel position of a normalised device coordinate on a target of `size` pixels.
Point ToPixels(Point ndc, u32 width, u32 height) {
    return {(ndc.x + 1.0f) * 0.5f * static_cast<f32>(width),
            (ndc.y + 1.0f) * 0.5f * static_cast<f32>(height)};
}

/// Checks colour target 0 of a drawn job against the triangle `triangle` (pixel coordinates):
/// pixels outside keep `outside` in red, pixels inside pass `check(weights, texel)`; pixels too
/// close to an edge are not judged. Returns the number of pixels inside.
template <typename Check>
u32 CheckCoverage(const DrawJob& job, const std::array<Point, 3>& triangle, f32 outside,
                  Check check) {
    u32 inside = 0;
    for (u32 py = 0; py < job.height; ++py) {
        for (u32 px = 0; px < job.width; ++px) {
            std::array<f32, 3> weights;
            const Cover cover = Classify(triangle, px + 0.5f, py + 0.5f, weights);
            const u32* texel = &job.colors[0].texels[4 * (py * job.width + px)];
            if (cover == Cover::Outside) {
                EXPECT_EQ(Float(texel[0]), outside) << px << "," << py;
            } else if (cover == Cover::Inside) {
                ++inside;
                SCOPED_TRACE(testing::Message() << "pixel " << px << "," << py);
                check(weights, texel);
            }
        }
    }
    return inside;
}

ColorTarget Rgba32f(std::array<f32, 4> clear = {}) {
    ColorTarget target;
    target.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    for (u32 c = 0; c < 4; ++c) {
        target.clear[c] = Bits(clear[c]);
    }
    return target;
}

void ExpectDrawn(DrawJob& job) {
    const std::string error = RequireGraphicsDevice().Draw(job);
    ASSERT_TRUE(error.empty()) << error;
}

/// The full-screen triangle's vertices, with `extra` in components 2 and 3.
std::vector<u32> FullScreen(std::array<f32, 2> extra) {
    std::vector<u32> data;
    for (const Point p : {Point{-1, -1}, Point{3, -1}, Point{-1, 3}}) {
        for (const f32 v : {p.x, p.y, extra[0], extra[1]}) {
            data.push_back(Bits(v));
        }
    }
    return data;
}

// A vertex shader reading a fetched u32vec4 attribute (the float bits of x, y, a, b) writes the
// position and two parameters; the fragment shader writes (p0.x, p0.y, p1.x, p1.y) to an RGBA32F
// target. Pixels inside the triangle hold the parameters interpolated as a CPU rasterisation of
// the same triangle gives them; pixels outside keep the clear colour.
TEST(GraphicsStagesOnDevice, FetchedAttributeAndParametersMatchACpuRasterisation) {
    const std::array<Point, 3> ndc{Point{-0.8f, -0.9f}, Point{0.9f, -0.3f}, Point{-0.2f, 0.85f}};
    const std::array<f32, 3> a{0.1f, 0.5f, 0.9f};
    const std::array<f32, 3> b{0.25f, 0.5f, 0.75f};

    VertexStage vs{4};
    IR::Inst* x = vs.Input(0);
    IR::Inst* y = vs.Input(1);
    IR::Inst* va = vs.Input(2);
    IR::Inst* vb = vs.Input(3);
    vs.Write(Attribute::Position0, {Value{x}, Value{y}, Value{0.0f}, Value{1.0f}});
    vs.Write(Attribute::Param0, {Value{va}, Value{vb}, Value{0.5f}, Value{1.0f}});
    IR::Inst* sum = vs.F(Opcode::FPAdd32, Value{va}, Value{vb});
    IR::Inst* product = vs.F(Opcode::FPMul32, Value{va}, Value{vb});
    vs.Write(Attribute::Param1, {Value{sum}, Value{product}, Value{0.0f}, Value{0.0f}});

    FragmentStage fs{2};
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param0, 0)}, 0);
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param0, 1)}, 1);
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param1, 0)}, 2);
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param1, 1)}, 3);

    DrawJob job;
    job.stages = {Stage(VK_SHADER_STAGE_VERTEX_BIT, vs.Words()),
                  Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fs.Words())};
    VertexBuffer buffer;
    for (u32 i = 0; i < 3; ++i) {
        for (const f32 v : {ndc[i].x, ndc[i].y, a[i], b[i]}) {
            buffer.data.push_back(Bits(v));
        }
    }
    job.vertex_buffers = {buffer};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_UINT, 0}};
    job.width = job.height = 16;
    job.colors = {Rgba32f({-1, -1, -1, -1})};
    ExpectDrawn(job);

    std::array<Point, 3> screen;
    for (u32 i = 0; i < 3; ++i) {
        screen[i] = ToPixels(ndc[i], job.width, job.height);
    }
    const u32 inside =
        CheckCoverage(job, screen, -1.0f, [&](const std::array<f32, 3>& w, const u32* texel) {
            const auto lerp = [&](std::array<f32, 3> v) {
                return w[0] * v[0] + w[1] * v[1] + w[2] * v[2];
            };
            const std::array<f32, 4> expected{lerp(a), lerp(b),
                                              lerp({a[0] + b[0], a[1] + b[1], a[2] + b[2]}),
                                              lerp({a[0] * b[0], a[1] * b[1], a[2] * b[2]})};
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_NEAR(Float(texel[c]), expected[c], 1e-4f) << c;
            }
        });
    EXPECT_GT(inside, 40u);
}

// An Sint target receives -1 from an f32 whose 32 bits are all set: the bits, not a conversion.
TEST(GraphicsStagesOnDevice, SintTargetReceivesTheBits) {
    FragmentStage fs{0};
    fs.runtime_info.color_buffers[0].raw = SINT_NUMBER_TYPE;
    fs.Colour(Value{Float(0xFFFFFFFFu)});
    DrawJob job;
    job.stages = {Stage(VK_SHADER_STAGE_VERTEX_BIT,
                        Words(kPassthroughVertSpirv, sizeof(kPassthroughVertSpirv))),
                  Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fs.Words())};
    job.vertex_buffers = {{FullScreen({0, 1}), 16, false}};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                      {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    ColorTarget target;
    target.format = VK_FORMAT_R32G32B32A32_SINT;
    job.colors = {target};
    ExpectDrawn(job);
    for (const u32 texel : job.colors[0].texels) {
        ASSERT_EQ(static_cast<s32>(texel), -1);
    }
}

// Dual-source blending: render targets 0 and 1 at location 0 with index 0 and 1 are the two
// sources of the blend result = src0 * src1 + dst * (1 - src1).
TEST(GraphicsStagesOnDevice, DualSourceBlending) {
    const std::array<f32, 4> src0{0.25f, 0.5f, 0.75f, 1.0f};
    const std::array<f32, 4> src1{0.5f, 0.25f, 1.0f, 0.5f};
    const std::array<f32, 4> dst{1.0f, 0.0f, 0.5f, 0.25f};
    FragmentStage fs{0};
    fs.runtime_info.dual_source_blending = true;
    for (u32 c = 0; c < 4; ++c) {
        fs.Set(Attribute::RenderTarget0, Value{src0[c]}, c);
        fs.Set(Attribute::RenderTarget1, Value{src1[c]}, c);
    }
    DrawJob job;
    job.stages = {Stage(VK_SHADER_STAGE_VERTEX_BIT,
                        Words(kPassthroughVertSpirv, sizeof(kPassthroughVertSpirv))),
                  Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fs.Words())};
    job.vertex_buffers = {{FullScreen({0, 1}), 16, false}};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                      {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    job.colors = {Rgba32f(dst)};
    job.blend =
        Blend{VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR, VK_BLEND_OP_ADD,
              VK_BLEND_FACTOR_SRC1_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA, VK_BLEND_OP_ADD};
    ExpectDrawn(job);
    for (std::size_t i = 0; i < job.colors[0].texels.size(); ++i) {
        const u32 c = i % 4;
        const f32 expected = src0[c] * src1[c] + dst[c] * (1.0f - src1[c]);
        ASSERT_NEAR(Float(job.colors[0].texels[i]), expected, 1e-6f) << i;
    }
}

// The epilogue's depth remap: the depth buffer holds (z + w) / 2w.
TEST(GraphicsStagesOnDevice, DepthRemapGivesZPlusWOverTwoW) {
    constexpr f32 z = 0.5f;
    constexpr f32 w = 2.0f;
    VertexStage vs{7};
    vs.runtime_info.depth_range_remap = true;
    IR::Inst* x = vs.F(Opcode::FPMul32, Value{vs.Input(0)}, Value{w});
    IR::Inst* y = vs.F(Opcode::FPMul32, Value{vs.Input(1)}, Value{w});
    vs.Write(Attribute::Position0, {Value{x}, Value{y}, Value{z}, Value{w}});
    FragmentStage fs{0};
    fs.Colour(Value{1.0f});
    DrawJob job;
    job.stages = {Stage(VK_SHADER_STAGE_VERTEX_BIT, vs.Words()),
                  Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fs.Words())};
    job.vertex_buffers = {{FullScreen({0, 0}), 16, false}};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    job.colors = {Rgba32f()};
    job.depth = DepthTarget{};
    ExpectDrawn(job);
    for (const u32 texel : job.depth->texels) {
        ASSERT_NEAR(Float(texel), (z + w) / (2 * w), 1e-6f);
    }
}

// Screen-space positions converted with the push-constant transform land on the expected
// pixels: with a largest viewport of 16384 the conversion divides by 8192, so a scale of 2048
// maps console pixel p of an 8-pixel target to p / 4 - 1.
TEST(GraphicsStagesOnDevice, ClipSpaceConversionLandsOnTheExpectedPixels) {
    const std::array<Point, 3> pixels{Point{1, 1}, Point{7, 2}, Point{2, 7}};
    VertexStage vs{7};
    vs.runtime_info.clip_space_conversion = true;
    vs.Write(Attribute::Position0,
             {Value{vs.Input(0)}, Value{vs.Input(1)}, Value{0.0f}, Value{1.0f}});
    FragmentStage fs{0};
    fs.Colour(Value{1.0f});
    DrawJob job;
    job.stages = {Stage(VK_SHADER_STAGE_VERTEX_BIT, vs.Words()),
                  Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fs.Words())};
    VertexBuffer buffer;
    for (const Point p : pixels) {
        for (const f32 v : {p.x, p.y, 0.0f, 0.0f}) {
            buffer.data.push_back(Bits(v));
        }
    }
    job.vertex_buffers = {buffer};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    job.push_constants.assign(120, 0);
    const f32 scale = 2048.0f;
    std::memcpy(&job.push_constants[8], &scale, 4);
    std::memcpy(&job.push_constants[12], &scale, 4);
    job.colors = {Rgba32f()};
    ExpectDrawn(job);
    const u32 inside = CheckCoverage(
        job, pixels, 0.0f, [](const auto&, const u32* texel) { EXPECT_EQ(Float(texel[0]), 1.0f); });
    EXPECT_GT(inside, 8u);
}

/// Makes `vs` (reading a float attribute) write the full-screen triangle at depth 0.5, clip
/// distance 0 from attribute component 2 (its x + 0.25 when `from_x`) and parameter 0.
void WriteClipVertexStage(VertexStage& vs, bool emulated, bool from_x) {
    vs.profile.clip_distance_emulation = emulated;
    vs.Write(Attribute::Position0,
             {Value{vs.Input(0)}, Value{vs.Input(1)}, Value{0.5f}, Value{1.0f}});
    IR::Inst* distance =
        from_x ? vs.F(Opcode::FPAdd32, Value{vs.Input(0)}, Value{0.25f}) : vs.Input(2);
    vs.Set(Attribute::ClipDistance, Value{distance}, 0);
    vs.Write(Attribute::Param0, {Value{0.25f}, Value{0.5f}, Value{0.0f}, Value{1.0f}});
}

// Hardware clip distances: distance 0 = x + 0.25 clips the columns left of x = -0.25.
TEST(GraphicsStagesOnDevice, HardwareClipDistances) {
    VertexStage vs{7};
    WriteClipVertexStage(vs, false, true);
    FragmentStage fs{0};
    fs.Colour(Value{1.0f});
    DrawJob job;
    job.stages = {Stage(VK_SHADER_STAGE_VERTEX_BIT, vs.Words()),
                  Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fs.Words())};
    job.vertex_buffers = {{FullScreen({0, 0}), 16, false}};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    job.colors = {Rgba32f()};
    ExpectDrawn(job);
    for (u32 py = 0; py < job.height; ++py) {
        for (u32 px = 0; px < job.width; ++px) {
            const f32 x = (px + 0.5f) / 4.0f - 1.0f;
            EXPECT_EQ(Float(job.colors[0].texels[4 * (py * job.width + px)]),
                      x + 0.25f > 0.0f ? 1.0f : 0.0f)
                << px << "," << py;
        }
    }
}

/// The discard helper for distance k at component k of location 0, as the pairs (k, 0).
std::vector<u32> DiscardShader(std::vector<std::pair<u8, u8>> components) {
    return Shader::Backend::SPIRV::BuildDiscardShader(std::move(components));
}

// Emulated clip distances reach the discard helper at location 0, which drops exactly the
// fragments with a negative distance: the kept ones write depth 0.5, the dropped ones leave 1.0.
TEST(GraphicsStagesOnDevice, EmulatedClipDistancesAndTheDiscardHelper) {
    struct Case {
        bool from_x;
        f32 distance;
    };
    for (const Case c : {Case{false, -1e-30f}, Case{false, -0.0f}, Case{false, 0.5f},
                         Case{false, -0.5f}, Case{true, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << "distance " << c.distance << " from x " << c.from_x);
        VertexStage vs{7};
        WriteClipVertexStage(vs, true, c.from_x);
        DrawJob job;
        job.stages = {Stage(VK_SHADER_STAGE_VERTEX_BIT, vs.Words()),
                      Stage(VK_SHADER_STAGE_FRAGMENT_BIT, DiscardShader({{0, 0}}))};
        job.vertex_buffers = {{FullScreen({c.distance, 0}), 16, false}};
        job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
        job.depth = DepthTarget{};
        ExpectDrawn(job);
        for (u32 py = 0; py < job.height; ++py) {
            for (u32 px = 0; px < job.width; ++px) {
                const f32 x = (px + 0.5f) / 4.0f - 1.0f;
                const f32 distance = c.from_x ? x + 0.25f : c.distance;
                const bool kept = !(distance < 0.0f);
                EXPECT_EQ(Float(job.depth->texels[py * job.width + px]), kept ? 0.5f : 1.0f)
                    << px << "," << py;
            }
        }
    }
}

// With emulation the clip attribute sits at location 0 and the parameters one further: a
// fragment stage with the clip attribute counted among its inputs reads both where they are.
TEST(GraphicsStagesOnDevice, EmulatedClipAttributeShiftsTheParameters) {
    VertexStage vs{7};
    WriteClipVertexStage(vs, true, false);
    FragmentStage fs{1, 1};
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param0, 0)}, 0);
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param0, 1)}, 1);
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param1, 0)}, 2); // the clip record
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param1, 1)}, 3);
    DrawJob job;
    job.stages = {Stage(VK_SHADER_STAGE_VERTEX_BIT, vs.Words()),
                  Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fs.Words())};
    job.vertex_buffers = {{FullScreen({0.75f, 0}), 16, false}};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    job.colors = {Rgba32f()};
    ExpectDrawn(job);
    const std::array<f32, 4> expected{0.25f, 0.5f, 0.75f, 0.0f};
    for (std::size_t i = 0; i < job.colors[0].texels.size(); ++i) {
        ASSERT_NEAR(Float(job.colors[0].texels[i]), expected[i % 4], 1e-6f) << i;
    }
}

/// One fragment input (parameter 0) of the colour fragment stage.
Shader::RuntimeInfo ColourInput() {
    Shader::RuntimeInfo fs;
    fs.num_fs_inputs = 1;
    fs.fs_inputs[0] = {0, 0, 0, 0};
    return fs;
}

// Rectangle lists drawn as 3-point patches: both corner orders of the rectangle (-0.5, -0.5) to
// (0.5, 0.5) cover it whole, the fourth corner's colour extrapolated from equal corners.
TEST(ListTessellationOnDevice, RectanglesCoverTheirFourthCorner) {
    const std::array<f32, 4> colour{0.25f, 0.5f, 0.75f, 1.0f};
    for (const std::array<Point, 3> corners :
         {std::array<Point, 3>{Point{-0.5f, -0.5f}, Point{0.5f, -0.5f}, Point{-0.5f, 0.5f}},
          std::array<Point, 3>{Point{0.5f, -0.5f}, Point{0.5f, 0.5f}, Point{-0.5f, 0.5f}}}) {
        DrawJob job;
        job.stages = {
            Stage(VK_SHADER_STAGE_VERTEX_BIT,
                  Words(kPassthroughVertSpirv, sizeof(kPassthroughVertSpirv))),
            Stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                  EmitListTessellationShader(ListTessellationKind::RectListControl, ColourInput())),
            Stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                  EmitListTessellationShader(ListTessellationKind::QuadEvaluation, ColourInput())),
            Stage(VK_SHADER_STAGE_FRAGMENT_BIT, Words(kColourFragSpirv, sizeof(kColourFragSpirv)))};
        VertexBuffer buffer;
        buffer.stride = 32;
        for (const Point p : corners) {
            for (const f32 v : {p.x, p.y, 0.0f, 1.0f, colour[0], colour[1], colour[2], colour[3]}) {
                buffer.data.push_back(Bits(v));
            }
        }
        job.vertex_buffers = {buffer};
        job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                          {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
        job.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
        job.patch_control_points = 3;
        job.colors = {Rgba32f()};
        ExpectDrawn(job);
        for (u32 py = 0; py < job.height; ++py) {
            for (u32 px = 0; px < job.width; ++px) {
                const bool inside = px >= 2 && px < 6 && py >= 2 && py < 6;
                for (u32 c = 0; c < 4; ++c) {
                    EXPECT_NEAR(Float(job.colors[0].texels[4 * (py * job.width + px) + c]),
                                inside ? colour[c] : 0.0f, 1e-6f)
                        << px << "," << py;
                }
            }
        }
    }
}

// A quad a, b, c, d becomes control points b, c, a, d: an evaluation stage that draws one point
// per domain corner, coloured by the control point there, shows them in that order.
TEST(ListTessellationOnDevice, QuadCornersComeOutReordered) {
    const std::array<std::array<f32, 4>, 4> colours{
        {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}}};
    DrawJob job;
    job.width = job.height = 2;
    job.stages = {
        Stage(VK_SHADER_STAGE_VERTEX_BIT,
              Words(kPassthroughVertSpirv, sizeof(kPassthroughVertSpirv))),
        Stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
              EmitListTessellationShader(ListTessellationKind::QuadListControl, ColourInput())),
        Stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
              Words(kQuadPointsTeseSpirv, sizeof(kQuadPointsTeseSpirv))),
        Stage(VK_SHADER_STAGE_FRAGMENT_BIT, Words(kColourFragSpirv, sizeof(kColourFragSpirv)))};
    VertexBuffer buffer;
    buffer.stride = 32;
    for (const auto& colour : colours) {
        for (const f32 v : {0.0f, 0.0f, 0.0f, 1.0f, colour[0], colour[1], colour[2], colour[3]}) {
            buffer.data.push_back(Bits(v));
        }
    }
    job.vertex_buffers = {buffer};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                      {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
    job.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    job.patch_control_points = 4;
    job.vertex_count = 4;
    job.colors = {Rgba32f({0.5f, 0.5f, 0.5f, 0.5f})};
    ExpectDrawn(job);
    // Pixels (0, 0), (1, 0), (0, 1), (1, 1): b, c, a, d.
    const std::array<u32, 4> expected{1, 2, 0, 3};
    for (u32 pixel = 0; pixel < 4; ++pixel) {
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_EQ(Float(job.colors[0].texels[4 * pixel + c]), colours[expected[pixel]][c])
                << "pixel " << pixel;
        }
    }
}

// With a clip attribute every input still arrives at its location through the rectangle stages:
// the emulated vertex stage writes the clip attribute (location 0) and parameter 0 (location 1),
// and the fragment stage reads both.
TEST(ListTessellationOnDevice, ClipAttributeAndParametersPassThrough) {
    VertexStage vs{7};
    WriteClipVertexStage(vs, true, false);
    FragmentStage fs{1, 1};
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param0, 0)}, 0);
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param0, 1)}, 1);
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param1, 0)}, 2);
    fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param0, 3)}, 3);
    DrawJob job;
    job.stages = {
        Stage(VK_SHADER_STAGE_VERTEX_BIT, vs.Words()),
        Stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
              EmitListTessellationShader(ListTessellationKind::RectListControl, fs.runtime_info)),
        Stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
              EmitListTessellationShader(ListTessellationKind::QuadEvaluation, fs.runtime_info)),
        Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fs.Words())};
    VertexBuffer buffer;
    for (const Point p : {Point{-1, -1}, Point{1, -1}, Point{-1, 1}}) {
        for (const f32 v : {p.x, p.y, 0.75f, 0.0f}) {
            buffer.data.push_back(Bits(v));
        }
    }
    job.vertex_buffers = {buffer};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    job.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    job.patch_control_points = 3;
    job.colors = {Rgba32f()};
    ExpectDrawn(job);
    const std::array<f32, 4> expected{0.25f, 0.5f, 0.75f, 1.0f};
    for (std::size_t i = 0; i < job.colors[0].texels.size(); ++i) {
        ASSERT_NEAR(Float(job.colors[0].texels[i]), expected[i % 4], 1e-6f) << i;
    }
}

// Tessellation stages from IR: a pass-through control stage copies its control point and writes
// the levels and a generic patch constant; the evaluation stage places u * P0 + v * P1 +
// (1 - u - v) * P2 and forwards the patch constant. The patch is tessellated into triangles that
// cover exactly the input triangle, every pixel carrying the constant.
TEST(TessellationOnDevice, StagesBuiltFromIr) {
    const std::array<Point, 3> ndc{Point{-0.75f, -0.75f}, Point{0.75f, -0.5f}, Point{0.0f, 0.8f}};
    // Local-stage vertex shader: the fetched position into its one output slot.
    VertexStage vs{7, HwStage::Local};
    vs.runtime_info.ls_output_stride = 16;
    vs.Write(Attribute::Param0, {Value{vs.Input(0)}, Value{vs.Input(1)}, Value{0.0f}, Value{1.0f}});

    StageProgram tcs{HwStage::Hull, SwStage::TessellationControl};
    tcs.runtime_info.hull.in_cp_count = 3;
    tcs.runtime_info.hull.thread_count = 1;
    tcs.runtime_info.hull.in_cp_stride = 16;
    tcs.runtime_info.hull.out_cp_stride = 16;
    IR::Inst* id = tcs.GetU32(Attribute::InvocationId);
    for (u32 c = 0; c < 4; ++c) {
        IR::Inst* v =
            tcs.Add(tcs.b, Opcode::GetTessGenericAttribute, {Value{id}, Value{0u}, Value{c}});
        tcs.Add(tcs.b, Opcode::SetTcsGenericAttribute, {Value{v}, Value{0u}, Value{c}});
    }
    for (const IR::Patch level :
         {IR::Patch::TessellationLodLeft, IR::Patch::TessellationLodTop,
          IR::Patch::TessellationLodRight, IR::Patch::TessellationLodInteriorU}) {
        tcs.Add(tcs.b, Opcode::SetPatch, {Value{level}, Value{3.0f}});
    }
    tcs.Add(tcs.b, Opcode::SetPatch, {Value{IR::Patch::Component0}, Value{0.625f}});
    tcs.Finish();

    StageProgram tes{HwStage::Vertex, SwStage::TessellationEval};
    tes.runtime_info.domain.out_cp_stride = 16;
    tes.runtime_info.domain.tess_type = 1;
    IR::Inst* u = tes.Get(Attribute::TessellationEvaluationPointU);
    IR::Inst* v = tes.Get(Attribute::TessellationEvaluationPointV);
    IR::Inst* w =
        tes.Add(tes.b, Opcode::FPSub32,
                {Value{tes.Add(tes.b, Opcode::FPSub32, {Value{1.0f}, Value{u}})}, Value{v}});
    for (u32 c = 0; c < 2; ++c) {
        IR::Inst* sum = nullptr;
        u32 point = 0;
        for (IR::Inst* weight : {u, v, w}) {
            IR::Inst* p = tes.Add(tes.b, Opcode::GetTessGenericAttribute,
                                  {Value{point++}, Value{0u}, Value{c}});
            IR::Inst* term = tes.Add(tes.b, Opcode::FPMul32, {Value{p}, Value{weight}});
            sum = sum ? tes.Add(tes.b, Opcode::FPAdd32, {Value{sum}, Value{term}}) : term;
        }
        tes.Set(Attribute::Position0, Value{sum}, c);
    }
    tes.Set(Attribute::Position0, Value{0.0f}, 2);
    tes.Set(Attribute::Position0, Value{1.0f}, 3);
    IR::Inst* constant = tes.Add(tes.b, Opcode::GetPatch, {Value{IR::Patch::Component0}});
    for (u32 c = 0; c < 4; ++c) {
        tes.Set(Attribute::Param0, Value{constant}, c);
    }
    tes.Finish();

    FragmentStage fs{1};
    for (u32 c = 0; c < 4; ++c) {
        fs.Set(Attribute::RenderTarget0, Value{fs.Get(Attribute::Param0, c)}, c);
    }
    DrawJob job;
    job.width = job.height = 16;
    job.stages = {Stage(VK_SHADER_STAGE_VERTEX_BIT, vs.Words()),
                  Stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, tcs.words),
                  Stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, tes.words),
                  Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fs.Words())};
    VertexBuffer buffer;
    for (const Point p : ndc) {
        for (const f32 value : {p.x, p.y, 0.0f, 0.0f}) {
            buffer.data.push_back(Bits(value));
        }
    }
    job.vertex_buffers = {buffer};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    job.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    job.patch_control_points = 3;
    job.colors = {Rgba32f()};
    ExpectDrawn(job);
    std::array<Point, 3> screen;
    for (u32 i = 0; i < 3; ++i) {
        screen[i] = ToPixels(ndc[i], job.width, job.height);
    }
    const u32 inside = CheckCoverage(job, screen, 0.0f, [](const auto&, const u32* texel) {
        EXPECT_EQ(Float(texel[0]), 0.625f);
    });
    EXPECT_GT(inside, 40u);
}

} // namespace
