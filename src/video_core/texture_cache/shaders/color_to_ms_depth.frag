#version 450
// Reinterprets a colour image as depth: the texel of the fragment's sample, its red channel as the
// fragment's depth. Runs per sample (gl_SampleID).
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0) uniform texture2DMS source;
layout(location = 0) in vec2 uv;

void main() {
    gl_FragDepth = texelFetch(source, ivec2(gl_FragCoord.xy), gl_SampleID).r;
}
