// Render-target state: which colour targets and which depth/stencil target a draw renders to, and
// the cached image of each. Consecutive draws nearly always use the same targets, so a slot's
// lookup is repeated only when its registers, its extent hint or the texture cache's generation
// changed (slot memo, then a 64-entry cache shared by the slots).

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// The 64-bit FNV offset basis and prime. They only decide which shared entry a key lands in; a hit
// still needs the full key to match.
constexpr u64 FnvOffset = 0xCBF29CE484222325ull;
constexpr u64 FnvPrime = 0x100000001B3ull;

/// Disabled-optimisations bit: no render-target memo or shared entry.
constexpr u64 NoTargetMemoBit = 0x400;

// Both flags are set with exchange(true), which returns the old value, so each warning is logged
// once per process however many draws meet the condition.
std::atomic<bool> gamma_warned{false};
std::atomic<bool> stencil_only_warned{false};

u32 Reg(std::span<const u32> regs, u32 index) {
    return regs[index];
}

} // namespace

TargetPipelineInfo TargetInfoOf(const GraphicsPipeline& pipeline) {
    return {pipeline.GetMrtMask(), pipeline.GetNumSamples(), pipeline.GetColorSamples(),
            pipeline.GetSquaringPipeline()};
}

u32 TargetKeyIndex(const TargetKey& key) {
    // A colour key's 17 words round up to 9 pairs, the last one padded by the zero 18th word; a
    // depth key's 14 words make exactly 7.
    const u32 count = key.length == TargetKey::ColorLength ? 9 : 7;
    const auto word = [&](u32 i) {
        return u64{key.words[2 * i]} | (u64{key.words[2 * i + 1]} << 32);
    };
    u64 h = (word(0) ^ FnvOffset) * FnvPrime;
    for (u32 i = 1; i < count; ++i) {
        h = (word(i) ^ h ^ (h >> 29)) * FnvPrime;
    }
    // Multiplication carries differences only upwards, so the high bits are folded down before the
    // low six select one of the 64 entries.
    return static_cast<u32>((h ^ (h >> 29)) & 63);
}

TargetKey ColorTargetKey(const TargetRegs::ColorTargetBlock& block, u32 extent_hint) {
    TargetKey key{};
    // The kind word keeps colour and depth keys apart in the shared entries. The registers fill
    // words 1 to 15 and the hint word 16, which makes 17 words or 68 bytes.
    key.words[0] = 1;
    std::memcpy(&key.words[1], &block, sizeof(block));
    key.words[16] = extent_hint;
    key.length = TargetKey::ColorLength;
    return key;
}

TargetKey DepthTargetKey(std::span<const u32> regs, u32 extent_hint) {
    using namespace TargetRegs;
    TargetKey key{};
    key.words[0] = 2;
    u32 n = 1;
    // Ten registers take words 1 to 10, the HTILE address 11 and 12, the hint 13: 14 words,
    // matching DepthLength. A register added here needs that length and the hash's pair count
    // changed too.
    for (const u32 reg : {DbZInfo, DbStencilInfo, DbZReadBase, DbStencilReadBase, DbZWriteBase,
                          DbStencilWriteBase, DbDepthSize, DbDepthSlice, DbDepthView,
                          DbDepthControl}) {
        key.words[n++] = Reg(regs, reg);
    }
    // Widened before the shift so the top eight bits survive: 0x12345678 becomes 0x1234567800,
    // stored as 0x34567800 and then 0x12.
    const u64 htile = u64{Reg(regs, DbHtileDataBase)} << 8;
    key.words[n++] = static_cast<u32>(htile);
    key.words[n++] = static_cast<u32>(htile >> 32);
    key.words[n++] = extent_hint;
    key.length = TargetKey::DepthLength;
    return key;
}

AmdGpu::DepthTargetRegisters DepthRegistersOf(std::span<const u32> regs) {
    using namespace TargetRegs;
    // The initialiser is positional, so this order must follow the struct's fields; it differs
    // from the order used in the depth key.
    return {Reg(regs, DbDepthView),       Reg(regs, DbHtileDataBase),    Reg(regs, DbZInfo),
            Reg(regs, DbStencilInfo),     Reg(regs, DbZReadBase),        Reg(regs, DbStencilReadBase),
            Reg(regs, DbZWriteBase),      Reg(regs, DbStencilWriteBase), Reg(regs, DbDepthSize),
            Reg(regs, DbDepthSlice),      Reg(regs, DbDepthControl)};
}

