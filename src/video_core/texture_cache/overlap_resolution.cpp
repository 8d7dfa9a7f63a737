// Overlap resolution: what FindImage does about a cached image that overlaps a request without
// matching it. The request may be served by the cached image (possibly as one of its levels and
// layers), the cached image may be copied into a new or larger image and deleted, a stale one may
// simply be deleted, and a colour image may give way to a depth image at the same address. An
// overlap none of these explain is a contradiction in the game's use of memory and stops.

#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/format_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
namespace {

/// 2 for block-compressed descriptions (heights and pitches then count 4x4 blocks), else 0.
u32 BlockShift(const ImageInfo& info) {
    return info.props.block_compressed ? 2 : 0;
}

/// -1, 0 or 1 as (a, b) is below, equal to or above (c, d), first element first.
int CompareExtentU32Pairs(u32 a, u32 b, u32 c, u32 d) {
    if (a != c) {
        return a < c ? -1 : 1;
    }
    if (b != d) {
        return b < d ? -1 : 1;
    }
    return 0;
}

// Brings compressed and uncompressed extents to one unit for the report: 256 x 128 becomes 64 x 32
// when block-compressed and stays as it is otherwise.
std::pair<u32, u32> ScaledExtentPair(const ImageInfo& info, u32 x, u32 y) {
    return {x >> BlockShift(info), y >> BlockShift(info)};
}

/// The format's enumerator name without the prefix, or its number in hexadecimal.
std::string FormatName(vk::Format format) {
    std::string name = vk::to_string(format);
    // vk::to_string gives text starting with "invalid" for values it does not know, and the number
    // says more in a log.
    if (name.starts_with("invalid")) {
        return fmt::format("{:#x}", static_cast<u32>(format));
    }
    return name;
}

} // namespace

bool TextureCache::IsStale(const Image& image) const {
    return scheduler.CurrentTick() - image.last_use_tick > StaleAge;
}

OverlapResult TextureCache::CompatibleResult(const ImageInfo& requested, ImageId cache_id,
                                             ImageId merged_id) {
    // The image merged so far takes precedence over the cached one under examination.
    const ImageId chosen = merged_id ? merged_id : cache_id;
    if (IsViewCompatible(images[chosen].info.pixel_format, requested.pixel_format)) {
        // The result holds layer, level and image. -1 for the first two means that the image is
        // meant as a whole and not one of its subresources.
        return {-1, -1, chosen};
    }
    return {};
}

// Used when the cached image cannot serve the request. It is deleted only if it has gone unused
// long enough; a recent one stays cached beside the requested image. In both cases the answer is
// the merged image, which may be null.
OverlapResult TextureCache::StaleRule(ImageId cache_id, ImageId merged_id) {
    if (IsStale(images[cache_id])) {
        DeleteImage(cache_id);
    }
    return {-1, -1, merged_id};
}

