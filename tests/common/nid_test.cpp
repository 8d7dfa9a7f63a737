/*
 * Compares SHA-1 digests with known values, then checks the conversions between a symbol name, its
 * 11-character NID and the 64-bit value that the NID encodes, including texts that must be
 * refused.
 */
#include <gtest/gtest.h>

#include "common/nid.h"
#include "common/sha1.h"

#include <fmt/format.h>

namespace {

// Two digits per byte, leading zero included, so a 20-byte digest always gives 40 characters.
std::string Hex(const Common::Sha1::Digest& digest) {
    std::string text;
    for (const u8 byte : digest) {
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

std::string Sha1Hex(std::string_view text) {
    Common::Sha1 sha;
    sha.Update({reinterpret_cast<const u8*>(text.data()), text.size()});
    return Hex(sha.Finish());
}

TEST(Sha1, MatchesFipsVectors) {
    EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million 'a's fed in uneven pieces crosses every block-boundary case.
    Common::Sha1 sha;
    // 997 = 15 * 64 + 37, so each piece starts 37 bytes further into a 64-byte block than the
    // last. After 1003 pieces, 9 bytes are left for the final update.
    const std::string piece(997, 'a');
    std::size_t left = 1'000'000;
    while (left > 0) {
        const std::size_t take = std::min(left, piece.size());
        sha.Update({reinterpret_cast<const u8*>(piece.data()), take});
        left -= take;
    }
    EXPECT_EQ(Hex(sha.Finish()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Nid, DerivedFromNames) {
    EXPECT_EQ(Common::NidFromName("scePthreadSelf"), "aI+OeCz8xrQ");
    EXPECT_EQ(Common::NidFromName("sceGnmAddEqEvent"), "b0xyllnVY-I");
    EXPECT_EQ(Common::NidFromName("pthread_self"), "EotR8a3ASf4");
}

TEST(Nid, FuncNamesRoundTrip) {
    EXPECT_EQ(Common::NidFromValue(0x063D065A2D6359C3ull), "Bj0GWi1jWcM");
    EXPECT_EQ(Common::NidToValue("Bj0GWi1jWcM"), 0x063D065A2D6359C3ull);
    EXPECT_EQ(Common::FuncNameFromNid(*Common::NidToValue("HEOIaxbuVTA")), "Func_1C43886B16EE5530");
    for (const u64 value : {0ull, ~0ull, 0x8000000000000001ull, 0x0123456789ABCDEFull}) {
        EXPECT_EQ(Common::NidToValue(Common::NidFromValue(value)), value);
    }
}

// Eleven characters of 6 bits hold 66 bits, two more than the value, so the last character's two
// low bits must be zero: 'M' is 12 (001100) and passes, 'N' is 13 (001101) and does not.
TEST(Nid, RejectsTextThatIsNoNid) {
    EXPECT_FALSE(Common::NidToValue("Bj0GWi1jWc"));   // too short
    EXPECT_FALSE(Common::NidToValue("Bj0GWi1jWcMM")); // too long
    EXPECT_FALSE(Common::NidToValue("Bj0GWi1jWc/"));  // '/' is not in the alphabet
    EXPECT_FALSE(Common::NidToValue("Bj0GWi1jWcN"));  // padding bits set
}

} // namespace
