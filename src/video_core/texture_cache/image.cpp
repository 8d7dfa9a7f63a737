/*
 * Creates the Vulkan images that stand for a guest image description, hands out their views and
 * tracks their layouts. The constructor derives flags and usage from the description, asks the
 * device what it supports, fits the request to that answer and creates the first backing. Backings
 * for other sample counts are cloned from the current one on demand; views and barrier state
 * belong to a backing, and `backing` points to the one in use. GetBarriers only queues barriers
 * and records the new state at once, so the queue must be flushed before the access it prepares.
 * An image of undefined format gets no backing, and the methods that need one assert.
 */
#include "video_core/texture_cache/image.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/reported_inputs.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace VideoCore {
namespace {

using Usage = vk::ImageUsageFlagBits;
using Feature = vk::FormatFeatureFlagBits;

/// The process-wide creation serial: one more for every image with a backing.
std::atomic<u64> image_serial{0};

// A previous access with one of these bits makes GetBarriers emit a barrier even when layout and
// access stay the same, so two storage writes in a row are ordered. Attachment writes are not in
// the mask, so repeating one in the same layout adds no barrier.
constexpr vk::AccessFlags2 WriteAccess = vk::AccessFlagBits2::eShaderWrite |
                                         vk::AccessFlagBits2::eTransferWrite |
                                         vk::AccessFlagBits2::eMemoryWrite;

/// The format features a usage needs of the host format.
vk::FormatFeatureFlags FeaturesOfUsage(vk::ImageUsageFlags usage) {
    // Storage usage and the attachment feedback loop have no counterpart here and are passed over.
    // The constructor calls this after it has taken storage out of the usage.
    vk::FormatFeatureFlags features{};
    if (usage & Usage::eSampled) {
        features |= Feature::eSampledImage;
    }
    if (usage & Usage::eColorAttachment) {
        features |= Feature::eColorAttachment;
    }
    if (usage & Usage::eDepthStencilAttachment) {
        features |= Feature::eDepthStencilAttachment;
    }
    if (usage & Usage::eTransferSrc) {
        features |= Feature::eTransferSrc;
    }
    if (usage & Usage::eTransferDst) {
        features |= Feature::eTransferDst;
    }
    return features;
}

// The C entry point is called directly so that an unsupported format comes back as an ordinary
// result the constructor can branch on. The cast of `properties` relies on the C++ structure
// having the same layout as the C one.
vk::Result QueryImageFormat(const Vulkan::Instance& instance, const vk::ImageCreateInfo& info,
                            vk::ImageFormatProperties& properties) {
    return static_cast<vk::Result>(
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceImageFormatProperties(
            instance.GetPhysicalDevice(), static_cast<VkFormat>(info.format),
            static_cast<VkImageType>(info.imageType), static_cast<VkImageTiling>(info.tiling),
            static_cast<VkImageUsageFlags>(info.usage), static_cast<VkImageCreateFlags>(info.flags),
            reinterpret_cast<VkImageFormatProperties*>(&properties)));
}

/// Levels of a full mip chain of an extent.
u32 FullChainLevels(const vk::Extent3D& extent) {
    // The 1 in the list keeps an extent of zeros at one level. For 1920x1080 the largest side is
    // 1920, whose bit width is 11, so the full chain has 11 levels.
    const u32 largest = std::max({extent.width, extent.height, extent.depth, 1u});
    return static_cast<u32>(std::bit_width(largest));
}

/// Fits the extent, levels and layers of a guest description into what the device can create
/// for this format and usage: Vulkan leaves creation past those limits undefined, and a guest can
/// describe any of them. One warning per distinct description shape.
void FitToDeviceLimits(vk::ImageCreateInfo& info, const vk::ImageFormatProperties& limits) {
    // The requested values are saved before clamping, both to detect a change and to name them in
    // the warning.
    const vk::Extent3D wanted = info.extent;
    const u32 wanted_levels = info.mipLevels;
    const u32 wanted_layers = info.arrayLayers;
    // The upper bound is raised to at least 1 because std::clamp is undefined when its upper bound
    // lies below its lower one, which a reported limit of 0 would cause.
    info.extent.width = std::clamp(info.extent.width, 1u, std::max(limits.maxExtent.width, 1u));
    info.extent.height = std::clamp(info.extent.height, 1u, std::max(limits.maxExtent.height, 1u));
    info.extent.depth = std::clamp(info.extent.depth, 1u, std::max(limits.maxExtent.depth, 1u));
    info.arrayLayers = std::clamp(info.arrayLayers, 1u, std::max(limits.maxArrayLayers, 1u));
    // Levels are fitted after the extent because the full chain depends on the final size. A width
    // of 32768 with 16 levels, cut to 16384, has room for only 15.
    info.mipLevels =
        std::clamp(info.mipLevels, 1u,
                   std::min(std::max(limits.maxMipLevels, 1u), FullChainLevels(info.extent)));
    if (info.extent != wanted || info.mipLevels != wanted_levels ||
        info.arrayLayers != wanted_layers) {
        static Common::ReportedInputs reported;
        // The fields are packed with overlapping ranges: a width above 65535, for instance,
        // reaches into the bits of the height. Two shapes may then share a key, which costs only
        // the second warning, since the clamping is already done.
        const u64 key = u64{wanted.width} ^ u64 { wanted.height } << 16 ^
                        u64 { wanted.depth } << 32 ^ u64 { wanted_levels } << 45 ^
                        u64 { wanted_layers } << 50;
        if (reported.FirstTime(key)) {
            LOG_WARNING(Render_Vulkan,
                        "Image {}x{}x{} with {} levels and {} layers exceeds the device; created "
                        "as {}x{}x{} with {} levels and {} layers",
                        wanted.width, wanted.height, wanted.depth, wanted_levels, wanted_layers,
                        info.extent.width, info.extent.height, info.extent.depth, info.mipLevels,
                        info.arrayLayers);
        }
    }
}

} // namespace

