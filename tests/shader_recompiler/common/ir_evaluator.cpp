/*
 * Interprets shader IR on the host, one instruction at a time for all lanes, and so gives results
 * that generated code can be compared with. A caller sets registers, attributes and memory, then
 * runs a single block, a graph of blocks or a structured syntax list; each path ends in Evaluate,
 * which holds the rule of every supported opcode. Results are kept per instruction and found again
 * when a later instruction names them as an operand, so operands must have run first. Lanes run in
 * ascending order over shared state, so a lane sees the memory writes of the lanes before it.
 * Division by zero, accesses outside memory and reads of missing inputs throw EvaluationError.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR::Testing {

namespace {

// A LaneValue holds a type and raw bits, one component per 64-bit slot; slots that are not given
// are zero. The narrow makers zero-extend, and rules that combine slots directly, such as the
// 64-bit packs and the atomics, rely on the upper bits being clear.
LaneValue MakeU1(bool value) {
    return LaneValue{Type::U1, {value ? 1u : 0u}};
}
LaneValue MakeU8(u8 value) {
    return LaneValue{Type::U8, {value}};
}
LaneValue MakeU16(u16 value) {
    return LaneValue{Type::U16, {value}};
}
LaneValue MakeU32(u32 value) {
    return LaneValue{Type::U32, {value}};
}
LaneValue MakeU64(u64 value) {
    return LaneValue{Type::U64, {value}};
}
LaneValue MakeF32(f32 value) {
    return LaneValue{Type::F32, {std::bit_cast<u32>(value)}};
}
LaneValue MakeF64(f64 value) {
    return LaneValue{Type::F64, {std::bit_cast<u64>(value)}};
}
// Rounds to half precision first and stores the 16-bit pattern: 1.0f becomes 0x3C00. HalfToFloat
// goes back, which is exact since each half value fits an f32.
LaneValue MakeF16(f32 value) {
    const _Float16 half = static_cast<_Float16>(value);
    return LaneValue{Type::F16, {std::bit_cast<u16>(half)}};
}
f32 HalfToFloat(u16 bits) {
    return static_cast<f32>(std::bit_cast<_Float16>(bits));
}
// The list must not be longer than the slot array, as std::copy does not check the target.
// Components beyond the list stay zero.
LaneValue MakeVec(Type type, std::initializer_list<u64> values) {
    LaneValue result{type, {}};
    std::copy(values.begin(), values.end(), result.c.begin());
    return result;
}
// Widens the pattern without sign extension, so the upper half of the slot is zero even for
// negative floats.
u64 F32Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

s32 ToS32(u32 value) {
    return static_cast<s32>(value);
}

// The conversion truncates first, so only values whose integer part does not fit are undefined.
u32 ConvertToS32(f64 value, Opcode op) {
    // Both limits are values that do not fit: -2147483648.9 truncates to the smallest s32 and is
    // accepted, while -2147483649.0 is refused. f64 represents the limits exactly, and an f32
    // argument widens without loss. The cast of a value outside them would be undefined in C++.
    if (std::isnan(value) || value >= 2147483648.0 || value <= -2147483649.0) {
        throw EvaluationError(fmt::format("{} of {} has no defined result", op, value));
    }
    return static_cast<u32>(static_cast<s32>(std::trunc(value)));
}

// Anything above -1.0 truncates to zero or more, so -0.5 gives 0 and only -1.0 and below are
// refused, together with NaN and values from 2^32 up.
u32 ConvertToU32(f64 value, Opcode op) {
    if (std::isnan(value) || value >= 4294967296.0 || value <= -1.0) {
        throw EvaluationError(fmt::format("{} of {} has no defined result", op, value));
    }
    return static_cast<u32>(std::trunc(value));
}

// Moves the value to the top of the 64-bit word so that the leading zeros are counted within
// `bits`. For 8 and 32 bits, 8 << 32 has 28 leading zeros and the result is 31 - 28 = 3. Zero has
// no set bit and gives all ones; a value wider than `bits` would lose its upper part.
u32 FindMsb(u64 value, int bits) {
    if (value == 0) {
        return 0xFFFFFFFFu;
    }
    return static_cast<u32>(bits - 1 - std::countl_zero(value << (64 - bits)));
}

// A field must lie within the word (offset + count at most 32, a count of 32 taking it all);
// outside that the host leaves the result undefined.
u32 BitFieldExtract(u32 base, u32 offset, u32 count, bool is_signed, Opcode op) {
    // The sum is taken in 64 bits, since a large offset plus count could wrap in 32 and pass the
    // test.
    if (static_cast<u64>(offset) + count > 32) {
        throw EvaluationError(
            fmt::format("{} of offset {} and count {} has no defined result", op, offset, count));
    }
    // Must come before the shifts: an offset of 32 is allowed with a count of 0, and neither a
    // shift by 32 nor one by count - 1 would be defined then.
    if (count == 0) {
        return 0;
    }
    // A shift by 32 is undefined for a 32-bit value, so the full width has its own case.
    const u32 mask = count == 32 ? ~0u : ((1u << count) - 1);
    const u32 field = (base >> offset) & mask;
    // Copies the field's top bit into all bits above it. Base 0xF0 with offset 4 and count 4 gives
    // the field 0xF, whose bit 3 is set, so the signed result is 0xFFFFFFFF and the unsigned one
    // 0xF.
    if (is_signed && ((field >> (count - 1)) & 1)) {
        return field | ~mask;
    }
    return field;
}

/// The class bit of `value` in the GCN class mask: 0 signalling NaN, 1 quiet NaN, 2 negative
/// infinity, 3 negative normal, 4 negative denormal, 5 negative zero, 6 positive zero, 7 positive
/// denormal, 8 positive normal, 9 positive infinity.
u32 FloatClassBit(u32 bits) {
    // Works from the bit pattern because the sign of a zero and the quiet bit of a NaN, bit 22,
    // cannot be told apart by comparing floats. The result has exactly one bit set, which
    // FPCmpClass32 tests against its mask: 1.0 gives 1 << 8.
    const f32 value = std::bit_cast<f32>(bits);
    const bool negative = (bits >> 31) != 0;
    if (std::isnan(value)) {
        return (bits & 0x00400000u) != 0 ? 1u << 1 : 1u << 0;
    }
    switch (std::fpclassify(value)) {
    case FP_INFINITE:
        return negative ? 1u << 2 : 1u << 9;
    case FP_NORMAL:
        return negative ? 1u << 3 : 1u << 8;
    case FP_SUBNORMAL:
        return negative ? 1u << 4 : 1u << 7;
    // Only the two zeros are left here, as NaN has returned above.
    default:
        return negative ? 1u << 5 : 1u << 6;
    }
}

// The 2_10_10_10 layout: three 10-bit fields and a 2-bit field, component 0 lowest.
constexpr std::array<u32, 4> FIELD_OFFSETS_2_10_10_10{0, 10, 20, 30};
// Goes with the offsets index by index; each offset is the sum of the widths before it, and the
// last field ends at bit 32.
constexpr std::array<u32, 4> FIELD_WIDTHS_2_10_10_10{10, 10, 10, 2};

/// An unsigned float with a 5-bit exponent (bias 15), no sign and an n-bit mantissa, from an f32,
/// rounded to nearest even: negative numbers, zeros and negative NaNs give 0, +inf the infinity
/// code, a positive NaN the NaN code with mantissa 1, and finite values beyond the largest finite
/// value saturate to it.
u32 SmallFloatFromF32(f32 value, u32 n) {
    // For n = 6 the infinity code is 0x7C0 and the largest finite code 0x7BF; for n = 5 they are
    // 0x3E0 and 0x3DF.
    const u32 inf = 31u << n;
    const u32 max_finite = (30u << n) | ((1u << n) - 1);
    // Testing the sign first also catches -0, -inf and negative NaNs, so the tests below meet
    // positive values only.
    if (std::signbit(value) || value == 0.0f) {
        return 0;
    }
    if (std::isnan(value)) {
        return inf | 1;
    }
    if (std::isinf(value)) {
        return inf;
    }
    // In units of the smallest denormal, 2^-(n+14): below 2^n units the value is denormal.
    const f64 units = std::ldexp(static_cast<f64>(value), static_cast<int>(n) + 14);
    // Denormal codes are simply the number of units. With n = 5, 2^-15 is 2^-15 * 2^19 = 16 units,
    // so the code is 0x010.
    if (units < std::ldexp(1.0, static_cast<int>(n))) {
        return static_cast<u32>(std::nearbyint(units)); // 2^n is exactly the smallest normal
    }
    int exponent = 0;
    std::frexp(static_cast<f64>(value), &exponent); // value = f * 2^exponent, f in [0.5, 1)
    // frexp gives a fraction in [0.5, 1), one power below the 1.x form the format uses, hence the
    // minus one.
    const int e = exponent - 1;
    // The scaled mantissa includes the leading one and lies between 2^n and 2^(n+1). For 1.5 and n
    // = 6, e is 0 and the mantissa 96; with the biased exponent 15 and the leading one masked off,
    // the code is 15 << 6 | 32 = 0x3E0.
    f64 mantissa = std::nearbyint(std::ldexp(static_cast<f64>(value), static_cast<int>(n) - e));
    int biased = e + 15;
    // Rounding can carry to the next power of two: 1.9921875 with n = 6 scales to 127.5, rounds to
    // 128 and becomes 64 with the exponent one higher.
    if (mantissa >= std::ldexp(1.0, static_cast<int>(n) + 1)) {
        mantissa /= 2;
        ++biased;
    }
    // Tested after the carry, because a value such as 65500 has a valid exponent before rounding
    // and only leaves the range through it.
    if (biased >= 31) {
        return max_finite;
    }
    return (static_cast<u32>(biased) << n) | (static_cast<u32>(mantissa) & ((1u << n) - 1));
}

// The inverse of SmallFloatFromF32 for finite codes: 0x3E0 with n = 6 has e = 15 and m = 32, which
// is 1 + 32 / 64 = 1.5. Exponent 0 has no implicit one, and exponent 31 is infinity for mantissa 0
// and a NaN for any other.
f32 SmallFloatToF32(u32 bits, u32 n) {
    const u32 e = (bits >> n) & 31;
    const u32 m = bits & ((1u << n) - 1);
    if (e == 0) {
        return std::ldexp(static_cast<f32>(m), -static_cast<int>(n) - 14);
    }
    if (e == 31) {
        return m == 0 ? std::numeric_limits<f32>::infinity()
                      : std::numeric_limits<f32>::quiet_NaN();
    }
    return std::ldexp(1.0f + static_cast<f32>(m) / static_cast<f32>(1u << n),
                      static_cast<int>(e) - 15);
}

// The median as the larger of the pair's minimum and the smaller of the pair's maximum and c. For
// 3, 1, 2 that is max(1, min(3, 2)) = 2. The order is that of T, so callers convert to s32 first
// when they need a signed median.
template <typename T>
T Med3(T a, T b, T c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

} // namespace

// Reads the low 32 bits of the slot as a float; the narrowing is needed because bit_cast wants
// equal sizes.
f32 LaneValue::F32(std::size_t i) const {
    return std::bit_cast<f32>(static_cast<u32>(c[i]));
}
f64 LaneValue::F64(std::size_t i) const {
    return std::bit_cast<f64>(c[i]);
}

// One vector register file is made per lane. The limit matters to the code below, which holds a
// lane as one bit of a 64-bit mask and shifts by the lane number.
Evaluator::Evaluator(u32 num_lanes) : num_lanes_{num_lanes}, vgprs_(num_lanes) {
    if (num_lanes == 0 || num_lanes > MAX_LANES) {
        throw EvaluationError("lane count out of range");
    }
}

// The setters go through at(), so a register or lane number outside the container throws
// std::out_of_range and writes nothing.
void Evaluator::SetScalarReg(u32 reg, u32 value) {
    sgprs_.at(reg) = value;
}
void Evaluator::SetVectorReg(u32 reg, u32 lane, u32 value) {
    vgprs_.at(lane).at(reg) = value;
}
void Evaluator::SetUserData(u32 reg, u32 value) {
    user_data_.at(reg) = value;
}
// Stores the float's bits in the same map as SetAttributeU32. The last call for an attribute,
// component and lane wins, and the opcode that reads it decides whether the bits are seen as a
// float, an integer or a boolean.
void Evaluator::SetAttribute(Attribute attribute, u32 comp, u32 lane, f32 value) {
    attributes_in_[{static_cast<u64>(attribute), comp, lane}] = std::bit_cast<u32>(value);
}
void Evaluator::SetAttributeU32(Attribute attribute, u32 comp, u32 lane, u32 value) {
    attributes_in_[{static_cast<u64>(attribute), comp, lane}] = value;
}
// Kept in a map of its own with the vertex in the key. GetAttribute looks here only when its index
// operand is not 0; index 0 is served from the inputs of SetAttribute.
void Evaluator::SetVertexAttribute(Attribute attribute, u32 comp, u32 vertex, u32 lane, f32 value) {
    vertex_attributes_[{static_cast<u64>(attribute), comp, vertex, lane}] =
        std::bit_cast<u32>(value);
}
void Evaluator::SetScc(u32 lane, bool value) {
    scc_.at(lane) = value;
}

// Bit l stands for lane l. The mask gates writes to registers, memory and output attributes,
// chooses the lanes that count in a ballot or a branch, and is changed by SetExec while a program
// runs.
void Evaluator::SetExecMask(u64 mask) {
    exec_mask_ = mask;
}
// The reference lets a caller size and fill the memory before a run and read it afterwards. The
// size is the limit for loads and stores: an access beyond it throws and does not grow the buffer.
std::vector<u8>& Evaluator::Buffer(u32 handle) {
    return buffers_[handle];
}

// The key is the full 64-bit base address that ReadConst forms from its two base words: (0x1000,
// 2) is 0x200001000. The match is exact, so an address inside another block's memory does not find
// that block.
std::vector<u8>& Evaluator::ConstantMemory(u64 address) {
    return constants_[address];
}

// Instructions choose between the same two memories with bit 0 of their flags. Both must be sized
// before use, as with Buffer.
std::vector<u8>& Evaluator::SharedMemory(bool is_gds) {
    return is_gds ? gds_ : shared_;
}
void Evaluator::SetM0(u32 value) {
    m0_ = value;
}
bool Evaluator::Scc(u32 lane) const {
    return scc_.at(lane);
}
u32 Evaluator::M0() const {
    return m0_;
}
u64 Evaluator::ExecMask() const {
    return exec_mask_;
}
u32 Evaluator::VccLo() const {
    return vcc_lo_;
}
u32 Evaluator::VccHi() const {
    return vcc_hi_;
}
void Evaluator::SetVccLo(u32 value) {
    vcc_lo_ = value;
}
void Evaluator::SetVccHi(u32 value) {
    vcc_hi_ = value;
}

u32 Evaluator::ScalarReg(u32 reg) const {
    return sgprs_.at(reg);
}
u32 Evaluator::VectorReg(u32 reg, u32 lane) const {
    return vgprs_.at(lane).at(reg);
}
// Throws when the lane did not write the component, which is also the case when EXEC had the lane
// switched off at the SetAttribute.
f32 Evaluator::AttributeOut(Attribute attribute, u32 comp, u32 lane) const {
    const auto it = attributes_out_.find({static_cast<u64>(attribute), comp, lane});
    if (it == attributes_out_.end()) {
        throw EvaluationError("attribute was not written");
    }
    return std::bit_cast<f32>(it->second);
}

// Resolves an operand for one lane. An immediate is the same in all lanes; anything else must be
// an instruction that has already run, and its stored result is returned. In a loop that is the
// result of the latest pass.
LaneValue Evaluator::Get(const Value& value, u32 lane) const {
    if (!value.IsImmediate()) {
        const auto it = results_.find(value.Inst());
        if (it == results_.end()) {
            throw EvaluationError(fmt::format("{} was not evaluated", value.Inst()->GetOpcode()));
        }
        return it->second.at(lane);
    }
    LaneValue result{value.Type(), {}};
    switch (value.Type()) {
    case Type::U1:
        result.c[0] = value.U1() ? 1 : 0;
        break;
    case Type::U8:
        result.c[0] = value.U8();
        break;
    case Type::U16:
    case Type::F16:
        result.c[0] = value.U16();
        break;
    // Floats and register numbers are taken as their 32-bit word, so an F32 immediate arrives as
    // its bit pattern, the form LaneValue::F32 expects.
    case Type::U32:
    case Type::F32:
    case Type::ScalarReg:
    case Type::VectorReg:
        result.c[0] = value.U32();
        break;
    default:
        result.c[0] = value.Raw();
        break;
    }
    return result;
}

LaneValue Evaluator::Arg(const Inst& inst, std::size_t index, u32 lane) const {
    return Get(inst.Arg(index), lane);
}

// Evaluates one straight block. It neither counts steps nor resolves phis, for which Evaluate has
// no rule; blocks that depend on their predecessor go through RunBlock.
void Evaluator::Run(const Block& block) {
    for (const Inst& inst : block.Instructions()) {
        if (inst.GetOpcode() == Opcode::Void) {
            continue;
        }
        std::vector<LaneValue> lanes(num_lanes_);
        // An instruction finishes for all lanes before the next one begins. Lane operations such
        // as Ballot and ReadLane depend on this, since they read their operand's result in other
        // lanes.
        for (u32 lane = 0; lane < num_lanes_; ++lane) {
            lanes[lane] = Evaluate(inst, lane);
        }
        // Results are keyed by the instruction's address, so the block must stay alive for as long
        // as its results are asked for.
        results_[&inst] = std::move(lanes);
    }
}

// Turns a program that would loop without end into an error. Exactly step_limit_ steps are
// allowed; the next one throws. RunBlock calls it once for each phi and each other instruction
// that is not Void.
void Evaluator::Step() {
    if (++steps_ > step_limit_) {
        throw EvaluationError(fmt::format("the program ran past {} steps", step_limit_));
    }
}

// Runs in two passes: the first reads the phi operands for the edge from `pred`, the second
// evaluates the remaining instructions. `pred` is null for the entry block, so a phi there finds
// no matching operand and throws.
void Evaluator::RunBlock(const Block& block, const Block* pred) {
    // Phis read the values as they stood on the edge, so all of them are read before any is set.
    std::vector<std::pair<const Inst*, std::vector<LaneValue>>> phi_values;
    bool past_phis = false;
    for (const Inst& inst : block.Instructions()) {
        if (inst.GetOpcode() == Opcode::Void) {
            continue;
        }
        if (!inst.IsPhi()) {
            past_phis = true;
            continue;
        }
        // The first pass covers phis only, so one that stands later would take its value before
        // the instructions ahead of it had run. Such a block is refused.
        if (past_phis) {
            throw EvaluationError("a phi stands after the block's first other instruction");
        }
        Step();
        std::size_t operand = 0;
        // Looks for the operand that belongs to the block control came from; the first match is
        // used.
        while (operand < inst.NumArgs() && inst.PhiBlock(operand) != pred) {
            ++operand;
        }
        if (operand == inst.NumArgs()) {
            throw EvaluationError("a phi has no operand for the edge taken");
        }
        std::vector<LaneValue> lanes(num_lanes_);
        for (u32 lane = 0; lane < num_lanes_; ++lane) {
            lanes[lane] = Get(inst.Arg(operand), lane);
        }
        phi_values.emplace_back(&inst, std::move(lanes));
    }
    // Only now do the phis change. If x takes y and y takes x on a loop edge, writing x at once
    // would give both the old y; this way they swap.
    for (auto& [phi, lanes] : phi_values) {
        results_[phi] = std::move(lanes);
    }
    for (const Inst& inst : block.Instructions()) {
        if (inst.GetOpcode() == Opcode::Void || inst.IsPhi()) {
            continue;
        }
        Step();
        std::vector<LaneValue> lanes(num_lanes_);
        for (u32 lane = 0; lane < num_lanes_; ++lane) {
            lanes[lane] = Evaluate(inst, lane);
        }
        results_[&inst] = std::move(lanes);
    }
}

// All lanes follow one path, so the active lanes have to agree on a condition. Inactive lanes are
// ignored and may hold another value. With no active lane at all the answer is false, which
// selects the second successor or the not-taken block.
bool Evaluator::UniformCondition(const Value& cond) const {
    if (cond.IsEmpty()) {
        throw EvaluationError("a branch has no condition");
    }
    std::optional<bool> value;
    for (u32 lane = 0; lane < num_lanes_; ++lane) {
        if (((exec_mask_ >> lane) & 1) == 0) {
            continue;
        }
        const bool lane_value = Get(cond, lane).U1();
        if (value && *value != lane_value) {
            throw EvaluationError("a branch condition differs between lanes");
        }
        value = lane_value;
    }
    return value.value_or(false);
}

// Follows the blocks' own successor lists until one has none. Only the step count is reset;
// registers, memory and earlier results carry over from the last run.
void Evaluator::RunGraph(const Block& entry) {
    steps_ = 0;
    const Block* pred = nullptr;
    const Block* block = &entry;
    while (block != nullptr) {
        RunBlock(*block, pred);
        const auto& successors = block->ImmSuccessors();
        const Block* next = nullptr;
        switch (successors.size()) {
        case 0:
            break;
        case 1:
            next = successors[0];
            break;
        case 2:
            // Successor 0 is the target for a true condition, successor 1 for a false one.
            next = UniformCondition(block->Condition()) ? successors[0] : successors[1];
            break;
        default:
            throw EvaluationError("a block has more than two successors");
        }
        // The block just run becomes the predecessor before control moves on; RunBlock needs it to
        // pick the phi operands.
        pred = block;
        block = next;
    }
}

// Works in two stages: it first scans the list and records for each block how control leaves it,
// then walks from the first block through that table. The successor lists used by RunGraph are not
// consulted. An empty list has no entry block and runs nothing.
void Evaluator::RunSyntaxList(const AbstractSyntaxList& syntax_list) {
    steps_ = 0;
    using NodeType = AbstractSyntaxNode::Type;
    // How control leaves each block: decided by the node that follows its block node.
    struct Exit {
        // `cond` and `not_taken` matter only for Branch, and Jump uses `taken` alone.
        enum class Kind { Jump, Branch, Return, Unreachable } kind;
        Value cond;
        const Block* taken = nullptr;
        const Block* not_taken = nullptr;
    };
    std::map<const Block*, Exit> exits;
    const Block* entry = nullptr;
    for (std::size_t i = 0; i < syntax_list.size(); ++i) {
        if (syntax_list[i].type != NodeType::Block) {
            continue;
        }
        // Only the nodes right after a block node are looked at, since they decide its exit; a
        // list that ends with a block leaves that exit open and is refused.
        const Block* const block = syntax_list[i].data.block;
        entry = entry == nullptr ? block : entry;
        if (i + 1 == syntax_list.size()) {
            throw EvaluationError("the syntax list ends after a block");
        }
        const AbstractSyntaxNode& next = syntax_list[i + 1];
        const auto& data = next.data;
        Exit exit{Exit::Kind::Jump, {}};
        switch (next.type) {
        case NodeType::Block:
            exit.taken = data.block;
            break;
        // A true condition enters the body and a false one goes to the merge block.
        case NodeType::If:
            exit = {Exit::Kind::Branch, data.if_node.cond, data.if_node.body, data.if_node.merge};
            break;
        case NodeType::EndIf:
            exit.taken = data.end_if.merge;
            break;
        // Entering a loop is a plain jump to the body; the decision to go round again is taken at
        // the Repeat node.
        case NodeType::Loop:
            exit.taken = data.loop.body;
            break;
        // True goes back to the loop header, false leaves through the merge block.
        case NodeType::Repeat:
            exit = {Exit::Kind::Branch, data.repeat.cond, data.repeat.loop_header,
                    data.repeat.merge};
            break;
        // The sense is the other way round from Repeat: true leaves the loop and false carries on
        // with the skip block.
        case NodeType::Break:
            exit = {Exit::Kind::Branch, data.break_node.cond, data.break_node.merge,
                    data.break_node.skip};
            break;
        case NodeType::Return:
            exit.kind = Exit::Kind::Return;
            break;
        case NodeType::Unreachable:
            exit.kind = Exit::Kind::Unreachable;
            break;
        }
        // emplace leaves an existing entry alone and reports it, so a block that is listed twice
        // is found here and does not silently get one of two exits.
        if (!exits.emplace(block, exit).second) {
            throw EvaluationError("a block stands in two block nodes");
        }
    }
    const Block* pred = nullptr;
    const Block* block = entry;
    while (block != nullptr) {
        // Looked up before the block runs, so a target without a block node throws before any of
        // its instructions take effect.
        const auto it = exits.find(block);
        if (it == exits.end()) {
            throw EvaluationError("control reaches a block that no block node names");
        }
        RunBlock(*block, pred);
        const Exit& exit = it->second;
        pred = block;
        switch (exit.kind) {
        case Exit::Kind::Jump:
            block = exit.taken;
            break;
        case Exit::Kind::Branch:
            block = UniformCondition(exit.cond) ? exit.taken : exit.not_taken;
            break;
        case Exit::Kind::Return:
            block = nullptr;
            break;
        case Exit::Kind::Unreachable:
            throw EvaluationError("control reaches an Unreachable node");
        }
    }
}

// Computes one instruction for one lane. Operands are read only when a rule asks for them, so a
// missing result or input of an unused operand does no harm. Instructions without a result return
// an empty LaneValue, which is stored like any other.
LaneValue Evaluator::Evaluate(const Inst& inst, u32 lane) {
    const Opcode op = inst.GetOpcode();
    const auto a = [&](std::size_t i) { return Arg(inst, i, lane); };
    const auto u32a = [&](std::size_t i) { return a(i).U32(); };
    const auto u64a = [&](std::size_t i) { return a(i).U64(); };
    const auto f32a = [&](std::size_t i) { return a(i).F32(); };
    const auto f64a = [&](std::size_t i) { return a(i).F64(); };
    // Reads an operand as another lane sees it. The lane number wraps at the lane count: with 8
    // lanes, lane 13 means lane 5.
    const auto lane_of = [&](std::size_t i, u32 other) { return Arg(inst, i, other % num_lanes_); };
    const auto active = [&](u32 l) { return ((exec_mask_ >> l) & 1) != 0; };
    // Falls back to lane 0 when EXEC is empty, so scalar writes and ReadFirstLane still have a
    // lane to work with.
    const auto first_active = [&]() -> u32 {
        for (u32 l = 0; l < num_lanes_; ++l) {
            if (active(l)) {
                return l;
            }
        }
        return 0;
    };
    const auto buffer_at = [&](u32 size) -> u8* {
        const u32 handle = u32a(0);
        const u32 address = u32a(1);
        std::vector<u8>& buffer = buffers_[handle];
        // The sum is formed in 64 bits; in 32 an address close to the top would wrap and pass the
        // test.
        if (static_cast<u64>(address) + size > buffer.size()) {
            throw EvaluationError(fmt::format("{} outside buffer {}", op, handle));
        }
        return buffer.data() + address;
    };
    // Loads do not look at EXEC: an inactive lane reads too, and throws if its address lies
    // outside the buffer. Stores skip inactive lanes before the address is checked.
    const auto load = [&](Type type, u32 count) {
        LaneValue result{type, {}};
        const u8* data = buffer_at(4 * count);
        for (u32 i = 0; i < count; ++i) {
            u32 word;
            std::memcpy(&word, data + 4 * i, 4);
            result.c[i] = word;
        }
        return result;
    };
    const auto load_small = [&](Type type, u32 size) {
        LaneValue result{type, {}};
        // Copies `size` bytes to the start of a zeroed slot. On a little-endian host these are its
        // low bytes, so the value arrives zero-extended.
        std::memcpy(&result.c[0], buffer_at(size), size);
        return result;
    };
    const auto store_small = [&](u32 size) {
        if (active(lane)) {
            const u64 data = a(2).c[0];
            std::memcpy(buffer_at(size), &data, size);
        }
        return LaneValue{};
    };
    // Shared memory: the flags word selects the global data share; lanes run in order, so an
    // atomic returns what the lanes before it left.
    const auto shared_at = [&](u32 size) -> u8* {
        // Bit 0 of the flags set means the global data share, clear means the workgroup's shared
        // memory.
        std::vector<u8>& memory = (inst.Flags() & 1) != 0 ? gds_ : shared_;
        const u32 address = u32a(0);
        if (static_cast<u64>(address) + size > memory.size()) {
            throw EvaluationError(fmt::format("{} outside shared memory", op));
        }
        return memory.data() + address;
    };
    const auto shared_load = [&](Type type, u32 size) {
        LaneValue result{type, {}};
        std::memcpy(&result.c[0], shared_at(size), size);
        return result;
    };
    const auto shared_store = [&](u32 size) {
        if (active(lane)) {
            const u64 data = a(1).c[0];
            std::memcpy(shared_at(size), &data, size);
        }
        return LaneValue{};
    };
    // Returns the old value to active and inactive lanes alike, but only active ones update
    // memory, so the bounds check applies to all of them. `combine` works on 64 bits and only
    // `size` bytes are written back, which gives the 32-bit wrap: 0xFFFFFFFF plus 1 is
    // 0x100000000, and 0 is stored.
    const auto shared_atomic = [&](u32 size, auto&& combine) {
        u64 old = 0;
        u8* const target = shared_at(size);
        std::memcpy(&old, target, size);
        if (active(lane)) {
            // Increment and decrement have no data operand and only compare-and-swap has a third,
            // so absent operands are passed as 0.
            const u64 data = inst.NumArgs() > 1 ? a(1).c[0] : 0;
            const u64 compare = inst.NumArgs() > 2 ? a(2).c[0] : 0;
            const u64 updated = combine(old, data, compare);
            std::memcpy(target, &updated, size);
        }
        return size == 8 ? MakeU64(old) : MakeU32(static_cast<u32>(old));
    };
    const auto s32_of = [](u64 v) { return static_cast<s32>(static_cast<u32>(v)); };
    const auto store = [&](u32 count) {
        if (!active(lane)) {
            return LaneValue{};
        }
        const LaneValue data = a(2);
        u8* dest = buffer_at(4 * count);
        for (u32 i = 0; i < count; ++i) {
            const u32 word = static_cast<u32>(data.c[i]);
            std::memcpy(dest + 4 * i, &word, 4);
        }
        return LaneValue{};
    };

    switch (op) {
    // Control and registers
    case Opcode::ConditionRef:
        return a(0);
    // Barriers need no work here, because an instruction completes for all lanes before the next
    // one starts.
    case Opcode::Prologue:
    case Opcode::Epilogue:
    case Opcode::Barrier:
    case Opcode::WorkgroupMemoryBarrier:
    case Opcode::DeviceMemoryBarrier:
        return LaneValue{};
    // The two opcodes differ only in how the memory is found: ReadConst joins two base words into
    // an address, ReadConstBuffer uses the first as a buffer handle.
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer: {
        const LaneValue base = a(0);
        std::vector<u8>& memory = op == Opcode::ReadConst
                                      ? constants_[base.c[0] | (base.c[1] << 32)]
                                      : buffers_[static_cast<u32>(base.c[0])];
        // The index counts dwords and is widened before the multiplication: index 0x40000000
        // becomes byte 2^32 and is refused, where a 32-bit product would wrap to 0.
        const u64 at = u64{u32a(1)} * 4;
        if (at + 4 > memory.size()) {
            throw EvaluationError(fmt::format("{} outside its memory", op));
        }
        u32 word;
        std::memcpy(&word, memory.data() + at, 4);
        return MakeU32(word);
    }
    case Opcode::GetUserData:
        // Register numbers are taken modulo 16, so register 16 reads the same entry as register 0.
        return MakeU32(user_data_.at(static_cast<u32>(inst.Arg(0).ScalarReg()) % 16));
    case Opcode::GetScalarRegister:
        return MakeU32(sgprs_.at(static_cast<u32>(inst.Arg(0).ScalarReg())));
    case Opcode::SetScalarRegister:
        // A scalar register exists once for all lanes, so one lane alone writes it. The value is
        // that of the first active lane, or of lane 0 when none is active.
        if (lane == first_active()) {
            sgprs_.at(static_cast<u32>(inst.Arg(0).ScalarReg())) = u32a(1);
        }
        return LaneValue{};
    case Opcode::GetVectorRegister:
        return MakeU32(vgprs_[lane].at(static_cast<u32>(inst.Arg(0).VectorReg())));
    case Opcode::SetVectorRegister:
        if (active(lane)) {
            vgprs_[lane].at(static_cast<u32>(inst.Arg(0).VectorReg())) = u32a(1);
        }
        return LaneValue{};
    // Only records the lane in a mask; EXEC is left alone and the instructions that follow still
    // run for that lane.
    case Opcode::Discard:
    case Opcode::DiscardCond:
        // A conditional discard decides per invocation, whatever the emulated EXEC says.
        if (op == Opcode::Discard ? active(lane) : a(0).U1()) {
            discarded_mask_ |= 1ull << lane;
        }
        return LaneValue{};
    case Opcode::GetExec:
        return MakeU1(active(lane));
    case Opcode::SetExec:
        // A write of the whole mask: every lane, active or not, takes its own bit.
        if (a(0).U1()) {
            exec_mask_ |= 1ull << lane;
        } else {
            exec_mask_ &= ~(1ull << lane);
        }
        return LaneValue{};
    case Opcode::GetScc:
        return MakeU1(scc_[lane]);
    case Opcode::SetScc:
        if (active(lane)) {
            scc_[lane] = a(0).U1();
        }
        return LaneValue{};
    case Opcode::GetVcc:
        return MakeU1(vcc_[lane]);
    case Opcode::SetVcc:
        if (active(lane)) {
            vcc_[lane] = a(0).U1();
        }
        return LaneValue{};
    // The two VCC words are stored apart from the per-lane bits of GetVcc and SetVcc; writing one
    // form does not change the other.
    case Opcode::GetVccLo:
        return MakeU32(vcc_lo_);
    case Opcode::GetVccHi:
        return MakeU32(vcc_hi_);
    case Opcode::GetM0:
        return MakeU32(m0_);
    case Opcode::SetVccLo:
        if (lane == first_active()) {
            vcc_lo_ = u32a(0);
        }
        return LaneValue{};
    case Opcode::SetVccHi:
        if (lane == first_active()) {
            vcc_hi_ = u32a(0);
        }
        return LaneValue{};
    case Opcode::SetM0:
        if (lane == first_active()) {
            m0_ = u32a(0);
        }
        return LaneValue{};

    // Shared memory and the global data share
    case Opcode::LoadSharedU16:
        return shared_load(Type::U16, 2);
    case Opcode::LoadSharedU32:
        return shared_load(Type::U32, 4);
    case Opcode::LoadSharedU64:
        return shared_load(Type::U64, 8);
    case Opcode::WriteSharedU16:
        return shared_store(2);
    case Opcode::WriteSharedU32:
        return shared_store(4);
    case Opcode::WriteSharedU64:
        return shared_store(8);
    case Opcode::SharedAtomicWriteHalf32:
        if (active(lane)) {
            // The lowest address bit is dropped, so byte 5 writes the halfword at 4. This opcode
            // goes to shared memory whatever its flags say.
            const u32 address = u32a(0) & ~1u;
            if (static_cast<u64>(address) + 2 > shared_.size()) {
                throw EvaluationError(fmt::format("{} outside shared memory", op));
            }
            const u16 half = static_cast<u16>(u32a(1));
            std::memcpy(shared_.data() + address, &half, 2);
        }
        return LaneValue{};
    case Opcode::SharedAtomicIAdd32:
        return shared_atomic(4, [](u64 o, u64 d, u64) { return o + d; });
    case Opcode::SharedAtomicIAdd64:
        return shared_atomic(8, [](u64 o, u64 d, u64) { return o + d; });
    case Opcode::SharedAtomicISub32:
        return shared_atomic(4, [](u64 o, u64 d, u64) { return o - d; });
    case Opcode::SharedAtomicISub64:
        return shared_atomic(8, [](u64 o, u64 d, u64) { return o - d; });
    case Opcode::SharedAtomicSMin32:
        // The comparison is signed but the operand is returned as it came, so the stored bits are
        // unchanged. The unsigned versions can compare the 64-bit slots directly, as 32-bit values
        // are zero-extended in them.
        return shared_atomic(4, [&](u64 o, u64 d, u64) { return s32_of(d) < s32_of(o) ? d : o; });
    case Opcode::SharedAtomicUMin32:
        return shared_atomic(4, [](u64 o, u64 d, u64) { return std::min(o, d); });
    case Opcode::SharedAtomicSMax32:
        return shared_atomic(4, [&](u64 o, u64 d, u64) { return s32_of(d) > s32_of(o) ? d : o; });
    case Opcode::SharedAtomicUMax32:
        return shared_atomic(4, [](u64 o, u64 d, u64) { return std::max(o, d); });
    case Opcode::SharedAtomicSMin64:
        return shared_atomic(
            8, [](u64 o, u64 d, u64) { return static_cast<s64>(d) < static_cast<s64>(o) ? d : o; });
    case Opcode::SharedAtomicUMin64:
        return shared_atomic(8, [](u64 o, u64 d, u64) { return std::min(o, d); });
    case Opcode::SharedAtomicSMax64:
        return shared_atomic(
            8, [](u64 o, u64 d, u64) { return static_cast<s64>(d) > static_cast<s64>(o) ? d : o; });
    case Opcode::SharedAtomicUMax64:
        return shared_atomic(8, [](u64 o, u64 d, u64) { return std::max(o, d); });
    case Opcode::DataAppend:
    case Opcode::DataConsume: {
        // A counter in the global data share at a dword index: each active lane whose second
        // argument is set takes the value and moves it by one, lanes in order.
        const u32 at = u32a(0) * 4;
        if (static_cast<u64>(at) + 4 > gds_.size()) {
            throw EvaluationError(fmt::format("{} outside the global data share", op));
        }
        u32 counter;
        std::memcpy(&counter, gds_.data() + at, 4);
        // The result is the counter before the move. With a counter of 5 and two active lanes,
        // append gives 5 and 6 and leaves 7. A lane that does not take part still gets the current
        // value, but does not move it.
        if (active(lane) && a(1).U1()) {
            const u32 moved = op == Opcode::DataAppend ? counter + 1 : counter - 1;
            std::memcpy(gds_.data() + at, &moved, 4);
        }
        return MakeU32(counter);
    }
    case Opcode::SharedAtomicInc32:
        return shared_atomic(4, [](u64 o, u64, u64) { return o + 1; });
    case Opcode::SharedAtomicDec32:
        return shared_atomic(4, [](u64 o, u64, u64) { return o - 1; });
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicAnd64:
        return shared_atomic(op == Opcode::SharedAtomicAnd32 ? 4 : 8,
                             [](u64 o, u64 d, u64) { return o & d; });
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicOr64:
        return shared_atomic(op == Opcode::SharedAtomicOr32 ? 4 : 8,
                             [](u64 o, u64 d, u64) { return o | d; });
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicXor64:
        return shared_atomic(op == Opcode::SharedAtomicXor32 ? 4 : 8,
                             [](u64 o, u64 d, u64) { return o ^ d; });
    case Opcode::SharedAtomicCmpSwap32:
    case Opcode::SharedAtomicCmpSwap64: {
        const u32 size = op == Opcode::SharedAtomicCmpSwap32 ? 4 : 8;
        const u64 mask = size == 4 ? 0xFFFFFFFFull : ~0ull;
        // The new value is the second operand and the comparand the third. Both sides are cut to
        // the access width before they are compared; when they differ the old value is written
        // back unchanged.
        return shared_atomic(size, [mask](u64 o, u64 value, u64 compare) {
            return (o & mask) == (compare & mask) ? value : o;
        });
    }
    case Opcode::GetAttribute:
        // A non-zero vertex index selects the per-vertex inputs; an index of 0 falls through to
        // the plain ones shared with the U1 and U32 reads.
        if (u32a(2) != 0) {
            const auto key =
                std::make_tuple(static_cast<u64>(inst.Arg(0).Attribute()), u32a(1), u32a(2), lane);
            const auto it = vertex_attributes_.find(key);
            if (it == vertex_attributes_.end()) {
                throw EvaluationError(
                    fmt::format("attribute {} component {} vertex {} has no input",
                                inst.Arg(0).Attribute(), u32a(1), u32a(2)));
            }
            return MakeF32(std::bit_cast<f32>(it->second));
        }
        [[fallthrough]];
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32: {
        const auto key = std::make_tuple(static_cast<u64>(inst.Arg(0).Attribute()), u32a(1), lane);
        const auto it = attributes_in_.find(key);
        if (it == attributes_in_.end()) {
            throw EvaluationError(fmt::format("attribute {} component {} has no input",
                                              inst.Arg(0).Attribute(), u32a(1)));
        }
        // All three reads find the same stored bits. The boolean form is true for any non-zero
        // pattern, which includes that of -0.0f.
        if (op == Opcode::GetAttributeU1) {
            return MakeU1(it->second != 0);
        }
        return op == Opcode::GetAttribute ? MakeF32(std::bit_cast<f32>(it->second))
                                          : MakeU32(it->second);
    }
    case Opcode::SetAttribute:
        if (active(lane)) {
            // The value is the second operand and the component the third, the reverse of the
            // key's order. The value is kept as raw bits and AttributeOut turns it back into a
            // float.
            attributes_out_[{static_cast<u64>(inst.Arg(0).Attribute()), u32a(2), lane}] = u32a(1);
        }
        return LaneValue{};

    case Opcode::GetGotoVariable: {
        const auto it = goto_variables_.find(u32a(0));
        if (it == goto_variables_.end()) {
            throw EvaluationError(fmt::format("goto variable {} is read unwritten", u32a(0)));
        }
        return MakeU1(it->second[lane]);
    }
    case Opcode::SetGotoVariable:
        // Not gated by EXEC: each lane sets its own flag, active or not. A read throws only if no
        // lane has set the variable at all.
        goto_variables_[u32a(0)][lane] = a(1).U1();
        return LaneValue{};
    case Opcode::GetVirtualRegister: {
        const VirtualReg reg = inst.Arg(0).VirtualReg();
        // The type is part of the key, so the same index with two types names two separate
        // registers.
        const auto it = virtual_regs_.find({reg.index, reg.type});
        if (it == virtual_regs_.end()) {
            throw EvaluationError(fmt::format("virtual register {} is read unwritten", reg.index));
        }
        return it->second.at(lane);
    }
    case Opcode::SetVirtualRegister: {
        const VirtualReg reg = inst.Arg(0).VirtualReg();
        auto& lanes = virtual_regs_[{reg.index, reg.type}];
        // The first lane to write makes room for all of them; each lane then fills its own entry,
        // whatever EXEC says.
        lanes.resize(num_lanes_);
        lanes[lane] = a(1);
        return LaneValue{};
    }

    // Undefined values read as zero
    case Opcode::UndefU1:
        return MakeU1(false);
    case Opcode::UndefU8:
    case Opcode::UndefU16:
    case Opcode::UndefU32x2:
    case Opcode::UndefU32x3:
    case Opcode::UndefU32x4:
        return LaneValue{TypeOf(op), {}};
    case Opcode::UndefU32:
        return MakeU32(0);
    case Opcode::UndefF32:
        return MakeF32(0.0f);
    case Opcode::UndefU64:
        return MakeU64(0);

    // Buffers, with a byte address and a U32 immediate handle
    case Opcode::LoadBufferU8:
        return load_small(Type::U8, 1);
    case Opcode::LoadBufferU16:
        return load_small(Type::U16, 2);
    case Opcode::LoadBufferU64:
        return load_small(Type::U64, 8);
    case Opcode::StoreBufferU8:
        return store_small(1);
    case Opcode::StoreBufferU16:
        return store_small(2);
    case Opcode::StoreBufferU64:
        return store_small(8);
    case Opcode::LoadBufferU32:
        return load(Type::U32, 1);
    case Opcode::LoadBufferU32x2:
        return load(Type::U32x2, 2);
    case Opcode::LoadBufferU32x3:
        return load(Type::U32x3, 3);
    case Opcode::LoadBufferU32x4:
        return load(Type::U32x4, 4);
    case Opcode::LoadBufferF32:
        return load(Type::F32, 1);
    case Opcode::LoadBufferF32x2:
        return load(Type::F32x2, 2);
    case Opcode::LoadBufferF32x3:
        return load(Type::F32x3, 3);
    case Opcode::LoadBufferF32x4:
        return load(Type::F32x4, 4);
    case Opcode::StoreBufferU32:
    // Float and integer stores share one rule because the slots already hold raw bits.
    case Opcode::StoreBufferF32:
        return store(1);
    case Opcode::StoreBufferU32x2:
    case Opcode::StoreBufferF32x2:
        return store(2);
    case Opcode::StoreBufferU32x3:
    case Opcode::StoreBufferF32x3:
        return store(3);
    case Opcode::StoreBufferU32x4:
    case Opcode::StoreBufferF32x4:
        return store(4);

    // Composites and select
    case Opcode::CompositeConstructU32x2:
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructU32x4:
    case Opcode::CompositeConstructF32x2:
    case Opcode::CompositeConstructF32x3:
    case Opcode::CompositeConstructF32x4: {
        LaneValue result{TypeOf(op), {}};
        for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
            result.c[i] = a(i).c[0];
        }
        return result;
    }
    // Joins two pairs into one vector of four, with the first operand's components lowest.
    case Opcode::CompositeConstructU32x2x2:
    case Opcode::CompositeConstructF32x2x2:
        return MakeVec(TypeOf(op), {a(0).c[0], a(0).c[1], a(1).c[0], a(1).c[1]});
    case Opcode::CompositeExtractU32x2:
    case Opcode::CompositeExtractU32x3:
    case Opcode::CompositeExtractU32x4:
    case Opcode::CompositeExtractF32x2:
    case Opcode::CompositeExtractF32x3:
    case Opcode::CompositeExtractF32x4:
        // at() checks the index against the slot array and not the vector's own width, so an index
        // past the width but inside the array reads a slot left at zero.
        return LaneValue{TypeOf(op), {a(0).c.at(u32a(1))}};
    case Opcode::CompositeInsertU32x2:
    case Opcode::CompositeInsertU32x3:
    case Opcode::CompositeInsertU32x4:
    case Opcode::CompositeInsertF32x2:
    case Opcode::CompositeInsertF32x3:
    case Opcode::CompositeInsertF32x4: {
        LaneValue result = a(0);
        result.c.at(u32a(2)) = a(1).c[0];
        return result;
    }
    case Opcode::CompositeShuffleU32x2:
    case Opcode::CompositeShuffleU32x3:
    case Opcode::CompositeShuffleU32x4:
    case Opcode::CompositeShuffleF32x2:
    case Opcode::CompositeShuffleF32x3:
    case Opcode::CompositeShuffleF32x4: {
        const LaneValue first = a(0);
        const LaneValue second = a(1);
        // Two operands are the vectors and the others the indices, so the result has as many
        // components as there are indices.
        const u32 width = static_cast<u32>(inst.NumArgs() - 2);
        LaneValue result{TypeOf(op), {}};
        for (u32 i = 0; i < width; ++i) {
            const u32 index = u32a(2 + i);
            // The second vector's lanes follow the first's: index `width` is its lane 0.
            result.c[i] = index < width ? first.c.at(index) : second.c.at(index - width);
        }
        return result;
    }
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
    case Opcode::SelectU64:
        // Only the chosen operand is read, so the other one need not have been evaluated.
        return a(0).U1() ? a(1) : a(2);

    // Bit casts and packing
    case Opcode::BitCastU16F16:
        return MakeU16(static_cast<u16>(a(0).c[0]));
    case Opcode::BitCastF16U16:
        return LaneValue{Type::F16, {a(0).c[0]}};
    case Opcode::BitCastU32F32:
        return MakeU32(u32a(0));
    case Opcode::BitCastF32U32:
        return LaneValue{Type::F32, {u32a(0)}};
    case Opcode::PackUint2x32:
        // Component 0 becomes the low word: (1, 2) packs to 0x200000001. The unpack cases below
        // split it the same way.
        return MakeU64(a(0).c[0] | (a(0).c[1] << 32));
    case Opcode::PackDouble2x32:
        return LaneValue{Type::F64, {a(0).c[0] | (a(0).c[1] << 32)}};
    case Opcode::UnpackUint2x32:
    case Opcode::UnpackDouble2x32:
        return MakeVec(Type::U32x2, {u64a(0) & 0xFFFFFFFFu, u64a(0) >> 32});
    case Opcode::PackUnorm2x16:
    case Opcode::PackSnorm2x16:
    case Opcode::PackUint2x16:
    case Opcode::PackSint2x16:
    case Opcode::PackHalf2x16: {
        const LaneValue v = a(0);
        u32 result = 0;
        for (u32 i = 0; i < 2; ++i) {
            const f32 f = v.F32(i);
            u32 half = 0;
            switch (op) {
            case Opcode::PackUnorm2x16:
                // Clamps before scaling, and ties go to the even neighbour in the default rounding
                // mode: 0.5 scales to 32767.5 and gives 32768.
                half = static_cast<u32>(std::nearbyint(std::clamp(f, 0.0f, 1.0f) * 65535.0f));
                break;
            case Opcode::PackSnorm2x16:
                // Goes through s32 because converting a negative float straight to an unsigned
                // type is undefined. -1.0 becomes -32767, of which the low 16 bits, 0x8001, are
                // kept.
                half = static_cast<u32>(
                    static_cast<s32>(std::nearbyint(std::clamp(f, -1.0f, 1.0f) * 32767.0f)));
                break;
            case Opcode::PackHalf2x16:
                half = static_cast<u32>(MakeF16(f).c[0]);
                break;
            default:
                // Integer components are not clamped; the mask below keeps their low 16 bits.
                half = static_cast<u32>(v.c[i]);
                break;
            }
            result |= (half & 0xFFFFu) << (16 * i);
        }
        return MakeU32(result);
    }
    case Opcode::UnpackUnorm2x16:
    case Opcode::UnpackSnorm2x16:
    case Opcode::UnpackUint2x16:
    case Opcode::UnpackSint2x16:
    case Opcode::UnpackHalf2x16: {
        const u32 word = u32a(0);
        // The result is typed as floats for the integer formats as well; their components hold
        // integer bits, which a reader must take as such.
        LaneValue result{Type::F32x2, {}};
        for (u32 i = 0; i < 2; ++i) {
            const u32 half = (word >> (16 * i)) & 0xFFFFu;
            switch (op) {
            case Opcode::UnpackUnorm2x16:
                result.c[i] = F32Bits(static_cast<f32>(half) / 65535.0f);
                break;
            case Opcode::UnpackSnorm2x16:
                // The most negative code has no positive counterpart: 0x8000 is -32768 / 32767,
                // slightly below -1, and is raised to -1. 0x8001 already gives exactly -1.
                result.c[i] =
                    F32Bits(std::max(static_cast<f32>(static_cast<s16>(half)) / 32767.0f, -1.0f));
                break;
            case Opcode::UnpackUint2x16:
                result.c[i] = half;
                break;
            case Opcode::UnpackSint2x16:
                // Sign-extends to 32 bits and then stores it as unsigned, so 0xFFFF becomes
                // 0xFFFFFFFF with the upper half of the slot clear.
                result.c[i] = static_cast<u32>(static_cast<s32>(static_cast<s16>(half)));
                break;
            default:
                result.c[i] = F32Bits(HalfToFloat(static_cast<u16>(half)));
                break;
            }
        }
        return result;
    }
    case Opcode::PackUnorm4x8:
    case Opcode::PackSnorm4x8:
    case Opcode::PackUint4x8:
    case Opcode::PackSint4x8: {
        const LaneValue v = a(0);
        u32 result = 0;
        for (u32 i = 0; i < 4; ++i) {
            const f32 f = v.F32(i);
            u32 byte = 0;
            if (op == Opcode::PackUnorm4x8) {
                byte = static_cast<u32>(std::nearbyint(std::clamp(f, 0.0f, 1.0f) * 255.0f));
            } else if (op == Opcode::PackSnorm4x8) {
                // As with the 16-bit form, negative values pass through s32: -1.0 becomes -127 and
                // the byte 0x81.
                byte = static_cast<u32>(
                    static_cast<s32>(std::nearbyint(std::clamp(f, -1.0f, 1.0f) * 127.0f)));
            } else {
                byte = static_cast<u32>(v.c[i]);
            }
            result |= (byte & 0xFFu) << (8 * i);
        }
        return MakeU32(result);
    }
    case Opcode::PackUnorm2_10_10_10:
    case Opcode::PackSnorm2_10_10_10:
    case Opcode::PackUint2_10_10_10:
    case Opcode::PackSint2_10_10_10: {
        const LaneValue v = a(0);
        u32 result = 0;
        for (u32 i = 0; i < 4; ++i) {
            // The largest signed value of a field: 511 for ten bits and 1 for the two-bit
            // component 3. The unsigned scales are 1023 and 3.
            const f32 scale = i == 3 ? 1.0f : 511.0f;
            u32 field = static_cast<u32>(v.c[i]);
            if (op == Opcode::PackUnorm2_10_10_10) {
                const f32 max = i == 3 ? 3.0f : 1023.0f;
                field = static_cast<u32>(std::nearbyint(std::clamp(v.F32(i), 0.0f, 1.0f) * max));
            } else if (op == Opcode::PackSnorm2_10_10_10) {
                field = static_cast<u32>(static_cast<s32>(
                    std::nearbyint(std::clamp(v.F32(i), -1.0f, 1.0f) * scale)));
            }
            // Cuts the value to its field so that a negative or oversized component cannot spill
            // into the next one. In the two-bit field a signed -1 becomes 0b11.
            const u32 mask = (1u << FIELD_WIDTHS_2_10_10_10[i]) - 1;
            result |= (field & mask) << FIELD_OFFSETS_2_10_10_10[i];
        }
        return MakeU32(result);
    }
    case Opcode::UnpackUnorm2_10_10_10:
    case Opcode::UnpackSnorm2_10_10_10:
    case Opcode::UnpackUint2_10_10_10:
    case Opcode::UnpackSint2_10_10_10: {
        const u32 word = u32a(0);
        LaneValue result{Type::F32x4, {}};
        for (u32 i = 0; i < 4; ++i) {
            const u32 width = FIELD_WIDTHS_2_10_10_10[i];
            const u32 field = (word >> FIELD_OFFSETS_2_10_10_10[i]) & ((1u << width) - 1);
            // Moves the field's top bit to bit 31 and shifts back arithmetically, which copies the
            // sign down: a 10-bit 0x3FF becomes -1 and 0x200 becomes -512.
            const s32 signed_field =
                static_cast<s32>(field << (32 - width)) >> (32 - width);
            switch (op) {
            case Opcode::UnpackUnorm2_10_10_10:
                result.c[i] = F32Bits(static_cast<f32>(field) / (i == 3 ? 3.0f : 1023.0f));
                break;
            case Opcode::UnpackSnorm2_10_10_10:
                // Signed normalised values clamp to -1, as the SNORM formats do.
                result.c[i] = F32Bits(std::max(
                    static_cast<f32>(signed_field) / (i == 3 ? 1.0f : 511.0f), -1.0f));
                break;
            case Opcode::UnpackUint2_10_10_10:
                result.c[i] = field;
                break;
            default:
                result.c[i] = static_cast<u32>(signed_field);
                break;
            }
        }
        return result;
    }
    case Opcode::PackUfloat10_11_11: {
        // Components 0 and 1 have six mantissa bits and take 11 bits each; component 2 has five
        // and takes the top ten. Three times 1.0 packs to 0x3C0, 0x3C0 << 11 and 0x1E0 << 22,
        // together 0x781E03C0.
        const LaneValue v = a(0);
        return MakeU32(SmallFloatFromF32(v.F32(0), 6) | (SmallFloatFromF32(v.F32(1), 6) << 11) |
                       (SmallFloatFromF32(v.F32(2), 5) << 22));
    }
    case Opcode::UnpackUfloat10_11_11: {
        const u32 word = u32a(0);
        return MakeVec(Type::F32x3, {F32Bits(SmallFloatToF32(word & 0x7FF, 6)),
                                     F32Bits(SmallFloatToF32((word >> 11) & 0x7FF, 6)),
                                     F32Bits(SmallFloatToF32(word >> 22, 5))});
    }
    case Opcode::UnpackUnorm4x8:
    case Opcode::UnpackSnorm4x8:
    case Opcode::UnpackUint4x8:
    case Opcode::UnpackSint4x8: {
        const u32 word = u32a(0);
        LaneValue result{Type::F32x4, {}};
        for (u32 i = 0; i < 4; ++i) {
            const u32 byte = (word >> (8 * i)) & 0xFFu;
            if (op == Opcode::UnpackUnorm4x8) {
                result.c[i] = F32Bits(static_cast<f32>(byte) / 255.0f);
            } else if (op == Opcode::UnpackSnorm4x8) {
                // 0x80 is -128 / 127 and is raised to -1, the same value as 0x81.
                result.c[i] =
                    F32Bits(std::max(static_cast<f32>(static_cast<s8>(byte)) / 127.0f, -1.0f));
            } else if (op == Opcode::UnpackUint4x8) {
                result.c[i] = byte;
            } else {
                result.c[i] = static_cast<u32>(static_cast<s32>(static_cast<s8>(byte)));
            }
        }
        return result;
    }

    // Floating point
    case Opcode::FPAbs32:
        return MakeF32(std::fabs(f32a(0)));
    case Opcode::FPAbs64:
        return MakeF64(std::fabs(f64a(0)));
    case Opcode::FPAdd32:
        return MakeF32(f32a(0) + f32a(1));
    case Opcode::FPAdd64:
        return MakeF64(f64a(0) + f64a(1));
    case Opcode::FPSub32:
        return MakeF32(f32a(0) - f32a(1));
    case Opcode::FPFma32:
        return MakeF32(std::fma(f32a(0), f32a(1), f32a(2)));
    case Opcode::FPFma64:
        return MakeF64(std::fma(f64a(0), f64a(1), f64a(2)));
    case Opcode::FPMax32:
        // fmax and fmin return the other operand when one is a NaN, so a NaN comes out only if
        // both are. The three-operand forms inherit this from the nested calls.
        return MakeF32(std::fmax(f32a(0), f32a(1)));
    case Opcode::FPMax64:
        return MakeF64(std::fmax(f64a(0), f64a(1)));
    case Opcode::FPMin32:
        return MakeF32(std::fmin(f32a(0), f32a(1)));
    case Opcode::FPMin64:
        return MakeF64(std::fmin(f64a(0), f64a(1)));
    case Opcode::FPMinTri32:
        return MakeF32(std::fmin(std::fmin(f32a(0), f32a(1)), f32a(2)));
    case Opcode::FPMaxTri32:
        return MakeF32(std::fmax(std::fmax(f32a(0), f32a(1)), f32a(2)));
    case Opcode::FPMedTri32:
        return MakeF32(Med3(f32a(0), f32a(1), f32a(2)));
    case Opcode::FPMul32:
        return MakeF32(f32a(0) * f32a(1));
    case Opcode::FPMul64:
        return MakeF64(f64a(0) * f64a(1));
    case Opcode::FPDiv32:
        return MakeF32(f32a(0) / f32a(1));
    case Opcode::FPDiv64:
        return MakeF64(f64a(0) / f64a(1));
    case Opcode::FPNeg32:
        return MakeF32(-f32a(0));
    case Opcode::FPNeg64:
        return MakeF64(-f64a(0));
    case Opcode::FPRecip32:
        return MakeF32(1.0f / f32a(0));
    case Opcode::FPRecip64:
        return MakeF64(1.0 / f64a(0));
    case Opcode::FPRecipSqrt32:
        return MakeF32(1.0f / std::sqrt(f32a(0)));
    case Opcode::FPRecipSqrt64:
        return MakeF64(1.0 / std::sqrt(f64a(0)));
    case Opcode::FPSqrt:
        return MakeF32(std::sqrt(f32a(0)));
    case Opcode::FPSin:
        return MakeF32(std::sin(f32a(0)));
    case Opcode::FPCos:
        return MakeF32(std::cos(f32a(0)));
    case Opcode::FPExp2:
        return MakeF32(std::exp2(f32a(0)));
    case Opcode::FPLog2:
        return MakeF32(std::log2(f32a(0)));
    case Opcode::FPPow:
        return MakeF32(std::pow(f32a(0), f32a(1)));
    case Opcode::FPLdexp:
        // The exponent operand is an integer in two's complement, so 0xFFFFFFFF halves the value.
        return MakeF32(std::ldexp(f32a(0), ToS32(u32a(1))));
    case Opcode::FPSaturate32:
        return MakeF32(std::clamp(f32a(0), 0.0f, 1.0f));
    case Opcode::FPSaturate64:
        return MakeF64(std::clamp(f64a(0), 0.0, 1.0));
    case Opcode::FPClamp32:
        // With fmax inside, a NaN value becomes the lower bound. If the bounds are crossed, the
        // outer fmin makes the upper one win.
        return MakeF32(std::fmin(std::fmax(f32a(0), f32a(1)), f32a(2)));
    case Opcode::FPClamp64:
        return MakeF64(std::fmin(std::fmax(f64a(0), f64a(1)), f64a(2)));
    case Opcode::FPRoundEven32:
        // Uses the host's rounding mode, which by default sends ties to the even neighbour: 2.5
        // gives 2 and 3.5 gives 4.
        return MakeF32(std::nearbyint(f32a(0)));
    case Opcode::FPRoundEven64:
        return MakeF64(std::nearbyint(f64a(0)));
    case Opcode::FPFloor32:
        return MakeF32(std::floor(f32a(0)));
    case Opcode::FPFloor64:
        return MakeF64(std::floor(f64a(0)));
    case Opcode::FPCeil32:
        return MakeF32(std::ceil(f32a(0)));
    case Opcode::FPCeil64:
        return MakeF64(std::ceil(f64a(0)));
    case Opcode::FPTrunc32:
        return MakeF32(std::trunc(f32a(0)));
    case Opcode::FPTrunc64:
        return MakeF64(std::trunc(f64a(0)));
    case Opcode::FPFract32:
        // Subtracting the floor keeps the result non-negative for negative inputs as well: -0.25
        // gives 0.75.
        return MakeF32(f32a(0) - std::floor(f32a(0)));
    case Opcode::FPFract64:
        return MakeF64(f64a(0) - std::floor(f64a(0)));
    // The significand lies in [0.5, 1) in magnitude and keeps the sign, and the exponent opcodes
    // return the matching power: 8.0 splits into 0.5 and 4. A negative exponent is returned in
    // two's complement.
    case Opcode::FPFrexpSig32: {
        int exp = 0;
        return MakeF32(std::frexp(f32a(0), &exp));
    }
    case Opcode::FPFrexpSig64: {
        int exp = 0;
        return MakeF64(std::frexp(f64a(0), &exp));
    }
    case Opcode::FPFrexpExp32: {
        int exp = 0;
        std::frexp(f32a(0), &exp);
        return MakeU32(static_cast<u32>(exp));
    }
    case Opcode::FPFrexpExp64: {
        int exp = 0;
        std::frexp(f64a(0), &exp);
        return MakeU32(static_cast<u32>(exp));
    }
    case Opcode::FPCmpClass32:
        // The value is passed as bits and not as a float, so the distinction between signalling
        // and quiet NaNs survives. The result is true if the mask names the value's class.
        return MakeU1((FloatClassBit(u32a(0)) & u32a(1)) != 0);
    case Opcode::FPIsNan32:
        return MakeU1(std::isnan(f32a(0)));
    case Opcode::FPIsNan64:
        return MakeU1(std::isnan(f64a(0)));
    case Opcode::FPIsInf32:
        return MakeU1(std::isinf(f32a(0)));
    case Opcode::FPIsInf64:
        return MakeU1(std::isinf(f64a(0)));

    // Integers (32-bit values wrap; shift amounts are taken modulo the width)
    case Opcode::IAdd32:
        return MakeU32(u32a(0) + u32a(1));
    case Opcode::IAdd64:
        return MakeU64(u64a(0) + u64a(1));
    case Opcode::IAddCarry32: {
        // The sum is formed in 64 bits, so bit 32 is the carry: 0xFFFFFFFF + 2 gives the
        // components 1 and 1.
        const u64 sum = static_cast<u64>(u32a(0)) + u32a(1);
        return MakeVec(Type::U32x2, {sum & 0xFFFFFFFFu, sum >> 32});
    }
    case Opcode::ISub32:
        return MakeU32(u32a(0) - u32a(1));
    case Opcode::ISub64:
        return MakeU64(u64a(0) - u64a(1));
    case Opcode::IMul32:
        return MakeU32(u32a(0) * u32a(1));
    case Opcode::IMul64:
        return MakeU64(u64a(0) * u64a(1));
    case Opcode::SMulHi:
        // Both factors are sign-extended to 64 bits before the product is taken; the upper word of
        // -1 times 1 is therefore 0xFFFFFFFF, where UMulHi gives 0 for the same bits.
        return MakeU32(static_cast<u32>(
            (static_cast<s64>(ToS32(u32a(0))) * static_cast<s64>(ToS32(u32a(1)))) >> 32));
    case Opcode::UMulHi:
        return MakeU32(static_cast<u32>((static_cast<u64>(u32a(0)) * u32a(1)) >> 32));
    case Opcode::SDiv32:
    case Opcode::UDiv32:
    case Opcode::SMod32:
    case Opcode::UMod32: {
        if (u32a(1) == 0) {
            throw EvaluationError(fmt::format("{} by zero has no defined result", op));
        }
        if (op == Opcode::UDiv32) {
            return MakeU32(u32a(0) / u32a(1));
        }
        if (op == Opcode::UMod32) {
            return MakeU32(u32a(0) % u32a(1));
        }
        // Widened so that the smallest s32 divided by -1 does not overflow; the quotient 2^31 is
        // cut back to 0x80000000.
        const s64 lhs = ToS32(u32a(0));
        const s64 rhs = ToS32(u32a(1));
        if (op == Opcode::SDiv32) {
            return MakeU32(static_cast<u32>(lhs / rhs));
        }
        // The signed modulo takes the sign of the divisor: SMod32(-7, 2) is 1.
        s64 remainder = lhs % rhs;
        if (remainder != 0 && (remainder < 0) != (rhs < 0)) {
            remainder += rhs;
        }
        return MakeU32(static_cast<u32>(remainder));
    }
    case Opcode::INeg32:
        // Unsigned subtraction wraps, so 0x80000000 is its own negative and there is no signed
        // overflow.
        return MakeU32(0u - u32a(0));
    case Opcode::INeg64:
        return MakeU64(0ull - u64a(0));
    case Opcode::IAbs32:
        // The absolute value is taken in 64 bits, as std::abs of the smallest s32 would overflow;
        // the result is 0x80000000.
        return MakeU32(static_cast<u32>(std::abs(static_cast<s64>(ToS32(u32a(0))))));
    case Opcode::ShiftLeftLogical32:
        return MakeU32(u32a(0) << (u32a(1) & 31));
    case Opcode::ShiftLeftLogical64:
        return MakeU64(u64a(0) << (u32a(1) & 63));
    case Opcode::ShiftRightLogical32:
        return MakeU32(u32a(0) >> (u32a(1) & 31));
    case Opcode::ShiftRightLogical64:
        return MakeU64(u64a(0) >> (u32a(1) & 63));
    case Opcode::ShiftRightArithmetic32:
        return MakeU32(static_cast<u32>(ToS32(u32a(0)) >> (u32a(1) & 31)));
    case Opcode::ShiftRightArithmetic64:
        return MakeU64(static_cast<u64>(static_cast<s64>(u64a(0)) >> (u32a(1) & 63)));
    case Opcode::BitwiseAnd32:
        return MakeU32(u32a(0) & u32a(1));
    case Opcode::BitwiseAnd64:
        return MakeU64(u64a(0) & u64a(1));
    case Opcode::BitwiseOr32:
        return MakeU32(u32a(0) | u32a(1));
    case Opcode::BitwiseOr64:
        return MakeU64(u64a(0) | u64a(1));
    case Opcode::BitwiseXor32:
        return MakeU32(u32a(0) ^ u32a(1));
    case Opcode::BitwiseXor64:
        return MakeU64(u64a(0) ^ u64a(1));
    case Opcode::BitwiseNot32:
        return MakeU32(~u32a(0));
    case Opcode::BitwiseNot64:
        return MakeU64(~u64a(0));
    case Opcode::BitFieldInsert32: {
        // Unlike the extracts, an insert does not throw for a field that reaches past the word:
        // the offset wraps at 32 and the count is cut to what is left. Offset 28 with count 8
        // replaces the top four bits only.
        const u32 offset = u32a(2) & 31;
        const u32 count = std::min(u32a(3), 32 - offset);
        // A count of 32 is possible only with offset 0 and needs its own mask, since a shift by
        // the full width is undefined. A count of 0 gives an empty mask and returns the base
        // unchanged.
        const u32 mask = (count == 32 ? ~0u : ((1u << count) - 1)) << offset;
        return MakeU32((u32a(0) & ~mask) | ((u32a(1) << offset) & mask));
    }
    case Opcode::BitFieldInsert64: {
        const u32 offset = u32a(2) & 63;
        const u32 count = std::min(u32a(3), 64 - offset);
        const u64 mask = (count == 64 ? ~0ull : ((1ull << count) - 1)) << offset;
        return MakeU64((u64a(0) & ~mask) | ((u64a(1) << offset) & mask));
    }
    case Opcode::BitFieldSExtract:
        return MakeU32(BitFieldExtract(u32a(0), u32a(1), u32a(2), true, op));
    case Opcode::BitFieldUExtract:
        return MakeU32(BitFieldExtract(u32a(0), u32a(1), u32a(2), false, op));
    case Opcode::BitReverse32: {
        u32 value = u32a(0);
        u32 result = 0;
        // Takes bits from the low end and pushes them in from below, so the first one taken ends
        // up highest: 1 becomes 0x80000000.
        for (int i = 0; i < 32; ++i, value >>= 1) {
            result = (result << 1) | (value & 1);
        }
        return MakeU32(result);
    }
    case Opcode::BitCount32:
        return MakeU32(static_cast<u32>(std::popcount(u32a(0))));
    case Opcode::BitCount64:
        return MakeU32(static_cast<u32>(std::popcount(u64a(0))));
    case Opcode::FindSMsb32: {
        const s32 value = ToS32(u32a(0));
        // For a signed value the highest bit that differs from the sign is wanted, so negatives
        // are complemented first. -8 becomes 7 and gives 2; 0 and -1 both end up as zero and give
        // 0xFFFFFFFF.
        return MakeU32(FindMsb(static_cast<u32>(value < 0 ? ~value : value), 32));
    }
    case Opcode::FindUMsb32:
        return MakeU32(FindMsb(u32a(0), 32));
    case Opcode::FindUMsb64:
        return MakeU32(FindMsb(u64a(0), 64));
    case Opcode::FindILsb32:
        // Zero is tested separately because countr_zero would return the width, 32, and not the
        // all-ones answer used for no bit found.
        return MakeU32(u32a(0) == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countr_zero(u32a(0))));
    case Opcode::FindILsb64:
        return MakeU32(u64a(0) == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countr_zero(u64a(0))));
    case Opcode::SMin32:
        return MakeU32(static_cast<u32>(std::min(ToS32(u32a(0)), ToS32(u32a(1)))));
    case Opcode::UMin32:
        return MakeU32(std::min(u32a(0), u32a(1)));
    case Opcode::SMax32:
        return MakeU32(static_cast<u32>(std::max(ToS32(u32a(0)), ToS32(u32a(1)))));
    case Opcode::UMax32:
        return MakeU32(std::max(u32a(0), u32a(1)));
    case Opcode::SMinTri32:
        return MakeU32(
            static_cast<u32>(std::min({ToS32(u32a(0)), ToS32(u32a(1)), ToS32(u32a(2))})));
    case Opcode::UMinTri32:
        return MakeU32(std::min({u32a(0), u32a(1), u32a(2)}));
    case Opcode::SMaxTri32:
        return MakeU32(
            static_cast<u32>(std::max({ToS32(u32a(0)), ToS32(u32a(1)), ToS32(u32a(2))})));
    case Opcode::UMaxTri32:
        return MakeU32(std::max({u32a(0), u32a(1), u32a(2)}));
    case Opcode::SMedTri32:
        return MakeU32(static_cast<u32>(Med3(ToS32(u32a(0)), ToS32(u32a(1)), ToS32(u32a(2)))));
    case Opcode::UMedTri32:
        return MakeU32(Med3(u32a(0), u32a(1), u32a(2)));
    case Opcode::SClamp32:
        // The upper bound is applied last and wins if the bounds are crossed, as in the float
        // clamp.
        return MakeU32(
            static_cast<u32>(std::min(std::max(ToS32(u32a(0)), ToS32(u32a(1))), ToS32(u32a(2)))));
    case Opcode::UClamp32:
        return MakeU32(std::min(std::max(u32a(0), u32a(1)), u32a(2)));

    // Comparisons and logic
    case Opcode::FPOrdEqual32:
        return MakeU1(f32a(0) == f32a(1));
    case Opcode::FPOrdEqual64:
        return MakeU1(f64a(0) == f64a(1));
    case Opcode::FPUnordEqual32:
        // The unordered comparisons are true when an operand is a NaN. `!=` is true for NaN as
        // well, so its negation alone would give false and the explicit test is needed.
        return MakeU1(!(f32a(0) != f32a(1)) || std::isunordered(f32a(0), f32a(1)));
    case Opcode::FPUnordEqual64:
        return MakeU1(!(f64a(0) != f64a(1)) || std::isunordered(f64a(0), f64a(1)));
    case Opcode::FPOrdNotEqual32:
        // Ordered inequality has to be false for NaN, which plain `!=` is not; islessgreater is
        // true only for a real difference.
        return MakeU1(std::islessgreater(f32a(0), f32a(1)));
    case Opcode::FPOrdNotEqual64:
        return MakeU1(std::islessgreater(f64a(0), f64a(1)));
    case Opcode::FPUnordNotEqual32:
        return MakeU1(f32a(0) != f32a(1));
    case Opcode::FPUnordNotEqual64:
        return MakeU1(f64a(0) != f64a(1));
    case Opcode::FPOrdLessThan32:
        return MakeU1(f32a(0) < f32a(1));
    case Opcode::FPOrdLessThan64:
        return MakeU1(f64a(0) < f64a(1));
    case Opcode::FPUnordLessThan32:
        // Negating the opposite comparison gives the unordered form: with a NaN `>=` is false, so
        // the result is true. Rewriting it as `<` would turn it into the ordered comparison.
        return MakeU1(!(f32a(0) >= f32a(1)));
    case Opcode::FPUnordLessThan64:
        return MakeU1(!(f64a(0) >= f64a(1)));
    case Opcode::FPOrdGreaterThan32:
        return MakeU1(f32a(0) > f32a(1));
    case Opcode::FPOrdGreaterThan64:
        return MakeU1(f64a(0) > f64a(1));
    case Opcode::FPUnordGreaterThan32:
        return MakeU1(!(f32a(0) <= f32a(1)));
    case Opcode::FPUnordGreaterThan64:
        return MakeU1(!(f64a(0) <= f64a(1)));
    case Opcode::FPOrdLessThanEqual32:
        return MakeU1(f32a(0) <= f32a(1));
    case Opcode::FPOrdLessThanEqual64:
        return MakeU1(f64a(0) <= f64a(1));
    case Opcode::FPUnordLessThanEqual32:
        return MakeU1(!(f32a(0) > f32a(1)));
    case Opcode::FPUnordLessThanEqual64:
        return MakeU1(!(f64a(0) > f64a(1)));
    case Opcode::FPOrdGreaterThanEqual32:
        return MakeU1(f32a(0) >= f32a(1));
    case Opcode::FPOrdGreaterThanEqual64:
        return MakeU1(f64a(0) >= f64a(1));
    case Opcode::FPUnordGreaterThanEqual32:
        return MakeU1(!(f32a(0) < f32a(1)));
    case Opcode::FPUnordGreaterThanEqual64:
        return MakeU1(!(f64a(0) < f64a(1)));
    case Opcode::SLessThan32:
        return MakeU1(ToS32(u32a(0)) < ToS32(u32a(1)));
    case Opcode::SLessThan64:
        return MakeU1(static_cast<s64>(u64a(0)) < static_cast<s64>(u64a(1)));
    case Opcode::ULessThan32:
        return MakeU1(u32a(0) < u32a(1));
    case Opcode::ULessThan64:
        return MakeU1(u64a(0) < u64a(1));
    case Opcode::IEqual32:
        return MakeU1(u32a(0) == u32a(1));
    case Opcode::IEqual64:
        return MakeU1(u64a(0) == u64a(1));
    case Opcode::SLessThanEqual32:
        return MakeU1(ToS32(u32a(0)) <= ToS32(u32a(1)));
    case Opcode::SLessThanEqual64:
        return MakeU1(static_cast<s64>(u64a(0)) <= static_cast<s64>(u64a(1)));
    case Opcode::ULessThanEqual32:
        return MakeU1(u32a(0) <= u32a(1));
    case Opcode::ULessThanEqual64:
        return MakeU1(u64a(0) <= u64a(1));
    case Opcode::SGreaterThan32:
        return MakeU1(ToS32(u32a(0)) > ToS32(u32a(1)));
    case Opcode::SGreaterThan64:
        return MakeU1(static_cast<s64>(u64a(0)) > static_cast<s64>(u64a(1)));
    case Opcode::UGreaterThan32:
        return MakeU1(u32a(0) > u32a(1));
    case Opcode::UGreaterThan64:
        return MakeU1(u64a(0) > u64a(1));
    case Opcode::INotEqual32:
        return MakeU1(u32a(0) != u32a(1));
    case Opcode::INotEqual64:
        return MakeU1(u64a(0) != u64a(1));
    case Opcode::SGreaterThanEqual32:
        return MakeU1(ToS32(u32a(0)) >= ToS32(u32a(1)));
    case Opcode::SGreaterThanEqual64:
        return MakeU1(static_cast<s64>(u64a(0)) >= static_cast<s64>(u64a(1)));
    case Opcode::UGreaterThanEqual32:
        return MakeU1(u32a(0) >= u32a(1));
    case Opcode::UGreaterThanEqual64:
        return MakeU1(u64a(0) >= u64a(1));
    case Opcode::LogicalOr:
        return MakeU1(a(0).U1() || a(1).U1());
    case Opcode::LogicalAnd:
        return MakeU1(a(0).U1() && a(1).U1());
    case Opcode::LogicalXor:
        return MakeU1(a(0).U1() != a(1).U1());
    case Opcode::LogicalNot:
        return MakeU1(!a(0).U1());

    case Opcode::CubeFaceIndex: {
        // The face of the major axis (z before y before x on ties), odd for a negative axis.
        const LaneValue v = a(0);
        const f32 x = v.F32(0);
        const f32 y = v.F32(1);
        const f32 z = v.F32(2);
        // The `>=` tests settle ties by their order: (1, 1, -1) goes to z and gives face 5, and
        // (1, 1, 0) goes to y and gives face 2. x is chosen only when it is strictly the largest.
        if (std::fabs(z) >= std::fabs(y) && std::fabs(z) >= std::fabs(x)) {
            return MakeF32(z < 0.0f ? 5.0f : 4.0f);
        }
        if (std::fabs(y) >= std::fabs(x)) {
            return MakeF32(y < 0.0f ? 3.0f : 2.0f);
        }
        return MakeF32(x < 0.0f ? 1.0f : 0.0f);
    }

    // Conversions (out-of-range float-to-integer conversions are undefined on the host)
    case Opcode::ConvertS32F32:
        return MakeU32(ConvertToS32(f32a(0), op));
    case Opcode::ConvertS32F64:
        return MakeU32(ConvertToS32(f64a(0), op));
    case Opcode::ConvertU32F32:
        return MakeU32(ConvertToU32(f32a(0), op));
    case Opcode::ConvertF16F32:
        return MakeF16(f32a(0));
    case Opcode::ConvertF32F16:
        return MakeF32(HalfToFloat(static_cast<u16>(a(0).c[0])));
    case Opcode::ConvertF32F64:
        return MakeF32(static_cast<f32>(f64a(0)));
    case Opcode::ConvertF64F32:
        return MakeF64(static_cast<f64>(f32a(0)));
    case Opcode::ConvertF32S32:
        return MakeF32(static_cast<f32>(ToS32(u32a(0))));
    case Opcode::ConvertF32U32:
        return MakeF32(static_cast<f32>(u32a(0)));
    case Opcode::ConvertF64S32:
        return MakeF64(static_cast<f64>(ToS32(u32a(0))));
    case Opcode::ConvertF64U32:
        return MakeF64(static_cast<f64>(u32a(0)));
    case Opcode::ConvertF32U16:
        return MakeF32(static_cast<f32>(static_cast<u16>(a(0).c[0])));
    case Opcode::ConvertU16U32:
        return MakeU16(static_cast<u16>(u32a(0)));
    case Opcode::ConvertU32U16:
        return MakeU32(static_cast<u16>(a(0).c[0]));
    case Opcode::ConvertU64U32:
        return MakeU64(u32a(0));
    case Opcode::ConvertU8U32:
        return MakeU8(static_cast<u8>(u32a(0)));
    case Opcode::ConvertU32U8:
        return MakeU32(static_cast<u8>(a(0).c[0]));
    case Opcode::ConvertS32S8:
        // The byte is taken as signed and extended: 0x80 becomes 0xFFFFFF80, whereas ConvertU32U8
        // gives 0x80.
        return MakeU32(static_cast<u32>(static_cast<s32>(static_cast<s8>(a(0).c[0]))));
    case Opcode::ConvertS32S16:
        return MakeU32(static_cast<u32>(static_cast<s32>(static_cast<s16>(a(0).c[0]))));

    // Lanes
    case Opcode::LaneId:
        return MakeU32(lane);
    case Opcode::Ballot: {
        // Each lane builds the whole mask from the operand's results in all lanes, so every lane
        // returns the same value. Inactive lanes contribute 0 even if their operand is true.
        u64 mask = 0;
        for (u32 l = 0; l < num_lanes_; ++l) {
            if (active(l) && lane_of(0, l).U1()) {
                mask |= 1ull << l;
            }
        }
        return MakeU64(mask);
    }
    case Opcode::InverseBallot:
        // Tests the lane's own bit of the mask and does not ask whether the lane is active.
        return MakeU1(((u64a(0) >> lane) & 1) != 0);
    case Opcode::BallotFindLsb:
        return MakeU32(u64a(0) == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countr_zero(u64a(0))));
    case Opcode::MaskedBitCount32: {
        // The set bits of the mask word that belong to lanes below this one, within the low
        // (lanes 0-31) or high (lanes 32-63) half of the wave, plus the addend.
        const u32 base = a(2).U1() ? 32u : 0u;
        const u32 below = lane <= base ? 0u : std::min(lane - base, 32u);
        // A full half needs its own mask, as a shift by 32 is undefined.
        const u32 lanes = below == 32 ? ~0u : (1u << below) - 1;
        return MakeU32(static_cast<u32>(std::popcount(u32a(0) & lanes)) + u32a(1));
    }
    case Opcode::ReadFirstLane:
        return lane_of(0, first_active());
    case Opcode::ReadLane:
        // The lane number wraps at the lane count, and the lane read may be an inactive one.
        return lane_of(0, u32a(1));
    case Opcode::WriteLane: // (old, value, lane): the value replaces the old one in that lane
        return (u32a(2) % num_lanes_) == lane ? a(1) : a(0);
    case Opcode::QuadBroadcast:
        // Clears the low two bits to find the first lane of the quad, then adds the position: lane
        // 6 with operand 1 reads lane 5.
        return lane_of(0, (lane & ~3u) + (u32a(1) & 3));
    case Opcode::Shuffle:
        return lane_of(0, u32a(1));
    case Opcode::ShuffleXor:
        // An operand of 1 swaps neighbours and 3 reverses each group of four. A result beyond the
        // last lane wraps, as for the other lane reads.
        return lane_of(0, lane ^ u32a(1));
    case Opcode::GroupAny: {
        bool any = false;
        for (u32 l = 0; l < num_lanes_; ++l) {
            // Inactive lanes do not count, and with no active lane the result is false.
            any = any || (active(l) && lane_of(0, l).U1());
        }
        return MakeU1(any);
    }
    default:
        // An opcode without a rule stops the run, so a missing rule cannot pass for a result of
        // zero.
        throw EvaluationError(fmt::format("the evaluator has no rule for {}", op));
    }
}

} // namespace Shader::IR::Testing
