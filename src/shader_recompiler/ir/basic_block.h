#pragma once

// IR basic blocks and the pools that blocks and instructions come from.

#include <array>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/object_pool.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
struct CfgBlock;
}

namespace Shader::IR {

/// Instructions of one translation; chunks of 8192.
class InstPool : public ObjectPool<Inst> {
public:
    static constexpr std::size_t CHUNK_SIZE = 8192;
    InstPool() : ObjectPool<Inst>(CHUNK_SIZE) {}
};

/// The block's instructions in execution order: an intrusive list through the instructions' own
/// hooks, with a counted size, so insertion before any instruction and unlinking are O(1).
class InstructionList {
public:
    template <bool is_const>
    class Iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = Inst;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<is_const, const Inst*, Inst*>;
        using reference = std::conditional_t<is_const, const Inst&, Inst&>;
        using HookPtr = std::conditional_t<is_const, const InstListHook*, InstListHook*>;

        Iterator() = default;
        explicit Iterator(HookPtr hook) : hook_{hook} {}
        /// A mutable iterator converts to a const one.
        template <bool other_const>
        requires(is_const && !other_const) Iterator(const Iterator<other_const>& other)
            : hook_{other.Hook()} {}

        reference operator*() const noexcept { return *static_cast<pointer>(hook_); }
        pointer operator->() const noexcept { return static_cast<pointer>(hook_); }
        Iterator& operator++() noexcept {
            hook_ = hook_->next;
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator old = *this;
            hook_ = hook_->next;
            return old;
        }
        Iterator& operator--() noexcept {
            hook_ = hook_->prev;
            return *this;
        }
        Iterator operator--(int) noexcept {
            Iterator old = *this;
            hook_ = hook_->prev;
            return old;
        }
        bool operator==(const Iterator&) const = default;
        [[nodiscard]] HookPtr Hook() const noexcept { return hook_; }

    private:
        HookPtr hook_{};
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    InstructionList() noexcept {
        sentinel_.next = &sentinel_;
        sentinel_.prev = &sentinel_;
    }
    InstructionList(const InstructionList&) = delete;
    InstructionList& operator=(const InstructionList&) = delete;

    iterator begin() noexcept { return iterator{sentinel_.next}; }
    iterator end() noexcept { return iterator{&sentinel_}; }
    const_iterator begin() const noexcept { return const_iterator{sentinel_.next}; }
    const_iterator end() const noexcept { return const_iterator{&sentinel_}; }
    reverse_iterator rbegin() noexcept { return reverse_iterator{end()}; }
    reverse_iterator rend() noexcept { return reverse_iterator{begin()}; }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator{end()}; }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator{begin()}; }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    Inst& front() noexcept { return *begin(); }
    Inst& back() noexcept { return *--end(); }

    /// The position of an instruction of this list.
    static iterator IteratorTo(Inst& inst) noexcept { return iterator{&inst}; }

    /// Links `inst` (unlinked) before `pos`; returns its position.
    iterator insert(iterator pos, Inst& inst) noexcept {
        InstListHook* const next = pos.Hook();
        InstListHook* const prev = next->prev;
        inst.prev = prev;
        inst.next = next;
        prev->next = &inst;
        next->prev = &inst;
        ++size_;
        return iterator{&inst};
    }

    /// Unlinks the instruction at `pos` (hooks nulled, size decreased); returns the next position.
    iterator erase(iterator pos) noexcept {
        InstListHook* const hook = pos.Hook();
        InstListHook* const next = hook->next;
        hook->prev->next = next;
        next->prev = hook->prev;
        hook->next = nullptr;
        hook->prev = nullptr;
        --size_;
        return iterator{next};
    }

    /// Nulls the hooks of every instruction and empties the list.
    void clear() noexcept {
        InstListHook* hook = sentinel_.next;
        while (hook != &sentinel_) {
            InstListHook* const next = hook->next;
            hook->next = nullptr;
            hook->prev = nullptr;
            hook = next;
        }
        sentinel_.next = &sentinel_;
        sentinel_.prev = &sentinel_;
        size_ = 0;
    }

private:
    std::size_t size_{};
    InstListHook sentinel_;
};

class Block {
public:
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;

