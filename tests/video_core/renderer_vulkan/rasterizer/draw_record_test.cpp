// Recording draws on lavapipe: direct and indirect draws of a pipeline built from test GLSL stages
// (a triangle picked by the vertex index, green output), checked against a CPU reference of the
// covered pixels and counted by a running frame capture; the order of the recorded Vulkan calls
// through a spying dispatcher; the index range and the draw offsets.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/startup_switches.h"
#include "core/memory/guest_access.h"
#include "draw_green.frag.h"    // generated: kDrawGreenFragSpirv
#include "draw_triangle.vert.h" // generated: kDrawTriangleVertSpirv
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/pipeline/fake_sharp_reader.h"
#include "video_core/renderer_vulkan/pipeline_cache/one_target_build.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/renderer_vulkan/rasterizer/vertex_input.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace DrawRecordTest {

using namespace DrawRigTest;

// The three areas lie at 1, 12 and 16 MiB into guest memory. SetUpDraw adds slot * 0x10000 to the
// target and slot * 0x1000 to the CMASK, so the seven slots of the largest case tables end well
// before the next area begins.
constexpr u64 Target = GuestBase + (1ull << 20);
constexpr u64 Cmask = GuestBase + (12ull << 20);
constexpr u64 Data = GuestBase + (16ull << 20);
constexpr u32 Size = 16;
constexpr u32 Green = 0xFF00FF00;     ///< R8G8B8A8 (0, 255, 0, 255) as a little-endian word
// The word differs from Green in each byte but the lowest, so a pixel that was cleared and a pixel
// that was drawn cannot be mistaken for each other.
constexpr u32 ClearWord = 0x80FF4000; ///< decodes to the texel bytes 00 40 FF 80
constexpr u32 ClearTexel = 0x80FF4000;

// Indices of 32-bit registers, as DrawRig::Reg takes them: consecutive indices are consecutive
// words, which is why SetUpDraw can fill six viewport floats from PaClVportXScale upwards.
constexpr u32 PaScScreenScissorBr = 0xA00D;
constexpr u32 PaScWindowScissorTl = 0xA081;
constexpr u32 PaScWindowScissorBr = 0xA082;
constexpr u32 PaScGenericScissorBr = 0xA091;
constexpr u32 VgtIndxOffset = 0xA102;
constexpr u32 PaClVportXScale = 0xA10F;
constexpr u32 VgtDmaBaseHi = 0xA1F9;
constexpr u32 VgtDmaBase = 0xA1FA;
constexpr u32 PaSuScModeCntl = 0xA205;
constexpr u32 PaClVteCntl = 0xA206;
constexpr u32 VgtDmaIndexType = 0xA29F;
constexpr u32 VgtPrimitiveType = 0xC242;
constexpr u32 VgtNumIndices = 0xC24C;
constexpr u32 VgtNumInstances = 0xC24D;

/// A graphics pipeline of the two test stages for one R8G8B8A8 target.
struct TestPipeline {
    // The stage infos live here and `infos` refers to them. Tests change info_storage[3], the
    // vertex stage, after the pipeline has been built, and the next draw sees the change, so this
    // storage must stay in place as long as the pipeline.
    std::array<Shader::Info, 6> info_storage{};
    Vulkan::StageInfos infos{};
    std::unique_ptr<Vulkan::GraphicsPipeline> pipeline;
    VkShaderModule vs = VK_NULL_HANDLE;
    VkShaderModule fs = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    // The rig is held by reference and the destructor still uses its scheduler, so a test has to
    // declare the rig before the pipeline.
    DrawRig& rig;

    // `fetch` gives the pipeline a vertex fetch layout and `blend_control` the raw blend register
    // of target 0. With neither, the vertex shader works from the vertex index alone and blending
    // stays off.
    TestPipeline(DrawRig& rig_, std::optional<Shader::FetchShaderLayout> fetch = {},
                 u32 blend_control = 0)
        : rig{rig_} {
        device = rig.instance.GetDevice();
        vs = Module(kDrawTriangleVertSpirv, sizeof(kDrawTriangleVertSpirv));
        fs = Module(kDrawGreenFragSpirv, sizeof(kDrawGreenFragSpirv));
        Vulkan::GraphicsPipelineKey key = PipelineTest::OneTargetKey(4);
        key.blend_controls[0] = blend_control;
        PipelineTest::FillVertexAndFragmentInfos(info_storage, infos);
        std::array<vk::ShaderModule, 6> modules{};
        // Slot 0 is the fragment stage and slot 3 the vertex stage. The same positions apply to
        // info_storage, so a test that wants to change vertex user data writes to element 3.
        modules[0] = fs;
        modules[3] = vs;
        std::array<Shader::RuntimeInfo, 6> runtime_infos{};
        Vulkan::GraphicsPipelineSavedState saved;
        // Static, so the reader outlives each pipeline that was built with a reference to it.
        static const PipelineTest::FakeSharpReader reader;
        auto& cache = rig.R().GetPipelineCache();
        pipeline = std::make_unique<Vulkan::GraphicsPipeline>(
            rig.instance, rig.scheduler, cache.GetDescriptorHeap(), cache.GetProfile(),
            cache.GetHostFeatures(), key, vk::PipelineCache{}, infos, runtime_infos, fetch, modules,
            saved, false, reader);
    }
    ~TestPipeline() {
        // The recorded draws use the pipeline until the GPU has run them.
        rig.scheduler.EndRendering();
        // Finish has to come after EndRendering and before the pipeline and its modules are
        // destroyed: Vulkan does not allow a pipeline to be destroyed while submitted commands
        // still use it.
        rig.scheduler.Finish();
        pipeline.reset();
        for (VkShaderModule m : {vs, fs}) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyShaderModule(device, m, nullptr);
        }
    }
    // Vulkan takes codeSize in bytes although pCode points to 32-bit words, so callers pass the
    // sizeof of the array and not its element count. A failed creation is reported and gives back
    // a null handle.
    VkShaderModule Module(const u32* words, std::size_t bytes) {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = bytes;
        info.pCode = words;
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule(device, &info, nullptr, &module),
            VK_SUCCESS);
        return module;
    }
    const Vulkan::GraphicsPipeline* operator->() const { return pipeline.get(); }
    const Vulkan::GraphicsPipeline* get() const { return pipeline.get(); }
};

