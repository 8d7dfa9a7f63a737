// What every Anime4K stage shares: its bindings, the `linear` push constant, clamped texel reads
// and the sRGB curves of the round trip. Each invocation writes one pixel of the stage's output;
// invocations outside it do nothing.
//
// A stage's features are four channels per texel: a high-pass luma (the texel against its 3 x 3
// mean), the horizontal and vertical luma gradients, and the gradient magnitude. Every filter
// below maps zero features to zero, so a constant picture gives zero features and zero residuals
// and comes out unchanged.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform writeonly image2D out_image;
layout(set = 0, binding = 1) uniform sampler bilinear;
layout(set = 0, binding = 2) uniform texture2D t0;
layout(set = 0, binding = 3) uniform texture2D t1;
layout(set = 0, binding = 4) uniform texture2D t2;
layout(set = 0, binding = 5) uniform texture2D t3;
layout(set = 0, binding = 6) uniform texture2D t4;
layout(set = 0, binding = 7) uniform texture2D t5;
layout(set = 0, binding = 8) uniform texture2D t6;
layout(set = 0, binding = 9) uniform texture2D t7;

layout(push_constant) uniform Constants {
    uint linear; // 1: the source holds linear values; work on their sRGB encoding
};

vec3 Encode(vec3 c) {
    return mix(1.055 * pow(max(c, vec3(0.0031308)), vec3(1.0 / 2.4)) - 0.055, 12.92 * c,
               lessThan(c, vec3(0.0031308)));
}

vec3 Decode(vec3 c) {
    return mix(pow((max(c, vec3(0.04045)) + 0.055) / 1.055, vec3(2.4)), c / 12.92,
               lessThan(c, vec3(0.04045)));
}

float Luma(vec3 c) {
    return dot(c, vec3(0.299, 0.587, 0.114));
}

// The pixel this invocation writes; false when it lies outside the output.
bool OutputPixel(out ivec2 pixel) {
    pixel = ivec2(gl_GlobalInvocationID.xy);
    return all(lessThan(pixel, imageSize(out_image)));
}

#define FETCH(tex, at)                                                                             \
    texelFetch(sampler2D(tex, bilinear),                                                           \
               clamp(at, ivec2(0), textureSize(sampler2D(tex, bilinear), 0) - 1), 0)

// A texel of the source (t0), sRGB-encoded when `linear` is set.
vec4 SourceTexel(ivec2 at) {
    vec4 c = FETCH(t0, at);
    if (linear != 0u) {
        c.rgb = Encode(c.rgb);
    }
    return c;
}

// The stage's result: back to linear values when `linear` is set.
void StoreColour(ivec2 pixel, vec3 rgb, float alpha) {
    rgb = clamp(rgb, 0.0, 1.0);
    if (linear != 0u) {
        rgb = Decode(rgb);
    }
    imageStore(out_image, pixel, vec4(rgb, alpha));
}

// How much of a feature's high-pass luma the residual takes, from its gradient magnitude: none in
// flat areas, nearly all on edges.
float EdgeGate(float magnitude) {
    return magnitude / (magnitude + 0.02);
}
