// Runs SPIR-V words as a compute shader on the machine's Vulkan device (lavapipe in tests) and
// reads its storage buffers back. Test tree only; the plain Vulkan C API, no project code.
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

/// Writes the device address of buffer `target` plus `byte_offset` as a u64 into dwords `dword`
/// and `dword` + 1 of buffer `buffer` before the run (needs bufferDeviceAddress).
struct DeviceAddressPatch {
    std::uint32_t buffer = 0;
    std::uint32_t dword = 0;
    std::uint32_t target = 0;
    std::uint64_t byte_offset = 0;
};

/// A uniform texel buffer: `data` read through a buffer view of the VkFormat `format`.
struct TexelBuffer {
    std::uint32_t format = 0;
    std::vector<std::uint32_t> data;
};

struct ComputeJob {
    /// Storage buffers bound at descriptor set 0, bindings 0, 1, ... in this order; each is
    /// uploaded before the dispatch and read back after it (the vectors are overwritten).
    std::vector<std::vector<std::uint32_t>> buffers;
    /// Push-constant bytes (compute stage, offset 0); empty for none.
    std::vector<std::uint8_t> push_constants;
    /// Uniform texel buffers bound after the storage buffers (bindings buffers.size(), ...);
    /// read only.
    std::vector<TexelBuffer> texel_buffers;
    /// Device addresses to write into the buffers after upload (page tables and the like).
    std::vector<DeviceAddressPatch> device_addresses;
    /// Images, then samplers, bound after the texel buffers (see ImageSet); images are read back
    /// into their data after the run.
    std::vector<TestImage> images;
    std::vector<TestSampler> samplers;
    std::uint32_t groups_x = 1;
    std::uint32_t groups_y = 1;
    std::uint32_t groups_z = 1;
};

/// The device's float-controls properties (VkPhysicalDeviceVulkan12Properties).
struct FloatControls {
    bool independent_denorm_modes = false; ///< denormBehaviorIndependence is not NONE
    bool independent_rounding_modes = false;
    bool fp16_denorm_preserve = false;
    bool fp16_denorm_flush = false;
    bool fp16_round_to_zero = false;
    bool fp32_denorm_flush = false;
    bool fp32_round_to_zero = false;
    bool fp64_denorm_preserve = false;
    bool fp64_denorm_flush = false;
    bool fp64_round_to_zero = false;
    bool fp16_signed_zero_inf_nan_preserve = false;
    bool fp32_signed_zero_inf_nan_preserve = false;
    bool fp64_signed_zero_inf_nan_preserve = false;
};

class VulkanCompute {
public:
    /// The process's device, or nullptr when no Vulkan device could be opened (see Error()).
    static VulkanCompute* Get();
    /// Why Get() returned nullptr.
    static const std::string& Error();
    /// Whether this process has tried to open either device: a child forked after that inherits
    /// a driver whose threads are gone, and must not use it.
    static bool Opened();
    /// A second device, under the Khronos validation layer with synchronisation checks: a run
    /// that makes the layer report anything fails with its messages. Null when the layer is
    /// missing (see ValidatedError()).
    static VulkanCompute* GetValidated();
    static const std::string& ValidatedError();

    const std::string& DeviceName() const { return device_name_; }

    const FloatControls& DeviceFloatControls() const { return float_controls_; }

    /// Whether 32-bit float atomic minimum and maximum on storage images are enabled
    /// (VK_EXT_shader_atomic_float2).
    bool SupportsImageFloatMinMax() const { return image_atomic_float_min_max_; }

    /// Whether the device reads the VkFormat `format` through uniform texel buffers.
    bool SupportsUniformTexelFormat(std::uint32_t format) const;

    /// Creates (and destroys) a VkShaderModule from the words; empty on success, else the error.
    std::string CreateShaderModule(std::span<const std::uint32_t> words);

    /// Builds a compute pipeline from the words (entry point "main"), runs the job and reads the
    /// buffers and images back into it. Empty on success, else the failing step and its VkResult,
    /// or (validated device) the validation layer's messages.
    std::string Run(std::span<const std::uint32_t> words, ComputeJob& job);

    ~VulkanCompute();

private:
    VulkanCompute() = default;
    bool Init(std::string& error, bool validated);
    std::string RunUnchecked(std::span<const std::uint32_t> words, ComputeJob& job);

    struct Impl;
    Impl* impl_ = nullptr;
    std::string device_name_;
    FloatControls float_controls_;
    bool image_atomic_float_min_max_ = false;
};

/// The process's device for tests that cannot go on without one: a missing device ends the test
/// binary at once, naming the reason (a test machine without lavapipe is misconfigured).
VulkanCompute& RequireDevice();
/// The same for the validated device.
VulkanCompute& RequireValidatedDevice();

} // namespace ZqTest
