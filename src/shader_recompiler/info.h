#pragma once

// The per-shader translation record: made fresh by the pipeline cache for each stage it compiles,
// filled by the translator and the passes (resources, usage flags, flat-buffer layout), read when
// pipelines are built and their resources bound. It belongs to the one thread that compiles it.

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"

namespace Shader {

/// The hardware stage a program runs on.
enum class HwStage : u32 {
    Fragment = 0, ///< pixel shader "fs"
    Vertex = 1,   ///< "vs"
    Geometry = 2, ///< "gs"
    Export = 3,   ///< "es"
    Hull = 4,     ///< "hs"
    Local = 5,    ///< "ls"
    Compute = 6,  ///< "cs"
};

/// The logical (API) stage of a program.
enum class SwStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
};

/// Short name of a hardware stage ("fs" ... "cs"), used in dump file names.
std::string_view StageShortName(HwStage stage);

/// Recognised shapes of descriptor-producing code (resource discovery).
enum class SharpPattern : u8 {
    None = 0,
    Dword1OrImmediate = 1,
    PcRelativeBase = 2,
    CubeAsArray = 3,
    DisableAnisoLod0 = 4,
    SamplerClearClamp = 5,
    SamplerClampLastTexel = 6,
    SamplerClearAniso = 7,
};

/// Where each dword of an N-dword resource descriptor comes from.
template <std::size_t N>
struct SharpLocation {
    std::array<u32, N> constants{}; ///< dword i when it is an immediate
    std::array<u16, N> locations{}; ///< flat-buffer location of dword i; 0xFFFF not flattened
    u8 location_mask{};             ///< bit i: dword i is read at locations[i]
};

/// The values of BufferResource::kind: the guest's buffers and the recompiler's own.
namespace BufferKind {
inline constexpr u8 Guest = 0;        ///< a guest buffer described by a V#
inline constexpr u8 FlatBuffer = 1;   ///< the flattened resource table
inline constexpr u8 PageTable = 2;    ///< the device-address page table
inline constexpr u8 FaultBuffer = 3;  ///< the fault buffer
inline constexpr u8 Gds = 4;          ///< the global data share
inline constexpr u8 SharedMemory = 5; ///< workgroup memory emulated in a buffer
inline constexpr u8 ClipPlanes = 6;   ///< the user clip planes
} // namespace BufferKind

struct BufferResource {
    SharpLocation<4> sharp{};
    u32 used_types{}; ///< IR type mask of the values accessed through the binding
    u8 kind{};        ///< 0 guest buffer; other kinds are the recompiler's own buffers
    u8 is_written{};
    u8 is_formatted{};
    SharpPattern pattern{};
    u32 pattern_immediate{};
};

struct ImageResource {
    SharpLocation<8> sharp{};
    u8 is_depth{};
    u8 is_atomic{};
    u8 is_array{};
    u8 is_written{};
    u8 is_r128{};   ///< four-dword T#
    u8 mip_value{}; ///< the constant mip level when mip_kind is 2
    u16 mip_kind{}; ///< 0 none, 1 from an instruction result, 2 the constant mip_value
    SharpPattern pattern{};

    /// An image whose mip level comes from an instruction result is bound as one descriptor per
    /// mip level of its view (an array the shader indexes by level), not as one descriptor.
    bool IsBoundPerMipLevel() const { return mip_kind == 1; }
};

struct SamplerResource {
    SharpLocation<4> sharp{};
    SharpPattern pattern{};
    u16 pattern_operand_location{0xFFFF};
    u8 is_depth{};
};

/// Interpolation of one fragment input: kind 1 smooth, 2 no perspective, 3 custom, 4 flat;
/// sampling 0 centre, 5 centroid, 6 per sample.
struct InputInterpolation {
    static constexpr u8 SMOOTH = 1;
    static constexpr u8 NO_PERSPECTIVE = 2;
    static constexpr u8 CUSTOM = 3; ///< per vertex: the shader interpolates
    static constexpr u8 FLAT = 4;
    static constexpr u8 CENTER = 0;
    static constexpr u8 CENTROID = 5;
    static constexpr u8 SAMPLE = 6;

