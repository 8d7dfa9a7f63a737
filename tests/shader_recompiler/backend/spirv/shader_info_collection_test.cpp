// Shader info collection: the opcode -> usage table, masks, buffer records and the
// direct-memory-access switch.

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/backend/spirv/shader_info_collection.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"

namespace {

using namespace ZqTest;
using Shader::Info;
using Shader::IR::Opcode;
using Shader::IR::Value;

/// A program of one block holding the given instructions, in post order too.
struct InfoProgram : TestProgram {
    // The member initializer runs after the TestProgram base is built and before the constructor
    // body, so the block already exists when the body lists it.
    IR::Block* block = NewBlock();
    InfoProgram() { program.post_order_blocks.push_back(block); }
    /// An instruction with placeholder u32 arguments (their values do not matter to the pass).
    IR::Inst* AddAny(Opcode op, u32 flags = 0) {
        // The argument count comes from the opcode itself, so one helper serves opcodes of any
        // arity. A test that depends on argument types has to build its own list, since these are
        // all u32.
        std::vector<Value> args(IR::NumArgsOf(op), Value{0u});
        // Inserting before end() appends, so instructions stand in the order of the AddAny calls.
        return &*block->PrependNewInst(block->end(), op, args, flags);
    }
    void Run() { Shader::Optimization::CollectShaderInfoPass(program); }
};

// One table row: an opcode run alone and the Info members it must set, held as member pointers. A
// null flag says that the opcode sets none of the checked flags.
struct FlagRow {
    Opcode op;
    bool Info::*flag;
    // A null pointer equals none of the members in the test's list, so rows with a single flag can
    // leave this out.
    bool Info::*also = nullptr;
};

class UsageFlag : public testing::TestWithParam<FlagRow> {};

// Each opcode gets a fresh program and each listed flag is compared both ways, so a flag set by
// mistake fails just like a missing one.
TEST_P(UsageFlag, OpcodeSetsItsFlagAndNoOther) {
    InfoProgram p;
    p.AddAny(GetParam().op);
    p.Run();
    // Only flags in this list are checked. A new table row whose flag is missing here would pass
    // whether or not the pass sets it, so extend both together.
    for (bool Info::*flag :
         {&Info::has_discard, &Info::uses_buffer_int64_atomics,
          &Info::uses_buffer_atomic_float_min_max, &Info::uses_image_atomic_float_min_max,
          &Info::uses_fp16, &Info::uses_fp64, &Info::uses_pack_10_11_11,
          &Info::uses_unpack_10_11_11, &Info::has_bitwise_xor, &Info::has_image_gather,
          &Info::has_image_query, &Info::has_storage_images, &Info::uses_group_nonuniform,
          &Info::uses_group_ballot, &Info::uses_group_quad, &Info::uses_group_shuffle,
          &Info::uses_shader_clock, &Info::uses_shared_int64_atomics}) {
        // For Ballot two flags are expected true and the other 16 false; for IAdd32, with both
        // pointers null, all 18 must be false.
        const bool expected = flag == GetParam().flag || flag == GetParam().also;
        EXPECT_EQ(p.info.*flag, expected) << IR::NameOf(GetParam().op);
    }
}

// Any 64-bit float result or argument, an immediate among them, needs the f64 type.
TEST(UsageFlags, Float64ResultsAndArgumentsMarkFloat64Use) {
    struct Case {
        Opcode op;
        std::vector<Value> args;
        bool fp64;
    };
    // The first two cases have a 64-bit float only among their arguments, the third only as its
    // result, and the last two nowhere, so each way of needing the type is tried alone.
    const std::vector<Case> cases{
        {Opcode::ConvertF32F64, {Value{2.0}}, true},
        {Opcode::FPOrdLessThan64, {Value{1.0}, Value{2.0}}, true},
        {Opcode::ConvertF64U32, {Value{7u}}, true},
        {Opcode::ConvertF32U32, {Value{7u}}, false},
        {Opcode::FPAdd32, {Value{1.0f}, Value{2.0f}}, false},
    };
    for (const Case& c : cases) {
        InfoProgram p;
        // AddAny would pass u32 zeros and hide the f64 immediates, so the instruction is built
        // from the case's own arguments.
        p.block->PrependNewInst(p.block->end(), c.op, c.args);
        p.Run();
        EXPECT_EQ(p.info.uses_fp64, c.fp64) << IR::NameOf(c.op);
        // The module declares what the constant needs.
        p.Syntax({BlockNode(p.block), ReturnNode()});
        // Emission comes after Run, so the module is built with the collected info in place, and a
        // missing type declaration shows up as a validation error.
        const ZqTest::ToolResult validation = ZqTest::ValidateSpirv(p.Emit());
        EXPECT_TRUE(validation.Ok()) << IR::NameOf(c.op) << validation.output;
    }
}

// ReadFirstLane and ReadLane expect the ballot flag alone, while WriteLane and the ballot opcodes
// expect the non-uniform flag too. The closing IAdd32 row is the control that must set nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageFlag,
    testing::Values(
        FlagRow{Opcode::Discard, &Info::has_discard},
        FlagRow{Opcode::DiscardCond, &Info::has_discard},
        FlagRow{Opcode::BufferAtomicIAdd64, &Info::uses_buffer_int64_atomics},
        FlagRow{Opcode::BufferAtomicSMin64, &Info::uses_buffer_int64_atomics},
        FlagRow{Opcode::BufferAtomicUMin64, &Info::uses_buffer_int64_atomics},
        FlagRow{Opcode::BufferAtomicSMax64, &Info::uses_buffer_int64_atomics},
        FlagRow{Opcode::BufferAtomicUMax64, &Info::uses_buffer_int64_atomics},
        FlagRow{Opcode::BufferAtomicFMin32, &Info::uses_buffer_atomic_float_min_max},
        FlagRow{Opcode::BufferAtomicFMax32, &Info::uses_buffer_atomic_float_min_max},
        FlagRow{Opcode::ImageAtomicFMax32, &Info::uses_image_atomic_float_min_max},
        FlagRow{Opcode::ImageAtomicFMin32, &Info::uses_image_atomic_float_min_max},
        FlagRow{Opcode::BitCastU16F16, &Info::uses_fp16},
        FlagRow{Opcode::BitCastF16U16, &Info::uses_fp16},
        FlagRow{Opcode::ConvertF16F32, &Info::uses_fp16},
        FlagRow{Opcode::ConvertF32F16, &Info::uses_fp16},
        FlagRow{Opcode::PackDouble2x32, &Info::uses_fp64},
        FlagRow{Opcode::UnpackDouble2x32, &Info::uses_fp64},
        FlagRow{Opcode::PackUfloat10_11_11, &Info::uses_pack_10_11_11},
        FlagRow{Opcode::UnpackUfloat10_11_11, &Info::uses_unpack_10_11_11},
        FlagRow{Opcode::BitwiseXor32, &Info::has_bitwise_xor},
        FlagRow{Opcode::ImageGather, &Info::has_image_gather},
        FlagRow{Opcode::ImageGatherDref, &Info::has_image_gather},
        FlagRow{Opcode::ImageQueryDimensions, &Info::has_image_query},
        FlagRow{Opcode::ImageQueryLod, &Info::has_image_query},
        FlagRow{Opcode::ImageWrite, &Info::has_storage_images},
        FlagRow{Opcode::LaneId, &Info::uses_group_nonuniform},
        FlagRow{Opcode::Ballot, &Info::uses_group_ballot, &Info::uses_group_nonuniform},
        FlagRow{Opcode::BallotFindLsb, &Info::uses_group_ballot, &Info::uses_group_nonuniform},
        FlagRow{Opcode::InverseBallot, &Info::uses_group_ballot, &Info::uses_group_nonuniform},
        FlagRow{Opcode::DataAppend, &Info::uses_group_ballot, &Info::uses_group_nonuniform},
        FlagRow{Opcode::DataConsume, &Info::uses_group_ballot, &Info::uses_group_nonuniform},
        FlagRow{Opcode::ReadFirstLane, &Info::uses_group_ballot},
        FlagRow{Opcode::ReadLane, &Info::uses_group_ballot},
        FlagRow{Opcode::WriteLane, &Info::uses_group_ballot, &Info::uses_group_nonuniform},
        FlagRow{Opcode::QuadBroadcast, &Info::uses_group_quad},
        FlagRow{Opcode::Shuffle, &Info::uses_group_shuffle},
        FlagRow{Opcode::ShuffleXor, &Info::uses_group_shuffle},
        FlagRow{Opcode::Memtime, &Info::uses_shader_clock},
        FlagRow{Opcode::SharedAtomicCmpSwap64, &Info::uses_shared_int64_atomics},
        FlagRow{Opcode::SharedAtomicIAdd64, &Info::uses_shared_int64_atomics},
        FlagRow{Opcode::IAdd32, nullptr}),
    [](const testing::TestParamInfo<FlagRow>& info) {
        // The opcode name becomes the test name. GoogleTest needs these to be unique within the
        // suite, so an opcode can have only one row.
        return std::string{IR::NameOf(info.param.op)};
    });

