#pragma once

// The pieces of texture and sampler binding that need no device: texture-descriptor (T#)
// validation and hashing, the set-associative cache of image descriptions built from T#s, the
// whole-stage memo of prepared draws' texture bindings, and the sampler-descriptor (S#) patches
// and keys. The rasterizer's BindStageImages uses them (texture_binding.cpp).

#include <array>
#include <cstdlib>
#include <memory>
#include <span>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/renderer_vulkan/rasterizer/render_target_state.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Shader {
struct ImageResource;
struct Info;
enum class SharpPattern : u8;
} // namespace Shader

namespace Vulkan {

/// A T#'s formats after the normalisation that precedes validation and the host-format lookup.
struct TextureFormats {
    u32 data_format = 0;
    u32 number_format = 0;
};
TextureFormats NormalizedTextureFormats(const AmdGpu::ImageDescriptor& sharp);

/// Whether a T# may be bound: a non-zero address below 2^40, a raw data format other than 0, a
/// normalised data format with a host format and a size (not 15, 23 to 31 or above 41) and a
/// normalised number format other than 8, 14 and 15.
bool IsBindableTextureSharp(const AmdGpu::ImageDescriptor& sharp);

/// The key flag of an image the shader declares with 32-bit unsigned texels (float atomics on
/// the texel bits without native float image atomics): it is bound through an R32_UINT view.
inline constexpr u32 TexelBitsKeyFlag = 8;

/// How an image resource binds: depth x 2 + array x 4 + written, plus TexelBitsKeyFlag when the
/// shader declares the image (T# `sharp`) with 32-bit unsigned texels on a host with or without
/// native float atomic minimum and maximum on images.
u32 ImageKeyFlags(const Shader::ImageResource& resource, const std::array<u32, 8>& sharp,
                  bool native_image_float_min_max);

/// The 64-bit hash of a T# and its key flags that picks its image-description set.
u64 TextureSharpHash(const std::array<u32, 8>& sharp, u32 key_flags);

/// The image and view a T# describes for a resource with `key_flags`. The view's base level is
/// kept inside the image's levels (a base level above the last level would name levels the image
/// does not have).
struct ImageDescription {
    VideoCore::ImageInfo info;
    VideoCore::ImageViewInfo view;
};
ImageDescription DescribeTexture(const AmdGpu::ImageDescriptor& sharp, u32 key_flags);

/// One cached image description: the T# and key flags it was built from, the description, and
/// the image (with the description it was found with) while the texture cache's generation stays.
struct ImageDescriptionRecord {
    std::array<u32, 8> key{};
    u32 key_flags = 0;
    ImageDescription built{};
    u64 generation = ~u64{0};
    u32 image_id = NoImage;
    ImageDescription stored{};
    u64 bind_stamp = 0;
    u64 use_stamp = 0;
    /// The view last used for this record.
    u32 view_image_id = NoImage;
    u64 view_image_handle = 0;
    u32 view_id = NoImage;
    bool valid = false;

    void ForgetView() {
        view_image_id = NoImage;
        view_image_handle = 0;
        view_id = NoImage;
    }
};

/// 2048 sets of 2 records, plus overflow records for one binding call when both records of a set
/// serve earlier images of the same call.
class ImageDescriptionCache {
public:
    static constexpr u32 Sets = 2048;
    static constexpr u32 Ways = 2;
    static constexpr u32 OverflowRecords = 64;
    /// Disabled-optimisations bit: every lookup rebuilds.
    static constexpr u64 NoRecordHitsBit = 0x20;

    ImageDescriptionCache();

    /// Starts a binding call: the overflow records are released.
    void BeginCall() { overflow.clear(); }
    /// The record of (T#, key flags): a hit, or a rebuilt victim that no earlier image of the call
    /// (bind stamp `bind_counter`) uses. Null only when the call has used every overflow record.
    ImageDescriptionRecord* Lookup(const std::array<u32, 8>& sharp, u32 key_flags, u64 hash,
                                   u64 bind_counter);

    u64 Rebuilds() const { return rebuilds; }

private:
    std::unique_ptr<std::array<ImageDescriptionRecord, Sets * Ways>> records;
    boost::container::static_vector<ImageDescriptionRecord, OverflowRecords> overflow;
    u64 use_counter = 0;
    u64 rebuilds = 0;
};

/// One stage's texture bindings as a prepared draw last bound them: the stage, its per-image keys
/// and, per image, the image, view and subresource range bound (NoImage: a null view), valid
/// while the texture cache's generation stays and every image passes its checks.
struct TextureBindingMemoEntry {
    static constexpr u32 MaxImages = 16;
    struct ImageRecord {
        u32 image_id = NoImage;
        vk::ImageView view{};
        u64 image_handle = 0;
        VideoCore::SubresourceRange range{};
    };
    u64 key = 0; ///< bit 0 set; 0: empty
    const Shader::Info* info = nullptr;
    u64 generation = ~u64{0};
    u32 count = 0; ///< image records stored (0 until the binding that made the entry ends)
    std::array<u64, MaxImages> image_keys{};
    std::array<ImageRecord, MaxImages> images{};
};

/// The whole-stage memo of texture bindings (32,768 entries, of which the odd-numbered ones are
/// used and so kept), allocated on first use.
class TextureBindingMemo {
public:
    static constexpr u32 Entries = 32768;
    /// Disabled-optimisations bit: the memo is not used.
    static constexpr u64 DisabledBit = 0x200000000000;

    /// Whether a stage's images can be memoised: 1 to 16 of them, none written, none viewed per
    /// mip level or at a fixed level.
    static bool Applies(const Shader::Info& info);
    /// The key of a stage's per-image keys (bit 0 set).
    static u64 Key(std::span<const u64> image_keys, const Shader::Info& info);
    /// The entry of `key`: number (key & 0x7FFF) | 1.
    TextureBindingMemoEntry& EntryFor(u64 key);

private:
    using Table = std::array<TextureBindingMemoEntry, Entries / 2>;
    struct FreeTable {
        void operator()(Table* table) const { std::free(table); }
    };
    /// Zero-filled by the allocator: an all-zero entry is an empty one (key 0 never matches), and
    /// the table's 12.5 MiB are not written up front but given pages as entries are first used.
    std::unique_ptr<Table, FreeTable> entries;
};

/// An S# patched as the shader translator asked for `pattern` (`image_dword3`: dword 3 of the T#
/// the sampler is used with, for the single-level anisotropy patch).
std::array<u32, 4> PatchSamplerSharp(std::array<u32, 4> sharp, Shader::SharpPattern pattern,
                                     u32 image_dword3);

/// The sampler cache's key of an S# and its compare flag.
u64 SamplerKey(const std::array<u32, 4>& sharp, bool compare);

} // namespace Vulkan
