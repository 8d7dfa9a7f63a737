// Tessellation constants preprocessing on hand-built hull and domain programs whose record lies in
// guest memory: the V# location (in the user data or through a table), the record read through
// the guest-memory reader, the strides and region base in the runtime info, the region steps of
// each LDS access, the invocation-info extracts, and the stops, among them the guest data that
// reads as zeros from unmapped memory and then stops in the transforms.
//
// The tests map the system's placement window below 1 TiB, so they stay out of the sanitizer
// build.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/low_guest_memory.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::TessellationPreprocess;

constexpr u64 RECORD = 0x200;      ///< the record's offset in the guest window
constexpr u64 TABLE = 0x1000;      ///< a descriptor table's offset
constexpr u64 UNMAPPED = 0x800000; ///< inside the window, past the mapped 64 KiB
constexpr u32 TABLE_DWORD = 8;     ///< where the table holds the V#
constexpr TessConstantsBuffer HULL_RECORD{16, 32, 7, 0x40, 0x44, 0x100, 0, 0, 0};

class TessPreprocessTest : public ::testing::Test, public ProgramFixture {
public:
    void SetUp() override {
        memory.SetUp();
        info.user_data = user_data;
        info.logical_stage = SwStage::TessellationControl;
        info.stage = HwStage::Hull;
        program.info = &info;
        runtime_info.logical_stage = 1;
        runtime_info.hull.thread_count = 4;
        runtime_info.hull.domain = 2;
        PutRecord(HULL_RECORD);
        // The V# in s[4:5]: bits above 40 of its first 64 bits are not the address.
        SetSharp(4, memory.At(RECORD));
        // A table in s[2:3] (bits above 48 are not the pointer) holding the V# at dword 8.
        SetPair(2, memory.At(TABLE) | (u64{0xBEEF} << 48));
        const u64 sharp = memory.At(RECORD) | (u64{0x5A} << 40);
        memory.Put(TABLE + 4 * TABLE_DWORD, &sharp, sizeof(sharp));
    }
    void TearDown() override { memory.TearDown(); }

    void PutRecord(const TessConstantsBuffer& record) {
        memory.Put(RECORD, &record, sizeof(record));
    }
    void SetPair(u32 reg, u64 value) {
        user_data[reg] = static_cast<u32>(value);
        user_data[reg + 1] = static_cast<u32>(value >> 32);
    }
    void SetSharp(u32 reg, u64 address) { SetPair(reg, address | (u64{0x1234} << 40)); }
    void Domain() {
        info.logical_stage = SwStage::TessellationEval;
        info.stage = HwStage::Vertex;
        runtime_info.logical_stage = 2;
    }

    /// The V# built from user-data registers s[reg:reg+1].
    Inst* SharpInUserData(Block* b, u32 reg) {
        Inst* const lo = Add(b, Opcode::GetUserData, {Value{static_cast<ScalarReg>(reg)}});
        Inst* const hi = Add(b, Opcode::GetUserData, {Value{static_cast<ScalarReg>(reg + 1)}});
        return Add(b, Opcode::CompositeConstructU32x4, {V(lo), V(hi), Imm(0), Imm(0)});
    }
    /// The V# read from dword `dword` of the table that s[2:3] points at.
    Inst* SharpInTable(Block* b, u32 dword) {
        Inst* const lo = Add(b, Opcode::GetUserData, {Value{ScalarReg{2}}});
        Inst* const hi = Add(b, Opcode::GetUserData, {Value{ScalarReg{3}}});
        Inst* const pointer = Add(b, Opcode::CompositeConstructU32x2, {V(lo), V(hi)});
        Inst* const w0 = Add(b, Opcode::ReadConst, {V(pointer), Imm(dword)});
        Inst* const w1 = Add(b, Opcode::ReadConst, {V(pointer), Imm(dword + 1)});
        return Add(b, Opcode::CompositeConstructU32x4, {V(w0), V(w1), Imm(0), Imm(0)});
    }
    Inst* Word(Block* b, Inst* sharp, u32 word) {
        return Add(b, Opcode::ReadConstBuffer, {V(sharp), Imm(word)});
    }
    Inst* Load(Block* b, u32 offset) {
        return Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(offset)});
    }
    void Run() {
        ComputePostOrder();
        TessellationPreprocess(program, runtime_info);
    }

    Shader::Testing::LowGuestMemory memory;
    std::array<u32, 16> user_data{};
    Info info;
    RuntimeInfo runtime_info;
};

