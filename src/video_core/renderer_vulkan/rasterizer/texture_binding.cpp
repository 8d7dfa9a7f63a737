// Binding a stage's images and samplers. Each image resource's T# is read from the stage's bound
// data, validated (an invalid one binds a null view with a warning) and turned into image and view
// descriptions through a set-associative cache of descriptions; the texture cache finds or
// creates the image, which is brought up to date, transitioned for the draw and written as a
// sampled or storage image (one descriptor per mip level for images the shader indexes by level).
// Samplers follow: each S# is patched as the translator asked and its Vulkan sampler taken from
// the texture cache's sampler cache. A prepared draw's stage brings its descriptors read ahead;
// with them, a stage of sampled images bound as before (same images, unchanged and clean) is bound
// again from a whole-stage memo without any lookup.

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/texture_binding.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/sampler.h"

namespace Vulkan {

namespace {

/// Disabled-optimisations bits read here.
constexpr u64 NoImageRecordsBit = 0x400;
constexpr u64 NoCachedViewsBit = 0x200000000;

constexpr u32 TaBcBaseAddr = 0xA020;
// The end of the guest addresses a texture may use, 2^40 bytes. IsBindableTextureSharp tests the
// start against it, BindStageImages the end once the image's size is known.
constexpr u64 TextureAddressLimit = u64{1} << 40;

// Takes a mask, unlike Common::OptimizationDisabled, which is given a bit number. The live mask is
// loaded on each call, so a changed switch takes effect at the next test.
bool OptimizationOff(u64 bit) {
    return (Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) & bit) != 0;
}

/// ZQ_WARN_META_TEXTURE set (any value), read once.
/// Whether the pipelines' shaders use native float atomic minimum and maximum on images: the
/// device feature the pipeline cache's host profile reads.
bool NativeImageFloatMinMax(const Instance& instance) {
    return instance.IsShaderAtomicFloat2Supported() &&
           instance.GetShaderAtomicFloat2Features().shaderImageFloat32AtomicMinMax == VK_TRUE;
}

bool WarnMetadataTextures() {
    // The variable is looked up on the first call only; setting it later in the process has no
    // effect.
    static const bool warn = std::getenv("ZQ_WARN_META_TEXTURE") != nullptr;
    return warn;
}

VideoCore::SubresourceRange RangeOfView(const VideoCore::ImageViewInfo& view) {
    return {view.base_level, view.base_layer, view.level_count, view.layer_count};
}

} // namespace

TextureFormats NormalizedTextureFormats(const AmdGpu::ImageDescriptor& sharp) {
    const VideoCore::GuestFormat format =
        VideoCore::RemapTextureFormat(sharp.DataFormat(), sharp.NumberFormat());
    return {format.data_format, format.number_format};
}

bool IsBindableTextureSharp(const AmdGpu::ImageDescriptor& sharp) {
    // The descriptor stores the address in units of 256 bytes: a field of 0x1000 is address
    // 0x100000.
    const u64 address = sharp.Base() << 8;
    if (address == 0 || address >= TextureAddressLimit || sharp.DataFormat() == 0) {
        return false;
    }
    const TextureFormats format = NormalizedTextureFormats(sharp);
    // The limits apply to the format after remapping, the one the image would be created with,
    // while the test for 0 above uses the descriptor's raw field.
    const u32 df = format.data_format;
    // Formats 42 up have no host format and no size: they would stop the size tables.
    if (df == 15 || (df >= 23 && df <= 31) || df >= 42) {
        return false;
    }
    const u32 nf = format.number_format;
    return nf != 8 && nf != 14 && nf != 15;
}

u32 ImageKeyFlags(const Shader::ImageResource& resource, const std::array<u32, 8>& sharp,
                  bool native_image_float_min_max) {
    const bool texel_bits =
        Shader::IsImageDeclaredAsTexelBits(resource, sharp, native_image_float_min_max);
    // Each property has its own bit, so adding works as combining: a written array image gives 1 +
    // 4 = 5. DescribeTexture decodes the same bits, so the two must change together.
    return (resource.is_depth != 0 ? 2u : 0u) + (resource.is_array != 0 ? 4u : 0u) +
           (resource.is_written != 0 ? 1u : 0u) + (texel_bits ? TexelBitsKeyFlag : 0u);
}

