#pragma once

// Per-page watcher counts, the protection they imply, and the 1024-page masks of one 4 MiB region.

#include <algorithm>
#include <array>
#include <bit>

#include "common/types.h"

namespace VideoCore {

inline constexpr u64 TrackedPageBits = 12;
inline constexpr u64 TrackedPageSize = u64{1} << TrackedPageBits;
inline constexpr u64 TrackedRegionBits = 22;
inline constexpr u64 TrackedRegionSize = u64{1} << TrackedRegionBits;
inline constexpr u64 PagesPerRegion = TrackedRegionSize / TrackedPageSize; // 1024
inline constexpr u64 TrackedSpaceBits = 40;
inline constexpr u64 TrackedPageCount = u64{1} << (TrackedSpaceBits - TrackedPageBits);
inline constexpr u64 TrackedRegionCount = u64{1} << (TrackedSpaceBits - TrackedRegionBits);

/// Host protection of a page: bit 0 read allowed, bit 1 write allowed. Write alone never results
/// from watcher counts and backends reject it.
enum class PageProtection : u32 {
    None = 0,
    Read = 1,
    Write = 2,
    ReadWrite = 3,
};

struct PageState {
    u16 write_watchers = 0; ///< clients that must see the next CPU write
    u16 read_watchers = 0;  ///< clients that must see the next CPU access

    PageProtection Protection() const {
        if (read_watchers != 0) {
            return PageProtection::None;
        }
        return write_watchers != 0 ? PageProtection::Read : PageProtection::ReadWrite;
    }
};
static_assert(sizeof(PageState) == 4);

/// One bit per page of a 4 MiB region: page i is bit i % 64 of word i / 64.
struct PageMask {
    static constexpr u64 Words = PagesPerRegion / 64;
    std::array<u64, Words> words{};

    static PageMask All() {
        PageMask mask;
        mask.words.fill(~u64{0});
        return mask;
    }
    bool Test(u64 page) const { return (words[page / 64] >> (page % 64)) & 1; }
    void Set(u64 page) { words[page / 64] |= u64{1} << (page % 64); }
    void Clear(u64 page) { words[page / 64] &= ~(u64{1} << (page % 64)); }
    /// Sets (value) or clears pages [first, end).
    void SetRange(u64 first, u64 end, bool value);
    /// Whether any page of [first, end) is set.
    bool AnyInRange(u64 first, u64 end) const;
    bool None() const {
        for (u64 word : words) {
            if (word != 0) {
                return false;
            }
        }
        return true;
    }
    /// Index of the first set bit at or after `from`, or PagesPerRegion.
    u64 FindSet(u64 from) const;
    /// Index of the first clear bit at or after `from`, or PagesPerRegion.
    u64 FindClear(u64 from) const;
    /// One past the last set bit, or 0 for an empty mask.
    u64 EndOfSet() const {
        for (u64 i = Words; i-- > 0;) {
            if (words[i] != 0) {
                return i * 64 + 64 - static_cast<u64>(std::countl_zero(words[i]));
            }
        }
        return 0;
    }

    friend PageMask operator&(PageMask a, const PageMask& b) {
        for (u64 i = 0; i < Words; ++i) {
            a.words[i] &= b.words[i];
        }
        return a;
    }
    friend PageMask operator^(PageMask a, const PageMask& b) {
        for (u64 i = 0; i < Words; ++i) {
            a.words[i] ^= b.words[i];
        }
        return a;
    }
    friend PageMask operator~(PageMask a) {
        for (u64& word : a.words) {
            word = ~word;
        }
        return a;
    }
    bool operator==(const PageMask&) const = default;
};

inline u64 PageMask::FindSet(u64 from) const {
    for (u64 i = from / 64; i < Words; ++i) {
        u64 word = words[i];
        if (i == from / 64) {
            word &= ~u64{0} << (from % 64);
        }
        if (word != 0) {
            return i * 64 + static_cast<u64>(std::countr_zero(word));
        }
    }
    return PagesPerRegion;
}

inline u64 PageMask::FindClear(u64 from) const {
    for (u64 i = from / 64; i < Words; ++i) {
        u64 word = ~words[i];
        if (i == from / 64) {
            word &= ~u64{0} << (from % 64);
        }
        if (word != 0) {
            return i * 64 + static_cast<u64>(std::countr_zero(word));
        }
    }
    return PagesPerRegion;
}

inline void PageMask::SetRange(u64 first, u64 end, bool value) {
    for (u64 page = first; page < end;) {
        const u64 word = page / 64;
        const u64 bit = page % 64;
        const u64 count = std::min<u64>(64 - bit, end - page);
        const u64 bits = (count == 64 ? ~u64{0} : ((u64{1} << count) - 1)) << bit;
        if (value) {
            words[word] |= bits;
        } else {
            words[word] &= ~bits;
        }
        page += count;
    }
}

inline bool PageMask::AnyInRange(u64 first, u64 end) const {
    return first < end && FindSet(first) < end;
}

} // namespace VideoCore