TEST(ShaderInfo, SharedWidthsByOpcode) {
    const std::vector<std::pair<Opcode, IR::Type>> rows{
        {Opcode::LoadSharedU16, IR::Type::U16},      {Opcode::WriteSharedU16, IR::Type::U16},
        {Opcode::LoadSharedU32, IR::Type::U32},      {Opcode::WriteSharedU32, IR::Type::U32},
        {Opcode::SharedAtomicIAdd32, IR::Type::U32}, {Opcode::SharedAtomicCmpSwap32, IR::Type::U32},
        {Opcode::SharedAtomicXor32, IR::Type::U32},  {Opcode::LoadSharedU64, IR::Type::U64},
        {Opcode::WriteSharedU64, IR::Type::U64},     {Opcode::SharedAtomicCmpSwap64, IR::Type::U64},
        {Opcode::SharedAtomicDec64, IR::Type::U64}};
    // A new program per row keeps the type bits of one opcode from adding to those of the next.
    for (const auto& [op, type] : rows) {
        InfoProgram p;
        p.AddAny(op);
        p.Run();
        // Comparing the whole mask, not one bit, also catches an opcode that records a second
        // width.
        EXPECT_EQ(p.info.shared_types, static_cast<u32>(type)) << IR::NameOf(op);
        // Width alone does not decide this flag: LoadSharedU64 and WriteSharedU64 record U64 too
        // but must leave it clear.
        const bool atomic64 =
            op == Opcode::SharedAtomicCmpSwap64 || op == Opcode::SharedAtomicDec64;
        EXPECT_EQ(p.info.uses_shared_int64_atomics, atomic64) << IR::NameOf(op);
    }
}