DepthNeed DepthTargetNeed(std::span<const u32> regs) {
    using namespace TargetRegs;
    const AmdGpu::DepthTargetRegisters depth = DepthRegistersOf(regs);
    const DepthControl control{Reg(regs, DbDepthControl)};
    const RenderControl render{Reg(regs, DbRenderControl)};
    const RenderOverride override_{Reg(regs, DbRenderOverride)};
    const u32 stencil_ops = Reg(regs, DbStencilControl);
    const u32 write_mask = AmdGpu::Bits(Reg(regs, DbStencilRefMask), 16, 8);
    const u32 write_mask_bf = AmdGpu::Bits(Reg(regs, DbStencilRefMaskBf), 16, 8);

    DepthNeed need;
    need.z_valid = depth.z_read_base != 0 && depth.ZFormat() != 0;
    need.stencil_valid = depth.stencil_read_base != 0 && depth.StencilFormat() == 1;

    // True only when the comparison can change the result. With Always nothing fails, so it
    // matters only if passing disables colour writes. If failing fragments still write colour, it
    // matters only when passing ones do not and some can pass. Otherwise any function counts,
    // Never included, since it rejects everything.
    bool depth_test = false;
    if (control.ZEnable()) {
        if (control.ZFunc() == DepthControl::FuncAlways) {
            depth_test = control.DisableColorWritesOnDepthPass();
        } else if (control.EnableColorWritesOnDepthFail()) {
            depth_test = control.ZFunc() != DepthControl::FuncNever &&
                         control.DisableColorWritesOnDepthPass();
        } else {
            depth_test = true;
        }
    }
    const bool front_ops = AmdGpu::Bits(stencil_ops, 0, 12) != 0;
    const bool back_ops = AmdGpu::Bits(stencil_ops, 12, 12) != 0;
    // With function Always, the test has an effect only through its operations: a write mask of
    // 0xFF with all front operation bits zero still leaves this false. The back face can only add
    // a reason, never remove the front one.
    bool stencil_test = control.StencilFunc() != DepthControl::FuncAlways ||
                        (write_mask != 0 && front_ops);
    if (control.BackfaceEnable()) {
        stencil_test = stencil_test || control.StencilFuncBf() != DepthControl::FuncAlways ||
                       (write_mask_bf != 0 && back_ops);
    }

    const bool forced_z =
        override_.ForceZValid() && (render.ResummarizeEnable() ||
                                    override_.ForceZLimitSumm() != 0 || override_.ForceZDirty());
    // Depth writes and the depth test count only while ZEnable is set; depth bounds and the forced
    // states need the surface even without it.
    need.depth = need.z_valid && ((control.ZEnable() && (control.ZWriteEnable() || depth_test)) ||
                                  control.DepthBoundsEnable() || forced_z);
    need.stencil = need.stencil_valid &&
                   ((control.StencilEnable() && stencil_test) ||
                    (override_.ForceStencilDirty() && override_.ForceStencilValid()));
    return need;
}

RegisterView Rasterizer::CurrentRegisters() const {
    // The record thread is tested first, so it reads the registers handed over through the pipe
    // and not the live ones. In every case the span refers to storage owned elsewhere, while the
    // hints are copied into the view.
    if (OnDrawPipeRecordThread()) {
        return {std::span<const u32>{pipe_registers->regs.reg_array}, pipe_registers->extent_hints};
    }
    if (liverpool == nullptr) {
        return {std::span<const u32>{own_registers->reg_array}, own_extent_hints};
    }
    RegisterView view{std::span<const u32>{liverpool->regs.reg_array}, {}};
    std::copy(liverpool->color_target_hints.begin(), liverpool->color_target_hints.end(),
              view.extent_hints.begin());
    view.extent_hints[DepthSlot] = liverpool->depth_target_hint;
    return view;
}

template <typename Describe>
void Rasterizer::LookUpTarget(u32 slot, const TargetKey& key, Describe&& describe) {
    // Read once, before any lookup, so that FindTarget can tell whether its own lookup moved the
    // generation.
    const u64 generation = texture_cache.Generation();
    u32 id = RememberedTarget(slot, key, generation);
    if (id == NoImage) {
        render_targets[slot].desc = describe(); // built only when no memo answers
        id = FindTarget(slot, key, generation);
    }
    BindTarget(slot, id);
}

