/*
 * Owns one block of game memory: the constructor takes it from the game's allocator, moves hand it
 * on and leave the source empty, and Release gives it back once.
 */
#include "core/libraries/avplayer/guest_buffer.h"

#include <utility>

#include "common/logging/log.h"

namespace Libraries::AvPlayer {

// Only a pointer to the allocator record is kept, so the record must outlive the buffer.
GuestBuffer::GuestBuffer(const MemoryReplacement& allocator, u32 alignment, u32 size, bool texture)
    : allocator_{&allocator}, data_{nullptr}, size_{size}, texture_{texture} {
    const AllocateFn allocate = texture ? allocator.allocate_texture : allocator.allocate;
    data_ = static_cast<u8*>(allocate(allocator.object, alignment, size));
    if (data_ == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not allocate frame buffer.");
        size_ = 0;
    }
}

GuestBuffer::GuestBuffer(GuestBuffer&& other) noexcept
    : allocator_{other.allocator_}, data_{std::exchange(other.data_, nullptr)},
      size_{std::exchange(other.size_, 0)}, texture_{other.texture_} {
}

GuestBuffer& GuestBuffer::operator=(GuestBuffer&& other) noexcept {
    if (this != &other) {
        // The old block goes back first, through its own allocator, before that pointer is
        // overwritten.
        Release();
        allocator_ = other.allocator_;
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        texture_ = other.texture_;
    }
    return *this;
}

GuestBuffer::~GuestBuffer() {
    Release();
}

void GuestBuffer::Release() {
    if (data_ == nullptr) {
        return;
    }
    const DeallocateFn deallocate =
        texture_ ? allocator_->deallocate_texture : allocator_->deallocate;
    // data_ is cleared before the game's callback runs, so a repeated Release does nothing.
    deallocate(allocator_->object, std::exchange(data_, nullptr));
    size_ = 0;
}

} // namespace Libraries::AvPlayer