/// A 16x16 R8G8B8A8 target (the `slot`th of its kind, each with a CMASK of its own) with a pending
/// fast clear, viewport 0 over all of it, triangles, three vertices, one instance, no culling.
void SetUpDraw(DrawRig& rig, u32 slot = 0) {
    rig.EnableColor();
    // A 16x16 target of four bytes a texel takes 0x400 bytes, far less than the 0x10000 step
    // between slots. A new slot gives a case an image and a clear of its own, so pixels left by an
    // earlier case cannot make it pass.
    rig.SetColorTarget(0, Target + slot * 0x10000, Size, Size, 10, 0, 0, Cmask + slot * 0x1000);
    // Culling, index offset and index type are put back here because test cases change them on a
    // shared rig. Without the reset a case would inherit the state of the one before it.
    rig.Reg(PaSuScModeCntl) = 0;
    rig.Reg(VgtIndxOffset) = 0;
    rig.Reg(VgtDmaIndexType) = 0;
    rig.SetClearWords(0, ClearWord);
    // Six low bits, one for each of the six viewport values written below, so that scale and
    // offset are applied on x, y and z.
    rig.Reg(PaClVteCntl) = 0x3F;
    // Scale and offset in turn for x, y and z. Clip x = -1 gives -1 * 8 + 8 = 0 and x = 1 gives
    // 16, the full width; z = -1..1 becomes a depth of 0..1.
    const std::array<f32, 6> viewport{8.0f, 8.0f, 8.0f, 8.0f, 0.5f, 0.5f};
    for (u32 i = 0; i < viewport.size(); ++i) {
        // The registers hold the bit pattern of the float. Assigning the float to the u32 would
        // convert its value instead, turning 0.5 into 0.
        std::memcpy(&rig.Reg(PaClVportXScale + i), &viewport[i], 4);
    }
    // The corner itself is (0, 0); bit 31 turns off the window offset, so the scissor stays in
    // target coordinates.
    rig.Reg(PaScWindowScissorTl) = 1u << 31;
    for (const u32 reg : {PaScScreenScissorBr, PaScWindowScissorBr, PaScGenericScissorBr}) {
        // The right edge sits in the low half and the bottom edge in the high half: 16 | 16 << 16
        // = 0x00100010. The edges are exclusive, so columns and rows 0 to 15 pass.
        rig.Reg(reg) = Size | (Size << 16);
    }
    rig.Reg(VgtPrimitiveType) = 4;
    rig.Reg(VgtNumIndices) = 3;
    rig.Reg(VgtNumInstances) = 1;
}

/// The target's texels after everything recorded has run.
std::vector<u32> ReadTarget(DrawRig& rig) {
    // The open pass has to end before the image is copied out, as Vulkan does not allow image
    // copies inside a rendering pass.
    rig.scheduler.EndRendering();
    // The image is found through the binding the last draw left for target 0, so a draw must have
    // been recorded since the target registers were set.
    const u32 id = rig.R().RenderTarget(0).image_id;
    EXPECT_NE(id, Vulkan::NoImage);
    const std::vector<u8> bytes = rig.ReadLayer(rig.Image(id), 4);
    std::vector<u32> texels(bytes.size() / 4);
    std::memcpy(texels.data(), bytes.data(), bytes.size());
    return texels;
}

/// Pixel (x, y) against the reference: inside one of the triangles (instance i moved right by
/// 8 pixels) and inside the scissor it is green, elsewhere the clear colour. Pixel centres within
/// one pixel of the long edge are not judged.
struct Reference {
    // The defaults describe the plain scene of SetUpDraw: one triangle and no scissor narrower
    // than the target. With `drawn` false the whole target must show the clear colour.
    u32 instances = 1;
    u32 scissor = Size;
    bool drawn = true;

    // Gives green or the clear colour, or nothing for a pixel too near the long edge to judge.
    // With two instances, pixel (12, 8) is outside the first (12 + 8 - 15 = 5) and inside the
    // second (4 + 8 - 15 = -3), so green is expected.
    std::optional<u32> Expected(u32 x, u32 y) const {
        bool inside = false;
        for (u32 i = 0; i < instances && drawn; ++i) {
            // The test against 8 * i comes first because x is unsigned: left of the instance, x -
            // 8 * i would wrap to a huge number.
            if (x < 8 * i || x >= scissor || y >= scissor) {
                continue;
            }
            const s32 d = static_cast<s32>(x - 8 * i + y) - 15; // 0 on the long edge
            // The pixel is given up at once, even if another instance covers it: (12, 4) has d = 1
            // for the first instance and is not judged, although the second covers it.
            if (std::abs(d) <= 1) {
                return std::nullopt;
            }
            inside = inside || d < 0;
        }
        return inside ? Green : ClearTexel;
    }
};

