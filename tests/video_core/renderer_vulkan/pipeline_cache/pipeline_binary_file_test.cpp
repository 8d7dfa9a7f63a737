// The "GPB1" record: round trip, a corruption table, bounded random damage, older-form files and
// concurrent writers of one path.

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "common/temp_dir.h"
#include "video_core/cache_storage/storage_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_binary_file.h"

namespace {

using namespace StorageTest;
using namespace Vulkan;
using namespace Vulkan::PipelineBinaryCache;

// The lengths of these two keys, 4 and 3 bytes, fix the offsets used in the corruption table: 16 +
// 4 + 4 = 24 for the pipeline key length and 24 + 4 + 3 = 31 for the count. Changing either length
// moves all later offsets.
const std::vector<u8> GlobalKey{0x01, 0x02, 0x03, 0x04};
const std::vector<u8> PipelineKey{0xab, 0xcd, 0xef};

// The two entries differ in key length and data length, so swapped or merged fields show up. The
// 300 bytes of the second entry also need more than one byte of the length field.
PipelineBinaryEntries SampleEntries() {
    return {{{0x10, 0x11}, {1, 2, 3, 4, 5}}, {{0x20}, std::vector<u8>(300, 0x5a)}};
}

// Copies the bytes because fields may be unaligned, such as the count at offset 31. There is no
// range check: the caller must leave four bytes after `at`.
void PutU32(std::vector<u8>& bytes, std::size_t at, u32 value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

// The eight-byte counterpart, used for the header value at offset 8 and for the checksum at the
// end; the caller must leave eight bytes after `at`.
void PutU64(std::vector<u8>& bytes, std::size_t at, u64 value) {
    std::memcpy(bytes.data() + at, &value, 8);
}

// Recomputes the trailing checksum so that a damaged field is judged by the parser.
void Reseal(std::vector<u8>& bytes) {
    // The checksum covers everything except its own last 8 bytes. The record must have at least 8
    // bytes, or the unsigned subtraction wraps; with exactly 8 the hash is that of an empty body.
    PutU64(bytes, bytes.size() - 8, XXH3_64bits(bytes.data(), bytes.size() - 8));
}

bool SameEntries(const PipelineBinaryEntries& a, const PipelineBinaryEntries& b) {
    // Equal sizes are settled first so that indexing `b` in the loop stays in range. Entries are
    // compared by position, so a changed order counts as a difference.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].key != b[i].key || a[i].data != b[i].data) {
            return false;
        }
    }
    return true;
}

class PipelineBinaryFileTest : public ::testing::Test {
protected:
    // Only builds a path inside the test's own directory; neither the file nor a subdirectory is
    // created.
    fs::path Path(const std::string& name) const { return dir_.Path() / name; }
    TestSupport::TempDir dir_;
};

TEST_F(PipelineBinaryFileTest, RoundTripThroughTheFile) {
    const std::vector<u8> blob = EncodePipelineBinaryBlob(GlobalKey, PipelineKey, SampleEntries());
    // The encoder reports refusal with an empty vector. For the sample entries the sizes below add
    // up to 367 bytes.
    ASSERT_FALSE(blob.empty());
    // magic, version, header, 2 keys, count, 2 entries, checksum
    EXPECT_EQ(blob.size(),
              4 + 4 + 8 + (4 + 4) + (4 + 3) + 4 + (4 + 2 + 4 + 5) + (4 + 1 + 4 + 300) + 8);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "GPB1");
    EXPECT_EQ(HexName(PipelineKey), "abcdef");
    // Nothing here creates "sub", so the write also shows that WriteFile makes the missing parent
    // directory.
    const fs::path path = Path("sub") / (HexName(PipelineKey) + ".bin");
    ASSERT_TRUE(WriteFile(path, blob.data(), blob.size()));
    EXPECT_EQ(ReadBytes(path), blob);
    // The last argument is the header value the caller expects at offset 8. The encoder left 0
    // there, as the look-up with 1 further down confirms by being refused.
    const auto entries = ReadFile(path, GlobalKey, PipelineKey, 0);
    ASSERT_TRUE(entries.has_value());
    EXPECT_TRUE(SameEntries(*entries, SampleEntries()));
    // Another driver's global key or another pipeline's key: not this pipeline's file.
    EXPECT_FALSE(ReadFile(path, std::vector<u8>{0x01, 0x02, 0x03, 0x05}, PipelineKey, 0));
    // This key is a prefix of the stored one, so a comparison over the shorter length alone would
    // wrongly accept it.
    EXPECT_FALSE(ReadFile(path, GlobalKey, std::vector<u8>{0xab, 0xcd}, 0));
    EXPECT_FALSE(ReadFile(path, GlobalKey, PipelineKey, 1));
    EXPECT_FALSE(ReadFile(Path("absent.bin"), GlobalKey, PipelineKey, 0));
    EXPECT_FALSE(ReadFile(dir_.Path(), GlobalKey, PipelineKey, 0)); // a directory
}

