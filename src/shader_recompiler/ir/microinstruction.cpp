/*
 * Keeps an instruction's operands and its producers' use lists in step, so that a result can be
 * traced to its users and replaced everywhere. Operands live in a fixed array, or for Phi in a
 * growable list of block and value pairs that starts in inline room. Setting, adding or clearing
 * an operand also registers or drops a (user, operand index) node on the producing instruction.
 * Replacement walks that list, rewrites the users through SetArg, and then turns the instruction
 * into Void.
 */
#include <algorithm>
#include <new>

#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

Inst::Inst(IR::Opcode op, u32 flags) noexcept : op_{op}, flags_{flags} {
    // An empty list is the sentinel linked to itself, so inserting and unlinking need no null
    // checks. These self-pointers also mean the object must stay at its address.
    uses_.next = &uses_;
    uses_.prev = &uses_;
    if (op == IR::Opcode::Phi) {
        new (&phi_) PhiOperands{};
        phi_.data = phi_.inline_room;
        phi_.size = 0;
        phi_.capacity = PHI_INLINE_CAPACITY;
    } else {
        new (&args_) std::array<Value, MAX_ARG_COUNT>{};
    }
}

Inst::~Inst() {
    // Destruction happens only when the pool is released: other instructions may already be gone,
    // so this frees our own storage and never follows an argument to its producer.
    if (op_ == IR::Opcode::Phi) {
        ReleasePhiStorage();
    }
    FreeUseNodes();
}

void Inst::ReleasePhiStorage() noexcept {
    if (phi_.data != phi_.inline_room) {
        ::operator delete(phi_.data);
    }
    phi_.data = phi_.inline_room;
    phi_.size = 0;
    phi_.capacity = PHI_INLINE_CAPACITY;
}

// Frees the nodes without telling the users, whose operands are left as they are.
void Inst::FreeUseNodes() noexcept {
    UseLink* link = uses_.next;
    while (link != &uses_) {
        UseLink* next = link->next;
        delete static_cast<UseNode*>(link);
        link = next;
    }
    uses_.next = &uses_;
    uses_.prev = &uses_;
    use_count_ = 0;
}

const Use& Inst::UseIterator::operator*() const noexcept {
    return static_cast<const UseNode*>(static_cast<const UseLink*>(node_))->use;
}

Inst::UseIterator& Inst::UseIterator::operator++() noexcept {
    // Reads the current node, so that node must still exist; calling SetArg on a user while
    // iterating can free it.
    node_ = static_cast<const UseLink*>(node_)->next;
    return *this;
}

Inst::UseRange Inst::Uses() const noexcept {
    return UseRange{UseIterator{uses_.next}, UseIterator{&uses_}};
}

void Inst::AddUse(Inst* user, u32 operand) {
    auto* node = new UseNode{};
    node->use = Use{user, operand};
    // New nodes go in front, so iteration yields the latest use first.
    node->prev = &uses_;
    node->next = uses_.next;
    uses_.next->prev = node;
    uses_.next = node;
    ++use_count_;
}

void Inst::RemoveUse(Inst* user, u32 operand) {
    const Use target{user, operand};
    UseLink* link = uses_.next;
    while (link != &uses_) {
        UseLink* next = link->next;
        auto* node = static_cast<UseNode*>(link);
        if (node->use == target) {
            node->prev->next = node->next;
            node->next->prev = node->prev;
            delete node;
            --use_count_;
        }
        link = next;
    }
}

bool Inst::AreAllArgsImmediates() const {
    if (op_ == IR::Opcode::Phi) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const std::size_t count = NumArgsOf(op_);
    // An opcode with no arguments yields true.
    return std::all_of(args_.begin(), args_.begin() + count,
                       [](const Value& value) { return value.IsImmediate(); });
}

Block* Inst::PhiBlock(std::size_t index) const {
    if (op_ != IR::Opcode::Phi) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op_);
    }
    if (index >= phi_.size) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_.data[index].first;
}

void Inst::SetArg(std::size_t index, Value value) {
    if (index >= NumArgs()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op_);
    }
    Value& slot = op_ == IR::Opcode::Phi ? phi_.data[index].second : args_[index];
    const u32 operand = static_cast<u32>(index);
    // The old use goes before the new one is added because RemoveUse drops every match. Setting
    // the same producer again takes its count from 1 to 0 to 1; the reverse order would go 1, 2, 0
    // and lose the use.
    if (!slot.IsImmediate() && slot.Inst() != nullptr) {
        slot.Inst()->RemoveUse(this, operand);
    }
    if (!value.IsImmediate() && value.Inst() != nullptr) {
        value.Inst()->AddUse(this, operand);
    }
    slot = value;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    if (!value.IsImmediate() && value.Inst() != nullptr) {
        // The size before the increment is the new operand's index.
        value.Inst()->AddUse(this, phi_.size);
    }
    if (phi_.size == phi_.capacity) {
        const u32 new_capacity = phi_.capacity * 2;
        auto* storage = static_cast<std::pair<Block*, Value>*>(
            ::operator new(sizeof(std::pair<Block*, Value>) * new_capacity));
        // Uses record operand indices, not addresses, so moving the pairs leaves them valid. A
        // full list of 4 moves to room for 8.
        std::uninitialized_copy_n(phi_.data, phi_.size, storage);
        if (phi_.data != phi_.inline_room) {
            ::operator delete(phi_.data);
        }
        phi_.data = storage;
        phi_.capacity = new_capacity;
    }
    new (&phi_.data[phi_.size]) std::pair<Block*, Value>{predecessor, value};
    ++phi_.size;
}

void Inst::ClearArgs() {
    if (op_ == IR::Opcode::Phi) {
        for (u32 i = 0; i < phi_.size; ++i) {
            const Value& value = phi_.data[i].second;
            if (!value.IsImmediate() && value.Inst() != nullptr) {
                value.Inst()->RemoveUse(this, i);
            }
        }
        // Capacity and any heap storage are kept, so operands can be added again.
        phi_.size = 0;
        return;
    }
    // Covers all slots, not just NumArgs, since ReplaceOpcode can leave operands beyond the new
    // opcode's count.
    for (u32 i = 0; i < MAX_ARG_COUNT; ++i) {
        Value& value = args_[i];
        if (!value.IsImmediate() && value.Inst() != nullptr) {
            value.Inst()->RemoveUse(this, i);
        }
        value = Value{};
    }
}

void Inst::Invalidate() {
    // Must run while the opcode still tells which operand form is active.
    ClearArgs();
    if (op_ == IR::Opcode::Phi) {
        ReleasePhiStorage();
    }
    // Restores the array form that the non-Phi paths expect once the opcode is Void.
    new (&args_) std::array<Value, MAX_ARG_COUNT>{};
    op_ = IR::Opcode::Void;
}

void Inst::ReplaceUsesWithValue(Value value) {
    // A result cannot stand in for itself: its uses would be re-added while they are walked.
    ASSERT(value.IsImmediate() || value.Inst() != this);
    UseLink* link = uses_.next;
    while (link != &uses_) {
        // SetArg frees this node, so the next one is taken first.
        UseLink* next = link->next;
        const Use use = static_cast<UseNode*>(link)->use;
        use.user->SetArg(use.operand, value);
        link = next;
    }
    Invalidate();
}

// Changes only the opcode; operands and recorded uses stay. Phi is refused because its operand
// list would not have been set up.
void Inst::ReplaceOpcode(IR::Opcode opcode) {
    if (opcode == IR::Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    op_ = opcode;
}

} // namespace Shader::IR