// A wrong size ends only this helper, because ASSERT_EQ returns from the function it stands in;
// the calling test goes on.
void ExpectPixels(const std::vector<u32>& texels, const Reference& reference,
                  const std::string& name) {
    ASSERT_EQ(texels.size(), Size * Size) << name;
    u32 mismatches = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const std::optional<u32> expected = reference.Expected(x, y);
            // The order of the conditions matters: the counter rises only for a judged pixel that
            // differs. The first four are printed one by one, the rest appear just in the total
            // below.
            if (expected && texels[y * Size + x] != *expected && ++mismatches <= 4) {
                ADD_FAILURE() << name << ": pixel " << x << "," << y << " is " << std::hex
                              << texels[y * Size + x] << ", expected " << *expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << name;
}

/// Writes 16-bit words into guest memory.
void WriteIndices16(u64 address, std::vector<u16> indices) {
    ASSERT_TRUE(GuestMemory::Write(address, indices.data(), indices.size() * 2));
}

// `change` runs after SetUpDraw and so overrides its defaults. `reference` states what the changed
// registers should give; a case that leaves it out expects the plain triangle.
struct PixelCase {
    const char* name;
    std::function<void(DrawRig&)> change;
    bool indexed = false;
    u32 index_offset = 0;
    Reference reference{};
};

TEST(DrawRecord, DirectDrawsGiveTheReferencePixels) {
    const std::vector<PixelCase> cases{
        {"triangle", [](DrawRig&) {}},
        // Instance count 0 draws one instance.
        {"no instance count", [](DrawRig& rig) { rig.Reg(VgtNumInstances) = 0; }},
        {"two instances", [](DrawRig& rig) { rig.Reg(VgtNumInstances) = 2; }, false, 0, {2}},
        {"narrow scissor",
         [](DrawRig& rig) { rig.Reg(PaScScreenScissorBr) = 8 | (8 << 16); },
         false,
         0,
         {1, 8}},
        // The triangle is clockwise on screen: culling back faces removes it, front faces keep it.
        {"back faces culled",
         [](DrawRig& rig) { rig.Reg(PaSuScModeCntl) = 2; },
         false,
         0,
         {1, Size, false}},
        {"front faces culled", [](DrawRig& rig) { rig.Reg(PaSuScModeCntl) = 1; }},
        // 16-bit indices 0, 1, 2 after two others: the offset skips them.
        {"16-bit indices",
         [](DrawRig& rig) {
             // With an offset of 2 the draw starts four bytes into the buffer and reads 0, 1, 2.
             // If the offset were lost it would read 7, 7, 0, and the triangle would not match the
             // reference.
             WriteIndices16(Data, {7, 7, 0, 1, 2});
             rig.Reg(VgtDmaBase) = static_cast<u32>(Data);
             rig.Reg(VgtDmaBaseHi) = static_cast<u32>(Data >> 32);
             rig.Reg(VgtDmaIndexType) = 0;
         },
         true, 2},
    };
    // One rig and one pipeline serve all the cases. The pipeline is declared second and so is
    // destroyed first, while the scheduler it waits on still exists.
    DrawRig rig;
    TestPipeline pipeline{rig};
    for (u32 i = 0; i < cases.size(); ++i) {
        const PixelCase& c = cases[i];
        SetUpDraw(rig, i);
        c.change(rig);
        // FilterDraw decides whether the registers ask for a real draw. True means that the draw
        // goes on to DrawRecord; the elimination test further down shows the false answer.
        ASSERT_TRUE(rig.R().FilterDraw()) << c.name;
        rig.R().DrawRecord(pipeline.get(), nullptr, c.indexed, c.index_offset);
        ExpectPixels(ReadTarget(rig), c.reference, c.name);
    }
}

TEST(DrawRecord, FastClearEliminationThenDrawUnderTheValidationLayer) {
    // The lambda's result tells the validated run whether the scene worked. ExpectPixels reports
    // through gtest and returns nothing, so its failures are turned into that result with
    // HasFailure.
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            DrawRig rig{instance};
            TestPipeline pipeline{rig};
            SetUpDraw(rig);
            // The eliminate pass clears the target; the draw after it has no clear left to load.
            rig.Reg(Regs::CbColorControl) = 2u << 4;
            // In this mode FilterDraw carries out the elimination itself and returns false, since
            // no geometry is left to draw. A true result means the pass was not recognised, and
            // the scene stops.
            if (rig.R().FilterDraw()) {
                return false;
            }
            // The mode goes back to normal rendering. Two equal draws follow, so the validation
            // layer sees both a draw that follows the elimination and one that comes after another
            // draw; drawing the same triangle again leaves the pixels as they were.
            rig.Reg(Regs::CbColorControl) = 1u << 4;
            rig.R().DrawRecord(pipeline.get(), nullptr, false, 0);
            rig.R().DrawRecord(pipeline.get(), nullptr, false, 0);
            ExpectPixels(ReadTarget(rig), {}, "eliminate then draw");
            return !testing::Test::HasFailure();
        },
        ::testing::_);
}

// ---- indirect draws ----

struct IndirectCase {
    // `stride` is the distance in bytes between records and `max_count` the most records that may
    // be drawn. `count` matters only when `with_count` is set.
    const char* name;
    bool indexed;
    u32 stride;
    u32 max_count;
    bool with_count;
    u32 count;
    Reference reference{};
};

// The reference follows from which records run. With max_count 2 and no count buffer both run, and
// the second record brings the second instance; with a count of 1 of 2 the first runs alone, so
// one triangle is expected. In the last case a count of 2 stays below the limit of 4.
TEST(DrawIndirectRecord, ArgumentsFromGuestMemoryGiveTheReferencePixels) {
    constexpr u64 Arguments = Data + 0x1000;
    constexpr u64 Count = Data + 0x2000;
    const std::vector<IndirectCase> cases{
        {"plain", false, 16, 1, false, 0},
        {"plain, two records", false, 16, 2, false, 0, {2}},
        {"count 1 of 2", false, 20, 2, true, 1},
        {"count 0", false, 16, 2, true, 0, {1, Size, false}},
        {"indexed", true, 20, 1, false, 0},
        {"indexed, stride 24", true, 24, 2, false, 0, {2}},
        {"indexed, count 2", true, 24, 4, true, 2, {2}},
    };
    DrawRig rig;
    TestPipeline pipeline{rig};
    for (u32 i = 0; i < cases.size(); ++i) {
        const IndirectCase& c = cases[i];
        SetUpDraw(rig, i);
        // Every record draws the triangle once (three vertices or indices from 0); the second
        // draws two instances, the second moved half the target right.
        std::vector<u32> words(c.stride / 4 * 4, 0);
        // The indexed and the plain record both begin with the vertex or index count followed by
        // the instance count, so one loop fills either kind. The zeros left behind are the first
        // vertex or index, the offsets and the first instance. At stride 24, record 1 starts at
        // word 6.
        for (u32 i = 0; i < 4; ++i) {
            words[i * c.stride / 4] = 3;
            words[i * c.stride / 4 + 1] = i == 1 ? 2 : 1;
        }
        ASSERT_TRUE(GuestMemory::Write(Arguments, words.data(), words.size() * 4));
        // The count is written in each case, but a case without `with_count` passes 0 as its
        // address below, which stands for no count buffer. All max_count records are then drawn.
        ASSERT_TRUE(GuestMemory::Write(Count, &c.count, 4));
        WriteIndices16(Data, {0, 1, 2});
        rig.Reg(VgtDmaBase) = static_cast<u32>(Data);
        rig.Reg(VgtDmaBaseHi) = static_cast<u32>(Data >> 32);
        // Unlike DrawRecord, no index offset is passed: the indexed records carry their own first
        // index, here 0.
        rig.R().DrawIndirectRecord(pipeline.get(), c.indexed,
                                   {Arguments, c.with_count ? Count : 0, c.stride, c.max_count});
        ExpectPixels(ReadTarget(rig), c.reference, c.name);
    }
}