TEST_F(PipelineBinaryFileTest, CorruptionTableGivesNothing) {
    const std::vector<u8> good = EncodePipelineBinaryBlob(GlobalKey, PipelineKey, SampleEntries());
    // Offsets in `good`: global key length at 16, pipeline key length at 24, count at 31, first
    // entry's key length at 35, its data length at 41.
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer. `reseal` decides which
        // check is under test: with a fresh checksum the damage reaches the field checks, without
        // it the checksum itself has to catch it.
        void (*damage)(std::vector<u8>&);
        bool reseal;
    };
    // Lengths and counts are tried at 0 and at 33, one above the limit of 32. 0x4000001 is 64 MiB
    // plus one, while 0x100000 is within that limit but far beyond a 367-byte record. A count of 3
    // makes the parser look for an entry where only the checksum is left. Byte 50 starts the
    // second entry (35 + 4 + 2 + 4 + 5). The 8-byte case has a matching checksum, so it must be
    // refused for its missing fields.
    const Case cases[] = {
        {"magic", [](std::vector<u8>& b) { b[0] = 'X'; }, true},
        {"version", [](std::vector<u8>& b) { PutU32(b, 4, 2); }, true},
        {"header value", [](std::vector<u8>& b) { PutU64(b, 8, 5); }, true},
        {"global key length 0", [](std::vector<u8>& b) { PutU32(b, 16, 0); }, true},
        {"global key length 33", [](std::vector<u8>& b) { PutU32(b, 16, 33); }, true},
        {"pipeline key length 0", [](std::vector<u8>& b) { PutU32(b, 24, 0); }, true},
        {"pipeline key length 33", [](std::vector<u8>& b) { PutU32(b, 24, 33); }, true},
        {"count 0", [](std::vector<u8>& b) { PutU32(b, 31, 0); }, true},
        {"count 33", [](std::vector<u8>& b) { PutU32(b, 31, 33); }, true},
        {"count 3", [](std::vector<u8>& b) { PutU32(b, 31, 3); }, true},
        {"binary key length 0", [](std::vector<u8>& b) { PutU32(b, 35, 0); }, true},
        {"binary key length 33", [](std::vector<u8>& b) { PutU32(b, 35, 33); }, true},
        {"data length 0", [](std::vector<u8>& b) { PutU32(b, 41, 0); }, true},
        {"data length above 64 MiB", [](std::vector<u8>& b) { PutU32(b, 41, 0x4000001); }, true},
        {"data length past the end", [](std::vector<u8>& b) { PutU32(b, 41, 0x100000); }, true},
        {"byte after the last entry", [](std::vector<u8>& b) { b.insert(b.end() - 8, 0); }, true},
        {"checksum byte", [](std::vector<u8>& b) { b.back() ^= 1; }, false},
        {"body byte without new checksum", [](std::vector<u8>& b) { b[50] ^= 1; }, false},
        {"cut by one", [](std::vector<u8>& b) { b.pop_back(); }, false},
        {"0 bytes", [](std::vector<u8>& b) { b.clear(); }, false},
        {"8 bytes: empty body", [](std::vector<u8>& b) { b.resize(8); }, true},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = good;
        c.damage(bytes);
        // The size guard keeps Reseal's precondition for any damage that shortens the record.
        if (c.reseal && bytes.size() >= 8) {
            Reseal(bytes);
        }
        const fs::path path = Path("damaged.bin");
        WriteBytes(path, bytes);
        EXPECT_FALSE(ReadFile(path, GlobalKey, PipelineKey, 0).has_value()) << c.name;
    }
    // A file above 64 MiB is refused before it is read.
    std::vector<u8> huge = good;
    // The extra bytes are zeros behind the good record and bring it to exactly one byte above the
    // limit.
    huge.resize(MaxPipelineBinaryFileSize + 1);
    WriteBytes(Path("huge.bin"), huge);
    EXPECT_FALSE(ReadFile(Path("huge.bin"), GlobalKey, PipelineKey, 0).has_value());
}

