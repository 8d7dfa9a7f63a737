// The foreground warm-up and its loaders: key records from the disk cache become pipelines in the
// cache's maps, their stages programs and modules as if compiled, without the translator.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/logging/log.h"
#include "common/thread.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records.h"
#include "video_core/renderer_vulkan/pipeline_cache/compile_worker.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_binary_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_dump.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/warmup_pool.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {
namespace {

/// ZQ_PARALLEL_WARMUP set, not empty and not beginning with '0'.
bool ParallelWarmUp() {
    // Just the first character is looked at, so "0" and "01" leave the pool off, while "false" or
    // "off" turns it on.
    const char* value = std::getenv("ZQ_PARALLEL_WARMUP");
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

/// The loaders' working state in the stage context is empty between two loads.
void ClearLoadedStages(StageContext& context) {
    // The graphics loader skips slots whose stage hash is zero without writing them, so a pointer
    // left from the previous load would turn up as a stage of the next pipeline.
    context.infos = {};
    context.modules = {};
    context.fetch_shader.reset();
}

} // namespace

// Puts a decoded stage among the programs by one of three ways: a new hash moves `own` into the
// map, an equal permutation at the same index reuses the module already there, and an unused index
// of a known program gets a new module. When the hash is known, `own` stays with the caller and
// its info serves for comparison. Each refusal returns empty before anything is stored.
std::optional<ShaderPrograms::RestoredStage> ShaderPrograms::EnterStage(
    std::unique_ptr<Program>& own, Shader::StageSpecialization& specialization, u64 permutation,
    std::span<const u8> walker_code, const std::function<vk::ShaderModule()>& make_module,
    bool report_conflict, bool* in_flight) {
    const u64 hash = own->info.program_hash;
    // Only this thread changes the programs, so what is read here still holds when the lock is
    // taken; the module is made before that, so draw preparation is not held up by the driver.
    Program* const found = FindProgram(hash);
    if (found == nullptr) {
        // Only a new program appends the stored walker: a shared stage is appended once.
        if (!RestoreWalker(own->info, walker_code)) {
            return std::nullopt;
        }
        // Copied after the walker is restored and before the program enters the map, so the
        // snapshot matches the info that the stage starts with.
        own->snapshot = std::make_unique<Shader::Info>(own->info);
        // Moving `own` into the map below hands over the same heap object, so this pointer and the
        // info address stored in the specialization stay valid.
        Program* const program = own.get();
        // Must come before `own` is moved away: the callback from RestoreStage still reads the
        // stage and hash through it.
        const vk::ShaderModule module = make_module();
        std::unique_lock lock{program_lock};
        specialization.info = &program->info;
        StoreModuleEntry(*program, permutation, {module, std::move(specialization)});
        programs[hash] = std::move(own);
        return RestoredStage{program, module};
    }
    Program& program = *found;
    // A compilation in flight may take the index; it ends, so the caller may try again later.
    if (program.in_flight) {
        // The flag is only ever raised here, so a caller that passes one has to clear it first.
        // RestoreStage passes none and sees a busy program as an ordinary failure.
        if (in_flight != nullptr) {
            *in_flight = true;
        }
        return std::nullopt;
    }
    // A program whose resources differ would bind the stage wrongly.
    if (!program.modules.empty() && !SameBindings(program.info, own->info)) {
        return std::nullopt;
    }
    for (u64 i = 0; i < program.modules.size(); ++i) {
        if (!Shader::SpecializationsMatch(program.modules[i].specialization, specialization,
                                          true)) {
            continue;
        }
        // The index is part of the stored SPIR-V record's name, so an equal specialization under
        // another index is refused instead of being entered twice. For example, a record for
        // permutation 2 that matches entry 0 returns empty.
        if (i != permutation) {
            if (report_conflict) {
                LOG_WARNING(Render_Vulkan,
                            "Cached permutation {} of {}_{:x} conflicts with index {}, skipping "
                            "preload",
                            permutation, program.info.stage, hash, i);
            }
            return std::nullopt;
        }
        return RestoredStage{&program, program.modules[i].module};
    }
    // An unequal permutation keeps its index.
    if (permutation < program.modules.size() && program.modules[permutation].module) {
        return std::nullopt;
    }
    const vk::ShaderModule module = make_module();
    std::unique_lock lock{program_lock};
    // Points at the info of the program in the map, because the caller destroys `own`, and its
    // info with it, once this returns.
    specialization.info = &program.info;
    StoreModuleEntry(program, permutation, {module, std::move(specialization)});
    return RestoredStage{&program, module};
}

// Wraps the decoded record in a Program and lets EnterStage decide whether it is kept. The
// callback runs inside that call, so `words` need not outlive it.
std::optional<ShaderPrograms::RestoredStage>
ShaderPrograms::RestoreStage(StoredStage stage, std::span<const u32> words) {
    auto own = std::make_unique<Program>();
    own->info = std::move(stage.info);
    const u64 permutation = stage.permutation;
    return EnterStage(
        own, stage.specialization, permutation, stage.walker_code,
        [&] {
            return builder.CreateModule(
                words, ShaderFileName(own->info.stage, own->info.program_hash, permutation));
        },
        true);
}

// Goes from the meta record to the SPIR-V record it names, then to a program and module, and
// leaves the result in `stage_context` for the caller to collect. The context is written only
// after every step has succeeded, but `runtime_info` may already be set when this returns false.
bool PipelineCache::LoadPipelineStage(u64 name_key, u32 slot, bool compute,
                                      Shader::RuntimeInfo& runtime_info) {
    std::vector<u8> meta;
    Storage::ReadVector(Storage::BlobType::Meta, MetaRecordName(name_key), meta);
    StoredStage stage;
    if (meta.empty() || DecodeMetaRecord(std::move(meta), stage) != RecordStatus::Ok) {
        return false;
    }
    // The slot decides the stage's place in the pipeline: a record naming another stage there
    // is damaged.
    const u32 logical = static_cast<u32>(stage.info.logical_stage);
    // Compute always comes in as slot 0, so its hardware stage is tested in place of the slot. A
    // graphics record must name the slot twice, in the info and in the specialization, since the
    // latter's runtime info is what the pipeline is built with.
    if (compute ? stage.info.stage != Shader::HwStage::Compute
                : (logical != slot || stage.info.stage == Shader::HwStage::Compute ||
                   stage.specialization.runtime_info.logical_stage != logical)) {
        return false;
    }
    std::vector<u32> words;
    Storage::ReadVector(Storage::BlobType::Spv,
                        SpirvRecordName(stage.info.program_hash, stage.permutation), words);
    if (!ValidSpirv(words)) {
        return false;
    }
    // This and the fetch layout are copied out first because `stage` is moved from in the restore
    // call.
    runtime_info = stage.specialization.runtime_info;
    std::optional<Shader::FetchShaderLayout> fetch = stage.specialization.fetch_layout;
    const std::optional<ShaderPrograms::RestoredStage> restored =
        programs->RestoreStage(std::move(stage), words);
    if (!restored) {
        return false;
    }
    stage_context.infos[slot] = &restored->program->info;
    stage_context.modules[slot] = restored->module;
    // Overwritten by each stage, even with an empty layout, so the graphics loader has to pick it
    // up after each slot.
    stage_context.fetch_shader = std::move(fetch);
    return true;
}

// True means built, or merely queued when a pool is in use; WarmUp later subtracts the queued
// builds that failed.
bool PipelineCache::LoadComputePipeline(u64 key) {
    compute_key = key;
    if (compute_pipelines.contains(key)) {
        return false; // two files of one key: the first one counts
    }
    Shader::RuntimeInfo runtime_info;
    const bool loaded = LoadPipelineStage(key, 0, true, runtime_info);
    // Taken out before the context is cleared, as a queued build runs while later records reuse
    // that context.
    const Shader::Info* info = stage_context.infos[0];
    const vk::ShaderModule module = stage_context.modules[0];
    ClearLoadedStages(stage_context);
    if (!loaded) {
        return false;
    }
    if (warmup_pool != nullptr) {
        // The null entry reserves the key, so a second file with the same key is turned away while
        // the build is still pending. MergeWarmUpHandOver fills it or removes it.
        compute_pipelines.try_emplace(key);
        warmup_pool->Queue([this, key, info, module] {
            auto pipeline = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap,
                                                              profile, pipeline_cache, key, *info,
                                                              module, *sharp_reader, true);
            if (pipeline->BuildResult() != VK_SUCCESS) {
                return false;
            }
            // Workers leave results in the hand-over list and don't touch the pipeline map, which
            // the loading thread keeps changing. The lock is taken after the build, so builds
            // still run side by side.
            std::scoped_lock lock{handover_mutex};
            compute_handover.emplace_back(key, std::move(pipeline));
            return true;
        });
        return true;
    }
    auto pipeline =
        std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile, pipeline_cache,
                                          key, *info, module, *sharp_reader, true);
    if (pipeline->BuildResult() != VK_SUCCESS) {
        return false;
    }
    compute_pipelines[key] = std::move(pipeline);
    return true;
}

