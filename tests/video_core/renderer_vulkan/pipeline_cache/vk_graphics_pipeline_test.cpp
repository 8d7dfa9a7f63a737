// Graphics pipelines built from keys on the machine's Vulkan device (lavapipe in CI), with stages
// that glslang compiled: the stage lists of rectangle and quad lists, the dynamic states, the
// vertex input with and without the dynamic-vertex-input extension, the logic operation, and
// pixels against a CPU reference (a rectangle list, a MIN blend with its squaring pass, the
// source-alpha rewrite); a rebuild from the saved state reads no guest data and generates nothing.
// The device runs happen in children under the validation layer, which must stay silent.

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "one_target_build.h"
#include "pipeline_render.h"
#include "shader_recompiler/backend/spirv/emit_spirv_list_tessellation.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/pipeline/fake_sharp_reader.h"
#include "video_core/renderer_vulkan/pipeline/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/pipeline_cache/host_features.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/validated_run.h"

#include "corners.vert.h"        // generated: kCornersVertSpirv
#include "position_input.vert.h" // generated: kPositionInputVertSpirv
#include "push_color.frag.h"     // generated: kPushColorFragSpirv

namespace {

using PipelineTest::FakeSharpReader;
using Shader::SwStage;
using Vulkan::GraphicsPipeline;
using Vulkan::GraphicsPipelineKey;
using Vulkan::HostFeatures;

// Edge in pixels of the square target that Render draws to. At turns x and y into a texel offset
// with it, and the pixel loops run up to it, so it has to agree with the 8x8 image that the render
// helper reads back.
constexpr u32 Size = 8;
constexpr u32 RectList = 0x11, QuadList = 0x13, TriList = 4;

// Failures inside a validated child: printed, and the body then reports failure.
int failures = 0;
// Counts a failure without stopping the body, so one run reports several of them. The short
// circuit leaves the counter alone on success; from the 31st failure on it still grows but nothing
// more is printed, which keeps a wrong 64-pixel image from flooding the log. The counter is never
// reset, so the child's verdict covers all bodies run before it.
void Check(bool condition, const std::string& what) {
    if (!condition && ++failures <= 30) {
        std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
    }
}

/// What vkCreateGraphicsPipelines was given, for every pipeline created while installed.
struct CreatedPipeline {
    // Kept in the order of pStages, since the tests compare the order as well as the set.
    std::vector<VkShaderStageFlagBits> stages;
    u32 patch_control_points = 0;
    std::vector<VkDynamicState> dynamic_states;
    // Separates a null pVertexInputState from one that is present but lists no bindings; both
    // leave the binding count at 0.
    bool vertex_input_null = false;
    u32 bindings = 0;
    // Says only that the vertex input state's pNext was not null; the chained structure itself is
    // not examined.
    bool divisor_chained = false;
    bool logic_op_enable = false;
    VkLogicOp logic_op{};
    std::vector<VkPipelineColorBlendAttachmentState> attachments;
};

struct CreateSpy {
    static inline std::mutex mutex;
    static inline std::vector<CreatedPipeline> created;
    static inline std::vector<std::vector<u32>> modules;
    // The forwarding targets. ScopedCreateSpy fills both in its constructor, so a spy object must
    // exist before anything is created through the hooks.
    static inline PFN_vkCreateGraphicsPipelines real_create = nullptr;
    static inline PFN_vkCreateShaderModule real_module = nullptr;

