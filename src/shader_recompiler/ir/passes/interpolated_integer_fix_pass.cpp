// The interpolated-integer fix. Guest shaders pass integers through interpolated inputs and
// convert them back with a truncating conversion; the guest's interpolator lands exactly on the
// integer, some hosts land a hair below it and the conversion loses one. Scaling the value by
// 1.0000153 (1 + 2^-16 rounded to the float's 23 bits) before the conversion restores it without
// moving genuine fractions across an integer for the value ranges such inputs carry.
// Assumes the optimised program (conversions read their attribute directly). Runs on fragment
// stages of hosts that ask for it.

#include <atomic>
#include <bit>
#include <cstdio>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

/// Shaders fixed in this process; only the first 32 are reported.
std::atomic<u32> fixed_shader_count{0};
constexpr u32 REPORTED_SHADERS = 32;
constexpr u32 FIX_FACTOR_BITS = 0x3F800080; // 1.0000153

bool IsTruncation(IR::Opcode op) {
    return op == IR::Opcode::ConvertS32F32 || op == IR::Opcode::ConvertU32F32 ||
           op == IR::Opcode::FPFloor32 || op == IR::Opcode::FPTrunc32;
}

bool ReadsParam(const IR::Value& value) {
    if (value.IsImmediate()) {
        return false;
    }
    const IR::Inst* const producer = value.Inst();
    if (producer == nullptr || producer->GetOpcode() != IR::Opcode::GetAttribute) {
        return false;
    }
    const IR::Attribute attribute = producer->Arg(0).Attribute();
    return attribute >= IR::Attribute::Param0 && attribute <= IR::Attribute::Param31;
}

} // namespace

void InterpolatedIntegerFixPass(IR::Program& program) {
    u32 fixed = 0;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (!IsTruncation(inst.GetOpcode()) || !ReadsParam(inst.Arg(0))) {
                continue;
            }
            IR::IREmitter ir{inst};
            const IR::F32 factor{IR::Value{std::bit_cast<f32>(FIX_FACTOR_BITS)}};
            inst.SetArg(0, ir.FPMul(IR::F32{inst.Arg(0)}, factor));
            ++fixed;
        }
    }
    if (fixed == 0) {
        return;
    }
    if (fixed_shader_count.fetch_add(1, std::memory_order_relaxed) < REPORTED_SHADERS) {
        std::printf("Shader: interpolated integer fix, %u truncations in %016llx\n", fixed,
                    static_cast<unsigned long long>(program.info->program_hash));
        std::fflush(stdout);
    }
}

} // namespace Shader::Optimization
