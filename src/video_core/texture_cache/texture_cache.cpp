// The texture cache object: construction, the page table, lookup (FindImage with its lookup
// cache), registration, deletion with deferred destruction, and FindImageFromRange.

#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "common/assert.h"
#include "common/env.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/format_compatibility.h"
#include "video_core/texture_cache/readback_engine.h"
#include "video_core/texture_cache/video_out_buffer.h"

namespace VideoCore {
namespace {

// Marks a lookup or alias entry that names no image.
constexpr u32 NoImage = 0xFFFFFFFF;
constexpr u64 BlocksPerPoolBlock = 1024;

// Rounds up to whole KiB: 1 becomes 1024, 1024 stays and 1025 becomes 2048. Registration and
// unregistration both charge memory through this, so the total returns to where it was.
u64 RoundUpKiB(u64 size) {
    return (size + 1023) & ~u64{1023};
}

// Reads the live mask at each call, so the lookup cache can be switched off while running.
bool LookupDisabled() {
    return (Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) &
            TextureCache::NoLookupCacheBit) != 0;
}

} // namespace

ReadbackSwitches ReadReadbackSwitches() {
    // Only the first character counts: "1" and "10" are on, while "0", "true", an empty value and
    // an unset variable are off.
    const auto starts_with_one = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] == '1';
    };
    // The settings record's two readback options reach the cache only through these variables;
    // an empty value is off.
    ReadbackSwitches switches;
    switches.readback_linear = GetEnvBool("ZQ_READBACK_LINEAR", false);
    switches.deferred_readback = starts_with_one("ZQ_DEFERRED_READBACK");
    // Stale readback depends on deferred readback; setting its variable alone has no effect.
    switches.stale_readback = switches.deferred_readback && starts_with_one("ZQ_STALE_READBACK");
    switches.profile = starts_with_one("ZQ_PERF_DIAG");
    return switches;
}

TextureCacheStatistics& GetTextureCacheStatistics() {
    static TextureCacheStatistics statistics;
    return statistics;
}

/// Storage of the page table's second level: blocks handed out zero-filled from pool blocks of
/// 1024, allocated untouched so that only handed-out blocks cost memory.
struct TextureCache::PageTablePool {
    // `used` counts the blocks constructed so far from the front of the storage. The destructor
    // runs over exactly these and then frees the whole capacity.
    struct Chunk {
        u64 used = 0;
        u64 capacity = 0;
        PageTableBlock* blocks = nullptr;
    };

    // One chunk exists from the start, so Take can look at chunks.back() without testing for an
    // empty vector.
    PageTablePool() { Grow(); }
    ~PageTablePool() {
        for (Chunk& chunk : chunks) {
            for (u64 i = 0; i < chunk.used; ++i) {
                chunk.blocks[i].~PageTableBlock();
            }
            std::allocator<PageTableBlock>{}.deallocate(chunk.blocks, chunk.capacity);
        }
    }

    // Hands out the next block of the last chunk. Returned pointers stay valid as `chunks` grows,
    // because the vector moves only the Chunk records and not the storage they point to. There is
    // no way to give a block back; it lives as long as the pool.
    PageTableBlock* Take() {
        if (chunks.back().used == chunks.back().capacity) {
            Grow();
        }
        Chunk& chunk = chunks.back();
        return new (&chunk.blocks[chunk.used++]) PageTableBlock{};
    }

    // allocate() returns raw storage without running constructors; Take constructs each block in
    // place when it is needed. One chunk covers 1024 blocks of 1024 pages, 1,048,576 pages.
    void Grow() {
        chunks.push_back(
            {0, BlocksPerPoolBlock, std::allocator<PageTableBlock>{}.allocate(BlocksPerPoolBlock)});
    }