    static VkResult VKAPI_CALL Create(VkDevice device, VkPipelineCache cache, u32 count,
                                      const VkGraphicsPipelineCreateInfo* infos,
                                      const VkAllocationCallbacks* allocator, VkPipeline* out) {
        {
            // The lock covers the recording only and is released before the driver call, so a slow
            // compile does not hold up other threads. The record is made even when the driver then
            // fails.
            std::scoped_lock lock{mutex};
            const VkGraphicsPipelineCreateInfo& info = infos[0];
            CreatedPipeline c;
            // The arrays are copied by value because the pointers in the create info belong to the
            // caller and need not stay valid after the call returns, while the tests look at the
            // records later.
            for (u32 i = 0; i < info.stageCount; ++i) {
                c.stages.push_back(info.pStages[i].stage);
            }
            // Read without a null check: the hook relies on each pipeline, triangle lists and
            // squaring pipelines included, passing a tessellation, a dynamic and a colour blend
            // state. Only the vertex input state may be null here.
            c.patch_control_points = info.pTessellationState->patchControlPoints;
            c.dynamic_states.assign(info.pDynamicState->pDynamicStates,
                                    info.pDynamicState->pDynamicStates +
                                        info.pDynamicState->dynamicStateCount);
            c.vertex_input_null = info.pVertexInputState == nullptr;
            if (info.pVertexInputState != nullptr) {
                c.bindings = info.pVertexInputState->vertexBindingDescriptionCount;
                c.divisor_chained = info.pVertexInputState->pNext != nullptr;
            }
            c.logic_op_enable = info.pColorBlendState->logicOpEnable != VK_FALSE;
            c.logic_op = info.pColorBlendState->logicOp;
            c.attachments.assign(info.pColorBlendState->pAttachments,
                                 info.pColorBlendState->pAttachments +
                                     info.pColorBlendState->attachmentCount);
            created.push_back(std::move(c));
        }
        return real_create(device, cache, count, infos, allocator, out);
    }
    static VkResult VKAPI_CALL Module(VkDevice device, const VkShaderModuleCreateInfo* info,
                                      const VkAllocationCallbacks* allocator, VkShaderModule* out) {
        {
            std::scoped_lock lock{mutex};
            // codeSize is in bytes and SPIR-V is made of 32-bit words, hence the division by 4: 80
            // bytes give 20 words.
            modules.emplace_back(info->pCode, info->pCode + info->codeSize / 4);
        }
        return real_module(device, info, allocator, out);
    }
    // Hands over the pipeline records and leaves the list empty for the next build. It also drops
    // the recorded modules, so a test that wants those must call TakeModules first.
    static std::vector<CreatedPipeline> Take() {
        std::scoped_lock lock{mutex};
        modules.clear();
        return std::exchange(created, {});
    }
    static std::vector<std::vector<u32>> TakeModules() {
        std::scoped_lock lock{mutex};
        return std::exchange(modules, {});
    }
};

/// Installs the spies for its lifetime (the pipelines are created through the dispatcher: the
/// children run without a pipeline-binary key).
class ScopedCreateSpy {
public:
    // The two members are constructed before this body runs, so the hooks are already installed
    // and Original can supply the functions they replaced. The final Take throws away records left
    // by an earlier body, so that counts such as "one pipeline" refer to this spy's lifetime
    // alone.
    ScopedCreateSpy() {
        CreateSpy::real_create = create.Original();
        CreateSpy::real_module = module.Original();
        CreateSpy::Take();
    }

private:
    SchedulerTest::ScopedEntry<PFN_vkCreateGraphicsPipelines> create{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines, &CreateSpy::Create};
    SchedulerTest::ScopedEntry<PFN_vkCreateShaderModule> module{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule, &CreateSpy::Module};
};

/// Everything a pipeline is built from, for one colour target of `data_format`/`number_format`.
struct Build {
    GraphicsPipelineKey key{};
    std::array<Shader::Info, 6> info_storage{};
    Vulkan::StageInfos infos{};
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    std::optional<Shader::FetchShaderLayout> fetch_shader;
    // Index 0 is the fragment stage and index 3 the vertex stage, as in infos and runtime_infos;
    // the tests leave the other entries null. The handles are borrowed from Device, which destroys
    // them, so several builds can share one module.
    std::array<vk::ShaderModule, 6> modules{};
    // Output of a fresh build and input of a rebuild: Make fills it the first time and reads it
    // when from_cache is true.
    Vulkan::GraphicsPipelineSavedState saved;

    // The default format pair goes with the VK_FORMAT_R8G8B8A8_UNORM images that the drawing tests
    // render to, whose texels take the 4 bytes At expects.
    Build(u32 primitive, u32 data_format = 10, u32 number_format = 0)
        : key{PipelineTest::OneTargetKey(primitive, data_format, number_format)} {
        PipelineTest::FillVertexAndFragmentInfos(info_storage, infos);
    }
};

// Member order matters. Initialisation follows declaration, so instance comes first, the scheduler
// precedes the heap that takes a pointer to its master semaphore, and the module initialisers can
// already use instance. Destruction runs in reverse, which keeps the semaphore alive until the
// heap is gone.
struct Device {
    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::DescriptorHeap heap{instance.GetDevice(), &scheduler.GetMasterSemaphore()};
    Shader::Profile profile{};
    FakeSharpReader reader;
    HostFeatures features = Vulkan::HostFeaturesOf(instance);
    VkShaderModule corners_vs = Module(kCornersVertSpirv, sizeof(kCornersVertSpirv));
    VkShaderModule position_vs = Module(kPositionInputVertSpirv, sizeof(kPositionInputVertSpirv));
    VkShaderModule color_fs = Module(kPushColorFragSpirv, sizeof(kPushColorFragSpirv));

    explicit Device(const Vulkan::Instance& instance_) : instance{instance_} {}
    // Vulkan allows a shader module to be destroyed once the pipelines using it have been created,
    // so these need to live only as long as new builds may name them.
    ~Device() {
        for (VkShaderModule m : {corners_vs, position_vs, color_fs}) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyShaderModule(instance.GetDevice(), m, nullptr);
        }
    }

    // The size is in bytes, as sizeof gives it and codeSize wants it. A failure goes to Check and
    // the null handle is returned, so the caller carries on and the later checks report too.
    VkShaderModule Module(const u32* words, std::size_t bytes) {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = bytes;
        info.pCode = words;
        VkShaderModule module = VK_NULL_HANDLE;
        Check(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule(instance.GetDevice(), &info,
                                                                 nullptr, &module) == VK_SUCCESS,
              "test module");
        return module;
    }

    // The features are a parameter, not the member, so a test can build as if the device lacked an
    // extension. The build is passed as a mutable reference because a fresh build writes its saved
    // state. The pipeline is given references to this object's scheduler, heap and reader, so keep
    // it within the Device's lifetime, as the bodies do.
    std::unique_ptr<GraphicsPipeline> Make(Build& b, const HostFeatures& f,
                                           bool from_cache = false) {
        return std::make_unique<GraphicsPipeline>(
            instance, scheduler, heap, profile, f, b.key, vk::PipelineCache{}, b.infos,
            b.runtime_infos, b.fetch_shader, b.modules, b.saved, from_cache, reader);
    }

    /// Clears an 8x8 target of `format` to `clear`, draws `vertices` vertices with `pipeline`
    /// (then with `squaring` when given) and reads the texels back (4 bytes each).
    std::vector<u8> Render(const GraphicsPipeline& pipeline, VkPipeline squaring, VkFormat format,
                           const std::array<f32, 4>& clear, const std::array<f32, 8>& push,
                           u32 vertices, VkBuffer vertex_buffer = VK_NULL_HANDLE) {
        // A byte view of the eight floats, 32 bytes in all. It points into push, which outlives
        // the render call.
        const auto* bytes = reinterpret_cast<const u8*>(push.data());
        return PipelineTest::RenderPipeline(instance, features,
                                            {pipeline,
                                             squaring,
                                             format,
                                             clear,
                                             {bytes, sizeof(push)},
                                             0x1F,
                                             vertices,
                                             vertex_buffer});
    }
};

