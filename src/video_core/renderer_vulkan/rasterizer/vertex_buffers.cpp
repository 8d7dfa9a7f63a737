// The vertex input of a draw: the vertex stage's fetch attributes become binding and attribute
// descriptions (for dynamic vertex input) and vertex buffers. The guest ranges of all attributes
// are merged so that attributes sharing a buffer cost one residency check; descriptions are kept
// in a per-thread cache keyed without addresses and record counts, so draws that only move their
// buffers reuse them. A prepared draw may bring the whole vertex input read ahead (descriptions,
// V#s and merged ranges); it is used when bit 51 of the disabled-optimisations mask asks for it and
// every V# the draw reads now is the one it was prepared with.

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/startup_switches.h"

#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vertex_format.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vertex_input.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

constexpr u32 VgtInstanceStepRate0 = 0xA2A8;
/// Vertex ranges up to this size are copied into the constant ring when their draw is queued.
constexpr u64 MaxVertexCopyBytes = 0x4000;
constexpr u32 VgtInstanceStepRate1 = 0xA2A9;

/// Disabled-optimisations bit (number): set, a prepared draw's vertex input may stand for the
/// draw's own.
constexpr u64 PreparedVertexInputBit = 51;
/// No merged range named for a V# (prepared ranges name at most 32).
constexpr u32 NoRangeNamed = 0xFF;

/// One entry of the per-thread description cache.
struct VertexInputEntry {
    const void* pipeline = nullptr;
    u32 step_rate_0 = 0;
    u32 step_rate_1 = 0;
    u32 count = 0;
    std::array<std::array<u64, 2>, VertexInputState::Capacity> masked{};
    std::array<VkVertexInputBindingDescription2EXT, VertexInputState::Capacity> bindings{};
    std::array<VkVertexInputAttributeDescription2EXT, VertexInputState::Capacity> attributes{};
};

struct VertexInputCache {
    std::array<VertexInputEntry, 256> entries{};
    VertexInputCacheStats stats;
};

VertexInputCache& ThreadVertexInputCache() {
    thread_local std::unique_ptr<VertexInputCache> cache;
    if (!cache) {
        cache = std::make_unique<VertexInputCache>();
    }
    return *cache;
}

/// The V# without what a moved or resized buffer changes: the 40 address bits and the records.
std::array<u64, 2> Masked(const Shader::FetchSharp& sharp) {
    return {sharp.words[0] & ~((u64{1} << 40) - 1), sharp.words[1] & ~u64{0xFFFFFFFF}};
}

AmdGpu::BufferDescriptor Descriptor(const Shader::FetchSharp& sharp) {
    return AmdGpu::BufferDescriptor{
        {static_cast<u32>(sharp.words[0]), static_cast<u32>(sharp.words[0] >> 32),
         static_cast<u32>(sharp.words[1]), static_cast<u32>(sharp.words[1] >> 32)}};
}

/// The prepared draw's vertex input when it may stand for the draw's own: bit 51 set and bit 12
/// clear, dynamic vertex input on the device and in the pipeline, no frame capture, as many
/// attributes as the layout and each attribute's V# (read now into `lists.sharps`) byte for byte
/// the prepared one. Null otherwise (the draw computes its vertex input itself).
const PreparedVertexInput* UsablePreparedInput(const PreparedDraw* prepared,
                                               const Shader::FetchShaderLayout& layout,
                                               const Shader::Info& vertex, bool dynamic,
                                               VertexDescriptionLists& lists) {
    if (prepared == nullptr || !dynamic || !Common::OptimizationDisabled(PreparedVertexInputBit) ||
        Common::OptimizationDisabled(NoPreparedDescriptorsBit) ||
        FrameCapture::Mode() != FrameCapture::Off) {
        return nullptr;
    }
    const PreparedVertexInput& input = prepared->vertex_input;
    if (input.valid == 0 || input.attribute_count != layout.attributes.size() ||
        input.range_count > MaxVertexAttributes) {
        return nullptr;
    }
    for (u32 i = 0; i < input.attribute_count; ++i) {
        const Shader::FetchSharp sharp = Shader::GetSharp(layout.attributes[i], vertex);
        if (std::memcmp(sharp.words.data(), input.buffers[i].data(), sizeof(sharp.words)) != 0) {
            lists.sharps.clear();
            return nullptr;
        }
        lists.sharps.push_back(sharp);
    }
    return &input;
}

} // namespace

