#include "runtime/libraries/audio_out/sample_conversion.h"

#include <algorithm>
#include <bit>
#include <cstdint>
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

// The AVX2 paths, tuned as for the first AVX2 processors: that keeps 256-bit unaligned loads and
// stores whole, which the generic tuning splits in halves (and then passes through the stack).
#define ZQ_AUDIO_AVX2 "avx2,tune=haswell"

// The vector paths work on blocks of 8 (SSE2) or 16 (AVX2) samples, whole frames of every layout.
// Each block is first brought into the host's order (for console-ordered 8-channel input the two
// 32-bit pairs of positions 4-5 and 6-7 swap), then multiplied by the gain of each output
// position: the same single-precision product as the scalar loop, and for s16 the same
// truncation (cvttps), so the results are bit-identical. With volumes at most unity every s16
// product fits, so the saturating pack never clips.
//
// `pattern` holds the gain of output positions 0-7 of a block (period 8 covers 1, 2 and 8
// channels). They return the number of samples done, whole blocks; the caller converts the rest.

// The patterns are written with 16-byte stores just before a path reads them, and every path
// reads them in 16-byte halves: a wider load over two such stores would wait for both to retire
// instead of taking their data.
struct BlockGains {
    alignas(32) std::array<float, 8> pattern;
    /// The gain of input positions 0-7 of a block, for paths that reorder after scaling.
    alignas(32) std::array<float, 8> input_pattern;
    bool reorder;
};

/// A pattern as one 256-bit register, from its two halves.
__attribute__((target(ZQ_AUDIO_AVX2))) inline __m256 Pattern8(const std::array<float, 8>& pattern) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(pattern.data())),
                                _mm_load_ps(pattern.data() + 4), 1);
}

/// Runs `block` at every whole block of 16 samples, two a step, and returns the samples done.
/// Inlined into its vector callers, so their blocks compile with the callers' instruction set.
template <typename Block>
[[gnu::always_inline]] inline u32 EachBlockOf16(u32 samples, const Block& block) {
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
__attribute__((target(ZQ_AUDIO_AVX2))) u32 ConvertS16Avx2(const BlockGains& g, const s16* in,
                                                          s16* out, u32 samples) {
    // Each half of 8 samples is widened whole and scaled with the gains of its input positions;
    // the pack interleaves the halves by 128-bit lane, and one dword permute puts them back in
    // order, swapping the pairs of positions 4-5 and 6-7 on the way when asked to.
    const __m256 gain = Pattern8(g.input_pattern);
    const __m256i order = Reorder ? _mm256_setr_epi32(0, 1, 5, 4, 2, 3, 7, 6)
                                  : _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const auto scale = [gain](const s16* src) __attribute__((target(ZQ_AUDIO_AVX2))) {
        const __m256i wide =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(wide), gain));
    };
    const auto block = [&](u32 at) __attribute__((target(ZQ_AUDIO_AVX2))) {
        const __m256i packed = _mm256_packs_epi32(scale(in + at), scale(in + at + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at),
                            _mm256_permutevar8x32_epi32(packed, order));
    };
    return EachBlockOf16(samples, block);
}

