// Executing one compute dispatch once its pipeline is known. Two of the game's compute shaders are
// recognised by their program hash and replaced by host work: the fill shader, whose destination
// is exactly one cached RGBA8 image, becomes an image clear; the copy shader becomes merged
// buffer copies or dispatches of the built-in copy shader (copy_shader_hle.h). Every other
// dispatch, and a recognised one whose shape does not fit, runs as an ordinary dispatch: resources
// bound, pipeline and dispatch recorded, accesses committed.
//
// Guest bytes the replacements read (the fill count and value, the copy list) are read through
// the host view, zeros where the guest has nothing mapped. GPU work may have written them and
// left the newest bytes in the buffer cache only: then the game's shader runs, reading them there.

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "core/memory/guest_access.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/copy_shader_hle.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/draw_commands.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

/// Compute registers by dword index from the dispatch initiator (0x2E00).
constexpr u32 GroupsX = 1;
constexpr u32 GroupsY = 2;
constexpr u32 GroupsZ = 3;
constexpr u32 ThreadsX = 7;
constexpr u32 UserData6 = 70;

/// Disabled-optimisations bits read here.
constexpr u32 NoExactSourcePagesBit = 11;
constexpr u32 NoBuiltInCopyBit = 43;
constexpr u32 NoFillReplacementBit = 53;

/// Profiler label keys of the replacements.
constexpr u64 FillLabelKey = 0xF111;
constexpr u64 CopyLabelKey = 0xC0B1;
constexpr u64 DispatchLabelMix = 0xD15A;

constexpr u64 PageMask = 4095;

/// The program hash of the game's fill shader.
constexpr u64 FillShaderHash = 0x2BA388C6;

/// A buffer descriptor as the replacements read it.
struct HleSharp {
    VAddr base = 0;
    u32 stride = 0;
    u32 records = 0;
};

HleSharp ReadHleSharp(const Shader::Info& info, u32 index) {
    const AmdGpu::BufferDescriptor v{Shader::ReadBufferSharp(info, info.buffers[index])};
    return {v.Base(), v.Stride(), v.NumRecords()};
}

u32 GuestU32(VAddr address) {
    u32 value = 0;
    GuestMemory::Read(address, &value, sizeof(value));
    return value;
}

u64 CopyMergeSpan() {
    static const u64 span = CopyShaderHle::MergeSpanBytes();
    return span;
}

/// The clear colour of a fill value: component k (red first) is byte k over 255.
VkClearValue FillClearValue(u32 value) {
    VkClearValue clear{};
    for (u32 k = 0; k < 4; ++k) {
        clear.color.float32[k] = static_cast<f32>((value >> (8 * k)) & 0xFF) / 255.0f;
    }
    return clear;
}

} // namespace

void Rasterizer::ExecuteDispatch(const ComputePipeline& pipeline) {
    scheduler.PopPendingOperations();
    if (ExecuteCopyShaderHLE(pipeline)) {
        return;
    }
    OrdinaryDispatch(pipeline);
}

bool Rasterizer::ExecuteCopyShaderHLE(const ComputePipeline& pipeline) {
    const Shader::Info* info = pipeline.GetStages()[static_cast<u32>(Shader::SwStage::Compute)];
    if (info == nullptr) {
        return false;
    }
    if (info->program_hash == FillShaderHash) {
        return ReplaceFillShader(*info);
    }
    if (info->program_hash == CopyShaderHle::ProgramHash) {
        return ReplaceCopyShader(*info);
    }
    return false;
}

bool Rasterizer::HostViewCurrent(VAddr address, u64 size) {
    if (buffer_cache.IsRegionGpuModified(address, size)) {
        return false;
    }
    // Image contents queued for guest memory land first, as for a CPU read.
    texture_cache.Readbacks().ResolveReadbacks(address, size, OnGpuThread(),
                                               VideoCore::ReadbackSource::CpuRead);
    return true;
}

