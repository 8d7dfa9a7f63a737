// Beginning rendering: the render-target bindings of the draw become a RenderState (up to eight
// colour attachments and one depth/stencil attachment with their views, layouts, clear-on-load
// flags and values, and the render area). On the way the target images are brought up to date,
// transitioned to attachment layouts, pending CMASK/HTILE fast clears are consumed as clears on
// load, and the depth target's stencil plane gets its companion image.
//
// The scheduler continues the running pass when the new state equals its current one byte for
// byte, so the state is zero-filled before any field is written. The render-state memo returns
// the previous state unchanged when nothing it was built from changed; a state that clears an
// attachment on load, or renders with a feedback loop, is never remembered, so no clear is ever
// skipped by a memo hit.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/color_clear_value.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

/// Disabled-optimisations bit: no render-state memo.
constexpr u64 NoRenderStateMemoBit = u64{1} << 44;

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Set by the first refusal in SquarePass, so its warning is logged once per process.
std::atomic<bool> square_warned{false};

// Reads the environment on the first call and keeps the answer, so later changes to the variable
// have no effect. An unset variable means on; a value that starts with '0' means off.
bool SquarePassSwitch() {
    static const bool on = [] {
        const char* value = std::getenv("ZQ_SQUARE_PASS");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

/// Takes bit (layer mod 32) out of a metadata entry's clear mask; whether it was set.
bool ConsumeClearBit(VideoCore::SurfaceMetadata& entry, u32 layer) {
    // With a mask of 0b110, layer 1 returns true and leaves 0b100; asking again returns false. A
    // pending clear is thus handed out once, and the caller that receives it has to perform it.
    const u32 bit = 1u << (layer % 32);
    const bool set = (entry.clear_mask & bit) != 0;
    entry.clear_mask &= ~bit;
    return set;
}

// Limits a barrier to the levels and layers the view covers.
VideoCore::SubresourceRange RangeOf(const VideoCore::ImageViewInfo& view) {
    return {view.base_level, view.base_layer, view.level_count, view.layer_count};
}

// Picks the layout from what the draw may write. With a stencil plane, depth writes select the
// fully writable layout whatever the stencil state; without them, an enabled stencil test still
// needs a writable stencil aspect beside read-only depth.
vk::ImageLayout DepthLayout(bool has_stencil, bool stencil_enable, bool depth_writes) {
    if (!has_stencil) {
        return depth_writes ? vk::ImageLayout::eDepthAttachmentOptimal
                            : vk::ImageLayout::eDepthReadOnlyOptimal;
    }
    if (depth_writes) {
        return vk::ImageLayout::eDepthStencilAttachmentOptimal;
    }
    return stencil_enable ? vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal
                          : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
}

/// Whether the draw has a depth surface (read base and format set), as the memo key holds it.
bool DepthValid(std::span<const u32> regs) {
    return regs[TargetRegs::DbZReadBase] != 0 && AmdGpu::Bits(regs[TargetRegs::DbZInfo], 0, 2) != 0;
}

/// Whether the draw has a stencil surface (read base set, 8-bit format), as the memo key holds it.
bool StencilValid(std::span<const u32> regs) {
    return regs[TargetRegs::DbStencilReadBase] != 0 && (regs[TargetRegs::DbStencilInfo] & 1) != 0;
}

} // namespace

// Gives the squaring pipeline for a draw that leaves depth and stencil alone, and a null pipeline
// otherwise. An enabled stencil test is enough to refuse, even if its operations would change
// nothing.
vk::Pipeline Rasterizer::SquarePass(const TargetPipelineInfo& pipeline) const {
    using namespace TargetRegs;
    if (!pipeline.squaring_pass || !SquarePassSwitch()) {
        return {};
    }
    const std::span<const u32> regs = CurrentRegisterFile();
    const DepthControl control{regs[DbDepthControl]};
    // Depth counts as written only with the test on, writes on and a depth surface present; the
    // last part is the same test as DepthValid.
    const bool writes_depth = control.ZEnable() && control.ZWriteEnable() &&
                              regs[DbZReadBase] != 0 && AmdGpu::Bits(regs[DbZInfo], 0, 2) != 0;
    if (!writes_depth && !control.StencilEnable()) {
        return pipeline.squaring_pass;
    }
    // The exchange returns the old value, so one caller sees false and logs, even if several
    // arrive together.
    if (!square_warned.exchange(true)) {
        LOG_WARNING(Render_Vulkan,
                    "Scaled MIN/MAX blend not squared: the draw writes depth or stencil");
    }
    return {};
}

// Gathers what a built state depends on: targets and their views, sample counts, the texture cache
// generation, and the depth and stencil registers. Slots without an image keep the default view,
// so leftovers in an unused binding cannot cause a mismatch.
RenderStateMemo::Key Rasterizer::RenderStateKey(const TargetPipelineInfo& pipeline,
                                                std::span<const u32> regs) const {
    using namespace TargetRegs;
    RenderStateMemo::Key key{};
    // The number of slots up to the highest bound one, not the number of set bits: a mask of
    // 0b0101 gives 3, so slot 1 is inside the range though its bit is clear.
    const u32 count = static_cast<u32>(std::bit_width(pipeline.mrt_mask & 0xFF));
    for (u32 slot = 0; slot < NumTargetSlots; ++slot) {
        const u32 id = KeyedTarget(slot, count);
        key.image_ids[slot] = id;
        if (id != NoImage) {
            key.views[slot] = render_targets[slot].desc.view_info;
        }
    }
    key.mrt_mask = pipeline.mrt_mask;
    key.num_samples = pipeline.num_samples;
    key.color_samples = pipeline.color_samples;
    key.generation = texture_cache.Generation();
    key.depth_control = regs[DbDepthControl];
    key.depth_valid = DepthValid(regs);
    key.stencil_valid = StencilValid(regs);
    return key;
}

// Has to test the same fields that RenderStateKey fills. A field added there but not here would
// let a stale state be returned as a hit.
bool Rasterizer::RenderStateKeyMatches(const RenderStateMemo::Key& stored,
                                       const TargetPipelineInfo& pipeline,
                                       std::span<const u32> regs) const {
    // Field by field against what RenderStateKey would build, without building it: the stored
    // key came from RenderStateKey, so an unbound slot's view there is the default one.
    using namespace TargetRegs;
    if (stored.mrt_mask != pipeline.mrt_mask || stored.num_samples != pipeline.num_samples ||
        // As one word: the array's own comparison is a library call.
        std::bit_cast<u64>(stored.color_samples) != std::bit_cast<u64>(pipeline.color_samples) ||
        stored.depth_control != regs[DbDepthControl] ||
        stored.depth_valid != static_cast<u8>(DepthValid(regs)) ||
        stored.stencil_valid != static_cast<u8>(StencilValid(regs)) ||
        stored.generation != texture_cache.Generation()) {
        return false;
    }
    // The per-slot comparison comes last, after the single-word tests have had their chance to
    // reject. Views are compared only for slots with an image, as the other slots' views play no
    // part in the state.
    const u32 count = static_cast<u32>(std::bit_width(pipeline.mrt_mask & 0xFF));
    for (u32 slot = 0; slot < NumTargetSlots; ++slot) {
        const u32 id = KeyedTarget(slot, count);
        if (stored.image_ids[slot] != id ||
            (id != NoImage && !(stored.views[slot] == render_targets[slot].desc.view_info))) {
            return false;
        }
    }
    return true;
}

// Prints when the low 18 bits of the lookup count are all set, which after a reset means 262143
// lookups. The sum covers earlier draws, since the current one is counted after this call.
void Rasterizer::ReportRenderStateMemo() {
    if (!Common::FrameStatsEnabled() ||
        ((render_state_memo.hits + render_state_memo.misses) & 0x3FFFF) != 0x3FFFF) {
        return;
    }
    std::printf("Render state memo: %llu hits, %llu misses; texture sets: %llu hits, %llu misses\n",
                static_cast<unsigned long long>(render_state_memo.hits),
                static_cast<unsigned long long>(render_state_memo.misses),
                static_cast<unsigned long long>(texture_set_counters.hits),
                static_cast<unsigned long long>(texture_set_counters.misses));
    std::printf("  texture set misses: other key %llu, generation %llu, image check %llu, other "
                "%llu\n",
                static_cast<unsigned long long>(texture_set_counters.other_key),
                static_cast<unsigned long long>(texture_set_counters.generation),
                static_cast<unsigned long long>(texture_set_counters.image_check),
                static_cast<unsigned long long>(texture_set_counters.other));
    // Both sets of counters restart together, so a report covers the time since the last one.
    render_state_memo.hits = 0;
    render_state_memo.misses = 0;
    texture_set_counters = {};
}

// Decides whether the remembered state can serve this draw, with the cheap tests first. A pass
// must be open, the key must match, the open pass must have the remembered state, and no target
// may have gained a flag that calls for other work.
bool Rasterizer::RenderStateMemoHit(const TargetPipelineInfo& pipeline,
                                    std::span<const u32> regs) {
    // The key does not hold DbRenderControl, from which BeginDepthAttachment takes its clear
    // enables, so a draw with either of the low two bits set goes the full way.
    if (!render_state_memo.valid || !scheduler.IsRendering() ||
        (regs[TargetRegs::DbRenderControl] & 3) != 0 ||
        !RenderStateKeyMatches(render_state_memo.key, pipeline, regs)) {
        return false;
    }
    // The open pass's state changes only when a pass is opened, and the memo's only when it is
    // stored: one comparison per pass.
    const u64 pass = scheduler.RenderPassesOpened();
    if (render_state_memo.checked_pass != pass) {
        // Another pass may have been opened since the state was stored. If it differs, returning
        // the remembered state would skip the barriers its targets may need by now.
        if (!(scheduler.CurrentRenderState() == render_state_memo.state)) {
            return false;
        }
        render_state_memo.checked_pass = pass;
    }
    std::scoped_lock lock{texture_cache.LookupMutex()};
    // The loop does not stop at the first unsuitable image, so the remaining targets are touched
    // as well.
    bool clean = true;
    for (const u32 id : render_state_memo.key.image_ids) {
        if (id == NoImage) {
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{id});
        texture_cache.TouchImage(image);
        // An image also bound as a texture needs the feedback-loop path, and one marked for
        // rebinding has to be looked up again; the full build does both.
        clean = clean && (image.binding_flags &
                          (VideoCore::BoundAsTexture | VideoCore::NeedsRebind)) == 0;
    }
    return clean;
}

// Returns the image id to render to for `slot`, which must have an image bound. An image marked
// NeedsRebind is looked up again from the binding's description, and the binding is updated to the
// result. The first lock ends before FindImage is called and is taken anew for the flags.
u32 Rasterizer::RebindReplacedTarget(u32 slot) {
    RenderTargetBinding& binding = render_targets[slot];
    {
        std::scoped_lock lock{texture_cache.LookupMutex()};
        VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{binding.image_id});
        texture_cache.TouchImage(image);
        if ((image.binding_flags & VideoCore::NeedsRebind) == 0) {
            return binding.image_id;
        }
    }
    // The slot's cached target info was made for the replaced image, so it is stamped with an
    // all-ones generation.
    target_info_cache.slots[slot].generation = ~u64{0};
    const u32 id = texture_cache.FindImage(binding.desc).index;
    bindings.AddBoundImage(id);
    binding.image_id = id;
    std::scoped_lock lock{texture_cache.LookupMutex()};
    VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{id});
    texture_cache.TouchImage(image);
    // The flag belongs to the image, not the slot, so the replacement has to be marked itself.
    image.binding_flags |= VideoCore::BoundAsRenderTarget;
    return id;
}

