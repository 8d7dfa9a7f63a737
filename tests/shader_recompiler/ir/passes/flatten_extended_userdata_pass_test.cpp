// Flattening of extended user data: slots are shared by equal reads, address additions fold into
// offsets, user lists keep their order, and reads the walker cannot reach keep slot 0 with a
// Warning. Every flat buffer here is filled by the generated walker from tables in test memory.

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translator.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"
#include "shader_recompiler/ir/passes/srt_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::SHARP_SOURCE_BIT;

TEST(FlattenExtendedUserdataPass, EqualReadsShareASlotAndUserListsKeepTheirOrder) {
    SrtFixture f;
    const std::vector<u32> table = MakeTable(0xA, 64);
    f.PointAt(2, table.data());
    f.user[5] = 40; // a computed offset
    Inst* const r3 = f.Read(f.UserAddress(2), Imm(3));
    Inst* const r1 = f.Read(f.UserAddress(2), Imm(1));
    Inst* const computed = f.Read(f.UserAddress(2), V(f.UserData(5)));
    Inst* const r2 = f.Read(f.UserAddress(2), Imm(2));
    // The same pointer and offset through other instructions: one value number.
    Inst* const again = f.Read(f.UserAddress(2), Imm(3));
    f.Run();
    EXPECT_EQ(f.Slot(r1), 16);
    EXPECT_EQ(f.Slot(r2), 17);
    EXPECT_EQ(f.Slot(r3), 18);
    EXPECT_EQ(f.Slot(computed), 19);
    EXPECT_EQ(f.Slot(again), 18);
    EXPECT_EQ(f.info.flatbuf_size_dw, 20u);
    EXPECT_EQ(f.Flat(r1), table[1]);
    EXPECT_EQ(f.Flat(r2), table[2]);
    EXPECT_EQ(f.Flat(r3), table[3]);
    EXPECT_EQ(f.Flat(computed), table[40]);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(f.info.flatbuf[i], f.user[i]);
    }
}