/// The texel at (x, y).
std::array<u8, 4> At(const std::vector<u8>& texels, u32 x, u32 y) {
    // Rows are tightly packed, with four bytes to a texel: (3, 3) starts at byte 4 * (3 * 8 + 3) =
    // 108. Nothing is range-checked, so both coordinates must be below Size.
    const u8* t = texels.data() + 4 * (y * Size + x);
    return {t[0], t[1], t[2], t[3]};
}

// Rounds to the nearest step, as a unorm target stores a value: 0.25 * 255 = 63.75 gives 64. The
// input must lie in 0 to 1, since a larger result would not fit the byte.
u8 Unorm(f32 v) {
    return static_cast<u8>(std::lround(v * 255.0f));
}

std::string Text(const std::array<u8, 4>& t) {
    return std::to_string(t[0]) + "," + std::to_string(t[1]) + "," + std::to_string(t[2]) + "," +
           std::to_string(t[3]);
}

// Allows each channel to be one step off, because the device and the CPU may round a value near
// the middle of two steps differently. Widening to int first lets the difference go negative
// before abs.
bool Near(const std::array<u8, 4>& a, const std::array<u8, 4>& b) {
    for (u32 i = 0; i < 4; ++i) {
        if (std::abs(int{a[i]} - int{b[i]}) > 1) {
            return false;
        }
    }
    return true;
}

// Multiples of 1/255 are stored exactly as 200, 100, 50 and 255. Against the source colour's 120,
// 180, 40 and 64, the destination is smaller in green and larger in the other channels, so a MIN
// blend has to take values from both sides and cannot pass by keeping just one of them.
constexpr std::array<f32, 4> ClearColor{200 / 255.0f, 100 / 255.0f, 50 / 255.0f, 1.0f};
constexpr std::array<f32, 4> SourceColor{120 / 255.0f, 180 / 255.0f, 40 / 255.0f, 0.25f};
// The bit of a blend control that turns blending on; with it clear, the factors and the operation
// are still translated but no squaring is asked for.
constexpr u32 EnableBlend = 1u << 30;

// The push constants of the test shaders: four floats of colour, then two x, y corners in clip
// space. The corners {-1, -1, 3, 3} give a triangle that covers the whole target with three
// vertices.
std::array<f32, 8> Push(const std::array<f32, 4>& color, const std::array<f32, 4>& rect) {
    return {color[0], color[1], color[2], color[3], rect[0], rect[1], rect[2], rect[3]};
}

// Rectangle and quad lists: the generated stages, their order and their control points; the
// rectangle given by three corners fills itself.
void RectangleAndQuadLists(Device& device) {
    using Kind = Shader::Backend::SPIRV::ListTessellationKind;
    for (const u32 primitive : {RectList, QuadList}) {
        Build b{primitive};
        b.modules[3] = device.corners_vs;
        b.modules[0] = device.color_fs;
        // Must be alive before Make, or the creation would go straight to the driver unrecorded.
        // The same order recurs in the other bodies.
        ScopedCreateSpy spy;
        const auto pipeline = device.Make(b, device.features);
        const std::vector<CreatedPipeline> created = CreateSpy::Take();
        const std::string name = primitive == RectList ? "rect list" : "quad list";
        Check(created.size() == 1, name + ": one pipeline");
        // The checks below index created[0], and Check does not stop the body, so this primitive
        // is left here.
        if (created.size() != 1) {
            continue;
        }
        Check(created[0].stages ==
                  std::vector<VkShaderStageFlagBits>{
                      VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                      VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, VK_SHADER_STAGE_FRAGMENT_BIT},
              name + ": vertex, generated control, generated evaluation, fragment");
        // The patch size is the number of vertices the guest supplies for one primitive: three
        // corners for a rectangle, four for a quad.
        Check(created[0].patch_control_points == (primitive == RectList ? 3u : 4u),
              name + ": control points");
        // Only the control stage depends on the primitive. The evaluation stage is the same kind
        // for both, as the second comparison shows.
        const auto kind = primitive == RectList ? Kind::RectListControl : Kind::QuadListControl;
        const Shader::RuntimeInfo& fs = b.runtime_infos[0];
        // Emits the stage again with the same fragment runtime info and compares word for word.
        // This relies on the emitter giving identical words for identical input.
        Check(b.saved.tess_control_words ==
                  Shader::Backend::SPIRV::EmitListTessellationShader(kind, fs),
              name + ": control stage of its kind, kept in the saved state");
        Check(b.saved.tess_eval_words ==
                  Shader::Backend::SPIRV::EmitListTessellationShader(Kind::QuadEvaluation, fs),
              name + ": evaluation stage of kind 2");
        Check(!pipeline->GetSquaringPipeline(), name + ": no squaring pipeline");
    }

    // Three corners (-0.5, -0.5), (0.5, -0.5), (-0.5, 0.5) fill the rectangle: pixels 2 to 5.
    Build b{RectList};
    // No spy in this part: it judges the drawn pixels alone.
    b.modules[3] = device.corners_vs;
    b.modules[0] = device.color_fs;
    const auto pipeline = device.Make(b, device.features);
    const std::vector<u8> texels =
        device.Render(*pipeline, VK_NULL_HANDLE, VK_FORMAT_R8G8B8A8_UNORM, ClearColor,
                      Push(SourceColor, {-0.5f, -0.5f, 0.5f, 0.5f}), 3);
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            // Clip-space -0.5 maps to (-0.5 + 1) / 2 * 8 = 2 and 0.5 maps to 6, so the pixels with
            // centres 2.5 to 5.5 are inside. The fourth corner is what matters: pixel (5, 5) has
            // its centre at (0.375, 0.375), beyond the diagonal of the three given corners, so a
            // plain triangle would leave it at the clear colour.
            const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
            const std::array<f32, 4>& c = inside ? SourceColor : ClearColor;
            const std::array<u8, 4> expected{Unorm(c[0]), Unorm(c[1]), Unorm(c[2]), Unorm(c[3])};
            Check(Near(At(texels, x, y), expected),
                  "rect list pixel " + std::to_string(x) + "," + std::to_string(y) + " is " +
                      Text(At(texels, x, y)) + ", expected " + Text(expected));
        }
    }
}