template <bool Reorder>
__attribute__((target(ZQ_AUDIO_AVX2))) u32 ConvertF32Avx2(const BlockGains& g, const float* in,
                                                          float* out, u32 samples) {
    const __m256 gain = Pattern8(g.pattern);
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

// The AVX-512 paths (F and BW) take 32 samples a step, s16 as described below. Float: the two
// 64-bit pairs of the upper half of every frame swap within their 128-bit lanes, then the output
// positions' gains apply.
#define ZQ_AUDIO_AVX512 "avx512f,avx512bw"

// GCC 12 takes the AVX-512 intrinsics' deliberately undefined pass-through operands for
// uninitialised variables once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

/// The 8 gains of a block repeated over the 16 lanes of a 512-bit register.
__attribute__((target(ZQ_AUDIO_AVX512))) inline __m512 Gains16(const std::array<float, 8>& gains) {
    const __m512 low = _mm512_castps256_ps512(Pattern8(gains));
    return _mm512_shuffle_f32x4(low, low, _MM_SHUFFLE(1, 0, 1, 0));
}

// s16 on AVX-512: a sample s is widened straight into the single-precision number 1.5 * 2^23 +
// 2^15 + s (the word s + 2^15 as the low mantissa bits under a fixed exponent and high bits), and
// one fused multiply-add takes that times the gain g minus (1.5 * 2^23 + 2^15) * g. That
// constant is 385 times the volume, a whole number below 2^24 and so exact, and the exact result
// of the fused operation is s * g, rounded once: the plain loop's product, with one
// floating-point operation in place of a conversion and a multiply. Truncation follows as on the
// other paths. The widening interleaves words within each 128-bit lane (words 0-3 of every lane
// into the first register, 4-7 into the second), which the saturating pack undoes; it never clips,
// since every product fits. Console-ordered input has its pairs of positions 4-5 and 6-7 swapped
// first, so the gains are those of the output positions.
constexpr float kWidenedBias = 12582912.0f + 32768.0f;

template <bool Reorder>
__attribute__((target(ZQ_AUDIO_AVX512))) u32 ConvertS16Avx512(const BlockGains& g, const s16* in,
                                                              s16* out, u32 samples) {
    const __m512 low_gain = _mm512_broadcast_f32x4(_mm_load_ps(g.pattern.data()));
    const __m512 high_gain = _mm512_broadcast_f32x4(_mm_load_ps(g.pattern.data() + 4));
    const __m512 low_bias = _mm512_mul_ps(_mm512_set1_ps(-kWidenedBias), low_gain);
    const __m512 high_bias = _mm512_mul_ps(_mm512_set1_ps(-kWidenedBias), high_gain);
    const __m512i sign = _mm512_set1_epi16(static_cast<s16>(0x8000));
    const __m512i exponent = _mm512_set1_epi16(0x4B40);
    const auto step = [&](u32 at) __attribute__((target(ZQ_AUDIO_AVX512))) {
        __m512i v = _mm512_loadu_si512(in + at);
        if constexpr (Reorder) {
            v = _mm512_shuffle_epi32(v, _MM_PERM_CDBA);
        }
        const __m512i offset = _mm512_xor_si512(v, sign);
        const __m512 low = _mm512_castsi512_ps(_mm512_unpacklo_epi16(offset, exponent));
        const __m512 high = _mm512_castsi512_ps(_mm512_unpackhi_epi16(offset, exponent));
        const __m512i low_out = _mm512_cvttps_epi32(_mm512_fmadd_ps(low, low_gain, low_bias));
        const __m512i high_out = _mm512_cvttps_epi32(_mm512_fmadd_ps(high, high_gain, high_bias));
        return _mm512_packs_epi32(low_out, high_out);
    };
    // A load whose address matches a recent store's in its low 12 bits waits for that store. Going
    // up, the stores trail the loads, and an output that lies up to some hundreds of bytes past
    // the input modulo 4 KiB would make the loads meet the stores just made; going down, one
    // that lies as far before it would. So the steps run down when the output lies in the lower
    // half of the 4 KiB past the input and up otherwise, as a copy routine does, and four steps
    // are loaded before any of them is stored.
    const auto group = [&](u32 at) __attribute__((target(ZQ_AUDIO_AVX512))) {
        const __m512i a = step(at);
        const __m512i b = step(at + 32);
        const __m512i c = step(at + 64);
        const __m512i d = step(at + 96);
        _mm512_storeu_si512(out + at, a);
        _mm512_storeu_si512(out + at + 32, b);
        _mm512_storeu_si512(out + at + 64, c);
        _mm512_storeu_si512(out + at + 96, d);
    };
    const u32 groups = samples / 128;
    const u32 singles = samples % 128 / 32;
    const auto distance =
        (reinterpret_cast<std::uintptr_t>(out) - reinterpret_cast<std::uintptr_t>(in)) % 4096;
    if (distance < 2048) {
        // Down: the groups above the single steps, then those.
        for (u32 n = groups; n > 0; --n) {
            group(singles * 32 + (n - 1) * 128);
        }
        for (u32 n = singles; n > 0; --n) {
            _mm512_storeu_si512(out + (n - 1) * 32, step((n - 1) * 32));
        }
    } else {
        for (u32 n = 0; n < groups; ++n) {
            group(n * 128);
        }
        for (u32 n = 0; n < singles; ++n) {
            const u32 at = groups * 128 + n * 32;
            _mm512_storeu_si512(out + at, step(at));
        }
    }
    return groups * 128 + singles * 32;
}

template <bool Reorder>
__attribute__((target(ZQ_AUDIO_AVX512))) u32 ConvertF32Avx512(const BlockGains& g, const float* in,
                                                              float* out, u32 samples) {
    const __m512 gain = Gains16(g.pattern);
    const auto block = [&](u32 at) __attribute__((target(ZQ_AUDIO_AVX512))) {
        __m512 v = _mm512_loadu_ps(in + at);
        if constexpr (Reorder) {
            v = _mm512_mask_permute_ps(v, 0xF0F0, v, _MM_SHUFFLE(1, 0, 3, 2));
        }
        _mm512_storeu_ps(out + at, _mm512_mul_ps(v, gain));
    };
    return EachBlockOf16(samples, block);
}

#pragma GCC diagnostic pop

template <typename T, bool Reorder>
u32 ConvertBlocksOn(SampleIsa isa, const BlockGains& g, const T* in, T* out, u32 samples) {
    if constexpr (std::is_same_v<T, float>) {
        switch (isa) {
        case SampleIsa::Avx512:
            return ConvertF32Avx512<Reorder>(g, in, out, samples);
        case SampleIsa::Avx2:
            return ConvertF32Avx2<Reorder>(g, in, out, samples);
        default:
            return ConvertF32Sse2<Reorder>(g, in, out, samples);
        }
    } else {
        switch (isa) {
        case SampleIsa::Avx512:
            return ConvertS16Avx512<Reorder>(g, in, out, samples);
        case SampleIsa::Avx2:
            return ConvertS16Avx2<Reorder>(g, in, out, samples);
        default:
            return ConvertS16Sse2<Reorder>(g, in, out, samples);
        }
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
    // Both patterns in 16-byte halves, each written whole. (Cleared and filled gain by gain, the
    // record cost a string store's start-up and made the paths' loads wait for eight narrow
    // stores: together about a fifth of a whole buffer's conversion.)
    const __m128 low = _mm_loadu_ps(gain.data());
    const __m128 high = _mm_loadu_ps(gain.data() + 4);
    __m128 in_low = low;
    __m128 in_high = high;
    if (channels == 1) {
        in_low = in_high = _mm_shuffle_ps(low, low, _MM_SHUFFLE(0, 0, 0, 0));
    } else if (channels == 2) {
        in_low = in_high = _mm_shuffle_ps(low, low, _MM_SHUFFLE(1, 0, 1, 0));
    }
    BlockGains blocks;
    blocks.reorder = channels == 8 && !layout.standard_order;
    // Console order puts inputs 4, 5, 6, 7 at 6, 7, 4, 5: the upper half's pairs swap.
    const __m128 out_high =
        blocks.reorder ? _mm_shuffle_ps(in_high, in_high, _MM_SHUFFLE(1, 0, 3, 2)) : in_high;
    _mm_store_ps(blocks.pattern.data(), in_low);
    _mm_store_ps(blocks.pattern.data() + 4, out_high);
    _mm_store_ps(blocks.input_pattern.data(), in_low);
    _mm_store_ps(blocks.input_pattern.data() + 4, in_high);
    // Frames from samples by a shift, the channel count being a power of two.
    const u32 done =
        ConvertBlocks(isa, blocks, src, dst, frames * channels) >> std::countr_zero(channels);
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

// Frame f's stereo pair goes to slots 2f and 2f + 1, never past what frame f has been read from,
// so the mix can run in place; the vector paths read a block of frames before writing its pairs.
template <typename T>
void DownmixScalar(T* data, u32 first, u32 frames) {
    for (u32 f = first; f < frames; ++f) {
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

#if defined(__x86_64__)

// The vector mixes make the scalar loop's operations in its order, lane by lane: the s16 scale
// by 2^-15, (c2 + c4 + c6) summed left to right, times 0.7071, plus c0 (and likewise on the
// right), then the clamp, whose max/min operand order keeps a NaN as std::clamp does. Lanes hold
// L, R of consecutive frames, so the result is stored as it is.

/// From two frames in four halves (lo: channels 0-3, hi: 4-7; a: first frame, b: second): their
/// left and right sums in the order L0 R0 L1 R1.
inline __m128 MixPairSse2(__m128 a_lo, __m128 a_hi, __m128 b_lo, __m128 b_hi) {
    const __m128 front = _mm_shuffle_ps(a_lo, b_lo, _MM_SHUFFLE(1, 0, 1, 0));
    const __m128 centre = _mm_shuffle_ps(a_lo, b_lo, _MM_SHUFFLE(2, 2, 2, 2));
    const __m128 back = _mm_shuffle_ps(a_hi, b_hi, _MM_SHUFFLE(1, 0, 1, 0));
    const __m128 side = _mm_shuffle_ps(a_hi, b_hi, _MM_SHUFFLE(3, 2, 3, 2));
    const __m128 mixed = _mm_add_ps(
        front, _mm_mul_ps(_mm_set1_ps(0.7071f), _mm_add_ps(_mm_add_ps(centre, back), side)));
    return _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_set1_ps(-1.0f), mixed));
}

template <typename T>
u32 DownmixSse2(T* data, u32 frames) {
    u32 f = 0;
    for (; f + 2 <= frames; f += 2) {
        T* const in = data + f * 8;
        if constexpr (std::is_same_v<T, float>) {
            const __m128 mixed = MixPairSse2(_mm_loadu_ps(in), _mm_loadu_ps(in + 4),
                                             _mm_loadu_ps(in + 8), _mm_loadu_ps(in + 12));
            _mm_storeu_ps(data + f * 2, mixed);
        } else {
            const __m128 scale = _mm_set1_ps(kVolumeScale);
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
            const auto widen = [scale](__m128i half) {
                return _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(half, 16)), scale);
            };
            const __m128 mixed =
                MixPairSse2(widen(_mm_unpacklo_epi16(a, a)), widen(_mm_unpackhi_epi16(a, a)),
                            widen(_mm_unpacklo_epi16(b, b)), widen(_mm_unpackhi_epi16(b, b)));
            const __m128i whole = _mm_cvttps_epi32(_mm_mul_ps(mixed, _mm_set1_ps(32767.0f)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(data + f * 2),
                             _mm_packs_epi32(whole, whole));
        }
    }
    return f;
}

/// Four frames a block: the 128-bit lanes hold frames 0-1 and 2-3 after the lane permutes.
template <typename T>
__attribute__((target(ZQ_AUDIO_AVX2))) u32 DownmixAvx2(T* data, u32 frames) {
    u32 f = 0;
    for (; f + 4 <= frames; f += 4) {
        T* const in = data + f * 8;
        const auto load = [in](u32 j) __attribute__((target(ZQ_AUDIO_AVX2))) {
            if constexpr (std::is_same_v<T, float>) {
                return _mm256_loadu_ps(in + j * 8);
            } else {
                return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j * 8))));
            }
        };
        // s16 samples are mixed unscaled: every scaled value would be the unscaled one times
        // 2^-15 exactly (no rounding step differs under a power-of-two scale, and nothing gets
        // near the subnormal range), so the clamp moves to +-32768 and the scale joins the
        // final 32767 in the one multiply by 32767 / 32768.
        constexpr float kLimit = std::is_same_v<T, float> ? 1.0f : 32768.0f;
        const __m256 frame[4] = {load(0), load(1), load(2), load(3)};
        const __m256 first_lo = _mm256_permute2f128_ps(frame[0], frame[2], 0x20);
        const __m256 second_lo = _mm256_permute2f128_ps(frame[1], frame[3], 0x20);
        const __m256 first_hi = _mm256_permute2f128_ps(frame[0], frame[2], 0x31);
        const __m256 second_hi = _mm256_permute2f128_ps(frame[1], frame[3], 0x31);
        const __m256 front = _mm256_shuffle_ps(first_lo, second_lo, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 centre = _mm256_shuffle_ps(first_lo, second_lo, _MM_SHUFFLE(2, 2, 2, 2));
        const __m256 back = _mm256_shuffle_ps(first_hi, second_hi, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 side = _mm256_shuffle_ps(first_hi, second_hi, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 sum = _mm256_add_ps(_mm256_add_ps(centre, back), side);
        const __m256 mixed = _mm256_add_ps(front, _mm256_mul_ps(_mm256_set1_ps(0.7071f), sum));
        const __m256 clamped =
            _mm256_min_ps(_mm256_set1_ps(kLimit), _mm256_max_ps(_mm256_set1_ps(-kLimit), mixed));
        if constexpr (std::is_same_v<T, float>) {
            _mm256_storeu_ps(data + f * 2, clamped);
        } else {
            const __m256i whole =
                _mm256_cvttps_epi32(_mm256_mul_ps(clamped, _mm256_set1_ps(32767.0f / 32768.0f)));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(data + f * 2),
                _mm_packs_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1)));
        }
    }
    return f;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

