#include "core/libraries/gnmdriver/shader_commands.h"

#include <initializer_list>

#include "common/logging/log.h"
#include "core/libraries/gnmdriver/packet_writer.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::MakeType3Header;
using Op = AmdGpu::Pm4ItOpcode;

// First body dword of a context-register carrier, before the register offset: the shape of a
// SET_CONTEXT_REG header, inside a NOP that the command processor skips.
constexpr u32 ContextCarrierTag = 0xC01E0000u;

// SH register offsets (within the SH space) of the program address and resource words.
constexpr u32 PsPgm = 0x008, PsRsrc = 0x00A;
constexpr u32 VsPgm = 0x048, VsRsrc = 0x04A;
constexpr u32 GsPgm = 0x088, GsRsrc = 0x08A;
constexpr u32 EsPgm = 0x0C8, EsRsrc = 0x0CA;
constexpr u32 HsPgm = 0x108, HsRsrc = 0x10A;
constexpr u32 LsPgm = 0x148, LsRsrc1 = 0x14A, LsRsrc2 = 0x14B;
constexpr u32 CsPgm = 0x20C, CsRsrc = 0x212, CsNumThreads = 0x207;

// Context register offsets.
constexpr u32 CbShaderMask = 0x08F;
constexpr u32 SpiVsOutConfig = 0x1B1;
constexpr u32 SpiPsInputEna = 0x1B3; // and SPI_PS_INPUT_ADDR after it
constexpr u32 SpiPsInControl = 0x1B6;
constexpr u32 SpiBarycCntl = 0x1B8;
constexpr u32 SpiShaderPosFormat = 0x1C3;
constexpr u32 SpiShaderZFormat = 0x1C4; // and SPI_SHADER_COL_FORMAT after it
constexpr u32 DbShaderControl = 0x203;
constexpr u32 PaClVsOutCntl = 0x207;
constexpr u32 VgtHosMaxTessLevel = 0x286; // and the minimum after it
constexpr u32 VgtGsOutPrimType = 0x29B;
constexpr u32 IaMultiVgtParam = 0x2AA;
constexpr u32 VgtLsHsConfig = 0x2D6;
constexpr u32 VgtTfParam = 0x2DB;
constexpr u32 VgtGsInstanceCnt = 0x2E4;
constexpr u32 VgtStrmoutConfig = 0x2E5;

// The Pro model's IA_MULTI_VGT_PARAM as a uconfig register: index 4 in bits 31-28 of the offset.
constexpr u32 IaMultiVgtParamUconfig = 0x40000258u;

// CB_SHADER_MASK of the 350 forms' null pixel shader: all four channels of target 0.
constexpr u32 NullPsCbShaderMask = 0xF;

// RSRC1 fields a modifier may replace.
constexpr u32 ModifierLowBits = 0x000003C0u;  // bits 9-6
constexpr u32 ModifierHighBits = 0x03000000u; // bits 25-24

// How a stage applies its modifier to RSRC1.
enum class ModifierRule {
    Compute,      // bits 9-6 only
    VertexExport, // bits 9-6 and 25-24, both fields replaced
    Local,        // bits 25-24 replaced only when the modifier has one of them
};

bool ModifierAllowed(ModifierRule rule, u32 modifier) {
    const u32 allowed =
        rule == ModifierRule::Compute ? ModifierLowBits : ModifierLowBits | ModifierHighBits;
    return (modifier & ~allowed) == 0;
}

u32 ApplyModifier(ModifierRule rule, u32 rsrc1, u32 modifier) {
    if (modifier == 0) {
        return rsrc1;
    }
    const bool replace_high = rule == ModifierRule::VertexExport ||
                              (rule == ModifierRule::Local && (modifier & ModifierHighBits) != 0);
    const u32 replaced = ModifierLowBits | (replace_high ? ModifierHighBits : 0u);
    return (rsrc1 & ~replaced) | modifier;
}

// Lays packets from the start of a command's span, then its filler up to the command's length.
class CommandWriter {
public:
    explicit CommandWriter(u32* cmd) : start_(cmd), at_(cmd) {}

