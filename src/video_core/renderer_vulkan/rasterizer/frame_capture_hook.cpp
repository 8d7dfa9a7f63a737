// The rasterizer's side of the frame capture (frame_capture.h): the pass hook once a render state
// is complete, the draw's contribution to its pass, the images texture binding reports, and the
// detail texts of draws and their vertex buffers. Each runs only while a capture is armed or
// running.

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include <xxhash.h>

#include "core/memory/guest_access.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/target_registers.h"

namespace Vulkan {

namespace {

FrameCapture::CaptureTarget CaptureTargetOf(const VideoCore::Image& image) {
    return {image.info.guest_address, static_cast<u32>(image.info.pixel_format), image.info.width,
            image.info.height};
}

/// Registers only the capture's detail texts read.
namespace DetailRegs {
constexpr u32 PaScScreenScissorTl = 0xA00C;
constexpr u32 PaScWindowScissorTl = 0xA081;
constexpr u32 PaScGenericScissorTl = 0xA090;
constexpr u32 PaScVportScissor0Tl = 0xA094;
constexpr u32 PaClVportXscale = 0xA10F;
constexpr u32 CbBlend0Control = 0xA1E0;
constexpr u32 VgtPrimitiveType = 0xC242;
} // namespace DetailRegs

/// The highest guest address whose texture the draw detail hashes.
constexpr u64 HashedAddressLimit = 0xFF'FFFF'FFFF;

/// XXH3-64 of `size` bytes of guest memory at `address` (zeros where it is not accessible).
u64 HashGuestBytes(VAddr address, u64 size) {
    std::vector<u8> bytes(size);
    GuestMemory::Read(address, bytes.data(), bytes.size());
    return XXH3_64bits(bytes.data(), bytes.size());
}

/// Fills `out` with the bytes at `address` that the draw being recorded reads: on the draw pipe's
/// record thread, from the constant ring's copy of a vertex range the packet copied when the draw
/// was queued (the guest may have rewritten its memory since), zeros past the copied bytes as
/// past accessible memory; otherwise from guest memory now.
void ReadAsDrawn(const ConstantRing* ring, VAddr address, std::span<u8> out) {
    const PacketRange* copy =
        ring != nullptr ? PacketBindings::Current().CopiedRangeHolding(address) : nullptr;
    if (copy == nullptr) {
        GuestMemory::Read(address, out.data(), out.size());
        return;
    }
    const u64 skip = address - copy->begin;
    const u64 taken = std::min<u64>(out.size(), copy->size - skip);
    std::memcpy(out.data(), ring->Buffer().MappedSpan().data() + copy->ring_offset + skip, taken);
    std::fill(out.begin() + taken, out.end(), u8{0});
}

} // namespace

u64 StageHash(const GraphicsPipeline& pipeline, Shader::SwStage stage) {
    const Shader::Info* info = pipeline.GetStages()[static_cast<u32>(stage)];
    return info != nullptr ? info->program_hash : 0;
}

void Rasterizer::CaptureRenderPass(u32 color_count) {
    std::array<FrameCapture::CaptureTarget, NumTargetSlots - 1> colors{};
    FrameCapture::CaptureTarget depth{};
    {
        std::scoped_lock lock{texture_cache.LookupMutex()};
        const auto take = [&](u32 slot) {
            VideoCore::Image& image =
                texture_cache.GetImage(VideoCore::ImageId{render_targets[slot].image_id});
            texture_cache.TouchImage(image);
            return CaptureTargetOf(image);
        };
        for (u32 i = 0; i < color_count; ++i) {
            if (render_targets[i].image_id != NoImage) {
                colors[i] = take(i);
            }
        }
        if (render_targets[DepthSlot].image_id != NoImage) {
            depth = take(DepthSlot);
        }
    }
    FrameCapture::OnRenderPass(std::span{colors.data(), color_count}, depth);
}

void Rasterizer::CaptureDraw(const GraphicsPipeline& pipeline, u64 indices) {
    if (FrameCapture::Mode() == FrameCapture::Off) {
        return;
    }
    FrameCapture::OnDraw(indices, StageHash(pipeline, Shader::SwStage::Vertex),
                         StageHash(pipeline, Shader::SwStage::Fragment));
}

void Rasterizer::CaptureDrawDetail(const GraphicsPipeline& pipeline, u32 count) {
    if (FrameCapture::Mode() == FrameCapture::Off || FrameCapture::State().passes.empty()) {
        return;
    }
    const std::span<const u32> regs = CurrentRegisters().regs;
    const u32 pixel_hash = static_cast<u32>(StageHash(pipeline, Shader::SwStage::Fragment));
    if (FrameCapture::DetailEnabled()) {
        const auto corners = [&](u32 top_left) {
            return std::array<u32, 2>{regs[top_left], regs[top_left + 1]};
        };
        FrameCapture::DrawDetail draw;
        draw.primitive_type = regs[DetailRegs::VgtPrimitiveType];
        draw.count = count;
        draw.pixel_hash = pixel_hash;
        // PA_CL_VPORT_XSCALE, XOFFSET, YSCALE, YOFFSET.
        draw.x_scale = std::bit_cast<f32>(regs[DetailRegs::PaClVportXscale]);
        draw.x_offset = std::bit_cast<f32>(regs[DetailRegs::PaClVportXscale + 1]);
        draw.y_scale = std::bit_cast<f32>(regs[DetailRegs::PaClVportXscale + 2]);
        draw.y_offset = std::bit_cast<f32>(regs[DetailRegs::PaClVportXscale + 3]);
        draw.screen_scissor = corners(DetailRegs::PaScScreenScissorTl);
        draw.generic_scissor = corners(DetailRegs::PaScGenericScissorTl);
        draw.viewport_scissor = corners(DetailRegs::PaScVportScissor0Tl);
        draw.window_scissor = corners(DetailRegs::PaScWindowScissorTl);
        std::string text = FormatDrawDetail(draw);
        if (const Shader::Info* pixel =
                pipeline.GetStages()[static_cast<u32>(Shader::SwStage::Fragment)]) {
            for (const Shader::ImageResource& image : pixel->images) {
                const std::array<u32, 8> sharp = Shader::ReadImageSharp(*pixel, image);
                const u64 address = FrameCapture::TextureDetailAddress(sharp);
                const u64 hash =
                    address != 0 && address <= HashedAddressLimit
                        ? HashGuestBytes(address, FrameCapture::TextureDetailBytes(sharp))
                        : 0;
                text += FrameCapture::FormatTextureDetail(sharp, hash);
            }
        }
        FrameCapture::AppendToNote(text);
    }
    FrameCapture::AppendToNote(FrameCapture::FormatBlendLine(
        pixel_hash, count, regs[DetailRegs::CbBlend0Control], regs[TargetRegs::DbDepthControl],
        regs[TargetRegs::CbColor0Base], regs[TargetRegs::CbColor0Base + 4]));
}

void Rasterizer::CaptureVertexBuffer(const AmdGpu::BufferDescriptor& descriptor) {
    if (!FrameCapture::DetailEnabled() || FrameCapture::Mode() == FrameCapture::Off ||
        FrameCapture::State().passes.empty()) {
        return;
    }
    const VAddr address = descriptor.Base();
    std::vector<u8> bytes(std::min(descriptor.Size(), FrameCapture::VertexDetailHashBytes));
    ReadAsDrawn(constant_ring.get(), address, bytes);
    const u64 hash = XXH3_64bits(bytes.data(), bytes.size());
    if (hash == 0) {
        return;
    }
    std::vector<u8> records(
        FrameCapture::VertexDetailRecordBytes(descriptor.Stride(), descriptor.NumRecords()));
    ReadAsDrawn(constant_ring.get(), address, records);
    FrameCapture::AppendToNote(FrameCapture::FormatVertexBufferDetail(
        descriptor.Stride(), descriptor.NumRecords(), descriptor.Size(), hash, records));
}

void Rasterizer::CaptureBoundImage(const VideoCore::Image& image, bool written) {
    FrameCapture::CaptureState& state = FrameCapture::State();
    if (state.pending_resources.size() < FrameCapture::MaxPendingResources) {
        state.pending_resources.push_back({CaptureTargetOf(image), static_cast<u8>(written)});
    }
}

} // namespace Vulkan
