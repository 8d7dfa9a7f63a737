#pragma once

// Vulkan::HostPasses::FsrPass: FSR 1 over the game's finished frame: an EASU dispatch from the
// source to the output size, optionally followed by an RCAS dispatch at the output size, into one
// of `num_frames` per-frame image sets used in rotation. The presenter builds it once and runs it
// between the Anime4K pass and the post-processing pass when RunsFor says so.
//
// Threads: used only by the thread that prepares frames; no lock.

#include <array>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pass_commands.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::HostPasses {

class FsrPass {
public:
    /// Per-frame choices, from the settings record.
    struct Settings {
        bool enable = false;           ///< the fsr1 setting
        bool use_rcas = false;         ///< the rcas setting
        float rcas_attenuation = 0.0f; ///< sharpening attenuation in stops (0 sharpest, 2)
    };

    /// The push constants of both shaders: five 4 x u32 vectors.
    struct Constants {
        std::array<u32, 4> const0{};
        std::array<u32, 4> const1{};
        std::array<u32, 4> const2{};
        std::array<u32, 4> const3{};
        std::array<u32, 4> sample{};
    };
    static_assert(sizeof(Constants) == 80);

    /// One per-frame set of images.
    struct Img {
        u8 id = 0;
        bool dirty = true; ///< the images must be (re)made before use
        PassImage intermediary_image;
        PassImage output_image;
    };

    /// The settings of the fsr1 and rcas switches and the rcas_strength percentage: a strength
    /// above 100 (compared unsigned, so negative ones too) gives attenuation 0.5, else
    /// 2 x (1 - strength / 100).
    static Settings SettingsFrom(bool fsr1, bool rcas, s32 rcas_strength);
    /// Whether the pass runs for a source of w x h and a frame of fw x fh: upscaling in both
    /// directions with FSR on, or sharpening at equal size with RCAS on.
    static bool RunsFor(u32 w, u32 h, u32 fw, u32 fh, const Settings& settings);
    /// Workgroups of either dispatch for an output of fw x fh (one per 16 x 16 block).
    static std::array<u32, 2> DispatchGroups(u32 fw, u32 fh);
    /// EASU's constants for a source of w x h and an output of fw x fh; Sample.x = `square`.
    static Constants EasuConstants(u32 w, u32 h, u32 fw, u32 fh, bool square);
    /// RCAS's constants: sharpness 2^-attenuation as float bits and as two packed halves;
    /// Sample.x = `square`.
    static Constants RcasConstants(float attenuation, bool square);
    /// `value` as a half float by the table method: the float's sign and exponent index a base
    /// and a shift, the result is base + (mantissa >> shift); no rounding, values beyond the half
    /// range give the largest finite half.
    static u16 ToHalf(float value);

    FsrPass() = default;
    ~FsrPass();
    FsrPass(const FsrPass&) = delete;
    FsrPass& operator=(const FsrPass&) = delete;

    /// Builds the sampler, set layout, pipeline layout and both pipelines, and `num_frames` image
    /// sets without images. Every failure stops the process ("Failed to create upscaling sampler:
    /// vk::Result=..." and the like).
    void Create(vk::Device device, VkMemory::Allocator* allocator, u32 num_frames);

    /// Records EASU (and RCAS when `settings.use_rcas`) from `source` (w x h,
    /// SHADER_READ_ONLY_OPTIMAL) to fw x fh; returns the output view, in SHADER_READ_ONLY_OPTIMAL
    /// with its writes visible to every later command. `hdr`: the frame is HDR, so the last
    /// dispatch squares the colour channels.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView source, u32 w, u32 h, u32 fw,
                         u32 fh, const Settings& settings, bool hdr);

private:
    void MakeImages(Img& set);

    vk::Device device;
    VkMemory::Allocator* allocator = nullptr;
    u32 num_frames = 0;
    vk::DescriptorSetLayout descriptor_set_layout;
    vk::Sampler sampler;
    vk::PipelineLayout pipeline_layout;
    vk::Pipeline easu_pipeline;
    vk::Pipeline rcas_pipeline;
    vk::Extent2D cur_size{};
    u32 cur_image = 0;
    std::vector<Img> images;
};

} // namespace Vulkan::HostPasses
