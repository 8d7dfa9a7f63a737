// The tessellation and geometry ring passes end to end on the Vulkan device (lavapipe, validation
// layer on): stages built in IR with the console's LDS and ring traffic run through the passes and
// the backend, drawn with GLSL vertex and fragment stages, and compared with a CPU reference of
// the covered pixels.
//
// The tessellation record lies in guest memory: these tests map the placement window and stay out
// of the sanitizer build.

#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include <vulkan/vulkan.h>

#include <gtest/gtest.h>

#include "colour.frag.h"
#include "control_point.vert.h"
#include "harness/vulkan_graphics/vulkan_graphics.h"
#include "shader_recompiler/backend/spirv/stage_test_program.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/buffer_inst_info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/low_guest_memory.h"

namespace {

using namespace ZqTest;
using Shader::IR::BufferInstInfo;

u32 FloatBits(f32 value) {
    return std::bit_cast<u32>(value);
}

ShaderStage VkStage(VkShaderStageFlagBits stage, std::vector<u32> words) {
    return {static_cast<u32>(stage), std::move(words)};
}

ColorTarget Rgba32fTarget() {
    ColorTarget target;
    target.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    return target;
}

/// Folds and drops what the passes left dead, so the backend sees only live instructions.
void CleanUp(IR::Program& program) {
    program.post_order_blocks.assign(program.blocks.rbegin(), program.blocks.rend());
    Shader::Optimization::ConstantPropagationPass(program);
    Shader::Optimization::DeadCodeEliminationPass(program);
}

/// Pixels of a target whose centre lies inside or outside a shape, with a margin around its edge
/// where the rasteriser's rounding is not judged. Returns the number inside.
template <typename Inside>
u32 CheckShape(const DrawJob& job, f32 colour, Inside inside) {
    u32 count = 0;
    for (u32 py = 0; py < job.height; ++py) {
        for (u32 px = 0; px < job.width; ++px) {
            const f32 x = (px + 0.5f) / job.width * 2.0f - 1.0f;
            const f32 y = (py + 0.5f) / job.height * 2.0f - 1.0f;
            const std::optional<bool> expected = inside(x, y);
            if (!expected) {
                continue;
            }
            const f32 red = std::bit_cast<f32>(job.colors[0].texels[4 * (py * job.width + px)]);
            EXPECT_EQ(red, *expected ? colour : 0.0f) << "pixel " << px << "," << py;
            count += *expected ? 1 : 0;
        }
    }
    return count;
}

/// Inside when clearly inside, outside when clearly outside, unjudged within `margin` of the edge
/// given as signed distances (positive inside).
std::optional<bool> Judge(std::initializer_list<f32> distances, f32 margin = 0.02f) {
    bool in = true;
    for (const f32 d : distances) {
        if (std::abs(d) < margin) {
            return std::nullopt;
        }
        in = in && d > 0;
    }
    return in;
}

class RingPassesOnDevice : public ::testing::Test {
protected:
    void SetUp() override { memory.SetUp(); }
    void TearDown() override { memory.TearDown(); }
    Shader::Testing::LowGuestMemory memory;
};

constexpr u64 RECORD = 0x400;
constexpr u32 LEVEL = 4; ///< every tessellation factor
constexpr f32 PATCH_COLOUR = 0.625f;
constexpr f32 X0 = -0.75f; ///< the shape's left edge and baseline (control point 0)
constexpr f32 Y0 = -0.75f;
constexpr f32 WIDTH = 1.5f; ///< its width and height (control point 1)
constexpr f32 HEIGHT = 1.5f;

/// A hull or domain stage reading the tessellation record through a V# in s[4:5].
struct TessStage : StageProgram {
    std::array<u32, 16> user_data{};
    IR::Inst* sharp;

