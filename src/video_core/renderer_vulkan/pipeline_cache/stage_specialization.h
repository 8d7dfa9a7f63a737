#pragma once

// Shader::StageSpecialization: everything besides the code that a compiled module depends on.
// One guest shader gets one module per distinct specialization (a permutation): two uses of the
// shader share a module exactly when their specializations are equal.
//
// The entries are stored byte for byte in the cache's meta records, so their layouts (sizes and
// offsets pinned below, padding zero) are a file format.

#include <array>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

/// One fetch attribute, in fetch order. All zero when its V# has no records.
struct VertexAttribSpecialization {
    u32 step_rate{};             ///< the instance step rate its index source selects
    u8 number_class{};           ///< 0 float or normalized, 1 signed, 2 unsigned integer
    std::array<u8, 4> swizzle{}; ///< x, y, z, w selects after the format remap
    std::array<u8, 3> padding{};
};
static_assert(sizeof(VertexAttribSpecialization) == 12);

/// One buffer of the Info.
struct BufferSpecialization {
    /// Bits 0-13 stride, 14 formatted, 15 swizzle enable.
    u16 stride_flags{};
    /// Bits 0-5 data format, 6-9 effective number format (formatted buffers); 10-11 index
    /// stride, 12-13 element size (swizzle enable).
    u16 format_bits{};
    std::array<u8, 4> swizzle{}; ///< formatted buffers only
    u8 conversion{};             ///< formatted buffers only
    std::array<u8, 3> padding{};
};
static_assert(sizeof(BufferSpecialization) == 12);

/// One image of the Info. An unbound image keeps type 9 and zeros.
struct ImageSpecialization {
    u64 type{9}; ///< descriptor type after normalization
    u8 is_integer{};
    u8 is_storage{};
    u8 is_cube{};
    u8 is_srgb{};                ///< non-storage images only
    std::array<u8, 4> swizzle{}; ///< storage images only
    u32 conversion{};
    u32 mip_count{};
};
static_assert(sizeof(ImageSpecialization) == 24);

/// One image-size entry of the Info (its fmask locations).
struct ImageSizeSpecialization {
    u32 width{};  ///< descriptor dword 2 bits 0-13
    u32 height{}; ///< descriptor dword 2 bits 14-27
};
static_assert(sizeof(ImageSizeSpecialization) == 8);

/// Bit 0 force unnormalized coordinates, bit 1 force degamma.
using SamplerSpecialization = u8;
static_assert(sizeof(SamplerSpecialization) == 1);

struct StageSpecialization {
    static constexpr std::size_t MAX_RESOURCES = 128;

    /// Builds the specialization of one use of a stage from the Info (its user data and flat
    /// buffer already pointed at the draw's, or the thread's compiler snapshot listing it), the
    /// binding counters the stage starts at and the stage's runtime info. Reads guest memory
    /// through the guest-memory reader (fetch shader, V#s, tessellation constants). Unbound or
    /// malformed descriptors never fail: they leave their entry at its initial value.
    StageSpecialization(const Info& info, Backend::Bindings bindings, RuntimeInfo runtime_info);
    /// An empty entry (a hole in a loaded module list): equal to nothing.
    StageSpecialization() = default;

    StageSpecialization(StageSpecialization&&) noexcept = default;
    StageSpecialization& operator=(StageSpecialization&&) noexcept = default;
    StageSpecialization(const StageSpecialization&) = default;
    StageSpecialization& operator=(const StageSpecialization&) = default;

    /// Whether resource p (buffers, then images, then image sizes) has a valid descriptor.
    [[nodiscard]] bool IsBound(u32 p) const { return (bound[p / 64] >> (p % 64)) & 1; }

    const Info* info{};
    RuntimeInfo runtime_info{};
    std::array<u64, 2> bound{};
    std::optional<FetchShaderLayout> fetch_layout;
    boost::container::small_vector<VertexAttribSpecialization, 32> vertex_attributes;
    boost::container::small_vector<BufferSpecialization, 16> buffers;
    boost::container::small_vector<ImageSpecialization, 16> images;
    boost::container::small_vector<ImageSizeSpecialization, 8> image_sizes;
    boost::container::small_vector<SamplerSpecialization, 16> samplers;
    Backend::Bindings bindings{};

private:
    void SetBound(u32 p) { bound[p / 64] |= u64{1} << (p % 64); }
};

/// Whether a module compiled for `stored` serves a use specialized as `current`. Resources that
/// `current` does not bind are not compared; the vertex attributes only with
/// `compare_vertex_attributes`. A stored specialization without an Info equals nothing.
[[nodiscard]] bool SpecializationsMatch(const StageSpecialization& stored,
                                        const StageSpecialization& current,
                                        bool compare_vertex_attributes);

/// Whether two runtime infos of the same software and hardware stage make the same code.
[[nodiscard]] bool RuntimeInfosMatch(const RuntimeInfo& a, const RuntimeInfo& b);

} // namespace Shader
