/*
 * Holds the images and samplers a shader under test reads or writes, and moves their texels to the
 * GPU and back. Create makes the Vulkan objects and fills a mapped staging buffer per image. The
 * binding methods then describe them to a descriptor set, RecordUploads and RecordReadbacks record
 * transfers around the shader's work, and CopyOut fetches the results. Impl keeps parallel lists
 * indexed by image, and the methods rely on their shared order. Multisampled images cannot be the
 * target of a buffer copy, so a small compute pass fills them, and they are not read back.
 */
#include "harness/vulkan_images/vulkan_images.h"

#include "harness/vulkan_device/vulkan_device.h"

// Vulkan structures are written as {sType} with the rest zeroed, the C API's own idiom.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstring>

#include "ms_fill.comp.h"

namespace ZqTest {

namespace {

// Formats outside these two are treated as colour, so another depth format has to be added here
// before AspectOf picks the right aspect for it.
bool IsDepthFormat(VkFormat format) {
    return format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D16_UNORM;
}

// Views, barriers and copy regions all take their aspect from here, which keeps them in agreement
// about the same image.
VkImageAspectFlags AspectOf(VkFormat format) {
    return IsDepthFormat(format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// Derives the image's dimension from the view the test asks for. Whatever is not 1D or 3D, such as
// a 2D array, is backed by a 2D image.
VkImageType ImageTypeOf(VkImageViewType view_type) {
    switch (view_type) {
    case VK_IMAGE_VIEW_TYPE_1D:
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
        return VK_IMAGE_TYPE_1D;
    case VK_IMAGE_VIEW_TYPE_3D:
        return VK_IMAGE_TYPE_3D;
    default:
        return VK_IMAGE_TYPE_2D;
    }
}

/// Texels of one layer of `level`.
std::uint64_t LevelTexels(const TestImage& image, std::uint32_t level) {
    // Each side halves per level and stops at 1, as Vulkan's mip chain does. An 8 by 2 image at
    // level 2 is 2 by 1, since 2 >> 2 gives 0 and is raised to 1. The 64-bit sides keep the
    // product from wrapping early.
    const std::uint64_t w = std::max(1u, image.width >> level);
    const std::uint64_t h = std::max(1u, image.height >> level);
    const std::uint64_t d = std::max(1u, image.depth >> level);
    return w * h * d;
}

// The number of 32-bit words a description must supply, over all levels, layers and samples. An 8
// by 8 image with 2 levels and 3 layers has (64 + 16) * 3 = 240, and one with a single level and 4
// samples has 256.
std::uint64_t TotalTexels(const TestImage& image) {
    std::uint64_t total = 0;
    for (std::uint32_t level = 0; level < image.levels; ++level) {
        total += LevelTexels(image, level) * image.layers;
    }
    return total * image.samples;
}

/// One copy region per level, all layers, packed level after level as `data` holds them.
std::vector<VkBufferImageCopy> LevelRegions(const TestImage& image) {
    // Upload and read-back both use these regions, so texels return to the position in data they
    // came from.
    std::vector<VkBufferImageCopy> regions;
    VkDeviceSize offset = 0;
    for (std::uint32_t level = 0; level < image.levels; ++level) {
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {AspectOf(static_cast<VkFormat>(image.format)), level, 0,
                                   image.layers};
        region.imageExtent = {std::max(1u, image.width >> level),
                              std::max(1u, image.height >> level),
                              std::max(1u, image.depth >> level)};
        regions.push_back(region);
        // Offsets are in bytes at four per texel. With an 8 by 8 image of 2 layers, level 0 starts
        // at 0 and level 1 at 64 * 2 * 4 = 512.
        offset += LevelTexels(image, level) * image.layers * 4;
    }
    return regions;
}

} // namespace

// Owns everything ImageSet creates. The lists from descriptions to staging_buffers, samplers
// apart, hold one entry per image in the order given to Create, so a new per-image list has to be
// filled on every path of that loop.
struct ImageSet::Impl {
    Impl(VkDevice device_, const VkPhysicalDeviceMemoryProperties& properties)
        : device{device_}, memory{device_, properties} {}

    // Borrowed from the caller, who must keep the device alive longer than the set.
    VkDevice device;
    /// The images' memory and the staging buffers.
    RunMemory memory;
    // A copy of the caller's list, so recording and binding do not depend on that list staying
    // unchanged after Create.
    std::vector<TestImage> descriptions;
    std::vector<VkImage> images;
    // One view over all levels for an ordinary image, or one view per level when per_mip is set.
    // WriteDescriptors writes them as one array in this order.
    std::vector<std::vector<VkImageView>> views;
    // An R32_UINT view for each multisampled image and a null handle for the others, which keeps
    // the index equal to the image's.
    std::vector<VkImageView> fill_views;
    std::vector<VkSampler> samplers;
    std::vector<void*> staging; ///< per image: its mapped staging memory (upload and read-back)
    // The buffers behind the mapped pointers above. They belong to memory, so the destructor does
    // not destroy them itself.
    std::vector<VkBuffer> staging_buffers;
    // The multisample fill pass.
    VkShaderModule fill_module = VK_NULL_HANDLE;
    // The layout, pipeline and module are created only when Create meets a multisampled image.
    // Otherwise they stay null.
    VkDescriptorSetLayout fill_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout fill_layout = VK_NULL_HANDLE;
    VkPipeline fill_pipeline = VK_NULL_HANDLE;
    // Created while recording the fill. Being non-null also tells RecordUploads that the one
    // permitted multisampled image has been used.
    VkDescriptorPool fill_pool = VK_NULL_HANDLE;

    std::string CreateFillPipeline();
};

// Only stores the device and prepares the memory helper. The set is empty until Create is called.
ImageSet::ImageSet(VkDevice device, const VkPhysicalDeviceMemoryProperties& memory)
    : impl_{new Impl{device, memory}} {
}

// Releases whatever exists, including the remains of a Create that failed half way, since null
// handles are ignored. Work that uses these objects must have finished on the GPU before this
// runs.
ImageSet::~ImageSet() {
    VkDevice device = impl_->device;
    vkDestroyPipeline(device, impl_->fill_pipeline, nullptr);
    vkDestroyPipelineLayout(device, impl_->fill_layout, nullptr);
    vkDestroyDescriptorSetLayout(device, impl_->fill_set_layout, nullptr);
    vkDestroyDescriptorPool(device, impl_->fill_pool, nullptr);
    vkDestroyShaderModule(device, impl_->fill_module, nullptr);
    for (VkSampler sampler : impl_->samplers) {
        vkDestroySampler(device, sampler, nullptr);
    }
    // All views, including the fill views, go before the images they were made from.
    for (const auto& views : impl_->views) {
        for (VkImageView view : views) {
            vkDestroyImageView(device, view, nullptr);
        }
    }
    for (VkImageView view : impl_->fill_views) {
        vkDestroyImageView(device, view, nullptr);
    }
    for (VkImage image : impl_->images) {
        vkDestroyImage(device, image, nullptr);
    }
    // Frees the images' memory and the staging buffers through the memory member, and so has to
    // come after the images are destroyed.
    delete impl_;
}

// Builds the compute pipeline that writes staging words into a multisampled image. Each handle
// goes straight into its member, so the ImageSet destructor cleans up after a failure at any step.
std::string ImageSet::Impl::CreateFillPipeline() {
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // The size in bytes, which sizeof yields only because kMsFillSpirv is an array. A pointer
    // would give the wrong number here.
    module_info.codeSize = sizeof(kMsFillSpirv);
    module_info.pCode = kMsFillSpirv;
    if (VkResult r = vkCreateShaderModule(device, &module_info, nullptr, &fill_module);
        r != VK_SUCCESS) {
        return VkFailed("vkCreateShaderModule (multisample fill)", r);
    }
    // Binding 0 is the image to fill and binding 1 the staging buffer. RecordUploads writes its
    // two descriptors to the same numbers and types.
    const VkDescriptorSetLayoutBinding bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = 2;
    set_info.pBindings = bindings;
    if (VkResult r = vkCreateDescriptorSetLayout(device, &set_info, nullptr, &fill_set_layout);
        r != VK_SUCCESS) {
        return VkFailed("vkCreateDescriptorSetLayout (multisample fill)", r);
    }
    // Eight bytes hold the width and height as two 32-bit integers, pushed by RecordUploads.
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &fill_set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    if (VkResult r = vkCreatePipelineLayout(device, &layout_info, nullptr, &fill_layout);
        r != VK_SUCCESS) {
        return VkFailed("vkCreatePipelineLayout (multisample fill)", r);
    }
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = fill_module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = fill_layout;
    if (VkResult r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                              &fill_pipeline);
        r != VK_SUCCESS) {
        return VkFailed("vkCreateComputePipelines (multisample fill)", r);
    }
    return {};
}

// Creates images, views, staging buffers and samplers, and returns an empty string or the first
// failure. It appends to the lists, so it is meant to run once per set and before any other
// method. After an error the objects made so far stay until the destructor.
std::string ImageSet::Create(const std::vector<TestImage>& images,
                             const std::vector<TestSampler>& samplers) {
    Impl& s = *impl_;
    VkDevice device = s.device;
    // Stored before any check, so after a failed Create there can be more descriptions than
    // images. The set should then only be destroyed.
    s.descriptions = images;
    bool any_multisampled = false;
    for (const TestImage& desc : images) {
        const VkFormat format = static_cast<VkFormat>(desc.format);
        const bool multisampled = desc.samples > 1;
        any_multisampled |= multisampled;
        // An exact match is required, because the staging buffer is sized from data while the copy
        // regions are computed from the dimensions. A 4 by 4 image with 2 layers must come with 32
        // words. Fewer would let the copy read past the buffer.
        if (TotalTexels(desc) != desc.data.size()) {
            return "image data of " + std::to_string(desc.data.size()) + " texels, the image has " +
                   std::to_string(TotalTexels(desc));
        }
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        const VkImageViewType view_type = static_cast<VkImageViewType>(desc.view_type);
        info.imageType = ImageTypeOf(view_type);
        info.format = format;
        info.extent = {desc.width, desc.height, desc.depth};
        info.mipLevels = desc.levels;
        info.arrayLayers = desc.layers;
        info.samples = static_cast<VkSampleCountFlagBits>(desc.samples);
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Both transfer directions are requested: destination for the upload, source for the
        // read-back. An image is then either a storage or a sampled one, never both, except for
        // the multisample case below.
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                     (desc.storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT);
        if (multisampled) {
            // Filled through a 32-bit unsigned storage view.
            info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
            // The fill view's format may differ from the image's, and Vulkan permits that only for
            // images created as mutable.
            info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        }
        VkImage image;
        if (VkResult r = vkCreateImage(device, &info, nullptr, &image); r != VK_SUCCESS) {
            return VkFailed("vkCreateImage", r);
        }
        // Listed at once, so the destructor finds the image even if a later step fails.
        s.images.push_back(image);
        if (std::string e = s.memory.BindImage(image); !e.empty()) {
            return e;
        }
        // The reference is valid only within this pass of the loop, as the next emplace_back may
        // move the inner vectors.
        auto& views = s.views.emplace_back();
        // A per_mip image with 3 levels gets three views of one level each, an ordinary one a
        // single view of all 3. AppendBindings and AppendPoolSizes repeat this count, so the three
        // must change together.
        const std::uint32_t view_count = desc.per_mip ? desc.levels : 1;
        for (std::uint32_t v = 0; v < view_count; ++v) {
            VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view_info.image = image;
            view_info.viewType = view_type;
            view_info.format = format;
            view_info.subresourceRange = {AspectOf(format), desc.per_mip ? v : 0,
                                          desc.per_mip ? 1 : desc.levels, 0, desc.layers};
            VkImageView view;
            if (VkResult r = vkCreateImageView(device, &view_info, nullptr, &view);
                r != VK_SUCCESS) {
                return VkFailed("vkCreateImageView", r);
            }
            views.push_back(view);
        }
        if (multisampled) {
            VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view_info.image = image;
            view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view_info.format = VK_FORMAT_R32_UINT;
            // The fill reaches level 0 of layer 0, the only part this view covers.
            view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            VkImageView view;
            if (VkResult r = vkCreateImageView(device, &view_info, nullptr, &view);
                r != VK_SUCCESS) {
                return VkFailed("vkCreateImageView (multisample fill)", r);
            }
            s.fill_views.push_back(view);
        } else {
            // The placeholder keeps fill_views in step with the images. It is never bound, as the
            // fill branch is entered for multisampled images only.
            s.fill_views.push_back(VK_NULL_HANDLE);
        }
        VkBuffer staging;
        void* mapped = nullptr;
        // The buffer plays up to three roles: copy source for the upload, copy destination for the
        // read-back, and storage buffer for the fill shader.
        const VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                         VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        if (std::string e = s.memory.HostBuffer(desc.data.size() * 4, usage, staging, &mapped);
            !e.empty()) {
            return e;
        }
        // Bytes go in unconverted, so data must already hold the bit patterns of the image's
        // format.
        std::memcpy(mapped, desc.data.data(), desc.data.size() * 4);
        s.staging.push_back(mapped);
        s.staging_buffers.push_back(staging);
    }
    // One pipeline serves the whole set and is built after the loop, so sets without multisampled
    // images never pay for it.
    if (any_multisampled) {
        if (std::string e = s.CreateFillPipeline(); !e.empty()) {
            return e;
        }
    }
    // Samplers use one filter for both directions and one address mode for all three axes, as a
    // test gives a single value for each.
    for (const TestSampler& desc : samplers) {
        VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        info.magFilter = desc.linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        info.minFilter = info.magFilter;
        info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        info.addressModeU = static_cast<VkSamplerAddressMode>(desc.address_mode);
        info.addressModeV = info.addressModeU;
        info.addressModeW = info.addressModeU;
        // With compare off, compareOp is ignored, so its value does not matter then.
        info.compareEnable = desc.compare ? VK_TRUE : VK_FALSE;
        info.compareOp = static_cast<VkCompareOp>(desc.compare_op);
        // A zeroed maxLod would clamp every lookup to level 0. This constant leaves the whole mip
        // chain reachable.
        info.maxLod = VK_LOD_CLAMP_NONE;
        VkSampler sampler;
        if (VkResult r = vkCreateSampler(device, &info, nullptr, &sampler); r != VK_SUCCESS) {
            return VkFailed("vkCreateSampler", r);
        }
        s.samplers.push_back(sampler);
    }
    return {};
}

// Appends one binding per image, then one per sampler, starting at first. Create must have run,
// since the counts come from its lists. WriteDescriptors has to be given the same first, or the
// descriptors land on the wrong numbers.
void ImageSet::AppendBindings(std::uint32_t first, VkShaderStageFlags stages,
                              std::vector<VkDescriptorSetLayoutBinding>& bindings) const {
    std::uint32_t binding = first;
    for (const TestImage& desc : impl_->descriptions) {
        const std::uint32_t count = desc.per_mip ? desc.levels : 1;
        bindings.push_back(
            {binding,
             desc.storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
             count, stages, nullptr});
        // Advances by the array size although an array occupies a single number, which leaves a
        // gap. From first 0, a per_mip image with 3 levels sits at 0, and the next image or
        // sampler at 3.
        binding += count;
    }
    for (std::size_t i = 0; i < impl_->samplers.size(); ++i) {
        bindings.push_back({binding++, VK_DESCRIPTOR_TYPE_SAMPLER, 1, stages, nullptr});
    }
}

// Returns the first number after the set's own bindings, so a caller can place further ones there.
// It repeats the counting of AppendBindings: from 0, a per_mip image of 3 levels and one sampler
// end at 4.
std::uint32_t ImageSet::EndBinding(std::uint32_t first) const {
    std::uint32_t binding = first;
    for (const TestImage& desc : impl_->descriptions) {
        binding += desc.per_mip ? desc.levels : 1;
    }
    return binding + static_cast<std::uint32_t>(impl_->samplers.size());
}

// Counts descriptors rather than bindings, so a per_mip image of 3 levels adds 3. The sizes cover
// one descriptor set.
void ImageSet::AppendPoolSizes(std::vector<VkDescriptorPoolSize>& sizes) const {
    std::uint32_t sampled = 0;
    std::uint32_t storage = 0;
    for (const TestImage& desc : impl_->descriptions) {
        (desc.storage ? storage : sampled) += desc.per_mip ? desc.levels : 1;
    }
    // Kinds that do not occur are left out, because Vulkan requires a pool size to be greater than
    // zero.
    if (sampled > 0) {
        sizes.push_back({VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, sampled});
    }
    if (storage > 0) {
        sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, storage});
    }
    if (!impl_->samplers.empty()) {
        sizes.push_back(
            {VK_DESCRIPTOR_TYPE_SAMPLER, static_cast<std::uint32_t>(impl_->samplers.size())});
    }
}

