// Ring-access elimination: on the console an export-stage shader hands its outputs to the geometry
// shader through the export ring, the geometry shader hands its vertices to the copy shader
// through the geometry ring, and a local-stage shader hands its outputs to the hull through LDS.
// On the host these are stage outputs and inputs. The pass rewrites those ring and LDS accesses
// as attribute reads (GetAttribute) and writes (SetAttribute); for a geometry stage it parses the
// copy shader to learn which output each ring offset holds and keeps that layout in the Info.
//
// Assumes SSA form and folded constants (ring offsets and vertex numbers are immediates).
// Guarantees that no ring store of an export or geometry stage, no ring load of a geometry stage
// and no 32- or 64-bit LDS write of a local stage remains. Guest data steers it: an offset past
// the stage's ring, a computed address, an empty copy-shader layout or an offset the copy shader
// never exports stop the process.

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/operand_helper.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

namespace {

using IR::Attribute;
using IR::Inst;
using IR::Opcode;
using IR::Value;

/// Ring accesses carry both the slc and the glc bit.
bool IsRingAccess(const Inst& inst) {
    const IR::BufferInstInfo flags = inst.Flags<IR::BufferInstInfo>();
    return flags.system_coherent && flags.globally_coherent;
}

/// Turns `inst` into SetAttribute(attribute, value, component) in place.
void BecomeSetAttribute(Inst& inst, Attribute attribute, const IR::F32& value, u32 component) {
    inst.ClearArgs();
    inst.SetFlags(u64{0});
    inst.ReplaceOpcode(Opcode::SetAttribute);
    inst.SetArg(0, Value{attribute});
    inst.SetArg(1, value);
    inst.SetArg(2, Value{component});
}

/// Export stage: ring stores lay out 16 bytes per attribute, the position first.
void EliminateExportRing(IR::Program& program, const RuntimeInfo& runtime_info) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() != Opcode::StoreBufferU32 || !IsRingAccess(inst)) {
                continue;
            }
            const u32 offset = inst.Flags<IR::BufferInstInfo>().inst_offset;
            ASSERT(u64{offset} < u64{4} * runtime_info.es_vertex_data_dwords);
            IR::IREmitter ir{inst};
            const IR::F32 value = ir.BitCastF32U32(IR::U32{inst.Arg(2)});
            const Attribute attribute = offset < 16
                                            ? Attribute::Position0
                                            : Attribute::Param0 + static_cast<int>(offset / 16 - 1);
            BecomeSetAttribute(inst, attribute, value, (offset / 4) % 4);
        }
    }
}

/// Local stage: LDS bytes lay out 16 bytes per attribute from Param0.
void EliminateLocalLds(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
                continue;
            }
            ASSERT(inst.Arg(0).IsImmediate());
            const u64 address = inst.Arg(0).U32();
            IR::IREmitter ir{inst};
            IR::U32 dwords[2];
            u32 count = 1;
            if (op == Opcode::WriteSharedU32) {
                dwords[0] = IR::U32{inst.Arg(1)};
            } else {
                const Value pair = ir.MakeInst(Opcode::UnpackUint2x32, IR::U64{inst.Arg(1)});
                dwords[0] = IR::U32{ir.CompositeExtract(pair, 0)};
                dwords[1] = IR::U32{ir.CompositeExtract(pair, 1)};
                count = 2;
            }
            for (u32 i = 0; i < count; ++i) {
                const u64 byte = address + 4 * i;
                // Addresses from 512 bytes on pass Param31 and stop in the attribute arithmetic.
                const Attribute attribute =
                    Attribute::Param0 + static_cast<int>(std::min<u64>(byte / 16, 64));
                ir.SetAttribute(attribute, ir.BitCastF32U32(dwords[i]),
                                static_cast<u32>((byte / 4) % 4));
            }
            inst.Invalidate();
        }
    }
}

/// The immediate value of a ring address component; computed ones have no rewrite.
u32 ImmediateComponent(const Inst& inst, u32 index, const char* what) {
    const IR::U32 component = IR::GetBufferAddressComponent(inst, index);
    ASSERT_MSG(component.IsImmediate(), "Geometry ring read with a computed {}, inst {}", what,
               fmt::ptr(&inst));
    return component.U32();
}

void EliminateGeometryRing(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    info.SetCopyShaderLayout(ParseCopyShader(runtime_info.gs_copy_shader_code));
    u32 item_size = runtime_info.geometry.gs_vert_itemsize;
    if (item_size < info.gs_output_dwords_per_vertex) {
        LOG_WARNING(Render_Vulkan,
                    "VERT_ITEMSIZE {} is different than actual number of dwords "
                    "per vertex {}",
                    item_size, info.gs_output_dwords_per_vertex);
        item_size = info.gs_output_dwords_per_vertex;
    }
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::LoadBufferU32 && IsRingAccess(inst)) {
                // One dword of an input vertex that the export stage wrote: 1024 bytes per
                // attribute, 256 per component, the position first.
                const IR::BufferInstInfo flags = inst.Flags<IR::BufferInstInfo>();
                const u32 vertex =
                    ImmediateComponent(inst, flags.index_enable ? 0 : 1, "vertex") >> 2;
                const u32 soffset = ImmediateComponent(inst, 2, "ring offset");
                const Attribute attribute =
                    soffset < 1024 ? Attribute::Position0
                                   : Attribute::Param0 + static_cast<int>(soffset / 1024 - 1);
                IR::IREmitter ir{inst};
                const IR::F32 value = ir.GetAttribute(attribute, (soffset / 256) % 4, vertex);
                inst.ClearArgs();
                inst.SetFlags(u64{0});
                inst.ReplaceOpcode(Opcode::BitCastU32F32);
                inst.SetArg(0, value);
            } else if (op == Opcode::StoreBufferU32 && IsRingAccess(inst)) {
                IR::IREmitter ir{inst};
                const IR::F32 value = ir.BitCastF32U32(IR::U32{inst.Arg(2)});
                // A layout without two exported offsets, or an item size or output vertex count
                // of 0, leaves no vertex stride to take the ring offset apart with.
                const u64 vertex_stride = u64{4} * info.gs_output_vertex_count;
                const u64 ring_size = u64{4} * item_size * runtime_info.geometry.gs_output_vertices;
                ASSERT_MSG(vertex_stride != 0 && ring_size != 0,
                           "Geometry ring write with an empty ring layout: {} vertices of {} "
                           "dwords, {} output vertices",
                           info.gs_output_vertex_count, item_size,
                           runtime_info.geometry.gs_output_vertices);
                const u64 offset = inst.Flags<IR::BufferInstInfo>().inst_offset;
                const u32 key =
                    static_cast<u32>(((offset - offset % vertex_stride) % ring_size) * 16);
                const auto it = info.gs_output_attribute_map.find(key);
                ASSERT(it != info.gs_output_attribute_map.end());
                const auto [attribute, component] = it->second;
                inst.Invalidate();
                if (attribute >= Attribute::Position1 && attribute <= Attribute::Position3) {
                    IR::ExportPosition(ir, runtime_info, attribute, component, value);
                } else {
                    ir.SetAttribute(attribute, value, component);
                }
            }
        }
    }
}

} // namespace

void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info->stage) {
    case HwStage::Export:
        EliminateExportRing(program, runtime_info);
        break;
    case HwStage::Local:
        EliminateLocalLds(program);
        break;
    case HwStage::Geometry:
        EliminateGeometryRing(program, runtime_info);
        break;
    default:
        break;
    }
}

} // namespace Shader::Optimization
