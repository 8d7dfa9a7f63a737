// Domain shader transform: a console domain shader reads the hull's output control points and
// patch constants from LDS. The pass rewrites each 32- and 64-bit LDS read as reads of the
// tessellation-evaluation inputs: per-vertex attributes indexed by control point, and generic
// patch components.
//
// Assumes TessellationPreprocess has run (region steps in the flags, domain.out_cp_stride set,
// constant patch addresses folded). Guarantees no LoadSharedU32 or LoadSharedU64 remains. Guest
// data steers it: a read of the input region, a control-point stride of 0 or past the host's slots,
// a patch address that is not a constant or lies past the host's last component stop.

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

void DomainShaderTransform(IR::Program& program, RuntimeInfo& runtime_info) {
    const u32 logical_stage = static_cast<u32>(program.info->logical_stage);
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const IR::Opcode op = inst.GetOpcode();
            if (op != IR::Opcode::LoadSharedU32 && op != IR::Opcode::LoadSharedU64) {
                continue;
            }
            const IR::U32 address{inst.Arg(0)};
            const u32 kind = GetAttributeRegionKind(inst, logical_stage, runtime_info);
            ASSERT(kind != 0);
            const u32 dwords = op == IR::Opcode::LoadSharedU64 ? 2 : 1;
            if (kind == 1) {
                CheckControlPointStride(runtime_info.domain.out_cp_stride, "Domain input");
            } else {
                ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}",
                           fmt::ptr(address.Inst()));
                static_cast<void>(PatchConstant(address.U32(), dwords - 1));
            }
            IR::IREmitter ir{inst};
            IR::U32 values[2];
            for (u32 i = 0; i < dwords; ++i) {
                const IR::F32 value =
                    kind == 1 ? ReadControlPointAttribute(
                                    address, runtime_info.domain.out_cp_stride, ir, i == 1, false)
                              : ir.MakeInst<IR::F32>(IR::Opcode::GetPatch,
                                                     IR::Value{PatchConstant(address.U32(), i)});
                values[i] = ir.BitCastU32F32(value);
            }
            if (dwords == 1) {
                inst.ReplaceUsesWithValue(values[0]);
            } else {
                inst.ReplaceUsesWithValue(ir.MakeInst(IR::Opcode::PackUint2x32,
                                                      ir.CompositeConstruct(values[0], values[1])));
            }
        }
    }
}

} // namespace Shader::Optimization
