// Images and samplers for the Vulkan test runners (compute and graphics): created from a
// description, filled before the shader runs, bound after the runner's own descriptors and read
// back after it. Test tree only; the plain Vulkan C API, no project code.

#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ZqTest {

/// An image with 32-bit texels (VK_FORMAT_R8G8B8A8_UNORM, R32_SFLOAT, R32_UINT, R32_SINT and the
/// like). `data` holds every texel: level by level, within a level layer by layer (a 3D image's
/// slices as layers), row by row; a multisampled image holds sample 0's texels, then sample 1's,
/// and so on. It is uploaded before the run and replaced by the image's contents after it.
struct TestImage {
    std::uint32_t format = 0;    ///< VkFormat, 4 bytes per texel
    std::uint32_t view_type = 1; ///< VkImageViewType (cube views are not made: use 2D arrays)
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t depth = 1;
    std::uint32_t layers = 1;
    std::uint32_t levels = 1;
    std::uint32_t samples = 1;   ///< 1 or 4; multisampled images need a 32-bit integer or float format
    bool storage = false;        ///< bound as a storage image (GENERAL layout), else as sampled
    bool per_mip = false;        ///< bound as `levels` descriptors, one view of each level
    std::vector<std::uint32_t> data;
};

struct TestSampler {
    bool linear = false; ///< else nearest (for both filters; mip mode nearest)
    std::uint32_t address_mode = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    bool compare = false;
    std::uint32_t compare_op = VK_COMPARE_OP_LESS_OR_EQUAL;
};

/// The images and samplers of one run. Descriptors follow the runner's own: images in order (a
/// per-mip image takes one binding with `levels` descriptors and the next `levels` - 1 binding
/// numbers stay unused, as the recompiler numbers them), then the samplers.
class ImageSet {
public:
    ImageSet(VkDevice device, const VkPhysicalDeviceMemoryProperties& memory);
    ~ImageSet();
    ImageSet(const ImageSet&) = delete;
    ImageSet& operator=(const ImageSet&) = delete;

    /// Creates the images, views, staging buffers and samplers. Empty on success.
    std::string Create(const std::vector<TestImage>& images, const std::vector<TestSampler>& samplers);

    /// The layout bindings from binding `first` on.
    void AppendBindings(std::uint32_t first, VkShaderStageFlags stages,
                        std::vector<VkDescriptorSetLayoutBinding>& bindings) const;
    void AppendPoolSizes(std::vector<VkDescriptorPoolSize>& sizes) const;
    void WriteDescriptors(VkDescriptorSet set, std::uint32_t first) const;
    /// The binding number after the last image or sampler binding.
    std::uint32_t EndBinding(std::uint32_t first) const;

    /// Copies the data in and leaves every image in its shader layout, visible to `stages`.
    /// A multisampled image (one per run) is filled sample by sample by a small compute pass.
    std::string RecordUploads(VkCommandBuffer cmd, VkPipelineStageFlags2 stages);
    /// Copies every image back to host memory after the shader's work in `stages`.
    void RecordReadbacks(VkCommandBuffer cmd, VkPipelineStageFlags2 stages);
    /// Moves the read-back texels into `images`.
    void CopyOut(std::vector<TestImage>& images) const;

private:
    struct Impl;
    Impl* impl_;
};

} // namespace ZqTest
