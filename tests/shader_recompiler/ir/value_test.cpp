// Values: types of instruction results, typed-value checks, hashing, equality, operand names and
// register arithmetic with their stops.

#include <bit>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {
namespace {

using Testing::BlockFixture;
using ::testing::ExitedWithCode;
using Testing::StopPattern;

TEST(Value, TypeOfInstructionResultsLooksThroughPhiAndVirtualRegisters) {
    BlockFixture f;
    // The last argument stores the result type in the phi itself. The opcode's fixed type is
    // Opaque, so a lookup by opcode alone would lose F32.
    const auto phi =
        f.block->PrependNewInst(f.block->end(), Opcode::Phi, {}, static_cast<u32>(Type::F32));
    EXPECT_EQ(Value{&*phi}.Type(), Type::F32);
    EXPECT_EQ(TypeOf(Opcode::Phi), Type::Opaque);

    // The result type of a register read comes from its operand: a register declared U1 makes the
    // read U1.
    const auto get = f.block->PrependNewInst(f.block->end(), Opcode::GetVirtualRegister,
                                             {Value{VirtualReg{5, Type::U1}}});
    EXPECT_EQ(Value{&*get}.Type(), Type::U1);

    const auto handle =
        f.block->PrependNewInst(f.block->end(), Opcode::ImageHandle, {Value{&*get}, Value{&*get}});
    EXPECT_EQ(Value{&*handle}.Type(), Type::Opaque);
    // An empty value counts as an immediate, so IsImmediate alone does not prove that there is a
    // payload.
    EXPECT_TRUE(Value{}.IsEmpty());
    EXPECT_TRUE(Value{}.IsImmediate());
    EXPECT_FALSE(Value{&*handle}.IsImmediate());
}

TEST(Value, ImmediatePayloads) {
    EXPECT_EQ(Value{u32{7}}.Raw(), 7u);
    EXPECT_EQ(Value{1.0f}.Raw(), 0x3F800000u);
    // The bits of -1.0f are 0xBF800000 with the top bit set, so a sign-extending store would show
    // up in the high half.
    EXPECT_EQ(Value{-1.0f}.Raw() >> 32, 0u) << "32-bit forms clear the high half";
    EXPECT_EQ(Value{u64{0x123456789abcdef0}}.U64(), 0x123456789abcdef0u);
    EXPECT_EQ(Value{2.5}.F64(), 2.5);
    EXPECT_TRUE(Value{true}.U1());
    EXPECT_EQ(Value{VirtualReg(3, Type::F32)}.VirtualReg(), VirtualReg(3, Type::F32));
}

TEST(TypedValue, AcceptsTypesWithinTheMask) {
    const U32U64 wide{Value{u64{1}}};
    EXPECT_EQ(wide.Type(), Type::U64);
    const U32 narrow{Value{u32{2}}};
    // Widening needs no check of the value's type, since a mask of U32 alone lies within U32|U64.
    const U32U64 widened = narrow;
    EXPECT_EQ(widened.U32(), 2u);
}

TEST(TypedValueDeathTest, MismatchStopsNamingMaskThenType) {
    EXPECT_EXIT({ [[maybe_unused]] U32 value{Value{u64{1}}}; }, ExitedWithCode(23),
                "TypedValue: " + StopPattern("Assertion Failed!\nIncompatible types U32 and U64"));
    // An empty value has type Void, which is outside the mask, so it cannot pass as a typed
    // operand.
    EXPECT_EXIT({ [[maybe_unused]] U32U64 value{Value{}}; }, ExitedWithCode(23),
                StopPattern("Incompatible types U32|U64 and Void"));
}

TEST(Value, HashMixesTagAndPayload) {
    // This is the seed that the formula below gives for a tag of zero; mixing in a zero payload as
    // well would double it.
    EXPECT_EQ(Value{}.Hash(), 0x9e3779b9u);
    const Value u{u32{7}};
    // Both values carry the payload bits 7 and differ only in tag, so the inequalities below fail
    // if the tag is ignored.
    const Value f{std::bit_cast<f32>(u32{7})};
    EXPECT_NE(u, f);
    EXPECT_NE(u.Hash(), f.Hash());
    EXPECT_EQ(u.Hash(), Value{u32{7}}.Hash());
    const u64 tag = 0x200;
    // For tag 0x200 the sum is 0x200000 + 0x20 + 0x9e3779b9 = 0x9e5779d9, and the xor makes the
    // seed 0x9e577bd9. The payload is then mixed in by the same step with the seed added, in 64
    // bits because the sum passes 32.
    const u64 seed = tag ^ ((tag << 12) + (tag >> 4) + 0x9e3779b9);
    EXPECT_EQ(u.Hash(), 7 ^ ((7ull << 12) + (7 >> 4) + 0x9e3779b9 + seed));

    BlockFixture fixture;
    const auto inst = fixture.block->PrependNewInst(fixture.block->end(), Opcode::GetExec, {});
    // An instruction result hashes to its bare address, with no tag mixed in.
    EXPECT_EQ(Value{&*inst}.Hash(), reinterpret_cast<u64>(&*inst));
}

TEST(Value, EqualityComparesAtTheTagsWidth) {
    // Two separate arrays have different addresses, so the values are equal only if the characters
    // are compared rather than the pointers.
    const char text_a[] = "lane %d";
    const char text_b[] = "lane %d";
    EXPECT_EQ(Value{text_a}, Value{text_b});
    EXPECT_NE(Value{text_a}, Value{"other"});
    EXPECT_EQ(Value{}, Value{});
    EXPECT_EQ(Value{ScalarReg{3}}, Value{ScalarReg{3}});
    EXPECT_NE(Value{ScalarReg{3}}, Value{VectorReg{3}});
    EXPECT_EQ(Value{Attribute::Param3}, Value{Attribute::Param0 + 3});
}

TEST(ValueDeathTest, HashAndEqualityStopOnTagsWithoutThem) {
    EXPECT_EXIT((void)Value{"text"}.Hash(), ExitedWithCode(23),
                "Hash: " + StopPattern("Unreachable code!\nInvalid type StringLiteral"));
    // Even identical operands stop, because equality has no comparison for the Patch tag.
    EXPECT_EXIT((void)(Value{Patch::TessellationLodTop} == Value{Patch::TessellationLodTop}),
                ExitedWithCode(23),
                "operator==: " + StopPattern("Unreachable code!\nInvalid type Patch"));
    // The constructor itself refuses Opaque, so no register of that type can reach a later pass.
    EXPECT_EXIT((void)VirtualReg(1, Type::Opaque), ExitedWithCode(23),
                "VirtualReg: Assertion Failed!\n");
}

TEST(Operands, Names) {
    EXPECT_EQ(NameOf(Attribute::RenderTarget0 + 7), "RenderTarget7");
    EXPECT_EQ(NameOf(Attribute::Position0 + 2), "Position2");
    EXPECT_EQ(NameOf(Attribute::Param31), "Param31");
    EXPECT_EQ(NameOf(Attribute::IsHelperInvocation), "IsHelperInvocation");
    // Numbers that fall in gaps of the enumeration get a placeholder name instead of a stop, so
    // printing them still works.
    EXPECT_EQ(NameOf(static_cast<Attribute>(10)), "<reserved attribute 10>");
    EXPECT_EQ(NameOf(static_cast<Attribute>(101)), "<reserved attribute 101>");
    EXPECT_EQ(NameOf(static_cast<Patch>(9)), "Component3");
    EXPECT_EQ(NameOf(Patch::TessellationLodInteriorV), "TessellationLodInteriorV");
}

TEST(Operands, RegisterArithmeticWithinRange) {
    // These sums land exactly on the bounds: 103 is the last scalar index, 255 the last vector
    // index and 0 the lowest. One step further stops, as the next test shows.
    EXPECT_EQ(static_cast<u32>(ScalarReg{102} + 1), 103u);
    EXPECT_EQ(static_cast<u32>(VectorReg{254} + 1), 255u);
    EXPECT_EQ(static_cast<u32>(VectorReg{5} + (-5)), 0u);
}

TEST(OperandsDeathTest, RegisterArithmeticOutOfRangeStops) {
    const std::string overflow = StopPattern("Unreachable code!\nOverflow on register arithmetic");
    const std::string underflow =
        StopPattern("Unreachable code!\nUnderflow on register arithmetic");
    EXPECT_EXIT((void)(Attribute::Param31 + 1), ExitedWithCode(23), overflow);
    EXPECT_EXIT((void)(Attribute::Position0 + (-13)), ExitedWithCode(23), underflow);
    EXPECT_EXIT((void)(ScalarReg{103} + 1), ExitedWithCode(23), overflow);
    EXPECT_EXIT((void)(VectorReg{255} + 1), ExitedWithCode(23), overflow);
    EXPECT_EXIT((void)(VectorReg{0} + (-1)), ExitedWithCode(23), underflow);
}

} // namespace
} // namespace Shader::IR
