#version 450
// Reinterprets a single-sampled colour image as a multisampled depth image: sample i of a depth
// pixel takes component i of the colour texel under it, so one colour texel packs up to four depth
// samples. Samples above the fourth take the fourth component. Runs per sample (gl_SampleID).
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0) uniform texture2D color;
layout(location = 0) in vec2 uv;

void main() {
    const ivec2 coord = ivec2(uv * vec2(textureSize(color, 0)));
    const vec4 texel = texelFetch(color, coord, 0);
    gl_FragDepth = texel[min(gl_SampleID, 3)];
}