    std::vector<Chunk> chunks;
};

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                           BufferCache& buffer_cache_, PageManager& page_manager_,
                           TextureCacheOptions options)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      buffer_cache{buffer_cache_},
      page_manager{page_manager_}, readbacks{options.readbacks}, clock{std::move(options.clock)},
      budget_query{std::move(options.budget_query)}, switches{options.readback_switches.value_or(
                                                         ReadReadbackSwitches())},
      has_memory_budget{options.has_memory_budget.value_or(instance_.IsMemoryBudgetSupported())},
      integrated{options.integrated.value_or(instance_.GetProperties().deviceType ==
                                             VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)},
      blit_helper{instance_, scheduler_}, tile_manager{instance_, scheduler_,
                                                       buffer_cache_.GetStreamBuffer()},
      page_table_pool{std::make_unique<PageTablePool>()} {
    // A readback engine passed in the options is used but not owned. Otherwise the cache builds
    // its own, whose clock goes through Now() and so follows an injected clock as well.
    if (readbacks == nullptr) {
        own_readbacks =
            std::make_unique<ImageReadbacks>(*this, scheduler_, runtime_, page_manager_, liverpool_,
                                             switches, [this] { return Now(); });
        readbacks = own_readbacks.get();
    }
    // Growing a slot vector moves its elements, so reserving room up front keeps that rare; code
    // must still take references again after an insert.
    images.reserve(2048);
    image_views.reserve(2048);
    alias_map.max_load_factor(0.5f);
    surface_metadata.max_load_factor(0.5f);
    // A device memory of 0 in the options means "not given", and the instance's total budget is
    // used to derive the collection thresholds.
    const u64 device_memory =
        options.device_memory != 0 ? options.device_memory : instance_.GetTotalMemoryBudget();
    const GcThresholds initial = InitialGcThresholds(device_memory, has_memory_budget);
    gc_start = initial.start;
    gc_high = initial.high;
    gc_critical = initial.critical;
}

TextureCache::~TextureCache() {
    // The order matters. The owned readback engine goes first, while the cache it refers to is
    // whole. Pending operations are then popped while `alive` is still true, so deferred erasures
    // that run here free their slots; one that runs later sees false and returns without touching
    // the cache.
    own_readbacks.reset();
    scheduler.Finish();
    scheduler.PopPendingOperations();
    alive->store(false, std::memory_order_release);
    for (PageTableBlock*& block : page_table) {
        block = nullptr;
    }
}