// A running frame capture counts an indirect draw into its pass like a direct one, without indices:
// the GPU reads those.
TEST(DrawIndirectRecord, ARunningCaptureCountsTheDraw) {
    constexpr u64 Arguments = Data + 0x1000;
    DrawRig rig;
    TestPipeline pipeline{rig};
    SetUpDraw(rig);
    const std::array<u32, 4> arguments{3, 1, 0, 0};
    ASSERT_TRUE(GuestMemory::Write(Arguments, arguments.data(), sizeof(arguments)));
    // The capture is on just around the two draws, so neither the setup nor the read-back adds a
    // pass.
    FrameCapture::SetMode(FrameCapture::Capturing);
    rig.R().DrawRecord(pipeline.get(), nullptr, false, 0);
    rig.R().DrawIndirectRecord(pipeline.get(), false, {Arguments, 0, 16, 1});
    FrameCapture::SetMode(FrameCapture::Off);
    FrameCapture::CaptureState& capture = FrameCapture::State();
    // Both draws use the same target and state, so they share one pass: count is 2, while
    // index_count stays at the 3 vertices of the direct draw, because the indirect draw adds none.
    ASSERT_EQ(capture.passes.size(), 1u);
    EXPECT_EQ(capture.passes[0].compute, 0u);
    EXPECT_EQ(capture.passes[0].count, 2u);
    EXPECT_EQ(capture.passes[0].index_count, 3u);
    // The capture state outlives this test. Passes left in it, or a pass still marked open, would
    // be counted by the next test that captures.
    capture.passes.clear();
    capture.pass_open = false;
    ExpectPixels(ReadTarget(rig), {}, "direct and indirect");
}

// For more than one record Vulkan wants a stride that is a multiple of 4 and at least the size of
// a record. Here 18 is not a multiple of 4, 12 is shorter than the 20-byte indexed record, and 14
// fails both rules for the 16-byte plain one.
TEST(DrawIndirectRecord, StridesVulkanCannotTakeAreDroppedWithAWarning) {
    DrawRig rig;
    TestPipeline pipeline{rig};
    SetUpDraw(rig);
    testing::internal::CaptureStderr();
    for (const u32 stride : {18u, 12u}) {
        rig.R().DrawIndirectRecord(pipeline.get(), true, {Data, 0, stride, 2});
    }
    rig.R().DrawIndirectRecord(pipeline.get(), false, {Data, 0, 14, 2});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Indirect draw with stride 18 (records of 20 bytes) dropped"),
              std::string::npos)
        << log;
    // No image bound and no pass open show that the draws were dropped before the render target
    // was touched, so the pending clear has not been used up either.
    EXPECT_EQ(rig.R().RenderTarget(0).image_id, Vulkan::NoImage);
    EXPECT_FALSE(rig.scheduler.IsRendering());
}

// ---- recorded calls ----

/// The names of the spied Vulkan calls, with their draw arguments.
struct CallLog {
    // Everything is static because a Vulkan entry point is a plain function pointer and cannot
    // carry an object. The list has no lock, so a test waits for the recorder to go idle before
    // reading it.
    static inline std::vector<std::string> calls;
    static inline PFN_vkCmdBindPipeline bind = nullptr;
    static inline PFN_vkCmdDraw draw = nullptr;
    static inline PFN_vkCmdDrawIndexed draw_indexed = nullptr;
    static inline PFN_vkCmdBindIndexBuffer bind_index = nullptr;
    static inline PFN_vkCmdBeginRendering begin = nullptr;
    static inline PFN_vkCmdPushConstants push = nullptr;
    static inline PFN_vkCmdSetViewportWithCount viewport = nullptr;
    static inline PFN_vkCmdPipelineBarrier2 barrier = nullptr;

    // Like the other spies here, it notes the call and then passes it on unchanged, so the
    // commands are really recorded and the pixels can still be checked afterwards.
    static void Bind(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
        calls.push_back("BindPipeline");
        bind(cmd, point, pipeline);
    }
    static void Draw(VkCommandBuffer cmd, u32 count, u32 instances, u32 first, u32 first_instance) {
        calls.push_back(fmt::format("Draw {} {} {} {}", count, instances, first, first_instance));
        draw(cmd, count, instances, first, first_instance);
    }
    // The logged numbers keep the order of vkCmdDrawIndexed: index count, instances, first index,
    // vertex offset, first instance.
    static void DrawIndexed(VkCommandBuffer cmd, u32 count, u32 instances, u32 first_index,
                            s32 vertex_offset, u32 first_instance) {
        calls.push_back(fmt::format("DrawIndexed {} {} {} {} {}", count, instances, first_index,
                                    vertex_offset, first_instance));
        draw_indexed(cmd, count, instances, first_index, vertex_offset, first_instance);
    }
    static void BindIndex(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset,
                          VkIndexType type) {
        calls.push_back("BindIndexBuffer");
        bind_index(cmd, buffer, offset, type);
    }
    static void Begin(VkCommandBuffer cmd, const VkRenderingInfo* info) {
        calls.push_back("BeginRendering");
        begin(cmd, info);
    }
    static void Push(VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages,
                     u32 offset, u32 size, const void* data) {
        calls.push_back("PushConstants");
        push(cmd, layout, stages, offset, size, data);
    }
    static void Viewport(VkCommandBuffer cmd, u32 count, const VkViewport* viewports) {
        calls.push_back("SetViewport");
        viewport(cmd, count, viewports);
    }
};

