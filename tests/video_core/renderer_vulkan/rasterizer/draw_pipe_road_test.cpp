// The piped road against the direct road: the first-pixels and textured scenes run through the
// command processor with the real rasterizer on lavapipe, once with ZQ_DRAW_PIPE=1 and once with
// ZQ_DRAW_PIPE=0, also with the stream rewriting registers, user data and a 16 KiB constant buffer
// right after its draw. Both roads must give the same pixels and the same sequence of draw-path
// Vulkan commands (logged through the Vulkan dispatcher, without the buffer handles and offsets
// that the constant ring changes), and with ZQ_PIPE_VERIFY=1 (every packet carries the register
// file) the piped road prints nothing. Then the constant ring: which bindings it copies, where a
// vertex range lands, its wrap, the test against queued GPU writes and disabled uploads.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/startup_switches.h"
#include "support/handoff.h"
#include "support/scoped_env.h"
#include "video_core/renderer_vulkan/rasterizer/first_pixels_scene.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/textured_scene.h"

namespace DrawPipeRoadTest {

using namespace DrawRigTest;

// Every packet carries the register file for verification; read once, at the first packet.
const bool verify_every_packet = [] { return setenv("ZQ_PIPE_VERIFY", "1", 1) == 0; }();

/// The draw-path commands the recorder issues, with the arguments both roads must share.
struct CommandTrace {
    std::mutex mutex;
    std::vector<std::string> calls;

    void Add(std::string call) {
        std::scoped_lock lock{mutex};
        calls.push_back(std::move(call));
    }
};

CommandTrace* trace = nullptr;

struct Originals {
    PFN_vkCmdBindPipeline bind_pipeline;
    PFN_vkCmdDraw draw;
    PFN_vkCmdDrawIndexed draw_indexed;
    PFN_vkCmdBeginRendering begin_rendering;
    PFN_vkCmdEndRendering end_rendering;
    PFN_vkCmdBindVertexBuffers bind_vertex_buffers;
    PFN_vkCmdBindVertexBuffers2 bind_vertex_buffers2;
    PFN_vkCmdBindIndexBuffer bind_index_buffer;
    PFN_vkCmdSetVertexInputEXT set_vertex_input;
    PFN_vkCmdPushConstants push_constants;
    PFN_vkCmdPushDescriptorSetKHR push_descriptor_set;
    PFN_vkCmdSetViewportWithCount set_viewports;
    PFN_vkCmdSetScissorWithCount set_scissors;
    PFN_vkCmdSetDepthTestEnable set_depth_test;
    PFN_vkCmdSetDepthBiasEnable set_depth_bias_enable;
    PFN_vkCmdSetDepthBias set_depth_bias;
    PFN_vkCmdSetPrimitiveRestartEnable set_primitive_restart;
    PFN_vkCmdSetCullMode set_cull_mode;
    PFN_vkCmdSetFrontFace set_front_face;
    PFN_vkCmdSetLineWidth set_line_width;
    PFN_vkCmdSetBlendConstants set_blend_constants;
} originals{};

void BindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
    trace->Add(fmt::format("BindPipeline {}", static_cast<int>(point)));
    originals.bind_pipeline(cmd, point, pipeline);
}
void Draw(VkCommandBuffer cmd, u32 vertices, u32 instances, u32 first, u32 first_instance) {
    trace->Add(fmt::format("Draw {} {} {} {}", vertices, instances, first, first_instance));
    originals.draw(cmd, vertices, instances, first, first_instance);
}
void DrawIndexed(VkCommandBuffer cmd, u32 indices, u32 instances, u32 first, s32 vertex_offset,
                 u32 first_instance) {
    trace->Add(fmt::format("DrawIndexed {} {} {} {} {}", indices, instances, first, vertex_offset,
                           first_instance));
    originals.draw_indexed(cmd, indices, instances, first, vertex_offset, first_instance);
}
void BeginRendering(VkCommandBuffer cmd, const VkRenderingInfo* info) {
    trace->Add(fmt::format("BeginRendering {}x{} {} colour", info->renderArea.extent.width,
                           info->renderArea.extent.height, info->colorAttachmentCount));
    originals.begin_rendering(cmd, info);
}
void EndRendering(VkCommandBuffer cmd) {
    trace->Add("EndRendering");
    originals.end_rendering(cmd);
}
void BindVertexBuffers(VkCommandBuffer cmd, u32 first, u32 count, const VkBuffer* buffers,
                       const VkDeviceSize* offsets) {
    trace->Add(fmt::format("BindVertexBuffers {} {}", first, count));
    originals.bind_vertex_buffers(cmd, first, count, buffers, offsets);
}
void BindVertexBuffers2(VkCommandBuffer cmd, u32 first, u32 count, const VkBuffer* buffers,
                        const VkDeviceSize* offsets, const VkDeviceSize* sizes,
                        const VkDeviceSize* strides) {
    trace->Add(fmt::format("BindVertexBuffers2 {} {}", first, count));
    originals.bind_vertex_buffers2(cmd, first, count, buffers, offsets, sizes, strides);
}
void BindIndexBuffer(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
    trace->Add(fmt::format("BindIndexBuffer {}", static_cast<int>(type)));
    originals.bind_index_buffer(cmd, buffer, offset, type);
}
void SetVertexInput(VkCommandBuffer cmd, u32 binding_count,
                    const VkVertexInputBindingDescription2EXT* bindings, u32 attribute_count,
                    const VkVertexInputAttributeDescription2EXT* attributes) {
    std::string call = fmt::format("SetVertexInput {} {}", binding_count, attribute_count);
    for (u32 i = 0; i < attribute_count; ++i) {
        call += fmt::format(" {}", static_cast<int>(attributes[i].format));
    }
    trace->Add(std::move(call));
    originals.set_vertex_input(cmd, binding_count, bindings, attribute_count, attributes);
}
void PushConstants(VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages,
                   u32 offset, u32 size, const void* values) {
    trace->Add(fmt::format("PushConstants {} {} {}", stages, offset, size));
    originals.push_constants(cmd, layout, stages, offset, size, values);
}
void PushDescriptorSet(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipelineLayout layout,
                       u32 set, u32 count, const VkWriteDescriptorSet* writes) {
    std::string call = fmt::format("PushDescriptorSet {} {}", static_cast<int>(point), count);
    for (u32 i = 0; i < count; ++i) {
        call +=
            fmt::format(" {}:{}", writes[i].dstBinding, static_cast<int>(writes[i].descriptorType));
    }
    trace->Add(std::move(call));
    originals.push_descriptor_set(cmd, point, layout, set, count, writes);
}