u64 TextureCache::Now() const {
    if (clock) {
        return clock();
    }
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Subtracting from the limit instead of adding to the address keeps the test free of overflow. A
// range that ends exactly at the limit passes.
void TextureCache::CheckRange(VAddr address, u64 size, const char* what) {
    // The page table covers 1 TiB; a range past it would index outside the table.
    if (address >= AddressLimit || size > AddressLimit - address) [[unlikely]] {
        ASSERT_MSG(false, "{}: image range {:#x}-{:#x} passes the 1 TiB page table", what, address,
                   address + size);
    }
}

// Calls `fn` for each image id in the lists of the pages the range touches. An image spanning
// three of those pages is reported three times, so callers that need distinct ids must filter.
// `fn` must not register or unregister images, as that would change the lists being walked.
template <typename Fn>
void TextureCache::ForEachPageImage(VAddr address, u64 size, Fn&& fn) const {
    const u64 first = address >> PageBits;
    // With address and size both 0, the subtraction below would wrap round to the highest page.
    if (address + size == 0) {
        return;
    }
    const u64 last = (address + size - 1) >> PageBits;
    for (u64 page = first; page <= last && last >= first; ++page) {
        // The upper bits of the page number choose the block and the low ten the list in it: page
        // 2050 is list 2 of block 2. A missing block means that none of its 1024 pages ever held
        // an image.
        const PageTableBlock* block = page_table[page >> 10];
        if (block == nullptr) {
            continue;
        }
        for (const u32 id : (*block)[page & 1023]) {
            fn(id);
        }
    }
}

// Returns each overlapping image once, as a copy of the ids, so the caller may register or delete
// images while going through the result. The caller holds lookup_mutex, because the Visited marks
// are written into the shared image flags.
TextureCache::ImageIdList TextureCache::CollectImages(VAddr address, u64 size) {
    ImageIdList taken;
    ForEachPageImage(address, size, [&](u32 id) {
        Image& image = images[ImageId{id}];
        if ((image.flags & Visited) != 0) {
            return;
        }
        const VAddr start = image.info.guest_address;
        // Page lists are coarser than images, so the byte ranges are compared too. Both are half
        // open: an image ending at 0x3000 does not overlap a range starting there.
        if (start < address + size && address < start + image.info.guest_size) {
            image.flags |= Visited;
            taken.push_back(id);
        }
    });
    // The marks must be gone before returning, or the next collection would skip these images.
    for (const u32 id : taken) {
        images[ImageId{id}].flags &= ~Visited;
    }
    return taken;
}

boost::container::small_vector<u32, 16> TextureCache::OverlappingImages(VAddr address, u64 size) {
    CheckRange(address, size, "OverlappingImages");
    std::scoped_lock lock{lookup_mutex};
    return CollectImages(address, size);
}

// Creates the block on first use, so this is for registration; lookups test for a null block
// instead and take nothing from the pool.
TextureCache::PageImageList& TextureCache::PageList(u64 page) {
    PageTableBlock*& block = page_table[page >> 10];
    if (block == nullptr) {
        block = page_table_pool->Take();
    }
    return (*block)[page & 1023];
}

std::vector<u32> TextureCache::PageImages(u64 page) const {
    const PageTableBlock* block = page_table[page >> 10];
    if (block == nullptr) {
        return {};
    }
    const PageImageList& list = (*block)[page & 1023];
    return {list.begin(), list.end()};
}

// Picks the cache slot for a request. Depth, type, levels and layers are left out of the hash, so
// requests differing only in those share a slot and replace each other; that costs speed but not
// correctness, since FindImage compares the full request.
u32 TextureCache::LookupIndex(const ImageInfo& info, BindingType binding, bool exact_format) {
    u64 h = (exact_format ? u64{1} << 63 : 0) ^ info.guest_address ^ u64 { info.height } ^
            u64 { static_cast<u32>(u64{info.guest_size} << 17) } ^
            (static_cast<u64>(static_cast<s64>(static_cast<s32>(info.pixel_format))) << 40) ^
            (u64{info.width} << 24) ^ (u64{static_cast<u32>(binding)} << 58);
    // The shifts and multiplications carry the high bits, where format and binding sit, down into
    // the low bits that the mask keeps. The mask works as a modulus only while LookupCacheSize is
    // a power of two.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<u32>(h & (LookupCacheSize - 1));
}

ImageId TextureCache::RegisterDisplayImage(const Libraries::VideoOut::BufferAttributeGroup& group,
                                           VAddr address) {
    // An unsupported display format gives the null id, which callers have to test for.
    if (!ImageInfo::DescribesDisplayFormat(group.attribute.pixel_format)) {
        return ImageId{};
    }
    ImageDesc desc{ImageInfo{group, address}, ImageViewInfo{}, BindingType::VideoOut};
    const ImageId id = FindImage(desc, false);
    std::scoped_lock lock{LookupMutex()};
    Image& image = GetImage(id);
    TouchImage(image);
    image.flags |= VideoOutImage;
    return id;
}

// Returns the image for a request, creating it if needed. The cached entry is tried first, then a
// matching registered image, then a merge of the overlapping ones, and last a new image. If the
// request turns out to be part of a larger image, its mip level or layer is written into
// desc.view_info.
ImageId TextureCache::FindImage(ImageDesc& desc, bool exact_format) {
    const ImageInfo& r = desc.info;
    ASSERT(r.guest_address != 0);
    CheckRange(r.guest_address, r.guest_size, "FindImage");
    std::scoped_lock lock{lookup_mutex};

    ImageLookupEntry& entry = lookup_cache[LookupIndex(r, desc.binding, exact_format)];
    const u64 current_generation = generation.load(std::memory_order_relaxed);
    // Registering or unregistering any image raises the generation, so an equal number means the
    // set of images has not changed since the entry was stored.
    bool trusted = entry.generation == current_generation;
    if (!trusted && entry.view_level < 0 && entry.view_layer < 0 && entry.image_id != NoImage) {
        // An entry of an older generation names a slot that may have been freed since: look at
        // the image only while the slot is occupied.
        const ImageId cached{entry.image_id};
        if (images.is_live(cached)) {
            const Image& image = images[cached];
            // A deleted image keeps its slot occupied until its deferred erasure runs, so a live
            // slot is not enough: the page table flag must be set too. The slot may also hold a
            // different image by now, hence the comparison with the request.
            trusted = (image.flags & InPageTable) != 0 &&
                      image.info.guest_address == r.guest_address &&
                      image.info.guest_size == r.guest_size && image.info.width == r.width &&
                      image.info.height == r.height && image.info.depth == r.depth &&
                      image.info.pixel_format == r.pixel_format;
        }
    }
    if (trusted && entry.guest_address == r.guest_address && entry.guest_size == r.guest_size &&
        entry.width == r.width && entry.height == r.height && entry.depth == r.depth &&
        entry.pixel_format == r.pixel_format && entry.type == r.type &&
        entry.exact_format == u8{exact_format} && entry.binding == static_cast<u32>(desc.binding) &&
        entry.levels == r.levels && entry.layers == r.layers && !LookupDisabled()) {
        // A hit must leave the same traces as the full path below: the use tick, the LRU position
        // and the view base.
        Image& image = images[ImageId{entry.image_id}];
        image.last_use_tick = scheduler.CurrentTick();
        TouchImage(image);
        if (entry.view_level > 0) {
            desc.view_info.base_level = static_cast<u32>(entry.view_level);
        }
        if (entry.view_layer > 0) {
            desc.view_info.base_layer = static_cast<u32>(entry.view_layer);
        }
        return ImageId{entry.image_id};
    }

    const ImageIdList candidates = CollectImages(r.guest_address, r.guest_size);

    ImageId best{};
    s32 view_level = -1;
    s32 view_layer = -1;
    // The loop does not stop at a match, so the last one in the list wins. For a 1x1x1 image the
    // type may differ.
    for (const u32 id : candidates) {
        const ImageInfo& c = images[ImageId{id}].info;
        const bool matches = c.guest_address == r.guest_address && c.guest_size == r.guest_size &&
                             c.width == r.width && c.height == r.height && c.depth == r.depth &&
                             IsViewCompatible(c.pixel_format, r.pixel_format) &&
                             (c.type == r.type || (r.width == 1 && r.height == 1 && r.depth == 1));
        if (matches && (c.pixel_format == r.pixel_format || !exact_format)) {
            best = ImageId{id};
        }
    }

    if (!best && !candidates.empty()) {
        ImageId merged{};
        // Folds the candidates one by one into `merged`. Only the last candidate's result decides
        // the view level and layer; if that one is gone or resolves to nothing, both return to -1,
        // meaning no offset.
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const ImageId candidate{candidates[i]};
            // An earlier resolution may have deleted this candidate.
            if (!images.is_live(candidate) || (images[candidate].flags & InPageTable) == 0) {
                if (i + 1 == candidates.size()) {
                    view_level = view_layer = -1;
                }
                continue;
            }
            // Once something has been merged, the next candidate is compared with that image
            // instead of the request. The description is a copy, so it stays intact if resolving
            // moves or deletes images.
            const ImageInfo described = merged ? images[merged].info : r;
            const OverlapResult result = ResolveOverlap(described, desc.binding, candidate, merged);
            if (result.image_id) {
                merged = result.image_id;
                if (i + 1 == candidates.size()) {
                    view_level = result.view_level;
                    view_layer = result.view_layer;
                }
            } else if (i + 1 == candidates.size()) {
                view_level = view_layer = -1;
            }
        }
        best = merged;
    }

    if (best) {
        const Image& image = images[best];
        if (exact_format && image.info.pixel_format != r.pixel_format) {
            // The image has a compatible but different format. It stays registered, and a second
            // image is created at the same address.
            best = ImageId{};
        } else if (image.info.levels < r.levels ||
                   (image.info.levels == r.levels && image.info.layers < r.layers)) {
            // An image with fewer levels than requested, or equal levels but fewer layers, cannot
            // serve the request. With 1 level present and 4 wanted, it is deleted and a full one
            // is created below.
            DeleteImage(best);
            LOG_WARNING(Render_Vulkan, "Image overlap resolve failed");
            best = ImageId{};
        }
    }
    if (!best) {
        view_level = view_layer = -1;
        best = CreateImage(r);
    }

    // Taken again by id, because creating an image may have moved all the others.
    Image& image = images[best];
    image.last_use_tick = scheduler.CurrentTick();
    TouchImage(image);
    if (view_level > 0) {
        desc.view_info.base_level = static_cast<u32>(view_level);
    }
    if (view_layer > 0) {
        desc.view_info.base_layer = static_cast<u32>(view_layer);
    }
    // The generation is read afresh here: if it was 7 on entry and creating the image made it 8,
    // storing 7 would make the entry look outdated at the very next lookup.
    entry = ImageLookupEntry{
        r.guest_address, r.guest_size,     r.width,
        r.height,        r.depth,          r.pixel_format,
        r.type,          u8{exact_format}, static_cast<u32>(desc.binding),
        r.levels,        r.layers,         generation.load(std::memory_order_relaxed),
        best.index,      view_level,       view_layer};
    return best;
}

