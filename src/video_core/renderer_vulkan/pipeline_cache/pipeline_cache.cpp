/*
 * Sets up and tears down the pipeline cache and decides whether the stored disk cache fits this
 * host. The constructor fills the profile and features first, then creates the Vulkan caches, the
 * optional compilers and the shader programs that are given them. Destruction begins with
 * FinishCompilations, which stops background work and gathers its results, and only then releases
 * the objects that work used. CheckCacheProfile stands apart: it compares the stored profile
 * record with the one built in the constructor.
 */
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "common/thread.h"
#include "common/ui_state.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compilation.h"
#include "video_core/renderer_vulkan/pipeline_cache/background_warm_up.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records.h"
#include "video_core/renderer_vulkan/pipeline_cache/host_profile.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             AmdGpu::Liverpool* liverpool_, u32 buffer_page_shift,
                             CacheRecordWriter* records, bool start_compilers)
    : instance{instance_}, scheduler{scheduler_}, liverpool{liverpool_},
      desc_heap{instance.GetDevice(), &scheduler.GetMasterSemaphore()} {
    // Without a command processor both pointers stay null, and a register file has to come from
    // elsewhere.
    stage_context.regs = liverpool != nullptr ? &liverpool->regs : nullptr;
    state_signature = liverpool != nullptr ? &liverpool->state_hash : nullptr;
    // getenv gives null for a variable that is not set, so MakeHostProfile must accept null for
    // both.
    profile = MakeHostProfile(HostProfileSourceOf(instance), buffer_page_shift,
                              std::getenv("ZQ_INTERP_INT_FIX"), std::getenv("ZQ_RELAXED_FLOAT"));
    features = HostFeaturesOf(instance);
    pipeline_cache = CreateVkPipelineCache(false);
    const u32 compile_workers = CompileWorkerCount(Common::GetUsableCpuCount());
    worker_pipeline_caches.reserve(compile_workers);
    for (u32 i = 0; i < compile_workers; ++i) {
        // These are plain handles without ownership, so the destructor has to destroy each one
        // itself.
        worker_pipeline_caches.push_back(CreateVkPipelineCache(true));
    }
    if (start_compilers) {
        compilers = std::make_unique<ShaderCompilers>();
    }
    module_builder =
        std::make_unique<RecompilingModuleBuilder>(instance.GetDevice(), profile, pools);
    // From here on `records` is not null, which the dereference for the programs below relies on.
    // A writer passed in stays the caller's and must outlive the cache's use of it.
    if (records == nullptr) {
        own_record_writer = std::make_unique<DiskCacheRecords>();
        records = own_record_writer.get();
    }
    record_writer = records;
    sharp_reader = std::make_unique<CompileTimeSharpReader>();
    programs = std::make_unique<ShaderPrograms>(profile, features, *module_builder, *record_writer,
                                                !Common::OptimizationDisabled(48));
    stage_compiler = programs.get();
    // The pointer is null when `start_compilers` is false. The programs keep no ownership, so the
    // destructor resets them before the compilers.
    programs->SetCompilers(compilers.get(), &pool_sets);
    warm_clock = &CompileClockNs;
}

PipelineCache::~PipelineCache() {
    // Has to come first: background jobs may still be using the programs, pipelines and Vulkan
    // caches released below.
    FinishCompilations();
    // The stopped background warm-up's stages and results, before the modules and the heap.
    background_warmup.reset();
    // Reverse declaration order: the pipelines, the worker caches, the pool sets, the main cache;
    // the descriptor heap, a member, goes last, after every pipeline whose sets came from it.
    graphics_pipelines.Change().clear();
    compute_pipelines.clear();
    pending_graphics.clear();
    programs.reset(); // the modules, after the pipelines built from them
    const vk::Device device = instance.GetDevice();
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    for (auto it = worker_pipeline_caches.rbegin(); it != worker_pipeline_caches.rend(); ++it) {
        dispatch.vkDestroyPipelineCache(device, *it, nullptr);
    }
    worker_pipeline_caches.clear();
    // Their threads were stopped in FinishCompilations, and the programs that were handed this
    // pointer are already gone.
    compilers.reset();
    dispatch.vkDestroyPipelineCache(device, pipeline_cache, nullptr);
}

// The flag is held here and in the programs, so both must change together or stages and pipelines
// would follow different modes.
void PipelineCache::SetAsyncShaders(bool enabled) {
    async_shaders = enabled;
    programs->SetAsyncShaders(enabled);
}

void PipelineCache::FinishCompilations() {
    // Taking the pointer out detaches the warm-up, so a second call skips this block. The state
    // itself stays alive in `background_warmup` until the destructor resets it.
    if (BackgroundWarmup* state = std::exchange(background_attached, nullptr)) {
        // The flag is set before the wake-up, so a thread waiting on `stop` finds the new value
        // when it wakes.
        state->stop.exchange(true);
        state->stop.notify_all();
        state->pool->DropQueuedAndWait();
        Ui::WarmupProgress& progress = Ui::GetWarmupProgress();
        // The warm-up was cut short and will not reach its total, so the shared progress is
        // cleared instead of staying at a partial count.
        progress.done.exchange(0);
        progress.total.exchange(0);
    }
    // Without compilers there are no jobs to stop or publish, and the merge is left out too.
    if (!compilers) {
        return;
    }
    compilers->capture->Stop();
    compilers->compile->Stop();
    programs->PublishShaders(true);
    PublishGraphics(true);
    // The C call takes an array of raw handles, so the wrappers are converted into one. The merge
    // comes after both Stop calls so that it includes what the last jobs added to the worker
    // caches.
    const std::vector<VkPipelineCache> sources(worker_pipeline_caches.begin(),
                                               worker_pipeline_caches.end());
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkMergePipelineCaches(
        instance.GetDevice(), pipeline_cache, static_cast<u32>(sources.size()), sources.data());
    // A failed merge is only logged: pipelines already built stay valid, and the main cache may
    // merely lack the workers' entries.
    if (result != VK_SUCCESS) {
        LOG_ERROR(Render_Vulkan, "zq: compiler cache merge failed: {}", ResultName(result));
    }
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

bool PipelineCache::CheckCacheProfile() {
    if (!Storage::PipelineCacheEnabled()) {
        return false;
    }
    Storage::CacheStorage& storage = Storage::CacheStorage::Instance();
    storage.Open();
    std::vector<u8> stored;
    Storage::ReadVector(Storage::BlobType::Bin, "profile", stored);
    const std::span<const u8, Shader::Profile::RecordSize> current = profile.Record();
    // An empty vector counts as no stored profile: nothing is cleared, and the current record is
    // written as for a new cache.
    if (!stored.empty()) {
        if (stored.size() == current.size()) {
            // Any differing byte makes the cache unusable, because the profile steers how shaders
            // are recompiled.
            if (std::memcmp(stored.data(), current.data(), current.size()) == 0) {
                return true;
            }
        } else {
            LOG_WARNING(Render, "Pipeline cache profile has unexpected size ({} != {})",
                        stored.size(), current.size());
        }
        LOG_WARNING(Render, "Pipeline cache isn't compatible with current system: rebuilding it");
        // Must come before the write below, or the new profile would be cleared along with the old
        // files.
        storage.Clear();
    }
    Storage::WriteVector(Storage::BlobType::Bin, "profile",
                         std::vector<u8>{current.begin(), current.end()});
    // False even though the profile now on disk is current, because there are no earlier records
    // worth loading. A later run with the same profile can then take the equal branch and get
    // true.
    return false;
}

} // namespace Vulkan
