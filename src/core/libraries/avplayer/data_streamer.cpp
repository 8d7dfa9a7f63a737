/*
 * Lets FFmpeg read a movie through the game's file callbacks. OpenStream must succeed first: it
 * opens the file, records its size and builds the I/O context whose callbacks are ReadPacket and
 * Seek. Those two share one byte position, kept between zero and that size.
 */
#include "core/libraries/avplayer/data_streamer.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Libraries::AvPlayer {

namespace {
constexpr int kIoBufferSize = 4096;
} // namespace

AvPlayerFileStreamer::AvPlayerFileStreamer(const FileReplacement& file) : file_{file} {
}

AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (io_context_ != nullptr) {
        // avio_context_free does not free the buffer, and FFmpeg may have replaced the one
        // OpenStream allocated, so it is freed through the context first.
        av_freep(&io_context_->buffer);
        avio_context_free(&io_context_);
    }
    if (file_.close != nullptr && handle_ >= 0) {
        file_.close(file_.object);
    }
}

bool AvPlayerFileStreamer::OpenStream(const char* path) {
    handle_ = file_.open(file_.object, path);
    if (handle_ < 0) {
        return false;
    }
    size_ = file_.size(file_.object);
    auto* buffer = static_cast<u8*>(av_malloc(kIoBufferSize));
    // The game's file stays open on this failure and the ones below; the destructor closes it,
    // since handle_ is already valid.
    if (buffer == nullptr) {
        return false;
    }
    io_context_ = avio_alloc_context(buffer, kIoBufferSize, 0, this, &ReadPacket, nullptr, &Seek);
    if (io_context_ == nullptr) {
        av_free(buffer);
        return false;
    }
    return true;
}

void AvPlayerFileStreamer::Rewind() {
    if (io_context_ != nullptr) {
        avio_seek(io_context_, 0, SEEK_SET);
    } else {
        position_ = 0;
    }
}

int AvPlayerFileStreamer::ReadPacket(void* opaque, u8* buffer, int size) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    if (self->position_ >= self->size_) {
        return AVERROR_EOF;
    }
    // Cuts the request at the end of the file: with size 10000 and position 8192, a request for
    // 4096 bytes becomes 1808, and the next call returns end of file.
    const u64 length =
        std::min<u64>(static_cast<u64>(std::max(size, 0)), self->size_ - self->position_);
    const s32 read = self->file_.read_offset(self->file_.object, buffer, self->position_,
                                             static_cast<u32>(length));
    if (read > 0) {
        // A game callback that claims more than it was asked for is held to the request.
        const u64 taken = std::min<u64>(static_cast<u64>(read), length);
        self->position_ += taken;
        return static_cast<int>(taken);
    }
    if (read < 0) {
        return read;
    }
    return length == 0 ? 0 : AVERROR_EOF;
}

s64 AvPlayerFileStreamer::Seek(void* opaque, s64 offset, int whence) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    // FFmpeg is only asking for the file size here, so the position stays put.
    if ((whence & AVSEEK_SIZE) != 0) {
        return static_cast<s64>(self->size_);
    }
    s64 target = 0;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = static_cast<s64>(self->position_) + offset;
        break;
    case SEEK_END:
        target = static_cast<s64>(self->size_) + offset;
        break;
    default:
        return -1;
    }
    // With size 10000, SEEK_END and offset -100 give 9900, while +100 is held at 10000.
    self->position_ = static_cast<u64>(std::clamp<s64>(target, 0, static_cast<s64>(self->size_)));
    return static_cast<s64>(self->position_);
}

} // namespace Libraries::AvPlayer
