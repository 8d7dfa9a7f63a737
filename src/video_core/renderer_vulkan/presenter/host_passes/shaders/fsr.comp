#version 450
// FSR 1 upscaling (EASU, with -DEASU) and sharpening (RCAS, with -DRCAS), our own arithmetic in
// 32-bit floats. A workgroup of 64 invocations covers a 16 x 16 block of output pixels, each
// invocation four pixels 8 apart in x and y.
//
// EASU: edge-direction-adaptive upsampling from 12 taps around the output pixel's source position
// (the 4 x 4 square without its corners). The luma gradients of the four texels around the
// position, weighted bilinearly, give the edge direction; how cleanly those texels step from one
// neighbour to the other gives the edge strength. Each tap is weighted by a Lanczos-2 kernel of
// its distance, with the distance along the edge shortened on strong edges so that the kernel
// stretches along them. The result is clamped to the range of the four inner texels, which keeps
// the kernel's negative lobes from ringing.
//
// RCAS: contrast-adaptive sharpening over the 5-tap cross. The negative lobe given to the four
// neighbours is the strongest (at most 3/16) that cannot push any colour channel out of 0 to 1,
// scaled by the sharpness in Const0.x.
//
// With Sample.x = 1 each colour channel of the result is squared before it is stored (the last
// dispatch of an HDR frame).

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform Constants {
    // EASU: Const0 = (input / output size, offset of the output pixel grid in input texels);
    // Const1 to Const3 hold the input's reciprocal size and gather offsets, which fetching
    // single texels does not need. RCAS: Const0.x = sharpness as float bits (Const0.y the same
    // as two halves).
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

ivec2 input_size;

vec4 Fetch(ivec2 at) {
    return texelFetch(sampler2D(InputTexture, InputSampler), clamp(at, ivec2(0), input_size - 1),
                      0);
}

#ifdef EASU

const float PI = 3.14159265358979;

float Luma(vec4 c) {
    return c.r * 0.5 + c.g + c.b * 0.5;
}

float Sinc(float x) {
    return abs(x) < 1e-4 ? 1.0 : sin(PI * x) / (PI * x);
}

float Lanczos2(float r) {
    return r < 2.0 ? Sinc(r) * Sinc(r * 0.5) : 0.0;
}

// The 12 taps, numbered in rows:      0  1
//                                  2  3  4  5
//                                  6  7  8  9
//                                    10 11
// with tap 3 at the texel whose centre is at or before the source position in x and y.
const ivec2 tap_offsets[12] = ivec2[](ivec2(0, -1), ivec2(1, -1), ivec2(-1, 0), ivec2(0, 0),
                                      ivec2(1, 0), ivec2(2, 0), ivec2(-1, 1), ivec2(0, 1),
                                      ivec2(1, 1), ivec2(2, 1), ivec2(0, 2), ivec2(1, 2));

// For each inner texel (3, 4, 7, 8): its left, right, upper and lower neighbour among the taps.
const ivec4 neighbours[4] = ivec4[](ivec4(2, 4, 0, 7), ivec4(3, 5, 1, 8), ivec4(6, 8, 3, 10),
                                    ivec4(7, 9, 4, 11));
const int inner[4] = int[](3, 4, 7, 8);

vec4 Filter(ivec2 pixel) {
    const vec2 pp = vec2(pixel) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    const vec2 fp = floor(pp);
    const vec2 t = pp - fp;
    const ivec2 base = ivec2(fp);

    vec4 taps[12];
    float luma[12];
    for (int i = 0; i < 12; ++i) {
        taps[i] = Fetch(base + tap_offsets[i]);
        luma[i] = Luma(taps[i]);
    }

    const float inner_weight[4] = float[]((1.0 - t.x) * (1.0 - t.y), t.x * (1.0 - t.y),
                                          (1.0 - t.x) * t.y, t.x * t.y);
    vec2 dir = vec2(0.0);
    float strength = 0.0;
    for (int q = 0; q < 4; ++q) {
        const float c = luma[inner[q]];
        const float l = luma[neighbours[q].x];
        const float r = luma[neighbours[q].y];
        const float u = luma[neighbours[q].z];
        const float d = luma[neighbours[q].w];
        dir += inner_weight[q] * vec2(r - l, d - u);
        // 1 where the texel lies on a clean ramp or step between its neighbours, 0 on a thin
        // line or in a flat area.
        const float sx = abs(r - l) / max(abs(r - c) + abs(c - l), 1.0 / 32.0);
        const float sy = abs(d - u) / max(abs(d - c) + abs(c - u), 1.0 / 32.0);
        strength += inner_weight[q] * max(sx, sy);
    }
    const float dir_length2 = dot(dir, dir);
    if (dir_length2 < 1.0 / 32768.0) {
        dir = vec2(1.0, 0.0);
        strength = 0.0;
    } else {
        dir *= inversesqrt(dir_length2);
    }
    const float along_scale = mix(1.0, 0.5, clamp(strength, 0.0, 1.0));

    vec4 sum = vec4(0.0);
    float weight_sum = 0.0;
    for (int i = 0; i < 12; ++i) {
        const vec2 d = vec2(tap_offsets[i]) - t;
        const float across = dot(d, dir);
        const float along = dot(d, vec2(-dir.y, dir.x)) * along_scale;
        const float w = Lanczos2(sqrt(across * across + along * along));
        sum += taps[i] * w;
        weight_sum += w;
    }
    const vec4 lo = min(min(taps[3], taps[4]), min(taps[7], taps[8]));
    const vec4 hi = max(max(taps[3], taps[4]), max(taps[7], taps[8]));
    const vec4 colour = weight_sum > 1e-4 ? sum / weight_sum : taps[3];
    return clamp(colour, lo, hi);
}

#endif

#ifdef RCAS

vec4 Filter(ivec2 pixel) {
    const vec4 e = Fetch(pixel);
    const vec4 b = Fetch(pixel + ivec2(0, -1));
    const vec4 d = Fetch(pixel + ivec2(-1, 0));
    const vec4 f = Fetch(pixel + ivec2(1, 0));
    const vec4 h = Fetch(pixel + ivec2(0, 1));
    const vec3 mn = clamp(min(e.rgb, min(min(b.rgb, d.rgb), min(f.rgb, h.rgb))), 0.0, 1.0);
    const vec3 mx = clamp(max(e.rgb, max(max(b.rgb, d.rgb), max(f.rgb, h.rgb))), 0.0, 1.0);
    // Lobe w < 0 gives (e + w (b + d + f + h)) / (1 + 4 w): it stays at or above 0 while
    // w >= -mn / (4 mx), and at or below 1 while w >= -(1 - mx) / (4 (1 - mn)).
    const vec3 keep_low = -mn / (4.0 * max(mx, 1.0 / 65536.0));
    const vec3 keep_high = -(1.0 - mx) / (4.0 * max(1.0 - mn, 1.0 / 65536.0));
    const vec3 bound = max(keep_low, keep_high);
    const float lobe = max(max(bound.r, max(bound.g, bound.b)), -3.0 / 16.0) *
                       uintBitsToFloat(Const0.x);
    const vec3 rgb = (e.rgb + lobe * (b.rgb + d.rgb + f.rgb + h.rgb)) / (1.0 + 4.0 * lobe);
    return vec4(rgb, e.a);
}

#endif

void main() {
    input_size = textureSize(sampler2D(InputTexture, InputSampler), 0);
    const ivec2 output_size = imageSize(OutputTexture);
    const uint lane = gl_LocalInvocationID.x;
    const ivec2 origin = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(lane % 8u, lane / 8u);
    for (int k = 0; k < 4; ++k) {
        const ivec2 pixel = origin + ivec2(k & 1, k >> 1) * 8;
        if (pixel.x >= output_size.x || pixel.y >= output_size.y) {
            continue;
        }
        vec4 colour = Filter(pixel);
        if (Sample.x == 1u) {
            colour.rgb *= colour.rgb;
        }
        imageStore(OutputTexture, pixel, colour);
    }
}