TEST(FlattenExtendedUserdataPass, AddWithCarryAddressesFoldIntoTheDwordOffset) {
    SrtFixture f;
    const std::vector<u32> table = MakeTable(0xB, 64);
    f.PointAt(2, table.data());
    f.user[4] = 24; // a byte offset: 6 dwords
    const auto add_with_carry = [&](Value bytes) {
        Inst* const base_lo = f.UserData(2);
        Inst* const low = f.Op(Opcode::IAdd32, {V(base_lo), bytes});
        Inst* const carry = f.Op(Opcode::ULessThan32, {V(low), V(base_lo)});
        Inst* const carry_word = f.Op(Opcode::SelectU32, {V(carry), Imm(1), Imm(0)});
        Inst* const high = f.Op(Opcode::IAdd32, {V(f.UserData(3)), V(carry_word)});
        return f.Address(V(low), V(high));
    };
    Inst* const plus8 = add_with_carry(Imm(8));
    Inst* const a = f.Read(plus8, Imm(3));
    Inst* const b = f.Read(plus8, Imm(4)); // a second user of the same address
    Inst* const plus_x = f.Read(add_with_carry(V(f.UserData(4))), Imm(1));
    f.Run();
    EXPECT_EQ(a->Arg(1), Imm(5));
    EXPECT_EQ(b->Arg(1), Imm(6));
    EXPECT_EQ(plus8->Arg(0).Inst()->GetOpcode(), Opcode::GetUserData);
    // offset + (x >> 2), the old offset first.
    const Inst* const sum = plus_x->Arg(1).Inst();
    ASSERT_EQ(sum->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(sum->Arg(0), Imm(1));
    EXPECT_EQ(sum->Arg(1).Inst()->GetOpcode(), Opcode::ShiftRightLogical32);
    EXPECT_EQ(f.Flat(a), table[5]);
    EXPECT_EQ(f.Flat(b), table[6]);
    EXPECT_EQ(f.Flat(plus_x), table[7]);
}

TEST(FlattenExtendedUserdataPass, ConstantBufferReadsThatFeedOffsetsAreFlattenedFirstComeFirst) {
    SrtFixture f;
    // A V# in user data 0-3 whose base is `constants`; a table behind user data 4-5.
    std::vector<u32> constants = MakeTable(0xC, 16);
    constants[2] = 9;
    const std::vector<u32> table = MakeTable(0xD, 32);
    f.PointAt(0, constants.data());
    f.user[2] = 0;
    f.user[3] = 0;
    f.PointAt(4, table.data());
    Inst* const vsharp = f.Op(Opcode::CompositeConstructU32x4,
                              {V(f.UserData(0)), V(f.UserData(1)), V(f.UserData(2)),
                               V(f.UserData(3))});
    Inst* const index = f.Op(Opcode::ReadConstBuffer, {V(vsharp), Imm(2)});
    Inst* const read = f.Read(f.UserAddress(4), V(f.Op(Opcode::IAdd32, {V(index), Imm(1)})));
    // An index read copied only after the read that needs it: the read is left out.
    Inst* const late_index = f.Read(f.UserAddress(6), Imm(0));
    Inst* const late = f.Read(f.UserAddress(4), V(late_index));
    f.PointAt(6, constants.data());
    f.Run();
    EXPECT_EQ(index->Flags() & SHARP_SOURCE_BIT, 0u);
    EXPECT_EQ(f.Slot(index), 16);
    EXPECT_EQ(f.Flat(index), 9u);
    EXPECT_EQ(f.Flat(read), table[10]);
    EXPECT_NE(f.Slot(late_index), 0);
    EXPECT_EQ(f.Slot(late), 0);
}

TEST(FlattenExtendedUserdataPass, UnreachableReadsKeepNoSlotAndAreNamed) {
    SrtFixture f;
    // A base chosen per lane; a base computed without the carry idiom; an address that is also
    // used otherwise (its addition stays); nothing rooted in user data: no walker.
    Inst* const lane = f.Read(
        f.Address(V(f.Op(Opcode::ReadFirstLane, {V(f.UserData(2))})), V(f.UserData(3))), Imm(0));
    Inst* const sum = f.Read(
        f.Address(V(f.Op(Opcode::IAdd32, {V(f.UserData(2)), V(f.UserData(4))})), V(f.UserData(3))),
        Imm(1));
    Inst* const low = f.Op(Opcode::IAdd32, {V(f.UserData(2)), Imm(8)});
    Inst* const carry =
        f.Op(Opcode::SelectU32, {V(f.Op(Opcode::ULessThan32, {V(low), Imm(8)})), Imm(1), Imm(0)});
    Inst* const shared_address =
        f.Address(V(low), V(f.Op(Opcode::IAdd32, {V(f.UserData(3)), V(carry)})));
    Inst* const shared = f.Read(shared_address, Imm(2));
    f.Op(Opcode::CompositeExtractU32x2, {V(shared_address), Imm(0)});
    testing::internal::CaptureStderr();
    f.Run();
    const std::string log = testing::internal::GetCapturedStderr();
    for (const Inst* const read : {lane, sum, shared}) {
        EXPECT_EQ(f.Slot(read), 0);
        EXPECT_NE(log.find(fmt::format("ReadConst at {:#x} in shader 0x00000000000005a7 has no "
                                       "flat-buffer slot",
                                       reinterpret_cast<uintptr_t>(read))),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(shared_address->Arg(0), V(low)); // left unsimplified
    EXPECT_EQ(f.info.srt_walker, nullptr);
    EXPECT_EQ(f.info.flatbuf_size_dw, 16u);
    EXPECT_EQ(f.info.flatbuf.size(), 16u);
}

TEST(FlattenExtendedUserdataPass, ScalarLoadsFromTheTranslatorReachTheirTables) {
    // s_load_dwordx4 s[4:7], s[2:3], s10 and s_load_dword s8, s[4:5], s11 (byte offsets 8 and 4
    // in user data 10 and 11): a table behind user data 2-3 holding a pointer, and a dword read
    // through that pointer. Register offsets keep every offset computed, so no constant folding
    // is needed before the pass.
    SrtFixture f;
    std::vector<u32> inner = MakeTable(0xE, 8);
    std::vector<u32> outer = MakeTable(0xF, 8);
    const u64 inner_address = reinterpret_cast<u64>(inner.data());
    outer[2] = static_cast<u32>(inner_address);
    outer[3] = static_cast<u32>(inner_address >> 32);
    f.PointAt(2, outer.data());
    f.user[10] = 8;
    f.user[11] = 4;
    const RuntimeInfo runtime_info{};
    const Profile profile{};
    Gcn::Translator translator{f.info, runtime_info, profile};
    IREmitter ir{*f.b};
    for (u32 reg = 0; reg < 16; ++reg) {
        ir.SetScalarReg(static_cast<ScalarReg>(reg), IR::U32{V(f.UserData(reg))});
    }
    translator.SetBlock(*f.b);
    const std::vector<u32> words{0xC082020A, 0xC004040B};
    Gcn::CodeSlice slice{words.data(), words.data() + words.size()};
    Gcn::InstructionDecoder decoder;
    for (int i = 0; i < 2; ++i) {
        translator.EmitScalarMemory(decoder.decodeInstruction(slice));
    }
    f.ComputePostOrder();
    Optimization::SsaRewritePass(f.program);
    f.Run();
    std::vector<u32> copied;
    for (const Inst& inst : f.b->Instructions()) {
        if (inst.GetOpcode() == Opcode::ReadConst) {
            ASSERT_NE(f.Slot(&inst), 0);
            copied.push_back(f.Flat(&inst));
        }
    }
    EXPECT_EQ(copied, (std::vector<u32>{outer[2], outer[3], outer[4], outer[5], inner[1]}));
}

} // namespace
} // namespace Shader::IR::Testing
