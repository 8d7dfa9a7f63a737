// Alias tracking and render-target preparation on the machine's Vulkan device (lavapipe), with
// pixel rows read back. Members are registered directly at one guest address: A (RGBA8 16x16),
// B (RGBA8 16x8, held by A), D (R32Uint 16x16, compatible with A by its rows) and, where a test
// needs one, members that cannot be copied into the others.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/texture_cache_rig.h"

namespace {

using namespace TextureCacheTest;
using VideoCore::AliasEntry;
using VideoCore::Image;
using VideoCore::TextureCache;

// Texels as little-endian words of RGBA8 bytes: Red is stored as FF 00 00 FF, so its red and alpha
// bytes are full. Comparing raw words lets the same constants serve the R32Uint member.
constexpr u32 Red = 0xFF0000FF;
constexpr u32 Green = 0xFF00FF00;
constexpr u32 Blue = 0xFFFF0000;
constexpr u32 Side = 16;

/// The texel colour of every row of level 0.
std::vector<u32> Rows(Rig& rig, Image& image) {
    const std::vector<u8> bytes = rig.ReadLevel(image, 0, 4);
    std::vector<u32> rows;
    for (u32 y = 0; y < image.info.height; ++y) {
        u32 texel = 0;
        // Samples only the first texel of each row, which is enough because the tests compare
        // whole bands of rows. The offset assumes tightly packed rows: row 1 of a 16 wide image
        // starts at byte 64.
        std::memcpy(&texel, &bytes[y * image.info.width * 4], 4);
        rows.push_back(texel);
    }
    return rows;
}

// Expected result for Rows: Bands(Green, 8, Red, 16) is eight green rows followed by eight red
// ones. `first_rows` must not exceed `rows`, or the fill runs past the end.
std::vector<u32> Bands(u32 first, u32 first_rows, u32 second, u32 rows) {
    std::vector<u32> out(rows, second);
    std::fill(out.begin(), out.begin() + first_rows, first);
    return out;
}

// Takes the lookup mutex itself and returns a copy, so the caller must not already hold the mutex
// and has to call again to see later changes. An absent address gives a default-constructed entry;
// tests that care about absence ask the map directly.
AliasEntry EntryAt(TextureCache& cache, u64 address) {
    std::scoped_lock lock{cache.LookupMutex()};
    const auto found = cache.AliasMap().find(address);
    return found == cache.AliasMap().end() ? AliasEntry{} : found->second;
}

// SyncFromAlias is called with the lookup mutex held, unlike MarkAliasWrite, which the tests call
// without it.
void Sync(TextureCache& cache, ImageId id) {
    std::scoped_lock lock{cache.LookupMutex()};
    cache.SyncFromAlias(id);
}

struct Members {
    ImageId a, b, d;
};

// Registers all three at the same address: B covers the first 8 of A's 16 rows, and D has A's size
// in another format.
Members ThreeMembers(Rig& rig, TextureCache& cache, u64 address) {
    Members m;
    m.a = Insert(rig, cache, Describe(address, Side, Side));
    ImageInfo b = Describe(address, Side, Side / 2);
    m.b = Insert(rig, cache, b);
    m.d = Insert(rig, cache, Describe(address, Side, Side, vk::Format::eR32Uint));
    return m;
}

TEST(AliasTracking, ANonMemberIsStampedButNeverEntersTheMap) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 1 * MiB;
    const ImageId lone = Insert(rig, *cache, Describe(address, Side, Side));
    cache->MarkAliasWrite(lone);
    const u64 first = cache->GetImage(lone).write_stamp;
    cache->MarkAliasWrite(lone);
    EXPECT_GT(first, 0u);
    // Stamps come from a counter that goes up by one for each marked write, and nothing else
    // writes between the two calls.
    EXPECT_EQ(cache->GetImage(lone).write_stamp, first + 1);
    Sync(*cache, lone);
    EXPECT_FALSE(cache->AliasMap().contains(address));
    EXPECT_EQ(cache->AliasCopies(), 0u);
}