// The pipeline declares the dynamic states of its features (pinned by the table test below), and
// the vertex input with and without the extension.
void DynamicStatesAndVertexInput(Device& device) {
    // The fetch shader's two attributes: per vertex, and per instance with step rate 1.
    Shader::FetchShaderLayout layout;
    layout.attributes.push_back(Shader::FetchAttribute{0, 4, 4, 104, 0, 0, 0, 0, 0});
    layout.attributes.push_back(Shader::FetchAttribute{1, 8, 4, 104, 4, 2, 0, 0, 0});
    // Builds a 128-bit buffer descriptor with the stride in the top 16 bits of the first quadword
    // and dword3 in the upper half of the second. A stride of 16 gives 0x0010000000000000, and
    // dword3 works out to 0x77FAC. The base address bits stay 0, as this test draws nothing.
    const auto sharp = [](u32 stride) {
        const u32 dword3 = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7 << 12 | 14 << 15; // 32x4 float
        return Shader::FetchSharp{{u64{stride} << 48, u64{dword3} << 32}};
    };
    for (const bool instanced : {false, true}) {
        for (const bool dynamic_input : {true, false}) {
            // Masking the extension off lets one device exercise both paths. On a device that
            // really lacks it, the two dynamic cases are skipped and the fixed ones still run.
            const HostFeatures f =
                dynamic_input
                    ? device.features
                    : device.features.WithoutExtensions(HostFeatures::VertexInputDynamicState);
            if (dynamic_input && !device.features.vertex_input_dynamic_state) {
                continue;
            }
            Build b{TriList};
            b.modules[3] = device.position_vs;
            b.modules[0] = device.color_fs;
            // A value other than 1, so that a divisor of 3 further down can only have come from
            // this field.
            b.runtime_infos[3].step_rate_1 = 3;
            Shader::FetchShaderLayout used = layout;
            if (!instanced) {
                // With index_vgpr at 0 the second attribute steps per vertex like the first, so no
                // divisor is expected for it.
                used.attributes[1].index_vgpr = 0;
            }
            b.fetch_shader = used;
            Shader::FetchSharpCapture capture;
            capture.info = b.infos[3];
            capture.layout = used;
            // One sharp for each attribute, in layout order, both with stride 16 for four 32-bit
            // floats.
            capture.sharps = {sharp(16), sharp(16)};
            // The build takes its fetch sharps from this capture. The pointer refers to a local of
            // this iteration, so it is reset right after Make, ahead of the early exits below;
            // otherwise it would dangle once the iteration ends.
            Shader::ThreadFetchSharpCapture() = &capture;
            ScopedCreateSpy spy;
            const auto pipeline = device.Make(b, f);
            Shader::ThreadFetchSharpCapture() = nullptr;
            const std::vector<CreatedPipeline> created = CreateSpy::Take();
            const std::string name = std::string{dynamic_input ? "dynamic" : "fixed"} +
                                     " vertex input, " + (instanced ? "instanced" : "per vertex");
            if (created.size() != 1) {
                Check(false, name + ": one pipeline");
                continue;
            }
            // The second argument says whether there are bindings, which matters only without
            // dynamic input. The expectation comes from the library's own function, so this checks
            // that the pipeline passes that list on unchanged and in order, not what is in it.
            const auto expected = Vulkan::GraphicsDynamicStates(f, !dynamic_input);
            Check(created[0].dynamic_states ==
                      std::vector<VkDynamicState>(expected.begin(), expected.end()),
                  name + ": dynamic states in order");
            Check(pipeline->UsesDynamicVertexInput() == dynamic_input, name + ": mode");
            if (dynamic_input) {
                // With the whole vertex input dynamic, bindings and attributes are supplied at
                // draw time. The pipeline therefore carries none, the saved lists stay empty, and
                // the checks of the fixed path do not apply.
                Check(created[0].vertex_input_null, name + ": no vertex input state");
                Check(b.saved.vertex_bindings.empty() && b.saved.vertex_attributes.empty(),
                      name + ": empty lists");
                continue;
            }
            Check(created[0].dynamic_states.back() == VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE,
                  name + ": binding stride last");
            // Each attribute gets a binding of its own, even though the two sharps are identical.
            Check(created[0].bindings == 2, name + ": two bindings");
            Check(b.saved.vertex_attributes.size() == 2 &&
                      b.saved.vertex_attributes[1].format == VK_FORMAT_R32G32B32A32_SFLOAT &&
                      b.saved.vertex_attributes[1].location == 1,
                  name + ": attributes");
            // A divisor needs both an instanced attribute and the device feature. In the
            // per-vertex case the chain has to be empty too.
            const bool divisor = instanced && f.vertex_attribute_divisor;
            Check(created[0].divisor_chained == divisor, name + ": divisor record chained");
            if (divisor) {
                // Attribute 0 is per vertex and adds no record, so the single entry belongs to
                // binding 1 and holds the 3 set in step_rate_1.
                Check(b.saved.divisors.size() == 1 && b.saved.divisors[0].binding == 1 &&
                          b.saved.divisors[0].divisor == 3,
                      name + ": divisor of step rate 1");
            }
        }
    }
}

