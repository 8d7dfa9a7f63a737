// The audio-output ports against a recording backend and a clock that only sleeps move: open
// arguments, the handle table and its errors, volumes, port states, what reaches the dump file
// and the device (with and without the stereo mix), and the pacing and drift of the schedule.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/audio_out/audio_fakes.h"
#include "runtime/libraries/audio_out/audio_out.h"
#include "runtime/libraries/audio_out/output_pacing.h"

namespace {

using namespace Libraries::AudioOut;
using AudioTest::FakeBackend;
using AudioTest::FakeClock;

// The exact quotient is 5,333,333.33 ns and the fraction is dropped. The tests expect deadlines in
// multiples of this truncated value, so three periods are 15,999,999 ns and not 16,000,000; a
// schedule that rounded each deadline from the frame count would miss by a nanosecond.
constexpr u64 kPeriod256 = 5'333'333; // 256 frames at 48 kHz, in ns

// A file that can't be opened yields an empty vector, so a missing dump shows up as a size
// mismatch in the caller's ASSERT_EQ before any sample is indexed.
std::vector<u8> ReadWholeFile(const std::string& path) {
    std::vector<u8> bytes;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        u8 buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        std::fclose(file);
    }
    return bytes;
}

// Copies the bytes instead of casting the pointer, which keeps alignment and aliasing out of the
// question. The division drops a trailing partial value, so a size check on the result counts
// whole samples.
template <typename T>
std::vector<T> As(const std::vector<u8>& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Gives each test a freshly reset library wired to its own fakes and already initialised. Time
// stands still unless a sleep or the test itself moves the clock, which is why deadlines can be
// compared for equality.
class AudioOutPorts : public ::testing::Test {
protected:
    void SetUp() override {
        // Variables inherited from the shell would change device formats or write dumps in tests
        // that don't ask for them. Tests that do want one set it after this point and before
        // opening a port.
        for (const char* name : {"ZQ_AUDIO_DUMP", "ZQ_AUDIO_DOWNMIX", "ZQ_AUDIO_STATS"}) {
            unsetenv(name);
        }
        ResetAudioOutForTests(&backend, &clock);
        ASSERT_EQ(sceAudioOutInit(), 0);
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the library is taken off this test's
        // clock and backend while both still exist.
        ResetAudioOutForTests(nullptr, nullptr);
        for (const char* name : {"ZQ_AUDIO_DUMP", "ZQ_AUDIO_DOWNMIX"}) {
            unsetenv(name);
        }
    }

    // Fixes the rate at 48000 and defaults to 256 frames, so that a port opened here paces at
    // kPeriod256 unless the test passes another length.
    static s32 Open(s32 type, u32 param, u32 frames = 256) {
        return sceAudioOutOpen(1, type, 0, frames, 48000, param);
    }

    // The test's name keeps one test from reading another's dump. The port appends its index,
    // channel count and sample type, as in ".port0.8ch.s16". It works only while a test is
    // running, since otherwise there is no current test info.
    std::string DumpPrefix() const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return ::testing::TempDir() + "zq_audio_" + info->name();
    }

    FakeClock clock;
    FakeBackend backend;
};

