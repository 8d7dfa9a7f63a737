// Sampling with an implicit level of detail in a fragment stage, end to end on the Vulkan device
// under the validation layer: a translated-style raw sample at each pixel's centre (T# and S# from
// user data) goes through resource discovery and patching and the backend, and a 4 x 4 draw over
// a 4 x 4 RGBA8 image gives each pixel its texel, as a nearest-filtering reference does.

#include <bit>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "harness/vulkan_graphics/vulkan_graphics.h"
#include "passthrough.vert.h"
#include "shader_recompiler/backend/spirv/stage_test_program.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"

namespace {

using namespace ZqTest;

TEST(ImageSamplingOnDevice, ImplicitLodInAFragmentStageReadsEachPixelsTexel) {
    constexpr u32 SIDE = 4;
    std::mt19937 rng{31};
    std::vector<u32> texels(SIDE * SIDE);
    for (u32& texel : texels) {
        texel = rng();
    }

    StageProgram fs{HwStage::Fragment, SwStage::Fragment};
    fs.runtime_info.color_buffers[0].raw = 7u << 6; // float target
    fs.info.flatbuf.assign(16, 0);
    // The T# (2D, 8_8_8_8 unorm, 4 x 4, identity selects) in user data 0-7; the S# in 8-11.
    fs.info.flatbuf[1] = 10u << 20;
    fs.info.flatbuf[2] = (SIDE - 1) | (SIDE - 1) << 14;
    fs.info.flatbuf[3] = 0xFAC | 9u << 28;
    std::array<IR::Inst*, 12> u{};
    for (u32 i = 0; i < u.size(); ++i) {
        u[i] = fs.Add(fs.b, Opcode::GetUserData, {Value{static_cast<IR::ScalarReg>(i)}});
    }
    const auto v = [](IR::Inst* inst) { return Value{inst}; };
    IR::Inst* const low =
        fs.Add(fs.b, Opcode::CompositeConstructU32x4, {v(u[0]), v(u[1]), v(u[2]), v(u[3])});
    IR::Inst* const high =
        fs.Add(fs.b, Opcode::CompositeConstructU32x4, {v(u[4]), v(u[5]), v(u[6]), v(u[7])});
    IR::Inst* const handle = fs.Add(fs.b, Opcode::ImageHandle, {v(low), v(high)});
    IR::Inst* const sampler =
        fs.Add(fs.b, Opcode::CompositeConstructU32x4, {v(u[8]), v(u[9]), v(u[10]), v(u[11])});
    // The pixel centre (FragCoord) over the image's size.
    std::array<Value, 4> coords{Value{0.0f}, Value{0.0f}, Value{0.0f}, Value{0.0f}};
    for (u32 c = 0; c < 2; ++c) {
        coords[c] = v(fs.Add(fs.b, Opcode::FPMul32,
                             {v(fs.Get(Attribute::FragCoord, c)), Value{1.0f / SIDE}}));
    }
    IR::Inst* const a =
        fs.Add(fs.b, Opcode::CompositeConstructF32x4, {coords[0], coords[1], coords[2], coords[3]});
    const Value zero{0.0f};
    IR::Inst* const rest = fs.Add(fs.b, Opcode::CompositeConstructF32x4, {zero, zero, zero, zero});
    IR::Inst* const sample = fs.Add(fs.b, Opcode::ImageSampleRaw,
                                    {v(handle), v(sampler), v(a), v(rest), v(rest), zero});
    for (u32 c = 0; c < 4; ++c) {
        fs.Set(Attribute::RenderTarget0,
               v(fs.Add(fs.b, Opcode::CompositeExtractF32x4, {v(sample), Value{c}})), c);
    }
    const auto result = Shader::Optimization::ResourceDiscoverPass(fs.program);
    Shader::Optimization::ResourcePatchingPass(fs.info, result, fs.profile);
    fs.program.post_order_blocks = IR::PostOrder(fs.b);
    Shader::Optimization::DeadCodeEliminationPass(fs.program);
    fs.Finish();
    ASSERT_TRUE(fs.info.ud_mask == 0) << "the descriptors are bound, not read at run time";

    DrawJob job;
    job.width = SIDE;
    job.height = SIDE;
    job.stages = {{VK_SHADER_STAGE_VERTEX_BIT,
                   {kPassthroughVertSpirv,
                    kPassthroughVertSpirv + sizeof(kPassthroughVertSpirv) / 4}},
                  {VK_SHADER_STAGE_FRAGMENT_BIT, fs.words}};
    std::vector<u32> triangle;
    for (const std::array<f32, 2> p : {std::array<f32, 2>{-1, -1}, {3, -1}, {-1, 3}}) {
        for (const f32 value : {p[0], p[1], 0.0f, 1.0f}) {
            triangle.push_back(std::bit_cast<u32>(value));
        }
    }
    job.vertex_buffers = {{triangle, 16, false}};
    job.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                      {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    ColorTarget target;
    target.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    job.colors = {target};
    TestImage image;
    image.format = VK_FORMAT_R8G8B8A8_UNORM;
    image.view_type = VK_IMAGE_VIEW_TYPE_2D;
    image.width = SIDE;
    image.height = SIDE;
    image.data = texels;
    job.images = {image};
    job.samplers = {TestSampler{}};
    const std::string error = RequireGraphicsDevice().Draw(job);
    ASSERT_EQ(error, "");
    for (u32 pixel = 0; pixel < SIDE * SIDE; ++pixel) {
        for (u32 c = 0; c < 4; ++c) {
            // The device's unorm conversion may round c / 255 one unit in the last place away.
            const f32 expected = static_cast<f32>((texels[pixel] >> (8 * c)) & 0xFF) / 255.0f;
            const f32 actual = std::bit_cast<f32>(job.colors[0].texels[pixel * 4 + c]);
            ASSERT_LE(std::abs(static_cast<s64>(std::bit_cast<u32>(actual)) -
                               static_cast<s64>(std::bit_cast<u32>(expected))),
                      1)
                << "pixel " << pixel << " component " << c << ": " << actual << " for "
                << expected;
        }
    }
}

} // namespace
