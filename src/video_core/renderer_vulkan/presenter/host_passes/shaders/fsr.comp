#version 450
// FSR 1: edge-adaptive spatial upsampling (EASU, built with -DEASU) and robust contrast-adaptive
// sharpening (RCAS, built with -DRCAS), on the 16-bit path: colours, lumas, directions and kernel
// weights are half floats, and the reciprocals start from the halves' bits as 16-bit integers.
// Only positions are 32-bit floats, where a half could not address a large image.
//
// A workgroup of 64 invocations covers a 16 x 16 block of output pixels, each invocation four
// pixels 8 apart in x and y. With Sample.x = 1 each colour channel of the result is squared before
// it is stored (the last dispatch of an HDR frame). Both write alpha 1.

#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform Constants {
    // EASU: Const0 = (input / output size, offset of the output pixel grid in input texels);
    // Const1 = (1 / input size, then the offset of the first gather: +1 texel in x, -1 in y);
    // Const2 = the second and third gathers relative to the first (-1, +2) and (+1, +2) texels;
    // Const3.xy = the fourth (0, +4) texels; all in normalised coordinates.
    // RCAS: Const0.x = sharpness as float bits, Const0.y the same as two packed halves.
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

// Reciprocals from the bits of a half: subtracting the bits from a constant negates the exponent
// and roughly inverts the mantissa (the constants minimise the largest relative error over all
// halves: 5.1% for 1 / x, 3.5% for 1 / sqrt(x)); one Newton step takes that to about 0.3%. A
// rougher reciprocal moves the end of the kernel's window and the kernel's scale enough to change
// the result by several steps at edges. A zero gives a large finite value, not infinity.
float16_t Rcp(float16_t x) {
    const float16_t r = uint16BitsToFloat16(uint16_t(0x7798us) - float16BitsToUint16(x));
    return r * (2.0hf - x * r);
}

float16_t Rsqrt(float16_t x) {
    const float16_t r =
        uint16BitsToFloat16(uint16_t(0x59BBus) - (float16BitsToUint16(x) >> 1us));
    return r * (1.5hf - 0.5hf * x * r * r);
}

#ifdef EASU

// The analysis luma: R / 2 + G + B / 2, from 0 to 2.
f16vec4 Luma(f16vec4 r, f16vec4 g, f16vec4 b) {
    return b * 0.5hf + (r * 0.5hf + g);
}

// One of the four texels around the source position adds its share, by its bilinear weight w, to
// the gradient `dir` and to the edge length `len`. Per axis the gradient is the difference of the
// texel's two neighbours; the length is that difference over the larger of the two single steps,
// squared: 1 on a clean ramp or step, 0 on a one-texel line or in a flat area.
//      u
//    l c r
//      d
void Analyse(inout f16vec2 dir, inout float16_t len, float16_t w, float16_t u, float16_t l,
             float16_t c, float16_t r, float16_t d) {
    const float16_t across_x = r - l;
    const float16_t len_x = clamp(abs(across_x) * Rcp(max(abs(r - c), abs(c - l))), 0.0hf, 1.0hf);
    const float16_t across_y = d - u;
    const float16_t len_y = clamp(abs(across_y) * Rcp(max(abs(d - c), abs(c - u))), 0.0hf, 1.0hf);
    dir += f16vec2(across_x, across_y) * w;
    len += (len_x * len_x + len_y * len_y) * w;
}

// The shape of the kernel: the unit gradient direction, the scales across and along the edge, and
// the window term with its clipping point.
struct Kernel {
    f16vec2 dir;
    f16vec2 scale;
    float16_t window;
    float16_t clip;
};

Kernel Shape(f16vec2 dir, float16_t len) {
    Kernel k;
    const float16_t length2 = dot(dir, dir);
    // No usable gradient: the x axis stands in.
    k.dir = length2 < float16_t(1.0 / 32768.0) ? f16vec2(1.0hf, 0.0hf)
                                                : dir * Rsqrt(length2);
    // 0 (flat or a thin line) to 1 (a clean edge), shaped by a square.
    len *= 0.5hf;
    len *= len;
    // Distances across the edge grow from 1 to 'stretch' (1 on an axis, sqrt 2 on a diagonal,
    // across which the grid's taps lie 1 / sqrt 2 apart); along it they shrink to a half, which
    // lengthens the kernel along the edge.
    const float16_t stretch = dot(k.dir, k.dir) * Rcp(max(abs(k.dir.x), abs(k.dir.y)));
    k.scale = f16vec2(1.0hf + (stretch - 1.0hf) * len, 1.0hf - 0.5hf * len);
    // The window ends at x^2 = 1 / window: at sqrt 2 in flat areas, just beyond 2 on edges.
    k.window = 0.5hf + float16_t((1.0 / 4.0 - 0.04) - 0.5) * len;
    k.clip = Rcp(k.window);
    return k;
}

