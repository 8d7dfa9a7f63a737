#pragma once

// Guest memory for tests of code that follows 40-bit descriptor base addresses: a placement
// window below 1 TiB (found free at set-up) with 64 KiB of flexible memory mapped at its start.
// The guest-memory reader answers for it like for the game's memory; the rest of the window is
// unmapped and reads as zeros. Maps the system's placement window: not for the sanitizer trees.

#include <array>
#include <cstring>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "core/memory/memory_test_util.h"

namespace Shader::Testing {

class LowGuestMemory {
public:
    static constexpr u64 WINDOW_SIZE = 0x1000000; // 16 MiB
    static constexpr u64 MAPPED = 0x10000;        // 64 KiB at the window's start

    /// Sets the placement window and maps the first 64 KiB; fails the test when no window is free.
    void SetUp() {
        ASSERT_EQ(Core::MemoryManager::Instance().EnsureBackingFile(), 0);
        // Candidates well below 2^40, away from where the host places its own mappings.
        for (const u64 candidate : {0x80'0000'0000ull, 0x40'0000'0000ull, 0x20'0000'0000ull,
                                    0x10'0000'0000ull, 0x8'0000'0000ull}) {
            if (MemoryTest::RangeIsFree(candidate, WINDOW_SIZE)) {
                base_ = candidate;
                break;
            }
        }
        ASSERT_NE(base_, 0u) << "no free window below 1 TiB";
        Core::MemoryManager::Instance().SetPlacementWindowForTests(base_, base_ + WINDOW_SIZE);
        Core::MemoryManager::Instance().ResetForTests();
        u64 address = base_;
        ASSERT_EQ(Core::MemoryManager::Instance().MapFlexible(&address, MAPPED, 0x3,
                                                              GuestMemory::MapFixed),
                  0);
    }
    void TearDown() { Core::MemoryManager::Instance().ResetForTests(); }

    /// The guest address of byte `offset` of the window.
    [[nodiscard]] u64 At(u64 offset) const { return base_ + offset; }

    void Put(u64 offset, const void* bytes, u64 size) const {
        ASSERT_TRUE(GuestMemory::Write(base_ + offset, bytes, size));
    }

private:
    u64 base_ = 0;
};

} // namespace Shader::Testing
