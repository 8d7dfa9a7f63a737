#version 450
// Anime4K last same-size stage: the source (t0) plus a luma residual made of the gated high-pass
// of the FEATURE_INPUTS feature maps that follow it (t1, then t2 ...), spread evenly.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

void main() {
    ivec2 pixel;
    if (!OutputPixel(pixel)) {
        return;
    }
    vec4 features[FEATURE_INPUTS];
    features[0] = FETCH(t1, pixel);
#if FEATURE_INPUTS > 1
    features[1] = FETCH(t2, pixel);
    features[2] = FETCH(t3, pixel);
    features[3] = FETCH(t4, pixel);
    features[4] = FETCH(t5, pixel);
    features[5] = FETCH(t6, pixel);
    features[6] = FETCH(t7, pixel);
#endif
    float residual = 0.0;
    for (int k = 0; k < FEATURE_INPUTS; ++k) {
        residual += features[k].x * EdgeGate(features[k].w);
    }
    residual *= 0.75 / float(FEATURE_INPUTS);
    const vec4 source = SourceTexel(pixel);
    StoreColour(pixel, source.rgb + residual, source.a);
}
