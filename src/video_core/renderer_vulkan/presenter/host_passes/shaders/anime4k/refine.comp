#version 450
// Anime4K refinement stage: the features of t0 smoothed by a 3 x 3 binomial filter, keeping half
// of the unsmoothed high-pass, with the magnitude taken again from the smoothed gradients.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

void main() {
    ivec2 pixel;
    if (!OutputPixel(pixel)) {
        return;
    }
    vec4 blur = vec4(0.0);
    for (int i = 0; i < 9; ++i) {
        const ivec2 offset = ivec2(i % 3 - 1, i / 3 - 1);
        const float weight = float((2 - abs(offset.x)) * (2 - abs(offset.y))) / 16.0;
        blur += weight * FETCH(t0, pixel + offset);
    }
    const vec4 centre = FETCH(t0, pixel);
    imageStore(out_image, pixel,
               vec4(mix(centre.x, blur.x, 0.5), blur.y, blur.z, length(blur.yz)));
}
