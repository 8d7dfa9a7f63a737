#pragma once

// Vulkan::Check: the one checker for Vulkan calls that must not fail. A failure logs
// "Assertion Failed!\nvk::Result=<name>" at the caller's file and line and takes the GPU assertion
// stop (exit status 23).

#include <source_location>
#include <utility>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// Stops the process unless `result` is success.
void Check(vk::Result result, std::source_location site = std::source_location::current());

/// Stops the process unless the creation succeeded; otherwise hands over the created handle.
template <typename T>
T Check(vk::ResultValue<T>&& created, std::source_location site = std::source_location::current()) {
    Check(created.result, site);
    return std::move(created.value);
}

} // namespace Vulkan
