// Write-log records and the pattern log's choice of aligned words.

#include <cstring>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fault/write_log.h"

namespace {

using namespace Core;

u64 DataOf(const WriteLogRecord& record) {
    u64 word;
    std::memcpy(&word, record.data, sizeof(word));
    return word;
}

TEST(WriteLog, RecordHoldsTheWrite) {
    const u64 before = WriteLogCount();
    const u8 bytes[3] = {0x11, 0x22, 0x33};
    RecordGuestWrite(0x900000010, bytes, sizeof(bytes), 4);
    ASSERT_EQ(WriteLogCount(), before + 1);
    const WriteLogRecord& record = WriteLogAt(before);
    EXPECT_EQ(record.address, 0x900000010u);
    EXPECT_EQ(record.size, 3u);
    EXPECT_EQ(DataOf(record), 0x332211u); // zero-filled after the bytes written
    EXPECT_EQ(record.kind, 4u);
    EXPECT_EQ(record.thread_id, static_cast<u32>(gettid()));
    EXPECT_NE(record.timestamp, 0u);

    const u64 long_data[4] = {1, 2, 3, 4};
    RecordGuestWrite(0x900000100, long_data, sizeof(long_data), 1);
    EXPECT_EQ(DataOf(WriteLogAt(before + 1)), 1u); // first 8 bytes only
    EXPECT_EQ(WriteLogAt(before + 1).size, 32u);
}

TEST(WriteLog, KindNames) {
    EXPECT_STREQ(WriteKindName(0), "backing");
    EXPECT_STREQ(WriteKindName(1), "WriteData");
    EXPECT_STREQ(WriteKindName(2), "fence");
    EXPECT_STREQ(WriteKindName(3), "EOP (decoded)");
    EXPECT_STREQ(WriteKindName(4), "WriteData (decoded)");
    EXPECT_STREQ(WriteKindName(5), "EOS (decoded)");
    EXPECT_STREQ(WriteKindName(6), "?");
}

// Which aligned words of a write count as pattern stores.
TEST(WriteLog, PatternWordsAreTheAlignedWordsInsideTheWrite) {
    struct Case {
        u64 address;
        u64 size;
        std::vector<u64> pattern_offsets; // byte offsets of the data holding the pattern
        std::vector<u64> expected;        // addresses of pattern records
    };
    const Case cases[] = {
        // 16 bytes at ...4: only the word at offset 4 is examined; offset 12 would end at 20.
        {0x1004, 16, {4}, {0x1008}},
        {0x1004, 16, {12}, {}},
        {0x1000, 16, {0, 8}, {0x1000, 0x1008}},
        {0x1001, 8, {7}, {}}, // no whole aligned word inside
        {0x1000, 64, {0, 56}, {0x1000, 0x1038}},
        {0x1000, 72, {0}, {}}, // more than 64 bytes: no pattern check
        {0x1000, 16, {4}, {}}, // pattern straddling two aligned words
    };
    for (const Case& c : cases) {
        std::vector<u8> data(c.size + 8, 0); // room for a pattern that ends past the write
        for (const u64 offset : c.pattern_offsets) {
            std::memcpy(data.data() + offset, &WriteLogPattern, sizeof(u64));
        }
        const u64 before = PatternLogCount();
        RecordGuestWrite(c.address, data.data(), c.size, 2);
        ASSERT_EQ(PatternLogCount() - before, c.expected.size()) << std::hex << c.address;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const WriteLogRecord& record = PatternLogAt(before + i);
            EXPECT_EQ(record.address, c.expected[i]);
            EXPECT_EQ(record.size, c.size);
            EXPECT_EQ(DataOf(record), WriteLogPattern);
            EXPECT_EQ(record.kind, 2u);
        }
    }
}

TEST(WriteLog, RingKeepsTheNewestRecords) {
    const u64 start = WriteLogCount();
    const u64 value = 7;
    for (u64 i = 0; i < WriteLogCapacity + 3; ++i) {
        RecordGuestWrite(i, &value, sizeof(value), 0);
    }
    const u64 end = WriteLogCount();
    EXPECT_EQ(end - start, WriteLogCapacity + 3);
    EXPECT_EQ(WriteLogAt(end - 1).address, WriteLogCapacity + 2);
    EXPECT_EQ(WriteLogAt(end - WriteLogCapacity).address, 3u);
}

TEST(WriteLog, ConcurrentWritersClaimDistinctSlots) {
    const u64 start = WriteLogCount();
    std::vector<std::thread> writers;
    for (u64 t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (u64 i = 0; i < 10000; ++i) {
                RecordGuestWrite((t << 32) | i, &i, sizeof(i), 1);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    ASSERT_EQ(WriteLogCount() - start, 40000u);
    std::vector<u64> per_thread(4, 0);
    for (u64 n = start; n < start + 40000; ++n) {
        ++per_thread[WriteLogAt(n).address >> 32];
    }
    EXPECT_EQ(per_thread, std::vector<u64>(4, 10000));
}

} // namespace
