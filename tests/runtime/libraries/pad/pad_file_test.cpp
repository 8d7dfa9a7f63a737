// The pad file, recording and replay inside pad reads, on a scripted device whose clock the test
// moves: what the file's words do and how long they last, when recording writes, and how a
// replay plays, ends and restarts.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/libraries/pad/pad.h"
#include "runtime/libraries/pad/scripted_pad_device.h"
#include "support/scoped_env.h"

namespace {

using namespace PadTest;
using TestSupport::ScopedEnv;

// A file that cannot be opened gives an empty string, just as an empty file does, so a recording
// that was never written shows up as a text mismatch in the test.
std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Member order matters here: members are built in the order they are declared, so the paths exist
// before the variables that hold them, and the variables are set before the pad service is
// constructed. Moving the service above them would let it start with a different environment.
class PadScriptTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal. GoogleTest builds a new fixture for each test, which gives every test
    // a directory of its own.
    std::filesystem::path dir = [] {
        char pattern[] = "/tmp/zq_pad_XXXXXX";
        return std::filesystem::path{mkdtemp(pattern)};
    }();
    std::filesystem::path file = dir / "pad.txt";
    std::filesystem::path recording = dir / "recording.txt";
    // The tests press A for the left stick and Space for cross, so they depend on the built-in key
    // bindings.
    ScopedEnv pad_map{"ZQ_PAD_MAP", nullptr};
    ScopedEnv key_map{"ZQ_KEY_MAP", nullptr};
    ScopedEnv pad_file{"ZQ_PAD_FILE", file.c_str()};
    ScopedEnv record{"ZQ_PAD_RECORD", recording.c_str()};
    // Replay reads the same path that recording writes, so one test can record and then play back
    // its own result.
    ScopedEnv replay{"ZQ_PAD_REPLAY", recording.c_str()};
    MapSettings settings;
    ScriptedPadDevice device;
    PadService pad{device};
    // Seconds, one more for each write. Two writes in quick succession therefore still differ in
    // modification time, even when their text is the same.
    s64 mtime = 1'000'000;

