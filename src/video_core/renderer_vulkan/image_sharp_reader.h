#pragma once

// Vulkan::ImageSharpReader: how code outside the rasterizer reads the image descriptor (T#) that
// an image resource of a shader resolves to, by the rasterizer's resource-binding rules. The
// layout builder reads it for images bound one descriptor per mip level; draw preparation reads
// it ahead of time. Tests give a fake.

#include <array>

#include "common/types.h"

namespace Shader {
struct ImageResource;
struct Info;
} // namespace Shader

namespace Vulkan {

class ImageSharpReader {
public:
    virtual ~ImageSharpReader() = default;

    /// The image descriptor bound for `image` of `info` (eight dwords; a four-dword resource
    /// fills the first four): each dword stored or read from the bound data (the calling thread's
    /// compiler snapshot for `info` when it lists one, else the info's own), all zero when a
    /// dword cannot be located, the default descriptor where the rules replace it. Called on the
    /// thread that builds the pipeline.
    virtual std::array<u32, 8> ReadImageSharp(const Shader::ImageResource& image,
                                              const Shader::Info& info) const = 0;
};

} // namespace Vulkan
