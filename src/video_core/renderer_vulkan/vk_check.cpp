#include "video_core/renderer_vulkan/vk_check.h"

#include <string>

#include "common/assert.h"
#include "common/logging/log.h"

namespace Vulkan {

void Check(vk::Result result, std::source_location site) {
    if (result == vk::Result::eSuccess) [[likely]] {
        return;
    }
    static_cast<void>(Common::Log::GetGpuLogLevel());
    Common::Log::WriteGpuLogLine(5, "Debug", Common::Log::Critical, site.file_name(),
                                 static_cast<int>(site.line()), site.function_name(),
                                 "Assertion Failed!\nvk::Result=" + vk::to_string(result));
    Common::GpuAssertFail();
}

} // namespace Vulkan
