#pragma once

// VideoCore::MemoryUsage: how the memory of a GPU buffer is allocated. One byte; the names are the
// ones debug names print.

#include <string_view>

#include "common/types.h"

namespace VideoCore {

enum class MemoryUsage : u8 {
    DeviceLocal = 0,  ///< device memory, not mapped
    HostUncached = 1, ///< host memory the CPU writes in order (uploads)
    HostCached = 2,   ///< host memory the CPU reads back (downloads)
    Stream = 3,       ///< host-visible device memory the CPU writes in order (rings)
    Sparse = 4,       ///< no memory at creation; blocks are bound later
};

/// The usage's name ("DeviceLocal" ... "Sparse"); "Invalid" for any other value.
constexpr std::string_view MemoryUsageName(MemoryUsage usage) {
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        return "DeviceLocal";
    case MemoryUsage::HostUncached:
        return "HostUncached";
    case MemoryUsage::HostCached:
        return "HostCached";
    case MemoryUsage::Stream:
        return "Stream";
    case MemoryUsage::Sparse:
        return "Sparse";
    }
    return "Invalid";
}

} // namespace VideoCore
