// Hull shader transform: a console hull shader reads its input control points from LDS, writes
// its output control points and patch constants back to LDS and its tessellation factors to the
// factor buffer. The pass rewrites that traffic into the host's tessellation-control interface:
// control-point attribute reads and writes, generic patch components and tessellation levels; a
// pass-through hull gets an explicit copy of its inputs. Also the helpers the domain transform and
// the GDS patching share (region kinds, factor slots, address decoding, the ballot-count match).
//
// Assumes TessellationPreprocess has run (region steps in the LDS flags, strides in the runtime
// info, constant patch addresses folded). Guarantees no 32- or 64-bit LDS access and no factor
// store remain. Strides and addresses come from guest data: a stride of 0 or past the host's
// slots and a patch component past the host's last one stop before any IR is built for them.

#include "shader_recompiler/ir/passes/hull_shader_transform.h"

#include <algorithm>
#include <limits>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/operand_helper.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

/// Addends DropStrideMultiples splits an address into before it gives up (and keeps the address
/// whole, which is always correct): a chain of IAdd32(x, x) doubles them per level.
constexpr std::size_t MAX_ADDENDS = 64;
/// Depth of the multiple test through products and 24-bit extracts.
constexpr u32 MAX_MULTIPLE_DEPTH = 16;

bool IsMultipleOfStride(const Value& term, u32 stride, u32 depth = 0) {
    if (term.IsImmediate()) {
        return term.Type() == IR::Type::U32 && term.U32() == stride;
    }
    if (depth >= MAX_MULTIPLE_DEPTH) {
        return false;
    }
    const Inst* const inst = term.Inst();
    switch (inst->GetOpcode()) {
    case Opcode::IMul32:
        return IsMultipleOfStride(inst->Arg(0), stride, depth + 1) ||
               IsMultipleOfStride(inst->Arg(1), stride, depth + 1);
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract:
        return inst->Arg(1) == Value{0u} && inst->Arg(2) == Value{24u} &&
               IsMultipleOfStride(inst->Arg(0), stride, depth + 1);
    default:
        return false;
    }
}

/// Appends the addends of `value` (IAdd32 operands, operand 0 first, recursively); false when
/// there are more than MAX_ADDENDS.
bool SplitAddends(const Value& value, boost::container::small_vector<Value, 8>& addends) {
    if (!value.IsImmediate() && value.Inst()->GetOpcode() == Opcode::IAdd32) {
        return SplitAddends(value.Inst()->Arg(0), addends) &&
               SplitAddends(value.Inst()->Arg(1), addends);
    }
    if (addends.size() >= MAX_ADDENDS) {
        return false;
    }
    addends.push_back(value);
    return true;
}

} // namespace

void CheckControlPointStride(u32 stride, const char* what) {
    ASSERT_MSG(stride != 0 && stride <= MAX_CONTROL_POINT_STRIDE,
               "{} control-point stride {} is not 1 to {} bytes", what, stride,
               MAX_CONTROL_POINT_STRIDE);
}

IR::Patch PatchConstant(u32 address, u32 dword) {
    const u64 component = u64{address} / 4 + dword;
    ASSERT_MSG(component < NUM_GENERIC_PATCH_COMPONENTS,
               "Patch constant at byte {} lies past generic patch component {}", address,
               NUM_GENERIC_PATCH_COMPONENTS - 1);
    return static_cast<IR::Patch>(static_cast<u64>(IR::Patch::Component0) + component);
}

IR::U32 DropStrideMultiples(const IR::U32& address, u32 stride, IR::IREmitter& ir) {
    boost::container::small_vector<Value, 8> addends;
    if (!SplitAddends(address, addends)) {
        return address;
    }
    boost::container::small_vector<Value, 8> kept;
    for (const Value& addend : addends) {
        if (!IsMultipleOfStride(addend, stride)) {
            kept.push_back(addend);
        }
    }
    if (kept.size() == addends.size()) {
        return address;
    }
    IR::U32 sum{Value{0u}};
    for (const Value& addend : kept) {
        sum = IR::U32{ir.IAdd(sum, IR::U32{addend})};
    }
    return sum;
}

