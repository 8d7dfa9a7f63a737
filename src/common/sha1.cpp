/*
 * Computes SHA-1 over data that may arrive in pieces. Update gathers bytes in a block buffer and
 * runs ProcessBlock each time it fills, so the split between calls does not affect the digest.
 * Finish sends the padding through Update as well and does not reset the state, so it ends the use
 * of an object.
 */
#include "common/sha1.h"

#include <bit>
#include <cstring>

namespace Common {

void Sha1::ProcessBlock(const u8* block) {
    std::array<u32, 80> w;
    // Words are assembled by shifts, most significant byte first, so the result does not depend on
    // the host's byte order.
    for (int i = 0; i < 16; ++i) {
        w[i] = (u32{block[i * 4]} << 24) | (u32{block[i * 4 + 1]} << 16) |
               (u32{block[i * 4 + 2]} << 8) | u32{block[i * 4 + 3]};
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    u32 a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int i = 0; i < 80; ++i) {
        u32 f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const u32 temp = std::rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
}

void Sha1::Update(std::span<const u8> data) {
    total_bytes_ += data.size();
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t take = std::min(data.size() - pos, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, data.data() + pos, take);
        buffered_ += take;
        pos += take;
        // A full buffer is processed at once, so buffered_ is below 64 whenever Update returns.
        if (buffered_ == buffer_.size()) {
            ProcessBlock(buffer_.data());
            buffered_ = 0;
        }
    }
}

Sha1::Digest Sha1::Finish() {
    // Taken before padding, because the Update calls below add to total_bytes_.
    const u64 bit_length = total_bytes_ * 8;
    static constexpr u8 pad_start = 0x80;
    static constexpr std::array<u8, 64> zeros{};
    Update({&pad_start, 1});
    // Zeros run up to byte 56, leaving 8 for the length. A 3-byte message has 4 bytes buffered
    // here and gets 52 zeros; a 60-byte one has 61 and gets 59, spilling into a second block.
    const std::size_t pad = buffered_ <= 56 ? 56 - buffered_ : 120 - buffered_;
    Update({zeros.data(), pad});
    std::array<u8, 8> length_bytes;
    for (int i = 0; i < 8; ++i) {
        length_bytes[i] = static_cast<u8>(bit_length >> (56 - 8 * i));
    }
    Update(length_bytes);
    Digest digest;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[i * 4 + j] = static_cast<u8>(state_[i] >> (24 - 8 * j));
        }
    }
    return digest;
}

} // namespace Common