// Collects up to six stages, then builds or queues the pipeline as the compute loader does. The
// record is not const because the constructor takes its saved state by mutable reference.
bool PipelineCache::LoadGraphicsPipeline(KeyRecord& record) {
    const GraphicsPipelineKey& key = record.key;
    if (graphics_pipelines.Entries().contains(key)) {
        return false;
    }
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    std::optional<Shader::FetchShaderLayout> fetch;
    bool loaded = true;
    for (u32 slot = 0; slot < 6 && loaded; ++slot) {
        const u64 name_key = key.stage_hashes[slot];
        if (name_key == 0) {
            continue;
        }
        loaded = LoadPipelineStage(name_key, slot, false, runtime_infos[slot]);
        // A stage without a fetch layout must not wipe out one found in an earlier slot.
        if (loaded && stage_context.fetch_shader) {
            fetch = stage_context.fetch_shader;
        }
    }
    const StageInfos infos = stage_context.infos;
    const std::array<vk::ShaderModule, 6> modules = stage_context.modules;
    ClearLoadedStages(stage_context);
    // Stages restored before the failing one remain among the programs, where other pipelines can
    // share them.
    if (!loaded) {
        return false;
    }
    if (warmup_pool != nullptr) {
        graphics_pipelines.Change().try_emplace(key);
        // Everything is captured by value, since the record is a local of LoadKeyRecord and is
        // gone before the task may run. `mutable` lets the constructor take the copied saved state
        // by non-const reference.
        warmup_pool->Queue(
            [this, key, infos, runtime_infos, fetch, modules, saved = record.saved]() mutable {
                auto pipeline = std::make_unique<GraphicsPipeline>(
                    instance, scheduler, desc_heap, profile, features, key, pipeline_cache, infos,
                    runtime_infos, fetch, modules, saved, true, *sharp_reader);
                if (pipeline->BuildResult() != VK_SUCCESS) {
                    return false;
                }
                std::scoped_lock lock{handover_mutex};
                graphics_handover.emplace_back(key, std::move(pipeline));
                return true;
            });
        return true;
    }
    auto pipeline = std::make_unique<GraphicsPipeline>(
        instance, scheduler, desc_heap, profile, features, key, pipeline_cache, infos,
        runtime_infos, fetch, modules, record.saved, true, *sharp_reader);
    if (pipeline->BuildResult() != VK_SUCCESS) {
        return false;
    }
    graphics_pipelines.Change()[key] = std::move(pipeline);
    return true;
}