    TessStage(HwStage hw, SwStage sw, u64 record) : StageProgram{hw, sw} {
        user_data[4] = static_cast<u32>(record);
        user_data[5] = static_cast<u32>(record >> 32);
        info.user_data = user_data;
        IR::Inst* const lo = Add(b, Opcode::GetUserData, {Value{IR::ScalarReg{4}}});
        IR::Inst* const hi = Add(b, Opcode::GetUserData, {Value{IR::ScalarReg{5}}});
        sharp =
            Add(b, Opcode::CompositeConstructU32x4, {Value{lo}, Value{hi}, Value{0u}, Value{0u}});
    }
    IR::Inst* Word(u32 word) {
        return Add(b, Opcode::ReadConstBuffer, {Value{sharp}, Value{word}});
    }
    IR::Inst* U(Opcode op, Value a, Value c) { return Add(b, op, {a, c}); }
    IR::Inst* FactorStore(Opcode op, u32 offset, Value data) {
        IR::Inst* const base =
            Add(b, Opcode::GetAttributeU32, {Value{Attribute::TessFactorsBufferBase}, Value{0u}});
        IR::Inst* const address =
            Add(b, Opcode::CompositeConstructU32x3, {Value{0u}, Value{offset}, Value{base}});
        return Add(b, op, {Value{0u}, Value{address}, data});
    }
};

// The hull copies its two control points through LDS (input region to output region), writes a
// patch constant to LDS and the quad's six factors with two factor-buffer stores; the domain reads
// both control points and the patch constant back from LDS. The quad domain's u runs along x, and
// the height at u is h * 4u(1 - u): tessellated with 4 segments per edge, the covered shape is the
// polygon under the chords between u = 0, 1/4, ..., 1, which a CPU reference decides per pixel.
TEST_F(RingPassesOnDevice, HullAndDomainLdsTrafficTessellatesByTheHullsFactors) {
    const Shader::TessConstantsBuffer record{16, 16, 0, 0x40, 0, 0x100, 0, 0, 0};
    memory.Put(RECORD, &record, sizeof(record));

    TessStage hs{HwStage::Hull, SwStage::TessellationControl, memory.At(RECORD)};
    hs.runtime_info.hull.in_cp_count = 2;
    hs.runtime_info.hull.thread_count = 2;
    hs.runtime_info.hull.domain = 2;
    {
        IR::Inst* const info_word = hs.GetU32(Attribute::PackedHullInvocationInfo);
        IR::Inst* const cp =
            hs.Add(hs.b, Opcode::BitFieldUExtract, {Value{info_word}, Value{8u}, Value{5u}});
        IR::Inst* const in_base = hs.U(Opcode::IMul32, Value{cp}, Value{hs.Word(0)});
        IR::Inst* const out_base =
            hs.U(Opcode::IAdd32, Value{hs.U(Opcode::IMul32, Value{cp}, Value{hs.Word(1)})},
                 Value{hs.Word(3)});
        for (u32 c = 0; c < 4; ++c) {
            IR::Inst* const in =
                hs.Add(hs.b, Opcode::LoadSharedU32,
                       {Value{hs.U(Opcode::IAdd32, Value{in_base}, Value{4 * c})}});
            hs.Add(hs.b, Opcode::WriteSharedU32,
                   {Value{hs.U(Opcode::IAdd32, Value{out_base}, Value{4 * c})}, Value{in}});
        }
        hs.Add(hs.b, Opcode::WriteSharedU32, {Value{hs.Word(5)}, Value{FloatBits(PATCH_COLOUR)}});
        const Value level{FloatBits(static_cast<f32>(LEVEL))};
        hs.FactorStore(
            Opcode::StoreBufferU32x4, 0,
            Value{hs.Add(hs.b, Opcode::CompositeConstructU32x4, {level, level, level, level})});
        // The two inner factors, at factor index (8 + 8) / 4 = 4.
        IR::Inst* const inner =
            hs.FactorStore(Opcode::StoreBufferU32x2, 8,
                           Value{hs.Add(hs.b, Opcode::CompositeConstructU32x2, {level, level})});
        BufferInstInfo flags{};
        flags.inst_offset = 8;
        inner->SetFlags(flags);
    }
    hs.program.post_order_blocks.assign({hs.b});
    Shader::Optimization::TessellationPreprocess(hs.program, hs.runtime_info);
    Shader::Optimization::HullShaderTransform(hs.program, hs.runtime_info);
    CleanUp(hs.program);
    EXPECT_EQ(hs.runtime_info.hull.in_cp_stride, 16u);
    hs.Finish();

    TessStage ds{HwStage::Vertex, SwStage::TessellationEval, memory.At(RECORD)};
    ds.runtime_info.domain.tess_type = 2;
    {
        IR::Inst* const u = ds.Get(Attribute::TessellationEvaluationPointU);
        IR::Inst* const v = ds.Get(Attribute::TessellationEvaluationPointV);
        IR::Inst* const region = ds.Word(3);
        IR::Inst* const second = ds.U(Opcode::IAdd32, Value{region}, Value{ds.Word(1)});
        const auto point = [&](IR::Inst* base, u32 c) {
            IR::Inst* const address = ds.U(Opcode::IAdd32, Value{base}, Value{4 * c});
            IR::Inst* const bits = ds.Add(ds.b, Opcode::LoadSharedU32, {Value{address}});
            return ds.Add(ds.b, Opcode::BitCastF32U32, {Value{bits}});
        };
        IR::Inst* const x = ds.U(Opcode::FPAdd32, Value{point(region, 0)},
                                 Value{ds.U(Opcode::FPMul32, Value{u}, Value{point(second, 0)})});
        IR::Inst* const bulge =
            ds.U(Opcode::FPMul32, Value{ds.U(Opcode::FPMul32, Value{4.0f}, Value{u})},
                 Value{ds.U(Opcode::FPSub32, Value{1.0f}, Value{u})});
        IR::Inst* const height = ds.U(Opcode::FPMul32, Value{point(second, 1)}, Value{bulge});
        IR::Inst* const y = ds.U(Opcode::FPAdd32, Value{point(region, 1)},
                                 Value{ds.U(Opcode::FPMul32, Value{v}, Value{height})});
        ds.Set(Attribute::Position0, Value{x}, 0);
        ds.Set(Attribute::Position0, Value{y}, 1);
        ds.Set(Attribute::Position0, Value{0.0f}, 2);
        ds.Set(Attribute::Position0, Value{1.0f}, 3);
        IR::Inst* const patch =
            ds.Add(ds.b, Opcode::BitCastF32U32,
                   {Value{ds.Add(ds.b, Opcode::LoadSharedU32, {Value{ds.Word(5)}})}});
        ds.Set(Attribute::Param0, Value{patch}, 0);
        for (u32 c = 1; c < 4; ++c) {
            ds.Set(Attribute::Param0, Value{0.0f}, c);
        }
    }
    ds.program.post_order_blocks.assign({ds.b});
    Shader::Optimization::TessellationPreprocess(ds.program, ds.runtime_info);
    Shader::Optimization::DomainShaderTransform(ds.program, ds.runtime_info);
    CleanUp(ds.program);
    EXPECT_EQ(ds.runtime_info.domain.out_cp_stride, 16u);
    ds.Finish();

    DrawJob job;
    job.width = job.height = 32;
    job.stages = {VkStage(VK_SHADER_STAGE_VERTEX_BIT,
                          {kControlPointVertSpirv,
                           kControlPointVertSpirv + sizeof(kControlPointVertSpirv) / 4}),
                  VkStage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, hs.words),
                  VkStage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, ds.words),
                  VkStage(VK_SHADER_STAGE_FRAGMENT_BIT,
                          {kColourFragSpirv, kColourFragSpirv + sizeof(kColourFragSpirv) / 4})};
    VertexBuffer buffer;
    for (const f32 value : {X0, Y0, 0.0f, 0.0f, WIDTH, HEIGHT, 0.0f, 0.0f}) {
        buffer.data.push_back(FloatBits(value));
    }
    job.vertex_buffers = {buffer};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    job.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    job.patch_control_points = 2;
    job.vertex_count = 2;
    job.colors = {Rgba32fTarget()};
    const std::string error = RequireGraphicsDevice().Draw(job);
    ASSERT_TRUE(error.empty()) << error;

    // The chord polygon of the tessellated top edge: linear between the 5 samples of u.
    const auto top = [](f32 x) {
        const f32 u = (x - X0) / WIDTH;
        const f32 segment = std::min(std::floor(u * LEVEL), static_cast<f32>(LEVEL - 1));
        const f32 u0 = segment / LEVEL;
        const f32 u1 = (segment + 1) / LEVEL;
        const auto h = [](f32 s) { return Y0 + HEIGHT * 4.0f * s * (1.0f - s); };
        return h(u0) + (h(u1) - h(u0)) * (u - u0) / (u1 - u0);
    };
    const u32 inside = CheckShape(job, PATCH_COLOUR, [&](f32 x, f32 y) {
        return Judge({x - X0, X0 + WIDTH - x, y - Y0, top(x) - y});
    });
    EXPECT_GT(inside, 150u);
    // The test tells the hull's level from others: pixels under the true curve but above the
    // chords (checked uncovered above) exist on this target.
    u32 cut_off = 0;
    for (u32 py = 0; py < job.height; ++py) {
        for (u32 px = 0; px < job.width; ++px) {
            const f32 x = (px + 0.5f) / job.width * 2.0f - 1.0f;
            const f32 y = (py + 0.5f) / job.height * 2.0f - 1.0f;
            const f32 u = (x - X0) / WIDTH;
            const f32 curve = Y0 + HEIGHT * 4.0f * u * (1.0f - u);
            cut_off += u > 0 && u < 1 && y > top(x) + 0.02f && y < curve - 0.02f ? 1 : 0;
        }
    }
    EXPECT_GT(cut_off, 4u);
}

