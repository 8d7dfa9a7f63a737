// GDS access patching: the host has no global data share, so every GDS access becomes an access
// to one storage buffer (kind 4, "gds_buffer") that the binding code backs with GPU memory.
// Shared-memory byte addresses become element indexes of the access width; the append and
// consume counters become atomic adds and subtracts of 1. Console shaders give each lane its own
// slot by adding the count of active lanes below it to the counter's result; on the host every
// lane performs its own counter operation, so that offset is removed.
//
// Runs from the second walk of resource patching, after every guest buffer is bound. New
// instructions go before the GDS instruction, whose uses move to the new result (stores are
// removed). Any unexpected shape around a counter stops the process.

#include <vector>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Type;
using IR::Value;

constexpr u8 GDS_BUFFER_KIND = BufferKind::Gds;

/// The GDS buffer's entry, appended after the guest buffers on first use.
u32 GdsBufferIndex(Info& info) {
    const auto is_gds = [](const BufferResource& buffer) {
        const SharpLocation<4> zero{};
        return buffer.kind == GDS_BUFFER_KIND && buffer.sharp.constants == zero.constants &&
               buffer.sharp.locations == zero.locations && buffer.sharp.location_mask == 0 &&
               buffer.pattern == SharpPattern::None && buffer.pattern_immediate == 0;
    };
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        if (is_gds(info.buffers[i])) {
            return i;
        }
    }
    BufferResource gds{};
    gds.kind = GDS_BUFFER_KIND;
    AppendBufferResource(info, gds);
    return static_cast<u32>(info.buffers.size() - 1);
}

/// The one user of `inst` whose opcode is in `ops`; none or several stop the process.
Inst* FindUniqueUser(const Inst& inst, std::initializer_list<Opcode> ops) {
    Inst* found = nullptr;
    for (const IR::Use& use : inst.Uses()) {
        for (const Opcode op : ops) {
            if (use.user->GetOpcode() == op) {
                ASSERT_MSG(found == nullptr || found == use.user, "Several users of {}",
                           inst.GetOpcode());
                found = use.user;
            }
        }
    }
    ASSERT_MSG(found != nullptr, "No user of {}", inst.GetOpcode());
    return found;
}

/// The operand of a two-operand `user` that is not `inst`'s result.
Value OtherOperand(const Inst& user, const Inst& inst) {
    return user.Arg(0) == Value{const_cast<Inst*>(&inst)} ? user.Arg(1) : user.Arg(0);
}

/// Removes the per-lane offset that console shaders add to a counter's result (`counter`, a
/// DataAppend or DataConsume with condition `condition`) through the user `user`.
void RemoveAppendBufferLaneOffset(Inst& counter, Inst& user, const Value& condition) {
    const bool consume = counter.GetOpcode() == Opcode::DataConsume;
    const Value result{&counter};
    switch (user.GetOpcode()) {
    case Opcode::IAdd32:
    case Opcode::ISub32: {
        // result + lanes below, possibly through result +/- 1 first.
        Value other = OtherOperand(user, counter);
        if (other.IsImmediate()) {
            ASSERT_MSG(other.U32() == 1 || (consume && other.U32() == 0xFFFFFFFFu),
                       "Unexpected constant offset {} to DataConsume result", other.U32());
            Inst* next = FindUniqueUser(user, {Opcode::IAdd32, Opcode::ISub32});
            other = OtherOperand(*next, user);
        }
        const Value inner = MatchBallotBitCount(other, false, condition);
        ASSERT_MSG(!inner.IsEmpty(), "Lane offset of {} is no count of the lanes below",
                   counter.GetOpcode());
        const Value base = MatchBallotBitCount(inner, true, condition);
        ASSERT_MSG(!base.IsEmpty() && base.IsImmediate() && base.U32() == 0,
                   "Lane offset of {} does not start at 0", counter.GetOpcode());
        other.Inst()->ReplaceUsesWithValue(Value{0u});
        break;
    }
    case Opcode::MaskedBitCount32: {
        // The count of lanes below chained onto the result: upper half first, then lower half.
        ASSERT_MSG(!consume, "DataConsume result counted as a lane offset");
        ASSERT_MSG(MatchBallotBitCount(Value{&user}, true, condition) == result,
                   "Upper-half lane count does not start at the DataAppend result");
        Inst* lower = FindUniqueUser(user, {Opcode::MaskedBitCount32});
        ASSERT_MSG(MatchBallotBitCount(Value{lower}, false, condition) == Value{&user},
                   "Lower-half lane count does not follow the upper half");
        lower->ReplaceUsesWithValue(result);
        break;
    }
    default:
        break;
    }
}

