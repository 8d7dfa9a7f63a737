// Audio output against the host: the timer sink's wall-clock pace, and the bytes SDL's disk
// driver writes for a stereo port (no sound card needed).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/audio_out/audio_out.h"

namespace {

using namespace Libraries::AudioOut;

TEST(AudioOutHost, TimerSinkPacesInRealTime) {
    setenv("ZQ_AUDIO", "none", 1);
    ResetAudioOutForTests(nullptr, nullptr);
    ASSERT_EQ(sceAudioOutInit(), 0);
    const s32 handle = sceAudioOutOpen(1, 0, 0, 256, 48000, 1);
    ASSERT_GE(handle, 0);
    std::vector<s16> samples(512, 100);
    // The 101st call returns when the 100th buffer's period is over.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 101; ++i) {
        ASSERT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::nanoseconds(100 * 5'333'333));
    EXPECT_EQ(sceAudioOutClose(handle), 0);
    ResetAudioOutForTests(nullptr, nullptr);
    unsetenv("ZQ_AUDIO");
}

std::vector<s16> ReadSamples(const std::string& path) {
    std::vector<s16> samples;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        s16 buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, sizeof(s16), 4096, file)) > 0) {
            samples.insert(samples.end(), buffer, buffer + n);
        }
        std::fclose(file);
    }
    return samples;
}

/// In a child process (SDL starts there, not in the test program): plays 20 buffers on a stereo
/// s16 port through the disk driver at half volume on the left; exits 0 when the file holds
/// silence first and then exactly the converted samples, with only whole silent frames between.
[[noreturn]] void PlayThroughDiskDriver(const std::string& path) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    unsetenv("ZQ_AUDIO");
    ResetAudioOutForTests(nullptr, nullptr);
    bool ok = sceAudioOutInit() == 0;
    const s32 handle = sceAudioOutOpen(1, 0, 0, 256, 48000, 1);
    ok = ok && handle >= 0;
    const s32 volumes[2] = {16384, 32768};
    ok = ok && sceAudioOutSetVolume(handle, 0b11, volumes) == 0;
    std::vector<s16> expected;
    for (int buffer = 0; buffer < 20 && ok; ++buffer) {
        std::vector<s16> in(512);
        for (int f = 0; f < 256; ++f) {
            // No sample of the input or its converted form is 0.
            in[2 * f] = static_cast<s16>(0x0202 + 4 * (buffer * 256 + f));
            in[2 * f + 1] = static_cast<s16>(-0x1234 - (buffer * 256 + f));
            expected.push_back(static_cast<s16>(in[2 * f] / 2));
            expected.push_back(in[2 * f + 1]);
        }
        ok = sceAudioOutOutput(handle, in.data()) == 512;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ok = ok && sceAudioOutClose(handle) == 0;
    const std::vector<s16> written = ReadSamples(path);
    std::vector<s16> played;
    std::size_t first_sound = written.size();
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] != 0) {
            first_sound = std::min(first_sound, i);
            played.push_back(written[i]);
        }
    }
    if (played != expected) {
        std::fprintf(stderr, "played %zu samples, expected %zu\n", played.size(), expected.size());
        ok = false;
    }
    // The first buffer found the queue empty: one buffer of silence went ahead of it.
    if (first_sound < 512 || first_sound % 2 != 0) {
        std::fprintf(stderr, "first sound at sample %zu\n", first_sound);
        ok = false;
    }
    std::_Exit(ok ? 0 : 1);
}

TEST(AudioOutHost, DiskDriverWritesTheConvertedSamples) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = ::testing::TempDir() + "zq_audio_disk_output.raw";
    std::remove(path.c_str());
    EXPECT_EXIT(PlayThroughDiskDriver(path), ::testing::ExitedWithCode(0), "");
}

} // namespace
