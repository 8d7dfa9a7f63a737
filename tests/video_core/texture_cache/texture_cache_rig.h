#pragma once

// The texture cache on the machine's Vulkan device (lavapipe) as the rasterizer builds it: a
// deferred-recording scheduler wired to the copy pool, the runtime, a page manager whose backend
// only counts, the buffer cache and the cache itself; guest memory in a fixed window; image
// descriptions from named fields; a readback engine that records what it is asked; and painting
// an image and reading its level back through the runtime.

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/startup_switches.h"
#include "core/memory/guest_access.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/guest_window.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/texture_cache.h"

namespace TextureCacheTest {

using VideoCore::BindingType;
using VideoCore::ImageId;
using VideoCore::ImageInfo;

// Guest memory at 32 GiB, inside the buffer cache's 2^36-byte test space.
inline constexpr u64 GuestBase = 0x800000000;
inline constexpr u64 GuestSize = 32ull << 20;
inline constexpr u32 SpaceBits = 36;
inline constexpr u64 MiB = 1ull << 20;

inline u32 GuestWord(u64 address) {
    return static_cast<u32>(address * 2654435761u >> 7);
}

/// A linear (or, with `tile_mode`, tiled) single-sampled 2D colour description at `address`.
inline ImageInfo Describe(u64 address, u32 width, u32 height,
                          vk::Format format = vk::Format::eR8G8B8A8Unorm, u32 levels = 1,
                          u32 layers = 1, u32 tile_mode = AmdGpu::TileModeDisplayLinearAligned,
                          u32 num_bits = 32) {
    ImageInfo info;
    info.tile_mode = tile_mode;
    info.array_mode = static_cast<u32>(AmdGpu::GetArrayMode(tile_mode));
    info.props.tiled = tile_mode != AmdGpu::TileModeDisplayLinearAligned;
    info.pixel_format = format;
    info.width = width;
    info.height = height;
    info.pitch = width;
    info.levels = levels;
    info.layers = layers;
    info.num_bits = num_bits;
    info.guest_address = address;
    info.UpdateSize();
    return info;
}

/// Records every request; pending readbacks never exist. DownloadImageMemory notes the image.
class RecordingReadbacks final : public VideoCore::ReadbackEngine {
public:
    bool ResolveReadbacks(VAddr address, u64 size, bool,
                          VideoCore::ReadbackSource source) override {
        resolves.push_back({address, size, source});
        return false;
    }
    void CancelReadbacks(VAddr address, u64 size) override { cancels.push_back({address, size}); }
    void DownloadImageMemory(ImageId id) override { downloads.push_back(id.index); }

    struct Resolve {
        u64 address;
        u64 size;
        VideoCore::ReadbackSource source;
    };
    struct Cancel {
        u64 address;
        u64 size;
    };
    std::vector<Resolve> resolves;
    std::vector<Cancel> cancels;
    std::vector<u32> downloads;
};

/// Nothing pending for the buffer cache either.
class NoBufferReadbacks final : public VideoCore::ReadbackResolver {
public:
    bool ResolveReadbacks(VAddr, u64, bool, u32) override { return false; }
};

/// Level `level`, layer `layer` of `image` as tightly packed bytes of `bytes_per_texel`, read back
/// through `runtime` (the GPU work is finished on return).
inline std::vector<u8> ReadImageLevel(const Vulkan::Instance& instance,
                                      Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime,
                                      VideoCore::Image& image, u32 level, u32 bytes_per_texel,
                                      u32 layer = 0) {
    const u32 width = std::max(image.info.width >> level, 1u);
    const u32 height = std::max(image.info.height >> level, 1u);
    const u64 size = u64{width} * height * bytes_per_texel;
    VideoCore::Buffer host{instance, 0, size, VideoCore::MemoryUsage::HostCached, "read back"};
    VkBufferImageCopy region{};
    region.imageSubresource = {
        static_cast<VkImageAspectFlags>(image.aspect_mask &
                                        ~vk::ImageAspectFlags{vk::ImageAspectFlagBits::eStencil}),
        level, layer, 1};
    region.imageExtent = {width, height, 1};
    runtime.DownloadImage(image, host, {&region, 1});
    runtime.FlushBarriers();
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
    scheduler.Finish();
    if (host.Allocation() != nullptr) {
        host.Allocator()->InvalidateAllocation(host.Allocation(), 0, size);
    }
    return {host.MappedSpan().begin(), host.MappedSpan().begin() + size};
}

/// Everything below the texture cache, wired as the rasterizer does.
struct Rig {
    explicit Rig(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance_, true}, runtime{instance_, scheduler},
          tracker{std::make_unique<GuestWindow::CountingBackend>()},
          buffers{instance_, scheduler, runtime, buffer_readbacks, tracker, {SpaceBits, 1}} {
        scheduler.SetHostCopyPool(&ZqCopy::GetPool());
        scheduler.SetPreSubmitHook(
            Common::UniqueFunction<void, Vulkan::SubmitInfo&>{[this](Vulkan::SubmitInfo& info) {
                runtime.FlushBarriers();
                buffers.SubmitPendingArenaBinds(info);
            }});
    }
    ~Rig() { scheduler.Finish(); }

