// Draws and dispatches recorded deferred through the scheduler render on the device (lavapipe in
// CI) what a CPU rasterisation of the same triangles gives: committed viewport, scissor, cull mode
// and stencil state, a draw replayed with a second pipeline, an indexed draw's vertex offset,
// indirect-count draws, direct and indirect dispatches, and vertex lists placed in the record
// chunk. Each scene runs in a child process with its own device: once with the validation layer,
// which must stay silent (the feedback-loop state then waits), once without it (the feedback-loop
// state is recorded through its loaded entry point).

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapters/spirv/module.h"
#include "harness/vulkan_compute/spirv_tools.h"
#include "support/ci.h"
#include "video_core/renderer_vulkan/scheduler/draw_commands.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/validation_layer.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

using Vulkan::DrawCommands::BindIndexBuffer;
using Vulkan::DrawCommands::Draw;
using Vulkan::DrawCommands::DrawIndirect;
using SchedulerTest::HostBuffer;
using Vulkan::Scheduler;

// Side of both render targets in pixels. The readback buffers, the full viewport and the full
// scissor derive from it, and Compare indexes pixels with y * Size + x.
constexpr u32 Size = 64;
constexpr VkFormat ColorFormat = VK_FORMAT_R8G8B8A8_UNORM;
// The stencil aspect of this format is copied out as one byte per texel, which is why the stencil
// readback holds Size * Size bytes.
constexpr VkFormat DepthStencilFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
/// The fragment colour (51, 102, 0, 255) and its double under additive blending.
constexpr std::array<u8, 4> Shade{51, 102, 0, 255};
// Additive blending gives 51 + 51 = 102 and 102 + 102 = 204, so no channel saturates and a missing
// second pass shows as a different colour. Alpha stays 255 because the pipeline's alpha blend
// factors take the source alone.
constexpr std::array<u8, 4> DoubleShade{102, 204, 0, 255};
// What a pixel outside the triangles or the scissor must still hold after the pass; Compare checks
// it there byte for byte.
constexpr std::array<u8, 4> Clear{0, 0, 0, 0};
// Non-zero, so that a covered pixel differs from a stencil value of 0. Its one set bit is the
// highest, so a write mask narrower than 0xFF would lose it.
constexpr u8 StencilReference = 0x80;

// ---------------------------------------------------------------------------------------------
// Failures of the child process: printed, then its exit status.

int failures = 0;

// Counts each failure but prints just the first 20, so a badly broken scene does not flood the
// output. The count decides the child's exit status in RunAll, and the text "CHECK FAILED" is what
// the parent tests search for in stderr.
void Fail(const std::string& what) {
    if (++failures <= 20) {
        std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
    }
}

// Unlike an assertion this does not stop the run: the caller goes on after a failed condition. It
// replaces gtest's expectations here because their results in the child process would not reach
// the parent.
void Check(bool condition, const std::string& what) {
    if (!condition) {
        Fail(what);
    }
}

// ---------------------------------------------------------------------------------------------
// Shaders, built with our SPIR-V builder and checked by spirv-val.

std::vector<u32> Validated(const Spirv::Module& module, const char* name) {
    // The words are returned even when spirv-val rejects them. The failure is counted and the
    // tool's output goes into the message, so the cause is printed before any later pipeline
    // failure.
    std::vector<u32> words = module.Assemble();
    const ZqTest::ToolResult result = ZqTest::ValidateSpirv(words);
    Check(result.Ok(), std::string{"spirv-val rejects the "} + name + " shader: " + result.output);
    return words;
}

/// location 0 vec2 position -> gl_Position (x, y, 0, 1).
std::vector<u32> VertexShader() {
    Spirv::Module m;
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Spirv::Id f32 = m.TypeFloat(32);
    const Spirv::Id vec2 = m.TypeVector(f32, 2);
    const Spirv::Id vec4 = m.TypeVector(f32, 4);
    const Spirv::Id in = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, vec2),
                                             spv::StorageClass::Input);
    m.Decorate(in, spv::Decoration::Location, 0u);
    const Spirv::Id out = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, vec4),
                                              spv::StorageClass::Output);
    m.Decorate(out, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
    const Spirv::Id void_type = m.TypeVoid();
    const Spirv::Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                                        m.TypeFunction(void_type));
    m.OpLabel();
    const Spirv::Id position = m.OpLoad(vec2, in);
    const Spirv::Id x = m.OpCompositeExtract(f32, position, 0u);
    const Spirv::Id y = m.OpCompositeExtract(f32, position, 1u);
    // With w = 1 the perspective divide changes nothing, so the vertex data is already in
    // normalised device coordinates; ToFramebuffer relies on this. z = 0 lies inside Vulkan's
    // depth range, so no triangle is clipped in depth.
    m.OpStore(out, m.OpCompositeConstruct(vec4, x, y, m.Constant(f32, 0.0f), m.Constant(f32, 1.0f)));
    m.OpReturn();
    m.OpFunctionEnd();
    // SPIR-V requires an entry point to list the Input and Output variables it uses, so both must
    // appear here.
    const Spirv::Id interfaces[]{in, out};
    m.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", interfaces);
    return Validated(m, "vertex");
}

