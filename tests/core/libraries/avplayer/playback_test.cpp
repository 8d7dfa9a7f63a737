// Playing generated movies through the library functions, with the game's callbacks over the
// file in memory and its allocator handing out blocks between guard pages.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/avplayer/avplayer.h"
#include "core/memory/gpu_hooks.h"
#include "fake_game.h"
#include "log_capture.h"
#include "media_maker.h"
#include "support/hang_guard.h"

namespace AvPlayerTest {
namespace {

using Clock = std::chrono::steady_clock;

// Ties one library player to the fake game it plays for. The expected order is Open,
// EnableAllStreams, sceAvPlayerStart, then Drain; with auto start a test adds the source itself
// and skips the middle steps. The destructor closes whatever handle is still set.
class Player {
public:
    // The movie is taken by value and moved into the game, so a test that passes its vector by
    // name keeps its own copy. A null language leaves the record without a default language.
    explicit Player(std::vector<u8> movie, bool auto_start = false, s32 buffers = 2,
                    const char* language = nullptr)
        : game{std::move(movie)} {
        InitRecord init = game.Init(auto_start, buffers);
        init.default_language = language;
        handle = sceAvPlayerInit(&init);
    }
    // Closes in the destructor body, so the player is gone before the members are destroyed.
    ~Player() { Close(); }

    // May be called more than once: the handle is cleared after the first close. A test whose game
    // callback has closed the player sets handle to null itself, which turns this into a no-op.
    void Close() {
        if (handle != nullptr) {
            EXPECT_EQ(sceAvPlayerClose(handle), 0);
            handle = nullptr;
        }
    }

    /// Adds the movie and waits for its streams (StateReady).
    bool Open() {
        // A refused source returns false at once, without waiting for an event that would not
        // come. With auto start no StateReady is sent, so such tests call sceAvPlayerAddSource
        // directly.
        return sceAvPlayerAddSource(handle, "movie.mp4") == 0 &&
               game.WaitForEvent(PlayerEventId::StateReady);
    }

    // The streams are known only once the source is ready, so this belongs after Open and before
    // sceAvPlayerStart. A negative count, should the call fail, enables nothing.
    void EnableAllStreams() {
        const s32 count = sceAvPlayerStreamCount(handle);
        for (s32 i = 0; i < count; ++i) {
            EXPECT_EQ(sceAvPlayerEnableStream(handle, static_cast<u32>(i)), 0);
        }
    }