    void SetUp() override {
        ASSERT_EQ(pad.Init(), 0);
        ASSERT_EQ(pad.Open(1, 0, 0), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Writes the pad file with a modification time of its own, as a later write would have.
    void WritePadFile(const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. The time has to be set after that, because a later flush would replace it with
        // the current time.
        std::ofstream{file} << text;
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ++mtime;
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // One read 20 ms after the previous one, so the pad file is looked at every time.
    PadData ReadPad() {
        // The clock moves before the read, so a test that wants a read at a certain offset has to
        // leave these 20 ms out of its own step.
        device.now_us += 20'000;
        PadData data{};
        EXPECT_EQ(pad.ReadState(1, &data), 0);
        return data;
    }
    // The list is the complete set of held keys: a key it leaves out is released, and an empty
    // list releases everything.
    void Press(std::initializer_list<u32> keys) {
        device.keys.fill(0);
        for (u32 key : keys) {
            device.keys[key] = 1;
        }
    }
};

TEST_F(PadScriptTest, TheFilesWordsHoldUntilItChanges) {
    testing::internal::CaptureStdout();
    WritePadFile("cross lx=300\n");
    PadData data = ReadPad();
    EXPECT_EQ(data.buttons, kButtonCross);
    // 300 is cut to the largest stick value, 255.
    EXPECT_EQ(data.left_x, 255);
    // The file is unchanged during these reads, yet its words keep acting. The reads also print
    // nothing, as the expected output below has one line for each of the three writes.
    for (int i = 0; i < 3; ++i) {
        data = ReadPad();
        EXPECT_EQ(data.buttons, kButtonCross);
        EXPECT_EQ(data.left_x, 255);
    }
    // The new text replaces the old words completely, so cross is gone. The value -5 is cut to 0,
    // l2 sets both the button bit and the full trigger value, and touchpad_right adds a touch at
    // 1440, three quarters of the 1920 width.
    WritePadFile("lx=-5 ry=77 l2 touchpad_right");
    data = ReadPad();
    EXPECT_EQ(data.buttons, kButtonL2 | kButtonTouchpad);
    EXPECT_EQ(data.left_x, 0);
    EXPECT_EQ(data.right_y, 77);
    EXPECT_EQ(data.l2, 255);
    ASSERT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touches[0].x, 1440);
    // Without the word the stick is live again (A held: 0), and so are the buttons.
    Press({kA});
    WritePadFile("circle");
    data = ReadPad();
    EXPECT_EQ(data.buttons, kButtonCircle);
    EXPECT_EQ(data.left_x, 0);
    EXPECT_EQ(data.right_y, 128);
    // A file that is gone keeps what was read last.
    std::filesystem::remove(file);
    EXPECT_EQ(ReadPad().buttons, kButtonCircle);
    std::fflush(stdout);
    // The stick numbers are in the order lx, ly, rx, ry, and -1 marks a stick axis the file does
    // not set. In the second line, 0x100100 is the touchpad bit and the L2 bit together.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad file: buttons 0x4000 sticks 255 -1 -1 -1\n"
              "Runtime: pad file: buttons 0x100100 sticks 0 -1 -1 77\n"
              "Runtime: pad file: buttons 0x2000 sticks -1 -1 -1 -1\n");
}

// Calls the parser directly, without a device or a file. A word must match completely and in lower
// case. A value that is not a number leaves its axis unset, while a number too large to hold still
// ends at 255.
TEST_F(PadScriptTest, WordsAreTakenWhole) {
    const struct {
        const char* text;
        u32 buttons;
        // In the order lx, ly, rx, ry; -1 where the text sets nothing.
        std::array<s32, 4> sticks;
        // 0 for touchpad_left and -1 for no touch position. The plain touchpad word presses the
        // button but gives no position.
        s32 touch;
    } cases[] = {
        {"crossx xcross Cross", 0, {-1, -1, -1, -1}, -1},
        {"touchpad_left", kButtonTouchpad, {-1, -1, -1, -1}, 0},
        {"touchpad", kButtonTouchpad, {-1, -1, -1, -1}, -1},
        {"lx=12 ly=+7 rx=abc ry=99999999999999999999", 0, {12, 7, -1, 255}, -1},
        {"up down left right options l3 r3 square triangle l1 r1 r2",
         kButtonUp | kButtonDown | kButtonLeft | kButtonRight | kButtonOptions | kButtonL3 |
             kButtonR3 | kButtonSquare | kButtonTriangle | kButtonL1 | kButtonR1 | kButtonR2,
         {-1, -1, -1, -1},
         -1},
        // 63 characters make a word; the rest is the next word.
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxcircle",
         kButtonCircle,
         {-1, -1, -1, -1},
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const PadFileValues values = ParsePadFile(c.text);
        EXPECT_EQ(values.buttons, c.buttons);
        EXPECT_EQ(values.sticks, c.sticks);
        EXPECT_EQ(values.touch, c.touch);
    }
}

// Movement is summed over all words and over both versions of the file: x is 1.5 + 0.5 + 3 = 5 and
// y is 2 - 1 + 3 = 4. A word with one non-finite part is dropped as a whole, so the 1 in "1,inf"
// does not count either.
TEST_F(PadScriptTest, MouseMovementsAddUpAndNonFiniteOnesAreIgnored) {
    testing::internal::CaptureStdout();
    WritePadFile("mouse=1.5,2 mouse=0.5,-1");
    ReadPad();
    WritePadFile("mouse=nan,1 mouse=1,inf mouse=-inf,0 mouse=3,3");
    ReadPad();
    testing::internal::GetCapturedStdout();
    // The test holds the service's mutex around both calls that take the movement.
    std::scoped_lock lock{pad.Mutex()};
    const auto [x, y] = pad.TakeMouseMovement();
    EXPECT_FLOAT_EQ(x, 5.0f);
    EXPECT_FLOAT_EQ(y, 4.0f);
    // Taking the movement also clears it, so the same movement is not delivered twice.
    const auto [x2, y2] = pad.TakeMouseMovement();
    EXPECT_EQ(x2, 0.0f);
    EXPECT_EQ(y2, 0.0f);
}

TEST_F(PadScriptTest, RecordingWritesALineOnlyWhenTheStateChanges) {
    testing::internal::CaptureStdout();
    ReadPad();
    Press({kF9});
    ReadPad(); // starts at this read
    Press({});
    ReadPad();
    ReadPad();
    Press({kSpace});
    for (int i = 0; i < 5; ++i) {
        ReadPad(); // held: one line
    }
    Press({kSpace, kA});
    ReadPad();
    // This also releases Space and A, so the state does change at this read, and still no line is
    // written for it.
    Press({kF9});
    ReadPad(); // stops: the F9 press is not written
    Press({});
    ReadPad();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad recording started (" + recording.string() + ", F9 stops)\n" +
                  "Runtime: pad recording stopped (" + recording.string() + ")\n");
    // Each line holds the milliseconds since the start, the buttons, the four stick values and the
    // two triggers. With 20 ms between reads, F9 is at 0, the neutral reads at 20 and 40 add
    // nothing, Space first shows at 60 and A joins it at 160.
    EXPECT_EQ(Slurp(recording), "0 0 128 128 128 128 0 0\n"
                                "60 16384 128 128 128 128 0 0\n"
                                "160 16384 0 128 128 128 0 0\n");
}

