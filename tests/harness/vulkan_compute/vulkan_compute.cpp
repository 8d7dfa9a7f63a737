/*
 * Runs compute shaders on a real Vulkan device for tests and gives the results back in the
 * caller's job. Two process-wide devices, one plain and one validated, are opened on first
 * request, and a failed opening is remembered with its reason. A run builds its pipeline, buffers,
 * images and descriptors from scratch, records uploads, dispatch and readbacks into one
 * submission, then copies the mapped memory back. Errors travel as strings, empty meaning success,
 * and guards release the Vulkan objects on every return path. A mutex in each device serialises
 * its runs and module checks.
 */
#include "harness/vulkan_compute/vulkan_compute.h"

#include "harness/vulkan_device/vulkan_device.h"

#include <vulkan/vulkan.h>

// Vulkan structures are written as {sType} with the rest zeroed, the C API's own idiom.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace ZqTest {

namespace {
// Atomic because Opened() may read it on one thread while another is inside a first Get().
std::atomic<bool> g_opened{false};
} // namespace

struct VulkanCompute::Impl {
    TestDevice vk;
    // Held for the whole of Run and CreateShaderModule, which share the device; Run also resets
    // the device's message list.
    std::mutex mutex;
};

// Tries to open the device once per process. After a failure the instance stays null, so later
// calls return null at once and Error() still holds the reason.
VulkanCompute* VulkanCompute::Get() {
    static std::once_flag once;
    static std::unique_ptr<VulkanCompute> instance;
    std::call_once(once, [] {
        // Set before the attempt, so Opened() is true even when opening fails.
        g_opened = true;
        std::unique_ptr<VulkanCompute> candidate{new VulkanCompute};
        // Error() hands out a const reference to a static string that is not itself const, so
        // writing through the cast is well defined.
        if (candidate->Init(const_cast<std::string&>(Error()), false)) {
            instance = std::move(candidate);
        }
    });
    return instance.get();
}

