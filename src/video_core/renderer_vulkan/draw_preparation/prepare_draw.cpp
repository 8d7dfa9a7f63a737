// Preparing one draw on a draw-preparation worker: everything the GPU thread's pipeline lookup
// and resource binding would compute for the draw, from the worker's own register file, written
// into the draw's slot. The slot's status is stored last with release ordering.

#include "video_core/renderer_vulkan/draw_preparation/prepare_draw.h"

#include <algorithm>
#include <type_traits>

#include <emmintrin.h>

#include "shader_recompiler/number_format.h"
#include "video_core/renderer_vulkan/draw_preparation/draw_preparation.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_lookup_memo.h"
#include "video_core/renderer_vulkan/pipeline_cache/vertex_format.h"

namespace Vulkan {

namespace {

// Instance step-rate registers (VGT_INSTANCE_STEP_RATE_0 and _1).
constexpr u32 InstanceStepRate0 = 0xA2A8;
constexpr u32 InstanceStepRate1 = 0xA2A9;
constexpr u8 NoRange = 0xFF;

// Scratch vectors of one worker thread, reused from draw to draw.
struct ResolveScratch {
    std::vector<std::array<u32, 8>> images;
    std::vector<u64> image_keys;
    std::vector<std::array<u32, 4>> samplers;
    std::vector<std::array<u32, 4>> buffers;
    std::vector<VkVertexInputAttributeDescription2EXT> attributes;
    std::vector<VkVertexInputBindingDescription2EXT> bindings;
    std::vector<std::array<u32, 4>> vertex_buffers;
    std::vector<VertexRange> ranges;
    std::vector<u8> range_indices;
    std::vector<bool> has_range;
};

ResolveScratch& Scratch() {
    thread_local ResolveScratch scratch;
    return scratch;
}

// Whether a dword of the recipe is read at a user-data index the stage did not record.
template <std::size_t N>
bool ReadsPastUserData(const Shader::SharpLocation<N>& sharp, std::size_t user_data_count) {
    for (std::size_t i = 0; i < N; ++i) {
        const u16 location = sharp.locations[i];
        if ((sharp.location_mask & (1u << i)) && location != Shader::UNFLATTENED_LOCATION &&
            location >= user_data_count) {
            return true;
        }
    }
    return false;
}

// Lists the stage's Info in the calling thread's compiler snapshot, with the stage's recorded
// user data as its bound data, for the reads of one stage; restores the previous snapshot.
class ScopedStageSnapshot {
public:
    ScopedStageSnapshot(const Shader::Info& info, std::span<const u32> user_data)
        : saved_(Shader::CompilerSnapshot::Current()) {
        // Readers of the user-data registers take 16 dwords from the pointer.
        const std::size_t count = std::min(user_data.size(), registers_.size());
        std::copy_n(user_data.begin(), count, registers_.begin());
        Shader::CompilerSnapshot& snapshot = Shader::CompilerSnapshot::Current();
        snapshot = {};
        snapshot.entries[0] = {&info, registers_.data(), user_data, info.pgm_base};
        snapshot.count = 1;
    }
    ~ScopedStageSnapshot() { Shader::CompilerSnapshot::Current() = saved_; }