    u8 kind{};
    u8 sampling{};
};

/// A shader's resource-table walker: copies the descriptor words it reads from the guest's
/// tables into the flat buffer after the user data.
using SrtWalker = void (*)(const u32* user_data, u32* flat_buffer);

/// The guest's tessellation-constants record (nine little-endian words in guest memory).
struct TessConstantsBuffer {
    u32 input_cp_stride;    ///< byte stride of one input control point
    u32 output_cp_stride;   ///< byte stride of one output control point
    u32 output_region_term; ///< moves an address one region on
    u32 output_region_base; ///< start of the output control points; 0 for a passthrough hull
    u32 word4;
    u32 patch_const_base; ///< start of the patch constants
    u32 word6;
    u32 word7;
    u32 word8;
};
static_assert(sizeof(TessConstantsBuffer) == 36);

/// The attribute and component a geometry shader's copy shader exports one ring dword to.
struct CopyShaderOutput {
    IR::Attribute attribute{};
    u32 component{};
    bool operator==(const CopyShaderOutput&) const = default;
};

/// What the copy shader of a geometry stage does with the geometry ring (the copy-shader parser's
/// result). Info keeps the same four fields.
struct CopyShaderLayout {
    /// Ring byte offset of an output dword -> where the copy shader exports it.
    std::map<u32, CopyShaderOutput> gs_output_attribute_map;
    u32 gs_output_attribute_count{};   ///< generic outputs: highest target - 31 when >= 16
    u32 gs_output_vertex_count{};      ///< (second smallest - smallest offset) / 64
    u32 gs_output_dwords_per_vertex{}; ///< dword loads of the copy shader
};

inline constexpr std::size_t MAX_BUFFERS = 40;
inline constexpr std::size_t MAX_IMAGES = 64;
inline constexpr std::size_t MAX_SAMPLERS = 16;
inline constexpr std::size_t MAX_FMASKS = 8;
inline constexpr std::size_t NUM_USER_DATA = 16;
inline constexpr std::size_t NUM_ATTRIBUTE_SLOTS = 101;

struct Info {
    HwStage stage{};
    SwStage logical_stage{};
    u64 program_hash{};
    VAddr pgm_base{}; ///< guest address of the shader's code

    /// The stage's user-data dwords (16 of them): a view that the pipeline cache points at the
    /// current ones before it refreshes the flat buffer.
    std::span<const u32> user_data;

    /// The flat buffer: the user data followed by the words the walker copies.
    std::vector<u32> flatbuf;
    u32 flatbuf_size_dw{NUM_USER_DATA};
    SrtWalker srt_walker{};
    u64 srt_walker_size{};

    /// Location of the tessellation-constants V#: base 104 means user-data dword `offset`; any
    /// other base r means user-data dwords r, r + 1 hold a pointer to a table holding it.
    u32 tess_constants_base{104};
    s32 tess_constants_offset{-1};

    boost::container::static_vector<BufferResource, MAX_BUFFERS> buffers;
    boost::container::static_vector<ImageResource, MAX_IMAGES> images;
    boost::container::static_vector<SamplerResource, MAX_SAMPLERS> samplers;
    boost::container::static_vector<u16, MAX_FMASKS> fmask_locations;

    u32 extra_shared_memory{}; ///< bytes added to the workgroup memory by the wave64 lowering
    u8 has_untranslated_instruction{};
    std::array<InputInterpolation, 32> fs_input_interpolation{};

    // Fetch shader and exports (the translator writes them)
    bool has_fetch_shader{}; ///< the shader calls a fetch shader
    u32 fetch_shader_sgpr{}; ///< first user-data register of the fetch shader's address
    u8 mrt_mask{};           ///< bit n: the shader exports render target n

