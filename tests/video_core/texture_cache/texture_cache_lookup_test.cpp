// The texture cache's lookup and registration on the machine's Vulkan device (lavapipe) with the
// real scheduler: repeated requests and the lookup cache, requests that differ outside the key,
// the level-count rejection, exact formats, images across page boundaries, FindImageFromRange,
// zero-size images, the deferred destruction of deleted images, the 1 TiB bound of the page
// table, and the display images that video out's registration prepares.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/texture_cache/texture_cache_rig.h"
#include "video_core/texture_cache/video_out_buffer.h"

namespace {

using namespace TextureCacheTest;
using VideoCore::ImageDesc;
using VideoCore::TextureCache;

// The image made by the first lookup must come back by two routes: through the entry that lookup
// left behind, and, with the lookup cache switched off, through the page list.
TEST(TextureCacheLookup, SameRequestIsAnsweredByTheLookupCacheAndByThePageWalk) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const ImageInfo info = Describe(GuestBase, 64, 64);
    ImageDesc first = Request(info);
    const ImageId id = cache->FindImage(first);
    // The index is computed from the same info and binding type as the request, so this is the
    // slot the lookup above filled. The entry carries the cache's generation as well as the image
    // index.
    const VideoCore::ImageLookupEntry& entry =
        cache->LookupEntry(TextureCache::LookupIndex(info, BindingType::Texture, false));
    EXPECT_EQ(entry.image_id, id.index);
    EXPECT_EQ(entry.generation, cache->Generation());

    ImageDesc second = Request(info);
    EXPECT_EQ(cache->FindImage(second), id);
    {
        const ScopedDisabledOptimizations no_lookup_cache{TextureCache::NoLookupCacheBit};
        ImageDesc third = Request(info);
        EXPECT_EQ(cache->FindImage(third), id);
    }
    // GuestBase is 0x800000000, so this is page 0x8000. A single element shows that none of the
    // repeated requests registered a second image.
    EXPECT_EQ(cache->PageImages(GuestBase >> 20), std::vector<u32>{id.index});
}

// Tile mode, pitch and sample count may differ while address, size, extent and format stay the
// same, and the existing image is still returned.
TEST(TextureCacheLookup, FieldsOutsideTheKeyDoNotMatter) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const ImageInfo info = Describe(GuestBase, 64, 64);
    ImageDesc first = Request(info);
    const ImageId id = cache->FindImage(first);
    struct Variant {
        const char* name;
        void (*change)(ImageInfo&);
    };
    const Variant variants[]{
        {"tile mode", [](ImageInfo& i) { i.tile_mode = 13; }},
        {"pitch", [](ImageInfo& i) { i.pitch = 128; }},
        {"samples", [](ImageInfo& i) { i.num_samples = 4; }},
    };
    // Both routes are tried because they match separately: an answer from the lookup cache says
    // nothing about the comparison made during the page walk.
    for (const Variant& variant : variants) {
        for (const bool page_walk : {false, true}) {
            SCOPED_TRACE(testing::Message() << variant.name << (page_walk ? ", page walk" : ""));
            // A mask of 0 disables nothing, so the first pass of the inner loop keeps the lookup
            // cache on.
            const ScopedDisabledOptimizations mask{page_walk ? TextureCache::NoLookupCacheBit : 0};
            // Starting from a fresh copy keeps the variants from adding up. The size is not
            // recomputed after the change, so a pitch of 128 still goes with the 16 KiB of the
            // 64x64 original.
            ImageInfo changed = info;
            variant.change(changed);
            ImageDesc desc = Request(changed);
            EXPECT_EQ(cache->FindImage(desc), id);
        }
    }
}

