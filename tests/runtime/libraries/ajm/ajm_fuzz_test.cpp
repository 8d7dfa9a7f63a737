// Random batches from a fixed seed: chunk sequences with random types, sizes, flags, instance
// values and control words, and job bodies whose declared sizes may cut or overrun their chunks,
// over MP3 input made by FFmpeg's encoder with random bytes changed and RIFF-headed ATRAC9
// input. Under AddressSanitizer every batch must end (in a result or the malformed-batch code)
// without reading or writing outside the buffers it was given.
//
// Every buffer address the batches carry is 63 modulo 64, so a word misread as a chunk header
// never has a known chunk type and a misparse cannot take a header for a buffer address.

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "ajm_test_util.h"
#include "support/fuzz_cases.h"

namespace {

using namespace AjmTest;

class AjmFuzz : public AjmContextTest {};

u64 FlagsChunk(u32 type, u64 flags) {
    return type | ((flags >> 32) << 6 & 0xFFFFFFFF) | flags << 32;
}

/// Heap memory whose handed-out addresses are 63 modulo 64 and whose ends are exact, so
/// AddressSanitizer sees any overrun.
class Pool {
public:
    /// A buffer of `size` bytes filled from `fill` (repeated).
    u8* Take(u64 size, const std::vector<u8>& fill) {
        u8* base = static_cast<u8*>(operator new[](63 + size, std::align_val_t{64}));
        blocks_.emplace_back(base);
        u8* start = base + 63;
        for (u64 i = 0; i < size; ++i) {
            start[i] = fill.empty() ? 0 : fill[i % fill.size()];
        }
        return start;
    }

private:
    struct AlignedDelete {
        void operator()(u8* p) const { operator delete[](p, std::align_val_t{64}); }
    };
    std::vector<std::unique_ptr<u8[], AlignedDelete>> blocks_;
};

TEST_F(AjmFuzz, RandomBatchesEndCleanly) {
    const std::vector<u8> mp3 = EncodeMp3(6);
    std::vector<u8> riff(160, 0);
    std::memcpy(riff.data(), "RIFF\0\0\0\0WAVEfmt ", 16);
    riff[16] = 52;
    std::memcpy(riff.data() + 72, "fact\x0c\0\0\0", 8);
    std::memcpy(riff.data() + 92, "data", 4);
    riff[96] = 40;

    u32 instances[] = {
        Create(AjmCodec::Mp3, CreateFlags(0)),
        Create(AjmCodec::Mp3, CreateFlags(1, 1)),
        Create(AjmCodec::Mp3, CreateFlags(2) | 1 << 10),
        Create(AjmCodec::Atrac9, CreateFlags(0, 1)),
        Create(AjmCodec::Atrac9, CreateFlags(2, 0x101)),
    };

    TestSupport::RunFuzzCases(20261214, 1500, [&](TestSupport::FuzzCase& c) {
        auto& rng = c.rng;
        const auto pick = [&](u64 n) { return n == 0 ? 0 : rng() % n; };
        Pool pool;
        std::vector<u64> words;
        const int jobs = 1 + static_cast<int>(pick(4));
        for (int j = 0; j < jobs; ++j) {
            if (pick(8) == 0) { // inline data
                const u64 length = pick(40);
                words.push_back(7 | ((length + 7) & ~u64{7}) << 32);
                for (u64 i = 0; i < (length + 7) / 8; ++i) {
                    words.push_back(rng() | 0x3F);
                }
                continue;
            }
            std::vector<u64> body;
            const int chunks = static_cast<int>(pick(8));
            for (int k = 0; k < chunks; ++k) {
                static constexpr u32 kTypes[] = {1, 1, 1, 2, 3, 4, 6, 17, 17, 18, 5, 63};
                const u32 type = kTypes[pick(std::size(kTypes))];
                if (type == 3 || type == 4) {
                    body.push_back(FlagsChunk(type, rng()));
                    continue;
                }
                u64 size = 0;
                u8* data = nullptr;
                if (type == 1) {
                    std::vector<u8> source = pick(3) == 0 ? riff : mp3;
                    const u64 offset = pick(source.size());
                    source.erase(source.begin(), source.begin() + static_cast<long>(offset));
                    for (u64 m = pick(6); m > 0 && !source.empty(); --m) {
                        source[pick(source.size())] = static_cast<u8>(rng());
                    }
                    size = pick(source.size() + 1);
                    data = pool.Take(size, source);
                } else if (type == 2) {
                    std::vector<u8> control(48);
                    for (u8& b : control) {
                        b = static_cast<u8>(rng() % 4 == 0 ? rng() : 0);
                    }
                    size = pick(49);
                    data = pool.Take(size, control);
                } else {
                    size = pick(type == 18 ? 96 : 20000);
                    data = pool.Take(size, {0xEE});
                }
                body.push_back(type | size << 32);
                body.push_back(reinterpret_cast<u64>(data));
            }
            if (pick(16) != 0) { // now and then a job without flags
                const u64 flags = rng() & (pick(2) == 0 ? 0xE0000000FFFFull : ~u64{0});
                body.push_back(FlagsChunk(4, flags));
            }
            static constexpr u32 kInstanceValues[] = {0, kNullInstance, 0x3FFF, 77};
            const u64 pick_instance = pick(8);
            const u32 instance =
                pick_instance < 5 ? instances[pick_instance] : kInstanceValues[pick(4)];
            u64 declared = body.size() * 8;
            if (pick(10) == 0) { // cut or overrun the body
                declared = pick(declared + 24) & ~u64{7};
            }
            words.push_back(0 | u64{instance & 0xFFFFF} << 6 | declared << 32);
            words.insert(words.end(), body.begin(), body.end());
        }
        std::vector<u8> batch(words.size() * 8);
        std::memcpy(batch.data(), words.data(), batch.size());
        c.Keep(batch);
        AjmBatchError error{};
        const s32 result = Run(batch, &error);
        ASSERT_TRUE(result == 0 || result == kErrorMalformedBatch) << result;
        if (result == kErrorMalformedBatch) {
            ASSERT_LT(error.chunk_offset, batch.size());
        }
    });
}

} // namespace
