// Binding a stage's buffer resources as storage buffers. A guest buffer's descriptor (V#) is read
// from the stage's bound data, its range clamped to accessible guest memory and made resident in
// the buffer cache; the binding starts at the device's storage alignment below the range and the
// shader adds the remainder, which it reads from its slot's byte of the push data. The
// recompiler's own buffers (flattened resource table, device-address page table, fault buffer,
// GDS, emulated shared memory, user clip planes) come from their own sources.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/memory/guest_access.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

constexpr u32 PaClClipCntl = 0xA204;
constexpr u32 PaClUcp0X = 0xA16F;
constexpr u32 ClipPlaneBytes = 6 * 4 * 4;

using AmdGpu::ComputeDimX;
using AmdGpu::ComputePgmRsrc2;

constexpr u64 BindableAddressLimit = u64{1} << 40;

} // namespace

BindingOffset SplitBindingOffset(u64 offset, u64 alignment) {
    const u64 misalignment = alignment > 1 ? offset % alignment : 0;
    return {offset - misalignment, static_cast<u32>(misalignment)};
}

u32 BindableGuestSize(VAddr address, u64 size) {
    if (address >= BindableAddressLimit) {
        return 0;
    }
    size = std::min({size, BindableAddressLimit - address, u64{std::numeric_limits<u32>::max()}});
    return static_cast<u32>(GuestMemory::AccessibleSpan(address, size));
}

bool Rasterizer::BindStageBuffers(const Shader::Info& info, const PreparedStage* record) {
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        const u32 slot = binding_counters.buffer_index;
        // FitsBindingLimits has checked the pipeline's buffer count against the 40 slots.
        ASSERT(slot < PipelineBindings::MaxBuffers);
        vk::DescriptorBufferInfo binding{VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
        if (const PacketUpload* upload = PacketBindings::Current().UploadFor(info, i)) {
            // Copied into the constant ring when the draw was queued, at an aligned offset. A
            // capture dumps that copy: the guest may have rewritten the buffer since. The copy of
            // the flattened resource table (address 0) is not dumped.
            binding = vk::DescriptorBufferInfo{constant_ring->Handle(), upload->ring_offset,
                                               upload->size};
            if (FrameCapture::Mode() == FrameCapture::Capturing && upload->guest_address != 0 &&
                upload->guest_address < BindableAddressLimit) {
                FrameCapture::DumpBoundBuffer(info.program_hash, slot, upload->guest_address,
                                              constant_ring->Buffer().MappedSpan().data() +
                                                  upload->ring_offset,
                                              upload->size);
            }
            bindings.push_data.buf_offsets[slot] = 0;
        } else {
            switch (resource.kind) {
            case Shader::BufferKind::Guest:
                binding = BindGuestBuffer(info, resource, StageBufferSharp(info, i, record), slot,
                                          alignment);
                break;
            case Shader::BufferKind::FlatBuffer: {
                const std::span<const u32> data = Shader::CompileTimeFlatBuffer(info);
                if (!data.empty()) {
                    if (FrameCapture::Mode() == FrameCapture::Capturing) {
                        FrameCapture::DumpBoundBuffer(info.program_hash, slot, 0, data.data(),
                                                      data.size_bytes());
                    }
                    VideoCore::StreamBuffer& stream = buffer_cache.GetStreamBuffer();
                    const u64 offset = stream.Copy(data.data(), data.size_bytes(), alignment);
                    binding = vk::DescriptorBufferInfo{stream.Handle(), offset, data.size_bytes()};
                }
                break;
            }
            case Shader::BufferKind::PageTable:
                binding = vk::DescriptorBufferInfo{buffer_cache.GetBdaPageTable().Handle(), 0,
                                                   VK_WHOLE_SIZE};
                break;
            case Shader::BufferKind::FaultBuffer:
                binding = vk::DescriptorBufferInfo{
                    buffer_cache.GetFaultManager().GetFaultBuffer().Handle(), 0, VK_WHOLE_SIZE};
                break;
            case Shader::BufferKind::Gds: {
                VideoCore::Buffer& gds = buffer_cache.GetGdsBuffer();
                bindings.barrier_pending |= runtime.OverlapsPendingWrite(gds, 0, gds.SizeBytes());
                binding = vk::DescriptorBufferInfo{gds.Handle(), 0, VK_WHOLE_SIZE};
                break;
            }
            case Shader::BufferKind::SharedMemory: {
                const std::optional<vk::DescriptorBufferInfo> shared =
                    BindSharedMemory(info, alignment);
                if (!shared) {
                    return false;
                }
                binding = *shared;
                break;
            }
            case Shader::BufferKind::ClipPlanes: {
                const std::span<const u32> regs = CurrentRegisterFile();
                if ((regs[PaClClipCntl] & 0x3F) != 0) {
                    VideoCore::StreamBuffer& stream = buffer_cache.GetStreamBuffer();
                    const u64 offset = stream.Copy(&regs[PaClUcp0X], ClipPlaneBytes, alignment);
                    binding = vk::DescriptorBufferInfo{stream.Handle(), offset, ClipPlaneBytes};
                }
                break;
            }
            default:
                UNREACHABLE_MSG("Unexpected buffer type {}", resource.kind);
            }
        }
        bindings.buffer_infos.push_back(binding);
        NextDescriptorWrite(1, vk::DescriptorType::eStorageBuffer).pBufferInfo =
            &bindings.buffer_infos.back();
        binding_counters.buffer_index += 1;
    }
    return true;
}

