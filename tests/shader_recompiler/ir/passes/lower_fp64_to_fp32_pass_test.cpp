// Float64 lowering: opcodes become their 32-bit twins, F64 immediates the nearest F32, and the
// rebuilt double packs convert like an independent C++ conversion (truncating toward zero, with
// out-of-range magnitudes saturated and NaNs kept).

#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::LowerFp64ToFp32Pass;

TEST(LowerFp64ToFp32Pass, OperationsBecomeTheir32BitTwins) {
    ProgramFixture f;
    Block* const b = f.NewBlock();
    const VirtualReg reg{0, Type::F64};
    Inst* const x = f.Add(b, Opcode::GetVirtualRegister, {Value{reg}});
    Inst* const product = f.Add(b, Opcode::FPMul64, {V(x), Value{0.1}});
    Inst* const nan = f.Add(b, Opcode::FPIsNan64, {V(product)});
    Inst* const narrowed = f.Add(b, Opcode::ConvertF32F64, {V(product)});
    Inst* const widened = f.Add(b, Opcode::ConvertF64F32, {V(narrowed)});
    Inst* const as_int = f.Add(b, Opcode::ConvertS32F64, {V(widened)});
    f.Add(b, Opcode::StoreBufferU32, {Imm(0), Imm(0), V(as_int)});
    f.Add(b, Opcode::ConditionRef, {V(nan)});
    LowerFp64ToFp32Pass(f.program);
    // 0.1 becomes the float nearest to it.
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = GetVirtualRegister r0:F64
  %1 = FPMul32 %0, 0.1f
  %2 = FPIsNan32 %1
  Void
  Void
  %3 = ConvertS32F32 %1
  StoreBufferU32 0, 0, %3
  %4 = ConditionRef %2
)");
    EXPECT_EQ(product->Arg(1).Tag(), Type::F32);
    EXPECT_EQ(product->Arg(1).F32(), static_cast<f32>(0.1));
    EXPECT_EQ(TypeOf(nan->GetOpcode()), Type::U1);
}

/// The float a double narrows to: truncation toward zero; a magnitude below the smallest normal
/// float gives a signed zero, one past the largest a signed infinity; a NaN stays a NaN.
u32 NarrowReference(f64 value) {
    const u32 sign = std::signbit(value) ? 0x80000000u : 0u;
    if (std::isnan(value)) {
        return 0x7FC00000u; // compared as "a NaN"
    }
    if (std::fabs(value) < std::numeric_limits<f32>::min()) {
        return sign;
    }
    if (std::fabs(value) > std::numeric_limits<f32>::max()) {
        // Past the largest float, but below the next power of two, truncation would keep it:
        // only a magnitude that truncates past FLT_MAX saturates.
        if (std::fabs(value) < std::ldexp(1.0, 128)) {
            return sign | 0x7F7FFFFFu;
        }
        return sign | 0x7F800000u;
    }
    const int saved = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    volatile f64 source = value;
    volatile f32 narrowed = static_cast<f32>(source);
    std::fesetround(saved);
    return std::bit_cast<u32>(static_cast<f32>(narrowed));
}

/// The double pattern of a float: its value for normal numbers, zeros, infinities and NaNs; a
/// subnormal keeps its fraction bits under a zero exponent.
u64 WidenReference(f32 value) {
    const u32 bits = std::bit_cast<u32>(value);
    if (std::fpclassify(value) == FP_SUBNORMAL) {
        return (u64{bits >> 31} << 63) | (u64{bits & 0x7FFFFFu} << 29);
    }
    return std::bit_cast<u64>(static_cast<f64>(value));
}

struct PackFixture : ProgramFixture {
    Block* b = NewBlock();

    /// PackDouble2x32 of the double's words, lowered and evaluated: the float's bits.
    u32 Narrow(f64 value) {
        const u64 bits = std::bit_cast<u64>(value);
        Inst* const words = Add(b, Opcode::CompositeConstructU32x2,
                                {Imm(static_cast<u32>(bits)), Imm(static_cast<u32>(bits >> 32))});
        Inst* const pack = Add(b, Opcode::PackDouble2x32, {V(words)});
        Inst* const user = Add(b, Opcode::StoreBufferF32, {Imm(0), Imm(0), V(pack)});
        LowerFp64ToFp32Pass(program);
        EXPECT_EQ(pack->GetOpcode(), Opcode::Void);
        Evaluator evaluator;
        evaluator.Buffer(0).assign(16, 0);
        evaluator.Run(*b);
        return evaluator.Get(user->Arg(2)).U32();
    }

