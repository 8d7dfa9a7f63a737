#include "harness/vulkan_compute/vulkan_compute.h"

#include <vulkan/vulkan.h>

// Vulkan structures are written as {sType} with the rest zeroed, the C API's own idiom.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ZqTest {

namespace {

std::string Fail(const char* step, VkResult result) {
    return std::string{step} + " failed with VkResult " + std::to_string(static_cast<int>(result));
}

VKAPI_ATTR VkBool32 VKAPI_CALL OnComputeValidationMessage(
    VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    auto* messages = static_cast<std::vector<std::string>*>(user);
    messages->emplace_back(data->pMessage ? data->pMessage : "(no message)");
    return VK_FALSE;
}

} // namespace

struct VulkanCompute::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    std::mutex mutex;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    /// Warnings and errors of the validation layer since the last run began (validated device).
    std::vector<std::string> messages;

    // Every feature the device offers is switched on, so that modules using Int8, Int16,
    // Int64, 8/16-bit storage and similar capabilities may run.
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features features11{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features features13{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_2_FEATURES_EXT};

    std::optional<std::uint32_t> FindMemory(std::uint32_t type_bits, VkMemoryPropertyFlags flags) {
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
        return std::nullopt;
    }
};

VulkanCompute* VulkanCompute::Get() {
    static std::once_flag once;
    static std::unique_ptr<VulkanCompute> instance;
    std::call_once(once, [] {
        std::unique_ptr<VulkanCompute> candidate{new VulkanCompute};
        if (candidate->Init(const_cast<std::string&>(Error()), false)) {
            instance = std::move(candidate);
        }
    });
    return instance.get();
}

VulkanCompute* VulkanCompute::GetValidated() {
    static std::once_flag once;
    static std::unique_ptr<VulkanCompute> instance;
    std::call_once(once, [] {
        std::unique_ptr<VulkanCompute> candidate{new VulkanCompute};
        if (candidate->Init(const_cast<std::string&>(ValidatedError()), true)) {
            instance = std::move(candidate);
        }
    });
    return instance.get();
}

const std::string& VulkanCompute::ValidatedError() {
    static std::string error;
    return error;
}

VulkanCompute& RequireValidatedDevice() {
    VulkanCompute* device = VulkanCompute::GetValidated();
    if (!device) {
        std::fprintf(stderr, "no validated Vulkan device for the test: %s\n",
                     VulkanCompute::ValidatedError().c_str());
        std::abort();
    }
    return *device;
}

VulkanCompute& RequireDevice() {
    VulkanCompute* device = VulkanCompute::Get();
    if (!device) {
        std::fprintf(stderr, "no Vulkan device for the test: %s\n", VulkanCompute::Error().c_str());
        std::abort();
    }
    return *device;
}

const std::string& VulkanCompute::Error() {
    static std::string error;
    return error;
}