// Lanczos 2 without sin, sqrt or division, as a polynomial in the squared distance d2:
//   base(d2) = 25/16 (2/5 d2 - 1)^2 - 9/16    (1 at 0, zero at 1 and 4, its lobe at -9/16)
//   window(d2) = (w d2 - 1)^2                  (zero at 1 / w)
// d2 is clipped at the window's zero, beyond which the product would rise again.
void Tap(inout f16vec3 sum, inout float16_t weight_sum, const Kernel k, f16vec2 offset,
         f16vec3 colour) {
    const f16vec2 rotated = f16vec2(dot(offset, k.dir), dot(offset, f16vec2(-k.dir.y, k.dir.x)));
    const f16vec2 v = rotated * k.scale;
    const float16_t d2 = min(dot(v, v), k.clip);
    float16_t base = 0.4hf * d2 - 1.0hf;
    float16_t window = k.window * d2 - 1.0hf;
    base = 1.5625hf * base * base - 0.5625hf;
    const float16_t w = base * window * window;
    sum += colour * w;
    weight_sum += w;
}

vec3 Filter(ivec2 pixel) {
    // The output pixel's centre in source texels, split into the texel f at or before it and the
    // fraction t beyond f's centre.
    vec2 pp = vec2(pixel) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    const vec2 fp = floor(pp);
    const f16vec2 t = f16vec2(pp - fp);

    // The 12 taps, f at (0, 0):      b c
    //                              e f g h
    //                              i j k l
    //                                n o
    // from four gathers of 2 x 2 texels each (components: lower left, lower right, upper right,
    // upper left): (b c), (i j f e), (k l h g), (o n).
    const vec2 p0 = fp * uintBitsToFloat(Const1.xy) + uintBitsToFloat(Const1.zw);
    const vec2 p1 = p0 + uintBitsToFloat(Const2.xy);
    const vec2 p2 = p0 + uintBitsToFloat(Const2.zw);
    const vec2 p3 = p0 + uintBitsToFloat(Const3.xy);
    const f16vec4 r0 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p0, 0));
    const f16vec4 g0 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p0, 1));
    const f16vec4 b0 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p0, 2));
    const f16vec4 r1 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p1, 0));
    const f16vec4 g1 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p1, 1));
    const f16vec4 b1 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p1, 2));
    const f16vec4 r2 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p2, 0));
    const f16vec4 g2 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p2, 1));
    const f16vec4 b2 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p2, 2));
    const f16vec4 r3 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p3, 0));
    const f16vec4 g3 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p3, 1));
    const f16vec4 b3 = f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p3, 2));
    const f16vec4 l0 = Luma(r0, g0, b0);
    const f16vec4 l1 = Luma(r1, g1, b1);
    const f16vec4 l2 = Luma(r2, g2, b2);
    const f16vec4 l3 = Luma(r3, g3, b3);
    const float16_t bL = l0.x, cL = l0.y;
    const float16_t iL = l1.x, jL = l1.y, fL = l1.z, eL = l1.w;
    const float16_t kL = l2.x, lL = l2.y, hL = l2.z, gL = l2.w;
    const float16_t oL = l3.z, nL = l3.w;

    // Direction and edge length over the four texels around the position, weighted bilinearly.
    f16vec2 dir = f16vec2(0.0hf);
    float16_t len = 0.0hf;
    const float16_t s = 1.0hf - t.x;
    const float16_t u = 1.0hf - t.y;
    Analyse(dir, len, s * u, bL, eL, fL, gL, jL);
    Analyse(dir, len, t.x * u, cL, fL, gL, hL, kL);
    Analyse(dir, len, s * t.y, fL, iL, jL, kL, nL);
    Analyse(dir, len, t.x * t.y, gL, jL, kL, lL, oL);
    const Kernel kernel = Shape(dir, len);

    f16vec3 sum = f16vec3(0.0hf);
    float16_t weight_sum = 0.0hf;
    Tap(sum, weight_sum, kernel, f16vec2(0.0hf, -1.0hf) - t, f16vec3(r0.x, g0.x, b0.x)); // b
    Tap(sum, weight_sum, kernel, f16vec2(1.0hf, -1.0hf) - t, f16vec3(r0.y, g0.y, b0.y)); // c
    Tap(sum, weight_sum, kernel, f16vec2(-1.0hf, 1.0hf) - t, f16vec3(r1.x, g1.x, b1.x)); // i
    Tap(sum, weight_sum, kernel, f16vec2(0.0hf, 1.0hf) - t, f16vec3(r1.y, g1.y, b1.y));  // j
    Tap(sum, weight_sum, kernel, f16vec2(0.0hf, 0.0hf) - t, f16vec3(r1.z, g1.z, b1.z));  // f
    Tap(sum, weight_sum, kernel, f16vec2(-1.0hf, 0.0hf) - t, f16vec3(r1.w, g1.w, b1.w)); // e
    Tap(sum, weight_sum, kernel, f16vec2(1.0hf, 1.0hf) - t, f16vec3(r2.x, g2.x, b2.x));  // k
    Tap(sum, weight_sum, kernel, f16vec2(2.0hf, 1.0hf) - t, f16vec3(r2.y, g2.y, b2.y));  // l
    Tap(sum, weight_sum, kernel, f16vec2(2.0hf, 0.0hf) - t, f16vec3(r2.z, g2.z, b2.z));  // h
    Tap(sum, weight_sum, kernel, f16vec2(1.0hf, 0.0hf) - t, f16vec3(r2.w, g2.w, b2.w));  // g
    Tap(sum, weight_sum, kernel, f16vec2(1.0hf, 2.0hf) - t, f16vec3(r3.z, g3.z, b3.z));  // o
    Tap(sum, weight_sum, kernel, f16vec2(0.0hf, 2.0hf) - t, f16vec3(r3.w, g3.w, b3.w));  // n

    // Deringing: the negative lobes may not carry the result out of the range of f, g, j and k.
    const f16vec3 f = f16vec3(r1.z, g1.z, b1.z);
    const f16vec3 g = f16vec3(r2.w, g2.w, b2.w);
    const f16vec3 j = f16vec3(r1.y, g1.y, b1.y);
    const f16vec3 k = f16vec3(r2.x, g2.x, b2.x);
    const f16vec3 lo = min(min(f, g), min(j, k));
    const f16vec3 hi = max(max(f, g), max(j, k));
    return vec3(clamp(sum / weight_sum, lo, hi));
}