// The insert can move every image, so an Image reference held across this call is no longer valid.
ImageId TextureCache::CreateImage(const ImageInfo& info) {
    const ImageId id = images.insert(instance, runtime, image_views, info);
    RegisterImage(id);
    return id;
}

// Enters an image into the LRU list, the alias map and the page lists, and charges its memory.
// UnregisterImage recomputes the pages and the charge from guest_address and guest_size, so
// neither may change while the image is registered.
void TextureCache::RegisterImage(ImageId id) {
    Image& image = images[id];
    GetTextureCacheStatistics().images_registered.fetch_add(1, std::memory_order_relaxed);
    ASSERT_MSG((image.flags & InPageTable) == 0, "Trying to register an already registered image");
    CheckRange(image.info.guest_address, image.info.guest_size, "RegisterImage");
    image.flags |= InPageTable;
    generation.fetch_add(1, std::memory_order_relaxed);
    memory_in_use += RoundUpKiB(image.info.guest_size);

    u32 node_index = 0;
    if (!free_lru_nodes.empty()) {
        node_index = free_lru_nodes.back();
        free_lru_nodes.pop_back();
    } else {
        node_index = static_cast<u32>(lru_nodes.size());
        // Nodes are allocated one by one because the list links them by pointer; stored directly
        // in the vector, they would move when it grows.
        lru_nodes.push_back(std::make_unique<LruNode>());
    }
    LruNode& node = *lru_nodes[node_index];
    node = LruNode{id.index, static_cast<s64>(submission_epoch), nullptr, nullptr};
    LinkLruTail(node);
    image.lru_node = node_index;
    image.lru_tick = submission_epoch;

    // Runs before the page lists get the new id, so the alias walk meets only images registered
    // earlier.
    RegisterAliases(id, image);

    const VAddr address = image.info.guest_address;
    const u64 size = image.info.guest_size;
    if (address + size != 0) {
        const u64 first = address >> PageBits;
        const u64 last = (address + size - 1) >> PageBits;
        for (u64 page = first; page <= last && last >= first; ++page) {
            PageList(page).push_back(id.index);
        }
    }
}