    /// A cache over this rig recording its readback requests in `readbacks`.
    std::unique_ptr<VideoCore::TextureCache>
    MakeCache(VideoCore::TextureCacheOptions options = {}) {
        if (options.readbacks == nullptr) {
            options.readbacks = &readbacks;
        }
        return std::make_unique<VideoCore::TextureCache>(instance, scheduler, runtime, nullptr,
                                                         buffers, tracker, std::move(options));
    }

    /// Finishes the GPU work and runs the deferred operations that are due.
    void Settle() {
        scheduler.Finish();
        scheduler.PopPendingOperations();
    }

    /// Level `level`, layer 0 of `image` as tightly packed bytes of `bytes_per_texel`.
    std::vector<u8> ReadLevel(VideoCore::Image& image, u32 level, u32 bytes_per_texel) {
        return ReadImageLevel(instance, scheduler, runtime, image, level, bytes_per_texel);
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    VideoCore::PageManager tracker;
    NoBufferReadbacks buffer_readbacks;
    VideoCore::BufferCache buffers;
    RecordingReadbacks readbacks;
};

/// The test process's rig on the shared instance, with the guest window mapped and filled with
/// GuestWord on first use.
inline Rig& SharedRig() {
    static const bool mapped = GuestWindow::Map(GuestBase, GuestSize, &GuestWord);
    static Rig rig{SchedulerTest::SharedInstance()};
    EXPECT_TRUE(mapped);
    return rig;
}

/// Clears level 0 of `image` to the colour whose bytes are `rgba` (little-endian): per channel
/// of a UNORM image, as the one texel value of an R32Uint image.
inline void Paint(Rig& rig, VideoCore::Image& image, u32 rgba) {
    VkClearValue value{};
    if (image.info.pixel_format == vk::Format::eR32Uint) {
        value.color.uint32[0] = rgba;
    } else {
        for (u32 c = 0; c < 4; ++c) {
            value.color.float32[c] = static_cast<float>((rgba >> (8 * c)) & 0xFF) / 255.0f;
        }
    }
    rig.runtime.ClearImage(image, {0, 0, 1, 1}, value);
}

/// Builds and registers an image of `info` as FindImage would create it, without reconciling it
/// with the images it overlaps.
inline ImageId Insert(Rig& rig, VideoCore::TextureCache& cache, const ImageInfo& info) {
    std::scoped_lock lock{cache.LookupMutex()};
    const ImageId id = cache.Images().insert(rig.instance, rig.runtime, cache.ImageViews(), info);
    cache.RegisterImage(id);
    return id;
}

/// `size` guest bytes at `address`.
inline std::vector<u8> GuestBytes(u64 address, u64 size) {
    std::vector<u8> bytes(size);
    GuestMemory::Read(address, bytes.data(), size);
    return bytes;
}

/// A request for `info` bound as `binding`.
inline VideoCore::ImageDesc Request(const ImageInfo& info,
                                    BindingType binding = BindingType::Texture) {
    VideoCore::ImageDesc desc;
    desc.info = info;
    desc.binding = binding;
    return desc;
}

/// FindImage for a texture of `info`.
inline ImageId Lookup(VideoCore::TextureCache& cache, const ImageInfo& info) {
    VideoCore::ImageDesc desc = Request(info);
    return cache.FindImage(desc);
}

/// Whether the image is in the cache's page table.
inline bool Registered(VideoCore::TextureCache& cache, ImageId id) {
    return (cache.GetImage(id).flags & VideoCore::InPageTable) != 0;
}

/// Sets the live disabled-optimisations mask for a scope.
class ScopedDisabledOptimizations {
public:
    explicit ScopedDisabledOptimizations(u64 mask)
        : saved{Common::GetDisabledOptimizationsMask().live.exchange(mask)} {}
    ~ScopedDisabledOptimizations() { Common::GetDisabledOptimizationsMask().live.store(saved); }

private:
    u64 saved;
};

} // namespace TextureCacheTest
