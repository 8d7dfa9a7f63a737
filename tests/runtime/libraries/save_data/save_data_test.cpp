/*
 * Checks the save data calls against real files: the directory name rule, mounting into sixteen
 * slots, writes below a mount, parameters and icons, deletion, title ids and the save data memory.
 * Apart from the name table, the tests start from the fixture's empty user directory and compare
 * return codes and printed lines with what is on disk. The slots are shared by the calls, so the
 * order of mounts and unmounts within a test decides which /savedata number comes next.
 */
#include <ctime>

#include <sys/stat.h>

#include "runtime/libraries/files/file_functions.h"
#include "runtime/libraries/files/file_system.h"
#include "runtime/libraries/save_data/save_fixture.h"

namespace {

using namespace SaveTest;

using SaveDataTest = SaveFixture;

// A plain TEST is enough, since the name check needs neither a directory nor an initialised
// library.
TEST(SaveDirNames, TheRuleTable) {
    struct Case {
        const char* name;
        bool valid;
    };
    // A single inner dot is allowed, as in SAVE.01. A leading dot, two dots in a row and either
    // kind of slash are refused, so a valid name stays one component below the save root.
    const Case cases[] = {
        {"SAVE01", true},
        {"SAVE.01", true},
        {"a", true},
        {"1234567890123456789012345678901", true},   // 31 characters
        {"12345678901234567890123456789012", false}, // fills the field: no terminator
        {"", false},
        {".hidden", false},
        {"a..b", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"../x", false},
    };
    for (const Case& c : cases) {
        // A name that fills the 32-byte field is given without a terminator.
        char field[33] = {};
        // The extra byte keeps the buffer terminated at index 32, outside the 32-byte field. The
        // 32-character case fills bytes 0 to 31, so the check must answer false without counting
        // the zero behind the field as its terminator.
        std::memcpy(field, c.name, std::strlen(c.name));
        EXPECT_EQ(IsValidDirName(field), c.valid) << c.name;
    }
    EXPECT_FALSE(IsValidDirName(nullptr));
}

TEST_F(SaveDataTest, MountModesAndSlots) {
    MountResult result{};
    // Mode 0x2 opens only a save that exists, 0x4 creates only one that does not, and 0x20 creates
    // it when absent. Adding 0x1 makes the mount read-only.
    EXPECT_EQ(Mount("SAVE01", 0x2, result), kErrorNotFound);
    // The dotted name passes the name rule and gets as far as the lookup, so the error is "not
    // found" and not a bad parameter.
    EXPECT_EQ(Mount("SAVE.01", 0x2, result), kErrorNotFound);
    EXPECT_EQ(Mount("bad/name", 0x20, result), kErrorParameter);
    EXPECT_EQ(Mount("SAVE01", 0x20, result, nullptr, -1), kErrorUser);
    EXPECT_EQ(sceSaveDataMount(nullptr, &result), kErrorParameter);

    // Taken before the mount so that the stored time stamp is bracketed: no earlier than this and
    // no later than the clock when it is checked.
    const std::time_t before = std::time(nullptr);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Mount("SAVE01", 0x4, result), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: save data 'SAVE01' mounted at /savedata0 (created)\n");
    EXPECT_STREQ(result.mount_point, "/savedata0");
    // The status is 1 when the mount created the save and 0 when it was already there.
    EXPECT_EQ(result.mount_status, 1u);
    const fs::path param = Root() / "SAVE01.sce_sys/param.bin";
    ASSERT_EQ(fs::file_size(param), 1328u);
    std::ifstream in(param, std::ios::binary);
    SaveParamRecord written{};
    in.read(reinterpret_cast<char*>(&written), sizeof(written));
    EXPECT_GE(written.time_stamp, before);
    EXPECT_LE(written.time_stamp, std::time(nullptr));
    EXPECT_EQ(written.title[0], 0);

    EXPECT_EQ(Mount("SAVE01", 0x2, result), kErrorBusy);   // twice
    // The save is still mounted here, yet the create mode answers "exists" and not "busy", so
    // existence is what counts for that mode.
    EXPECT_EQ(Mount("SAVE01", 0x4, result), kErrorExists); // create over an existing save
    // Frees slot 0, which is why the next mount gets /savedata0 again.
    ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Mount("SAVE01", 0x21, result), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: save data 'SAVE01' mounted at /savedata0 (existing, read-only)\n");
    EXPECT_EQ(result.mount_status, 0u);

    ::testing::internal::CaptureStdout();
    // SAVE01 still holds slot 0, so S1 to S15 take slots 1 to 15 and the number in each name
    // matches its mount point.
    for (int n = 1; n < 16; ++n) {
        ASSERT_EQ(Mount(("S" + std::to_string(n)).c_str(), 0x20, result), 0) << n;
        EXPECT_EQ(std::string(result.mount_point), "/savedata" + std::to_string(n));
    }
    EXPECT_EQ(Mount("S16", 0x20, result), kErrorNoSlot); // the seventeenth
    ::testing::internal::GetCapturedStdout();
    // A mount refused for lack of a slot must not leave a new save directory behind.
    EXPECT_FALSE(fs::exists(Root() / "S16"));

    MountInfo info{};
    EXPECT_EQ(sceSaveDataGetMountInfo("/savedata3", &info), 0);
    EXPECT_EQ(info.blocks, 32768u);
    EXPECT_EQ(info.free_blocks, 16384u);
    EXPECT_EQ(sceSaveDataGetMountInfo("/savedata3", nullptr), kErrorParameter);
    EXPECT_EQ(sceSaveDataGetMountInfo("/savedata16", &info), kErrorNotFound);
    // The whole mount point has to match: /savedata3 is mounted, but a trailing character makes it
    // a different name.
    EXPECT_EQ(sceSaveDataGetMountInfo("/savedata3x", &info), kErrorNotFound);
    EXPECT_EQ(sceSaveDataUmount("/savedata99"), kErrorNotFound);

    EXPECT_EQ(sceSaveDataTerminate(), 0);
    EXPECT_EQ(sceSaveDataTerminate(), kErrorNotInitialized);
    EXPECT_EQ(Mount("SAVE02", 0x20, result), kErrorNotInitialized);
    // Slot 1 was mounted before the terminate, but the check for initialisation comes ahead of any
    // slot lookup.
    EXPECT_EQ(sceSaveDataUmount("/savedata1"), kErrorNotInitialized);
    // Initialises again through another entry point, so the library is not left terminated for
    // what runs next in the process.
    sceSaveDataInitialize3(nullptr);
}

TEST_F(SaveDataTest, FilesBelowAMountAreSafeSavesUntilTheUnmount) {
    MountResult result{};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Mount("SAVE01", 0x20, result), 0);
    ::testing::internal::GetCapturedStdout();
    const std::string file = std::string(result.mount_point) + "/game.dat";
    const s32 fd = Libraries::Files::sceKernelOpen(file.c_str(), 0x201, 0);
    // Descriptors 0 to 2 are the standard streams, so a file opened here starts at 3 or above.
    ASSERT_GE(fd, 3);
    EXPECT_EQ(Libraries::Files::sceKernelWrite(fd, "abc", 3), 3);
    // The written bytes must not show under the final name while the file is open; closing it is
    // what makes game.dat appear. An interrupted write therefore cannot leave half a file under
    // that name.
    EXPECT_FALSE(fs::exists(Root() / "SAVE01/game.dat"));
    EXPECT_EQ(Libraries::Files::sceKernelClose(fd), 0);
    // Reads through the host path, so the check does not depend on the guest file layer it is
    // testing.
    std::ifstream in(Root() / "SAVE01/game.dat");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");