// Puts the spies into the dispatcher for one scope. The members are built before the constructor
// body runs, so the entries already point at the spies while the originals are being stored. No
// recording may be under way at that moment, or a spy could call a pointer that is not set yet.
struct ScopedCallLog {
    ScopedCallLog() {
        CallLog::calls.clear();
        CallLog::bind = bind.Original();
        CallLog::draw = draw.Original();
        CallLog::draw_indexed = draw_indexed.Original();
        CallLog::bind_index = bind_index.Original();
        CallLog::begin = begin.Original();
        CallLog::push = push.Original();
        CallLog::viewport = viewport.Original();
    }
    using D = decltype(VULKAN_HPP_DEFAULT_DISPATCHER);
    SchedulerTest::ScopedEntry<PFN_vkCmdBindPipeline> bind{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline, &CallLog::Bind};
    SchedulerTest::ScopedEntry<PFN_vkCmdDraw> draw{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw,
                                                   &CallLog::Draw};
    SchedulerTest::ScopedEntry<PFN_vkCmdDrawIndexed> draw_indexed{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDrawIndexed, &CallLog::DrawIndexed};
    SchedulerTest::ScopedEntry<PFN_vkCmdBindIndexBuffer> bind_index{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindIndexBuffer, &CallLog::BindIndex};
    SchedulerTest::ScopedEntry<PFN_vkCmdBeginRendering> begin{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering, &CallLog::Begin};
    SchedulerTest::ScopedEntry<PFN_vkCmdPushConstants> push{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants, &CallLog::Push};
    SchedulerTest::ScopedEntry<PFN_vkCmdSetViewportWithCount> viewport{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetViewportWithCount, &CallLog::Viewport};
};

TEST(DrawRecord, CallsFollowTheRecordingOrder) {
    DrawRig rig;
    TestPipeline pipeline{rig};
    SetUpDraw(rig);
    WriteIndices16(Data, {0, 1, 2});
    rig.Reg(VgtDmaBase) = static_cast<u32>(Data);
    rig.Reg(VgtDmaBaseHi) = static_cast<u32>(Data >> 32);
    rig.Reg(VgtIndxOffset) = 3; // vertex 3 + index: the same corners
    {
        ScopedCallLog log;
        rig.R().DrawRecord(pipeline.get(), nullptr, true, 0);
        // Recorded commands reach the Vulkan calls later, through the recorder. The chunk is
        // flushed and the recorder waited for inside the scope; otherwise the calls could run
        // after the spies are gone and be missing from the list.
        rig.scheduler.WaitRecorderIdle();
        rig.scheduler.FlushChunks(true);
        rig.scheduler.WaitRecorderIdle();
    }
    EXPECT_THAT(CallLog::calls,
                ::testing::ElementsAre("BindIndexBuffer", "PushConstants", "SetViewport",
                                       "BeginRendering", "BindPipeline", "DrawIndexed 3 1 0 3 0"));
    // The second draw opens a pass without the clear on load; a third keeps it open and records
    // no state again.
    rig.R().DrawRecord(pipeline.get(), nullptr, true, 0);
    // The second draw is flushed before the spies go in, so that its calls do not mix with those
    // of the third.
    rig.scheduler.FlushChunks(true);
    rig.scheduler.WaitRecorderIdle();
    {
        ScopedCallLog log;
        rig.R().DrawRecord(pipeline.get(), nullptr, true, 0);
        rig.scheduler.FlushChunks(true);
        rig.scheduler.WaitRecorderIdle();
    }
    // Viewport and BeginRendering are missing because the open pass and its state are reused. The
    // index buffer, the push constants and the pipeline are still recorded for the draw.
    EXPECT_THAT(CallLog::calls, ::testing::ElementsAre("BindIndexBuffer", "PushConstants",
                                                       "BindPipeline", "DrawIndexed 3 1 0 3 0"));
    ExpectPixels(ReadTarget(rig), {}, "indexed with a vertex offset");
}

TEST(DrawRecord, SquaringPassDrawsTwiceWithTheSameArguments) {
    DrawRig rig;
    constexpr u32 EnableBlend = 1u << 30;
    TestPipeline pipeline{rig, {}, 2 | 2 << 5 | 8 << 8 | EnableBlend}; // SRC_COLOR MIN DST_COLOR
    // The blend above is what makes the pipeline build its second, squaring pipeline; without it
    // the test would have nothing to compare.
    ASSERT_TRUE(static_cast<bool>(pipeline->GetSquaringPipeline()));
    SetUpDraw(rig);
    rig.Reg(VgtNumInstances) = 2;
    {
        ScopedCallLog log;
        rig.R().DrawRecord(pipeline.get(), nullptr, false, 0);
        rig.scheduler.FlushChunks(true);
        rig.scheduler.WaitRecorderIdle();
    }
    // The squaring pass draws the same three vertices and two instances as the base pass, so each
    // bind is followed by an identical draw.
    const std::vector<std::string> draws{"BindPipeline", "Draw 3 2 0 0", "BindPipeline",
                                         "Draw 3 2 0 0"};
    // Only the tail of the list is compared, as the state calls before it do not matter here. The
    // size check comes first because a shorter list would put the start of that tail before the
    // beginning.
    ASSERT_GE(CallLog::calls.size(), draws.size());
    EXPECT_TRUE(std::equal(draws.begin(), draws.end(), CallLog::calls.end() - draws.size()))
        << ::testing::PrintToString(CallLog::calls);
}

