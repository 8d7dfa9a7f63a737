#version 450
// Anime4K doubling stage: the output is twice the source (t0) in both directions. Each output
// pixel is the bilinear source at its position plus a residual by depth-to-space: the feature
// texel (t1) under it gives its 2 x 2 output pixels four residuals, the high-pass plus the
// gradient towards the pixel's own corner.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

void main() {
    ivec2 pixel;
    if (!OutputPixel(pixel)) {
        return;
    }
    const vec2 uv = (vec2(pixel) + 0.5) / vec2(imageSize(out_image));
    vec4 source = textureLod(sampler2D(t0, bilinear), uv, 0.0);
    if (linear != 0u) {
        source.rgb = Encode(source.rgb);
    }
    const vec4 features = FETCH(t1, pixel >> 1);
    const vec2 corner = vec2(pixel & 1) * 2.0 - 1.0;
    const float residual =
        (0.5 * features.x + 0.25 * dot(corner, features.yz)) * EdgeGate(features.w);
    StoreColour(pixel, source.rgb + residual, source.a);
}