bool Rasterizer::ReplaceFillShader(const Shader::Info& info) {
    const std::span<const u32, AmdGpu::Liverpool::NumComputeRegs> regs = ComputeRegisters();
    if (Common::OptimizationDisabled(NoFillReplacementBit) || info.buffers.size() != 3 ||
        (regs[ThreadsX] & 0xFFFF) != 64) {
        return false;
    }
    const HleSharp count_buffer = ReadHleSharp(info, 0);
    const HleSharp value_buffer = ReadHleSharp(info, 1);
    const HleSharp destination = ReadHleSharp(info, 2);
    if (count_buffer.base == 0 || value_buffer.base == 0 || destination.stride != 4 ||
        !HostViewCurrent(count_buffer.base, sizeof(u32)) ||
        !HostViewCurrent(value_buffer.base, sizeof(u32))) {
        return false;
    }
    const u64 count =
        std::min({u64{regs[UserData6]}, u64{GuestU32(count_buffer.base)}, u64{regs[GroupsX]} * 64});
    const u64 size = count * 4;
    if (size == 0 || u64{destination.records} * 4 < size ||
        destination.base + size > VideoCore::TextureCache::AddressLimit) {
        return false;
    }

    // The walk marks the images it has seen in their flags: it runs under the cache's mutex.
    const auto images = texture_cache.OverlappingImages(destination.base, size);
    if (images.size() != 1) {
        return false;
    }
    VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{images[0]});
    const VideoCore::ImageInfo& image_info = image.info;
    if (image_info.guest_address != destination.base || image_info.guest_size != size ||
        image_info.pixel_format != vk::Format::eR8G8B8A8Unorm || image_info.props.depth_image ||
        image_info.levels != 1 || image_info.layers != 1 ||
        (image.flags & VideoCore::InAliasSet) != 0) {
        return false;
    }

    if (GpuProfiler* profiler = GetGpuProfilerOf(scheduler)) {
        profiler->Mark(FillLabelKey, [] { return std::string{"fill shader HLE: image clear"}; });
    }
    runtime.ClearImage(image, {0, 0, image_info.levels, image_info.layers},
                       FillClearValue(GuestU32(value_buffer.base)));
    return true;
}

bool Rasterizer::ReplaceCopyShader(const Shader::Info& info) {
    if (info.buffers.size() < 3) {
        return false;
    }
    const HleSharp list = ReadHleSharp(info, 0);
    const HleSharp source = ReadHleSharp(info, 1);
    const HleSharp destination = ReadHleSharp(info, 2);
    // Other shapes have no host form: the game's shader runs.
    if (source.stride != destination.stride || list.stride != CopyShaderHle::ListEntryBytes) {
        return false;
    }

    // The list is read only as far as its buffer reaches.
    const std::span<const u32, AmdGpu::Liverpool::NumComputeRegs> regs = ComputeRegisters();
    const u32 entries = std::min(regs[GroupsX], list.records);
    if (entries != 0 && !HostViewCurrent(list.base, u64{entries} * CopyShaderHle::ListEntryBytes)) {
        return false;
    }
    copy_records.clear();
    copy_records.reserve(entries);
    const CopyShaderHle::CopyBuffers buffers{source.stride, source.records, destination.records};
    constexpr u32 Batch = 1024;
    std::array<CopyShaderHle::ListEntry, Batch> batch;
    for (u32 done = 0; done < entries;) {
        const u32 n = std::min(Batch, entries - done);
        GuestMemory::Read(list.base + u64{done} * CopyShaderHle::ListEntryBytes, batch.data(),
                          u64{n} * CopyShaderHle::ListEntryBytes);
        CopyShaderHle::AppendCopyRecords(std::span{batch.data(), n}, buffers, copy_records);
        done += n;
    }

    const u64 merge_span = CopyMergeSpan();
    for (u32 first = 0; first < copy_records.size();) {
        const CopyShaderHle::CopyGroup group =
            CopyShaderHle::NextGroup(copy_records, first, merge_span);
        CopyGroup(group, source.base, destination.base);
        first += group.count;
    }
    return true;
}

