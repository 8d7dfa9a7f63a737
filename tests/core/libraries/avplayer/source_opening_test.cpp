// Opening a movie: path classification, the game-callback streamer's reads and seeks, the stream
// list of generated files, and what a file that is not an MP4 may reach.

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/avplayer/data_streamer.h"
#include "fake_game.h"
#include "media_maker.h"

namespace AvPlayerTest {
namespace {

// Each row pins one rule of the classifier. The extension is matched without regard to case, and
// text after "?" or "#" does not decide the type: "stream.m3u8?token=a.mp4" stays a live stream
// and "x.mp4#frag.m3u8" stays an MP4. A match may be followed by a slash, as in "dir.mp4/file",
// but not by another character, so "movie.mp40" is unknown.
TEST(AvPlayerSourceOpening, PathClassification) {
    const struct {
        const char* path;
        SourceType expected;
    } cases[] = {
        {"/app0/movies/intro.MP4", SourceType::Mp4File},
        {"/app0/movies/intro.m4v", SourceType::Mp4File},
        {"clip.MOV", SourceType::Mp4File},
        {"a.m3d", SourceType::Mp4File},
        {"a.M4a", SourceType::Mp4File},
        {"/app0/stream.m3u8", SourceType::HttpLiveStreaming},
        {"http://host/live/stream.m3u8?token=a.mp4", SourceType::HttpLiveStreaming},
        {"http://host/live/x.mp4#frag.m3u8", SourceType::Mp4File},
        {"/app0/dir.mp4/file", SourceType::Mp4File},
        {"/app0/movie", SourceType::Unknown},
        {"/app0/movie.mp40", SourceType::Unknown},
        {"/app0/movie.avi", SourceType::Unknown},
        {"", SourceType::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClassifySourcePath(c.path), c.expected) << c.path;
    }
}

TEST(AvPlayerSourceOpening, StreamerReadsAndSeeksWithinTheFile) {
    // Every byte holds its own offset, so the value read tells the position it came from. With 100
    // bytes the values never wrap.
    std::vector<u8> file(100);
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<u8>(i);
    }
    // One game serves both scopes below, so its open and close counts cover both streamers after
    // they are destroyed.
    FakeGame game{file};
    {
        AvPlayerFileStreamer streamer{game.Init().file};
        ASSERT_TRUE(streamer.OpenStream("movie.mp4"));
        ASSERT_NE(streamer.IoContext(), nullptr);
        std::array<u8, 64> buffer{};
        // AVSEEK_SIZE is FFmpeg's query for the stream size, so this 100 is a length and not a
        // position.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, AVSEEK_SIZE), 100);
        // 100 - 10 = 90, which leaves bytes 90 to 99 for the read of 64 that follows.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, -10, SEEK_END), 90);
        // Only the remaining bytes, then the end of the file.
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer.data(), 64), 10);
        EXPECT_EQ(buffer[0], 90);
        EXPECT_EQ(buffer[9], 99);
        // FFmpeg expects AVERROR_EOF at the end of the data; a plain 0 is not a valid end marker
        // for a read callback.
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer.data(), 64), AVERROR_EOF);
        // Targets outside the file are clamped: 100 + 10 becomes 100, and -5 becomes 0. The
        // SEEK_CUR step after them relies on that 0 to arrive at 30.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 10, SEEK_END), 100);
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, -5, SEEK_SET), 0);
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 30, SEEK_CUR), 30);
        // An unknown whence is refused and must leave the position alone, which the next line
        // checks by asking for it with a zero step.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, 7), -1);
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, SEEK_CUR), 30);
        // An empty request gives 0, not the end-of-file code, and consumes nothing: the next read
        // still starts at byte 30.
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer.data(), 0), 0);
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer.data(), 5), 5);
        EXPECT_EQ(buffer[0], 30);
    }
    {
        // Reading through the I/O context, as the container does; a rewind starts it over.
        AvPlayerFileStreamer streamer{game.Init().file};
        ASSERT_TRUE(streamer.OpenStream("movie.mp4"));
        AVIOContext* io = streamer.IoContext();
        EXPECT_EQ(avio_r8(io), 0);
        EXPECT_EQ(avio_r8(io), 1);
        // The I/O context reads ahead into its own buffer, so a rewind has to drop those bytes as
        // well as move the file position. Otherwise the next byte would be 2 instead of 0.
        streamer.Rewind();
        EXPECT_EQ(avio_r8(io), 0);
        // One byte was read since the rewind, so skipping 60 lands on 61, and avio_skip returns
        // that new position.
        EXPECT_EQ(avio_skip(io, 60), 61);
        EXPECT_EQ(avio_r8(io), 61);
        streamer.Rewind();
        EXPECT_EQ(avio_r8(io), 0);
    }
    // One open for each streamer shows that seeks and rewinds do not reopen the file, and the
    // equal number of closes shows that each destructor releases its handle.
    EXPECT_EQ(game.Opens(), 2);
    EXPECT_EQ(game.Closes(), 2);
}

