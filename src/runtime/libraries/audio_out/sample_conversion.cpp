#include "runtime/libraries/audio_out/sample_conversion.h"

#include <algorithm>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
void ConvertScalar(const SampleLayout& layout, const std::array<float, 8>& gain, const T* src,
                   T* dst, u32 frames) {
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

#if defined(__x86_64__)

// The vector paths work on blocks of 8 (SSE2) or 16 (AVX2) samples, whole frames of every layout.
// Each block is first brought into the host's order (for console-ordered 8-channel input the two
// 32-bit pairs of positions 4-5 and 6-7 swap), then multiplied by the gain of each output
// position: the same single-precision product as the scalar loop, and for s16 the same
// truncation (cvttps), so the results are bit-identical. With volumes at most unity every s16
// product fits, so the saturating pack never clips.
//
// `pattern` holds the gain of output positions 0-7 of a block (period 8 covers 1, 2 and 8
// channels). They return the number of samples done, whole blocks; the caller converts the rest.

struct BlockGains {
    alignas(32) std::array<float, 8> pattern;
    /// The gain of input positions 0-7 of a block, for paths that reorder after scaling.
    alignas(32) std::array<float, 8> input_pattern;
    bool reorder;
};

template <bool Reorder>
u32 ConvertS16Sse2(const BlockGains& g, const s16* in, s16* out, u32 samples) {
    const __m128 lo_gain = _mm_load_ps(g.pattern.data());
    const __m128 hi_gain = _mm_load_ps(g.pattern.data() + 4);
    u32 i = 0;
    for (; i + 8 <= samples; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if constexpr (Reorder) {
            v = _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 1, 0));
        }
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        const __m128i lo_out = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(lo), lo_gain));
        const __m128i hi_out = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(hi), hi_gain));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(lo_out, hi_out));
    }
    return i;
}

template <bool Reorder>
u32 ConvertF32Sse2(const BlockGains& g, const float* in, float* out, u32 samples) {
    const __m128 lo_gain = _mm_load_ps(g.pattern.data());
    const __m128 hi_gain = _mm_load_ps(g.pattern.data() + 4);
    u32 i = 0;
    for (; i + 8 <= samples; i += 8) {
        const __m128 lo = _mm_loadu_ps(in + i);
        __m128 hi = _mm_loadu_ps(in + i + 4);
        if constexpr (Reorder) {
            hi = _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2));
        }
        _mm_storeu_ps(out + i, _mm_mul_ps(lo, lo_gain));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(hi, hi_gain));
    }
    return i;
}

template <bool Reorder>
__attribute__((target("avx2"))) u32 ConvertS16Avx2(const BlockGains& g, const s16* in, s16* out,
                                                   u32 samples) {
    // Each half of 8 samples is widened whole and scaled with the gains of its input positions;
    // the pack interleaves the halves by 128-bit lane, and one dword permute puts them back in
    // order, swapping the pairs of positions 4-5 and 6-7 on the way when asked to.
    const __m256 gain = _mm256_load_ps(g.input_pattern.data());
    const __m256i order = Reorder ? _mm256_setr_epi32(0, 1, 5, 4, 2, 3, 7, 6)
                                  : _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const auto scale = [gain](const s16* src) __attribute__((target("avx2"))) {
        const __m256i wide =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(wide), gain));
    };
    const auto block = [&](u32 at) __attribute__((target("avx2"))) {
        const __m256i packed = _mm256_packs_epi32(scale(in + at), scale(in + at + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at),
                            _mm256_permutevar8x32_epi32(packed, order));
    };
    u32 i = 0;
    for (; i + 32 <= samples; i += 32) {
        block(i);
        block(i + 16);
    }
    if (i + 16 <= samples) {
        block(i);
        i += 16;
    }
    return i;
}

