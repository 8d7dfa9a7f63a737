/*
 * Renders one offscreen draw described by a DrawJob and returns the resulting texels in the same
 * job. Get opens a process-wide device once, and Draw takes its lock, clears old validation
 * messages and runs DrawUnchecked. That method builds shaders, descriptors, pipeline, vertex
 * buffers and attachments in turn, then records uploads, the draw and the copies into one command
 * buffer, and copies mapped memory into the job only after the submission succeeded. Failures
 * travel as strings, where an empty string means success, and scope guards release whatever had
 * been created by then. Images and samplers for the shaders are delegated to ImageSet, whose calls
 * must follow its create, bind, upload, read back order.
 */
#include "harness/vulkan_graphics/vulkan_graphics.h"

#include "harness/vulkan_device/vulkan_device.h"

#include <vulkan/vulkan.h>

// Vulkan structures are written as {sType} with the rest zeroed, the C API's own idiom.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace ZqTest {

namespace {

/// Bytes per texel of the colour formats the tests use.
std::uint32_t TexelBytes(std::uint32_t format) {
    // The sizes are used to dimension the read-back buffers, so a new format needs its exact byte
    // count here: four 32-bit components give 16, a single one or four 8-bit ones give 4.
    switch (static_cast<VkFormat>(format)) {
    case VK_FORMAT_R32G32B32A32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT:
        return 16;
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R8G8B8A8_UNORM:
        return 4;
    default:
        // Zero marks an unsupported format. DrawUnchecked tests for it and refuses the job before
        // any attachment is created.
        return 0;
    }
}

} // namespace

// State kept between draws: the open device and the lock that lets one draw at a time use it.
// Everything else a draw needs lives only inside DrawUnchecked.
struct VulkanGraphics::Impl {
    TestDevice vk;
    // Held for the whole of Draw, because the device's message list and its submission path are
    // shared by every caller.
    std::mutex mutex;
};

// Opens the device on the first call and hands out the same pointer afterwards. The once flag also
// makes a failure final: the candidate is destroyed, instance stays null and later calls return
// nullptr without trying again, while Error() still holds the reason. The caller must not delete
// the result.
VulkanGraphics* VulkanGraphics::Get() {
    static std::once_flag once;
    static std::unique_ptr<VulkanGraphics> instance;
    std::call_once(once, [] {
        std::unique_ptr<VulkanGraphics> candidate{new VulkanGraphics};
        // Error() returns a const reference to a string that is not itself const, so the cast is
        // legal and lets Init store its message where Error() will find it.
        if (candidate->Init(const_cast<std::string&>(Error()))) {
            instance = std::move(candidate);
        }
    });
    return instance.get();
}

// Owns the message as a function-local static, so it outlives the failed candidate in Get. It is
// empty before the first Get and after a successful one.
const std::string& VulkanGraphics::Error() {
    static std::string error;
    return error;
}

// Turns the nullptr of Get into an abort, so callers can use the reference without a check of
// their own.
VulkanGraphics& RequireGraphicsDevice() {
    VulkanGraphics* device = VulkanGraphics::Get();
    if (!device) {
        std::fprintf(stderr, "no Vulkan graphics device for the test: %s\n",
                     VulkanGraphics::Error().c_str());
        std::abort();
    }
    return *device;
}

// Creates the state and opens the device with a graphics queue. The text from Open doubles as the
// result: empty means the device is ready. On failure impl_ stays allocated and the destructor
// frees it.
bool VulkanGraphics::Init(std::string& error) {
    impl_ = new Impl;
    error = impl_->vk.Open("zq-graphics-test", true, VK_QUEUE_GRAPHICS_BIT);
    return error.empty();
}

// Also runs for a candidate whose Init failed. Deleting a null impl_ would do nothing, so no check
// is needed.
VulkanGraphics::~VulkanGraphics() {
    delete impl_;
}

// Serialises the draw and lets the validation layer have the last word. DrawUnchecked returns
// before Checked is entered, so its guards have already destroyed their objects, and messages
// raised by that clean-up are in the list too.
std::string VulkanGraphics::Draw(DrawJob& job) {
    std::scoped_lock lock{impl_->mutex};
    TestDevice& vk = impl_->vk;
    // Messages left from an earlier draw would otherwise be charged to this one.
    vk.messages.clear();
    return vk.Checked(DrawUnchecked(job));
}