TEST(AliasTracking, ASecondaryIsMergedIntoThePrimaryBeforeAnotherMemberIsBroughtUpToDate) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 2 * MiB;
    const Members m = ThreeMembers(rig, *cache, address);
    for (const ImageId id : {m.a, m.b, m.d}) {
        EXPECT_TRUE(cache->GetImage(id).flags & VideoCore::InAliasSet);
    }
    // Membership is counted at registration, before a write has been marked.
    EXPECT_EQ(EntryAt(*cache, address).member_count, 3u);

    Paint(rig, cache->GetImage(m.a), Red);
    cache->MarkAliasWrite(m.a);
    EXPECT_EQ(EntryAt(*cache, address).primary_slot, m.a.index);
    // B cannot hold all of A: it becomes the secondary.
    Paint(rig, cache->GetImage(m.b), Green);
    cache->MarkAliasWrite(m.b);
    AliasEntry entry = EntryAt(*cache, address);
    EXPECT_EQ(entry.primary_slot, m.a.index);
    EXPECT_EQ(entry.secondary_slot, m.b.index);
    // The serial is stored beside the slot because a slot index can be reused by another image.
    EXPECT_EQ(entry.secondary_serial, cache->GetImage(m.b).serial);

    // Using B itself copies nothing: it holds the newest bytes.
    Sync(*cache, m.b);
    EXPECT_EQ(cache->AliasCopies(), 0u);

    // Using D merges B's 8 rows into A, then copies A into D.
    Sync(*cache, m.d);
    EXPECT_EQ(cache->AliasCopies(), 2u);
    entry = EntryAt(*cache, address);
    EXPECT_EQ(entry.primary_slot, m.a.index);
    // All bits set means that no slot is recorded. The merge used up the secondary, while A stays
    // primary.
    EXPECT_EQ(entry.secondary_slot, 0xFFFFFFFFu);
    // D takes over the stamp of the newest write, B's, instead of getting a new one. That equality
    // is what lets the later syncs skip copying.
    EXPECT_EQ(cache->GetImage(m.d).write_stamp, cache->GetImage(m.b).write_stamp);
    EXPECT_EQ(Rows(rig, cache->GetImage(m.a)), Bands(Green, 8, Red, Side));
    EXPECT_EQ(Rows(rig, cache->GetImage(m.d)), Bands(Green, 8, Red, Side));
    const u32 flags = cache->GetImage(m.d).flags;
    // A member filled by a copy counts as up to date and as written by the GPU, so its dirty flags
    // are gone.
    EXPECT_EQ(flags & VideoCore::ImageDirtyFlags, 0u);
    EXPECT_TRUE(flags & VideoCore::GpuWritten);

    // Equal stamps: nothing more is copied.
    Sync(*cache, m.d);
    Sync(*cache, m.a);
    EXPECT_EQ(cache->AliasCopies(), 2u);
}

TEST(AliasTracking, ALargerMemberFilledFromASmallerPrimaryBecomesThePrimary) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 3 * MiB;
    const Members m = ThreeMembers(rig, *cache, address);
    // The red has to survive the next line: ClearAliases forgets the stamps but leaves the pixels,
    // and the check below looks for red in rows 8 to 15.
    Paint(rig, cache->GetImage(m.a), Red);
    cache->ClearAliases(address, 64); // every stamp 0, the entry empty
    Paint(rig, cache->GetImage(m.b), Green);
    cache->MarkAliasWrite(m.b);
    // In an empty entry the first writer becomes primary whatever its size, here the 8-row B.
    EXPECT_EQ(EntryAt(*cache, address).primary_slot, m.b.index);

    // A gets B's 8 rows and keeps its own below: it now holds everything B had, and more.
    Sync(*cache, m.a);
    EXPECT_EQ(cache->AliasCopies(), 1u);
    EXPECT_EQ(Rows(rig, cache->GetImage(m.a)), Bands(Green, 8, Red, Side));
    const AliasEntry entry = EntryAt(*cache, address);
    // The takeover comes from the sync alone, as no write of A was marked after the clear.
    EXPECT_EQ(entry.primary_slot, m.a.index);
    EXPECT_EQ(entry.primary_serial, cache->GetImage(m.a).serial);

    // D, filled completely by A, does not take over.
    Sync(*cache, m.d);
    EXPECT_EQ(Rows(rig, cache->GetImage(m.d)), Bands(Green, 8, Red, Side));
    EXPECT_EQ(EntryAt(*cache, address).primary_slot, m.a.index);
}

