#pragma once

// One block of game memory that decoded pictures or audio are written into. The block comes from
// the game's allocator (through the player's forwarders) and goes back through its deallocator
// when the owner goes away; a buffer moves along the pipeline and is never copied.

#include "common/types.h"
#include "core/libraries/avplayer/avplayer_common.h"

namespace Libraries::AvPlayer {

class GuestBuffer {
public:
    /// Allocates `size` bytes through allocate texture (texture set) or allocate. A game
    /// allocator that refuses leaves the buffer empty (see Empty); the caller decides.
    GuestBuffer(const MemoryReplacement& allocator, u32 alignment, u32 size, bool texture);
    GuestBuffer(GuestBuffer&& other) noexcept;
    GuestBuffer& operator=(GuestBuffer&& other) noexcept;
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;
    /// Gives a non-empty block back to the game.
    ~GuestBuffer();

    u8* Data() const { return data_; }
    u64 Size() const { return size_; }
    bool Empty() const { return data_ == nullptr; }

private:
    void Release();

    const MemoryReplacement* allocator_;
    u8* data_;
    u64 size_;
    bool texture_;
};

} // namespace Libraries::AvPlayer
