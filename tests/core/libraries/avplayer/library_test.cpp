// The library surface: argument checks, the records read from game memory and the forwarders.

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "fake_game.h"
#include "log_capture.h"

namespace AvPlayerTest {
namespace {

// Moves on by one character after a match, so overlapping matches count too: "aa" is found three
// times in "aaaa".
int CountOf(const std::string& text, const std::string& needle) {
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Calls the entry points through a table with a null handle, then repeats a good part of them on a
// player that has no source. The calls sit in lambdas, so they run inside the loop and a mismatch
// is reported under the name of its case.
TEST(AvPlayerLibrary, NullHandleResultsAndStubs) {
    constexpr u64 kInvalid = static_cast<u32>(kInvalidParameters);
    std::array<u8, kPostInitSize> details{}; // also the post-init record
    StreamInfoRecord info{};
    FrameInfo frame{};
    FrameInfoEx frame_ex{};
    struct Case {
        const char* name;
        std::function<u64()> call;
        u64 expected;
    };
    // Going through u32 keeps the upper half zero, so the code 0x806A0001 becomes
    // 0x00000000806A0001. Widened directly from s32 it would be 0xFFFFFFFF806A0001, the form
    // expected of CurrentTime, whose result is therefore not passed through this lambda.
    const auto code = [](s32 result) { return static_cast<u64>(static_cast<u32>(result)); };
    const Case cases[] = {
        {"PostInit", [&] { return code(sceAvPlayerPostInit(nullptr, details.data())); }, kInvalid},
        {"AddSource", [&] { return code(sceAvPlayerAddSource(nullptr, "a.mp4")); }, kInvalid},
        {"AddSourceEx", [&] { return code(sceAvPlayerAddSourceEx(nullptr, 0, details.data())); },
         kInvalid},
        {"Start", [&] { return code(sceAvPlayerStart(nullptr)); }, kInvalid},
        {"Stop", [&] { return code(sceAvPlayerStop(nullptr)); }, kInvalid},
        {"Pause", [&] { return code(sceAvPlayerPause(nullptr)); }, kInvalid},
        {"Resume", [&] { return code(sceAvPlayerResume(nullptr)); }, kInvalid},
        {"Close", [&] { return code(sceAvPlayerClose(nullptr)); }, kInvalid},
        {"IsActive", [&] { return u64{sceAvPlayerIsActive(nullptr)}; }, 0},
        // The code widened with its sign, not a 32-bit code.
        {"CurrentTime", [&] { return sceAvPlayerCurrentTime(nullptr); }, 0xFFFFFFFF806A0001ull},
        {"JumpToTime", [&] { return code(sceAvPlayerJumpToTime(nullptr, 5)); }, kInvalid},
        {"SetLooping", [&] { return code(sceAvPlayerSetLooping(nullptr, true)); }, kInvalid},
        {"SetTrickSpeed", [&] { return code(sceAvPlayerSetTrickSpeed(nullptr, 2)); }, kInvalid},
        {"SetAvSyncMode", [&] { return code(sceAvPlayerSetAvSyncMode(nullptr, 1)); }, kInvalid},
        {"SetLogCallback", [&] { return code(sceAvPlayerSetLogCallback(nullptr, nullptr)); }, 0},
        {"Vprintf", [&] { return code(sceAvPlayerVprintf(nullptr, nullptr)); }, 0},
        {"StreamCount", [&] { return code(sceAvPlayerStreamCount(nullptr)); }, kInvalid},
        {"GetStreamInfo", [&] { return code(sceAvPlayerGetStreamInfo(nullptr, 0, &info)); },
         kInvalid},
        {"EnableStream", [&] { return code(sceAvPlayerEnableStream(nullptr, 0)); }, kInvalid},
        {"DisableStream", [&] { return code(sceAvPlayerDisableStream(nullptr, 0)); }, kInvalid},
        {"ChangeStream", [&] { return code(sceAvPlayerChangeStream(nullptr, 0, 1)); }, 0},
        {"GetVideoData", [&] { return u64{sceAvPlayerGetVideoData(nullptr, &frame)}; }, 0},
        {"GetVideoDataEx", [&] { return u64{sceAvPlayerGetVideoDataEx(nullptr, &frame_ex)}; }, 0},
        {"GetAudioData", [&] { return u64{sceAvPlayerGetAudioData(nullptr, &frame)}; }, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }

    // With a player but no source: the stubs succeed and change nothing; what needs a source
    // fails, and a failed take leaves the game's record as it was.
    FakeGame game;
    const InitRecord init = game.Init();
    AvPlayerInstance* player = sceAvPlayerInit(&init);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(sceAvPlayerJumpToTime(player, 1000), 0);
    EXPECT_EQ(sceAvPlayerSetTrickSpeed(player, 4), 0);
    EXPECT_EQ(sceAvPlayerDisableStream(player, 0), 0);
    EXPECT_EQ(sceAvPlayerSetLooping(player, true), kOperationFailed);
    EXPECT_EQ(sceAvPlayerStreamCount(player), kOperationFailed);
    EXPECT_EQ(sceAvPlayerGetStreamInfo(player, 0, &info), kOperationFailed);
    EXPECT_EQ(sceAvPlayerEnableStream(player, 0), kOperationFailed);
    EXPECT_EQ(sceAvPlayerCurrentTime(player), 0u);
    EXPECT_FALSE(sceAvPlayerIsActive(player));
    // A known pattern in the record makes a write by the failing take visible in the timestamp
    // check below.
    std::memset(&frame, 0xAB, sizeof(frame));
    EXPECT_FALSE(sceAvPlayerGetVideoData(player, &frame));
    EXPECT_EQ(frame.timestamp_ms, 0xABABABABABABABABull);
    EXPECT_EQ(sceAvPlayerGetVideoData(player, nullptr), false);
    // The null record has to be noticed before the missing source: with a valid record the same
    // call gives kOperationFailed above.
    EXPECT_EQ(sceAvPlayerGetStreamInfo(player, 0, nullptr), kInvalidParameters);
    EXPECT_EQ(sceAvPlayerPostInit(player, nullptr), kInvalidParameters);
    EXPECT_EQ(sceAvPlayerPostInit(player, details.data()), 0);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
}

// Takes away one allocator callback per round. Rounds 0 and 1 clear allocate and allocate_texture,
// rounds 2 and 3 clear deallocate and deallocate_texture. Both ways of creating a player must
// refuse such a record.
TEST(AvPlayerLibrary, MissingAllocatorIsRefusedWithOneMessage) {
    FakeGame game;
    for (int missing = 0; missing < 4; ++missing) {
        InitRecord init = game.Init();
        // These pointers aim into this round's own init, so clearing through them changes the
        // record passed below while the next round starts from a complete one. Two arrays are
        // needed because the allocating and freeing callbacks differ in type.
        AllocateFn* allocators[] = {&init.memory.allocate, &init.memory.allocate_texture};
        DeallocateFn* deallocators[] = {&init.memory.deallocate, &init.memory.deallocate_texture};
        if (missing < 2) {
            *allocators[missing] = nullptr;
        } else {
            *deallocators[missing - 2] = nullptr;
        }
        LogCapture log;
        EXPECT_EQ(sceAvPlayerInit(&init), nullptr) << missing;
        // Text ends the capture, so the count covers what sceAvPlayerInit wrote; output of the
        // sceAvPlayerInitEx call further down is not part of it.
        EXPECT_EQ(CountOf(log.Text(), "All allocators are required for AvPlayer Initialisation."),
                  1)
            << missing;

        // The extended record is passed as raw bytes with the memory callbacks at offset 8. It
        // carries the same missing callback, and the handle must still be null after the refusal.
        std::array<u8, 176> ex{};
        std::memcpy(ex.data() + 8, &init.memory, sizeof(init.memory));
        AvPlayerInstance* handle = nullptr;
        EXPECT_EQ(sceAvPlayerInitEx(ex.data(), &handle), kInvalidParameters);
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(sceAvPlayerInit(nullptr), nullptr);
    AvPlayerInstance* handle = nullptr;
    EXPECT_EQ(sceAvPlayerInitEx(nullptr, &handle), kInvalidParameters);
    std::array<u8, 176> ex{};
    EXPECT_EQ(sceAvPlayerInitEx(ex.data(), nullptr), kInvalidParameters);
}

// Builds the extended record byte by byte and checks where the player looks for its fields, then
// calls the forwarders directly to see that they arrive at the fake game.
TEST(AvPlayerLibrary, InitExFieldsComeFromTheirOffsetsAndForwardersReachTheGame) {
    FakeGame game;
    const InitRecord source = game.Init();
    static const char kLanguage[] = "fra";
    std::array<u8, 176> ex;
    ex.fill(0x5A); // every byte not read is noise
    // The three callback groups lie back to back: memory at 8 and file at 48 take 40 bytes each,
    // five 8-byte pointers, and event at 88 takes 16, so the language pointer follows at 104.
    std::memcpy(ex.data() + 8, &source.memory, sizeof(source.memory));
    std::memcpy(ex.data() + 48, &source.file, sizeof(source.file));
    std::memcpy(ex.data() + 88, &source.event, sizeof(source.event));
    const char* language = kLanguage;
    std::memcpy(ex.data() + 104, &language, sizeof(language));
    const s32 buffers = 5;
    std::memcpy(ex.data() + 164, &buffers, sizeof(buffers));
    ex[168] = 1;

    AvPlayerInstance* player = nullptr;
    ASSERT_EQ(sceAvPlayerInitEx(ex.data(), &player), 0);
    ASSERT_NE(player, nullptr);
    const InitRecord& game_init = player->game_init;
    EXPECT_EQ(std::memcmp(&game_init.memory, &source.memory, sizeof(source.memory)), 0);
    EXPECT_EQ(std::memcmp(&game_init.file, &source.file, sizeof(source.file)), 0);
    EXPECT_EQ(std::memcmp(&game_init.event, &source.event, sizeof(source.event)), 0);
    EXPECT_EQ(game_init.default_language, kLanguage);
    EXPECT_EQ(game_init.num_output_video_framebuffers, 5);
    EXPECT_TRUE(game_init.auto_start);
    // Zero here means that these two fields are not filled from the record, whose noise bytes
    // would have made them nonzero.
    EXPECT_EQ(game_init.debug_level, 0u);
    EXPECT_EQ(game_init.base_priority, 0u);

    // The player's own record holds forwarders with the instance as object; each reaches the
    // game's callback with the game's object (the fake game would crash on any other).
    const MemoryReplacement& memory = player->working_init.memory;
    EXPECT_EQ(memory.object, player);
    void* block = memory.allocate(memory.object, 64, 100);
    void* texture = memory.allocate_texture(memory.object, 256, 4096);
    ASSERT_NE(block, nullptr);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(game.LiveBlocks(), 2u);
    // Each block goes back through the deallocator of its own kind. The fake game reports a block
    // freed through the other one, so crossed forwarders would fail the test here.
    memory.deallocate(memory.object, block);
    memory.deallocate_texture(memory.object, texture);
    EXPECT_EQ(game.LiveBlocks(), 0u);
    const FileReplacement& file = player->working_init.file;
    EXPECT_EQ(file.object, player);
    EXPECT_EQ(file.open(file.object, "x.mp4"), -1); // the fake game holds no file
    EXPECT_EQ(file.close(file.object), 0);
    // The failed open counts as well, because the fake game increments its counter before it looks
    // at the file.
    EXPECT_EQ(game.Opens(), 1);
    EXPECT_EQ(game.Closes(), 1);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
}

// Lives outside the test because the mapper is a plain function with no context argument to carry
// a counter.
int mapper_calls = 0;
// Leaves the output buffer untouched and returns 2, which the player is expected to take as a
// failed translation.
int CountingMapper(const char*, char (&)[1024]) {
    ++mapper_calls;
    return 2;
}

// One missing file callback makes the player drop the whole file record, object included, instead
// of using the callbacks that are left. The path then goes to the mapper, and the game's Open
// stays unused.
TEST(AvPlayerLibrary, IncompleteFileRecordMeansTheMountsAreUsed) {
    // Open would succeed on these 64 bytes, so the failure of sceAvPlayerAddSource below has to
    // come from the path translation.
    FakeGame game{std::vector<u8>(64, 0)};
    InitRecord init = game.Init();
    init.file.size = nullptr;
    AvPlayerInstance* player = sceAvPlayerInit(&init);
    ASSERT_NE(player, nullptr);
    const FileReplacement& file = player->working_init.file;
    EXPECT_EQ(file.object, nullptr);
    EXPECT_EQ(file.open, nullptr);
    EXPECT_EQ(file.close, nullptr);
    EXPECT_EQ(file.read_offset, nullptr);
    EXPECT_EQ(file.size, nullptr);

    SetGuestPathMapper(CountingMapper);
    mapper_calls = 0;
    LogCapture log;
    EXPECT_EQ(sceAvPlayerAddSource(player, "/app0/movie.mp4"), kOperationFailed);
    EXPECT_EQ(mapper_calls, 1);
    EXPECT_EQ(game.Opens(), 0);
    EXPECT_NE(log.Text().find("Cannot translate guest path /app0/movie.mp4"), std::string::npos);
    // The mapper is set without naming a player, so it would stay in place for later tests if it
    // were not taken out here.
    SetGuestPathMapper(nullptr);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
}

// Runs through source arguments that are refused before the game's Open is called, which the count
// at the end confirms. One player takes all the calls, so a refusal must not keep the next one
// from being judged by its own arguments.
TEST(AvPlayerLibrary, SourcePathsThatAreRefusedBeforeOpening) {
    FakeGame game;
    const InitRecord init = game.Init();
    AvPlayerInstance* player = sceAvPlayerInit(&init);
    ASSERT_NE(player, nullptr);
    // A null path is refused instead of being measured.
    EXPECT_EQ(sceAvPlayerAddSource(player, nullptr), kInvalidParameters);
    {
        // The scope ends this capture before the next LogCapture begins, as googletest allows only
        // one capture of standard error at a time.
        LogCapture log;
        // The playlist has to be recognised even with a query behind its extension.
        EXPECT_EQ(sceAvPlayerAddSource(player, "http://host/list.m3u8?x=1"), kNotSupported);
        EXPECT_NE(log.Text().find("HTTP Live Streaming is not implemented"), std::string::npos);
    }
    std::array<u8, 96> details{};
    static const char kPath[] = "/app0/a.mp4";
    const char* path = kPath;
    std::memcpy(details.data(), &path, sizeof(path));
    // The length leaves out the terminator: 11 for /app0/a.mp4.
    const u32 length = sizeof(kPath) - 1;
    std::memcpy(details.data() + 8, &length, sizeof(length));
    // Path and length are already filled in here, so the refusal is due to the argument 1.
    EXPECT_EQ(sceAvPlayerAddSourceEx(player, 1, details.data()), kInvalidParameters);
    EXPECT_EQ(sceAvPlayerAddSourceEx(player, 0, nullptr), kInvalidParameters);
    // With 8 at offset 80 the source counts as unsupported although its path ends in .mp4, so the
    // field matters and not just the file name.
    const u32 hls = 8;
    std::memcpy(details.data() + 80, &hls, sizeof(hls));
    EXPECT_EQ(sceAvPlayerAddSourceEx(player, 0, details.data()), kNotSupported);
    {
        LogCapture log;
        EXPECT_EQ(sceAvPlayerAddSource(player, ""), kOperationFailed);
        EXPECT_NE(log.Text().find("File path is empty."), std::string::npos);
    }
    EXPECT_EQ(game.Opens(), 0);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
}

} // namespace
} // namespace AvPlayerTest