TEST(DrawRecord, IndexRanges) {
    // Ranges above the stream limit come from the arena buffers, where a guest range always has
    // the same buffer and offset.
    DrawRig rig;
    SetUpDraw(rig);
    auto& r = rig.R();
    auto& cache = r.GetBufferCache();
    rig.Reg(VgtDmaBase) = static_cast<u32>(Data) | 1; // bit 0 is ignored
    rig.Reg(VgtDmaBaseHi) = static_cast<u32>(Data >> 32);
    // 10000 indices take 20000 bytes at 16 bits and 40000 at 32, which puts both ranges above the
    // stream limit.
    rig.Reg(VgtNumIndices) = 10000;

    // 16-bit: NUM_INDICES x 2 bytes from base + offset x 2.
    rig.Reg(VgtDmaIndexType) = 0;
    // An index offset of 6 moves the start by 6 * 2 = 12 bytes. The offset goes into the bound
    // buffer range, which is why the draws logged elsewhere have a first index of 0.
    r.ResolveIndexBuffer(6);
    auto [buffer, offset] = cache.EnsureResident(Data + 12, 20000, false, false);
    EXPECT_EQ(r.IndexBuffer().buffer, buffer->Handle());
    EXPECT_EQ(r.IndexBuffer().offset, offset);
    EXPECT_EQ(r.IndexBuffer().type, vk::IndexType::eUint16);

    // 32-bit: the offset counts 4-byte indices.
    rig.Reg(VgtDmaIndexType) = 1;
    // The same offset is now 6 * 4 = 24 bytes, and the size doubles with the index width.
    r.ResolveIndexBuffer(6);
    std::tie(buffer, offset) = cache.EnsureResident(Data + 24, 40000, false, false);
    EXPECT_EQ(r.IndexBuffer().offset, offset);
    EXPECT_EQ(r.IndexBuffer().type, vk::IndexType::eUint32);

    // A count whose byte size passes 4 GiB is not wrapped: the range is clamped to the guest
    // memory that can be read, up to the end of the mapped window.
    rig.Reg(VgtNumIndices) = 0xC0000000u;
    // The type is still 32-bit, so the byte size is 0xC0000000 * 4 = 0x300000000. Cut to 32 bits
    // that would be 0, an empty range.
    testing::internal::CaptureStderr();
    r.ResolveIndexBuffer(0);
    const std::string log = testing::internal::GetCapturedStderr();
    std::tie(buffer, offset) =
        cache.EnsureResident(Data, static_cast<u32>(GuestBase + GuestSize - Data), false, false);
    EXPECT_EQ(r.IndexBuffer().offset, offset);
    // The clamp is silent: an oversized count must not write a warning.
    EXPECT_EQ(log, "");
}

TEST(DrawRecord, VertexOffsetRegisterWinsOverTheFetchRegister) {
    DrawRig rig;
    Shader::FetchShaderLayout fetch{};
    fetch.vertex_offset_sgpr = 2;
    fetch.instance_offset_sgpr = 3;
    TestPipeline pipeline{rig, fetch};
    // The layout names registers 2 and 3, so the vertex offset is 6 and the instance offset 1. The
    // stage info refers to this array instead of copying it, hence the static storage.
    static const std::array<u32, 4> user_data{0, 0, 6, 1};
    pipeline.info_storage[3].user_data = user_data;
    SetUpDraw(rig);
    // The draw is the last spied call of a recording, so back() gives its arguments: vertices,
    // instances, first vertex, first instance.
    const auto draw_call = [&] {
        ScopedCallLog log;
        rig.R().DrawRecord(pipeline.get(), nullptr, false, 0);
        rig.scheduler.FlushChunks(true);
        rig.scheduler.WaitRecorderIdle();
        return CallLog::calls.back();
    };
    rig.Reg(VgtIndxOffset) = 0;
    EXPECT_EQ(draw_call(), "Draw 3 1 6 1");
    // A non-zero register replaces the 6 from user data. The instance offset has no such rival
    // here and stays 1.
    rig.Reg(VgtIndxOffset) = 5;
    EXPECT_EQ(draw_call(), "Draw 3 1 5 1");
}