    void Sh(u32 offset, std::initializer_list<u32> values) {
        Put(MakeType3Header(Op::SetShReg, Body(values)), offset, values);
    }
    void Context(u32 offset, std::initializer_list<u32> values) {
        Put(MakeType3Header(Op::SetContextReg, Body(values)), offset, values);
    }
    /// The same values in a NOP: the update variants' way of changing no context register.
    void ContextCarrier(u32 offset, std::initializer_list<u32> values) {
        Put(MakeType3Header(Op::Nop, Body(values)), ContextCarrierTag | offset, values);
    }
    void Uconfig(u32 offset_dword, u32 value) {
        Put(MakeType3Header(Op::SetUconfigReg, 2), offset_dword, {value});
    }
    /// A context write, real or carried.
    void ContextOrCarrier(bool carrier, u32 offset, std::initializer_list<u32> values) {
        carrier ? ContextCarrier(offset, values) : Context(offset, values);
    }
    void FillTo(u32 length) { WriteFiller(at_, length - static_cast<u32>(at_ - start_)); }

private:
    static u32 Body(std::initializer_list<u32> values) {
        return static_cast<u32>(values.size()) + 1;
    }
    void Put(u32 header, u32 first, std::initializer_list<u32> values) {
        *at_++ = header;
        *at_++ = first;
        for (const u32 value : values) {
            *at_++ = value;
        }
    }

    u32* start_;
    u32* at_;
};

// The checks every setter makes, in order; false when the call must return -1 (after its line).
// `address_message` and `modifier_message` differ between the compute and pixel functions (with a
// full stop) and the others.
struct RecordCheck {
    const char* null_message;     // null: a null record is not refused here
    const char* modifier_message; // null: the function takes no modifier
    const char* address_message;
};

constexpr RecordCheck ComputeCheck{"Null pointer in shader registers.", "Invalid modifier mask.",
                                   "Invalid shader address."};
constexpr RecordCheck PixelCheck{nullptr, nullptr, "Invalid shader address."};
constexpr RecordCheck StageCheck{"Null pointer passed as argument", nullptr,
                                 "Invalid shader address"};
constexpr RecordCheck StageModifierCheck{"Null pointer passed as argument", "Invalid modifier mask",
                                         "Invalid shader address"};

// A refusal's Error line, under the name of the console function that refused.
void LogRefusal(const char* function, int line, const char* message) {
    Common::Log::LogSite("Lib.GnmDriver", Common::Log::Error, __FILE__, line, function, "{}",
                         message);
}

// Checks 2 to 4 (the buffer and length were checked by the caller). `record` points at the
// record's words 0 and 1; the caller has handled a null record where that is no refusal.
bool RecordAccepted(const char* function, const RecordCheck& check, const u32* record,
                    ModifierRule rule, u32 modifier) {
    if (record == nullptr) {
        LogRefusal(function, __LINE__, check.null_message);
        return false;
    }
    if (check.modifier_message != nullptr && !ModifierAllowed(rule, modifier)) {
        LogRefusal(function, __LINE__, check.modifier_message);
        return false;
    }
    if (record[1] != 0) {
        LogRefusal(function, __LINE__, check.address_message);
        return false;
    }
    return true;
}

bool SpanAccepted(const u32* cmd, u32 len, u32 length) {
    return cmd != nullptr && len >= length;
}

s32 WriteCompute(const char* function, u32* cmd, u32 len, const ComputeShaderRegs* regs,
                 u32 modifier) {
    if (!SpanAccepted(cmd, len, ComputeShaderDwords) ||
        !RecordAccepted(function, ComputeCheck, regs != nullptr ? &regs->pgm_lo : nullptr,
                        ModifierRule::Compute, modifier)) {
        return -1;
    }
    CommandWriter w{cmd};
    w.Sh(CsPgm, {regs->pgm_lo, 0});
    w.Sh(CsRsrc, {ApplyModifier(ModifierRule::Compute, regs->rsrc1, modifier), regs->rsrc2});
    w.Sh(CsNumThreads, {regs->num_thread_x, regs->num_thread_y, regs->num_thread_z});
    w.FillTo(ComputeShaderDwords);
    return 0;
}

void WritePixel(u32* cmd, const PixelShaderRegs& regs, bool carrier) {
    CommandWriter w{cmd};
    w.Sh(PsPgm, {regs.pgm_lo, 0});
    w.Sh(PsRsrc, {regs.rsrc1, regs.rsrc2});
    w.ContextOrCarrier(carrier, SpiShaderZFormat, {regs.z_format, regs.color_format});
    w.ContextOrCarrier(carrier, SpiPsInputEna, {regs.input_enable, regs.input_address});
    w.ContextOrCarrier(carrier, SpiPsInControl, {regs.input_control});
    w.ContextOrCarrier(carrier, SpiBarycCntl, {regs.barycentric_control});
    w.ContextOrCarrier(carrier, DbShaderControl, {regs.db_shader_control});
    w.ContextOrCarrier(carrier, CbShaderMask, {regs.cb_shader_mask});
    w.FillTo(PixelShaderDwords);
}

