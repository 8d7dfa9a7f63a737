/*
 * Finds how an image's tiled addressing covers its guest bytes by marking each byte an element
 * reaches in an array of flags. Elements go through the reference addressing one by one, and the
 * bytes left unmarked at the end are the holes.
 */
#include "video_core/texture_cache/tiling_coverage.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "video_core/texture_cache/tiling_reference.h"

namespace TilingTest {

Coverage Cover(const VideoCore::ImageInfo& info) {
    const VideoCore::TilingParams params = VideoCore::MakeTilingParams(info, false);
    const u32 bytes = info.num_bits / 8;
    std::vector<u8> hits(info.guest_size, 0);
    Coverage coverage;
    const u32 elements = info.guest_size / bytes;
    // A 96-bit element is addressed as three separate 4-byte parts; other widths are one piece.
    const u32 unit = bytes == 12 ? 4 : bytes;
    for (u32 index = 0; index < elements; ++index) {
        bool in_range = true;
        for (u32 part = 0; part < bytes; part += unit) {
            const std::optional<u32> address = VideoCore::TiledAddress(params, index, part);
            if (!address || u64{*address} + unit > info.guest_size) {
                in_range = false;
                continue;
            }
            for (u32 b = 0; b < unit; ++b) {
                u8& hit = hits[*address + b];
                // A third hit on the same byte counts as another overlap.
                coverage.overlaps += hit != 0 ? 1 : 0;
                hit = 1;
            }
        }
        // Counted once per element, however many of its parts fail.
        coverage.out_of_range += in_range ? 0 : 1;
    }
    coverage.holes = static_cast<u64>(std::count(hits.begin(), hits.end(), u8{0}));
    return coverage;
}

} // namespace TilingTest
