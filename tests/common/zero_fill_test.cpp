#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/zero_fill.h"

namespace {

const std::size_t Page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

/// Four pages of shared (memfd) or private anonymous memory, every byte 0xAB.
struct Pages {
    explicit Pages(bool shared) {
        if (shared) {
            fd = memfd_create("zero-fill-test", 0);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(ftruncate(fd, static_cast<off_t>(Size)), 0);
        }
        bytes = static_cast<u8*>(mmap(nullptr, Size, PROT_READ | PROT_WRITE,
                                      shared ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS, fd, 0));
        EXPECT_NE(bytes, MAP_FAILED);
        std::memset(bytes, 0xAB, Size);
    }
    ~Pages() {
        munmap(bytes, Size);
        if (fd >= 0) {
            close(fd);
        }
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    long AllocatedBlocks() const {
        struct stat st {};
        return fstat(fd, &st) == 0 ? static_cast<long>(st.st_blocks) : -1;
    }

    const std::size_t Size = 4 * Page;
    int fd = -1;
    u8* bytes = nullptr;
};

// Every kind of memory, with and without leave to return pages, and spans that start and end
// inside pages or on their bounds: the span's bytes read zero, and not one byte outside it changes.
TEST(ZeroFill, ZeroesTheSpanAndNothingAroundIt) {
    struct Span {
        std::size_t offset, size;
    };
    const Span spans[] = {{100, 4 * Page - 200}, {0, 4 * Page}, {Page, 2 * Page},
                          {Page - 1, Page + 2},  {10, 50},      {Page + 7, 0}};
    for (const bool shared : {true, false}) {
        for (const bool may_return_pages : {true, false}) {
            for (const Span& span : spans) {
                Pages pages{shared};
                Common::ZeroFill({pages.bytes + span.offset, span.size}, may_return_pages);
                const std::string what = std::string{shared ? "shared" : "private"} +
                                         (may_return_pages ? ", may return" : "") + ", bytes " +
                                         std::to_string(span.offset) + " + " +
                                         std::to_string(span.size);
                for (std::size_t i = 0; i < pages.Size; ++i) {
                    const bool inside = i >= span.offset && i < span.offset + span.size;
                    ASSERT_EQ(pages.bytes[i], inside ? 0 : 0xAB) << what << ": byte " << i;
                }
            }
        }
    }
}

// Shared memory's whole pages go back to the kernel: another mapping of the same memory (a software
// driver's own view) reads the zeroes, and the memory no longer holds the pages. Without leave, the
// pages are written and kept.
TEST(ZeroFill, ReturnsTheWholePagesOfSharedMemoryOnlyWithLeave) {
    for (const bool may_return_pages : {true, false}) {
        Pages pages{true};
        const long before = pages.AllocatedBlocks();
        Common::ZeroFill({pages.bytes + 100, pages.Size - 200}, may_return_pages);
        // Counted before anything reads the memory again: a read of shared memory allocates pages.
        if (may_return_pages) {
            // The first and last pages hold bytes outside the span and stay.
            EXPECT_EQ(pages.AllocatedBlocks(), before / 2);
        } else {
            EXPECT_EQ(pages.AllocatedBlocks(), before);
        }
        const u8* other =
            static_cast<const u8*>(mmap(nullptr, pages.Size, PROT_READ, MAP_SHARED, pages.fd, 0));
        ASSERT_NE(other, MAP_FAILED);
        EXPECT_TRUE(
            std::all_of(other + 100, other + pages.Size - 100, [](u8 b) { return b == 0; }));
        EXPECT_EQ(other[99], 0xAB);
        EXPECT_EQ(other[pages.Size - 100], 0xAB);
        munmap(const_cast<u8*>(other), pages.Size);
    }
}

} // namespace
