#pragma once

// IR values and instructions.
//
// A Value is a two-word tagged record: an instruction result (tag Opaque, pointing at the producing
// Inst), a register, attribute or patch operand, or an immediate. An Inst is one instruction: its
// opcode, up to six arguments (a phi instead keeps {predecessor block, value} pairs), a 64-bit
// flags word and the list of its uses, so that every user of a result can be found and rewritten.
//
// Invariant kept by every operation here: for each argument i of an instruction U that is the
// result of an instruction P, P's use list holds the record {U, i} exactly once, and P's use count
// equals the number of records. Violations of the IR's invariants stop the process.

#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

class Block;
class Inst;

class Value {
public:
    Value() noexcept : type_{IR::Type::Void}, raw_{0} {}
    explicit Value(IR::Inst* value) noexcept : type_{IR::Type::Opaque}, inst_{value} {}
    explicit Value(IR::ScalarReg reg) noexcept
        : type_{IR::Type::ScalarReg}, raw_{static_cast<u32>(reg)} {}
    explicit Value(IR::VectorReg reg) noexcept
        : type_{IR::Type::VectorReg}, raw_{static_cast<u32>(reg)} {}
    explicit Value(IR::VirtualReg reg) noexcept : type_{IR::Type::VirtualReg} {
        raw_ = static_cast<u64>(reg.index) | (static_cast<u64>(reg.type) << 32);
    }
    explicit Value(IR::Attribute value) noexcept
        : type_{IR::Type::Attribute}, raw_{static_cast<u64>(value)} {}
    explicit Value(IR::Patch value) noexcept
        : type_{IR::Type::Patch}, raw_{static_cast<u64>(value)} {}
    explicit Value(bool value) noexcept : type_{IR::Type::U1}, raw_{value ? 1u : 0u} {}
    explicit Value(u8 value) noexcept : type_{IR::Type::U8}, raw_{value} {}
    explicit Value(u16 value) noexcept : type_{IR::Type::U16}, raw_{value} {}
    explicit Value(u32 value) noexcept : type_{IR::Type::U32}, raw_{value} {}
    explicit Value(u64 value) noexcept : type_{IR::Type::U64}, raw_{value} {}
    explicit Value(f32 value) noexcept : type_{IR::Type::F32}, raw_{std::bit_cast<u32>(value)} {}
    explicit Value(f64 value) noexcept : type_{IR::Type::F64}, raw_{std::bit_cast<u64>(value)} {}
    explicit Value(const char* value) noexcept : type_{IR::Type::StringLiteral}, str_{value} {}

    /// An F16 immediate from its half-float bits.
    static Value F16Bits(u16 bits) noexcept {
        Value value{bits};
        value.type_ = IR::Type::F16;
        return value;
    }

    /// The value's type: the tag; for an instruction result the type of that instruction's result
    /// (a phi's stored type, a virtual-register read's register type, else the opcode table's).
    [[nodiscard]] IR::Type Type() const noexcept;

    /// True unless the value is an instruction result (an empty value counts as immediate).
    [[nodiscard]] bool IsImmediate() const noexcept { return type_ != IR::Type::Opaque; }
    [[nodiscard]] bool IsEmpty() const noexcept { return type_ == IR::Type::Void; }
    /// The tag itself, without looking through instruction results.
    [[nodiscard]] IR::Type Tag() const noexcept { return type_; }

    // Typed reads of the payload; callers read only the kind they have tested.
    [[nodiscard]] IR::Inst* Inst() const noexcept { return inst_; }
    [[nodiscard]] IR::ScalarReg ScalarReg() const noexcept {
        return static_cast<IR::ScalarReg>(static_cast<u32>(raw_));
    }
    [[nodiscard]] IR::VectorReg VectorReg() const noexcept {
        return static_cast<IR::VectorReg>(static_cast<u32>(raw_));
    }
    [[nodiscard]] IR::VirtualReg VirtualReg() const noexcept {
        IR::VirtualReg reg;
        reg.index = static_cast<u32>(raw_);
        reg.type = static_cast<IR::Type>(raw_ >> 32);
        return reg;
    }
    [[nodiscard]] IR::Attribute Attribute() const noexcept {
        return static_cast<IR::Attribute>(raw_);
    }
    [[nodiscard]] IR::Patch Patch() const noexcept { return static_cast<IR::Patch>(raw_); }
    [[nodiscard]] bool U1() const noexcept { return (raw_ & 0xff) != 0; }
    [[nodiscard]] u8 U8() const noexcept { return static_cast<u8>(raw_); }
    [[nodiscard]] u16 U16() const noexcept { return static_cast<u16>(raw_); }
    [[nodiscard]] u32 U32() const noexcept { return static_cast<u32>(raw_); }
    [[nodiscard]] u64 U64() const noexcept { return raw_; }
    [[nodiscard]] f32 F32() const noexcept { return std::bit_cast<f32>(static_cast<u32>(raw_)); }
    [[nodiscard]] f64 F64() const noexcept { return std::bit_cast<f64>(raw_); }
    [[nodiscard]] const char* StringLiteral() const noexcept { return str_; }
    /// The whole 8-byte payload.
    [[nodiscard]] u64 Raw() const noexcept { return raw_; }

