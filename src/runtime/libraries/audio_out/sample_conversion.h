#pragma once

// Turning one buffer of the game's interleaved PCM into what the host device gets: per-channel
// volume, the host's 8-channel order, and an optional mix down to stereo. Pure functions on
// caller-owned memory; they allocate nothing, so they may run on the audio path of any thread.

#include <array>

#include "common/types.h"

namespace Libraries::AudioOut {

/// Unity volume; volumes are 0 to this.
constexpr s32 kUnityVolume = 32768;

/// A port's sample layout as the conversion needs it.
struct SampleLayout {
    s32 channels;        ///< 1, 2 or 8
    bool float_samples;  ///< f32, else s16
    bool standard_order; ///< 8 channels already in the host's order
};

/// The layout of each format code a port opens with (the low byte of the open parameter).
constexpr SampleLayout kFormatLayouts[8] = {
    {1, false, false}, {2, false, false}, {8, false, false}, {1, true, false},
    {2, true, false},  {8, true, false},  {8, false, true},  {8, true, true},
};

/// Converts `frames` frames from `in` into `out` (same sample type and channel count; `in` need
/// not be aligned). Each sample is scaled by volume[its input channel] / 32768 in single precision
/// (s16 results are truncated toward zero); volumes are 0 to kUnityVolume. 8-channel input not in
/// standard order carries its back and side pairs swapped: input 4, 5, 6, 7 land at 6, 7, 4, 5,
/// giving the host order FL FR FC LFE BL BR SL SR. Runs on the widest instruction set the
/// processor has.
void ConvertSamples(const SampleLayout& layout, const std::array<s32, 8>& volume, const void* in,
                    void* out, u32 frames);

/// The instruction sets the conversion has a path for, narrowest first; every path gives the same
/// bits.
enum class SampleIsa { Scalar, Sse2, Avx2, Avx512 };
/// The path ConvertSamples and DownmixToStereo take on this processor.
SampleIsa BestSampleIsa();
/// Whether this processor can run `isa`'s path.
bool IsSampleIsaAvailable(SampleIsa isa);
/// ConvertSamples on the given path, which must be available.
void ConvertSamples(SampleIsa isa, const SampleLayout& layout, const std::array<s32, 8>& volume,
                    const void* in, void* out, u32 frames);

/// Mixes converted 8-channel frames down to stereo in place: left = FL + 0.7071 (FC + BL + SL),
/// right = FR + 0.7071 (FC + BR + SR), low frequencies dropped, clamped to [-1, 1]; s16 results
/// are the mixed value (samples read as value / 32768) times 32767, truncated.
void DownmixToStereo(bool float_samples, void* samples, u32 frames);
/// DownmixToStereo on the given path, which must be available.
void DownmixToStereo(SampleIsa isa, bool float_samples, void* samples, u32 frames);

} // namespace Libraries::AudioOut