TEST_F(AudioOutPorts, OpenChecksItsArgumentsInOrder) {
    // Rows with several faults pin the order of the checks: 2304 frames at 44100 with param 8
    // reports the size, 256 frames at 44100 with param 8 the rate, and type 5 with param 8 the
    // format. Type 5 is reported once the rest is valid.
    const struct {
        s32 type;
        u32 frames;
        u32 rate;
        u32 param;
        s32 result; // 0: a handle
    } cases[] = {
        {0, 256, 48000, 1, 0},
        {0, 2048, 48000, 1, 0},
        {0, 255, 48000, 1, kErrorInvalidSize},
        {0, 257, 48000, 1, kErrorInvalidSize},
        {0, 0, 48000, 1, kErrorInvalidSize},
        {0, 2304, 48000, 1, kErrorInvalidSize},
        {0, 2304, 44100, 8, kErrorInvalidSize},
        {0, 256, 44100, 8, kErrorInvalidSampleFreq},
        {0, 256, 48000, 8, kErrorInvalidFormat},
        {0, 256, 48000, 0xF7, kErrorInvalidFormat},
        {5, 256, 48000, 8, kErrorInvalidFormat},
        {5, 256, 48000, 1, kErrorInvalidPortType},
        {-1, 256, 48000, 1, kErrorInvalidPortType},
        {127, 256, 48000, 0x107, 0},
    };
    for (const auto& c : cases) {
        const s32 handle = sceAudioOutOpen(1, c.type, 0, c.frames, c.rate, c.param);
        if (c.result == 0) {
            EXPECT_GE(handle, 0) << c.frames << " frames, param " << c.param;
            EXPECT_EQ(sceAudioOutClose(handle), 0);
        } else {
            EXPECT_EQ(handle, c.result) << c.frames << " frames, param " << c.param;
        }
    }
    // The bits above the format code are ignored: 0x100 | 1 is 16-bit stereo.
    const s32 handle = Open(0, 0x100 | 1);
    ASSERT_GE(handle, 0);
    const AudioTest::FakeDevice& device = *backend.devices.back();
    EXPECT_EQ(device.format.channels, 2);
    EXPECT_FALSE(device.format.float_samples);
    std::vector<s16> samples(512, 7);
    // The result counts samples over all channels, 256 frames * 2 = 512, while the device's chunk
    // is measured in bytes, 512 * 2 = 1024.
    EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    ASSERT_EQ(device.chunks.size(), 1u);
    EXPECT_EQ(device.chunks[0].size(), 1024u);
}

TEST_F(AudioOutPorts, InitOnceAndOpenNeedsIt) {
    // SetUp has already initialised the library, so even the first call here is a repeat.
    EXPECT_EQ(sceAudioOutInit(), kErrorAlreadyInit);
    EXPECT_EQ(sceAudioOutInit(), kErrorAlreadyInit);
    EXPECT_GE(Open(0, 1), 0) << "the flag stays set";
    ResetAudioOutForTests(&backend, &clock);
    EXPECT_EQ(Open(0, 1), kErrorNotInit);
    EXPECT_EQ(Open(0, 8), kErrorNotInit) << "checked before the arguments";
}

TEST_F(AudioOutPorts, EachTypeTakesTheFirstFreeIndexOfItsRange) {
    // The ranges are contiguous and add up to 25 ports, indexes 0 to 24. Other tests rely on this
    // when they use 25 as the first index out of range and 26 as too many entries.
    const struct {
        s32 type;
        u32 first;
        u32 count;
    } ranges[] = {{0, 0, 8},  {1, 8, 1},    {2, 9, 4},   {3, 13, 4},
                  {4, 17, 4}, {126, 21, 2}, {127, 23, 2}};
    for (const auto& r : ranges) {
        for (u32 i = 0; i < r.count; ++i) {
            const s32 handle = Open(r.type, 1);
            // A handle is 0x20000000 with the type in bits 16 and up and the index at the bottom:
            // the first port of type 127 is 0x207F0017, since 23 is 0x17.
            EXPECT_EQ(handle, static_cast<s32>(0x20000000u | static_cast<u32>(r.type) << 16 |
                                               (r.first + i)))
                << "type " << r.type;
        }
        // Type 0 fills up while the later ranges are still empty, so a full range must not borrow
        // an index from another one.
        EXPECT_EQ(Open(r.type, 1), kErrorPortFull) << "type " << r.type;
    }
    // A closed index is the next one handed out again.
    EXPECT_EQ(sceAudioOutClose(0x20000003), 0);
    // The other seven ports of type 0 are still open, so index 3 is the one free place the new
    // port can take.
    EXPECT_EQ(Open(0, 1), 0x20000003);
    const AudioOutStatistics stats = GetAudioOutStatistics();
    // 25 opens fill the table and the reopened port makes 26. A lower bound is used so that the
    // check also holds if the counter carries opens over from elsewhere.
    EXPECT_GE(stats.ports_opened, 26u);
}

