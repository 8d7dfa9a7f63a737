// The frame capture without a device: a two-frame stream of passes fed to the binding, pass, draw
// and dispatch hooks in the rasterizer's order writes the golden capture file
// (frame_capture_two_frames.txt); the note and resource limits; buffer dumps; a display buffer
// with a second target is no frame boundary; an unwritable directory and a file cut short; the
// frame-count switch; the detail texts of draws, textures, blending and vertex buffers.

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "video_core/amdgpu/display_buffers.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/frame_capture_note.h"

namespace {

using namespace FrameCapture;
using TestSupport::ScopedEnv;

constexpr u32 Rgba8 = 37; // VK_FORMAT_R8G8B8A8_UNORM
constexpr u32 Bgra8 = 44; // VK_FORMAT_B8G8R8A8_UNORM
constexpr u32 D32 = 126;  // VK_FORMAT_D32_SFLOAT
// SetUp registers this address as a display buffer. The offscreen address is never registered, so
// a pass into it can neither start nor end a frame.
constexpr u64 Display = 0x10000000;
constexpr u64 Offscreen = 0x20000000;

const CaptureTarget DisplayTarget{Display, Bgra8, 1920, 1080};
const CaptureTarget OffscreenTarget{Offscreen, Rgba8, 640, 360};
const CaptureTarget DepthTarget{0x30000000, D32, 640, 360};
const CaptureTarget TextureTarget{0x40000000, Rgba8, 256, 256};

/// Starts each test with no capture and empty records.
class Capture : public ::testing::Test {
protected:
    // The display address is registered outside the capture state, and Clear does not remove it
    // again. Clear then puts the shared state back to Off and empty, so the order of the tests
    // does not matter to the records.
    void SetUp() override {
        VideoCore::AddDisplayBufferAddress(Display);
        Clear();
    }
    void TearDown() override { Clear(); }
    // State() is one record shared by the hooks and the tests. Pending resources and notes have to
    // go as well as the passes, since the next draw would otherwise attach leftovers to a pass of
    // a different test.
    static void Clear() {
        SetMode(Off);
        CaptureState& state = State();
        state.passes.clear();
        state.pending_resources.clear();
        state.pending_notes.clear();
        state.pass_open = false;
    }
    /// `draws` draws of 6 indices into `colors` (and `depth`), fed as the rasterizer feeds them:
    /// each draw's bound images first, then the pass hook, then the draw.
    static void Pass(std::vector<CaptureTarget> colors, CaptureTarget depth, u32 draws,
                     std::vector<ResourceRecord> bound = {}) {
        // The pass hook runs before every draw with the same targets, so a Pass call with several
        // draws also relies on repeated targets staying in one record. The second draw argument
        // alternates: three draws send 0xAAAA0000, 0xAAAA0001 and 0xAAAA0000, which gives both a
        // new and a repeated value.
        for (u32 i = 0; i < draws; ++i) {
            Bind(bound);
            OnRenderPass(colors, depth);
            OnDraw(6, 0xAAAA0000 + i % 2, 0xBBBB0000);
        }
    }
    /// Texture binding's report of the images the next draw or dispatch binds.
    static void Bind(const std::vector<ResourceRecord>& bound) {
        // Records go straight into the pending list and belong to no pass yet. The next draw or
        // dispatch takes them, so Bind has to come before that call.
        for (const ResourceRecord& record : bound) {
            State().pending_resources.push_back(record);
        }
    }
    TestSupport::TempDir dir;
};

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The iterator promises no order and does not enter subdirectories, so callers check that there is
// exactly one file before they use the first. A directory that does not exist throws, which fails
// the test.
std::vector<std::filesystem::path> Files(const std::string& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator{dir}) {
        files.push_back(entry.path());
    }
    return files;
}

