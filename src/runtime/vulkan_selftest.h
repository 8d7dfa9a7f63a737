#pragma once

// Checking the host's Vulkan set-up without loading a game: the --vulkan-only self-test and the
// --gpu-device report. Both talk to the system's Vulkan loader directly and share nothing with the
// GPU layer.

#include <cstddef>
#include <span>

#include "common/types.h"

namespace Runtime {

/// Creates a device on the first physical device, fills a 4 KiB host-visible buffer on the GPU and
/// reads it back; prints the device name with PASS or FAIL. Returns the exit status (0 PASS, 1
/// otherwise); a failing Vulkan call prints its name and ends the process with status 1 itself.
int RunVulkanSelfTest();

/// Prints "0x<vendor>\t<name>" of the device the system would use (ZQ_GPU_ID when it is not
/// negative, else the preferred one). Returns the exit status: 0, or 1 after a message on failure.
int ReportGpuDevice();

/// What the device ranking looks at, taken from a physical device's properties.
struct GpuDeviceRecord {
    u32 api_version = 0;
    bool discrete = false;
    bool cpu = false;
    u64 largest_local_heap = 0; ///< bytes of the largest device-local memory heap
};

/// Index of the preferred device: device 0 first; a later device replaces the choice when the first
/// rule that tells them apart favours it (API 1.3 or newer, discrete GPU, not a CPU, strictly
/// larger device-local heap). Ties keep the earlier device. An empty list gives 0.
std::size_t ChoosePreferredGpu(std::span<const GpuDeviceRecord> devices);

} // namespace Runtime