TEST(ShaderInfo, UserDataAttributeAndPatchMasks) {
    InfoProgram p;
    p.Add(p.block, Opcode::GetUserData, {Value{static_cast<IR::ScalarReg>(35)}});
    p.Add(p.block, Opcode::GetUserData, {Value{static_cast<IR::ScalarReg>(2)}});
    p.Add(p.block, Opcode::GetAttribute, {Value{IR::Attribute::Param3}, Value{3u}, Value{0u}});
    p.Add(p.block, Opcode::GetAttributeU32, {Value{IR::Attribute::InstanceId}, Value{0u}});
    // The component is the third argument here, after the stored value, but the second one in
    // GetAttribute above.
    p.Add(p.block, Opcode::SetAttribute, {Value{IR::Attribute::Position0}, Value{1.0f}, Value{0u}});
    p.Add(p.block, Opcode::SetAttribute, {Value{IR::Attribute::Position0}, Value{1.0f}, Value{2u}});
    p.Add(p.block, Opcode::SetPatch, {Value{static_cast<IR::Patch>(5)}, Value{1.0f}});
    p.Add(p.block, Opcode::SetPatch, {Value{static_cast<IR::Patch>(13)}, Value{1.0f}});
    p.Add(p.block, Opcode::GetPatch, {Value{static_cast<IR::Patch>(30)}});
    p.Run();
    // Register 35 lands on bit 3, which is 35 modulo 32, and register 2 on bit 2, so the mask is
    // 0b1100.
    EXPECT_EQ(p.info.ud_mask, (1u << 3) | (1u << 2));
    // Attribute masks hold one bit per component: reading component 3 gives 1 << 3 = 0x08, and the
    // two stores to components 0 and 2 below combine to 1 | 4 = 0x05.
    EXPECT_EQ(p.info.attribute_loads[static_cast<u32>(IR::Attribute::Param3)], 0x08);
    EXPECT_EQ(p.info.attribute_loads[static_cast<u32>(IR::Attribute::InstanceId)], 0x01);
    EXPECT_EQ(p.info.attribute_stores[static_cast<u32>(IR::Attribute::Position0)], 0x05);
    // Patch 5 counts as an inner tessellation level and adds no bit to uses_patches.
    EXPECT_TRUE(p.info.stores_tess_level_inner);
    EXPECT_FALSE(p.info.stores_tess_level_outer);
    // Written and read patches share this mask. The bits fit groups of four starting at patch 6:
    // (13 - 6) / 4 = 1 and (30 - 6) / 4 = 6.
    EXPECT_EQ(p.info.uses_patches, (1u << 1) | (1u << 6));

    // A second program is needed because the first already has patch bits set, which would hide
    // whether patch 2 adds one.
    InfoProgram outer;
    outer.Add(outer.block, Opcode::SetPatch, {Value{static_cast<IR::Patch>(2)}, Value{1.0f}});
    outer.Run();
    EXPECT_TRUE(outer.info.stores_tess_level_outer);
    EXPECT_EQ(outer.info.uses_patches, 0u);
}