// Runs the whole life of a capture, Armed to Capturing to Off. Passes before the first display
// pass are ignored, two frames are recorded, and the third display pass only closes the capture
// and writes the file.
TEST_F(Capture, TwoFrameStreamWritesTheGoldenFile) {
    ScopedEnv frames{"ZQ_CAPTURE_FRAMES", "2"};
    ScopedEnv where{"ZQ_CAPTURE_DIR", dir.Path().c_str()};
    // A capture file opens with the address of the presented buffer. Setting the last flip address
    // first keeps that input fixed for the comparison with the golden file.
    VideoCore::GetDisplayState().last_flip_address.store(Display);
    SetMode(Armed);
    // Before the first display pass nothing is kept.
    State().pending_notes.push_back("dropped while armed");
    Pass({OffscreenTarget}, DepthTarget, 2, {{TextureTarget, 0}});
    EXPECT_EQ(Mode(), Armed);
    EXPECT_TRUE(State().passes.empty());
    // Both draws bound a texture, yet nothing is left pending: resources of draws made while the
    // capture stays armed are discarded. Kept ones would show up in the first captured pass.
    EXPECT_TRUE(State().pending_resources.empty());

    // Frame 1: the display pass starts the capture, and its first draw keeps the image it bound
    // while the capture was only armed.
    Pass({DisplayTarget}, {}, 1, {{TextureTarget, 0}});
    ASSERT_EQ(Mode(), Capturing);
    std::vector<u8> floats(8);
    const f32 values[2]{1.5f, -2.0f};
    std::memcpy(floats.data(), values, sizeof(values));
    // The dump waits as a pending note until a draw collects it. The display pass has already
    // drawn, so the two floats belong to the first draw of the offscreen pass that follows.
    DumpBoundBuffer(0xCCCC, 3, 0x4000, floats.data(), floats.size());
    Pass({OffscreenTarget, {}}, DepthTarget, 3, {{TextureTarget, 0}});
    OnDispatch(0xC0DE, 4, 2, 1);
    OnDispatch(0xC0DE, 4, 2, 1);
    // A dispatch has no pass hook, so its images are bound directly before it. This one belongs to
    // the 0xF00D dispatch alone, as the two before it have already run.
    Bind({{OffscreenTarget, 1}});
    OnDispatch(0xF00D, 1, 1, 1);
    OnIndirectDispatch(0xBEEF, 0x5000);
    // Frame 2.
    Pass({DisplayTarget}, {}, 2);
    // Two draws into the display buffer count as one boundary. If each draw counted, the second
    // would already have used up the two frames and ended the capture here.
    EXPECT_EQ(Mode(), Capturing);
    Pass({}, DepthTarget, 1);
    // The next display pass ends the capture.
    ::testing::internal::CaptureStdout();
    // This pass goes past the two requested frames, so its pass hook writes the file and switches
    // to Off. Its own draw then arrives with the capture off and leaves no record, which is why
    // the pass list is empty below.
    Pass({DisplayTarget}, {}, 1);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Mode(), Off);
    EXPECT_TRUE(State().passes.empty());

    const std::vector<std::filesystem::path> files = Files(dir.Path());
    ASSERT_EQ(files.size(), 1u);
    // The digits in the name can differ from run to run, so only the pattern is checked, and the
    // messages are compared using the name found in the directory.
    EXPECT_THAT(files[0].filename().string(),
                ::testing::MatchesRegex("frame_[0-9]{8}-[0-9]{6}_[0-9]+\\.txt"));
    const std::string golden = ReadFile(std::filesystem::path{TestSupport::SourceDir()} /
                                        "tests/video_core/renderer_vulkan/"
                                        "frame_capture_two_frames.txt");
    // ReadFile gives an empty string for a file it cannot open. Stopping here tells a missing
    // golden file apart from one whose text differs.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(ReadFile(files[0]), golden);
    const std::string path = files[0].string();
    // Two lines are expected: one from writing the file, and one that repeats the capture note
    // with the same prefix. The note itself is checked without the prefix.
    EXPECT_EQ(output, "Frame capture: 8 passes written to " + path +
                          "\nFrame capture: Frame captured (8 passes): " + path + "\n");
    EXPECT_EQ(GetCaptureNote(), "Frame captured (8 passes): " + path);
}