// A one-level image cannot serve a request for two levels, so it is unregistered and a new image
// takes over the range.
TEST(TextureCacheLookup, MoreLevelsOverTheSameBytesReplaceTheImage) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const ImageInfo one_level = Describe(GuestBase, 64, 64);
    ImageDesc first = Request(one_level);
    const ImageId old_id = cache->FindImage(first);

    ImageInfo two_levels = Describe(GuestBase, 64, 64, vk::Format::eR8G8B8A8Unorm, 2);
    // Forcing the one-level size leaves the level count as the sole difference. With a larger size
    // the request would no longer cover the same bytes.
    two_levels.guest_size = one_level.guest_size; // same address, size and extent
    ImageDesc second = Request(two_levels);
    // The replacement is reported on stderr, and the text is checked to prove that this path was
    // taken.
    testing::internal::CaptureStderr();
    const ImageId new_id = cache->FindImage(second);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("Image overlap resolve failed"));
    EXPECT_NE(new_id, old_id);
    EXPECT_FALSE(Registered(*cache, old_id));
    EXPECT_EQ(cache->GetImage(new_id).info.levels, 2u);
}

// The same sRGB request is made with and without the exact flag. Without it the UNORM image is
// good enough; with it a second image is created at the same address and both stay registered.
TEST(TextureCacheLookup, ExactFormatCreatesAnImageBesideAViewCompatibleOne) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    ImageDesc unorm = Request(Describe(GuestBase, 64, 64, vk::Format::eR8G8B8A8Unorm));
    const ImageId unorm_id = cache->FindImage(unorm);
    ImageDesc srgb = Request(Describe(GuestBase, 64, 64, vk::Format::eR8G8B8A8Srgb));
    EXPECT_EQ(cache->FindImage(srgb, false), unorm_id);
    ImageDesc exact = Request(Describe(GuestBase, 64, 64, vk::Format::eR8G8B8A8Srgb));
    const ImageId exact_id = cache->FindImage(exact, true);
    EXPECT_NE(exact_id, unorm_id);
    EXPECT_EQ(cache->GetImage(exact_id).info.pixel_format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_TRUE(Registered(*cache, unorm_id));
    ImageDesc again = Request(Describe(GuestBase, 64, 64, vk::Format::eR8G8B8A8Srgb));
    // A repeated exact request has to pass over the UNORM image at the same address and reach the
    // sRGB one, not create a third.
    EXPECT_EQ(cache->FindImage(again, true), exact_id);
}

// The image starts 16 KiB before the boundary, at 0x8000FC000, and ends at 0x800104000, so it
// belongs to pages 0x8000 and 0x8001. The 20000-byte range below ends at 0x800100E20 and therefore
// visits both lists.
TEST(TextureCacheLookup, AnImageAcrossAPageBoundaryIsListedInBothAndFoundOnce) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + MiB - 16384;
    ImageDesc desc = Request(Describe(address, 64, 128)); // 32 KiB: half in each page
    const ImageId id = cache->FindImage(desc);
    EXPECT_EQ(cache->PageImages(address >> 20), std::vector<u32>{id.index});
    EXPECT_EQ(cache->PageImages((address >> 20) + 1), std::vector<u32>{id.index});
    // Over both pages: taken twice, the image would be two matches of which none has this size.
    EXPECT_EQ(cache->FindImageFromRange(address, 20000, false), id);
}