// Mixes the flags and then the eight words as four 64-bit values. The description cache uses the
// result only to choose a set and compares the full words, but the binding memo compares these
// hashes in place of the words.
u64 TextureSharpHash(const std::array<u32, 8>& sharp, u32 key_flags) {
    constexpr u64 G = 0x9E3779B97F4A7C15ull;
    constexpr u64 C = 0xFF51AFD7ED558CCDull;
    const auto qword = [&](u32 i) { return u64{sharp[2 * i]} | (u64{sharp[2 * i + 1]} << 32); };
    u64 h = ((u64{key_flags} * G) ^ qword(0)) * C;
    h = (qword(1) ^ h ^ (h >> 32)) * C;
    h = (qword(2) ^ h ^ (h >> 32)) * C;
    h = ((h >> 32) ^ qword(3) ^ h) * C;
    return h ^ (h >> 32);
}

ImageDescription DescribeTexture(const AmdGpu::ImageDescriptor& sharp, u32 key_flags) {
    const VideoCore::ImageBindingFlags binding{(key_flags & 2) != 0, (key_flags & 4) != 0,
                                               (key_flags & 1) != 0};
    ImageDescription description{VideoCore::ImageInfo{sharp, binding},
                                 VideoCore::ImageViewInfo{sharp, binding}};
    VideoCore::ImageViewInfo& view = description.view;
    if ((key_flags & TexelBitsKeyFlag) != 0) {
        // The same 32 bits per texel as the image's own format, which is mutable.
        view.format = vk::Format::eR32Uint;
    }
    const u32 levels = std::max(description.info.levels, 1u);
    // Keeps the view inside the image. With 5 levels, a base of 6 becomes 4 and a count of 3
    // becomes 1. Clamping the base first leaves at least one level, so the upper bound of the
    // clamp below is never under its lower bound.
    view.base_level = std::min(view.base_level, levels - 1);
    view.level_count = std::clamp(view.level_count, 1u, levels - view.base_level);
    return description;
}

ImageDescriptionCache::ImageDescriptionCache()
    : records{std::make_unique<std::array<ImageDescriptionRecord, Sets * Ways>>()} {
}

// Returns the record for these words, building it if needed. Null is possible only when both ways
// are in use by the current binding and the overflow list is full. Searching covers the set alone,
// so an overflow record is not found again by a later lookup.
ImageDescriptionRecord* ImageDescriptionCache::Lookup(const std::array<u32, 8>& sharp,
                                                      u32 key_flags, u64 hash, u64 bind_counter) {
    // The mask selects a set by the low bits of the hash, which requires Sets to be a power of
    // two.
    ImageDescriptionRecord* set = &(*records)[(hash & (Sets - 1)) * Ways];
    if (!OptimizationOff(NoRecordHitsBit)) {
        for (u32 way = 0; way < Ways; ++way) {
            ImageDescriptionRecord& record = set[way];
            if (record.valid && record.key_flags == key_flags && record.key == sharp) {
                record.use_stamp = ++use_counter;
                return &record;
            }
        }
    }
    // Choosing a victim assumes two ways per set; a larger Ways would need a new selection here,
    // although the search above would cope.
    ImageDescriptionRecord* older = set[0].use_stamp <= set[1].use_stamp ? &set[0] : &set[1];
    ImageDescriptionRecord* newer = older == &set[0] ? &set[1] : &set[0];
    ImageDescriptionRecord* victim = nullptr;
    // A valid record stamped with the current binding is pinned: a pending texture request holds a
    // pointer to it, and rebuilding it would change the description under that request. The less
    // recently used way is tried first, then the other.
    if (older->bind_stamp != bind_counter || !older->valid) {
        victim = older;
    } else if (newer->bind_stamp != bind_counter || !newer->valid) {
        victim = newer;
    } else if (overflow.size() < OverflowRecords) {
        victim = &overflow.emplace_back();
    } else {
        return nullptr;
    }
    rebuilds += 1;
    victim->use_stamp = ++use_counter;
    victim->key = sharp;
    victim->key_flags = key_flags;
    victim->built = DescribeTexture(AmdGpu::ImageDescriptor{sharp}, key_flags);
    // No image belongs to the new description yet. The impossible generation and NoImage make
    // BindStageImages look the image up instead of trusting what the previous owner of the slot
    // left.
    victim->generation = ~u64{0};
    victim->image_id = NoImage;
    victim->bind_stamp = 0;
    victim->ForgetView();
    victim->valid = true;
    return victim;
}

