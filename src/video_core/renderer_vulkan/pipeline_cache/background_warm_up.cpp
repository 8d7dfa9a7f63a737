// The background warm-up: the disk cache's pipelines rebuilt on a pool while the game runs, fed to
// the maps a bounded batch per lookup.

#include "video_core/renderer_vulkan/pipeline_cache/background_warm_up.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>

#include "common/logging/log.h"
#include "common/scope_timers.h"
#include "common/thread.h"
#include "common/ui_state.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_binary_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_dump.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

namespace Vulkan {
namespace {

double Seconds(u64 ns) {
    return static_cast<double>(ns) / 1e9;
}

double Milliseconds(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

/// Moves up to `limit` items out of the front of `queue` under `mutex`.
template <typename T>
std::vector<T> TakeFront(std::mutex& mutex, std::deque<T>& queue, std::size_t limit) {
    // Runs on both sides: PumpWarmUp uses it to empty the done queue and the read queue in bounded
    // batches. The lock is held only while items move out, so the slow work on them happens
    // without blocking the reader or the build tasks.
    std::vector<T> taken;
    std::scoped_lock lock{mutex};
    // A short queue gives all it has: with a limit of 64, 10 waiting items give 10, and 70 give 64
    // and leave 6 at the front in their old order. An empty queue gives an empty vector.
    const std::size_t count = std::min(limit, queue.size());
    taken.reserve(count);
    std::move(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count),
              std::back_inserter(taken));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
    return taken;
}

// The answer holds only for the moment of the lock; it stays true afterwards only if the caller
// knows that nobody can still append.
template <typename T>
bool QueueEmpty(std::mutex& mutex, const std::deque<T>& queue) {
    std::scoped_lock lock{mutex};
    return queue.empty();
}

/// The graphics slot a loaded stage belongs in: its logical stage, when the runtime info agrees
/// and it is no compute stage; 6 otherwise.
u32 GraphicsSlotOf(const Shader::Info& info, const Shader::RuntimeInfo& runtime) {
    const u32 logical = static_cast<u32>(info.logical_stage);
    // The value 6 lies just past the slots 0 to 5 that ReadWarmUpRecord compares with, so a stage
    // marked so matches no graphics slot and its entry is refused.
    const bool fits = info.stage != Shader::HwStage::Compute && runtime.logical_stage == logical;
    return fits ? logical : 6;
}

} // namespace

PipelineCache::WarmStage::~WarmStage() {
    // Runs when the last holder lets go: the reader's map and each entry using the stage share
    // ownership. A module that a cache program took must survive this, since builds and pipelines
    // go on using it.
    if (module && !handed_over && builder != nullptr) {
        builder->DestroyModule(module);
    }
}

bool PipelineCache::StartBackgroundWarmUp() {
    Storage::CacheStorage::Instance().Open();
    // Without a matching cache profile nothing is started, and background_attached is left
    // untouched. The result is true on this path as well.
    if (!CheckCacheProfile()) {
        return true;
    }
    auto state = std::make_unique<BackgroundWarmup>();
    state->start_ns = WarmNow();
    state->threads = BackgroundWarmupThreads(static_cast<int>(Common::GetUsableCpuCount()));
    state->pool = std::make_unique<WarmupPool>(state->threads, true);
    // The reference is taken before the pointer moves into the member. Moving a unique_ptr leaves
    // the object where it is, so the reference stays valid for the reader task.
    BackgroundWarmup& running = *state;
    background_warmup = std::move(state);
    background_attached = &running;
    // The pool must exist and the state must sit in its member before this point, because the
    // reader may start at once on another thread.
    running.pool->Queue([this, &running] {
        ReadWarmUpRecords(running);
        // True even after a read error, which ReadWarmUpRecords handles itself, so the reader does
        // not pass for a failed build.
        return true;
    });
    std::printf("Pipeline warm-up: loading in the background (%u threads)\n", running.threads);
    std::fflush(stdout);
    return true;
}

void PipelineCache::ReadWarmUpRecords(BackgroundWarmup& state) {
    const u64 t0 = WarmNow();
    Storage::CacheStorage& storage = Storage::CacheStorage::Instance();
    // Counted before reading, so the progress has a total from early on. Records are settled one
    // by one against this number.
    state.total = static_cast<u32>(storage.CountBlobs(Storage::BlobType::Key));
    try {
        // Each blob is decoded and queued within the callback, so the lookup thread can submit
        // early entries while later ones are still being read. The second callback lets a stop
        // request end the walk.
        storage.ForEachBlob(
            Storage::BlobType::Key,
            [&](std::vector<u8>&& bytes) { ReadWarmUpRecord(state, std::move(bytes)); },
            [&] { return state.stop.load(); });
    } catch (const std::exception& e) {
        // The records read so far still settle; the warm-up finishes with them.
        LOG_ERROR(Render_Vulkan, "zq: warm-up reading failed: {}", e.what());
    }
    // Drops the reader's share of the stages. Those held by queued entries live on; a stage that
    // no entry holds is destroyed here, together with its module.
    state.stages.clear();
    state.reader_wall_ns = WarmNow() - t0;
    // Must come last: once PumpWarmUp sees false, it takes it that the reader will append nothing
    // more. The catch above makes sure that a read error also gets here, or the warm-up would
    // never finish.
    state.reading = false;
}

void PipelineCache::ReadWarmUpRecord(BackgroundWarmup& state, std::vector<u8> bytes) {
    const u64 t0 = WarmNow();
    KeyRecord record;
    bool queued = false;
    if (DecodeKeyRecord(std::move(bytes), KeyRecordLimits(), record) == RecordStatus::Ok) {
        WarmEntry entry;
        entry.compute = record.compute;
        entry.key = record.key;
        entry.compute_key = record.compute_key;
        entry.saved = std::move(record.saved);
        // One array serves both kinds, so that the loop below can treat them alike: a compute
        // record uses slot 0 alone, a graphics record one slot per stage hash, with 0 for an
        // absent stage.
        std::array<u64, 6> hashes{};
        if (entry.compute) {
            hashes[0] = entry.compute_key;
        } else {
            std::copy(entry.key.stage_hashes.begin(), entry.key.stage_hashes.end(), hashes.begin());
        }
        bool fits = true;
        for (u32 slot = 0; slot < 6; ++slot) {
            const u64 hash = hashes[slot];
            if (hash == 0) {
                continue;
            }
            // The map gives a null pointer for a hash seen for the first time. LoadWarmStage
            // returns an object even when loading fails, so a damaged stage is not read again for
            // the next entry that names it.
            std::shared_ptr<WarmStage>& stage = state.stages[hash];
            if (!stage) {
                stage = LoadWarmStage(state, hash);
            }
            // A stage in another slot than its own is damage: the entry is not built.
            fits = fits && (!stage->module ||
                            (entry.compute ? stage->compute_stage : stage->graphics_slot == slot));
            // A stage without a module does not clear fits, so its entry is still queued.
            // SubmitWarmEntries then finds no published program for it and settles the record
            // there.
            entry.stages[slot] = stage;
        }
        if (fits) {
            entry.queued_ns = WarmNow();
            // The stages are complete before the entry becomes visible, and this mutex is what
            // hands them over to the lookup thread.
            std::scoped_lock lock{state.read_mutex};
            state.read_queue.push_back(std::move(entry));
            queued = true;
        }
    }
    // A record that is undecodable or has a misplaced stage will get no build, so it is settled
    // here; otherwise the progress would stop short of the total.
    if (!queued) {
        state.done.fetch_add(1);
    }
    // Covers the whole record, including the stage loading that io_ns and modules_ns also measure,
    // so the three times overlap and must not be added up.
    state.entries_ns.fetch_add(WarmNow() - t0);
    state.read.fetch_add(1);
}

std::shared_ptr<PipelineCache::WarmStage> PipelineCache::LoadWarmStage(BackgroundWarmup& state,
                                                                       u64 name_key) {
    auto stage = std::make_shared<WarmStage>();
    stage->builder = module_builder.get();
    stage->program = std::make_unique<Program>();
    const u64 t1 = WarmNow();
    u64 module_ns = 0;
    std::vector<u8> meta;
    // Loading takes two steps: the meta record is found by the stage's hash, and the program hash
    // and permutation stored in it then name the SPIR-V record. A failure in either leaves the
    // stage without a module.
    Storage::ReadVector(Storage::BlobType::Meta, MetaRecordName(name_key), meta);
    StoredStage stored;
    if (!meta.empty() && DecodeMetaRecord(std::move(meta), stored) == RecordStatus::Ok) {
        std::vector<u32> words;
        Storage::ReadVector(Storage::BlobType::Spv,
                            SpirvRecordName(stored.info.program_hash, stored.permutation), words);
        if (ValidSpirv(words)) {
            Program& program = *stage->program;
            program.info = std::move(stored.info);
            stage->specialization = std::move(stored.specialization);
            // The info has just moved into the program, so the pointer must be set to its new
            // place. The program is on the heap, which keeps that address fixed when the stage's
            // pointer to it is passed on.
            stage->specialization.info = &program.info;
            // The layout and the runtime info are kept apart because the specialization moves into
            // the program that takes the module, while later entries sharing this stage still need
            // both.
            stage->fetch_layout = stage->specialization.fetch_layout;
            stage->runtime_info = stage->specialization.runtime_info;
            stage->walker_code = std::move(stored.walker_code);
            stage->permutation = stored.permutation;
            stage->compute_stage = program.info.stage == Shader::HwStage::Compute;
            stage->graphics_slot = GraphicsSlotOf(program.info, stage->runtime_info);
            const u64 m0 = WarmNow();
            stage->module = module_builder->CreateModule(
                words,
                ShaderFileName(program.info.stage, program.info.program_hash, stage->permutation));
            module_ns = WarmNow() - m0;
            state.modules_ns.fetch_add(module_ns);
            state.modules.fetch_add(1);
        }
    }
    // Module creation has its own counter and is taken out here: 5 ms in all with 2 ms of it for
    // the module adds 3 ms.
    state.io_ns.fetch_add(WarmNow() - t1 - module_ns);
    if (!stage->module) {
        stage->registered = true; // unusable: every entry using it is skipped
    }
    return stage;
}

// Called over and over on the lookup thread, with two rates of work. Finished pipelines are moved
// into the maps on any call that finds some; progress, submission and the check for the end wait
// for a tick.
void PipelineCache::PumpWarmUp() {
    BackgroundWarmup* const state = background_attached;
    if (state == nullptr || state->finished) {
        return;
    }
    const u64 now0 = WarmNow();
    // Records the longest time between two calls. The first call has no predecessor, and 0 marks
    // that.
    if (state->last_pump_ns != 0) {
        state->gap_max_ns = std::max(state->gap_max_ns, now0 - state->last_pump_ns);
    }
    state->last_pump_ns = now0;
    // Adds this step to the pump time and the longest step on every way out.
    const Common::WarmUpPumpTimer timer{now0, state->pump};

    // With nothing built and no tick due, a call costs this clock reading and one atomic load:
    // the done queue's lock is taken only when a result waits there.
    u64 now1 = now0;
    if (state->results_waiting.load(std::memory_order_acquire) != 0) {
        DrainWarmResults(*state);
        now1 = WarmNow();
    }
    // Ticks are at least 4 ms apart; the first is due at once because last_tick_ns is still 0.
    // With calls 1 ms apart, a tick at 10 ms is followed by the next at 14 ms.
    if (state->last_tick_ns != 0 && now1 - state->last_tick_ns < WARM_TICK_NS) {
        return;
    }
    ++state->ticks;
    state->last_tick_ns = now1;
    // Failed builds never reach done, so the pool's own count of them is added to get all settled
    // records.
    const u32 settled = state->pool->Failed() + state->done.load();
    Ui::WarmupProgress& progress = Ui::GetWarmupProgress();
    progress.done = settled;
    // Keeps the total from falling below the settled count, for instance before the reader has
    // counted the records.
    progress.total = std::max(settled, state->total.load());
    SubmitWarmEntries(*state);
    if (now1 - state->last_progress_ns > 999'999'999) {
        state->last_progress_ns = now1;
        std::printf("Warm-up progress: %.2f s, read %u, submitted %u, completed %u, done %u/%u, "
                    "batches %u, reading %u\n",
                    Seconds(now1 - state->start_ns), state->read.load(), state->submitted.load(),
                    state->completed.load(), state->done.load(), state->total.load(), state->ticks,
                    state->reading.load() ? 1u : 0u);
        std::fflush(stdout);
    }
    // The order of the checks matters. Once reading is false, only this thread adds to the read
    // queue; with that empty and the pool idle, no build can still append a result, so an empty
    // done queue is final. Checking the done queue first could miss a result that arrives in
    // between.
    if (!state->reading && QueueEmpty(state->read_mutex, state->read_queue) &&
        state->pool->Idle() && QueueEmpty(state->done_mutex, state->done_queue)) {
        FinishBackgroundWarmUp(*state, now1);
    }
}

void PipelineCache::DrainWarmResults(BackgroundWarmup& state) {
    std::vector<WarmResult> results =
        TakeFront(state.done_mutex, state.done_queue, WARM_DRAIN_LIMIT);
    // Builders raise the counter under the same lock as they append, so it covers at least the
    // results taken here and cannot wrap below zero. After 64 of 70 are taken it stays at 6, and
    // the next call drains again.
    state.results_waiting.fetch_sub(static_cast<u32>(results.size()), std::memory_order_relaxed);
    for (WarmResult& result : results) {
        bool inserted = false;
        if (result.compute) {
            // try_emplace leaves an existing entry alone. If a lookup built this pipeline first,
            // that one stays in use and the warm-up's result is destroyed with the batch.
            const auto [it, fresh] = compute_pipelines.try_emplace(result.compute_key);
            if (fresh) {
                // The pipeline was constructed from info copies that belong to the build task. It
                // has to refer to the programs' live infos before a lookup can find it in the map.
                result.compute->SetStages(result.infos);
                it.value() = std::move(result.compute);
                inserted = true;
            }
        } else {
            const auto [it, fresh] = graphics_pipelines.Change().try_emplace(result.key);
            if (fresh) {
                result.graphics->SetStages(result.infos);
                it.value() = std::move(result.graphics);
                inserted = true;
            }
        }
        state.preloaded += inserted ? 1 : 0;
        state.built_first += inserted ? 0 : 1;
        // Either way the record is settled, whether its pipeline went in or was already there.
        state.done.fetch_add(1);
    }
}

void PipelineCache::SubmitWarmEntries(BackgroundWarmup& state) {
    std::vector<WarmEntry> deferred;
    for (WarmEntry& entry : TakeFront(state.read_mutex, state.read_queue, WARM_SUBMIT_LIMIT)) {
        state.read_wait_ns.fetch_add(WarmNow() - entry.queued_ns);
        // A cheap check that saves the whole build when the game needed the pipeline while its
        // entry waited. DrainWarmResults checks again, as the same can happen during the build.
        const bool built = entry.compute ? compute_pipelines.contains(entry.compute_key)
                                         : graphics_pipelines.Entries().contains(entry.key);
        if (built) {
            state.built_first += 1;
            state.done.fetch_add(1);
            continue;
        }
        auto build = std::make_shared<WarmBuild>();
        bool usable = true;
        bool busy = false;
        // Ends at the first stage that is unusable or busy, since neither kind of entry can be
        // submitted now. Stages entered in earlier slots stay registered and are not entered again
        // on the next try.
        for (u32 slot = 0; slot < 6 && usable && !busy; ++slot) {
            WarmStage* const stage = entry.stages[slot].get();
            if (stage == nullptr) {
                continue;
            }
            if (!stage->registered) {
                const std::optional<ShaderPrograms::RestoredStage> entered = programs->EnterStage(
                    stage->program, stage->specialization, stage->permutation, stage->walker_code,
                    [stage] { return stage->module; }, false, &busy);
                if (busy) {
                    break; // the program's compilation is in flight: a later tick tries again
                }
                // Set even when nothing was entered: published_program then stays null, and each
                // later entry sharing the stage is dropped without another attempt. The busy case
                // leaves before this line, so it can be retried.
                stage->registered = true;
                if (entered) {
                    // If the cache answers with a different module, the stage keeps its own and
                    // destroys it in its destructor. Builds use the published module, so they do
                    // not depend on the stage living on.
                    stage->handed_over = entered->module == stage->module;
                    stage->published_program = entered->program;
                    stage->published_module = entered->module;
                }
            }
            usable = stage->published_program != nullptr;
            build->programs[slot] = stage->published_program;
            build->modules[slot] = stage->published_module;
            build->runtime_infos[slot] = stage->runtime_info;
            if (stage->fetch_layout) {
                build->fetch_layout = stage->fetch_layout;
            }
        }
        if (busy) {
            // The wait so far is already in read_wait_ns, so the clock starts afresh; keeping the
            // old time would count that wait twice.
            entry.queued_ns = WarmNow();
            deferred.push_back(std::move(entry));
            continue;
        }
        if (!usable) {
            state.done.fetch_add(1);
            continue;
        }
        // Copies of the infos as they stand now: the lookups rewrite the live ones.
        for (u32 slot = 0; slot < 6; ++slot) {
            if (const Program* program = build->programs[slot]) {
                build->info_copies[slot] = std::make_unique<Shader::Info>(program->info);
                // The user data is copied into the build too and the info copy is set to it, so
                // the pool thread reads nothing that a lookup may be rewriting.
                build->user_data[slot].assign(program->info.user_data.begin(),
                                              program->info.user_data.end());
                build->info_copies[slot]->user_data = build->user_data[slot];
            }
        }
        build->compute = entry.compute;
        build->key = entry.key;
        build->compute_key = entry.compute_key;
        build->saved = std::move(entry.saved);
        build->queued_ns = WarmNow();
        state.submitted.fetch_add(1);
        // The task shares ownership of the build, which keeps the info copies alive until it has
        // run. The state is held by reference, which works because its pool is destroyed before
        // its queues.
        state.pool->Queue([this, &state, build] { return BuildWarmEntry(state, *build); });
    }
    if (!deferred.empty()) {
        // Behind the entries read meanwhile, so that they do not wait for the compilation.
        std::scoped_lock lock{state.read_mutex};
        std::move(deferred.begin(), deferred.end(), std::back_inserter(state.read_queue));
    }
}

// Runs on a pool thread and touches no pipeline map: the finished pipeline goes through the done
// queue to the lookup thread, which alone inserts it.
bool PipelineCache::BuildWarmEntry(BackgroundWarmup& state, WarmBuild& build) {
    const u64 t = WarmNow();
    state.build_wait_ns.fetch_add(t - build.queued_ns);
    WarmResult result;
    result.key = build.key;
    result.compute_key = build.compute_key;
    if (build.compute) {
        result.compute = std::make_unique<ComputePipeline>(
            instance, scheduler, desc_heap, profile, pipeline_cache, build.compute_key,
            *build.info_copies[0], build.modules[0], *sharp_reader, true);
        if (result.compute->BuildResult() != VK_SUCCESS) {
            // Nothing is queued for a failed build, and done is not raised. The false result is
            // how the record gets settled, through the pool's failure count that PumpWarmUp adds.
            return false;
        }
        // The build keeps a compute stage in slot 0, as the reader stored it, but the pipeline's
        // infos are indexed by logical stage, so the index changes here.
        result.infos[static_cast<u32>(Shader::SwStage::Compute)] = &build.programs[0]->info;
    } else {
        StageInfos copies{};
        for (u32 slot = 0; slot < 6; ++slot) {
            // Two sets side by side: the copies feed the constructor on this thread, while the
            // live infos are only recorded as pointers for SetStages later.
            copies[slot] = build.info_copies[slot].get();
            result.infos[slot] = build.programs[slot] ? &build.programs[slot]->info : nullptr;
        }
        result.graphics = std::make_unique<GraphicsPipeline>(
            instance, scheduler, desc_heap, profile, features, build.key, pipeline_cache, copies,
            build.runtime_infos, build.fetch_layout, build.modules, build.saved, true,
            *sharp_reader);
        if (result.graphics->BuildResult() != VK_SUCCESS) {
            return false;
        }
    }
    {
        std::scoped_lock lock{state.done_mutex};
        state.done_queue.push_back(std::move(result));
        // Raised while the lock is held, so the counter never lags behind a result that
        // DrainWarmResults can already take.
        state.results_waiting.fetch_add(1, std::memory_order_release);
    }
    // Only successful builds get here, so failed ones add neither to this time nor to completed.
    state.builds_ns.fetch_add(WarmNow() - t);
    state.completed.fetch_add(1);
    return true;
}

void PipelineCache::FinishBackgroundWarmUp(BackgroundWarmup& state, u64 now) {
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s in the background (%u threads)\n",
                state.preloaded, state.total.load(), Seconds(now - state.start_ns), state.threads);
    std::fflush(stdout);
    LOG_INFO(Render, "Preloaded {} pipelines in the background", state.preloaded);
    PipelineBinaryCache::PrintStats();
    // Records whose pipeline the game built first are not stale; every other one that gave no
    // pipeline is.
    const u32 total = state.total.load();
    // With 100 records, 90 preloaded and 4 built first by the game, 6 are reported as stale.
    // Failed builds and undecodable records are among those.
    if (state.preloaded + state.built_first < total) {
        LOG_WARNING(Render, "{} stale pipelines were found. Consider re-generating the cache",
                    total - state.preloaded - state.built_first);
    }
    std::printf("Warm-up profile: reader wall %.3f s, entries %.3f s, shader IO/meta %.3f s, "
                "modules %.3f s (%u); GPU pump %.3f s, max %.3f ms, gap max %.3f ms, batches %u; "
                "builds %.3f thread-s, read queue %.3f item-s, build queue %.3f item-s\n",
                Seconds(state.reader_wall_ns), Seconds(state.entries_ns), Seconds(state.io_ns),
                Seconds(state.modules_ns), state.modules.load(), Seconds(state.pump.pump_time_ns),
                Milliseconds(state.pump.longest_step_ns), Milliseconds(state.gap_max_ns),
                state.ticks, Seconds(state.builds_ns), Seconds(state.read_wait_ns),
                Seconds(state.build_wait_ns));
    const PipelineBinaryCache::Statistics& stats = PipelineBinaryCache::GetStatistics();
    std::printf("Pipeline binary profile: keys %.3f thread-s, disk/decode/migration %.3f "
                "thread-s, binary handles %.3f thread-s, driver restore %.3f thread-s, driver "
                "compile %.3f thread-s\n",
                Seconds(stats.keys_ns), Seconds(stats.disk_ns), Seconds(stats.handles_ns),
                Seconds(stats.restore_ns), Seconds(stats.compile_ns));
    const u32 built = GraphicsPipeline::BuildCount();
    const u64 build_ns = GraphicsPipeline::TotalBuildNs();
    const u64 driver_ns = stats.driver_ns.load();
    // At least 1, so that the averages below do not divide by zero when no graphics pipeline was
    // built.
    const double each = static_cast<double>(std::max<u32>(built, 1));
    // The rest is the build time less the driver time. For 200 pipelines with 3000 ms in all and
    // 2400 ms in the driver, it prints 15 ms each, 12 ms and 3 ms.
    std::printf("Pipeline build time: %u graphics pipelines, %.1f ms each (driver %.1f ms, the "
                "rest %.1f ms), %.1f s in all\n",
                built, Milliseconds(build_ns) / each, Milliseconds(driver_ns) / each,
                (Milliseconds(build_ns) - Milliseconds(driver_ns)) / each, Seconds(build_ns));
    std::fflush(stdout);
    // Makes later PumpWarmUp calls return at once, so this report is printed a single time. The
    // state itself is kept.
    state.finished = true;
    Ui::GetWarmupProgress().done = 0;
    Ui::GetWarmupProgress().total = 0;
}

// Feeds a ready pipeline in at the point where BuildWarmEntry would, so the next PumpWarmUp drains
// it as usual. A warm-up must be attached, because background_attached is used without a check.
void PipelineCache::QueueWarmResultForTests(u64 compute_key,
                                            std::unique_ptr<ComputePipeline> pipeline) {
    WarmResult result;
    result.compute_key = compute_key;
    // Read before the pipeline is moved away on the next line. On draining, SetStages gets the
    // same infos back.
    result.infos = pipeline->GetStages();
    result.compute = std::move(pipeline);
    std::scoped_lock lock{background_attached->done_mutex};
    background_attached->done_queue.push_back(std::move(result));
    background_attached->results_waiting.fetch_add(1, std::memory_order_release);
}

} // namespace Vulkan
