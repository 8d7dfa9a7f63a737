#pragma once

// Vulkan::HostPasses::PostProcessingPass: the last host pass of every prepared frame. One
// full-screen triangle samples the current picture (the game's display image, or what the Anime4K
// or FSR pass made of it) and writes it into the presenter's frame, which has the window's size
// and the swapchain's format: resampled to the frame (bilinear when enlarging, a box filter of up
// to 4 x 4 taps with optional contrast-adaptive sharpening when reducing), sRGB data seen through
// a linear view decoded, and the result encoded with an sRGB curve that `gamma` bends unless the
// frame is HDR.
//
// Threads: created during the presenter's set-up; Render runs on the thread that prepares frames.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::HostPasses {

class PostProcessingPass {
public:
    /// The fragment shader's push constants (its block `settings`), 16 bytes.
    struct Settings {
        float gamma = 1.0f; ///< bends the output curve; 1.0 gives the standard sRGB curve
        s32 hdr = 0;        ///< 1: the frame goes to an HDR swapchain, write linear values
        s32 srgb_input = 0; ///< 1: the source holds sRGB-encoded values seen through a linear view
        float sharpen = 0.0f; ///< strength of the sharpening after a reduction; 0 = off
    };
    static_assert(sizeof(Settings) == 16);

    PostProcessingPass() = default;
    ~PostProcessingPass();
    PostProcessingPass(const PostProcessingPass&) = delete;
    PostProcessingPass& operator=(const PostProcessingPass&) = delete;

    /// Builds the set layout, pipeline layout, pipeline (dynamic rendering into `frame_format`)
    /// and sampler. Every failure stops the process ("Failed to create pp descriptor set layout:
    /// vk::Result=..." and the like). Called once.
    void Create(vk::Device device, vk::Format frame_format);

    /// The sRGB format of `frame_format` (R8G8B8A8 or B8G8R8A8), in which a view of a frame
    /// (made mutable-format) lets the attachment do the standard sRGB encode; undefined for
    /// other frame formats. Valid after Create.
    vk::Format EncodingViewFormat() const {
        return encoding_format;
    }

    /// Records the draw of `source` (SHADER_READ_ONLY_OPTIMAL) into the frame of
    /// frame_width x frame_height: `frame_image` must be in COLOR_ATTACHMENT_OPTIMAL and is left
    /// in GENERAL, its writes visible to later fragment-shader reads. `frame_encoding_view`, when
    /// given, views the frame in EncodingViewFormat: with the standard curve (gamma 1, not HDR)
    /// the draw goes through it and the attachment encodes, the same values as the shader's
    /// curve for less work per pixel.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView source, vk::Image frame_image,
                vk::ImageView frame_view, u32 frame_width, u32 frame_height,
                const Settings& settings, vk::ImageView frame_encoding_view = {}) const;

private:
    vk::Device device;
    vk::Pipeline pipeline;
    vk::Pipeline encoding_pipeline; ///< draws linear values into an sRGB view of the frame
    vk::Format encoding_format = vk::Format::eUndefined;
    vk::PipelineLayout pipeline_layout;
    vk::DescriptorSetLayout descriptor_set_layout;
    vk::Sampler sampler;
};

} // namespace Vulkan::HostPasses
