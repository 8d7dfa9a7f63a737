#pragma once

// ATRAC9 decoding for the audio job library: the kit interface an ATRAC9 decoder offers, and the
// per-instance set-up and frame decoding with superframe and gapless bookkeeping. The product kit
// is built on FFmpeg's ATRAC9 decoder (atrac9_kit.cpp); tests may install a kit of their own.

#include <array>

#include "common/types.h"
#include "runtime/libraries/ajm/ajm_instance.h"

namespace Libraries::Ajm {

/// What the kit reports about a configured decoder.
struct Atrac9Info {
    u32 channels;
    u32 channel_configuration;
    u32 sample_rate;
    u32 superframe_size;
    u32 frames_per_superframe;
    u32 frame_samples;
    std::array<u8, 8> further;
};

/// An ATRAC9 decoder library. Called only under the audio job library's mutex.
class Atrac9Kit {
public:
    virtual ~Atrac9Kit() = default;
    /// A new decoder handle, or null.
    virtual void* NewHandle() = 0;
    virtual void ReleaseHandle(void* handle) = 0;
    /// 0 when the 4-byte configuration word is accepted.
    virtual s32 Initialize(void* handle, const std::array<u8, 4>& configuration) = 0;
    /// Decodes one frame from at most `size` bytes into signed 16-bit interleaved samples
    /// (room for 2048) and stores the bytes it used; 0 or the kit's error code.
    virtual s32 DecodeFrame(void* handle, const u8* data, u64 size, s16* samples,
                            u32* bytes_used) = 0;
    virtual Atrac9Info Information(void* handle) = 0;
};

/// Error codes of the product kit (the internal code of a failed job).
constexpr s32 kAtrac9BadConfiguration = 1; ///< a configuration word the format refuses
constexpr s32 kAtrac9NoDecoder = 2;        ///< FFmpeg has no ATRAC9 decoder or no memory
constexpr s32 kAtrac9NotConfigured = 3;    ///< no accepted configuration word yet
constexpr s32 kAtrac9FrameTooLarge = 4;    ///< more than 2048 samples in a frame
constexpr s32 kAtrac9NotEnoughData = 5;    ///< fewer bytes than the frame (or its superframe) uses
constexpr s32 kAtrac9DecodeFailed = 6;     ///< FFmpeg refused the superframe

/// The kit built on FFmpeg's ATRAC9 decoder.
Atrac9Kit& ProductAtrac9Kit();

/// Installs the kit used from now on (null: the product kit). Tests only; the caller keeps the
/// kit alive while installed.
void SetAtrac9Kit(Atrac9Kit* kit);
Atrac9Kit& CurrentAtrac9Kit();

/// Releases the instance's kit decoder, gets a new one and configures it with the instance's
/// configuration word; the instance is ready when the kit accepts it.
void ReinitializeAtrac9(AjmInstance& instance);

/// Releases the instance's kit decoder.
void ReleaseAtrac9(AjmInstance& instance);

/// Decodes one frame at `input` (advanced, with `input_left`) into `output`. Returns false on a
/// codec failure with `internal_code` set; `samples_written` is per channel.
bool DecodeAtrac9Frame(AjmInstance& instance, const u8*& input, u64& input_left, OutputList& output,
                       u32& samples_written, s32& internal_code);

} // namespace Libraries::Ajm