// A function-local static exists from its first use, so the counter does not depend on the
// initialisation order of other source files.
Common::StatCounter& ImageCreateTimeTotal() {
    static Common::StatCounter total{0};
    return total;
}

// A backing on which Create never succeeded has a null image and leaves nothing to release.
// Otherwise the image and its memory go back together to the allocator they came from.
ImageBacking::~ImageBacking() {
    if (image) {
        allocator->DestroyImage(static_cast<VkImage>(image), allocation);
    }
}

void ImageBacking::Create(const vk::ImageCreateInfo& image_ci) {
    // The request is kept because FindOrAddBacking uses it as the template for further backings
    // and GetBarriers reads the real level and layer counts from it.
    create_info = image_ci;
    // Create may run only once per backing; a second run would overwrite the handle and lose the
    // first image.
    ASSERT(!image);
    VkMemory::AllocationCreateInfo alloc_info{};
    alloc_info.flags = VkMemory::AllocationCreateWithinBudget;
    alloc_info.usage = VkMemory::MemoryUsage::AutoPreferDevice;
    VkImage handle = VK_NULL_HANDLE;
    VkMemory::AllocationInfo allocation_info{};
    const VkImageCreateInfo& raw = image_ci;
    const VkResult result =
        allocator->CreateImage(raw, alloc_info, &handle, &allocation, &allocation_info);
    ASSERT_MSG(result == VK_SUCCESS, "Failed allocating image with error {}",
               Vulkan::ResultName(result));
    image = handle;
    mapped = allocation_info.mapped_data;
}