// Does the whole draw in one pass and returns at the first failing step. The local objects are
// declared so that reverse destruction releases them in a valid order: objects first, then memory,
// then images. Moving those declarations changes the release order.
std::string VulkanGraphics::DrawUnchecked(DrawJob& job) {
    TestDevice& vk = impl_->vk;
    VkDevice device = vk.device;
    // Holds the shader-visible images, with memory of their own. It is declared before the
    // pipeline objects, so its views and samplers outlive the descriptor set that refers to them.
    ImageSet images{device, vk.memory};
    // The run's buffers and memory, released after the images and views of the guard below.
    RunMemory memory{device, vk.memory};

    // Everything created below is released by this guard, whatever step fails.
    struct Objects {
        // Copied into the guard because a local struct cannot reach the variables of the function
        // around it.
        VkDevice device;
        std::vector<VkShaderModule> modules;
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
        std::vector<VkImage> images;
        std::vector<VkImageView> views;
        // Handles that were never created are still VK_NULL_HANDLE, which the vkDestroy functions
        // ignore, so this works after a failure at any step. Views go before the images they look
        // at, and destroying the pool frees the descriptor set allocated from it.
        ~Objects() {
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            vkDestroyDescriptorPool(device, pool, nullptr);
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            for (VkShaderModule module : modules) {
                vkDestroyShaderModule(device, module, nullptr);
            }
            for (VkImageView view : views) {
                vkDestroyImageView(device, view, nullptr);
            }
            for (VkImage image : images) {
                vkDestroyImage(device, image, nullptr);
            }
        }
    } objects{device};

    // Creates one single-level, single-layer attachment image with its memory and view, sized to
    // the job. The results are appended to objects.images and objects.views, and the caller picks
    // them up with back(). The transfer-source usage is added for the copy into the read-back
    // buffer.
    const auto make_image = [&](VkFormat format, VkImageUsageFlags usage,
                                VkImageAspectFlags aspect) -> std::string {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {job.width, job.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VkImage image;
        if (VkResult r = vkCreateImage(device, &info, nullptr, &image); r != VK_SUCCESS) {
            return VkFailed("vkCreateImage", r);
        }
        // Recorded before memory is bound, so the guard destroys the image even if binding or the
        // view fails.
        objects.images.push_back(image);
        if (std::string e = memory.BindImage(image); !e.empty()) {
            return e;
        }
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = format;
        view_info.subresourceRange = {aspect, 0, 1, 0, 1};
        VkImageView view;
        if (VkResult r = vkCreateImageView(device, &view_info, nullptr, &view); r != VK_SUCCESS) {
            return VkFailed("vkCreateImageView", r);
        }
        objects.views.push_back(view);
        return {};
    };

    // Shaders and pipeline.
    VkShaderStageFlags stage_flags = 0;
    std::vector<VkPipelineShaderStageCreateInfo> stage_infos;
    for (const ShaderStage& stage : job.stages) {
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // Vulkan wants the size in bytes, while the job holds 32-bit words: 100 words give 400.
        info.codeSize = stage.words.size() * sizeof(std::uint32_t);
        info.pCode = stage.words.data();
        VkShaderModule module;
        if (VkResult r = vkCreateShaderModule(device, &info, nullptr, &module); r != VK_SUCCESS) {
            return VkFailed("vkCreateShaderModule", r);
        }
        objects.modules.push_back(module);
        VkPipelineShaderStageCreateInfo stage_info{
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stage_info.stage = static_cast<VkShaderStageFlagBits>(stage.stage);
        stage_info.module = module;
        stage_info.pName = "main";
        stage_infos.push_back(stage_info);
        // The union of the job's stages is reused for the push-constant range, the descriptor
        // bindings and vkCmdPushConstants. The range and the push command have to agree on it.
        stage_flags |= stage.stage;
    }
    std::vector<std::uint8_t> push = job.push_constants;
    // Pads with zeros up to 120 bytes and never shortens: 16 given bytes become 120, while 128
    // stay 128. Shaders that declare the block thus read defined values even when the job sets
    // none.
    push.resize(std::max<std::size_t>(push.size(), 120), 0);
    VkPushConstantRange range{stage_flags, 0, static_cast<std::uint32_t>(push.size())};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;

    // Images and samplers, bound at set 0 for every stage.
    if (std::string e = images.Create(job.images, job.samplers); !e.empty()) {
        return e;
    }
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Without images and samplers no set is made. The pipeline layout then has no set layouts, set
    // stays null, and the recording below skips the bind.
    if (!job.images.empty() || !job.samplers.empty()) {
        std::vector<VkDescriptorSetLayoutBinding> set_bindings;
        // The first binding, 0, must be the same here and in WriteDescriptors, since both count
        // upwards from it in the same order.
        images.AppendBindings(0, stage_flags, set_bindings);
        VkDescriptorSetLayoutCreateInfo set_info{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        set_info.bindingCount = static_cast<std::uint32_t>(set_bindings.size());
        set_info.pBindings = set_bindings.data();
        if (VkResult r =
                vkCreateDescriptorSetLayout(device, &set_info, nullptr, &objects.set_layout);
            r != VK_SUCCESS) {
            return VkFailed("vkCreateDescriptorSetLayout", r);
        }
        std::vector<VkDescriptorPoolSize> pool_sizes;
        // The pool is sized for exactly this one set, matching maxSets below.
        images.AppendPoolSizes(pool_sizes);
        VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = static_cast<std::uint32_t>(pool_sizes.size());
        pool_info.pPoolSizes = pool_sizes.data();
        if (VkResult r = vkCreateDescriptorPool(device, &pool_info, nullptr, &objects.pool);
            r != VK_SUCCESS) {
            return VkFailed("vkCreateDescriptorPool", r);
        }
        VkDescriptorSetAllocateInfo set_alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        set_alloc.descriptorPool = objects.pool;
        set_alloc.descriptorSetCount = 1;
        set_alloc.pSetLayouts = &objects.set_layout;
        if (VkResult r = vkAllocateDescriptorSets(device, &set_alloc, &set); r != VK_SUCCESS) {
            return VkFailed("vkAllocateDescriptorSets", r);
        }
        // Written before recording starts, because a set may not be updated in this plain way once
        // a command buffer has bound it.
        images.WriteDescriptors(set, 0);
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &objects.set_layout;
    }
    if (VkResult r = vkCreatePipelineLayout(device, &layout_info, nullptr, &objects.layout);
        r != VK_SUCCESS) {
        return VkFailed("vkCreatePipelineLayout", r);
    }

    std::vector<VkVertexInputBindingDescription> bindings;
    // A buffer's position in the job is its binding number, so an attribute with binding 1 reads
    // from vertex_buffers[1]. The same order is used when the buffers are bound for the draw.
    for (std::uint32_t i = 0; i < job.vertex_buffers.size(); ++i) {
        bindings.push_back({i, job.vertex_buffers[i].stride,
                            job.vertex_buffers[i].per_instance ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                               : VK_VERTEX_INPUT_RATE_VERTEX});
    }
    std::vector<VkVertexInputAttributeDescription> attributes;
    for (const VertexAttribute& a : job.attributes) {
        attributes.push_back({a.location, a.binding, static_cast<VkFormat>(a.format), a.offset});
    }
    VkPipelineVertexInputStateCreateInfo vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = static_cast<std::uint32_t>(bindings.size());
    vertex_input.pVertexBindingDescriptions = bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
    vertex_input.pVertexAttributeDescriptions = attributes.data();
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = static_cast<VkPrimitiveTopology>(job.topology);
    VkPipelineTessellationStateCreateInfo tessellation{
        VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    tessellation.patchControlPoints = job.patch_control_points;
    // Viewport and scissor cover the whole target and are fixed in the pipeline, so no dynamic
    // state has to be set while recording.
    const VkViewport viewport{
        0.0f, 0.0f, static_cast<float>(job.width), static_cast<float>(job.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {job.width, job.height}};
    VkPipelineViewportStateCreateInfo viewport_state{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // No face is culled, so the winding of a test's triangles does not decide whether they appear.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depth_state{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // The test has to be enabled for depth writes to happen at all. With ALWAYS as the comparison
    // it rejects nothing, so the last fragment drawn to a pixel leaves its depth there.
    depth_state.depthTestEnable = job.depth ? VK_TRUE : VK_FALSE;
    depth_state.depthWriteEnable = job.depth ? VK_TRUE : VK_FALSE;
    depth_state.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    // The elements start zeroed, which leaves blending disabled. The write mask must be set for
    // each one, since a zero mask would drop the shader's output.
    std::vector<VkPipelineColorBlendAttachmentState> blends(job.colors.size());
    std::vector<VkFormat> color_formats;
    for (std::size_t i = 0; i < job.colors.size(); ++i) {
        blends[i].colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                   VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        color_formats.push_back(static_cast<VkFormat>(job.colors[i].format));
        if (TexelBytes(job.colors[i].format) == 0) {
            return "colour format " + std::to_string(job.colors[i].format) + " not supported";
        }
    }
    // Blend settings reach attachment 0 only, and the others overwrite their contents. A job
    // without colour targets ignores its blend settings.
    if (job.blend && !blends.empty()) {
        const Blend& b = *job.blend;
        blends[0].blendEnable = VK_TRUE;
        blends[0].srcColorBlendFactor = static_cast<VkBlendFactor>(b.src_color);
        blends[0].dstColorBlendFactor = static_cast<VkBlendFactor>(b.dst_color);
        blends[0].colorBlendOp = static_cast<VkBlendOp>(b.color_op);
        blends[0].srcAlphaBlendFactor = static_cast<VkBlendFactor>(b.src_alpha);
        blends[0].dstAlphaBlendFactor = static_cast<VkBlendFactor>(b.dst_alpha);
        blends[0].alphaBlendOp = static_cast<VkBlendOp>(b.alpha_op);
    }
    VkPipelineColorBlendStateCreateInfo blend_state{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend_state.attachmentCount = static_cast<std::uint32_t>(blends.size());
    blend_state.pAttachments = blends.data();
    // With dynamic rendering there is no render pass object, so the pipeline learns its attachment
    // formats from this chained structure. They must match the views given to vkCmdBeginRendering.
    VkPipelineRenderingCreateInfo rendering_info{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering_info.colorAttachmentCount = static_cast<std::uint32_t>(color_formats.size());
    rendering_info.pColorAttachmentFormats = color_formats.data();
    rendering_info.depthAttachmentFormat = job.depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_UNDEFINED;
    VkGraphicsPipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pipeline_info.pNext = &rendering_info;
    pipeline_info.stageCount = static_cast<std::uint32_t>(stage_infos.size());
    pipeline_info.pStages = stage_infos.data();
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    // Zero control points mean a draw without tessellation, and the state is then left out.
    pipeline_info.pTessellationState = job.patch_control_points ? &tessellation : nullptr;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pDepthStencilState = &depth_state;
    pipeline_info.pColorBlendState = &blend_state;
    pipeline_info.layout = objects.layout;
    // The create structures point at the local variables above, which therefore have to stay alive
    // and unmoved until this call returns.
    if (VkResult r = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                               &objects.pipeline);
        r != VK_SUCCESS) {
        return VkFailed("vkCreateGraphicsPipelines", r);
    }

    // Vertex buffers, attachments and their read-back buffers.
    std::vector<VkBuffer> vertex_buffers;
    std::vector<VkDeviceSize> vertex_offsets;
    // The data is copied as raw 32-bit words, so the attribute formats alone decide whether they
    // are read as floats or integers. The buffers belong to memory, and the vector keeps plain
    // handles for binding.
    for (const VertexBuffer& vb : job.vertex_buffers) {
        void* mapped = nullptr;
        VkBuffer buffer;
        if (std::string e = memory.HostBuffer(vb.data.size() * 4, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                              buffer, &mapped);
            !e.empty()) {
            return e;
        }
        std::memcpy(mapped, vb.data.data(), vb.data.size() * 4);
        vertex_buffers.push_back(buffer);
        vertex_offsets.push_back(0);
    }
    // Groups what the barriers, copies and final read need for one target. It owns nothing: image
    // and view belong to objects, the buffer and its mapping to memory.
    struct Attachment {
        VkImage image;
        VkImageView view;
        VkBuffer readback;
        void* mapped;
        VkDeviceSize bytes;
        bool depth;
    };
    std::vector<Attachment> attachments;
    // Creates the image and a host-visible buffer of the same size, then appends both as one
    // entry. The order of calls matters: colour targets come first, so attachments[i] belongs to
    // job.colors[i], and depth, if any, comes last.
    const auto add_attachment = [&](VkFormat format, std::uint32_t texel_bytes,
                                    bool depth) -> std::string {
        const VkImageUsageFlags usage = depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                              : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (std::string e = make_image(
                format, usage, depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT);
            !e.empty()) {
            return e;
        }
        // Widening the width first makes the product 64-bit. An 8 by 8 target at 16 bytes per
        // texel needs 1024 bytes.
        const VkDeviceSize bytes = VkDeviceSize{job.width} * job.height * texel_bytes;
        void* mapped = nullptr;
        VkBuffer readback;
        if (std::string e =
                memory.HostBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readback, &mapped);
            !e.empty()) {
            return e;
        }
        // back() is the image and view that make_image has just appended. Another make_image call
        // in between would pair the wrong objects.
        attachments.push_back(
            {objects.images.back(), objects.views.back(), readback, mapped, bytes, depth});
        return {};
    };
    for (const ColorTarget& target : job.colors) {
        if (std::string e = add_attachment(static_cast<VkFormat>(target.format),
                                           TexelBytes(target.format), false);
            !e.empty()) {
            return e;
        }
    }
    // Has to stay after the colour loop, because the recording finds the depth target with
    // attachments.back() and the colour targets by index.
    if (job.depth) {
        if (std::string e = add_attachment(VK_FORMAT_D32_SFLOAT, 4, true); !e.empty()) {
            return e;
        }
    }

    // Commands: layouts for rendering, the draw, layouts for the copies, the copies.
    const std::string submitted = vk.Submit([&](VkCommandBuffer cmd) -> std::string {
        // Uploads are recorded before rendering begins, since copies and dispatches are not
        // allowed inside a rendering instance. The stage mask makes every graphics stage wait for
        // them.
        if (std::string e = images.RecordUploads(cmd, VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT);
            !e.empty()) {
            return e;
        }

        // Moves all attachments between layouts in one barrier command: true prepares them for
        // rendering, false hands them from rendering to the copies. Source and destination of the
        // second call mirror the first, so both share the stage and access values chosen here.
        const auto image_barriers = [&](bool to_render) {
            std::vector<VkImageMemoryBarrier2> barriers;
            for (const Attachment& a : attachments) {
                VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
                // Depth is tested and written in the early or late fragment test stage, depending
                // on the shader, so both are named. Colour is written in the output stage.
                const VkPipelineStageFlags2 attachment_stage =
                    a.depth ? VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                  VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT
                            : VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
                const VkAccessFlags2 attachment_access =
                    a.depth ? VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                  VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT
                            : VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                                  VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
                const VkImageLayout attachment_layout =
                    a.depth ? VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL
                            : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
                if (to_render) {
                    // The images are new, so there is no earlier work to wait for. Starting from
                    // UNDEFINED discards the contents, which is fine because every attachment is
                    // cleared on load.
                    barrier.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
                    barrier.dstStageMask = attachment_stage;
                    barrier.dstAccessMask = attachment_access;
                    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
                    barrier.newLayout = attachment_layout;
                } else {
                    barrier.srcStageMask = attachment_stage;
                    barrier.srcAccessMask = attachment_access;
                    barrier.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
                    barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
                    barrier.oldLayout = attachment_layout;
                    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
                }
                barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                barrier.image = a.image;
                barrier.subresourceRange = {
                    static_cast<VkImageAspectFlags>(a.depth ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                            : VK_IMAGE_ASPECT_COLOR_BIT),
                    0, 1, 0, 1};
                barriers.push_back(barrier);
            }
            VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
            dependency.imageMemoryBarrierCount = static_cast<std::uint32_t>(barriers.size());
            dependency.pImageMemoryBarriers = barriers.data();
            vkCmdPipelineBarrier2(cmd, &dependency);
        };
        image_barriers(true);

        std::vector<VkRenderingAttachmentInfo> color_infos;
        for (std::size_t i = 0; i < job.colors.size(); ++i) {
            VkRenderingAttachmentInfo info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
            info.imageView = attachments[i].view;
            info.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            // Copies 16 raw bytes into the clear union, so the same four words serve float and
            // integer formats. For a float target, 1.0 is given as 0x3F800000.
            std::memcpy(info.clearValue.color.uint32, job.colors[i].clear, 16);
            color_infos.push_back(info);
        }
        VkRenderingAttachmentInfo depth_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        if (job.depth) {
            // The depth target was added last, so it is the final entry whatever the number of
            // colour targets.
            depth_info.imageView = attachments.back().view;
            depth_info.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
            depth_info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            depth_info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            depth_info.clearValue.depthStencil = {job.depth->clear, 0};
        }
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        // The scissor doubles as the render area, so the clear covers every texel that is read
        // back later.
        rendering.renderArea = scissor;
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = static_cast<std::uint32_t>(color_infos.size());
        rendering.pColorAttachments = color_infos.data();
        rendering.pDepthAttachment = job.depth ? &depth_info : nullptr;
        vkCmdBeginRendering(cmd, &rendering);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, objects.pipeline);
        if (set != VK_NULL_HANDLE) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, objects.layout, 0, 1,
                                    &set, 0, nullptr);
        }
        // Pushes the whole padded block, with the same stages and size as the range in the
        // pipeline layout.
        vkCmdPushConstants(cmd, objects.layout, stage_flags, 0,
                           static_cast<std::uint32_t>(push.size()), push.data());
        // Skipped for shaders that make their own vertices, because a bind of zero buffers is not
        // valid.
        if (!vertex_buffers.empty()) {
            vkCmdBindVertexBuffers(cmd, 0, static_cast<std::uint32_t>(vertex_buffers.size()),
                                   vertex_buffers.data(), vertex_offsets.data());
        }
        vkCmdDraw(cmd, job.vertex_count, job.instance_count, 0, 0);
        vkCmdEndRendering(cmd);

        // Recorded after rendering has ended. It makes the attachment writes available to the
        // copies and moves the images to the layout the copies name.
        image_barriers(false);
        // Uses the same stage mask as the uploads, so the read-back waits for whichever graphics
        // stage touched the images.
        images.RecordReadbacks(cmd, VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT);
        for (const Attachment& a : attachments) {
            // The zeroed row length and image height tell Vulkan that the buffer is tightly
            // packed, which is the layout promised for texels.
            VkBufferImageCopy region{};
            region.imageSubresource = {
                static_cast<VkImageAspectFlags>(a.depth ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                        : VK_IMAGE_ASPECT_COLOR_BIT),
                0, 0, 1};
            region.imageExtent = {job.width, job.height, 1};
            vkCmdCopyImageToBuffer(cmd, a.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, a.readback,
                                   1, &region);
        }
        // Makes the copied bytes visible to the CPU. Waiting for the queue alone does not give the
        // host access to them.
        VkMemoryBarrier2 to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        to_host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        to_host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        to_host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        to_host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo host_dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        host_dependency.memoryBarrierCount = 1;
        host_dependency.pMemoryBarriers = &to_host;
        vkCmdPipelineBarrier2(cmd, &host_dependency);
        return {};
    });
    // On failure the job's texels keep their earlier contents, as nothing has been copied out yet.
    if (!submitted.empty()) {
        return submitted;
    }
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        std::vector<std::uint32_t>& texels =
            attachments[i].depth ? job.depth->texels : job.colors[i].texels;
        // One element per 32-bit word, not per texel: 1024 bytes from an 8 by 8 four-component
        // target become 256 words, four for each texel.
        texels.resize(attachments[i].bytes / 4);
        std::memcpy(texels.data(), attachments[i].mapped, attachments[i].bytes);
    }
    images.CopyOut(job.images);
    return {};
}

} // namespace ZqTest