// Two images share one start address, so size has to decide between them. When no size matches and
// both remain candidates, the search fails; a lone candidate is accepted whatever its size.
TEST(TextureCacheLookup, FindImageFromRangeChoosesByStartSizeAndWrites) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    ImageDesc small = Request(Describe(GuestBase, 64, 16)); // 4096 bytes
    ImageDesc large = Request(Describe(GuestBase, 64, 32)); // 8192 bytes
    const ImageId small_id = cache->FindImage(small);
    const ImageId large_id = cache->FindImage(large);
    ASSERT_EQ(cache->GetImage(small_id).info.guest_size, 4096u);
    ASSERT_EQ(cache->GetImage(large_id).info.guest_size, 8192u);

    EXPECT_EQ(cache->FindImageFromRange(GuestBase, 8192, false), large_id);
    EXPECT_EQ(cache->FindImageFromRange(GuestBase, 4096, false), small_id);
    // 12288 bytes equals neither 4096 nor 8192, and two images start here, so the result is empty
    // and the failure is logged.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cache->FindImageFromRange(GuestBase, 12288, false));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("Failed to find exact image match for copy addr=0x800000000, "
                                   "size=0x3000"));
    // This address lies inside the larger image but is not where it starts, so lying within an
    // image is not enough.
    EXPECT_FALSE(cache->FindImageFromRange(GuestBase + 4096, 4096, false));

    // Only GPU-written images without dirty flags count with `written_only`.
    VideoCore::Image& written = cache->GetImage(large_id);
    // Assigning the whole value drops the dirty flags while keeping the image marked as
    // registered. The smaller image was not marked as GPU-written, so the larger one is the lone
    // candidate and 12288 bytes finds it despite its 8192.
    written.flags = VideoCore::InPageTable | VideoCore::GpuWritten;
    EXPECT_EQ(cache->FindImageFromRange(GuestBase, 12288, true), large_id);
    written.flags |= VideoCore::GuestMaybeChanged;
    EXPECT_FALSE(cache->FindImageFromRange(GuestBase, 12288, true));
}

// With size 0 the last byte, address + size - 1, would fall before the start, in page 0x8000
// instead of 0x8001. Both neighbouring lists are checked for that reason, and deletion must also
// cope with an image that is in neither.
TEST(TextureCacheLookup, AZeroSizeImageAtAPageBoundaryIsInNoPageList) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    ImageInfo empty;
    empty.guest_address = GuestBase + MiB;
    empty.guest_size = 0;
    std::scoped_lock lock{cache->LookupMutex()};
    const ImageId id =
        cache->Images().insert(rig.instance, rig.runtime, cache->ImageViews(), empty);
    cache->RegisterImage(id);
    EXPECT_TRUE(cache->PageImages(GuestBase >> 20).empty());
    EXPECT_TRUE(cache->PageImages((GuestBase >> 20) + 1).empty());
    cache->DeleteImage(id);
    EXPECT_FALSE(Registered(*cache, id));
}

// Deletion unregisters the image at once, but its slot and Vulkan handle remain until the GPU work
// that may use them has completed.
TEST(TextureCacheLookup, ADeletedImageLivesUntilItsTickCompletes) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    rig.Settle();
    ImageDesc desc = Request(Describe(GuestBase, 64, 64));
    const ImageId id = cache->FindImage(desc);
    VideoCore::Image& image = cache->GetImage(id);
    const VkClearValue red{.color = {.float32 = {1.0f, 0.0f, 0.0f, 1.0f}}};
    rig.runtime.ClearImage(image, {0, 0, 1, 1}, red); // work that uses the image
    const vk::Image handle = image.GetImage();
    {
        std::scoped_lock lock{cache->LookupMutex()};
        cache->DeleteImage(id);
    }
    EXPECT_FALSE(Registered(*cache, id));
    // The tick that holds the clear has not completed, so running the finished operations must
    // leave this image alone.
    rig.scheduler.PopPendingOperations();
    ASSERT_TRUE(cache->Images().is_live(id));
    EXPECT_EQ(cache->GetImage(id).GetImage(), handle);
    // An address 2 MiB away keeps this request clear of the deleted image's range, so the check
    // concerns slot reuse alone.
    ImageDesc other = Request(Describe(GuestBase + 2 * MiB, 64, 64));
    EXPECT_NE(cache->FindImage(other), id); // the slot is not handed out yet

    rig.Settle();
    EXPECT_FALSE(cache->Images().is_live(id));
    ImageDesc next = Request(Describe(GuestBase + 4 * MiB, 64, 64));
    // An id can name a different image once its slot is freed, so one kept across a deletion
    // proves nothing by itself.
    EXPECT_EQ(cache->FindImage(next), id); // now it is
}