/// Words of eight frames (64 words in two registers) for a two-source permute: two pairs a frame,
/// (A, B) and (C, D) of its channels.
template <u16 A, u16 B, u16 C, u16 D>
alignas(64) constexpr std::array<u16, 32> kMixPairs = [] {
    std::array<u16, 32> words{};
    constexpr std::array<u16, 4> kChannels = {A, B, C, D};
    for (u32 j = 0; j < 32; ++j) {
        words[j] = static_cast<u16>(j / 4 * 8 + kChannels[j % 4]);
    }
    return words;
}();

/// Eight s16 frames a step. The sums c2 + c4 + c6 and c2 + c5 + c7 are made in integers: a sum
/// of three 16-bit samples is exact in single precision too, so the float sums of the plain loop
/// (scaled by 2^-15) are the same values. Two word permutes lay out the pairs (c2, c4), (c2, c5)
/// and (c6, c0), (c7, c1) of every frame, and multiply-adds of those pairs give the sums and the
/// front channels as 32-bit lanes in the order L0 R0 L1 R1 ...; the float steps then follow the
/// AVX2 mix (unscaled, clamped at +-32768, one multiply by 32767 / 32768).
__attribute__((target(ZQ_AUDIO_AVX512))) u32 DownmixS16Avx512(s16* data, u32 frames) {
    const __m512i centre_order = _mm512_load_si512(kMixPairs<2, 4, 2, 5>.data());
    const __m512i outer_order = _mm512_load_si512(kMixPairs<6, 0, 7, 1>.data());
    const __m512i both = _mm512_set1_epi16(1);
    const __m512i first = _mm512_set1_epi32(1);
    const __m512i second = _mm512_set1_epi32(0x10000);
    u32 f = 0;
    for (; f + 8 <= frames; f += 8) {
        const s16* const in = data + f * 8;
        const __m512i a = _mm512_loadu_si512(in);
        const __m512i b = _mm512_loadu_si512(in + 32);
        const __m512i centre = _mm512_permutex2var_epi16(a, centre_order, b);
        const __m512i outer = _mm512_permutex2var_epi16(a, outer_order, b);
        const __m512i sum =
            _mm512_add_epi32(_mm512_madd_epi16(centre, both), _mm512_madd_epi16(outer, first));
        const __m512 front = _mm512_cvtepi32_ps(_mm512_madd_epi16(outer, second));
        // AVX-512 brings fused multiply-add, into which the compiler would contract a plain
        // multiply and add (one rounding instead of the plain loop's two): the explicitly rounded
        // forms keep them apart.
        constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        const __m512 mixed = _mm512_add_round_ps(
            front, _mm512_mul_round_ps(_mm512_set1_ps(0.7071f), _mm512_cvtepi32_ps(sum), kNearest),
            kNearest);
        const __m512 clamped = _mm512_min_ps(_mm512_set1_ps(32768.0f),
                                             _mm512_max_ps(_mm512_set1_ps(-32768.0f), mixed));
        const __m512i whole =
            _mm512_cvttps_epi32(_mm512_mul_ps(clamped, _mm512_set1_ps(32767.0f / 32768.0f)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + f * 2),
                            _mm512_cvtsepi32_epi16(whole));
    }
    return f;
}