    ASSERT_EQ(sceSaveDataUmount(result.mount_point), 0);
    char host[Libraries::Files::kHostPathSize];
    ::testing::internal::CaptureStderr();
    // Once the save is unmounted its guest path no longer resolves, and the call returns 2 instead
    // of filling in a host path.
    EXPECT_EQ(Libraries::Files::GetFileSystem().MapGuestPath(file.c_str(), host), 2);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(SaveDataTest, SetParamIconAndDelete) {
    MountResult result{};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Mount("SAVE01", 0x20, result), 0);
    ::testing::internal::GetCapturedStdout();
    const std::string title(200, 'T');
    // Type 1 is the title, 2 the subtitle, 3 the detail and 4 the user value. The 200 characters
    // are cut to 127 plus a terminator instead of being refused.
    EXPECT_EQ(sceSaveDataSetParam("/savedata0", 1, title.c_str(), title.size()), 0);
    // All 11 bytes are passed, but the text ends at the embedded zero and only "sub" is kept.
    EXPECT_EQ(sceSaveDataSetParam("/savedata0", 2, "sub\0ignored", 11), 0);
    // The size cuts the text to its first 6 bytes, "detail", with no terminator in the input at
    // that point.
    EXPECT_EQ(sceSaveDataSetParam("/savedata0", 3, "detail text", 6), 0);
    const u32 value = 0xDEADBEEF;
    EXPECT_EQ(sceSaveDataSetParam("/savedata0", 4, &value, 4), 0);
    // The user value is exactly 4 bytes; a shorter size is refused and not padded.
    EXPECT_EQ(sceSaveDataSetParam("/savedata0", 4, &value, 3), kErrorParameter);
    // Type 0 takes a whole record, and 1000 bytes is less than the 1328 of param.bin, so it is
    // refused without a partial write.
    std::vector<u8> whole(1000);
    EXPECT_EQ(sceSaveDataSetParam("/savedata0", 0, whole.data(), whole.size()), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetParam("/savedata0", 9, &value, 4), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetParam("/savedata0", 1, nullptr, 4), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetParam("/savedata5", 1, "x", 1), kErrorNotMounted);

