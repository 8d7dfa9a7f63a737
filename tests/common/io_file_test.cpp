/*
 * Drives IoFile against real files through opening, transfer and closing, and checks the result in
 * two ways: by reading the same path back through a separate stream, or by examining text captured
 * from standard error. Written bytes may still sit in the stream's buffer, so tests that compare
 * contents first let the IoFile go out of scope or reopen it. Captures start just before the call
 * whose logging is under test and end before the log is examined.
 */
#include <array>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/io_file.h"
#include "common/temp_dir.h"

namespace {

using Common::FileAccessMode;
using Common::FileType;
using Common::IoFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Stops before the line number, so that edits moving code within io_file.cpp do not break the
// search for it.
constexpr const char* LinePrefix = "GPU [Common.Filesystem] <Error> io_file.cpp:";

// Reads through a stream of its own, so it sees only bytes that have left an IoFile's buffer. A
// file that cannot be opened also gives "", so an empty result alone does not prove that the file
// exists.
std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// The temporary stream is destroyed at the end of the statement, so the text is in the file before
// the caller opens it. Earlier contents are truncated.
void WriteWhole(const std::filesystem::path& path, const std::string& text) {
    std::ofstream{path, std::ios::binary} << text;
}

class IoFileTest : public ::testing::Test {
protected:
    // A fixture member outlives the locals of a test body, so the IoFile objects declared there
    // are closed before this is destroyed.
    TestSupport::TempDir dir_;
};

TEST_F(IoFileTest, SizeCountsUnflushedWrites) {
    IoFile file{dir_.Path() / "blob", FileAccessMode::Create};
    ASSERT_TRUE(file.IsOpen());
    const std::array<u32, 5> words{1, 2, 3, 4, 5};
    const Common::IoResult result = file.WriteSpan(std::span{words});
    EXPECT_TRUE(result.Ok());
    EXPECT_EQ(result.count, 5u);
    // Five 4-byte elements make 20 bytes, and the size must include them although the test has not
    // flushed.
    EXPECT_EQ(file.GetSize(), 20u);
    // The count is in elements of the pointed-to type, not bytes: 2 * 4 = 8 more bytes, and 20 + 8
    // = 28.
    const Common::IoResult more = file.WriteRaw(words.data(), 2);
    EXPECT_EQ(more.count, 2u);
    EXPECT_EQ(file.GetSize(), 28u);
}

TEST_F(IoFileTest, ClosedObjectIsInert) {
    IoFile file;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_FALSE(file.Flush());
    std::array<char, 4> buffer{};
    const Common::IoResult read = file.ReadRaw(buffer.data(), 1, buffer.size());
    // Reading without a stream is no error, just zero elements, so this result looks the same as
    // end of file. Flush, by contrast, reports the missing stream by returning false.
    EXPECT_TRUE(read.Ok());
    EXPECT_EQ(read.count, 0u);
}

TEST_F(IoFileTest, CloseTwiceLogsNothing) {
    IoFile file{dir_.Path() / "twice", FileAccessMode::Create};
    ASSERT_TRUE(file.IsOpen());
    CaptureStderr();
    file.Close();
    // The second call finds no stream and must return without trying to close or log anything.
    file.Close();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(IoFileTest, OpenFailuresAreLoggedAndLeaveTheObjectClosed) {
    struct Case {
        const char* name;
        FileAccessMode mode;
        const char* error_text;
    };
    // Write and ReadWrite do not create a missing file, so they fail just as Read does. The
    // numbers cast to a mode must be refused with the "Invalid argument" text. The texts are the C
    // library's own wording.
    const std::array cases{
        Case{"missing", FileAccessMode::Read, "No such file or directory"},
        Case{"missing", FileAccessMode::Write, "No such file or directory"},
        Case{"missing", FileAccessMode::ReadWrite, "No such file or directory"},
        Case{"any", static_cast<FileAccessMode>(6), "Invalid argument"},
        Case{"any", static_cast<FileAccessMode>(0), "Invalid argument"},
        Case{"any", static_cast<FileAccessMode>(9), "Invalid argument"},
    };
    for (const Case& c : cases) {
        const std::filesystem::path path = dir_.Path() / c.name;
        CaptureStderr();
        IoFile file{path, c.mode};
        const std::string log = GetCapturedStderr();
        EXPECT_FALSE(file.IsOpen()) << static_cast<u32>(c.mode);
        EXPECT_EQ(file.GetSize(), 0u);
        EXPECT_NE(log.find(LinePrefix), std::string::npos) << log;
        // Searched apart from the prefix because the line number stands between the two. The
        // newline at the end makes sure that nothing follows the error text.
        EXPECT_NE(log.find(" Open: Failed to open the file at path=" + path.string() +
                           ", error_message=" + c.error_text + "\n"),
                  std::string::npos)
            << log;
        // A failed open must not leave an empty file behind, whichever mode was asked for.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// Each block closes its IoFile before the contents are compared, and each step starts from what
// the one before left: "abc", "abcabc", "Xbcabc", then nothing.
TEST_F(IoFileTest, ModesCreateTruncateAndAppend) {
    const std::filesystem::path path = dir_.Path() / "modes";
    const std::string abc = "abc";
    {
        IoFile file{path, FileAccessMode::Create, FileType::Text};
        ASSERT_TRUE(file.IsOpen());
        EXPECT_TRUE(file.WriteSpan(std::span{abc}).Ok());
    }
    EXPECT_EQ(ReadWhole(path), "abc");
    {
        IoFile file{path, FileAccessMode::Append};
        EXPECT_TRUE(file.WriteSpan(std::span{abc}).Ok());
    }
    EXPECT_EQ(ReadWhole(path), "abcabc");
    {
        IoFile file{path, FileAccessMode::Write}; // existing file: not truncated, writes at 0
        const std::string x = "X";
        EXPECT_TRUE(file.WriteSpan(std::span{x}).Ok());
    }
    EXPECT_EQ(ReadWhole(path), "Xbcabc");
    {
        IoFile file{path, FileAccessMode::Create, static_cast<FileType>(2)}; // binary
        // Opening with Create has already dropped the six bytes of "Xbcabc", before any write.
        EXPECT_EQ(file.GetSize(), 0u);
    }
    EXPECT_EQ(ReadWhole(path), "");
    {
        IoFile file{dir_.Path() / "appended", FileAccessMode::ReadAppend};
        EXPECT_TRUE(file.IsOpen()); // created when missing
    }
}

TEST_F(IoFileTest, ReadsWhatRemainsWithoutError) {
    const std::filesystem::path path = dir_.Path() / "short";
    WriteWhole(path, "0123456789");
    IoFile file{path, FileAccessMode::Read};
    ASSERT_EQ(file.GetSize(), 10u);
    // Larger than the file on purpose: asking for 64 bytes where 10 remain must give a short
    // count, not an error.
    std::vector<char> buffer(64, '\0');
    const Common::IoResult result = file.ReadRaw(buffer.data(), 1, buffer.size());
    EXPECT_TRUE(result.Ok());
    EXPECT_EQ(result.count, 10u);
    EXPECT_EQ(std::string(buffer.data(), 10), "0123456789");
    // Whole elements only: 10 bytes hold two 4-byte elements.
    file.Open(path, FileAccessMode::Read);
    // Reopening puts the position back at the start. Four elements ask for 16 bytes, but only 10
    // are there, so 10 / 4 = 2 are counted and the last two bytes are not.
    std::array<u32, 4> words{};
    EXPECT_EQ(file.ReadRaw(words.data(), sizeof(u32), words.size()).count, 2u);
}

TEST_F(IoFileTest, WritingAnEmptySpanDoesNothing) {
    IoFile file{dir_.Path() / "empty", FileAccessMode::Create};
    CaptureStderr();
    // A default-constructed span has a null data pointer as well as no elements, so this covers
    // both.
    const Common::IoResult result = file.WriteSpan(std::span<const u8>{});
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(result.Ok());
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(file.GetSize(), 0u);
}

TEST_F(IoFileTest, ReopeningClosesTheFormerStream) {
    const std::filesystem::path first = dir_.Path() / "first";
    IoFile file{first, FileAccessMode::Create};
    const std::string text = "pending";
    EXPECT_TRUE(file.WriteSpan(std::span{text}).Ok());
    // Neither Close nor Flush is called first: Open itself has to finish with the old stream, or
    // "pending" would be missing below.
    file.Open(dir_.Path() / "second", FileAccessMode::Create);
    EXPECT_EQ(ReadWhole(first), "pending"); // the buffered bytes reached the file on close
    EXPECT_EQ(file.GetPath(), dir_.Path() / "second");
}

TEST_F(IoFileTest, SizeOfARemovedFileIsLoggedAsZero) {
    const std::filesystem::path path = dir_.Path() / "gone";
    IoFile file{path, FileAccessMode::Create};
    // On POSIX systems the open stream survives the removal of its name. The size is looked up by
    // path, so that lookup fails and 0 is returned while the error goes to the log.
    std::filesystem::remove(path);
    CaptureStderr();
    EXPECT_EQ(file.GetSize(), 0u);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(" GetSize: Failed to retrieve the file size of path=" + path.string() +
                       ", ec_message=No such file or directory\n"),
              std::string::npos)
        << log;
}

// Read and write errors are reported to the caller, which goes on.
TEST_F(IoFileTest, ReadErrorIsReturnedAndLogged) {
    IoFile file{dir_.Path(), FileAccessMode::Read}; // a directory opens, but cannot be read
    ASSERT_TRUE(file.IsOpen());
    std::array<char, 16> buffer{};
    CaptureStderr();
    const Common::IoResult result = file.ReadRaw(buffer.data(), 1, buffer.size());
    const std::string log = GetCapturedStderr();
    EXPECT_FALSE(result.Ok());
    EXPECT_EQ(result.count, 0u);
    EXPECT_NE(log.find(" ReadRaw: Failed to read file, error = Is a directory\n"),
              std::string::npos)
        << log;
}

TEST_F(IoFileTest, WriteErrorIsReturnedAndLogged) {
    // This Linux device accepts an open but fails writes for lack of space, which gives a
    // repeatable error without filling a disk.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    IoFile file{"/dev/full", FileAccessMode::Create};
    ASSERT_TRUE(file.IsOpen());
    // Larger than the stream's buffer, so the write reaches the device inside the call.
    const std::vector<u8> data(1 << 20, 0x5a);
    CaptureStderr();
    const Common::IoResult result = file.WriteSpan(std::span{data});
    const std::string log = GetCapturedStderr();
    EXPECT_FALSE(result.Ok());
    // How much counts as written before the failure depends on buffering, so only a shortfall is
    // checked.
    EXPECT_LT(result.count, data.size());
    EXPECT_NE(log.find(" WriteRaw: Failed to write to file, error = No space left on device\n"),
              std::string::npos)
        << log;

    // Buffered bytes fail later: the flush reports it, and so does the close.
    const std::array<u8, 3> small{1, 2, 3};
    // Three bytes fit in the buffer, so the write succeeds and the error first shows in the flush.
    EXPECT_TRUE(file.WriteSpan(std::span{small}).Ok());
    EXPECT_FALSE(file.Flush());
    // Capturing flushes every stream, so the bytes the close must fail on are written after it.
    CaptureStderr();
    static_cast<void>(file.WriteSpan(std::span{small}));
    file.Close();
    const std::string close_log = GetCapturedStderr();
    // A failed close still leaves the object closed, so the caller cannot retry it.
    EXPECT_FALSE(file.IsOpen());
    EXPECT_NE(close_log.find(" Close: Failed to close the file at path=/dev/full, "
                             "ec_message=No space left on device\n"),
              std::string::npos)
        << close_log;
}

} // namespace
