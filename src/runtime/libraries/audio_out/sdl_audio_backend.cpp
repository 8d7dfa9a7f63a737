// SDL 2 playback: each port opens its own device on the default output with no callback and no
// allowed format changes (SDL converts to the hardware format itself), and queues its buffers.
// Queue sizes count bytes in the port's own format.

#include <SDL.h>

#include "runtime/libraries/audio_out/audio_backend.h"

namespace Libraries::AudioOut {

namespace {

class SdlDevice final : public AudioDevice {
public:
    explicit SdlDevice(SDL_AudioDeviceID id) : id_{id} {}
    ~SdlDevice() override { SDL_CloseAudioDevice(id_); }

    u32 QueuedBytes() override { return SDL_GetQueuedAudioSize(id_); }
    void Queue(const void* data, u32 bytes) override { SDL_QueueAudio(id_, data, bytes); }

private:
    SDL_AudioDeviceID id_;
};

class SdlBackend final : public AudioBackend {
public:
    std::string Name() override {
        const char* driver = SDL_GetCurrentAudioDriver();
        return driver != nullptr ? driver : "unknown";
    }

    std::optional<DeviceInfo> DefaultDevice() override {
        char* name = nullptr;
        SDL_AudioSpec device{};
        if (SDL_GetDefaultAudioInfo(&name, &device, 0) != 0) {
            return std::nullopt;
        }
        SDL_free(name);
        return DeviceInfo{device.channels, device.freq, device.samples};
    }

    std::unique_ptr<AudioDevice> Open(const DeviceFormat& format, std::string& error) override {
        SDL_AudioSpec want{};
        want.freq = 48000;
        want.format = format.float_samples ? AUDIO_F32LSB : AUDIO_S16LSB;
        want.channels = static_cast<Uint8>(format.channels);
        want.samples = static_cast<Uint16>(format.frames);
        want.callback = nullptr;
        SDL_AudioSpec have{};
        const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (id == 0) {
            error = SDL_GetError();
            return nullptr;
        }
        SDL_PauseAudioDevice(id, 0);
        return std::make_unique<SdlDevice>(id);
    }
};

} // namespace

std::unique_ptr<AudioBackend> CreateSdlAudioBackend() {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return nullptr;
    }
    return std::make_unique<SdlBackend>();
}

} // namespace Libraries::AudioOut