// Tells whether one of the first `count` colour targets is also bound for shader writes. It goes
// on after the first find so that every such image is reported, once per image serial.
bool Rasterizer::TargetAlsoWritten(u32 count) {
    bool refused = false;
    for (u32 i = 0; i < count; ++i) {
        const u32 id = render_targets[i].image_id;
        if (id == NoImage) {
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{id});
        if ((image.binding_flags & VideoCore::BoundWithWrite) == 0) {
            continue;
        }
        refused = true;
        if (storage_target_warned.insert(image.serial).second) {
            LOG_ERROR(Render_Vulkan,
                      "Having image both as storage and render target is unsupported");
        }
    }
    return refused;
}

// Returns a copy, which stays intact when a later draw rebuilds or replaces the state behind the
// pointer.
std::optional<RenderState> Rasterizer::BeginRenderingFull(const TargetPipelineInfo& pipeline) {
    const RenderState* const state = BeginRenderingState(pipeline);
    if (state == nullptr) {
        return std::nullopt;
    }
    return *state;
}

// Returns the state to render with, or null when the draw is refused. The pointer leads to the
// memo or to `built_render_state`, both members that later calls overwrite, so use it before the
// next call or copy it.
const RenderState* Rasterizer::BeginRenderingState(const TargetPipelineInfo& pipeline) {
    using namespace TargetRegs;
    const std::span<const u32> regs = CurrentRegisterFile();
    const u32 count = static_cast<u32>(std::bit_width(pipeline.mrt_mask & 0xFF));
    // Refused before the memo is consulted: such a draw is not counted, and a remembered state
    // stays valid for the next one.
    if (TargetAlsoWritten(count)) {
        attachment_feedback_loop = 0;
        return nullptr;
    }

    ReportRenderStateMemo();
    // A memo hit would skip the frame capture's pass hook.
    const bool capture = FrameCapture::Mode() != FrameCapture::Off;
    // The mask is read on each call, so a change takes effect with the next draw.
    const bool memo_in_use =
        (Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) &
         NoRenderStateMemoBit) == 0 &&
        !capture;
    if (memo_in_use) {
        if (RenderStateMemoHit(pipeline, regs)) {
            // Clears what an earlier draw may have left; a remembered state has no feedback loop.
            attachment_feedback_loop = 0;
            render_state_memo.hits += 1;
            return &render_state_memo.state;
        }
        render_state_memo.misses += 1;
    }
    // Built only on a miss, and before the attachments are looked at (a replaced target is looked
    // up again below), as the memo's check compares it with the bindings of the next draw.
    RenderStateMemo::Key key{};
    if (memo_in_use) {
        key = RenderStateKey(pipeline, regs);
    }
    // Dropped before the work below changes images and bindings, and made valid again only at the
    // end, if the new state may be remembered.
    render_state_memo.valid = false;
    attachment_feedback_loop = 0;

    RenderState& state = built_render_state;
    // The member is reused from draw to draw, so this also removes attachments of the previous
    // state from slots the loop skips.
    std::memset(&state, 0, sizeof(state));
    const VkPhysicalDeviceLimits& limits = instance.GetProperties().limits;
    // The area starts at the device limit, capped to what the state's 16-bit fields hold, and
    // shrinks to the smallest attachment. A draw without attachments keeps the starting size.
    u32 width = std::min<u32>(limits.maxFramebufferWidth, 0xFFFF);
    u32 height = std::min<u32>(limits.maxFramebufferHeight, 0xFFFF);
    u32 layers = 0xFFFF;
    state.num_color_attachments = static_cast<u16>(count);
    bool any_clear = false;

    for (u32 i = 0; i < count; ++i) {
        // The slot keeps its index and a zeroed record, so later attachments do not move down.
        if (render_targets[i].image_id == NoImage) {
            continue;
        }
        const u32 id = RebindReplacedTarget(i);
        const RenderTargetBinding& binding = render_targets[i];
        const ColorTargetBlock block = ColorTargetBlock::Of(regs, i);
        VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{id});
        // A sample count of 0 is taken as 1. The last argument below is true only for an image
        // with a single level and a single layer.
        const u32 samples = std::max<u32>(pipeline.color_samples[i], 1);
        runtime.SetBackingSamples(image, samples,
                                  image.info.levels == 1 && image.info.layers == 1);
        const VideoCore::ImageView& view =
            texture_cache.PrepareRenderTarget(VideoCore::ImageId{id}, binding.desc);
        // Handle and info are copied out, so nothing below uses the view reference; the image too
        // is fetched again before its barriers.
        const vk::ImageView view_handle = *view.image_view;
        const VideoCore::ImageViewInfo view_info = view.info;

        bool clear = false;
        {
            std::scoped_lock lock{texture_cache.LookupMutex()};
            auto& metadata = texture_cache.SurfaceMetadataMap();
            // The register holds the address in units of 256 bytes: 0x1234 stands for 0x123400,
            // the form the map is keyed by.
            const auto it = metadata.find(u64{block.cmask} << 8);
            if (it != metadata.end()) {
                // The bit is gone after this, so the clear has to reach the state below or it
                // would be lost.
                clear = ConsumeClearBit(it.value(), view_info.base_layer);
            }
        }

        VideoCore::Image& target = texture_cache.GetImage(VideoCore::ImageId{id});
        const vk::PipelineStageFlags2 stage = Stage::eColorAttachmentOutput;
        const vk::AccessFlags2 access = Access::eColorAttachmentRead | Access::eColorAttachmentWrite;
        vk::ImageLayout layout = vk::ImageLayout::eColorAttachmentOptimal;
        // A plain target needs a barrier for the view's range only. The result is OR-ed in, so
        // barriers already pending for the draw are not forgotten.
        if ((target.binding_flags & VideoCore::BoundAsTexture) == 0) {
            bindings.barrier_pending |= target.GetBarriers(runtime, layout, stage, access,
                                                           RangeOf(view_info));
        } else {
            // The image is sampled and rendered to in the same draw. Barriers collected so far are
            // flushed first, then the image moves to a layout that permits both uses, with no
            // range given.
            runtime.FlushBarriers();
            layout = instance.IsAttachmentFeedbackLoopSupported()
                         ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                         : vk::ImageLayout::eGeneral;
            bindings.barrier_pending |= target.GetBarriers(runtime, layout, stage, access);
            attachment_feedback_loop = 1;
        }

        // Size of the mip level being rendered: a width of 1920 at level 3 gives 240, and a width
        // of 4 at level 3 shifts to 0 and is raised to 1.
        width = std::min(width, std::max(1u, target.info.width >> view_info.base_level));
        height = std::min(height, std::max(1u, target.info.height >> view_info.base_level));
        layers = std::min(layers, view_info.layer_count);

        RenderState::ColorAttachment& record = state.color_attachments[i];
        record.image_view = reinterpret_cast<u64>(static_cast<VkImageView>(view_handle));
        record.image_layout = static_cast<u32>(layout);
        // The value is written only for a clear. Otherwise it stays zero, so a changed clear
        // register alone does not make two equal passes differ byte for byte.
        if (clear) {
            const vk::ClearValue value = ColorBufferClearValue(block);
            std::memcpy(&record.clear_value, &value, sizeof(record.clear_value));
        }
        record.clear = clear ? 1 : 0;
        any_clear = any_clear || clear;
        target.carried_state |= VideoCore::UsageColorTarget;
    }

    if (render_targets[DepthSlot].image_id != NoImage) {
        // The call stands on the left of `||` on purpose: with `any_clear` first, a colour clear
        // would skip the depth attachment altogether.
        any_clear = BeginDepthAttachment(state, regs, width, height, layers) || any_clear;
    }

    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    // 0xFFFF means no attachment lowered the count; such a pass gets one layer.
    state.num_layers = static_cast<u16>(layers == 0xFFFF ? 1 : layers);

    if (memo_in_use && attachment_feedback_loop == 0 && !any_clear) {
        render_state_memo.key = key;
        render_state_memo.state = state;
        // Forgets the pass checked for the previous state, so the next lookup compares the new
        // state with the open pass before trusting it.
        render_state_memo.checked_pass = 0;
        render_state_memo.valid = true;
    }
    if (capture) {
        CaptureRenderPass(count);
    }
    return &state;
}