TEST_F(PipelineBinaryFileTest, EncodingRefusesBrokenLimits) {
    // One byte above the key limit, tried below as the global key and as the pipeline key.
    const std::vector<u8> key33(33, 1);
    EXPECT_TRUE(EncodePipelineBinaryBlob({}, PipelineKey, SampleEntries()).empty());
    EXPECT_TRUE(EncodePipelineBinaryBlob(key33, PipelineKey, SampleEntries()).empty());
    EXPECT_TRUE(EncodePipelineBinaryBlob(GlobalKey, key33, SampleEntries()).empty());
    EXPECT_TRUE(EncodePipelineBinaryBlob(GlobalKey, PipelineKey, {}).empty());
    EXPECT_TRUE(
        EncodePipelineBinaryBlob(GlobalKey, PipelineKey, PipelineBinaryEntries(33, {{1}, {1}}))
            .empty());
    // Together with the refused 33 entries above, accepting 32 pins the limit from both sides.
    EXPECT_FALSE(
        EncodePipelineBinaryBlob(GlobalKey, PipelineKey, PipelineBinaryEntries(32, {{1}, {1}}))
            .empty());
    // Empty data and an empty binary key are refused when encoding, matching the zero lengths that
    // the reader refuses.
    EXPECT_TRUE(EncodePipelineBinaryBlob(GlobalKey, PipelineKey, {{{1}, {}}}).empty());
    EXPECT_TRUE(EncodePipelineBinaryBlob(GlobalKey, PipelineKey, {{{}, {1}}}).empty());
    // The data alone is below the limit, but the fields around it take 52 bytes here (16 + 8 + 7 +
    // 4 + 9 + 8), so the whole record ends 12 bytes above it. The limit therefore applies to the
    // file, not to one entry.
    EXPECT_TRUE(EncodePipelineBinaryBlob(GlobalKey, PipelineKey,
                                         {{{1}, std::vector<u8>(MaxPipelineBinaryFileSize - 40)}})
                    .empty());
    // An empty write is refused, and it must not leave an empty file behind either.
    EXPECT_FALSE(WriteFile(Path("empty.bin"), nullptr, 0));
    EXPECT_FALSE(fs::exists(Path("empty.bin")));
}

TEST_F(PipelineBinaryFileTest, RandomDamageNeverCrashes) {
    const std::vector<u8> good = EncodePipelineBinaryBlob(GlobalKey, PipelineKey, SampleEntries());
    // The fixed seed makes every run repeat the same damage, so a failing round can be reproduced.
    std::mt19937_64 random{0x6b1};
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<u8> bytes = good;
        const int edits = 1 + static_cast<int>(random() % 3);
        // A cut can leave no bytes at all; the loop then stops, because the modulo below would
        // divide by zero.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 3) {
            case 0:
                bytes[at] = static_cast<u8>(random());
                break;
            case 1:
                // Keeps the first `at` bytes, so an index of 0 empties the record.
                bytes.resize(at);
                break;
            default:
                // The start is pulled back so that the four bytes fit: in a 367-byte record an
                // index of 366 becomes 363.
                PutU32(bytes, std::min(at, bytes.size() >= 4 ? bytes.size() - 4 : 0),
                       static_cast<u32>(random()));
                break;
            }
        }
        // Half of the rounds carry a matching checksum, so the parser sees the damage.
        if (round % 2 == 0 && bytes.size() >= 8) {
            Reseal(bytes);
        }
        // A new name per round: rewriting one file in place makes some file systems flush it.
        const fs::path path = Path("random" + std::to_string(round) + ".bin");
        WriteBytes(path, bytes);
        const auto entries = ReadFile(path, GlobalKey, PipelineKey, 0);
        fs::remove(path);
        // Acceptance is legitimate in some rounds: a changed data byte under a new checksum still
        // parses. The content is therefore not compared with the sample; what must hold is that
        // keys have 1 to 32 bytes and data is not empty.
        if (entries) {
            ++accepted;
            for (const PipelineBinaryEntry& entry : *entries) {
                ASSERT_FALSE(entry.key.empty());
                ASSERT_LE(entry.key.size(), 32u);
                ASSERT_FALSE(entry.data.empty());
            }
        }
    }
    // At least one round has to be refused, which shows that the damage reaches the reader at all.
    EXPECT_LT(accepted, 3000);
}