void Rasterizer::CopyGroup(const CopyShaderHle::CopyGroup& group, VAddr source_base,
                           VAddr destination_base) {
    const std::span<VkBufferCopy> records{copy_records.data() + group.first, group.count};
    // Spans are residency requests of at most 4 GiB - 1 bytes of accessible guest memory;
    // records reaching past what was made resident are cut there.
    const u32 source_span =
        BindableGuestSize(source_base + group.source_begin, group.source_end - group.source_begin);
    const u32 destination_span = BindableGuestSize(destination_base + group.destination_begin,
                                                   group.destination_end - group.destination_begin);
    if (source_span == 0 || destination_span == 0) {
        return;
    }
    const u64 migrations = buffer_cache.CopyMigrations();
    auto [src_buffer, src_offset] =
        buffer_cache.EnsureResident(source_base + group.source_begin, source_span, false, false);
    const auto [dst_buffer, dst_offset] = buffer_cache.EnsureResident(
        destination_base + group.destination_begin, destination_span, true, false);
    if (buffer_cache.CopyMigrations() != migrations) {
        // The destination's residency moved the source's arena memory: read it where it is now.
        buffer_cache.Relocate(src_buffer, src_offset, source_span);
    }
    // The buffer cache may cut a very long range short.
    const u64 src_avail = std::min<u64>(source_span, src_buffer->SizeBytes() - src_offset);
    const u64 dst_avail = std::min<u64>(destination_span, dst_buffer->SizeBytes() - dst_offset);
    u32 kept = 0;
    for (const VkBufferCopy& record : records) {
        const u64 src_rel = record.srcOffset - group.source_begin;
        const u64 dst_rel = record.dstOffset - group.destination_begin;
        if (src_rel >= src_avail || dst_rel >= dst_avail) {
            continue;
        }
        const u64 size = std::min({record.size, src_avail - src_rel, dst_avail - dst_rel});
        records[kept++] = {src_offset + src_rel, dst_offset + dst_rel, size};
    }
    if (kept == 0) {
        return;
    }
    const std::span<const VkBufferCopy> rebased = records.first(kept);
    LOG_TRACE(Render_Vulkan, "HLE buffer copy: src_size = {}, dst_size = {}", source_span,
              destination_span);

    const u64 alignment =
        std::max<u64>(1, instance.GetProperties().limits.minStorageBufferOffsetAlignment);
    const u64 max_range = instance.GetProperties().limits.maxStorageBufferRange;
    const CopySpans spans = SpansOf(rebased);
    const u64 src_binding = spans.source_begin / alignment * alignment;
    const u64 dst_binding = spans.destination_begin / alignment * alignment;
    const u64 src_end = spans.source_end;
    const u64 dst_end = spans.destination_end;
    const u64 src_range = src_end - src_binding;
    const u64 dst_range = dst_end - dst_binding;
    if (rebased.size() < CopyShaderHle::BuiltInMinRecords ||
        Common::OptimizationDisabled(NoBuiltInCopyBit) || !CopyShaderHle::DwordAligned(rebased) ||
        src_range > max_range || dst_range > max_range) {
        runtime.CopyBuffer(*src_buffer, *dst_buffer, rebased);
        return;
    }

    if (!copy_shader_pipeline) {
        copy_shader_pipeline = std::make_unique<CopyShaderHlePipeline>(instance);
    }
    thread_local std::vector<u32> region_words;
    CopyShaderHle::BuildRegionWords(rebased, src_binding, dst_binding, region_words);
    const u64 regions_size = region_words.size() * sizeof(u32);
    VideoCore::StreamBuffer& stream = buffer_cache.GetStreamBuffer();
    const u64 regions_offset = stream.Copy(region_words.data(), regions_size, alignment);

    if (GpuProfiler* profiler = GetGpuProfilerOf(scheduler)) {
        profiler->Mark(CopyLabelKey,
                       [] { return std::string{"copy shader HLE: barrier + dispatch"}; });
    }
    scheduler.EndRendering();
    if (runtime.OverlapsPendingWrite(*src_buffer, src_binding, src_range) ||
        runtime.OverlapsPendingAccess(*dst_buffer, dst_binding, dst_range)) {
        runtime.FlushBarriers();
    }
    scheduler.Record(CopyShaderHleDispatch{
        copy_shader_pipeline->Handle(), copy_shader_pipeline->Layout(), src_buffer->Handle(),
        dst_buffer->Handle(), stream.Handle(), src_binding, src_range, dst_binding, dst_range,
        regions_offset, regions_size, static_cast<u32>(rebased.size())});

    const u64 src_key = reinterpret_cast<u64>(src_buffer);
    const u64 src_last = src_end - 1;
    if (Common::OptimizationDisabled(NoExactSourcePagesBit)) {
        runtime.MarkPendingAccess({src_key, src_binding, src_last}, Runtime::AccessKind::Read);
    } else {
        runtime.MarkPendingAccess({src_key, src_binding & ~PageMask, src_last | PageMask},
                                  Runtime::AccessKind::Read);
    }
    runtime.AddPendingSource(vk::PipelineStageFlagBits2::eComputeShader, {});
    runtime.MarkPendingAccess({reinterpret_cast<u64>(dst_buffer), dst_binding, dst_end - 1},
                              Runtime::AccessKind::Write);
    runtime.AddPendingSource(vk::PipelineStageFlagBits2::eComputeShader,
                             vk::AccessFlagBits2::eShaderWrite);
}

