#include "harness/vulkan_graphics/vulkan_graphics.h"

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

std::string Failed(const char* step, VkResult result) {
    return std::string{step} + " failed with VkResult " + std::to_string(static_cast<int>(result));
}

/// Bytes per texel of the colour formats the tests use.
std::uint32_t TexelBytes(std::uint32_t format) {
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
        return 0;
    }
}

VKAPI_ATTR VkBool32 VKAPI_CALL OnValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                   void* user) {
    auto* messages = static_cast<std::vector<std::string>*>(user);
    messages->emplace_back(data->pMessage ? data->pMessage : "(no message)");
    return VK_FALSE;
}

} // namespace

struct VulkanGraphics::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    std::mutex mutex;
    /// Warnings and errors of the validation layer since the last draw began.
    std::vector<std::string> messages;

    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features features11{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features features13{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};

    std::optional<std::uint32_t> FindMemory(std::uint32_t type_bits, VkMemoryPropertyFlags flags) {
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
        return std::nullopt;
    }
};

VulkanGraphics* VulkanGraphics::Get() {
    static std::once_flag once;
    static std::unique_ptr<VulkanGraphics> instance;
    std::call_once(once, [] {
        std::unique_ptr<VulkanGraphics> candidate{new VulkanGraphics};
        if (candidate->Init(const_cast<std::string&>(Error()))) {
            instance = std::move(candidate);
        }
    });
    return instance.get();
}

const std::string& VulkanGraphics::Error() {
    static std::string error;
    return error;
}

VulkanGraphics& RequireGraphicsDevice() {
    VulkanGraphics* device = VulkanGraphics::Get();
    if (!device) {
        std::fprintf(stderr, "no Vulkan graphics device for the test: %s\n",
                     VulkanGraphics::Error().c_str());
        std::abort();
    }
    return *device;
}

