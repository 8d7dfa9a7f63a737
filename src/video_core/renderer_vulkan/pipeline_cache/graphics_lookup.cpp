// GetGraphicsPipeline: the graphics pipeline of a draw. The key comes from the draw's prepared
// slot when a draw-preparation worker made one that still matches the GPU state, else it is
// computed here with the stages found or compiled; a new key's pipeline is built on this thread,
// or, with async_shaders, on a shader-compiler worker from a copy of the draw state, and published
// into the map by a later lookup.

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/number_format.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compilation.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vertex_format.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {
namespace {

using Counter = GraphicsLookupCounters::Prepared;

constexpr u32 VgtShaderStagesEnRegister = 0xA2D5;

void Count(Counter counter) {
    ++GetGraphicsLookupCounters().prepared[counter];
}

/// Whether the vertex attribute entry `recorded` of a permutation still describes the V# the
/// attribute reads now: its number class and its swizzle after the format remap (the step rate
/// is not compared); an attribute without records must have been recorded all zero. Where the
/// key holds the attributes' host formats (`key_format` engaged: no dynamic vertex input), the
/// V#'s host format must also be the key's, since a pipeline reads its attributes in the formats
/// it was built with: a data or number format changed in guest memory, with the same number
/// class and swizzle, needs another pipeline.
bool VertexAttributeMatches(const Shader::VertexAttribSpecialization& recorded,
                            const Shader::FetchSharp& sharp, std::optional<u32> key_format) {
    if (key_format && static_cast<u32>(VertexAttributeFormat(
                          sharp.DataFormat(), sharp.NumberFormat())) != *key_format) {
        return false;
    }
    const u32 records = static_cast<u32>(sharp.words[1]);
    if (records == 0) {
        return recorded.step_rate == 0 && recorded.number_class == 0 &&
               recorded.swizzle == std::array<u8, 4>{};
    }
    const auto data_format = static_cast<AmdGpu::DataFormat>(sharp.DataFormat());
    const AmdGpu::NumberFormat number_format = AmdGpu::EffectiveNumberFormat(
        static_cast<AmdGpu::NumberFormat>(sharp.NumberFormat()), data_format);
    const u8 number_class = number_format == AmdGpu::NumberFormat::Uint   ? 2
                            : number_format == AmdGpu::NumberFormat::Sint ? 1
                                                                          : 0;
    const u32 selects = sharp.DstSelect(0) | sharp.DstSelect(1) << 8 | sharp.DstSelect(2) << 16 |
                        sharp.DstSelect(3) << 24;
    const u32 swizzle = AmdGpu::RemapSwizzle(data_format, selects);
    std::array<u8, 4> bytes{};
    std::memcpy(bytes.data(), &swizzle, sizeof(swizzle));
    return recorded.number_class == number_class && recorded.swizzle == bytes;
}

} // namespace

GraphicsLookupCounters& GetGraphicsLookupCounters() {
    static GraphicsLookupCounters counters;
    return counters;
}

const GraphicsPipeline* PipelineCache::GetGraphicsPipeline(DrawIndirectParams params,
                                                           const PreparedDraw* prepared) {
    if (async_setting != nullptr) {
        SetAsyncShaders(async_setting->load(std::memory_order_relaxed));
    }
    SeedWorkerCaches();
    programs->PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();
    last_prepared_draw = nullptr;
    if (prepared == nullptr) {
        Count(Counter::None);
    } else if (const GraphicsPipeline* pipeline = UsePreparedDraw(*prepared)) {
        last_prepared_draw = prepared;
        return pipeline;
    }

    if (const GraphicsPipeline* pipeline = UseLookupMemo(params)) {
        return pipeline;
    }

    StageContext& context = stage_context;
    context.draw_params = params;
    if (!RefreshGraphicsKey(context)) {
        // A stage recorded as failed is not pending: nothing is compiling for it.
        if (context.stage_failed && !context.stage_compile_failed) {
            GetGraphicsLookupCounters().pending_draws.fetch_add(1);
        }
        return nullptr;
    }
    if (context.infos[static_cast<u32>(Shader::SwStage::Vertex)] == nullptr) {
        // No vertex program (its stage disabled or its address 0, as after CLEAR_STATE): no
        // Vulkan pipeline can be made without a vertex stage, so the draw is dropped.
        return nullptr;
    }
    const GraphicsPipelineKey& key = context.key;
    if (compilers && async_shaders && !HullShaderEnabled(context.regs)) {
        const u64 key_hash = HashGraphicsPipelineKey(key);
        if (const auto it = graphics_pipelines.Entries().find(key, key_hash);
            it != graphics_pipelines.Entries().end()) {
            StoreLookupMemo(key_hash, it->second.get());
            return it->second.get();
        }
        std::atomic<u32>& pending_draws = GetGraphicsLookupCounters().pending_draws;
        if (const auto it = pending_graphics.find(key); it != pending_graphics.end()) {
            // Building, or failed for the run (which is not pending).
            if (!it->second->job.Failed()) {
                pending_draws.fetch_add(1);
            }
            return nullptr;
        }
        if (!compilers->compile->HasRoom()) {
            pending_draws.fetch_add(1);
            return nullptr;
        }
        return QueueGraphicsPipeline(context);
    }
    const u64 key_hash = HashGraphicsPipelineKey(key);
    auto [it, inserted] = graphics_pipelines.Change().try_emplace(key);
    if (!inserted) {
        StoreLookupMemo(key_hash, it->second.get());
        return it->second.get();
    }
    LOG_INFO(Render_Vulkan, "Compiling graphics pipeline {:#x}", key_hash);
    GraphicsPipelineSavedState saved{};
    saved.multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    saved.multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    std::unique_ptr<GraphicsPipeline> pipeline;
    try {
        const Common::CompileTimer timer{GetStageCompileCounters().compile};
        pipeline = std::make_unique<GraphicsPipeline>(instance, scheduler, desc_heap, profile,
                                                      features, key, pipeline_cache, context.infos,
                                                      context.runtime_infos, context.fetch_shader,
                                                      context.modules, saved, false, *sharp_reader);
    } catch (...) {
        // No empty entry stays behind: the next draw with this key tries again.
        graphics_pipelines.Change().erase(key);
        throw;
    }
    const GraphicsPipeline* built = pipeline.get();
    it.value() = std::move(pipeline);
    record_writer->WriteGraphicsKey(key, key_hash, saved);
    StoreLookupMemo(key_hash, built);
    context.fetch_shader.reset();
    return built;
}

void PipelineCache::ForgetGraphicsPipelineForTests(const GraphicsPipelineKey& key) {
    graphics_pipelines.Change().erase(key);
}

void PipelineCache::SeedWorkerCaches() {
    if (!compilers || worker_caches_seeded) {
        return;
    }
    const VkPipelineCache source = pipeline_cache;
    for (const vk::PipelineCache worker : worker_pipeline_caches) {
        const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkMergePipelineCaches(
            instance.GetDevice(), worker, 1, &source);
        ASSERT_MSG(result == VK_SUCCESS, "Failed to seed compiler pipeline cache");
    }
    worker_caches_seeded = true;
}

const GraphicsPipeline* PipelineCache::QueueGraphicsPipeline(const StageContext& context) {
    std::atomic<u32>& pending_draws = GetGraphicsLookupCounters().pending_draws;
    const TimedSection timed{GetAsyncCompileCounters().snapshot_ns};
    auto compilation = std::make_shared<AsyncGraphicsCompilation>();
    AsyncGraphicsCompilation& c = *compilation;
    c.context = context;
    c.context.regs = nullptr;
    c.stage_infos = context.infos;
    for (std::size_t slot = 0; slot < context.infos.size(); ++slot) {
        const Shader::Info* info = context.infos[slot];
        if (info == nullptr) {
            continue;
        }
        auto copy = std::make_unique<Shader::Info>(*info);
        c.user_data[slot].assign(info->user_data.begin(), info->user_data.end());
        copy->user_data = c.user_data[slot];
        // The fetch shader and the vertex V#s as they are now, before the guest changes them.
        Shader::CaptureFetchShaderSharps(c.snapshots[slot], *copy);
        c.context.infos[slot] = copy.get();
        c.info_copies[slot] = std::move(copy);
    }
    c.saved.multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    c.saved.multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    const bool queued = c.job.Start(
        *compilers->compile,
        [this, compilation] {
            BuildInBackground(*compilation);
            return compilation;
        },
        false);
    if (queued) {
        pending_graphics.emplace(context.key, std::move(compilation));
    }
    pending_draws.fetch_add(1);
    return nullptr;
}

void PipelineCache::BuildInBackground(AsyncGraphicsCompilation& c) {
    constexpr std::size_t VertexSlot = static_cast<std::size_t>(Shader::SwStage::Vertex);
    const ScopedCompilerSnapshot snapshot{&c.snapshots[VertexSlot]};
    const TimedSection timed{GetAsyncCompileCounters().worker_ns};
    const u32 worker = CompileWorkerIndex();
    const vk::PipelineCache cache =
        worker < worker_pipeline_caches.size() ? worker_pipeline_caches[worker] : pipeline_cache;
    auto pipeline = std::make_unique<GraphicsPipeline>(
        instance, scheduler, desc_heap, profile, features, c.context.key, cache, c.context.infos,
        c.context.runtime_infos, c.context.fetch_shader, c.context.modules, c.saved, false,
        *sharp_reader);
    c.pipeline = std::move(pipeline);
}

void PipelineCache::PublishGraphics(bool wait) {
    // Runs at every lookup: an empty map's first entry is searched for through all its buckets,
    // which stay allocated after the builds that filled them.
    if (pending_graphics.empty()) {
        return;
    }
    for (auto it = pending_graphics.begin(); it != pending_graphics.end();) {
        const std::shared_ptr<AsyncGraphicsCompilation> compilation = it->second;
        AsyncJob<std::shared_ptr<AsyncGraphicsCompilation>>& job = compilation->job;
        if (wait) {
            job.Wait();
        }
        // The result is the compilation itself: dropping it breaks the reference cycle.
        const bool finished = job.IsReady() && job.Collect().has_value();
        if (finished && !compilation->pipeline) {
            job.SetFailed("no pipeline was built");
        }
        if (!finished || !compilation->pipeline) {
            if (job.Failed() && !compilation->failure_logged) {
                LOG_ERROR(Render_Vulkan, "zq: pipeline {:#x} compilation failed: {}",
                          HashGraphicsPipelineKey(it->first), job.Error());
                compilation->failure_logged = true;
            }
            ++it;
            continue;
        }
        compilation->pipeline->SetStages(compilation->stage_infos);
        const u64 key_hash = HashGraphicsPipelineKey(it->first);
        record_writer->WriteGraphicsKey(it->first, key_hash, compilation->saved);
        auto [entry, inserted] = graphics_pipelines.Change().try_emplace(it->first);
        if (inserted) {
            entry.value() = std::move(compilation->pipeline);
        } else {
            compilation->pipeline.reset(); // the map keeps the pipeline it has
        }
        it = pending_graphics.erase(it);
    }
}

const GraphicsPipeline* PipelineCache::UsePreparedDraw(const PreparedDraw& prepared) {
    switch (prepared.Status()) {
    case PreparedStatus::Prepared:
        break;
    case PreparedStatus::Pending:
        Count(Counter::Pending);
        return nullptr;
    default:
        Count(Counter::Unavailable);
        return nullptr;
    }
    const u64 signature = state_signature != nullptr ? *state_signature : 0;
    if (prepared.state_hash != signature) {
        Count(Counter::Regs);
        return nullptr;
    }
    const u32 stage_count = std::min(prepared.stage_count, PreparedDraw::MaxStages);
    for (u32 i = 0; i < stage_count; ++i) {
        if (!PreparedStageMatches(prepared.stages[i], prepared.key)) {
            return nullptr;
        }
    }
    const auto it = graphics_pipelines.Entries().find(prepared.key, prepared.key_hash);
    if (it == graphics_pipelines.Entries().end()) {
        Count(Counter::NoPipeline);
        return nullptr;
    }
    Count(Counter::Used);
    return it->second.get();
}

bool PipelineCache::MemoTracksWrites() const {
    return liverpool != nullptr && stage_context.regs == &liverpool->regs;
}

void PipelineCache::NoteWrittenBlocks() {
    if (!MemoTracksWrites()) {
        return;
    }
    AmdGpu::RegisterBlockMask& taken = liverpool->lookup_block_mask;
    const AmdGpu::RegisterBlockMask& pending = liverpool->register_block_mask;
    const bool known = taken.reset == 0 && pending.reset == 0;
    std::array<u64, GraphicsMemoBlocks::MaxWords> written{};
    for (u32 w = 0; w < MemoBlocks.word_count; ++w) {
        const u32 word = MemoBlocks.words[w];
        written[w] = taken.bits[word] | pending.bits[word];
    }
    for (GraphicsLookupMemo& memo : lookup_memos) {
        memo.written_since.Note(known, written);
    }
    // The draw pipe's mask keeps its blocks (its packing still needs them); they are noted
    // again at the next look, which costs a few blocks and loses nothing.
    taken.Clear();
}

bool PipelineCache::MemoRegistersMatch(GraphicsLookupMemo& memo) {
    if (!memo.valid || stage_context.regs == nullptr) {
        return false;
    }
    const WrittenSince& since = memo.written_since;
    const bool match = since.tracked ? memo.RegistersMatch(*stage_context.regs, since.changed)
                                     : memo.RegistersMatch(*stage_context.regs);
    if (match) {
        memo.written_since.InStep(MemoTracksWrites());
    }
    return match;
}

const GraphicsPipeline* PipelineCache::UseLookupMemo(DrawIndirectParams params) {
    NoteWrittenBlocks();
    for (u32 n = 0; n < GraphicsLookupMemoEntries; ++n) {
        const u32 index = (last_memo + n) % GraphicsLookupMemoEntries;
        if (!MemoRegistersMatch(lookup_memos[index])) {
            continue;
        }
        if (const GraphicsPipeline* pipeline = UseLookupMemoEntry(lookup_memos[index], params)) {
            last_memo = index;
            return pipeline;
        }
    }
    return nullptr;
}

const GraphicsPipeline* PipelineCache::UseLookupMemoEntry(GraphicsLookupMemo& memo,
                                                          DrawIndirectParams params) {
    StageContext& context = stage_context;
    // The caller has compared the registers.
    if (memo.params != std::bit_cast<u64>(params)) {
        return nullptr;
    }
    for (u32 i = 0; i < memo.stage_count; ++i) {
        const PreparedStage& stage = memo.stages[i];
        const Program* program = PreparedStageMatches(stage, memo.key, false);
        // The remembered stage infos are still the programs' own: a program dropped and made
        // again since would leave them dangling.
        if (program == nullptr || reinterpret_cast<u64>(&program->info) != stage.program_key) {
            return nullptr;
        }
    }
    // The pipeline found for the key stays the key's own until the map changes.
    if (memo.pipeline == nullptr || memo.pipelines_generation != graphics_pipelines.Generation()) {
        const auto it = graphics_pipelines.Entries().find(memo.key, memo.key_hash);
        if (it == graphics_pipelines.Entries().end() || !it->second) {
            return nullptr;
        }
        memo.pipeline = it->second.get();
        memo.pipelines_generation = graphics_pipelines.Generation();
    }
    context.draw_params = params;
    context.key = memo.key;
    context.infos = memo.infos;
    context.modules = memo.modules;
    context.stage_failed = false;
    context.stage_compile_failed = false;
    return memo.pipeline;
}

void PipelineCache::StoreLookupMemo(u64 hash, const GraphicsPipeline* pipeline) {
    // An entry whose registers are the draw's failed its re-reads (a program rewritten in guest
    // memory): it is replaced rather than kept beside the new answer.
    u32 victim = next_memo;
    for (u32 index = 0; index < GraphicsLookupMemoEntries; ++index) {
        const GraphicsLookupMemo& entry = lookup_memos[index];
        if (entry.valid && stage_context.regs != nullptr &&
            entry.params == std::bit_cast<u64>(stage_context.draw_params) &&
            entry.RegistersMatch(*stage_context.regs)) {
            victim = index;
            break;
        }
    }
    if (victim == next_memo) {
        next_memo = (next_memo + 1) % GraphicsLookupMemoEntries;
    }
    last_memo = victim;
    GraphicsLookupMemo& memo = lookup_memos[victim];
    memo.valid = false;
    const StageContext& context = stage_context;
    // Only vertex and pixel stages: tessellation stages also read a constants record from guest
    // memory, which the flat buffer does not show. Without dynamic vertex input the key holds
    // the vertex formats, and computing it also refuses attributes whose stride passes the
    // device's limit, which the re-reads do not check.
    if (context.regs == nullptr || context.regs->reg_array[VgtShaderStagesEnRegister] != 0 ||
        (context.fetch_shader && !features.vertex_input_dynamic_state)) {
        return;
    }
    u32 count = 0;
    for (u32 slot = 0; slot < context.infos.size(); ++slot) {
        const Shader::Info* info = context.infos[slot];
        if (info == nullptr) {
            continue;
        }
        const Program* program = programs->FindProgram(info->program_hash);
        // The permutation the key names is the one the stage lookup matched last.
        if (program == nullptr || &program->info != info ||
            program->last_matched >= program->modules.size() ||
            PermutationNameKey(info->program_hash, program->last_matched) !=
                context.key.stage_hashes[slot]) {
            return;
        }
        std::vector<u32>& flat = memo.flat_buffers[count];
        flat.assign(info->flatbuf.begin(), info->flatbuf.end());
        PreparedStage& stage = memo.stages[count];
        stage = {};
        stage.program_key = reinterpret_cast<u64>(info);
        stage.program_hash = info->program_hash;
        stage.hw_stage = static_cast<u32>(info->stage);
        stage.flat_buffer_base = info->pgm_base;
        stage.user_data = flat.data();
        stage.user_data_count = static_cast<u32>(flat.size());
        stage.variant_index = static_cast<u32>(program->last_matched);
        ++count;
    }
    memo.stage_count = count;
    memo.params = std::bit_cast<u64>(context.draw_params);
    memo.key = context.key;
    memo.key_hash = hash;
    memo.pipeline = pipeline;
    memo.pipelines_generation = graphics_pipelines.Generation();
    memo.infos = context.infos;
    memo.modules = context.modules;
    memo.StoreRegisters(*context.regs);
    memo.valid = true;
    // Nothing was written since this draw's look: the entry holds the live registers.
    memo.written_since.InStep(MemoTracksWrites());
}

void GraphicsLookupMemo::StoreRegisters(const AmdGpu::RegisterFile& regs) {
    KeepRangeRegisters(GraphicsMemoRegisterRanges, regs, registers.data());
}

bool GraphicsLookupMemo::RegistersMatch(
    const AmdGpu::RegisterFile& regs,
    const std::array<u64, GraphicsMemoBlocks::MaxWords>& written) const {
    return KeptBlockRegistersMatch(MemoBlocks, registers.data(), regs, written);
}

bool GraphicsLookupMemo::RegistersMatch(const AmdGpu::RegisterFile& regs) const {
    return KeptRangeRegistersMatch(GraphicsMemoRegisterRanges, registers.data(), regs);
}

const Program* PipelineCache::PreparedStageMatches(const PreparedStage& stage,
                                                   const GraphicsPipelineKey& key, bool count) {
    const auto Count = [count](Counter counter) {
        if (count) {
            ++GetGraphicsLookupCounters().prepared[counter];
        }
    };
    if (stage.hw_stage > static_cast<u32>(Shader::HwStage::Local) ||
        stage_context.regs == nullptr) {
        Count(Counter::ProgramChanged);
        return nullptr;
    }
    const auto& a = stage_context.regs->reg_array;
    const u32 pgm_lo = StageProgramRegister(stage.hw_stage);
    const u64 address = ProgramAddress(a[pgm_lo], a[pgm_lo + 1]);
    // Made in place, not assigned: see LocateShaderCode.
    const std::optional<ShaderCode> shader =
        address != 0 ? LocateShaderCode(address, "prepared draw") : std::nullopt;
    Program* program = shader && shader->hash == stage.program_hash
                           ? programs->FindProgram(stage.program_hash)
                           : nullptr;
    if (program == nullptr || stage.variant_index >= program->modules.size()) {
        Count(Counter::ProgramChanged);
        return nullptr;
    }

    // The program's Info is this thread's: point it at the live user data, as stage compilation
    // does, and compare the flat buffer with what the worker saw.
    Shader::Info& info = program->info;
    PointInfoAt(info, std::span<const u32, 16>{a.data() + pgm_lo + 4, 16}, address);
    info.RefreshFlatBuf();
    if (address != stage.flat_buffer_base || info.flatbuf.size() != stage.user_data_count ||
        (stage.user_data_count != 0 &&
         std::memcmp(info.flatbuf.data(), stage.user_data, stage.user_data_count * 4) != 0)) {
        Count(Counter::UserData);
        return nullptr;
    }

    const Shader::StageSpecialization& specialization =
        program->modules[stage.variant_index].specialization;
    if (!specialization.fetch_layout || specialization.fetch_layout->attributes.empty() ||
        specialization.vertex_attributes.empty()) {
        return program;
    }
    const auto& attributes = specialization.fetch_layout->attributes;
    const bool key_has_formats = !features.vertex_input_dynamic_state;
    for (std::size_t j = 0; j < attributes.size(); ++j) {
        const std::optional<u32> key_format = key_has_formats && j < key.vertex_formats.size()
                                                  ? std::optional<u32>{key.vertex_formats[j]}
                                                  : std::nullopt;
        if (j >= specialization.vertex_attributes.size() ||
            !VertexAttributeMatches(specialization.vertex_attributes[j],
                                    Shader::GetSharp(attributes[j], info), key_format)) {
            Count(Counter::Vertex);
            return nullptr;
        }
    }
    return program;
}

} // namespace Vulkan