// The first lookup leaves an entry for this very request, and the repeat lands on it after the
// image is gone. The result must be a live, registered image.
TEST(TextureCacheLookup, AnOldEntryNamingAFreedSlotIsNotTrusted) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const ImageInfo info = Describe(GuestBase, 64, 64);
    ImageDesc desc = Request(info);
    const ImageId id = cache->FindImage(desc);
    {
        std::scoped_lock lock{cache->LookupMutex()};
        cache->DeleteImage(id);
    }
    // The slot has to be really free before the repeat; otherwise the old entry would still name a
    // live image and the case would not arise.
    rig.Settle();
    ASSERT_FALSE(cache->Images().is_live(id));
    ImageDesc again = Request(info);
    // The id is not compared with the old one, because the new image may well receive the same
    // slot.
    const ImageId found = cache->FindImage(again);
    EXPECT_TRUE(cache->Images().is_live(found));
    EXPECT_TRUE(Registered(*cache, found));
    EXPECT_EQ(cache->PageImages(GuestBase >> 20), std::vector<u32>{found.index});
}

// Registration alone creates the image, and the later flip lookup, built from the same group and
// address, has to arrive at it.
TEST(TextureCacheLookup, ARegisteredDisplayBufferHasItsImageBeforeTheFirstFlip) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    Libraries::VideoOut::BufferAttributeGroup group{true, {}};
    group.attribute.pixel_format = static_cast<u32>(Libraries::VideoOut::PixelFormat::A8B8G8R8Srgb);
    group.attribute.tiling_mode = static_cast<u32>(Libraries::VideoOut::TilingMode::Linear);
    group.attribute.width = 256;
    group.attribute.height = 128;
    group.attribute.pitch_in_pixel = 256;

    const ImageId id = cache->RegisterDisplayImage(group, GuestBase);
    ASSERT_TRUE(id);
    const VideoCore::Image& image = cache->GetImage(id);
    EXPECT_NE(image.flags & VideoCore::VideoOutImage, 0u);
    // The two enums list the components in opposite order, so A8B8G8R8 here corresponds to
    // R8G8B8A8 in Vulkan.
    EXPECT_EQ(image.info.pixel_format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(image.info.width, 256u);
    EXPECT_EQ(cache->PageImages(GuestBase >> 20), std::vector<u32>{id.index});
    // The presenter's lookup of the same buffer at its first flip finds that image.
    ImageDesc flip{ImageInfo{group, GuestBase}, VideoCore::ImageViewInfo{}, BindingType::VideoOut};
    EXPECT_EQ(cache->FindImage(flip), id);
    // Registering it again changes nothing.
    EXPECT_EQ(cache->RegisterDisplayImage(group, GuestBase), id);

    // A pixel format no image can describe: nothing is made, and nothing stops.
    group.attribute.pixel_format =
        static_cast<u32>(Libraries::VideoOut::PixelFormat::A16R16G16B16Float);
    // A fresh address 4 MiB on makes the empty page list meaningful, since the first buffer's
    // image is listed elsewhere.
    EXPECT_FALSE(cache->RegisterDisplayImage(group, GuestBase + 4 * MiB));
    EXPECT_TRUE(cache->PageImages((GuestBase + 4 * MiB) >> 20).empty());
}

// The start, 0xfffff00000, is still 1 MiB inside the table. At 4 bytes a texel, 1024x512 takes 2
// MiB, so the end is 1 MiB past the limit and the range is refused because of its end.
TEST(TextureCacheLookupDeathTest, ARangePastTheTableStops) {
    // This style runs the statement in a freshly started process instead of a plain fork, which
    // matters when the parent may already have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rig and cache are obtained inside the statement, so the child sets up its own and the
    // exit does not touch the parent's.
    EXPECT_EXIT(
        {
            Rig& rig = SharedRig();
            auto cache = rig.MakeCache();
            ImageDesc desc = Request(Describe(TextureCache::AddressLimit - MiB, 1024, 512));
            cache->FindImage(desc);
        },
        testing::ExitedWithCode(23),
        testing::HasSubstr("FindImage: image range 0xfffff00000-0x10000100000 passes the 1 TiB "
                           "page table"));
}

} // namespace
