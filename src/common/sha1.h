#pragma once

#include <array>
#include <span>

#include "common/types.h"

namespace Common {

/// Incremental SHA-1 (FIPS 180-4). Used to derive console symbol identifiers, not for security.
class Sha1 {
public:
    using Digest = std::array<u8, 20>;

    void Update(std::span<const u8> data);
    Digest Finish();

private:
    void ProcessBlock(const u8* block);

    std::array<u32, 5> state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::array<u8, 64> buffer_{};
    std::size_t buffered_ = 0;
    u64 total_bytes_ = 0;
};

} // namespace Common
