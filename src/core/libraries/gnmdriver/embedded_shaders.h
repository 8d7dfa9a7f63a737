#pragma once

// The driver's built-in shaders: one vertex program (a full-screen triangle from the vertex index)
// and two pixel programs (export zero, packed or as two channels), each with the console shader
// footer after it. The game binds them by id instead of passing a register record of its own.
//
// A program address must be 256-byte aligned and below 2^40 (PGM_LO is address / 256, PGM_HI 0),
// which host static data is not; so the first use copies the three programs into one read-only
// page of the runtime's reservation window, where the shader translator reads them like guest code.

#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

enum class EmbeddedProgram : u32 {
    Vertex0,
    Pixel0,
    Pixel1,
    Count,
};

/// The result of a shader id that names no built-in shader.
inline constexpr s32 ErrorUnknownEmbeddedShader = static_cast<s32>(0x8EEE00FFu);

/// Binds built-in vertex shader `shader_id` (only 0 exists): the vertex-stage set command from its
/// built-in record, 29 dwords. 0, or -1 for a null buffer or a reserved length below 29, or
/// ErrorUnknownEmbeddedShader with an Error line for another id; nothing is written on refusal.
s32 sceGnmSetEmbeddedVsShader(u32* cmd, u32 len, u32 shader_id);

/// Binds built-in pixel shader `shader_id` (0 or 1): the pixel-stage set command, 40 dwords.
/// Results as sceGnmSetEmbeddedVsShader, with 40 as the least length.
s32 sceGnmSetEmbeddedPsShader(u32* cmd, u32 len, u32 shader_id);

/// Where a built-in program lies, copying the three on first use (under a one-time guard; any
/// thread). A failed reservation is the assertion stop.
VAddr EmbeddedProgramAddress(EmbeddedProgram program);

/// A built-in program's words, code then footer, as the driver holds them.
std::span<const u32> EmbeddedProgramWords(EmbeddedProgram program);

} // namespace Libraries::GnmDriver