    SaveParamRecord record{};
    ASSERT_EQ(ReadSaveParamForDialog("SAVE01", &record), 0);
    EXPECT_EQ(std::string(record.title), std::string(127, 'T'));
    EXPECT_STREQ(record.subtitle, "sub");
    EXPECT_STREQ(record.detail, "detail");
    EXPECT_EQ(record.user_param, 0xDEADBEEF);
    struct stat st {};
    ASSERT_EQ(stat((Root() / "SAVE01.sce_sys/param.bin").c_str(), &st), 0);
    EXPECT_EQ(record.time_stamp, st.st_mtim.tv_sec); // the file's time, not the stored one

    const char png[] = "\x89PNG fake";
    // The array has 10 bytes with its terminator, but the data size says 9, and 9 is what must
    // reach the file.
    SaveIcon icon{png, sizeof(png), 9};
    EXPECT_EQ(sceSaveDataSaveIcon("/savedata0", &icon), 0);
    EXPECT_EQ(fs::file_size(Root() / "SAVE01.sce_sys/icon0.png"), 9u);
    EXPECT_EQ(sceSaveDataSaveIcon("/savedata1", &icon), kErrorNotMounted);
    SaveIcon no_buffer{nullptr, 0, 0};
    EXPECT_EQ(sceSaveDataSaveIcon("/savedata0", &no_buffer), kErrorParameter);