namespace {

/// The attribute and component of the control point that byte `address` lies in.
struct ControlPointSlot {
    IR::U32 attribute;
    IR::U32 component;
};

ControlPointSlot DecodeSlot(const IR::U32& address, u32 stride, IR::IREmitter& ir) {
    const IR::U32 within = DropStrideMultiples(address, stride, ir);
    const IR::U32 offset = ir.MakeInst<IR::U32>(Opcode::UMod32, within, IR::U32{Value{stride}});
    return {IR::U32{ir.ShiftRightLogical(offset, IR::U32{Value{4u}})},
            IR::U32{ir.ShiftRightLogical(IR::U32{ir.BitwiseAnd(offset, IR::U32{Value{15u}})},
                                         IR::U32{Value{2u}})}};
}

} // namespace

IR::F32 ReadControlPointAttribute(const IR::U32& address, u32 stride, IR::IREmitter& ir,
                                  bool second_dword, bool output_read) {
    const IR::U32 addr = second_dword ? IR::U32{ir.IAdd(address, IR::U32{Value{4u}})} : address;
    const IR::U32 control_point =
        ir.MakeInst<IR::U32>(Opcode::UDiv32, addr, IR::U32{Value{stride}});
    const ControlPointSlot slot = DecodeSlot(addr, stride, ir);
    return ir.MakeInst<IR::F32>(output_read ? Opcode::ReadTcsGenericOuputAttribute
                                            : Opcode::GetTessGenericAttribute,
                                control_point, slot.attribute, slot.component);
}

u32 GetAttributeRegionKind(const IR::Inst& inst, u32 logical_stage,
                           const RuntimeInfo& runtime_info) {
    const u32 kind = static_cast<u32>(inst.Flags());
    if (kind == 0) {
        return 0;
    }
    if (logical_stage == static_cast<u32>(SwStage::TessellationControl) &&
        runtime_info.hull.PassThroughHullStage()) {
        // A pass-through hull stage writes its outputs where its inputs were read.
        ASSERT(kind == 1);
        return 2;
    }
    ASSERT(kind <= 2);
    return kind;
}

IR::Patch TessFactorIndex(const RuntimeInfo& runtime_info, u32 index) {
    const auto factor = [](u32 patch) { return static_cast<IR::Patch>(patch); };
    switch (runtime_info.hull.domain) {
    case 0: // isolines: detail and density
        ASSERT(index < 2);
        return factor(index);
    case 1: // triangles: three outer factors, then the inner one
        ASSERT(index < 4);
        return index == 3 ? IR::Patch::TessellationLodInteriorU : factor(index);
    case 2: // quads: four outer factors, then the two inner ones
        ASSERT(index < 6);
        return factor(index);
    default:
        UNREACHABLE();
    }
}

namespace {

/// The F32 form of a dword being stored: the operand of a BitCastU32F32, else a new bit cast.
IR::F32 AsF32(const Value& dword, IR::IREmitter& ir) {
    if (!dword.IsImmediate() && dword.Inst()->GetOpcode() == Opcode::BitCastU32F32) {
        return IR::F32{dword.Inst()->Arg(0)};
    }
    return ir.BitCastF32U32(IR::U32{dword});
}

/// The dwords of a 32- or 64-bit LDS value, low first.
boost::container::small_vector<IR::U32, 2> LdsDwords(Inst& write, IR::IREmitter& ir) {
    if (write.GetOpcode() == Opcode::WriteSharedU32) {
        return {IR::U32{write.Arg(1)}};
    }
    const Value pair = ir.MakeInst(Opcode::UnpackUint2x32, IR::U64{write.Arg(1)});
    return {IR::U32{ir.CompositeExtract(pair, 0)}, IR::U32{ir.CompositeExtract(pair, 1)}};
}

void RewriteLdsWrite(Inst& inst, u32 logical_stage, const RuntimeInfo& runtime_info) {
    IR::IREmitter ir{inst};
    const IR::U32 address{inst.Arg(0)};
    const u32 kind = GetAttributeRegionKind(inst, logical_stage, runtime_info);
    ASSERT(kind != 0);
    if (kind == 1) {
        CheckControlPointStride(runtime_info.hull.out_cp_stride, "Hull output");
    } else {
        ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}", fmt::ptr(address.Inst()));
        // Both dwords are checked before any is written.
        static_cast<void>(PatchConstant(address.U32(), inst.GetOpcode() == Opcode::WriteSharedU64));
    }
    const auto dwords = LdsDwords(inst, ir);
    for (u32 i = 0; i < dwords.size(); ++i) {
        const IR::F32 value = ir.BitCastF32U32(dwords[i]);
        if (kind == 1) {
            // The written vertex is the invocation's own output control point.
            const IR::U32 addr = i == 0 ? address : IR::U32{ir.IAdd(address, IR::U32{Value{4u}})};
            const ControlPointSlot slot = DecodeSlot(addr, runtime_info.hull.out_cp_stride, ir);
            ir.MakeInst(Opcode::SetTcsGenericAttribute, value, slot.attribute, slot.component);
        } else {
            ir.MakeInst(Opcode::SetPatch, Value{PatchConstant(address.U32(), i)}, value);
        }
    }
    inst.Invalidate();
}

