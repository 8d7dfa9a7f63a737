#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"

#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "common/thread.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/host_profile.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             AmdGpu::Liverpool* liverpool_, u32 buffer_page_shift,
                             CacheRecordWriter* records)
    : instance{instance_}, scheduler{scheduler_}, liverpool{liverpool_},
      desc_heap{instance.GetDevice(), &scheduler.GetMasterSemaphore()} {
    stage_context.regs = liverpool != nullptr ? &liverpool->regs : nullptr;
    state_signature = liverpool != nullptr ? &liverpool->state_hash : nullptr;
    profile = MakeHostProfile(HostProfileSourceOf(instance), buffer_page_shift,
                              std::getenv("ZQ_INTERP_INT_FIX"), std::getenv("ZQ_RELAXED_FLOAT"));
    features = HostFeaturesOf(instance);
    pipeline_cache = CreateVkPipelineCache(false);
    const u32 compile_workers = CompileWorkerCount(Common::GetUsableCpuCount());
    worker_pipeline_caches.reserve(compile_workers);
    for (u32 i = 0; i < compile_workers; ++i) {
        worker_pipeline_caches.push_back(CreateVkPipelineCache(true));
    }
    module_builder =
        std::make_unique<RecompilingModuleBuilder>(instance.GetDevice(), profile, pools);
    if (records == nullptr) {
        own_record_writer = std::make_unique<NoCacheRecords>();
        records = own_record_writer.get();
    }
    record_writer = records;
    sharp_reader = std::make_unique<CompileTimeSharpReader>();
    programs = std::make_unique<ShaderPrograms>(profile, features, *module_builder, *record_writer,
                                                !Common::OptimizationDisabled(48));
    stage_compiler = programs.get();
}

PipelineCache::~PipelineCache() {
    // Reverse declaration order: the pipelines, the worker caches, the pool sets, the main cache;
    // the descriptor heap, a member, goes last, after every pipeline whose sets came from it.
    graphics_pipelines.clear();
    compute_pipelines.clear();
    programs.reset(); // the modules, after the pipelines built from them
    const vk::Device device = instance.GetDevice();
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    for (auto it = worker_pipeline_caches.rbegin(); it != worker_pipeline_caches.rend(); ++it) {
        dispatch.vkDestroyPipelineCache(device, *it, nullptr);
    }
    worker_pipeline_caches.clear();
    {
        std::scoped_lock lock{pool_sets_mutex};
        pool_sets.clear();
    }
    dispatch.vkDestroyPipelineCache(device, pipeline_cache, nullptr);
}

vk::PipelineCache PipelineCache::CreateVkPipelineCache(bool worker) {
    const VkPipelineCacheCreateInfo info =
        MakeStruct<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
    VkPipelineCache created = VK_NULL_HANDLE;
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreatePipelineCache(
        instance.GetDevice(), &info, nullptr, &created);
    if (worker) {
        ASSERT_MSG(result == VK_SUCCESS, "Failed to create compiler pipeline cache");
    } else {
        ASSERT_MSG(result == VK_SUCCESS, "Failed to create pipeline cache: {}", ResultName(result));
    }
    return vk::PipelineCache{created};
}

std::size_t PipelineCache::RetainedPoolSets() {
    std::scoped_lock lock{pool_sets_mutex};
    return pool_sets.size();
}

bool PipelineCache::CheckCacheProfile() {
    if (!Storage::PipelineCacheEnabled()) {
        return false;
    }
    Storage::CacheStorage& storage = Storage::CacheStorage::Instance();
    storage.Open();
    std::vector<u8> stored;
    Storage::ReadVector(Storage::BlobType::Bin, "profile", stored);
    const std::span<const u8, Shader::Profile::RecordSize> current = profile.Record();
    if (!stored.empty()) {
        if (stored.size() == current.size()) {
            if (std::memcmp(stored.data(), current.data(), current.size()) == 0) {
                return true;
            }
        } else {
            LOG_WARNING(Render, "Pipeline cache profile has unexpected size ({} != {})",
                        stored.size(), current.size());
        }
        LOG_WARNING(Render, "Pipeline cache isn't compatible with current system: rebuilding it");
        storage.Clear();
    }
    Storage::WriteVector(Storage::BlobType::Bin, "profile",
                         std::vector<u8>{current.begin(), current.end()});
    return false;
}

} // namespace Vulkan
