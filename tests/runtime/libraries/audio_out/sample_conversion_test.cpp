// Sample conversion by hand-computed tables: per-channel volume with truncation toward zero, the
// console's 8-channel order moved into the host's, and the stereo mix of 8 channels in both
// sample types (centre and surrounds at 0.7071, low frequencies dropped, clamped). Every
// instruction-set path of the conversion is compared bit for bit with a plain loop over every
// format, at lengths that leave partial vector blocks and from unaligned buffers.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/audio_out/sample_conversion.h"

namespace {

using namespace Libraries::AudioOut;

constexpr std::array<s32, 8> kUnity = {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768};

TEST(SampleConversion, EightChannelsReorderWithTheirOwnVolumes) {
    const std::array<s32, 8> volume = {32768, 16384, 8192, 32768, 24576, 32768, 4096, 32767};
    const s16 in[16] = {1000, -1000, 3, -3, 7, 100, -7, 32767, -5, 5, -4, 4, -5, -32768, 8, -32768};
    // Input 4, 5, 6, 7 land at 6, 7, 4, 5; -3.75 truncates to -3 and -0.875 to 0.
    const s16 console_order[16] = {1000, -500, 0,  -3, 0, 32766,  5,  100,
                                   -5,   2,    -1, 4,  1, -32767, -3, -32768};
    const s16 standard_order[16] = {1000, -500, 0,  -3, 5,  100,    0, 32766,
                                    -5,   2,    -1, 4,  -3, -32768, 1, -32767};
    s16 out[16] = {};
    ConvertSamples({8, false, false}, volume, in, out, 2);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(out[i], console_order[i]) << "sample " << i;
    }
    ConvertSamples({8, false, true}, volume, in, out, 2);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(out[i], standard_order[i]) << "sample " << i;
    }
}

TEST(SampleConversion, FloatAndNarrowLayouts) {
    const std::array<s32, 8> volume = {16384, 8192, 0, 0, 0, 0, 0, 32768};
    const float in8[8] = {1.0f, 1.0f, 0.5f, 0.5f, 0.25f, 0.25f, 0.125f, -0.5f};
    float out8[8] = {};
    ConvertSamples({8, true, false}, volume, in8, out8, 1);
    const float expected8[8] = {0.5f, 0.25f, 0.0f, 0.0f, 0.0f, -0.5f, 0.0f, 0.0f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out8[i], expected8[i]) << i;
    }
    ConvertSamples({8, true, true}, volume, in8, out8, 1);
    EXPECT_EQ(out8[7], -0.5f) << "standard order keeps input 7 last";

    const s16 stereo[6] = {-32768, 32767, 101, -101, 0, 1};
    s16 out2[6] = {};
    ConvertSamples({2, false, false}, volume, stereo, out2, 3);
    const s16 expected2[6] = {-16384, 8191, 50, -25, 0, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out2[i], expected2[i]) << i;
    }
    const float mono[3] = {0.8f, -0.2f, 1.0f};
    float out1[3] = {};
    ConvertSamples({1, true, false}, volume, mono, out1, 3);
    EXPECT_EQ(out1[0], 0.4f);
    EXPECT_EQ(out1[1], -0.1f);
    EXPECT_EQ(out1[2], 0.5f) << "mono uses channel 0's volume for every frame";
    ConvertSamples({1, true, false}, kUnity, mono, out1, 3);
    EXPECT_EQ(out1[1], -0.2f);
}