// Works as Get() does, but with its own flag, instance and error string, so one process can hold a
// plain and a validated device side by side.
VulkanCompute* VulkanCompute::GetValidated() {
    static std::once_flag once;
    static std::unique_ptr<VulkanCompute> instance;
    std::call_once(once, [] {
        g_opened = true;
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

// Turns a missing device into an abort with the stored reason, so callers get a reference and need
// no null check.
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

bool VulkanCompute::Opened() {
    return g_opened;
}

const std::string& VulkanCompute::Error() {
    static std::string error;
    return error;
}

// Opens the device and caches the properties that tests ask about. On failure it leaves the reason
// in error and returns false; the caller then drops the object, and its destructor frees the Impl
// allocated here.
bool VulkanCompute::Init(std::string& error, bool validated) {
    impl_ = new Impl;
    TestDevice& vk = impl_->vk;
    error = vk.Open("zq-compute-test", validated, VK_QUEUE_COMPUTE_BIT);
    if (!error.empty()) {
        return false;
    }
    device_name_ = vk.name;
    image_atomic_float_min_max_ = vk.atomic_float2.shaderImageFloat32AtomicMinMax == VK_TRUE;
    VkPhysicalDeviceVulkan12Properties props12{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES};
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    // The Vulkan 1.2 properties are filled in only because they are chained here; without the link
    // they would stay zero and every float control would read as unsupported.
    props2.pNext = &props12;
    vkGetPhysicalDeviceProperties2(vk.physical, &props2);
    // The two independence fields are true for anything other than NONE, so a device that allows
    // separate settings for 32-bit floats only also counts as independent.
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
    return true;
}

VulkanCompute::~VulkanCompute() {
    delete impl_;
}

// Checks whether the driver accepts the words: the module is destroyed again at once, and only the
// result code decides the returned string.
std::string VulkanCompute::CreateShaderModule(std::span<const std::uint32_t> words) {
    std::scoped_lock lock{impl_->mutex};
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = words.size_bytes();
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (VkResult r = vkCreateShaderModule(impl_->vk.device, &info, nullptr, &module);
        r != VK_SUCCESS) {
        return VkFailed("vkCreateShaderModule", r);
    }
    vkDestroyShaderModule(impl_->vk.device, module, nullptr);
    return {};
}

bool VulkanCompute::SupportsUniformTexelFormat(std::uint32_t format) const {
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(impl_->vk.physical, static_cast<VkFormat>(format),
                                        &properties);
    // Looks at the buffer features, since a format's support in images says nothing about its use
    // in texel buffers.
    return (properties.bufferFeatures & VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT) != 0;
}

std::string VulkanCompute::Run(std::span<const std::uint32_t> words, ComputeJob& job) {
    std::scoped_lock lock{impl_->mutex};
    // Messages left by earlier use of the device would otherwise be counted against this run.
    impl_->vk.messages.clear();
    return impl_->vk.Checked(RunUnchecked(words, job));
}

// Does the work of Run, which must already hold the mutex. The job's storage buffers are
// overwritten only after a successful submission, so an early error return leaves their contents
// as they were.
std::string VulkanCompute::RunUnchecked(std::span<const std::uint32_t> words, ComputeJob& job) {
    TestDevice& vk = impl_->vk;
    VkDevice device = vk.device;
    // The run's buffers and their memory, released after the views of them below.
    RunMemory memory{device, vk.memory};
    std::vector<VkBuffer> buffers;

    // Everything else created below is released by this guard, whatever step fails.
    struct Objects {
        VkDevice device;
        VkShaderModule module = VK_NULL_HANDLE;
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        std::vector<VkBufferView> views;
        // Vulkan ignores null handles in destroy calls, so this works after a failure at any step.
        // Locals die in reverse order: the images go first, then these objects, then the buffers
        // that the views refer to.
        ~Objects() {
            for (VkBufferView view : views) {
                vkDestroyBufferView(device, view, nullptr);
            }
            vkDestroyDescriptorPool(device, pool, nullptr);
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            vkDestroyShaderModule(device, module, nullptr);
        }
    } objects{device};

    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = words.size_bytes();
    module_info.pCode = words.data();
    if (VkResult r = vkCreateShaderModule(device, &module_info, nullptr, &objects.module);
        r != VK_SUCCESS) {
        return VkFailed("vkCreateShaderModule", r);
    }

    const std::uint32_t buffer_count = static_cast<std::uint32_t>(job.buffers.size());
    const std::uint32_t texel_count = static_cast<std::uint32_t>(job.texel_buffers.size());
    ImageSet images{device, vk.memory};
    if (std::string e = images.Create(job.images, job.samplers); !e.empty()) {
        return e;
    }
    std::vector<VkDescriptorSetLayoutBinding> bindings(buffer_count + texel_count);
    // Binding numbers follow the order storage buffers, texel buffers, images. With 2 storage
    // buffers and 1 texel buffer, the storage buffers take 0 and 1, the texel buffer takes 2, and
    // the image bindings start at 3. Shaders must declare their bindings to match.
    for (std::uint32_t i = 0; i < buffer_count + texel_count; ++i) {
        bindings[i] = {i,
                       i < buffer_count ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                        : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER,
                       1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    const std::uint32_t first_image_binding = buffer_count + texel_count;
    images.AppendBindings(first_image_binding, VK_SHADER_STAGE_COMPUTE_BIT, bindings);
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // May be zero for a job without resources; the empty layout is still created because the
    // pipeline layout refers to it.
    set_info.bindingCount = static_cast<std::uint32_t>(bindings.size());
    set_info.pBindings = bindings.data();
    if (VkResult r = vkCreateDescriptorSetLayout(device, &set_info, nullptr, &objects.set_layout);
        r != VK_SUCCESS) {
        return VkFailed("vkCreateDescriptorSetLayout", r);
    }
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0,
                              static_cast<std::uint32_t>(job.push_constants.size())};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &objects.set_layout;
    // A push constant range of size zero is not valid, so an empty block declares no range at all.
    layout_info.pushConstantRangeCount = job.push_constants.empty() ? 0 : 1;
    layout_info.pPushConstantRanges = &range;
    if (VkResult r = vkCreatePipelineLayout(device, &layout_info, nullptr, &objects.layout);
        r != VK_SUCCESS) {
        return VkFailed("vkCreatePipelineLayout", r);
    }
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = objects.module;
    // The shader's entry point must have this name.
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = objects.layout;
    if (VkResult r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                              &objects.pipeline);
        r != VK_SUCCESS) {
        return VkFailed("vkCreateComputePipelines", r);
    }

    // Host-visible, coherent buffers: simple and plenty fast on a CPU device.
    std::vector<void*> mapped(buffer_count + texel_count);
    // Uses the same index order as the bindings, so mapped[i] and buffers[i] belong to binding i.
    // Views are added for texel buffers only, so the view of binding i is views[i - buffer_count].
    for (std::uint32_t i = 0; i < buffer_count + texel_count; ++i) {
        const bool texel = i >= buffer_count;
        const std::vector<std::uint32_t>& data =
            texel ? job.texel_buffers[i - buffer_count].data : job.buffers[i];
        VkBuffer buffer;
        if (std::string e =
                memory.HostBuffer(data.size() * sizeof(std::uint32_t),
                                  texel ? VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT
                                        : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                  buffer, &mapped[i], vk.features12.bufferDeviceAddress == VK_TRUE);
            !e.empty()) {
            return e;
        }
        buffers.push_back(buffer);
        std::memcpy(mapped[i], data.data(), data.size() * 4);
        if (texel) {
            VkBufferViewCreateInfo view_info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
            view_info.buffer = buffer;
            view_info.format = static_cast<VkFormat>(job.texel_buffers[i - buffer_count].format);
            view_info.range = VK_WHOLE_SIZE;
            VkBufferView view;
            if (VkResult r = vkCreateBufferView(device, &view_info, nullptr, &view);
                r != VK_SUCCESS) {
                return VkFailed("vkCreateBufferView", r);
            }
            objects.views.push_back(view);
        }
    }

    // Patches wait until every buffer exists, as one may point at a buffer created after its own.
    // They change the mapped memory, not the job, but the copy back at the end brings the patched
    // addresses into job.buffers too.
    for (const DeviceAddressPatch& patch : job.device_addresses) {
        if (vk.features12.bufferDeviceAddress != VK_TRUE) {
            return "device addresses asked for without bufferDeviceAddress";
        }
        // An address fills two dwords: in a buffer of 4 dwords, dword 2 passes (2 + 2 = 4) and
        // dword 3 is refused (5 > 4). The sum is done in 64 bits so that a huge index cannot wrap
        // round. Only storage buffers can be patched or pointed at.
        if (patch.buffer >= buffer_count || patch.target >= buffer_count ||
            std::uint64_t{patch.dword} + 2 > job.buffers[patch.buffer].size()) {
            return "device address patch outside the buffers";
        }
        VkBufferDeviceAddressInfo address_info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
        address_info.buffer = buffers[patch.target];
        const std::uint64_t address =
            vkGetBufferDeviceAddress(device, &address_info) + patch.byte_offset;
        // Copied bytewise because an odd dword index puts the 64-bit address off its natural
        // alignment.
        std::memcpy(static_cast<std::uint32_t*>(mapped[patch.buffer]) + patch.dword, &address,
                    sizeof(address));
    }

    // Stays null for a job without bindings; the recording below then binds no set.
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!bindings.empty()) {
        // A pool size must ask for at least one descriptor, hence the minimum of 1 for a kind the
        // job doesn't use.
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
            return VkFailed("vkCreateDescriptorPool", r);
        }
        VkDescriptorSetAllocateInfo set_alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        set_alloc.descriptorPool = objects.pool;
        set_alloc.descriptorSetCount = 1;
        set_alloc.pSetLayouts = &objects.set_layout;
        if (VkResult r = vkAllocateDescriptorSets(device, &set_alloc, &set); r != VK_SUCCESS) {
            return VkFailed("vkAllocateDescriptorSets", r);
        }
        // Both vectors get their full size up front because the writes keep pointers into infos;
        // growing it in the loop would leave them dangling.
        std::vector<VkDescriptorBufferInfo> infos(buffer_count);
        std::vector<VkWriteDescriptorSet> writes(buffer_count + texel_count);
        for (std::uint32_t i = 0; i < buffer_count + texel_count; ++i) {
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[i].dstSet = set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            if (i < buffer_count) {
                infos[i] = {buffers[i], 0, VK_WHOLE_SIZE};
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
        // The images fill in their own bindings, starting where the buffers' bindings end, the
        // same start as given to AppendBindings.
        images.WriteDescriptors(set, first_image_binding);
    }

    // Order matters in the recording: image uploads come before the dispatch that reads them, and
    // readbacks after the dispatch that writes. The copies after this call rely on the device
    // having finished by the time it returns.
    const std::string submitted = vk.Submit([&](VkCommandBuffer cmd) -> std::string {
        if (std::string e = images.RecordUploads(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
            !e.empty()) {
            return e;
        }
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, objects.pipeline);
        if (set) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, objects.layout, 0, 1, &set,
                                    0, nullptr);
        }
        if (!job.push_constants.empty()) {
            vkCmdPushConstants(cmd, objects.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                               static_cast<std::uint32_t>(job.push_constants.size()),
                               job.push_constants.data());
        }
        vkCmdDispatch(cmd, job.groups_x, job.groups_y, job.groups_z);
        // Makes the shader's writes visible to the host. Coherent memory removes the need for
        // flush and invalidate calls, but not for this dependency.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                             0, 1, &barrier, 0, nullptr, 0, nullptr);
        images.RecordReadbacks(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
        return {};
    });
    if (!submitted.empty()) {
        return submitted;
    }
    // Only storage buffers are copied back, since a shader cannot write uniform texel buffers.
    // Each vector keeps its size, which is also the size its buffer was created with.
    for (std::uint32_t i = 0; i < buffer_count; ++i) {
        std::memcpy(job.buffers[i].data(), mapped[i], job.buffers[i].size() * 4);
    }
    images.CopyOut(job.images);
    return {};
}

} // namespace ZqTest