/// A hull's typical LDS traffic: an input read at x * word 0, an output write at
/// cp * word 1 + word 3 + 4, a patch write at word 5 + 8, an address mixing words 3 and 5, and a
/// GDS access at word 3.
struct HullTraffic {
    Inst* input_read;
    Inst* output_write;
    Inst* patch_write;
    Inst* mixed;
    Inst* gds;
    Inst* invocation_point;
    Inst* patch_index;
    Inst* word4;
};

HullTraffic BuildHull(TessPreprocessTest& t, Block* b, Inst* sharp) {
    HullTraffic h{};
    Inst* const info_word =
        t.Add(b, Opcode::GetAttributeU32, {Value{Attribute::PackedHullInvocationInfo}, Imm(0)});
    h.patch_index = t.Add(b, Opcode::BitFieldUExtract, {V(info_word), Imm(0), Imm(8)});
    h.invocation_point = t.Add(b, Opcode::BitFieldUExtract, {V(info_word), Imm(8), Imm(5)});
    Inst* const x = t.Load(b, 0);
    Inst* const in_address = t.Add(b, Opcode::IMul32, {V(x), V(t.Word(b, sharp, 0))});
    h.input_read = t.Add(b, Opcode::LoadSharedU32, {V(in_address)});
    Inst* const point = t.Add(b, Opcode::IMul32, {V(h.invocation_point), V(t.Word(b, sharp, 1))});
    Inst* const out_base = t.Add(b, Opcode::IAdd32, {V(point), V(t.Word(b, sharp, 3))});
    Inst* const out_address = t.Add(b, Opcode::IAdd32, {V(out_base), Imm(4)});
    h.output_write = t.Add(b, Opcode::WriteSharedU32, {V(out_address), V(h.input_read)});
    Inst* const patch_address = t.Add(b, Opcode::IAdd32, {V(t.Word(b, sharp, 5)), Imm(8)});
    h.patch_write = t.Add(b, Opcode::WriteSharedU32, {V(patch_address), V(h.patch_index)});
    Inst* const mixed_address =
        t.Add(b, Opcode::IAdd32, {V(t.Word(b, sharp, 3)), V(t.Word(b, sharp, 5))});
    h.mixed = t.Add(b, Opcode::WriteSharedU32, {V(mixed_address), Imm(1)});
    h.gds = t.Add(b, Opcode::WriteSharedU32, {V(t.Word(b, sharp, 2)), Imm(2)}, 1);
    h.word4 = t.Word(b, sharp, 4);
    t.Add(b, Opcode::WriteSharedU32, {Imm(0x300), V(h.word4)});
    return h;
}

