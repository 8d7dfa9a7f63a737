// The rasterizer's side of the frame capture (frame_capture.h): the pass hook once a render state
// is complete, the draw's contribution to its pass, and the images texture binding reports. Each
// runs only while a capture is armed or running.

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"

namespace Vulkan {

namespace {

FrameCapture::CaptureTarget CaptureTargetOf(const VideoCore::Image& image) {
    return {image.info.guest_address, static_cast<u32>(image.info.pixel_format), image.info.width,
            image.info.height};
}

u64 StageHash(const GraphicsPipeline& pipeline, Shader::SwStage stage) {
    const Shader::Info* info = pipeline.GetStages()[static_cast<u32>(stage)];
    return info != nullptr ? info->program_hash : 0;
}

} // namespace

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

void Rasterizer::CaptureBoundImage(const VideoCore::Image& image, bool written) {
    FrameCapture::CaptureState& state = FrameCapture::State();
    if (state.pending_resources.size() < FrameCapture::MaxPendingResources) {
        state.pending_resources.push_back({CaptureTargetOf(image), static_cast<u8>(written)});
    }
}

} // namespace Vulkan