    ScopedStageSnapshot(const ScopedStageSnapshot&) = delete;
    ScopedStageSnapshot& operator=(const ScopedStageSnapshot&) = delete;

private:
    Shader::CompilerSnapshot saved_;
    std::array<u32, Shader::NUM_USER_DATA> registers_{};
};

// The host format of a vertex attribute, or Undefined when it has none.
VkFormat VertexFormat(u32 data_format, u32 number_format) {
    return static_cast<VkFormat>(VertexAttributeFormat(data_format, number_format));
}

void PrepareVertexInput(const AmdGpu::RegisterFile& regs, const Shader::Info& vs_info,
                        const Shader::FetchShaderLayout& layout, PreparedVertexInput& input,
                        PreparationArena& arena, const PreparationDescriptorReader& reader) {
    ResolveScratch& s = Scratch();
    s.attributes.clear();
    s.bindings.clear();
    s.vertex_buffers.clear();
    s.ranges.clear();
    s.has_range.clear();
    for (const Shader::FetchAttribute& attribute : layout.attributes) {
        const Shader::FetchSharp sharp = reader.GetSharp(attribute, vs_info);
        const VkFormat format = VertexFormat(sharp.DataFormat(), sharp.NumberFormat());
        if (format == VK_FORMAT_UNDEFINED) {
            return; // the consumer computes the vertex input itself
        }
        const u32 stride = static_cast<u32>((sharp.words[0] >> 48) & 0x3FFF);
        const u32 source = attribute.index_vgpr;
        VkVertexInputAttributeDescription2EXT description{};
        description.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
        description.location = attribute.ordinal;
        description.binding = attribute.ordinal;
        description.format = format;
        s.attributes.push_back(description);
        VkVertexInputBindingDescription2EXT binding{};
        binding.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        binding.binding = attribute.ordinal;
        binding.stride = stride;
        binding.inputRate =
            source != 0 ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX;
        binding.divisor = source == 1   ? regs.reg_array[InstanceStepRate0]
                          : source == 2 ? regs.reg_array[InstanceStepRate1]
                                        : 1;
        s.bindings.push_back(binding);
        std::array<u32, 4> words{};
        std::memcpy(words.data(), sharp.words.data(), sizeof(words));
        s.vertex_buffers.push_back(words);
        const u64 base = sharp.BaseAddress();
        const u64 records = sharp.words[1] & 0xFFFFFFFFu;
        const u64 size = stride != 0 ? records * stride : records;
        const bool has_range = base != 0 && size != 0;
        s.has_range.push_back(has_range);
        if (has_range) {
            s.ranges.push_back({base, base + size});
        }
    }
    MergeVertexRanges(s.ranges);
    s.range_indices.assign(s.vertex_buffers.size(), NoRange);
    for (std::size_t i = 0; i < s.vertex_buffers.size(); ++i) {
        if (!s.has_range[i]) {
            continue;
        }
        const u64 base = s.vertex_buffers[i][0] | (u64{s.vertex_buffers[i][1] & 0xFFu} << 32);
        // The last merged range starting at or before the base holds it.
        const auto after = std::upper_bound(
            s.ranges.begin(), s.ranges.end(), base,
            [](u64 address, const VertexRange& range) { return address < range.start; });
        s.range_indices[i] = static_cast<u8>(after - s.ranges.begin() - 1);
    }
    input.attributes = arena.Copy(s.attributes.data(), s.attributes.size());
    input.bindings = arena.Copy(s.bindings.data(), s.bindings.size());
    input.buffers = arena.Copy(s.vertex_buffers.data(), s.vertex_buffers.size());
    input.range_indices = arena.Copy(s.range_indices.data(), s.range_indices.size());
    input.ranges = arena.Copy(s.ranges.data(), s.ranges.size());
    input.attribute_count = static_cast<u32>(s.attributes.size());
    input.range_count = static_cast<u32>(s.ranges.size());
    input.valid = 1;
}

// Copies `count` objects in 16-byte pieces. A structure assignment of a key or of stage records
// compiles to a string instruction, whose start-up cost was most of a repeated draw's time.
template <typename T>
void CopyInPieces(const T* from, T* to, std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 8 == 0);
    const char* const source = reinterpret_cast<const char*>(from);
    char* const target = reinterpret_cast<char*>(to);
    const std::size_t bytes = sizeof(T) * count;
    std::size_t offset = 0;
    for (; offset + 16 <= bytes; offset += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + offset),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + offset)));
    }
    if (offset < bytes) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(target + offset),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + offset)));
    }
}

// A remembered draw's results in another slot of the same submission, with the draw's own state
// hash; the status is left to the caller. Stage records past the count stay as they are, zero
// in a slot not written before, as a computed draw leaves them.
void CopyPreparedResults(const PreparedDraw& from, PreparedDraw& to, u64 state_hash) {
    to.state_hash = state_hash;
    CopyInPieces(&from.key, &to.key, 1);
    to.key_hash = from.key_hash;
    to.stage_count = from.stage_count;
    CopyInPieces(from.stages.data(), to.stages.data(), from.stage_count);
    to.vertex_input = from.vertex_input;
}

} // namespace