bool TextureBindingMemo::Applies(const Shader::Info& info) {
    if (info.images.empty() || info.images.size() > TextureBindingMemoEntry::MaxImages) {
        return false;
    }
    // Unwritten images without a mip kind yield exactly one sampled view each, the only form the
    // memo stores and replays.
    return std::none_of(info.images.begin(), info.images.end(), [](const auto& image) {
        return image.is_written != 0 || image.mip_kind != 0;
    });
}

u64 TextureBindingMemo::Key(std::span<const u64> image_keys, const Shader::Info& info) {
    // Seeding with the address of info separates shaders that bind the same images. The low bit is
    // forced on, so a key is never 0 and 0 can mark an entry as empty.
    return XXH3_64bits_withSeed(image_keys.data(), image_keys.size_bytes(),
                                reinterpret_cast<u64>(&info)) |
           1;
}

TextureBindingMemoEntry& TextureBindingMemo::EntryFor(u64 key) {
    if (!entries) {
        // Zeroed memory serves as the initial table: a key of 0 matches no real key, so a fresh
        // entry always misses.
        entries.reset(static_cast<Table*>(std::calloc(1, sizeof(Table))));
        ASSERT(entries != nullptr);
    }
    // Keys are odd, so their lowest bit carries nothing and is shifted out. With 8 for Entries, a
    // key ending in binary 101 masks to 5 and selects slot 2; the mask needs Entries to be a power
    // of two.
    return (*entries)[(key & (Entries - 1)) >> 1];
}

std::array<u32, 4> PatchSamplerSharp(std::array<u32, 4> sharp, Shader::SharpPattern pattern,
                                     u32 image_dword3) {
    switch (pattern) {
    case Shader::SharpPattern::DisableAnisoLod0:
        if (AmdGpu::Bits(image_dword3, 12, 8) == 0) {
            sharp[0] &= ~(7u << 9); // a single-level image: no anisotropy
        }
        break;
    case Shader::SharpPattern::SamplerClearClamp:
        sharp[0] &= ~0x1FFu;
        break;
    case Shader::SharpPattern::SamplerClampLastTexel:
        // 0x12 puts 2 in bits 0 to 2 and 2 in bits 3 to 5, the x and y modes, and leaves 0 in bits
        // 6 to 8 for z.
        sharp[0] = (sharp[0] & ~0x1FFu) | 0x12u; // clamp to edge on x and y, wrap on z
        break;
    case Shader::SharpPattern::SamplerClearAniso:
        sharp[0] &= ~((7u << 9) | (7u << 16));
        break;
    default:
        break;
    }
    return sharp;
}

u64 SamplerKey(const std::array<u32, 4>& sharp, bool compare) {
    const u64 h = XXH3_64bits(sharp.data(), sizeof(sharp));
    // Adding the compare flag inside the mix gives a comparison sampler another key than a plain
    // one with identical words, so the two do not share an entry.
    return h ^ ((h << 12) + (h >> 4) + (compare ? 1u : 0u) + 0x9E3779B9ull);
}

// Gives up on the current stage and returns false so that callers can return its result directly.
// The flags of the images requested so far are reset, otherwise a later draw would see them as
// still bound.
bool Rasterizer::DropStageImages(const char* what) {
    for (const TextureRequest& request : texture_requests) {
        if (request.image_id != NoImage) {
            texture_cache.GetImage(VideoCore::ImageId{request.image_id}).binding_flags = 0;
        }
    }
    texture_requests.clear();
    if (over_limit_warned.insert(binding_pipeline_key).second) {
        LOG_WARNING(Render_Vulkan, "Pipeline {} past the per-pipeline lists; its work is dropped",
                    what);
    }
    return false;
}

// Finds the stage's memo entry and says through hit whether it may be replayed. On a miss the
// entry is taken over for this stage at once, and BindStageImages completes it after binding the
// images the long way.
TextureBindingMemoEntry* Rasterizer::LookUpTextureMemo(const Shader::Info& info,
                                                       const PreparedStage& record, bool& hit) {
    const u32 count = static_cast<u32>(info.images.size());
    const std::span<const u64> keys{record.image_keys, count};
    const u64 key = TextureBindingMemo::Key(keys, info);
    TextureBindingMemoEntry& entry = texture_binding_memo.EntryFor(key);
    TextureSetCounters& counters = texture_set_counters;
    hit = false;
    if (entry.key != key) {
        counters.other_key += 1;
    } else if (entry.generation != texture_cache.Generation()) {
        // The cheap comparisons come first; the check of the images themselves, which takes the
        // texture cache's mutex, runs only when all else agrees. The keys are compared in full
        // because different sets of images can fall on the same combined key.
        counters.generation += 1;
    } else if (entry.info != &info || entry.count != count ||
               !std::equal(keys.begin(), keys.end(), entry.image_keys.begin())) {
        counters.other += 1;
    } else if (!TextureMemoImagesCurrent(entry)) {
        counters.image_check += 1;
    } else {
        counters.hits += 1;
        hit = true;
        return &entry;
    }
    counters.misses += 1;
    entry.key = key;
    entry.info = &info;
    entry.count = 0;
    // Until BindStageImages stores a real generation the entry cannot hit, so a stage dropped
    // halfway leaves no half-filled memo to replay.
    entry.generation = ~u64{0};
    std::copy(keys.begin(), keys.end(), entry.image_keys.begin());
    return &entry;
}