// Runs per draw: each colour slot up to the pipeline's highest written target, then depth, is
// either cleared to NoImage or resolved through LookUpTarget.
void Rasterizer::PrepareRenderState(const TargetPipelineInfo& pipeline) {
    using namespace TargetRegs;
    const RegisterView view = CurrentRegisters();
    const std::span<const u32> regs = view.regs;
    const ColorControl color_control{Reg(regs, CbColorControl)};
    if (color_control.DegammaEnable() && !gamma_warned.exchange(true)) {
        LOG_WARNING(Render_Vulkan, "Color buffers require gamma correction");
    }

    const u32 mask = pipeline.mrt_mask & 0xFF;
    const u32 target_mask = Reg(regs, CbTargetMask);
    // A mask of 0b101 gives 3, so slots 0 to 2 are visited and slot 1 is cleared below. Higher
    // slots keep whatever an earlier draw left in them.
    const u32 count = static_cast<u32>(std::bit_width(mask));
    for (u32 i = 0; i < count; ++i) {
        RenderTargetBinding& binding = render_targets[i];
        const ColorTargetBlock block = ColorTargetBlock::Of(regs, i);
        // Each target owns four bits of the target mask (target 2 has bits 8 to 11); one set bit
        // is enough to bind it.
        const bool bound = color_control.Mode() != 0 && block.base != 0 &&
                           AmdGpu::Bits(target_mask, 4 * i, 4) != 0 && block.Format() != 0 &&
                           ((mask >> i) & 1) != 0;
        if (!bound) {
            // Only the image id is cleared. The description stays because the slot memo may match
            // again on a later draw and relies on it.
            binding.image_id = NoImage;
            continue;
        }
        const u32 hint = view.extent_hints[i];
        LookUpTarget(i, ColorTargetKey(block, hint), [&] {
            const AmdGpu::ColorTargetRegisters target = block.Registers();
            return VideoCore::ImageDesc{VideoCore::ImageInfo{target, hint},
                                        VideoCore::ImageViewInfo{target},
                                        VideoCore::BindingType::RenderTarget};
        });
    }

    RenderTargetBinding& depth_binding = render_targets[DepthSlot];
    const DepthNeed need = DepthTargetNeed(regs);
    if (!need.Any()) {
        depth_binding.image_id = NoImage;
        return;
    }
    if (!need.z_valid) {
        // The depth surface's size and address come from its z registers; a stencil surface
        // without a valid z surface has neither, so it gets no attachment.
        if (!stencil_only_warned.exchange(true)) {
            LOG_WARNING(Render_Vulkan,
                        "Stencil-only depth target without a z surface (format {}, base {:#x}) "
                        "is not bound",
                        AmdGpu::Bits(Reg(regs, DbZInfo), 0, 2), Reg(regs, DbZReadBase));
        }
        depth_binding.image_id = NoImage;
        return;
    }
    const u32 hint = view.extent_hints[DepthSlot];
    LookUpTarget(DepthSlot, DepthTargetKey(regs, hint), [&] {
        const AmdGpu::DepthTargetRegisters depth = DepthRegistersOf(regs);
        return VideoCore::ImageDesc{VideoCore::ImageInfo{depth, hint, false},
                                    VideoCore::ImageViewInfo{depth},
                                    VideoCore::BindingType::DepthTarget};
    });
}

// Tries the slot's own memo, then the shared entry for the key, and returns NoImage when neither
// answers under this generation.
u32 Rasterizer::RememberedTarget(u32 slot, const TargetKey& key, u64 generation) {
    if ((Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) &
         NoTargetMemoBit) != 0) {
        return NoImage;
    }
    TargetMemo& memo = target_info_cache.slots[slot];
    u32 id = NoImage;
    if (memo.generation == generation && memo.key == key) {
        id = memo.image_id; // the binding's descriptions are still the ones it was found with
    } else {
        const RenderTargetInfoCache::Entry& entry = target_info_cache.shared[TargetKeyIndex(key)];
        // Different keys can share an index, so the whole key is compared and not just its hash.
        if (entry.memo.generation != generation || !(entry.memo.key == key)) {
            return NoImage;
        }
        // The description and memo are copied into the slot together: a later slot hit returns
        // only the id and expects the binding to hold the matching description.
        render_targets[slot].desc = entry.desc;
        id = entry.memo.image_id;
        memo = entry.memo;
    }
    // A remembered answer skips FindImage, so the image's last use is stamped here with the
    // current tick.
    texture_cache.GetImage(VideoCore::ImageId{id}).last_use_tick = scheduler.CurrentTick();
    return id;
}

// The slot's description must already be filled in, as it is what the texture cache searches by.
u32 Rasterizer::FindTarget(u32 slot, const TargetKey& key, u64 generation) {
    RenderTargetBinding& binding = render_targets[slot];
    TargetMemo& memo = target_info_cache.slots[slot];
    const u32 id = texture_cache.FindImage(binding.desc).index;
    target_lookups += 1;
    // If the generation was 7 before the lookup and is 8 after it, an answer stored under 7 could
    // never match, so nothing is kept. The next draw looks up again under 8 and stores its answer
    // if the generation holds still.
    if (texture_cache.Generation() == generation) {
        RenderTargetInfoCache::Entry& entry = target_info_cache.shared[TargetKeyIndex(key)];
        entry.memo = TargetMemo{key, generation, id};
        entry.desc = binding.desc;
        memo = entry.memo;
    } else {
        memo.generation = ~u64{0}; // the lookup changed the cache: nothing is remembered
    }
    return id;
}

// Runs for remembered and fresh answers alike, so a memo hit still records the image as bound,
// touches it and flags it as a render target.
void Rasterizer::BindTarget(u32 slot, u32 id) {
    bindings.AddBoundImage(id);
    render_targets[slot].image_id = id;
    // Held to the end of the function, so the touch and the flag update both happen under the
    // texture cache's lookup mutex.
    std::scoped_lock lock{texture_cache.LookupMutex()};
    VideoCore::Image& image = texture_cache.GetImage(VideoCore::ImageId{id});
    texture_cache.TouchImage(image);
    image.binding_flags |= VideoCore::BoundAsRenderTarget;
}

} // namespace Vulkan
