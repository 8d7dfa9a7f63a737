// Clip distances that arrive as an extra fragment input. Some hosts cannot pass the vertex stage's
// clip distances to the rasteriser, so the vertex side writes them to one more generic output and
// the fragment stage discards what the rasteriser would have clipped. Assumes the translated
// program before any pass: the first block starts with the prologue. Guarantees the four discards
// run before any of the shader's own work and that the stage declares the extra input.

#include <iterator>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info) {
    ASSERT(!program.blocks.empty());
    IR::Block& first = *program.blocks.front();
    auto prologue = first.begin();
    while (prologue != first.end() && prologue->GetOpcode() != IR::Opcode::Prologue) {
        ++prologue;
    }
    ASSERT_MSG(prologue != first.end(), "No prologue in the first block");
    const auto insertion_point = std::next(prologue);
    ASSERT_MSG(insertion_point != first.end(), "Nothing follows the prologue");

    const IR::Attribute attribute =
        IR::Attribute::Param0 + static_cast<int>(runtime_info.num_fs_inputs);
    IR::IREmitter ir{first, insertion_point};
    for (u32 c = 0; c < 4; ++c) {
        const IR::F32 distance = ir.GetAttribute(attribute, c);
        ir.MakeInst(IR::Opcode::DiscardCond, ir.FPLessThan(distance, IR::F32{IR::Value{0.0f}}));
    }
    ++runtime_info.num_fs_inputs;
}

} // namespace Shader::Optimization
