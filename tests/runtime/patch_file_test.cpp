// The patch file against an image in ordinary memory: every message, the length and segment
// limits, relocation overlaps and the rebasing of whole image-relative slots.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_input.h"
#include "runtime/boot_file.h"
#include "runtime/patch_file.h"

namespace {

using Runtime::BootRelocation;

// Pointers inside a patch file are written as if the image were loaded here. Applying one
// subtracts this base and adds the real one: 0x401010 becomes Base() + 0x1010.
constexpr u64 AssumedBase = 0x400000;

// The image: segment 0 at 0 (4 KiB), segment 1 at 0x1000 (4 KiB), an empty segment at 0x2000,
// and 0x2000..0x3000 outside every segment. Slots: image-relative at 0x100 and 0x1008, function
// import at 0x200, data import at 0x300.
struct PatchFixture {
    // The fill 0xEE differs from the 0x5A of the patch bytes, so written and untouched memory can
    // be told apart.
    std::vector<u8> memory = std::vector<u8>(0x3000, 0xEE);
    Runtime::BootFile boot;

    PatchFixture() {
        // The image points into this fixture's own memory, so a copied fixture would still patch
        // the original's bytes.
        boot.image.base = memory.data();
        boot.image.size = memory.size();
        boot.image.segments = {{0x0000, 0x1000, 6}, {0x1000, 0x1000, 6}, {0x2000, 0, 6}};
        boot.relocations = {BootRelocation{0x100, Runtime::RelocationImageRelative, 0, 0},
                            BootRelocation{0x200, Runtime::RelocationFunctionImport, 0, 0},
                            BootRelocation{0x300, Runtime::RelocationDataImport, 1, 0},
                            BootRelocation{0x1008, Runtime::RelocationImageRelative, 0, 0}};
    }
    u64 Base() const { return reinterpret_cast<u64>(memory.data()); }
    // Copied rather than read through a cast, since the bytes belong to a u8 buffer.
    u64 U64At(u64 offset) const {
        u64 value;
        std::memcpy(&value, memory.data() + offset, sizeof(value));
        return value;
    }
};

// The length is stored apart from the bytes so that an entry can claim more data than the file
// holds.
struct Entry {
    u64 offset;
    u64 length;
    std::vector<u8> bytes; ///< fewer than length cuts the file short
};

void PutU64(std::vector<u8>& out, u64 value) {
    // The file stores numbers with the low byte first, whatever the host's own order is.
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

std::vector<u8> Bytes(u64 length, u8 fill = 0x5A) {
    return std::vector<u8>(length, fill);
}

// Bytes whose u64 at `at` is `pointer`.
std::vector<u8> WithPointer(u64 length, u64 at, u64 pointer) {
    // The pointer must fit, so at + 8 may not exceed length; nothing here checks that.
    std::vector<u8> bytes = Bytes(length);
    std::memcpy(bytes.data() + at, &pointer, sizeof(pointer));
    return bytes;
}

// The header takes 24 bytes: the magic, the assumed base and the count, 8 each. Every entry adds
// 16 bytes and its data. Passing a count makes the header disagree with the entries that really
// follow.
std::vector<u8> PatchBytes(const std::vector<Entry>& entries, std::optional<u64> count = {}) {
    std::vector<u8> out = {'G', '3', 'P', 'A', 'T', 'C', 'H', '2'};
    PutU64(out, AssumedBase);
    PutU64(out, count.value_or(entries.size()));
    for (const Entry& entry : entries) {
        PutU64(out, entry.offset);
        PutU64(out, entry.length);
        out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
    }
    return out;
}

// Applies the bytes; returns the summary or the refusal's message.
std::string Apply(PatchFixture& fixture, const std::vector<u8>& bytes,
                  Runtime::PatchSummary* summary = nullptr) {
    return RuntimeTest::ReadFromBytes(bytes, [&](std::FILE* file) {
        // The summary is handed on only after ApplyPatches has returned, so a refused file leaves
        // the caller's summary as it was.
        const Runtime::PatchSummary applied = Runtime::ApplyPatches(file, fixture.boot);
        if (summary != nullptr) {
            *summary = applied;
        }
    });
}

TEST(PatchFile, MessagesAndLimits) {
    const auto appended = [](std::vector<u8> bytes, std::vector<u8> more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    };
    // Where the cuts fall: 16 bytes keep only the magic and the base, 20 end in the middle of the
    // count, and 36 end four bytes into the first entry's length, which starts at 24 + 8.
    const auto cut = [](std::vector<u8> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // Each limit is tried from both sides. 0xFF0 + 16 ends exactly at segment 0's end, while 17
    // bytes reach into segment 1 and are refused even though the segments touch. An offset of all
    // ones plus 2 wraps to 1 and must not pass as a small address. 0xF8 + 9 touches just the first
    // byte of the slot at 0x100, and 0x207 is the last byte of the import slot. The 4096-byte
    // entry covers the slot at 0x1008, so it needs a valid pointer at byte 8 to be accepted.
    const struct {
        const char* name;
        std::vector<u8> bytes;
        const char* result;
    } cases[] = {
        {"empty file", {}, "invalid patch file"},
        {"seven bytes", {'G', '3', 'P', 'A', 'T', 'C', 'H'}, "invalid patch file"},
        {"old magic",
         {'G', '3', 'P', 'A', 'T', 'C', 'H', '1', 0, 0, 0, 0, 0, 0, 0, 0},
         "invalid patch file"},
        {"no count", cut(PatchBytes({}), 16), "truncated boot file"},
        {"count cut short", cut(PatchBytes({}), 20), "truncated boot file"},
        {"no entries", PatchBytes({}), "ok"},
        {"missing entry", PatchBytes({}, 1), "truncated boot file"},
        {"entry length cut short", cut(PatchBytes({{0x400, 4, Bytes(4)}}), 36),
         "truncated boot file"},
        {"length 0", PatchBytes({{0x400, 0, {}}}), "bad patch entry"},
        {"length 4096", PatchBytes({{0x1000, 4096, WithPointer(4096, 8, AssumedBase)}}), "ok"},
        {"length 4097", PatchBytes({{0x1000, 4097, Bytes(4097)}}), "bad patch entry"},
        {"ends at a segment's end", PatchBytes({{0xFF0, 16, Bytes(16)}}), "ok"},
        {"crosses into the next segment", PatchBytes({{0xFF0, 17, Bytes(17)}}), "bad patch entry"},
        {"outside every segment", PatchBytes({{0x2000, 8, Bytes(8)}}), "bad patch entry"},
        {"offset wraps", PatchBytes({{~u64{0}, 2, Bytes(2)}}), "bad patch entry"},
        {"data cut short", PatchBytes({{0x400, 8, Bytes(7)}}), "bad patch entry"},
        {"partial image-relative slot", PatchBytes({{0x104, 8, Bytes(8)}}),
         "patch overlaps a relocation"},
        {"slot's first byte only", PatchBytes({{0xF8, 9, Bytes(9)}}),
         "patch overlaps a relocation"},
        {"function-import slot", PatchBytes({{0x207, 1, Bytes(1)}}), "patch overlaps a relocation"},
        {"whole data-import slot", PatchBytes({{0x300, 8, WithPointer(8, 0, AssumedBase)}}),
         "patch overlaps a relocation"},
        {"pointer below the assumed base", PatchBytes({{0x100, 8, WithPointer(8, 0, 0x1000)}}),
         "patch writes a pointer outside the image"},
        {"pointer outside every segment",
         PatchBytes({{0x100, 8, WithPointer(8, 0, AssumedBase + 0x2000)}}),
         "patch writes a pointer outside the image"},
        {"pointer into the last byte of a segment",
         PatchBytes({{0x100, 8, WithPointer(8, 0, AssumedBase + 0x1FFF)}}), "ok"},
        {"trailing byte", appended(PatchBytes({{0x400, 1, Bytes(1)}}), {0}),
         "trailing data in patch file"},
    };
    for (const auto& c : cases) {
        // Accepted cases write to the image, so each case gets a new one.
        PatchFixture fixture;
        EXPECT_EQ(Apply(fixture, c.bytes), c.result) << c.name;
    }
}

TEST(PatchFile, WritesBytesAndRebasesWholeImageRelativeSlots) {
    PatchFixture fixture;
    // Entry 1 covers the slot at 0x100 with a pointer to image offset 0x1010; entry 2 covers the
    // slot at 0x1008 (pointer to offset 0x10) and plain bytes around it.
    Runtime::PatchSummary summary;
    // The second entry runs from 0x1000 to 0x1018 and has the slot at its byte 8. Only those eight
    // bytes may be rebased; the eight on either side must arrive unchanged.
    ASSERT_EQ(Apply(fixture,
                    PatchBytes({{0x100, 8, WithPointer(8, 0, AssumedBase + 0x1010)},
                                {0x1000, 24, WithPointer(24, 8, AssumedBase + 0x10)}}),
                    &summary),
              "ok");
    EXPECT_EQ(fixture.U64At(0x100), fixture.Base() + 0x1010);
    EXPECT_EQ(fixture.U64At(0x1008), fixture.Base() + 0x10);
    EXPECT_EQ(fixture.U64At(0x1000), 0x5A5A5A5A5A5A5A5Au);
    EXPECT_EQ(fixture.U64At(0x1010), 0x5A5A5A5A5A5A5A5Au);
    // 0x1018 is the first byte behind the second entry and 0xFF the last one before the first, so
    // neither write may spill over.
    EXPECT_EQ(fixture.memory[0x1018], 0xEE);
    EXPECT_EQ(fixture.memory[0xFF], 0xEE);
    EXPECT_EQ(summary.writes, 2u);
    // 8 + 24 bytes: rebased pointers count as written bytes too.
    EXPECT_EQ(summary.bytes, 32u);
    EXPECT_EQ(summary.rebased_pointers, 2u);
}

TEST(PatchFile, EntriesBeforeARefusedOneStayWritten) {
    PatchFixture fixture;
    // Entries are checked and written one after another. The second is refused for touching the
    // function import at 0x200, and by then the first is already in memory; nothing rolls it back,
    // so a refused file can leave the image partly patched.
    EXPECT_EQ(Apply(fixture, PatchBytes({{0x400, 2, Bytes(2, 0x11)}, {0x200, 8, Bytes(8)}})),
              "patch overlaps a relocation");
    EXPECT_EQ(fixture.memory[0x400], 0x11);
    EXPECT_EQ(fixture.memory[0x401], 0x11);
    EXPECT_EQ(fixture.memory[0x200], 0xEE);
}

} // namespace