// The four pixel-shader functions: `carrier` for the update forms, `set_cb_mask` for the 350 forms'
// null shader.
s32 PixelShaderCommand(const char* function, u32* cmd, u32 len, const PixelShaderRegs* regs,
                       bool carrier, bool set_cb_mask) {
    if (!SpanAccepted(cmd, len, PixelShaderDwords)) {
        return -1;
    }
    if (regs == nullptr) {
        CommandWriter w{cmd};
        w.Sh(PsPgm, {0, 0});
        w.ContextOrCarrier(carrier, DbShaderControl, {0});
        if (set_cb_mask) {
            w.Context(CbShaderMask, {NullPsCbShaderMask}); // a real write, in the update form too
        }
        w.FillTo(PixelShaderDwords);
        return 0;
    }
    if (!RecordAccepted(function, PixelCheck, &regs->pgm_lo, ModifierRule::Compute, 0)) {
        return -1;
    }
    WritePixel(cmd, *regs, carrier);
    return 0;
}

void WriteVertex(u32* cmd, const VertexShaderRegs& regs, u32 modifier, bool carrier) {
    CommandWriter w{cmd};
    w.Sh(VsPgm, {regs.pgm_lo, 0});
    w.Sh(VsRsrc, {ApplyModifier(ModifierRule::VertexExport, regs.rsrc1, modifier), regs.rsrc2});
    w.ContextOrCarrier(carrier, PaClVsOutCntl, {regs.output_control});
    w.ContextOrCarrier(carrier, SpiVsOutConfig, {regs.out_config});
    w.ContextOrCarrier(carrier, SpiShaderPosFormat, {regs.position_format});
    w.FillTo(VertexShaderDwords);
}

s32 VertexShaderCommand(const char* function, u32* cmd, u32 len, const VertexShaderRegs* regs,
                        u32 modifier, bool carrier) {
    if (!SpanAccepted(cmd, len, VertexShaderDwords) ||
        !RecordAccepted(function, StageModifierCheck, regs != nullptr ? &regs->pgm_lo : nullptr,
                        ModifierRule::VertexExport, modifier)) {
        return -1;
    }
    WriteVertex(cmd, *regs, modifier, carrier);
    return 0;
}

s32 GeometryShaderCommand(const char* function, u32* cmd, u32 len, const GeometryShaderRegs* regs,
                          bool carrier) {
    if (!SpanAccepted(cmd, len, GeometryShaderDwords) ||
        !RecordAccepted(function, StageCheck, regs != nullptr ? &regs->pgm_lo : nullptr,
                        ModifierRule::VertexExport, 0)) {
        return -1;
    }
    CommandWriter w{cmd};
    w.Sh(GsPgm, {regs->pgm_lo, 0});
    w.Sh(GsRsrc, {regs->rsrc1, regs->rsrc2});
    w.ContextOrCarrier(carrier, VgtStrmoutConfig, {regs->strmout_config});
    w.ContextOrCarrier(carrier, VgtGsOutPrimType, {regs->out_prim_type});
    w.ContextOrCarrier(carrier, VgtGsInstanceCnt, {regs->instance_count});
    w.FillTo(GeometryShaderDwords);
    return 0;
}

s32 HullShaderCommand(const char* function, u32* cmd, u32 len, const HullShaderRegs* regs,
                      u32 ls_hs_config, bool carrier) {
    if (!SpanAccepted(cmd, len, HullShaderDwords) ||
        !RecordAccepted(function, StageCheck, regs != nullptr ? &regs->pgm_lo : nullptr,
                        ModifierRule::VertexExport, 0)) {
        return -1;
    }
    CommandWriter w{cmd};
    w.Sh(HsPgm, {regs->pgm_lo, 0});
    w.Sh(HsRsrc, {regs->rsrc1, regs->rsrc2});
    w.ContextOrCarrier(carrier, VgtHosMaxTessLevel, {regs->max_tess_level, regs->min_tess_level});
    w.ContextOrCarrier(carrier, VgtTfParam, {regs->tf_param});
    w.ContextOrCarrier(carrier, VgtLsHsConfig, {ls_hs_config});
    w.FillTo(HullShaderDwords);
    return 0;
}

} // namespace

s32 sceGnmSetCsShader(u32* cmd, u32 len, const ComputeShaderRegs* regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteCompute(__func__, cmd, len, regs, 0);
}

s32 sceGnmSetCsShaderWithModifier(u32* cmd, u32 len, const ComputeShaderRegs* regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteCompute(__func__, cmd, len, regs, modifier);
}

s32 sceGnmSetPsShader(u32* cmd, u32 len, const PixelShaderRegs* regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return PixelShaderCommand(__func__, cmd, len, regs, false, false);
}

s32 sceGnmSetPsShader350(u32* cmd, u32 len, const PixelShaderRegs* regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return PixelShaderCommand(__func__, cmd, len, regs, false, true);
}