bool VulkanCompute::Init(std::string& error, bool validated) {
    impl_ = new Impl;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "zq-compute-test";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    if (validated) {
        // This layer version takes no layer settings: synchronisation validation is switched on
        // through its environment variable, before the instance exists.
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
        messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        messenger_info.pfnUserCallback = &OnComputeValidationMessage;
        messenger_info.pUserData = &impl_->messages;
        instance_info.pNext = &messenger_info;
        instance_info.enabledLayerCount = 1;
        instance_info.ppEnabledLayerNames = &layer;
        instance_info.enabledExtensionCount = 1;
        instance_info.ppEnabledExtensionNames = &extension;
    }
    if (VkResult r = vkCreateInstance(&instance_info, nullptr, &impl_->instance); r != VK_SUCCESS) {
        error = Fail(validated ? "vkCreateInstance with VK_LAYER_KHRONOS_validation"
                               : "vkCreateInstance",
                     r);
        return false;
    }
    if (validated) {
        const auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(impl_->instance, "vkCreateDebugUtilsMessengerEXT"));
        if (!create_messenger || create_messenger(impl_->instance, &messenger_info, nullptr,
                                                  &impl_->messenger) != VK_SUCCESS) {
            error = "cannot create the debug messenger";
            return false;
        }
    }
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(impl_->instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(impl_->instance, &count, devices.data());
    // Prefer a CPU device (lavapipe), which is what the tests are meant to run on.
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(candidate, &props);
        if (props.apiVersion < VK_API_VERSION_1_3) {
            continue;
        }
        if (!impl_->physical || props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            impl_->physical = candidate;
            device_name_ = props.deviceName;
        }
    }
    if (!impl_->physical) {
        error = "no Vulkan 1.3 device";
        return false;
    }
    vkGetPhysicalDeviceMemoryProperties(impl_->physical, &impl_->memory);
    VkPhysicalDeviceVulkan12Properties props12{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES};
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props2.pNext = &props12;
    vkGetPhysicalDeviceProperties2(impl_->physical, &props2);
    float_controls_ = {
        .independent_denorm_modes =
            props12.denormBehaviorIndependence != VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE,
        .independent_rounding_modes =
            props12.roundingModeIndependence != VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE,
        .fp16_denorm_preserve = props12.shaderDenormPreserveFloat16 != 0,
        .fp16_denorm_flush = props12.shaderDenormFlushToZeroFloat16 != 0,
        .fp16_round_to_zero = props12.shaderRoundingModeRTZFloat16 != 0,
        .fp32_denorm_flush = props12.shaderDenormFlushToZeroFloat32 != 0,
        .fp32_round_to_zero = props12.shaderRoundingModeRTZFloat32 != 0,
        .fp64_denorm_preserve = props12.shaderDenormPreserveFloat64 != 0,
        .fp64_denorm_flush = props12.shaderDenormFlushToZeroFloat64 != 0,
        .fp64_round_to_zero = props12.shaderRoundingModeRTZFloat64 != 0,
        .fp16_signed_zero_inf_nan_preserve = props12.shaderSignedZeroInfNanPreserveFloat16 != 0,
        .fp32_signed_zero_inf_nan_preserve = props12.shaderSignedZeroInfNanPreserveFloat32 != 0,
        .fp64_signed_zero_inf_nan_preserve = props12.shaderSignedZeroInfNanPreserveFloat64 != 0,
    };

    vkGetPhysicalDeviceQueueFamilyProperties(impl_->physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(impl_->physical, &count, families.data());
    bool found = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            impl_->queue_family = i;
            found = true;
            break;
        }
    }
    if (!found) {
        error = "no compute queue";
        return false;
    }

    // Float min and max atomics on buffers and images, where the device has them.
    std::uint32_t extension_count = 0;
    vkEnumerateDeviceExtensionProperties(impl_->physical, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> extensions(extension_count);
    vkEnumerateDeviceExtensionProperties(impl_->physical, nullptr, &extension_count,
                                         extensions.data());
    const auto has_extension = [&extensions](const char* name) {
        return std::any_of(extensions.begin(), extensions.end(),
                           [name](const VkExtensionProperties& e) {
                               return std::strcmp(e.extensionName, name) == 0;
                           });
    };
    // VK_EXT_shader_atomic_float2 requires VK_EXT_shader_atomic_float.
    const bool has_atomic_float2 = has_extension(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME) &&
                                   has_extension(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
    impl_->features.pNext = &impl_->features11;
    impl_->features11.pNext = &impl_->features12;
    impl_->features12.pNext = &impl_->features13;
    if (has_atomic_float2) {
        impl_->features13.pNext = &impl_->atomic_float2;
    }
    vkGetPhysicalDeviceFeatures2(impl_->physical, &impl_->features);
    image_atomic_float_min_max_ = impl_->atomic_float2.shaderImageFloat32AtomicMinMax == VK_TRUE;
    // Robustness changes out-of-bounds results that tests may want to see as the shader wrote.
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
    const char* const atomic_float_extensions[] = {VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME,
                                                   VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME};
    if (has_atomic_float2) {
        device_info.enabledExtensionCount = 2;
        device_info.ppEnabledExtensionNames = atomic_float_extensions;
    }
    if (VkResult r = vkCreateDevice(impl_->physical, &device_info, nullptr, &impl_->device);
        r != VK_SUCCESS) {
        error = Fail("vkCreateDevice", r);
        return false;
    }
    vkGetDeviceQueue(impl_->device, impl_->queue_family, 0, &impl_->queue);
    if (!impl_->messages.empty()) {
        error = "validation messages while opening the device: " + impl_->messages.front();
        return false;
    }
    return true;
}

VulkanCompute::~VulkanCompute() {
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

std::string VulkanCompute::CreateShaderModule(std::span<const std::uint32_t> words) {
    std::scoped_lock lock{impl_->mutex};
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = words.size_bytes();
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (VkResult r = vkCreateShaderModule(impl_->device, &info, nullptr, &module);
        r != VK_SUCCESS) {
        return Fail("vkCreateShaderModule", r);
    }
    vkDestroyShaderModule(impl_->device, module, nullptr);
    return {};
}

bool VulkanCompute::SupportsUniformTexelFormat(std::uint32_t format) const {
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(impl_->physical, static_cast<VkFormat>(format),
                                        &properties);
    return (properties.bufferFeatures & VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT) != 0;
}

std::string VulkanCompute::Run(std::span<const std::uint32_t> words, ComputeJob& job) {
    std::scoped_lock lock{impl_->mutex};
    impl_->messages.clear();
    std::string error = RunUnchecked(words, job);
    if (error.empty() && !impl_->messages.empty()) {
        error = "validation layer:";
        for (const std::string& message : impl_->messages) {
            error += "\n" + message;
        }
    }
    return error;
}

std::string VulkanCompute::RunUnchecked(std::span<const std::uint32_t> words, ComputeJob& job) {
    VkDevice device = impl_->device;

    // Everything created below is released by this guard, whatever step fails.
    struct Objects {
        VkDevice device;
        VkShaderModule module = VK_NULL_HANDLE;
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        VkCommandPool command_pool = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        std::vector<VkBuffer> buffers;
        std::vector<VkDeviceMemory> memories;
        std::vector<VkBufferView> views;
        ~Objects() {
            for (VkBufferView view : views) {
                vkDestroyBufferView(device, view, nullptr);
            }
            vkDestroyFence(device, fence, nullptr);
            vkDestroyCommandPool(device, command_pool, nullptr);
            vkDestroyDescriptorPool(device, pool, nullptr);
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            vkDestroyShaderModule(device, module, nullptr);
            for (VkBuffer buffer : buffers) {
                vkDestroyBuffer(device, buffer, nullptr);
            }
            for (VkDeviceMemory memory : memories) {
                vkFreeMemory(device, memory, nullptr);
            }
        }
    } objects{device};

    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = words.size_bytes();
    module_info.pCode = words.data();
    if (VkResult r = vkCreateShaderModule(device, &module_info, nullptr, &objects.module);
        r != VK_SUCCESS) {
        return Fail("vkCreateShaderModule", r);
    }

    const std::uint32_t buffer_count = static_cast<std::uint32_t>(job.buffers.size());
    const std::uint32_t texel_count = static_cast<std::uint32_t>(job.texel_buffers.size());
    ImageSet images{device, impl_->memory};
    if (std::string e = images.Create(job.images, job.samplers); !e.empty()) {
        return e;
    }
    std::vector<VkDescriptorSetLayoutBinding> bindings(buffer_count + texel_count);
    for (std::uint32_t i = 0; i < buffer_count + texel_count; ++i) {
        bindings[i] = {i,
                       i < buffer_count ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                        : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER,
                       1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    const std::uint32_t first_image_binding = buffer_count + texel_count;
    images.AppendBindings(first_image_binding, VK_SHADER_STAGE_COMPUTE_BIT, bindings);
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = static_cast<std::uint32_t>(bindings.size());
    set_info.pBindings = bindings.data();
    if (VkResult r = vkCreateDescriptorSetLayout(device, &set_info, nullptr, &objects.set_layout);
        r != VK_SUCCESS) {
        return Fail("vkCreateDescriptorSetLayout", r);
    }
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0,
                              static_cast<std::uint32_t>(job.push_constants.size())};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &objects.set_layout;
    layout_info.pushConstantRangeCount = job.push_constants.empty() ? 0 : 1;
    layout_info.pPushConstantRanges = &range;
    if (VkResult r = vkCreatePipelineLayout(device, &layout_info, nullptr, &objects.layout);
        r != VK_SUCCESS) {
        return Fail("vkCreatePipelineLayout", r);
    }
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = objects.module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = objects.layout;
    if (VkResult r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                              &objects.pipeline);
        r != VK_SUCCESS) {
        return Fail("vkCreateComputePipelines", r);
    }

    // Host-visible, coherent buffers: simple and plenty fast on a CPU device.
    std::vector<void*> mapped(buffer_count + texel_count);
    for (std::uint32_t i = 0; i < buffer_count + texel_count; ++i) {
        const bool texel = i >= buffer_count;
        const std::vector<std::uint32_t>& data =
            texel ? job.texel_buffers[i - buffer_count].data : job.buffers[i];
        const VkDeviceSize size = std::max<VkDeviceSize>(4, data.size() * sizeof(std::uint32_t));
        VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        buffer_info.size = size;
        buffer_info.usage = texel ? VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT
                                  : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        const bool addressable = impl_->features12.bufferDeviceAddress == VK_TRUE;
        if (addressable) {
            buffer_info.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        }
        VkBuffer buffer;
        if (VkResult r = vkCreateBuffer(device, &buffer_info, nullptr, &buffer); r != VK_SUCCESS) {
            return Fail("vkCreateBuffer", r);
        }
        objects.buffers.push_back(buffer);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, buffer, &req);
        const auto type =
            impl_->FindMemory(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                      VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        if (!type) {
            return "no host-visible coherent memory type";
        }
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = *type;
        VkMemoryAllocateFlagsInfo alloc_flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
        alloc_flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        if (addressable) {
            alloc.pNext = &alloc_flags;
        }
        VkDeviceMemory memory;
        if (VkResult r = vkAllocateMemory(device, &alloc, nullptr, &memory); r != VK_SUCCESS) {
            return Fail("vkAllocateMemory", r);
        }
        objects.memories.push_back(memory);
        if (VkResult r = vkBindBufferMemory(device, buffer, memory, 0); r != VK_SUCCESS) {
            return Fail("vkBindBufferMemory", r);
        }
        if (VkResult r = vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped[i]);
            r != VK_SUCCESS) {
            return Fail("vkMapMemory", r);
        }
        std::memcpy(mapped[i], data.data(), data.size() * 4);
        if (texel) {
            VkBufferViewCreateInfo view_info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
            view_info.buffer = buffer;
            view_info.format = static_cast<VkFormat>(job.texel_buffers[i - buffer_count].format);
            view_info.range = VK_WHOLE_SIZE;
            VkBufferView view;
            if (VkResult r = vkCreateBufferView(device, &view_info, nullptr, &view);
                r != VK_SUCCESS) {
                return Fail("vkCreateBufferView", r);
            }
            objects.views.push_back(view);
        }
    }

    for (const DeviceAddressPatch& patch : job.device_addresses) {
        if (impl_->features12.bufferDeviceAddress != VK_TRUE) {
            return "device addresses asked for without bufferDeviceAddress";
        }
        if (patch.buffer >= buffer_count || patch.target >= buffer_count ||
            std::uint64_t{patch.dword} + 2 > job.buffers[patch.buffer].size()) {
            return "device address patch outside the buffers";
        }
        VkBufferDeviceAddressInfo address_info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
        address_info.buffer = objects.buffers[patch.target];
        const std::uint64_t address =
            vkGetBufferDeviceAddress(device, &address_info) + patch.byte_offset;
        std::memcpy(static_cast<std::uint32_t*>(mapped[patch.buffer]) + patch.dword, &address,
                    sizeof(address));
    }

    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!bindings.empty()) {
        std::vector<VkDescriptorPoolSize> pool_sizes{
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, std::max(1u, buffer_count)},
            {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, std::max(1u, texel_count)}};
        images.AppendPoolSizes(pool_sizes);
        VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = static_cast<std::uint32_t>(pool_sizes.size());
        pool_info.pPoolSizes = pool_sizes.data();
        if (VkResult r = vkCreateDescriptorPool(device, &pool_info, nullptr, &objects.pool);
            r != VK_SUCCESS) {
            return Fail("vkCreateDescriptorPool", r);
        }
        VkDescriptorSetAllocateInfo set_alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        set_alloc.descriptorPool = objects.pool;
        set_alloc.descriptorSetCount = 1;
        set_alloc.pSetLayouts = &objects.set_layout;
        if (VkResult r = vkAllocateDescriptorSets(device, &set_alloc, &set); r != VK_SUCCESS) {
            return Fail("vkAllocateDescriptorSets", r);
        }
        std::vector<VkDescriptorBufferInfo> infos(buffer_count);
        std::vector<VkWriteDescriptorSet> writes(buffer_count + texel_count);
        for (std::uint32_t i = 0; i < buffer_count + texel_count; ++i) {
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[i].dstSet = set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            if (i < buffer_count) {
                infos[i] = {objects.buffers[i], 0, VK_WHOLE_SIZE};
                writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                writes[i].pBufferInfo = &infos[i];
            } else {
                writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
                writes[i].pTexelBufferView = &objects.views[i - buffer_count];
            }
        }
        if (!writes.empty()) {
            vkUpdateDescriptorSets(device, buffer_count + texel_count, writes.data(), 0, nullptr);
        }
        images.WriteDescriptors(set, first_image_binding);
    }

    VkCommandPoolCreateInfo command_pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    command_pool_info.queueFamilyIndex = impl_->queue_family;
    if (VkResult r =
            vkCreateCommandPool(device, &command_pool_info, nullptr, &objects.command_pool);
        r != VK_SUCCESS) {
        return Fail("vkCreateCommandPool", r);
    }
    VkCommandBufferAllocateInfo cmd_alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmd_alloc.commandPool = objects.command_pool;
    cmd_alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmd_alloc.commandBufferCount = 1;
    VkCommandBuffer cmd;
    if (VkResult r = vkAllocateCommandBuffers(device, &cmd_alloc, &cmd); r != VK_SUCCESS) {
        return Fail("vkAllocateCommandBuffers", r);
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    if (std::string e = images.RecordUploads(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
        !e.empty()) {
        return e;
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, objects.pipeline);
    if (set) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, objects.layout, 0, 1, &set, 0,
                                nullptr);
    }
    if (!job.push_constants.empty()) {
        vkCmdPushConstants(cmd, objects.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           static_cast<std::uint32_t>(job.push_constants.size()),
                           job.push_constants.data());
    }
    vkCmdDispatch(cmd, job.groups_x, job.groups_y, job.groups_z);
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
    images.RecordReadbacks(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
    if (VkResult r = vkEndCommandBuffer(cmd); r != VK_SUCCESS) {
        return Fail("vkEndCommandBuffer", r);
    }

    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (VkResult r = vkCreateFence(device, &fence_info, nullptr, &objects.fence); r != VK_SUCCESS) {
        return Fail("vkCreateFence", r);
    }
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (VkResult r = vkQueueSubmit(impl_->queue, 1, &submit, objects.fence); r != VK_SUCCESS) {
        return Fail("vkQueueSubmit", r);
    }
    // Bounded wait: a shader that loops forever fails the test instead of hanging it.
    if (VkResult r = vkWaitForFences(device, 1, &objects.fence, VK_TRUE, 20'000'000'000ull);
        r != VK_SUCCESS) {
        vkDeviceWaitIdle(device);
        return Fail("vkWaitForFences", r);
    }
    for (std::uint32_t i = 0; i < buffer_count; ++i) {
        std::memcpy(job.buffers[i].data(), mapped[i], job.buffers[i].size() * 4);
    }
    images.CopyOut(job.images);
    return {};
}

} // namespace ZqTest