#pragma GCC diagnostic pop

#endif

template <typename T>
void Downmix([[maybe_unused]] SampleIsa isa, void* samples, u32 frames) {
    T* const data = static_cast<T*>(samples);
    u32 done = 0;
#if defined(__x86_64__)
    if constexpr (std::is_same_v<T, s16>) {
        if (isa == SampleIsa::Avx512) {
            done = DownmixS16Avx512(data, frames);
            DownmixScalar(data, done, frames);
            return;
        }
    }
    // The float mix is bound by its loads and stores, and AVX2's serves AVX-512 processors too.
    if (isa >= SampleIsa::Avx2) {
        done = DownmixAvx2(data, frames);
    } else if (isa == SampleIsa::Sse2) {
        done = DownmixSse2(data, frames);
    }
#endif
    DownmixScalar(data, done, frames);
}

} // namespace

SampleIsa BestSampleIsa() {
#if defined(__x86_64__)
    static const SampleIsa best =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? SampleIsa::Avx512
        : __builtin_cpu_supports("avx2")                                        ? SampleIsa::Avx2
                                                                                : SampleIsa::Sse2;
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
    DownmixToStereo(BestSampleIsa(), float_samples, samples, frames);
}

void DownmixToStereo(SampleIsa isa, bool float_samples, void* samples, u32 frames) {
    if (float_samples) {
        Downmix<float>(isa, samples, frames);
    } else {
        Downmix<s16>(isa, samples, frames);
    }
}

} // namespace Libraries::AudioOut
