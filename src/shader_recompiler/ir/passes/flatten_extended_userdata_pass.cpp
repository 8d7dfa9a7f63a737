// Flattening of extended user data: gives every constant read behind a user-data pointer (every
// ReadConst, every ReadConstBuffer that yields a descriptor dword, and every other ReadConstBuffer
// that feeds the offset of one of those) a slot in the shader's flat buffer, and has the walker
// generated that fills those slots from guest memory.
//
// Assumes SSA form after resource discovery (which marks the descriptor reads) and a current post
// order. Guarantees: reads of one value share one slot; a read whose address cannot be traced to
// constant memory or user data, whose base comes through a lane read, or that the walker cannot
// reach keeps slot 0 and is named in one Warning line; the Info's flat buffer is refreshed with
// the current user data at the end.

#include <deque>
#include <unordered_set>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"
#include "shader_recompiler/ir/passes/srt_walker.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

bool IsFlatReadRoot(const Inst& inst) {
    return inst.GetOpcode() == Opcode::ReadConst ||
           (inst.GetOpcode() == Opcode::ReadConstBuffer && (inst.Flags() & SHARP_SOURCE_BIT) != 0);
}

/// A producer of constant memory or user data: what a table address may be read from.
bool IsConstantSource(const Value& value) {
    if (value.IsImmediate()) {
        return false;
    }
    const Opcode op = value.Inst()->GetOpcode();
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData;
}

bool IsSelectOfCarry(const Value& value) {
    if (value.IsImmediate() || value.Inst()->GetOpcode() != Opcode::SelectU32) {
        return false;
    }
    const Inst& select = *value.Inst();
    return select.Arg(1).IsImmediate() && select.Arg(1).U32() == 1 &&
           select.Arg(2).IsImmediate() && select.Arg(2).U32() == 0;
}

/// Step 1: the flat reads in reverse post order, with the non-descriptor constant-buffer reads
/// that feed their offsets, each listed once.
std::vector<Inst*> CollectFlatReads(IR::Program& program) {
    std::vector<Inst*> reads;
    std::unordered_set<Inst*> listed;
    std::unordered_set<Inst*> visited;
    const auto list = [&](Inst* read) {
        if (listed.insert(read).second) {
            reads.push_back(read);
        }
    };
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        for (Inst& inst : (*it)->Instructions()) {
            if (!IsFlatReadRoot(inst)) {
                continue;
            }
            SimplifyReadConstAddressAdd(inst);
            list(&inst);
            const Value offset = inst.Arg(1);
            if (offset.IsImmediate()) {
                continue;
            }
            std::deque<Inst*> queue{offset.Inst()};
            while (!queue.empty()) {
                Inst* const node = queue.front();
                queue.pop_front();
                const Opcode op = node->GetOpcode();
                if (op == Opcode::ReadConstBuffer && (node->Flags() & SHARP_SOURCE_BIT) == 0) {
                    list(node);
                    const Value node_offset = node->Arg(1);
                    if (!node_offset.IsImmediate() && visited.insert(node_offset.Inst()).second) {
                        queue.push_back(node_offset.Inst());
                    }
                    continue;
                }
                if (!IsSrtOffsetOperation(op)) {
                    continue; // constant reads, user data and anything else are leaves
                }
                for (std::size_t i = node->NumArgs(); i-- > 0;) {
                    const Value arg = node->Arg(i);
                    if (!arg.IsImmediate() && visited.insert(arg.Inst()).second) {
                        queue.push_back(arg.Inst());
                    }
                }
            }
        }
    }
    return reads;
}

/// Position of every instruction in program order (blocks in list order, then in block order):
/// the order of computed offsets in the pointer user lists.
std::unordered_map<const Inst*, u64> FlatReadProgramOrder(const IR::Program& program) {
    std::unordered_map<const Inst*, u64> order;
    u64 position = 0;
    for (const IR::Block* const block : program.blocks) {
        for (const Inst& inst : block->Instructions()) {
            order.emplace(&inst, position++);
        }
    }
    return order;
}

