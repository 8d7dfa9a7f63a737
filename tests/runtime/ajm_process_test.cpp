// The audio job library in the real zqport binary: a guest decodes ATRAC9 through the console's
// job functions bound to the host, and its samples are compared with FFmpeg's own decode of the
// same stream, written here by the audio job tests' stream writer.

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "atrac9_stream.h"
#include "subprocess.h"

namespace {

using namespace LoaderTest;

TEST(ZqportAjm, GuestDecodesAtrac9FromARiffFile) {
    // The guest's stream: two dual-mono superframes with lines 3000 and -1700; 1,900 samples
    // after skipping 100.
    const AjmTest::Atrac9Layout layout;
    const std::array<s16, 2> lines = {3000, -1700};
    const std::vector<u8> superframe = AjmTest::Atrac9Superframe(layout, lines);
    const std::vector<s16> reference =
        AjmTest::ToS16(AjmTest::FfmpegAtrac9Decode(layout, {superframe, superframe}));
    ASSERT_EQ(reference.size(), 2048u * 2);
    u64 hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 100 * 2; i < 2000 * 2; ++i) {
        const auto sample = static_cast<u16>(reference[i]);
        for (const u8 byte : {static_cast<u8>(sample), static_cast<u8>(sample >> 8)}) {
            hash = (hash ^ byte) * 0x100000001b3ull;
        }
    }

    const ProcessResult run =
        RunProcess({ZqportPath(), BinaryDir() + "/tests/guests/ajm_atrac9.v2.boot", "--cpu-only"});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 11) << run.out << run.err;
    EXPECT_NE(run.out.find("Runtime: Ajm context initialized (ATRAC9 via LibAtrac9, MP3 via "
                           "FFmpeg)\n"),
              std::string::npos)
        << run.out;
    // Input exhausted after the RIFF header (100 bytes) and both superframes.
    EXPECT_NE(run.out.find("atrac9: result 8 internal 0 consumed 1124 written 7600\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(fmt::format("atrac9 samples fnv1a {}\n", hash)), std::string::npos)
        << run.out;
    // Decoder not ready.
    EXPECT_NE(run.out.find("unconfigured: result 1 internal 0 consumed 0 written 0\n"),
              std::string::npos)
        << run.out;
}

} // namespace