bool VulkanGraphics::Init(std::string& error) {
    impl_ = new Impl;
    // This layer version takes no layer settings: synchronisation validation is switched on
    // through its environment variable, before the instance exists.
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "zq-graphics-test";
    app.apiVersion = VK_API_VERSION_1_3;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = &OnValidationMessage;
    messenger_info.pUserData = &impl_->messages;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pNext = &messenger_info;
    instance_info.pApplicationInfo = &app;
    instance_info.enabledLayerCount = 1;
    instance_info.ppEnabledLayerNames = &layer;
    instance_info.enabledExtensionCount = 1;
    instance_info.ppEnabledExtensionNames = &extension;
    if (VkResult r = vkCreateInstance(&instance_info, nullptr, &impl_->instance); r != VK_SUCCESS) {
        error = Failed("vkCreateInstance with VK_LAYER_KHRONOS_validation", r);
        return false;
    }
    const auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(impl_->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (!create_messenger ||
        create_messenger(impl_->instance, &messenger_info, nullptr, &impl_->messenger) !=
            VK_SUCCESS) {
        error = "cannot create the debug messenger";
        return false;
    }
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(impl_->instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(impl_->instance, &count, devices.data());
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(candidate, &props);
        if (props.apiVersion < VK_API_VERSION_1_3) {
            continue;
        }
        if (!impl_->physical || props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            impl_->physical = candidate;
        }
    }
    if (!impl_->physical) {
        error = "no Vulkan 1.3 device";
        return false;
    }
    vkGetPhysicalDeviceMemoryProperties(impl_->physical, &impl_->memory);
    vkGetPhysicalDeviceQueueFamilyProperties(impl_->physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(impl_->physical, &count, families.data());
    bool found = false;
    for (std::uint32_t i = 0; i < count && !found; ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            impl_->queue_family = i;
            found = true;
        }
    }
    if (!found) {
        error = "no graphics queue";
        return false;
    }
    // Every feature the device offers (tessellation, geometry, dual-source blending, clip
    // distances, 8/16/64-bit types), so that the modules under test may use them.
    impl_->features.pNext = &impl_->features11;
    impl_->features11.pNext = &impl_->features12;
    impl_->features12.pNext = &impl_->features13;
    vkGetPhysicalDeviceFeatures2(impl_->physical, &impl_->features);
    impl_->features.features.robustBufferAccess = VK_FALSE;
    impl_->features13.robustImageAccess = VK_FALSE;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = impl_->queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.pNext = &impl_->features;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    if (VkResult r = vkCreateDevice(impl_->physical, &device_info, nullptr, &impl_->device);
        r != VK_SUCCESS) {
        error = Failed("vkCreateDevice", r);
        return false;
    }
    vkGetDeviceQueue(impl_->device, impl_->queue_family, 0, &impl_->queue);
    if (!impl_->messages.empty()) {
        error = "validation messages while opening the device: " + impl_->messages.front();
        return false;
    }
    return true;
}

VulkanGraphics::~VulkanGraphics() {
    if (!impl_) {
        return;
    }
    if (impl_->device) {
        vkDestroyDevice(impl_->device, nullptr);
    }
    if (impl_->messenger) {
        const auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(impl_->instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) {
            destroy(impl_->instance, impl_->messenger, nullptr);
        }
    }
    if (impl_->instance) {
        vkDestroyInstance(impl_->instance, nullptr);
    }
    delete impl_;
}

std::string VulkanGraphics::Draw(DrawJob& job) {
    std::scoped_lock lock{impl_->mutex};
    impl_->messages.clear();
    VkDevice device = impl_->device;
    // Released after the guard below, whose fence wait ends the device's use of the images.
    const std::unique_ptr<ImageSet> image_set = std::make_unique<ImageSet>(device, impl_->memory);

    // Everything created below is released by this guard, whatever step fails.
    struct Objects {
        VkDevice device;
        std::vector<VkShaderModule> modules;
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
        VkCommandPool command_pool = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        std::vector<VkBuffer> buffers;
        std::vector<VkImage> images;
        std::vector<VkImageView> views;
        std::vector<VkDeviceMemory> memories;
        ~Objects() {
            vkDestroyFence(device, fence, nullptr);
            vkDestroyCommandPool(device, command_pool, nullptr);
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
            for (VkBuffer buffer : buffers) {
                vkDestroyBuffer(device, buffer, nullptr);
            }
            for (VkDeviceMemory memory : memories) {
                vkFreeMemory(device, memory, nullptr);
            }
        }
    } objects{device};

    const auto finish = [&](std::string error) {
        if (error.empty() && !impl_->messages.empty()) {
            error = "validation layer:";
            for (const std::string& message : impl_->messages) {
                error += "\n" + message;
            }
        }
        return error;
    };
    const auto bind_memory = [&](VkMemoryRequirements req, VkMemoryPropertyFlags flags,
                                 void** mapped) -> std::string {
        const auto type = impl_->FindMemory(req.memoryTypeBits, flags);
        if (!type) {
            return "no memory type";
        }
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = *type;
        VkDeviceMemory memory;
        if (VkResult r = vkAllocateMemory(device, &alloc, nullptr, &memory); r != VK_SUCCESS) {
            return Failed("vkAllocateMemory", r);
        }
        objects.memories.push_back(memory);
        if (mapped) {
            if (VkResult r = vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, mapped);
                r != VK_SUCCESS) {
                return Failed("vkMapMemory", r);
            }
        }
        return {};
    };
    constexpr VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    /// A host-visible buffer of `bytes`, mapped.
    const auto make_buffer = [&](VkDeviceSize bytes, VkBufferUsageFlags usage,
                                 void** mapped) -> std::string {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = std::max<VkDeviceSize>(bytes, 4);
        info.usage = usage;
        VkBuffer buffer;
        if (VkResult r = vkCreateBuffer(device, &info, nullptr, &buffer); r != VK_SUCCESS) {
            return Failed("vkCreateBuffer", r);
        }
        objects.buffers.push_back(buffer);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, buffer, &req);
        if (std::string e = bind_memory(req, host, mapped); !e.empty()) {
            return e;
        }
        if (VkResult r = vkBindBufferMemory(device, buffer, objects.memories.back(), 0);
            r != VK_SUCCESS) {
            return Failed("vkBindBufferMemory", r);
        }
        return {};
    };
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
            return Failed("vkCreateImage", r);
        }
        objects.images.push_back(image);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, image, &req);
        if (std::string e = bind_memory(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, nullptr);
            !e.empty()) {
            return e;
        }
        if (VkResult r = vkBindImageMemory(device, image, objects.memories.back(), 0);
            r != VK_SUCCESS) {
            return Failed("vkBindImageMemory", r);
        }
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = format;
        view_info.subresourceRange = {aspect, 0, 1, 0, 1};
        VkImageView view;
        if (VkResult r = vkCreateImageView(device, &view_info, nullptr, &view); r != VK_SUCCESS) {
            return Failed("vkCreateImageView", r);
        }
        objects.views.push_back(view);
        return {};
    };

    // Shaders and pipeline.
    VkShaderStageFlags stage_flags = 0;
    std::vector<VkPipelineShaderStageCreateInfo> stage_infos;
    for (const ShaderStage& stage : job.stages) {
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        info.codeSize = stage.words.size() * sizeof(std::uint32_t);
        info.pCode = stage.words.data();
        VkShaderModule module;
        if (VkResult r = vkCreateShaderModule(device, &info, nullptr, &module); r != VK_SUCCESS) {
            return finish(Failed("vkCreateShaderModule", r));
        }
        objects.modules.push_back(module);
        VkPipelineShaderStageCreateInfo stage_info{
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stage_info.stage = static_cast<VkShaderStageFlagBits>(stage.stage);
        stage_info.module = module;
        stage_info.pName = "main";
        stage_infos.push_back(stage_info);
        stage_flags |= stage.stage;
    }
    std::vector<std::uint8_t> push = job.push_constants;
    push.resize(std::max<std::size_t>(push.size(), 120), 0);
    VkPushConstantRange range{stage_flags, 0, static_cast<std::uint32_t>(push.size())};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;

    // Images and samplers, bound at set 0 for every stage.
    ImageSet& images = *image_set;
    if (std::string e = images.Create(job.images, job.samplers); !e.empty()) {
        return finish(e);
    }
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!job.images.empty() || !job.samplers.empty()) {
        std::vector<VkDescriptorSetLayoutBinding> set_bindings;
        images.AppendBindings(0, stage_flags, set_bindings);
        VkDescriptorSetLayoutCreateInfo set_info{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        set_info.bindingCount = static_cast<std::uint32_t>(set_bindings.size());
        set_info.pBindings = set_bindings.data();
        if (VkResult r =
                vkCreateDescriptorSetLayout(device, &set_info, nullptr, &objects.set_layout);
            r != VK_SUCCESS) {
            return finish(Failed("vkCreateDescriptorSetLayout", r));
        }
        std::vector<VkDescriptorPoolSize> pool_sizes;
        images.AppendPoolSizes(pool_sizes);
        VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = static_cast<std::uint32_t>(pool_sizes.size());
        pool_info.pPoolSizes = pool_sizes.data();
        if (VkResult r = vkCreateDescriptorPool(device, &pool_info, nullptr, &objects.pool);
            r != VK_SUCCESS) {
            return finish(Failed("vkCreateDescriptorPool", r));
        }
        VkDescriptorSetAllocateInfo set_alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        set_alloc.descriptorPool = objects.pool;
        set_alloc.descriptorSetCount = 1;
        set_alloc.pSetLayouts = &objects.set_layout;
        if (VkResult r = vkAllocateDescriptorSets(device, &set_alloc, &set); r != VK_SUCCESS) {
            return finish(Failed("vkAllocateDescriptorSets", r));
        }
        images.WriteDescriptors(set, 0);
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &objects.set_layout;
    }
    if (VkResult r = vkCreatePipelineLayout(device, &layout_info, nullptr, &objects.layout);
        r != VK_SUCCESS) {
        return finish(Failed("vkCreatePipelineLayout", r));
    }

    std::vector<VkVertexInputBindingDescription> bindings;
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
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(job.width),
                              static_cast<float>(job.height), 0.0f, 1.0f};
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
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depth_state{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    depth_state.depthTestEnable = job.depth ? VK_TRUE : VK_FALSE;
    depth_state.depthWriteEnable = job.depth ? VK_TRUE : VK_FALSE;
    depth_state.depthCompareOp = VK_COMPARE_OP_ALWAYS;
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
    pipeline_info.pTessellationState = job.patch_control_points ? &tessellation : nullptr;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pDepthStencilState = &depth_state;
    pipeline_info.pColorBlendState = &blend_state;
    pipeline_info.layout = objects.layout;
    if (VkResult r = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                               &objects.pipeline);
        r != VK_SUCCESS) {
        return finish(Failed("vkCreateGraphicsPipelines", r));
    }

    // Vertex buffers, attachments and their read-back buffers.
    std::vector<VkBuffer> vertex_buffers;
    std::vector<VkDeviceSize> vertex_offsets;
    for (const VertexBuffer& vb : job.vertex_buffers) {
        void* mapped = nullptr;
        if (std::string e = make_buffer(vb.data.size() * 4, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                        &mapped);
            !e.empty()) {
            return finish(e);
        }
        std::memcpy(mapped, vb.data.data(), vb.data.size() * 4);
        vertex_buffers.push_back(objects.buffers.back());
        vertex_offsets.push_back(0);
    }
    struct Attachment {
        VkImage image;
        VkImageView view;
        VkBuffer readback;
        void* mapped;
        VkDeviceSize bytes;
        bool depth;
    };
    std::vector<Attachment> attachments;
    const auto add_attachment = [&](VkFormat format, std::uint32_t texel_bytes,
                                    bool depth) -> std::string {
        const VkImageUsageFlags usage = depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                              : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (std::string e = make_image(format, usage,
                                       depth ? VK_IMAGE_ASPECT_DEPTH_BIT
                                             : VK_IMAGE_ASPECT_COLOR_BIT);
            !e.empty()) {
            return e;
        }
        const VkDeviceSize bytes = VkDeviceSize{job.width} * job.height * texel_bytes;
        void* mapped = nullptr;
        if (std::string e = make_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &mapped);
            !e.empty()) {
            return e;
        }
        attachments.push_back({objects.images.back(), objects.views.back(),
                               objects.buffers.back(), mapped, bytes, depth});
        return {};
    };
    for (const ColorTarget& target : job.colors) {
        if (std::string e = add_attachment(static_cast<VkFormat>(target.format),
                                           TexelBytes(target.format), false);
            !e.empty()) {
            return finish(e);
        }
    }
    if (job.depth) {
        if (std::string e = add_attachment(VK_FORMAT_D32_SFLOAT, 4, true); !e.empty()) {
            return finish(e);
        }
    }

    // Commands: layouts for rendering, the draw, layouts for the copies, the copies.
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = impl_->queue_family;
    if (VkResult r = vkCreateCommandPool(device, &pool_info, nullptr, &objects.command_pool);
        r != VK_SUCCESS) {
        return finish(Failed("vkCreateCommandPool", r));
    }
    VkCommandBufferAllocateInfo cmd_alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmd_alloc.commandPool = objects.command_pool;
    cmd_alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmd_alloc.commandBufferCount = 1;
    VkCommandBuffer cmd;
    if (VkResult r = vkAllocateCommandBuffers(device, &cmd_alloc, &cmd); r != VK_SUCCESS) {
        return finish(Failed("vkAllocateCommandBuffers", r));
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    if (std::string e = images.RecordUploads(cmd, VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT);
        !e.empty()) {
        return finish(e);
    }

    const auto image_barriers = [&](bool to_render) {
        std::vector<VkImageMemoryBarrier2> barriers;
        for (const Attachment& a : attachments) {
            VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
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
        std::memcpy(info.clearValue.color.uint32, job.colors[i].clear, 16);
        color_infos.push_back(info);
    }
    VkRenderingAttachmentInfo depth_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    if (job.depth) {
        depth_info.imageView = attachments.back().view;
        depth_info.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        depth_info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        depth_info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        depth_info.clearValue.depthStencil = {job.depth->clear, 0};
    }
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = scissor;
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = static_cast<std::uint32_t>(color_infos.size());
    rendering.pColorAttachments = color_infos.data();
    rendering.pDepthAttachment = job.depth ? &depth_info : nullptr;
    vkCmdBeginRendering(cmd, &rendering);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, objects.pipeline);
    if (set != VK_NULL_HANDLE) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, objects.layout, 0, 1, &set,
                                0, nullptr);
    }
    vkCmdPushConstants(cmd, objects.layout, stage_flags, 0, static_cast<std::uint32_t>(push.size()),
                       push.data());
    if (!vertex_buffers.empty()) {
        vkCmdBindVertexBuffers(cmd, 0, static_cast<std::uint32_t>(vertex_buffers.size()),
                               vertex_buffers.data(), vertex_offsets.data());
    }
    vkCmdDraw(cmd, job.vertex_count, job.instance_count, 0, 0);
    vkCmdEndRendering(cmd);

    image_barriers(false);
    images.RecordReadbacks(cmd, VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT);
    for (const Attachment& a : attachments) {
        VkBufferImageCopy region{};
        region.imageSubresource = {
            static_cast<VkImageAspectFlags>(a.depth ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                    : VK_IMAGE_ASPECT_COLOR_BIT),
            0, 0, 1};
        region.imageExtent = {job.width, job.height, 1};
        vkCmdCopyImageToBuffer(cmd, a.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, a.readback, 1,
                               &region);
    }
    VkMemoryBarrier2 to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    to_host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    to_host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    to_host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    to_host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo host_dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    host_dependency.memoryBarrierCount = 1;
    host_dependency.pMemoryBarriers = &to_host;
    vkCmdPipelineBarrier2(cmd, &host_dependency);
    if (VkResult r = vkEndCommandBuffer(cmd); r != VK_SUCCESS) {
        return finish(Failed("vkEndCommandBuffer", r));
    }

    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (VkResult r = vkCreateFence(device, &fence_info, nullptr, &objects.fence); r != VK_SUCCESS) {
        return finish(Failed("vkCreateFence", r));
    }
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (VkResult r = vkQueueSubmit(impl_->queue, 1, &submit, objects.fence); r != VK_SUCCESS) {
        return finish(Failed("vkQueueSubmit", r));
    }
    // Bounded wait: a shader that loops forever fails the test instead of hanging it.
    if (VkResult r = vkWaitForFences(device, 1, &objects.fence, VK_TRUE, 20'000'000'000ull);
        r != VK_SUCCESS) {
        vkDeviceWaitIdle(device);
        return finish(Failed("vkWaitForFences", r));
    }
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        std::vector<std::uint32_t>& texels =
            attachments[i].depth ? job.depth->texels : job.colors[i].texels;
        texels.resize(attachments[i].bytes / 4);
        std::memcpy(texels.data(), attachments[i].mapped, attachments[i].bytes);
    }
    images.CopyOut(job.images);
    return finish({});
}

} // namespace ZqTest