vk::DescriptorBufferInfo Rasterizer::BindGuestBuffer(const Shader::Info& info,
                                                     const Shader::BufferResource& resource,
                                                     const std::array<u32, 4>& words, u32 slot,
                                                     u64 alignment) {
    const vk::DescriptorBufferInfo null_binding{VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
    const AmdGpu::BufferDescriptor sharp{words};
    const VAddr address = sharp.Base();
    const u64 requested = sharp.Size();
    if (address == 0 || requested == 0) {
        return null_binding;
    }
    const u32 size = BindableGuestSize(address, requested);
    if (size != requested && clamp_warned.insert({info.program_hash, slot}).second) {
        LOG_ERROR(Render, "Clamped size from {} to {} for stage {:#x}", requested, size,
                  info.program_hash);
    }
    if (size == 0) {
        return null_binding; // nothing of it is accessible: an empty range cannot be bound
    }
    if (FrameCapture::Mode() == FrameCapture::Capturing) {
        std::array<u8, FrameCapture::DumpBytes> bytes{};
        GuestMemory::Read(address, bytes.data(), std::min<u64>(size, bytes.size()));
        FrameCapture::DumpBoundBuffer(info.program_hash, slot, address, bytes.data(), size);
    }
    const bool written = resource.is_written != 0;
    const auto [buffer, offset] =
        buffer_cache.EnsureResident(address, size, written, resource.is_formatted != 0);
    const BindingOffset split = SplitBindingOffset(offset, alignment);
    if (split.misalignment % 4 != 0) {
        LOG_WARNING(Render_Vulkan, "Buffer binding in shader {:#x} isn't dword aligned",
                    info.program_hash);
    }
    ASSERT_MSG(split.misalignment <= 0xFF, "AddOffset");
    bindings.push_data.buf_offsets[slot] = static_cast<u8>(split.misalignment);
    bindings.buffer_accesses.push_back({buffer, offset, size, written});
    if (written) {
        texture_cache.ClearAliases(address, size);
        bindings.barrier_pending |= runtime.OverlapsPendingAccess(*buffer, offset, size);
    } else {
        bindings.barrier_pending |= runtime.OverlapsPendingWrite(*buffer, offset, size);
    }
    return {buffer->Handle(), split.aligned, u64{size} + split.misalignment};
}

std::optional<vk::DescriptorBufferInfo> Rasterizer::BindSharedMemory(const Shader::Info& info,
                                                                     u64 alignment) {
    const std::span<const u32, AmdGpu::Liverpool::NumComputeRegs> regs = ComputeRegisters();
    const u64 group_bytes = u64{AmdGpu::Bits(regs[ComputePgmRsrc2], 15, 9)} * 512;
    const u64 size =
        u64{regs[ComputeDimX]} * regs[ComputeDimX + 1] * regs[ComputeDimX + 2] * group_bytes;
    VideoCore::StreamBuffer& stream = buffer_cache.GetStreamBuffer();
    // The group counts and the LDS size are guest registers: a request the ring cannot hold would
    // stop the process in the ring, so the dispatch is dropped instead.
    if (size > stream.SizeBytes()) {
        if (shared_memory_warned.insert(info.program_hash).second) {
            LOG_WARNING(Render_Vulkan,
                        "Emulated shared memory of {} bytes for shader {:#x} does not fit the "
                        "stream buffer; the dispatch is dropped",
                        size, info.program_hash);
        }
        return std::nullopt;
    }
    if (size == 0) {
        return vk::DescriptorBufferInfo{VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
    }
    if (!stream.Map(size, alignment, true)) {
        return std::nullopt;
    }
    const u64 offset = stream.WriteOffset();
    std::memset(stream.MappedSpan().data() + offset, 0, size);
    stream.Commit();
    return vk::DescriptorBufferInfo{stream.Handle(), offset, size};
}

void Rasterizer::RefetchMovedBuffers(const GraphicsPipeline* pipeline, bool indexed) {
    // Pairs taken before a migration by copy point into the old arena: the work's writes would
    // stay there, and the old range is unbound once the GPU has run the migration's tick (a
    // submission during the binding can put the work after it). Relocated only reads the slot
    // table and never migrates, so this one pass leaves every pair current (but a range in two
    // arenas, which it reports).
    bool moved = false;
    for (vk::DescriptorBufferInfo& info : bindings.buffer_infos) {
        if (info.range == VK_WHOLE_SIZE) {
            continue; // null bindings and the cache's own buffers, never arenas
        }
        if (const auto now = buffer_cache.Relocated(static_cast<VkBuffer>(info.buffer), info.offset,
                                                    info.range)) {
            info.buffer = now->first->Handle();
            info.offset = now->second;
            moved = true;
        }
    }
    for (BufferAccess& access : bindings.buffer_accesses) {
        moved |= buffer_cache.Relocate(access.buffer, access.offset, access.size);
    }
    if (pipeline != nullptr) {
        bool vertex_moved = false;
        for (std::size_t i = 0; i < vertex_input.buffers.size(); ++i) {
            if (const auto now = buffer_cache.Relocated(
                    vertex_input.buffers[i], vertex_input.offsets[i], vertex_input.sizes[i])) {
                vertex_input.buffers[i] = now->first->Handle();
                vertex_input.offsets[i] = now->second;
                vertex_moved = true;
            }
        }
        // Their binds were recorded before the draw's last residency request: record them again.
        if (vertex_moved) {
            EmitVertexBuffers(pipeline->UsesDynamicVertexInput());
        }
        if (indexed) {
            if (const auto now = buffer_cache.Relocated(static_cast<VkBuffer>(index_buffer.buffer),
                                                        index_buffer.offset, index_buffer.size)) {
                index_buffer.buffer = now->first->Handle();
                index_buffer.offset = now->second;
                EmitIndexBuffer();
                moved = true;
            }
        }
        moved |= vertex_moved;
    }
    bindings.barrier_pending |= moved;
    bindings.copy_migrations = buffer_cache.CopyMigrations();
}

} // namespace Vulkan