TEST(AliasTracking, AWriteOfAMemberThatCannotBeCopiedEitherWayResetsTheEntry) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 4 * MiB;
    const ImageId a = Insert(rig, *cache, Describe(address, Side, Side));
    const ImageId d = Insert(rig, *cache, Describe(address, Side, Side, vk::Format::eR32Uint));
    // 8 wide with A's pitch: compatible with D (same format), with A in neither direction.
    ImageInfo narrow = Describe(address, 8, Side, vk::Format::eR32Uint);
    // Rows of 8 texels placed 16 apart, so each starts where the matching row of A starts. The
    // size depends on the pitch and has to be recomputed afterwards.
    narrow.pitch = Side;
    narrow.UpdateSize();
    const ImageId c = Insert(rig, *cache, narrow);
    // Without membership the write of C would leave the map untouched, and the checks below would
    // say nothing about a reset.
    ASSERT_TRUE(cache->GetImage(c).flags & VideoCore::InAliasSet);

    cache->MarkAliasWrite(a);
    cache->MarkAliasWrite(d); // D holds all of A: the primary
    // Brings A back into play after D took over. C is compatible with D, so it is A that C's write
    // cannot be reconciled with.
    cache->MarkAliasWrite(a);
    cache->MarkAliasWrite(c);
    const AliasEntry entry = EntryAt(*cache, address);
    // The reset does not leave the entry empty: it starts again with the latest writer as primary
    // and no secondary.
    EXPECT_EQ(entry.primary_slot, c.index);
    EXPECT_EQ(entry.primary_serial, cache->GetImage(c).serial);
    EXPECT_EQ(entry.secondary_slot, 0xFFFFFFFFu);
    // The member count is not part of the reset.
    EXPECT_GE(entry.member_count, 2u);
}

TEST(AliasTracking, ASecondaryThatCannotGoIntoThePrimaryClearsTheEntryWithoutACopy) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 5 * MiB;
    // The last argument gives this image two layers, while the next one has a single layer at the
    // same address.
    const ImageId layered =
        Insert(rig, *cache, Describe(address, Side, Side, vk::Format::eR8G8B8A8Unorm, 1, 2));
    const ImageId single = Insert(rig, *cache, Describe(address, Side, Side));
    const ImageId other = Insert(rig, *cache, Describe(address, Side, Side / 2));
    cache->MarkAliasWrite(layered);
    cache->MarkAliasWrite(single); // cannot hold both layers: secondary
    EXPECT_EQ(EntryAt(*cache, address).secondary_slot, single.index);
    // Syncing a third member is what forces the merge of secondary into primary. As that merge is
    // impossible, the entry is dropped and this member receives nothing either.
    Sync(*cache, other);
    const AliasEntry entry = EntryAt(*cache, address);
    EXPECT_EQ(entry.primary_slot, 0xFFFFFFFFu);
    EXPECT_EQ(entry.secondary_slot, 0xFFFFFFFFu);
    EXPECT_EQ(cache->AliasCopies(), 0u);
}