    /// Takes pictures and audio blocks as they come until the player has sent a further StateStop
    /// and has nothing left, or `enough` says so; false at the hang guard.
    bool Drain(const std::function<void(const FrameInfoEx&)>& on_picture,
               const std::function<void(const FrameInfo&)>& on_audio = {},
               const std::function<bool()>& enough = {}) {
        // One deadline for the whole drain, not one per picture: steady progress does not extend
        // it.
        const auto deadline = Clock::now() + TestSupport::kHangGuard;
        // Counting from the events already recorded lets a player be drained again after a stop:
        // with one StateStop on record, the loop waits for the second.
        const int stops_before = game.CountEvents(PlayerEventId::StateStop);
        while (Clock::now() < deadline) {
            // Asked at the top of each round, before anything is taken, so a caller that stops at
            // 25 pictures gets exactly 25. A callback that returns false each time can also serve
            // as a hook run once per round.
            if (enough && enough()) {
                return true;
            }
            FrameInfoEx picture{};
            FrameInfo audio{};
            bool took = false;
            // Each round tries both kinds, so that neither queue fills up while the other is being
            // emptied. What is taken without a callback is simply dropped, and still counts as
            // progress.
            if (sceAvPlayerGetVideoDataEx(handle, &picture)) {
                took = true;
                if (on_picture) {
                    on_picture(picture);
                }
            }
            if (sceAvPlayerGetAudioData(handle, &audio)) {
                took = true;
                if (on_audio) {
                    on_audio(audio);
                }
            }
            // StateStop is looked at only when both calls came back empty: pictures and blocks
            // still queued when the event arrives are handed over first.
            if (!took) {
                if (game.CountEvents(PlayerEventId::StateStop) > stops_before) {
                    return true;
                }
                // Gives the player's threads time to fill the queues instead of spinning on them.
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
        }
        return false;
    }

    // Declared before the handle and still alive while ~Player closes it, because the closing
    // player hands blocks back to the game and may still send events to it.
    FakeGame game;
    AvPlayerInstance* handle = nullptr;
};

// Compares one taken picture with FFmpeg's decode: first the numbers in the details record, then
// each row of both planes. An ASSERT in here leaves only this function, so the calling test runs
// on after a mismatch.
void CheckPicture(const FrameInfoEx& frame, const ReferencePicture& expected) {
    const u32 width = static_cast<u32>(expected.width);
    const u32 height = static_cast<u32>(expected.height);
    // Rows are padded to a multiple of 64 bytes and the height to a multiple of 16: 720x480 gives
    // a pitch of 768 and 480 rows, 1920x1080 a pitch of 1920 and 1088 rows.
    const u32 pitch = (width + 63) / 64 * 64;
    const u32 aligned = (height + 15) / 16 * 16;
    // The reported width is rounded to 16, not to the pitch's 64: for a 720-wide picture it stays
    // 720 while the pitch is 768.
    EXPECT_EQ(GetAt<u32>(frame.details, 0), (width + 15) / 16 * 16);
    EXPECT_EQ(GetAt<u32>(frame.details, 4), aligned);
    EXPECT_EQ(GetAt<u32>(frame.details, 20), 0u);               // crop left
    // The right crop is counted from the pitch, not from the width reported at offset 0: 768 - 720
    // = 48 columns.
    EXPECT_EQ(GetAt<u32>(frame.details, 24), pitch - width);    // crop right
    EXPECT_EQ(GetAt<u32>(frame.details, 28), 0u);               // crop top
    EXPECT_EQ(GetAt<u32>(frame.details, 32), aligned - height); // crop bottom
    EXPECT_EQ(GetAt<u32>(frame.details, 36), pitch);
    EXPECT_EQ(frame.details[40], 8);
    EXPECT_EQ(frame.details[41], 8);
    const u8* luma = frame.data;
    // Chroma starts after the padded luma rows, not after the visible ones: for 1920x1080 at 1088
    // * 1920 = 2,088,960 bytes.
    const u8* chroma = frame.data + static_cast<std::size_t>(aligned) * pitch;
    for (u32 y = 0; y < aligned; ++y) {
        // Padding rows repeat the last real row: for a height of 1080, rows 1080 to 1087 must
        // equal row 1079. The bytes between width and pitch are not compared.
        const u32 source = std::min(y, height - 1);
        ASSERT_EQ(std::memcmp(luma + static_cast<std::size_t>(y) * pitch,
                              expected.luma.data() + static_cast<std::size_t>(source) * width,
                              width),
                  0)
            << "luma row " << y;
    }
    for (u32 y = 0; y < aligned / 2; ++y) {
        // Chroma has half the rows and pads the same way: for a height of 1080 there are 540 real
        // rows, and rows 540 to 543 repeat row 539.
        const u32 source = std::min(y, height / 2 - 1);
        ASSERT_EQ(std::memcmp(chroma + static_cast<std::size_t>(y) * pitch,
                              expected.chroma.data() + static_cast<std::size_t>(source) * width,
                              width),
                  0)
            << "chroma row " << y;
    }
}

// Both sizes are needed: 1920 fills its pitch but 1080 needs padding rows, while 720 needs padding
// columns and 480 no rows.
TEST(AvPlayerPlayback, PicturesMatchFfmpegsDecodeInTheConsoleLayout) {
    // The smaller movie has B-frames: its last pictures come out only when the decoder is drained.
    for (const auto& [width, height] : {std::pair{1920, 1080}, {720, 480}}) {
        const std::vector<u8> movie = MakeMovie(
            {.width = width, .height = height, .video_frames = 4, .reordered = width == 720});
        ASSERT_FALSE(movie.empty());
        // The reference decode works on a path, while the player reads the movie from memory; the
        // file can go as soon as the decode is done.
        const std::string path = WriteTempFile("movie.mp4", movie);
        const std::vector<ReferencePicture> expected = DecodePictures(path);
        RemoveTempFile(path);
        ASSERT_EQ(expected.size(), 4u);

        Player player{movie};
        ASSERT_TRUE(player.Open());
        player.EnableAllStreams();
        // Sync mode 1 hands pictures out without waiting for the clock, so the test need not last
        // as long as the movie.
        EXPECT_EQ(sceAvPlayerSetAvSyncMode(player.handle, 1), 0);
        ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
        std::size_t taken = 0;
        ASSERT_TRUE(player.Drain([&](const FrameInfoEx& frame) {
            // Guards the index on the next line. In a lambda an ASSERT leaves just that call, so
            // surplus pictures are reported without reading past the end of the references.
            ASSERT_LT(taken, expected.size());
            CheckPicture(frame, expected[taken]);
            // The four pictures at 30 per second must carry 0, 33, 67 and 100 ms: for the third,
            // (2000 + 15) / 30 = 67.
            EXPECT_EQ(frame.timestamp_ms, (taken * 1000 + 15) / 30); // rounded to nearest
            ++taken;
        }));
        EXPECT_EQ(taken, expected.size()) << width << "x" << height;
    }
}

// The renderer's invalidation of CPU-written memory, as the rasterizer installs it: every range
// the movie player hands it.
struct InvalidationRecord {
    // Installed as a plain function pointer with no context argument, hence static with static
    // storage. The lock is needed because a player thread may announce a picture while the test
    // reads the list.
    static void OnProtect(u64 address, u64 size) {
        std::scoped_lock lock{mutex};
        ranges.emplace_back(address, size);
    }
    // Returns a copy made under the lock, so the caller can search it while further ranges are
    // being added.
    static std::vector<std::pair<u64, u64>> Ranges() {
        std::scoped_lock lock{mutex};
        return ranges;
    }
    static inline std::mutex mutex;
    // Grows for the life of the process and is not reset; a further test that counts ranges has to
    // allow for those already here.
    static inline std::vector<std::pair<u64, u64>> ranges;
};

// Each picture is announced to the renderer over its whole NV12 buffer before the game can take
// it, so that textures built on the game's picture memory are refreshed.
TEST(AvPlayerPlayback, EveryPictureIsAnnouncedToTheRendererBeforeItIsTaken) {
    const std::vector<u8> movie = MakeMovie({.width = 720, .height = 480, .video_frames = 4});
    ASSERT_FALSE(movie.empty());
    // Goes in before the player exists and comes out after it is closed, so the hook does not
    // change under a running player.
    GuestMemory::InstallGpuHooks(nullptr, nullptr, &InvalidationRecord::OnProtect);
    Player player{movie};
    ASSERT_TRUE(player.Open());
    player.EnableAllStreams();
    EXPECT_EQ(sceAvPlayerSetAvSyncMode(player.handle, 1), 0);
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    // 768 * 480 = 368,640 bytes of luma and half as many of chroma: 552,960 bytes, padding columns
    // included.
    const u64 picture_bytes = 768u * 480u * 3u / 2u; // pitch 768, aligned height 480
    u32 taken = 0;
    EXPECT_TRUE(player.Drain([&](const FrameInfoEx& frame) {
        ++taken;
        const std::vector<std::pair<u64, u64>> ranges = InvalidationRecord::Ranges();
        // At least, not exactly, because the player decodes ahead and may have announced pictures
        // not taken yet. The count also matters beside the search below: a reused buffer would be
        // found through its earlier announcement.
        EXPECT_GE(ranges.size(), taken);
        EXPECT_NE(std::find(ranges.begin(), ranges.end(),
                            std::pair{reinterpret_cast<u64>(frame.data), picture_bytes}),
                  ranges.end())
            << "picture " << taken;
    }));
    // Closed by hand instead of by the destructor, since the hook must not be removed while the
    // player's threads can still call it.
    player.Close();
    GuestMemory::InstallGpuHooks(nullptr, nullptr, nullptr);
    EXPECT_EQ(taken, 4u);
    // With the player closed the list is final: one announcement for each picture and none
    // besides.
    EXPECT_EQ(InvalidationRecord::Ranges().size(), 4u);
}

// Stops in the middle of the movie, so a restart that went on from the old position or handed out
// leftover decoded pictures would fail the comparison with the first reference picture.
TEST(AvPlayerPlayback, StopAndStartPlaysTheMovieAgainFromItsStart) {
    const std::vector<u8> movie = MakeMovie({.width = 320, .height = 240, .video_frames = 40});
    const std::string path = WriteTempFile("movie.mp4", movie);
    const std::vector<ReferencePicture> expected = DecodePictures(path);
    RemoveTempFile(path);
    ASSERT_EQ(expected.size(), 40u);

    Player player{movie};
    ASSERT_TRUE(player.Open());
    player.EnableAllStreams();
    EXPECT_EQ(sceAvPlayerSetAvSyncMode(player.handle, 1), 0);
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    int first_run = 0;
    // Takes 25 of the 40 pictures and leaves the rest unread, with the decoder and the queues in
    // mid-stream.
    ASSERT_TRUE(player.Drain([&](const FrameInfoEx&) { ++first_run; }, {},
                             [&] { return first_run >= 25; }));
    ASSERT_EQ(sceAvPlayerStop(player.handle), 0);
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    std::size_t taken = 0;
    // The references are walked from index 0 again: both the content and the count of 40 must be
    // those of a full run.
    ASSERT_TRUE(player.Drain([&](const FrameInfoEx& frame) {
        ASSERT_LT(taken, expected.size());
        CheckPicture(frame, expected[taken]);
        ++taken;
    }));
    EXPECT_EQ(taken, expected.size());
}

// Runs the same movie in both modes: mode 0 must not hand out any picture before its time, mode 1
// must hand out at least one ahead of it.
TEST(AvPlayerPlayback, SyncModeZeroHoldsPicturesUntilTheyAreDue) {
    // Two pictures a second: timestamps 0, 500, 1000, 1500 ms.
    const std::vector<u8> movie =
        MakeMovie({.width = 64, .height = 64, .video_frames = 4, .fps = 2});
    for (const u32 mode : {0u, 1u}) {
        Player player{movie};
        ASSERT_TRUE(player.Open());
        player.EnableAllStreams();
        EXPECT_EQ(sceAvPlayerSetAvSyncMode(player.handle, mode), 0);
        // Read before the start call, so the measured time is never shorter than the time played;
        // a picture that comes on time cannot look early.
        const auto started = Clock::now();
        ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
        int taken = 0;
        bool ahead_of_clock = false;
        ASSERT_TRUE(player.Drain([&](const FrameInfoEx& frame) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                    .count();
            // Checked against two clocks, the real one and the player's own, so a player clock
            // that runs fast would not hide a picture handed out too soon.
            if (mode == 0) {
                EXPECT_GE(static_cast<u64>(elapsed), frame.timestamp_ms) << "handed out early";
                EXPECT_GE(sceAvPlayerCurrentTime(player.handle), frame.timestamp_ms);
            } else if (frame.timestamp_ms > sceAvPlayerCurrentTime(player.handle)) {
                // With 500 ms between pictures, a player that does not wait is far ahead of its
                // clock by the second one, so one such picture is proof enough.
                ahead_of_clock = true;
            }
            ++taken;
        }));
        EXPECT_EQ(taken, 4);
        if (mode == 1) {
            EXPECT_TRUE(ahead_of_clock) << "sync mode 1 waited for the clock";
        }
    }
}

// The expected bytes come from swresample run on the same file, so the blocks can be compared
// exactly instead of within a tolerance.
TEST(AvPlayerPlayback, AacBlocksAreInterleavedS16AsSwresampleMakesThem) {
    const std::vector<u8> movie = MakeMovie(
        {.audio_encoder = "aac", .sample_rate = 48000, .channels = 2, .audio_frames = 12});
    ASSERT_FALSE(movie.empty());
    const std::string path = WriteTempFile("movie.mp4", movie);
    const std::vector<std::vector<u8>> expected = DecodeAudioS16(path);
    RemoveTempFile(path);
    ASSERT_FALSE(expected.empty());

    Player player{movie};
    ASSERT_TRUE(player.Open());
    player.EnableAllStreams();
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    std::size_t taken = 0;
    ASSERT_TRUE(player.Drain({}, [&](const FrameInfo& block) {
        ASSERT_LT(taken, expected.size());
        EXPECT_EQ(GetAt<u16>(block.details, 0), 2u);
        EXPECT_EQ(GetAt<u32>(block.details, 4), 48000u);
        // One AAC frame: 1024 samples * 2 channels * 2 bytes = 4096.
        EXPECT_EQ(GetAt<u32>(block.details, 8), 4096u);
        EXPECT_EQ(GetAt<u32>(block.details, 12), 0u);
        EXPECT_EQ(block.reserved, 0u);
        // Keeps the comparison below from reading past a shorter reference block.
        ASSERT_EQ(expected[taken].size(), 4096u);
        EXPECT_EQ(std::memcmp(block.data, expected[taken].data(), 4096), 0) << "block " << taken;
        // The clock restarts at the block's timestamp.
        EXPECT_GE(sceAvPlayerCurrentTime(player.handle), block.timestamp_ms);
        ++taken;
    }));
    EXPECT_EQ(taken, expected.size());
}

/// How often `text` occurs in `log`.
std::size_t Occurrences(const std::string& log, std::string_view text) {
    std::size_t count = 0;
    // The search goes on one character after each hit, so overlapping occurrences count too: "aa"
    // occurs twice in "aaa".
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

TEST(AvPlayerPlayback, PicturesAndAudioBlocksLargerThanTheirBuffersAreDropped) {
    // The buffers are sized for the first picture size (64 x 64: 6,144 bytes); the 128 x 96
    // pictures do not fit, the later 48 x 48 ones do. Sixteen channels of AAC give blocks of
    // exactly 32,768 bytes; with SBR announced the blocks have 2048 samples, 65,536 bytes.
    struct Case {
        bool signal_sbr;
        // Samples * 16 channels * 2 bytes: 2048 samples make 65,536 and 1024 make 32,768. The
        // smaller case fills the buffer to the last byte and must still be accepted.
        u32 block_size;
    };
    for (const Case& test : {Case{true, 65536}, Case{false, 32768}}) {
        SCOPED_TRACE(test.block_size);
        // Pictures 0 to 3 are 64x64, 4 to 7 are 128x96 and 8 to 11 are 48x48. In the padded layout
        // a 48x48 picture takes 64 * 48 * 3 / 2 = 4,608 of the 6,144 bytes, a 128x96 one would
        // take 18,432.
        const std::vector<u8> movie = MakeMovie({.width = 64,
                                                 .height = 64,
                                                 .video_frames = 12,
                                                 .resizes = {{4, 128, 96}, {8, 48, 48}},
                                                 .audio_encoder = "aac",
                                                 .channels = 16,
                                                 .audio_frames = 12,
                                                 .signal_sbr = test.signal_sbr});
        ASSERT_FALSE(movie.empty());
        const std::string path = WriteTempFile("movie.mp4", movie);
        const std::vector<ReferencePicture> pictures = DecodePictures(path);
        const std::vector<std::vector<u8>> blocks = DecodeAudioS16(path);
        RemoveTempFile(path);
        ASSERT_EQ(pictures.size(), 12u);
        ASSERT_FALSE(blocks.empty());
        // Makes sure that FFmpeg really produces the block size this case is about; otherwise the
        // limit would not be tested.
        ASSERT_EQ(blocks.front().size(), test.block_size);
        // The eight pictures the player should deliver, in order. The pointers refer into
        // `pictures`, which must therefore stay unchanged until the drain is over.
        std::vector<const ReferencePicture*> fitting;
        for (const ReferencePicture& picture : pictures) {
            if (picture.width != 128) {
                fitting.push_back(&picture);
            }
        }

        Player player{movie};
        ASSERT_TRUE(player.Open());
        player.EnableAllStreams();
        EXPECT_EQ(sceAvPlayerSetAvSyncMode(player.handle, 1), 0);
        // Starts to listen before playback does, since pictures can be dropped as soon as the
        // decoder runs.
        LogCapture log;
        ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
        std::size_t taken = 0;
        std::size_t audio_taken = 0;
        ASSERT_TRUE(player.Drain(
            [&](const FrameInfoEx& frame) {
                ASSERT_LT(taken, fitting.size());
                CheckPicture(frame, *fitting[taken]);
                ++taken;
            },
            [&](const FrameInfo& block) {
                ASSERT_LT(audio_taken, blocks.size());
                EXPECT_EQ(GetAt<u16>(block.details, 0), 16u);
                EXPECT_EQ(GetAt<u32>(block.details, 8), test.block_size);
                EXPECT_EQ(std::memcmp(block.data, blocks[audio_taken].data(), test.block_size), 0);
                ++audio_taken;
            }));
        EXPECT_EQ(taken, fitting.size());
        const std::string& text = log.Text();
        // Four pictures are dropped but the log line appears once. The trailing space keeps the
        // audio message, "Dropping an", out of this count.
        EXPECT_EQ(Occurrences(text, "Dropping a "), 1u);
        EXPECT_EQ(Occurrences(text, "Dropping a 128x96 picture: larger than the 6144-byte buffers"),
                  1u);
        if (test.block_size > 32768) {
            // Each audio block is too large here, so none may arrive, and again one line stands
            // for the whole series.
            EXPECT_EQ(audio_taken, 0u);
            EXPECT_EQ(
                Occurrences(text,
                            "Dropping an audio block of 65536 bytes: larger than the 32768-byte "
                            "buffers"),
                1u);
        } else {
            EXPECT_EQ(audio_taken, blocks.size());
            EXPECT_EQ(Occurrences(text, "Dropping an audio block"), 0u);
        }
        // Dropping must not lose a buffer: after the close, each block the game gave out has to be
        // back.
        player.Close();
        EXPECT_EQ(player.game.LiveBlocks(), 0u);
    }
}

// Both streams last about three seconds (90 pictures at 30 per second, 140 * 1024 samples at 48
// kHz), so the pause falls well inside the movie.
TEST(AvPlayerPlayback, PauseFreezesTakesAndTheClock) {
    const std::vector<u8> movie = MakeMovie({.width = 64,
                                             .height = 64,
                                             .video_frames = 90,
                                             .audio_encoder = "aac",
                                             .audio_frames = 140});
    Player player{movie, false, 4};
    ASSERT_TRUE(player.Open());
    player.EnableAllStreams();
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    int pictures = 0;
    ASSERT_TRUE(
        player.Drain([&](const FrameInfoEx&) { ++pictures; }, {}, [&] { return pictures >= 5; }));
    ASSERT_EQ(sceAvPlayerPause(player.handle), 0);
    EXPECT_TRUE(player.game.WaitForEvent(PlayerEventId::StatePause));
    // Read after the pause has taken effect, so this is the value the clock has to keep.
    const u64 frozen = sceAvPlayerCurrentTime(player.handle);
    // Three picture periods at 30 per second: a clock that still ran, or pictures that still came
    // due, would show in the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    FrameInfoEx picture{};
    FrameInfo audio{};
    EXPECT_FALSE(sceAvPlayerGetVideoDataEx(player.handle, &picture));
    EXPECT_FALSE(sceAvPlayerGetAudioData(player.handle, &audio));
    EXPECT_EQ(sceAvPlayerCurrentTime(player.handle), frozen);
    EXPECT_EQ(sceAvPlayerPause(player.handle), kOperationFailed); // already paused

    // Resuming returns to the state before the pause: playing, or buffering when the controller
    // had just found the packet queue empty.
    const std::size_t events_before = player.game.Events().size();
    // Taken before the resume, and the elapsed time is computed after the clock is read, so it is
    // an upper bound on what may have been added. The extra 1 in the check makes up for rounding
    // down to whole milliseconds.
    const auto resumed = Clock::now();
    ASSERT_EQ(sceAvPlayerResume(player.handle), 0);
    const u64 after = sceAvPlayerCurrentTime(player.handle);
    const auto since_resume =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed).count();
    // The clock goes on from where it stopped: the pause does not count.
    EXPECT_LE(after, frozen + static_cast<u64>(since_resume) + 1);
    // The event list only grows, so the entry at the old size is the first one sent after the
    // resume; the size test comes first to keep the index valid.
    EXPECT_TRUE(player.game.WaitUntil([&](const std::vector<RecordedEvent>& events) {
        return events.size() > events_before &&
               (events[events_before].id == static_cast<s32>(PlayerEventId::StatePlay) ||
                events[events_before].id == static_cast<s32>(PlayerEventId::StateBuffering));
    }));
    ASSERT_TRUE(player.Drain([&](const FrameInfoEx&) { ++pictures; }));
    // The count runs on from the pictures taken before the pause, so 90 shows that the pause
    // neither lost nor repeated one.
    EXPECT_EQ(pictures, 90);
}

// Counts the wraps twice, by the warnings the game receives and by timestamps that jump back, and
// requires both counts to agree.
TEST(AvPlayerPlayback, LoopingSendsOneWarningPerWrap) {
    const std::vector<u8> movie = MakeMovie({.width = 64, .height = 64, .video_frames = 6});
    Player player{movie};
    ASSERT_TRUE(player.Open());
    player.EnableAllStreams();
    EXPECT_EQ(sceAvPlayerSetAvSyncMode(player.handle, 1), 0);
    EXPECT_EQ(sceAvPlayerSetLooping(player.handle, true), 0);
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    int wraps = 0;
    u64 last = 0;
    bool looping = true;
    const auto count_wraps = [&](const FrameInfoEx& frame) {
        // Timestamps rise within one pass, so a smaller one than the last marks the start of the
        // next pass.
        if (frame.timestamp_ms < last) {
            ++wraps;
        }
        last = frame.timestamp_ms;
    };
    // The callback always returns false and so never ends the drain; it is used to switch looping
    // off after two warnings. The current pass then plays to its end, and StateStop finishes the
    // drain.
    ASSERT_TRUE(player.Drain(count_wraps, {}, [&] {
        if (looping && player.game.CountEvents(PlayerEventId::WarningId) >= 2) {
            EXPECT_EQ(sceAvPlayerSetLooping(player.handle, false), 0);
            looping = false;
        }
        return false;
    }));
    int warnings = 0;
    for (const RecordedEvent& event : player.game.Events()) {
        if (event.id == static_cast<s32>(PlayerEventId::WarningId)) {
            EXPECT_EQ(event.payload, 0x806A00A1u);
            ++warnings;
        }
    }
    // There may be more than two: another wrap can happen before looping is switched off.
    EXPECT_GE(warnings, 2);
    EXPECT_EQ(wraps, warnings);
    // A wrap is not an end: StateStop comes once, after the last pass.
    EXPECT_EQ(player.game.CountEvents(PlayerEventId::StateStop), 1);
}

TEST(AvPlayerPlayback, BuffersComeFromTheGameAndAllGoBack) {
    const std::vector<u8> movie = MakeMovie({.width = 1280,
                                             .height = 720,
                                             .video_frames = 3,
                                             .audio_encoder = "aac",
                                             .audio_frames = 5});
    Player player{movie, false, 4};
    ASSERT_TRUE(player.Open());
    player.EnableAllStreams();
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    // Checks one start's worth of blocks from index `first` on. The allocation list also keeps
    // blocks that were given back, so the first start fills entries 0 to 11 and the second 12 to
    // 23.
    const auto check_set = [&](std::size_t first) {
        const std::vector<Allocation> allocations = player.game.Allocations();
        // Leaves the lambda before the loops index a list that is too short.
        ASSERT_EQ(allocations.size(), first + 12);
        for (std::size_t i = first; i < first + 4; ++i) {
            EXPECT_TRUE(allocations[i].texture);
            // 1280x720 needs no padding in this layout: 1280 * 720 * 3 / 2 = 1,382,400 bytes, for
            // each of the four picture buffers.
            EXPECT_EQ(allocations[i].size, 1382400u);
            EXPECT_EQ(allocations[i].alignment, 256u);
        }
        // The eight audio buffers follow the picture buffers and come from the game's ordinary
        // allocator, not from the texture one.
        for (std::size_t i = first + 4; i < first + 12; ++i) {
            EXPECT_FALSE(allocations[i].texture);
            EXPECT_EQ(allocations[i].size, 32768u);
            EXPECT_EQ(allocations[i].alignment, 16u);
        }
        EXPECT_EQ(player.game.LiveBlocks(), 12u);
    };
    check_set(0);
    ASSERT_EQ(sceAvPlayerStop(player.handle), 0);
    // Checked straight after the call: a stop returns only when the buffers are back, without
    // waiting for the close.
    EXPECT_EQ(player.game.LiveBlocks(), 0u);
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    check_set(12);
    player.Close();
    EXPECT_EQ(player.game.LiveBlocks(), 0u);

    // A game allocator that refuses a block fails the start; the blocks taken go back.
    Player refused{movie, false, 4};
    // A second player has its own game and counters, so the two complete runs above do not disturb
    // the numbers here.
    ASSERT_TRUE(refused.Open());
    refused.EnableAllStreams();
    refused.game.RefuseAllocations(6, 1);
    EXPECT_EQ(sceAvPlayerStart(refused.handle), kOperationFailed);
    EXPECT_EQ(refused.game.LiveBlocks(), 0u);
    EXPECT_FALSE(sceAvPlayerIsActive(refused.handle));
}

TEST(AvPlayerPlayback, EventsFromReadyToTheEnd) {
    const std::vector<u8> movie = MakeMovie({.width = 64,
                                             .height = 64,
                                             .video_frames = 10,
                                             .audio_encoder = "aac",
                                             .audio_frames = 15});
    Player player{movie};
    ASSERT_TRUE(player.Open());
    EXPECT_EQ(sceAvPlayerStreamCount(player.handle), 2);
    player.EnableAllStreams();
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    EXPECT_TRUE(sceAvPlayerIsActive(player.handle));
    // Without callbacks everything is taken and thrown away; only the events matter in this test.
    ASSERT_TRUE(player.Drain({}));
    std::this_thread::sleep_for(std::chrono::milliseconds{50}); // a second StateStop would come
    std::vector<s32> states;
    for (const RecordedEvent& event : player.game.Events()) {
        // These two are left out because their number depends on timing: the player may go back to
        // buffering whenever its packet queue runs empty.
        if (event.id != static_cast<s32>(PlayerEventId::StateBuffering) &&
            event.id != static_cast<s32>(PlayerEventId::StatePlay)) {
            states.push_back(event.id);
        }
    }
    // Plain numbers instead of enum names pin the values that the game itself sees, so a
    // renumbered enum would fail here.
    EXPECT_EQ(states, (std::vector<s32>{2, 1})) << "StateReady, then one StateStop";
    EXPECT_EQ(player.game.Events().front().id, 2);
    EXPECT_EQ(player.game.Events()[1].id, 3);
    EXPECT_FALSE(sceAvPlayerIsActive(player.handle));
    // The movie ended by itself: nothing is left to stop or restart.
    {
        // Each refused call gets its own capture, so its message cannot be confused with that of
        // the other.
        LogCapture log;
        EXPECT_EQ(sceAvPlayerStop(player.handle), kOperationFailed);
        EXPECT_NE(log.Text().find("Could not stop playback: already stopped."), std::string::npos);
    }
    {
        LogCapture log;
        EXPECT_EQ(sceAvPlayerStart(player.handle), kOperationFailed);
        EXPECT_NE(log.Text().find("Could not start playback."), std::string::npos);
    }
    // The refused stop must not send a StateStop of its own.
    EXPECT_EQ(player.game.CountEvents(PlayerEventId::StateStop), 1);
}

TEST(AvPlayerPlayback, ControllerEventsWaitForAnEarlierCallbackOnTheGameThread) {
    // Without video packets the controller answers Play with Buffering at once; looping keeps
    // the end of the file away. StatePlay's callback runs on the thread that started playback
    // and takes its time: StateBuffering's callback must not start before it returned.
    const std::vector<u8> movie = MakeMovie({.audio_encoder = "aac", .audio_frames = 60});
    std::mutex mutex; // outlives the player, whose threads call the hook
    std::condition_variable heard_one;
    std::vector<std::string> heard;
    Player player{movie};
    player.game.SetEventHook([&](s32 id) {
        if (id == static_cast<s32>(PlayerEventId::StatePlay)) {
            // Sleeps before taking the mutex. Were the mutex held during the sleep, it would
            // itself keep the other callback from recording first, and the test would prove
            // nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
            std::scoped_lock lock{mutex};
            heard.emplace_back("StatePlay returned");
        } else if (id == static_cast<s32>(PlayerEventId::StateBuffering)) {
            std::scoped_lock lock{mutex};
            heard.emplace_back("StateBuffering");
        }
        heard_one.notify_all();
    });
    ASSERT_TRUE(player.Open());
    player.EnableAllStreams();
    ASSERT_EQ(sceAvPlayerSetLooping(player.handle, true), 0);
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    std::unique_lock lock{mutex};
    // At least two, because a looping movie may go on sending events; the first two entries decide
    // the test.
    ASSERT_TRUE(
        heard_one.wait_for(lock, TestSupport::kHangGuard, [&] { return heard.size() >= 2; }));
    // The hook locks the same mutex, so it is not held while the hook is being replaced: a
    // callback still running can finish.
    lock.unlock();
    player.game.SetEventHook({});
    lock.lock();
    EXPECT_EQ(heard[0], "StatePlay returned");
    EXPECT_EQ(heard[1], "StateBuffering");
}

// The number of channels tells which audio stream was picked: the first French stream is stereo,
// the last one mono.
TEST(AvPlayerPlayback, AutoStartPicksTheLastStreamsOfTheDefaultLanguage) {
    const std::vector<u8> movie = MakeMovie({.width = 64,
                                             .height = 64,
                                             .video_frames = 4,
                                             .audio_encoder = "aac",
                                             .channels = 2,
                                             .audio_frames = 6,
                                             .audio_language = "fra",
                                             .extra_audio = {{1, "eng"}, {1, "fra"}}});
    // Default "fra": the last French stream (mono); none: the first audio stream (stereo).
    for (const auto& [language, channels] :
         {std::pair<const char*, u16>{"fra", 1}, std::pair<const char*, u16>{nullptr, 2}}) {
        Player player{movie, true, 2, language};
        // Adding the source is the whole start sequence here: no stream is enabled and
        // sceAvPlayerStart is not called.
        ASSERT_EQ(sceAvPlayerAddSource(player.handle, "movie.mp4"), 0);
        int blocks = 0;
        ASSERT_TRUE(player.game.WaitForEvent(PlayerEventId::StatePlay));
        ASSERT_TRUE(player.Drain({}, [&](const FrameInfo& block) {
            EXPECT_EQ(GetAt<u16>(block.details, 0), channels);
            ++blocks;
        }));
        EXPECT_GT(blocks, 0);
        // Auto start goes straight to playing; the game is not told that the source is ready.
        EXPECT_EQ(player.game.CountEvents(PlayerEventId::StateReady), 0);
    }
}

// The calls are made from inside the StatePlay callback; if the player held a lock across it that
// these functions need too, they could not return.
TEST(AvPlayerPlayback, GameCallbackMayQueryThePlayerFromAnEvent) {
    const std::vector<u8> movie = MakeMovie({.width = 64, .height = 64, .video_frames = 4});
    Player player{movie};
    std::atomic<int> answered{0};
    player.game.SetEventHook([&](s32 id) {
        if (id == static_cast<s32>(PlayerEventId::StatePlay)) {
            StreamInfoRecord info{};
            // A movie that has only just started must report a time below one second, which rules
            // out a clock that was not set yet.
            if (sceAvPlayerGetStreamInfo(player.handle, 0, &info) == 0 &&
                sceAvPlayerCurrentTime(player.handle) < 1000) {
                ++answered;
            }
        }
    });
    ASSERT_TRUE(player.Open());
    player.EnableAllStreams();
    const auto started = Clock::now();
    ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
    EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(Clock::now() - started));
    EXPECT_TRUE(player.game.WaitForEvent(PlayerEventId::StatePlay));
    EXPECT_GE(answered.load(), 1);
    // `answered` is declared after the player and so destroyed before it; the hook that refers to
    // it has to go first.
    player.game.SetEventHook({});
}

/// Threads of this process whose name begins with `prefix` (the kernel keeps 15 characters).
int ThreadsNamed(std::string_view prefix) {
    // Lists the threads through Linux's /proc. The names the tests look for are exactly 15
    // characters long, so they still match when the kernel has cut off the rest.
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        // A thread that ends during the scan leaves a name that cannot be read, and is not
        // counted.
        if (std::getline(comm, name) && name.starts_with(prefix)) {
            ++count;
        }
    }
    return count;
}

