#pragma once

// Render resolution and aspect ratio: the game renders its Pro-console path at a size the user
// picks (render scale) and, for ratios wider than 16:9, with its projection and screen quads
// widened. ApplyRenderSettings decides before the GPU layer starts (it only reads the image);
// ApplyRenderScalePatch writes the decisions once the image is relocated and patched.

#include "common/types.h"
#include "runtime/guest_image.h"

namespace Runtime::Patches {

/// What ApplyRenderSettings decided; all zero until it records a size.
struct RenderDecisions {
    bool enabled = false; ///< a size was chosen and the Pro-path code verified
    u32 width = 0;        ///< internal render size, both even
    u32 height = 0;
    u64 heap_bytes = 0;              ///< new render-target heap, 0 when the game's stays
    u64 direct_memory_allowance = 0; ///< added to the guest's direct memory
    bool battle_map_patchable = false;
};

struct RenderSize {
    u32 width;
    u32 height;
};

/// The game's own render-target heap (768 MiB) and the most it may grow to.
inline constexpr u64 GameRenderTargetHeap = 0x30000000;
inline constexpr u64 MaxRenderTargetHeap = 0xF0000000;

/// The render scale of a setting value ("native", "1800p", "4K", a bare factor...); 1.0 when the
/// value means nothing.
f32 ParseRenderScale(const char* value);

/// The aspect ratio of a setting value ("21:9" or "W:H"); 16:9 for anything outside (16:9, 4].
f32 ParseAspectRatio(const char* value);

/// The internal size for a scale and a ratio: the height from the scale, the width from the
/// ratio, both rounded to even.
RenderSize ComputeRenderSize(f32 scale, f32 ratio);

/// The render-target heap a size needs, a multiple of 16 MiB, at most MaxRenderTargetHeap.
u64 RenderTargetHeapBytes(u32 width, u32 height);

/// Reads the render scale and aspect ratio settings, verifies the game code they need, records
/// the decisions, adds the heap's direct-memory allowance and sets ZQ_NEO_MODE,
/// ZQ_INTERNAL_WIDTH and ZQ_INTERNAL_HEIGHT. Writes nothing into the image. Nothing at all
/// unless the build is supported. Main thread, before the GPU layer starts.
void ApplyRenderSettings(const char* app0, const GuestImage& image);

/// Writes what ApplyRenderSettings recorded into the game (nothing when it recorded nothing).
/// Main thread, after relocation and the patch file, only when the GPU layer was started.
void ApplyRenderScalePatch(const GuestImage& image);

/// The decisions of the last ApplyRenderSettings.
const RenderDecisions& GetRenderDecisions();

} // namespace Runtime::Patches