SavedStateLimits PipelineCache::KeyRecordLimits() const {
    SavedStateLimits limits;
    const VkPhysicalDeviceLimits& device = instance.GetProperties().limits;
    limits.max_vertex_stride = device.maxVertexInputBindingStride;
    // A count must work for colour and depth alike: colour mask 0xF (1, 2, 4, 8) with depth mask
    // 0x7 leaves 0x7, so 8 samples drop out.
    limits.sample_counts =
        device.framebufferColorSampleCounts & device.framebufferDepthSampleCounts;
    limits.divisors = features.vertex_attribute_divisor;
    limits.zero_divisor = features.vertex_attribute_zero_divisor;
    limits.max_divisor = features.max_vertex_attrib_divisor;
    return limits;
}

// False covers an undecodable record, a duplicate key and a failed load alike; WarmUp counts them
// all as not loaded.
bool PipelineCache::LoadKeyRecord(std::vector<u8> bytes) {
    KeyRecord record;
    if (DecodeKeyRecord(std::move(bytes), KeyRecordLimits(), record) != RecordStatus::Ok) {
        return false;
    }
    return record.compute ? LoadComputePipeline(record.compute_key) : LoadGraphicsPipeline(record);
}

// Runs once the pool is idle or destroyed. Finished pipelines replace their null placeholders
// first; the sweep afterwards erases entries still null, which are the builds that failed.
// Sweeping first would discard the keys reserved for good pipelines.
void PipelineCache::MergeWarmUpHandOver() {
    std::scoped_lock lock{handover_mutex};
    GraphicsPipelineMap::Map& graphics = graphics_pipelines.Change();
    for (auto& [key, pipeline] : graphics_handover) {
        graphics[key] = std::move(pipeline);
    }
    for (auto& [key, pipeline] : compute_handover) {
        compute_pipelines[key] = std::move(pipeline);
    }
    graphics_handover.clear();
    compute_handover.clear();
    for (auto it = graphics.begin(); it != graphics.end();) {
        it = it->second ? std::next(it) : graphics.erase(it);
    }
    for (auto it = compute_pipelines.begin(); it != compute_pipelines.end();) {
        it = it->second ? std::next(it) : compute_pipelines.erase(it);
    }
}