/// location 0 colour = Shade.
std::vector<u32> FragmentShader() {
    Spirv::Module m;
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Spirv::Id f32 = m.TypeFloat(32);
    const Spirv::Id vec4 = m.TypeVector(f32, 4);
    const Spirv::Id out = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, vec4),
                                              spv::StorageClass::Output);
    m.Decorate(out, spv::Decoration::Location, 0u);
    const Spirv::Id void_type = m.TypeVoid();
    const Spirv::Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                                        m.TypeFunction(void_type));
    m.OpLabel();
    // An 8-bit UNORM target stores c * 255 rounded, so 51 / 255 comes back as 51 and 102 / 255 as
    // 102. That is what lets Compare demand exact equality with Shade instead of a tolerance.
    m.OpStore(out, m.ConstantComposite(vec4, m.Constant(f32, 51.0f / 255.0f),
                                       m.Constant(f32, 102.0f / 255.0f), m.Constant(f32, 0.0f),
                                       m.Constant(f32, 1.0f)));
    m.OpReturn();
    m.OpFunctionEnd();
    const Spirv::Id interfaces[]{out};
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", interfaces);
    // Vulkan requires this execution mode on fragment entry points; without it the module is
    // invalid.
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    return Validated(m, "fragment");
}

/// 64 invocations per group; data[id] = id * 3 + 1 in the storage buffer at set 0, binding 0.
std::vector<u32> ComputeShader() {
    Spirv::Module m;
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Spirv::Id u32_type = m.TypeInt(32, false);
    const Spirv::Id uvec3 = m.TypeVector(u32_type, 3);
    const Spirv::Id array = m.TypeRuntimeArray(u32_type);
    // A stride of 4 packs the words tightly, so element i is the i-th u32 that RunDispatches reads
    // on the host.
    m.Decorate(array, spv::Decoration::ArrayStride, 4u);
    const Spirv::Id block = m.TypeStruct(array);
    // A storage buffer variable must point to a struct decorated as Block, hence the wrapper
    // around the runtime array. The access chain below therefore starts with member index 0.
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
    const Spirv::Id buffer = m.AddGlobalVariable(
        m.TypePointer(spv::StorageClass::StorageBuffer, block), spv::StorageClass::StorageBuffer);
    m.Decorate(buffer, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(buffer, spv::Decoration::Binding, 0u);
    const Spirv::Id id_var = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, uvec3),
                                                 spv::StorageClass::Input);
    m.Decorate(id_var, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);
    const Spirv::Id void_type = m.TypeVoid();
    const Spirv::Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                                        m.TypeFunction(void_type));
    m.OpLabel();
    // Just the x component is used. It is unique per invocation because the local size and both
    // dispatches are 1 in y and z.
    const Spirv::Id id = m.OpCompositeExtract(u32_type, m.OpLoad(uvec3, id_var), 0u);
    const Spirv::Id value = m.OpIAdd(u32_type, m.OpIMul(u32_type, id, m.Constant(u32_type, 3u)),
                                     m.Constant(u32_type, 1u));
    const Spirv::Id element =
        m.OpAccessChain(m.TypePointer(spv::StorageClass::StorageBuffer, u32_type), buffer,
                        m.Constant(u32_type, 0u), id);
    m.OpStore(element, value);
    m.OpReturn();
    m.OpFunctionEnd();
    const Spirv::Id interfaces[]{buffer, id_var};
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", interfaces);
    // One group covers ids 0 to 63. Two groups along x cover 0 to 127, and the buffer sizes and
    // the check loop in RunDispatches follow from these numbers.
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 64u, 1u, 1u);
    return Validated(m, "compute");
}

// ---------------------------------------------------------------------------------------------
// Device objects.

struct Image {
    // Plain handles with no destructor. They live until the child process ends through std::_Exit,
    // which does not run the destructor of the Instance either.
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

// Creates a single-mip, single-layer image of Size by Size with its own memory and a view over
// `aspects`. A failing step is recorded through Check and the function carries on, so the first
// message printed names the step that failed.
Image MakeImage(const Vulkan::Instance& instance, VkFormat format, VkImageUsageFlags usage,
                VkImageAspectFlags aspects) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {Size, Size, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Contents and layout start out undefined, so the image needs a layout transition before its
    // first use; Scene::Render records one.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    Image image;
    Check(d.vkCreateImage(instance.GetDevice(), &info, nullptr, &image.image) == VK_SUCCESS,
          "image creation");
    VkMemoryRequirements requirements{};
    d.vkGetImageMemoryRequirements(instance.GetDevice(), image.image, &requirements);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    // The memory type must be one of those allowed by the image's own requirement bits, so it can
    // be chosen only after they are queried.
    allocate.memoryTypeIndex = SchedulerTest::HostMemoryType(instance, requirements.memoryTypeBits);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    Check(d.vkAllocateMemory(instance.GetDevice(), &allocate, nullptr, &memory) == VK_SUCCESS,
          "image memory allocation");
    // The memory has to be bound before the view is created, since a view needs an image that is
    // backed by memory.
    d.vkBindImageMemory(instance.GetDevice(), image.image, memory, 0);
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    // One mip level and one layer, both from 0. For the depth-stencil image `aspects` names both
    // aspects, so the same view serves as depth and as stencil attachment.
    view.subresourceRange = {aspects, 0, 1, 0, 1};
    Check(d.vkCreateImageView(instance.GetDevice(), &view, nullptr, &image.view) == VK_SUCCESS,
          "image view creation");
    return image;
}

VkShaderModule MakeModule(const Vulkan::Instance& instance, const std::vector<u32>& words) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes while the vector counts 32-bit words; passing words.size()
    // alone would cut the module to a quarter.
    info.codeSize = words.size() * sizeof(u32);
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    Check(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule(instance.GetDevice(), &info, nullptr,
                                                             &module) == VK_SUCCESS,
          "shader module creation");
    return module;
}

