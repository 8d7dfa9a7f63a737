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

} // namespace

struct VulkanCompute::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    std::mutex mutex;

    // Every feature the device offers is switched on, so that modules using Int8, Int16,
    // Int64, 8/16-bit storage and similar capabilities may run.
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

VulkanCompute* VulkanCompute::Get() {
    static std::once_flag once;
    static std::unique_ptr<VulkanCompute> instance;
    std::call_once(once, [] {
        std::unique_ptr<VulkanCompute> candidate{new VulkanCompute};
        if (candidate->Init(const_cast<std::string&>(Error()))) {
            instance = std::move(candidate);
        }
    });
    return instance.get();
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

bool VulkanCompute::Init(std::string& error) {
    impl_ = new Impl;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "zq-compute-test";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    if (VkResult r = vkCreateInstance(&instance_info, nullptr, &impl_->instance); r != VK_SUCCESS) {
        error = Fail("vkCreateInstance", r);
        return false;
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

    impl_->features.pNext = &impl_->features11;
    impl_->features11.pNext = &impl_->features12;
    impl_->features12.pNext = &impl_->features13;
    vkGetPhysicalDeviceFeatures2(impl_->physical, &impl_->features);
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
    if (VkResult r = vkCreateDevice(impl_->physical, &device_info, nullptr, &impl_->device);
        r != VK_SUCCESS) {
        error = Fail("vkCreateDevice", r);
        return false;
    }
    vkGetDeviceQueue(impl_->device, impl_->queue_family, 0, &impl_->queue);
    return true;
}

VulkanCompute::~VulkanCompute() {
    if (!impl_) {
        return;
    }
    if (impl_->device) {
        vkDestroyDevice(impl_->device, nullptr);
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
    std::vector<VkDescriptorSetLayoutBinding> bindings(buffer_count + texel_count);
    for (std::uint32_t i = 0; i < buffer_count + texel_count; ++i) {
        bindings[i] = {i,
                       i < buffer_count ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                        : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER,
                       1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = buffer_count + texel_count;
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
    if (buffer_count + texel_count > 0) {
        const VkDescriptorPoolSize pool_sizes[] = {
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, std::max(1u, buffer_count)},
            {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, std::max(1u, texel_count)}};
        VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = 2;
        pool_info.pPoolSizes = pool_sizes;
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
        vkUpdateDescriptorSets(device, buffer_count + texel_count, writes.data(), 0, nullptr);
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
    return {};
}

} // namespace ZqTest