// Undoes the registration except for the alias membership, which DeleteImage removes afterwards.
// The image object itself remains in its slot.
void TextureCache::UnregisterImage(ImageId id) {
    Image& image = images[id];
    ASSERT_MSG((image.flags & InPageTable) != 0,
               "Trying to unregister an already unregistered image");
    image.flags &= ~InPageTable;
    generation.fetch_add(1, std::memory_order_relaxed);
    UnlinkLru(*lru_nodes[image.lru_node]);
    // The node is kept for the next registration, which overwrites its contents completely.
    free_lru_nodes.push_back(static_cast<u32>(image.lru_node));
    memory_in_use -= RoundUpKiB(image.info.guest_size);

    const VAddr address = image.info.guest_address;
    const u64 size = image.info.guest_size;
    // Mirrors the test in RegisterImage, which put no page entries in for this case.
    if (address + size == 0) {
        return;
    }
    const u64 first = address >> PageBits;
    const u64 last = (address + size - 1) >> PageBits;
    for (u64 page = first; page <= last && last >= first; ++page) {
        PageTableBlock* block = page_table[page >> 10];
        if (block == nullptr) {
            UNREACHABLE_MSG("Unregistering unregistered page=0x{:x}", page << 12);
        }
        PageImageList& list = (*block)[page & 1023];
        const auto found = std::find(list.begin(), list.end(), id.index);
        ASSERT_MSG(found != list.end(), "Unregistering unregistered image in page=0x{:x}",
                   page << 12);
        list.erase(found);
    }
}