TEST(SampleConversion, DownmixS16) {
    const s16 frames[4][8] = {
        {16384, -16384, 0, 32767, 8192, 0, 8192, -8192},
        {32767, -32768, 32767, 0, 0, -32768, 0, -32768}, // clamped both ways
        {100, 200, 300, 400, 500, 600, 700, 800},
        {-1, 1, -2, 0, 3, -3, 1, -1}, // truncated toward zero
    };
    const s16 expected[4][2] = {{27968, -22175}, {32767, -32767}, {1160, 1402}, {0, -3}};
    std::vector<s16> data(&frames[0][0], &frames[0][0] + 32);
    DownmixToStereo(false, data.data(), 4);
    for (int f = 0; f < 4; ++f) {
        EXPECT_EQ(data[f * 2], expected[f][0]) << "frame " << f;
        EXPECT_EQ(data[f * 2 + 1], expected[f][1]) << "frame " << f;
    }
    // Only the stereo part is rewritten.
    EXPECT_EQ(data[8], frames[1][0]);
}

TEST(SampleConversion, DownmixFloat) {
    const float frames[3][8] = {
        {0.5f, -0.5f, 0.0f, 1.0f, 0.25f, 0.0f, 0.25f, -0.25f},
        {0.9f, -0.9f, 0.5f, 0.0f, 0.0f, -0.5f, 0.0f, 0.0f},
        {-0.75f, 0.0f, -0.5f, 0.9f, -0.5f, 0.0f, 0.0f, 0.0f},
    };
    const float expected[3][2] = {{0.85354996f, -0.67677498f}, {1.0f, -0.9f}, {-1.0f, -0.35355f}};
    std::vector<float> data(&frames[0][0], &frames[0][0] + 24);
    DownmixToStereo(true, data.data(), 3);
    for (int f = 0; f < 3; ++f) {
        EXPECT_FLOAT_EQ(data[f * 2], expected[f][0]) << "frame " << f;
        EXPECT_FLOAT_EQ(data[f * 2 + 1], expected[f][1]) << "frame " << f;
    }
}

// The conversion as a plain loop: one multiply per sample, truncation for s16.
template <typename T>
void ReferenceConvert(const SampleLayout& layout, const std::array<s32, 8>& volume, const T* in,
                      T* out, u32 frames) {
    static constexpr u32 kConsoleSlot[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    const u32 channels = static_cast<u32>(layout.channels);
    for (u32 f = 0; f < frames; ++f) {
        for (u32 c = 0; c < channels; ++c) {
            const u32 slot = channels == 8 && !layout.standard_order ? kConsoleSlot[c] : c;
            const float gain = static_cast<float>(volume[c]) / 32768.0f;
            const T sample = in[f * channels + c];
            if constexpr (std::is_same_v<T, float>) {
                out[f * channels + slot] = sample * gain;
            } else {
                out[f * channels + slot] =
                    static_cast<s16>(static_cast<s32>(static_cast<float>(sample) * gain));
            }
        }
    }
}

// Every path of the conversion and the mix, narrowest first; each test runs those this processor
// has.
constexpr SampleIsa kPaths[] = {SampleIsa::Scalar, SampleIsa::Sse2, SampleIsa::Avx2,
                                SampleIsa::Avx512};

constexpr u32 kLengths[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 255, 256, 257, 2048};

template <typename T>
std::vector<T> Samples(u32 count, u32 seed) {
    std::vector<T> samples(count);
    u32 x = seed;
    for (T& s : samples) {
        x = x * 1664525u + 1013904223u;
        if constexpr (std::is_same_v<T, float>) {
            s = static_cast<float>(static_cast<s32>(x)) / 1.5e9f;
        } else {
            s = static_cast<s16>(x >> 16);
        }
    }
    // Edge values at the front of every buffer.
    const T edges[] = {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(), T{0}, T{-1},
                       T{1}};
    for (u32 i = 0; i < count && i < std::size(edges); ++i) {
        samples[i] = edges[i];
    }
    if constexpr (std::is_same_v<T, float>) {
        const float specials[] = {-0.0f, std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::denorm_min(), 1e-30f};
        for (u32 i = 0; i + 5 < count && i < std::size(specials); ++i) {
            samples[i + 5] = specials[i];
        }
    }
    return samples;
}

template <typename T>
void CheckEveryPath(u32 code, u32 frames, u32 offset, const std::array<s32, 8>& volume) {
    constexpr T kGuard = T{77};
    const SampleLayout& layout = kFormatLayouts[code];
    const u32 count = frames * static_cast<u32>(layout.channels);
    const std::vector<T> source = Samples<T>(count + offset, frames * 31 + offset);
    const T* in = source.data() + offset; // unaligned for odd offsets
    std::vector<T> expected(count + offset + 8, kGuard);
    ReferenceConvert(layout, volume, in, expected.data() + offset, frames);
    for (const SampleIsa isa : kPaths) {
        if (!IsSampleIsaAvailable(isa)) {
            continue;
        }
        std::vector<T> out(count + offset + 8, kGuard);
        ConvertSamples(isa, layout, volume, in, out.data() + offset, frames);
        // Bit for bit, guards before and after included.
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(T)), 0)
            << "format " << code << ", " << frames << " frames, offset " << offset << ", path "
            << static_cast<int>(isa);
    }
}

