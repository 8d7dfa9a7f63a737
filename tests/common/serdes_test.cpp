// The record container: its encodings, its bounds, and a damaged-record run that must neither
// crash nor allocate more than the record it reads.

#include <bitset>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/serdes.h"

namespace {

// The largest single allocation made on this thread while `tracking` is set.
thread_local bool tracking = false;
thread_local std::size_t largest_allocation = 0;

} // namespace

// GCC sees the inlined replacement pairs as malloc'd memory freed by a deleting call (or the
// reverse) and warns at -O1; these functions are one matched pair by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (tracking && size > largest_allocation) {
        largest_allocation = size;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace Serialization;

std::vector<u8> Bytes(std::initializer_list<int> values) {
    std::vector<u8> bytes;
    for (int v : values) {
        bytes.push_back(static_cast<u8>(v));
    }
    return bytes;
}

std::vector<u8> Zeros(std::size_t n) {
    return std::vector<u8>(n, 0);
}

std::vector<u8> FlagString(std::size_t one_at) {
    std::vector<u8> bytes = Bytes({128, 0, 0, 0, 0, 0, 0, 0});
    for (std::size_t k = 0; k < 128; ++k) {
        bytes.push_back(k == one_at ? '1' : '0');
    }
    return bytes;
}

TEST(Archive, EncodingTable) {
    struct Case {
        const char* name;
        void (*write)(Archive&);
        std::vector<u8> expected;
    };
    const Case cases[] = {
        {"empty string", [](Archive& ar) { WriteString(ar, ""); }, Zeros(8)},
        {"empty list", [](Archive& ar) { WriteList<u32>(ar, {}); }, Zeros(8)},
        {"absent optional", [](Archive& ar) { WriteOptional<u32>(ar, std::nullopt); }, Zeros(8)},
        {"present optional", [](Archive& ar) { WriteOptional<u16>(ar, u16{0x0201}); },
         Bytes({2, 0, 0, 0, 0, 0, 0, 0, 1, 2})},
        {"string", [](Archive& ar) { WriteString(ar, "ab"); },
         Bytes({2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'})},
        {"list counts elements",
         [](Archive& ar) {
             const u16 items[] = {0x0102, 0x0304};
             WriteList<u16>(ar, items);
         },
         Bytes({2, 0, 0, 0, 0, 0, 0, 0, 2, 1, 4, 3})},
        {"values without padding",
         [](Archive& ar) {
             WriteValue<u8>(ar, 7);
             WriteValue<u32>(ar, 0x0a0b0c0d);
         },
         Bytes({7, 0x0d, 0x0c, 0x0b, 0x0a})},
        {"no flag", [](Archive& ar) { WriteFlags(ar, {}); }, FlagString(128)},
        {"flag 0 alone", [](Archive& ar) { WriteFlags(ar, std::bitset<128>{1}); },
         FlagString(127)},
        {"flag 127 alone", [](Archive& ar) { WriteFlags(ar, std::bitset<128>{}.set(127)); },
         FlagString(0)},
    };
    for (const Case& c : cases) {
        Archive ar;
        c.write(ar);
        EXPECT_EQ(ar.Offset(), c.expected.size()) << c.name;
        EXPECT_EQ(ar.TakeData(), c.expected) << c.name;
    }
}

TEST(Archive, ReadEndingAtTheEndSucceedsOneByteMoreFails) {
    Archive exact{Bytes({1, 2, 3, 4})};
    u32 value = 0;
    EXPECT_TRUE(ReadValue(exact, value));
    EXPECT_EQ(value, 0x04030201u);
    EXPECT_TRUE(exact.Ok());

    Archive short_by_one{Bytes({1, 2, 3})};
    value = 99;
    EXPECT_FALSE(ReadValue(short_by_one, value));
    EXPECT_EQ(value, 99u);
    EXPECT_FALSE(short_by_one.Ok());
    // A failed archive stays failed, so a reader may check once at the end of a record.
    u8 byte = 0;
    EXPECT_FALSE(ReadValue(short_by_one, byte));

    Archive advance{Bytes({1, 2})};
    EXPECT_TRUE(advance.Advance(2));
    EXPECT_FALSE(advance.Advance(1));

    Archive trailing{Bytes({5, 6, 7})};
    EXPECT_TRUE(ReadValue(trailing, byte)); // trailing bytes are not an error
    EXPECT_EQ(byte, 5);
}

TEST(Archive, DamagedCountsAndFlagsFailWithoutAllocating) {
    // A string or list count far beyond the data.
    Archive string_ar{Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 'x'})};
    std::string text = "kept";
    EXPECT_FALSE(ReadString(string_ar, text));
    EXPECT_EQ(text, "kept");

    Archive list_ar{Bytes({3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})};
    std::vector<u32> items;
    EXPECT_FALSE(ReadList(list_ar, items));
    EXPECT_TRUE(items.empty());

    // A flag character other than '0' or '1'.
    std::vector<u8> flags = FlagString(5);
    flags[8 + 10] = '2';
    Archive flag_ar{flags};
    std::bitset<128> read;
    EXPECT_FALSE(ReadFlags(flag_ar, read));

    // A short flag string counts its flags from its own end.
    Archive short_flags{Bytes({3, 0, 0, 0, 0, 0, 0, 0, '1', '0', '0'})};
    EXPECT_TRUE(ReadFlags(short_flags, read));
    EXPECT_EQ(read, std::bitset<128>{}.set(2));

    // Any non-zero presence word means present.
    Archive optional_ar{Bytes({1, 0, 0, 0, 0, 0, 0, 0, 9})};
    std::optional<u8> value;
    EXPECT_TRUE(ReadOptional(optional_ar, value));
    EXPECT_EQ(value, u8{9});
}

// A record shaped like the cache's: fixed fields, strings, lists, optionals and flags.
struct Sample {
    u32 version = 0;
    u64 hash = 0;
    std::string name;
    std::vector<u32> words;
    std::optional<u64> extra;
    std::bitset<128> flags;
    std::vector<u16> pairs;
    std::string tail;
};

void WriteSample(Archive& ar, const Sample& s) {
    WriteValue(ar, s.version);
    WriteValue(ar, s.hash);
    WriteString(ar, s.name);
    WriteList<u32>(ar, s.words);
    WriteOptional(ar, s.extra);
    WriteFlags(ar, s.flags);
    WriteList<u16>(ar, s.pairs);
    WriteString(ar, s.tail);
}

bool ReadSample(Archive& ar, Sample& s) {
    return ReadValue(ar, s.version) && ReadValue(ar, s.hash) && ReadString(ar, s.name) &&
           ReadList(ar, s.words) && ReadOptional(ar, s.extra) && ReadFlags(ar, s.flags) &&
           ReadList(ar, s.pairs) && ReadString(ar, s.tail);
}

TEST(Archive, RoundTripAndRandomDamage) {
    Sample original;
    original.version = 7;
    original.hash = 0x0123456789abcdef;
    original.name = "vs_0x0000000000001234_1";
    original.words = {1, 2, 3, 0xffffffff, 0x07230203};
    original.extra = 42;
    original.flags.set(0).set(64).set(127);
    original.pairs = {9, 8, 7};
    original.tail = std::string(300, 'z');
    Archive writer;
    WriteSample(writer, original);
    const std::vector<u8> encoded = writer.TakeData();

    Archive reader{encoded};
    Sample decoded;
    ASSERT_TRUE(ReadSample(reader, decoded));
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_EQ(decoded.name, original.name);
    EXPECT_EQ(decoded.words, original.words);
    EXPECT_EQ(decoded.extra, original.extra);
    EXPECT_EQ(decoded.flags, original.flags);
    EXPECT_EQ(decoded.pairs, original.pairs);
    EXPECT_EQ(decoded.tail, original.tail);

    // Bounded damage from a fixed seed: byte flips, cuts, count words set to large values and
    // inserted garbage. Every read ends with a result; nothing it allocates is larger than the
    // record it reads.
    std::mt19937_64 random{0x5eed};
    int failed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<u8> damaged = encoded;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !damaged.empty(); ++e) {
            const std::size_t at = random() % damaged.size();
            switch (random() % 4) {
            case 0:
                damaged[at] ^= static_cast<u8>(1u << (random() % 8));
                break;
            case 1:
                damaged.resize(at);
                break;
            case 2:
                for (std::size_t i = at; i < std::min(at + 8, damaged.size()); ++i) {
                    damaged[i] = static_cast<u8>(random());
                }
                break;
            default:
                damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at),
                               static_cast<u8>(random()));
                break;
            }
        }
        Archive ar{damaged};
        Sample s;
        largest_allocation = 0;
        tracking = true;
        const bool ok = ReadSample(ar, s);
        tracking = false;
        failed += ok ? 0 : 1;
        ASSERT_EQ(ok, ar.Ok()) << "round " << round;
        ASSERT_LE(largest_allocation, damaged.size() + 1) << "round " << round;
    }
    // The run must exercise both outcomes to mean anything.
    EXPECT_GT(failed, 1000);
    EXPECT_LT(failed, 20000);
}

} // namespace
