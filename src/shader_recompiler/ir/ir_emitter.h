#pragma once

// The one way to make IR instructions. An emitter is bound to a block and a position in it; every
// operation makes its instructions immediately before that position, in the order of the calls,
// checks its operands' types, picks the opcode for them and stops the process on a type it has no
// opcode for. An emitter is two words and owns nothing.

#include <array>
#include <concepts>
#include <cstddef>
#include <source_location>
#include <span>
#include <tuple>
#include <type_traits>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/buffer_inst_info.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/number_format.h"

namespace Shader::IR {

/// Stops the process: "Invalid type = {type}, functionName = {the failing operation's
/// signature}, line = {its line}".
[[noreturn]] void ThrowInvalidType(Type type,
                                   std::source_location loc = std::source_location::current());

class IREmitter {
public:
    /// Appends to the end of `block`.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    /// Inserts immediately before `insertion_point_` in `block_`.
    IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}
    /// Inserts immediately before `inst`, in its block.
    explicit IREmitter(Inst& inst)
        : block{inst.GetParent()}, insertion_point{InstructionList::IteratorTo(inst)} {}

    Block* block;
    Block::iterator insertion_point;

    /// Makes `op` with the given argument Values (optionally preceded by the 32-bit flags word:
    /// an integer or a 4-byte record such as BufferInstInfo) and returns its result as T, checked
    /// when T is a typed value. N, when given, must equal the number of arguments.
    template <typename T = Value, std::size_t N = static_cast<std::size_t>(-1), typename... Args>
    T MakeInst(Opcode op, const Args&... args) {
        if constexpr (FirstIsFlags<Args...>()) {
            return MakeWithFlags<T, N>(op, args...);
        } else {
            static_assert(N == static_cast<std::size_t>(-1) || N == sizeof...(Args));
            static_assert((std::is_convertible_v<Args, Value> && ...),
                          "arguments are Values; only the first may be a flags word");
            const std::array<Value, sizeof...(Args)> values{Value(args)...};
            return Make<T>(op, values, 0);
        }
    }

    // Registers and hardware state
    [[nodiscard]] U32 GetScalarReg(IR::ScalarReg reg);
    [[nodiscard]] U32 GetVectorReg(IR::VectorReg reg);
    void SetScalarReg(IR::ScalarReg reg, const U32F32& value);
    void SetVectorReg(IR::VectorReg reg, const U32F32& value);
    [[nodiscard]] U1 GetExec();
    [[nodiscard]] U32 GetVccLo();
    void SetScc(const U1& value);

    // Attributes
    [[nodiscard]] F32 GetAttribute(IR::Attribute attribute, u32 comp = 0, u32 index = 0);
    [[nodiscard]] U32 GetAttributeU32(IR::Attribute attribute, u32 comp = 0);
    void SetAttribute(IR::Attribute attribute, const F32& value, u32 comp = 0);

    // Bit casts and ballots
    [[nodiscard]] F32 BitCastF32U32(const U32& value);
    [[nodiscard]] U32 BitCastU32F32(const F32& value);
    [[nodiscard]] U64 Ballot(const U1& value);
    [[nodiscard]] U1 InverseBallot(const U64& value);