bool Rasterizer::TextureMemoImagesCurrent(const TextureBindingMemoEntry& entry) {
    // Takes the mutex itself, so the memo lookup has to happen before BindStageImages starts its
    // own hold.
    std::scoped_lock lock{texture_cache.LookupMutex()};
    for (u32 i = 0; i < entry.count; ++i) {
        const TextureBindingMemoEntry::ImageRecord& stored = entry.images[i];
        if (stored.image_id == NoImage) {
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{stored.image_id});
        texture_cache.TouchImage(image);
        // An equal id is not enough: the Vulkan image behind it may have been replaced, which
        // would leave the stored view referring to the old one. An image now bound as a target or
        // awaiting a rebind needs the full path, as does one with changed contents.
        if (reinterpret_cast<u64>(static_cast<VkImage>(image.GetImage())) != stored.image_handle ||
            (image.binding_flags & (VideoCore::BoundAsRenderTarget | VideoCore::NeedsRebind)) !=
                0 ||
            !VideoCore::TextureCache::IsCleanAndTracked(image)) {
            return false;
        }
    }
    return true;
}

bool Rasterizer::BindMemoImages(const TextureBindingMemoEntry& entry) {
    // The stage's samplers are counted in advance because BindStageSamplers appends its entries
    // without a check.
    if (bindings.image_infos.size() + entry.count + entry.info->samplers.size() >
        PipelineBindings::MaxImageInfos) {
        return DropStageImages("image views");
    }
    const u32 first_info = static_cast<u32>(bindings.image_infos.size());
    for (u32 i = 0; i < entry.count; ++i) {
        const TextureBindingMemoEntry::ImageRecord& stored = entry.images[i];
        if (stored.image_id == NoImage) {
            // A resource rejected when the memo was filled still takes an entry and a descriptor,
            // which keeps the later binding numbers in step with the shader.
            bindings.image_infos.push_back(
                {VK_NULL_HANDLE, VK_NULL_HANDLE, vk::ImageLayout::eGeneral});
            continue;
        }
        if (!bindings.AddBoundImage(stored.image_id)) {
            return DropStageImages("bound images");
        }
        // Recorded before the flags are set, so that DropStageImages can undo them if a later
        // image does not fit.
        texture_requests.push_back({stored.image_id, {}, nullptr, false});
        VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{stored.image_id});
        image.last_use_tick = scheduler.CurrentTick();
        image.binding_flags |= VideoCore::BoundAsTexture;
        image.carried_state |= VideoCore::UsageSampled;
        // A read-only layout is correct here because only sampled images that were neither targets
        // nor written in the draw are stored, and the check before a hit rules out a current
        // target.
        const vk::ImageLayout layout = image.info.props.depth_image != 0
                                           ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                           : vk::ImageLayout::eShaderReadOnlyOptimal;
        // The compound assignment evaluates GetBarriers each time; a short-circuiting form would
        // skip the transitions after the first one that reports a barrier.
        bindings.barrier_pending |=
            image.GetBarriers(runtime, layout, vk::PipelineStageFlagBits2::eAllCommands,
                              vk::AccessFlagBits2::eShaderRead, stored.range);
        bindings.image_infos.push_back({VK_NULL_HANDLE, stored.view, layout});
    }
    for (u32 i = 0; i < entry.count; ++i) {
        NextDescriptorWrite(1, vk::DescriptorType::eSampledImage).pImageInfo =
            &bindings.image_infos[first_info + i];
    }
    return true;
}