TEST(SampleConversion, EveryPathMatchesThePlainLoopOnEveryFormat) {
    const std::array<s32, 8> volumes[] = {
        kUnity,
        {32767, 1, 0, 16384, 24577, 32768, 12345, 30000},
        {0, 32768, 3, 32766, 8191, 5, 32768, 1},
    };
    for (u32 code = 0; code < std::size(kFormatLayouts); ++code) {
        const SampleLayout& layout = kFormatLayouts[code];
        for (const u32 frames : kLengths) {
            for (const u32 offset : {0u, 1u}) {
                for (const std::array<s32, 8>& volume : volumes) {
                    if (layout.float_samples) {
                        CheckEveryPath<float>(code, frames, offset, volume);
                    } else {
                        CheckEveryPath<s16>(code, frames, offset, volume);
                    }
                }
            }
        }
    }
}

// The vector paths choose their direction by where the output lies from the input modulo 4 KiB:
// outputs on both sides of that choice, and at its edges, get the plain loop's samples.
TEST(SampleConversion, EveryPathMatchesThePlainLoopWhereverTheOutputLies) {
    const std::array<s32, 8> volume = {32767, 1, 0, 16384, 24577, 32768, 12345, 30000};
    constexpr u32 kFrames = 300; // whole vector steps and a remainder in every layout
    for (const u32 code : {1u, 2u}) {
        const SampleLayout& layout = kFormatLayouts[code];
        const u32 count = kFrames * static_cast<u32>(layout.channels);
        const std::vector<s16> source = Samples<s16>(count, code);
        std::vector<s16> expected(count);
        ReferenceConvert(layout, volume, source.data(), expected.data(), kFrames);
        for (const u32 distance : {2u, 64u, 2046u, 2048u, 2050u, 4000u, 4094u}) {
            // Input at the start of one buffer, output `distance` bytes past a 4 KiB multiple.
            std::vector<s16> buffer((count * 2 + 8192 + distance) / 2 + 64);
            const std::size_t output_at = (count * 2 + 4095) / 4096 * 4096 + distance;
            std::memcpy(buffer.data(), source.data(), count * sizeof(s16));
            for (const SampleIsa isa : kPaths) {
                if (!IsSampleIsaAvailable(isa)) {
                    continue;
                }
                s16* const out = buffer.data() + output_at / 2;
                std::fill(out, out + count, s16{77});
                ConvertSamples(isa, layout, volume, buffer.data(), out, kFrames);
                EXPECT_EQ(std::memcmp(out, expected.data(), count * sizeof(s16)), 0)
                    << "format " << code << ", output " << distance << " bytes past, path "
                    << static_cast<int>(isa);
                EXPECT_EQ(std::memcmp(buffer.data(), source.data(), count * sizeof(s16)), 0)
                    << "the input is left as it was";
            }
        }
    }
}