#endif

#ifdef RCAS

// The strongest negative lobe: sharpening beyond it is not done, even where the limits allow.
const float16_t LobeLimit = 0.25hf - 1.0hf / 16.0hf;

f16vec3 Fetch(ivec2 at, ivec2 size) {
    const vec4 texel =
        texelFetch(sampler2D(InputTexture, InputSampler), clamp(at, ivec2(0), size - 1), 0);
    return f16vec3(texel.rgb);
}

// Sharpening over the 5-tap cross      b
//                                    d e f
//                                      h
// as (e + lobe (b + d + f + h)) / (1 + 4 lobe) with a negative lobe. Per channel the lobe is held
// to what keeps the result inside 0 to 1 for any ring values between the ring's minimum and
// maximum, the tightest of the three channels' limits is taken, capped at LobeLimit, scaled by
// the sharpness and weakened where the centre looks like noise.
vec3 Filter(ivec2 pixel) {
    const ivec2 size = textureSize(sampler2D(InputTexture, InputSampler), 0);
    const f16vec3 b = Fetch(pixel + ivec2(0, -1), size);
    const f16vec3 d = Fetch(pixel + ivec2(-1, 0), size);
    const f16vec3 e = Fetch(pixel, size);
    const f16vec3 f = Fetch(pixel + ivec2(1, 0), size);
    const f16vec3 h = Fetch(pixel + ivec2(0, 1), size);

    // Noise: a centre far from its ring's mean, measured against the cross's luma range, halves
    // the sharpening at most.
    const f16vec3 to_luma = f16vec3(0.5hf, 1.0hf, 0.5hf);
    const float16_t bL = dot(b, to_luma), dL = dot(d, to_luma), eL = dot(e, to_luma);
    const float16_t fL = dot(f, to_luma), hL = dot(h, to_luma);
    const float16_t range = max(max(max(bL, dL), max(eL, fL)), hL) -
                            min(min(min(bL, dL), min(eL, fL)), hL);
    float16_t noise = abs(0.25hf * (bL + dL + fL + hL) - eL);
    noise = clamp(noise * Rcp(range), 0.0hf, 1.0hf);
    noise = 1.0hf - 0.5hf * noise;

    const f16vec3 ring_min = min(min(b, d), min(f, h));
    const f16vec3 ring_max = max(max(b, d), max(f, h));
    // Not below 0: lobe >= -min / (4 max); not above 1: lobe >= (1 - max) / (4 min - 4).
    const f16vec3 keep_low =
        min(ring_min, e) / max(4.0hf * ring_max, f16vec3(float16_t(1.0 / 16384.0)));
    const f16vec3 keep_high = (1.0hf - max(ring_max, e)) /
                              min(4.0hf * ring_min - 4.0hf, f16vec3(-float16_t(1.0 / 16384.0)));
    const f16vec3 lobes = max(-keep_low, keep_high);
    const float16_t sharpness = unpackFloat2x16(Const0.y).x;
    float16_t lobe = max(-LobeLimit, min(max(max(lobes.r, lobes.g), lobes.b), 0.0hf)) * sharpness;
    lobe *= noise;

    // An exact division: an approximate one would shift the tone of flat areas.
    return vec3((lobe * (b + d + f + h) + e) / (4.0hf * lobe + 1.0hf));
}

#endif

void main() {
    const ivec2 output_size = imageSize(OutputTexture);
    const uint lane = gl_LocalInvocationID.x;
    const ivec2 origin = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(lane % 8u, lane / 8u);
    for (int n = 0; n < 4; ++n) {
        const ivec2 pixel = origin + ivec2(n & 1, n >> 1) * 8;
        if (pixel.x >= output_size.x || pixel.y >= output_size.y) {
            continue;
        }
        vec3 colour = Filter(pixel);
        if (Sample.x == 1u) {
            colour *= colour;
        }
        imageStore(OutputTexture, pixel, vec4(colour, 1.0));
    }
}
