#pragma once

// A reference of FSR 1 on the CPU, written from the algorithm's description rather than from our
// shader: doubles, exact divisions and square roots, texels read one by one with clamp-to-edge,
// the source position of each output pixel from the two sizes (not from the pushed constants).
//
// EASU: the output pixel's centre maps to a source position; the 4 x 4 texels around it without
// their corners (12 taps) are filtered with a Lanczos-2 approximation that turns and stretches
// along the local edge. The edge comes from the four texels nearest the position: each gives a
// gradient (neighbour minus neighbour per axis) and an edge length (that difference over the
// larger single step, clamped to 1 and squared), blended with its bilinear weight. The result is
// clamped to the range of those four texels.
// RCAS: the 5-tap cross sharpened with a negative lobe on the four neighbours, the strongest that
// keeps the result within 0 to 1 (and at most 3/16), scaled by 2^-attenuation and weakened on
// noise.

#include <algorithm>
#include <array>
#include <cmath>

#include "video_core/renderer_vulkan/presenter/host_passes/picture.h"

namespace FsrReference {

using HostPassTest::Picture;
using HostPassTest::Rgba;

/// The luma the analysis uses: R / 2 + G + B / 2.
inline double Luma(const Rgba& c) {
    return 0.5 * c[0] + c[1] + 0.5 * c[2];
}

/// The source position (in texels, centres on whole numbers) of output pixel `i` of `out` pixels
/// over `in` source texels.
inline double SourcePosition(u32 i, u32 in, u32 out) {
    return (static_cast<double>(i) + 0.5) * in / out - 0.5;
}

/// The Lanczos-2 approximation at squared distance d2 with window parameter `lobe`: a base that
/// is 1 at 0, zero at 1 and 2, times a window that is zero at 1 / sqrt(lobe); distances beyond
/// the window's zero count as on it.
inline double Kernel(double d2, double lobe) {
    d2 = std::min(d2, 1.0 / lobe);
    const double base = 25.0 / 16.0 * std::pow(2.0 / 5.0 * d2 - 1.0, 2) - (25.0 / 16.0 - 1.0);
    const double window = std::pow(lobe * d2 - 1.0, 2);
    return base * window;
}

inline Rgba EasuPixel(const Picture& in, double px, double py) {
    const int fx = static_cast<int>(std::floor(px));
    const int fy = static_cast<int>(std::floor(py));
    const double tx = px - fx;
    const double ty = py - fy;
    const auto luma = [&](int x, int y) { return Luma(in.Clamped(fx + x, fy + y)); };

    // Gradient and edge length from the four nearest texels.
    double gx = 0.0;
    double gy = 0.0;
    double edge = 0.0;
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 1; ++x) {
            const double weight = (x == 0 ? 1.0 - tx : tx) * (y == 0 ? 1.0 - ty : ty);
            const double centre = luma(x, y);
            const auto axis = [&](double before, double after, double& gradient) {
                const double step = std::max(std::fabs(after - centre), std::fabs(centre - before));
                const double length =
                    step > 0.0 ? std::min(std::fabs(after - before) / step, 1.0) : 0.0;
                gradient += (after - before) * weight;
                edge += length * length * weight;
            };
            axis(luma(x - 1, y), luma(x + 1, y), gx);
            axis(luma(x, y - 1), luma(x, y + 1), gy);
        }
    }
    const double norm = std::hypot(gx, gy);
    if (norm * norm < 1.0 / 32768.0) {
        gx = 1.0;
        gy = 0.0;
    } else {
        gx /= norm;
        gy /= norm;
    }
    edge = (edge / 2.0) * (edge / 2.0);
    const double stretch = 1.0 / std::max(std::fabs(gx), std::fabs(gy));
    const double across_scale = 1.0 + (stretch - 1.0) * edge;
    const double along_scale = 1.0 - 0.5 * edge;
    const double lobe = 0.5 + (0.25 - 0.04 - 0.5) * edge;

    std::array<double, 3> sum{};
    double weight_sum = 0.0;
    for (int y = -1; y <= 2; ++y) {
        for (int x = -1; x <= 2; ++x) {
            if ((x == -1 || x == 2) && (y == -1 || y == 2)) {
                continue;
            }
            const double ox = x - tx;
            const double oy = y - ty;
            const double across = (ox * gx + oy * gy) * across_scale;
            const double along = (-ox * gy + oy * gx) * along_scale;
            const double w = Kernel(across * across + along * along, lobe);
            const Rgba& texel = in.Clamped(fx + x, fy + y);
            for (int c = 0; c < 3; ++c) {
                sum[c] += texel[c] * w;
            }
            weight_sum += w;
        }
    }
    Rgba out{0.0f, 0.0f, 0.0f, 1.0f};
    for (int c = 0; c < 3; ++c) {
        const double lo = std::min({in.Clamped(fx, fy)[c], in.Clamped(fx + 1, fy)[c],
                                    in.Clamped(fx, fy + 1)[c], in.Clamped(fx + 1, fy + 1)[c]});
        const double hi = std::max({in.Clamped(fx, fy)[c], in.Clamped(fx + 1, fy)[c],
                                    in.Clamped(fx, fy + 1)[c], in.Clamped(fx + 1, fy + 1)[c]});
        out[c] = static_cast<float>(std::clamp(sum[c] / weight_sum, lo, hi));
    }
    return out;
}