void Rasterizer::OrdinaryDispatch(const ComputePipeline& pipeline) {
    if (!BindPipelineResources(pipeline)) {
        return;
    }
    const std::span<const u32, AmdGpu::Liverpool::NumComputeRegs> regs = ComputeRegisters();
    RecordDispatch(pipeline, {regs[GroupsX], regs[GroupsY], regs[GroupsZ]});
}

void Rasterizer::RecordDispatch(const ComputePipeline& pipeline, const DispatchSize& size) {
    if (BuffersMoved()) {
        // A residency request of this dispatch moved arena memory: its pairs, the indirect
        // arguments' too, are fetched again before anything is recorded.
        RefetchMovedBuffers(nullptr, false);
        DispatchSize moved = size;
        buffer_cache.Relocate(moved.arguments, moved.offset, sizeof(VkDispatchIndirectCommand));
        RecordDispatch(pipeline, moved);
        return;
    }
    if (bindings.barrier_pending) {
        runtime.FlushBarriers();
    }
    scheduler.EndRendering();
    const u64 hash = pipeline.GetStages()[static_cast<u32>(Shader::SwStage::Compute)]->program_hash;
    const bool indirect = size.arguments != nullptr;
    GpuProfiler* profiler = GetGpuProfilerOf(scheduler);
    if (profiler != nullptr && !indirect) {
        profiler->Mark(hash ^ DispatchLabelMix, [&] {
            return fmt::format("dispatch cs {:016x} ({}x{}x{} groups)", hash, size.x, size.y,
                               size.z);
        });
    }
    pipeline.BindResources(std::span{bindings.writes.data(), bindings.write_count},
                           bindings.push_data);
    if (indirect) {
        FrameCapture::OnIndirectDispatch(hash, size.address);
        scheduler.Record(DrawCommands::DispatchIndirect{pipeline.Handle(), size.arguments->Handle(),
                                                        size.offset});
    } else {
        FrameCapture::OnDispatch(hash, size.x, size.y, size.z);
        scheduler.Record(DrawCommands::Dispatch{pipeline.Handle(), size.x, size.y, size.z});
    }
    CommitResourceAccesses(true);
    scheduler.FlushChunks(false);
}

} // namespace Vulkan
