// ATRAC9 jobs on a scripted kit that records its calls: configuration from a control input and
// from a RIFF header, the frame-size limit, superframe padding, the discard after a stream ends
// inside a superframe, and planar and interleaved output in every sample format.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ajm_test_util.h"
#include "atrac9_stream.h"
#include "runtime/libraries/ajm/atrac9.h"

namespace {

using namespace AjmTest;

template <typename T>
T Read(const u8* p, std::size_t offset) {
    T value;
    std::memcpy(&value, p + offset, sizeof(T));
    return value;
}

/// Accepts any configuration word but 0xFFFFFFFF; each frame uses `frame_bytes` and gives
/// sample i of frame n the value n * 1000 + i (interleaved index).
class ScriptedKit final : public Atrac9Kit {
public:
    Atrac9Info info{2, 1, 48000, 100, 2, 256, {}};
    u32 frame_bytes = 40;
    std::vector<std::string> calls;
    std::array<u8, 4> configuration{};
    int frames = 0;

    void* NewHandle() override {
        calls.push_back("new");
        return &handle_;
    }
    void ReleaseHandle(void*) override { calls.push_back("release"); }
    s32 Initialize(void*, const std::array<u8, 4>& word) override {
        calls.push_back("init");
        configuration = word;
        return word == std::array<u8, 4>{0xFF, 0xFF, 0xFF, 0xFF} ? 7 : 0;
    }
    s32 DecodeFrame(void*, const u8*, u64 size, s16* samples, u32* used) override {
        calls.push_back("decode");
        if (size < frame_bytes) {
            return 9;
        }
        for (u32 i = 0; i < info.frame_samples * info.channels; ++i) {
            samples[i] = static_cast<s16>(frames * 1000 + static_cast<int>(i));
        }
        ++frames;
        *used = frame_bytes;
        return 0;
    }
    Atrac9Info Information(void*) override { return info; }

    int Count(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }

private:
    int handle_ = 0;
};

class Atrac9Job : public AjmContextTest {
protected:
    void SetUp() override {
        AjmContextTest::SetUp();
        SetAtrac9Kit(&kit);
    }
    void TearDown() override {
        AjmContextTest::TearDown();
        SetAtrac9Kit(nullptr);
    }

    ScriptedKit kit;
};

TEST(Atrac9Product, UnconfiguredAndRefusedInstancesAreNotReady) {
    u32 context = 0;
    ASSERT_EQ(sceAjmInitialize(0, &context), 0);
    ASSERT_EQ(sceAjmModuleRegister(context, 1, 0), 0);
    u32 instance = 0;
    ASSERT_EQ(sceAjmInstanceCreate(context, 1, CreateFlags(0), &instance), 0);
    EXPECT_EQ(sceAjmInstanceCodecType(instance), 1u);
    std::vector<u8> input(512, 0x5A);
    std::vector<u8> output(8192);
    for (const bool configured : {false, true}) {
        std::vector<u8> batch(256);
        std::array<u8, 8> control{1, 2, 3, 4};
        std::array<u8, 8> sideband{};
        u8* end = batch.data();
        if (configured) { // a word without the format's sync byte is refused
            end = sceAjmBatchJobControlBufferRa(end, instance, kConfigure, control.data(), 8,
                                                sideband.data(), 8, nullptr);
        }
        end = sceAjmBatchJobRunBufferRa(end, instance, 0, input.data(), input.size(), output.data(),
                                        output.size(), sideband.data(), 8, nullptr);
        u32 id = 0;
        ASSERT_EQ(sceAjmBatchStartBuffer(context, batch.data(),
                                         static_cast<u64>(end - batch.data()), 0, nullptr, &id),
                  0);
        EXPECT_EQ(sceAjmBatchWait(context, id, 0, nullptr), 0);
        EXPECT_EQ(ResultOf(sideband.data()).result, 1);
    }
    EXPECT_EQ(sceAjmFinalize(context), 0);
}

TEST_F(Atrac9Job, ConfigurationFromControlInput) {
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0));
    EXPECT_EQ(Configure(instance, {0xFE, 0x18, 0x00, 0x28}), 0);
    EXPECT_EQ(kit.configuration, (std::array<u8, 4>{0xFE, 0x18, 0x00, 0x28}));
    EXPECT_EQ(kit.calls, (std::vector<std::string>{"new", "init"}));

    std::vector<u8> input(200);
    std::vector<u8> output(256 * 2 * 2 * 5);
    const Decoded d = Decode(instance, input, output);
    EXPECT_EQ(d.result, 8); // two superframes, then out of input
    EXPECT_EQ(d.consumed, 200u);
    EXPECT_EQ(d.frames, 4u);
    EXPECT_EQ(d.written, 4u * 256 * 2 * 2);

    // A refused word leaves the instance unready.
    EXPECT_EQ(Configure(instance, {0xFF, 0xFF, 0xFF, 0xFF}), 0);
    EXPECT_EQ(Decode(instance, input, output).result, 1);
}