/// Step 2: canonical reads grouped by the pointer they read through; roots noted.
void GroupByPointer(FlattenState& state, const std::vector<Inst*>& reads,
                    const std::unordered_map<const Inst*, u64>& order) {
    for (Inst* const read : reads) {
        const u32 number = state.gvn.ValueNumber(read);
        const auto [canon, inserted] = state.canonical.try_emplace(number, read);
        if (canon->second != read) {
            continue; // a duplicate: takes its canonical read's slot at the end
        }
        // The address: a 64-bit composite (ReadConst) or the V#'s composite (ReadConstBuffer),
        // whose first two dwords hold the base address. Anything else cannot be walked.
        const Value address = read->Arg(0);
        if (address.IsImmediate()) {
            continue;
        }
        const Inst& composite = *address.Inst();
        if (composite.GetOpcode() != Opcode::CompositeConstructU32x2 &&
            composite.GetOpcode() != Opcode::CompositeConstructU32x4) {
            continue;
        }
        const Value low = composite.Arg(0);
        const Value high = composite.Arg(1);
        if (!low.IsImmediate() && low.Inst()->GetOpcode() == Opcode::ReadFirstLane) {
            continue; // a base chosen per lane at run time
        }
        if (!IsConstantSource(low) || !IsConstantSource(high)) {
            continue; // not found in constant memory: left to the shader itself
        }
        const u32 pointer_number = state.gvn.ValueNumber(low.Inst());
        Inst* const pointer = state.canonical.try_emplace(pointer_number, low.Inst()).first->second;
        const Value offset = read->Arg(1);
        const u64 position = offset.IsImmediate() ? 0 : order.at(offset.Inst());
        state.pointer_users[pointer].Insert(offset, read, position);
        if (pointer->GetOpcode() == Opcode::GetUserData) {
            state.srt_roots.emplace(static_cast<u32>(pointer->Arg(0).ScalarReg()), pointer);
        }
    }
}

} // namespace

void PointerUserList::Insert(const IR::Value& offset, IR::Inst* read, u64 order) {
    if (!offset.IsImmediate()) {
        computed_.emplace(order, Entry{offset, read});
        return;
    }
    const auto [it, inserted] = immediates_.try_emplace(offset.U32(), read);
    if (inserted || it->second == read) {
        return;
    }
    IR::Inst* const earlier = it->second;
    it->second = read;
    // The earlier read and what it had taken over now follow the later read.
    auto [first, last] = taken_over_.equal_range(earlier);
    std::vector<IR::Inst*> moved{earlier};
    for (auto node = first; node != last; ++node) {
        moved.push_back(node->second);
    }
    taken_over_.erase(earlier);
    for (IR::Inst* const inst : moved) {
        taken_over_.emplace(read, inst);
    }
}

std::vector<PointerUserList::Entry> PointerUserList::Entries() const {
    std::vector<Entry> entries;
    entries.reserve(immediates_.size() + computed_.size());
    for (const auto& [offset, read] : immediates_) {
        entries.push_back(Entry{Value{offset}, read});
    }
    for (const auto& [order, entry] : computed_) {
        entries.push_back(entry);
    }
    return entries;
}

