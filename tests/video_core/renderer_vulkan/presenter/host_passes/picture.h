#pragma once

// Pictures for the CPU models of the host passes: RGBA float texels with clamp-to-edge texels and
// bilinear samples, noise, the sRGB curves, and 8-bit bytes to and from pictures.

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "common/types.h"

namespace HostPassTest {

using Rgba = std::array<float, 4>;

/// A picture of w x h RGBA texels in row order, as floats.
struct Picture {
    u32 width = 0;
    u32 height = 0;
    std::vector<Rgba> texels;

    Picture() = default;
    Picture(u32 w, u32 h) : width{w}, height{h}, texels(static_cast<size_t>(w) * h) {}
    Rgba& At(u32 x, u32 y) { return texels[static_cast<size_t>(y) * width + x]; }
    const Rgba& At(u32 x, u32 y) const { return texels[static_cast<size_t>(y) * width + x]; }
    /// The texel at (x, y) with both coordinates clamped to the picture (clamp-to-edge).
    const Rgba& Clamped(int x, int y) const {
        x = std::clamp(x, 0, static_cast<int>(width) - 1);
        y = std::clamp(y, 0, static_cast<int>(height) - 1);
        return texels[static_cast<size_t>(y) * width + x];
    }
    /// A linear sampler's answer at normalised (u, v), clamp-to-edge.
    Rgba Bilinear(float u, float v) const {
        const float x = u * static_cast<float>(width) - 0.5f;
        const float y = v * static_cast<float>(height) - 0.5f;
        const float fx = std::floor(x);
        const float fy = std::floor(y);
        const float ax = x - fx;
        const float ay = y - fy;
        const int ix = static_cast<int>(fx);
        const int iy = static_cast<int>(fy);
        Rgba out{};
        for (int c = 0; c < 4; ++c) {
            const float top = Clamped(ix, iy)[c] * (1 - ax) + Clamped(ix + 1, iy)[c] * ax;
            const float bottom =
                Clamped(ix, iy + 1)[c] * (1 - ax) + Clamped(ix + 1, iy + 1)[c] * ax;
            out[c] = top * (1 - ay) + bottom * ay;
        }
        return out;
    }
};

/// Noise: every channel of every texel drawn independently, as 8-bit values.
inline Picture Noise(u32 width, u32 height, u32 seed) {
    std::mt19937 random{seed};
    std::uniform_int_distribution<int> byte{0, 255};
    Picture picture{width, height};
    for (Rgba& texel : picture.texels) {
        for (float& c : texel) {
            c = static_cast<float>(byte(random)) / 255.0f;
        }
    }
    return picture;
}

inline float SrgbDecode(float c) {
    return c < 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
inline float SrgbEncode(float c) {
    return c < 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

/// 8-bit RGBA bytes of a picture (rounded to nearest), and back.
inline std::vector<u8> ToBytes(const Picture& picture) {
    std::vector<u8> bytes;
    bytes.reserve(picture.texels.size() * 4);
    for (const Rgba& texel : picture.texels) {
        for (float c : texel) {
            bytes.push_back(static_cast<u8>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f)));
        }
    }
    return bytes;
}
inline Picture FromBytes(u32 width, u32 height, const u8* bytes) {
    Picture picture{width, height};
    for (size_t i = 0; i < picture.texels.size(); ++i) {
        for (int c = 0; c < 4; ++c) {
            picture.texels[i][c] = static_cast<float>(bytes[i * 4 + c]) / 255.0f;
        }
    }
    return picture;
}

} // namespace HostPassTest
