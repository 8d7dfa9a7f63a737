/*
 * Checks how files opened for writing under "/savedata0" are saved: the writes collect in a
 * ".zqsave" temporary beside the real file, and closing the descriptor puts it in the file's
 * place. The tests act through the guest calls and look at the host tree directly, which shows the
 * old bytes until the close. They cover saves that were never written, leftovers swept at mount
 * time, a writer killed midway and a commit that cannot succeed. The last test is about plain
 * reads racing with a close of their descriptor.
 */
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/libraries/files/file_functions.h"
#include "runtime/libraries/files/files_fixture.h"

namespace {

using namespace Libraries::Files;
using FilesTest::FilesFixture;
using FilesTest::ReadHostFile;
using FilesTest::WriteHostFile;
namespace fs = std::filesystem;

constexpr s32 kReadWrite = 0x2;
constexpr s32 kWriteAppend = 0x9;

using SafeSaveTest = FilesFixture;

// Searches subdirectories too, since a temporary sits next to the file it stands for, as in "a/b".
// Only the suffix is matched, so hidden leftovers are counted as well.
std::vector<std::string> Temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().string().ends_with(".zqsave")) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

TEST_F(SafeSaveTest, UnwrittenSavesChangeNothing) {
    WriteHostFile(root / "save0/game.dat", "old");
    const s32 fd = sceKernelOpen("/savedata0/game.dat", kReadWrite, 0);
    ASSERT_GE(fd, 3);
    EXPECT_FALSE(Temporaries(root / "save0").empty()); // the writes would go to a temporary
    EXPECT_EQ(sceKernelClose(fd), 0);
    EXPECT_EQ(ReadHostFile(root / "save0/game.dat"), "old");
    // A close without any write throws the temporary away instead of renaming it over the file.
    EXPECT_TRUE(Temporaries(root / "save0").empty());

    const s32 created = sceKernelOpen("/savedata0/new.dat", 0x201, 0);
    ASSERT_GE(created, 3);
    EXPECT_EQ(sceKernelClose(created), 0);
    // Creating a save and closing it unwritten leaves no empty file behind; the name appears only
    // once something has been written.
    EXPECT_FALSE(fs::exists(root / "save0/new.dat"));
    EXPECT_TRUE(Temporaries(root / "save0").empty());
}

