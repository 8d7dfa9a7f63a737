#pragma once

// The render targets of the current draw: nine bindings (colour 0-7, then depth/stencil), the memos
// that spare a texture-cache lookup when a draw renders to the same targets as an earlier one, and
// the pure rules behind them (lookup keys and their hash, whether a depth/stencil target is needed
// at all). The rasterizer's PrepareRenderState fills the bindings; BeginRenderingFull turns them
// into attachments.
//
// A memo answer is valid only under the texture cache's generation it was stored with; any image
// registered or unregistered since moves the generation and so invalidates every memo at once.
// Everything here is used by the one thread that records draws.

#include <array>
#include <cstring>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/rasterizer/target_registers.h"
#include "video_core/renderer_vulkan/scheduler/render_state.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

class GraphicsPipeline;

/// The registers a draw-path function reads: the register file by dword offset and the nine extent
/// hints (colour 0-7, depth), each 0 or a width (bits 0-15) and height (bits 16-31).
struct RegisterView {
    std::span<const u32> regs;
    std::array<u32, 9> extent_hints{};
};

/// What the render-target steps read of a graphics pipeline.
struct TargetPipelineInfo {
    u32 mrt_mask = 0;                     ///< bit i: the pipeline writes colour target i
    u32 num_samples = 1;                  ///< rasterization samples
    std::array<u8, 8> color_samples{};    ///< per colour target; 0 means one sample
    vk::Pipeline squaring_pass{};         ///< the squaring pipeline of a MIN/MAX blend, or null
};
TargetPipelineInfo TargetInfoOf(const GraphicsPipeline& pipeline);

inline constexpr u32 NoImage = 0xFFFFFFFF;
inline constexpr u32 NumTargetSlots = 9;
inline constexpr u32 DepthSlot = 8;

/// One attachment slot: the image found for it (NoImage: none) and the description it was found
/// with (binding RenderTarget or DepthTarget).
struct RenderTargetBinding {
    u32 image_id = NoImage;
    VideoCore::ImageDesc desc{};
};

/// A lookup key: little-endian words, compared over `length` bytes, zero beyond.
struct TargetKey {
    static constexpr u32 ColorLength = 68;
    static constexpr u32 DepthLength = 56;
    std::array<u32, 18> words{};
    u32 length = 0;

    bool operator==(const TargetKey& other) const {
        // Every word, as both keys are zero beyond their length, one 4-byte load at a time and
        // without a library call: a key is compared just after it was built with stores of
        // several widths, and a wider load that spans two of them waits until both have left
        // for the cache. The early return keeps the loop from being widened into such loads;
        // equal keys, the common case, take the same branches every time.
        if (length != other.length) {
            return false;
        }
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i] != other.words[i]) {
                return false;
            }
        }
        return true;
    }
};

/// Index (0 to 63) of the shared lookup entry of a key: an FNV-1a-style mix over its 64-bit words
/// (9 for a colour key, 7 for a depth key) with an extra xor-shift by 29 per word.
u32 TargetKeyIndex(const TargetKey& key);

/// The key of colour target `index`: kind 1, the target's 15 registers, its extent hint.
TargetKey ColorTargetKey(const TargetRegs::ColorTargetBlock& block, u32 extent_hint);
/// The depth key: kind 2, the depth surface registers, DB_DEPTH_VIEW, DB_DEPTH_CONTROL, the HTILE
/// byte address (64 bits) and the depth extent hint.
TargetKey DepthTargetKey(std::span<const u32> regs, u32 extent_hint);

/// The depth target's register group as the texture cache describes it.
AmdGpu::DepthTargetRegisters DepthRegistersOf(std::span<const u32> regs);

/// Whether the draw needs its depth/stencil surface: for the depth test or writes, depth bounds or
/// a forced depth summary (with a valid z surface), or for a stencil test or stencil writes or a
/// forced stencil state (with a valid stencil surface).
struct DepthNeed {
    bool z_valid = false;       ///< DB_Z_READ_BASE and DB_Z_INFO.FORMAT non-zero
    bool stencil_valid = false; ///< DB_STENCIL_READ_BASE non-zero and DB_STENCIL_INFO.FORMAT 1
    bool depth = false;
    bool stencil = false;
    bool Any() const { return depth || stencil; }
};
DepthNeed DepthTargetNeed(std::span<const u32> regs);

/// The memo of one slot: the key of its last lookup, the generation it was made under (all ones:
/// invalid) and the image found.
struct TargetMemo {
    TargetKey key{};
    u64 generation = ~u64{0};
    u32 image_id = NoImage;
};

/// The render-target info cache: the nine slot memos and 64 entries shared by all slots.
struct RenderTargetInfoCache {
    struct Entry {
        TargetMemo memo{};
        VideoCore::ImageDesc desc{};
    };
    std::array<TargetMemo, NumTargetSlots> slots{};
    std::array<Entry, 64> shared{};
};

/// The render-state memo: the last state built for an unchanged set of targets, reused while the
/// scheduler's pass still runs with it.
struct RenderStateMemo {
    struct Key {
        std::array<u32, NumTargetSlots> image_ids{};
        std::array<VideoCore::ImageViewInfo, NumTargetSlots> views{};
        u32 mrt_mask = 0;
        u32 num_samples = 0;
        std::array<u8, 8> color_samples{};
        u64 generation = 0;
        u32 depth_control = 0;
        u8 depth_valid = 0;
        u8 stencil_valid = 0;
        bool operator==(const Key&) const = default;
    };
    bool valid = false;
    Key key{};
    RenderState state{};
    /// The pass (the scheduler's count of opened passes) whose state was found equal to `state`;
    /// 0 for none. While that pass stays open its state need not be compared again.
    u64 checked_pass = 0;
    u64 hits = 0;
    u64 misses = 0;
};

} // namespace Vulkan