u16 GetFlatbufOffset(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        return static_cast<u16>(inst.Flags());
    case Opcode::ReadConstBuffer:
        return static_cast<u16>(inst.Flags() >> 48);
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

void SetFlatbufOffset(IR::Inst& inst, u16 offset) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        inst.SetFlags((inst.Flags() & ~u64{0xFFFF}) | offset);
        return;
    case Opcode::ReadConstBuffer:
        inst.SetFlags((inst.Flags() & ~(u64{0xFFFF} << 48)) | (u64{offset} << 48));
        return;
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

void SimplifyReadConstAddressAdd(IR::Inst& inst) {
    if (inst.GetOpcode() != Opcode::ReadConst || inst.Arg(0).IsImmediate()) {
        return;
    }
    Inst& address = *inst.Arg(0).Inst();
    if (address.GetOpcode() != Opcode::CompositeConstructU32x2) {
        return;
    }
    const Value low = address.Arg(0);
    const Value high = address.Arg(1);
    if (low.IsImmediate() || high.IsImmediate() || low.Inst()->GetOpcode() != Opcode::IAdd32 ||
        high.Inst()->GetOpcode() != Opcode::IAdd32) {
        return;
    }
    const Inst& low_add = *low.Inst();
    const Inst& high_add = *high.Inst();
    Value base;
    Value byte_offset;
    if (IsConstantSource(low_add.Arg(0))) {
        base = low_add.Arg(0);
        byte_offset = low_add.Arg(1);
    } else if (IsConstantSource(low_add.Arg(1))) {
        base = low_add.Arg(1);
        byte_offset = low_add.Arg(0);
    } else {
        return;
    }
    if (!IsSelectOfCarry(high_add.Arg(1))) {
        return;
    }
    // Every user must be a constant read at this address, since all of them move to the base;
    // an address also used otherwise keeps its addition.
    std::vector<Inst*> users;
    for (const IR::Use& use : address.Uses()) {
        if (use.user->GetOpcode() != Opcode::ReadConst || use.operand != 0) {
            return;
        }
        users.push_back(use.user);
    }
    address.SetArg(0, base);
    address.SetArg(1, high_add.Arg(0));
    for (Inst* const user : users) {
        IR::IREmitter ir{*user};
        const Value old_offset = user->Arg(1);
        const Value dwords = byte_offset.IsImmediate()
                                 ? Value{byte_offset.U32() >> 2}
                                 : Value{ir.ShiftRightLogical(IR::U32{byte_offset},
                                                              IR::U32{Value{2u}})};
        const Value new_offset = old_offset.IsImmediate() && dwords.IsImmediate()
                                     ? Value{old_offset.U32() + dwords.U32()}
                                     : Value{ir.IAdd(IR::U32{old_offset}, IR::U32{dwords})};
        user->SetArg(1, new_offset);
    }
}

void FlattenExtendedUserdataPass(IR::Program& program) {
    FlattenExtendedUserdataPass(program, GetWalkerCodeArea());
}

void FlattenExtendedUserdataPass(IR::Program& program, WalkerCodeArea& area) {
    ASSERT(program.info != nullptr);
    Info& info = *program.info;
    FlattenState state;
    const std::vector<Inst*> reads = CollectFlatReads(program);
    GroupByPointer(state, reads, FlatReadProgramOrder(program));

    if (!state.srt_roots.empty()) {
        GenerateSrtProgram(info, state, area);
    }

    // A read that an immediate key's later read took over names the same dword.
    for (const auto& [pointer, list] : state.pointer_users) {
        for (const auto& [holder, earlier] : list.TakenOver()) {
            SetFlatbufOffset(*earlier, GetFlatbufOffset(*holder));
        }
    }
    for (Inst* const read : reads) {
        const u32 number = state.gvn.ValueNumber(read);
        const auto canon = state.canonical.find(number);
        ASSERT(canon != state.canonical.end());
        if (canon->second != read) {
            SetFlatbufOffset(*read, GetFlatbufOffset(*canon->second));
        }
    }
    for (Inst* const read : reads) {
        if (GetFlatbufOffset(*read) == 0) {
            LOG_WARNING(Render_Recompiler,
                        "{} at {:#x} in shader {:#018x} has no flat-buffer slot: the walker "
                        "cannot reach its dword",
                        read->GetOpcode(), reinterpret_cast<uintptr_t>(read), info.program_hash);
        }
    }
    info.RefreshFlatBuf();
}

} // namespace Shader::Optimization