TEST_F(SafeSaveTest, WritesReplaceTheFileAtCloseAndReadsSeeThemBefore) {
    WriteHostFile(root / "save0/game.dat", "old");
    const s32 fd = sceKernelOpen("/savedata0/game.dat", kWriteAppend, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(sceKernelWrite(fd, "+", 1), 1);
    // The append is pending: the host file keeps its three bytes until the close, while guest
    // calls below already see four.
    EXPECT_EQ(ReadHostFile(root / "save0/game.dat"), "old");
    const s32 reader = sceKernelOpen("/savedata0/game.dat", 0, 0);
    ASSERT_GE(reader, 3);
    // Zero-filled and larger than the four bytes expected, so the text is terminated for the
    // string comparison.
    char buffer[8] = {};
    EXPECT_EQ(sceKernelRead(reader, buffer, sizeof(buffer)), 4);
    EXPECT_STREQ(buffer, "old+");
    ConsoleStat st{};
    // The size by path has to agree with what a reader gets, so it counts the pending byte: 3 + 1
    // = 4.
    EXPECT_EQ(sceKernelStat("/savedata0/game.dat", &st), 0);
    EXPECT_EQ(st.size, 4);
    EXPECT_EQ(sceKernelClose(fd), 0);
    EXPECT_EQ(sceKernelClose(reader), 0);
    EXPECT_EQ(ReadHostFile(root / "save0/game.dat"), "old+");
    EXPECT_TRUE(Temporaries(root / "save0").empty());

    // Truncation by path of an open save marks it written, so the close commits it.
    const s32 again = sceKernelOpen("/savedata0/game.dat", kReadWrite, 0);
    ASSERT_GE(again, 3);
    // No write call happens on this descriptor. If only writes marked a save as changed, the close
    // would drop the cut and the file would still read "old+" instead of "ol".
    EXPECT_EQ(sceKernelTruncate("/savedata0/game.dat", 2), 0);
    EXPECT_EQ(sceKernelClose(again), 0);
    EXPECT_EQ(ReadHostFile(root / "save0/game.dat"), "ol");

    // Truncating opens start empty; exclusive creates and missing files are refused.
    const s32 trunc = sceKernelOpen("/savedata0/game.dat", 0x402, 0);
    ASSERT_GE(trunc, 3);
    EXPECT_EQ(sceKernelWrite(trunc, "N", 1), 1);
    EXPECT_EQ(sceKernelClose(trunc), 0);
    EXPECT_EQ(ReadHostFile(root / "save0/game.dat"), "N");
    // The file exists here, holding "N", so the exclusive create has to fail.
    EXPECT_EQ(sceKernelOpen("/savedata0/game.dat", 0xA02, 0), static_cast<s32>(0x80020011));
    EXPECT_EQ(sceKernelOpen("/savedata0/none.dat", kReadWrite, 0), static_cast<s32>(0x80020002));
    // A directory opened for writing is opened as it is.
    fs::create_directories(root / "save0/dir");
    const s32 dir = sceKernelOpen("/savedata0/dir", 0x20000, 0);
    EXPECT_GE(dir, 3);
    EXPECT_EQ(sceKernelClose(dir), 0);
}

TEST_F(SafeSaveTest, LeftoverTemporariesGoWhenTheSaveIsMounted) {
    fs::create_directories(root / "save0/a/b");
    WriteHostFile(root / "save0/game.dat", "kept");
    WriteHostFile(root / "save0/game.dat.7.zqsave", "half");
    WriteHostFile(root / "save0/a/b/x.12.zqsave", "half");
    // The sweep passes over names that start with a dot, even with the right suffix, so this one
    // has to survive both mounts below.
    WriteHostFile(root / "save0/.hidden.1.zqsave", "hidden names are skipped");
    ::testing::internal::CaptureStdout();
    // Mounting is what triggers the sweep, so mounting the same directory again stands in for the
    // next start of the program. The capture has to begin first because the removals are reported
    // on stdout.
    GetFileSystem().MountGuestPath("/savedata0", (root / "save0").c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: removed " + (root / "save0/game.dat.7.zqsave").string() +
                       " (a save interrupted earlier; the file it would have replaced is "
                       "intact)\n"),
              std::string::npos);
    EXPECT_NE(out.find("a/b/x.12.zqsave"), std::string::npos);
    EXPECT_EQ(ReadHostFile(root / "save0/game.dat"), "kept");
    EXPECT_FALSE(fs::exists(root / "save0/game.dat.7.zqsave"));
    EXPECT_FALSE(fs::exists(root / "save0/a/b/x.12.zqsave"));
    EXPECT_TRUE(fs::exists(root / "save0/.hidden.1.zqsave"));

    // A temporary of a save that is open right now stays.
    const s32 fd = sceKernelOpen("/savedata0/game.dat", kReadWrite, 0);
    ASSERT_GE(fd, 3);
    // The sweep has to tell a live temporary from a leftover although both carry the same suffix.
    // Removing the live one would take away the file that the open descriptor commits at its
    // close.
    GetFileSystem().MountGuestPath("/savedata0", (root / "save0").c_str());
    EXPECT_EQ(Temporaries(root / "save0").size(), 2u); // ours and the hidden one
    EXPECT_EQ(sceKernelClose(fd), 0);
}

TEST_F(SafeSaveTest, AKilledWriterLeavesTheOriginalIntact) {
    WriteHostFile(root / "save0/game.dat", "original bytes");
    // The writer runs in a child process so that it can die with the save open while the test
    // lives on to inspect the directory.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const s32 fd = sceKernelOpen("/savedata0/game.dat", 0x402, 0);
        if (fd >= 3) {
            sceKernelWrite(fd, "torn", 4);
        }
        // SIGKILL cannot be handled, so neither a close nor any exit-time cleanup runs in the
        // child. Should execution get past it, the exit code below makes the WIFSIGNALED check
        // fail.
        kill(getpid(), SIGKILL);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(ReadHostFile(root / "save0/game.dat"), "original bytes");
    // One leftover proves that the child really had the save open when it died. Had its open
    // failed, the original would be intact for the wrong reason.
    ASSERT_EQ(Temporaries(root / "save0").size(), 1u);
    ::testing::internal::CaptureStdout();
    // The writer is dead, so its temporary now counts as a leftover and this mount removes it
    // without touching the original.
    GetFileSystem().MountGuestPath("/savedata0", (root / "save0").c_str());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Runtime: removed "),
              std::string::npos);
    EXPECT_TRUE(Temporaries(root / "save0").empty());
    EXPECT_EQ(ReadHostFile(root / "save0/game.dat"), "original bytes");
}

