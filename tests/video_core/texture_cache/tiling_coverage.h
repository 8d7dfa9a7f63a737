#pragma once

// Walks every element of an image through the tiled addressing and counts how its bytes cover the
// image's guest bytes. Millions of elements per image: a library of its own, so that it keeps
// optimisation where the test code around it is built without (see zq_reference_model).

#include "common/types.h"
#include "video_core/texture_cache/image_info.h"

namespace TilingTest {

struct Coverage {
    u64 out_of_range = 0; ///< elements skipped
    u64 overlaps = 0;     ///< bytes written twice
    u64 holes = 0;        ///< bytes of [0, guest size) written never
};

Coverage Cover(const VideoCore::ImageInfo& info);

} // namespace TilingTest