template <bool Reorder>
__attribute__((target("avx2"))) u32 ConvertF32Avx2(const BlockGains& g, const float* in, float* out,
                                                   u32 samples) {
    const __m256 gain = _mm256_load_ps(g.pattern.data());
    const __m256i order = _mm256_setr_epi32(0, 1, 2, 3, 2, 3, 0, 1);
    u32 i = 0;
    for (; i + 16 <= samples; i += 16) {
        __m256 a = _mm256_loadu_ps(in + i);
        __m256 b = _mm256_loadu_ps(in + i + 8);
        if constexpr (Reorder) {
            a = _mm256_permutevar_ps(a, order);
            b = _mm256_permutevar_ps(b, order);
        }
        _mm256_storeu_ps(out + i, _mm256_mul_ps(a, gain));
        _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(b, gain));
    }
    return i;
}

template <typename T, bool Reorder>
u32 ConvertBlocksOn(SampleIsa isa, const BlockGains& g, const T* in, T* out, u32 samples) {
    if constexpr (std::is_same_v<T, float>) {
        return isa == SampleIsa::Avx2 ? ConvertF32Avx2<Reorder>(g, in, out, samples)
                                      : ConvertF32Sse2<Reorder>(g, in, out, samples);
    } else {
        return isa == SampleIsa::Avx2 ? ConvertS16Avx2<Reorder>(g, in, out, samples)
                                      : ConvertS16Sse2<Reorder>(g, in, out, samples);
    }
}

template <typename T>
u32 ConvertBlocks(SampleIsa isa, const BlockGains& g, const T* in, T* out, u32 samples) {
    return g.reorder ? ConvertBlocksOn<T, true>(isa, g, in, out, samples)
                     : ConvertBlocksOn<T, false>(isa, g, in, out, samples);
}

#endif

template <typename T>
void Convert([[maybe_unused]] SampleIsa isa, const SampleLayout& layout,
             const std::array<float, 8>& gain, const void* in, void* out, u32 frames) {
    const T* src = static_cast<const T*>(in);
    T* dst = static_cast<T*>(out);
#if defined(__x86_64__)
    if (isa == SampleIsa::Scalar) {
        ConvertScalar<T>(layout, gain, src, dst, frames);
        return;
    }
    const u32 channels = static_cast<u32>(layout.channels);
    const std::array<u32, 8>& position =
        channels == 8 && !layout.standard_order ? kConsolePositions : kStandardPositions;
    BlockGains blocks{};
    blocks.reorder = channels == 8 && !layout.standard_order;
    for (u32 c = 0; c < channels; ++c) {
        for (u32 p = 0; p < 8; p += channels) {
            blocks.pattern[p + position[c]] = gain[c];
            blocks.input_pattern[p + c] = gain[c];
        }
    }
    const u32 done = ConvertBlocks(isa, blocks, src, dst, frames * channels) / channels;
    src += done * channels;
    dst += done * channels;
    frames -= done;
#endif
    ConvertScalar<T>(layout, gain, src, dst, frames);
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

SampleIsa BestSampleIsa() {
#if defined(__x86_64__)
    static const SampleIsa best =
        __builtin_cpu_supports("avx2") ? SampleIsa::Avx2 : SampleIsa::Sse2;
    return best;
#else
    return SampleIsa::Scalar;
#endif
}

bool IsSampleIsaAvailable(SampleIsa isa) {
    return isa <= BestSampleIsa();
}

void ConvertSamples(const SampleLayout& layout, const std::array<s32, 8>& volume, const void* in,
                    void* out, u32 frames) {
    ConvertSamples(BestSampleIsa(), layout, volume, in, out, frames);
}

void ConvertSamples(SampleIsa isa, const SampleLayout& layout, const std::array<s32, 8>& volume,
                    const void* in, void* out, u32 frames) {
    std::array<float, 8> gain{};
    for (u32 c = 0; c < 8; ++c) {
        gain[c] = static_cast<float>(volume[c]) * kVolumeScale;
    }
    if (layout.float_samples) {
        Convert<float>(isa, layout, gain, in, out, frames);
    } else {
        Convert<s16>(isa, layout, gain, in, out, frames);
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