TEST_F(AudioOutPorts, HandlesAreCheckedBeforePointers) {
    const s32 open = Open(2, 1); // index 9
    ASSERT_EQ(open, 0x20020009);
    const s32 closed = 0x20000000 | 4;
    // 25 is one past the last index. 0x21000009, 0x10000009 and 0x00000009 all carry the index of
    // the port opened above, so it is the bits above the type field that must reject them.
    const s32 invalid[] = {0x20000000 | 25, 0x200000FF, 0x21000009, 0x10000009, 0x00000009, -1};
    u64 time = 0;
    PortState state{};
    const s32 volumes[8] = {};
    for (const s32 handle : invalid) {
        EXPECT_EQ(sceAudioOutClose(handle), kErrorInvalidPort) << std::hex << handle;
        // The null buffer would be legal on an open port, where it returns 0, so the error here
        // can come from the handle alone.
        EXPECT_EQ(sceAudioOutOutput(handle, nullptr), kErrorInvalidPort);
        EXPECT_EQ(sceAudioOutSetVolume(handle, 1, nullptr), kErrorInvalidPort);
        EXPECT_EQ(sceAudioOutGetPortState(handle, nullptr), kErrorInvalidPort);
        EXPECT_EQ(sceAudioOutGetLastOutputTime(handle, &time), kErrorInvalidPort);
    }
    EXPECT_EQ(sceAudioOutClose(closed), kErrorNotOpen);
    EXPECT_EQ(sceAudioOutOutput(closed, nullptr), kErrorNotOpen);
    EXPECT_EQ(sceAudioOutSetVolume(closed, 1, nullptr), kErrorNotOpen);
    EXPECT_EQ(sceAudioOutGetPortState(closed, &state), kErrorNotOpen);
    EXPECT_EQ(sceAudioOutGetLastOutputTime(closed, nullptr), kErrorNotOpen);
    // Bits 30-31 and the type field are not examined.
    const s32 other_bits = static_cast<s32>(0xE0FF0009u);
    // The type field reads 0xFF although the port was opened as type 2: the lookup goes by index 9
    // and doesn't compare types.
    EXPECT_EQ(sceAudioOutGetPortState(other_bits, &state), 0);
    // Null is refused even with no channel flagged, so the pointer is checked before the flags are
    // walked. The same empty mask with a real array succeeds below.
    EXPECT_EQ(sceAudioOutSetVolume(open, 0, nullptr), kErrorInvalidPointer);
    EXPECT_EQ(sceAudioOutGetPortState(open, nullptr), kErrorInvalidPointer);
    EXPECT_EQ(sceAudioOutGetLastOutputTime(open, nullptr), kErrorInvalidPointer);
    EXPECT_EQ(sceAudioOutSetVolume(open, 0, volumes), 0);
    EXPECT_EQ(sceAudioOutClose(open), 0);
    EXPECT_EQ(sceAudioOutClose(open), kErrorNotOpen);
}

TEST_F(AudioOutPorts, PortStateByType) {
    // The channel field is not the format's channel count. Param 2 has eight channels but reports
    // 2 on type 0 and 1 on type 2, and stereo param 1 reports 1 on types 3 and 4.
    const struct {
        s32 type;
        u32 param;
        u16 output;
        u8 channel;
        s16 volume;
    } cases[] = {
        {0, 0, 1, 1, 0},   {0, 1, 1, 2, 0},    {0, 2, 1, 2, 0},
        {1, 7, 1, 2, 0},   {2, 2, 0x40, 1, 0}, {3, 1, 0x40, 1, 0},
        {4, 1, 4, 1, 127}, {126, 3, 1, 1, 0},  {127, 5, 1, 2, 0},
    };
    for (const auto& c : cases) {
        const s32 handle = Open(c.type, c.param);
        ASSERT_GE(handle, 0);
        PortState state;
        // Filling the struct with a non-zero pattern makes the zero checks below meaningful: a
        // field the call left unwritten would still hold 0xCC bytes.
        std::memset(&state, 0xCC, sizeof(state));
        EXPECT_EQ(sceAudioOutGetPortState(handle, &state), 0);
        EXPECT_EQ(state.output, c.output) << "type " << c.type;
        EXPECT_EQ(state.channel, c.channel) << "type " << c.type << " param " << c.param;
        EXPECT_EQ(state.volume, c.volume) << "type " << c.type;
        EXPECT_EQ(state.reserved, 0);
        EXPECT_EQ(state.reroute_counter, 0);
        EXPECT_EQ(state.flag, 0u);
        EXPECT_EQ(state.reserved2[0] | state.reserved2[1], 0u);
        EXPECT_EQ(sceAudioOutClose(handle), 0);
    }
}