// Takes an image out of all lookups at once but leaves its slot for later. lookup_mutex is
// expected to be held, as it is in FindImage, so download_mutex nests inside it here; taking the
// two in the opposite order elsewhere could deadlock.
void TextureCache::DeleteImage(ImageId id) {
    Image& image = images[id];
    // Copied because both readback calls, before and after unregistering, need the same range.
    const VAddr address = image.info.guest_address;
    const u64 size = image.info.guest_size;
    readbacks->ResolveReadbacks(address, size, true, ReadbackSource::ImageFree);
    if (image.track_addr != 0 && image.track_addr_end != 0) {
        const u64 start = image.track_addr;
        const u64 end = image.track_addr_end;
        // The tracked range is cleared before the watchers are released, so the image no longer
        // claims pages it does not watch. An empty range has no watchers to release.
        image.track_addr = 0;
        image.track_addr_end = 0;
        if (start != end) {
            page_manager.UpdatePageWatchers<false, false>(start, end - start);
        }
    }
    UnregisterImage(id);
    readbacks->CancelReadbacks(address, size);
    ASSERT_MSG(image.track_addr == 0 || image.track_addr_end == 0, "Image was not untracked");
    ASSERT_MSG((image.flags & InPageTable) == 0, "Image was not unregistered");

    if ((image.flags & InAliasSet) != 0) {
        // Comes after UnregisterImage, so the page list searched for remaining aliases no longer
        // contains this image.
        RemoveAliases(id, image);
    }
    for (const u64 metadata :
         {image.info.cmask_address, image.info.fmask_address, image.info.htile_address}) {
        if (metadata != 0) {
            surface_metadata.erase(metadata);
        }
    }
    {
        std::scoped_lock download_lock{download_mutex};
        download_images.erase(id.index);
    }
    // The slot and the Vulkan objects stay until the GPU is done with the work recorded so far.
    // The operation runs on whichever thread polls the scheduler; it takes the lock because
    // an insert on another thread may be moving every image.
    scheduler.EnqueuePendingOperation(Common::UniqueFunction<void>{[this, id, token = alive] {
        if (!token->load(std::memory_order_acquire)) {
            return;
        }
        std::scoped_lock lock{lookup_mutex};
        images.erase(id);
    }});
}