    /// An empty block: no instructions, edges or current values; `cfg_block` is the control-flow
    /// graph block it was made from.
    Block(InstPool& inst_pool, Gcn::CfgBlock* cfg_block = nullptr);
    ~Block();

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    /// Makes an instruction from the pool and links it before `insertion_point` (the end of the
    /// list appends); the argument count must equal the opcode table's (none for a phi).
    iterator PrependNewInst(iterator insertion_point, Opcode op,
                            std::initializer_list<Value> args = {}, u32 flags = 0);
    iterator PrependNewInst(iterator insertion_point, Opcode op, std::span<const Value> args,
                            u32 flags = 0);

    /// Records the edge this -> target; a duplicate edge stops the process.
    void AddBranch(Block* target);

    [[nodiscard]] InstructionList& Instructions() noexcept { return instructions_; }
    [[nodiscard]] const InstructionList& Instructions() const noexcept { return instructions_; }
    iterator begin() noexcept { return instructions_.begin(); }
    iterator end() noexcept { return instructions_.end(); }
    const_iterator begin() const noexcept { return instructions_.begin(); }
    const_iterator end() const noexcept { return instructions_.end(); }

    [[nodiscard]] std::vector<Block*>& ImmPredecessors() noexcept { return imm_predecessors_; }
    [[nodiscard]] const std::vector<Block*>& ImmPredecessors() const noexcept {
        return imm_predecessors_;
    }
    [[nodiscard]] std::vector<Block*>& ImmSuccessors() noexcept { return imm_successors_; }
    [[nodiscard]] const std::vector<Block*>& ImmSuccessors() const noexcept {
        return imm_successors_;
    }

    /// Current value of a register slot (0 to 364) for the SSA rewrite.
    [[nodiscard]] const Value& CurrentValue(u32 slot) const noexcept {
        return current_values_[slot];
    }
    void SetCurrentValue(u32 slot, const Value& value) noexcept { current_values_[slot] = value; }
    /// Empties every current value.
    void ResetCurrentValues() noexcept { current_values_.fill(Value{}); }

    [[nodiscard]] Gcn::CfgBlock* CfgBlock() const noexcept { return cfg_block_; }
    void SetCfgBlock(Gcn::CfgBlock* block) noexcept { cfg_block_ = block; }

    /// The U1 condition of the block's closing conditional branch, empty otherwise.
    [[nodiscard]] const Value& Condition() const noexcept { return cond_; }
    void SetCondition(const Value& cond) noexcept { cond_ = cond; }

    [[nodiscard]] InstPool& GetInstPool() const noexcept { return *inst_pool_; }

    [[nodiscard]] Block* ImmediateDominator() const noexcept { return imm_dominator_; }
    void SetImmediateDominator(Block* block) noexcept { imm_dominator_ = block; }
    [[nodiscard]] std::vector<Block*>& DominanceFrontier() noexcept { return dominance_frontier_; }
    [[nodiscard]] const std::vector<Block*>& DominanceFrontier() const noexcept {
        return dominance_frontier_;
    }

    [[nodiscard]] u32 PostOrderNumber() const noexcept { return post_order_number_; }
    void SetPostOrderNumber(u32 number) noexcept { post_order_number_ = number; }

    /// The SPIR-V label id the backend gave the block (0 until then).
    [[nodiscard]] u32 Definition() const noexcept { return definition_; }
    void SetDefinition(u32 def) noexcept { definition_ = def; }

private:
    std::array<Value, NUM_REG_SLOTS> current_values_{};
    Gcn::CfgBlock* cfg_block_;
    Value cond_{};
    InstPool* inst_pool_;
    InstructionList instructions_;
    Block* imm_dominator_{};
    std::vector<Block*> dominance_frontier_;
    u32 post_order_number_{};
    std::vector<Block*> imm_predecessors_;
    std::vector<Block*> imm_successors_;
    u32 definition_{};
};

/// Blocks of one translation; chunks of 32.
class BlockPool : public ObjectPool<Block> {
public:
    static constexpr std::size_t CHUNK_SIZE = 32;
    BlockPool() : ObjectPool<Block>(CHUNK_SIZE) {}
};

using BlockList = std::vector<Block*>;

} // namespace Shader::IR
