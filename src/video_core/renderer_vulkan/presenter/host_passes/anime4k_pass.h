#pragma once

// Vulkan::HostPasses::Anime4KPass: chains of compute stages over the game's finished frame, each
// stage reading the source or earlier stages' outputs. Mode 1 and mode 2 (the anime4k setting)
// each have a same-size chain and a doubling chain, four chains in all (A and C for mode 1, B and
// D for mode 2). The pass owns the four chains; a chain's pipelines and images are made on its
// first use and kept, its images remade only when the size changes.
//
// Threads: used only by the thread that prepares frames; no lock.

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pass_commands.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::HostPasses {

class Anime4KPass {
public:
    /// An input of a stage that reads the pass's source rather than an earlier stage.
    static constexpr u8 SourceInput = 0xFF;

    /// One stage of a chain (constant data).
    struct Stage {
        const u32* code;
        u64 num_words;
        u32 scale;      ///< output size = the size argument x scale (1 or 2)
        u32 num_inputs; ///< 1 to 8
        /// Per input: SourceInput, or the index of an earlier stage of the chain; SourceInput
        /// after the last input.
        std::array<u8, 8> inputs;
    };

    /// One chain with what it has made.
    struct Variant {
        const Stage* stages = nullptr;
        u64 num_stages = 0;
        std::vector<vk::Pipeline> pipelines; ///< one per stage, owned by the pass's pipeline
                                             ///< table; empty until first used
        std::vector<PassImage> images;       ///< one output per stage; empty until made
        u32 width = 0;                       ///< the size argument the images were made for
        u32 height = 0;
    };

    enum Chain : u32 { ChainA, ChainB, ChainC, ChainD };

    /// What runs for a game image of w x h in a frame of fw x fh.
    struct Plan {
        bool runs = false;
        Chain same_size = ChainA;
        bool doubles = false; ///< the doubling chain follows the same-size one
    };
    /// Nothing for an HDR frame or a mode other than 1 and 2; else the mode's same-size chain,
    /// followed by its doubling chain when the frame is more than 1.2 times the image in both
    /// directions.
    static Plan PlanFor(s32 mode, bool hdr, u32 w, u32 h, u32 fw, u32 fh);

    /// The stages of a chain.
    static std::span<const Stage> StagesOf(Chain chain);

    /// What Run leaves for the later passes.
    struct Result {
        vk::ImageView view; ///< null when nothing ran
        u32 width = 0;
        u32 height = 0;
        bool doubled = false;
    };

    Anime4KPass() = default;
    ~Anime4KPass();
    Anime4KPass(const Anime4KPass&) = delete;
    Anime4KPass& operator=(const Anime4KPass&) = delete;

    /// Builds the sampler, set layout and pipeline layout; the four chains start without
    /// pipelines or images. Failures stop the process ("Failed to create anime4k sampler:
    /// vk::Result=..." and the like).
    void Create(vk::Device device, VkMemory::Allocator* allocator);

    /// Runs the chains PlanFor chooses on `source` (w x h, SHADER_READ_ONLY_OPTIMAL, viewed as
    /// `view_format`) for a frame of fw x fh; `linear` is set for the two sRGB view formats.
    /// With nothing to run the result's view is null.
    Result Run(vk::CommandBuffer cmdbuf, s32 mode, bool hdr, vk::ImageView source,
               vk::Format view_format, u32 w, u32 h, u32 fw, u32 fh);

    /// Runs `variant` on `source` (SHADER_READ_ONLY_OPTIMAL) with size argument w x h; returns
    /// the last stage's view, in SHADER_READ_ONLY_OPTIMAL with its writes visible to every later
    /// command.
    vk::ImageView Prepare(vk::CommandBuffer cmdbuf, Variant& variant, vk::ImageView source, u32 w,
                          u32 h, bool linear);

    Variant& GetVariant(Chain chain) { return variants[chain]; }

    /// The number of distinct compute pipelines made so far (one per stage shader).
    size_t PipelineCount() const { return pipelines.size(); }

private:
    void DestroyImages(Variant& variant);
    /// The pipeline of `stage`'s shader, made on first use and shared by every stage of every
    /// chain that runs the same code.
    vk::Pipeline PipelineFor(const Stage& stage);

    vk::Device device;
    VkMemory::Allocator* allocator = nullptr;
    vk::Sampler sampler;
    vk::DescriptorSetLayout descriptor_set_layout;
    vk::PipelineLayout pipeline_layout;
    std::array<Variant, 4> variants;
    /// One pipeline per distinct stage shader, keyed by its code; owned.
    std::vector<std::pair<const u32*, vk::Pipeline>> pipelines;
};

} // namespace Vulkan::HostPasses
