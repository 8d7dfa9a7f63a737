/*
 * Reads a PNG file into memory and decodes it to RGBA pixels with FFmpeg. DecodePngFile runs the
 * two steps in order, ReadPictureFile and then Decode, and leaves the output empty if either
 * fails. The FFmpeg objects and the file are held by unique_ptrs, so the early returns release
 * them too.
 */
#include "ui/png_picture.h"

#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace Ui {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct ContextFreer {
    // FFmpeg's free functions take the pointer's address and set it to null; here that is the
    // parameter's copy. unique_ptr does not call a deleter for a null pointer.
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerFreer {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

// The whole file, or nothing when it cannot be read, is empty or is larger than the limit.
bool ReadPictureFile(const char* path, std::vector<u8>& bytes) {
    const std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path, "rb")};
    if (!file) {
        return false;
    }
    constexpr std::size_t Chunk = 65536;
    // Stops as soon as the limit is passed, so an oversized file costs at most one chunk beyond
    // it.
    while (bytes.size() <= MaxPictureFileBytes) {
        const std::size_t at = bytes.size();
        bytes.resize(at + Chunk);
        const std::size_t got = std::fread(bytes.data() + at, 1, Chunk, file.get());
        bytes.resize(at + got);
        if (got == 0) {
            break;
        }
    }
    return !bytes.empty() && bytes.size() <= MaxPictureFileBytes;
}

bool Decode(const std::vector<u8>& bytes, DecodedPicture& out) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) {
        return false;
    }
    const std::unique_ptr<AVCodecContext, ContextFreer> context{avcodec_alloc_context3(codec)};
    const std::unique_ptr<AVPacket, PacketFreer> packet{av_packet_alloc()};
    const std::unique_ptr<AVFrame, FrameFreer> frame{av_frame_alloc()};
    if (!context || !packet || !frame) {
        return false;
    }
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0 ||
        av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
        return false;
    }
    // av_new_packet adds the zeroed padding that the decoder may read past the data, which the
    // vector does not have.
    std::memcpy(packet->data, bytes.data(), bytes.size());
    // The null packet marks the end of the stream, so the decoder hands out its picture without
    // waiting for more input.
    if (avcodec_send_packet(context.get(), packet.get()) < 0 ||
        avcodec_send_packet(context.get(), nullptr) < 0 ||
        avcodec_receive_frame(context.get(), frame.get()) < 0) {
        return false;
    }
    // Checked before the pixel buffer is allocated, so the picture's side limit also bounds that
    // allocation.
    if (frame->width <= 0 || frame->height <= 0 ||
        frame->width > static_cast<int>(MaxPictureSide) ||
        frame->height > static_cast<int>(MaxPictureSide)) {
        return false;
    }
    // Both sizes are the same, so only the pixel format is converted.
    const std::unique_ptr<SwsContext, ScalerFreer> scaler{sws_getContext(
        frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
        frame->height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr)};
    if (!scaler) {
        return false;
    }
    out.width = static_cast<u32>(frame->width);
    out.height = static_cast<u32>(frame->height);
    // Starting from size_t keeps the product out of 32-bit arithmetic; 512 x 512 pixels need
    // 1,048,576 bytes.
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
    // RGBA is a single plane, so the other three entries stay unused; the rows follow each other
    // without padding.
    u8* const destination[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    const int destination_stride[4] = {frame->width * 4, 0, 0, 0};
    const int rows = sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height,
                               destination, destination_stride);
    return rows == frame->height;
}

} // namespace

bool DecodePngFile(const char* path, DecodedPicture& out) {
    out = {};
    std::vector<u8> bytes;
    if (!ReadPictureFile(path, bytes) || !Decode(bytes, out)) {
        // Decode may already have set the size and the pixels when the conversion fails.
        out = {};
        return false;
    }
    return true;
}

} // namespace Ui
