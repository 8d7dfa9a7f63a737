/*
 * Decodes H.264 and HEVC for two console library interfaces on top of FFmpeg. Both follow one
 * path: check the caller's records, read the access unit, let DecodeOne send it and take at most
 * one picture, then copy that picture, padded, into the caller's frame buffer and fill in the
 * result records. The records are raw bytes read and written at fixed offsets. A decoder lives
 * from its create call to its delete call and reuses its packet, frames and scaler in between;
 * nothing here locks, so calls on one decoder must not overlap.
 */
#include "runtime/libraries/videodec/videodec.h"

#include "runtime/libraries/videodec/nv12_layout.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace Libraries::Videodec {

namespace {

/// One FFmpeg decoder; the game holds its address.
struct Decoder {
    AVCodecContext* context = nullptr;
    // Reused for each access unit; it borrows the game's bytes and does not own them.
    AVPacket* packet = nullptr;
    // The decoder's direct output. It keeps the timestamps and the attached word even when the
    // pixels handed on are those of `converted`.
    AVFrame* frame = nullptr;
    AVFrame* converted = nullptr;
    // Made when a picture first needs converting, and remade by sws_getCachedContext when the size
    // or format changes.
    SwsContext* scaler = nullptr;
    // The second library reports this value and chooses the size of its information block by it.
    u32 codec_type = kCodecTypeH264;
};

// AVPacket holds its size in an int, so a longer unit could not be passed on.
constexpr u64 kMaxAccessUnit = 2'147'483'647;
constexpr u64 kControlSize = 24;
constexpr u64 kFrameBufferSize = 24;
constexpr u64 kPictureSize = 112;
constexpr u64 kFrameBuffer2Size = 32;

// Goes through memcpy because the records are plain bytes: reading through a cast pointer would
// break the aliasing rules and require alignment.
template <typename T>
T Get(const u8* record, u64 offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

template <typename T>
void Put(u8* record, u64 offset, T value) {
    std::memcpy(record + offset, &value, sizeof(T));
}

// Integer division drops the remainder: (1080 + 15) / 16 * 16 gives 1088. A value that is already
// a multiple stays as it is.
constexpr u64 RoundUp(u64 value, u64 multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

/// The largest frame a configuration can give, in bytes: width aligned to `pitch_alignment`;
/// `fallback_small` when the size is not given and the level is 149 or less.
u64 MaxFrameSize(s32 width, s32 height, u32 level, u64 pitch_alignment, u64 fallback_small) {
    // Luma plus half as much chroma, plus 16,384 bytes. 1920x1080 gives 3,149,824 with a pitch
    // alignment of 64 and 3,358,720 with 256, the same numbers the two callers pass as
    // `fallback_small`.
    if (width > 0 && height > 0) {
        return RoundUp(static_cast<u64>(width), pitch_alignment) *
                   RoundUp(static_cast<u64>(height), 16) * 3 / 2 +
               16'384;
    }
    // The larger fallback is what the formula above gives for 3840x2160 under either alignment.
    return level <= 149 ? fallback_small : 12'457'984;
}

// Also takes a half-built decoder: the FFmpeg free functions accept null members, so MakeDecoder
// can call this at whatever stage it fails.
void FreeDecoder(Decoder* decoder) {
    if (decoder == nullptr) {
        return;
    }
    av_frame_free(&decoder->converted);
    av_frame_free(&decoder->frame);
    av_packet_free(&decoder->packet);
    avcodec_free_context(&decoder->context);
    sws_freeContext(decoder->scaler);
    delete decoder;
}

// Returns an opened decoder that the caller must end with FreeDecoder, or null once everything
// built so far is freed. A codec that FFmpeg was built without leaves the members null and takes
// the same exit as a failed allocation.
Decoder* MakeDecoder(AVCodecID codec_id, u32 codec_type) {
    auto* decoder = new Decoder{};
    decoder->codec_type = codec_type;
    const AVCodec* codec = avcodec_find_decoder(codec_id);
    if (codec != nullptr) {
        decoder->context = avcodec_alloc_context3(codec);
        decoder->packet = av_packet_alloc();
        decoder->frame = av_frame_alloc();
        decoder->converted = av_frame_alloc();
    }
    if (decoder->context == nullptr || decoder->packet == nullptr || decoder->frame == nullptr ||
        decoder->converted == nullptr) {
        FreeDecoder(decoder);
        return nullptr;
    }
    // A frame carries the attached-data word of its access unit: through the packet's opaque
    // value where FFmpeg copies it (6.0 on), else through the context's reordered value, which
    // older versions pass from the context to the frame in the same way.
#ifdef AV_CODEC_FLAG_COPY_OPAQUE
    decoder->context->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
#endif
    if (avcodec_open2(decoder->context, codec, nullptr) < 0) {
        FreeDecoder(decoder);
        return nullptr;
    }
    return decoder;
}

/// An access unit as the game describes it.
struct AccessUnit {
    // Points into the game's memory, borrowed for one decode call.
    const u8* data = nullptr;
    u64 size = 0;
    s64 pts = 0;
    s64 dts = 0;
    u64 attached = 0;
};

// The offsets serve both libraries' records. The caller must have ruled out a null record, and
// checks the data pointer and size afterwards.
AccessUnit ReadAccessUnit(const u8* record) {
    return {reinterpret_cast<const u8*>(Get<u64>(record, 8)), Get<u64>(record, 16),
            Get<s64>(record, 24), Get<s64>(record, 32), Get<u64>(record, 40)};
}

// NoPicture is not an error: the decoder wants more input or a drain has run out. Both libraries
// then return 0 with their picture flags clear.
enum class Outcome { Picture, NoPicture, Failure };

/// Sends one access unit (null: the end of the stream) and takes at most one frame, converted
/// to NV12 when the decoder gives another layout (`picture` then points at it).
Outcome DecodeOne(Decoder& decoder, const AccessUnit* unit, const AVFrame*& picture) {
    // Left null at the end of the stream, which is how FFmpeg is told to start draining.
    AVPacket* packet = nullptr;
    if (unit != nullptr) {
        packet = decoder.packet;
        // The cast only satisfies AVPacket's type. With no buffer reference on the packet, FFmpeg
        // copies the bytes when it is sent.
        packet->data = const_cast<u8*>(unit->data);
        packet->size = static_cast<int>(unit->size);
        packet->pts = unit->pts;
        packet->dts = unit->dts;
#ifdef AV_CODEC_FLAG_COPY_OPAQUE
        packet->opaque = reinterpret_cast<void*>(unit->attached);
#else
        decoder.context->reordered_opaque = static_cast<s64>(unit->attached);
#endif
    }
    int sent = avcodec_send_packet(decoder.context, packet);
    if (sent == AVERROR_EOF) {
        if (packet == nullptr) {
            // Already draining: the pictures still held come out one per call. Flushing here
            // would drop them.
            sent = 0;
        } else {
            // A drained decoder takes a new stream only after a flush.
            avcodec_flush_buffers(decoder.context);
            sent = avcodec_send_packet(decoder.context, packet);
        }
    }
    // The packet outlives this call but the game's memory may not, so the borrowed pointer is
    // dropped after success and failure alike.
    if (packet != nullptr) {
        packet->data = nullptr;
        packet->size = 0;
    }
    if (sent < 0) {
        return Outcome::Failure;
    }
    av_frame_unref(decoder.frame);
    const int received = avcodec_receive_frame(decoder.context, decoder.frame);
    // EAGAIN means more input is needed before a picture can come out; EOF means a drain has given
    // its last one.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
        return Outcome::NoPicture;
    }
    if (received < 0) {
        return Outcome::Failure;
    }
    const AVFrame& frame = *decoder.frame;
    if (frame.format == AV_PIX_FMT_NV12) {
        picture = decoder.frame;
        return Outcome::Picture;
    }
    AVFrame& converted = *decoder.converted;
    // Releases the previous picture's buffer. av_frame_get_buffer below allocates a new one from
    // the format, width and height, so these must be set first.
    av_frame_unref(&converted);
    converted.format = AV_PIX_FMT_NV12;
    converted.width = frame.width;
    converted.height = frame.height;
    // Source and target sizes are equal: only the pixel layout changes, nothing is scaled.
    decoder.scaler = sws_getCachedContext(
        decoder.scaler, frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
        frame.width, frame.height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (decoder.scaler == nullptr || av_frame_get_buffer(&converted, 0) < 0 ||
        sws_scale(decoder.scaler, frame.data, frame.linesize, 0, frame.height, converted.data,
                  converted.linesize) < 0) {
        return Outcome::Failure;
    }
    picture = &converted;
    return Outcome::Picture;
}

/// The attached-data word of the access unit a frame came from.
u64 Attached(const AVFrame& frame) {
#ifdef AV_CODEC_FLAG_COPY_OPAQUE
    // Undoes the cast made in DecodeOne; the word only travels as a pointer and is not
    // dereferenced here.
    return reinterpret_cast<u64>(frame.opaque);
#else
    return static_cast<u64>(frame.reordered_opaque);
#endif
}

} // namespace

// Negative sizes become 0 and give an empty layout, which CopyPadded skips. 1920x1080 gives pitch
// 1920, padded height 1088 and a Size() of 3,133,440 bytes.
PaddedLayout LayoutOf(int width, int height) {
    const u64 w = static_cast<u64>(std::max(width, 0));
    const u64 h = static_cast<u64>(std::max(height, 0));
    return {w, h, RoundUp(w, 64), RoundUp(h, 16)};
}

void CopyPadded(const u8* const planes[2], const int pitches[2], const PaddedLayout& layout,
                u8* buffer) {
    if (layout.width == 0 || layout.height == 0) {
        return;
    }
    for (u64 row = 0; row < layout.padded_height; ++row) {
        // At height 1080, rows 1080 to 1087 repeat row 1079. The unsigned subtraction relies on
        // the zero check above.
        const u64 source = std::min(row, layout.height - 1);
        // Writes only the picture's width; the bytes from there to the pitch keep what the buffer
        // held.
        std::memcpy(buffer + row * layout.pitch, planes[0] + source * pitches[0], layout.width);
    }
    // An odd height still has a last half chroma row: ⌈H/2⌉ rows in all.
    const u64 chroma_rows = (layout.height + 1) / 2;
    u8* chroma = buffer + layout.padded_height * layout.pitch;
    // At height 1080 this writes 544 rows from 540, the last four repeating row 539. A row of U
    // and V pairs takes as many bytes as a luma row: 960 pairs for a width of 1920.
    for (u64 row = 0; row < layout.padded_height / 2; ++row) {
        const u64 source = std::min(row, chroma_rows - 1);
        std::memcpy(chroma + row * layout.pitch, planes[1] + source * pitches[1], layout.width);
    }
}

namespace {

void CopyFrame(const AVFrame& frame, const PaddedLayout& layout, u8* buffer) {
    const u8* const planes[2] = {frame.data[0], frame.data[1]};
    const int pitches[2] = {frame.linesize[0], frame.linesize[1]};
    CopyPadded(planes, pitches, layout, buffer);
}

// ---- First library ----

/// The checks shared by decode and flush; 0 or an error code. Returns the decoder.
s32 CheckFirst(u8* control, u8* frame_buffer, u8* picture, Decoder*& decoder) {
    if (control == nullptr || frame_buffer == nullptr || picture == nullptr) {
        return kErrorNullArgument;
    }
    if (Get<u64>(control, 0) != kControlSize || Get<u64>(frame_buffer, 0) != kFrameBufferSize ||
        Get<u64>(picture, 0) != kPictureSize) {
        return kErrorRecordSize;
    }
    // The control record carries the decoder's address, put there by create and zeroed by delete,
    // so a call with a deleted decoder's record ends here.
    decoder = reinterpret_cast<Decoder*>(Get<u64>(control, 8));
    if (decoder == nullptr) {
        return kErrorNoDecoder;
    }
    if (Get<u64>(frame_buffer, 8) == 0) {
        return kErrorFrameBufferPointer;
    }
    // Cleared before decoding, so that a failure or a call without a picture does not leave the
    // previous call's flag set.
    Put<u64>(picture, 8, 0);
    return 0;
}

// The common ending of decode and flush; a null `unit` drains the decoder. Requires records that
// CheckFirst has accepted.
s32 FinishFirst(Decoder& decoder, const AccessUnit* unit, const u8* frame_buffer, u8* picture) {
    const AVFrame* nv12 = nullptr;
    switch (DecodeOne(decoder, unit, nv12)) {
    case Outcome::Failure:
        return kErrorDecodeFailed;
    case Outcome::NoPicture:
        return 0;
    case Outcome::Picture:
        break;
    }
    const PaddedLayout layout = LayoutOf(nv12->width, nv12->height);
    // The picture's size is known only now, and CopyPadded writes layout.Size() bytes without
    // checking, so the test has to come before the copy.
    if (Get<u64>(frame_buffer, 16) < layout.Size()) {
        return kErrorFrameBufferSize;
    }
    CopyFrame(*nv12, layout, reinterpret_cast<u8*>(Get<u64>(frame_buffer, 8)));
    // Taken from the decoder's own frame, not from `nv12`: a converted frame gets only pixels,
    // format and size, without timestamps, colour data or the attached word.
    const AVFrame& frame = *decoder.frame;
    Put<u64>(picture, 8, 1);
    // The width is rounded to 16 but the pitch to 64: a width of 1000 is reported as 1008 with a
    // pitch of 1024.
    Put<u32>(picture, 16, static_cast<u32>(RoundUp(layout.width, 16)));
    Put<u32>(picture, 20, static_cast<u32>(layout.pitch));
    Put<u32>(picture, 24, static_cast<u32>(layout.padded_height));
    Put<u32>(picture, 28, 0);
    Put<s64>(picture, 32, frame.pts);
    Put<u64>(picture, 40, Attached(frame));
    // Clears the rest of the record, so the fields from offset 48 on must be written after it.
    std::memset(picture + 48, 0, kPictureSize - 48);
    Put<u8>(picture, 62, static_cast<u8>(frame.color_primaries));
    // The columns and rows that padding added: a 1000x1080 picture gives 24 here and 8 at offset
    // 80.
    Put<u32>(picture, 72, static_cast<u32>(layout.pitch - layout.width));
    Put<u32>(picture, 80, static_cast<u32>(layout.padded_height - layout.height));
    return 0;
}

// ---- Second library ----

bool IsOutputInfoSize(u64 size) {
    // The longer record has two more u32 fields, at offsets 48 and 52, which FinishSecond fills
    // in.
    return size == 48 || size == 56;
}

s32 CheckSecond(void* decoder, u8* frame_buffer, u8* output_info) {
    if (decoder == nullptr) {
        return kError2NullDecoder;
    }
    if (frame_buffer == nullptr || output_info == nullptr) {
        return kError2NullArgument;
    }
    if (Get<u64>(frame_buffer, 0) != kFrameBuffer2Size ||
        !IsOutputInfoSize(Get<u64>(output_info, 0))) {
        return kError2RecordSize;
    }
    // Clears the picture flags before decoding, so they stay 0 on a failure or when no picture
    // comes out; sceVideodec2GetPictureInfo relies on the byte at output offset 10.
    Put<u8>(frame_buffer, 24, 0);
    Put<u8>(output_info, 8, 0);
    Put<u8>(output_info, 10, 0);
    return 0;
}

s32 FinishSecond(Decoder& decoder, const AccessUnit* unit, u8* frame_buffer, u8* output_info) {
    const AVFrame* nv12 = nullptr;
    switch (DecodeOne(decoder, unit, nv12)) {
    case Outcome::Failure:
        return kError2DecodeFailed;
    case Outcome::NoPicture:
        return 0;
    case Outcome::Picture:
        break;
    }
    const bool hevc = decoder.codec_type == kCodecTypeHevc;
    // The frame buffer must hold the picture and, right behind it, this information block, so both
    // count in the check below. Comparing with `info_size` first keeps the unsigned subtraction
    // from wrapping.
    const u64 info_size = hevc ? kPictureInfoSizeHevc : kPictureInfoSizeH264;
    const PaddedLayout layout = LayoutOf(nv12->width, nv12->height);
    const u64 buffer_size = Get<u64>(frame_buffer, 16);
    // A buffer smaller than the information block cannot hold anything.
    if (buffer_size < info_size || buffer_size - info_size < layout.Size()) {
        return kError2FrameBufferSize;
    }
    u8* buffer = reinterpret_cast<u8*>(Get<u64>(frame_buffer, 8));
    CopyFrame(*nv12, layout, buffer);
    const AVFrame& frame = *decoder.frame;

    // sceVideodec2GetPictureInfo finds this block again by adding output offsets 32 and 40, the
    // buffer address and picture size written below. The three places must agree.
    u8* info = buffer + layout.Size();
    std::memset(info, 0, info_size);
    // The block begins with its own size, which later limits how much is copied out of it.
    Put<u64>(info, 0, info_size);
    Put<u8>(info, 8, 1);
    Put<s64>(info, 16, frame.pts);
    Put<s64>(info, 24, frame.pkt_dts);
    Put<u64>(info, 32, Attached(frame));
    // Only the H.264 block gets the padding amounts; in an HEVC block these offsets stay zero.
    if (!hevc) {
        Put<u32>(info, 60, static_cast<u32>(layout.pitch - layout.width));
        Put<u32>(info, 68, static_cast<u32>(layout.padded_height - layout.height));
    }

    Put<u8>(frame_buffer, 24, 1);
    Put<u8>(output_info, 8, 1);
    Put<u8>(output_info, 9, 0);
    Put<u8>(output_info, 10, 1);
    Put<u32>(output_info, 12, decoder.codec_type);
    Put<u32>(output_info, 16, static_cast<u32>(RoundUp(layout.width, 16)));
    Put<u32>(output_info, 20, static_cast<u32>(layout.pitch));
    Put<u32>(output_info, 24, static_cast<u32>(layout.padded_height));
    Put<u64>(output_info, 32, reinterpret_cast<u64>(buffer));
    Put<u64>(output_info, 40, layout.Size());
    // These two fields exist only in the 56-byte record; written to a 48-byte one, they would run
    // past its end.
    if (Get<u64>(output_info, 0) == 56) {
        Put<u32>(output_info, 48, 0);
        Put<u32>(output_info, 52, static_cast<u32>(layout.pitch));
    }
    return 0;
}

} // namespace

s32 sceVideodecQueryResourceInfo(const u8* configuration, u8* resource_info) {
    if (configuration == nullptr || resource_info == nullptr) {
        return kErrorNullArgument;
    }
    if (Get<u64>(configuration, 0) != 40 || Get<u64>(resource_info, 0) != 56) {
        return kErrorRecordSize;
    }
    const u64 frame = MaxFrameSize(Get<s32>(configuration, 20), Get<s32>(configuration, 24),
                                   Get<u32>(configuration, 16), 256, 3'358'720);
    const s32 references = Get<s32>(configuration, 28);
    // Two frames more than the reference count: 4 references give 6. Without a positive count, 10
    // are assumed.
    const u64 frames = references <= 0 ? 10 : static_cast<u64>(references) + 2;
    Put<u64>(resource_info, 8, 16'777'216);
    Put<u64>(resource_info, 16, 0);
    // For 1920x1080 with 4 references: 3,358,720 * 6 + 8,388,608 = 28,540,928 bytes.
    Put<u64>(resource_info, 24, frame * frames + 8'388'608);
    Put<u64>(resource_info, 32, 0);
    Put<u64>(resource_info, 40, frame);
    Put<u32>(resource_info, 48, 256);
    return 0;
}

s32 sceVideodecCreateDecoder(const u8* configuration, const u8* resource_info, u8* control) {
    if (configuration == nullptr || resource_info == nullptr || control == nullptr) {
        return kErrorNullArgument;
    }
    if (Get<u64>(configuration, 0) != 40 || Get<u64>(resource_info, 0) != 56 ||
        Get<u64>(control, 0) != kControlSize) {
        return kErrorRecordSize;
    }
    // This interface creates H.264 decoders only. The configuration and resource records are
    // checked for size, but none of their fields reach the decoder, which gets its memory from
    // FFmpeg.
    Decoder* decoder = MakeDecoder(AV_CODEC_ID_H264, kCodecTypeH264);
    if (decoder == nullptr) {
        return kErrorDecodeFailed;
    }
    Put<u64>(control, 0, kControlSize);
    Put<u64>(control, 8, reinterpret_cast<u64>(decoder));
    Put<u64>(control, 16, 1);
    return 0;
}

s32 sceVideodecDecode(u8* control, const u8* access_unit, u8* frame_buffer, u8* picture) {
    // Returns before CheckFirst, so this error leaves the picture record untouched.
    if (access_unit == nullptr) {
        return kErrorNullArgument;
    }
    Decoder* decoder = nullptr;
    if (const s32 error = CheckFirst(control, frame_buffer, picture, decoder); error != 0) {
        return error;
    }
    const AccessUnit unit = ReadAccessUnit(access_unit);
    if (unit.data == nullptr) {
        return kErrorAccessUnitData;
    }
    if (unit.size == 0 || unit.size > kMaxAccessUnit) {
        return kErrorAccessUnitSize;
    }
    return FinishFirst(*decoder, &unit, frame_buffer, picture);
}

s32 sceVideodecFlush(u8* control, u8* frame_buffer, u8* picture) {
    Decoder* decoder = nullptr;
    if (const s32 error = CheckFirst(control, frame_buffer, picture, decoder); error != 0) {
        return error;
    }
    // Each call gives at most one picture; repeating it until the u64 at picture offset 8 stays 0
    // empties the decoder.
    return FinishFirst(*decoder, nullptr, frame_buffer, picture);
}

s32 sceVideodecReset(u8* control) {
    if (control == nullptr) {
        return kErrorNullArgument;
    }
    auto* decoder = reinterpret_cast<Decoder*>(Get<u64>(control, 8));
    if (decoder == nullptr) {
        return kErrorNoDecoder;
    }
    // Drops pictures still held and lets a drained decoder accept a new stream; the codec stays
    // open.
    avcodec_flush_buffers(decoder->context);
    return 0;
}

s32 sceVideodecDeleteDecoder(u8* control) {
    if (control == nullptr) {
        return kErrorNullArgument;
    }
    auto* decoder = reinterpret_cast<Decoder*>(Get<u64>(control, 8));
    if (decoder == nullptr) {
        return kErrorNoDecoder;
    }
    FreeDecoder(decoder);
    // With the address zeroed, later calls through this record return kErrorNoDecoder instead of
    // using freed memory.
    Put<u64>(control, 8, 0);
    return 0;
}

s32 sceVideodec2QueryComputeMemoryInfo(u8* info) {
    if (info == nullptr) {
        return kError2NullArgument;
    }
    if (Get<u64>(info, 0) != 24) {
        return kError2RecordSize;
    }
    Put<u64>(info, 8, 16'777'216);
    // The caller has to put a memory address here before it allocates a queue, which refuses 0.
    Put<u64>(info, 16, 0);
    return 0;
}

s32 sceVideodec2AllocateComputeQueue(const u8* configuration, const u8* memory_info,
                                     u64* out_queue) {
    if (configuration == nullptr || memory_info == nullptr || out_queue == nullptr) {
        return kError2NullArgument;
    }
    if (Get<u64>(configuration, 0) != 16 || Get<u64>(memory_info, 0) != 24) {
        return kError2RecordSize;
    }
    // Accepted are up to 255 at offset 12, up to 4 at offset 8 and up to 7 at offset 10; the first
    // value out of range decides the error.
    if (Get<u32>(configuration, 12) >= 256) {
        return kError2QueuePipes;
    }
    if (Get<u16>(configuration, 8) > 4) {
        return kError2QueueFirst;
    }
    if (Get<u16>(configuration, 10) > 7) {
        return kError2QueueSecond;
    }
    // The queue handle is simply the caller's memory address. No queue object is made, so
    // releasing one has nothing to free.
    const u64 memory = Get<u64>(memory_info, 16);
    if (memory == 0) {
        return kError2NoComputeMemory;
    }
    *out_queue = memory;
    return 0;
}

s32 sceVideodec2ReleaseComputeQueue(u64 /*queue*/) {
    return 0;
}

s32 sceVideodec2QueryDecoderMemoryInfo(const u8* configuration, u8* info) {
    if (configuration == nullptr || info == nullptr) {
        return kError2NullArgument;
    }
    if (Get<u64>(configuration, 0) != 72 || Get<u64>(info, 0) != 72) {
        return kError2RecordSize;
    }
    const u64 frame = MaxFrameSize(Get<s32>(configuration, 24), Get<s32>(configuration, 28),
                                   Get<u32>(configuration, 20), 64, 3'149'824);
    for (const u64 offset : {8, 24, 40}) {
        Put<u64>(info, offset, 16'777'216);
    }
    for (const u64 offset : {16, 32, 48}) {
        Put<u64>(info, offset, 0);
    }
    Put<u64>(info, 56, frame);
    Put<u32>(info, 64, 256);
    return 0;
}

s32 sceVideodec2CreateDecoder(const u8* configuration, const u8* memory_info, void** out_decoder) {
    if (configuration == nullptr || memory_info == nullptr || out_decoder == nullptr) {
        return kError2NullArgument;
    }
    if (Get<u64>(configuration, 0) != 72 || Get<u64>(memory_info, 0) != 72) {
        return kError2RecordSize;
    }
    // Selects the FFmpeg codec and is kept in the decoder, because FinishSecond needs it for each
    // picture.
    const u32 codec_type = Get<u32>(configuration, 12);
    AVCodecID codec_id;
    if (codec_type == kCodecTypeH264) {
        codec_id = AV_CODEC_ID_H264;
    } else if (codec_type == kCodecTypeHevc) {
        codec_id = AV_CODEC_ID_HEVC;
    } else {
        return kError2CodecType;
    }
    Decoder* decoder = MakeDecoder(codec_id, codec_type);
    if (decoder == nullptr) {
        return kError2DecodeFailed;
    }
    *out_decoder = decoder;
    return 0;
}

s32 sceVideodec2Decode(void* decoder, const u8* access_unit, u8* frame_buffer, u8* output_info) {
    // Runs before the access unit is looked at, so even a null or wrongly sized unit leaves the
    // picture flags cleared.
    if (const s32 error = CheckSecond(decoder, frame_buffer, output_info); error != 0) {
        return error;
    }
    if (access_unit == nullptr) {
        return kError2NullArgument;
    }
    if (Get<u64>(access_unit, 0) != 48) {
        return kError2RecordSize;
    }
    const AccessUnit unit = ReadAccessUnit(access_unit);
    if (unit.data == nullptr) {
        return kError2AccessUnitData;
    }
    if (unit.size == 0 || unit.size > kMaxAccessUnit) {
        return kError2AccessUnitSize;
    }
    return FinishSecond(*static_cast<Decoder*>(decoder), &unit, frame_buffer, output_info);
}

s32 sceVideodec2Flush(void* decoder, u8* frame_buffer, u8* output_info) {
    if (const s32 error = CheckSecond(decoder, frame_buffer, output_info); error != 0) {
        return error;
    }
    return FinishSecond(*static_cast<Decoder*>(decoder), nullptr, frame_buffer, output_info);
}

s32 sceVideodec2Reset(void* decoder) {
    if (decoder == nullptr) {
        return kError2NullDecoder;
    }
    avcodec_flush_buffers(static_cast<Decoder*>(decoder)->context);
    return 0;
}

s32 sceVideodec2DeleteDecoder(void* decoder) {
    if (decoder == nullptr) {
        return kError2NullDecoder;
    }
    // The handle is the decoder's address passed by value and cannot be cleared here; the caller
    // must not use it again.
    FreeDecoder(static_cast<Decoder*>(decoder));
    return 0;
}

s32 sceVideodec2GetPictureInfo(const u8* output_info, u8* picture_info) {
    if (output_info == nullptr) {
        return kError2NullArgument;
    }
    if (!IsOutputInfoSize(Get<u64>(output_info, 0))) {
        return kError2RecordSize;
    }
    // No picture, or nowhere to copy to, counts as success with nothing written.
    if (output_info[10] == 0 || picture_info == nullptr) {
        return 0;
    }
    // The block lies in the game's own frame buffer, so this must be called before that buffer is
    // reused or released.
    const u8* stored =
        reinterpret_cast<const u8*>(Get<u64>(output_info, 32)) + Get<u64>(output_info, 40);
    // The smaller size wins, so neither block is overrun. The caller's size word stays as it is:
    // with 40 there and a larger stored block, bytes 8 to 39 are copied.
    const u64 size = std::min(Get<u64>(picture_info, 0), Get<u64>(stored, 0));
    if (size > 8) {
        std::memcpy(picture_info + 8, stored + 8, size - 8);
    }
    return 0;
}

} // namespace Libraries::Videodec