// Fills the bindings declared by AppendBindings, walking images and samplers in the same order
// with the same steps.
void ImageSet::WriteDescriptors(VkDescriptorSet set, std::uint32_t first) const {
    // The writes keep pointers into the inner vectors. Growing the outer vector moves those but
    // leaves their heap storage in place, so the pointers hold until the update below, provided an
    // inner vector is complete before data() is taken.
    std::vector<std::vector<VkDescriptorImageInfo>> infos;
    std::vector<VkWriteDescriptorSet> writes;
    std::uint32_t binding = first;
    for (std::size_t i = 0; i < impl_->descriptions.size(); ++i) {
        const TestImage& desc = impl_->descriptions[i];
        auto& image_infos = infos.emplace_back();
        for (VkImageView view : impl_->views[i]) {
            // The layout named here must be the one the image has when the shader runs, which is
            // final_layout in RecordUploads.
            image_infos.push_back({VK_NULL_HANDLE, view,
                                   desc.storage ? VK_IMAGE_LAYOUT_GENERAL
                                                : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        }
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = binding;
        write.descriptorCount = static_cast<std::uint32_t>(image_infos.size());
        write.descriptorType =
            desc.storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        write.pImageInfo = image_infos.data();
        writes.push_back(write);
        binding += desc.per_mip ? desc.levels : 1;
    }
    for (VkSampler sampler : impl_->samplers) {
        auto& sampler_info = infos.emplace_back();
        // A pure sampler descriptor has no image, so the view and layout fields are not used.
        sampler_info.push_back({sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = binding++;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        write.pImageInfo = sampler_info.data();
        writes.push_back(write);
    }
    if (!writes.empty()) {
        vkUpdateDescriptorSets(impl_->device, static_cast<std::uint32_t>(writes.size()),
                               writes.data(), 0, nullptr);
    }
}

// Records the transfer of every image from staging to GPU and leaves it in the layout its
// descriptor promises. The stages argument names the shader stages that will use the images and
// must wait. It has to be recorded before that work and outside a rendering instance, and an error
// text means the command buffer is incomplete.
std::string ImageSet::RecordUploads(VkCommandBuffer cmd, VkPipelineStageFlags2 stages) {
    Impl& s = *impl_;
    for (std::size_t i = 0; i < s.images.size(); ++i) {
        const TestImage& desc = s.descriptions[i];
        const VkFormat format = static_cast<VkFormat>(desc.format);
        const VkImageLayout final_layout =
            desc.storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = s.images[i];
        barrier.subresourceRange = {AspectOf(format), 0, desc.levels, 0, desc.layers};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        // The dependency points at barrier, so changing its fields and recording again reuses
        // both. The first use prepares the image for writing, the second hands it to the shader.
        dependency.pImageMemoryBarriers = &barrier;
        const bool multisampled = desc.samples > 1;

        // A fresh image has nothing to wait for, and UNDEFINED allows its old contents to be
        // thrown away. That is fine because the upload rewrites every texel the description
        // covers.
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (multisampled) {
            barrier.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
            barrier.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
            // Storage writes from the fill shader need the GENERAL layout, while a buffer copy
            // uses the transfer layout.
            barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        } else {
            barrier.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        }
        vkCmdPipelineBarrier2(cmd, &dependency);

        if (multisampled) {
            VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1},
                                            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
            VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            pool_info.maxSets = 1;
            pool_info.poolSizeCount = 2;
            pool_info.pPoolSizes = sizes;
            // A second multisampled image finds the pool already made and is refused, since the
            // pool holds one set and the member one pool. Recording uploads twice with such an
            // image ends here too.
            if (s.fill_pool != VK_NULL_HANDLE) {
                return "one multisampled image per run";
            }
            if (VkResult r = vkCreateDescriptorPool(s.device, &pool_info, nullptr, &s.fill_pool);
                r != VK_SUCCESS) {
                return VkFailed("vkCreateDescriptorPool (multisample fill)", r);
            }
            VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            alloc.descriptorPool = s.fill_pool;
            alloc.descriptorSetCount = 1;
            alloc.pSetLayouts = &s.fill_set_layout;
            VkDescriptorSet set;
            if (VkResult r = vkAllocateDescriptorSets(s.device, &alloc, &set); r != VK_SUCCESS) {
                return VkFailed("vkAllocateDescriptorSets (multisample fill)", r);
            }
            const VkDescriptorImageInfo image_info{VK_NULL_HANDLE, s.fill_views[i],
                                                   VK_IMAGE_LAYOUT_GENERAL};
            const VkDescriptorBufferInfo buffer_info{s.staging_buffers[i], 0, VK_WHOLE_SIZE};
            VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                              {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
            writes[0].dstSet = set;
            writes[0].dstBinding = 0;
            writes[0].descriptorCount = 1;
            writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            writes[0].pImageInfo = &image_info;
            writes[1].dstSet = set;
            writes[1].dstBinding = 1;
            writes[1].descriptorCount = 1;
            writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[1].pBufferInfo = &buffer_info;
            // The set must be written before it is bound below.
            vkUpdateDescriptorSets(s.device, 2, writes, 0, nullptr);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.fill_pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.fill_layout, 0, 1, &set,
                                    0, nullptr);
            const std::uint32_t size[2] = {desc.width, desc.height};
            vkCmdPushConstants(cmd, s.fill_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, size);
            // One workgroup per pixel and sample: 8 by 8 with 4 samples dispatches 256, the same
            // as the number of words in the staging buffer of such a single-layer image.
            vkCmdDispatch(cmd, desc.width, desc.height, desc.samples);
            // The barrier now starts from the fill pass: its storage writes must be finished and
            // available before the shader under test reads the image.
            barrier.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
            barrier.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
            barrier.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
        } else {
            const std::vector<VkBufferImageCopy> regions = LevelRegions(desc);
            vkCmdCopyBufferToImage(cmd, s.staging_buffers[i], s.images[i],
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   static_cast<std::uint32_t>(regions.size()), regions.data());
            // For ordinary images the source is the copy instead. Both branches set the old layout
            // to what the first barrier established, as the two have to agree.
            barrier.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        }
        barrier.dstStageMask = stages;
        // Covers sampled reads as well as storage reads and writes, so one mask fits either kind
        // of image.
        barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT |
                                VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                                VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
        barrier.newLayout = final_layout;
        vkCmdPipelineBarrier2(cmd, &dependency);
    }
    return {};
}

// Records the way back, after the shader's work: each image is copied over its own staging buffer,
// replacing the uploaded texels. The stages should be those passed to RecordUploads, so that the
// copies wait for the shaders. Sampled images are copied too and return unchanged.
void ImageSet::RecordReadbacks(VkCommandBuffer cmd, VkPipelineStageFlags2 stages) {
    Impl& s = *impl_;
    for (std::size_t i = 0; i < s.images.size(); ++i) {
        const TestImage& desc = s.descriptions[i];
        if (desc.samples > 1) {
            continue; // copies of multisampled images do not exist; they are only read
        }
        const VkFormat format = static_cast<VkFormat>(desc.format);
        VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = s.images[i];
        barrier.subresourceRange = {AspectOf(format), 0, desc.levels, 0, desc.layers};
        barrier.srcStageMask = stages;
        barrier.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                                VK_ACCESS_2_SHADER_SAMPLED_READ_BIT |
                                VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        // Must equal the layout RecordUploads left behind. Naming another one would make the
        // transition invalid and could lose the texels.
        barrier.oldLayout =
            desc.storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        // The image stays in this layout afterwards, so it cannot be used by a shader again
        // without another transition.
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &barrier;
        vkCmdPipelineBarrier2(cmd, &dependency);
        const std::vector<VkBufferImageCopy> regions = LevelRegions(desc);
        // The staging buffer's upload was read by a copy or the fill pass before the shader ran.
        VkBufferMemoryBarrier2 reuse{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
        reuse.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        reuse.srcAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        // The read-back copy has to wait, or it could overwrite words that the upload is still
        // reading.
        reuse.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        reuse.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        reuse.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        reuse.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        reuse.buffer = s.staging_buffers[i];
        reuse.size = VK_WHOLE_SIZE;
        VkDependencyInfo buffer_dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        buffer_dependency.bufferMemoryBarrierCount = 1;
        buffer_dependency.pBufferMemoryBarriers = &reuse;
        vkCmdPipelineBarrier2(cmd, &buffer_dependency);
        vkCmdCopyImageToBuffer(cmd, s.images[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               s.staging_buffers[i], static_cast<std::uint32_t>(regions.size()),
                               regions.data());
    }
    // A single global barrier after the loop covers all the copies and makes their results visible
    // to the CPU before CopyOut reads them.
    VkMemoryBarrier2 to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    to_host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    to_host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    to_host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    to_host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo host_dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    host_dependency.memoryBarrierCount = 1;
    host_dependency.pMemoryBarriers = &to_host;
    vkCmdPipelineBarrier2(cmd, &host_dependency);
}

// Copies the staging memory into the caller's descriptions and may run only once the recorded
// commands have completed. The list must be in the same order as the one given to Create, because
// entries are matched by index, and the loop stops at the shorter of the two.
void ImageSet::CopyOut(std::vector<TestImage>& images) const {
    for (std::size_t i = 0; i < images.size() && i < impl_->staging.size(); ++i) {
        if (images[i].samples > 1) {
            // Multisampled images were not read back, so their data keeps what the caller put in.
            continue;
        }
        // The length comes from the caller's data, which therefore must not have been resized
        // since Create sized the staging buffer from it.
        std::memcpy(images[i].data.data(), impl_->staging[i], images[i].data.size() * 4);
    }
}

} // namespace ZqTest