TEST(ShaderInfo, ReadConstAddsOneFlatBufferAndDirectAccessIsOffByDefault) {
    // The values expected below hold only with the switch unset, so a set variable stops the test
    // here instead of causing misleading mismatches.
    ASSERT_EQ(std::getenv("ZQ_DIRECT_MEMORY_ACCESS"), nullptr);
    InfoProgram p;
    p.AddAny(Opcode::ReadConst, 5);
    p.AddAny(Opcode::ReadConst, 0); // no flat-buffer offset: a direct read
    p.AddAny(Opcode::ReadConst, 9);
    // Calling the per-instruction step directly skips the work the full pass does around it, so
    // these checks see what the instructions ask for before the switch is applied.
    for (const IR::Inst& inst : *p.block) {
        Shader::Optimization::CollectShaderInfoFromInst(p.info, inst);
    }
    EXPECT_TRUE(p.info.uses_dma);
    EXPECT_EQ(p.info.readconst_modes, 3u);
    // Three constant reads share one buffer record; it is not added once per read.
    ASSERT_EQ(p.info.buffers.size(), 1u);

    InfoProgram q;
    q.AddAny(Opcode::ReadConst, 5);
    q.AddAny(Opcode::ReadConst, 0);
    q.AddAny(Opcode::ReadConst, 9);
    q.Run();
    // The same three reads through the full pass end with direct access off and the modes back at
    // 0, while has_readconst and the flat buffer remain.
    EXPECT_FALSE(q.info.uses_dma);
    EXPECT_EQ(q.info.readconst_modes, 0u);
    EXPECT_TRUE(q.info.has_readconst);
    ASSERT_EQ(q.info.buffers.size(), 1u);
    // Kind 1 is the flat buffer, which shaders only read, hence the clear is_written.
    EXPECT_EQ(q.info.buffers[0].kind, 1);
    EXPECT_EQ(q.info.buffers[0].used_types, static_cast<u32>(IR::Type::U32));
    EXPECT_EQ(q.info.buffers[0].is_written, 0);
}

