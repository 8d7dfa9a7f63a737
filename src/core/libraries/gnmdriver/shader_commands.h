#pragma once

// The graphics driver's shader-state and VGT-control writers. A setter lays the SH registers of a
// shader stage (program address and resource words) and the stage's context registers over the
// span the game reserved, ending in a 12-dword NOP filler; an update variant writes the same SH
// registers but carries the context values inside NOPs, so no context register changes. Each
// returns 0, or -1 with the span untouched: silently for a null buffer or a reserved length below
// the command's, with an Error line for a bad register record or modifier. Plain stores, no state:
// any guest thread may call them, one call per span at a time.
//
// Register records are the game's arrays of words, read in the field order below. Word 1, the
// high half of the program address, must be 0: programs lie below 2^40 (PGM_LO is address / 256).

#include "common/types.h"

namespace Libraries::GnmDriver {

struct ComputeShaderRegs {
    u32 pgm_lo;
    u32 pgm_hi;
    u32 rsrc1;
    u32 rsrc2;
    u32 num_thread_x;
    u32 num_thread_y;
    u32 num_thread_z;
};

struct PixelShaderRegs {
    u32 pgm_lo;
    u32 pgm_hi;
    u32 rsrc1;
    u32 rsrc2;
    u32 z_format;            // SPI_SHADER_Z_FORMAT
    u32 color_format;        // SPI_SHADER_COL_FORMAT
    u32 input_enable;        // SPI_PS_INPUT_ENA
    u32 input_address;       // SPI_PS_INPUT_ADDR
    u32 input_control;       // SPI_PS_IN_CONTROL
    u32 barycentric_control; // SPI_BARYC_CNTL
    u32 db_shader_control;   // DB_SHADER_CONTROL
    u32 cb_shader_mask;      // CB_SHADER_MASK
};

struct VertexShaderRegs {
    u32 pgm_lo;
    u32 pgm_hi;
    u32 rsrc1;
    u32 rsrc2;
    u32 out_config;      // SPI_VS_OUT_CONFIG
    u32 position_format; // SPI_SHADER_POS_FORMAT
    u32 output_control;  // PA_CL_VS_OUT_CNTL
};

struct GeometryShaderRegs {
    u32 pgm_lo;
    u32 pgm_hi;
    u32 rsrc1;
    u32 rsrc2;
    u32 strmout_config; // VGT_STRMOUT_CONFIG
    u32 out_prim_type;  // VGT_GS_OUT_PRIM_TYPE
    u32 instance_count; // VGT_GS_INSTANCE_CNT
};

struct HullShaderRegs {
    u32 pgm_lo;
    u32 pgm_hi;
    u32 rsrc1;
    u32 rsrc2;
    u32 tf_param;       // VGT_TF_PARAM
    u32 max_tess_level; // VGT_HOS_MAX_TESS_LEVEL
    u32 min_tess_level; // VGT_HOS_MIN_TESS_LEVEL
};

struct ExportShaderRegs {
    u32 pgm_lo;
    u32 pgm_hi;
    u32 rsrc1;
    u32 rsrc2;
};

struct LocalShaderRegs {
    u32 pgm_lo;
    u32 pgm_hi;
    u32 rsrc1;
    u32 rsrc2;
};

static_assert(sizeof(ComputeShaderRegs) == 7 * 4 && sizeof(PixelShaderRegs) == 12 * 4);
static_assert(sizeof(VertexShaderRegs) == 7 * 4 && sizeof(GeometryShaderRegs) == 7 * 4);
static_assert(sizeof(HullShaderRegs) == 7 * 4 && sizeof(ExportShaderRegs) == 4 * 4);
static_assert(sizeof(LocalShaderRegs) == 4 * 4);

// Command lengths in dwords: the least a caller may reserve, and exactly what is written.
inline constexpr u32 ComputeShaderDwords = 25;
inline constexpr u32 PixelShaderDwords = 40;
inline constexpr u32 VertexShaderDwords = 29;
inline constexpr u32 GeometryShaderDwords = 29;
inline constexpr u32 HullShaderDwords = 30;
inline constexpr u32 ExportShaderDwords = 20;
inline constexpr u32 LocalShaderDwords = 23;
inline constexpr u32 VgtControlDwords = 3;

// The modifier word replaces RSRC1 fields: bits 9-6 for every stage that takes one, bits 25-24
// too for the vertex, export and local stages. 0 leaves RSRC1 as the record has it.

s32 sceGnmSetCsShader(u32* cmd, u32 len, const ComputeShaderRegs* regs);
s32 sceGnmSetCsShaderWithModifier(u32* cmd, u32 len, const ComputeShaderRegs* regs, u32 modifier);

/// A null record binds no pixel shader: PGM 0 and DB_SHADER_CONTROL 0 (the 350 forms also set
/// CB_SHADER_MASK to 0xF, as a real register write in both).
s32 sceGnmSetPsShader(u32* cmd, u32 len, const PixelShaderRegs* regs);
s32 sceGnmSetPsShader350(u32* cmd, u32 len, const PixelShaderRegs* regs);
s32 sceGnmUpdatePsShader(u32* cmd, u32 len, const PixelShaderRegs* regs);
s32 sceGnmUpdatePsShader350(u32* cmd, u32 len, const PixelShaderRegs* regs);

s32 sceGnmSetVsShader(u32* cmd, u32 len, const VertexShaderRegs* regs, u32 modifier);
s32 sceGnmUpdateVsShader(u32* cmd, u32 len, const VertexShaderRegs* regs, u32 modifier);
s32 sceGnmSetGsShader(u32* cmd, u32 len, const GeometryShaderRegs* regs);
s32 sceGnmUpdateGsShader(u32* cmd, u32 len, const GeometryShaderRegs* regs);
/// `ls_hs_config` goes to VGT_LS_HS_CONFIG.
s32 sceGnmSetHsShader(u32* cmd, u32 len, const HullShaderRegs* regs, u32 ls_hs_config);
s32 sceGnmUpdateHsShader(u32* cmd, u32 len, const HullShaderRegs* regs, u32 ls_hs_config);
s32 sceGnmSetEsShader(u32* cmd, u32 len, const ExportShaderRegs* regs, u32 modifier);
s32 sceGnmSetLsShader(u32* cmd, u32 len, const LocalShaderRegs* regs, u32 modifier);

/// Primitive grouping: `group` (primitive group size - 1) below 256, both modes 0 or 1; len 3.
/// The base model writes IA_MULTI_VGT_PARAM as a context register, the Pro model its uconfig
/// twin, where the WD switch-only-on-EOP mode also picks the partial-wave field.
s32 sceGnmSetVgtControl(u32* cmd, u32 len, u32 group, u32 partial_vs_wave, u32 wd_switch_on_eop);
s32 sceGnmResetVgtControl(u32* cmd, u32 len);

/// The set commands of a vertex and a pixel stage for a record the driver made itself (the
/// embedded shaders'): no record checks, `cmd` not null and `len` at least the command's length.
void WriteVertexShader(u32* cmd, const VertexShaderRegs& regs);
void WritePixelShader(u32* cmd, const PixelShaderRegs& regs);

} // namespace Libraries::GnmDriver
