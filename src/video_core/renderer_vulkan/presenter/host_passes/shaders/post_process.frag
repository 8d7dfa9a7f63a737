#version 450
// The presenter's last pass, one fragment per frame pixel: resamples the current picture to the
// frame (bilinear when enlarging; a box filter of up to 4 x 4 taps, optionally sharpened, when
// reducing), decodes sRGB data seen through a linear view, and encodes the result with an sRGB
// curve that `gamma` bends, unless the frame goes to an HDR swapchain. All arithmetic is 32-bit.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform sampler2D texSampler;

// True in the pipeline that draws through an sRGB view of the frame, which the presenter uses
// for the standard curve (gamma 1, not HDR): the attachment encodes on store what Gamma would.
layout(constant_id = 0) const bool kAttachmentEncodes = false;

layout(push_constant) uniform settings {
    float gamma;    // 1.0: the standard sRGB curve
    int hdr;        // 1: write linear values
    int srgb_input; // 1: the source holds sRGB-encoded values; decode them
    float sharpen;  // strength of the sharpening after a reduction; 0 = off
} pp;

float Degamma(float x) {
    return x < 0.04045 ? x / 12.92 : pow(max(x + 0.055, 0.0) / 1.055, 2.4);
}

float Gamma(float x) {
    return x < 0.0031308 ? x * 12.92 / pp.gamma : 1.055 * pow(x, 1.0 / (3.4 - pp.gamma)) - 0.055;
}

// The source at `at`, decoded to linear values when it holds sRGB data. The sampler has one level,
// so the explicit level keeps the sampling out of the derivatives' control-flow rules.
vec4 Load(vec2 at) {
    vec4 c = textureLod(texSampler, at, 0.0);
    if (pp.srgb_input != 0) {
        c.rgb = vec3(Degamma(c.r), Degamma(c.g), Degamma(c.b));
    }
    return c;
}

// The average of taps.x x taps.y samples spread evenly over `footprint` around `centre`.
vec4 Area(vec2 centre, vec2 footprint, ivec2 taps) {
    vec4 sum = vec4(0.0);
    for (int y = 0; y < taps.y; ++y) {
        for (int x = 0; x < taps.x; ++x) {
            sum += Load(centre + footprint * ((vec2(x, y) + 0.5) / vec2(taps) - 0.5));
        }
    }
    return sum / float(taps.x * taps.y);
}

void main() {
    const vec2 size = vec2(textureSize(texSampler, 0));
    const vec2 step = vec2(abs(dFdx(uv.x)), abs(dFdy(uv.y)));
    const vec2 texels = step * size; // source texels per frame pixel

    vec4 colour;
    if (texels.x > 1.01 || texels.y > 1.01) {
        // The derivatives carry the interpolator's rounding: an exact 2x reduction can measure
        // 2.00001 texels. Within the same 0.01 as the test above, a count stays a whole one.
        const ivec2 taps = clamp(ivec2(ceil(texels - 0.01)), ivec2(1), ivec2(4));
        colour = Area(uv, step, taps);
        if (pp.sharpen > 0.0) {
            // Contrast-adaptive: the weight shrinks where the neighbourhood nears 0 or 1.
            const vec3 c = colour.rgb;
            const vec3 n = Area(uv - vec2(0.0, step.y), step, taps).rgb;
            const vec3 s = Area(uv + vec2(0.0, step.y), step, taps).rgb;
            const vec3 w = Area(uv - vec2(step.x, 0.0), step, taps).rgb;
            const vec3 e = Area(uv + vec2(step.x, 0.0), step, taps).rgb;
            const vec3 mn = min(c, min(min(n, s), min(w, e)));
            const vec3 mx = max(c, max(max(n, s), max(w, e)));
            const vec3 amp = sqrt(clamp(min(mn, 1.0 - mx) / max(mx, 0.0001), 0.0, 1.0));
            const vec3 weight = amp * (-1.0 / (8.0 + (5.0 - 8.0) * pp.sharpen));
            colour.rgb = clamp((c + (n + s + w + e) * weight) / (1.0 + 4.0 * weight), 0.0, 1.0);
        }
    } else {
        colour = Load(uv);
    }

    if (pp.hdr != 0 || kAttachmentEncodes) {
        color = colour;
    } else {
        color = vec4(Gamma(colour.r), Gamma(colour.g), Gamma(colour.b), colour.a);
    }
}