TEST(AliasTracking, AReusedSlotFailsTheSerialCheckAndALiveSecondaryIsPromoted) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 6 * MiB;
    const Members m = ThreeMembers(rig, *cache, address);
    const ImageId gone = Insert(rig, *cache, Describe(GuestBase + 7 * MiB, Side, Side));
    const u64 gone_serial = cache->GetImage(gone).serial;
    {
        std::scoped_lock lock{cache->LookupMutex()};
        cache->DeleteImage(gone);
    }
    rig.Settle();
    const ImageId reused = Insert(rig, *cache, Describe(GuestBase + 7 * MiB, Side, Side));
    // The rest of the test depends on this pair of facts: the new image has the old slot index but
    // a different serial.
    ASSERT_EQ(reused, gone);
    ASSERT_NE(cache->GetImage(reused).serial, gone_serial);

    Paint(rig, cache->GetImage(m.d), Blue);
    cache->MarkAliasWrite(m.d);
    {
        std::scoped_lock lock{cache->LookupMutex()};
        // Set up by hand: the primary names the deleted image, whose slot now holds a live image
        // at another address, and the secondary is D with its correct serial. A check of the slot
        // alone would accept the wrong image as the copy source.
        AliasEntry& entry = cache->AliasMap()[address];
        entry.primary_slot = gone.index;
        entry.primary_serial = gone_serial;
        entry.secondary_slot = m.d.index;
        entry.secondary_serial = cache->GetImage(m.d).serial;
    }
    Sync(*cache, m.a);
    AliasEntry entry = EntryAt(*cache, address);
    EXPECT_EQ(entry.primary_slot, m.d.index);
    EXPECT_EQ(entry.secondary_slot, 0xFFFFFFFFu);
    // Both bands are blue, so all 16 rows must have come from D.
    EXPECT_EQ(Rows(rig, cache->GetImage(m.a)), Bands(Blue, Side, Blue, Side));

    // With no live pair left, the entry is cleared.
    {
        std::scoped_lock lock{cache->LookupMutex()};
        // The promotion above already emptied the secondary, so a stale primary leaves nothing to
        // fall back on.
        AliasEntry& stale = cache->AliasMap()[address];
        stale.primary_slot = gone.index;
        stale.primary_serial = gone_serial;
    }
    Sync(*cache, m.b);
    entry = EntryAt(*cache, address);
    EXPECT_EQ(entry.primary_slot, 0xFFFFFFFFu);
    EXPECT_EQ(entry.primary_serial, 0u);
}

TEST(AliasTracking, ClearAliasesResetsOnlyImagesStartingAtTheAddress) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 8 * MiB;
    const Members m = ThreeMembers(rig, *cache, address);
    // Spans two 1 MiB pages and starts before the cleared range.
    const ImageId around = Insert(rig, *cache, Describe(address - 4096, 512, 1024));
    for (const ImageId id : {m.a, m.b, m.d, around}) {
        // Dirty flags are removed first, so that a ContentsUnset seen later can only come from
        // ClearAliases.
        cache->GetImage(id).flags &= ~VideoCore::ImageDirtyFlags;
        cache->MarkAliasWrite(id);
    }
    const u64 around_stamp = cache->GetImage(around).write_stamp;
    // Drops earlier requests so that the count below belongs to ClearAliases alone.
    rig.readbacks.resolves.clear();
    cache->ClearAliases(address, 256);

    // One request covers the cleared range, although three images start there.
    ASSERT_EQ(rig.readbacks.resolves.size(), 1u);
    EXPECT_EQ(rig.readbacks.resolves[0].source, VideoCore::ReadbackSource::GpuPartialWrite);
    for (const ImageId id : {m.a, m.b, m.d}) {
        EXPECT_EQ(cache->GetImage(id).write_stamp, 0u);
        EXPECT_TRUE(cache->GetImage(id).flags & VideoCore::ContentsUnset);
        EXPECT_FALSE(cache->GetImage(id).flags & VideoCore::Visited);
    }
    // Overlapping the range is not enough to be reset; the image has to start at the address.
    EXPECT_EQ(cache->GetImage(around).write_stamp, around_stamp);
    EXPECT_EQ(cache->GetImage(around).flags & (VideoCore::ContentsUnset | VideoCore::Visited), 0u);
    const AliasEntry entry = EntryAt(*cache, address);
    EXPECT_EQ(entry.primary_slot, 0xFFFFFFFFu);
    EXPECT_EQ(entry.secondary_slot, 0xFFFFFFFFu);
}

// --- Render-target preparation ---

VideoCore::ReadbackSwitches LinearReadbacks() {
    VideoCore::ReadbackSwitches switches;
    switches.readback_linear = true;
    return switches;
}