void RewriteLdsRead(Inst& inst, u32 logical_stage, const RuntimeInfo& runtime_info) {
    IR::IREmitter ir{inst};
    const IR::U32 address{inst.Arg(0)};
    const u32 kind = GetAttributeRegionKind(inst, logical_stage, runtime_info);
    ASSERT_MSG(kind != 2, "Unhandled read of patchconst attribute in hull shader");
    const bool output_read = kind == 1;
    const u32 stride =
        output_read ? runtime_info.hull.out_cp_stride : runtime_info.hull.in_cp_stride;
    CheckControlPointStride(stride, output_read ? "Hull output" : "Hull input");
    const auto read = [&](bool second) {
        return ir.BitCastU32F32(
            ReadControlPointAttribute(address, stride, ir, second, output_read));
    };
    if (inst.GetOpcode() == Opcode::LoadSharedU32) {
        inst.ReplaceUsesWithValue(read(false));
        return;
    }
    const IR::U32 low = read(false);
    const IR::U32 high = read(true);
    inst.ReplaceUsesWithValue(ir.MakeInst(Opcode::PackUint2x32, ir.CompositeConstruct(low, high)));
}

u32 StoredDwords(Opcode op) {
    switch (op) {
    case Opcode::StoreBufferU32:
        return 1;
    case Opcode::StoreBufferU32x2:
        return 2;
    case Opcode::StoreBufferU32x3:
        return 3;
    case Opcode::StoreBufferU32x4:
        return 4;
    default:
        return 0;
    }
}

/// A buffer store into the tessellation-factor buffer becomes writes of the tessellation levels.
void RewriteFactorStore(Inst& inst, u32 count, const RuntimeInfo& runtime_info) {
    const IR::U32 base = IR::GetBufferAddressComponent(inst, 2);
    const Inst* const base_read =
        base.IsImmediate() || base.Inst()->GetOpcode() != Opcode::GetAttributeU32 ? nullptr
                                                                                  : base.Inst();
    if (base_read == nullptr || base_read->Arg(0).Type() != IR::Type::Attribute ||
        base_read->Arg(0).Attribute() != IR::Attribute::TessFactorsBufferBase) {
        return;
    }
    const Value index = IR::GetBufferAddressComponent(inst, 0);
    const Value offset = IR::GetBufferAddressComponent(inst, 1);
    ASSERT_MSG(index == Value{0u} && offset.IsImmediate(),
               "unhandled pattern in tess factor store");
    const u64 first = (u64{inst.Flags<IR::BufferInstInfo>().inst_offset} + offset.U32()) >> 2;
    const Value data = inst.Arg(2);
    const Inst* composite = nullptr;
    if (count > 1) {
        composite = data.IsImmediate() ? nullptr : data.Inst();
        const bool is_composite =
            composite != nullptr && (composite->GetOpcode() == Opcode::CompositeConstructU32x2 ||
                                     composite->GetOpcode() == Opcode::CompositeConstructU32x3 ||
                                     composite->GetOpcode() == Opcode::CompositeConstructU32x4);
        ASSERT(is_composite);
    }
    inst.Invalidate();
    IR::IREmitter ir{inst};
    for (u32 i = 0; i < count; ++i) {
        const u64 factor = std::min<u64>(first + i, std::numeric_limits<u32>::max());
        const IR::Patch patch = TessFactorIndex(runtime_info, static_cast<u32>(factor));
        const IR::F32 value = AsF32(count == 1 ? data : composite->Arg(i), ir);
        ir.MakeInst(Opcode::SetPatch, Value{patch}, value);
    }
}

