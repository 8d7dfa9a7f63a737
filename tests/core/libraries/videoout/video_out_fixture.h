#pragma once

// A video-out driver on a real command processor, with a presenter that records each call and the
// thread it came on (and can hold Present), and an image registrar that stops on the one pixel
// format the texture cache does not describe.

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "core/libraries/kernel/event_queue_functions.h"
#include "core/libraries/videoout/video_out.h"
#include "video_core/amdgpu/liverpool.h"

namespace VideoOutTest {

using namespace Libraries::VideoOut;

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
        calls.push_back({"Present", ThreadName(), 0, 0, false, frame});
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

private:
    Vulkan::Frame* Record(PresenterCall call) {
        std::scoped_lock lock{mutex};
        // Frames are opaque to video out: a distinct non-null value per prepared frame will do.
        call.frame = reinterpret_cast<Vulkan::Frame*>(calls.size() + 1);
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

/// A 1920 x 1080 driver installed as the process's, on a fresh command processor.
class VideoOutFixture : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        gpu = std::make_unique<AmdGpu::Liverpool>();
        SetVideoOutDriver(std::make_unique<VideoOutDriver>(
            1920, 1080, VideoOutHosts{gpu.get(), &presenter, &registrar}));
    }
    void TearDown() override {
        SetVideoOutDriver(nullptr);
        gpu.reset();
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
    std::unique_ptr<AmdGpu::Liverpool> gpu;
};

} // namespace VideoOutTest