/// The scripted kit's RIFF file: `payload` bytes of 0x77 after the header.
std::vector<u8> RiffFile(u32 total, u32 skip, std::size_t payload) {
    return Atrac9RiffFile({0xFE, 0x18, 0x00, 0x28}, total, skip, std::vector<u8>(payload, 0x77));
}

TEST_F(Atrac9Job, ConfigurationAndGaplessFromRiffHeader) {
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0, kCodecFlagRiff));
    // 512 samples in all after skipping 100: the stream ends in the third frame, which is the
    // first of the second superframe; its second frame is decoded and dropped, and the input
    // (two superframes) is used up.
    const std::vector<u8> file = RiffFile(512, 100, 200);
    const std::size_t header = file.size() - 200;
    std::vector<u8> output(4096 * 4);
    const Decoded d = Decode(instance, file, output);
    EXPECT_EQ(kit.configuration, (std::array<u8, 4>{0xFE, 0x18, 0x00, 0x28}));
    EXPECT_EQ(d.written, 512u * 2 * 2);
    EXPECT_EQ(kit.Count("decode"), 4);
    EXPECT_EQ(d.consumed, header + 200); // two superframes, padding included
    EXPECT_EQ(d.result, 8);
    // The first sample out is frame 0's sample 100 (left channel).
    EXPECT_EQ(Read<s16>(output.data(), 0), 200);
}

TEST_F(Atrac9Job, RiffChunkPastTheInputEndsTheWalk) {
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0, kCodecFlagRiff));
    std::vector<u8> file = RiffFile(0, 0, 0);
    file.resize(12 + 60); // RIFF header and "fmt ", then a chunk claiming 4 GiB
    const u8 huge[8] = {'j', 'u', 'n', 'k', 0xF8, 0xFF, 0xFF, 0xFF};
    file.insert(file.end(), huge, huge + 8);
    file.resize(file.size() + 120, 0);
    std::vector<u8> output(4096);
    const Decoded d = Decode(instance, file, output, 0);
    EXPECT_EQ(kit.Count("init"), 1);
    // The input continues at the chunk that did not fit, and one frame decodes from there.
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.consumed, 72u + 40u);
}

TEST_F(Atrac9Job, TooManySamplesPerFrameFailsWithoutDecoding) {
    kit.info.frame_samples = 1025; // × 2 channels > 2048
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0));
    Configure(instance, {1, 2, 3, 4});
    std::vector<u8> input(200);
    std::vector<u8> output(1025 * 2 * 2);
    const Decoded d = Decode(instance, input, output, 0);
    EXPECT_EQ(static_cast<u32>(d.result), 0xC0000000u);
    EXPECT_EQ(kit.Count("decode"), 0);

    // A kit error is the internal code.
    kit.info.frame_samples = 256;
    kit.frame_bytes = 1000;
    Configure(instance, {1, 2, 3, 4});
    std::vector<u8> short_input(100);
    const Decoded e = Decode(instance, short_input, output, 0);
    EXPECT_EQ(static_cast<u32>(e.result), 0xC0000000u);
    EXPECT_EQ(e.internal, 9);
}