    /// 64-bit hash for value-keyed maps; an instruction result hashes to its pointer. Stops on
    /// tags without a hash (VirtualReg, Patch, StringLiteral, vectors).
    [[nodiscard]] u64 Hash() const;

    /// Same tag and same payload at the tag's width; StringLiteral compares texts. Stops on tags
    /// without an equality (VirtualReg, Patch, vectors).
    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !operator==(other); }

private:
    IR::Type type_;
    union {
        IR::Inst* inst_;
        const char* str_;
        u64 raw_;
    };
};
static_assert(sizeof(Value) == 16);
static_assert(std::is_trivially_copyable_v<Value>);

/// A Value whose type is checked against a mask when it is made from a plain Value.
template <IR::Type type_mask>
class TypedValue : public Value {
public:
    TypedValue() = default;

    /// Widening from a typed value whose types all lie within this mask needs no check.
    template <IR::Type other_mask>
    requires((other_mask & type_mask) == other_mask) TypedValue(const TypedValue<other_mask>& value)
        : Value(value) {}

    TypedValue(const Value& value) : Value(value) {
        const IR::Type actual = value.Type();
        ASSERT_MSG((actual & type_mask) != IR::Type::Void, "Incompatible types {} and {}",
                   type_mask, actual);
    }

    explicit TypedValue(IR::Inst* inst) : TypedValue(Value(inst)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using U64F64 = TypedValue<Type::U64 | Type::F64>;

/// Register tag kinds and register slots: scalar register n is slot n, vector register n is slot
/// 104 + n; SCC, EXEC, VCC_LO, VCC_HI and M0 follow. A block keeps one current value per slot.
inline constexpr u32 VECTOR_REG_SLOT_BASE = 104;
inline constexpr u32 SCC_SLOT = 360;
inline constexpr u32 EXEC_SLOT = 361;
inline constexpr u32 VCC_LO_SLOT = 362;
inline constexpr u32 VCC_HI_SLOT = 363;
inline constexpr u32 M0_SLOT = 364;
inline constexpr u32 NUM_REG_SLOTS = 365;
inline constexpr u32 GOTO_VARIABLE_TAG = 366;
inline constexpr u32 VIRTUAL_REG_TAG = 367;
inline constexpr u32 NO_REG_TAG = 368;

/// The register variable a phi stands for: kind 0 (scalar, index = register), 104 (vector, index
/// = register), 360-364 (index 0), 366 (goto variable), 367 (virtual register) or 368 (none).
struct RegTag {
    u32 kind{NO_REG_TAG};
    u32 index{};
    Type type{Type::Void};

    bool operator==(const RegTag&) const = default;
};

/// One use of an instruction result: the using instruction and its operand index.
struct Use {
    Inst* user{};
    u32 operand{};

    bool operator==(const Use&) const = default;
};

/// The hooks of a block's intrusive instruction list; both null while unlinked.
struct InstListHook {
    InstListHook* next{};
    InstListHook* prev{};
};

class Inst : public InstListHook {
public:
    /// Creation values: opcode, flags zero-extended, no parent, tag none, no uses; a non-phi has
    /// six empty arguments, a phi an empty operand list with two inline entries.
    Inst(IR::Opcode op, u32 flags) noexcept;
    ~Inst();

    Inst(const Inst&) = delete;
    Inst& operator=(const Inst&) = delete;
    Inst(Inst&&) = delete;
    Inst& operator=(Inst&&) = delete;

    [[nodiscard]] IR::Opcode GetOpcode() const noexcept { return op_; }
    [[nodiscard]] bool IsPhi() const noexcept { return op_ == IR::Opcode::Phi; }

    /// Operand count of a phi, else the opcode table's argument count.
    [[nodiscard]] std::size_t NumArgs() const noexcept {
        return IsPhi() ? phi_.size : NumArgsOf(op_);
    }
    /// Argument (or phi operand) `index`; not checked.
    [[nodiscard]] Value Arg(std::size_t index) const noexcept {
        return IsPhi() ? phi_.data[index].second : args_[index];
    }

    /// The result type (see Value::Type).
    [[nodiscard]] IR::Type Type() const noexcept {
        if (op_ == IR::Opcode::Phi) {
            return static_cast<IR::Type>(static_cast<u32>(flags_));
        }
        if (op_ == IR::Opcode::GetVirtualRegister) {
            return args_[0].VirtualReg().type;
        }
        return TypeOf(op_);
    }

    [[nodiscard]] u64 Flags() const noexcept { return flags_; }
    /// The flags word read as a record (BufferInstInfo and the like) from its low bytes.
    template <typename FlagsType>
    requires(sizeof(FlagsType) <= sizeof(u64) && std::is_trivially_copyable_v<FlagsType>)
        [[nodiscard]] FlagsType Flags() const noexcept {
        FlagsType value;
        std::memcpy(&value, &flags_, sizeof(value));
        return value;
    }
    void SetFlags(u64 value) noexcept { flags_ = value; }
    template <typename FlagsType>
    requires(sizeof(FlagsType) <= sizeof(u64) && std::is_trivially_copyable_v<FlagsType> &&
             !std::is_integral_v<FlagsType>) void SetFlags(FlagsType value) noexcept {
        u64 bits = 0;
        std::memcpy(&bits, &value, sizeof(value));
        flags_ = bits;
    }

    /// The SPIR-V id the backend gave the result (0 until then).
    [[nodiscard]] u32 Definition() const noexcept { return definition_; }
    void SetDefinition(u32 def) noexcept { definition_ = def; }

    /// Scratch number of the phi passes (0 at creation).
    [[nodiscard]] u32 SccNumber() const noexcept { return scc_number_; }
    void SetSccNumber(u32 number) noexcept { scc_number_ = number; }

    [[nodiscard]] const IR::RegTag& GetRegTag() const noexcept { return reg_tag_; }
    void SetRegTag(const IR::RegTag& tag) noexcept { reg_tag_ = tag; }

    /// The owning block; stops when the instruction has none.
    [[nodiscard]] Block* GetParent() const {
        ASSERT(parent_ != nullptr);
        return parent_;
    }
    void SetParent(Block* block) noexcept { parent_ = block; }
    /// The owning block or null, for code that tolerates unparented instructions.
    [[nodiscard]] Block* ParentOrNull() const noexcept { return parent_; }

    [[nodiscard]] u64 UseCount() const noexcept { return use_count_; }
    [[nodiscard]] bool HasUses() const noexcept { return use_count_ > 0; }

    /// Iteration over the use records, front (newest) to back. Rewriting uses while iterating
    /// invalidates the iterator; ReplaceUsesWithValue is the safe way to redirect every use.
    class UseIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Use;
        using difference_type = std::ptrdiff_t;
        using pointer = const Use*;
        using reference = const Use&;

        UseIterator() = default;
        reference operator*() const noexcept;
        pointer operator->() const noexcept { return &**this; }
        UseIterator& operator++() noexcept;
        UseIterator operator++(int) noexcept {
            UseIterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const UseIterator&) const = default;

    private:
        friend class Inst;
        explicit UseIterator(const void* node) : node_{node} {}
        const void* node_{};
    };
    struct UseRange {
        UseIterator first;
        UseIterator last;
        [[nodiscard]] UseIterator begin() const { return first; }
        [[nodiscard]] UseIterator end() const { return last; }
    };
    [[nodiscard]] UseRange Uses() const noexcept;

    /// True when no argument is an instruction result; stops on a phi.
    [[nodiscard]] bool AreAllArgsImmediates() const;

    /// The predecessor block of phi operand `index`; stops on a non-phi or a bad index.
    [[nodiscard]] Block* PhiBlock(std::size_t index) const;

    /// Replaces argument (phi operand) `index`, moving its use record; stops on a bad index.
    void SetArg(std::size_t index, Value value);

    /// Appends a phi operand and records its use. Only phis receive operands this way.
    void AddPhiOperand(Block* predecessor, const Value& value);

    /// Drops every argument's use record and empties the arguments (a phi keeps its storage).
    void ClearArgs();

    /// ClearArgs, frees a phi's out-of-line storage and turns the instruction into Void. It stays
    /// linked in its block until dead-code elimination unlinks it.
    void Invalidate();

    /// Redirects every use of this result to `value`, then invalidates this instruction.
    void ReplaceUsesWithValue(Value value);

    /// Turns the instruction into another opcode with the same argument layout; never into Phi.
    void ReplaceOpcode(IR::Opcode opcode);

    /// Removes the use record {user, operand} from this producer.
    void RemoveUse(Inst* user, u32 operand);

private:
    struct UseLink {
        UseLink* next;
        UseLink* prev;
    };
    struct UseNode : UseLink {
        Use use;
    };
    struct PhiOperands {
        std::pair<Block*, Value>* data;
        u32 size;
        u32 capacity;
        std::pair<Block*, Value> inline_room[2];
    };

    static constexpr u32 PHI_INLINE_CAPACITY = 2;

    void AddUse(Inst* user, u32 operand);
    void ReleasePhiStorage() noexcept;
    void FreeUseNodes() noexcept;

    u32 scc_number_{};
    IR::Opcode op_;
    u32 definition_{};
    u64 flags_;
    Block* parent_{};
    IR::RegTag reg_tag_{};
    union {
        std::array<Value, MAX_ARG_COUNT> args_;
        PhiOperands phi_;
    };
    u64 use_count_{};
    UseLink uses_; // sentinel of the circular use list: next is the first record, prev the last
};

inline IR::Type Value::Type() const noexcept {
    if (type_ != IR::Type::Opaque) {
        return type_;
    }
    return inst_->Type();
}

} // namespace Shader::IR