void PatchCounter(Inst& inst, const Value& buffer) {
    const Value condition = inst.Arg(1);
    ASSERT(condition.Type() == Type::U1);
    // The edits below change the use list: walk a copy.
    std::vector<Inst*> users;
    for (const IR::Use& use : inst.Uses()) {
        users.push_back(use.user);
    }
    for (Inst* user : users) {
        RemoveAppendBufferLaneOffset(inst, *user, condition);
    }
    IR::IREmitter ir{inst};
    const Opcode op = inst.GetOpcode() == Opcode::DataAppend ? Opcode::BufferAtomicIAdd32
                                                              : Opcode::BufferAtomicISub32;
    const Value atomic = ir.MakeInst(op, 0u, buffer, inst.Arg(0), Value{1u});
    inst.ReplaceUsesWithValue(atomic);
}

} // namespace

void PatchGlobalDataShareAccess(Inst& inst, Info& info) {
    const u32 index = GdsBufferIndex(info);
    BufferResource& gds = info.buffers[index];
    gds.used_types |= static_cast<u32>(Type::U32);
    gds.is_written = 1;
    const Value buffer{index};
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        PatchCounter(inst, buffer);
        return;
    }

    IR::IREmitter ir{inst};
    const IR::U32 address{inst.Arg(0)};
    // The two shifts a width does not need are left to dead-code elimination.
    const Value half{ir.ShiftRightLogical(address, IR::U32{Value{1u}})};
    const Value word{ir.ShiftRightLogical(address, IR::U32{Value{2u}})};
    const Value qword{ir.ShiftRightLogical(address, IR::U32{Value{3u}})};
    const auto replace = [&](Opcode buffer_op, const Value& element, u32 extra_types) {
        gds.used_types |= extra_types;
        const Value value = ir.MakeInst(buffer_op, 0u, buffer, element, inst.Arg(1));
        inst.ReplaceUsesWithValue(value);
    };
    const auto load = [&](Opcode buffer_op, const Value& element, u32 extra_types) {
        gds.used_types |= extra_types;
        inst.ReplaceUsesWithValue(ir.MakeInst(buffer_op, 0u, buffer, element));
    };
    const auto store = [&](Opcode buffer_op, const Value& element, u32 extra_types) {
        gds.used_types |= extra_types;
        ir.MakeInst(buffer_op, 0u, buffer, element, inst.Arg(1));
        inst.Invalidate();
    };
    const u32 u16 = static_cast<u32>(Type::U16);
    const u32 u64 = static_cast<u32>(Type::U64);
    switch (op) {
    case Opcode::LoadSharedU16:
        return load(Opcode::LoadBufferU16, half, u16);
    case Opcode::LoadSharedU32:
        return load(Opcode::LoadBufferU32, word, 0);
    case Opcode::LoadSharedU64:
        return load(Opcode::LoadBufferU64, qword, u64);
    case Opcode::WriteSharedU16:
        return store(Opcode::StoreBufferU16, half, u16);
    case Opcode::WriteSharedU32:
        return store(Opcode::StoreBufferU32, word, 0);
    case Opcode::WriteSharedU64:
        return store(Opcode::StoreBufferU64, qword, u64);
    case Opcode::SharedAtomicIAdd32:
        return replace(Opcode::BufferAtomicIAdd32, word, 0);
    case Opcode::SharedAtomicIAdd64:
        // The 64-bit atomic works on the u64 view, which the entry must then declare.
        return replace(Opcode::BufferAtomicIAdd64, qword, u64);
    case Opcode::SharedAtomicISub32:
        return replace(Opcode::BufferAtomicISub32, word, 0);
    case Opcode::SharedAtomicSMin32:
        return replace(Opcode::BufferAtomicSMin32, word, 0);
    case Opcode::SharedAtomicUMin32:
        return replace(Opcode::BufferAtomicUMin32, word, 0);
    case Opcode::SharedAtomicSMax32:
        return replace(Opcode::BufferAtomicSMax32, word, 0);
    case Opcode::SharedAtomicUMax32:
        return replace(Opcode::BufferAtomicUMax32, word, 0);
    case Opcode::SharedAtomicAnd32:
        return replace(Opcode::BufferAtomicAnd32, word, 0);
    case Opcode::SharedAtomicOr32:
        return replace(Opcode::BufferAtomicOr32, word, 0);
    case Opcode::SharedAtomicXor32:
        return replace(Opcode::BufferAtomicXor32, word, 0);
    case Opcode::SharedAtomicInc32:
        return load(Opcode::BufferAtomicInc32, word, 0);
    case Opcode::SharedAtomicDec32:
        return load(Opcode::BufferAtomicDec32, word, 0);
    case Opcode::SharedAtomicCmpSwap32:
        inst.ReplaceUsesWithValue(ir.MakeInst(Opcode::BufferAtomicCmpSwap32, 0u, buffer, word,
                                              inst.Arg(1), inst.Arg(2)));
        return;
    default:
        UNREACHABLE_MSG("Unexpected opcode {}", op);
    }
}

} // namespace Shader::Optimization