TEST_F(PipelineBinaryFileTest, OlderFormFilesAreFoundByTheirDigits) {
    // Older names consist of sixteen hex digits, an underscore and the hex name of the pipeline
    // key. The digits must equal the header value inside the record.
    const fs::path dir = Path("legacy");
    fs::create_directories(dir);
    std::vector<u8> blob = EncodePipelineBinaryBlob(GlobalKey, PipelineKey, SampleEntries());
    // The header repeats the digits: found.
    PutU64(blob, 8, 0x00000000deadbeef);
    Reseal(blob);
    WriteBytes(dir / "00000000deadbeef_abcdef.bin", blob);
    // Header 0 under digits that are not 0: ignored.
    std::vector<u8> zero_header = EncodePipelineBinaryBlob(GlobalKey, PipelineKey, SampleEntries());
    WriteBytes(dir / "0000000000000001_123456.bin", zero_header);
    // A stem of exactly 17 characters is not indexed, even with header value 0.
    WriteBytes(dir / "0000000000000000_.bin", zero_header);
    // Not sixteen hex digits as strtoull reads them.
    WriteBytes(dir / "00000000000000g0_aa.bin", zero_header);

    // This first look-up must come after all the files above are written. It passes the hex name
    // to find the file and both keys to check its content.
    const auto found = FindLegacyFile(dir, "abcdef", GlobalKey, PipelineKey);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(SameEntries(*found, SampleEntries()));
    EXPECT_FALSE(FindLegacyFile(dir, "123456", GlobalKey, PipelineKey).has_value());
    // An empty name would match the 17-character stem, whose part after the underscore is empty.
    EXPECT_FALSE(FindLegacyFile(dir, "", GlobalKey, PipelineKey).has_value());
    // Parsing "00000000000000g0" as hex stops at the 'g', so this file never becomes findable
    // under its name.
    EXPECT_FALSE(FindLegacyFile(dir, "aa", GlobalKey, PipelineKey).has_value());
    // The name leads to a file, but the record holds another pipeline key, so a matching name
    // alone is not enough.
    EXPECT_FALSE(FindLegacyFile(dir, "abcdef", GlobalKey, std::vector<u8>{1}).has_value());

    // The directory was indexed at its first look-up: a file added later is not seen.
    std::vector<u8> later = zero_header;
    // Header value and digits agree, so the record itself is in order and only the earlier index
    // can explain the miss.
    PutU64(later, 8, 0x10);
    Reseal(later);
    WriteBytes(dir / "0000000000000010_fedcba.bin", later);
    EXPECT_FALSE(FindLegacyFile(dir, "fedcba", GlobalKey, PipelineKey).has_value());
}

TEST_F(PipelineBinaryFileTest, ConcurrentWritersOfOnePathLeaveOneCompleteFile) {
    const fs::path path = Path("bins") / "abcdef.bin";
    // Each writer uses a single byte value, so any mixture of the two shows in the final content.
    // The size gives the writes time to overlap.
    const std::vector<u8> a(200000, 0xaa);
    const std::vector<u8> b(200000, 0xbb);
    std::thread first{[&] {
        for (int i = 0; i < 40; ++i) {
            EXPECT_TRUE(WriteFile(path, a.data(), a.size()));
        }
    }};
    std::thread second{[&] {
        for (int i = 0; i < 40; ++i) {
            EXPECT_TRUE(WriteFile(path, b.data(), b.size()));
        }
    }};
    // Both threads must finish before the file is read; otherwise the check would look at a path
    // still being replaced.
    first.join();
    second.join();
    const std::vector<u8> final_content = ReadBytes(path);
    // Comparing inside EXPECT_TRUE keeps a failure from printing 200000 bytes.
    EXPECT_TRUE(final_content == a || final_content == b);
    // A temporary file left by either writer would appear as a second name in this listing.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{path.parent_path()}) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"abcdef.bin"});
}

} // namespace