// ROP3 0xCC leaves the logic operation off; other codes turn it on (the device has logicOp).
void LogicOperation(Device& device) {
    // In a ROP3 code the source pattern is 0xCC and the destination pattern 0xAA. So 0xCC copies
    // the source, and 0xCC & 0xAA = 0x88 is AND. 0x5A is pattern 0xF0 XOR destination, which has
    // no exact Vulkan operation; it falls back to XOR with a warning that the validated run
    // expects to see.
    for (const u32 rop : {0xCCu, 0x88u, 0x5Au}) {
        Build b{TriList};
        b.modules[3] = device.corners_vs;
        b.modules[0] = device.color_fs;
        b.key.logic_op = rop;
        ScopedCreateSpy spy;
        const auto pipeline = device.Make(b, device.features);
        const std::vector<CreatedPipeline> created = CreateSpy::Take();
        // Printed in decimal, so a failure names 204, 136 or 90.
        const std::string name = "ROP3 " + std::to_string(rop);
        if (created.size() != 1) {
            Check(false, name + ": one pipeline");
            continue;
        }
        // The enable bit also needs the device feature, while the operation below is translated
        // either way.
        Check(created[0].logic_op_enable == (rop != 0xCC && device.features.logic_op),
              name + ": enable");
        Check(created[0].logic_op == (rop == 0xCC   ? VK_LOGIC_OP_COPY
                                      : rop == 0x88 ? VK_LOGIC_OP_AND
                                                    : VK_LOGIC_OP_XOR),
              name + ": operation");
    }
}

// MIN of source and destination colour on R8G8B8A8 unorm: the pipeline gives min(src, dst), its
// squaring pipeline squares that; the CPU reference is min(src^2, dst^2).
void MinBlendWithSquaring(Device& device) {
    // Source factor in the low bits, operation from bit 5, destination factor from bit 8: 2 + 64 +
    // 2048 = 0x842, or 0x40000842 with the enable bit. Vulkan's MIN ignores blend factors, so the
    // main pass alone gives min(s, d). For values in 0 to 1 squaring keeps the order, so squaring
    // that afterwards equals min(s * s, d * d).
    const u32 min_colour = 2 | 2 << 5 | 8 << 8 | EnableBlend; // SRC_COLOR MIN DST_COLOR
    Build b{TriList};
    b.modules[3] = device.corners_vs;
    b.modules[0] = device.color_fs;
    b.key.blend_controls[0] = min_colour;
    ScopedCreateSpy spy;
    const auto pipeline = device.Make(b, device.features);
    const std::vector<CreatedPipeline> created = CreateSpy::Take();
    Check(created.size() == 2, "MIN blend: main and squaring pipeline");
    // The main pipeline is created first and the squaring one second; the indices below depend on
    // that order.
    if (created.size() == 2) {
        Check(created[0].attachments[0].colorBlendOp == VK_BLEND_OP_MIN, "main uses MIN");
        // ZERO drops the source, and DST_COLOR multiplies the destination by itself, leaving d * d
        // whatever the fragment shader outputs. The logic operation has to be off, because an
        // enabled one replaces blending.
        Check(created[1].attachments[0].srcColorBlendFactor == VK_BLEND_FACTOR_ZERO &&
                  created[1].attachments[0].dstColorBlendFactor == VK_BLEND_FACTOR_DST_COLOR &&
                  created[1].attachments[0].colorBlendOp == VK_BLEND_OP_ADD &&
                  !created[1].logic_op_enable,
              "squaring: ZERO and DST_COLOR, ADD, no logic op");
    }
    Check(static_cast<bool>(pipeline->GetSquaringPipeline()), "squaring pipeline kept");
    const std::vector<u8> texels =
        device.Render(*pipeline, pipeline->GetSquaringPipeline(), VK_FORMAT_R8G8B8A8_UNORM,
                      ClearColor, Push(SourceColor, {-1.0f, -1.0f, 3.0f, 3.0f}), 3);
    std::array<u8, 4> expected{};
    for (u32 c = 0; c < 4; ++c) {
        // Rounds to 8 bits before squaring, as the second pass squares what the target has stored.
        // Red: 120 against 200 gives 120 * 120 / 255 = 56.5, stored as 56. Green takes the
        // destination: 100 * 100 / 255 = 39.2, stored as 39. Alpha follows the colour equation
        // here: 64 * 64 / 255 gives 16.
        const f32 s = Unorm(SourceColor[c]) / 255.0f;
        const f32 d = Unorm(ClearColor[c]) / 255.0f;
        expected[c] = Unorm(std::min(s * s, d * d));
    }
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            Check(Near(At(texels, x, y), expected),
                  "MIN blend pixel " + Text(At(texels, x, y)) + ", expected " + Text(expected));
        }
    }
}