// Only a pass whose sole color target is a display buffer marks a frame. An unset frame count
// means one frame, so a pass wrongly taken for a boundary would end this capture at once and leave
// a file in the directory.
TEST_F(Capture, DisplayBufferWithASecondTargetIsNoFrameBoundary) {
    ScopedEnv where{"ZQ_CAPTURE_DIR", dir.Path().c_str()};
    SetMode(Armed);
    Pass({DisplayTarget, OffscreenTarget}, {}, 1);
    EXPECT_EQ(Mode(), Armed);
    Pass({DisplayTarget}, {}, 1);
    ASSERT_EQ(Mode(), Capturing);
    Pass({DisplayTarget, OffscreenTarget}, {}, 1);
    EXPECT_EQ(Mode(), Capturing) << "an ordinary pass ended the capture";
    ASSERT_EQ(State().passes.size(), 2u);
    // Repeated draws into the same targets stay in one pass.
    Pass({DisplayTarget, OffscreenTarget}, {}, 3);
    // The earlier draw and these three share the same targets, so the second record grows to 1 + 3
    // = 4 draws and no third record appears.
    ASSERT_EQ(State().passes.size(), 2u);
    EXPECT_EQ(State().passes[1].count, 4u);
    EXPECT_TRUE(Files(dir.Path()).empty());
}

TEST_F(Capture, OnlyFourDrawsKeepNotesAndAPassListsAtMost32Resources) {
    // Setting Capturing directly skips the wait for a display pass, so an offscreen pass can be
    // recorded at once. The pass hook still has to run first, because draws are added to the
    // record it opens.
    SetMode(Capturing);
    OnRenderPass(std::vector<CaptureTarget>{OffscreenTarget}, {});
    for (u32 draw = 0; draw < 5; ++draw) {
        State().pending_notes.push_back("draw " + std::to_string(draw));
        // The same sampled image bound by every draw is listed once.
        State().pending_resources.push_back({DisplayTarget, 0});
        OnDraw(3, 1, 2);
    }
    // This reference points into the pass vector and stays valid only while no further pass is
    // added, so the merge below works on the record that is already open.
    PassRecord& pass = State().passes.back();
    EXPECT_EQ(pass.notes, (std::vector<std::string>{"draw 0", "draw 1", "draw 2", "draw 3"}));
    // The fifth note is dropped, not left pending, so it cannot turn up at a later pass.
    EXPECT_TRUE(State().pending_notes.empty());
    // The display image already holds one of the 32 places, so 31 of these 40 distinct images fit:
    // i = 0 to 30. The last entry is therefore 0x1000 + 30 * 0x1000 = 0x1F000, and the other nine
    // are discarded along with the pending list.
    for (u32 i = 0; i < 40; ++i) {
        State().pending_resources.push_back({{0x1000u + i * 0x1000, Rgba8, 8, 8}, 1});
    }
    MergeBoundResources(pass);
    ASSERT_EQ(pass.resources.size(), MaxResources);
    EXPECT_EQ(pass.resources[0].target.address, Display);
    EXPECT_EQ(pass.resources[31].target.address, 0x1000u + 30 * 0x1000);
    EXPECT_TRUE(State().pending_resources.empty());
}