// Swallows every notification, so a source can be driven without a player behind it. Tests declare
// it before their sources so that it outlives them.
class QuietState final : public AvPlayerStateCallback {
public:
    u32 SyncMode() const override { return 0; }
    void NotifyWarning(u32) override {}
    void NotifyError() override {}
    void NotifyEndOfFile() override {}
};

StreamInfoRecord Stream(const AvPlayerSource& source, u32 id) {
    StreamInfoRecord record{};
    // ASSERT macros return void and cannot be used here. On failure the test goes on with the
    // zeroed record, and the checks of its fields fail too.
    EXPECT_TRUE(source.GetStreamInfo(id, record));
    return record;
}

TEST(AvPlayerSourceOpening, StreamListOfGeneratedFiles) {
    // H.264 with MP3: MP3 is not a codec the player plays, but the longer audio sets the duration.
    const std::vector<u8> movie = MakeMovie({.width = 1920,
                                             .height = 1080,
                                             .video_frames = 3,
                                             .fps = 30,
                                             .audio_encoder = "libmp3lame",
                                             .audio_frames = 84, // about 2 s of 1152 samples
                                             .video_language = "eng"});
    ASSERT_FALSE(movie.empty());
    FakeGame game{movie};
    QuietState quiet;
    AvPlayerSource source{quiet};
    InitRecord init = game.Init();
    init.num_output_video_framebuffers = 0;
    ASSERT_TRUE(source.Init(init, "movie.mp4"));
    ASSERT_TRUE(source.CreateStreamInfo());
    // The file holds two streams, but the MP3 one is left out of the list, so the only valid id is
    // 0.
    ASSERT_EQ(source.StreamCount(), 1u);
    const StreamInfoRecord video = Stream(source, 0);
    EXPECT_EQ(video.type, kStreamVideo);
    EXPECT_EQ(GetAt<u32>(video.details, 0), 1920u);
    // The height is rounded up to a multiple of 16 (1088 = 68 * 16), while the aspect ratio below
    // still comes from the real size: 1920 / 1080 = 1.7777778, where 1088 would give about 1.7647.
    EXPECT_EQ(GetAt<u32>(video.details, 4), 1088u);
    EXPECT_FLOAT_EQ(GetAt<f32>(video.details, 8), 1.7777778f);
    EXPECT_EQ(std::memcmp(video.details + 12, "eng\0", 4), 0);
    // Three frames at 30 fps last about 100 ms, so the stream keeps its own length. The source
    // reports the longest one: 84 * 1152 = 96768 samples, about 2016 ms at 48 kHz.
    EXPECT_LT(video.duration_ms, 500u);
    EXPECT_GT(source.Duration(), 1900u);
    EXPECT_LT(source.Duration(), 2200u);
    StreamInfoRecord none{};
    EXPECT_FALSE(source.GetStreamInfo(1, none));
    EXPECT_FALSE(source.EnableStream(1)); // the id equal to the count

    // AAC audio with its language; the MP4 demuxer names an untagged stream "und".
    const std::vector<u8> audio_movie = MakeMovie({.width = 64,
                                                   .height = 48,
                                                   .video_frames = 2,
                                                   .audio_encoder = "aac",
                                                   .channels = 2,
                                                   .audio_frames = 10,
                                                   .audio_language = "fra"});
    FakeGame audio_game{audio_movie};
    AvPlayerSource audio_source{quiet};
    ASSERT_TRUE(audio_source.Init(audio_game.Init(), "movie.mp4"));
    ASSERT_TRUE(audio_source.CreateStreamInfo());
    ASSERT_EQ(audio_source.StreamCount(), 2u);
    const StreamInfoRecord untagged = Stream(audio_source, 0);
    EXPECT_EQ(untagged.type, kStreamVideo);
    EXPECT_EQ(std::memcmp(untagged.details + 12, "und\0", 4), 0);
    const StreamInfoRecord audio = Stream(audio_source, 1);
    EXPECT_EQ(audio.type, kStreamAudio);
    // The details bytes are laid out by stream type: for audio, a 16-bit channel count at 0 and
    // the sample rate at 4, where video has its width and height. The language sits at 12 in both.
    EXPECT_EQ(GetAt<u16>(audio.details, 0), 2u);
    EXPECT_EQ(GetAt<u32>(audio.details, 4), 48000u);
    EXPECT_EQ(GetAt<u32>(audio.details, 8), 0u);
    EXPECT_EQ(std::memcmp(audio.details + 12, "fra\0", 4), 0);

    // Language tags are cut to their first three bytes.
    EXPECT_EQ(LanguageCode("english"), (std::array<u8, 4>{'e', 'n', 'g', 0}));
    // Shorter tags are padded with zeros, and a null tag gives four zero bytes.
    EXPECT_EQ(LanguageCode("de"), (std::array<u8, 4>{'d', 'e', 0, 0}));
    EXPECT_EQ(LanguageCode(nullptr), (std::array<u8, 4>{}));
}