/// A graphics pipeline with every dynamic state the renderer's pipelines declare on this device;
/// `additive` blends ONE + ONE, else the colour is written unblended.
VkPipeline MakeGraphicsPipeline(const Vulkan::Instance& instance, VkPipelineLayout layout,
                                VkShaderModule vertex, VkShaderModule fragment, bool additive) {
    // A state listed here is ignored in the create info below and must be set in the command
    // buffer before the draw. Scene::SetState supplies these, and BindVertices the vertex input.
    // Adding a state here means recording it there too. The blend constants have no setter call in
    // SetState, and the blend factors used here do not read them.
    std::vector<VkDynamicState> states{
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,   VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,       VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,    VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
        VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,     VK_DYNAMIC_STATE_DEPTH_BIAS,
        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,   VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,  VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_OP,            VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,            VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE,
        VK_DYNAMIC_STATE_LINE_WIDTH,            VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE};
    // The same condition is the first argument of CommitWith in SetState. The two must agree:
    // otherwise a dynamic state could stay unset, or a state could be recorded that the device
    // does not offer.
    if (instance.GetFeatures().depthBounds) {
        states.push_back(VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE);
        states.push_back(VK_DYNAMIC_STATE_DEPTH_BOUNDS);
    }
    // The second gate of CommitWith uses this same condition. Without the feature the write mask
    // comes from the attachment's static colorWriteMask below.
    if (instance.IsDynamicState3Supported() &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask) {
        states.push_back(VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT);
    }
    Check(instance.IsVertexInputDynamicStateSupported(), "vertex-input dynamic state");
    // With the vertex input dynamic, pVertexInputState may stay null in the create info; the
    // layout arrives through RecordVertexInput.
    states.push_back(VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);

    const VkPipelineShaderStageCreateInfo stages[2]{
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_VERTEX_BIT, vertex, "main", nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_FRAGMENT_BIT, fragment, "main", nullptr}};
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Both counts stay 0, which Vulkan requires when viewports and scissors are dynamic together
    // with their counts.
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // The test enables, compare operation and stencil operations left at zero here are overridden
    // by the dynamic states above.
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depth.maxDepthBounds = 1.0f;
    VkPipelineColorBlendAttachmentState attachment{};
    // The colour factors below take effect only when blending is enabled, so they can be filled in
    // for both kinds of pipeline. With it enabled the result is source plus destination.
    attachment.blendEnable = additive ? VK_TRUE : VK_FALSE;
    attachment.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.colorBlendOp = VK_BLEND_OP_ADD;
    attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    // Alpha becomes source * 1 + destination * 0, so a second additive pass leaves it at 255.
    attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    attachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = static_cast<u32>(states.size());
    dynamic.pDynamicStates = states.data();
    // The pass is begun with dynamic rendering and no VkRenderPass object, so the pipeline learns
    // the attachment formats from this chained struct. They must match the views that
    // Scene::Render attaches.
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &ColorFormat;
    rendering.depthAttachmentFormat = DepthStencilFormat;
    rendering.stencilAttachmentFormat = DepthStencilFormat;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines(
              instance.GetDevice(), VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) == VK_SUCCESS,
          "graphics pipeline creation");
    return pipeline;
}

// ---------------------------------------------------------------------------------------------
// CPU reference.

struct Vertex {
    // Two packed floats, 8 bytes, copied with memcpy straight into the vertex buffer and read
    // there as R32G32_SFLOAT. The CPU reference uses the same type for positions in pixels.
    f32 x;
    f32 y;
};

/// Framebuffer position of a vertex under the viewport.
Vertex ToFramebuffer(const Vertex& v, const VkViewport& viewport) {
    // Maps -1 to the viewport's origin and +1 to its far edge, with y pointing down as in Vulkan.
    // For scene 1's viewport (12, 4, 48, 56) the vertex (-0.9, -0.7) becomes x = 12 + 0.1 * 0.5 *
    // 48 = 14.4 and y = 4 + 0.3 * 0.5 * 56 = 12.4.
    return {viewport.x + (v.x + 1.0f) * 0.5f * viewport.width,
            viewport.y + (v.y + 1.0f) * 0.5f * viewport.height};
}

/// Twice the signed area as the Vulkan rules compute it in framebuffer coordinates; with front
/// faces counter-clockwise, a positive value is a front face.
f32 FrontArea(const std::array<Vertex, 3>& t) {
    // Shoelace sum over the three edges. For (0, 0), (0, 2), (2, 0) the terms are 0, 0 * 0 - 2 * 2
    // = -4 and 0, so the result is 4: twice the area of 2, and a front face.
    f32 sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const Vertex& a = t[i];
        const Vertex& b = t[(i + 1) % 3];
        sum += a.x * b.y - b.x * a.y;
    }
    return -sum;
}

// Unsure is a third answer so that Compare can leave out pixels where a correct rasteriser may go
// either way.
enum class Coverage { Outside, Inside, Unsure };