TEST_F(Capture, BufferDumpsShowAtMost256Words) {
    std::vector<f32> words(500);
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<f32>(i) * 0.25f;
    }
    // The dump is kept even though the mode is Off here. Only whole words are shown: 6 bytes hold
    // one float, and the last two bytes appear only in the printed size.
    DumpBoundBuffer(0x1234, 2, 0x8000, words.data(), 6);
    DumpBoundBuffer(0x1234, 2, 0x8000, words.data(), 2000);
    const std::vector<std::string>& notes = State().pending_notes;
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "  buffer stage 0000000000001234 slot 2 at 0x8000 size 6:\n    [  0]"
                        "            0");
    const std::string& big = notes[1];
    // The 2000 bytes are 500 words, cut to 256. At eight words a row that is 32 rows, each begun
    // by a line break. The last row starts at word 248, whose value is 248 * 0.25 = 62, and ends
    // with word 255 at 63.75.
    EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 32);
    EXPECT_THAT(big, ::testing::EndsWith("\n    [248]           62        62.25         62.5"
                                         "        62.75           63        63.25         63.5"
                                         "        63.75"));
}

TEST_F(Capture, UnwritableDirectoryPrintsBothMessages) {
    // A plain file stands where the directory should be. No file can be created below it, not even
    // by root, whom permission bits on a real directory would not stop.
    const std::string file_in_the_way = (dir.Path() / "plain").string();
    std::FILE* f = std::fopen(file_in_the_way.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ScopedEnv where{"ZQ_CAPTURE_DIR", file_in_the_way.c_str()};
    ::testing::internal::CaptureStdout();
    WriteCapture(0);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(output,
                ::testing::MatchesRegex(
                    "Frame capture: cannot write .*/plain/frame_.*\\.txt\n"
                    "Frame capture: Capture failed: cannot write .*/plain/frame_.*\\.txt\n"));
    EXPECT_THAT(GetCaptureNote(), ::testing::StartsWith("Capture failed: cannot write "));
}

// The file-size limit stops the file after 1 KiB: the capture text (over 4 KiB) does not all reach
// it, and the capture says so.
TEST_F(Capture, AFileNotFullyWrittenIsReportedAsNotWritten) {
    ScopedEnv where{"ZQ_CAPTURE_DIR", dir.Path().c_str()};
    PassRecord pass;
    pass.note = std::string(4096, 'x');
    State().passes.push_back(std::move(pass));
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit previous = limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
    // soft limit again without special rights.
    limit.rlim_cur = 1024;
    // A write past the limit raises SIGXFSZ, which by default kills the process. With the signal
    // ignored, the write fails with an error that WriteCapture can report. This has to be in place
    // before the write.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    ::testing::internal::CaptureStdout();
    WriteCapture(0);
    const std::string output = ::testing::internal::GetCapturedStdout();
    // The limit holds for every file the process writes, including the temporary file GoogleTest
    // captures output in, so the messages must fit in 1 KiB too. Limit and signal handler are put
    // back before the checks.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_THAT(output, ::testing::MatchesRegex("Frame capture: cannot write .*/frame_.*\\.txt\n"
                                                "Frame capture: Capture failed: cannot write "
                                                ".*/frame_.*\\.txt\n"));
    EXPECT_THAT(GetCaptureNote(), ::testing::StartsWith("Capture failed: cannot write "));
}

TEST_F(Capture, WithoutADirectoryTheUserDirectoryTakesTheFile) {
    ScopedEnv where{"ZQ_CAPTURE_DIR", ""};
    ScopedEnv user{"ZQ_GPU_USER_DIR", dir.Path().c_str()};
    ::testing::internal::CaptureStdout();
    // The output is captured only to keep it out of the test log. The test does not create the
    // captures directory itself, so WriteCapture has to. With no passes recorded, the file holds
    // just the line with the presented buffer.
    WriteCapture(0x1000);
    ::testing::internal::GetCapturedStdout();
    const std::vector<std::filesystem::path> files = Files((dir.Path() / "captures").string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadFile(files[0]), "presented buffer 0x1000\n");
}

