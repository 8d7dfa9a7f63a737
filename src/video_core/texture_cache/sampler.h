#pragma once

// VideoCore::Sampler: the Vulkan sampler built from one guest sampler descriptor (S#). The
// translation from the descriptor to the create info is a pure function of the descriptor, the
// border-colour table and the device's capabilities, so that it can be checked without a device.
// Descriptor fields are guest input: values without a hardware meaning fall back with one warning
// per distinct value and never stop the process.

#include <array>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

/// What the translation needs of the device.
struct SamplerDeviceCaps {
    bool anisotropy = false; ///< the sampler-anisotropy feature is enabled
    float max_anisotropy = 1.0f;
    float max_lod_bias = 0.0f;
    bool custom_border_color = false;
};

/// Reads `length` bytes of guest memory at `address` into `destination`.
using GuestReader = std::function<void(VAddr address, void* destination, u64 length)>;

/// The translated sampler: the create info (no chained structures) and, for a custom border
/// colour the device supports, its four floats.
struct SamplerParams {
    vk::SamplerCreateInfo create_info{};
    std::optional<std::array<float, 4>> custom_border_color;
};

/// Translates a sampler descriptor. `border_color_base` is the border-colour table register (the
/// table's guest address / 256; its low 40 bits count); custom colours are read through `read`.
/// Anisotropy ratios above 16x (5 to 7) clamp to 16x and mip filter 3 samples as linear, each with
/// one warning per value; a custom border colour the device cannot take becomes opaque black with
/// a warning.
SamplerParams TranslateSampler(const AmdGpu::SamplerDescriptor& desc, u64 border_color_base,
                               bool compare_enable, const SamplerDeviceCaps& caps,
                               const GuestReader& read);

/// The device's sampler capabilities.
SamplerDeviceCaps SamplerCapsOf(const Vulkan::Instance& instance);

class Sampler {
public:
    /// Creates the sampler; custom border colours are read from guest memory. Creation failure
    /// stops the process.
    Sampler(const Vulkan::Instance& instance, const AmdGpu::SamplerDescriptor& desc,
            u64 border_color_base, bool compare_enable);
    /// The same with a caller's guest reader.
    Sampler(const Vulkan::Instance& instance, const AmdGpu::SamplerDescriptor& desc,
            u64 border_color_base, bool compare_enable, const GuestReader& read);

    u64 cache_word = 0; ///< the sampler map's own field
    vk::UniqueSampler handle;
};

/// The samplers made so far, by key (the rasterizer's key of an S# and its compare flag), with a
/// usage list from the least to the most recently used. Any thread: one mutex guards the map and
/// the list from lookup to the end of a creation.
class SamplerCache {
public:
    /// The sampler of `key`, made by `make` (a callable returning std::unique_ptr<Sampler>) and
    /// entered at the most recently used end on first use; an entry stamped before `stamp` gets it
    /// and moves to that end. The callable is only referred to, never copied, so a lookup, which
    /// every sampler of every draw makes, allocates nothing.
    template <typename MakeFn>
    vk::Sampler Get(u64 key, u64 stamp, const MakeFn& make) {
        return GetOrMake(key, stamp, &make, [](const void* context) {
            return (*static_cast<const MakeFn*>(context))();
        });
    }
    std::size_t Size() const;
    /// Keys from the least to the most recently used.
    std::vector<u64> UsageOrder() const;
    /// Removes entries from the least recently used end while there are at least `keep_below`
    /// and the oldest was last used at a stamp of at most `stamp_limit`; returns their samplers,
    /// which the caller destroys once no recorded work uses them any more.
    std::vector<std::unique_ptr<Sampler>> Evict(u64 stamp_limit, std::size_t keep_below);

private:
    using MakeThunk = std::unique_ptr<Sampler> (*)(const void* context);
    vk::Sampler GetOrMake(u64 key, u64 stamp, const void* context, MakeThunk make);

    struct Entry {
        std::unique_ptr<Sampler> sampler;
        std::list<u64>::iterator usage;
        u64 stamp = 0;
    };
    mutable std::mutex mutex;
    tsl::robin_map<u64, Entry> entries;
    std::list<u64> usage;
};

} // namespace VideoCore