TEST_F(PadScriptTest, ReplayPlaysTheRecordingEndsOnceAndRestarts) {
    // Parsing stops at the malformed line, so the sample at 20000 is not loaded and the count
    // printed below is 3. The second sample has values above 255 to show that they are cut.
    std::ofstream{recording} << "0 16384 128 128 128 128 0 0\n"
                                "100 8192 0 255 300 1 999 7\n"
                                "10000 0 128 128 128 128 0 0\n"
                                "not a sample\n"
                                "20000 1 1 1 1 1 1 1\n";
    testing::internal::CaptureStdout();
    // A stays held throughout, which tells the two sources apart: a left stick of 0 is live input,
    // and 128 comes from the first or last sample.
    Press({kA});
    PadData data = ReadPad();
    EXPECT_EQ(data.left_x, 0); // live
    WritePadFile("replay");
    data = ReadPad(); // starts here, t = 0: the first sample
    EXPECT_EQ(data.buttons, kButtonCross);
    EXPECT_EQ(data.left_x, 128);
    // 80 ms here and 20 ms in ReadPad make the 100 ms of the second sample.
    device.now_us += 80'000;
    data = ReadPad(); // t = 100
    EXPECT_EQ(data.buttons, kButtonCircle);
    EXPECT_EQ(
        (std::array<u8, 6>{data.left_x, data.left_y, data.right_x, data.right_y, data.l2, data.r2}),
        (std::array<u8, 6>{0, 255, 255, 1, 255, 7}));
    device.now_us += 9'880'000;
    data = ReadPad(); // t = 10,000: the last sample
    EXPECT_EQ(data.buttons, 0u);
    EXPECT_EQ(data.left_x, 128);
    device.now_us += 480'000;
    data = ReadPad(); // t = 10,500: not more than 500 ms after it
    EXPECT_EQ(data.left_x, 128);
    data = ReadPad(); // t = 10,520: finished, live again
    EXPECT_EQ(data.left_x, 0);
    // The file still says replay, but a finished replay does not start again by itself.
    ReadPad();
    // The text is the same and only the modification time is new, and that is enough to start the
    // replay again.
    WritePadFile("replay");
    data = ReadPad();
    EXPECT_EQ(data.buttons, kButtonCross);
    EXPECT_EQ(data.left_x, 128);
    std::fflush(stdout);
    // The line with the sample count appears once although the replay starts twice.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad file: buttons 0x0 sticks -1 -1 -1 -1\n"
              "Runtime: pad replay of 3 samples from " +
                  recording.string() + "\n" +
                  "Runtime: pad replay finished\n"
                  "Runtime: pad file: buttons 0x0 sticks -1 -1 -1 -1\n");
}

TEST_F(PadScriptTest, AReplayReproducesWhatWasRecorded) {
    testing::internal::CaptureStdout();
    Press({kF9});
    ReadPad();
    // From the second entry on, each set of keys differs from the one before, so each produces a
    // recorded line. Releases are included as well as presses.
    const std::vector<std::vector<u32>> script = {{}, {kSpace}, {kSpace, kA}, {kA}, {}, {kA}, {}};
    std::vector<PadData> live;
    for (const std::vector<u32>& keys : script) {
        device.keys.fill(0);
        for (u32 key : keys) {
            device.keys[key] = 1;
        }
        live.push_back(ReadPad());
        // With the 20 ms in ReadPad the reads are 50 ms apart, at 20, 70, 120 and so on up to 320
        // ms after F9.
        device.now_us += 30'000;
    }
    Press({kF9});
    ReadPad();
    // No key is held from here on, so every press seen in the comparison must come from the
    // recording.
    Press({});
    ReadPad();

    WritePadFile("replay");
    ReadPad(); // the replay starts at this read
    const u64 replay_start = device.now_us;
    // Read at the offsets of the recorded reads (the first came 20 ms after F9).
    for (std::size_t i = 0; i < live.size(); ++i) {
        // ReadPad adds 20 ms itself, so they are subtracted here. For i = 2 the read happens 20 +
        // 100 = 120 ms after the replay started.
        device.now_us = replay_start + (20 + 50 * i) * 1000 - 20'000;
        const PadData data = ReadPad();
        EXPECT_EQ(data.buttons, live[i].buttons) << "sample " << i;
        EXPECT_EQ(data.left_x, live[i].left_x) << "sample " << i;
    }
    testing::internal::GetCapturedStdout();
}

// A line needs eight numbers. The second line has seven, which ends the parsing, so the complete
// third line is not taken. A negative time is refused, and the last line may lack its line break.
TEST(PadSamplesTest, StickAndTriggerValuesStayInTheirBytes) {
    const std::vector<PadSample> samples =
        ParsePadSamples("5 7 300 2 3 4 999 5\n6 8 1 2 3 4 5\n7 9 1 2 3 4 5 6\n");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0], (PadSample{5, 7, PackSticks(255, 2, 3, 4), 255, 5}));
    // Formatting writes the values as they were cut, 255 in place of 300 and 999.
    EXPECT_EQ(FormatPadSample(samples[0]), "5 7 255 2 3 4 255 5\n");
    EXPECT_TRUE(ParsePadSamples("-1 0 0 0 0 0 0 0\n").empty());
    EXPECT_EQ(ParsePadSamples("1 2 3 4 5 6 7 8").size(), 1u);
}

} // namespace