TEST_F(Capture, DetailTextsExtendTheLastPassOnly) {
    AppendToNote("\n  lost"); // no pass record yet
    SetMode(Capturing);
    OnRenderPass(std::vector<CaptureTarget>{OffscreenTarget}, {});
    AppendToNote("\n  one");
    AppendToNote("\n  two");
    ASSERT_EQ(State().passes.size(), 1u);
    // Texts are joined exactly as given, with no separator added, so each caller supplies its own
    // line break and indentation.
    EXPECT_EQ(State().passes[0].note, "\n  one\n  two");
    // A pass opened without a draw is still listed, with zero counts. A zero address prints as a
    // plain 0 without the 0x prefix, and an absent depth target as a dash.
    EXPECT_EQ(FormatCapture(State().passes, 0), "presented buffer 0\n"
                                                "\n#0 PASS draws 0 (indices 0), vs/ps\n"
                                                "  color0 0x20000000 R8G8B8A8Unorm 640x360\n"
                                                "  depth  -\n"
                                                "  note: \n  one\n  two\n");
}

TEST(CaptureDetail, DrawLineShowsTheScreenScissorSignedAndTheOthersIn15Bits) {
    DrawDetail draw;
    draw.primitive_type = 4;
    draw.count = 3;
    draw.pixel_hash = 0xBEEF;
    // Scales and offsets are printed with one decimal, so the offset 0.04 comes out as 0.0.
    draw.x_scale = 32.0f;
    draw.y_scale = -16.5f;
    draw.x_offset = 32.0f;
    draw.y_offset = 0.04f;
    // Each scissor is two words, top left and bottom right, with x in the low half and y in the
    // high half. The same half 0xFFFF reads as -1 in the screen scissor but as 32767 in the
    // others, which drop bit 15.
    draw.screen_scissor = {0xFFF8FFFF, 0x00400040};   // (-1, -8) to (64, 64)
    draw.generic_scissor = {0x80008000, 0x00400040};  // bit 15 cleared: (0, 0)
    draw.viewport_scissor = {0x00010002, 0xFFFFFFFF}; // (2, 1) to (32767, 32767)
    draw.window_scissor = {0, 0x00200010};
    EXPECT_EQ(
        FormatDrawDetail(draw),
        "\n  draw prim 4 idx 3 ps 0000beef vp scale 32.0,-16.5 off 32.0,0.0 screen -1,-8-64,64 "
        "generic 0,0-64,64 vpsc 2,1-32767,32767 window 0,0-16,32");
}

TEST(CaptureDetail, TextureLineReadsTheTSharpFields) {
    // 0x12_3456_7800 >> 8 over dwords 0-1; 1024x512, pitch 1024, data format 10, number format
    // 9, tiling index 13.
    const std::array<u32, 8> sharp{
        0x12345678u, 10u << 20 | 9u << 26, 1023u | 511u << 14, 13u << 20, 1023u << 13, 0, 0, 0};
    EXPECT_EQ(TextureDetailAddress(sharp), 0x1234567800u);
    // The size is one byte for each texel, 524288 here, and does not depend on the data format.
    // Width, height and pitch are stored minus one, which is why the words above hold 1023 and
    // 511.
    EXPECT_EQ(TextureDetailBytes(sharp), 1024u * 512u);
    EXPECT_EQ(FormatTextureDetail(sharp, 0xABC),
              "\n    tex 0x1234567800 1024x512 pitch 1024 fmt 10/9 tile 13 hash 0000000000000abc");
    // 16384 x 16384 texels hash only their first 16 MiB.
    const std::array<u32, 8> huge{0, 0, 0x3FFFu | 0x3FFFu << 14, 0, 0, 0, 0, 0};
    EXPECT_EQ(TextureDetailBytes(huge), 16u << 20);
}

