/*
 * Easu resizes a picture to a frame size with a twelve-tap kernel turned along the local edge, and
 * Rcas sharpens a picture at its own size with a five-tap cross. Each needs its own constants:
 * const0 holds a position scale and offset for Easu but a sharpening factor for Rcas. Easu's
 * output can be fed to Rcas. Both finish through Square, so in a chain only the last call should
 * have sample[0] set to 1, or the colours are squared twice.
 */
#pragma once

// A CPU port of our FSR 1 shaders (src/.../host_passes/shaders/fsr.comp), step for step in 32-bit
// floats, driven by the same 80-byte constants the pass pushes.

#include <algorithm>
#include <bit>
#include <cmath>

#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"

#include "video_core/renderer_vulkan/presenter/host_passes/pass_rig.h"

namespace FsrModel {

using HostPassTest::Picture;
using HostPassTest::Rgba;
using Vulkan::HostPasses::FsrPass;

inline float AsFloat(u32 bits) {
    // The constants carry float bits in u32 fields: 0x3F800000 has to read as 1.0, which a numeric
    // cast would not give.
    return std::bit_cast<float>(bits);
}

inline float Luma(const Rgba& c) {
    // The weights add up to 2, so white gives 2.0; the thresholds in Easu apply to this doubled
    // scale.
    return c[0] * 0.5f + c[1] + c[2] * 0.5f;
}

inline float Sinc(float x) {
    constexpr float Pi = 3.14159265358979f;
    // The limit at zero is 1, returned directly to avoid 0 / 0.
    return std::fabs(x) < 1e-4f ? 1.0f : std::sin(Pi * x) / (Pi * x);
}

inline float Lanczos2(float r) {
    // The weight is 1 at the centre, negative between 1 and 2 (about -0.064 at 1.5) and zero from
    // 2 on.
    return r < 2.0f ? Sinc(r) * Sinc(r * 0.5f) : 0.0f;
}

inline Rgba Square(Rgba c, const FsrPass::Constants& constants) {
    if (constants.sample[0] == 1) {
        for (int i = 0; i < 3; ++i) {
            c[i] *= c[i];
        }
    }
    return c;
}

inline Picture Easu(const Picture& in, u32 fw, u32 fh, const FsrPass::Constants& constants) {
    // The order is fixed by the index tables below and by the clamp, which takes taps 3, 4, 7 and
    // 8 as the nearest 2 x 2 texels.
    static constexpr int offsets[12][2]{{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                        {-1, 1}, {0, 1},  {1, 1},  {2, 1}, {0, 2}, {1, 2}};
    // Left, right, up and down tap of each inner texel, in the order of the inner table.
    static constexpr int neighbours[4][4]{{2, 4, 0, 7}, {3, 5, 1, 8}, {6, 8, 3, 10}, {7, 9, 4, 11}};
    static constexpr int inner[4]{3, 4, 7, 8};
    Picture out{fw, fh};
    for (u32 y = 0; y < fh; ++y) {
        for (u32 x = 0; x < fw; ++x) {
            const float ppx =
                static_cast<float>(x) * AsFloat(constants.const0[0]) + AsFloat(constants.const0[2]);
            const float ppy =
                static_cast<float>(y) * AsFloat(constants.const0[1]) + AsFloat(constants.const0[3]);
            // Positions can be negative: scaling 1280 to 1920 puts x = 0 at about -0.167, which
            // must floor to -1 with a fraction of 0.833.
            const float fx = std::floor(ppx);
            const float fy = std::floor(ppy);
            const float tx = ppx - fx;
            const float ty = ppy - fy;
            Rgba taps[12];
            float luma[12];
            for (int i = 0; i < 12; ++i) {
                taps[i] = in.Clamped(static_cast<int>(fx) + offsets[i][0],
                                     static_cast<int>(fy) + offsets[i][1]);
                luma[i] = Luma(taps[i]);
            }
            const float inner_weight[4]{(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
            float dx = 0.0f;
            float dy = 0.0f;
            float strength = 0.0f;
            for (int q = 0; q < 4; ++q) {
                const float c = luma[inner[q]];
                const float l = luma[neighbours[q][0]];
                const float r = luma[neighbours[q][1]];
                const float u = luma[neighbours[q][2]];
                const float d = luma[neighbours[q][3]];
                dx += inner_weight[q] * (r - l);
                dy += inner_weight[q] * (d - u);
                // Near 1 where luma runs steadily through the centre (0, 0.5, 1) and 0 on a thin
                // line (0, 1, 0). The 1/32 floor damps faint noise and prevents a division by
                // zero.
                const float sx =
                    std::fabs(r - l) / std::max(std::fabs(r - c) + std::fabs(c - l), 1.0f / 32);
                const float sy =
                    std::fabs(d - u) / std::max(std::fabs(d - c) + std::fabs(c - u), 1.0f / 32);
                strength += inner_weight[q] * std::max(sx, sy);
            }
            const float length2 = dx * dx + dy * dy;
            // Without a clear gradient there is no direction to normalise, so the kernel stays
            // round.
            if (length2 < 1.0f / 32768) {
                dx = 1.0f;
                dy = 0.0f;
                strength = 0.0f;
            } else {
                const float inverse = 1.0f / std::sqrt(length2);
                dx *= inverse;
                dy *= inverse;
            }
            // At full strength distances along the edge count half, so the kernel reaches twice as
            // far that way.
            const float along_scale = 1.0f - 0.5f * std::clamp(strength, 0.0f, 1.0f);
            Rgba sum{};
            float weight_sum = 0.0f;
            for (int i = 0; i < 12; ++i) {
                const float ox = static_cast<float>(offsets[i][0]) - tx;
                const float oy = static_cast<float>(offsets[i][1]) - ty;
                const float across = ox * dx + oy * dy;
                const float along = (-ox * dy + oy * dx) * along_scale;
                const float w = Lanczos2(std::sqrt(across * across + along * along));
                for (int c = 0; c < 4; ++c) {
                    sum[c] += taps[i][c] * w;
                }
                weight_sum += w;
            }
            Rgba colour;
            for (int c = 0; c < 4; ++c) {
                // The negative lobes can overshoot, so each channel is held to the range of the
                // four nearest texels.
                const float lo = std::min({taps[3][c], taps[4][c], taps[7][c], taps[8][c]});
                const float hi = std::max({taps[3][c], taps[4][c], taps[7][c], taps[8][c]});
                const float value = weight_sum > 1e-4f ? sum[c] / weight_sum : taps[3][c];
                colour[c] = std::clamp(value, lo, hi);
            }
            out.At(x, y) = Square(colour, constants);
        }
    }
    return out;
}

inline Picture Rcas(const Picture& in, const FsrPass::Constants& constants) {
    Picture out{in.width, in.height};
    for (u32 y = 0; y < in.height; ++y) {
        for (u32 x = 0; x < in.width; ++x) {
            const int ix = static_cast<int>(x);
            const int iy = static_cast<int>(y);
            const Rgba& e = in.Clamped(ix, iy);
            const Rgba& b = in.Clamped(ix, iy - 1);
            const Rgba& d = in.Clamped(ix - 1, iy);
            const Rgba& f = in.Clamped(ix + 1, iy);
            const Rgba& h = in.Clamped(ix, iy + 1);
            float bound = -1.0f;
            for (int c = 0; c < 3; ++c) {
                const float mn = std::clamp(std::min({e[c], b[c], d[c], f[c], h[c]}), 0.0f, 1.0f);
                const float mx = std::clamp(std::max({e[c], b[c], d[c], f[c], h[c]}), 0.0f, 1.0f);
                // The most negative lobe that keeps the result at or above 0; the next line does
                // the same for 1. The small floors prevent a division by zero on black or white.
                const float keep_low = -mn / (4.0f * std::max(mx, 1.0f / 65536));
                const float keep_high = -(1.0f - mx) / (4.0f * std::max(1.0f - mn, 1.0f / 65536));
                // All candidates are zero or negative, so the maximum is the mildest one, shared
                // by the three channels to sharpen them alike.
                bound = std::max({bound, keep_low, keep_high});
            }
            // With a factor of at most 1, the limit of -3/16 keeps the divisor below at 0.25 or
            // more.
            const float lobe = std::max(bound, -3.0f / 16) * AsFloat(constants.const0[0]);
            Rgba colour;
            for (int c = 0; c < 3; ++c) {
                // With a centre of 0.6, four neighbours of 0.4 and factor 1, the lobe is -1/6 and
                // the result (0.6 - 0.267) / 0.333 = 1.0, just at the limit.
                colour[c] = (e[c] + lobe * (b[c] + d[c] + f[c] + h[c])) / (1.0f + 4.0f * lobe);
            }
            colour[3] = e[3];
            out.At(x, y) = Square(colour, constants);
        }
    }
    return out;
}

} // namespace FsrModel