/// The copy shader of the trio: Position0 from ring offsets 0 to 768 and Param0.x from 1024, in
/// the words llvm-mc gives for these lines (frontend/translate/copy_shader_corpus.txt).
const std::vector<u32> kTrioCopyShader = {
    0xbeeb03ff, 0x00001234, // s_mov_b32 vcc_hi, 0x1234
    0xe0304000, 0x80400100, // buffer_load_dword v1, off, s[0:3], 0 glc slc
    0xe0304100, 0x80400200, // ... v2 offset:256
    0xe0304200, 0x80400300, // ... v3 offset:512
    0xe0304300, 0x80400400, // ... v4 offset:768
    0xe0304400, 0x80400500, // ... v5 offset:1024
    0xbf8c0f70,             // s_waitcnt vmcnt(0)
    0xf80008cf, 0x04030201, // exp pos0 v1, v2, v3, v4 done
    0xf8000201, 0x00000005, // exp param0 v5, off, off, off
    0xbf810000,             // s_endpgm
};

u32 RingFlags(u32 inst_offset) {
    BufferInstInfo flags{};
    flags.inst_offset = inst_offset;
    flags.system_coherent = 1;
    flags.globally_coherent = 1;
    return flags.Raw();
}

// The export stage writes each vertex's position and a colour into the export ring; the geometry
// stage reads vertex 0's position as a corner, vertex 1's as a size and vertex 2's colour from the
// ring, and writes a four-vertex strip of the rectangle they span into the geometry ring in the
// layout the copy shader reads back. The rectangle is drawn in the colour.
TEST_F(RingPassesOnDevice, ExportGeometryAndCopyShaderDrawTheRectangleTheRingsDescribe) {
    constexpr std::array<f32, 4> corner{-0.5f, -0.25f, 0.0f, 1.0f};
    constexpr std::array<f32, 4> size{1.0f, 0.75f, 0.0f, 1.0f};
    constexpr f32 colour = 0.375f;

    // Export stage: the fetched attribute (x, y, colour, 1) into the ring, 8 dwords per vertex.
    StageProgram es{HwStage::Export, SwStage::Vertex};
    Shader::FetchSharpCapture capture;
    capture.info = &es.info;
    capture.layout.emplace();
    capture.layout->attributes = {{0, 4, 4, 104, 0, 0, 0, 0, 0}};
    Shader::FetchSharp sharp;
    sharp.words[1] = u64{(7u << 12) | (14u << 15)} << 32;
    capture.sharps = {sharp};
    Shader::ThreadFetchSharpCapture() = &capture;
    es.runtime_info.es_vertex_data_dwords = 8;
    {
        std::array<IR::Inst*, 4> input;
        for (u32 c = 0; c < 4; ++c) {
            input[c] = es.Get(Attribute::Param0, c);
        }
        const std::array<Value, 8> dwords{Value{input[0]}, Value{input[1]}, Value{0.0f},
                                          Value{1.0f},     Value{input[2]}, Value{0.0f},
                                          Value{0.0f},     Value{0.0f}};
        for (u32 d = 0; d < 8; ++d) {
            IR::Inst* const bits = es.Add(es.b, Opcode::BitCastU32F32, {dwords[d]});
            IR::Inst* const address =
                es.Add(es.b, Opcode::CompositeConstructU32x3, {Value{0u}, Value{0u}, Value{0u}});
            es.Add(es.b, Opcode::StoreBufferU32, {Value{0u}, Value{address}, Value{bits}},
                   RingFlags(4 * d));
        }
    }
    Shader::Optimization::RingAccessElimination(es.program, es.runtime_info);
    CleanUp(es.program);
    es.Finish();
    Shader::ThreadFetchSharpCapture() = nullptr;

    // Geometry stage: triangles in, a strip of four vertices of five ring dwords out.
    StageProgram gs{HwStage::Geometry, SwStage::Geometry};
    gs.runtime_info.geometry.gs_input_primitive = 4;
    gs.runtime_info.geometry.gs_output_primitive = 2;
    gs.runtime_info.geometry.gs_output_vertices = 4;
    gs.runtime_info.geometry.gs_input_vertex_dwords = 8;
    gs.runtime_info.geometry.gs_vert_itemsize = 5;
    gs.runtime_info.gs_copy_shader_code = kTrioCopyShader;
    {
        // Input dword: vertex `vertex`, byte offset 256 * dword of its ring slot.
        const auto read = [&](u32 vertex, u32 dword) {
            IR::Inst* const address = gs.Add(gs.b, Opcode::CompositeConstructU32x3,
                                             {Value{0u}, Value{4 * vertex}, Value{256 * dword}});
            return gs.Add(gs.b, Opcode::LoadBufferU32, {Value{0u}, Value{address}}, RingFlags(0));
        };
        IR::Inst* const x0 = gs.Add(gs.b, Opcode::BitCastF32U32, {Value{read(0, 0)}});
        IR::Inst* const y0 = gs.Add(gs.b, Opcode::BitCastF32U32, {Value{read(0, 1)}});
        IR::Inst* const w = gs.Add(gs.b, Opcode::BitCastF32U32, {Value{read(1, 0)}});
        IR::Inst* const h = gs.Add(gs.b, Opcode::BitCastF32U32, {Value{read(1, 1)}});
        IR::Inst* const c = read(2, 4);
        IR::Inst* const x1 = gs.Add(gs.b, Opcode::FPAdd32, {Value{x0}, Value{w}});
        IR::Inst* const y1 = gs.Add(gs.b, Opcode::FPAdd32, {Value{y0}, Value{h}});
        const std::array<std::array<IR::Inst*, 2>, 4> strip{
            {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}};
        for (u32 vertex = 0; vertex < 4; ++vertex) {
            const std::array<Value, 5> dwords{
                Value{gs.Add(gs.b, Opcode::BitCastU32F32, {Value{strip[vertex][0]}})},
                Value{gs.Add(gs.b, Opcode::BitCastU32F32, {Value{strip[vertex][1]}})},
                Value{FloatBits(0.0f)}, Value{FloatBits(1.0f)}, Value{c}};
            for (u32 dword = 0; dword < 5; ++dword) {
                // Dword d of output vertex v lies at (4 d + v) * 4 bytes of the ring.
                IR::Inst* const address = gs.Add(gs.b, Opcode::CompositeConstructU32x3,
                                                 {Value{0u}, Value{0u}, Value{0u}});
                gs.Add(gs.b, Opcode::StoreBufferU32, {Value{0u}, Value{address}, dwords[dword]},
                       RingFlags((4 * dword + vertex) * 4));
            }
            gs.Add(gs.b, Opcode::EmitVertex);
        }
        gs.Add(gs.b, Opcode::EmitPrimitive);
    }
    Shader::Optimization::RingAccessElimination(gs.program, gs.runtime_info);
    CleanUp(gs.program);
    EXPECT_EQ(gs.info.gs_output_attribute_count, 1u);
    EXPECT_EQ(gs.info.gs_output_vertex_count, 4u);
    gs.Finish();

    DrawJob job;
    job.width = job.height = 16;
    job.stages = {VkStage(VK_SHADER_STAGE_VERTEX_BIT, es.words),
                  VkStage(VK_SHADER_STAGE_GEOMETRY_BIT, gs.words),
                  VkStage(VK_SHADER_STAGE_FRAGMENT_BIT,
                          {kColourFragSpirv, kColourFragSpirv + sizeof(kColourFragSpirv) / 4})};
    VertexBuffer buffer;
    for (const auto& vertex : {corner, size, std::array<f32, 4>{0.0f, 0.0f, colour, 1.0f}}) {
        for (const f32 value : vertex) {
            buffer.data.push_back(FloatBits(value));
        }
    }
    job.vertex_buffers = {buffer};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    job.colors = {Rgba32fTarget()};
    const std::string error = RequireGraphicsDevice().Draw(job);
    ASSERT_TRUE(error.empty()) << error;
    const u32 inside = CheckShape(job, colour, [&](f32 x, f32 y) {
        return Judge(
            {x - corner[0], corner[0] + size[0] - x, y - corner[1], corner[1] + size[1] - y});
    });
    // 1.0 by 0.75 of the 2 by 2 view on 16 by 16 pixels: 8 by 6 pixels.
    EXPECT_EQ(inside, 48u);
}

} // namespace
