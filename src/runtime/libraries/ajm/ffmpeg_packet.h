#pragma once

// One packet through an FFmpeg decoder for the audio job codecs (MP3 and the ATRAC9 kit): the
// packet borrows the caller's bytes, and every frame the decoder returns for it is handed over.

#include <functional>

#include "common/types.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace Libraries::Ajm {

enum class PacketOutcome {
    Refused,  ///< the decoder did not take the packet
    Unusable, ///< a decoding error, or a frame the taker refused
    Decoded,
};

/// Sends `size` bytes at `data` as one packet (FFmpeg copies bytes it does not own, with its
/// padding, so the caller's buffer needs none) and passes each frame returned for it to `take`
/// until the decoder wants more input; after `take` refuses one frame, the rest are drained
/// unseen. Frames are unreferenced after `take`.
PacketOutcome DecodePacket(AVCodecContext* context, AVPacket* packet, AVFrame* frame,
                           const u8* data, u32 size,
                           const std::function<bool(const AVFrame&)>& take);

} // namespace Libraries::Ajm