TEST(AvPlayerSourceOpening, FrameBufferCountIsClamped) {
    const std::vector<u8> movie = MakeMovie({.width = 64, .height = 64, .video_frames = 2});
    QuietState quiet;
    // The count is held between 2 and 16, so zero, one and negative requests give 2, and 100 gives
    // 16. Spelling out the first pair lets the type of the whole list be deduced.
    for (const auto& [asked, expected] : {std::pair{0, 2}, {1, 2}, {-5, 2}, {7, 7}, {100, 16}}) {
        FakeGame game{movie};
        AvPlayerSource source{quiet};
        ASSERT_TRUE(source.Init(game.Init(false, asked), "movie.mp4"));
        ASSERT_TRUE(source.CreateStreamInfo());
        ASSERT_TRUE(source.EnableStream(0));
        ASSERT_TRUE(source.Start());
        // Only the video stream is enabled, so the blocks still allocated from the game after
        // Start are the frame buffers. They must be counted before Stop.
        EXPECT_EQ(game.LiveBlocks(), static_cast<std::size_t>(expected)) << asked;
        source.Stop();
    }
}

/// Counts the opens of files in a directory while it lives.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& directory) {
        // Non-blocking mode makes read fail once the queue is empty, which ends the loop in Opened
        // instead of hanging the test.
        fd_ = inotify_init1(IN_NONBLOCK);
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, directory.c_str(), IN_OPEN), 0);
    }
    ~OpenWatch() { close(fd_); }
    /// Names of the files opened so far.
    std::vector<std::string> Opened() {
        // Reading takes events off the queue, so a second call returns only the opens made since
        // the first.
        std::vector<std::string> names;
        // The buffer is viewed as inotify_event records and needs their alignment.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t length = read(fd_, buffer, sizeof(buffer));
            if (length <= 0) {
                break;
            }
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) {
                    names.emplace_back(event->name);
                }
                // Records vary in size: len counts the name with its zero padding. For "other.mp4"
                // it is 16, so the step is 16 + 16 = 32 bytes.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int fd_ = -1;
};

