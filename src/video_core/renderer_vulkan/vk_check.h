#pragma once

// Vulkan::Check: the one checker for Vulkan calls that must not fail. Any result but Success
// (positive status codes such as SuboptimalKHR or Incomplete included) logs "Assertion Failed!\n"
// and "vk::Result=<name>", or with a message "Failed to <message>: vk::Result=<name>", at the
// caller's file and line, and takes the GPU assertion stop (exit status 23). Names are
// Vulkan-Hpp's (ResultName). Free functions without state; any thread.

#include <source_location>
#include <string_view>
#include <utility>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// Stops the process unless `result` is success.
void Check(vk::Result result, std::source_location site = std::source_location::current());
/// The same; `message` names the action in the infinitive ("create anime4k sampler").
void Check(vk::Result result, std::string_view message,
           std::source_location site = std::source_location::current());

/// Stops the process unless the creation succeeded; otherwise hands over the created value,
/// leaving the argument's handle null.
template <typename T>
T Check(vk::ResultValue<T>&& created, std::source_location site = std::source_location::current()) {
    Check(created.result, site);
    return std::move(created.value);
}
template <typename T>
T Check(vk::ResultValue<T>&& created, std::string_view message,
        std::source_location site = std::source_location::current()) {
    Check(created.result, message, site);
    return std::move(created.value);
}

} // namespace Vulkan
