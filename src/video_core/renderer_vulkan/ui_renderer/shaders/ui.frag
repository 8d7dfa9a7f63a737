#version 450

// The vertex colour times the draw command's texture.

layout(set = 0, binding = 0) uniform sampler2D ui_texture;

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec2 in_uv;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = in_color * texture(ui_texture, in_uv);
}
