#pragma once

// Byte sources of a container. AvPlayerFileStreamer reads the movie through the game's own file
// callbacks (the player's forwarders, which serialise them) and hands FFmpeg an I/O context over
// them.

#include "common/types.h"
#include "core/libraries/avplayer/avplayer_common.h"

struct AVIOContext;

namespace Libraries::AvPlayer {

class IDataStreamer {
public:
    virtual ~IDataStreamer() = default;
    virtual bool OpenStream(const char* path) = 0;
    /// Moves the read position back to the start of the file. Not while the container reads.
    virtual void Rewind() = 0;
    /// The I/O context that the container reads through; valid after a successful OpenStream.
    virtual AVIOContext* IoContext() = 0;
};

class AvPlayerFileStreamer final : public IDataStreamer {
public:
    explicit AvPlayerFileStreamer(const FileReplacement& file);
    /// Frees the I/O context and closes the game's file when it was opened.
    ~AvPlayerFileStreamer() override;
    AvPlayerFileStreamer(const AvPlayerFileStreamer&) = delete;
    AvPlayerFileStreamer& operator=(const AvPlayerFileStreamer&) = delete;

    /// Opens the file through the game's callbacks and makes the I/O context; false when the
    /// game's open fails or FFmpeg cannot allocate.
    bool OpenStream(const char* path) override;
    /// Moves the I/O context back to byte 0 (through the seek callback unless the start is still
    /// in its buffer), so that its own position and the streamer's stay the same.
    void Rewind() override;
    AVIOContext* IoContext() override { return io_context_; }

    /// FFmpeg's read and seek callbacks (opaque: the streamer).
    static int ReadPacket(void* opaque, u8* buffer, int size);
    static s64 Seek(void* opaque, s64 offset, int whence);

private:
    FileReplacement file_;
    s32 handle_ = -1;
    u64 position_ = 0;
    u64 size_ = 0;
    AVIOContext* io_context_ = nullptr;
};

} // namespace Libraries::AvPlayer