TEST(CaptureDetail, BlendLineNeedsBlendingATargetBaseAndAFormat) {
    // Bit 30 switches blending on, the source factor starts at bit 0, the function at bit 5 and
    // the destination factor at bit 8. The two digits after z are depth test and depth write, so Z
    // enabled but not written prints 10.
    constexpr u32 Blend = 1u << 30 | 4u | 5u << 8 | 1u << 5;
    constexpr u32 Depth = 1u << 1; // Z enabled, not written
    constexpr u32 Info = 10u << 2;
    EXPECT_EQ(FormatBlendLine(0xBEEF, 6, Blend, Depth, 0x1000, Info),
              "\n  blend ps 0000beef idx 6: src 4 dst 5 func 1 z 10");
    // Each of these calls takes away one condition: the blend bit, the target base, then the
    // format. An Info of 3 sets only bits 0 and 1, while the format starts at bit 2, so it reads
    // as format zero.
    EXPECT_EQ(FormatBlendLine(0xBEEF, 6, Blend & ~(1u << 30), Depth, 0x1000, Info), "");
    EXPECT_EQ(FormatBlendLine(0xBEEF, 6, Blend, Depth, 0, Info), "");
    EXPECT_EQ(FormatBlendLine(0xBEEF, 6, Blend, Depth, 0x1000, 3u), "") << "format bits clear";
}

TEST(CaptureDetail, VertexBufferLineShowsUpToFourRecordsOfUpToEightFloats) {
    std::vector<f32> floats(64);
    for (std::size_t i = 0; i < floats.size(); ++i) {
        floats[i] = static_cast<f32>(i) + 0.5f;
    }
    // A view of the first `count` bytes of the floats. The 64 floats are 256 bytes, well above the
    // 72 that the largest case asks for.
    const auto bytes = [&](u64 count) {
        return std::span<const u8>{reinterpret_cast<const u8*>(floats.data()), count};
    };
    struct Case {
        u32 stride;
        u32 records;
        u64 shown_bytes;
        std::string text;
    };
    const Case cases[]{
        {8, 3, 24,
         "\n    vb stride 8 size 24 hash 0000000000000001: | 0.5 1.5 | 2.5 3.5 | 4.5 5.5"},
        // Five records of 12 bytes: four shown.
        {12, 5, 48,
         "\n    vb stride 12 size 60 hash 0000000000000001: | 0.5 1.5 2.5 | 3.5 4.5 5.5 | 6.5 7.5 "
         "8.5"
         " | 9.5 10.5 11.5"},
        // A stride of 40: eight floats of each record.
        {40, 2, 72,
         "\n    vb stride 40 size 80 hash 0000000000000001: | 0.5 1.5 2.5 3.5 4.5 5.5 6.5 7.5"
         " | 10.5 11.5 12.5 13.5 14.5 15.5 16.5 17.5"},
        // No stride: the record count is bytes, and no record is shown.
        {0, 100, 0, "\n    vb stride 0 size 100 hash 0000000000000001:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stride);
        // The bytes run up to the last float shown, not to the end of the last record. With stride
        // 40 and two records that is 40 + 32 = 72 of 80 bytes; with stride 12 and five records,
        // four records of 12 are 48 of 60.
        EXPECT_EQ(VertexDetailRecordBytes(c.stride, c.records), c.shown_bytes);
        const u64 size = c.stride != 0 ? u64{c.records} * c.stride : c.records;
        EXPECT_EQ(FormatVertexBufferDetail(c.stride, c.records, size, 1, bytes(c.shown_bytes)),
                  c.text);
    }
    EXPECT_EQ(FormatVertexBufferDetail(4, 1, 4, 0x10, bytes(4)),
              "\n    vb stride 4 size 4 hash 0000000000000010: | 0.5");
}

// A null pointer stands for an unset variable. Text that is no number also gives one, so the
// result is at least one frame for each of these inputs.
TEST(CaptureFrames, UnsetZeroAndNegativeMeanOne) {
    struct Case {
        const char* value;
        u32 frames;
    };
    for (const Case c : {Case{nullptr, 1}, Case{"0", 1}, Case{"-3", 1}, Case{"2", 2},
                         Case{"12", 12}, Case{"x", 1}}) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        EXPECT_EQ(CaptureFrames(c.value), c.frames);
    }
}

} // namespace
