/*
 * Computes on the CPU the colour a frame pixel should get, for comparison with what the GPU drew.
 * The pixel's centre is mapped to source coordinates, and the ratio of source to frame size
 * decides between averaging several samples and taking one. Sharpening applies only to the
 * averaged result, and the output curve comes last.
 */
#pragma once

// A CPU model of the post-processing pass's fragment shader: box reductions of up to 4 x 4 taps
// with optional sharpening, a bilinear sample otherwise, sRGB input decoding and the gamma-bent
// output curve unless HDR.

#include <algorithm>
#include <cmath>

#include "video_core/renderer_vulkan/presenter/host_passes/picture.h"
#include "video_core/renderer_vulkan/presenter/host_passes/post_processing_pass.h"

namespace HostPassTest {

/// The fragment shader's arithmetic for frame pixel (x, y) of a frame of fw x fh.
class PostProcessModel {
public:
    // The picture is held by reference and must outlive the model; the settings are copied.
    PostProcessModel(const Picture& source_, u32 fw_, u32 fh_,
                     const Vulkan::HostPasses::PostProcessingPass::Settings& pp_)
        : source{source_}, fw{fw_}, fh{fh_}, pp{pp_} {}

    Rgba Pixel(u32 x, u32 y) const {
        const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(fw);
        const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(fh);
        const float step_x = 1.0f / static_cast<float>(fw);
        const float step_y = 1.0f / static_cast<float>(fh);
        const float texels_x = step_x * static_cast<float>(source.width);
        const float texels_y = step_y * static_cast<float>(source.height);
        Rgba colour;
        // Reducing either axis selects the box for both. At 201 to 200 the ratio is 1.005, so one
        // sample is taken and sharpening is skipped.
        if (texels_x > 1.01f || texels_y > 1.01f) {
            // Subtracting 0.01 stops a ratio just over a whole number from adding a tap: 2.005
            // gives 2, not 3. A ratio of 8 is capped at 4.
            const int taps_x = std::clamp(static_cast<int>(std::ceil(texels_x - 0.01f)), 1, 4);
            const int taps_y = std::clamp(static_cast<int>(std::ceil(texels_y - 0.01f)), 1, 4);
            const auto area = [&](float cu, float cv) {
                Rgba sum{};
                for (int ty = 0; ty < taps_y; ++ty) {
                    for (int tx = 0; tx < taps_x; ++tx) {
                        // Taps sit evenly inside the pixel's footprint, two of them at -0.25 and
                        // +0.25 pixel. At 2x these hit texel centres; at 8x each of the four falls
                        // midway between two texels, so the bilinear samples still cover all
                        // eight.
                        const Rgba s = Load(cu + step_x * ((tx + 0.5f) / taps_x - 0.5f),
                                            cv + step_y * ((ty + 0.5f) / taps_y - 0.5f));
                        for (int c = 0; c < 4; ++c) {
                            sum[c] += s[c];
                        }
                    }
                }
                for (float& c : sum) {
                    c /= static_cast<float>(taps_x * taps_y);
                }
                return sum;
            };
            colour = area(u, v);
            if (pp.sharpen > 0.0f) {
                const Rgba n = area(u, v - step_y);
                const Rgba s = area(u, v + step_y);
                const Rgba w = area(u - step_x, v);
                const Rgba e = area(u + step_x, v);
                for (int c = 0; c < 3; ++c) {
                    const float mn = std::min({colour[c], n[c], s[c], w[c], e[c]});
                    const float mx = std::max({colour[c], n[c], s[c], w[c], e[c]});
                    // Sharpening fades as the neighbourhood nears black or white: a range of 0.4
                    // to 0.5 gives sqrt(0.8), about 0.89, while a minimum of 0 gives none. The
                    // 0.0001 floor avoids 0/0 on black.
                    const float amp = std::sqrt(
                        std::clamp(std::min(mn, 1.0f - mx) / std::max(mx, 0.0001f), 0.0f, 1.0f));
                    const float weight = amp * (-1.0f / (8.0f - 3.0f * pp.sharpen));
                    // Dividing by the sum of the weights leaves flat areas unchanged. For
                    // `sharpen` up to 1 the weight is at least -0.2, so the divisor stays at 0.2
                    // or more.
                    colour[c] = std::clamp((colour[c] + (n[c] + s[c] + w[c] + e[c]) * weight) /
                                               (1.0f + 4.0f * weight),
                                           0.0f, 1.0f);
                }
            }
        } else {
            colour = Load(u, v);
        }
        if (pp.hdr == 0) {
            for (int c = 0; c < 3; ++c) {
                colour[c] = Gamma(colour[c]);
            }
        }
        return colour;
    }

private:
    Rgba Load(float u, float v) const {
        Rgba c = source.Bilinear(u, v);
        // Decoding follows the bilinear filter, so encoded values are what gets blended; alpha is
        // left alone.
        if (pp.srgb_input != 0) {
            for (int i = 0; i < 3; ++i) {
                c[i] = SrgbDecode(c[i]);
            }
        }
        return c;
    }
    // Gamma 1.0 gives the standard sRGB curve, exponent 1/2.4; 1.4 gives exponent 1/2 and a linear
    // slope of 12.92/1.4.
    float Gamma(float x) const {
        return x < 0.0031308f ? x * 12.92f / pp.gamma
                              : 1.055f * std::pow(x, 1.0f / (3.4f - pp.gamma)) - 0.055f;
    }

    const Picture& source;
    u32 fw;
    u32 fh;
    Vulkan::HostPasses::PostProcessingPass::Settings pp;
};

} // namespace HostPassTest
