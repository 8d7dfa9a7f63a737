// The pipeline cache's blob directory in a temporary user directory.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/cache_storage/storage_fixture.h"

namespace {

using namespace StorageTest;
using Storage::BlobType;
using Storage::CacheStorage;
using ::testing::ExitedWithCode;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Checks CacheStorage through the files it leaves on disk: naming, queued writes, whole-file
// reads, clearing, counting and visiting, and the conditions under which it stays closed. The
// CacheStorageTest fixture opens one storage per test under a fresh title; because writes are
// queued, a test polls for the content of its last write before it looks at the directory. The
// title tests expect a refused identifier to leave the storage off, and the switch tests use a
// child process because the setting is read once per process. CountMatches tells a message logged
// once from one logged repeatedly.
std::size_t CountMatches(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class CacheStorageTest : public UserDirTest {
protected:
    void SetUp() override {
        // The title has to be set before Open, because the root directory is named after it.
        SetTitle(FreshTitle());
        ASSERT_TRUE(storage_.Open());
        root_ = storage_.Root();
    }

    // Queued writes run in order: once `path` holds `expected`, everything queued before it has
    // landed.
    static void WaitForContent(const fs::path& path, const std::vector<u8>& expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        // The exists check keeps the loop going while the file is not there yet, even when
        // expected is empty.
        while (ReadBytes(path) != expected || !fs::exists(path)) {
            // A write that does not land ends the wait after 30 seconds. The ASSERT leaves only
            // this helper, and the calling test goes on to its own checks.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << path;
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    CacheStorage storage_;
    fs::path root_;
};

TEST_F(CacheStorageTest, RootIsTheCacheDirectoryJoinedWithTheTitle) {
    EXPECT_EQ(root_, CacheDir() / Common::ElfInfo::Instance().game_serial);
    EXPECT_TRUE(fs::is_directory(root_));
    EXPECT_TRUE(storage_.Open()); // a second call changes nothing
    EXPECT_EQ(storage_.Root(), root_);
}

// The extension of the given name is replaced, so "a.b" becomes a.key, while a name without one
// gets it appended. Words are stored as little-endian bytes: 0xdeadbeef ends its file as ef be ad
// de.
TEST_F(CacheStorageTest, BlobNamesTakeTheKindsExtension) {
    const std::vector<u8> record{1, 2, 3};
    ASSERT_TRUE(storage_.Write(BlobType::Key, "a.b", std::span{record}));
    ASSERT_TRUE(storage_.Write(BlobType::Meta, "0x0000000000000001", std::span{record}));
    const std::vector<u32> words{0x04030201, 0x08070605, 0xdeadbeef};
    ASSERT_TRUE(storage_.Write(BlobType::Spv, "s", std::span{words}));
    ASSERT_TRUE(storage_.Write(BlobType::Bin, "empty", std::span<const u8>{}));
    ASSERT_TRUE(storage_.Write(BlobType::Bin, "profile", std::span{record}));
    // The profile blob was queued last, so its arrival means the four blobs before it are on disk
    // and the listing is complete.
    WaitForContent(root_ / "profile.bin", record);
    EXPECT_EQ(Listing(root_), (std::vector<std::string>{"0x0000000000000001.meta", "a.key",
                                                        "empty.bin", "profile.bin", "s.spv"}));
    EXPECT_EQ(ReadBytes(root_ / "a.key"), record);
    EXPECT_EQ(ReadBytes(root_ / "s.spv"),
              (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8, 0xef, 0xbe, 0xad, 0xde}));
    EXPECT_TRUE(ReadBytes(root_ / "empty.bin").empty());
}

TEST_F(CacheStorageTest, LaterWriteOfOneBlobWinsAndWriterKeepsItsData) {
    std::vector<u8> first(1000, 0x11);
    const std::vector<u8> second{0x22};
    ASSERT_TRUE(storage_.Write(BlobType::Bin, "profile", std::span{first}));
    ASSERT_TRUE(storage_.Write(BlobType::Bin, "profile", std::span{second}));
    // Write leaves the caller's vector as it was, although the file itself is written from a
    // queue.
    EXPECT_EQ(first.size(), 1000u);
    WaitForContent(root_ / "profile.bin", second);
    EXPECT_EQ(Listing(root_), std::vector<std::string>{"profile.bin"});
}

TEST_F(CacheStorageTest, ReadsTakeWholeFiles) {
    WriteBytes(root_ / "ten.spv", {1, 0, 0, 0, 2, 0, 0, 0, 9, 9});
    std::vector<u32> words{7, 7, 7, 7, 7};
    storage_.Read(BlobType::Spv, "ten", words);
    // Ten bytes hold two whole words: the trailing 9, 9 is dropped, and the five old elements are
    // replaced rather than appended to.
    EXPECT_EQ(words, (std::vector<u32>{1, 2}));

    WriteBytes(root_ / "m.meta", {5, 6, 7});
    std::vector<u8> bytes;
    // Reading replaces the extension just as writing does, so m.whatever resolves to m.meta.
    storage_.Read(BlobType::Meta, "m.whatever", bytes);
    EXPECT_EQ(bytes, (std::vector<u8>{5, 6, 7}));

    CaptureStderr();
    bytes = {1};
    storage_.Read(BlobType::Meta, "absent", bytes);
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(CountMatches(log, "<Error>"), 1u) << log;
    EXPECT_THAT(log, ::testing::HasSubstr("absent.meta"));
}

TEST_F(CacheStorageTest, DirectoryUnderABlobNameReadsAsNotCached) {
    fs::create_directory(root_ / "dir.meta");
    std::vector<u8> bytes{1, 2};
    storage_.Read(BlobType::Meta, "dir", bytes);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(CacheStorageTest, NotReadyStorageTouchesNothing) {
    CacheStorage closed;
    std::vector<u8> bytes{9};
    closed.Read(BlobType::Meta, "x", bytes);
    // A missing blob in an open storage empties the vector, but a storage that was never opened
    // leaves it alone.
    EXPECT_EQ(bytes, std::vector<u8>{9});
    EXPECT_FALSE(closed.Write(BlobType::Meta, "x", std::span{bytes}));
    EXPECT_EQ(closed.CountBlobs(BlobType::Meta), 0u);
    closed.Clear();
    int visits = 0;
    closed.ForEachBlob(BlobType::Meta, [&visits](std::vector<u8>&&) { ++visits; });
    EXPECT_EQ(visits, 0);
    // The process storage is not opened by these tests: the free functions do nothing.
    std::vector<u32> words{3};
    Storage::ReadVector(BlobType::Spv, "x", words);
    Storage::WriteSpirv(words, 0x1234, 1);
    EXPECT_EQ(words, std::vector<u32>{3});
}

// The seven files include two temporaries, and all seven go into the logged count. The
// subdirectory and the file in it stay and are not counted.
TEST_F(CacheStorageTest, ClearRemovesRegularFilesOnly) {
    for (const char* name :
         {"a.meta", "b.spv", "c.key", "d.key", "profile.bin", "a.meta.tmp", "profile.bin.tmp"}) {
        WriteBytes(root_ / name, {1});
    }
    fs::create_directory(root_ / "pipeline-binaries");
    WriteBytes(root_ / "pipeline-binaries" / "00ff.bin", {2});
    CaptureStderr();
    storage_.Clear();
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(Listing(root_), std::vector<std::string>{"pipeline-binaries"});
    EXPECT_EQ(Listing(root_ / "pipeline-binaries"), std::vector<std::string>{"00ff.bin"});
    EXPECT_THAT(log, ::testing::HasSubstr("<Warning> cache_storage.cpp:"));
    EXPECT_THAT(log, ::testing::HasSubstr(
                         "Clear: Pipeline cache cleared (7 files): it is rebuilt for this build"));
}

TEST_F(CacheStorageTest, CountAndVisitBlobsOfOneKind) {
    for (const char* name :
         {"x.key", "x.monkey", "x.key.tmp", "x.meta", "y.key", "z.key", "w.key"}) {
        // Each file holds the first letter of its name, so the bytes the visitor receives hint at
        // which files were read.
        WriteBytes(root_ / name, {static_cast<u8>(name[0])});
    }
    EXPECT_EQ(storage_.CountBlobs(BlobType::Key), 5u);
    EXPECT_EQ(storage_.CountBlobs(BlobType::Meta), 1u);

    std::vector<u8> seen;
    storage_.ForEachBlob(BlobType::Key, [&seen](std::vector<u8>&& bytes) {
        ASSERT_EQ(bytes.size(), 1u);
        seen.push_back(bytes[0]);
    });
    // Directory iteration has no fixed order, so the bytes are sorted before the comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<u8>{'w', 'x', 'x', 'y', 'z'}));

    int visits = 0;
    // The second callable asks for an early stop: it turns true after three visits, leaving two of
    // the five blobs unvisited.
    storage_.ForEachBlob(
        BlobType::Key, [&visits](std::vector<u8>&&) { ++visits; },
        [&visits] { return visits == 3; });
    EXPECT_EQ(visits, 3);
}

// Identifiers that are not a plain directory name leave the storage off and create nothing.
class TitleIdTest : public UserDirTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TitleIdTest, RefusedIdentifierLeavesStorageNotReady) {
    // Taken before Open, so the later comparison shows any directory created for the refused
    // title.
    const std::vector<std::string> before = Listing(CacheDir());
    SetTitle(GetParam());
    CacheStorage storage;
    CaptureStderr();
    EXPECT_FALSE(storage.Open());
    const std::string log = GetCapturedStderr();
    EXPECT_FALSE(storage.IsReady());
    EXPECT_TRUE(storage.Root().empty());
    EXPECT_EQ(Listing(CacheDir()), before);
    EXPECT_EQ(CountMatches(log, "<Warning>"), 1u) << log;
    const std::vector<u8> bytes{1};
    EXPECT_FALSE(storage.Write(BlobType::Bin, "profile", std::span{bytes}));
}

INSTANTIATE_TEST_SUITE_P(Identifiers, TitleIdTest,
                         ::testing::Values("..", "/x", "a/b", "", "CUSA012345678901", ".", "a b"));

// The length limit is 15: A-b_9-Z012345xy has 15 characters and passes, while one more z makes 16
// and fails. Letters, digits, - and _ are accepted; the two non-ASCII bytes after CUSA are not.
TEST(TitleId, AcceptedForms) {
    EXPECT_TRUE(Storage::IsValidTitleId("CUSA90417"));
    EXPECT_TRUE(Storage::IsValidTitleId("a"));
    EXPECT_TRUE(Storage::IsValidTitleId("A-b_9-Z012345xy"));
    EXPECT_FALSE(Storage::IsValidTitleId("A-b_9-Z012345xyz"));
    EXPECT_FALSE(Storage::IsValidTitleId("CUSA\xc3\xa9"));
}

// The switch is read once per process, so each value runs in a fresh process: the exit code says
// whether the storage opened and whether the root appeared.
struct SwitchCase {
    const char* value; // nullptr: unset
    bool on;
};

class PipelineCacheSwitch : public UserDirTest, public ::testing::WithParamInterface<SwitchCase> {};

// The child exits with 0 when the switch is on, 1 when it is off and 2 when the answers disagree:
// enabled, opened, queued and the existence of the root must match, and the switch must keep its
// answer after the variable is set to the opposite. No case expects 2, so any mismatch fails.
TEST_P(PipelineCacheSwitch, DecidesWhetherAnythingIsCreated) {
    const SwitchCase c = GetParam();
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            if (c.value != nullptr) {
                // Has to come before the first PipelineCacheEnabled call, which fixes the answer
                // for the whole process.
                setenv("ZQ_PIPELINE_CACHE", c.value, 1);
            }
            SetTitle("SWITCH");
            const bool enabled = Storage::PipelineCacheEnabled();
            setenv("ZQ_PIPELINE_CACHE", c.on ? "0" : "1", 1); // read once: no effect
            CacheStorage& storage = CacheStorage::Instance();
            const bool opened = storage.Open();
            const std::vector<u8> bytes{1};
            const bool queued = Storage::WriteVector(BlobType::Bin, "profile", bytes);
            const bool root = fs::exists(CacheDir() / "SWITCH");
            const bool consistent = enabled == opened && opened == queued && queued == root &&
                                    Storage::PipelineCacheEnabled() == enabled;
            std::exit(!consistent ? 2 : enabled ? 0 : 1);
        },
        ExitedWithCode(c.on ? 0 : 1), "");
}

// Matching is case-sensitive: yes and true turn the cache on, Yes and True do not. An unset
// variable leaves it on.
INSTANTIATE_TEST_SUITE_P(Values, PipelineCacheSwitch,
                         ::testing::Values(SwitchCase{nullptr, true}, SwitchCase{"1", true},
                                           SwitchCase{"yes", true}, SwitchCase{"true", true},
                                           SwitchCase{"0", false}, SwitchCase{"no", false},
                                           SwitchCase{"false", false}, SwitchCase{"Yes", false},
                                           SwitchCase{"True", false}, SwitchCase{"", false}));

TEST(BlobType, ExtensionsAndUnknownKindStops) {
    EXPECT_EQ(Storage::GetBlobFileExtension(BlobType::Meta), "meta");
    EXPECT_EQ(Storage::GetBlobFileExtension(BlobType::Spv), "spv");
    EXPECT_EQ(Storage::GetBlobFileExtension(BlobType::Key), "key");
    EXPECT_EQ(Storage::GetBlobFileExtension(BlobType::Bin), "bin");
    // A value outside the four kinds ends the process with code 23 instead of returning an
    // extension.
    EXPECT_EXIT(Storage::GetBlobFileExtension(static_cast<BlobType>(4)), ExitedWithCode(23),
                "Unreachable code!");
}

} // namespace