OverlapResult TextureCache::ResolveOverlap(const ImageInfo& n, BindingType binding,
                                           ImageId cache_id, ImageId merged_id) {
    // A copy, so that `c` does not depend on the cached slot while the paths below create and
    // delete images.
    const ImageInfo c = images[cache_id].info;
    if (n.guest_address == c.guest_address) {
        // Extents are compared in blocks and element sizes with their samples. A block-compressed
        // image of pitch and height 256 with 128-bit blocks therefore matches a 64 x 64 image of
        // 128-bit texels, and 4 samples of 32 bits match one of 128.
        if ((n.height >> BlockShift(n)) != (c.height >> BlockShift(c)) ||
            (n.pitch >> BlockShift(n)) != (c.pitch >> BlockShift(c)) ||
            n.num_bits * n.num_samples != c.num_bits * c.num_samples) {
            return StaleRule(cache_id, merged_id);
        }
        // Must come before the size and format rules, which do not look at the binding and would
        // treat depth like colour.
        if (n.props.depth_image || c.props.depth_image) {
            return ResolveDepthOverlap(n, binding, cache_id);
        }
        // Block data written through an uncompressed image is copied into a compressed one. The
        // opposite case goes on to the rules below.
        if (n.props.block_compressed && !c.props.block_compressed) {
            return {-1, -1, ReplaceByCopy(n, cache_id)};
        }
        if (n.guest_size == c.guest_size) {
            // A volume on either side, even on both, is copied instead of shared through a view.
            if (n.type == ImageType3D || c.type == ImageType3D) {
                return {-1, -1, ReplaceByCopy(n, cache_id)};
            }
            return CompatibleResult(n, cache_id, merged_id);
        }
        // The sizes differ, but a single-level, single-layer image of equal extents and tiling
        // differs here in its padding flag, so the cached image can still serve.
        if (n.props.pow2_padded != c.props.pow2_padded && n.tile_mode == c.tile_mode &&
            n.width == c.width && n.height == c.height && n.depth == c.depth &&
            n.pitch == c.pitch && n.levels == 1 && n.layers == 1 && c.levels == 1 &&
            c.layers == 1) {
            return CompatibleResult(n, cache_id, merged_id);
        }
        // Past this point both formats are equal and the request is the larger one.
        if (n.pixel_format != c.pixel_format || c.guest_size >= n.guest_size) {
            return CompatibleResult(n, cache_id, merged_id);
        }
        // Levels decide first and layers only break a tie: 5 levels with 1 layer count as more
        // than 4 levels with 6 layers. The cached image is then copied into the larger one.
        if (n.type == c.type &&
            CompareExtentU32Pairs(n.levels, n.layers, c.levels, c.layers) == 1) {
            return {-1, -1, ReplaceByCopy(n, cache_id)};
        }
        if (n.tile_mode != c.tile_mode) {
            return StaleRule(cache_id, merged_id);
        }
        // Reached when format and tile mode agree and the request is larger, yet it is of another
        // type or has no more levels or layers to account for the size.
        StopUnresolvable(n, binding, cache_id, merged_id);
    }

    if (c.guest_address < n.guest_address) {
        const s32 level = n.MipOf(c);
        // The slice is looked up only once a level has matched, since SliceOf needs a valid level.
        const s32 layer = level >= 0 ? n.SliceOf(c, level) : -1;
        if (level >= 0 && layer >= 0) {
            // No copy is needed: the request is served by this layer and level of the cached
            // image.
            return {layer, level, cache_id};
        }
        if (IsStale(images[cache_id])) {
            DeleteImage(cache_id);
        }
        return {};
    }

    // The cached image starts above the request: it may be one of the request's levels.
    const s32 level = c.MipOf(n);
    const s32 layer = level >= 0 ? c.SliceOf(n, level) : -1;
    if (level >= 0 && layer >= 0) {
        Image& cached = images[cache_id];
        // An image currently bound as a render target is marked for rebinding before it is
        // deleted, and the merged image takes over its render-target mark. This path records no
        // copy.
        if ((cached.binding_flags & BoundAsRenderTarget) != 0) {
            cached.binding_flags |= NeedsRebind;
            if (merged_id) {
                TouchImage(images[merged_id]);
                images[merged_id].binding_flags |= BoundAsRenderTarget;
            }
            // Without a merged image there is nothing to copy into, so a cached level that is not
            // bound as a render target is kept.
            DeleteImage(cache_id);
        } else if (merged_id) {
            // Must be recorded before the deletion, while the cached image still holds the level's
            // contents.
            runtime.CopyMip(cached, images[merged_id], static_cast<u32>(level),
                            static_cast<u32>(layer));
            DeleteImage(cache_id);
        }
    }
    return {-1, -1, merged_id};
}