// Works in two passes. The first resolves each resource to images and sets their flags, the second
// makes views and layouts from the requests. They cannot be merged: finding a later image may
// replace an earlier one, and a layout depends on how the other resources of the stage use the
// same image. Descriptor writes and samplers follow.
bool Rasterizer::BindStageImages(const Shader::Info& info, const PreparedStage* record) {
    // A new number releases the description records pinned by the previous call, whose stamps no
    // longer match.
    texture_bind_counter += 1;
    description_cache->BeginCall();
    texture_requests.clear();
    TextureBindingMemoEntry* remembered = nullptr;
    // A memo hit would bind the images without reporting them to a frame capture.
    if (record != nullptr && TextureBindingMemo::Applies(info) &&
        !OptimizationOff(TextureBindingMemo::DisabledBit) &&
        FrameCapture::Mode() == FrameCapture::Off) {
        bool hit = false;
        remembered = LookUpTextureMemo(info, *record, hit);
        if (hit) {
            if (!BindMemoImages(*remembered)) {
                return false;
            }
            BindStageSamplers(info, record);
            return true;
        }
    }
    boost::container::static_vector<TextureResourceViews, Shader::MAX_IMAGES> resources;
    // One hold for all of the stage's images: finding, touching, refreshing and viewing them take
    // no lock ordered before the texture cache's (the buffer cache's page-region locks are taken
    // by buffer binding, before or after this). A stage without images takes it not at all.
    std::unique_lock images_lock{texture_cache.LookupMutex(), std::defer_lock};
    if (!info.images.empty()) {
        images_lock.lock();
    }

    for (u32 index = 0; index < info.images.size(); ++index) {
        const Shader::ImageResource& resource = info.images[index];
        const std::array<u32, 8> words =
            record != nullptr ? record->images[index] : Shader::ReadImageSharp(info, resource);
        const AmdGpu::ImageDescriptor sharp{words};
        const u64 address = sharp.Base() << 8;
        if (WarnMetadataTextures() && texture_cache.SurfaceMetadataMap().contains(address)) {
            LOG_WARNING(Render_Vulkan, "Unexpected metadata read by a shader (texture)");
        }
        const bool written = resource.is_written != 0;
        const u32 first = static_cast<u32>(texture_requests.size());
        ImageDescriptionRecord* description = nullptr;
        if (IsBindableTextureSharp(sharp)) {
            const u32 flags = ImageKeyFlags(resource, words, NativeImageFloatMinMax(instance));
            // A prepared record brings the hash computed ahead. An unexpected value would only
            // lead the description cache to another set, as the words are compared there.
            const u64 hash =
                record != nullptr ? record->image_keys[index] : TextureSharpHash(words, flags);
            description = description_cache->Lookup(words, flags, hash, texture_bind_counter);
            ASSERT(description != nullptr); // one overflow record per image of the stage at most
            const VideoCore::ImageInfo& image = description->built.info;
            if (image.guest_address + image.guest_size > TextureAddressLimit) {
                description = nullptr; // its memory would reach past the guest address space
            }
        }
        if (description == nullptr) {
            const TextureFormats format = NormalizedTextureFormats(sharp);
            LOG_WARNING(Render_Vulkan,
                        "Rejecting invalid T# address={:#x}, pitch={}, width={}, data_format={}, "
                        "num_format={}",
                        address, sharp.Pitch() - 1, sharp.Width() - 1, format.data_format,
                        format.number_format);
            if (texture_requests.size() == TextureRequestCapacity) {
                return DropStageImages("image views");
            }
            // The rejected resource keeps its place with a null view, so the resources after it
            // keep their descriptor bindings.
            texture_requests.push_back({NoImage, {}, nullptr, written});
            resources.push_back({first, 1, written});
            continue;
        }
        // Views: one, or one per mip level from base to last (one of the base level when the
        // last level lies below it).
        const u32 count = resource.IsBoundPerMipLevel() ? Shader::MipViewCount(words) : 1;
        // The infos of this stage are appended only in the second pass, so pending requests count
        // as used. With 10 infos from earlier stages, 5 requests, 3 new levels and 2 samplers, 20
        // entries must fit.
        if (texture_requests.size() + count > TextureRequestCapacity ||
            bindings.image_infos.size() + texture_requests.size() + count + info.samplers.size() >
                PipelineBindings::MaxImageInfos) {
            return DropStageImages("image views");
        }
        const VideoCore::BindingType binding_type =
            written ? VideoCore::BindingType::Storage : VideoCore::BindingType::Texture;
        // The request copies desc after the lookup, so it holds the description as FindImage left
        // it. The record's built half stays as decoded from the descriptor words.
        const auto find = [&](VideoCore::ImageDesc& desc, ImageDescriptionRecord* keep) {
            const u32 id = texture_cache.FindImage(desc).index;
            texture_requests.push_back({id, desc, keep, written});
            return id;
        };
        if (resource.mip_kind == 0) {
            const u64 generation = texture_cache.Generation();
            // The remembered image is valid only for the cache generation it was found in.
            // Stamping the record then pins it, since the request points to it until its view is
            // bound.
            if (description->image_id != NoImage && description->generation == generation &&
                !OptimizationOff(NoImageRecordsBit)) {
                description->bind_stamp = texture_bind_counter;
                texture_requests.push_back(
                    {description->image_id,
                     {description->stored.info, description->stored.view, binding_type},
                     description,
                     written});
            } else {
                VideoCore::ImageDesc desc{description->built.info, description->built.view,
                                          binding_type};
                // No record is attached on this path, so the view is not cached yet. The next
                // binding that reuses the remembered image passes the record on, and
                // BindTextureView stores the view in it.
                const u32 id = find(desc, nullptr);
                // If the lookup itself moved the generation on, the result is not remembered. A
                // record stamped by this call is left alone too, because an earlier request still
                // uses its contents.
                if (texture_cache.Generation() == generation &&
                    description->bind_stamp != texture_bind_counter) {
                    description->generation = generation;
                    description->image_id = id;
                    description->stored = {desc.info, desc.view_info};
                    description->ForgetView();
                }
            }
        } else {
            for (u32 level = 0; level < count; ++level) {
                VideoCore::ImageDesc desc{description->built.info, description->built.view,
                                          binding_type};
                // Each view covers one level. With a base level of 1 and a count of 3, the loop
                // binds levels 1, 2 and 3; for mip kind 2 the level comes from the resource's
                // fixed mip_value instead.
                desc.view_info.base_level += resource.mip_kind == 2 ? resource.mip_value : level;
                desc.view_info.level_count = 1;
                find(desc, nullptr);
            }
        }
        for (u32 r = first; r < texture_requests.size(); ++r) {
            VideoCore::Image& image =
                texture_cache.GetImage(VideoCore::ImageId{texture_requests[r].image_id});
            image.last_use_tick = scheduler.CurrentTick();
            texture_cache.TouchImage(image);
            // The image is already bound, by an earlier resource or an earlier level of this one,
            // and is now written as well. The flag makes BindTextureView treat it as shared. The
            // test has to come before BoundAsTexture is set below, or it would match on first use.
            if ((image.binding_flags & VideoCore::BoundAsTexture) != 0 && written) {
                image.binding_flags |= VideoCore::BoundWithWrite;
            }
            image.binding_flags |= VideoCore::BoundAsTexture;
        }
        resources.push_back({first, static_cast<u32>(texture_requests.size()) - first, written});
    }

    const u32 first_info = static_cast<u32>(bindings.image_infos.size());
    // A memo replays one view per image, so it is filled only when each resource produced exactly
    // one request.
    bool cacheable = remembered != nullptr && texture_requests.size() == info.images.size();
    for (u32 r = 0; r < texture_requests.size(); ++r) {
        TextureRequest& request = texture_requests[r];
        // Appends exactly one image info per request on success, which is what lets a resource's
        // first request index serve as its offset from first_info.
        if (!BindTextureView(request)) {
            return DropStageImages("bound images");
        }
        if (!cacheable) {
            continue;
        }
        TextureBindingMemoEntry::ImageRecord& stored = remembered->images[r];
        stored = {};
        if (request.image_id == NoImage) {
            continue;
        }
        // Only sampled views of images that are not also targets or written in this draw: a
        // hit binds them with a read-only layout.
        const VideoCore::Image& image =
            texture_cache.GetImage(VideoCore::ImageId{request.image_id});
        // The last info is the one BindTextureView has just appended for this request. A null
        // view, from an image without a host format, makes the stage unfit for the memo.
        const vk::ImageView view = bindings.image_infos.back().imageView;
        cacheable = !request.written && view &&
                    (image.binding_flags &
                     (VideoCore::BoundAsRenderTarget | VideoCore::BoundWithWrite)) == 0;
        stored = {request.image_id, view,
                  reinterpret_cast<u64>(static_cast<VkImage>(image.GetImage())), request.range};
    }
    if (remembered != nullptr) {
        if (cacheable) {
            // Read after all lookups and refreshes, since these may have moved the generation on
            // from what it was at the start.
            remembered->generation = texture_cache.Generation();
            remembered->count = static_cast<u32>(texture_requests.size());
        } else {
            // Keys in use are odd, so 0 withdraws the entry that LookUpTextureMemo had claimed.
            remembered->key = 0;
        }
    }
    // The samplers are bound without the texture cache's lookup mutex, so the hold ends here.
    if (images_lock.owns_lock()) {
        images_lock.unlock();
    }
    for (const TextureResourceViews& views : resources) {
        // One write covers all of a resource's views, which lie next to each other in image_infos.
        // The writes point into that list, so its elements must stay in place until the
        // descriptors are consumed.
        NextDescriptorWrite(views.count, views.storage ? vk::DescriptorType::eStorageImage
                                                       : vk::DescriptorType::eSampledImage)
            .pImageInfo = &bindings.image_infos[first_info + views.first];
    }
    BindStageSamplers(info, record);
    return true;
}