/// Whether the pixel centre lies in the triangle; Unsure within 0.05 pixels of an edge, where the
/// rasteriser's snapping and fill rule decide.
Coverage Covers(const std::array<Vertex, 3>& t, f32 px, f32 py) {
    // A point is inside when it lies on the same side of all three edges. Both signs are accepted,
    // so the winding plays no part here; leaving out culled triangles is up to the caller.
    bool all_positive = true;
    bool all_negative = true;
    for (int i = 0; i < 3; ++i) {
        const Vertex& a = t[i];
        const Vertex& b = t[(i + 1) % 3];
        // The cross product of the edge and the vector to the point; divided by the edge's length
        // it is the distance to the edge's line in pixels. For the edge (0, 0) to (0, 10) and the
        // point (0.03, 5) it is -0.3, a distance of 0.03, hence Unsure.
        const f32 e = (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
        const f32 length = std::hypot(b.x - a.x, b.y - a.y);
        // The distance is to the infinite line, not to the segment, so points beyond a corner but
        // close to an extended edge also count as Unsure. That skips a few more pixels than needed
        // and does not produce a wrong verdict. The vertices must differ, because the length is
        // the divisor.
        if (std::fabs(e) / length < 0.05f) {
            return Coverage::Unsure;
        }
        all_positive = all_positive && e > 0;
        all_negative = all_negative && e < 0;
    }
    return all_positive || all_negative ? Coverage::Inside : Coverage::Outside;
}

// What one scene should leave in the targets. A pixel covered by several triangles is still
// expected to hold `inside` once, so overlapping triangles suit this only when the result does not
// depend on how many are drawn.
struct Expected {
    std::vector<std::array<Vertex, 3>> triangles; ///< NDC, front faces only.
    VkViewport viewport;
    VkRect2D scissor;
    // Colour of a covered pixel; an uncovered one is compared with Clear.
    std::array<u8, 4> inside;
    bool stencil; ///< Covered pixels hold the stencil reference.
};

// Walks all pixels, decides from the triangles and the scissor what each should hold, and compares
// colour and, when asked for, stencil exactly. Both buffers must be tightly packed, 4 bytes and 1
// byte per pixel.
void Compare(const char* scene, const Expected& expected, const u8* color, const u8* stencil) {
    int mismatches = 0;
    int covered = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            // Coverage is sampled at pixel centres, as Vulkan does with one sample per pixel;
            // pixel 0 is tested at 0.5.
            const f32 px = x + 0.5f;
            const f32 py = y + 0.5f;
            Coverage coverage = Coverage::Outside;
            // The far edges are exclusive. Scene 1's scissor, with x offset 8 and width 44, admits
            // columns 8 to 51.
            const bool in_scissor =
                static_cast<s32>(x) >= expected.scissor.offset.x &&
                x < expected.scissor.offset.x + expected.scissor.extent.width &&
                static_cast<s32>(y) >= expected.scissor.offset.y &&
                y < expected.scissor.offset.y + expected.scissor.extent.height;
            for (const auto& ndc : expected.triangles) {
                std::array<Vertex, 3> t;
                for (int i = 0; i < 3; ++i) {
                    t[i] = ToFramebuffer(ndc[i], expected.viewport);
                }
                const Coverage c = Covers(t, px, py);
                // Inside from one triangle outranks Unsure from another in whichever order they
                // come, since a pixel surely covered once must be drawn. Unsure replaces just
                // Outside.
                if (c == Coverage::Inside || (c == Coverage::Unsure && coverage == Coverage::Outside)) {
                    coverage = c;
                }
            }
            // An undecided pixel is skipped only within the scissor. Outside it nothing may be
            // drawn whatever the coverage, so the pixel is still checked against the clear values.
            if (coverage == Coverage::Unsure && in_scissor) {
                continue;
            }
            const bool inside = in_scissor && coverage == Coverage::Inside;
            covered += inside ? 1 : 0;
            const u8* pixel = color + 4 * (y * Size + x);
            const std::array<u8, 4>& want = inside ? expected.inside : Clear;
            bool same = std::memcmp(pixel, want.data(), 4) == 0;
            if (expected.stencil) {
                same = same && stencil[y * Size + x] == (inside ? StencilReference : 0);
            }
            // The counter rises for each differing pixel because it is evaluated only when `same`
            // is false. The first five in a scene are described one by one, and the total is
            // reported after the loop.
            if (!same && ++mismatches <= 5) {
                Fail(std::string{scene} + ": pixel " + std::to_string(x) + "," +
                     std::to_string(y) + " is " + std::to_string(pixel[0]) + "," +
                     std::to_string(pixel[1]) + "," + std::to_string(pixel[2]) + "," +
                     std::to_string(pixel[3]) + " stencil " +
                     std::to_string(stencil[y * Size + x]) + ", expected " +
                     (inside ? "inside" : "outside"));
            }
        }
    }
    Check(mismatches == 0, std::string{scene} + ": " + std::to_string(mismatches) + " pixels differ");
    // Guards against a comparison that passes because nothing was expected: if triangles are
    // given, at least one pixel must be surely inside. An empty list is allowed for the scene with
    // an indirect count of 0.
    Check(expected.triangles.empty() || covered > 0, std::string{scene} + ": nothing expected drawn");
}

// ---------------------------------------------------------------------------------------------
// The scenes.

struct Scene {
    // Declared first because the initialisers of the scheduler and the readback buffers below use
    // it, and members are initialised in declaration order.
    const Vulkan::Instance& instance;
    Scheduler scheduler{instance, true};
    Image color;
    Image depth_stencil;
    // 64 * 64 * 4 = 16384 bytes for the RGBA8 copy; the stencil copy beside it needs 64 * 64 =
    // 4096.
    HostBuffer color_readback{instance, Size * Size * 4};
    HostBuffer stencil_readback{instance, Size * Size};
    VkPipelineLayout graphics_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipeline additive = VK_NULL_HANDLE;
    // Set in the constructor from the instance. SetState passes it to CommitWith and then checks
    // that the state's dirty bit agrees with it.
    bool feedback_loop = false;

