#version 450
// Anime4K merge stage: the mean of seven feature maps (t0 to t6).
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

void main() {
    ivec2 pixel;
    if (!OutputPixel(pixel)) {
        return;
    }
    const vec4 sum = FETCH(t0, pixel) + FETCH(t1, pixel) + FETCH(t2, pixel) + FETCH(t3, pixel) +
                     FETCH(t4, pixel) + FETCH(t5, pixel) + FETCH(t6, pixel);
    imageStore(out_image, pixel, sum / 7.0);
}