// Closes the player from inside its own callback, on each thread that can send the event. The
// close must then succeed, end the worker threads, return the blocks and close the files that were
// opened.
TEST(AvPlayerPlayback, GameMayCloseThePlayerFromItsEvents) {
    const std::vector<u8> movie = MakeMovie({.width = 64,
                                             .height = 64,
                                             .video_frames = 20,
                                             .audio_encoder = "aac",
                                             .audio_frames = 30});
    // StateReady comes from the controller thread; StatePlay from the game thread inside
    // sceAvPlayerStart, or with auto start from the controller thread, buffers taken.
    struct Case {
        PlayerEventId close_on;
        bool auto_start;
    };
    for (const Case& test :
         {Case{PlayerEventId::StateReady, false}, Case{PlayerEventId::StatePlay, false},
          Case{PlayerEventId::StatePlay, true}}) {
        // Event number and mode in one value: StateReady without auto start shows as 20.
        SCOPED_TRACE(static_cast<int>(test.close_on) * 10 + test.auto_start);
        // The waits below count threads by name, so one left over from an earlier player would
        // spoil them.
        ASSERT_EQ(ThreadsNamed("Corvane:AvContr"), 0);
        Player player{movie, test.auto_start, 4};
        // The hook captures this copy by value, because player.handle is cleared further down
        // while the hook may still be in use.
        AvPlayerInstance* const handle = player.handle;
        std::atomic<bool> closed{false};
        std::atomic<s32> close_result{-1};
        std::atomic<std::thread::id> closer;
        std::atomic<int> sent_after_close{0};
        std::atomic<int> sent_after_close_by_closer{0};
        player.game.SetEventHook([&, handle](s32 id) {
            // `closer` stays empty until the close begins, so from then on each event is counted,
            // and counted again if it came on the closing thread.
            if (closer.load() != std::thread::id{}) {
                ++sent_after_close;
                sent_after_close_by_closer += closer.load() == std::this_thread::get_id();
            }
            // The exchange lets only one callback close the player, even if the same event were
            // sent again.
            if (id == static_cast<s32>(test.close_on) && !closed.exchange(true)) {
                // Stored before the close call, so that events sent during the close itself are
                // counted as well.
                closer = std::this_thread::get_id();
                close_result = sceAvPlayerClose(handle);
            }
        });
        ASSERT_EQ(sceAvPlayerAddSource(handle, "movie.mp4"), 0);
        if (test.close_on == PlayerEventId::StatePlay && !test.auto_start) {
            ASSERT_TRUE(player.game.WaitForEvent(PlayerEventId::StateReady));
            player.EnableAllStreams();
            // The start still reports success although the player was closed before it returned.
            EXPECT_EQ(sceAvPlayerStart(handle), 0);
            EXPECT_TRUE(closed.load());
            EXPECT_EQ(player.game.LiveBlocks(), 0u) << "the buffers went back inside the close";
        }
        player.handle = nullptr; // closed by the game's callback
        const auto deadline = Clock::now() + TestSupport::kHangGuard;
        // `closed` is set before the close call, so it alone does not show that the close is over.
        // When the controller thread did the closing, its end does: by then it has stored
        // close_result.
        while ((!closed.load() || ThreadsNamed("Corvane:AvContr") > 0) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        ASSERT_TRUE(closed.load());
        EXPECT_EQ(close_result.load(), 0);
        EXPECT_EQ(ThreadsNamed("Corvane:AvContr"), 0) << "the controller thread did not end";
        EXPECT_EQ(ThreadsNamed("Corvane:AvDemux"), 0);
        EXPECT_EQ(player.game.LiveBlocks(), 0u);
        EXPECT_EQ(player.game.Closes(), player.game.Opens());
        if (test.auto_start) {
            // Shows that buffers had really been handed out before the close, so that finding none
            // left means something.
            EXPECT_GT(player.game.Allocations().size(), 0u);
        }
        // Nothing is sent after the event the player was closed from on its thread; another
        // thread may finish sending the one event it had taken before the close.
        EXPECT_EQ(sent_after_close_by_closer.load(), 0);
        EXPECT_LE(sent_after_close.load(), 1);
    }
}

TEST(AvPlayerPlayback, EventsGoOutOnTheThreadThatRaisedThem) {
    // The game starts the player while its StateReady callback still runs on the controller
    // thread: StatePlay comes on the game's thread, inside sceAvPlayerStart. That callback then
    // closes the player while the game's StatePlay callback still runs: the player goes once
    // both callbacks have returned.
    const std::vector<u8> movie = MakeMovie({.width = 64, .height = 64, .video_frames = 4});
    ASSERT_EQ(ThreadsNamed("Corvane:AvContr"), 0);
    Player player{movie};
    AvPlayerInstance* const handle = player.handle;
    std::mutex mutex;
    std::condition_variable changed;
    bool in_ready = false;
    bool in_play = false;
    bool closed = false;
    bool start_returned = false;
    std::thread::id ready_thread;
    std::thread::id play_thread;
    s32 close_result = -1;
    // Makes the two callbacks overlap on purpose: StateReady waits until StatePlay has begun, and
    // StatePlay waits until StateReady has closed the player.
    player.game.SetEventHook([&, handle](s32 id) {
        std::unique_lock lock{mutex};
        if (id == static_cast<s32>(PlayerEventId::StateReady)) {
            ready_thread = std::this_thread::get_id();
            in_ready = true;
            changed.notify_all();
            // The wait releases the mutex, so the StatePlay callback can get in. `start_returned`
            // ends it as well, so a StatePlay that never comes does not cost the whole hang guard.
            changed.wait_for(lock, TestSupport::kHangGuard,
                             [&] { return in_play || start_returned; });
            // The close runs without the mutex. It also has to return while the other callback is
            // still running, since that one waits for `closed`; a close that waited for it would
            // stall both until the hang guard.
            lock.unlock();
            const s32 result = sceAvPlayerClose(handle);
            lock.lock();
            close_result = result;
            closed = true;
            changed.notify_all();
        } else if (id == static_cast<s32>(PlayerEventId::StatePlay)) {
            play_thread = std::this_thread::get_id();
            in_play = true;
            changed.notify_all();
            changed.wait_for(lock, TestSupport::kHangGuard, [&] { return closed; });
        }
    });
    ASSERT_EQ(sceAvPlayerAddSource(handle, "movie.mp4"), 0);
    {
        std::unique_lock lock{mutex};
        // From here on the controller thread is known to be inside its StateReady callback, and
        // the start below is made while it stays there.
        ASSERT_TRUE(changed.wait_for(lock, TestSupport::kHangGuard, [&] { return in_ready; }));
    }
    player.EnableAllStreams();
    EXPECT_EQ(sceAvPlayerStart(handle), 0);
    player.handle = nullptr; // closed by the game's callback
    {
        std::unique_lock lock{mutex};
        start_returned = true;
        changed.notify_all();
        EXPECT_EQ(play_thread, std::this_thread::get_id()) << "StatePlay came on another thread";
        EXPECT_NE(ready_thread, std::this_thread::get_id());
        // StatePlay's callback returns only after the close, so a start that waits for its
        // callback must find `closed` set.
        EXPECT_TRUE(closed) << "sceAvPlayerStart returned before its StatePlay callback";
    }
    const auto deadline = Clock::now() + TestSupport::kHangGuard;
    // The controller thread still has to return from its callback and finish the player off, which
    // may happen after the start has returned.
    while (ThreadsNamed("Corvane:AvContr") > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    std::scoped_lock lock{mutex};
    EXPECT_TRUE(closed);
    EXPECT_EQ(close_result, 0);
    EXPECT_EQ(ThreadsNamed("Corvane:AvContr"), 0) << "the controller thread did not end";
    EXPECT_EQ(player.game.LiveBlocks(), 0u);
    EXPECT_EQ(player.game.Closes(), player.game.Opens());
}

// One case fails in the demuxer, the other in the video decoder; both must leave the player idle,
// without the StateStop that marks a normal end.
TEST(AvPlayerPlayback, ReadAndDecodeErrorsEndPlaybackInTheErrorState) {
    const std::vector<u8> movie = MakeMovie({.width = 64,
                                             .height = 64,
                                             .video_frames = 60,
                                             .audio_encoder = "aac",
                                             .audio_frames = 90});
    ASSERT_FALSE(movie.empty());
    const std::string path = WriteTempFile("movie.mp4", movie);
    const std::vector<PacketPlace> places = VideoPacketPlaces(path);
    RemoveTempFile(path);
    ASSERT_EQ(places.size(), 60u);
    // The decoder fails on a picture whose first NAL unit claims to be longer than the packet,
    // while the demuxer reads on to the end of the file.
    std::vector<u8> bad_picture = movie;
    // In MP4 a picture's packet starts with the length of its first NAL unit; these four bytes
    // make it 0x7F7F7F7F, over two billion bytes.
    std::memset(bad_picture.data() + places[20].position, 0x7F, 4);

    struct Case {
        // A reference, not a copy: `movie` and `bad_picture` both outlive the loop.
        const std::vector<u8>& file;
        bool fail_reads;
        const char* logged;
    };
    for (const Case& test :
         {Case{movie, true, "Could not read AV frame: error = -12"},
          Case{bad_picture, false, "Could not send packet to the video codec."}}) {
        SCOPED_TRACE(test.logged);
        Player player{test.file};
        ASSERT_TRUE(player.Open());
        player.EnableAllStreams();
        EXPECT_EQ(sceAvPlayerSetAvSyncMode(player.handle, 1), 0);
        // Set after Open, so the headers are read normally and the failure falls into playback.
        if (test.fail_reads) {
            // Reads fail from the start of a picture in the middle: every packet before it is
            // whole, so the demuxer, not a decoder fed a cut packet, is the one to fail.
            player.game.FailReadsFrom(places[30].position);
        }
        LogCapture log;
        ASSERT_EQ(sceAvPlayerStart(player.handle), 0);
        // The game takes what comes until the player is idle and its demuxer, the one worker
        // that could report an end of file, has gone.
        int pictures = 0;
        // An error sends no StateStop, so the drain would not end by itself; the callback below
        // has to end it.
        ASSERT_TRUE(player.Drain([&](const FrameInfoEx&) { ++pictures; }, [](const FrameInfo&) {},
                                 [&] {
                                     return !sceAvPlayerIsActive(player.handle) &&
                                            ThreadsNamed("Corvane:AvDemux") == 0;
                                 }));
        EXPECT_LT(pictures, 60);
        EXPECT_FALSE(sceAvPlayerIsActive(player.handle));
        EXPECT_EQ(player.game.CountEvents(PlayerEventId::StateStop), 0) << "an error is no end";
        EXPECT_NE(log.Text().find(test.logged), std::string::npos);
        // A stop ends the workers still waiting for packets (StateStop, every buffer back), or
        // finds that all of them have ended already (a decoder may have drained to the end).
        const s32 stopped = sceAvPlayerStop(player.handle);
        // Both outcomes are allowed because they depend on how far the other workers had got; each
        // must match its own number of StateStop events.
        if (stopped == 0) {
            EXPECT_EQ(player.game.CountEvents(PlayerEventId::StateStop), 1);
            EXPECT_EQ(player.game.LiveBlocks(), 0u);
        } else {
            EXPECT_EQ(stopped, kOperationFailed);
            EXPECT_EQ(player.game.CountEvents(PlayerEventId::StateStop), 0);
        }
        player.Close();
        EXPECT_EQ(player.game.LiveBlocks(), 0u);
    }
}

// Any refusal or error is an acceptable answer to a damaged file. What counts is that each step
// returns in time and that the blocks go back to the game.
TEST(AvPlayerPlayback, DamagedFilesNeitherCrashNorOverrunNorHang) {
    const std::vector<u8> movie = MakeMovie(
        {.width = 96, .height = 64, .video_frames = 8, .audio_encoder = "aac", .audio_frames = 8});
    ASSERT_FALSE(movie.empty());
    // A fixed seed gives the same damaged files on each run, so the case number in a failure
    // message is enough to reproduce it.
    std::mt19937 random{20261214};
    constexpr int kCases = 24;
    for (int i = 0; i < kCases; ++i) {
        std::vector<u8> damaged = movie;
        // The 24 cases take turns: 0, 3, 6 and so on flip bits, 1, 4, 7 cut the file, 2, 5, 8
        // write noise; eight of each.
        const int kind = i % 3;
        if (kind == 0) { // flipped bytes
            for (int n = 0; n < 16; ++n) {
                damaged[random() % damaged.size()] ^= static_cast<u8>(1u << (random() % 8));
            }
        } else if (kind == 1) { // cut short
            // The new length runs from 0 to one less than the old one, so the file is always
            // shorter and may be empty.
            damaged.resize(random() % damaged.size());
        } else { // a run of noise
            const std::size_t at = random() % damaged.size();
            // Up to 64 bytes; near the end of the file the run is cut off there, so the size does
            // not change.
            for (std::size_t n = at; n < std::min(damaged.size(), at + 64); ++n) {
                damaged[n] = static_cast<u8>(random());
            }
        }
        const auto started = Clock::now();
        {
            // The inner scope ends the player before the time is checked, so that a slow close
            // counts too.
            Player player{damaged};
            if (sceAvPlayerAddSource(player.handle, "movie.mp4") == 0) {
                // The source answers with StateReady or a warning.
                EXPECT_TRUE(player.game.WaitUntil([](const std::vector<RecordedEvent>& events) {
                    return std::any_of(events.begin(), events.end(), [](const RecordedEvent& e) {
                        return e.id == static_cast<s32>(PlayerEventId::StateReady) ||
                               e.id == static_cast<s32>(PlayerEventId::WarningId);
                    });
                })) << "case "
                    << i;
            }
            // After a warning alone there are no streams to play, and the case goes straight to
            // the close.
            if (player.game.CountEvents(PlayerEventId::StateReady) > 0) {
                player.EnableAllStreams();
                sceAvPlayerSetAvSyncMode(player.handle, 1);
                if (sceAvPlayerStart(player.handle) == 0) {
                    // Until the end of what can be read, or an error.
                    EXPECT_TRUE(player.Drain(
                        {}, [](const FrameInfo&) {},
                        [&] { return !sceAvPlayerIsActive(player.handle); }))
                        << "case " << i;
                }
            }
            player.Close();
            EXPECT_EQ(player.game.LiveBlocks(), 0u) << "case " << i;
        }
        EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(Clock::now() - started)) << "case " << i;
    }
}

} // namespace
} // namespace AvPlayerTest