    /// UnpackDouble2x32 of a float, lowered and evaluated: the double pattern.
    u64 Widen(f32 value) {
        Inst* const unpack = Add(b, Opcode::UnpackDouble2x32, {Value{value}});
        Inst* const user = Add(b, Opcode::StoreBufferU32x2, {Imm(0), Imm(0), V(unpack)});
        LowerFp64ToFp32Pass(program);
        Evaluator evaluator;
        evaluator.Buffer(0).assign(16, 0);
        evaluator.Run(*b);
        const LaneValue words = evaluator.Get(user->Arg(2));
        return words.U64(0) | (words.U64(1) << 32);
    }
};

void ExpectNarrowing(f64 value) {
    const u32 got = PackFixture{}.Narrow(value);
    const u32 want = NarrowReference(value);
    if (std::isnan(value)) {
        EXPECT_TRUE(std::isnan(std::bit_cast<f32>(got))) << std::hex << got;
        EXPECT_EQ(got >> 31, std::bit_cast<u64>(value) >> 63);
    } else {
        EXPECT_EQ(got, want) << value;
    }
}

TEST(LowerFp64ToFp32Pass, PackDoubleNarrowsLikeATruncatingSaturatingConversion) {
    const f64 inf = std::numeric_limits<f64>::infinity();
    for (const f64 value :
         {1.0, -2.0, 0.0, -0.0, inf, -inf, std::nan(""), 0.1, -1e-30, 1e-300, -1e300, 3.5e38,
          3.4028235677973366e38, 1.1754942e-38, std::bit_cast<f64>(0x7FF0000000000001ULL),
          std::bit_cast<f64>(0xFFF0000010000000ULL), std::numeric_limits<f64>::denorm_min()}) {
        ExpectNarrowing(value);
    }
    EXPECT_EQ(PackFixture{}.Narrow(1.0), 0x3F800000u);
    EXPECT_EQ(PackFixture{}.Narrow(-2.0), 0xC0000000u);
    EXPECT_EQ(PackFixture{}.Narrow(inf), 0x7F800000u);
    std::mt19937_64 random{9103};
    for (u32 i = 0; i < 2000; ++i) {
        // Exponents around the float range, every fraction pattern.
        const u64 exponent = 1023 - 160 + random() % 320;
        const u64 bits = (random() & 0x800FFFFFFFFFFFFFULL) | (exponent << 52);
        ExpectNarrowing(std::bit_cast<f64>(bits));
    }
}

TEST(LowerFp64ToFp32Pass, UnpackDoubleWidensExactly) {
    for (const f32 value :
         {1.0f, 0.5f, -2.0f, 0.0f, -0.0f, std::numeric_limits<f32>::infinity(),
          std::numeric_limits<f32>::max(), std::numeric_limits<f32>::min(),
          std::numeric_limits<f32>::denorm_min(), std::bit_cast<f32>(0x3F800007u)}) {
        EXPECT_EQ(PackFixture{}.Widen(value), WidenReference(value)) << value;
    }
    EXPECT_EQ(PackFixture{}.Widen(1.0f), 0x3FF0000000000000ULL);
    EXPECT_EQ(PackFixture{}.Widen(std::bit_cast<f32>(0x3F800007u)) & 0xFFFFFFFFu, 7u << 29);
    const u64 nan = PackFixture{}.Widen(std::numeric_limits<f32>::quiet_NaN());
    EXPECT_TRUE(std::isnan(std::bit_cast<f64>(nan)));
    std::mt19937 random{9104};
    for (u32 i = 0; i < 2000; ++i) {
        const f32 value = std::bit_cast<f32>(static_cast<u32>(random()));
        const u64 got = PackFixture{}.Widen(value);
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(std::bit_cast<f64>(got)));
        } else {
            EXPECT_EQ(got, WidenReference(value)) << value;
        }
    }
}

TEST(LowerFp64ToFp32PassDeathTest, PhisStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ProgramFixture f;
            Block* const b = f.NewBlock();
            f.AddPhi(b, Type::U32, {{b, Imm(1)}});
            LowerFp64ToFp32Pass(f.program);
        },
        ::testing::ExitedWithCode(23), "Cannot transition into Phi");
}

} // namespace
} // namespace Shader::IR::Testing