void SetViewports(VkCommandBuffer cmd, u32 count, const VkViewport* viewports) {
    std::string call = fmt::format("SetViewports {}", count);
    for (u32 i = 0; i < count; ++i) {
        const VkViewport& v = viewports[i];
        call +=
            fmt::format(" {},{} {}x{} {}-{}", v.x, v.y, v.width, v.height, v.minDepth, v.maxDepth);
    }
    trace->Add(std::move(call));
    originals.set_viewports(cmd, count, viewports);
}
void SetScissors(VkCommandBuffer cmd, u32 count, const VkRect2D* scissors) {
    std::string call = fmt::format("SetScissors {}", count);
    for (u32 i = 0; i < count; ++i) {
        const VkRect2D& r = scissors[i];
        call +=
            fmt::format(" {},{} {}x{}", r.offset.x, r.offset.y, r.extent.width, r.extent.height);
    }
    trace->Add(std::move(call));
    originals.set_scissors(cmd, count, scissors);
}

void SetDepthTestEnable(VkCommandBuffer cmd, VkBool32 enable) {
    trace->Add(fmt::format("SetDepthTestEnable {}", enable));
    originals.set_depth_test(cmd, enable);
}
void SetDepthBiasEnable(VkCommandBuffer cmd, VkBool32 enable) {
    trace->Add(fmt::format("SetDepthBiasEnable {}", enable));
    originals.set_depth_bias_enable(cmd, enable);
}
void SetDepthBias(VkCommandBuffer cmd, f32 constant, f32 clamp, f32 slope) {
    trace->Add(fmt::format("SetDepthBias {} {} {}", constant, clamp, slope));
    originals.set_depth_bias(cmd, constant, clamp, slope);
}
void SetPrimitiveRestartEnable(VkCommandBuffer cmd, VkBool32 enable) {
    trace->Add(fmt::format("SetPrimitiveRestartEnable {}", enable));
    originals.set_primitive_restart(cmd, enable);
}
void SetCullMode(VkCommandBuffer cmd, VkCullModeFlags mode) {
    trace->Add(fmt::format("SetCullMode {}", mode));
    originals.set_cull_mode(cmd, mode);
}
void SetFrontFace(VkCommandBuffer cmd, VkFrontFace face) {
    trace->Add(fmt::format("SetFrontFace {}", static_cast<int>(face)));
    originals.set_front_face(cmd, face);
}
void SetLineWidth(VkCommandBuffer cmd, f32 width) {
    trace->Add(fmt::format("SetLineWidth {}", width));
    originals.set_line_width(cmd, width);
}
void SetBlendConstants(VkCommandBuffer cmd, const f32 constants[4]) {
    trace->Add(fmt::format("SetBlendConstants {} {} {} {}", constants[0], constants[1],
                           constants[2], constants[3]));
    originals.set_blend_constants(cmd, constants);
}

