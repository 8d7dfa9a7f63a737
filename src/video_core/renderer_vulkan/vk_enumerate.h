#pragma once

// The two-call query of Vulkan enumerations (count, then data), repeated while the driver answers
// VK_INCOMPLETE because the list grew between the calls.

#include <vector>

#include <vulkan/vulkan_core.h>

#include "common/types.h"

namespace Vulkan {

/// `query(u32* count, T* data)` is one enumeration call. On return `out` holds what the last call
/// returned (possibly a partial list when the result is an error).
template <typename T, typename Query>
VkResult EnumerateAll(std::vector<T>& out, Query&& query) {
    VkResult result;
    do {
        u32 count = 0;
        result = query(&count, nullptr);
        if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
            out.clear();
            return result;
        }
        out.resize(count);
        result = query(&count, out.data());
        out.resize(count);
    } while (result == VK_INCOMPLETE);
    return result;
}

} // namespace Vulkan