TEST_F(TessPreprocessTest, AHullsRecordInUserDataGivesStridesRegionStepsAndInvocationIds) {
    Block* const b = NewBlock();
    const HullTraffic h = BuildHull(*this, b, SharpInUserData(b, 4));
    Run();
    EXPECT_EQ(info.tess_constants_base, 104u);
    EXPECT_EQ(info.tess_constants_offset, 4);
    EXPECT_EQ(runtime_info.hull.in_cp_stride, 16u);
    EXPECT_EQ(runtime_info.hull.out_cp_stride, 32u);
    EXPECT_EQ(runtime_info.hull.out_region_base, 0x40u);
    // Region steps: words 2 and 3 count 1, word 5 counts 2, the GDS flag 1 more.
    EXPECT_EQ(h.input_read->Flags(), 0u);
    EXPECT_EQ(h.output_write->Flags(), 1u);
    EXPECT_EQ(h.patch_write->Flags(), 2u);
    EXPECT_EQ(h.mixed->Flags(), 3u);
    EXPECT_EQ(h.gds->Flags(), 2u);
    // Words 0 and 1 became the strides and were folded into the addresses; words 3 and 5 are 0.
    const Inst* const in_address = h.input_read->Arg(0).Inst();
    EXPECT_EQ(in_address->GetOpcode(), Opcode::IMul32);
    EXPECT_EQ(in_address->Arg(1), Imm(16));
    EXPECT_EQ(h.patch_write->Arg(0), Imm(8));
    EXPECT_EQ(h.mixed->Arg(0), Imm(0));
    // Word 4 is not interpreted: the read stays.
    EXPECT_EQ(h.word4->GetOpcode(), Opcode::ReadConstBuffer);
    EXPECT_EQ(Count(Opcode::ReadConstBuffer), 1u);
    // Bits 0-7 of the invocation word became 0, bits 8-12 the invocation id.
    EXPECT_EQ(h.patch_write->Arg(1), Imm(0));
    // The output address folded to IAdd32(IMul32(InvocationId, 32), 4).
    const Inst* const out_address = h.output_write->Arg(0).Inst();
    EXPECT_EQ(out_address->Arg(1), Imm(4));
    const Inst* const scaled = out_address->Arg(0).Inst();
    EXPECT_EQ(scaled->Arg(1), Imm(32));
    const Value point = scaled->Arg(0);
    ASSERT_FALSE(point.IsImmediate());
    EXPECT_EQ(point.Inst()->GetOpcode(), Opcode::GetAttributeU32);
    EXPECT_EQ(point.Inst()->Arg(0), Value{Attribute::InvocationId});
}

TEST_F(TessPreprocessTest, APassThroughHullsInvocationPointIsZero) {
    PutRecord({32, 32, 0, 0, 0, 0x100, 0, 0, 0});
    runtime_info.hull.thread_count = 1;
    Block* const b = NewBlock();
    const HullTraffic h = BuildHull(*this, b, SharpInUserData(b, 4));
    Run();
    EXPECT_TRUE(runtime_info.hull.PassThroughHullStage());
    EXPECT_EQ(h.patch_write->Arg(1), Imm(0));
    EXPECT_EQ(Count(Opcode::GetAttributeU32), 1u); // the packed word alone
    // cp * 32 + 0 + 4 with cp 0 folds to 4.
    EXPECT_EQ(h.output_write->Arg(0), Imm(4));
}

TEST_F(TessPreprocessTest, ADomainReadsTheRecordThroughATableAndWritesOnlyItsStride) {
    Domain();
    runtime_info.hull.in_cp_stride = 99; // not a domain field: stays
    Block* const b = NewBlock();
    Inst* const sharp = SharpInTable(b, TABLE_DWORD);
    Inst* const info_word =
        Add(b, Opcode::GetAttributeU32, {Value{Attribute::PackedHullInvocationInfo}, Imm(0)});
    Inst* const extract = Add(b, Opcode::BitFieldUExtract, {V(info_word), Imm(8), Imm(5)});
    Inst* const x = Load(b, 0);
    Inst* const point = Add(b, Opcode::IMul32, {V(x), V(Word(b, sharp, 1))});
    Inst* const address = Add(b, Opcode::IAdd32, {V(point), V(Word(b, sharp, 3))});
    Inst* const read = Add(b, Opcode::LoadSharedU32, {V(address)});
    Inst* const patch = Add(b, Opcode::LoadSharedU32, {V(Word(b, sharp, 5))});
    Add(b, Opcode::WriteSharedU32, {Imm(0), V(read)});
    Add(b, Opcode::WriteSharedU32, {Imm(4), V(patch)});
    Add(b, Opcode::WriteSharedU32, {Imm(8), V(extract)});
    Run();
    EXPECT_EQ(info.tess_constants_base, 2u);
    EXPECT_EQ(info.tess_constants_offset, static_cast<s32>(TABLE_DWORD));
    EXPECT_EQ(runtime_info.domain.out_cp_stride, 32u);
    EXPECT_EQ(runtime_info.hull.in_cp_stride, 99u);
    EXPECT_EQ(read->Flags(), 1u);
    EXPECT_EQ(patch->Flags(), 2u);
    EXPECT_EQ(extract->GetOpcode(), Opcode::BitFieldUExtract);
}

