#pragma once

// A rasterizer without a command processor on the machine's Vulkan device (lavapipe), for the draw
// path's steps: its own register file and extent hints stand in for the command processor's,
// guest memory is a fixed window mapped once per process, colour and depth targets are described
// through their registers, and images are read back through the runtime.

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory/guest_access.h"
#include "support/fault_dispatch.h"
#include "video_core/buffer_cache/guest_window.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/target_registers.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/texture_cache_rig.h"

namespace DrawRigTest {

namespace Regs = Vulkan::TargetRegs;

inline constexpr u64 GuestBase = 0x800000000; // 32 GiB
inline constexpr u64 GuestSize = 32ull << 20;

inline u32 GuestWord(u64 address) {
    return static_cast<u32>(address * 2654435761u >> 7);
}

/// Maps the guest window (once per process) with the fault dispatch installed.
inline bool MapGuestWindow() {
    static const bool mapped = [] {
        TestSupport::InstallFaultDispatch();
        return GuestWindow::Map(GuestBase, GuestSize, &GuestWord);
    }();
    return mapped;
}

struct DrawRig {
    explicit DrawRig(const Vulkan::Instance& instance_ = SchedulerTest::SharedInstance())
        : instance{instance_}, scheduler{instance_, true}, runtime{instance_, scheduler} {
        EXPECT_TRUE(MapGuestWindow());
        // The tests' smaller guest space keeps the buffer cache's page table small.
        rasterizer = std::make_unique<Vulkan::Rasterizer>(
            instance, scheduler, runtime, nullptr,
            VideoCore::BufferCache::Options{.space_bits = TextureCacheTest::SpaceBits});
    }
    ~DrawRig() {
        scheduler.EndRendering();
        scheduler.Finish();
        rasterizer.reset();
        scheduler.Finish();
    }

    Vulkan::Rasterizer& R() { return *rasterizer; }
    VideoCore::TextureCache& Cache() { return rasterizer->GetTextureCache(); }
    u32& Reg(u32 index) { return rasterizer->OwnRegisters().reg_array[index]; }
    VideoCore::Image& Image(u32 id) { return Cache().GetImage(VideoCore::ImageId{id}); }

    /// Colour output on, every target's write mask on.
    void EnableColor() {
        Reg(Regs::CbColorControl) = 1u << 4;
        Reg(Regs::CbTargetMask) = 0xFFFFFFFF;
    }

    /// Colour target `index`: a linear width x height (multiples of 8) surface of `layers`
    /// layers at `address`, viewed from `first_layer`, with its CMASK at `cmask` (0: none).
    void SetColorTarget(u32 index, u64 address, u32 width, u32 height, u32 format,
                        u32 number_type, u32 swap = 0, u64 cmask = 0, u32 layers = 1,
                        u32 first_layer = 0) {
        u32* block = &Reg(Regs::CbColor0Base + Regs::CbColorBlockSize * index);
        std::memset(block, 0, 4 * Regs::CbColorBlockSize);
        block[0] = static_cast<u32>(address >> 8);
        block[1] = width / 8 - 1;
        block[2] = width * height / 64 - 1;
        block[3] = first_layer | ((layers - 1) << 13);
        block[4] = (format << 2) | (number_type << 8) | (swap << 11) |
                   (cmask != 0 ? 1u << 13 : 0u); // FAST_CLEAR: the CMASK is in use
        block[5] = AmdGpu::TileModeDisplayLinearAligned;
        block[7] = static_cast<u32>(cmask >> 8);
    }
    void SetClearWords(u32 index, u32 w0, u32 w1 = 0) {
        u32* block = &Reg(Regs::CbColor0Base + Regs::CbColorBlockSize * index);
        block[11] = w0;
        block[12] = w1;
    }

    /// A 32-bit float depth surface (with an 8-bit stencil plane when `stencil`) of
    /// width x height and `layers` layers at `address` (stencil after it), tile mode `tile_mode`
    /// (default: 1D-tiled depth).
    void SetDepthTarget(u64 address, u32 width, u32 height, bool stencil, u32 layers = 1,
                        u32 tile_mode = 5, u64 htile = 0, bool htile_enable = false) {
        Reg(Regs::DbZInfo) = 3u | (tile_mode << 20) | (htile_enable ? 1u << 29 : 0u);
        Reg(Regs::DbZReadBase) = static_cast<u32>(address >> 8);
        Reg(Regs::DbZWriteBase) = static_cast<u32>(address >> 8);
        const u64 stencil_address = address + u64{width} * height * 4 * layers;
        Reg(Regs::DbStencilInfo) = stencil ? 1u : 0u;
        Reg(Regs::DbStencilReadBase) = stencil ? static_cast<u32>(stencil_address >> 8) : 0u;
        Reg(Regs::DbStencilWriteBase) = Reg(Regs::DbStencilReadBase);
        Reg(Regs::DbDepthSize) = (width / 8 - 1) | ((height / 8 - 1) << 11);
        Reg(Regs::DbDepthSlice) = width * height / 64 - 1;
        Reg(Regs::DbDepthView) = (layers - 1) << 13;
        Reg(Regs::DbHtileDataBase) = static_cast<u32>(htile >> 8);
    }

    /// Level 0, layer `layer` of `image` as tightly packed bytes of `bytes_per_texel`.
    std::vector<u8> ReadLayer(VideoCore::Image& image, u32 bytes_per_texel, u32 layer = 0) {
        return TextureCacheTest::ReadImageLevel(instance, scheduler, runtime, image, 0,
                                                bytes_per_texel, layer);
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

} // namespace DrawRigTest
