#include "runtime/libraries/audio_out/sample_conversion.h"

#include <algorithm>

namespace Libraries::AudioOut {

namespace {

// Where each input channel of an 8-channel buffer lands.
constexpr std::array<u32, 8> kStandardPositions = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::array<u32, 8> kConsolePositions = {0, 1, 2, 3, 6, 7, 4, 5};

constexpr float kVolumeScale = 1.0f / 32768.0f;

inline float Scaled(float sample, float gain) {
    return sample * gain;
}
inline s16 Scaled(s16 sample, float gain) {
    return static_cast<s16>(static_cast<s32>(static_cast<float>(sample) * gain));
}

template <typename T, u32 Channels>
void ConvertFixed(const std::array<float, 8>& gain, const std::array<u32, 8>& position, const T* in,
                  T* out, u32 frames) {
    for (u32 f = 0; f < frames; ++f) {
        const T* src = in + f * Channels;
        T* dst = out + f * Channels;
        for (u32 c = 0; c < Channels; ++c) {
            dst[position[c]] = Scaled(src[c], gain[c]);
        }
    }
}

template <typename T>
void Convert(const SampleLayout& layout, const std::array<float, 8>& gain, const void* in,
             void* out, u32 frames) {
    const T* src = static_cast<const T*>(in);
    T* dst = static_cast<T*>(out);
    switch (layout.channels) {
    case 1:
        ConvertFixed<T, 1>(gain, kStandardPositions, src, dst, frames);
        break;
    case 2:
        ConvertFixed<T, 2>(gain, kStandardPositions, src, dst, frames);
        break;
    default:
        ConvertFixed<T, 8>(gain, layout.standard_order ? kStandardPositions : kConsolePositions,
                           src, dst, frames);
        break;
    }
}

inline float MixInput(float sample) {
    return sample;
}
inline float MixInput(s16 sample) {
    return static_cast<float>(sample) * kVolumeScale;
}
inline void StoreMixed(float value, float* out) {
    *out = value;
}
inline void StoreMixed(float value, s16* out) {
    *out = static_cast<s16>(static_cast<s32>(value * 32767.0f));
}

template <typename T>
void Downmix(void* samples, u32 frames) {
    T* data = static_cast<T*>(samples);
    // Frame f's stereo pair goes to slots 2f and 2f + 1, never past what frame f has been read
    // from, so the mix can run in place.
    for (u32 f = 0; f < frames; ++f) {
        const T* in = data + f * 8;
        float c[8];
        for (u32 i = 0; i < 8; ++i) {
            c[i] = MixInput(in[i]);
        }
        const float left = std::clamp(c[0] + 0.7071f * (c[2] + c[4] + c[6]), -1.0f, 1.0f);
        const float right = std::clamp(c[1] + 0.7071f * (c[2] + c[5] + c[7]), -1.0f, 1.0f);
        StoreMixed(left, data + f * 2);
        StoreMixed(right, data + f * 2 + 1);
    }
}

} // namespace

void ConvertSamples(const SampleLayout& layout, const std::array<s32, 8>& volume, const void* in,
                    void* out, u32 frames) {
    std::array<float, 8> gain{};
    for (u32 c = 0; c < 8; ++c) {
        gain[c] = static_cast<float>(volume[c]) * kVolumeScale;
    }
    if (layout.float_samples) {
        Convert<float>(layout, gain, in, out, frames);
    } else {
        Convert<s16>(layout, gain, in, out, frames);
    }
}

void DownmixToStereo(bool float_samples, void* samples, u32 frames) {
    if (float_samples) {
        Downmix<float>(samples, frames);
    } else {
        Downmix<s16>(samples, frames);
    }
}

} // namespace Libraries::AudioOut