RegisterRanges PreparationOwnRegisters() {
    static constexpr std::array<std::pair<u32, u32>, 2> own{{
        {InstanceStepRate0, InstanceStepRate1 + 1},
        {ShaderStagesEnableRegister, ShaderStagesEnableRegister + 1},
    }};
    return own;
}

void PreparedDrawMemo::Begin(RegisterRanges ranges, bool same_submission, bool continued) {
    active_ = true;
    if (same_submission &&
        std::equal(ranges.begin(), ranges.end(), ranges_.begin(), ranges_.end())) {
        if (!continued) {
            // The file was rebuilt for these chunks: no entry can vouch for it until compared in
            // full.
            written_.Clear();
            for (Entry& entry : entries_) {
                entry.written_since.tracked = false;
            }
        }
        return;
    }
    written_.Clear();
    ranges_.assign(ranges.begin(), ranges.end());
    blocks_fit_ = BuildMemoBlocks(ranges_, blocks_);
    for (Entry& entry : entries_) {
        entry.slot = nullptr;
        entry.written_since.tracked = false;
        entry.registers.resize(RangesRegisterCount(ranges_));
    }
    last_ = 0;
    before_last_ = 0;
    next_ = 0;
}

void PreparedDrawMemo::End() {
    active_ = false;
}

void PreparedDrawMemo::NoteWrittenBlocks() {
    // Two loads: one spanning both fields would wait for the packet's narrower stores to them.
    const bool known = written_.reset == 0;
    if (written_.words == 0 && known) {
        return;
    }
    const std::array<u64, GraphicsMemoBlocks::MaxWords> written = MemoBlockWords(blocks_, written_);
    // An entry that is empty or compared in full anyway needs no blocks.
    for (Entry& entry : entries_) {
        if (entry.slot != nullptr && entry.written_since.tracked) {
            entry.written_since.Note(known, written);
        }
    }
    written_.Clear();
}

const PreparedDraw* PreparedDrawMemo::Find(const AmdGpu::RegisterFile& regs) {
    NoteWrittenBlocks();
    // Draws that alternate between two states are the common case after a repeated one: when
    // the last two draws took different entries, the one before the last is tried first. The
    // order only decides which comparison runs first; every entry taken has been compared.
    const u32 first = last_ != before_last_ ? before_last_ : last_;
    for (u32 i = 0; i < Entries; ++i) {
        const u32 index = (first + i) % Entries;
        Entry& entry = entries_[index];
        if (entry.slot == nullptr) {
            continue;
        }
        const WrittenSince& since = entry.written_since;
        const bool match =
            since.tracked
                ? KeptBlockRegistersMatch(blocks_, entry.registers.data(), regs, since.changed)
                : KeptRangeRegistersMatch(ranges_, entry.registers.data(), regs);
        if (match) {
            entry.written_since.InStep(blocks_fit_);
            before_last_ = last_;
            last_ = index;
            return entry.slot;
        }
    }
    return nullptr;
}

void PreparedDrawMemo::Remember(const AmdGpu::RegisterFile& regs, const PreparedDraw& slot) {
    // Blocks written since the last look (none when Find ran for this draw) reach the other
    // entries before this one starts from the live registers.
    NoteWrittenBlocks();
    Entry& entry = entries_[next_];
    KeepRangeRegisters(ranges_, regs, entry.registers.data());
    entry.slot = &slot;
    entry.written_since.InStep(blocks_fit_);
    before_last_ = last_;
    last_ = next_;
    next_ = (next_ + 1) % Entries;
}

PreparationWorkerState::PreparationWorkerState()
    : working(std::make_unique<AmdGpu::RegisterFile>()) {
    context.regs = working.get();
    context.stages = &stages;
    context.programs = &programs;
}