TEST_F(Atrac9Job, DiscardsTheRestOfASuperframeAtTheEnd) {
    kit.info.frames_per_superframe = 4;
    kit.info.superframe_size = 180; // 4 frames of 40 and 20 bytes of padding
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0));
    Configure(instance, {1, 2, 3, 4});
    // Total 300 samples: frame 0 gives 256, frame 1 the last 44; frames 2 and 3 are dropped.
    std::array<u8, 8> control{};
    const u32 total = 300;
    std::memcpy(control.data(), &total, 4);
    std::array<u8, 16> sideband{};
    std::vector<u8> batch(128);
    u8* end = sceAjmBatchJobControlBufferRa(batch.data(), instance, kGapless, control.data(), 8,
                                            sideband.data(), sideband.size(), nullptr);
    ASSERT_EQ(Run(batch.data(), end), 0);

    std::vector<u8> input(180);
    std::vector<u8> output(4096);
    const Decoded d = Decode(instance, input, output);
    EXPECT_EQ(d.written, 300u * 2 * 2);
    EXPECT_EQ(kit.Count("decode"), 4);
    EXPECT_EQ(d.consumed, 180u); // the whole superframe, padding included
}

TEST_F(Atrac9Job, PlanarAndInterleavedInEveryFormat) {
    kit.info.frame_samples = 4;
    kit.info.frames_per_superframe = 1;
    kit.info.superframe_size = 40;
    for (const bool planar : {false, true}) {
        for (const u32 format : {0u, 1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "planar " << planar << " format " << format);
            kit.frames = 0;
            const u32 instance =
                Create(AjmCodec::Atrac9, CreateFlags(format, planar ? kCodecFlagPlanar : 0));
            Configure(instance, {1, 2, 3, 4});
            // Two output buffers split inside a sample run: the copy crosses them.
            std::vector<u8> first(6), second(64, 0xEE);
            std::vector<u8> input(40);
            const AjmBufferDescriptor inputs[] = {{reinterpret_cast<u64>(input.data()), 40}};
            const AjmBufferDescriptor outputs[] = {{reinterpret_cast<u64>(first.data()), 6},
                                                   {reinterpret_cast<u64>(second.data()), 64}};
            std::array<u8, 8> sideband{};
            std::vector<u8> batch(256);
            u8* end = sceAjmBatchJobRunSplitBufferRa(batch.data(), instance, 0, inputs, 1, outputs,
                                                     2, sideband.data(), 8, nullptr);
            ASSERT_EQ(Run(batch.data(), end), 0);
            ASSERT_EQ(ResultOf(sideband.data()).result, 0);

            std::vector<u8> joined(first);
            joined.insert(joined.end(), second.begin(), second.end());
            const u32 bytes = format == 0 ? 2 : 4;
            for (u32 k = 0; k < 8; ++k) {
                // Kit sample i = sample * 2 + channel holds the value i.
                const u32 sample = planar ? k % 4 : k / 2;
                const u32 channel = planar ? k / 4 : k % 2;
                const s16 value = static_cast<s16>(sample * 2 + channel);
                switch (format) {
                case 0:
                    EXPECT_EQ(Read<s16>(joined.data(), k * bytes), value) << k;
                    break;
                case 1:
                    EXPECT_EQ(Read<s32>(joined.data(), k * bytes), value * 65536) << k;
                    break;
                default:
                    EXPECT_EQ(Read<f32>(joined.data(), k * bytes), value / 32768.0f) << k;
                    break;
                }
            }
            EXPECT_EQ(joined[8 * bytes], 0xEE);
        }
    }
}

} // namespace