// SRC_ALPHA acts as ONE (and ONE_MINUS_SRC_ALPHA as ZERO) when the export mask's alpha bit of the
// attachment is clear.
void SourceAlphaWithoutExportedAlpha(Device& device) {
    // Source factor SRC_ALPHA, ADD, destination factor ZERO, so the result is the source colour
    // times one factor and the clear colour cannot hide an error in it.
    const u32 src_alpha_add_zero = 4 | 0 << 5 | 0 << 8 | EnableBlend;
    std::array<std::vector<u8>, 2> results;
    // Bit 3 of the mask is the attachment's alpha: set in 0xF, clear in 0x7. Everything else in
    // the two builds is equal.
    for (const u32 shader_mask : {0xFu, 0x7u}) {
        Build b{TriList};
        b.modules[3] = device.corners_vs;
        b.modules[0] = device.color_fs;
        b.key.blend_controls[0] = src_alpha_add_zero;
        b.key.cb_shader_mask = shader_mask;
        const auto pipeline = device.Make(b, device.features);
        results[shader_mask == 0x7 ? 1 : 0] =
            device.Render(*pipeline, VK_NULL_HANDLE, VK_FORMAT_R8G8B8A8_UNORM, ClearColor,
                          Push(SourceColor, {-1.0f, -1.0f, 3.0f, 3.0f}), 3);
    }
    // Colour channels only, since the rule leaves the alpha factors alone. One pixel is enough
    // because the triangle covers the target.
    for (u32 c = 0; c < 3; ++c) {
        // With alpha 0.25 the colour 120, 180, 40 becomes 30, 45, 10; with the factor rewritten to
        // ONE it stays 120, 180, 40. The gap is far wider than the tolerance of one step. The
        // alpha is not rounded first, because blending uses the shader's output, not a stored
        // value.
        const u8 scaled = Unorm(Unorm(SourceColor[c]) / 255.0f * SourceColor[3]);
        Check(std::abs(int{At(results[0], 3, 3)[c]} - scaled) <= 1,
              "alpha exported: colour times source alpha, channel " + std::to_string(c));
        Check(std::abs(int{At(results[1], 3, 3)[c]} - Unorm(SourceColor[c])) <= 1,
              "alpha not exported: colour times one, channel " + std::to_string(c));
    }
}

// A fresh build's saved state rebuilds the pipeline with no GetSharp (the installed capture would
// stop the process on one) and no generated words (the rebuilt modules are the saved words, whose
// generator word the test changed), and renders the same pixels.
void RebuildFromSavedState(Device& device) {
    // Fixed vertex input together with a rectangle list makes the saved state hold both kinds of
    // content: vertex bindings and attributes, and the two generated stages.
    const HostFeatures f = device.features.WithoutExtensions(HostFeatures::VertexInputDynamicState);
    Build b{RectList};
    b.modules[3] = device.position_vs;
    b.modules[0] = device.color_fs;
    Shader::FetchShaderLayout layout;
    layout.attributes.push_back(Shader::FetchAttribute{0, 4, 4, 104, 0, 0, 0, 0, 0});
    layout.attributes.push_back(Shader::FetchAttribute{1, 8, 4, 104, 4, 0, 0, 0, 0});
    b.fetch_shader = layout;
    Shader::FetchSharpCapture capture;
    capture.info = b.infos[3];
    capture.layout = layout;
    const u32 dword3 = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7 << 12 | 14 << 15;
    const Shader::FetchSharp v{{u64{16} << 48, u64{dword3} << 32}};
    capture.sharps = {v, v};
    SchedulerTest::HostBuffer vertices{device.instance, 64, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT};
    // Three corners of four floats each, 16 bytes apart as the sharps' stride says; 48 of the 64
    // bytes are used. They form the same rectangle as in the rectangle list test.
    const f32 corners[12]{-0.5f, -0.5f, 0, 1, 0.5f, -0.5f, 0, 1, -0.5f, 0.5f, 0, 1};
    std::memcpy(vertices.Bytes(), corners, sizeof(corners));

    // Stays installed through both builds: the first reads its sharps, and the second finds it
    // emptied.
    Shader::ThreadFetchSharpCapture() = &capture;
    const auto fresh = device.Make(b, f);
    // The positions come from the vertex buffer, so the rectangle part of the push constants is
    // left at zero.
    const std::vector<u8> fresh_texels =
        device.Render(*fresh, VK_NULL_HANDLE, VK_FORMAT_R8G8B8A8_UNORM, ClearColor,
                      Push(SourceColor, {}), 3, vertices.Handle());

    // GetSharp of any attribute would now stop: the capture lists none.
    capture.layout->attributes.clear();
    capture.sharps.clear();
    // A separate copy for the later comparison, so the check does not depend on what the rebuild
    // does to b.saved.
    Vulkan::GraphicsPipelineSavedState saved = b.saved;
    // Word 2 of a SPIR-V header. The XOR with a nonzero value makes the saved words differ from
    // what the emitter produces, so a stage that was generated again instead of reused would show
    // up as a mismatch.
    saved.tess_control_words[2] ^= 0x5A5A; // the generator word: any value is valid
    saved.tess_eval_words[2] ^= 0x5A5A;
    b.saved = saved;
    // Installed after the fresh build, so only modules of the rebuild are recorded. The vertex and
    // fragment modules are passed in ready-made, which leaves exactly the control and evaluation
    // stages, in that order.
    ScopedCreateSpy spy;
    const auto rebuilt = device.Make(b, f, true);
    // TakeModules, not Take, which would discard the words needed here.
    const std::vector<std::vector<u32>> modules = CreateSpy::TakeModules();
    Shader::ThreadFetchSharpCapture() = nullptr;
    Check(rebuilt->BuildResult() == VK_SUCCESS, "rebuild succeeds");
    Check(modules.size() == 2 && modules[0] == saved.tess_control_words &&
              modules[1] == saved.tess_eval_words,
          "rebuild compiles exactly the saved words");
    const std::vector<u8> rebuilt_texels =
        device.Render(*rebuilt, VK_NULL_HANDLE, VK_FORMAT_R8G8B8A8_UNORM, ClearColor,
                      Push(SourceColor, {}), 3, vertices.Handle());
    // Exact equality, with no tolerance: the same shaders and state on the same device should give
    // the same bytes.
    Check(rebuilt_texels == fresh_texels, "rebuild renders the same pixels");
    // Guards the comparison above, which two blank images would also pass: (3, 3) lies inside the
    // rectangle and (0, 0) outside.
    Check(At(fresh_texels, 3, 3) != At(fresh_texels, 0, 0), "the rectangle was drawn");
}

class GraphicsPipelineDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a pipeline-binary key every pipeline is created through the dispatcher, where
        // the spies see it.
        setenv("ZQ_PIPELINE_BINARIES", "0", 1);
    }
    // Leaves the variable unset for the tests that do not use this fixture.
    void TearDown() override { unsetenv("ZQ_PIPELINE_BINARIES"); }
};

TEST_F(GraphicsPipelineDevice, BuildsAndDrawsUnderTheValidationLayer) {
    VulkanTest::ExpectCleanValidatedRun(
        [](Vulkan::Instance& instance) {
            // One Device serves all the bodies. They do not stop at a failed check, so a single
            // run can report problems from several of them.
            Device device{instance};
            RectangleAndQuadLists(device);
            DynamicStatesAndVertexInput(device);
            LogicOperation(device);
            MinBlendWithSquaring(device);
            SourceAlphaWithoutExportedAlpha(device);
            RebuildFromSavedState(device);
            // The counter belongs to the child process, so the result has to travel back as this
            // return value. The output matcher backs it up by refusing any CHECK FAILED line, and
            // it also requires the fallback warning caused by ROP3 0x5A.
            return failures == 0;
        },
        ::testing::AllOf(::testing::HasSubstr("Unimplemented logic op 0x5a, using closest "
                                              "equivalent"),
                         ::testing::Not(::testing::HasSubstr("CHECK FAILED"))));
}

// Squaring the minimum is right only while no value is negative: for -2 and 1, the squared minimum
// is 4 but the minimum of the squares is 1. A float target can hold such values, so the build
// warns and makes no squaring pipeline, yet still produces a usable main one.
TEST_F(GraphicsPipelineDevice, FloatTargetMinBlendWarnsWithoutSquaring) {
    Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    Device device{instance};
    Build b{TriList, 14, 7}; // 32x4 float
    b.modules[3] = device.corners_vs;
    b.modules[0] = device.color_fs;
    b.key.blend_controls[0] = 2 | 2 << 5 | 8 << 8 | EnableBlend;
    // Captures around Make alone, so only output of the build is matched.
    testing::internal::CaptureStderr();
    const auto pipeline = device.Make(b, device.features);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("Scaled MIN/MAX blend on attachment 0 has no Vulkan equivalent "
                                   "(format 7, color 2/2/8, alpha 2/2/8)"));
    EXPECT_FALSE(pipeline->GetSquaringPipeline());
    EXPECT_TRUE(pipeline->Handle());
}

TEST_F(GraphicsPipelineDevice, UnknownLogicOperationStops) {
    // This style runs the test binary again for the child instead of continuing from a fork, which
    // matters because a live Vulkan driver may have threads that a fork does not copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto build = [] {
        Vulkan::Instance& instance = SchedulerTest::SharedInstance();
        Device device{instance};
        Build b{TriList};
        b.modules[3] = device.corners_vs;
        b.modules[0] = device.color_fs;
        // 0x12 is 18 in decimal, the form in which the message prints it.
        b.key.logic_op = 0x12;
        device.Make(b, device.features);
        // Reached only if the build did not stop. Exit code 0 then fails the expectation of 23,
        // and no destructor runs on the way out.
        std::_Exit(0);
    };
    EXPECT_EXIT(build(), testing::ExitedWithCode(23), "Unknown logic op 18");
}

// Eighteen states always, then depth bounds, the dynamic write mask, and the vertex input: the
// whole input with the extension, else the binding strides when there are bindings.
TEST(GraphicsPipelineTables, DynamicStatesFollowTheFeatures) {
    const std::vector<VkDynamicState> always{
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,  VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,      VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,   VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
        VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,    VK_DYNAMIC_STATE_DEPTH_BIAS,
        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,  VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_OP,           VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,           VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE,
        VK_DYNAMIC_STATE_LINE_WIDTH,           VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE};
    constexpr VkDynamicState BoundsTest = VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE;
    constexpr VkDynamicState Bounds = VK_DYNAMIC_STATE_DEPTH_BOUNDS;
    constexpr VkDynamicState WriteMask = VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT;
    constexpr VkDynamicState Input = VK_DYNAMIC_STATE_VERTEX_INPUT_EXT;
    constexpr VkDynamicState Stride = VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE;
    // Three features and the presence of bindings, with the states expected after the fixed
    // eighteen.
    struct Case {
        bool depth_bounds;
        bool write_mask;
        bool dynamic_input;
        bool bindings;
        std::vector<VkDynamicState> tail;
    };
    // The rows with dynamic input and with or without bindings both end in Input alone: the
    // extension covers the strides, so the separate stride state must not appear beside it. The
    // last row fixes the order when everything is on.
    const Case cases[] = {
        {false, false, false, false, {}},
        {false, false, false, true, {Stride}},
        {false, false, true, false, {Input}},
        {false, false, true, true, {Input}},
        {true, false, false, false, {BoundsTest, Bounds}},
        {false, true, false, true, {WriteMask, Stride}},
        {true, true, true, true, {BoundsTest, Bounds, WriteMask, Input}},
    };
    for (const Case& c : cases) {
        HostFeatures f;
        f.depth_bounds = c.depth_bounds;
        f.dynamic_color_write_mask = c.write_mask;
        f.vertex_input_dynamic_state = c.dynamic_input;
        std::vector<VkDynamicState> expected = always;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        const auto states = Vulkan::GraphicsDynamicStates(f, c.bindings);
        // Compares the sequences element by element, so a right set in a wrong order fails.
        EXPECT_EQ(std::vector<VkDynamicState>(states.begin(), states.end()), expected)
            << "bounds " << c.depth_bounds << ", write mask " << c.write_mask << ", dynamic input "
            << c.dynamic_input << ", bindings " << c.bindings;
    }
}

