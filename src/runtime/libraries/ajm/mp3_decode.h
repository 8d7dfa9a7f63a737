#pragma once

// MP3 decoding for the audio job library through FFmpeg's MP3 decoder: one frame per call, with
// the gapless trim and the conversion to the instance's output format.

#include "common/types.h"
#include "runtime/libraries/ajm/ajm_instance.h"

namespace Libraries::Ajm {

/// Makes the instance's FFmpeg decoder; false (nothing left allocated) when FFmpeg fails.
bool CreateMp3Decoder(AjmInstance& instance);

/// Releases the decoder and everything it holds.
void ReleaseMp3Decoder(AjmInstance& instance);

/// Drops what the decoder holds from earlier frames.
void FlushMp3Decoder(AjmInstance& instance);

/// Decodes the current frame (`instance.bytes_left` bytes at `input`, which the caller has
/// checked are there) into `output` and consumes it. Returns false on a codec failure with
/// `internal_code` −1; `samples_written` is per channel.
bool DecodeMp3Frame(AjmInstance& instance, const u8*& input, u64& input_left, OutputList& output,
                    u32& samples_written, s32& internal_code);

/// One float sample in an output format: clamped to [−1, 1], then scaled and truncated.
s16 Mp3SampleToS16(f32 value);
s32 Mp3SampleToS32(f32 value);

} // namespace Libraries::Ajm