TEST_F(TessPreprocessTest, AnUnrelatedConstantBufferReadOnTheWayIsPassedOver) {
    Block* const b = NewBlock();
    Inst* const sharp = SharpInUserData(b, 4);
    // The search meets the other buffer's read first (last operand first).
    Inst* const other_sharp =
        Add(b, Opcode::CompositeConstructU32x4, {Imm(0x1000), Imm(0), Imm(0), Imm(0)});
    Inst* const other = Add(b, Opcode::ReadConstBuffer, {V(other_sharp), Imm(3)});
    Inst* const address = Add(b, Opcode::IAdd32, {V(Word(b, sharp, 3)), V(other)});
    Inst* const write = Add(b, Opcode::WriteSharedU32, {V(address), Imm(1)});
    Run();
    EXPECT_EQ(info.tess_constants_offset, 4);
    EXPECT_EQ(write->Flags(), 1u);
    EXPECT_EQ(other->GetOpcode(), Opcode::ReadConstBuffer);
}

TEST_F(TessPreprocessTest, EveryBlockNamingTheSameLocationReadsTheRecordOncePerBlock) {
    const auto b = NewBlocks(2);
    b[0]->AddBranch(b[1]);
    Inst* const s0 = SharpInUserData(b[0], 4);
    Add(b[0], Opcode::WriteSharedU32, {V(Word(b[0], s0, 3)), Imm(1)});
    Inst* const s1 = SharpInUserData(b[1], 4);
    Inst* const second = Add(b[1], Opcode::WriteSharedU32, {V(Word(b[1], s1, 5)), Imm(1)});
    Run();
    EXPECT_EQ(info.tess_constants_offset, 4);
    EXPECT_EQ(second->Flags(), 2u);
}

using TessPreprocessDeathTest = TessPreprocessTest;

TEST_F(TessPreprocessDeathTest, GuestProgramsThePassCannotResolveStop) {
    const std::string ambiguous = "Assertion Failed!\nTessConstants V# is ambiguous";
    EXPECT_EXIT(
        {
            const auto b = NewBlocks(2);
            b[0]->AddBranch(b[1]);
            Add(b[0], Opcode::WriteSharedU32, {V(Word(b[0], SharpInUserData(b[0], 4), 3)), Imm(1)});
            Add(b[1], Opcode::WriteSharedU32, {V(Word(b[1], SharpInUserData(b[1], 6), 3)), Imm(1)});
            Run();
        },
        ::testing::ExitedWithCode(23), StopPattern(ambiguous));
    EXPECT_EXIT(
        {
            Block* const b = NewBlock();
            Add(b, Opcode::WriteSharedU32, {V(Load(b, 0)), Imm(1)});
            Run();
        },
        ::testing::ExitedWithCode(23), Literal("TessellationPreprocess: Assertion Failed!\nSTOP"));
    EXPECT_EXIT(
        {
            Domain();
            Block* const b = NewBlock();
            Inst* const sharp = SharpInUserData(b, 4);
            Add(b, Opcode::WriteSharedU32, {V(Word(b, sharp, 3)), V(Word(b, sharp, 0))});
            Run();
        },
        ::testing::ExitedWithCode(23), Literal("Assertion Failed!\nSTOP"));
    EXPECT_EXIT(
        {
            Block* const b = NewBlock();
            Inst* const sharp = SharpInUserData(b, 4);
            Inst* const dynamic = Add(b, Opcode::ReadConstBuffer, {V(sharp), V(Load(b, 0))});
            Add(b, Opcode::WriteSharedU32, {V(Word(b, sharp, 3)), V(dynamic)});
            Run();
        },
        ::testing::ExitedWithCode(23),
        StopPattern("Assertion Failed!\nTessellation constant read with dynamic index"));
}