// The stereo mix as a plain loop.
template <typename T>
void ReferenceDownmix(T* data, u32 frames) {
    for (u32 f = 0; f < frames; ++f) {
        float c[8];
        for (u32 i = 0; i < 8; ++i) {
            const T sample = data[f * 8 + i];
            if constexpr (std::is_same_v<T, float>) {
                c[i] = sample;
            } else {
                c[i] = static_cast<float>(sample) / 32768.0f;
            }
        }
        float mixed[2] = {c[0] + 0.7071f * (c[2] + c[4] + c[6]),
                          c[1] + 0.7071f * (c[2] + c[5] + c[7])};
        for (u32 side = 0; side < 2; ++side) {
            const float value = std::clamp(mixed[side], -1.0f, 1.0f);
            if constexpr (std::is_same_v<T, float>) {
                data[f * 2 + side] = value;
            } else {
                data[f * 2 + side] = static_cast<s16>(static_cast<s32>(value * 32767.0f));
            }
        }
    }
}

template <typename T>
void CheckEveryDownmixPath(u32 frames, u32 offset) {
    std::vector<T> source = Samples<T>(frames * 8 + offset, frames * 7 + offset);
    if constexpr (std::is_same_v<T, float>) {
        // A NaN on the left side of one frame stays a NaN, as std::clamp leaves it.
        if (frames > 3) {
            source[offset + 3 * 8 + 4] = std::numeric_limits<float>::quiet_NaN();
        }
    }
    std::vector<T> expected = source;
    ReferenceDownmix(expected.data() + offset, frames);
    for (const SampleIsa isa : kPaths) {
        if (!IsSampleIsaAvailable(isa)) {
            continue;
        }
        std::vector<T> data = source;
        DownmixToStereo(isa, std::is_same_v<T, float>, data.data() + offset, frames);
        // Bit for bit, the untouched rest of the buffer included.
        EXPECT_EQ(std::memcmp(data.data(), expected.data(), data.size() * sizeof(T)), 0)
            << (std::is_same_v<T, float> ? "float, " : "s16, ") << frames << " frames, offset "
            << offset << ", path " << static_cast<int>(isa);
    }
}

TEST(SampleConversion, EveryDownmixPathMatchesThePlainLoop) {
    for (const u32 frames : kLengths) {
        for (const u32 offset : {0u, 1u}) {
            CheckEveryDownmixPath<s16>(frames, offset);
            CheckEveryDownmixPath<float>(frames, offset);
        }
    }
}

// The mixed channels at the sample range's ends and around zero in every combination (the
// low-frequency channel, which is dropped, held at one value), so that sums that clamp, that
// cancel and that land next to a truncation step meet every path.
TEST(SampleConversion, EveryDownmixPathMatchesThePlainLoopAtTheRangeEnds) {
    constexpr s16 kValues[] = {-32768, -32767, -1, 0, 1, 23170, 32767};
    constexpr u32 kMixed = 7; // every channel but the low-frequency one
    u32 frames = 1;
    for (u32 c = 0; c < kMixed; ++c) {
        frames *= static_cast<u32>(std::size(kValues));
    }
    std::vector<s16> source(std::size_t{frames} * 8);
    for (u32 f = 0; f < frames; ++f) {
        u32 digits = f;
        for (u32 c = 0; c < 8; ++c) {
            if (c == 3) {
                source[f * 8 + c] = 12345;
                continue;
            }
            source[f * 8 + c] = kValues[digits % std::size(kValues)];
            digits /= static_cast<u32>(std::size(kValues));
        }
    }
    std::vector<s16> expected = source;
    ReferenceDownmix(expected.data(), frames);
    for (const SampleIsa isa : kPaths) {
        if (!IsSampleIsaAvailable(isa)) {
            continue;
        }
        std::vector<s16> data = source;
        DownmixToStereo(isa, false, data.data(), frames);
        EXPECT_EQ(std::memcmp(data.data(), expected.data(), data.size() * sizeof(s16)), 0)
            << "path " << static_cast<int>(isa);
    }
}

} // namespace