/// Logs the draw-path commands into `log` while it lives. Made after the device has filled the
/// dispatcher and before the scheduler whose recorder calls them exists, and destroyed after that
/// is gone, so no thread reads the table while it changes.
class ScopedCommandTrace {
public:
    explicit ScopedCommandTrace(CommandTrace& log) {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        trace = &log;
        originals = {d.vkCmdBindPipeline,         d.vkCmdDraw,
                     d.vkCmdDrawIndexed,          d.vkCmdBeginRendering,
                     d.vkCmdEndRendering,         d.vkCmdBindVertexBuffers,
                     d.vkCmdBindVertexBuffers2,   d.vkCmdBindIndexBuffer,
                     d.vkCmdSetVertexInputEXT,    d.vkCmdPushConstants,
                     d.vkCmdPushDescriptorSetKHR, d.vkCmdSetViewportWithCount,
                     d.vkCmdSetScissorWithCount,  d.vkCmdSetDepthTestEnable,
                     d.vkCmdSetDepthBiasEnable,   d.vkCmdSetDepthBias,
                     d.vkCmdSetPrimitiveRestartEnable, d.vkCmdSetCullMode,
                     d.vkCmdSetFrontFace,         d.vkCmdSetLineWidth,
                     d.vkCmdSetBlendConstants};
        d.vkCmdBindPipeline = &BindPipeline;
        d.vkCmdDraw = &Draw;
        d.vkCmdDrawIndexed = &DrawIndexed;
        d.vkCmdBeginRendering = &BeginRendering;
        d.vkCmdEndRendering = &EndRendering;
        d.vkCmdBindVertexBuffers = &BindVertexBuffers;
        d.vkCmdBindVertexBuffers2 = &BindVertexBuffers2;
        d.vkCmdBindIndexBuffer = &BindIndexBuffer;
        d.vkCmdSetVertexInputEXT = originals.set_vertex_input ? &SetVertexInput : nullptr;
        d.vkCmdPushConstants = &PushConstants;
        d.vkCmdPushDescriptorSetKHR = originals.push_descriptor_set ? &PushDescriptorSet : nullptr;
        d.vkCmdSetViewportWithCount = &SetViewports;
        d.vkCmdSetScissorWithCount = &SetScissors;
        d.vkCmdSetDepthTestEnable = &SetDepthTestEnable;
        d.vkCmdSetDepthBiasEnable = &SetDepthBiasEnable;
        d.vkCmdSetDepthBias = &SetDepthBias;
        d.vkCmdSetPrimitiveRestartEnable = &SetPrimitiveRestartEnable;
        d.vkCmdSetCullMode = &SetCullMode;
        d.vkCmdSetFrontFace = &SetFrontFace;
        d.vkCmdSetLineWidth = &SetLineWidth;
        d.vkCmdSetBlendConstants = &SetBlendConstants;
    }
    ~ScopedCommandTrace() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdBindPipeline = originals.bind_pipeline;
        d.vkCmdDraw = originals.draw;
        d.vkCmdDrawIndexed = originals.draw_indexed;
        d.vkCmdBeginRendering = originals.begin_rendering;
        d.vkCmdEndRendering = originals.end_rendering;
        d.vkCmdBindVertexBuffers = originals.bind_vertex_buffers;
        d.vkCmdBindVertexBuffers2 = originals.bind_vertex_buffers2;
        d.vkCmdBindIndexBuffer = originals.bind_index_buffer;
        d.vkCmdSetVertexInputEXT = originals.set_vertex_input;
        d.vkCmdPushConstants = originals.push_constants;
        d.vkCmdPushDescriptorSetKHR = originals.push_descriptor_set;
        d.vkCmdSetViewportWithCount = originals.set_viewports;
        d.vkCmdSetScissorWithCount = originals.set_scissors;
        d.vkCmdSetDepthTestEnable = originals.set_depth_test;
        d.vkCmdSetDepthBiasEnable = originals.set_depth_bias_enable;
        d.vkCmdSetDepthBias = originals.set_depth_bias;
        d.vkCmdSetPrimitiveRestartEnable = originals.set_primitive_restart;
        d.vkCmdSetCullMode = originals.set_cull_mode;
        d.vkCmdSetFrontFace = originals.set_front_face;
        d.vkCmdSetLineWidth = originals.set_line_width;
        d.vkCmdSetBlendConstants = originals.set_blend_constants;
        trace = nullptr;
    }
    ScopedCommandTrace(const ScopedCommandTrace&) = delete;
    ScopedCommandTrace& operator=(const ScopedCommandTrace&) = delete;
};