TEST(RenderTargetPreparation, ACleanTrackedTargetIsPreparedOnceFullyPerSubmission) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    VideoCore::ImageDesc desc = Request(Describe(GuestBase + 10 * MiB, 64, 64),
                                        BindingType::RenderTarget);
    const ImageId id = cache->FindImage(desc);
    // A reference to the live counters, so each later load sees the current totals.
    const auto& counters = cache->RenderTargetPreparations();

    // First: dirty and untracked, so the full path fills it from guest memory.
    cache->PrepareRenderTarget(id, desc);
    EXPECT_EQ(counters.full.load(), 1u);
    Image& image = cache->GetImage(id);
    EXPECT_EQ(image.flags & VideoCore::ImageDirtyFlags, 0u);
    EXPECT_TRUE(image.flags & VideoCore::GpuWritten);
    EXPECT_TRUE(image.carried_state & 0x4);
    EXPECT_EQ(image.track_addr, image.cpu_addr);
    const u64 stamp = image.write_stamp;

    // Second in the same submission: the fast path, no tracking, refresh or LRU work.
    cache->PrepareRenderTarget(id, desc);
    EXPECT_EQ(counters.fast.load(), 1u);
    EXPECT_EQ(counters.full.load(), 1u);
    // The fast path still records the write, as other users of the image rely on the stamp.
    EXPECT_GT(image.write_stamp, stamp);

    // A new submission allows one full preparation again: the next two calls raise full from 1 to
    // 2 and fast from 1 to 2.
    cache->AdvanceSubmissionEpoch();
    cache->PrepareRenderTarget(id, desc);
    cache->PrepareRenderTarget(id, desc);
    EXPECT_EQ(counters.full.load(), 2u);
    EXPECT_EQ(counters.fast.load(), 2u);

    {
        // Turns the fast path off until the end of the block, so both calls count as full and the
        // total goes from 2 to 4.
        ScopedDisabledOptimizations all_full{TextureCache::NoRenderTargetFastPathBit};
        cache->PrepareRenderTarget(id, desc);
        cache->PrepareRenderTarget(id, desc);
    }
    EXPECT_EQ(counters.full.load(), 4u);

    // A guest write marks it dirty: the full path again, uploading the changed bytes.
    image.flags |= VideoCore::GuestMaybeChanged;
    cache->PrepareRenderTarget(id, desc);
    EXPECT_EQ(counters.full.load(), 5u);
}

TEST(RenderTargetPreparation, AnAliasMemberAlwaysTakesTheFullPath) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 address = GuestBase + 11 * MiB;
    const Members m = ThreeMembers(rig, *cache, address);
    VideoCore::ImageDesc desc = Request(cache->GetImage(m.a).info, BindingType::RenderTarget);
    for (int i = 0; i < 3; ++i) {
        cache->PrepareRenderTarget(m.a, desc);
    }
    // All three calls fall in one submission, where an image without aliases would go fast after
    // the first.
    EXPECT_EQ(cache->RenderTargetPreparations().full.load(), 3u);
    EXPECT_EQ(cache->RenderTargetPreparations().fast.load(), 0u);
    // No write was marked by the test itself, so the preparation must have entered A as the
    // primary.
    EXPECT_EQ(EntryAt(*cache, address).primary_slot, m.a.index);
}

