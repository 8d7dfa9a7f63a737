#pragma once

// A descriptor reader for tests: every per-mip image reads the descriptor its test gives for it
// (matched by the resource's address), and the reads are counted.

#include <array>
#include <map>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/image_sharp_reader.h"

namespace PipelineTest {

class FakeSharpReader final : public Vulkan::ImageSharpReader {
public:
    std::array<u32, 8> ReadImageSharp(const Shader::ImageResource& image,
                                      const Shader::Info&) const override {
        ++reads;
        const auto it = sharps.find(&image);
        return it != sharps.end() ? it->second : std::array<u32, 8>{};
    }

    /// A descriptor whose fourth dword holds these base and last mip levels.
    static std::array<u32, 8> WithLevels(u32 base_level, u32 last_level) {
        std::array<u32, 8> sharp{};
        sharp[3] = 0x90000000u | (last_level << 16) | (base_level << 12);
        return sharp;
    }

    std::map<const Shader::ImageResource*, std::array<u32, 8>> sharps;
    mutable int reads = 0;
};

} // namespace PipelineTest