/// A pass-through hull's outputs are its inputs: each invocation copies every attribute component
/// of its own control point, right after the prologue and the instruction that follows it.
void CopyPassThroughControlPoint(IR::Program& program, const RuntimeInfo& runtime_info) {
    IR::Block& block = *program.blocks.front();
    auto it = std::find_if(block.begin(), block.end(),
                           [](const Inst& inst) { return inst.GetOpcode() == Opcode::Prologue; });
    ASSERT(it != block.end());
    ++it;
    ASSERT(it != block.end());
    ++it;
    const u32 stride = runtime_info.hull.in_cp_stride;
    ASSERT_MSG(stride <= MAX_CONTROL_POINT_STRIDE,
               "Hull input control-point stride {} is past {} bytes", stride,
               MAX_CONTROL_POINT_STRIDE);
    IR::IREmitter ir{block, it};
    const IR::U32 invocation = ir.GetAttributeU32(IR::Attribute::InvocationId, 0);
    const u32 attributes = (stride + 15) / 16;
    for (u32 a = 0; a < attributes; ++a) {
        for (u32 c = 0; c < 4; ++c) {
            const IR::F32 value = ir.MakeInst<IR::F32>(Opcode::GetTessGenericAttribute, invocation,
                                                       IR::U32{Value{a}}, IR::U32{Value{c}});
            ir.MakeInst(Opcode::SetTcsGenericAttribute, value, IR::U32{Value{a}},
                        IR::U32{Value{c}});
        }
    }
}

} // namespace

void HullShaderTransform(IR::Program& program, RuntimeInfo& runtime_info) {
    const u32 logical_stage = static_cast<u32>(program.info->logical_stage);
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it++;
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64) {
                RewriteLdsWrite(inst, logical_stage, runtime_info);
            } else if (op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64) {
                RewriteLdsRead(inst, logical_stage, runtime_info);
            } else if (const u32 count = StoredDwords(op); count != 0) {
                RewriteFactorStore(inst, count, runtime_info);
            }
        }
    }
    if (runtime_info.hull.PassThroughHullStage()) {
        CopyPassThroughControlPoint(program, runtime_info);
    }
}

IR::Value MatchBallotBitCount(const IR::Value& value, bool half, const IR::Value& condition) {
    const auto producer = [](const IR::Value& v, IR::Opcode op) -> IR::Inst* {
        return !v.IsImmediate() && v.Inst()->GetOpcode() == op ? v.Inst() : nullptr;
    };
    const IR::Inst* count = producer(value, IR::Opcode::MaskedBitCount32);
    if (count == nullptr || count->Arg(0).IsImmediate() || count->Arg(2) != IR::Value{half}) {
        return {};
    }
    const IR::Inst* extract = producer(count->Arg(0), IR::Opcode::CompositeExtractU32x2);
    if (extract == nullptr || extract->Arg(0).IsImmediate() || !extract->Arg(1).IsImmediate() ||
        extract->Arg(1).U32() != (half ? 1u : 0u)) {
        return {};
    }
    const IR::Inst* unpack = producer(extract->Arg(0), IR::Opcode::UnpackUint2x32);
    if (unpack == nullptr) {
        return {};
    }
    const IR::Inst* ballot = producer(unpack->Arg(0), IR::Opcode::Ballot);
    if (ballot == nullptr || (!half && ballot->Arg(0) != condition)) {
        return {};
    }
    return count->Arg(1);
}

} // namespace Shader::Optimization