TEST(RenderTargetPreparation, ReadbackQueueingFollowsTilingAndWidth) {
    Rig& rig = SharedRig();
    struct Case {
        const char* name;
        u32 width;
        u32 tile_mode;
        bool linear_switch;
        bool queued;
    };
    // Widths 8 and 9 lie on either side of the limit for tiled targets. The linear target is 64
    // wide in both of its cases, so only the switch decides there.
    const Case cases[] = {
        {"linear", 64, AmdGpu::TileModeDisplayLinearAligned, true, true},
        {"tiled 8 wide", 8, 13, true, true},
        {"tiled 9 wide", 9, 13, true, false},
        {"tiled 64 wide", 64, 13, true, false},
        {"linear, switch off", 64, AmdGpu::TileModeDisplayLinearAligned, false, false},
    };
    u64 address = GuestBase + 12 * MiB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoCore::TextureCacheOptions options;
        options.readback_switches = c.linear_switch ? LinearReadbacks()
                                                    : VideoCore::ReadbackSwitches{};
        auto cache = rig.MakeCache(std::move(options));
        VideoCore::ImageDesc desc = Request(
            Describe(address, c.width, 16, vk::Format::eR8G8B8A8Unorm, 1, 1, c.tile_mode),
            BindingType::RenderTarget);
        address += MiB;
        const ImageId id = cache->FindImage(desc);
        // The second call repeats the preparation within the same submission, so queueing must
        // also happen when the full path is not needed. The set is emptied each time, and the lock
        // ends with the iteration, before the next preparation.
        for (int i = 0; i < 2; ++i) {
            cache->PrepareRenderTarget(id, desc);
            std::scoped_lock lock{cache->download_mutex};
            EXPECT_EQ(cache->download_images.contains(id.index), c.queued);
            cache->download_images.clear();
        }
    }
}

TEST(RenderTargetPreparation, TargetsSharingACmaskMakeOneMetadataEntry) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    const u64 cmask = GuestBase + 20 * MiB;
    const u64 fmask = GuestBase + 21 * MiB;
    ImageId ids[2]{};
    for (u32 i = 0; i < 2; ++i) {
        VideoCore::ImageDesc desc = Request(Describe(GuestBase + (18 + i) * MiB, 32, 32),
                                            BindingType::RenderTarget);
        desc.info.cmask_address = cmask;
        // Only the second target has an FMASK. Two targets with one shared CMASK and one FMASK
        // therefore give 2 entries, not 3.
        desc.info.fmask_address = i == 1 ? fmask : 0;
        ids[i] = cache->FindImage(desc);
        VideoCore::ImageView& view = cache->PrepareRenderTarget(ids[i], desc);
        EXPECT_TRUE(view.image_view);
    }
    EXPECT_EQ(cache->SurfaceMetadataMap().size(), 2u);
    EXPECT_EQ(cache->SurfaceMetadataMap().at(cmask).kind, 0u);
    EXPECT_EQ(cache->SurfaceMetadataMap().at(cmask).clear_mask, 0xFFFFFFFFu);
    EXPECT_EQ(cache->SurfaceMetadataMap().at(fmask).kind, 1u);
    EXPECT_EQ(cache->GetImage(ids[0]).info.cmask_address, cmask);
    EXPECT_EQ(cache->GetImage(ids[1]).info.cmask_address, cmask);
    EXPECT_EQ(cache->GetImage(ids[1]).info.fmask_address, fmask);
    {
        // DeleteImage is called under the lookup mutex, as in the alias tests.
        std::scoped_lock lock{cache->LookupMutex()};
        cache->DeleteImage(ids[1]);
    }
    EXPECT_FALSE(cache->SurfaceMetadataMap().contains(fmask));
}

TEST(RenderTargetPreparation, AMultisampledTargetIsNeverFilledAndAlwaysTakesTheFullPath) {
    Rig& rig = SharedRig();
    auto cache = rig.MakeCache();
    ImageInfo info = Describe(GuestBase + 22 * MiB, 32, 32);
    info.num_samples = 4;
    // The sample count was changed after Describe filled in the info, so the size has to be
    // recomputed.
    info.UpdateSize();
    VideoCore::ImageDesc desc = Request(info, BindingType::RenderTarget);
    const ImageId id = cache->FindImage(desc);
    cache->PrepareRenderTarget(id, desc);
    cache->PrepareRenderTarget(id, desc);
    EXPECT_EQ(cache->RenderTargetPreparations().full.load(), 2u);
    // The dirty flags all remain set because nothing was uploaded, and a dirty image does not
    // qualify for the fast path.
    EXPECT_EQ(cache->GetImage(id).flags & VideoCore::ImageDirtyFlags, VideoCore::ImageDirtyFlags);
}

} // namespace