// The switch is read once per process: each setting runs in a fresh process.
class ShaderInfoDmaDeathTest : public testing::Test {
protected:
    // The threadsafe style starts the test binary again for the child. The fast style only forks,
    // so the child would inherit a switch value that an earlier test had already caused to be
    // read.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ShaderInfoDmaDeathTest, SwitchOnAppendsPageTableThenFaultBuffer) {
    // The parent sees only the exit code and the stderr text of the child, so the checks are
    // folded into one bool that picks the code. The variable must be set before Run, where the
    // switch is first needed.
    const auto run = [] {
        ::setenv("ZQ_DIRECT_MEMORY_ACCESS", "yes", 1);
        InfoProgram p;
        p.info.program_hash = 0xabc;
        p.AddAny(Opcode::ReadConst, 0);
        p.Run();
        const auto& b = p.info.buffers;
        // The size is tested before any element is indexed, so a short list gives exit code 1
        // instead of an out-of-range access. The order is fixed: flat buffer, page table of u64
        // entries, then the u32 fault buffer, the last two written by the shader.
        const bool ok = p.info.uses_dma && p.info.readconst_modes == 3 && b.size() == 3 &&
                        b[0].kind == 1 && b[1].kind == 2 &&
                        b[1].used_types == static_cast<u32>(IR::Type::U64) && b[1].is_written &&
                        b[2].kind == 3 && b[2].used_types == static_cast<u32>(IR::Type::U32) &&
                        b[2].is_written;
        std::exit(ok ? 0 : 1);
    };
    // The pattern is searched for in the child's stderr and ties the message to the program hash
    // set above.
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "Enabling DMA for shader 0xabc");
}

TEST_F(ShaderInfoDmaDeathTest, ValuesNotStartingWithOneYesOrTrueAreOff) {
    for (const char* value : {"no", "0", "false", ""}) {
        const auto run = [value] {
            ::setenv("ZQ_DIRECT_MEMORY_ACCESS", value, 1);
            InfoProgram p;
            p.AddAny(Opcode::ReadConst, 0);
            p.Run();
            // && binds tighter than ?:, so code 0 needs both conditions. One buffer means the flat
            // buffer alone, with no page table or fault buffer behind it.
            std::exit(!p.info.uses_dma && p.info.buffers.size() == 1 ? 0 : 1);
        };
        // An empty pattern matches any stderr text, so the exit code alone decides, and the
        // streamed value names the setting that failed.
        EXPECT_EXIT(run(), testing::ExitedWithCode(0), "") << value;
    }
}

TEST(ShaderInfo, AFullBufferListThrowsOutOfThePass) {
    InfoProgram p;
    // This fills the list to its capacity, so the flat buffer that the ReadConst needs is one
    // record too many.
    for (std::size_t i = 0; i < Shader::MAX_BUFFERS; ++i) {
        p.AddBuffer();
    }
    p.AddAny(Opcode::ReadConst, 4);
    EXPECT_THROW(p.Run(), std::bad_alloc);
}

TEST(ShaderInfo, EarlierFlagsStaySet) {
    InfoProgram p;
    p.info.has_discard = true;
    p.info.ud_mask = 0x80000000u;
    // IAdd32 contributes nothing itself, so whatever is set after Run was there before: for these
    // fields the pass adds to the info and does not reset it.
    p.AddAny(Opcode::IAdd32);
    p.Run();
    EXPECT_TRUE(p.info.has_discard);
    EXPECT_EQ(p.info.ud_mask, 0x80000000u);
}

} // namespace