// Fills the depth/stencil part of `state`, narrows width, height and layers further from what the
// colour targets left, and returns whether depth or stencil is cleared on load. The depth slot
// must have an image.
bool Rasterizer::BeginDepthAttachment(RenderState& state, std::span<const u32> regs, u32& width,
                                      u32& height, u32& layers) {
    using namespace TargetRegs;
    const u32 id = RebindReplacedTarget(DepthSlot);
    const RenderTargetBinding& binding = render_targets[DepthSlot];
    {
        VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{id});
        image.render_target = true;
        image.carried_state |= VideoCore::UsageDepthTarget;
    }
    texture_cache.RefreshUnlessCurrent(VideoCore::ImageId{id});

    const VideoCore::ImageInfo& info = binding.desc.info;
    if (info.htile_address != 0) {
        std::scoped_lock lock{texture_cache.LookupMutex()};
        VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{id});
        // An existing entry is kept along with its pending clears. A new one starts from the
        // image's own mask, so clears recorded there can be consumed below when the register gives
        // the same address.
        texture_cache.SurfaceMetadataMap().try_emplace(
            info.htile_address, VideoCore::SurfaceMetadata{2, image.info.htile_clear_mask});
        image.info.htile_address = info.htile_address;
    }
    if (info.stencil_address != 0) {
        // Called before the long lock below, since it takes the same mutex itself.
        AttachStencilCompanion(id, info);
    }

    // Held to the end of the function, as the image, its view and the metadata entry are all used
    // under it.
    std::scoped_lock lock{texture_cache.LookupMutex()};
    VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{id});
    const VideoCore::ImageView& view = image.FindView(binding.desc.view_info);
    const vk::ImageView view_handle = *view.image_view;
    const VideoCore::ImageViewInfo view_info = view.info;
    texture_cache.TouchImage(image);

    const DepthControl control{regs[DbDepthControl]};
    const RenderControl render{regs[DbRenderControl]};
    // The register's clear counts only when the draw could write depth; a pending HTILE clear,
    // checked next, does not depend on these enables.
    bool depth_clear = render.DepthClearEnable() && control.ZEnable() && control.ZWriteEnable();
    auto& metadata = texture_cache.SurfaceMetadataMap();
    const auto it = metadata.find(u64{regs[DbHtileDataBase]} << 8);
    if (it != metadata.end()) {
        // Consumed into a local before the `||`. Written as one expression, a clear asked for by
        // the register would leave the bit set, and the next pass would clear the depth again.
        const bool pending = ConsumeClearBit(it.value(), view_info.base_layer);
        depth_clear = depth_clear || pending;
    }

    const bool has_stencil = image.info.props.stencil_plane != 0;
    // The depth part of the layout follows the view's own `writable`, so view and layout agree;
    // the register only decides about stencil.
    const vk::ImageLayout layout =
        DepthLayout(has_stencil, control.StencilEnable(), view_info.writable);
    // Depth and stencil tests can run before or after the fragment shader, so the barrier names
    // both stages.
    bindings.barrier_pending |= image.GetBarriers(
        runtime, layout, Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
        Access::eDepthStencilAttachmentRead | Access::eDepthStencilAttachmentWrite,
        RangeOf(view_info));

    width = std::min(width, image.info.width);
    height = std::min(height, image.info.height);
    layers = std::min(layers, view_info.layer_count);

    state.depth_stencil_view = reinterpret_cast<u64>(static_cast<VkImageView>(view_handle));
    state.depth_stencil_layout = static_cast<u32>(layout);
    bool any_clear = false;
    // These two tests must stay equal to DepthValid and StencilValid. The memo key records those
    // results, and a difference would let it match a state with other attachments.
    const bool depth_valid = regs[DbZReadBase] != 0 && AmdGpu::Bits(regs[DbZInfo], 0, 2) != 0;
    const bool stencil_valid = regs[DbStencilReadBase] != 0 && (regs[DbStencilInfo] & 1) != 0;
    if (depth_valid) {
        state.has_depth = 1;
        state.depth_load_op = static_cast<u8>(depth_clear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                                        : VK_ATTACHMENT_LOAD_OP_LOAD);
        // The register holds the bits of a float: 0x3F800000 becomes 1.0, where a numeric
        // conversion would give 1065353216. Without a clear the field stays 0, so the register's
        // value does not affect the comparison of states.
        state.depth_clear_value = depth_clear ? std::bit_cast<f32>(regs[DbDepthClear]) : 0.0f;
        any_clear = depth_clear;
    }
    if (stencil_valid) {
        const bool stencil_clear = render.StencilClearEnable();
        state.has_stencil = 1;
        state.stencil_load_op = static_cast<u8>(stencil_clear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                                              : VK_ATTACHMENT_LOAD_OP_LOAD);
        // Zero without a clear, for the same reason as the depth value.
        state.stencil_clear_value = stencil_clear ? regs[DbStencilClear] : 0;
        any_clear = any_clear || stencil_clear;
    }
    return any_clear;
}