OverlapResult TextureCache::ResolveDepthOverlap(const ImageInfo& n, BindingType binding,
                                                ImageId cache_id) {
    const ImageInfo c = images[cache_id].info;
    if (binding == BindingType::RenderTarget) {
        ASSERT(!n.props.depth_image);
    }
    // Levels decide before layers, as in CompareExtentU32Pairs: 1 level with 1 layer is fewer than
    // 1 level with 6, but 2 levels with 1 layer are not.
    const bool fewer = c.levels == n.levels ? c.layers < n.layers : c.levels < n.levels;
    const bool nd = n.props.depth_image;
    const bool cd = c.props.depth_image;
    const bool same_stencil =
        n.props.stencil_plane == c.props.stencil_plane && n.num_bits == c.num_bits;
    bool replace = false;
    switch (binding) {
    case BindingType::Texture:
        // A colour request over a cached depth image is not replaced for this reason; ImageView
        // can read it through the depth or stencil aspect.
        replace = fewer || (nd && !cd);
        break;
    case BindingType::Storage:
        // A depth image does not serve storage writes, so it gives way to a new image.
        replace = fewer || cd;
        break;
    case BindingType::RenderTarget:
        // The request is not a depth image here, so the cached one is, and it cannot be bound as a
        // colour target.
        replace = true;
        break;
    case BindingType::DepthTarget:
        // A depth target needs a depth image whose stencil plane and element size agree with the
        // request.
        replace = fewer || !cd || !same_stencil;
        break;
    default:
        replace = fewer;
        break;
    }
    if (!replace) {
        return {-1, -1, cache_id};
    }

    ImageInfo d = n;
    // Keeps the larger level count of the cached image, so a request for 1 level over an image of
    // 4 creates 4 levels. The size depends on these counts and must be updated before the image is
    // created.
    if (c.levels > n.levels || (c.levels == n.levels && c.layers > n.layers)) {
        d.levels = c.levels;
        d.layers = c.layers;
    }
    d.UpdateSize();
    const ImageId new_id = CreateImage(d);
    // Both references are taken after CreateImage, so adding an image cannot leave them dangling.
    Image& created = images[new_id];
    Image& old = images[cache_id];
    // The contents come from the copy below. With the dirty flags left set, the next
    // RefreshImageFromGuest could upload older guest bytes over them.
    created.flags &= ~(GuestMaybeChanged | GuestChanged | ContentsUnset);
    created.carried_state = old.carried_state;
    created.info.htile_clear_mask = 0;
    runtime.CopyColorAndDepth(old, created);
    DeleteImage(cache_id);
    return {-1, -1, new_id};
}

// Builds the replacement in two layers: guest memory fills the new image, then the old image's
// contents go on top. The order matters, because an upload after the copy would overwrite what the
// GPU had rendered.
ImageId TextureCache::ReplaceByCopy(const ImageInfo& n, ImageId cache_id) {
    const ImageId new_id = CreateImage(n);
    RefreshImageFromGuest(images[new_id]);
    Image& old = images[cache_id];
    runtime.CopyImage(old, images[new_id]);
    // Bindings already made in this pass still refer to the old image, so it is marked before it
    // goes away.
    if ((old.binding_flags & (BoundAsTexture | BoundAsRenderTarget)) != 0) {
        old.binding_flags |= NeedsRebind;
    }
    DeleteImage(cache_id);
    TrackImageTail(new_id);
    return new_id;
}