TEST_F(SafeSaveTest, AFailedCommitKeepsTheOldFile) {
    fs::create_directories(root / "save0/slot");
    WriteHostFile(root / "save0/slot/game.dat", "old");
    const s32 fd = sceKernelOpen("/savedata0/slot/game.dat", kReadWrite, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(sceKernelWrite(fd, "new", 3), 3);
    // The final name turns into a non-empty directory, which a rename cannot replace.
    fs::remove(root / "save0/slot/game.dat");
    fs::create_directories(root / "save0/slot/game.dat");
    WriteHostFile(root / "save0/slot/game.dat/old", "old");
    ::testing::internal::CaptureStderr();
    // The rename happens inside the close, so this is where the guest learns that the save failed.
    // Either of two error codes is accepted for the refused rename.
    const s32 result = sceKernelClose(fd);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result == static_cast<s32>(0x80020015) || result == static_cast<s32>(0x80020042))
        << std::hex << result;
    EXPECT_NE(err.find("Runtime: save file /savedata0/slot/game.dat not replaced ("),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("); the old one is kept\n"), std::string::npos);
    EXPECT_EQ(ReadHostFile(root / "save0/slot/game.dat/old"), "old");
    // A failed commit also removes its temporary: the new bytes are gone, and what already stood
    // under the final name stays.
    EXPECT_TRUE(Temporaries(root / "save0").empty());
}

// Readers use one guest descriptor while another thread closes and reopens it and a third opens
// and closes host files: a read in flight when its descriptor is closed must finish on its own
// file, never on a file that took over the host descriptor meanwhile.
TEST_F(SafeSaveTest, CloseDuringReadsNeverServesAnotherFile) {
    constexpr std::size_t kSize = 16384;
    WriteHostFile(root / "temp0/A", std::string(kSize, 'A'));
    WriteHostFile(root / "temp0/B", std::string(kSize, 'B'));
    // Holds the guest descriptor that the readers load anew for each read. Between the close and
    // the store in the loop below it names a closed descriptor.
    std::atomic<s32> shared{sceKernelOpen("/temp0/A", 0, 0)};
    ASSERT_GE(shared.load(), 3);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            std::vector<char> buffer(kSize);
            while (!stop.load()) {
                const s64 got = sceKernelPread(shared.load(), buffer.data(), kSize, 0);
                // Failed reads are expected in the gap between close and reopen, so they count
                // neither as good nor as wrong.
                if (got <= 0) {
                    continue;
                }
                // Only the bytes this read returned are checked; after a short read the rest of
                // the buffer still holds older data.
                if (std::any_of(buffer.begin(), buffer.begin() + got,
                                [](char c) { return c != 'A'; })) {
                    wrong.fetch_add(1);
                } else {
                    good.fetch_add(1);
                }
            }
        });
    }
    const std::string other = (root / "temp0/B").string();
    threads.emplace_back([&] {
        while (!stop.load()) {
            // A host open takes the lowest free descriptor, so this thread tends to grab the
            // number that closing A has just released. A read still using that number would then
            // return 'B' bytes, which the readers count as wrong.
            const int fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
            std::this_thread::yield();
            if (fd >= 0) {
                ::close(fd);
            }
        }
    });
    for (int round = 0; round < 3000; ++round) {
        const s32 old = shared.load();
        EXPECT_EQ(sceKernelClose(old), 0);
        const s32 fresh = sceKernelOpen("/temp0/A", 0, 0);
        ASSERT_GE(fresh, 3);
        shared.store(fresh);
    }
    // The threads loop until this flag is set, so it has to come before the joins.
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Without one successful read, the zero count of wrong ones would prove nothing.
    EXPECT_GT(good.load(), 0);
    sceKernelClose(shared.load());
}

} // namespace
