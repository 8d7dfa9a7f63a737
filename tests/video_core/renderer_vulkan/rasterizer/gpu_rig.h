#pragma once

// The command processor with the real rasterizer, caches and scheduler on the machine's Vulkan
// device (lavapipe): PM4 streams run to the end of their batch, and colour target 0 is read back
// once the GPU has finished.

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform.h"
#include "support/hang_guard.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"

namespace DrawRigTest {

/// A rasterizer attached to a command processor, on `instance`.
struct GpuRig {
    /// The tests' smaller guest space keeps the buffer cache's page table small.
    explicit GpuRig(const Vulkan::Instance& instance_,
                    const VideoCore::BufferCache::Options& buffer_options =
                        VideoCore::BufferCache::Options{.space_bits = TextureCacheTest::SpaceBits})
        : instance{instance_}, scheduler{instance_, true}, runtime{instance_, scheduler} {
        EXPECT_TRUE(MapGuestWindow());
        Platform::IrqController::Instance().Register(
            Platform::InterruptId::GpuIdle, [this](Platform::InterruptId) { ++idle_signals; },
            OwnerKey());
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        rasterizer = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime,
                                                          liverpool.get(), buffer_options);
    }
    ~GpuRig() {
        rasterizer.reset();
        liverpool.reset();
        Platform::IrqController::Instance().Unregister(Platform::InterruptId::GpuIdle, OwnerKey());
        scheduler.Finish();
    }
    u64 OwnerKey() const { return reinterpret_cast<u64>(this); }
    static void RunStep(AmdGpu::Liverpool&, std::span<const u32> payload) {
        const u64 address = payload[0] | static_cast<u64>(payload[1]) << 32;
        (*reinterpret_cast<const std::function<void()>*>(address))();
    }

    /// Submits `stream` and waits for the batch; false after the hang guard.
    bool Run(const std::vector<u32>& stream) {
        const int before = idle_signals.load();
        liverpool->CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()),
                                  static_cast<u32>(stream.size()), 0, 0);
        liverpool->SubmitDone();
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangGuard;
        while (liverpool->pending_submissions.load() != 0 || idle_signals.load() <= before) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
        // The idle signal counted may be one from before the batch, and the submission count
        // reaches 0 before the command processor drains the draw pipe: with the pipe on, the
        // batch's last packets could still be on the record thread. Drain it on its producer.
        liverpool->SendCommand<true>(
            [this] { rasterizer->DrainDrawPipe(259, __LINE__, "GpuRig::Run"); });
        return true;
    }

    /// Runs `step` on the thread that records the draws, after the draws submitted so far: the
    /// command-processor thread, or with the draw pipe on its record thread ("zq:DrawRec"), whose
    /// per-thread caches are the ones the draws used. False after the hang guard.
    bool OnRecordingThread(const std::function<void()>& step) {
        return liverpool->SendCommand<true>([&] {
            const u64 address = reinterpret_cast<u64>(&step);
            const std::array<u32, 2> payload{static_cast<u32>(address),
                                             static_cast<u32>(address >> 32)};
            rasterizer->RunInOrder(&RunStep, *liverpool, payload, 0);
            rasterizer->DrainDrawPipe(261, __LINE__, "GpuRig::OnRecordingThread");
        });
    }

    /// Waits for the GPU on the command-processor thread and expects the buffer cache to have made
    /// the one migration by copy of the copy road by then, none where migrations alias.
    void FinishAndExpectOneCopyMigration() {
        u64 migrations = 0;
        EXPECT_TRUE(liverpool->SendCommand<true>([&] {
            scheduler.EndRendering();
            scheduler.Finish();
            migrations = rasterizer->GetBufferCache().CopyMigrations();
        }));
        EXPECT_EQ(migrations, rasterizer->GetBufferCache().AliasesMigrations() ? 0u : 1u);
    }

    /// The target's texels once the GPU has finished. Read on the command-processor thread, which
    /// owns the scheduler between its packets.
    std::vector<u32> ReadTarget() {
        std::vector<u8> bytes;
        bool done = false;
        liverpool->SendCommand<true>([&] {
            scheduler.EndRendering();
            scheduler.Finish();
            done = true;
            const u32 id = rasterizer->RenderTarget(0).image_id;
            EXPECT_NE(id, Vulkan::NoImage);
            if (id == Vulkan::NoImage) {
                return;
            }
            VideoCore::Image& image =
                rasterizer->GetTextureCache().GetImage(VideoCore::ImageId{id});
            bytes = TextureCacheTest::ReadImageLevel(instance, scheduler, runtime, image, 0, 4, 0);
        });
        EXPECT_TRUE(done);
        std::vector<u32> texels(bytes.size() / 4);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    std::atomic<int> idle_signals{0};
};

} // namespace DrawRigTest
