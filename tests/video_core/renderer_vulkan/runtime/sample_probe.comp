#version 450
// Reads every sample of a multisampled image one by one: invocation i writes sample i % samples
// of pixel i / samples (row by row) to texels[i].
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform texture2DMS source;
layout(set = 0, binding = 1, std430) writeonly buffer Texels {
    vec4 texels[];
};
layout(push_constant) uniform Size {
    uint width;
    uint height;
    uint samples;
};

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= width * height * samples) {
        return;
    }
    const uint pixel = i / samples;
    texels[i] = texelFetch(source, ivec2(pixel % width, pixel / width), int(i % samples));
}
