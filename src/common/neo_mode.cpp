#include "common/neo_mode.h"

#include <atomic>
#include <cstdlib>

namespace Common {

s32 NeoMode() {
    // -1 until the first read; readers that find it set never touch the environment again.
    static std::atomic<s32> neo_mode{-1};
    s32 mode = neo_mode.load(std::memory_order_acquire);
    if (mode < 0) {
        const char* value = std::getenv("ZQ_NEO_MODE");
        const s32 read = value != nullptr && value[0] == '1' ? 1 : 0;
        // A racing first reader stored the same answer; keep whichever landed first.
        if (!neo_mode.compare_exchange_strong(mode, read, std::memory_order_acq_rel)) {
            return mode;
        }
        mode = read;
    }
    return mode;
}

} // namespace Common