u64 PreparedImageKey(const std::array<u32, 8>& sharp, const Shader::ImageResource& image) {
    constexpr u64 mix = 0xFF51AFD7ED558CCDull;
    const u64 t = image.is_depth != 0 ? 1 : 0;
    const u64 a = image.is_atomic;
    const u64 b = image.is_array;
    std::array<u64, 4> w{};
    std::memcpy(w.data(), sharp.data(), sizeof(w));
    u64 h = ((a << 2) | b | (t << 1)) * 0x9E3779B97F4A7C15ull;
    h = (h ^ w[0]) * mix;
    h = (w[1] ^ h ^ (h >> 32)) * mix;
    h = (w[2] ^ h ^ (h >> 32)) * mix;
    h = (w[3] ^ h ^ (h >> 32)) * mix;
    return h ^ (h >> 32);
}

std::array<u32, 4> AdjustPreparedSampler(std::array<u32, 4> words,
                                         const Shader::SamplerResource& sampler, u32 operand) {
    using Shader::SharpPattern;
    switch (sampler.pattern) {
    case SharpPattern::DisableAnisoLod0:
        // Without a recorded operand the shader keeps the ratio: so does the binding.
        if (sampler.pattern_operand_location != Shader::UNFLATTENED_LOCATION &&
            ((operand >> 12) & 0xFF) == 0) {
            words[0] &= ~0xE00u;
        }
        break;
    case SharpPattern::SamplerClearClamp:
        words[0] &= ~0x1FFu;
        break;
    case SharpPattern::SamplerClampLastTexel:
        words[0] = (words[0] & ~0x1FFu) + 18;
        break;
    case SharpPattern::SamplerClearAniso:
        words[0] &= ~0x70E00u;
        break;
    default:
        break;
    }
    return words;
}

void MergeVertexRanges(std::vector<VertexRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const VertexRange& x, const VertexRange& y) { return x.start < y.start; });
    std::size_t merged = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (merged != 0 && ranges[i].start <= ranges[merged - 1].end) {
            ranges[merged - 1].end = std::max(ranges[merged - 1].end, ranges[i].end);
        } else {
            ranges[merged++] = ranges[i];
        }
    }
    ranges.resize(merged);
}

void ResolveStageResources(const PreparationProgram& program, const PreparationStageEntry& stage,
                           PreparedStage& record, PreparationArena& arena,
                           const PreparationDescriptorReader& reader) {
    const Shader::Info& info = *program.info;
    const std::span<const u32> user_data = stage.user_data;
    const ScopedStageSnapshot snapshot{info, user_data};
    ResolveScratch& s = Scratch();

    s.images.clear();
    s.image_keys.clear();
    for (const Shader::ImageResource& image : info.images) {
        const std::array<u32, 8> sharp =
            ReadsPastUserData(image.sharp, user_data.size())
                ? (image.is_depth != 0 ? Shader::NULL_DEPTH_IMAGE_SHARP : Shader::NULL_IMAGE_SHARP)
                : reader.ReadImageSharp(image, info);
        s.images.push_back(sharp);
        s.image_keys.push_back(PreparedImageKey(sharp, image));
    }

    s.samplers.clear();
    for (const Shader::SamplerResource& sampler : info.samplers) {
        std::array<u32, 4> words{};
        if (!ReadsPastUserData(sampler.sharp, user_data.size())) {
            words = Shader::ReadSharpLocation(info, sampler.sharp).value_or(words);
        }
        const u32 location = sampler.pattern_operand_location;
        const u32 operand = location < user_data.size() ? user_data[location] : 0;
        s.samplers.push_back(AdjustPreparedSampler(words, sampler, operand));
    }

    s.buffers.clear();
    for (const Shader::BufferResource& buffer : info.buffers) {
        s.buffers.push_back(ReadsPastUserData(buffer.sharp, user_data.size())
                                ? std::array<u32, 4>{1, 0, 0, 0}
                                : reader.ReadBufferSharp(buffer, info));
    }

    record.images = arena.Copy(s.images.data(), s.images.size());
    record.image_keys = arena.Copy(s.image_keys.data(), s.image_keys.size());
    record.samplers = arena.Copy(s.samplers.data(), s.samplers.size());
    record.buffers = arena.Copy(s.buffers.data(), s.buffers.size());
    record.image_count = static_cast<u32>(s.images.size());
    record.sampler_count = static_cast<u32>(s.samplers.size());
    record.buffer_count = static_cast<u32>(s.buffers.size());
}