/// What one road produced.
struct RoadResult {
    std::vector<u32> texels;
    std::vector<std::string> commands;
    std::string pipe_lines; ///< lines of standard output that start with "Draw pipe:"
    bool piped = false;
};

/// Runs `stream` on a fresh command processor and rasterizer with ZQ_DRAW_PIPE set to `pipe`,
/// after `place` has filled guest memory.
template <typename Place>
RoadResult RunRoad(const char* pipe, const std::vector<u32>& stream, Place&& place) {
    RoadResult result;
    const TestSupport::ScopedEnv road{"ZQ_DRAW_PIPE", pipe};
    CommandTrace log;
    testing::internal::CaptureStdout();
    {
        const ScopedCommandTrace tracing{log};
        GpuRig gpu{SchedulerTest::SharedInstance()};
        result.piped = gpu.rasterizer->HasDrawPipe();
        place();
        EXPECT_TRUE(gpu.Run(stream)) << "the batch did not finish";
        result.texels = gpu.ReadTarget();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    for (std::size_t at = out.find("Draw pipe:"); at != std::string::npos;
         at = out.find("Draw pipe:", at + 1)) {
        result.pipe_lines += out.substr(at, out.find('\n', at) - at + 1);
    }
    result.commands = log.calls;
    return result;
}

template <typename Place>
void ExpectSameRoads(const std::vector<u32>& stream, Place&& place) {
    const RoadResult direct = RunRoad("0", stream, place);
    const RoadResult piped = RunRoad("1", stream, place);
    EXPECT_FALSE(direct.piped);
    EXPECT_TRUE(piped.piped);
    ASSERT_EQ(direct.texels.size(), piped.texels.size());
    EXPECT_FALSE(direct.texels.empty());
    u32 differing = 0;
    for (std::size_t i = 0; i < direct.texels.size(); ++i) {
        if (direct.texels[i] != piped.texels[i] && ++differing <= 4) {
            ADD_FAILURE() << "texel " << i << ": direct " << std::hex << direct.texels[i]
                          << ", piped " << piped.texels[i];
        }
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(direct.commands, piped.commands);
    EXPECT_TRUE(std::any_of(piped.commands.begin(), piped.commands.end(),
                            [](const std::string& call) { return call.starts_with("Draw"); }));
    EXPECT_EQ(piped.pipe_lines, "");
}

class DrawPipeRoads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(verify_every_packet);
        // The device's entry points are in the dispatcher before the tracing replaces some.
        SchedulerTest::SharedInstance();
        ASSERT_NE(VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw, nullptr);
        SetUpPixelUserDirectory();
    }
};

