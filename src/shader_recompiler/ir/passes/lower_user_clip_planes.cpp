// User clip planes of a vertex stage. The guest enables up to six planes in its clip-control
// state; the host has no such state, so the vertex stage computes the distance of its position to
// each enabled plane itself and writes it as ClipDistance[j]. The planes' coefficients come from
// the "clip_planes" buffer that the pipeline side fills, plane j at elements 4j to 4j + 3 (the
// factors of x, y, z and w). Assumes resource patching has run (buffer handles are list indices).
// Guarantees the record exists for every vertex stage, so the pipeline binds it whatever the mask.

#include <array>
#include <iterator>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

constexpr u8 CLIP_PLANES_KIND = BufferKind::ClipPlanes;
constexpr u32 NUM_CLIP_PLANES = 6;

bool ExportsOwnClipDistances(const RuntimeInfo& runtime_info) {
    for (const VsOutputMap& group : runtime_info.vs_outputs) {
        for (const VsOutput output : group) {
            if (output >= VsOutput::ClipDist0 && output <= VsOutput::ClipDist7) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info, Info& info) {
    ASSERT_MSG(info.buffers.size() < MAX_BUFFERS,
               "Shader {:#x} has no room for its clip-plane buffer ({} buffers)", info.program_hash,
               info.buffers.size());
    BufferResource record{};
    record.used_types = static_cast<u32>(IR::Type::F32);
    record.kind = CLIP_PLANES_KIND;
    AppendBufferResource(info, record);
    const u32 buffer_index = static_cast<u32>(info.buffers.size() - 1);

    if (runtime_info.user_clip_plane_mask == 0) {
        return;
    }
    if (ExportsOwnClipDistances(runtime_info)) {
        LOG_WARNING(Render_Vulkan,
                    "Skipping user clip plane lowering: shader {:#x} exports its own clip "
                    "distances",
                    info.program_hash);
        return;
    }

    std::array<std::optional<IR::F32>, 4> position{};
    IR::Inst* last_write = nullptr;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() != IR::Opcode::SetAttribute ||
                inst.Arg(0).Attribute() != IR::Attribute::Position0) {
                continue;
            }
            const u32 comp = inst.Arg(2).U32();
            ASSERT(comp < position.size());
            position[comp] = IR::F32{inst.Arg(1)};
            last_write = &inst;
        }
    }
    for (const auto& component : position) {
        if (!component) {
            return;
        }
    }

    IR::Block& block = *last_write->GetParent();
    IR::IREmitter ir{block, std::next(IR::InstructionList::IteratorTo(*last_write))};
    const auto& [x, y, z, w] = position;
    for (u32 j = 0; j < NUM_CLIP_PLANES; ++j) {
        if ((runtime_info.user_clip_plane_mask & (1u << j)) == 0) {
            continue;
        }
        const IR::Value plane =
            ir.MakeInst(IR::Opcode::LoadBufferF32x4, IR::Value{buffer_index}, IR::Value{j * 4});
        const auto coefficient = [&](u32 k) { return IR::F32{ir.CompositeExtract(plane, k)}; };
        IR::F32 d{ir.FPMul(coefficient(0), *x)};
        d = IR::F32{ir.FPFma(*y, coefficient(1), d)};
        d = IR::F32{ir.FPFma(*z, coefficient(2), d)};
        d = IR::F32{ir.FPFma(*w, coefficient(3), d)};
        ir.SetAttribute(IR::Attribute::ClipDistance, d, j);
    }
}

} // namespace Shader::Optimization