inline Picture Easu(const Picture& in, u32 fw, u32 fh) {
    Picture out{fw, fh};
    for (u32 y = 0; y < fh; ++y) {
        for (u32 x = 0; x < fw; ++x) {
            out.At(x, y) =
                EasuPixel(in, SourcePosition(x, in.width, fw), SourcePosition(y, in.height, fh));
        }
    }
    return out;
}

inline Picture Rcas(const Picture& in, double attenuation) {
    const double sharpness = std::exp2(-attenuation);
    Picture out{in.width, in.height};
    for (u32 y = 0; y < in.height; ++y) {
        for (u32 x = 0; x < in.width; ++x) {
            const int ix = static_cast<int>(x);
            const int iy = static_cast<int>(y);
            const Rgba& e = in.Clamped(ix, iy);
            const std::array<Rgba, 4> ring{in.Clamped(ix, iy - 1), in.Clamped(ix - 1, iy),
                                           in.Clamped(ix + 1, iy), in.Clamped(ix, iy + 1)};
            // The tightest limit of the three channels: the result stays within 0 to 1.
            double limit = -3.0 / 16.0;
            for (int c = 0; c < 3; ++c) {
                double lo = ring[0][c];
                double hi = ring[0][c];
                for (const Rgba& t : ring) {
                    lo = std::min<double>(lo, t[c]);
                    hi = std::max<double>(hi, t[c]);
                }
                const double not_below_0 =
                    hi > 0.0 ? -std::min<double>(lo, e[c]) / (4.0 * hi) : 0.0;
                const double not_above_1 =
                    lo < 1.0 ? (1.0 - std::max<double>(hi, e[c])) / (4.0 * lo - 4.0) : 0.0;
                limit = std::max({limit, not_below_0, not_above_1});
            }
            limit = std::min(limit, 0.0);
            // Noise: the centre's distance from the ring's mean luma against the cross's range.
            double ring_luma = 0.0;
            double lo = Luma(e);
            double hi = lo;
            for (const Rgba& t : ring) {
                ring_luma += Luma(t) / 4.0;
                lo = std::min(lo, Luma(t));
                hi = std::max(hi, Luma(t));
            }
            const double noise =
                hi > lo ? std::min(std::fabs(ring_luma - Luma(e)) / (hi - lo), 1.0) : 0.0;
            const double lobe = limit * sharpness * (1.0 - 0.5 * noise);
            Rgba result{0.0f, 0.0f, 0.0f, 1.0f};
            for (int c = 0; c < 3; ++c) {
                const double ring_sum = ring[0][c] + ring[1][c] + ring[2][c] + ring[3][c];
                result[c] = static_cast<float>((e[c] + lobe * ring_sum) / (1.0 + 4.0 * lobe));
            }
            out.At(x, y) = result;
        }
    }
    return out;
}

/// Squares the colour channels (the last dispatch of an HDR frame).
inline Picture Squared(Picture picture) {
    for (Rgba& texel : picture.texels) {
        for (int c = 0; c < 3; ++c) {
            texel[c] *= texel[c];
        }
    }
    return picture;
}

} // namespace FsrReference