// One first-pixels stream per test: each runs four command processors and rasterizers (both roads,
// with and without the rewrite), which under ThreadSanitizer on a loaded machine takes minutes.
class DrawPipeFirstPixelRoads : public DrawPipeRoads,
                                public testing::WithParamInterface<FirstPixelsTest::StreamCase> {};

TEST_P(DrawPipeFirstPixelRoads, StreamMatchesTheDirectRoad) {
    using namespace FirstPixelsTest;
    const auto place = [] { ASSERT_TRUE(PlaceScene()); };
    // The same stream, then the registers of the draw rewritten right after it.
    std::vector<u32> stream = Stream(GetParam());
    TestSupport::Pm4Builder rewrite;
    rewrite.SetContextReg(0xA10F - 0xA000, {0x3F800000, 0x40E00000, 0xC0400000, 0x40000000});
    rewrite.SetContextReg(0xA202 - 0xA000, {2u << 4});
    rewrite.SetShReg(0x2C48 - 0x2C00, {0x1000, 0, 1, 0});
    rewrite.SetUconfigReg(0xC242 - 0xC000, {1});
    ExpectSameRoads(stream, place);
    stream.insert(stream.end(), rewrite.Dwords().begin(), rewrite.Dwords().end());
    ExpectSameRoads(stream, place);
}

/// A scissor corner register: x in bits 0-15, y in bits 16-31.
u32 Corner(u32 x, u32 y) {
    return x | y << 16;
}

// The record thread keeps a draw's dynamic state while the packets write none of its registers:
// every one of them written between two draws, by a register write or by CLEAR_STATE and the
// scene's setup after it, must reach the next draw's recorded viewports, scissors, depth, bias and
// primitive state as on the direct road, which derives them for every draw.
TEST_F(DrawPipeRoads, DynamicStateWritesBetweenDrawsMatchTheDirectRoad) {
    using namespace FirstPixelsTest;
    const auto place = [] { ASSERT_TRUE(PlaceScene()); };
    const StreamCase scene{"ClearOnLoad", false};
    std::vector<u32> stream = Stream(scene);
    TestSupport::Pm4Builder b;
    const auto draw_after = [&](u32 reg, std::initializer_list<u32> values) {
        if (reg >= 0xC000) {
            b.SetUconfigReg(reg - 0xC000, values);
        } else {
            b.SetContextReg(reg - 0xA000, values);
        }
        b.DrawIndexAuto(3);
    };
    draw_after(0xA10F, {Float(16.0f), Float(20.0f), Float(24.0f), Float(28.0f), Float(0.25f),
                        Float(0.5f)}); // viewport 0
    draw_after(0xA115, {Float(8.0f), Float(8.0f), Float(8.0f), Float(8.0f), Float(0.5f),
                        Float(0.5f)});                  // viewport 1
    draw_after(0xA00C, {Corner(2, 3), Corner(40, 50)}); // screen scissor
    draw_after(0xA081, {Corner(1, 2), Corner(60, 61)}); // window scissor, offset on
    draw_after(0xA080, {Corner(3, 1)});                 // window offset
    draw_after(0xA090, {Corner(4, 0), Corner(62, 63)}); // generic scissor
    draw_after(0xA094, {Corner(5, 6), Corner(30, 31), Corner(7, 8), Corner(20, 21)});
    draw_after(0xA292, {1u << 1});  // viewport scissors on
    draw_after(0xA206, {0x0F});     // transform without z
    draw_after(0xA204, {0});        // clip space -1 to 1
    draw_after(0xA204, {1u << 16}); // clipping off
    draw_after(0xA204, {1u << 19});
    draw_after(0xC242, {17}); // rectangle list
    draw_after(0xC242, {4});
    draw_after(0xA205, {1u << 2 | 1u << 11}); // clockwise front faces, front depth bias
    draw_after(0xA2DF, {Float(0.5f), Float(32.0f), Float(2.0f), Float(16.0f), Float(4.0f)});
    draw_after(0xA205, {1u << 13 | 2u});       // back-face culling, back depth bias
    draw_after(0xA2E2, {Float(48.0f), Float(3.0f)}); // back bias scale and offset
    draw_after(0xA282, {16});                   // line width
    draw_after(0xA105, {Float(0.25f), Float(0.5f), Float(0.75f), Float(1.0f)}); // blend colour
    draw_after(0xA2A5, {1});                    // primitive restart
    draw_after(0xA103, {0xFFFF});               // its index
    draw_after(0xA200, {1u << 1 | 1u << 2 | 3u << 4}); // depth test without a depth target
    b.ClearState();
    stream.insert(stream.end(), b.Dwords().begin(), b.Dwords().end());
    const std::vector<u32> again = Stream(scene);
    stream.insert(stream.end(), again.begin(), again.end());
    ExpectSameRoads(stream, place);
}