// Reads every key record on the calling thread. Without a pool each pipeline is built there in
// turn; with one, the builds are queued and merged into the maps at the end.
void PipelineCache::WarmUp(const WarmUpProgress& progress) {
    if (!CheckCacheProfile()) {
        return;
    }
    Storage::CacheStorage& storage = Storage::CacheStorage::Instance();
    u32 total = 0;
    u32 loaded = 0;
    const u32 key_count = static_cast<u32>(storage.CountBlobs(Storage::BlobType::Key));
    const u64 start = WarmNow();
    std::unique_ptr<WarmupPool> pool;
    u32 threads = 0;
    if (ParallelWarmUp()) {
        threads = ForegroundWarmupThreads(static_cast<int>(Common::GetUsableCpuCount()));
        pool = std::make_unique<WarmupPool>(threads, false);
        // Setting this pointer is what switches the loaders from building to queueing, so it is
        // cleared before the pool is destroyed.
        warmup_pool = pool.get();
    }
    const auto report = [&] {
        if (progress) {
            // With a pool, finished builds are counted, not records read: 40 of 100 read and 25
            // built reports 25 of 100. The maximum below keeps the total from falling behind if
            // more records turn up than were counted.
            const u32 done = pool ? pool->Succeeded() + pool->Failed() : total;
            progress(done, std::max(key_count, total));
        }
    };
    try {
        storage.ForEachBlob(Storage::BlobType::Key, [&](std::vector<u8>&& bytes) {
            ++total;
            report();
            if (LoadKeyRecord(std::move(bytes))) {
                ++loaded;
            }
        });
    } catch (...) {
        // The pool's tasks refer to this cache: they finish before it goes on.
        warmup_pool = nullptr;
        pool.reset();
        // Keeps what was finished and removes null placeholders, so the maps are consistent when
        // the exception travels on.
        MergeWarmUpHandOver();
        throw;
    }
    if (pool) {
        pool->WaitIdleInSlices(WARM_UP_WAIT_SLICE_NS, warm_clock, warm_wait, report);
        warmup_pool = nullptr;
        MergeWarmUpHandOver();
        // Queued builds were counted as loaded: 45 accepted with 3 failed gives 42. The minimum
        // keeps the unsigned count from wrapping below zero.
        loaded -= std::min(loaded, pool->Failed());
        pool.reset();
    }
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s (%u threads)\n", loaded, total,
                static_cast<double>(WarmNow() - start) / 1e9, threads);
    std::fflush(stdout);
    LOG_INFO(Render, "Preloaded {} pipelines", loaded);
    PipelineBinaryCache::PrintStats();
    // Duplicate keys count here too, as they raise the total without being loaded.
    if (loaded < total) {
        LOG_WARNING(Render, "{} stale pipelines were found. Consider re-generating the cache",
                    total - loaded);
    }
}

} // namespace Vulkan