TEST_F(TessPreprocessDeathTest, AddressesTaintedOrWalkedWithoutEndStop) {
    // Word 3 enters the phi through b1, word 5 through b2: the address feeding the LDS write
    // cannot say which region it is in.
    EXPECT_EXIT(
        {
            const auto b = NewBlocks(4);
            b[0]->AddBranch(b[1]);
            b[0]->AddBranch(b[2]);
            b[1]->AddBranch(b[3]);
            b[2]->AddBranch(b[3]);
            Inst* const sharp = SharpInUserData(b[0], 4);
            Inst* const w3 = Word(b[1], sharp, 3);
            Inst* const w5 = Word(b[2], sharp, 5);
            Inst* const phi = AddPhi(b[3], Type::U32, {{b[1], V(w3)}, {b[2], V(w5)}});
            Add(b[3], Opcode::WriteSharedU32, {V(phi), Imm(1)});
            Run();
        },
        ::testing::ExitedWithCode(23),
        Literal("Assertion Failed!\nLDS instruction 0x") + "[0-9a-f]+" +
            Literal(" accesses ambiguous attribute type"));
    // x(n+1) = x(n) + x(n): 2^40 paths from word 3 to the address; the walk gives up.
    EXPECT_EXIT(
        {
            Block* const b = NewBlock();
            Inst* x = Word(b, SharpInUserData(b, 4), 3);
            for (int i = 0; i < 40; ++i) {
                x = Add(b, Opcode::IAdd32, {V(x), V(x)});
            }
            Add(b, Opcode::WriteSharedU32, {V(x), Imm(1)});
            Run();
        },
        ::testing::ExitedWithCode(23),
        StopPattern("Assertion Failed!\nTessellation constant users exceed 4194304 walk steps"));
}

TEST_F(TessPreprocessDeathTest, RecordsInUnmappedGuestMemoryReadZerosAndStopInTheTransforms) {
    // A V# into unmapped memory, and a table pointer into unmapped memory: the record reads as
    // zeros, and the zero stride stops the transform instead of dividing by it.
    const std::string zero = "Assertion Failed!\nHull output control-point stride 0 is not 1 to "
                             "512 bytes";
    for (const bool through_table : {false, true}) {
        EXPECT_EXIT(
            {
                if (through_table) {
                    SetPair(2, memory.At(UNMAPPED));
                } else {
                    SetSharp(4, memory.At(UNMAPPED));
                }
                Block* const b = NewBlock();
                Inst* const sharp =
                    through_table ? SharpInTable(b, TABLE_DWORD) : SharpInUserData(b, 4);
                Inst* const point = Add(b, Opcode::IMul32, {V(Load(b, 0)), V(Word(b, sharp, 1))});
                Inst* const address = Add(b, Opcode::IAdd32, {V(point), V(Word(b, sharp, 3))});
                Add(b, Opcode::WriteSharedU32, {V(address), Imm(1)});
                Run();
                EXPECT_EQ(runtime_info.hull.out_cp_stride, 0u);
                Optimization::HullShaderTransform(program, runtime_info);
            },
            ::testing::ExitedWithCode(23), StopPattern(zero))
            << through_table;
    }
}

TEST_F(TessPreprocessTest, ReadTessConstantBufferPrefersTheSnapshotsUserData) {
    info.tess_constants_offset = 4;
    TessConstantsBuffer read{};
    info.ReadTessConstantBuffer(read);
    EXPECT_EQ(read.input_cp_stride, 16u);
    EXPECT_EQ(read.patch_const_base, 0x100u);
    // The snapshot's user data points through the table instead.
    std::array<u32, 16> through_table{};
    through_table[6] = static_cast<u32>(memory.At(TABLE));
    through_table[7] = static_cast<u32>(memory.At(TABLE) >> 32);
    info.tess_constants_base = 6;
    info.tess_constants_offset = TABLE_DWORD;
    PutRecord({1, 2, 3, 4, 5, 6, 7, 8, 9});
    CompilerSnapshot& snapshot = CompilerSnapshot::Current();
    snapshot.entries[0] = {&info, through_table.data()};
    snapshot.count = 1;
    read = {};
    info.ReadTessConstantBuffer(read);
    snapshot.count = 0;
    EXPECT_EQ(read.output_cp_stride, 2u);
    EXPECT_EQ(read.word8, 9u);
}

} // namespace
} // namespace Shader::IR::Testing
