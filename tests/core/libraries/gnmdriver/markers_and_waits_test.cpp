/*
 * Checks the marker, wait and query calls of the driver, mostly by comparing the exact dwords they
 * write into sentinel-filled buffers. Markers are also followed further: a stream of many text
 * lengths is walked as a packet chain and then run through the command processor with a recording
 * rasterizer, whose labels must match the texts and colours put in. The wait tests cover address
 * alignment, the split between registers and memory, and refusals that must leave the buffer
 * untouched. The query tests check fixed answers, with the clock depending on the mode the process
 * runs in.
 */
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/markers_and_waits.h"
#include "core/libraries/gnmdriver/neo_mode_process.h"
#include "core/libraries/gnmdriver/pm4_walk.h"
#include "video_core/amdgpu/liverpool_fixture.h"

namespace {
namespace markers_and_waits {

using namespace Libraries::GnmDriver;
using ::testing::ExitedWithCode;

using TestSupport::GoldenCommand;
using TestSupport::kSlack;
using TestSupport::kUnwritten;
using TestSupport::Padded;
// Also appears inside expected packets, for dwords that belong to a packet but are not written by
// the call.
constexpr u32 S = kUnwritten;

// ---- marker layouts ----

TEST(Markers, TheListedLayouts) {
    // The text starts at byte 8, and the colour follows 8 bytes after its terminator without being
    // aligned. "hello" ends at byte 14, which puts the colour at 22, across two dwords; "abc" ends
    // at byte 12, which puts it at 20, a whole dword.
    const std::vector<GoldenCommand> cases = {
        {"push empty",
         6,
         [](u32* c, u32 l) { return sceGnmInsertPushMarker(c, l, ""); },
         {0xC0041000, 0x68750001, 0, 0, 0, 0}},
        {"push hello",
         9,
         [](u32* c, u32 l) { return sceGnmInsertPushMarker(c, l, "hello"); },
         {0xC0071000, 0x68750001, 0x6C6C6568, 0x0000006F, 0, 0, 0, 0, 0}},
        {"set hello",
         9,
         [](u32* c, u32 l) { return sceGnmInsertSetMarker(c, l, "hello"); },
         {0xC0071000, 0x68750003, 0x6C6C6568, 0x0000006F, 0, 0, 0, 0, 0}},
        // Bytes 14 to 21 keep the sentinel; the colour's bytes 44 33 22 11 sit at 22 to 25.
        {"colour hello",
         10,
         [](u32* c, u32 l) { return sceGnmInsertPushColorMarker(c, l, "hello", 0x11223344); },
         {0xC0081000, 0x6875000E, 0x6C6C6568, 0xA5A5006F, 0xA5A5A5A5, 0x3344A5A5, 0x00001122, 0, 0,
          0}},
        {"colour abc",
         9,
         [](u32* c, u32 l) { return sceGnmInsertPushColorMarker(c, l, "abc", 0x11223344); },
         {0xC0071000, 0x6875000E, 0x00636261, S, S, 0x11223344, 0, 0, 0}},
        {"pop",
         6,
         [](u32* c, u32 l) { return sceGnmInsertPopMarker(c, l); },
         {0xC0041000, 0x68750002, 0, 0, 0, 0}},
        {"ding-dong",
         4,
         [](u32* c, u32 l) { return sceGnmInsertDingDongMarker(c, l); },
         {0xC0021000, 0, 0, 0}},
    };
    for (const GoldenCommand& c : cases) {
        std::vector<u32> span(c.len + kSlack, S);
        EXPECT_EQ(c.call(span.data(), c.len), 0) << c.name;
        // Padding the expected words with the sentinel up to the slack makes a write past the
        // command's end show as a difference.
        EXPECT_EQ(span, Padded(c.expected, c.len + kSlack))
            << c.name << fmt::format("\n  got {:#010x}", fmt::join(span, " "));
        // Any other length, and a null buffer, are refused with nothing written.
        for (const u32 len : {c.len - 1, c.len + 1, 0u}) {
            std::vector<u32> untouched(c.len + kSlack, S);
            EXPECT_EQ(c.call(untouched.data(), len), -1) << c.name << " len " << len;
            EXPECT_EQ(untouched, std::vector<u32>(c.len + kSlack, S)) << c.name;
        }
        EXPECT_EQ(c.call(nullptr, c.len), -1) << c.name;
    }
    // A length of 6 is right for an empty text, so the push and set calls are refused because the
    // text is null, not because of the length.
    std::vector<u32> span(16, S);
    EXPECT_EQ(sceGnmInsertPushMarker(span.data(), 6, nullptr), -1);
    EXPECT_EQ(sceGnmInsertSetMarker(span.data(), 6, nullptr), -1);
    EXPECT_EQ(sceGnmInsertPushColorMarker(span.data(), 9, nullptr, 1), -1);
    EXPECT_EQ(span, std::vector<u32>(16, S));
}

// A text whose packet would need a count above the header's 14 bits is refused whole; the longest
// text that fits is written as one packet.
TEST(Markers, TextsPastTheCountFieldAreRefused) {
    // A packet is its header plus count + 1 body dwords, so the largest 14-bit count, 0x3FFF,
    // allows 0x4001 dwords in all.
    const auto fits = [](u64 dwords) { return dwords <= 0x3FFF + 2; };
    u64 longest = 0;
    // The limit is found from the driver's own size function, so it follows any change to the
    // padding. The search relies on the size not shrinking as the text grows.
    while (fits(TextMarkerDwords(longest + 1))) {
        ++longest;
    }
    u64 longest_color = 0;
    while (fits(ColorMarkerDwords(longest_color + 1))) {
        ++longest_color;
    }
    struct Case {
        u64 length;
        bool color;
        bool accepted;
    };
    // Each kind is tried at its longest text and at one character more, the two sides of the
    // limit.
    for (const Case c : {Case{longest, false, true}, Case{longest + 1, false, false},
                         Case{longest_color, true, true}, Case{longest_color + 1, true, false}}) {
        const std::string text(c.length, 'x');
        // The length is the matching one for refused texts too, so the count limit is the only
        // reason left for refusing them.
        const u32 len =
            static_cast<u32>(c.color ? ColorMarkerDwords(c.length) : TextMarkerDwords(c.length));
        std::vector<u32> span(len + kSlack, S);
        const s32 result = c.color ? sceGnmInsertPushColorMarker(span.data(), len, text.c_str(), 7)
                                   : sceGnmInsertPushMarker(span.data(), len, text.c_str());
        SCOPED_TRACE(fmt::format("length {} colour {}", c.length, c.color));
        if (!c.accepted) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(span, std::vector<u32>(len + kSlack, S));
            continue;
        }
        EXPECT_EQ(result, 0);
        // The walk must take in the whole length as a single packet, which fails if the count was
        // cut off to its low bits.
        const TestSupport::Pm4Walk walk = TestSupport::WalkType3Chain(span, len);
        EXPECT_EQ(walk.problem, "");
        EXPECT_EQ(walk.packets.size(), 1u);
    }
}

// Every marker the driver writes reaches the command processor whole: its label is the text, a
// colour marker's colour is the argument, and the packet after it is read in its place.
TEST(Markers, CommandProcessorReadsEveryLengthWhole) {
    // The label colour as the recording rasterizer prints it: 0xAARRGGBB as r, g, b, a.
    const auto color_text = [](u32 argb) {
        // The bytes are reordered, since alpha is the highest in the argument but printed last:
        // 0x80402010 gives "0.251 0.125 0.063 0.502".
        return fmt::format(
            "{:.3f} {:.3f} {:.3f} {:.3f}", static_cast<float>((argb >> 16) & 0xFF) / 255.0f,
            static_cast<float>((argb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(argb & 0xFF) / 255.0f, static_cast<float>(argb >> 24) / 255.0f);
    };
    std::vector<u32> stream;
    std::vector<std::string> expected;
    // Each call gets exactly its own dwords at the end of the stream. Growing the vector may move
    // it, so the pointer is taken after the resize and not kept.
    const auto append = [&stream](u32 len, const std::function<s32(u32*, u32)>& call) {
        const std::size_t at = stream.size();
        stream.resize(at + len, S);
        ASSERT_EQ(call(stream.data() + at, len), 0);
    };
    // Lengths 0 to 64 put the end of the text at each position within a dword many times over.
    for (u32 n = 0; n <= 64; ++n) {
        std::string text;
        for (u32 i = 0; i < n; ++i) {
            // The first letter shifts with the length, so texts differ in content too: length 2
            // gives "cd" and length 3 gives "def".
            text += static_cast<char>('a' + (i + n) % 26);
        }
        // The colour changes with every length, in all four bytes, so a label that carries another
        // marker's colour is noticed.
        const u32 color = 0x80402010u + n * 0x01030507u;
        const u32 text_len = static_cast<u32>(TextMarkerDwords(n));
        append(text_len, [&](u32* c, u32 l) { return sceGnmInsertPushMarker(c, l, text.c_str()); });
        append(6, [](u32* c, u32 l) { return sceGnmInsertPopMarker(c, l); });
        // The set marker adds no entry to the expected labels, and neither does the ding-dong
        // marker below. They are there to show that the packets after them are still read in
        // place.
        append(text_len, [&](u32* c, u32 l) { return sceGnmInsertSetMarker(c, l, text.c_str()); });
        append(static_cast<u32>(ColorMarkerDwords(n)), [&](u32* c, u32 l) {
            return sceGnmInsertPushColorMarker(c, l, text.c_str(), color);
        });
        append(4, [](u32* c, u32 l) { return sceGnmInsertDingDongMarker(c, l); });
        append(6, [](u32* c, u32 l) { return sceGnmInsertPopMarker(c, l); });
        // A round leaves four labels: the push and its pop, then the colour marker, recorded as an
        // inserted label, and its pop.
        expected.push_back(fmt::format("PushLabel '{}'", text));
        expected.push_back("PopLabel");
        expected.push_back(fmt::format("InsertLabel '{}' {}", text, color_text(color)));
        expected.push_back("PopLabel");
    }
    // Our own reading of the stream first: a chain of whole packets.
    const TestSupport::Pm4Walk walk =
        TestSupport::WalkType3Chain(stream, static_cast<u32>(stream.size()));
    // A broken chain ends the test here, before the command processor is given the stream.
    ASSERT_EQ(walk.problem, "");
    // 65 text lengths with six packets each.
    EXPECT_EQ(walk.packets.size(), 65u * 6);

    // Then the command processor's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestSupport::CallLog log;
    TestSupport::FakeRasterizer rasterizer{log};
    std::atomic<int> idle{0};
    // The counter's address serves as the owner value that ties the registration to its removal
    // below.
    const u64 owner = reinterpret_cast<u64>(&idle);
    Platform::IrqController::Instance().Register(
        Platform::InterruptId::GpuIdle, [&idle](Platform::InterruptId) { ++idle; }, owner);
    // The variable is present only while the Liverpool is constructed and is gone again before any
    // commands are submitted.
    setenv("ZQ_VK_MARKERS", "1", 1);
    auto gpu = std::make_unique<AmdGpu::Liverpool>();
    unsetenv("ZQ_VK_MARKERS");
    gpu->SetRasterizer(&rasterizer);
    gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()), static_cast<u32>(stream.size()), 0,
                        0);
    // Both conditions are needed: nothing left pending, and at least one idle interrupt seen. A
    // timeout is only recorded, so the teardown below still runs.
    EXPECT_TRUE(TestSupport::WaitFor(
        [&] { return gpu->pending_submissions.load() == 0 && idle.load() > 0; }));
    // The processor goes first, while the rasterizer and the handler it may still use exist. The
    // handler holds a reference to the counter, so it must be unregistered before this function
    // returns.
    gpu.reset();
    Platform::IrqController::Instance().Unregister(Platform::InterruptId::GpuIdle, owner);

    std::vector<std::string> labels;
    // Other rasterizer calls are dropped, while the labels keep the order in which they were made.
    for (std::string& call : log.Take()) {
        if (call.starts_with("PushLabel") || call.starts_with("PopLabel") ||
            call.starts_with("InsertLabel")) {
            labels.push_back(std::move(call));
        }
    }
    EXPECT_EQ(labels, expected);
}

// ---- waits ----

constexpr VAddr FakeLabels = 0x123456789Bull; // low bits set on purpose

// Stands in for video out's lookup: only handle 1 is known, and its labels lie 8 bytes apart from
// an unaligned base.
std::optional<VAddr> FakeFlipLabel(s32 handle, u32 index) {
    if (handle != 1) {
        return std::nullopt;
    }
    return FakeLabels + 8 * index;
}

TEST(Waits, WaitFlipDonePollsTheBuffersLabel) {
    // The first, a middle and the last of the sixteen labels.
    for (const u32 index : {0u, 5u, 15u}) {
        std::vector<u32> span(7 + kSlack, S);
        ASSERT_EQ(InsertWaitFlipDone(span.data(), 7, 1, index, FakeFlipLabel), 0);
        // The packet takes the address with its two low bits cleared. Index 5 gives 0x12345678C3,
        // masked to 0x12345678C0, and so the words 0x345678C0 and 0x12.
        const VAddr label = (FakeLabels + 8 * index) & ~VAddr{3};
        EXPECT_EQ(span, Padded({0xC0053C00, 0x13, static_cast<u32>(label),
                                static_cast<u32>(label >> 32), 0, 0xFFFFFFFF, 10},
                               7 + kSlack))
            << "index " << index;
    }
    // A wrong length, a null buffer and an index past the sixteen labels are refused unwritten,
    // before video out is asked anything.
    const auto no_lookup = [](s32, u32) -> std::optional<VAddr> {
        // Fails the test if the lookup is reached at all, which proves that the arguments are
        // checked first.
        ADD_FAILURE() << "lookup called";
        return std::nullopt;
    };
    for (const auto& [len, index] : {std::pair{6u, 0u}, {8u, 0u}, {7u, 16u}, {7u, 0xFFFFFFFFu}}) {
        std::vector<u32> span(8 + kSlack, S);
        EXPECT_EQ(InsertWaitFlipDone(span.data(), len, 1, index, no_lookup), -1);
        EXPECT_EQ(span, std::vector<u32>(8 + kSlack, S)) << len << " " << index;
    }
    EXPECT_EQ(InsertWaitFlipDone(nullptr, 7, 1, 0, no_lookup), -1);
    // The public call stops the process when the port is not open, as the next test shows, so a
    // plain -1 here means the null buffer is noticed before the port is looked up.
    EXPECT_EQ(sceGnmInsertWaitFlipDone(nullptr, 7, 1, 0), -1);
}

TEST(WaitsDeathTest, WaitFlipDoneOnAPortThatIsNotOpenStops) {
    TestSupport::FreshProcess fresh;
    u32 span[7 + kSlack];
    // The pattern leaves the source file, line and function open but fixes the message, and the
    // closing $ demands that nothing is printed after the STOP line.
    EXPECT_EXIT(sceGnmInsertWaitFlipDone(span, 7, 2, 0), ExitedWithCode(23),
                "GPU \\[Debug\\] <Critical> [a-z_]+\\.cpp:[0-9]+ [A-Za-z]+: Assertion Failed!\n"
                "sceVideoOutGetBufferLabelAddress call failed\n"
                "STOP: GPU library assertion failed \\(see GPU log above\\)\n$");
}

TEST(Waits, ComputeWaitOnAddressTellsRegistersFromMemory) {
    struct Case {
        u64 address;
        u32 function;
        std::vector<u32> wait_body; // body dwords 1 to 3
    };
    // Addresses up to 0xFFFF are taken as registers and passed on whole. From 0x10000 on they are
    // memory: 0x10 is added to the function and the two low address bits are cleared. Only three
    // bits of the function are kept, so 0xD becomes 5 and the word 0x15.
    const std::vector<Case> cases = {
        {0xFFFF, 3, {0x3, 0xFFFF, 0}},
        {0x10000, 3, {0x13, 0x10000, 0}},
        {0x123456789B, 0xD, {0x15, 0x34567898, 0x12}},
        {0x0, 7, {0x7, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<u32> span(14 + kSlack, S);
        ASSERT_EQ(
            sceGnmComputeWaitOnAddress(span.data(), 14, c.address, 0xFF00FF00, c.function, 0x55),
            0);
        // Three packets fill the 14 dwords: 4 for the first, whose last two stay unwritten, 7 for
        // the wait, and 3 for the last, whose final dword is left to the padding. The wait holds
        // the reference 0x55 before the mask, the reverse of the argument order.
        const std::vector<u32> expected =
            Padded({0xC0021000, 0, S, S, 0xC0053C00, c.wait_body[0], c.wait_body[1], c.wait_body[2],
                    0x55, 0xFF00FF00, 10, 0xC0011000, 0},
                   14 + kSlack);
        EXPECT_EQ(span, expected) << fmt::format("address {:#x}: {:#010x}", c.address,
                                                 fmt::join(span, " "));
    }
    for (const u32 len : {13u, 15u}) {
        // Sized for the longer of the two wrong lengths, so a call that did write would stay
        // inside the buffer.
        std::vector<u32> span(15 + kSlack, S);
        EXPECT_EQ(sceGnmComputeWaitOnAddress(span.data(), len, 0x10000, 1, 3, 0), -1);
        EXPECT_EQ(span, std::vector<u32>(15 + kSlack, S));
    }
    EXPECT_EQ(sceGnmComputeWaitOnAddress(nullptr, 14, 0x10000, 1, 3, 0), -1);
}

// ---- queries ----

TEST(Queries, ClockFollowsTheModel) {
    // With no mode value given the clock is 800 MHz, and with "1" it is 911 MHz. The body returns
    // an empty string when the value is right and a description otherwise.
    TestSupport::ExpectNoProblemsWithNeoMode(nullptr, [] {
        const u64 clock = sceGnmGetGpuCoreClockFrequency();
        return clock == 800'000'000 ? "" : fmt::format("clock {}\n", clock);
    });
    TestSupport::ExpectNoProblemsWithNeoMode("1", [] {
        const u64 clock = sceGnmGetGpuCoreClockFrequency();
        return clock == 911'000'000 ? "" : fmt::format("clock {}\n", clock);
    });
}

TEST(Queries, TessellationRingAddressIsFixed) {
    // Asked twice, so that an address which moved from one call to the next would be caught.
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000ull);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000ull);
}

} // namespace markers_and_waits
} // namespace