    // Floating-point arithmetic
    [[nodiscard]] F32F64 FPAdd(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPSub(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMul(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPDiv(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMax(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMin(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPClamp(const F32F64& value, const F32F64& min_value,
                                 const F32F64& max_value);
    [[nodiscard]] F32F64 FPAbs(const F32F64& value);
    [[nodiscard]] F32F64 FPNeg(const F32F64& value);
    [[nodiscard]] F32F64 FPRecip(const F32F64& value);
    [[nodiscard]] F32F64 FPRecipSqrt(const F32F64& value);
    [[nodiscard]] F32F64 FPSaturate(const F32F64& value);
    [[nodiscard]] F32F64 FPRoundEven(const F32F64& value);
    [[nodiscard]] F32F64 FPFloor(const F32F64& value);
    [[nodiscard]] F32F64 FPCeil(const F32F64& value);
    [[nodiscard]] F32F64 FPTrunc(const F32F64& value);
    [[nodiscard]] F32F64 FPFract(const F32F64& value);
    [[nodiscard]] F32F64 FPFrexpSig(const F32F64& value);
    [[nodiscard]] U32 FPFrexpExp(const F32F64& value);
    [[nodiscard]] U1 FPIsNan(const F32F64& value);
    [[nodiscard]] U1 FPIsInf(const F32F64& value);

    // Floating-point comparisons (every caller asks for the ordered forms)
    [[nodiscard]] U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);

    // Integer arithmetic and logic
    [[nodiscard]] U32U64 IAdd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 ISub(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 IMul(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 INeg(const U32U64& value);
    [[nodiscard]] U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseXor(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseNot(const U32U64& value);
    [[nodiscard]] U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                        const U32& count);
    [[nodiscard]] U32 BitCount(const U32U64& value);
    [[nodiscard]] U32 FindUMsb(const U32U64& value);
    [[nodiscard]] U32 FindILsb(const U32U64& value);

    // Integer comparisons
    [[nodiscard]] U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 INotEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);

    // Conversions; the first argument is the result width in bits
    [[nodiscard]] U32U64 ConvertFToS(std::size_t bitsize, const F32F64& value);
    [[nodiscard]] U32U64 ConvertFToU(std::size_t bitsize, const F32F64& value);
    [[nodiscard]] Value FPConvert(std::size_t result_bitsize, const Value& value);
    [[nodiscard]] Value UConvert(std::size_t result_bitsize, const Value& value);
    [[nodiscard]] Value SConvert(std::size_t result_bitsize, const Value& value);

    // Composites, select and packing
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                           const Value& e4);
    [[nodiscard]] Value CompositeConstruct(std::span<const Value> values);
    [[nodiscard]] Value CompositeExtract(const Value& vector, std::size_t element);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t e1,
                                         std::size_t e2, std::size_t e3, std::size_t e4);
    [[nodiscard]] Value Select(const U1& condition, const Value& true_value,
                               const Value& false_value);
    [[nodiscard]] U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    /// Three unsigned small floats (F32x3) in one dword; Float only.
    [[nodiscard]] U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    /// 10/10/10/2 fields (F32x4) in one dword; Unorm, Snorm, Uint or Sint.
    [[nodiscard]] U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

    // Shared memory and the global data share (is_gds selects the latter)
    [[nodiscard]] U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicCmpSwap(const U32& address, const U32U64& value,
                                             const U32U64& compare, bool is_gds);
    [[nodiscard]] Value LoadShared(int bit_size, const U32& address, bool is_gds);
    void WriteShared(int bit_size, const Value& value, const U32& address, bool is_gds);

    // Buffers (the flags word is the BufferInstInfo)
    [[nodiscard]] U16 LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info);
    /// LoadBufferF32 to LoadBufferF32x4 for 1 to 4 dwords.
    [[nodiscard]] Value LoadBufferF32(u32 num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    /// StoreBufferF32 to StoreBufferF32x4 for 1 to 4 dwords.
    void StoreBufferF32(u32 num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicIAdd(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicIMin(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicIMax(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, BufferInstInfo info);

private:
    template <typename... Args>
    using FirstOf = std::tuple_element_t<0, std::tuple<Args...>>;

    template <typename F>
    static constexpr bool IsFlagsWord() {
        return !std::is_convertible_v<F, Value> &&
               (std::is_integral_v<F> || std::is_enum_v<F> ||
                (std::is_trivially_copyable_v<F> && sizeof(F) == sizeof(u32)));
    }

    template <typename... Args>
    static constexpr bool FirstIsFlags() {
        if constexpr (sizeof...(Args) == 0) {
            return false;
        } else {
            return IsFlagsWord<FirstOf<Args...>>();
        }
    }

    template <typename F>
    static u32 FlagsBits(const F& flags) {
        if constexpr (std::is_integral_v<F> || std::is_enum_v<F>) {
            return static_cast<u32>(flags);
        } else {
            return std::bit_cast<u32>(flags);
        }
    }

    template <typename T, std::size_t N, typename F, typename... Rest>
    T MakeWithFlags(Opcode op, const F& flags, const Rest&... rest) {
        static_assert(N == static_cast<std::size_t>(-1) || N == sizeof...(Rest));
        static_assert((std::is_convertible_v<Rest, Value> && ...),
                      "arguments are Values; only the first may be a flags word");
        const std::array<Value, sizeof...(Rest)> values{Value(rest)...};
        return Make<T>(op, values, FlagsBits(flags));
    }

    template <typename T>
    T Make(Opcode op, std::span<const Value> args, u32 flags) {
        const auto it = block->PrependNewInst(insertion_point, op, args, flags);
        return T{Value{&*it}};
    }
};

/// The sRGB-to-linear decode of one channel.
[[nodiscard]] F32 SrgbToLinear(IREmitter& ir, const F32& value);

/// Rearranges a four-lane F32 vector by a GPU component mapping: per result lane a selector 0
/// (zero), 1 (one) or 4 to 7 (input lane x to w).
[[nodiscard]] Value SwizzleComponents(IREmitter& ir, const Value& vector,
                                      std::array<u8, 4> mapping);

} // namespace Shader::IR