// The mapper is a plain function with no context argument, so the target directory is passed
// through this global. It must be set before a path is mapped.
std::string mapped_directory;
int MapIntoDirectory(const char* guest_path, char (&host)[1024]) {
    // Only the last path component is kept: "/app0/other.mp4" becomes "other.mp4" inside the
    // mapped directory.
    const char* name = std::strrchr(guest_path, '/');
    std::snprintf(host, sizeof(host), "%s/%s", mapped_directory.c_str(),
                  name != nullptr ? name + 1 : guest_path);
    return 0;
}

// Both disguises are text playlists under an MP4 name. A demuxer chosen by content would follow
// their entry to other.mp4, so each must be refused without that file being touched.
TEST(AvPlayerSourceOpening, DisguisedPlaylistOpensNoOtherFile) {
    // The target is a playable movie that really exists, so a playlist that was followed would
    // find something to open.
    const std::vector<u8> real = MakeMovie({.width = 64, .height = 64, .video_frames = 2});
    const std::string other = WriteTempFile("other.mp4", real);
    mapped_directory = other.substr(0, other.rfind('/'));
    const struct {
        const char* name;
        const char* text;
    } disguises[] = {
        {"playlist.mp4",
         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nother.mp4\n#EXT-X-ENDLIST\n"},
        {"concat.mp4", "ffconcat version 1.0\nfile other.mp4\n"},
    };
    SetGuestPathMapper(MapIntoDirectory);
    for (const auto& disguise : disguises) {
        const std::vector<u8> bytes(disguise.text, disguise.text + std::strlen(disguise.text));
        const std::string path = mapped_directory + "/" + disguise.name;
        {
            std::FILE* out = std::fopen(path.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            std::fclose(out);
        }
        // The watch starts after the playlist is written, and sees only opens from here on.
        OpenWatch watch{mapped_directory};
        // Through the mounts, and through the game's callbacks.
        FakeGame mounted_game;
        InitRecord init = mounted_game.Init();
        // With the file callbacks cleared, the player has to reach the file through the guest path
        // mapper.
        init.file = {};
        AvPlayerInstance* mounted = sceAvPlayerInit(&init);
        FakeGame callback_game{bytes};
        const InitRecord callback_init = callback_game.Init();
        AvPlayerInstance* through_callbacks = sceAvPlayerInit(&callback_init);
        EXPECT_EQ(sceAvPlayerAddSource(mounted, (std::string("/app0/") + disguise.name).c_str()),
                  kOperationFailed);
        EXPECT_EQ(sceAvPlayerAddSource(through_callbacks, disguise.name), kOperationFailed);
        // Both players are closed before the events are read, so opens made during teardown count
        // as well.
        sceAvPlayerClose(mounted);
        sceAvPlayerClose(through_callbacks);
        for (const std::string& opened : watch.Opened()) {
            // The mounted player may open the playlist itself; only the file it names is off
            // limits.
            EXPECT_NE(opened, "other.mp4") << disguise.name;
        }
        std::remove(path.c_str());
    }
    SetGuestPathMapper(nullptr);

    // The real movie opens through the same mounts.
    FakeGame game;
    InitRecord init = game.Init();
    init.file = {};
    SetGuestPathMapper(MapIntoDirectory);
    AvPlayerInstance* player = sceAvPlayerInit(&init);
    // This success shows that the mapper works, so the mounted refusals above come from the
    // content and not from a path that could not be found.
    EXPECT_EQ(sceAvPlayerAddSource(player, "/app0/other.mp4"), 0);
    sceAvPlayerClose(player);
    SetGuestPathMapper(nullptr);
    RemoveTempFile(other);
}

} // namespace
} // namespace AvPlayerTest