    // Usage, collected after the passes
    u32 ud_mask{};
    std::array<u8, NUM_ATTRIBUTE_SLOTS> attribute_loads{};
    std::array<u8, NUM_ATTRIBUTE_SLOTS> attribute_stores{};
    u32 uses_patches{};
    // The geometry stage's copy-shader layout (ring-access elimination stores it)
    std::map<u32, CopyShaderOutput> gs_output_attribute_map;
    u32 gs_output_attribute_count{}; ///< generic outputs per vertex of the geometry stage
    u32 gs_output_vertex_count{};
    u32 gs_output_dwords_per_vertex{};
    bool stores_tess_level_outer{};
    bool stores_tess_level_inner{};
    u32 shared_types{};
    bool uses_shared_int64_atomics{};
    bool uses_buffer_int64_atomics{};
    bool uses_buffer_atomic_float_min_max{};
    bool uses_image_atomic_float_min_max{};
    bool uses_fp16{};
    bool uses_fp64{};
    bool uses_pack_10_11_11{};
    bool uses_unpack_10_11_11{};
    bool has_discard{};
    bool has_image_gather{};
    bool has_image_query{};
    bool has_storage_images{};
    bool uses_group_nonuniform{};
    bool uses_group_ballot{};
    bool uses_group_quad{};
    bool uses_group_shuffle{};
    bool uses_shader_clock{};
    bool has_bitwise_xor{};
    bool has_readconst{};
    bool uses_dma{};
    u32 readconst_modes{};

    /// Resizes the flat buffer to `flatbuf_size_dw` (new dwords 0), copies the user data to its
    /// start and runs the walker when there is one. At most 16 user-data dwords.
    void RefreshFlatBuf();

    /// Reads the tessellation-constants record from guest memory through its recorded V#
    /// location (the thread's compiler snapshot's user data first). The location must be known.
    /// The table and the record are read through the guest-memory reader: unmapped bytes read 0.
    void ReadTessConstantBuffer(TessConstantsBuffer& buffer) const;

    /// Replaces the copy-shader layout fields by `layout`.
    void SetCopyShaderLayout(CopyShaderLayout layout);
};

// ---- Compile-time descriptor reads --------------------------------------------------------

struct FetchSharpCapture;

/// The current thread's table of the stages being compiled or replayed: while an entry names an
/// Info, descriptor reads of that Info take the entry's user data, flat buffer and code address
/// instead of the Info's own. The pipeline cache and the draw pipe fill it; tests fill it by hand.
struct CompilerSnapshot {
    static constexpr std::size_t MAX_ENTRIES = 6;

    struct Entry {
        const Info* info;
        const u32* user_data;
        /// The flat buffer to read descriptor locations from (user data first).
        std::span<const u32> flatbuf{};
        /// The guest address of the shader's code (PC-relative descriptors).
        VAddr code_address{};
    };

    std::array<Entry, MAX_ENTRIES> entries{};
    u32 count{};
    /// The fetch shader and attribute V#s captured for the vertex stage being compiled (null
    /// when none); owned by whoever set it, for the length of the compilation.
    const FetchSharpCapture* fetch_capture{};

    /// The calling thread's snapshot.
    static CompilerSnapshot& Current();

    /// The entry listed for `info`, or null when the snapshot does not list it.
    [[nodiscard]] const Entry* EntryFor(const Info& info) const;

    /// The user data listed for `info`, or null when the snapshot does not list it.
    [[nodiscard]] const u32* UserDataFor(const Info& info) const;
};

/// The flat buffer descriptor reads of `info` see at compile time: the calling thread's snapshot
/// entry's when it lists the Info, else the Info's own.
[[nodiscard]] std::span<const u32> CompileTimeFlatBuffer(const Info& info);

/// The code address PC-relative descriptors of `info` are based on at compile time: the snapshot
/// entry's when it lists the Info, else the Info's `pgm_base`.
[[nodiscard]] VAddr CompileTimeCodeAddress(const Info& info);

/// Location that marks a descriptor dword that is read but was not flattened.
inline constexpr u16 UNFLATTENED_LOCATION = 0xFFFF;