    // A null title stands for the game's own title, so this names the save under the fixture's
    // root.
    TransferringMountRequest del{1, 0, nullptr, "SAVE01"};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(sceSaveDataDelete(&del), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Runtime: save data 'SAVE01' deleted\n");
    EXPECT_FALSE(fs::exists(Root() / "SAVE01"));
    // A save is two sibling directories, and a delete that left the .sce_sys one would keep its
    // parameters and icon.
    EXPECT_FALSE(fs::exists(Root() / "SAVE01.sce_sys"));
    EXPECT_EQ(sceSaveDataDelete(&del), kErrorNotFound);
    EXPECT_EQ(ReadSaveParamForDialog("SAVE01", &record), -1);
}

// Title ids name a directory too: one that climbs out of the save area is refused, so neither a
// mount nor a delete reaches outside it.
TEST_F(SaveDataTest, TitleIdsThatMoveTheRootAreRefused) {
    // From savedata/1, the title "../x" would lead to savedata/x and "../.." to the user
    // directory, so a victim is placed in each to show whether anything there was touched.
    fs::create_directories(user / "savedata/x/victim");
    fs::create_directories(user / "victim");
    MountResult result{};
    // "a/b" and ".x" do not climb out, but titles follow the same rule as directory names and are
    // refused too.
    for (const char* title : {"../x", "..", "a/b", ".x"}) {
        EXPECT_EQ(Mount("victim", 0x20, result, title), kErrorParameter) << title;
        TransferringMountRequest del{1, 0, title, "victim"};
        EXPECT_EQ(sceSaveDataDelete(&del), kErrorParameter) << title;
        TransferringMountRequest transfer{1, 0, title, "victim"};
        EXPECT_EQ(sceSaveDataTransferringMount(&transfer, &result), kErrorParameter) << title;
        DirNameSearchCond cond{1, 0, title, nullptr, 0, 0};
        DirNameSearchResult found{};
        EXPECT_EQ(sceSaveDataDirNameSearch(&cond, &found), kErrorParameter) << title;
    }
    TransferringMountRequest del{1, 0, "../../..", "victim"};
    EXPECT_EQ(sceSaveDataDelete(&del), kErrorParameter);
    EXPECT_TRUE(fs::exists(user / "savedata/x/victim"));
    EXPECT_TRUE(fs::exists(user / "victim"));

    // The game's own title from param.sfo goes through the same rule.
    SetSaveDataIdentity(user.c_str(), "../..");
    // With no title in the request the game's own is used, and it would resolve to user/victim
    // here. The next SetUp sets the identity again.
    EXPECT_EQ(Mount("victim", 0x20, result), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetupSaveDataMemory(1, 16, nullptr), kErrorParameter);
    EXPECT_EQ(OwnSaveRoot(), "");
}

TEST_F(SaveDataTest, SaveDataMemoryBounds) {
    u8 buffer[16] = {};
    // Reading before a setup has its own error, separate from a range outside the memory.
    EXPECT_EQ(sceSaveDataGetSaveDataMemory(1, buffer, 4, 0), kErrorMemoryNotReady);
    EXPECT_EQ(sceSaveDataSetupSaveDataMemory(1, 0, nullptr), kErrorParameter);
    SaveParamRecord param{};
    std::snprintf(param.title, sizeof(param.title), "memory");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataSetupSaveDataMemory(1, 64, &param), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: save data memory ready (64 bytes)\n");
    // The memory lives in a sibling of the title's save directory, not inside it, so it is not
    // among the saves there.
    const fs::path file = user / "savedata/1/TEST00001.memory/memory.dat";
    EXPECT_EQ(fs::file_size(file), 64u);
    EXPECT_TRUE(fs::exists(user / "savedata/1/TEST00001.memory/param.bin"));

    // The counter keeps running across calls, so only the difference is compared. It rises by 1
    // for the write and not at all for the read.
    const u64 before = GetSaveDataStatistics().memory_writes;
    // 54 + 10 = 64, so this range ends exactly at the end of the memory and is the last one
    // allowed.
    EXPECT_EQ(sceSaveDataSetSaveDataMemory(1, "0123456789", 10, 54), 0);
    EXPECT_EQ(sceSaveDataGetSaveDataMemory(1, buffer, 10, 54), 0);
    EXPECT_EQ(std::memcmp(buffer, "0123456789", 10), 0);
    EXPECT_EQ(GetSaveDataStatistics().memory_writes - before, 1u);

    struct Case {
        u64 size;
        s64 offset;
        s32 expected;
    };
    // In the wrapping case the size is 2^64 - 6, and adding 10 gives 4, which would pass a plain
    // check against 64. The buffer holds only 16 bytes, so the refusal must come before any
    // copying.
    const Case cases[] = {
        {10, 55, kErrorParameter},          // ends one byte past the end
        {0, 64, 0},                         // empty, at the end
        {1, -1, kErrorParameter},           // negative offset
        {~u64{0} - 5, 10, kErrorParameter}, // offset + size wraps
        {65, 0, kErrorParameter},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sceSaveDataGetSaveDataMemory(1, buffer, c.size, c.offset), c.expected)
            << c.size << " @" << c.offset;
        EXPECT_EQ(sceSaveDataSetSaveDataMemory(1, buffer, c.size, c.offset), c.expected)
            << c.size << " @" << c.offset;
    }
    EXPECT_EQ(sceSaveDataGetSaveDataMemory(1, nullptr, 1, 0), kErrorParameter);
    // A later setup never shrinks the file.
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataSetupSaveDataMemory(1, 8, nullptr), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::file_size(file), 64u);
    // The smaller setup left the file alone but lowered the limit to 8: a read of 4 at offset 5
    // ends at 9 and is refused.
    EXPECT_EQ(sceSaveDataGetSaveDataMemory(1, buffer, 4, 5), kErrorParameter);
}

} // namespace