VertexInputCacheStats& ThreadVertexInputCacheStats() {
    return ThreadVertexInputCache().stats;
}

void AppendVertexInputs(const Shader::FetchShaderLayout& layout, const Shader::Info& vertex,
                        const VertexStepRates& rates, VertexDescriptionLists& lists) {
    for (const Shader::FetchAttribute& attribute : layout.attributes) {
        if (lists.sharps.size() == lists.sharps.capacity()) {
            break; // the caller refuses more attributes than the lists hold
        }
        const Shader::FetchSharp sharp = Shader::GetSharp(attribute, vertex);
        const AmdGpu::BufferDescriptor descriptor = Descriptor(sharp);
        u32 divisor = 1;
        if (attribute.index_vgpr == 1) {
            divisor = rates.step_rate_0;
        } else if (attribute.index_vgpr == 2) {
            divisor = rates.step_rate_1;
        }
        if (divisor == 0 && !rates.zero_divisor) {
            divisor = 1; // a zero divisor needs its device feature
        }
        VkVertexInputBindingDescription2EXT binding{};
        binding.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        binding.binding = attribute.ordinal;
        binding.stride = descriptor.Stride();
        binding.inputRate =
            attribute.index_vgpr == 0 ? VK_VERTEX_INPUT_RATE_VERTEX : VK_VERTEX_INPUT_RATE_INSTANCE;
        binding.divisor = attribute.index_vgpr == 0 ? 1 : divisor;
        VkVertexInputAttributeDescription2EXT description{};
        description.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
        description.location = attribute.ordinal;
        description.binding = attribute.ordinal;
        description.format = static_cast<VkFormat>(
            VertexAttributeFormat(descriptor.DataFormat(), descriptor.NumberFormat()));
        description.offset = 0;
        lists.bindings.push_back(binding);
        lists.attributes.push_back(description);
        lists.sharps.push_back(sharp);
    }
}