TEST_F(AudioOutPorts, VolumesAreStoredInBitOrderUntilTheFirstBadOne) {
    // Has to come before Open, as the port's dump is expected to be set up from the environment at
    // that time.
    setenv("ZQ_AUDIO_DUMP", DumpPrefix().c_str(), 1);
    const s32 handle = Open(0, 2); // 8 channels, s16, console order
    ASSERT_GE(handle, 0);
    const s32 volumes[8] = {16384, 8192, 32769, 0, 0, 0, 0, 0};
    // Bits 0 and 1 are stored before entry 2, one above the maximum of 32768, ends the call. The
    // error doesn't undo them: 1000 * 16384 / 32768 gives the 500 and 1000 * 8192 / 32768 the 250
    // expected in the dump.
    EXPECT_EQ(sceAudioOutSetVolume(handle, 0b111, volumes), kErrorInvalidVolume);
    const s32 negative[8] = {0, 0, 0, -1, 0, 0, 0, 0};
    // Entry 3 is rejected before it is stored, so channel 3 stays at full volume and its samples
    // come out as 1000.
    EXPECT_EQ(sceAudioOutSetVolume(handle, 0b1000, negative), kErrorInvalidVolume);
    // Only flagged entries count: the array's bad third value is not looked at.
    EXPECT_EQ(sceAudioOutSetVolume(handle, 0b10000000, volumes), 0);
    std::vector<s16> samples(256 * 8, 1000);
    EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 256 * 8);
    EXPECT_EQ(sceAudioOutClose(handle), 0);
    // Dumps are read after their port is closed, so written samples need to have reached the file
    // by then and not earlier.
    const std::vector<s16> dump = As<s16>(ReadWholeFile(DumpPrefix() + ".port0.8ch.s16"));
    ASSERT_EQ(dump.size(), 256u * 8);
    // Channels 0 and 1 at half and quarter volume, 2 and 3 unchanged, input 7 (at 5) silent.
    const s16 expected[8] = {500, 250, 1000, 1000, 1000, 0, 1000, 1000};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(dump[8 * 100 + i], expected[i]) << "position " << i;
    }
}

TEST_F(AudioOutPorts, DumpHoldsConvertedSamplesInHostOrder) {
    setenv("ZQ_AUDIO_DUMP", DumpPrefix().c_str(), 1);
    // Both formats are 8-channel s16. Param 2 takes its input in console order and is rearranged
    // for the host, while param 6 is in host order already and passes straight through.
    const struct {
        u32 param;
        const char* suffix;
        bool reordered;
    } cases[] = {{2, ".port0.8ch.s16", true}, {6, ".port1.8ch.s16", false}};
    std::vector<s32> handles;
    for (const auto& c : cases) {
        // Both ports are opened before either is closed, which gives them indexes 0 and 1 and so
        // the two different file names in the table.
        handles.push_back(Open(0, c.param));
        ASSERT_GE(handles.back(), 0);
        const s32 volumes[8] = {32768, 16384, 8192, 32768, 24576, 32768, 4096, 32767};
        EXPECT_EQ(sceAudioOutSetVolume(handles.back(), 0xFF, volumes), 0);
    }
    std::vector<s16> in(256 * 8);
    const s16 frame[8] = {1000, -1000, 3, -3, -5, 100, -7, 32767};
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = frame[i % 8];
    }
    for (const s32 handle : handles) {
        EXPECT_EQ(sceAudioOutOutput(handle, in.data()), 256 * 8);
        EXPECT_EQ(sceAudioOutClose(handle), 0);
    }
    // Volumes belong to input channels, not output positions: input 4 is scaled by 24576 / 32768
    // and then moved to position 6. Products truncate toward zero, so -5 * 0.75 = -3.75 becomes
    // -3, 3 * 0.25 = 0.75 becomes 0 and -7 * 0.125 = -0.875 becomes 0.
    const s16 console_order[8] = {1000, -500, 0, -3, 0, 32766, -3, 100};
    const s16 standard_order[8] = {1000, -500, 0, -3, -3, 100, 0, 32766};
    for (const auto& c : cases) {
        const std::vector<s16> dump = As<s16>(ReadWholeFile(DumpPrefix() + c.suffix));
        ASSERT_EQ(dump.size(), in.size()) << c.suffix;
        const s16* expected = c.reordered ? console_order : standard_order;
        for (std::size_t i = 0; i < dump.size(); ++i) {
            ASSERT_EQ(dump[i], expected[i % 8]) << c.suffix << " sample " << i;
        }
    }
}

