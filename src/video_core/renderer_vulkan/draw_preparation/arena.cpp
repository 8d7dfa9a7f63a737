#include "video_core/renderer_vulkan/draw_preparation/arena.h"

#include <algorithm>

namespace Vulkan {

u32* PreparationArena::Allocate(u32 dwords) {
    fill_ = (fill_ + 1) & ~1u; // 8-byte alignment
    if (blocks_.empty() || blocks_.back().dwords < fill_ ||
        blocks_.back().dwords - fill_ < dwords) {
        const u32 size = std::max(BlockDwords, dwords);
        blocks_.push_back({std::make_unique<u32[]>(size), size}); // zero-filled
        fill_ = 0;
    }
    u32* address = blocks_.back().data.get() + fill_;
    fill_ += dwords;
    return address;
}

} // namespace Vulkan