bool Rasterizer::BindTextureView(TextureRequest& request) {
    if (request.image_id == NoImage) {
        bindings.image_infos.push_back({VK_NULL_HANDLE, VK_NULL_HANDLE, vk::ImageLayout::eGeneral});
        return true;
    }
    VideoCore::ImageId id{request.image_id};
    // The caller (BindStageImages) holds the texture cache's lookup mutex throughout.
    {
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        // The image was replaced after the first pass found it, for instance by the lookup of a
        // later resource. The record is dropped along with the old id, because its cached view
        // belongs to the former image.
        if ((image.binding_flags & VideoCore::NeedsRebind) != 0) {
            // The cache replaced the image while it was bound: look the description up again.
            image.binding_flags = 0;
            id = texture_cache.FindImage(request.desc);
            texture_cache.GetImage(id).binding_flags |= VideoCore::BoundAsTexture;
            request.image_id = id.index;
            request.record = nullptr;
        }
    }
    // Done after a possible rebind, so the list names the image the draw really uses.
    // CommitResourceAccesses later clears the flags through this list.
    if (!bindings.AddBoundImage(id.index)) {
        return false;
    }
    if (!texture_cache.GetImage(id).HasBacking()) {
        // A format without a host format has no Vulkan image to view.
        bindings.image_infos.push_back({VK_NULL_HANDLE, VK_NULL_HANDLE, vk::ImageLayout::eGeneral});
        return true;
    }
    const bool storage = request.written;
    if (storage) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        image.flags |= VideoCore::GpuWritten;
        // Registers a written image for download only if it has a guest address and is either
        // linear or at most 8 texels wide. The download mutex is taken inside the lookup mutex, an
        // order other code taking both has to follow.
        if (texture_cache.Switches().readback_linear && image.info.guest_address != 0 &&
            (!image.info.IsTiled() || image.info.width <= 8)) {
            std::scoped_lock lock{texture_cache.download_mutex};
            texture_cache.download_images.insert(id.index);
        }
    }
    // The contents are brought up to date before the barriers below, so that the layout requested
    // there is the one the draw finds.
    texture_cache.RefreshUnlessCurrent(id);
    if (storage) {
        texture_cache.MarkAliasWrite(id);
    }
    if (FrameCapture::Mode() != FrameCapture::Off) {
        CaptureBoundImage(texture_cache.GetImage(id), storage);
    }

    VideoCore::Image& image = texture_cache.GetImage(id);
    const u64 image_handle = reinterpret_cast<u64>(static_cast<VkImage>(image.GetImage()));
    ImageDescriptionRecord* record = OptimizationOff(NoCachedViewsBit) ? nullptr : request.record;
    vk::ImageView view_handle{};
    VideoCore::ImageViewInfo view_info;
    // The cached view is used only for the same image id, the same Vulkan image and a view slot
    // still in use. Comparing the handle catches an image recreated under an unchanged id.
    if (record != nullptr && record->view_image_id == id.index &&
        record->view_image_handle == image_handle && record->view_id != NoImage &&
        texture_cache.ImageViews().is_live(VideoCore::ImageViewId{record->view_id})) {
        const VideoCore::ImageView& view =
            texture_cache.ImageViews()[VideoCore::ImageViewId{record->view_id}];
        view_handle = *view.image_view;
        view_info = view.info;
    } else {
        const VideoCore::ImageView& view = image.FindView(request.desc.view_info, true);
        view_handle = *view.image_view;
        view_info = view.info;
        if (record != nullptr) {
            const VideoCore::ImageBacking& backing = *image.backing;
            // The view's id is recovered from its position, as view_infos and view_ids run in
            // parallel. If the description is not listed, NoImage is stored and the next binding
            // searches again.
            const auto at = std::find(backing.view_infos.begin(), backing.view_infos.end(),
                                      request.desc.view_info);
            record->view_image_id = id.index;
            record->view_image_handle = image_handle;
            record->view_id = at != backing.view_infos.end()
                                  ? backing.view_ids[at - backing.view_infos.begin()]
                                  : NoImage;
        }
    }

    const bool depth = image.info.props.depth_image != 0;
    const bool shared =
        (image.binding_flags & (VideoCore::BoundAsRenderTarget | VideoCore::BoundWithWrite)) != 0;
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    vk::ImageLayout layout;
    // A colour image used in two ways needs one layout that suits both, so the barrier covers the
    // whole image and not only the viewed range. The feedback-loop layout applies to a current
    // target where the device supports it, eGeneral otherwise.
    if (shared && !depth) {
        if (instance.IsAttachmentFeedbackLoopSupported() &&
            (image.binding_flags & VideoCore::BoundAsRenderTarget) != 0) {
            layout = vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT;
            bindings.barrier_pending |=
                image.GetBarriers(runtime, layout, Stage::eAllGraphics, Access::eShaderRead);
        } else {
            layout = vk::ImageLayout::eGeneral;
            bindings.barrier_pending |= image.GetBarriers(
                runtime, layout, Stage::eAllCommands, Access::eShaderRead | Access::eShaderWrite);
        }
    } else if (storage) {
        layout = vk::ImageLayout::eGeneral;
        bindings.barrier_pending |=
            image.GetBarriers(runtime, layout, Stage::eAllCommands,
                              Access::eShaderRead | Access::eShaderWrite, RangeOfView(view_info));
    } else {
        layout = depth ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                       : vk::ImageLayout::eShaderReadOnlyOptimal;
        bindings.barrier_pending |= image.GetBarriers(runtime, layout, Stage::eAllCommands,
                                                      Access::eShaderRead, RangeOfView(view_info));
    }
    image.carried_state |= storage ? VideoCore::UsageStorage : VideoCore::UsageSampled;
    // Handed back to BindStageImages, which stores the range in the memo so that a replay can
    // request the same barrier.
    request.range = RangeOfView(view_info);
    bindings.image_infos.push_back({VK_NULL_HANDLE, view_handle, layout});
    return true;
}

