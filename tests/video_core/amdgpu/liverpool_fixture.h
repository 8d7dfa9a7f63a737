#pragma once

// A command processor with a recording rasterizer, and helpers that submit a command stream and
// wait until the CP thread has finished the batch.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform.h"
#include "video_core/amdgpu/fake_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "support/hang_guard.h"
#include "video_core/amdgpu/pm4_builder.h"

namespace TestSupport {

/// Waits until `done()` holds, polling; false once `limit` (a hang guard) has passed.
template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit = kHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

/// Submits `stream` to a fresh object (with a rasterizer that prints its calls on standard
/// error, or none) and waits for the batch: for death tests,
/// whose statement must build everything it uses.
inline void RunInFreshObject(const std::vector<u32>& stream, bool with_rasterizer = false) {
    CallLog log;
    log.echo = true;
    FakeRasterizer rasterizer{log};
    AmdGpu::Liverpool gpu;
    if (with_rasterizer) {
        gpu.SetRasterizer(&rasterizer);
    }
    gpu.CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()), static_cast<u32>(stream.size()), 0,
                       0);
    WaitFor([&] { return gpu.pending_submissions.load() == 0; });
}

class LiverpoolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        Platform::IrqController::Instance().Register(
            Platform::InterruptId::GpuIdle, [this](Platform::InterruptId) { ++idle_signals; },
            OwnerKey());
        gpu = std::make_unique<AmdGpu::Liverpool>();
    }
    void TearDown() override {
        gpu.reset();
        Platform::IrqController::Instance().Unregister(Platform::InterruptId::GpuIdle, OwnerKey());
    }

    u64 OwnerKey() const { return reinterpret_cast<u64>(this); }

    void AttachRasterizer() { gpu->SetRasterizer(&rasterizer); }

    /// Submits and waits for the GpuIdle of the batch that finished it.
    void Run(const std::vector<u32>& stream) {
        const int before = idle_signals.load();
        gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()), static_cast<u32>(stream.size()),
                            0, 0);
        WaitBatch(before);
    }
    void WaitBatch(int signals_before) {
        ASSERT_TRUE(WaitFor([&] {
            return gpu->pending_submissions.load() == 0 && idle_signals.load() > signals_before;
        }));
    }

    CallLog log;
    FakeRasterizer rasterizer{log};
    std::atomic<int> idle_signals{0};
    std::unique_ptr<AmdGpu::Liverpool> gpu;
};

} // namespace TestSupport