// Changes nothing in the cache: it logs both descriptions with their comparison and then stops.
void TextureCache::StopUnresolvable(const ImageInfo& n, BindingType binding, ImageId cache_id,
                                    ImageId merged_id) {
    const Image& old = images[cache_id];
    const ImageInfo& c = old.info;
    const u64 tick = scheduler.CurrentTick();
    const u64 age = tick - old.last_use_tick;
    // Covers one level, one layer and one sample: 1920 x 1080 x 1 at 32 bits gives 8294400 bytes.
    // The first factor is widened so that the product is computed in 64 bits.
    const u64 expected = u64{n.width} * n.height * n.depth * n.num_bits / 8;
    // The ratios use floating point, so a zero size prints as inf or nan instead of faulting on an
    // integer division.
    const double expected_d = static_cast<double>(expected);
    const double old_size = static_cast<double>(c.guest_size);
    const double new_size = static_cast<double>(n.guest_size);
    // The arguments are matched to the placeholders by position, so a field added to the text
    // needs its argument at the same place. Size differences are cast to signed values because
    // either image may be smaller than expected.
    LOG_ERROR(
        Render_Vulkan,
        "Unresolvable image overlap with equal memory address:\n=== OLD IMAGE (cached) ===\n  "
        "Address:        {:#x}\n  Size:           {:#x} bytes\n  Format:         {}\n  Type:      "
        "     {}\n  Width:          {}\n  Height:         {}\n  Depth:          {}\n  Pitch:      "
        "    {}\n  Mip levels:     {}\n  Array layers:   {}\n  Samples:        {}\n  Tile mode:   "
        "   {:#x}\n  Block size:     {} bits\n  Is block-comp:  {}\n  Guest size:     {:#x}\n  "
        "Last accessed:  tick {}\n  Safe to delete: {}\n  isPow2:         {}\n  Alt tile:       "
        "{}\n\n=== NEW IMAGE (requested) ===\n  Address:        {:#x}\n  Size:           {:#x} "
        "bytes\n  Format:         {}\n  Type:           {}\n  Width:          {}\n  Height:       "
        "  {}\n  Depth:          {}\n  Pitch:          {}\n  Mip levels:     {}\n  Array layers:  "
        " {}\n  Samples:        {}\n  Tile mode:      {:#x}\n  Block size:     {} bits\n  Is "
        "block-comp:  {}\n  Guest size:     {:#x}\n  isPow2:         {}\n  Alt tile:       {}\n\n"
        "=== COMPARISON ===\n  Same format:           {}\n  Same type:             {}\n  Same "
        "tile mode:        {}\n  Same block size:       {}\n  Same BlockDim:         {}\n  Same "
        "pitch:            {}\n  Same pow2:             {}\n  Same alt tile:         {}\n  Old "
        "resources <= new:  {} (old: {}, new: {})\n  Old size <= new size:  {}\n  Expected size "
        "(calc):  {} bytes\n  Size ratio (new/expected): {:.2f}x\n  Size ratio (new/old):  "
        "{:.2f}x\n  Old vs expected diff:  {} bytes ({:+.2f}%)\n  New vs expected diff:  {} bytes "
        "({:+.2f}%)\n  Merged image ID:       {}\n  Binding type:          {}\n  Current tick:    "
        "      {}\n  Age (ticks since last access): {}",
        c.guest_address, c.guest_size, FormatName(c.pixel_format), c.type, c.width, c.height,
        c.depth, c.pitch, c.levels, c.layers, c.num_samples, c.tile_mode, c.num_bits,
        (c.props.block_compressed != 0), c.guest_size, old.last_use_tick, age > StaleAge,
        (c.props.pow2_padded != 0), c.alt_tile, n.guest_address, n.guest_size,
        FormatName(n.pixel_format), n.type, n.width, n.height, n.depth, n.pitch, n.levels, n.layers,
        n.num_samples, n.tile_mode, n.num_bits, (n.props.block_compressed != 0), n.guest_size,
        (n.props.pow2_padded != 0), n.alt_tile, c.pixel_format == n.pixel_format, c.type == n.type,
        c.tile_mode == n.tile_mode, c.num_bits == n.num_bits,
        ScaledExtentPair(c, c.height, c.pitch) == ScaledExtentPair(n, n.height, n.pitch),
        c.pitch == n.pitch, c.props.pow2_padded == n.props.pow2_padded, c.alt_tile == n.alt_tile,
        CompareExtentU32Pairs(c.levels, c.layers, n.levels, n.layers) < 1, c.levels, n.levels,
        c.guest_size <= n.guest_size, expected, new_size / expected_d, new_size / old_size,
        static_cast<s64>(c.guest_size) - static_cast<s64>(expected),
        (old_size / expected_d - 1.0) * 100.0,
        static_cast<s64>(n.guest_size) - static_cast<s64>(expected),
        (new_size / expected_d - 1.0) * 100.0, merged_id.index, static_cast<u32>(binding), tick,
        age);
    UNREACHABLE_MSG("Encountered unresolvable image overlap with equal memory address.");
}

} // namespace VideoCore