void Rasterizer::BindStageSamplers(const Shader::Info& info, const PreparedStage* record) {
    // The stage's bound data is only read for samplers without a prepared record.
    const std::span<const u32> bound =
        record != nullptr ? std::span<const u32>{} : Shader::CompileTimeFlatBuffer(info);
    const u64 border_base = CurrentRegisterFile()[TaBcBaseAddr];
    for (u32 index = 0; index < info.samplers.size(); ++index) {
        const Shader::SamplerResource& resource = info.samplers[index];
        std::array<u32, 4> sharp{};
        if (record != nullptr) {
            sharp = record->samplers[index]; // read and patched ahead
        } else {
            // Words that cannot be read leave the sampler descriptor all zero; patching still
            // follows.
            sharp = Shader::ReadSharpLocation(info, resource.sharp).value_or(sharp);
            // An operand location outside the bound data reads as 0, which the DisableAnisoLod0
            // pattern takes for a single-level image and so turns anisotropy off.
            const u32 image_dword3 = resource.pattern_operand_location < bound.size()
                                         ? bound[resource.pattern_operand_location]
                                         : 0u;
            sharp = PatchSamplerSharp(sharp, resource.pattern, image_dword3);
        }
        const bool compare = resource.is_depth != 0;
        const vk::Sampler sampler = texture_cache.Samplers().Get(
            SamplerKey(sharp, compare), texture_cache.SubmissionEpoch(), [&] {
                return std::make_unique<VideoCore::Sampler>(
                    instance, AmdGpu::SamplerDescriptor{sharp}, border_base, compare);
            });
        // No capacity check is made here: the image paths already counted these entries when they
        // tested for room.
        bindings.image_infos.push_back({sampler, VK_NULL_HANDLE, vk::ImageLayout::eGeneral});
        NextDescriptorWrite(1, vk::DescriptorType::eSampler).pImageInfo =
            &bindings.image_infos.back();
    }
}

} // namespace Vulkan
