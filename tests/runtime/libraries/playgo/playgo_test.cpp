/*
 * Runs the PlayGo calls against a temporary directory mounted as /app0. Initialization takes the
 * chunk count from a file in that directory, and the later calls answer for that many chunks
 * through the handle that opening returns. The steps of the one test depend on each other:
 * initialize, open, query, then close and see the handle refused.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/libraries/files/file_system.h"
#include "runtime/libraries/playgo/playgo.h"

namespace {

using namespace Libraries::PlayGo;
namespace fs = std::filesystem;

class PlayGoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        app0 = fs::path(::testing::TempDir()) / ("zq_playgo_app0_" + std::to_string(getpid()));
        // Clears leftovers, since an old chunk file would spoil the first step, which expects
        // none.
        fs::remove_all(app0);
        fs::create_directories(app0 / "sce_sys");
        Libraries::Files::GetFileSystem().MountGuestPath("/app0", app0.c_str());
    }
    void TearDown() override {
        scePlayGoTerminate();
        fs::remove_all(app0);
    }
    // Writes a 16-byte header with the count at bytes 10 and 11, low byte first: 5 is stored as 05
    // 00. The stream closes on return, so the file is complete before it is read.
    void WriteChunkFile(u16 chunks) {
        std::ofstream out(app0 / "sce_sys/playgo-chunk.dat", std::ios::binary);
        char header[16] = {'p', 'l', 'g', 'o'};
        header[10] = static_cast<char>(chunks & 0xFF);
        header[11] = static_cast<char>(chunks >> 8);
        out.write(header, sizeof(header));
    }

    fs::path app0;
};

// One test, since the chunk count is process-wide: first without the file, then with it.
TEST_F(PlayGoTest, AnswersFromTheChunkFile) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(scePlayGoInitialize(nullptr), 0);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "Runtime: PlayGo initialized; 1 chunks, all installed locally\n"),
              std::string::npos);

    WriteChunkFile(5);
    ::testing::internal::CaptureStdout();
    // Initializing again without terminating succeeds and picks up the new count.
    EXPECT_EQ(scePlayGoInitialize(nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: PlayGo initialized; 5 chunks, all installed locally\n");

    u16 ids[4] = {};
    u32 count = 0;
    // Handle 1 is the number that opening will return, yet it is refused until then.
    EXPECT_EQ(scePlayGoGetChunkId(1, ids, 2, &count), kErrorBadHandle); // not open yet
    s32 handle = 0;
    EXPECT_EQ(scePlayGoOpen(nullptr, nullptr), kErrorBadPointer);
    ASSERT_EQ(scePlayGoOpen(&handle, nullptr), 0);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(scePlayGoGetChunkId(handle, ids, 2, &count), 0);
    // With room for two of the five ids, count reports the two written. The third slot stays 0
    // where id 2 would have gone.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);
    // A null list of size 0 asks for the total, while a real list of size 0 is an error.
    EXPECT_EQ(scePlayGoGetChunkId(handle, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(scePlayGoGetChunkId(handle, ids, 0, &count), kErrorBadSize);
    EXPECT_EQ(scePlayGoGetChunkId(handle, ids, 2, nullptr), kErrorBadPointer);

    const u16 asked[3] = {0, 1, 9};
    u8 loci[3] = {0xEE, 0xEE, 0xEE};
    // Chunk 9 is outside the five. The entries before it are already answered when the call fails,
    // and its own slot keeps the 0xEE marker.
    EXPECT_EQ(scePlayGoGetLocus(handle, asked, 3, loci), kErrorBadChunkId);
    EXPECT_EQ(loci[0], 3);
    EXPECT_EQ(loci[1], 3);
    EXPECT_EQ(loci[2], 0xEE);
    EXPECT_EQ(scePlayGoGetLocus(handle, asked, 0, loci), kErrorBadSize);
    EXPECT_EQ(scePlayGoGetLocus(handle, nullptr, 1, loci), kErrorBadPointer);

    PlayGoProgress progress{};
    EXPECT_EQ(scePlayGoGetProgress(handle, asked, 2, &progress), 0);
    // Progress equal to the total means that the chunks count as fully installed.
    EXPECT_EQ(progress.progress_size, 1u);
    EXPECT_EQ(progress.total_size, 1u);
    EXPECT_EQ(scePlayGoGetProgress(handle, asked, 3, &progress), kErrorBadChunkId);
    s32 speed = 0;
    EXPECT_EQ(scePlayGoGetInstallSpeed(handle, &speed), 0);
    EXPECT_EQ(speed, 2);
    EXPECT_EQ(scePlayGoSetToDoList(handle, asked, 0), kErrorBadSize);
    EXPECT_EQ(scePlayGoSetToDoList(handle, nullptr, 1), kErrorBadPointer);

    // Handle 0 and a closed handle fail before any other check.
    EXPECT_EQ(scePlayGoGetLocus(0, nullptr, 0, nullptr), kErrorBadHandle);
    EXPECT_EQ(scePlayGoClose(handle), 0);
    EXPECT_EQ(scePlayGoSetInstallSpeed(handle, 1), kErrorBadHandle);
    EXPECT_EQ(scePlayGoGetProgress(handle, nullptr, 0, nullptr), kErrorBadHandle);
}

} // namespace