// A prepared draw's vertex input stands for the draw's own only while bit 51 of the
// disabled-optimisations mask asks for it, bit 12 leaves prepared data in use, and every V# the
// draw reads now is the prepared one; otherwise the draw describes its vertex input itself, and
// with bit 51 set it does so without the per-thread cache. The prepared descriptions carry a
// marker format the draw would not compute (32-bit float RGBA for an 8_8_8_8 unorm V#).
TEST(DrawRecord, APreparedVertexInputStandsOnlyForTheSameDescriptors) {
    DrawRig rig;
    Shader::FetchShaderLayout fetch{};
    fetch.attributes = {{0, 4, 2, 104, 0, 0, 0, 0, 0}, {1, 6, 4, 104, 4, 3, 0, 0, 0}};
    TestPipeline pipeline{rig, fetch};
    ASSERT_TRUE(pipeline->UsesDynamicVertexInput());
    // Packs the four words of a buffer descriptor: the low address, the high address with the
    // stride from bit 16, the record count, then the formats. The position V# covers 3 records of
    // 8 bytes, 24 bytes in all.
    const auto vsharp = [](u64 address, u32 stride, u32 records, u32 df, u32 nf) {
        return std::array<u32, 4>{static_cast<u32>(address),
                                  static_cast<u32>(address >> 32) | (stride << 16), records,
                                  (df << 15) | (nf << 12) | 0xFAC};
    };
    const std::array<u32, 4> position = vsharp(Data, 8, 3, 11, 7);       // 32_32 float
    const std::array<u32, 4> colour = vsharp(Data + 0x100, 4, 4, 10, 0); // 8_8_8_8 unorm
    // The stage info keeps a view of this array, so the change made near the end of the test
    // reaches the next draw without assigning it again. The two copies below fill all eight words
    // and so undo that change if the test is repeated.
    static std::array<u32, 8> user_data{};
    std::copy(position.begin(), position.end(), user_data.begin());
    std::copy(colour.begin(), colour.end(), user_data.begin() + 4);
    pipeline.info_storage[3].user_data = user_data;
    SetUpDraw(rig);

    std::array<VkVertexInputAttributeDescription2EXT, 2> attributes{};
    std::array<VkVertexInputBindingDescription2EXT, 2> bindings{};
    // Position has the format its V# asks for; the second entry is the marker, which tells the two
    // origins of the description apart.
    const std::array<VkFormat, 2> formats{VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
    for (u32 i = 0; i < 2; ++i) {
        attributes[i] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT,
                         nullptr,
                         i,
                         i,
                         formats[i],
                         0};
        bindings[i] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT,
                       nullptr,
                       i,
                       i == 0 ? 8u : 4u,
                       i == 0 ? VK_VERTEX_INPUT_RATE_VERTEX : VK_VERTEX_INPUT_RATE_INSTANCE,
                       1};
    }
    // The V#s the description was prepared from, to be compared with what user data holds at the
    // time of the draw.
    const std::array<std::array<u32, 4>, 2> buffers{position, colour};
    const std::array<u8, 2> range_indices{0, 0};
    // Both attributes point to this single range. Colour starts at 0x100 and has 4 records of 4
    // bytes, so it ends at 0x110, where the range ends too.
    const std::array<Vulkan::VertexRange, 1> ranges{{{Data, Data + 0x110}}};
    Vulkan::PreparedDraw prepared{};
    // The prepared input holds pointers to the local arrays above and owns nothing, so those
    // arrays must live as long as draws use it.
    prepared.vertex_input = {attributes.data(),
                             bindings.data(),
                             buffers.data(),
                             range_indices.data(),
                             ranges.data(),
                             2,
                             1,
                             1};

    // The mask is shared by the whole process. Each draw sets its bits just for the recording and
    // then puts the saved value back, so later tests do not run with them.
    std::atomic<u64>& mask = Common::GetDisabledOptimizationsMask().live;
    const u64 saved = mask.load();
    constexpr u64 UsePrepared = u64{1} << 51;
    constexpr u64 NoPrepared = u64{1} << 12;
    struct Seen {
        VkFormat colour_format;
        bool same_buffer;
        u64 offset_step;
        u64 cache_lookups;
    };
    const auto draw = [&](u64 bits, const Vulkan::PreparedDraw* with) {
        // The counters run on for the life of the thread, so the lookups of one draw are the
        // difference of hits plus misses before and after it. This works because DrawRecord
        // describes its input on the calling thread.
        const Vulkan::VertexInputCacheStats before = Vulkan::ThreadVertexInputCacheStats();
        mask.store(saved | bits);
        rig.R().DrawRecord(pipeline.get(), with, false, 0);
        mask.store(saved);
        const Vulkan::VertexInputCacheStats after = Vulkan::ThreadVertexInputCacheStats();
        const Vulkan::VertexInputState& input = rig.R().VertexInput();
        EXPECT_EQ(input.attributes.size(), 2u);
        EXPECT_EQ(input.buffers.size(), 2u);
        // EXPECT_EQ does not stop the lambda, so the sizes are tested again before element 1 is
        // read.
        if (input.attributes.size() != 2 || input.buffers.size() != 2) {
            return Seen{};
        }
        return Seen{input.attributes[1].format, input.buffers[0] == input.buffers[1],
                    input.offsets[1] - input.offsets[0],
                    after.hits + after.misses - before.hits - before.misses};
    };

    // The prepared input's one range covers both attributes: one residency, offsets 0x100 apart.
    const Seen used = draw(UsePrepared, &prepared);
    // The marker format proves that the prepared description was taken. Colour lies 0x100 bytes
    // after position in the same buffer, and no cache was asked.
    EXPECT_EQ(used.colour_format, VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_TRUE(used.same_buffer);
    EXPECT_EQ(used.offset_step, 0x100u);
    EXPECT_EQ(used.cache_lookups, 0u);

    struct Case {
        const char* name;
        u64 bits;
        const Vulkan::PreparedDraw* prepared;
        u64 cache_lookups;
    };
    // In each case one condition for the prepared input is missing, so the format is the draw's
    // own, 8_8_8_8 unorm. The lookup count then tells the two own paths apart: 0 with bit 51 set,
    // 1 with it clear.
    for (const Case& c : {Case{"bit 12 set", UsePrepared | NoPrepared, &prepared, 0},
                          Case{"no prepared draw", UsePrepared, nullptr, 0},
                          Case{"bit 51 clear", 0, &prepared, 1}}) {
        const Seen own = draw(c.bits, c.prepared);
        EXPECT_EQ(own.colour_format, VK_FORMAT_R8G8B8A8_UNORM) << c.name;
        EXPECT_EQ(own.cache_lookups, c.cache_lookups) << c.name;
    }
    // One more record in the V# read now: not the prepared V#.
    user_data[6] = 5;
    // Word 6 is the record count of the colour V#, now 5 instead of 4. Address, stride and format
    // still agree, which shows that the whole descriptor is compared.
    const Seen changed = draw(UsePrepared, &prepared);
    EXPECT_EQ(changed.colour_format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(changed.cache_lookups, 0u);
}

// ---- dynamic state on this device ----

/// The depth calls of the dynamic state: depth test passed on, bounds only noted.
struct DepthCallLog {
    static inline std::vector<std::string> calls;
    static inline PFN_vkCmdSetDepthTestEnable test = nullptr;
    static void VKAPI_CALL Test(VkCommandBuffer cmd, VkBool32 enable) {
        calls.push_back(fmt::format("DepthTestEnable {}", enable));
        test(cmd, enable);
    }
    // Neither bounds spy forwards its call, since the device lacks the feature. If one of the
    // commands were recorded, it would show up in the list without reaching the driver.
    static void VKAPI_CALL BoundsTest(VkCommandBuffer, VkBool32 enable) {
        calls.push_back(fmt::format("DepthBoundsTestEnable {}", enable));
    }
    static void VKAPI_CALL Bounds(VkCommandBuffer, f32 min, f32 max) {
        calls.push_back(fmt::format("DepthBounds {} {}", min, max));
    }
};

TEST(DrawRecord, ADeviceWithoutDepthBoundsRecordsNoDepthBoundsCommand) {
    constexpr u32 DbDepthBoundsMin = 0xA008;
    constexpr u32 DbDepthBoundsMax = 0xA009;
    constexpr u32 DbDepthControl = 0xA200;
    constexpr u64 Depth = GuestBase + (4ull << 20);
    DrawRig rig;
    // lavapipe has no depthBounds feature.
    ASSERT_FALSE(rig.R().GetPipelineCache().GetHostFeatures().depth_bounds);
    TestPipeline pipeline{rig};
    SetUpDraw(rig);
    rig.SetDepthTarget(Depth, Size, Size, false);
    rig.Reg(DbDepthControl) =
        (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4); // Z, write, bounds, LESS
    // The bounds are set to a range narrower than 0..1, so the registers clearly ask for a bounds
    // test and a missing command cannot be put down to default values.
    const f32 bounds[2]{0.25f, 0.75f};
    std::memcpy(&rig.Reg(DbDepthBoundsMin), &bounds[0], 4);
    std::memcpy(&rig.Reg(DbDepthBoundsMax), &bounds[1], 4);
    DepthCallLog::calls.clear();
    {
        SchedulerTest::ScopedEntry<PFN_vkCmdSetDepthTestEnable> test{
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetDepthTestEnable, &DepthCallLog::Test};
        SchedulerTest::ScopedEntry<PFN_vkCmdSetDepthBoundsTestEnable> bounds_test{
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetDepthBoundsTestEnable, &DepthCallLog::BoundsTest};
        SchedulerTest::ScopedEntry<PFN_vkCmdSetDepthBounds> bounds_range{
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetDepthBounds, &DepthCallLog::Bounds};
        DepthCallLog::test = test.Original();
        // The dynamic state is updated directly, without a draw, so the log holds depth state and
        // nothing else has to be filtered out.
        rig.R().UpdateDynamicState(*pipeline.get(), false);
        rig.scheduler.FlushChunks(true);
        rig.scheduler.WaitRecorderIdle();
    }
    // The depth test itself is recorded; the bounds test the registers ask for is not.
    EXPECT_EQ(DepthCallLog::calls, std::vector<std::string>{"DepthTestEnable 1"});
}

} // namespace DrawRecordTest

