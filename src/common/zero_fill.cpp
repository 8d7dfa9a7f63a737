/*
 * Zeroes a span, handing its whole pages back to the kernel where that is allowed and works, and
 * storing zeros everywhere else.
 */
#include "common/zero_fill.h"

#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace Common {

void ZeroFill(std::span<u8> memory, bool may_return_pages) {
    if (memory.empty()) {
        return;
    }
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(memory.data());
    const std::uintptr_t last = first + memory.size();
    // The start rounds up and the end rounds down: with 4096-byte pages, 0x1800 to 0x4800 gives
    // 0x2000 to 0x4000. A span covering no whole page ends with begin >= end and is simply stored.
    const std::uintptr_t begin = (first + page - 1) & ~(page - 1);
    const std::uintptr_t end = last & ~(page - 1);
    if (begin < end) {
        void* const whole_pages = reinterpret_cast<void*>(begin);
        if (may_return_pages && madvise(whole_pages, end - begin, MADV_REMOVE) == 0) {
            std::memset(memory.data(), 0, begin - first);
            std::memset(reinterpret_cast<void*>(end), 0, last - end);
            return;
        }
        // Kernels without this advice refuse it; the stores then fault the pages in.
        madvise(whole_pages, end - begin, MADV_POPULATE_WRITE);
    }
    std::memset(memory.data(), 0, memory.size());
}

} // namespace Common
