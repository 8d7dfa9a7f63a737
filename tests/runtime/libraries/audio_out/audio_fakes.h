#pragma once

// Recording stand-ins for the audio output's clock and host devices: the clock only moves when a
// test or a sleep moves it, and each device keeps what was queued on it.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/libraries/audio_out/audio_backend.h"

namespace AudioTest {

using namespace Libraries::AudioOut;

class FakeClock final : public AudioClock {
public:
    u64 now = 1'000'000'000'000ull;
    std::vector<u64> sleeps;

    u64 NowNs() override { return now; }
    void SleepUntilNs(u64 deadline) override {
        sleeps.push_back(deadline);
        now = std::max(now, deadline);
    }
};

class FakeBackend;

class FakeDevice final : public AudioDevice {
public:
    FakeDevice(FakeBackend& owner, DeviceFormat format) : owner_{owner}, format{format} {}
    u32 QueuedBytes() override;
    void Queue(const void* data, u32 bytes) override {
        const u8* p = static_cast<const u8*>(data);
        chunks.emplace_back(p, p + bytes);
    }

    FakeBackend& owner_;
    DeviceFormat format;
    std::vector<std::vector<u8>> chunks;
};

class FakeBackend final : public AudioBackend {
public:
    std::optional<DeviceInfo> info = DeviceInfo{8, 48000, 512};
    bool fail_open = false;
    /// What every device reports as queued.
    u32 queued = 1u << 20;
    /// Devices in opening order; owned by their ports (a closed port's entry dangles).
    std::vector<FakeDevice*> devices;

    std::string Name() override { return "fake"; }
    std::optional<DeviceInfo> DefaultDevice() override { return info; }
    std::unique_ptr<AudioDevice> Open(const DeviceFormat& format, std::string& error) override {
        if (fail_open) {
            error = "no device";
            return nullptr;
        }
        auto device = std::make_unique<FakeDevice>(*this, format);
        devices.push_back(device.get());
        return device;
    }
};

inline u32 FakeDevice::QueuedBytes() {
    return owner_.queued;
}

} // namespace AudioTest