namespace DrawRecordTest {

// ---- pipeline release ----

struct DestroyLog {
    // As in CallLog, the spies are static functions that forward, so the objects are really
    // released while their order is noted.
    static inline std::vector<std::string> calls;
    static inline PFN_vkDestroyPipeline pipeline = nullptr;
    static inline PFN_vkDestroyPipelineLayout layout = nullptr;
    static inline PFN_vkDestroyDescriptorSetLayout set_layout = nullptr;

    static void Pipeline(VkDevice device, VkPipeline handle, const VkAllocationCallbacks* a) {
        // Destroying a null handle is legal in Vulkan and does nothing, so it would pass
        // unnoticed. The separate name makes such a call fail the comparison.
        calls.push_back(handle == VK_NULL_HANDLE ? "null pipeline" : "pipeline");
        pipeline(device, handle, a);
    }
    static void Layout(VkDevice device, VkPipelineLayout handle, const VkAllocationCallbacks* a) {
        calls.push_back("pipeline layout");
        layout(device, handle, a);
    }
    static void SetLayout(VkDevice device, VkDescriptorSetLayout handle,
                          const VkAllocationCallbacks* a) {
        calls.push_back("descriptor set layout");
        set_layout(device, handle, a);
    }
};

TEST(PipelineRelease, GraphicsPipelinesReleaseTheSquaringPassFirstThenTheBase) {
    DrawRig rig;
    for (const bool squaring : {true, false}) {
        SCOPED_TRACE(squaring);
        constexpr u32 MinBlend = 2 | 2 << 5 | 8 << 8 | 1u << 30;
        // The pipeline is built before the spies are installed, so calls made while building it
        // are not in the log.
        auto pipeline = std::make_unique<TestPipeline>(rig, std::nullopt, squaring ? MinBlend : 0);
        DestroyLog::calls.clear();
        SchedulerTest::ScopedEntry<PFN_vkDestroyPipeline> destroy_pipeline{
            VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyPipeline, &DestroyLog::Pipeline};
        SchedulerTest::ScopedEntry<PFN_vkDestroyPipelineLayout> destroy_layout{
            VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyPipelineLayout, &DestroyLog::Layout};
        SchedulerTest::ScopedEntry<PFN_vkDestroyDescriptorSetLayout> destroy_set_layout{
            VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyDescriptorSetLayout, &DestroyLog::SetLayout};
        DestroyLog::pipeline = destroy_pipeline.Original();
        DestroyLog::layout = destroy_layout.Original();
        DestroyLog::set_layout = destroy_set_layout.Original();
        // The TestPipeline destructor first waits for the GPU and then releases the graphics
        // pipeline, which produces the logged calls. Its shader modules go last, through an entry
        // that is not spied on.
        pipeline.reset();
        std::vector<std::string> expected{"descriptor set layout", "pipeline layout", "pipeline"};
        if (squaring) {
            // The squaring pipeline goes before the base objects, so the list has four entries
            // with it and three without.
            expected.insert(expected.begin(), "pipeline");
        }
        EXPECT_EQ(DestroyLog::calls, expected);
    }
}

} // namespace DrawRecordTest
