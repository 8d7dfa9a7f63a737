#include "shader_recompiler/frontend/copy_shader.h"

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader {

namespace {

/// S_MOV_B32 vcc_hi with a literal: every copy shader starts with it.
constexpr u32 COPY_SHADER_FIRST_WORD = 0xBEEB03FF;
constexpr u32 UNKNOWN = 0xFFFFFFFF;
constexpr u32 LOAD_REGISTERS = 64;
constexpr u32 FIRST_PARAM_TARGET = 32;

u32 SignExtend16(u64 control) {
    return static_cast<u32>(static_cast<s32>(static_cast<s16>(control & 0xFFFF)));
}

/// The value of a source operand that a scalar move copies: an inline integer, a literal, or the
/// tracked value of a scalar register (UNKNOWN for anything else, e.g. inline floats).
u32 SourceValue(const Gcn::Operand& src, const std::array<u32, 256>& values) {
    switch (src.kind) {
    case Gcn::OperandKind::ConstZero:
        return 0;
    case Gcn::OperandKind::PositiveInteger:
        return src.code - 128;
    case Gcn::OperandKind::NegativeInteger:
        return static_cast<u32>(192 - static_cast<s32>(src.code));
    case Gcn::OperandKind::Literal:
        return src.code;
    default:
        return src.code < values.size() ? values[src.code] : UNKNOWN;
    }
}

bool IsPositiveInline(const Gcn::Operand& src) {
    return src.kind == Gcn::OperandKind::PositiveInteger;
}

} // namespace

CopyShaderLayout ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code.front() == COPY_SHADER_FIRST_WORD,
               "First instruction is not s_mov_b32 vcc_hi, #imm");
    std::array<u32, 256> values;
    values.fill(UNKNOWN);
    std::array<u32, LOAD_REGISTERS> offsets;
    offsets.fill(UNKNOWN);
    u32 highest_target = 12;
    CopyShaderLayout layout;

    Gcn::InstructionDecoder decoder;
    Gcn::CodeSlice slice{code.data(), code.data() + code.size()};
    while (slice.current < slice.end) {
        const Gcn::DecodedInstruction inst = decoder.decodeInstruction(slice);
        const u32 dst = inst.dst[0].code;
        switch (inst.opcode) {
        case Gcn::Opcode::S_ENDPGM:
            // Words after the end of the program are data or padding, never instructions.
            slice.current = slice.end;
            break;
        case Gcn::Opcode::S_MOVK_I32:
            values[dst] = SignExtend16(inst.control);
            break;
        case Gcn::Opcode::S_ADDK_I32:
            // An unknown register stays unknown: adding to it gives no offset to trust.
            if (values[dst] != UNKNOWN) {
                values[dst] += SignExtend16(inst.control);
            }
            break;
        case Gcn::Opcode::S_MOV_B32:
            values[dst] = SourceValue(inst.src[0], values);
            break;
        case Gcn::Opcode::S_LSHL_B32: {
            ASSERT(IsPositiveInline(inst.src[0]) && IsPositiveInline(inst.src[1]));
            // The hardware takes the low five bits of the shift count.
            values[dst] = (inst.src[0].code - 128) << ((inst.src[1].code - 128) & 31);
            break;
        }
        case Gcn::Opcode::S_BFM_B32: {
            ASSERT(IsPositiveInline(inst.src[0]) && IsPositiveInline(inst.src[1]));
            const u32 width = (inst.src[0].code - 128) & 31;
            values[dst] = ((1u << width) - 1) << ((inst.src[1].code - 128) & 31);
            break;
        }
        case Gcn::Opcode::BUFFER_LOAD_DWORD: {
            const u32 reg = inst.src[1].code;
            ASSERT_MSG(reg < LOAD_REGISTERS, "offsets array for geometry shaders is too short");
            u32 offset = static_cast<u32>(inst.control & 0xFFF);
            const Gcn::Operand& soffset = inst.src[3];
            if (soffset.kind != Gcn::OperandKind::ConstZero) {
                ASSERT(soffset.code < values.size() && values[soffset.code] != UNKNOWN);
                offset += values[soffset.code];
            }
            offsets[reg] = offset;
            ++layout.gs_output_dwords_per_vertex;
            break;
        }
        case Gcn::Opcode::EXP: {
            const u32 target = static_cast<u32>((inst.control >> 4) & 0x3F);
            const u32 enable = static_cast<u32>(inst.control & 0xF);
            for (u32 i = 0; i < inst.src_count && i < 4; ++i) {
                const u32 reg = inst.src[i].code;
                // A register the loads cannot have written has no ring offset.
                if (((enable >> i) & 1) == 0 || reg >= LOAD_REGISTERS || offsets[reg] == UNKNOWN) {
                    continue;
                }
                layout.gs_output_attribute_map[offsets[reg]] = {static_cast<IR::Attribute>(target),
                                                                i};
                highest_target = std::max(highest_target, target);
            }
            break;
        }
        default:
            break;
        }
    }
    // Only parameter targets count as generic outputs (targets 16 to 31 are not outputs).
    if (highest_target >= FIRST_PARAM_TARGET) {
        layout.gs_output_attribute_count = highest_target - (FIRST_PARAM_TARGET - 1);
    }
    if (layout.gs_output_attribute_map.size() >= 2) {
        const auto first = layout.gs_output_attribute_map.begin();
        const u32 smallest = first->first;
        const u32 second = std::next(first)->first;
        layout.gs_output_vertex_count = (second - smallest) >> 6;
    }
    return layout;
}

} // namespace Shader