    explicit Scene(const Vulkan::Instance& instance_) : instance{instance_} {
        // Both images need the transfer source usage as well as their attachment usage, because
        // Render copies them to the readback buffers.
        color = MakeImage(instance, ColorFormat,
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                          VK_IMAGE_ASPECT_COLOR_BIT);
        depth_stencil = MakeImage(instance, DepthStencilFormat,
                                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                  VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
        // An empty layout: the two graphics shaders use neither descriptors nor push constants.
        VkPipelineLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreatePipelineLayout(instance.GetDevice(), &layout,
                                                             nullptr, &graphics_layout);
        const VkShaderModule vertex = MakeModule(instance, VertexShader());
        const VkShaderModule fragment = MakeModule(instance, FragmentShader());
        // The two pipelines differ only in blending, so they can share the layout and the dynamic
        // state recorded for a draw.
        pipeline = MakeGraphicsPipeline(instance, graphics_layout, vertex, fragment, false);
        additive = MakeGraphicsPipeline(instance, graphics_layout, vertex, fragment, true);
        feedback_loop = instance.IsAttachmentFeedbackLoopSupported();
    }

    /// Every state a draw here needs; the gated states are enabled so that each is recorded.
    void SetState(const VkViewport& viewport, const VkRect2D& scissor) {
        // The setters work on the scheduler's tracked state; CommitWith then turns what is dirty
        // into commands recorded through the scheduler. Call this before recording the draw that
        // relies on it, since commands take effect in recording order.
        Vulkan::DynamicState& state = scheduler.GetDynamicState();
        state.SetViewports({&viewport, 1});
        state.SetScissors({&scissor, 1});
        state.SetDepthTestEnabled(true);
        state.SetDepthWriteEnabled(false);
        // The comparison passes for each fragment, so depth does not decide any pixel, and a
        // second draw over the same triangle is not rejected.
        state.SetDepthCompareOp(vk::CompareOp::eAlways);
        state.SetDepthBiasEnabled(true);
        // The bias is enabled yet zero, so the state gets recorded without moving any depth value.
        state.SetDepthBias(0.0f, 0.0f, 0.0f);
        state.SetStencilTestEnabled(true);
        // The stencil comparison and the depth test both pass, so a covered pixel ends up with the
        // reference through REPLACE. Both faces get the same operations.
        const Vulkan::StencilOps ops{VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP,
                                     VK_COMPARE_OP_ALWAYS};
        state.SetStencilOps(ops, ops);
        state.SetStencilReferences(StencilReference, StencilReference);
        state.SetStencilWriteMasks(0xFF, 0xFF);
        state.SetStencilCompareMasks(0xFF, 0xFF);
        // Together with counter-clockwise front faces this matches the sign convention of
        // FrontArea: triangles with a negative result are culled.
        state.SetCullMode(vk::CullModeFlagBits::eBack);
        state.SetFrontFace(vk::FrontFace::eCounterClockwise);
        state.SetLineWidth(1.0f);
        std::array<vk::ColorComponentFlags, 8> masks;
        masks.fill(vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                   vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA);
        state.SetColorWriteMasks(masks);
        // The three flags say which optional states may be recorded, and the first two repeat the
        // conditions in MakeGraphicsPipeline. The callback receives each command and forwards it
        // to the scheduler, so the state is replayed in order with the draws.
        state.CommitWith(instance.GetFeatures().depthBounds != VK_FALSE,
                         instance.IsDynamicState3Supported() &&
                             instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask,
                         feedback_loop,
                         [this](auto&& command) {
                             scheduler.Record(std::forward<decltype(command)>(command));
                         });
        // A dirty flag that survives the commit means the state was not recorded. With support it
        // must be clean by now, without support it must still be dirty, so both outcomes are
        // checked.
        const bool feedback_waiting = state.IsDirty(Vulkan::DynamicStateFlag::FeedbackLoop);
        Check(feedback_waiting == !feedback_loop,
              "the feedback-loop state did not follow the device's support");
        // Only the feedback loop (without support) and the bounds (test off) may wait.
        const u32 may_wait = (1u << 25) | (1u << 6);
        // Any other bit left set would mean that a state set above did not reach the command
        // stream, and the draw would run with a stale or missing value.
        Check((state.DirtyBits() & ~may_wait) == 0, "a state other than the feedback loop waits");
    }

    void Barrier(VkImage image, VkImageAspectFlags aspects, VkImageLayout from, VkImageLayout to) {
        // The handles, aspects and layouts are captured by value because the command can run after
        // this function has returned.
        scheduler.Record([=](vk::CommandBuffer cmdbuf) {
            SchedulerTest::RecordLayoutChange(cmdbuf, image, aspects, from, to);
        });
    }

    /// Clears both targets, runs `draws` inside one pass, and reads both back.
    template <typename Draws>
    void Render(Draws&& draws) {
        // Both aspects go into one transition; a combined depth-stencil format needs them together
        // unless separate layouts are enabled.
        const VkImageAspectFlags ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        // Starting from UNDEFINED discards what the previous scene left, which is fine because the
        // pass clears both targets. It also makes the images reusable although the last Render
        // ended in the transfer layout.
        Barrier(color.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        Barrier(depth_stencil.image, ds, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        Vulkan::RenderState pass{};
        pass.color_attachments[0].image_view = reinterpret_cast<u64>(color.view);
        pass.color_attachments[0].image_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        pass.color_attachments[0].clear = 1;
        // One view serves depth and stencil; the has_depth and has_stencil fields below enable
        // each separately, and each has its own load operation.
        pass.depth_stencil_view = reinterpret_cast<u64>(depth_stencil.view);
        pass.depth_stencil_layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        pass.depth_clear_value = 1.0f;
        pass.has_depth = 1;
        pass.depth_load_op = VK_ATTACHMENT_LOAD_OP_CLEAR;
        pass.has_stencil = 1;
        pass.stencil_load_op = VK_ATTACHMENT_LOAD_OP_CLEAR;
        pass.width = Size;
        pass.height = Size;
        pass.num_layers = 1;
        pass.num_color_attachments = 1;
        scheduler.BeginRendering(pass);
        // Runs between begin and end, so whatever the callback records falls inside the pass. The
        // layout changes and copies stay outside it, where Vulkan allows them.
        draws();
        scheduler.EndRendering();
        Barrier(color.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        Barrier(depth_stencil.image, ds, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // Captures plain handles instead of `this`, so the command depends on nothing but its own
        // copies.
        scheduler.Record([color = color.image, depth = depth_stencil.image,
                          color_out = color_readback.Handle(),
                          stencil_out = stencil_readback.Handle()](vk::CommandBuffer cmdbuf) {
            auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
            // The row length and image height stay 0, which means tightly packed rows; pixel (x,
            // y) thus starts at byte 4 * (y * Size + x) of the colour buffer, as Compare assumes.
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {Size, Size, 1};
            d.vkCmdCopyImageToBuffer(cmdbuf, color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     color_out, 1, &region);
            // The same region is reused for the stencil with just the aspect changed, because a
            // copy to a buffer takes one aspect of a depth-stencil image at a time.
            region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
            d.vkCmdCopyImageToBuffer(cmdbuf, depth, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     stencil_out, 1, &region);
        });
        // Must come before Render returns: the caller then reads the readback buffers and
        // overwrites the vertex, index and indirect buffers for the next scene, which the device
        // must no longer be using.
        scheduler.Finish();
    }

    void CompareWith(const char* scene, const Expected& expected) {
        // Valid after Render, which fills both readback buffers; the next Render overwrites them.
        Compare(scene, expected, color_readback.Bytes(), stencil_readback.Bytes());
    }
};

/// Binds the vertex-input layout (one vec2 binding) and the vertex buffer through lists placed in
/// the record chunk.
void BindVertices(Scheduler& scheduler, VkBuffer vertices) {
    VkVertexInputBindingDescription2EXT binding{};
    binding.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
    binding.binding = 0;
    // 8 bytes, the distance between consecutive packed Vertex values.
    binding.stride = sizeof(Vertex);
    binding.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
    // Vulkan requires a divisor of 1 for a binding that advances per vertex.
    binding.divisor = 1;
    VkVertexInputAttributeDescription2EXT attribute{};
    attribute.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
    attribute.location = 0;
    attribute.binding = 0;
    // Two floats, matching the vec2 the vertex shader reads at location 0.
    attribute.format = VK_FORMAT_R32G32_SFLOAT;
    attribute.offset = 0;
    Vulkan::RecordVertexInput(scheduler, {&binding, 1}, {&attribute, 1});
    const VkDeviceSize offset = 0;
    Vulkan::RecordVertexBuffers(scheduler, {&vertices, 1}, {&offset, 1});
    // The lists now live in the chunk: the caller's copies are gone before the commands run.
    binding.stride = 0;
    // Spoiling the locals makes a command that kept pointers to them more likely to fail visibly:
    // a stride of 0 would collapse a triangle to a single point.
    attribute.format = VK_FORMAT_UNDEFINED;
}

// Covers the whole target, so NDC -0.9 lands at 0.1 * 0.5 * 64 = 3.2 pixels.
const VkViewport FullViewport{0, 0, Size, Size, 0, 1};
const VkRect2D FullScissor{{0, 0}, {Size, Size}};

void RunScenes(const Vulkan::Instance& instance) {
    Scene scene{instance};
    // The four buffers are shared by the scenes and rewritten from the host before each Render.
    // That works because Render finishes its commands before it returns.
    HostBuffer vertices{instance, 4096, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT};
    HostBuffer indices{instance, 256, VK_BUFFER_USAGE_INDEX_BUFFER_BIT};
    HostBuffer indirect{instance, 256, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT};
    HostBuffer count{instance, 16, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT};

    // 1. A front-facing and a back-facing triangle, culled, through an offset viewport and a
    // narrower scissor, writing the stencil reference.
    {
        // Under the viewport below, this triangle gives a positive FrontArea and the next one a
        // negative one. They overlap, but pixel (38, 10), for instance, lies in the back-facing
        // one alone, so a draw without culling would be noticed.
        const std::array<Vertex, 3> front{{{-0.9f, -0.7f}, {-0.8f, 0.85f}, {0.7f, 0.1f}}};
        const std::array<Vertex, 3> back{{{0.1f, -0.9f}, {0.9f, 0.6f}, {-0.6f, 0.9f}}};
        const VkViewport viewport{12.0f, 4.0f, 48.0f, 56.0f, 0.0f, 1.0f};
        const VkRect2D scissor{{8, 0}, {44, Size}};
        std::array<Vertex, 3> fb_front;
        std::array<Vertex, 3> fb_back;
        for (int i = 0; i < 3; ++i) {
            fb_front[i] = ToFramebuffer(front[i], viewport);
            fb_back[i] = ToFramebuffer(back[i], viewport);
        }
        // Checks the test's own data: if the winding were wrong, a mismatch would point to the
        // cull state when the fault lies in the vertices.
        Check(FrontArea(fb_front) > 0 && FrontArea(fb_back) < 0, "scene 1 winding");
        std::memcpy(vertices.Bytes(), front.data(), sizeof(front));
        // The second triangle follows the first directly, so one draw of 6 vertices submits both.
        std::memcpy(vertices.Bytes() + sizeof(front), back.data(), sizeof(back));
        scene.Render([&] {
            BindVertices(scene.scheduler, vertices.Handle());
            scene.SetState(viewport, scissor);
            scene.scheduler.Record(Draw{false, 6, 1, 0, 0, scene.pipeline, VK_NULL_HANDLE});
        });
        // Only the front triangle is expected; the pixels the culled one alone would cover must
        // stay clear in colour and in stencil.
        scene.CompareWith("viewport, scissor, cull mode and stencil",
                    Expected{{front}, viewport, scissor, Shade, true});
    }

    // 2. The same draw replayed with a second, additive pipeline shows both passes.
    {
        const std::array<Vertex, 3> triangle{{{-0.8f, -0.8f}, {-0.7f, 0.75f}, {0.8f, -0.1f}}};
        std::memcpy(vertices.Bytes(), triangle.data(), sizeof(triangle));
        scene.Render([&] {
            BindVertices(scene.scheduler, vertices.Handle());
            scene.SetState(FullViewport, FullScissor);
            // The first pipeline writes the shade unblended and the replay adds it once more, so
            // DoubleShade appears only if both ran and in this order; reversed, the unblended pass
            // would leave plain Shade.
            scene.scheduler.Record(Draw{false, 3, 1, 0, 0, scene.pipeline, scene.additive});
        });
        scene.CompareWith("second pipeline", Expected{{triangle}, FullViewport, FullScissor,
                                                DoubleShade, true});
    }

    // 3. An indexed draw: indices 0-2 reach the triangle only through the vertex offset 3.
    {
        // The first three vertices form a tiny triangle in the lower right corner, wound the other
        // way. If the vertex offset were ignored, it would be culled and the expected triangle
        // would be missing from the target.
        const std::array<Vertex, 6> list{
            {{0.9f, 0.9f}, {0.95f, 0.9f}, {0.9f, 0.95f}, {-0.5f, -0.9f}, {-0.9f, 0.6f},
             {0.8f, 0.4f}}};
        const std::array<Vertex, 3> triangle{list[3], list[4], list[5]};
        std::memcpy(vertices.Bytes(), list.data(), sizeof(list));
        const u16 index_list[3]{0, 1, 2};
        std::memcpy(indices.Bytes(), index_list, sizeof(index_list));
        Check(FrontArea({ToFramebuffer(triangle[0], FullViewport),
                         ToFramebuffer(triangle[1], FullViewport),
                         ToFramebuffer(triangle[2], FullViewport)}) > 0,
              "scene 3 winding");
        scene.Render([&] {
            BindVertices(scene.scheduler, vertices.Handle());
            scene.scheduler.Record(BindIndexBuffer{indices.Handle(), 0, VK_INDEX_TYPE_UINT16});
            scene.SetState(FullViewport, FullScissor);
            // Index 0 plus offset 3 selects vertex 3, and so on up to vertex 5. The index type
            // bound above must match the u16 list.
            scene.scheduler.Record(Draw{true, 3, 1, 3, 0, scene.pipeline, VK_NULL_HANDLE});
        });
        scene.CompareWith("vertex offset", Expected{{triangle}, FullViewport, FullScissor, Shade, true});
    }

    // 4. Indexed indirect-count draws: count 0 draws nothing, count 2 draws both records.
    {
        // The triangles sit in opposite quarters of the target and do not overlap, so a missing or
        // repeated record can be located by its pixels.
        const std::array<Vertex, 6> list{{{-0.9f, -0.9f}, {-0.9f, -0.1f}, {-0.1f, -0.5f},
                                          {0.1f, 0.1f}, {0.1f, 0.9f}, {0.9f, 0.5f}}};
        std::memcpy(vertices.Bytes(), list.data(), sizeof(list));
        const u16 index_list[3]{0, 1, 2};
        std::memcpy(indices.Bytes(), index_list, sizeof(index_list));
        // Both records read the same three indices and differ in the vertex offset: 0 reaches
        // vertices 0 to 2, and 3 reaches vertices 3 to 5.
        const VkDrawIndexedIndirectCommand records[2]{{3, 1, 0, 0, 0}, {3, 1, 0, 3, 0}};
        std::memcpy(indirect.Bytes(), records, sizeof(records));
        const std::array<Vertex, 3> first{list[0], list[1], list[2]};
        const std::array<Vertex, 3> second{list[3], list[4], list[5]};
        // The maximum given to the draw is 2 in both rounds, so with 0 in the buffer anything
        // drawn would mean that the maximum was used in place of the count.
        for (const u32 draws : {0u, 2u}) {
            *count.As<u32>() = draws;
            scene.Render([&] {
                BindVertices(scene.scheduler, vertices.Handle());
                scene.scheduler.Record(BindIndexBuffer{indices.Handle(), 0, VK_INDEX_TYPE_UINT16});
                scene.SetState(FullViewport, FullScissor);
                // The stride between records is the size of the Vulkan struct, five 32-bit words
                // or 20 bytes, matching the packed array copied above.
                scene.scheduler.Record(DrawIndirect{scene.pipeline, VK_NULL_HANDLE, true,
                                                    count.Handle(), indirect.Handle(), 0, 0, 2,
                                                    sizeof(VkDrawIndexedIndirectCommand)});
            });
            // For count 0 the triangle list stays empty, so each pixel must keep its clear colour
            // and a stencil value of 0.
            Expected expected{{}, FullViewport, FullScissor, Shade, true};
            if (draws == 2) {
                expected.triangles = {first, second};
            }
            scene.CompareWith(draws == 0 ? "indirect count 0" : "indirect count 2", expected);
        }
    }
}

void RunDispatches(const Vulkan::Instance& instance) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const VkDevice device = instance.GetDevice();
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // With push descriptors the buffer is written into the command buffer itself, so no descriptor
    // pool or set has to be created or kept alive until the commands run.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout);
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    d.vkCreatePipelineLayout(device, &layout_info, nullptr, &layout);
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                  VK_SHADER_STAGE_COMPUTE_BIT, MakeModule(instance, ComputeShader()), "main",
                  nullptr};
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(d.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) ==
              VK_SUCCESS,
          "compute pipeline creation");

    // One group of 64 invocations writes 64 words; the indirect dispatch runs two groups and needs
    // 128.
    HostBuffer direct{instance, 64 * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
    HostBuffer indirect{instance, 128 * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
    HostBuffer arguments{instance, 64, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT};
    const VkDispatchIndirectCommand groups{2, 1, 1};
    // The arguments are placed 16 bytes into the buffer, so the dispatch finds them only if it
    // applies the offset it is given.
    std::memcpy(arguments.Bytes() + 16, &groups, sizeof(groups));

    Scheduler scheduler{instance, true};
    // Records a command that points binding 0 at `buffer`. Layout and buffer are copied into it
    // because it may run after this lambda has returned.
    const auto bind = [&scheduler, layout](VkBuffer buffer) {
        scheduler.Record([layout, buffer](vk::CommandBuffer cmdbuf) {
            // These structs are built when the command runs, so the pointers in them stay valid
            // for the call that reads them.
            VkDescriptorBufferInfo info{buffer, 0, VK_WHOLE_SIZE};
            VkWriteDescriptorSet write{};
            write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            write.dstBinding = 0;
            write.descriptorCount = 1;
            write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            write.pBufferInfo = &info;
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR(
                cmdbuf, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &write);
        });
    };
    // Each dispatch uses the buffer pushed last before it, so the order bind, dispatch, bind,
    // dispatch matters. The two dispatches write different buffers and do not depend on each
    // other.
    bind(direct.Handle());
    scheduler.Record(Vulkan::DrawCommands::Dispatch{pipeline, 1, 1, 1});
    bind(indirect.Handle());
    scheduler.Record(Vulkan::DrawCommands::DispatchIndirect{pipeline, arguments.Handle(), 16});
    // The commands must have completed before the loop below reads the results on the host.
    scheduler.Finish();
    for (u32 i = 0; i < 128; ++i) {
        // The direct buffer has just 64 words, so the second half of the loop checks the indirect
        // one alone. Word 5 should hold 16 and word 127 should hold 382.
        if (i < 64) {
            Check(direct.As<u32>()[i] == i * 3 + 1, "dispatch word " + std::to_string(i));
        }
        Check(indirect.As<u32>()[i] == i * 3 + 1, "indirect dispatch word " + std::to_string(i));
    }
}

/// The child's body: all scenes on a device of its own, exit status 0 when every check held.
[[noreturn]] void RunAll(bool validation) {
    // The instance is created in the child, so the two tests share no device and neither is
    // affected by the other's validation setting.
    Vulkan::Instance instance{Frontend::WindowSystemType::Headless, -1, validation, false};
    // The parent matches this line to make sure the run took the intended path: 0 with the
    // validation layer, 1 without it.
    std::fprintf(stderr, "feedback loop supported: %d\n",
                 instance.IsAttachmentFeedbackLoopSupported() ? 1 : 0);
    RunScenes(instance);
    RunDispatches(instance);
    instance.GetDevice().waitIdle();
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends the process without running destructors or exit handlers, so no teardown can add
    // messages or alter the status. It need not flush the C streams, hence the explicit calls
    // above.
    std::_Exit(failures == 0 ? 0 : 1);
}

// Text searched for in the child's stderr; its presence means that the debug messenger reported
// something.
constexpr const char* MessengerLine = "DebugUtilsCallback: ";

class DrawRendering : public ::testing::Test {
protected:
    // This style runs the test binary afresh for the child instead of just forking, so the child
    // does not inherit half-copied state from driver threads of the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DrawRendering, MatchesTheCpuReferenceWithTheValidationLayerSilent) {
    if (!VulkanTest::ValidationLayerInstalled()) {
        ZQ_SKIP_OUTSIDE_CI("VK_LAYER_KHRONOS_validation is not installed");
    }
    // The matcher sees the child's stderr, and the exit code must be 0 as well. Requiring the
    // messenger prefix to be absent turns a validation message into a failure even when all pixels
    // match.
    EXPECT_EXIT(RunAll(true), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr("feedback loop supported: 0"),
                                 ::testing::Not(::testing::HasSubstr(MessengerLine)),
                                 ::testing::Not(::testing::HasSubstr("CHECK FAILED"))));
}

// Complements the test above: the feedback-loop state is recorded here, and SetState checks that
// its dirty bit is cleared. The messenger text is not examined, since this run does not ask for
// validation.
TEST_F(DrawRendering, MatchesTheCpuReferenceWithTheFeedbackLoopRecorded) {
    EXPECT_EXIT(RunAll(false), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr("feedback loop supported: 1"),
                                 ::testing::Not(::testing::HasSubstr("CHECK FAILED"))));
}

} // namespace