TEST_F(AudioOutPorts, EightChannelsMixToStereoOnSmallDevices) {
    setenv("ZQ_AUDIO_DUMP", DumpPrefix().c_str(), 1);
    // Eight channels are mixed for a device of 2 channels, and of 5 with the variable at "1". They
    // stay eight when the variable is "0", when the device has 6 channels, or when nothing is
    // known about the device. The last row is a plain stereo port, which has nothing to mix.
    const struct {
        std::optional<DeviceInfo> info;
        const char* downmix_env;
        u32 param;
        s32 device_channels;
    } cases[] = {
        {DeviceInfo{2, 48000, 512}, nullptr, 2, 2},
        {DeviceInfo{5, 48000, 512}, "1", 5, 2},
        {DeviceInfo{2, 48000, 512}, "0", 2, 8},
        {DeviceInfo{6, 48000, 512}, nullptr, 2, 8},
        {std::nullopt, nullptr, 2, 8},
        {DeviceInfo{2, 48000, 512}, nullptr, 1, 2},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        backend.info = c.info;
        if (c.downmix_env != nullptr) {
            setenv("ZQ_AUDIO_DOWNMIX", c.downmix_env, 1);
        } else {
            unsetenv("ZQ_AUDIO_DOWNMIX");
        }
        const s32 handle = Open(0, c.param);
        ASSERT_GE(handle, 0);
        // The fake keeps closed devices in its list, so each open adds one entry and case i finds
        // its device at index i.
        ASSERT_EQ(backend.devices.size(), i + 1);
        EXPECT_EQ(backend.devices[i]->format.channels, c.device_channels) << "case " << i;
        EXPECT_EQ(sceAudioOutClose(handle), 0);
    }

    // A mixed port: 8 channels in the dump, 2 on the device.
    backend.info = DeviceInfo{2, 48000, 512};
    unsetenv("ZQ_AUDIO_DOWNMIX");
    const s32 handle = Open(0, 2);
    ASSERT_GE(handle, 0);
    std::vector<s16> in(256 * 8);
    const s16 frame[8] = {100, 200, 300, 400, 700, 800, 500, 600}; // console order
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = frame[i % 8];
    }
    EXPECT_EQ(sceAudioOutOutput(handle, in.data()), 256 * 8) << "counts the port's channels";
    const std::vector<std::vector<u8>> chunks = backend.devices.back()->chunks;
    EXPECT_EQ(sceAudioOutClose(handle), 0);
    const std::vector<s16> dump = As<s16>(ReadWholeFile(DumpPrefix() + ".port0.8ch.s16"));
    ASSERT_EQ(dump.size(), 256u * 8);
    EXPECT_EQ(dump[4], 500);
    EXPECT_EQ(dump[6], 700);
    ASSERT_EQ(chunks.size(), 1u);
    const std::vector<s16> mixed = As<s16>(chunks[0]);
    ASSERT_EQ(mixed.size(), 256u * 2);
    for (std::size_t f = 0; f < 256; ++f) {
        // After reordering, the left side is 100 + 0.7071 * (300 + 500 + 700) = 1160.65 and the
        // right 200 + 0.7071 * (300 + 600 + 800) = 1402.07. Both are truncated, and the 400 on the
        // low-frequency channel is left out.
        ASSERT_EQ(mixed[2 * f], 1160) << f;
        ASSERT_EQ(mixed[2 * f + 1], 1402) << f;
    }
}