INSTANTIATE_TEST_SUITE_P(Streams, DrawPipeFirstPixelRoads,
                         testing::Values(FirstPixelsTest::StreamCase{"EliminateFirst"},
                                         FirstPixelsTest::StreamCase{"ClearOnLoad", false},
                                         FirstPixelsTest::StreamCase{"Indices16", true, 0xFF, 0,
                                                                     FirstPixelsTest::Size, true}),
                         [](const testing::TestParamInfo<FirstPixelsTest::StreamCase>& info) {
                             return std::string{info.param.name};
                         });

TEST_F(DrawPipeRoads, TexturedStreamsMatchTheDirectRoad) {
    using namespace TexturedScene;
    for (const SceneOptions options : {SceneOptions{}, SceneOptions{0x4000, 0, true}}) {
        SCOPED_TRACE(fmt::format("constants {} rewritten {}", options.constant_bytes,
                                 options.rewrite_after_draw));
        ExpectSameRoads(Stream(options), [&] { PlaceScene(options); });
    }
}

// ---- The constant ring ----

/// The ring offset of the first copy of `bytes` in the constant ring's memory, if any.
std::optional<u64> FindInRing(Vulkan::ConstantRing& ring, std::span<const u8> bytes) {
    const std::span<const u8> memory = ring.Buffer().MappedSpan();
    const auto at = std::search(memory.begin(), memory.end(), bytes.begin(), bytes.end());
    if (at == memory.end()) {
        return std::nullopt;
    }
    return static_cast<u64>(at - memory.begin());
}

/// Runs the textured scene with `options` on the piped road and hands the rig to `check`.
template <typename Check>
void RunPiped(const TexturedScene::SceneOptions& options, Check&& check) {
    const TestSupport::ScopedEnv road{"ZQ_DRAW_PIPE", "1"};
    GpuRig gpu{SchedulerTest::SharedInstance()};
    ASSERT_NE(gpu.rasterizer->GetConstantRing(), nullptr);
    // Memory of an earlier ring may be handed out again with its old bytes.
    const std::span<u8> memory = gpu.rasterizer->GetConstantRing()->Buffer().MappedSpan();
    std::fill(memory.begin(), memory.end(), u8{0});
    ASSERT_NO_FATAL_FAILURE(TexturedScene::PlaceScene(options));
    ASSERT_TRUE(gpu.Run(TexturedScene::Stream(options)));
    ASSERT_TRUE(gpu.liverpool->SendCommand<true>([] {})); // the CP drains before a command
    check(gpu);
}

TEST_F(DrawPipeRoads, BuffersUpTo16KiBAreCopiedAndLargerOnesBoundLive) {
    // Constant words 4 to 19 of the scene: unique to the constant buffer.
    std::array<u32, 16> words{};
    for (u32 i = 0; i < words.size(); ++i) {
        words[i] = 0xC0DE0000u + 4 + i;
    }
    const auto bytes = std::as_bytes(std::span{words});
    const std::span<const u8> pattern{reinterpret_cast<const u8*>(bytes.data()), bytes.size()};
    for (const u32 size : {16385u, 16384u}) {
        SCOPED_TRACE(size);
        RunPiped({size}, [&](GpuRig& gpu) {
            const std::optional<u64> copy = FindInRing(*gpu.rasterizer->GetConstantRing(), pattern);
            EXPECT_EQ(copy.has_value(), size == 16384);
        });
    }
}

TEST_F(DrawPipeRoads, AVertexRangeKeepsItsOffsetWithin64Bytes) {
    const std::array<f32, 6> corners{-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f};
    const auto bytes = std::as_bytes(std::span{corners});
    const std::span<const u8> pattern{reinterpret_cast<const u8*>(bytes.data()), bytes.size()};
    RunPiped({16, 13}, [&](GpuRig& gpu) {
        const std::optional<u64> copy = FindInRing(*gpu.rasterizer->GetConstantRing(), pattern);
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(*copy % 64, 13u);
    });
}

