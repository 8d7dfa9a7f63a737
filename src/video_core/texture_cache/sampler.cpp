/*
 * Turns a guest sampler descriptor into a Vulkan sampler and keeps finished samplers for reuse.
 * TranslateSampler fills the create info from the descriptor, the device limits and a guest memory
 * reader; the Sampler constructor chains a custom border colour to it when there is one and
 * creates the Vulkan object. SamplerCache finds samplers by key under one mutex, where the map and
 * the usage list must change together because each entry holds an iterator into the list. Eviction
 * trusts that list to run from oldest to newest use, which holds while callers pass stamps that do
 * not go backwards.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/reported_inputs.h"
#include "core/memory/guest_access.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {
namespace {

/// The anisotropy ratio field as a sample count. The field has three bits but the hardware
/// defines 1x to 16x only; the undefined ratios 5 to 7 take the largest.
float MaxAniso(u32 ratio) {
    if (ratio > 4) [[unlikely]] {
        static Common::ReportedInputs reported;
        if (reported.FirstTime(ratio)) {
            LOG_WARNING(Render_Vulkan, "Undefined anisotropy ratio {}, using 16x", ratio);
        }
        ratio = 4;
    }
    // The ratio is an exponent of two: 3 gives 1 << 3 = 8x, and an undefined 6, lowered to 4
    // above, gives 16x.
    return static_cast<float>(1u << ratio);
}

// Only bit 0 chooses the filter, so 2 and 3 give nearest and linear just as 0 and 1 do;
// IsAnisotropic looks at the remaining difference.
vk::Filter Filter(u32 filter) {
    return (filter & 1) != 0 ? vk::Filter::eLinear : vk::Filter::eNearest;
}

/// Mip filter 3 has no hardware meaning; it samples as linear, the closest defined mode.
vk::SamplerMipmapMode MipFilter(u32 filter) {
    switch (filter) {
    case 0:
    case 1:
        return vk::SamplerMipmapMode::eNearest;
    case 2:
        return vk::SamplerMipmapMode::eLinear;
    default: {
        static Common::ReportedInputs reported;
        if (reported.FirstTime(filter)) {
            LOG_WARNING(Render_Vulkan, "Undefined mip filter {}, using linear", filter);
        }
        return vk::SamplerMipmapMode::eLinear;
    }
    }
}

bool IsAnisotropic(u32 filter) {
    return filter == 2 || filter == 3;
}

} // namespace

SamplerParams TranslateSampler(const AmdGpu::SamplerDescriptor& desc, u64 border_color_base,
                               bool compare_enable, const SamplerDeviceCaps& caps,
                               const GuestReader& read) {
    SamplerParams params;
    vk::SamplerCreateInfo& info = params.create_info;

    // Vulkan has one anisotropy switch per sampler, so an anisotropic filter in either direction
    // turns it on for both.
    const bool anisotropic = IsAnisotropic(desc.MagFilter()) || IsAnisotropic(desc.MinFilter());
    if (caps.anisotropy && anisotropic) {
        info.anisotropyEnable = VK_TRUE;
        info.maxAnisotropy = std::min(caps.max_anisotropy, MaxAniso(desc.MaxAnisoRatio()));
    } else {
        info.anisotropyEnable = VK_FALSE;
        info.maxAnisotropy = 1.0f;
    }

    switch (desc.BorderColorType()) {
    case 0:
        info.borderColor = vk::BorderColor::eFloatTransparentBlack;
        break;
    case 1:
        info.borderColor = vk::BorderColor::eFloatOpaqueBlack;
        break;
    case 2:
        info.borderColor = vk::BorderColor::eFloatOpaqueWhite;
        break;
    default:
        if (caps.custom_border_color) {
            constexpr u64 AddressMask = (u64{1} << 40) - 1;
            // The register counts in units of 256 bytes and each table entry is four floats, 16
            // bytes. A base of 0x1000 with pointer 3 reads at 0x100000 + 0x30 = 0x100030.
            const VAddr address =
                ((border_color_base & AddressMask) << 8) + 16 * u64{desc.BorderColorPtr()};
            std::array<float, 4> color{};
            read(address, color.data(), sizeof(color));
            // A filled optional is what tells the Sampler constructor to chain the colour
            // structure; eFloatCustomEXT is not valid without it.
            params.custom_border_color = color;
            info.borderColor = vk::BorderColor::eFloatCustomEXT;
        } else {
            LOG_WARNING(Render_Vulkan,
                        "Custom border color is not supported, falling back to black");
            info.borderColor = vk::BorderColor::eFloatOpaqueBlack;
        }
        break;
    }

    info.magFilter = Filter(desc.MagFilter());
    info.minFilter = Filter(desc.MinFilter());
    info.mipmapMode = MipFilter(desc.MipFilter());
    info.addressModeU = Vulkan::LiverpoolToVK::ClampMode(desc.ClampX());
    info.addressModeV = Vulkan::LiverpoolToVK::ClampMode(desc.ClampY());
    info.addressModeW = Vulkan::LiverpoolToVK::ClampMode(desc.ClampZ());
    // The LOD fields are fixed point with 8 fractional bits: a raw 384 is 1.5. The bias is then
    // held within the device limit in both directions.
    const float bias = static_cast<float>(desc.LodBias()) / 256.0f;
    info.mipLodBias = std::clamp(bias, -caps.max_lod_bias, caps.max_lod_bias);
    info.compareEnable = compare_enable ? VK_TRUE : VK_FALSE;
    // The number is copied unchanged, so this relies on the descriptor numbering its compare
    // functions as vk::CompareOp does, from 0 for never to 7 for always.
    info.compareOp = static_cast<vk::CompareOp>(desc.DepthCompareFunc());
    info.minLod = static_cast<float>(desc.MinLod()) / 256.0f;
    // Vulkan wants maxLod >= minLod; a descriptor may hold them the other way round.
    info.maxLod = std::max(static_cast<float>(desc.MaxLod()) / 256.0f, info.minLod);
    info.unnormalizedCoordinates = VK_FALSE;
    return params;
}

// The mutex stays held while `make` runs, so two threads asking for the same new key create one
// sampler. `make` must not call back into this cache: the mutex is not recursive.
vk::Sampler SamplerCache::GetOrMake(u64 key, u64 stamp, const void* context, MakeThunk make) {
    std::scoped_lock lock{mutex};
    auto it = entries.find(key);
    if (it == entries.end()) {
        // The inserted entry is used directly: no second lookup that could miss.
        std::unique_ptr<Sampler> sampler = make(context);
        // The handle is copied out first because the owning pointer is moved into the entry below.
        const vk::Sampler handle = *sampler->handle;
        // The key goes into the list before the map entry is built, since the entry stores the
        // iterator to it.
        usage.push_back(key);
        entries.emplace(key, Entry{std::move(sampler), std::prev(usage.end()), stamp});
        return handle;
    }
    Entry& entry = it.value();
    // Repeated lookups with the same stamp leave the list alone. Splicing moves the node without
    // invalidating its iterator, so entry.usage stays correct.
    if (entry.stamp < stamp) {
        entry.stamp = stamp;
        usage.splice(usage.end(), usage, entry.usage);
    }
    return *entry.sampler->handle;
}

std::size_t SamplerCache::Size() const {
    std::scoped_lock lock{mutex};
    return entries.size();
}

std::vector<u64> SamplerCache::UsageOrder() const {
    std::scoped_lock lock{mutex};
    return {usage.begin(), usage.end()};
}

std::vector<std::unique_ptr<Sampler>> SamplerCache::Evict(u64 stamp_limit,
                                                          std::size_t keep_below) {
    std::vector<std::unique_ptr<Sampler>> evicted;
    std::scoped_lock lock{mutex};
    // The size test is "at least", so the loop ends below the limit: 5 old entries with keep_below
    // 3 shrink to 2.
    while (!usage.empty() && entries.size() >= keep_below) {
        // Each listed key has a map entry, so the result is used without a check for end().
        const auto it = entries.find(usage.front());
        if (it->second.stamp > stamp_limit) {
            break; // the list runs from the oldest use to the newest
        }
        evicted.push_back(std::move(it.value().sampler));
        entries.erase(it);
        usage.pop_front();
    }
    return evicted;
}

SamplerDeviceCaps SamplerCapsOf(const Vulkan::Instance& instance) {
    SamplerDeviceCaps caps;
    caps.anisotropy = instance.GetFeatures().samplerAnisotropy != VK_FALSE;
    caps.max_anisotropy = instance.GetProperties().limits.maxSamplerAnisotropy;
    caps.max_lod_bias = instance.GetProperties().limits.maxSamplerLodBias;
    caps.custom_border_color = instance.IsCustomBorderColorSupported();
    return caps;
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::SamplerDescriptor& desc,
                 u64 border_color_base, bool compare_enable)
    : Sampler(instance, desc, border_color_base, compare_enable,
              [](VAddr address, void* destination, u64 length) {
                  GuestMemory::Read(address, destination, length);
              }) {
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::SamplerDescriptor& desc,
                 u64 border_color_base, bool compare_enable, const GuestReader& read) {
    SamplerParams params =
        TranslateSampler(desc, border_color_base, compare_enable, SamplerCapsOf(instance), read);
    // Declared outside the branch because pNext points at it and it must live until
    // vkCreateSampler returns.
    vk::SamplerCustomBorderColorCreateInfoEXT border_ci{};
    if (params.custom_border_color) {
        std::memcpy(border_ci.customBorderColor.float32, params.custom_border_color->data(),
                    sizeof(float) * 4);
        border_ci.format = vk::Format::eR32G32B32A32Sfloat;
        params.create_info.pNext = &border_ci;
    }
    const vk::Device device = instance.GetDevice();
    const VkSamplerCreateInfo& raw = params.create_info;
    VkSampler sampler = VK_NULL_HANDLE;
    const VkResult result =
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateSampler(device, &raw, nullptr, &sampler);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create sampler: {}", Vulkan::ResultName(result));
    // The deleter keeps the device handle, so a Sampler has to be destroyed before the device is.
    handle = vk::UniqueSampler{vk::Sampler{sampler},
                               vk::ObjectDestroy<vk::Device, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{
                                   device, nullptr, VULKAN_HPP_DEFAULT_DISPATCHER}};
}

} // namespace VideoCore
