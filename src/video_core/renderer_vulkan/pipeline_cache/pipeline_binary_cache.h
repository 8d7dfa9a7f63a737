#pragma once

// The pipeline-binary cache: every graphics pipeline is created through CreateGraphicsPipeline,
// which, when the device has a global pipeline-binary key and the disk cache is on, restores the
// pipeline from the driver binaries saved by an earlier run, or compiles it with capture and saves
// its binaries for the next run. Every failure of the cache itself is counted and falls back to a
// normal compile; only a failure of the final pipeline creation reaches the caller.

#include <atomic>
#include <filesystem>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_binary_file.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// The calls the cache makes. Load fills them from a device; tests hand in their own.
struct PipelineBinaryEntryPoints {
    PFN_vkCreateGraphicsPipelines vkCreateGraphicsPipelines = nullptr;
    PFN_vkDestroyPipeline vkDestroyPipeline = nullptr;
    PFN_vkGetPipelineKeyKHR vkGetPipelineKeyKHR = nullptr;
    PFN_vkCreatePipelineBinariesKHR vkCreatePipelineBinariesKHR = nullptr;
    PFN_vkGetPipelineBinaryDataKHR vkGetPipelineBinaryDataKHR = nullptr;
    PFN_vkReleaseCapturedPipelineDataKHR vkReleaseCapturedPipelineDataKHR = nullptr;
    PFN_vkDestroyPipelineBinaryKHR vkDestroyPipelineBinaryKHR = nullptr;

    /// Every entry point through `get_device_proc_addr`; those of an extension the device lacks
    /// stay null.
    static PipelineBinaryEntryPoints Load(VkDevice device,
                                          PFN_vkGetDeviceProcAddr get_device_proc_addr);

    /// True when all five pipeline-binary calls are there.
    bool HasBinaryCalls() const;
};

struct PipelineCreation {
    VkResult result = VK_ERROR_UNKNOWN;
    VkPipeline pipeline = VK_NULL_HANDLE; ///< owned by the caller when not null
};

namespace PipelineBinaryCache {

/// Process-wide counters and nanosecond totals, never reset. Any thread.
struct Statistics {
    std::atomic<u64> hits{0};
    std::atomic<u64> compiled{0};
    std::atomic<u64> rejected{0};
    std::atomic<u64> saved{0};
    std::atomic<u64> cache_errors{0};
    std::atomic<u64> keys_ns{0};
    std::atomic<u64> disk_ns{0};    ///< reading, decoding and older-form migration
    std::atomic<u64> handles_ns{0}; ///< binary-handle creation
    std::atomic<u64> restore_ns{0};
    std::atomic<u64> restore_count{0};
    std::atomic<u64> compile_ns{0};
    std::atomic<u64> compile_count{0};
    std::atomic<u64> driver_ns{0}; ///< every pipeline creation call, all paths
};

Statistics& GetStatistics();

/// Prints "Pipeline binary cache: ... hits, ... compiled, ..." to standard output.
void PrintStats();

/// The binary directory: "pipeline-binaries" in the opened cache storage's root; empty while the
/// storage is not open (the binary cache is then not used).
std::filesystem::path BinaryDirectory();

/// Creates one graphics pipeline for `info` (a complete create-info chain). With a global key of
/// size 0, the disk cache switched off or an empty `binary_directory` this is a plain creation
/// with `cache`; otherwise the restore / capture path above. Any thread, concurrently.
PipelineCreation CreateGraphicsPipeline(const PipelineBinaryEntryPoints& entry_points,
                                        VkDevice device, VkPipelineCache cache,
                                        const VkGraphicsPipelineCreateInfo& info,
                                        const VkPipelineBinaryKeyKHR& global_key,
                                        const std::filesystem::path& binary_directory);

/// The same on the process's Vulkan dispatcher, returning an owning handle.
vk::ResultValue<vk::UniquePipeline> CreateGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const VkPipelineBinaryKeyKHR& global_key, const std::filesystem::path& binary_directory);

/// One vkCreateGraphicsPipelines call, timed into the driver total and, when `measured`, into
/// "driver restore" (`restore`) or "driver compile".
PipelineCreation CreateTimed(const PipelineBinaryEntryPoints& entry_points, VkDevice device,
                             const VkGraphicsPipelineCreateInfo& info, VkPipelineCache cache,
                             bool restore, bool measured = true);

} // namespace PipelineBinaryCache
} // namespace Vulkan