MergedVertexRanges MergeVertexRanges(std::span<const VertexRange> ranges) {
    boost::container::static_vector<VertexRange, VertexInputState::Capacity> sorted;
    for (const VertexRange& range : ranges) {
        if (range.start < range.end && sorted.size() < sorted.capacity()) {
            sorted.push_back(range);
        }
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const VertexRange& a, const VertexRange& b) { return a.start < b.start; });
    MergedVertexRanges merged;
    for (const VertexRange& range : sorted) {
        if (!merged.empty() && range.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

bool Rasterizer::ResolveVertexBuffers(const GraphicsPipeline& pipeline,
                                      const PreparedDraw* prepared) {
    vertex_input.bindings.clear();
    vertex_input.attributes.clear();
    vertex_input.buffers.clear();
    vertex_input.offsets.clear();
    vertex_input.sizes.clear();
    vertex_input.strides.clear();
    const std::optional<Shader::FetchShaderLayout>& layout = pipeline.GetFetchShader();
    const Shader::Info* vertex = pipeline.GetStages()[static_cast<u32>(Shader::SwStage::Vertex)];
    if (!layout || vertex == nullptr || layout->attributes.empty()) {
        return true;
    }
    if (layout->attributes.size() > VertexInputState::Capacity) {
        if (over_limit_warned.insert(&pipeline).second) {
            LOG_WARNING(Render_Vulkan,
                        "Vertex stage with {} fetch attributes (at most {} are bound); its draws "
                        "are dropped",
                        layout->attributes.size(), VertexInputState::Capacity);
        }
        return false;
    }
    const std::span<const u32> regs = CurrentRegisterFile();
    const VertexStepRates rates{regs[VgtInstanceStepRate0], regs[VgtInstanceStepRate1],
                                pipeline_cache.GetHostFeatures().vertex_attribute_zero_divisor};

    VertexDescriptionLists lists;
    const bool dynamic =
        instance.IsVertexInputDynamicStateSupported() && pipeline.UsesDynamicVertexInput();
    const PreparedVertexInput* ready =
        UsablePreparedInput(prepared, *layout, *vertex, dynamic, lists);
    if (ready != nullptr) {
        for (u32 i = 0; i < ready->attribute_count; ++i) {
            VkVertexInputBindingDescription2EXT binding = ready->bindings[i];
            if (binding.divisor == 0 && !rates.zero_divisor) {
                binding.divisor = 1; // as AppendVertexInputs: a zero divisor needs its feature
            }
            vertex_input.bindings.push_back(binding);
            vertex_input.attributes.push_back(ready->attributes[i]);
        }
    } else if (Common::OptimizationDisabled(PreparedVertexInputBit)) {
        // A prepared draw was asked for but cannot stand for this one: the draw's own
        // descriptions, without the cache.
        AppendVertexInputs(*layout, *vertex, rates, lists);
        if (pipeline.UsesDynamicVertexInput()) {
            vertex_input.bindings.assign(lists.bindings.begin(), lists.bindings.end());
            vertex_input.attributes.assign(lists.attributes.begin(), lists.attributes.end());
        }
    } else if (pipeline.UsesDynamicVertexInput()) {
        // The key: the step rates, the pipeline and every V# without its address and records.
        boost::container::static_vector<Shader::FetchSharp, VertexInputState::Capacity> sharps;
        u64 h =
            ((u64{rates.step_rate_0} << 32) | rates.step_rate_1) ^ reinterpret_cast<u64>(&pipeline);
        for (const Shader::FetchAttribute& attribute : layout->attributes) {
            const Shader::FetchSharp sharp = Shader::GetSharp(attribute, *vertex);
            sharps.push_back(sharp);
            h = ((u64{sharp.Dword3()} << 25) ^ Masked(sharp)[0] ^ h) * 0x9E3779B97F4A7C15ull;
        }
        VertexInputCache& cache = ThreadVertexInputCache();
        VertexInputEntry& entry = cache.entries[((h >> 56) ^ (h & 0xFF)) & 0xFF];
        bool hit = entry.pipeline == &pipeline && entry.step_rate_0 == rates.step_rate_0 &&
                   entry.step_rate_1 == rates.step_rate_1 && entry.count == sharps.size();
        for (u32 i = 0; hit && i < sharps.size(); ++i) {
            hit = entry.masked[i] == Masked(sharps[i]);
        }
        if (hit) {
            cache.stats.hits += 1;
        } else {
            cache.stats.misses += 1;
            entry = {};
            AppendVertexInputs(*layout, *vertex, rates, lists);
            entry.pipeline = &pipeline;
            entry.step_rate_0 = rates.step_rate_0;
            entry.step_rate_1 = rates.step_rate_1;
            entry.count = static_cast<u32>(lists.sharps.size());
            for (u32 i = 0; i < entry.count; ++i) {
                entry.masked[i] = Masked(lists.sharps[i]);
                entry.bindings[i] = lists.bindings[i];
                entry.attributes[i] = lists.attributes[i];
            }
        }
        vertex_input.bindings.assign(entry.bindings.begin(), entry.bindings.begin() + entry.count);
        vertex_input.attributes.assign(entry.attributes.begin(),
                                       entry.attributes.begin() + entry.count);
        lists.sharps.assign(sharps.begin(), sharps.end());
    } else {
        // Fixed vertex input: the pipeline holds the descriptions; the buffers are still bound.
        AppendVertexInputs(*layout, *vertex, rates, lists);
    }

    // Merged ranges, each made resident once.
    boost::container::static_vector<VertexRange, VertexInputState::Capacity> wanted;
    for (const Shader::FetchSharp& sharp : lists.sharps) {
        const AmdGpu::BufferDescriptor descriptor = Descriptor(sharp);
        if (descriptor.Base() != 0 && descriptor.Size() != 0) {
            CaptureVertexBuffer(descriptor);
            wanted.push_back({descriptor.Base(), descriptor.Base() + descriptor.Size()});
        }
    }
    struct ResidentRange {
        VertexRange range;
        VkBuffer buffer = VK_NULL_HANDLE;
        u64 offset = 0;
    };
    boost::container::static_vector<ResidentRange, VertexInputState::Capacity> resident;
    const MergedVertexRanges merged =
        ready != nullptr ? MergedVertexRanges(ready->ranges, ready->ranges + ready->range_count)
                         : MergeVertexRanges(std::span{wanted.data(), wanted.size()});
    const PacketBindings& packet = PacketBindings::Current();
    for (const VertexRange& range : merged) {
        ResidentRange& entry = resident.emplace_back();
        if (const PacketRange* copy = packet.CopiedRangeAt(range.start)) {
            // The bytes the draw saw when it was queued, at the source's offset within 64 bytes.
            entry.range = {range.start, range.start + copy->size};
            entry.buffer = static_cast<VkBuffer>(constant_ring->Handle());
            entry.offset = copy->ring_offset;
            continue;
        }
        const u32 size = BindableGuestSize(range.start, range.end - range.start);
        entry.range = {range.start, range.start + size};
        if (size == 0) {
            continue; // nothing of it is accessible: its attributes read a null buffer
        }
        const auto [buffer, offset] = buffer_cache.EnsureResident(range.start, size, false, false);
        bindings.barrier_pending |= runtime.OverlapsPendingWrite(*buffer, offset, size);
        entry.buffer = buffer->Handle();
        entry.offset = offset;
    }
    for (u32 index = 0; index < lists.sharps.size(); ++index) {
        const AmdGpu::BufferDescriptor descriptor = Descriptor(lists.sharps[index]);
        const VAddr address = descriptor.Base();
        VkBuffer buffer = VK_NULL_HANDLE;
        u64 offset = 0;
        u64 size = 0;
        if (address != 0 && descriptor.Size() != 0) {
            const auto holds = [&](const ResidentRange& r) {
                return r.range.start <= address && address < r.range.end;
            };
            // The range the prepared data names for this V#, else the first that holds it.
            const u32 named = ready != nullptr ? ready->range_indices[index] : NoRangeNamed;
            const auto it = named < resident.size() && holds(resident[named])
                                ? resident.begin() + named
                                : std::find_if(resident.begin(), resident.end(), holds);
            if (it != resident.end() && it->buffer != VK_NULL_HANDLE) {
                buffer = it->buffer;
                offset = address - it->range.start + it->offset;
                // Within what was made resident: a range cut at inaccessible memory ends there.
                size = std::min(descriptor.Size(), it->range.end - address);
            }
        }
        vertex_input.buffers.push_back(buffer);
        vertex_input.offsets.push_back(offset);
        vertex_input.sizes.push_back(size);
        vertex_input.strides.push_back(descriptor.Stride());
    }
    return true;
}

bool Rasterizer::CaptureVertexInput(const GraphicsPipeline& pipeline, u32& fetch_count,
                                    u32& range_count, bool& reads_dumps) {
    const std::optional<Shader::FetchShaderLayout>& layout = pipeline.GetFetchShader();
    const Shader::Info* vertex = pipeline.GetStages()[static_cast<u32>(Shader::SwStage::Vertex)];
    if (!layout || vertex == nullptr || layout->attributes.empty() ||
        layout->attributes.size() > VertexInputState::Capacity) {
        return false;
    }
    PacketScratch& scratch = *packet_scratch;
    boost::container::static_vector<VertexRange, VertexInputState::Capacity> wanted;
    for (const Shader::FetchAttribute& attribute : layout->attributes) {
        const Shader::FetchSharp sharp = Shader::GetSharp(attribute, *vertex);
        scratch.fetch[fetch_count++] = sharp.words;
        const AmdGpu::BufferDescriptor descriptor = Descriptor(sharp);
        if (descriptor.Base() != 0 && descriptor.Size() != 0) {
            wanted.push_back({descriptor.Base(), descriptor.Base() + descriptor.Size()});
        }
    }
    const bool copies = constant_ring != nullptr &&
                        !Common::OptimizationDisabled(NoConstantUploadsBit) &&
                        !Common::OptimizationDisabled(NoVertexRangeCopiesBit);
    for (const VertexRange& range : MergeVertexRanges(std::span{wanted.data(), wanted.size()})) {
        const u32 size = BindableGuestSize(range.start, range.end - range.start);
        PacketRange& record = scratch.ranges[range_count++];
        record = {range.start, range.end, size, PacketRange::NotCopied};
        if (copies && size >= 1 && size <= MaxVertexCopyBytes &&
            !buffer_cache.IsRegionGpuModified(range.start, size) &&
            !IsQueuedGpuWrite(range.start, size)) {
            if (const std::optional<u64> offset = constant_ring->Reserve(u64{size} + 64, 64)) {
                record.ring_offset = *offset + range.start % 64;
                constant_ring->WriteGuest(record.ring_offset, range.start, size);
                continue;
            }
        }
        reads_dumps = reads_dumps || ReadsConstantDump(range.start, size);
    }
    return true;
}

} // namespace Vulkan
