#version 450
// Anime4K first stage: the features of the source (t0) from its 3 x 3 luma neighbourhood.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

void main() {
    ivec2 pixel;
    if (!OutputPixel(pixel)) {
        return;
    }
    float l[9];
    float mean = 0.0;
    for (int i = 0; i < 9; ++i) {
        l[i] = Luma(SourceTexel(pixel + ivec2(i % 3 - 1, i / 3 - 1)).rgb);
        mean += l[i];
    }
    mean /= 9.0;
    const float gx = (l[2] + 2.0 * l[5] + l[8] - l[0] - 2.0 * l[3] - l[6]) / 8.0;
    const float gy = (l[6] + 2.0 * l[7] + l[8] - l[0] - 2.0 * l[1] - l[2]) / 8.0;
    imageStore(out_image, pixel, vec4(l[4] - mean, gx, gy, sqrt(gx * gx + gy * gy)));
}