s32 sceGnmUpdatePsShader(u32* cmd, u32 len, const PixelShaderRegs* regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return PixelShaderCommand(__func__, cmd, len, regs, true, false);
}

s32 sceGnmUpdatePsShader350(u32* cmd, u32 len, const PixelShaderRegs* regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return PixelShaderCommand(__func__, cmd, len, regs, true, true);
}

s32 sceGnmSetVsShader(u32* cmd, u32 len, const VertexShaderRegs* regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return VertexShaderCommand(__func__, cmd, len, regs, modifier, false);
}

s32 sceGnmUpdateVsShader(u32* cmd, u32 len, const VertexShaderRegs* regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return VertexShaderCommand(__func__, cmd, len, regs, modifier, true);
}

s32 sceGnmSetGsShader(u32* cmd, u32 len, const GeometryShaderRegs* regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return GeometryShaderCommand(__func__, cmd, len, regs, false);
}

s32 sceGnmUpdateGsShader(u32* cmd, u32 len, const GeometryShaderRegs* regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return GeometryShaderCommand(__func__, cmd, len, regs, true);
}

s32 sceGnmSetHsShader(u32* cmd, u32 len, const HullShaderRegs* regs, u32 ls_hs_config) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return HullShaderCommand(__func__, cmd, len, regs, ls_hs_config, false);
}

s32 sceGnmUpdateHsShader(u32* cmd, u32 len, const HullShaderRegs* regs, u32 ls_hs_config) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return HullShaderCommand(__func__, cmd, len, regs, ls_hs_config, true);
}

s32 sceGnmSetEsShader(u32* cmd, u32 len, const ExportShaderRegs* regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (!SpanAccepted(cmd, len, ExportShaderDwords) ||
        !RecordAccepted(__func__, StageModifierCheck, regs != nullptr ? &regs->pgm_lo : nullptr,
                        ModifierRule::VertexExport, modifier)) {
        return -1;
    }
    CommandWriter w{cmd};
    w.Sh(EsPgm, {regs->pgm_lo, 0});
    w.Sh(EsRsrc, {ApplyModifier(ModifierRule::VertexExport, regs->rsrc1, modifier), regs->rsrc2});
    w.FillTo(ExportShaderDwords);
    return 0;
}

s32 sceGnmSetLsShader(u32* cmd, u32 len, const LocalShaderRegs* regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (!SpanAccepted(cmd, len, LocalShaderDwords) ||
        !RecordAccepted(__func__, StageModifierCheck, regs != nullptr ? &regs->pgm_lo : nullptr,
                        ModifierRule::Local, modifier)) {
        return -1;
    }
    CommandWriter w{cmd};
    w.Sh(LsPgm, {regs->pgm_lo, 0});
    w.Sh(LsRsrc2, {regs->rsrc2});
    w.Sh(LsRsrc1, {ApplyModifier(ModifierRule::Local, regs->rsrc1, modifier), regs->rsrc2});
    w.FillTo(LocalShaderDwords);
    return 0;
}

s32 sceGnmSetVgtControl(u32* cmd, u32 len, u32 group, u32 partial_vs_wave, u32 wd_switch_on_eop) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmd == nullptr || len != VgtControlDwords || group > 0xFF || partial_vs_wave > 1 ||
        wd_switch_on_eop > 1) {
        return -1;
    }
    CommandWriter w{cmd};
    if (Common::NeoMode() == 1) {
        // With the WD switching only at end of packet, bit 16 (partial VS waves) is the caller's;
        // without it the Pro model wants the fixed 0x6D pattern and ignores the partial mode.
        const u32 value = wd_switch_on_eop == 0 ? group | 0x006D0000u
                                                : group | partial_vs_wave << 16 | 0x00740000u;
        w.Uconfig(IaMultiVgtParamUconfig, value);
    } else {
        w.Context(IaMultiVgtParam, {group | partial_vs_wave << 16});
    }
    return 0;
}

s32 sceGnmResetVgtControl(u32* cmd, u32 len) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmd == nullptr || len != VgtControlDwords) {
        return -1;
    }
    CommandWriter w{cmd};
    if (Common::NeoMode() == 1) {
        w.Uconfig(IaMultiVgtParamUconfig, 0x006D007Fu);
    } else {
        w.Context(IaMultiVgtParam, {0x000000FFu});
    }
    return 0;
}

void WriteVertexShader(u32* cmd, const VertexShaderRegs& regs) {
    WriteVertex(cmd, regs, 0, false);
}

void WritePixelShader(u32* cmd, const PixelShaderRegs& regs) {
    WritePixel(cmd, regs, false);
}

} // namespace Libraries::GnmDriver