// Finds an image that starts exactly at `address`. A single candidate is returned whatever its
// size; among several, only an exact size match counts. With images of 0x1000 and 0x4000 bytes
// there, a size of 0x4000 picks the second, while 0x2000 logs a warning and returns the null id.
ImageId TextureCache::FindImageFromRange(VAddr address, u64 size, bool written_only) {
    CheckRange(address, size, "FindImageFromRange");
    std::scoped_lock lock{lookup_mutex};
    ImageIdList kept;
    for (const u32 id : CollectImages(address, size)) {
        const Image& image = images[ImageId{id}];
        if (image.info.guest_address != address) {
            continue;
        }
        // With written_only set, an image qualifies only if the GPU has written it and no dirty
        // flag is set, so its contents are not waiting for a refresh from guest memory.
        if (written_only && ((image.flags & GpuWritten) == 0 || (image.flags & ImageDirtyFlags))) {
            continue;
        }
        kept.push_back(id);
    }
    if (kept.size() == 1) {
        return ImageId{kept.front()};
    }
    if (kept.empty()) {
        return ImageId{};
    }
    for (const u32 id : kept) {
        if (images[ImageId{id}].info.guest_size == size) {
            return ImageId{id};
        }
    }
    LOG_WARNING(Render_Vulkan, "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                address, size);
    return ImageId{};
}

// --- Alias registration (the entry itself is the alias tracker's) ---

bool TextureCache::AliasCompatible(const Image& a, const Image& b) const {
    // Compatibility is asked in both directions because the check need not be symmetric; one
    // success is enough.
    return a.info.CheckCompatible(b.info).has_value() || b.info.CheckCompatible(a.info).has_value();
}

void TextureCache::RegisterAliases(ImageId id, Image& image) {
    const VAddr address = image.info.guest_address;
    // Aliases share the same start address, so all of them are in the list of its first page and
    // no other page needs searching.
    const PageTableBlock* block = page_table[(address >> PageBits) >> 10];
    if (block == nullptr) {
        return;
    }
    const PageImageList& list = (*block)[(address >> PageBits) & 1023];
    AliasEntry* entry = nullptr;
    bool created = false;
    u32 passing = 0;
    for (const u32 other_index : list) {
        if (other_index == id.index) {
            continue;
        }
        Image& other = images[ImageId{other_index}];
        if (other.info.guest_address != address || !AliasCompatible(other, image)) {
            continue;
        }
        // The map entry is made only when the first compatible image turns up, so an address with
        // a single image has none.
        if (entry == nullptr) {
            auto [it, inserted] = alias_map.try_emplace(address);
            entry = &it.value();
            created = inserted;
        }
        other.flags |= InAliasSet;
        passing += 1;
        const ImageId primary{entry->primary_slot};
        // The primary is replaced when it is unset, its slot is free or reused by another image
        // (the serial differs), or `other` was written later. Write stamps 5, 9 and 7 in list
        // order leave the image with 9; an equal stamp keeps the current one.
        const bool replace = entry->primary_slot == NoImage || !images.is_live(primary) ||
                             images[primary].serial != entry->primary_serial ||
                             images[primary].write_stamp < other.write_stamp;
        if (replace) {
            entry->primary_slot = other_index;
            entry->primary_serial = other.serial;
        }
    }
    if (entry != nullptr) {
        image.flags |= InAliasSet;
        // A new entry counts the images found plus this one: one existing image gives 2. A third
        // image finds the entry present and only adds itself, giving 3.
        entry->member_count = created ? passing + 1 : entry->member_count + 1;
    }
}

void TextureCache::RemoveAliases(ImageId id, Image& image) {
    const VAddr address = image.info.guest_address;
    const auto found = alias_map.find(address);
    if (found == alias_map.end()) {
        return;
    }
    AliasEntry& entry = found.value();
    // Slot and serial are compared together, since a slot number alone could belong to a later
    // image that reused it.
    if ((entry.primary_slot == id.index && entry.primary_serial == image.serial) ||
        (entry.secondary_slot == id.index && entry.secondary_serial == image.serial)) {
        entry.Clear();
    }
    // With more than two members an alias group remains after this one leaves, so only the count
    // drops. Otherwise at most one image is left, which is no alias any more: its flag is cleared
    // and the entry removed.
    if (entry.member_count > 2) {
        entry.member_count -= 1;
        return;
    }
    const u64 page = address >> PageBits;
    if (page_table[page >> 10] != nullptr) {
        for (const u32 other_index : (*page_table[page >> 10])[page & 1023]) {
            Image& other = images[ImageId{other_index}];
            if (other_index != id.index && other.info.guest_address == address &&
                AliasCompatible(other, image)) {
                other.flags &= ~InAliasSet;
            }
        }
    }
    alias_map.erase(found);
}

} // namespace VideoCore