TEST_F(AudioOutPorts, DeadlinesFollowBaseAndPeriod) {
    const s32 handle = Open(0, 1);
    std::vector<s16> samples(512);
    // The clock doesn't move between here and the first output, so t0 is also the base of the
    // port's schedule.
    const u64 t0 = clock.now;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    }
    ASSERT_EQ(clock.sleeps.size(), 4u) << "the first buffer goes at once";
    for (u64 i = 0; i < 4; ++i) {
        EXPECT_EQ(clock.sleeps[i], t0 + (i + 1) * kPeriod256);
    }
    // Up to 8 periods late the schedule keeps its base (the sleep returns at once)...
    clock.sleeps.clear();
    const u64 due = t0 + 5 * kPeriod256;
    // Exactly 8 periods late is still within the limit, so the port is expected to ask for a sleep
    // until a deadline already past.
    clock.now = due + 8 * kPeriod256;
    EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], due);
    // ...past that it restarts from now: no burst of catch-up buffers.
    clock.sleeps.clear();
    // The next deadline is due + kPeriod256, and this is 8 periods and 1 ns beyond it, the
    // smallest lateness that starts a new schedule.
    clock.now = due + kPeriod256 + 8 * kPeriod256 + 1;
    const u64 restart = clock.now;
    EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], restart + kPeriod256);

    u64 last = 0;
    EXPECT_EQ(sceAudioOutGetLastOutputTime(handle, &last), 0);
    // The stamp is in microseconds while the clock counts nanoseconds. It matches the time after
    // the last buffer's sleep, not the time the call was made.
    EXPECT_EQ(last, clock.now / 1000);
}

TEST_F(AudioOutPorts, NullBufferOnlyStampsTheTime) {
    const s32 handle = Open(0, 1);
    std::vector<s16> samples(512);
    EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    // Moves the clock by more than a microsecond, so the stamp checked below can't be the one left
    // by the first buffer.
    clock.now += 1234567;
    EXPECT_EQ(sceAudioOutOutput(handle, nullptr), 0);
    EXPECT_EQ(sceAudioOutOutput(handle, nullptr), 0);
    // A real second buffer would have waited for its deadline. Null buffers neither wait nor reach
    // the device, whose single chunk is the first buffer.
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(backend.devices[0]->chunks.size(), 1u);
    u64 last = 0;
    EXPECT_EQ(sceAudioOutGetLastOutputTime(handle, &last), 0);
    EXPECT_EQ(last, clock.now / 1000);
}

TEST_F(AudioOutPorts, OutputsPacesOnlyItsFirstEntry) {
    const s32 a = Open(0, 1);
    // Port b is mono, so its buffers return 256 against port a's 512. That difference shows which
    // entry the result of sceAudioOutOutputs came from.
    const s32 b = Open(0, 0);
    std::vector<s16> samples(512, 3);
    OutputParam entries[3] = {
        {a, 0, samples.data()}, {b, 0, samples.data()}, {b, 0, samples.data()}};
    const u64 t0 = clock.now;
    EXPECT_EQ(sceAudioOutOutputs(entries, 2), 256) << "the last entry's result";
    EXPECT_EQ(sceAudioOutOutputs(entries, 2), 256);
    EXPECT_EQ(sceAudioOutOutputs(entries, 3), 256);
    ASSERT_EQ(clock.sleeps.size(), 2u) << "only port a's buffers waited";
    // Port a's first buffer goes at once and its next two wait for one and two periods after t0.
    // Port b gets 1 + 1 + 2 = 4 buffers without a wait, even when it appears twice in one call.
    EXPECT_EQ(clock.sleeps[1], t0 + 2 * kPeriod256);
    EXPECT_EQ(backend.devices[1]->chunks.size(), 4u);
    // Port b now paces on its own first deadline.
    EXPECT_EQ(sceAudioOutOutput(b, samples.data()), 256);
    EXPECT_EQ(clock.sleeps.size(), 2u);

    // The first error stops the loop and is returned.
    const u64 before = GetAudioOutStatistics().buffers_output;
    // 0x20000019 has index 25, just outside the table. Port a's buffer has gone out by then and
    // port b's is not reached, which is why the counter rises by exactly one.
    OutputParam broken[3] = {
        {a, 0, samples.data()}, {0x20000019, 0, samples.data()}, {b, 0, samples.data()}};
    EXPECT_EQ(sceAudioOutOutputs(broken, 3), kErrorInvalidPort);
    EXPECT_EQ(GetAudioOutStatistics().buffers_output, before + 1);
    EXPECT_EQ(sceAudioOutOutputs(nullptr, 1), kErrorInvalidPointer);
    EXPECT_EQ(sceAudioOutOutputs(entries, 0), kErrorPortFull);
    EXPECT_EQ(sceAudioOutOutputs(entries, 26), kErrorPortFull);
}

