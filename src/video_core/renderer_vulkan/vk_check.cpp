/*
 * Both Check overloads return at once on success. Otherwise they build the message and pass it to
 * StopOnResult, which logs it against the caller's source location and then stops through the GPU
 * assertion failure. The text is built on the failing path only.
 */
#include "video_core/renderer_vulkan/vk_check.h"

#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"

namespace Vulkan {
namespace {

[[noreturn]] void StopOnResult(const std::string& message, const std::source_location& site) {
    static_cast<void>(Common::Log::GetGpuLogLevel());
    Common::Log::WriteGpuLogLine(5, "Debug", Common::Log::Critical, site.file_name(),
                                 static_cast<int>(site.line()), site.function_name(),
                                 "Assertion Failed!\n" + message);
    // Must not return, because StopOnResult is declared noreturn.
    Common::GpuAssertFail();
}

} // namespace

void Check(vk::Result result, std::source_location site) {
    if (result == vk::Result::eSuccess) [[likely]] {
        return;
    }
    StopOnResult("vk::Result=" + vk::to_string(result), site);
}

void Check(vk::Result result, std::string_view message, std::source_location site) {
    if (result == vk::Result::eSuccess) [[likely]] {
        return;
    }
    StopOnResult(fmt::format("Failed to {}: vk::Result={}", message, vk::to_string(result)), site);
}

} // namespace Vulkan