void PrepareDraw(PreparationWorkerState& worker, PreparedDraw& slot, u64 state_hash,
                 DrawKeyBuilder& key_builder, const PreparationDescriptorReader& reader,
                 bool vertex_input) {
    const auto unavailable = [&slot](bool count_failure) {
        if (count_failure) {
            WorkerFailureCounters().other.fetch_add(1, std::memory_order_relaxed);
        }
        slot.status.store(PreparedStatus::Unavailable, std::memory_order_release);
    };
    worker.stages.count = 0;
    worker.stages.failure_counted = false;
    const AmdGpu::RegisterFile& regs = *worker.working;
    if ((regs.reg_array[ShaderStagesEnableRegister] >> 2) & 1) {
        unavailable(true); // tessellation draws are never prepared
        return;
    }
    if (worker.memo.Active()) {
        if (const PreparedDraw* earlier = worker.memo.Find(regs)) {
            CopyPreparedResults(*earlier, slot, state_hash);
            slot.status.store(PreparedStatus::Prepared, std::memory_order_release);
            return;
        }
    }
    DrawKeyContext& context = worker.context;
    context.regs = worker.working.get();
    context.stages = &worker.stages;
    context.programs = &worker.programs;
    context.vs_info = nullptr;
    context.fetch_shader.reset();
    const bool built = key_builder.RefreshGraphicsKey(context);
    if (!built || worker.stages.failure_counted) {
        unavailable(!worker.stages.failure_counted);
        return;
    }

    slot.state_hash = state_hash;
    CopyInPieces(&context.key, &slot.key, 1);
    slot.key_hash = HashGraphicsPipelineKey(context.key);
    const u32 count = std::min(worker.stages.count, PreparedDraw::MaxStages);
    for (u32 i = 0; i < count; ++i) {
        const PreparationStageEntry& entry = worker.stages.entries[i];
        const auto program = worker.programs.find(entry.program_key);
        if (program == worker.programs.end() || program->second.info == nullptr) {
            unavailable(true); // the key refresh keeps every listed program: a broken builder
            return;
        }
        PreparedStage& record = slot.stages[i];
        record = {};
        record.program_key = entry.program_key;
        record.program_hash = entry.program_hash;
        record.hw_stage = entry.hw_stage;
        record.flat_buffer_base = entry.flat_buffer_base;
        record.user_data = worker.arena.Copy(entry.user_data.data(), entry.user_data.size());
        record.user_data_count = static_cast<u32>(entry.user_data.size());
        record.variant_index = entry.variant_index;
        ResolveStageResources(program->second, entry, record, worker.arena, reader);
    }
    slot.stage_count = count;
    slot.vertex_input = {};
    if (vertex_input && context.vs_info != nullptr && context.fetch_shader) {
        PrepareVertexInput(regs, *context.vs_info, *context.fetch_shader, slot.vertex_input,
                           worker.arena, reader);
    }
    if (worker.memo.Active()) {
        worker.memo.Remember(regs, slot);
    }
    slot.status.store(PreparedStatus::Prepared, std::memory_order_release);
}

std::array<u32, 8> ShaderDescriptorReader::ReadImageSharp(const Shader::ImageResource& image,
                                                          const Shader::Info& info) const {
    return Shader::ReadImageSharp(info, image);
}

std::array<u32, 4> ShaderDescriptorReader::ReadBufferSharp(const Shader::BufferResource& buffer,
                                                           const Shader::Info& info) const {
    return Shader::ReadBufferSharp(info, buffer);
}

Shader::FetchSharp ShaderDescriptorReader::GetSharp(const Shader::FetchAttribute& attribute,
                                                    const Shader::Info& info) const {
    return Shader::GetSharp(attribute, info);
}

} // namespace Vulkan