TEST(GraphicsPipelineTables, ClipDistancePositions) {
    using Shader::VsOutput;
    Shader::RuntimeInfo vs;
    // Values 16 and 17 count as clip distances although they are written as plain numbers here.
    vs.vs_outputs[0] = {VsOutput::ClipDist0, static_cast<VsOutput>(16), VsOutput::None,
                        VsOutput::None};
    vs.vs_outputs[2] = {VsOutput::None, VsOutput::None, VsOutput::None, static_cast<VsOutput>(17)};
    // Each pair is the component, then the output it sits in, listed by output first: the value 17
    // in component 3 of output 2 gives {3, 2}. Empty components add nothing.
    const std::vector<std::pair<u8, u8>> expected{{0, 0}, {1, 0}, {3, 2}};
    EXPECT_EQ(Vulkan::ClipDistancePositions(vs), expected);
    vs.vs_outputs[1] = {VsOutput::CullDist0, VsOutput::ClipDist7, VsOutput::PointSize,
                        VsOutput::None};
    // Of the three values just added only the clip distance counts; the cull distance and the
    // point size do not, so 3 becomes 4.
    EXPECT_EQ(Vulkan::ClipDistancePositions(vs).size(), 4u);
}

TEST(GraphicsPipelineTables, MinMaxRewritesAndTheSourceAlphaRule) {
    struct Case {
        const char* name;
        u32 ctl;
        u32 number_format;
        bool alpha_exported;
        VkBlendOp op;
        VkBlendFactor src, dst;
        bool squaring, unsupported;
    };
    constexpr u32 E = 1u << 30;
    // A source factor of ZERO makes one side 0, and colours here are not negative. MIN is then 0,
    // written as ADD with two ZERO factors, and MAX is just the destination term, written as 0 + d
    // * d. ONE and ONE match Vulkan's factorless MIN, so nothing changes, even for a float format.
    // Equal squares on both sides can be repaired by the squaring pass; SRC_ALPHA against
    // DST_COLOR cannot, and is reported as unsupported. In the last row ONE_MINUS_SRC_ALPHA turns
    // into ZERO along with the source factor.
    const std::vector<Case> cases{
        {"MIN, source ZERO: ADD with both factors ZERO", 0 | 2 << 5 | 8 << 8 | E, 0, true,
         VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO, false, false},
        {"MAX, source ZERO: ADD with the destination factor kept", 0 | 3 << 5 | 8 << 8 | E, 0, true,
         VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_DST_COLOR, false, false},
        {"MIN of ONE and ONE: unchanged", 1 | 2 << 5 | 1 << 8 | E, 7, true, VK_BLEND_OP_MIN,
         VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, false, false},
        {"MIN of source and destination colour on sRGB: squared", 2 | 2 << 5 | 8 << 8 | E, 9, true,
         VK_BLEND_OP_MIN, VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_DST_COLOR, true, false},
        {"MIN of other factors on unorm: unsupported", 4 | 2 << 5 | 8 << 8 | E, 0, true,
         VK_BLEND_OP_MIN, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_DST_COLOR, false, true},
        {"blending off: no squaring", 2 | 2 << 5 | 8 << 8, 0, true, VK_BLEND_OP_MIN,
         VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_DST_COLOR, false, false},
        {"SRC_ALPHA without exported alpha becomes ONE", 4 | 0 << 5 | 5 << 8 | E, 0, false,
         VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, false, false},
    };
    for (const Case& c : cases) {
        // Captured separately for each case, so a warning cannot be credited to another row.
        testing::internal::CaptureStderr();
        const Vulkan::BlendTranslation t =
            Vulkan::TranslateBlend(0, c.ctl, 0xF, c.number_format, c.alpha_exported, false);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.main.colorBlendOp, c.op) << c.name;
        EXPECT_EQ(t.main.srcColorBlendFactor, c.src) << c.name;
        EXPECT_EQ(t.main.dstColorBlendFactor, c.dst) << c.name;
        EXPECT_EQ(t.color_squaring, c.squaring) << c.name;
        EXPECT_EQ(t.unsupported, c.unsupported) << c.name;
        // The warning must appear exactly when the translation is unsupported, so the supported
        // rows also prove that they stay quiet.
        EXPECT_EQ(log.find("has no Vulkan equivalent") != std::string::npos, c.unsupported)
            << c.name;
    }
    // Alpha factors are left alone by the source-alpha rule.
    const Vulkan::BlendTranslation t =
        Vulkan::TranslateBlend(0, 4 | 0 << 5 | 5 << 8 | E, 0xF, 0, false, false);
    // The same control as the table's last row, whose colour factors become ONE and ZERO. The
    // alpha equation keeps SRC_ALPHA and ONE_MINUS_SRC_ALPHA even though no alpha is exported.
    EXPECT_EQ(t.main.srcAlphaBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(t.main.dstAlphaBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
}

} // namespace
