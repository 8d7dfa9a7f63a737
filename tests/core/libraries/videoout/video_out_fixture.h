#pragma once

// A video-out driver on a real command processor, with a presenter that records each call and the
// thread it came on (and can hold Present), and an image registrar that stops on the one pixel
// format the texture cache does not describe.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "core/libraries/kernel/event_queue_functions.h"
#include "core/libraries/videoout/video_out.h"
#include "support/hang_guard.h"
#include "video_core/amdgpu/liverpool.h"

namespace VideoOutTest {

using namespace Libraries::VideoOut;

/// Polls until `done()` holds; false after the hang guard.
template <typename Pred>
bool WaitUntilTrue(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

inline std::string ThreadName() {
    char name[32]{};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

struct PresenterCall {
    std::string what; // "PrepareFrame", "PrepareBlankFrame", "Present", "SetHdr", ...
    std::string thread;
    VAddr address = 0;
    u32 pixel_format = 0;
    bool flag = false;
    Vulkan::Frame* frame = nullptr;
    s64 time = 0; ///< the presenter's clock when called (0 without one)
};

class RecordingPresenter final : public FramePresenter {
public:
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, VAddr address) override {
        return Record({"PrepareFrame", ThreadName(), address, group.attribute.pixel_format});
    }
    Vulkan::Frame* PrepareBlankFrame(bool present_thread) override {
        return Record({"PrepareBlankFrame", ThreadName(), 0, 0, present_thread});
    }
    void Present(Vulkan::Frame* frame) override {
        std::unique_lock lock{mutex};
        calls.push_back({"Present", ThreadName(), 0, 0, false, frame, Time()});
        ++presents;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold_present; });
    }
    bool SupportsHdr() const override { return supports_hdr; }
    bool GetHdr() const override { return hdr; }
    void SetHdr(bool value) override {
        hdr = value;
        Record({"SetHdr", ThreadName(), 0, 0, value});
    }
    void SetHdrFlag(bool value) override { Record({"SetHdrFlag", ThreadName(), 0, 0, value}); }
    void SetGamma(f32 value) override {
        std::scoped_lock lock{mutex};
        gamma = value;
    }

    void HoldPresent(bool hold) {
        std::scoped_lock lock{mutex};
        hold_present = hold;
        changed.notify_all();
    }
    std::vector<PresenterCall> Calls() {
        std::scoped_lock lock{mutex};
        return calls;
    }
    std::vector<PresenterCall> Calls(const std::string& what) {
        std::vector<PresenterCall> out;
        for (auto& call : Calls()) {
            if (call.what == what) {
                out.push_back(call);
            }
        }
        return out;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PresenterCall> calls;
    u64 presents = 0;
    bool hold_present = false;
    bool supports_hdr = false;
    bool hdr = false;
    f32 gamma = 0.0f;
    /// Stamps calls when set.
    PresentClock* clock = nullptr;

private:
    s64 Time() { return clock != nullptr ? clock->Now() : 0; }
    Vulkan::Frame* Record(PresenterCall call) {
        std::scoped_lock lock{mutex};
        // Frames are opaque to video out: a distinct non-null value per prepared frame will do.
        call.frame = reinterpret_cast<Vulkan::Frame*>(calls.size() + 1);
        call.time = Time();
        calls.push_back(call);
        changed.notify_all();
        return call.frame;
    }
};

class StoppingRegistrar final : public DisplayImageRegistrar {
public:
    void RegisterDisplayImage(const BufferAttributeGroup& group, VAddr address) override {
        ASSERT_MSG(group.attribute.pixel_format !=
                       static_cast<u32>(PixelFormat::A16R16G16B16Float),
                   "Unknown pixel format {}", group.attribute.pixel_format);
        std::scoped_lock lock{mutex};
        registered.push_back(address);
    }
    std::mutex mutex;
    std::vector<VAddr> registered;
};

/// A clock that only moves when the present thread sleeps or waits (to the end of the sleep) or
/// when the test moves it: for pacing run by the test on its own thread.
class VirtualClock final : public PresentClock {
public:
    s64 Now() override { return now; }
    void SleepFor(s64 ns) override { now += ns; }
    void SleepUntil(s64 deadline) override { now = std::max(now, deadline); }
    void WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, s64 deadline,
                   const std::function<bool()>& ready) override {
        if (!ready()) {
            now = std::max(now, deadline);
        }
    }
    s64 now = 1'000'000'000;
};

/// A 1920 x 1080 driver installed as the process's, on a fresh command processor. Unless a test
/// asks for the threads, the test itself is the present thread and presents run inline.
class VideoOutFixture : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        gpu = std::make_unique<AmdGpu::Liverpool>();
        InstallDriver(false);
    }
    void TearDown() override {
        presenter.HoldPresent(false);
        SetVideoOutDriver(nullptr);
        gpu.reset();
        unsetenv("ZQ_PRESENT_THREAD");
    }

    /// Replaces the driver: with the present thread and worker on real time, or driven by the
    /// test on the virtual clock without a worker.
    void InstallDriver(bool threads) {
        SetVideoOutDriver(nullptr);
        if (threads) {
            unsetenv("ZQ_PRESENT_THREAD");
        } else {
            setenv("ZQ_PRESENT_THREAD", "0", 1);
        }
        VideoOutHosts hosts;
        hosts.gpu = gpu.get();
        hosts.presenter = &presenter;
        hosts.images = &registrar;
        hosts.fps_limit = [this] { return fps_limit.load(); };
        hosts.clock = threads ? nullptr : &clock;
        hosts.run_present_thread = threads;
        SetVideoOutDriver(std::make_unique<VideoOutDriver>(1920, 1080, std::move(hosts)));
    }

    VideoOutDriver& Driver() { return *GetVideoOutDriver(); }
    VideoOutPort& Port() { return Driver().Port(); }

    static BufferAttribute Attribute(u32 width = 1920, u32 height = 1080, u32 pitch = 1920) {
        BufferAttribute attribute{};
        sceVideoOutSetBufferAttribute(&attribute, static_cast<u32>(PixelFormat::A8R8G8B8Srgb), 0,
                                      0, width, height, pitch);
        return attribute;
    }

    /// Opens the port and registers `count` buffers from slot 0 at 0x1000, 0x2000, ...
    s32 OpenWithBuffers(s32 count) {
        EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), kPortHandle);
        std::vector<void*> addresses;
        for (s32 i = 0; i < count; ++i) {
            addresses.push_back(reinterpret_cast<void*>(0x1000 * (i + 1)));
        }
        const BufferAttribute attribute = Attribute();
        return sceVideoOutRegisterBuffers(kPortHandle, 0, addresses.data(), count, &attribute);
    }

    RecordingPresenter presenter;
    StoppingRegistrar registrar;
    VirtualClock clock;
    std::atomic<s32> fps_limit{0};
    std::unique_ptr<AmdGpu::Liverpool> gpu;
};

} // namespace VideoOutTest