/// The one compile-time read of a descriptor recipe: dword i is the compile-time flat buffer's
/// word at locations[i] when bit i of the mask is set (0 past the buffer's end), else
/// constants[i]. Empty when any location is the unflattened mark: the caller's null descriptor.
template <std::size_t N>
[[nodiscard]] std::optional<std::array<u32, N>> ReadSharpLocation(const Info& info,
                                                                  const SharpLocation<N>& sharp) {
    for (const u16 location : sharp.locations) {
        if (location == UNFLATTENED_LOCATION) {
            return std::nullopt;
        }
    }
    const std::span<const u32> flatbuf = CompileTimeFlatBuffer(info);
    std::array<u32, N> words{};
    for (std::size_t i = 0; i < N; ++i) {
        if (!(sharp.location_mask & (1u << i))) {
            words[i] = sharp.constants[i];
        } else if (sharp.locations[i] < flatbuf.size()) {
            words[i] = flatbuf[sharp.locations[i]];
        }
    }
    return words;
}

/// The V# a buffer binding sees at compile time: its recipe read as above, dword 1 or-ed with
/// the pattern immediate (Dword1OrImmediate), the 40-bit base moved by the code address
/// (PcRelativeBase); an unlocated V#, or one whose type field (dword 3 bits 30-31) is not 0, is
/// the null buffer (all zero but base address 1).
[[nodiscard]] std::array<u32, 4> ReadBufferSharp(const Info& info, const BufferResource& buffer);

/// Appends a buffer binding record; a full list (MAX_BUFFERS) throws std::bad_alloc and the
/// shader does not compile.
BufferResource& AppendBufferResource(Info& info, const BufferResource& buffer);

/// The image descriptor (T#) an image binding sees, at compile time and when it is bound: the
/// recipe read as above; a four-dword T# with words 4-7 zero but for its pitch (the width
/// field); CubeAsArray made a 2D array of six layers per cube; an unlocated T#, one whose type
/// field is not an image type (below 8), and a depth-compared one of a data format other than
/// 16 or 32 bits replaced by the null image (2D 8_8_8_8 unorm, or 32-bit float with depth
/// compare). The shader's declarations, its image arguments and the bound view all derive from
/// this one reading, so the view bound always matches the view declared.
[[nodiscard]] std::array<u32, 8> ReadImageSharp(const Info& info, const ImageResource& image);

/// The null image descriptors that stand in for a T# that is not an image.
inline constexpr std::array<u32, 8> NULL_IMAGE_SHARP{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0};
inline constexpr std::array<u32, 8> NULL_DEPTH_IMAGE_SHARP{0, 0x1C400000, 0, 0x90D00FAC,
                                                           0, 0,          0, 0};

/// The number of mip views an image bound per mip level has: last level - base level + 1 of
/// the T#, and 1 when the last level lies below the base (a malformed T#, which would otherwise
/// wrap into a huge count).
[[nodiscard]] u32 MipViewCount(const std::array<u32, 8>& sharp);

/// Whether an image is declared with 32-bit unsigned texels (R32ui) whatever its format: an
/// atomic image of a number format other than Uint and Sint on a host without native float
/// atomic minimum and maximum on images, whose float atomics then work on the texel bits (which
/// SPIR-V allows only on integer images). Such an image must be bound through an R32_UINT view.
[[nodiscard]] bool IsImageDeclaredAsTexelBits(const ImageResource& image,
                                              const std::array<u32, 8>& sharp,
                                              bool native_float_min_max);

/// Appends an image or sampler binding record; a full list (MAX_IMAGES, MAX_SAMPLERS) throws
/// std::bad_alloc and the shader does not compile.
ImageResource& AppendImageResource(Info& info, const ImageResource& image);
SamplerResource& AppendSamplerResource(Info& info, const SamplerResource& sampler);

// ---- End of compile-time descriptor reads --------------------------------------------------

} // namespace Shader

template <>
struct fmt::formatter<Shader::HwStage> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::HwStage stage, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::StageShortName(stage), ctx);
    }
};
