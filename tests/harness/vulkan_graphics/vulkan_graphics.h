// Draws with any set of graphics stages given as SPIR-V words into offscreen targets on the
// machine's Vulkan device (lavapipe in tests), with dynamic rendering, and reads every attachment
// back. The Khronos validation layer (with synchronisation checks) watches every call: a draw that
// makes it report anything fails with its messages. Test tree only; the plain Vulkan C API, no
// project code.
//
// One device per process, created on first use and shared by every test; calls are serialised.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "harness/vulkan_images/vulkan_images.h"

namespace ZqTest {

struct ShaderStage {
    std::uint32_t stage = 0; ///< VkShaderStageFlagBits
    std::vector<std::uint32_t> words;
};

struct VertexBuffer {
    std::vector<std::uint32_t> data;
    std::uint32_t stride = 16;
    bool per_instance = false;
};

struct VertexAttribute {
    std::uint32_t location = 0;
    std::uint32_t binding = 0;
    std::uint32_t format = 0; ///< VkFormat
    std::uint32_t offset = 0;
};

/// A colour attachment: cleared to `clear` (raw bits of the four components), drawn into and read
/// back into `texels` (row by row, tightly packed, as 32-bit words).
struct ColorTarget {
    std::uint32_t format = 0; ///< VkFormat
    std::uint32_t clear[4] = {};
    std::vector<std::uint32_t> texels;
};

/// A D32_SFLOAT depth attachment cleared to `clear`, tested with ALWAYS and written; read back as
/// the floats' bits.
struct DepthTarget {
    float clear = 1.0f;
    std::vector<std::uint32_t> texels;
};

/// Blending of colour attachment 0 (VkBlendFactor / VkBlendOp values); off when not given.
struct Blend {
    std::uint32_t src_color = 0;
    std::uint32_t dst_color = 0;
    std::uint32_t color_op = 0;
    std::uint32_t src_alpha = 0;
    std::uint32_t dst_alpha = 0;
    std::uint32_t alpha_op = 0;
};

struct DrawJob {
    std::uint32_t width = 8;
    std::uint32_t height = 8;
    std::vector<ShaderStage> stages; ///< entry point "main" in each
    std::vector<VertexBuffer> vertex_buffers;
    std::vector<VertexAttribute> attributes;
    /// Push-constant bytes for every stage (a 120-byte block is always bound, zero when empty).
    std::vector<std::uint8_t> push_constants;
    std::uint32_t topology = 3;             ///< VkPrimitiveTopology (default triangle list)
    std::uint32_t patch_control_points = 0; ///< with the patch-list topology
    std::uint32_t vertex_count = 3;
    std::uint32_t instance_count = 1;
    std::vector<ColorTarget> colors;
    std::optional<DepthTarget> depth;
    std::optional<Blend> blend;
    /// Images, then samplers, at descriptor set 0 from binding 0 for every stage (see ImageSet);
    /// images are read back into their data after the draw.
    std::vector<TestImage> images;
    std::vector<TestSampler> samplers;
};

class VulkanGraphics {
public:
    /// The process's device, or nullptr when no device with the validation layer could be opened
    /// (see Error()).
    static VulkanGraphics* Get();
    static const std::string& Error();

    /// Builds the pipeline, draws once and reads the attachments back into the job. Empty on
    /// success, else the failing step and its VkResult, or the validation layer's messages.
    std::string Draw(DrawJob& job);

    ~VulkanGraphics();

private:
    VulkanGraphics() = default;
    bool Init(std::string& error);
    std::string DrawUnchecked(DrawJob& job);

    struct Impl;
    Impl* impl_ = nullptr;
};

/// The process's device for tests that cannot go on without one: a missing device (or layer)
/// ends the test binary at once, naming the reason.
VulkanGraphics& RequireGraphicsDevice();

} // namespace ZqTest
