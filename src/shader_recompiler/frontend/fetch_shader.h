#pragma once

// A vertex shader's fetch shader reduced to the attributes it loads, and the V#s behind them.
//
// A console vertex shader calls a small subroutine (the fetch shader, whose guest address sits in
// a pair of user-data registers) that loads the V#s of the vertex streams, fetches every attribute
// with a formatted buffer load and returns. The host cannot run it: the translator replaces the
// call by attribute reads, and the pipeline cache and the rasterizer declare vertex inputs and bind
// vertex buffers from the same attribute list and its V#s.
//
// Fetch shaders are guest code at a guest-chosen address: they are read only through the
// guest-memory calls (inaccessible bytes never fault the host) and the parse is bounded by the
// accessible memory at the address. Every thread keeps its own cache of parsed fetch shaders, its
// own capture pointer and its own draw-packet list, so nothing here is locked.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"

namespace Shader {

struct Info;

/// One attribute a fetch shader loads. A packed nine-byte record (the pipeline cache stores it).
struct FetchAttribute {
    u8 ordinal;        ///< position in the fetch shader; the attribute is read as Param0 + ordinal
    u8 dest_vgpr;      ///< first vector register the load fills
    u8 num_components; ///< 1 to 4
    u8 table_sgpr;     ///< first register of the pair holding the V# table; 104: the user data
    u8 dword_offset;   ///< where the V# starts in the table (or the user data), in dwords
    u8 index_vgpr;     ///< 0 vertex index, 1 and 2 instance / step rate 0 and 1, 3 instance index
    u8 address_offset; ///< low 8 bits of the load's immediate byte offset
    u8 data_format;    ///< the typed load's own data format; 0 when the V#'s holds
    u8 number_format;  ///< the typed load's own number format; used with data_format
};
static_assert(sizeof(FetchAttribute) == 9);

/// A parsed fetch shader.
struct FetchShaderLayout {
    static constexpr u8 NO_SGPR = 0xFF;

    u32 size{}; ///< bytes from the first instruction to the end of S_SETPC_B64
    std::vector<FetchAttribute> attributes;
    u8 vertex_offset_sgpr{NO_SGPR};   ///< register added to the vertex index (v0)
    u8 instance_offset_sgpr{NO_SGPR}; ///< register added to the instance index (v3)
};

/// A 128-bit buffer resource (V#) as two little-endian halves: dwords 0-1, dwords 2-3.
struct FetchSharp {
    std::array<u64, 2> words{};

    [[nodiscard]] u64 BaseAddress() const { return words[0] & 0xFF'FFFF'FFFFull; }
    [[nodiscard]] u32 Dword3() const { return static_cast<u32>(words[1] >> 32); }
    /// Destination select of component i (x, y, z, w): 0 zero, 1 one, 4-7 red to alpha.
    [[nodiscard]] u32 DstSelect(u32 i) const { return (Dword3() >> (3 * i)) & 7; }
    [[nodiscard]] u32 NumberFormat() const { return (Dword3() >> 12) & 7; }
    [[nodiscard]] u32 DataFormat() const { return (Dword3() >> 15) & 0xF; }

    bool operator==(const FetchSharp&) const = default;
};

/// The fetch shader and V#s of one graphics pipeline, captured on the thread that prepares it so
/// that the compile worker reads them instead of guest memory that may have changed since.
struct FetchSharpCapture {
    const Info* info{}; ///< the vertex stage the capture was made for
    std::optional<FetchShaderLayout> layout;
    std::vector<FetchSharp> sharps; ///< one per attribute of the layout, in attribute order
};

/// The capture of the pipeline the calling thread compiles (null when none): the slot of the
/// thread's CompilerSnapshot. The pipeline cache sets it around a compilation; tests set it by
/// hand.
[[nodiscard]] const FetchSharpCapture*& ThreadFetchSharpCapture();

/// The V#s the draw pipe captured for the draw packet the calling thread records (Info null when
/// none): while it names an Info, GetSharp of an attribute of `attributes` for that Info returns
/// the captured V# at the attribute's position, when that position is below `count`.
struct DrawPacketSharps {
    const Info* info{};
    const FetchAttribute* attributes{}; ///< start of the attribute list the V#s describe
    const FetchSharp* sharps{};
    u32 count{};

    /// The calling thread's record.
    [[nodiscard]] static DrawPacketSharps& Current();
};

/// The fetch shader of `info` (whose has-fetch-shader flag and register name it), from the
/// capture when one was made for `info`, else parsed from guest memory through the calling
/// thread's cache. Empty when `info` has no fetch shader (or the capture holds none). A fetch
/// shader that runs out of accessible memory before S_SETPC_B64, or adds an offset to a register
/// other than v0 and v3, stops the process.
[[nodiscard]] std::optional<FetchShaderLayout> ParseFetchShader(const Info& info);

/// The V# of `attribute` (an element of a layout's attribute list): from the capture made for
/// `info`, the draw packet's list, or guest memory (inaccessible bytes read as zero); the base
/// address moved by the attribute's offset and the typed load's formats applied.
[[nodiscard]] FetchSharp GetSharp(const FetchAttribute& attribute, const Info& info);

/// Fills `capture` for `info`: its layout and the V# of every attribute.
void CaptureFetchShaderSharps(FetchSharpCapture& capture, const Info& info);

/// The calling thread's cache of parsed fetch shaders, for diagnostics: the entries it holds and
/// the parses (cache misses) it has made.
struct FetchShaderCacheStats {
    std::size_t entries;
    u64 parses;
};
[[nodiscard]] FetchShaderCacheStats ThreadFetchShaderCacheStats();

/// The user data `info`'s descriptors are read from: the calling thread's snapshot entry's (16
/// dwords) when the snapshot lists `info`, else the Info's own.
[[nodiscard]] std::span<const u32> FetchUserData(const Info& info);

/// The guest address of `info`'s fetch shader: the two user-data dwords at its fetch-shader
/// register. A register pair outside the 16 user-data dwords stops the process.
[[nodiscard]] VAddr FetchShaderAddress(const Info& info);

} // namespace Shader
