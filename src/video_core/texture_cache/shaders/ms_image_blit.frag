#version 450
// Copies a multisampled image sample by sample: each sample of the target takes the same sample
// of the source at the fragment's position, or the source's last sample where the target has more
// samples than the source. Runs per sample (gl_SampleID); into a single-sampled target it copies
// sample 0.
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0) uniform texture2DMS source;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

void main() {
    const int sample_index = min(gl_SampleID, textureSamples(source) - 1);
    color = texelFetch(source, ivec2(gl_FragCoord.xy), sample_index);
}