ImageDeviceCaps ImageCapsOf(const Vulkan::Instance& instance) {
    const auto& view_of_3d = instance.GetImage2DViewOf3DFeatures();
    ImageDeviceCaps caps;
    caps.attachment_feedback_loop = instance.IsAttachmentFeedbackLoopSupported();
    // Both features are required because one covers storage access through a 2D view of a 3D image
    // and the other covers sampling.
    caps.view_2d_of_3d = instance.IsImage2DViewOf3DSupported() && view_of_3d.image2DViewOf3D &&
                         view_of_3d.sampler2DViewOf3D;
    caps.block_texel_view = instance.IsBlockTexelViewSupported();
    return caps;
}

// The result depends only on the arguments. Block compression is tested before depth, and whatever
// is neither is treated as colour, so a description with both properties set would take the
// block-compressed branch.
ImageUsage ImageUsageFor(const ImageProperties& props, const ImageDeviceCaps& caps) {
    ImageUsage chosen;
    // Mutable format permits views in another format. Extended usage permits usages that the
    // image's own format lacks, as long as the format of the view using them has them.
    chosen.create_flags =
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    if (props.volume) {
        // Vulkan needs this flag before slices of a 3D image can be viewed as 2D or as a 2D array.
        chosen.create_flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        if (caps.view_2d_of_3d) {
            chosen.create_flags |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }
    if (props.block_compressed) {
        chosen.usage =
            Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eStorage;
        // Storage is part of the usage but not of these features, so the choice of host format
        // does not depend on it. Compressed formats reach storage only through a view in an
        // uncompressed format with texels the size of a block.
        chosen.format_features =
            Feature::eSampledImage | Feature::eTransferSrc | Feature::eTransferDst;
        chosen.aspect = vk::ImageAspectFlagBits::eColor;
        if (caps.block_texel_view) {
            chosen.create_flags |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
        }
    } else if (props.depth_image) {
        chosen.usage = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled |
                       Usage::eDepthStencilAttachment;
        chosen.format_features = Feature::eSampledImage | Feature::eDepthStencilAttachment |
                                 Feature::eTransferSrc | Feature::eTransferDst;
        chosen.aspect = vk::ImageAspectFlagBits::eDepth;
        // The aspect mask goes into each barrier of the image, and a combined depth-stencil image
        // needs both aspects named there unless separate layouts are enabled.
        if (props.stencil_plane) {
            chosen.aspect |= vk::ImageAspectFlagBits::eStencil;
        }
    } else {
        chosen.usage = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled |
                       Usage::eStorage | Usage::eColorAttachment;
        if (caps.attachment_feedback_loop) {
            chosen.usage |= Usage::eAttachmentFeedbackLoopEXT;
        }
        chosen.format_features = Feature::eSampledImage | Feature::eColorAttachment |
                                 Feature::eTransferSrc | Feature::eTransferDst;
        chosen.aspect = vk::ImageAspectFlagBits::eColor;
    }
    return chosen;
}

Image::Image(const Vulkan::Instance& instance_, ImageRuntime& runtime_,
             Common::SlotVector<ImageView>& image_views_, const ImageInfo& info_)
    : Image(instance_, runtime_, image_views_, info_, ImageCapsOf(instance_)) {
}

Image::Image(const Vulkan::Instance& instance_, ImageRuntime& runtime_,
             Common::SlotVector<ImageView>& image_views_, const ImageInfo& info_,
             const ImageDeviceCaps& caps)
    : cpu_addr{info_.guest_address}, cpu_addr_end{info_.guest_address + info_.guest_size},
      info{info_}, runtime{&runtime_}, image_views{&image_views_}, instance{&instance_} {
    const Common::GatedStatTimer timer{ImageCreateTimeTotal()};
    // This path takes no serial and creates no backing, so only the description and the address
    // range are filled in.
    if (info.pixel_format == vk::Format::eUndefined) {
        return;
    }
    // Adding 1 makes the first serial 1. Relaxed order is enough because the number only has to be
    // unique; alias tracking compares it to notice that a slot now holds another image.
    serial = image_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    level_hashes.resize(std::min(info.levels, MaxMipLevels), 0);

    const ImageUsage chosen = ImageUsageFor(info.props, caps);
    usage_flags = chosen.usage;
    format_features = chosen.format_features;
    aspect_mask = chosen.aspect;

    vk::ImageCreateInfo image_ci{};
    image_ci.flags = chosen.create_flags;
    image_ci.imageType = ConvertImageType(info.type);
    // The widening cast works because the 64-bit feature flags keep the older flags at the same
    // bit positions.
    image_ci.format = instance->GetSupportedFormat(
        info.pixel_format, vk::FormatFeatureFlags2{static_cast<u64>(
                               static_cast<VkFormatFeatureFlags>(format_features))});
    image_ci.extent = vk::Extent3D{info.width, info.height, info.depth};
    image_ci.mipLevels = info.levels;
    image_ci.arrayLayers = info.layers;
    image_ci.tiling = vk::ImageTiling::eOptimal;
    image_ci.usage = usage_flags;
    image_ci.sharingMode = vk::SharingMode::eExclusive;
    image_ci.initialLayout = vk::ImageLayout::eUndefined;

    vk::ImageFormatProperties properties{};
    vk::Result query = QueryImageFormat(*instance, image_ci, properties);
    // Storage is the one usage given up to make a format work. The retry uses a copy, so if it
    // fails as well, the original request stays unchanged and its result leads to the error branch
    // below.
    if (query == vk::Result::eErrorFormatNotSupported && (usage_flags & Usage::eStorage)) {
        vk::ImageCreateInfo retry = image_ci;
        retry.usage &= ~vk::ImageUsageFlags{Usage::eStorage};
        query = QueryImageFormat(*instance, retry, properties);
        if (query == vk::Result::eSuccess) {
            // The member, the features and the request change together, so later code sees the
            // usage the image was really created with.
            usage_flags = retry.usage;
            format_features = FeaturesOfUsage(usage_flags);
            image_ci.usage = usage_flags;
        }
    }
    if (query == vk::Result::eSuccess) {
        supported_samples = properties.sampleCounts;
        FitToDeviceLimits(image_ci, properties);
    } else {
        if (query == vk::Result::eErrorFormatNotSupported) {
            LOG_ERROR(Render_Vulkan,
                      "image format {} type {} is not supported (flags {}, usage {})",
                      vk::to_string(image_ci.format), vk::to_string(image_ci.imageType),
                      vk::to_string(image_ci.flags), vk::to_string(image_ci.usage));
        }
        supported_samples = vk::SampleCountFlagBits::e1;
        // Without limits from the device, only the always-invalid zero sizes are fixed.
        vk::ImageFormatProperties minimum{};
        // Limits this large leave the upper bounds without effect. The level count is still cut to
        // the full chain of the extent, because the smaller of the two bounds applies.
        minimum.maxExtent = vk::Extent3D{~0u, ~0u, ~0u};
        minimum.maxMipLevels = ~0u;
        minimum.maxArrayLayers = ~0u;
        FitToDeviceLimits(image_ci, minimum);
    }
    image_ci.samples = static_cast<vk::SampleCountFlagBits>(
        Vulkan::LiverpoolToVK::RawNumSamples(info.num_samples, supported_samples));

    ImageBacking& first = backings.emplace_back();
    // This is the sample count of the description, not the possibly different one passed to
    // Vulkan. FindOrAddBacking searches by it, so a request for the same count finds this backing
    // again.
    first.num_samples = info.num_samples;
    first.device = instance->GetDevice();
    first.allocator = instance->GetAllocator();
    // The pointer refers to an element of `backings`, so that container must keep its elements in
    // place as it grows: FindOrAddBacking still reads through it after adding another. It also has
    // to be set before DebugName, which takes the host format from it.
    backing = &first;
    first.Create(image_ci);
    Vulkan::SetObjectName(instance->GetDevice(), first.image, DebugName(info.num_samples).c_str());
}

Image::~Image() {
    // Views live in the slot vector shared with other images, so they would outlast this image if
    // they were not erased here for every backing, including those not currently selected.
    for (ImageBacking& each : backings) {
        for (const u32 view_id : each.view_ids) {
            image_views->erase(Common::SlotId{view_id});
        }
        each.view_ids.clear();
        each.view_infos.clear();
    }
}

std::string Image::DebugName(u32 samples) const {
    // Without a backing there is no host format yet, so the name falls back to the guest
    // description's. The two hexadecimal numbers are start address and size, not start and end.
    const vk::Format format = backing != nullptr ? backing->create_info.format : info.pixel_format;
    return fmt::format("Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", info.width, info.height,
                       info.depth, AmdGpu::TileModeName(info.tile_mode), vk::to_string(format),
                       info.guest_address, info.guest_size, info.layers, info.levels, samples);
}

// Returns the backing for a sample count without selecting it. A new one starts without the
// contents of the current one.
ImageBacking& Image::FindOrAddBacking(u32 samples) {
    ASSERT_MSG(backing != nullptr, "Backing switch of an image without a backing");
    for (ImageBacking& each : backings) {
        if (each.num_samples == samples) {
            return each;
        }
    }
    // Copying the current request carries over the fitted extent, levels, layers and usage, so the
    // device limits need no second check; only the sample count is replaced.
    vk::ImageCreateInfo image_ci = backing->create_info;
    image_ci.samples = static_cast<vk::SampleCountFlagBits>(
        Vulkan::LiverpoolToVK::RawNumSamples(samples, supported_samples));
    ImageBacking& added = backings.emplace_back();
    added.num_samples = samples;
    added.device = backing->device;
    added.allocator = backing->allocator;
    added.Create(image_ci);
    Vulkan::SetObjectName(added.device, added.image, (DebugName(samples) + " (backing)").c_str());
    return added;
}

// Only moves the pointer. Pixels are not copied, and from here on views and barriers refer to the
// selected backing.
ImageBacking& Image::SelectBacking(u32 samples) {
    backing = &FindOrAddBacking(samples);
    return *backing;
}

ImageView& Image::FindView(const ImageViewInfo& view_info, bool ensure_native_samples) {
    ASSERT_MSG(backing != nullptr, "View of an image without a backing");
    // Only single-sampled against multisampled counts here: a backing of 4 samples serves a
    // description of 8, but a backing of 1 does not serve one of 4.
    if (ensure_native_samples && (backing->num_samples > 1) != (info.num_samples > 1)) {
        // Contents are carried back only where render targets carry them over: the copy redraws
        // one level of one layer, so images of more switch without them.
        runtime->SetBackingSamples(*this, info.num_samples, info.levels == 1 && info.layers == 1);
    }
    // Taken after the possible switch above, which may have moved `backing` to another element.
    ImageBacking& current = *backing;
    // The last hit is tried first. The bounds check covers a backing that has no views yet.
    if (current.last_view < current.view_infos.size() &&
        current.view_infos[current.last_view] == view_info) {
        return (*image_views)[Common::SlotId{current.view_ids[current.last_view]}];
    }
    for (u32 index = 0; index < current.view_infos.size(); ++index) {
        if (current.view_infos[index] == view_info) {
            current.last_view = index;
            return (*image_views)[Common::SlotId{current.view_ids[index]}];
        }
    }
    const Common::SlotId id = image_views->insert(*instance, view_info, *this);
    // The two lists are parallel: the same index gives a view's description and its slot, so they
    // must grow and be cleared together.
    current.view_infos.push_back(view_info);
    current.view_ids.push_back(id.index);
    return (*image_views)[id];
}

bool Image::GetBarriers(ImageRuntime& runtime_, vk::ImageLayout layout,
                        vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                        std::optional<SubresourceRange> range) {
    ASSERT_MSG(backing != nullptr, "Barrier on an image without a backing");
    ImageBacking& current = *backing;
    std::vector<vk::ImageMemoryBarrier2>& barriers = runtime_.PendingImageBarriers();
    // The pending list may already hold barriers of other images, so the return value compares its
    // length before and after.
    const std::size_t before = barriers.size();
    // The backing's own counts: they are the description's unless the device limits cut them.
    const u32 levels = current.create_info.mipLevels;
    const u32 layers = current.create_info.arrayLayers;
    // Reading again in the same layout needs no barrier, but a previous write does, even if the
    // same access follows.
    const auto unchanged = [&](const vk::AccessFlags2 old_access, vk::ImageLayout old_layout) {
        return old_access == access && old_layout == layout && !(old_access & WriteAccess);
    };
    const auto append = [&](const vk::PipelineStageFlags2 old_stage,
                            const vk::AccessFlags2 old_access, vk::ImageLayout old_layout,
                            const vk::ImageSubresourceRange& subresources) {
        vk::ImageMemoryBarrier2 barrier{};
        barrier.srcStageMask = old_stage;
        barrier.srcAccessMask = old_access;
        barrier.dstStageMask = stage;
        barrier.dstAccessMask = access;
        barrier.oldLayout = old_layout;
        barrier.newLayout = layout;
        // Ignoring both queue families means that no ownership transfer takes place.
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = current.image;
        barrier.subresourceRange = subresources;
        barriers.push_back(barrier);
    };
    const auto visit = [&](u32 level, u32 layer) {
        // Layers of one level lie next to each other: with 6 layers, level 2 and layer 3 give
        // index 3 + 2 * 6 = 15.
        const std::size_t index = std::size_t{layer} + std::size_t{level} * layers;
        ASSERT(index < current.subresource_states.size());
        SubresourceState& state = current.subresource_states[index];
        if (unchanged(state.access, state.layout)) {
            return;
        }
        append(state.stage, state.access, state.layout,
               vk::ImageSubresourceRange{aspect_mask, level, 1, layer, 1});
        state = SubresourceState{stage, access, layout};
    };

    // A range that covers all levels and layers counts as the whole image, so it takes the cheaper
    // path and can end separate tracking.
    const bool partial =
        range.has_value() && (range->base_level != 0 || range->base_layer != 0 ||
                              range->level_count != levels || range->layer_count != layers);
    if (partial) {
        // The first partial transition gives every subresource the state the image had as a whole;
        // 10 levels of 6 layers make 60 entries. From then on this list is the valid state.
        if (current.subresource_states.empty()) {
            current.subresource_states.assign(
                std::size_t{levels} * layers,
                SubresourceState{current.stage, current.access, current.layout});
        }
        for (u32 level = range->base_level; level < range->base_level + range->level_count;
             ++level) {
            for (u32 layer = range->base_layer; layer < range->base_layer + range->layer_count;
                 ++layer) {
                visit(level, layer);
            }
        }
    } else if (current.subresource_states.empty()) {
        if (unchanged(current.access, current.layout)) {
            return false;
        }
        append(current.stage, current.access, current.layout,
               vk::ImageSubresourceRange{aspect_mask, 0, VK_REMAINING_MIP_LEVELS, 0,
                                         VK_REMAINING_ARRAY_LAYERS});
    } else {
        // Parts already in the requested state are skipped and the others each get their own
        // barrier. Afterwards all share one layout and access, so the list is dropped and one
        // state describes the image again.
        for (u32 level = 0; level < levels; ++level) {
            for (u32 layer = 0; layer < layers; ++layer) {
                visit(level, layer);
            }
        }
        current.subresource_states.clear();
    }
    // After a partial transition these fields hold only the latest request. They are not consulted
    // while the per-subresource list exists, and the whole-image transition that clears the list
    // sets them anew.
    current.stage = stage;
    current.access = access;
    current.layout = layout;
    return barriers.size() > before;
}

} // namespace VideoCore