TEST_F(DrawPipeRoads, DisabledUploadsCopyNothingAndEveryPacketReadsDumpTargets) {
    auto& mask = Common::GetDisabledOptimizationsMask().live;
    const u64 saved = mask.load();
    for (const bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        mask.store(disabled ? saved | (u64{1} << Vulkan::NoConstantUploadsBit)
                            : saved & ~(u64{1} << Vulkan::NoConstantUploadsBit));
        RunPiped({}, [&](GpuRig& gpu) {
            const u64 ring = gpu.rasterizer->GetConstantRing()->WritePosition();
            const u64 reader = gpu.rasterizer->ConstantDumps().last_reader_position;
            if (disabled) {
                EXPECT_EQ(ring, 0u);
                EXPECT_NE(reader, 0u);
            } else {
                EXPECT_NE(ring, 0u);
                EXPECT_EQ(reader, 0u);
            }
        });
    }
    mask.store(saved);
}

/// Holds the record thread inside an in-order callback until the gate opens.
TestSupport::SpinGate* record_gate = nullptr;
void HoldRecordThread(AmdGpu::Liverpool&, std::span<const u32>) {
    record_gate->Pass();
}

TEST_F(DrawPipeRoads, AQueuedWriteIsSeenUntilTheRecordThreadPassesIt) {
    const TestSupport::ScopedEnv road{"ZQ_DRAW_PIPE", "1"};
    GpuRig gpu{SchedulerTest::SharedInstance()};
    Vulkan::Rasterizer& rasterizer = *gpu.rasterizer;
    TestSupport::SpinGate gate;
    record_gate = &gate;
    constexpr VAddr Written = GuestBase + 0x10000;
    bool ran = false;
    ASSERT_TRUE(gpu.liverpool->SendCommand<true>([&] {
        const std::array<u32, 1> payload{0};
        EXPECT_TRUE(rasterizer.RunInOrder(&HoldRecordThread, *gpu.liverpool, payload, 0));
        rasterizer.RecordGpuWriteRange(Written, 0x100);
        EXPECT_FALSE(rasterizer.IsQueuedGpuWrite(Written + 0x100, 16)); // past the end
        EXPECT_TRUE(rasterizer.IsQueuedGpuWrite(Written + 0xF8, 16));
        // Touching the entry widens it: one entry, at the new position.
        rasterizer.RecordGpuWriteRange(Written + 0x100, 0x100);
        EXPECT_TRUE(rasterizer.IsQueuedGpuWrite(Written + 0x1F0, 16));
        gate.open.store(true);
        rasterizer.DrainDrawPipe(261, __LINE__, "test");
        EXPECT_FALSE(rasterizer.IsQueuedGpuWrite(Written + 0xF8, 16));
        ran = true;
    }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(gate.entered.load());
    record_gate = nullptr;
}

TEST_F(DrawPipeRoads, ARingReservationPastTheEndStartsTheNextLapOnceTheGpuHasPassed) {
    const Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    Vulkan::Scheduler scheduler{instance, true};
    {
        Vulkan::ConstantRing ring{instance, scheduler};
        constexpr u64 Ring = Vulkan::ConstantRing::RingBytes;
        EXPECT_EQ(ring.Reserve(100, 64), std::optional<u64>{0});
        EXPECT_EQ(ring.Reserve(Ring - 0x100, 64), std::optional<u64>{128});
        // The first lap is free; a second needs the GPU past the records that used the first.
        EXPECT_EQ(ring.Reserve(0x200, 64), std::nullopt);
        ring.MarkPosition(ring.WritePosition(), scheduler.CurrentTick());
        scheduler.Finish();
        ring.MarkPosition(ring.WritePosition() + 1, scheduler.CurrentTick());
        scheduler.Finish();
        EXPECT_EQ(ring.Reserve(0x200, 64), std::optional<u64>{0});
        EXPECT_EQ(ring.WritePosition(), Ring + 0x200);
    }
    scheduler.Finish();
}

} // namespace DrawPipeRoadTest