TEST_F(AudioOutPorts, ShortQueueGetsSilenceFirst) {
    const s32 handle = Open(0, 1);
    std::vector<s16> samples(512, 0x1111);
    // The queue is measured in bytes. 100 is less than one buffer of 256 * 2 * 2 = 1024 bytes, so
    // a whole buffer of zeros is expected ahead of the samples.
    backend.queued = 100;
    EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    const auto& chunks = backend.devices[0]->chunks;
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], std::vector<u8>(1024, 0));
    EXPECT_EQ(As<s16>(chunks[1]), samples);
    backend.queued = 1024;
    EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    EXPECT_EQ(chunks.size(), 3u) << "a full buffer queued needs no silence";
}

TEST_F(AudioOutPorts, DriftFollowsTheWindowMinimum) {
    constexpr u32 kB = 1024; // 256 stereo s16 frames
    // One thirty-second of a period, 166,666 ns after truncation, is the amount by which each
    // interval grows or shrinks.
    constexpr u64 kStep = kPeriod256 / 32;
    // More than 4 buffers queued at the lowest point lengthens the intervals and fewer than 2
    // shortens them. Both 2 and 4 themselves belong to the range that leaves the schedule alone.
    const struct {
        u32 queued; // for every buffer of the window
        u32 lowest; // for one buffer in its middle
        s64 adjustment;
    } cases[] = {
        {5 * kB, 5 * kB, static_cast<s64>(kStep)},
        {4 * kB, 4 * kB, 0},
        {5 * kB, 3 * kB, 0}, // the minimum decides
        {3 * kB, 3 * kB, 0},
        {2 * kB, 2 * kB, 0},
        {3 * kB, 2 * kB - 1, -static_cast<s64>(kStep)},
        {3 * kB, 0, 0}, // a dry queue counts as two buffers after its silence
    };
    std::vector<s16> samples(512);
    for (const auto& c : cases) {
        // A new port for each case starts its own window and schedule, so no adjustment carries
        // over from the row before.
        const s32 handle = Open(0, 1);
        for (int i = 0; i < 32; ++i) {
            // The low value appears in one buffer out of 32, so an average or the latest reading
            // would give a different adjustment from the minimum.
            backend.queued = i == 16 ? c.lowest : c.queued;
            clock.sleeps.clear();
            EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
        }
        // Buffer 32 closed the window: its deadline and every later one move by the adjustment.
        const u64 due_33 = clock.now + kPeriod256 + c.adjustment;
        backend.queued = c.queued;
        clock.sleeps.clear();
        EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
        ASSERT_EQ(clock.sleeps.size(), 1u);
        EXPECT_EQ(clock.sleeps[0], due_33) << c.queued << "/" << c.lowest;
        EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
        // The adjustment counts again here, since it changes the length of every interval and is
        // not a single shift. The sleeps were not cleared after buffer 33, hence index 1.
        EXPECT_EQ(clock.sleeps[1], due_33 + kPeriod256 + c.adjustment);
        EXPECT_EQ(sceAudioOutClose(handle), 0);
    }
}

TEST_F(AudioOutPorts, FailedDeviceLeavesATimerSink) {
    // A device that can't be opened doesn't fail the port: the handle is valid, outputs return
    // their usual 512, and the second buffer still waits a full period, so a caller paced by its
    // audio keeps its speed.
    backend.fail_open = true;
    const s32 handle = Open(0, 1);
    ASSERT_GE(handle, 0);
    EXPECT_TRUE(backend.devices.empty());
    std::vector<s16> samples(512);
    const u64 t0 = clock.now;
    EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    EXPECT_EQ(sceAudioOutOutput(handle, samples.data()), 512);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], t0 + kPeriod256);
}

} // namespace
