/*
 * Turns raw GPU field values into Vulkan enumerations by table lookup or switch, with a fallback
 * for values that have no entry. Colour formats go through a dense index built at compile time
 * from the ordered row table, so a lookup takes one array read and no search; depth formats are
 * found by scanning six rows. The same two tables are handed out as spans, so lookups and format
 * probing see the same rows. The functions share no mutable state: those that report an unknown
 * value once each hold their own static record of values already seen.
 */
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

#include "common/logging/log.h"
#include "common/reported_inputs.h"

namespace Vulkan::LiverpoolToVK {
namespace {

using Common::ReportedInputs;

// Required-feature sets of the surface-format table.
constexpr u64 SetA = 0x18000C0C3; // sampled, storage, vertex buffer, colour attachment, transfer
                                  // source and destination, storage read/write without format
constexpr u64 SetB = 0xC041;      // sampled, vertex buffer, transfer source and destination
constexpr u64 SetC = 0xC081;      // sampled, colour attachment, transfer source and destination
constexpr u64 SetD = 0xC001;      // sampled, transfer source and destination
constexpr u64 SetE = 0x18000C083; // sampled, storage, colour attachment, transfer source and
                                  // destination, storage read/write without format

constexpr u64 DepthStencilAttachment = VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT;

// Rows ascend by data_format * 16 + number_format, and a new row must go in at its place in that
// order. The array size must match the row count: too many rows do not compile, and missing ones
// become zero rows at the end, which the order check below rejects. Two pairs may share a host
// format, as (12, 1) and (12, 6) do, each with its own feature set.
constexpr std::array<SurfaceFormatInfo, 80> SurfaceFormatTable{{
    // FormatInvalid
    {0, 0, VK_FORMAT_UNDEFINED, SetA},
    {0, 1, VK_FORMAT_UNDEFINED, SetA},
    {0, 2, VK_FORMAT_UNDEFINED, SetB},
    {0, 3, VK_FORMAT_UNDEFINED, SetB},
    {0, 4, VK_FORMAT_UNDEFINED, SetA},
    {0, 5, VK_FORMAT_UNDEFINED, SetA},
    {0, 6, VK_FORMAT_UNDEFINED, SetB},
    {0, 7, VK_FORMAT_UNDEFINED, SetA},
    {0, 9, VK_FORMAT_UNDEFINED, SetC},
    {0, 10, VK_FORMAT_UNDEFINED, SetD},
    {0, 11, VK_FORMAT_UNDEFINED, SetD},
    {0, 12, VK_FORMAT_UNDEFINED, SetD},
    {0, 13, VK_FORMAT_UNDEFINED, SetD},
    // Format8
    {1, 0, VK_FORMAT_R8_UNORM, SetA},
    {1, 1, VK_FORMAT_R8_SNORM, SetA},
    {1, 4, VK_FORMAT_R8_UINT, SetA},
    {1, 5, VK_FORMAT_R8_SINT, SetA},
    {1, 9, VK_FORMAT_R8_SRGB, SetC},
    // Format16
    {2, 0, VK_FORMAT_R16_UNORM, SetA},
    {2, 1, VK_FORMAT_R16_SNORM, SetA},
    {2, 4, VK_FORMAT_R16_UINT, SetA},
    {2, 5, VK_FORMAT_R16_SINT, SetA},
    {2, 7, VK_FORMAT_R16_SFLOAT, SetA},
    // Format8_8
    {3, 0, VK_FORMAT_R8G8_UNORM, SetA},
    {3, 1, VK_FORMAT_R8G8_SNORM, SetA},
    {3, 4, VK_FORMAT_R8G8_UINT, SetA},
    {3, 5, VK_FORMAT_R8G8_SINT, SetA},
    {3, 9, VK_FORMAT_R8G8_SRGB, SetC},
    // Format32
    {4, 4, VK_FORMAT_R32_UINT, SetA},
    {4, 5, VK_FORMAT_R32_SINT, SetA},
    {4, 7, VK_FORMAT_R32_SFLOAT, SetA},
    // Format16_16
    {5, 0, VK_FORMAT_R16G16_UNORM, SetA},
    {5, 1, VK_FORMAT_R16G16_SNORM, SetA},
    {5, 4, VK_FORMAT_R16G16_UINT, SetA},
    {5, 5, VK_FORMAT_R16G16_SINT, SetA},
    {5, 7, VK_FORMAT_R16G16_SFLOAT, SetA},
    // Format10_11_11
    {6, 7, VK_FORMAT_B10G11R11_UFLOAT_PACK32, SetA},
    // Format2_10_10_10
    {9, 0, VK_FORMAT_A2B10G10R10_UNORM_PACK32, SetA},
    {9, 1, VK_FORMAT_A2B10G10R10_SNORM_PACK32, SetA},
    {9, 4, VK_FORMAT_A2B10G10R10_UINT_PACK32, SetA},
    {9, 5, VK_FORMAT_A2B10G10R10_SINT_PACK32, SetA},
    // Format8_8_8_8
    {10, 0, VK_FORMAT_R8G8B8A8_UNORM, SetA},
    {10, 1, VK_FORMAT_R8G8B8A8_SNORM, SetA},
    {10, 4, VK_FORMAT_R8G8B8A8_UINT, SetA},
    {10, 5, VK_FORMAT_R8G8B8A8_SINT, SetA},
    {10, 9, VK_FORMAT_R8G8B8A8_SRGB, SetC},
    // Format32_32
    {11, 4, VK_FORMAT_R32G32_UINT, SetA},
    {11, 5, VK_FORMAT_R32G32_SINT, SetA},
    {11, 7, VK_FORMAT_R32G32_SFLOAT, SetA},
    // Format16_16_16_16
    {12, 0, VK_FORMAT_R16G16B16A16_UNORM, SetA},
    {12, 1, VK_FORMAT_R16G16B16A16_SNORM, SetA},
    {12, 4, VK_FORMAT_R16G16B16A16_UINT, SetA},
    {12, 5, VK_FORMAT_R16G16B16A16_SINT, SetA},
    {12, 6, VK_FORMAT_R16G16B16A16_SNORM, SetB},
    {12, 7, VK_FORMAT_R16G16B16A16_SFLOAT, SetA},
    // Format32_32_32
    {13, 4, VK_FORMAT_R32G32B32_UINT, SetB},
    {13, 5, VK_FORMAT_R32G32B32_SINT, SetB},
    {13, 7, VK_FORMAT_R32G32B32_SFLOAT, SetB},
    // Format32_32_32_32
    {14, 4, VK_FORMAT_R32G32B32A32_UINT, SetA},
    {14, 5, VK_FORMAT_R32G32B32A32_SINT, SetA},
    {14, 7, VK_FORMAT_R32G32B32A32_SFLOAT, SetA},
    // Format5_6_5, Format1_5_5_5, Format5_5_5_1, Format4_4_4_4
    {16, 0, VK_FORMAT_R5G6B5_UNORM_PACK16, SetE},
    {17, 0, VK_FORMAT_A1R5G5B5_UNORM_PACK16, SetE},
    {18, 0, VK_FORMAT_R5G5B5A1_UNORM_PACK16, SetE},
    {19, 0, VK_FORMAT_B4G4R4A4_UNORM_PACK16, SetE},
    // Format5_9_9_9
    {34, 7, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, SetD},
    // FormatBc1 to FormatBc7
    {35, 0, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, SetD},
    {35, 9, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, SetD},
    {36, 0, VK_FORMAT_BC2_UNORM_BLOCK, SetD},
    {36, 9, VK_FORMAT_BC2_SRGB_BLOCK, SetD},
    {37, 0, VK_FORMAT_BC3_UNORM_BLOCK, SetD},
    {37, 9, VK_FORMAT_BC3_SRGB_BLOCK, SetD},
    {38, 0, VK_FORMAT_BC4_UNORM_BLOCK, SetD},
    {38, 1, VK_FORMAT_BC4_SNORM_BLOCK, SetD},
    {39, 0, VK_FORMAT_BC5_UNORM_BLOCK, SetD},
    {39, 1, VK_FORMAT_BC5_SNORM_BLOCK, SetD},
    {40, 0, VK_FORMAT_BC6H_UFLOAT_BLOCK, SetD},
    {40, 1, VK_FORMAT_BC6H_SFLOAT_BLOCK, SetD},
    {41, 0, VK_FORMAT_BC7_UNORM_BLOCK, SetD},
    {41, 9, VK_FORMAT_BC7_SRGB_BLOCK, SetD},
}};

// The second column is a flag, not the register's value, since DepthFormat reduces the stencil
// format to 0 or 1 before comparing. Row (0, 1) gives a stencil-only target a format that also has
// depth. There is no row for z format 2, so it takes the unknown path.
constexpr std::array<DepthFormatInfo, 6> DepthFormatTable{{
    {0, 0, VK_FORMAT_UNDEFINED, DepthStencilAttachment},
    {0, 1, VK_FORMAT_D32_SFLOAT_S8_UINT, DepthStencilAttachment},
    {1, 0, VK_FORMAT_D16_UNORM, DepthStencilAttachment},
    {1, 1, VK_FORMAT_D16_UNORM_S8_UINT, DepthStencilAttachment},
    {3, 0, VK_FORMAT_D32_SFLOAT, DepthStencilAttachment},
    {3, 1, VK_FORMAT_D32_SFLOAT_S8_UINT, DepthStencilAttachment},
}};

// Data formats go up to 63 and number formats up to 15 in the GPU's registers; the dense index
// data format * 16 + number format gives the row, or NoRow.
constexpr u32 DenseSize = 64 * 16;
// Can't clash with a real row number while the table has at most 255 rows; its 80 rows use 0 to
// 79.
constexpr u8 NoRow = 0xFF;

// Inverts the row table: the entry at a pair's dense index holds the number of its row. The pair
// (10, 9) has index 10 * 16 + 9 = 169, and that entry holds 45, the row of
// VK_FORMAT_R8G8B8A8_SRGB. Rows are stored as u8, so the table can't grow past what NoRow leaves
// free.
constexpr std::array<u8, DenseSize> MakeSurfaceIndex() {
    std::array<u8, DenseSize> index{};
    // Zero is a valid row number, so entries left at their initial zero would claim row 0 instead
    // of being absent.
    for (auto& entry : index) {
        entry = NoRow;
    }
    for (std::size_t row = 0; row < SurfaceFormatTable.size(); ++row) {
        const SurfaceFormatInfo& info = SurfaceFormatTable[row];
        index[info.data_format * 16 + info.number_format] = static_cast<u8>(row);
    }
    return index;
}

// Being constexpr, this is computed by the compiler, which also rejects a row whose pair would
// index outside the array.
constexpr std::array<u8, DenseSize> SurfaceIndex = MakeSurfaceIndex();

// Compares the dense indices of neighbouring rows: (1, 9) gives 25 and (2, 0) gives 32, so that
// step is in order. Equality fails too, because with two rows for one pair MakeSurfaceIndex would
// silently keep the later one.
constexpr bool RowsAreOrdered() {
    for (std::size_t row = 1; row < SurfaceFormatTable.size(); ++row) {
        const auto& a = SurfaceFormatTable[row - 1];
        const auto& b = SurfaceFormatTable[row];
        if (a.data_format * 16 + a.number_format >= b.data_format * 16 + b.number_format) {
            return false;
        }
    }
    return true;
}
static_assert(RowsAreOrdered(), "surface-format rows must be unique and in order");

} // namespace

// The span views a constant with static storage, so callers may keep it for the life of the
// process.
std::span<const SurfaceFormatInfo> SurfaceFormats() {
    return SurfaceFormatTable;
}

std::span<const DepthFormatInfo> DepthFormats() {
    return DepthFormatTable;
}

// Both limits are checked before indexing. The one on number_format also prevents aliasing: (1,
// 16) would give index 32, which belongs to (2, 0), and so return a 16-bit format for an 8-bit
// one.
vk::Format SurfaceFormat(u32 data_format, u32 number_format) {
    if (data_format >= 64 || number_format >= 16) {
        return vk::Format::eUndefined;
    }
    const u8 row = SurfaceIndex[data_format * 16 + number_format];
    // A pair without a row and a pair whose row holds VK_FORMAT_UNDEFINED give the same answer, so
    // callers can't tell them apart here.
    return row == NoRow ? vk::Format::eUndefined
                        : static_cast<vk::Format>(SurfaceFormatTable[row].vk_format);
}

// Scans the depth rows for the z format and the presence of stencil. For example, z format 3 with
// stencil format 1 gives D32_SFLOAT_S8_UINT. The pair (0, 0) matches a row that holds
// VK_FORMAT_UNDEFINED, so a target with neither depth nor stencil returns Undefined without a
// warning.
vk::Format DepthFormat(u32 z_format, u32 stencil_format) {
    // The table's rows stand for "no stencil" (0) and "stencil" (1).
    const u32 has_stencil = stencil_format != 0 ? 1 : 0;
    for (const DepthFormatInfo& info : DepthFormatTable) {
        if (info.z_format == z_format && info.stencil_format == has_stencil) {
            return static_cast<vk::Format>(info.vk_format);
        }
    }
    static ReportedInputs reported;
    // The key holds z_format in the upper 32 bits and the raw stencil_format in the lower, so
    // distinct pairs never collide. The widening to u64 must come before the shift, as shifting a
    // 32-bit value by 32 is undefined.
    if (reported.FirstTime((u64{z_format} << 32) | stencil_format)) {
        LOG_WARNING(Render_Vulkan, "Unknown z_format={} and stencil_format={}, using Undefined.",
                    z_format, stencil_format);
    }
    return vk::Format::eUndefined;
}

// Operations 3 and 4 both become Replace, so the result alone doesn't say which reference value is
// meant; the code that sets the dynamic state has to look at the original operation.
vk::StencilOp StencilOp(u32 op) {
    switch (op) {
    case 0:
        return vk::StencilOp::eKeep;
    case 1:
        return vk::StencilOp::eZero;
    case 2:
        // Sets all bits; Vulkan has no such operation.
        LOG_WARNING(Render_Vulkan, "Unsupported stencil op {}, using Replace.", op);
        return vk::StencilOp::eReplace;
    case 3:
    case 4:
        // Replace with the test value or with the operation value: the dynamic state chooses the
        // reference accordingly.
        return vk::StencilOp::eReplace;
    case 5:
        return vk::StencilOp::eIncrementAndClamp;
    case 6:
        return vk::StencilOp::eDecrementAndClamp;
    case 7:
        return vk::StencilOp::eInvert;
    case 8:
        return vk::StencilOp::eIncrementAndWrap;
    case 9:
        return vk::StencilOp::eDecrementAndWrap;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        LOG_WARNING(Render_Vulkan, "Unsupported bitwise stencil op {}, using Keep.", op);
        return vk::StencilOp::eKeep;
    default:
        return vk::StencilOp::eKeep;
    }
}

// Returns an optional because no topology could stand for "don't draw": a fallback topology would
// put wrong geometry on screen.
std::optional<vk::PrimitiveTopology> PrimitiveType(u32 type) {
    using Topology = vk::PrimitiveTopology;
    switch (type) {
    case 1:
        return Topology::ePointList;
    case 2:
        return Topology::eLineList;
    case 3:
        return Topology::eLineStrip;
    case 4:
        return Topology::eTriangleList;
    case 5:
        return Topology::eTriangleFan;
    case 6:
        return Topology::eTriangleStrip;
    case 9:
        return Topology::ePatchList;
    case 10:
        return Topology::eLineListWithAdjacency;
    case 11:
        return Topology::eLineStripWithAdjacency;
    case 12:
        return Topology::eTriangleListWithAdjacency;
    case 13:
        return Topology::eTriangleStripWithAdjacency;
    // These are 17 and 19. They share the topology of type 9, so a caller that must tell them from
    // real patches has to keep the original type.
    case PrimitiveRectList:
    case PrimitiveQuadList:
        // Expanded by a tessellation stage of the pipeline.
        return Topology::ePatchList;
    case 20: // quad strip
        LOG_WARNING(Render_Vulkan, "Unimplemented primitive type, using TriangleStrip.");
        return Topology::eTriangleStrip;
    // A fan around the first vertex covers a convex polygon: four vertices give triangles 0-1-2
    // and 0-2-3.
    case 21: // polygon
        return Topology::eTriangleFan;
    default: {
        static ReportedInputs reported;
        if (reported.FirstTime(type)) {
            LOG_WARNING(Render_Vulkan, "Unimplemented primitive type {}, dropping its draws.",
                        type);
        }
        return std::nullopt;
    }
    }
}

vk::BlendFactor BlendFactor(u32 factor) {
    using Factor = vk::BlendFactor;
    // Indexed by the GPU's factor; 11 and 12 have no meaning.
    static constexpr std::array<std::optional<Factor>, 21> Factors{
        Factor::eZero,
        Factor::eOne,
        Factor::eSrcColor,
        Factor::eOneMinusSrcColor,
        Factor::eSrcAlpha,
        Factor::eOneMinusSrcAlpha,
        Factor::eDstAlpha,
        Factor::eOneMinusDstAlpha,
        Factor::eDstColor,
        Factor::eOneMinusDstColor,
        Factor::eSrcAlphaSaturate,
        std::nullopt,
        std::nullopt,
        Factor::eConstantColor,
        Factor::eOneMinusConstantColor,
        Factor::eSrc1Color,
        Factor::eOneMinusSrc1Color,
        Factor::eSrc1Alpha,
        Factor::eOneMinusSrc1Alpha,
        Factor::eConstantAlpha,
        Factor::eOneMinusConstantAlpha,
    };
    // The size test must come first, since it guards the array read. The second test catches 11
    // and 12, whose empty entries hold their places so that factor 13 still lands on
    // eConstantColor.
    if (factor < Factors.size() && Factors[factor]) {
        return *Factors[factor];
    }
    static ReportedInputs reported;
    if (reported.FirstTime(factor)) {
        LOG_WARNING(Render_Vulkan, "Unknown blend factor {}, using One.", factor);
    }
    return Factor::eOne;
}

vk::BlendOp BlendOp(u32 func) {
    // The position is the GPU's value, and the order differs from Vulkan's own: Vulkan numbers
    // reverse subtract 2, min 3 and max 4, while here they are at 4, 2 and 3. A plain cast would
    // therefore be wrong.
    static constexpr std::array<vk::BlendOp, 5> Ops{vk::BlendOp::eAdd, vk::BlendOp::eSubtract,
                                                    vk::BlendOp::eMin, vk::BlendOp::eMax,
                                                    vk::BlendOp::eReverseSubtract};
    if (func < Ops.size()) {
        return Ops[func];
    }
    static ReportedInputs reported;
    if (reported.FirstTime(func)) {
        LOG_WARNING(Render_Vulkan, "Unknown blend op {}, using Add.", func);
    }
    return vk::BlendOp::eAdd;
}

vk::SamplerAddressMode ClampMode(u32 mode) {
    using Mode = vk::SamplerAddressMode;
    switch (mode) {
    case 0:
        return Mode::eRepeat;
    case 1:
        return Mode::eMirroredRepeat;
    case 2:
        return Mode::eClampToEdge;
    case 3:
        return Mode::eMirrorClampToEdge;
    case 4: // mirror once, half border
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.", mode);
        return Mode::eClampToBorder;
    case 5: // clamp to half border
    case 7: // mirror once, border
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.", mode);
        return Mode::eMirrorClampToEdge;
    case 6:
        return Mode::eClampToBorder;
    // Returns without a log line, unlike the approximated modes above.
    default:
        return Mode::eRepeat;
    }
}

vk::ComponentSwizzle ComponentSwizzle(u32 select) {
    using Swizzle = vk::ComponentSwizzle;
    // Higher bits are dropped before both the switch and the report, so 0x104 selects red just as
    // 4 does, and unknown values that differ only above bit 7 are reported once.
    const u32 low = select & 0xFF;
    switch (low) {
    case 0:
        return Swizzle::eZero;
    case 1:
        return Swizzle::eOne;
    case 4:
        return Swizzle::eR;
    case 5:
        return Swizzle::eG;
    case 6:
        return Swizzle::eB;
    case 7:
        return Swizzle::eA;
    default: {
        static ReportedInputs reported;
        if (reported.FirstTime(low)) {
            LOG_WARNING(Render_Vulkan, "Unknown component swizzle {}, using Zero.", low);
        }
        return Swizzle::eZero;
    }
    }
}

// Halves the request until the device supports the count: a request for 8 with only 1 and 4
// supported tries 8, then takes 4. The loop stops before 1, which is returned without looking at
// the supported flags.
u32 RawNumSamples(u32 requested, vk::SampleCountFlags supported) {
    // The loop below relies on a power of two. A request of 3 cast to a flag bit would be the bits
    // for 1 and 2 together and could match either.
    if (requested != 1 && requested != 2 && requested != 4 && requested != 8 && requested != 16) {
        static ReportedInputs reported;
        if (reported.FirstTime(requested)) {
            LOG_WARNING(Render_Vulkan, "Unsupported sample count {}, using 1.", requested);
        }
        return 1;
    }
    // vk::SampleCountFlagBits::eN has the value N.
    for (u32 count = requested; count > 1; count /= 2) {
        if (supported & static_cast<vk::SampleCountFlagBits>(count)) {
            return count;
        }
    }
    return 1;
}

} // namespace Vulkan::LiverpoolToVK
