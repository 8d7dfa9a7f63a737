/*
 * Feeds one packet to an FFmpeg decoder and then empties it of frames, so that the next packet
 * meets a decoder ready for input.
 */
#include "runtime/libraries/ajm/ffmpeg_packet.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Libraries::Ajm {

PacketOutcome DecodePacket(AVCodecContext* context, AVPacket* packet, AVFrame* frame,
                           const u8* data, u32 size,
                           const std::function<bool(const AVFrame&)>& take) {
    packet->data = const_cast<u8*>(data);
    packet->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(context, packet);
    // Cleared on refusal too, so the reused packet keeps no pointer into the caller's buffer.
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) {
        return PacketOutcome::Refused;
    }
    bool usable = true;
    for (;;) {
        const int received = avcodec_receive_frame(context, frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            break;
        }
        if (received < 0) {
            usable = false;
            break;
        }
        // The flag is tested first: after one refusal `take` is skipped, yet draining goes on.
        usable = usable && take(*frame);
        av_frame_unref(frame);
    }
    return usable ? PacketOutcome::Decoded : PacketOutcome::Unusable;
}

} // namespace Libraries::Ajm