// Finds the image that starts at the stencil address, or inserts one, and links it to the depth
// image. The search size is at least 1, so a stencil size of 0 does not ask for an empty range.
void Rasterizer::AttachStencilCompanion(u32 depth_id, const VideoCore::ImageInfo& depth_info) {
    VideoCore::ImageId companion = texture_cache.FindImageStartingAt(
        depth_info.stencil_address, std::max<u32>(depth_info.stencil_size, 1));
    if (!companion) {
        // Describes the stencil memory with the depth image's width and height, one level, one
        // layer, one sample and no pixel format.
        VideoCore::ImageInfo info{};
        info.guest_address = depth_info.stencil_address;
        info.guest_size = depth_info.stencil_size;
        info.width = depth_info.width;
        info.height = depth_info.height;
        info.depth = 1;
        info.levels = 1;
        info.layers = 1;
        info.num_samples = 1;
        info.tile_mode = 8;
        info.array_mode = static_cast<u32>(AmdGpu::ArrayMode::ArrayLinearAligned);
        info.pixel_format = vk::Format::eUndefined;
        info.props = {};
        companion = texture_cache.InsertImage(info);
    }
    std::scoped_lock lock{texture_cache.LookupMutex()};
    VideoCore::Image& image = texture_cache.GetImage(companion);
    texture_cache.TouchImage(image);
    // The link is stored on the companion alone and overwritten on each call, so it names the
    // depth target that used this stencil memory last. The serial is kept beside the id to
    // identify the image itself.
    image.companion_id = depth_id;
    image.companion_serial = texture_cache.GetImage(VideoCore::ImageId{depth_id}).serial;
}

} // namespace Vulkan
