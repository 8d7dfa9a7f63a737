// Resource discovery: which instructions are listed, the descriptor sources behind each, the
// rewrites recognised, and the marks left on constant-buffer reads.

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::DiscoveryResult;
using Optimization::ResourceDiscoverPass;
using Optimization::SHARP_SOURCE_BIT;

// Tests the one mark bit, so anything else stored in the flags does not change the answer.
bool Marked(const Inst* inst) {
    return (inst->Flags() & SHARP_SOURCE_BIT) != 0;
}

/// A program of one block with four user-data reads u[0..3] and a constant buffer read through
/// them that yields c (a descriptor dword kept in a table behind the V#).
struct DiscoveryFixture : ProgramFixture {
    // Member initialisers run before the constructor body, which already appends to this block.
    Block* b = NewBlock();
    // Element i holds the read of register i, so an expectation naming u[i] also says which
    // register a descriptor dword came from.
    std::array<Inst*, 8> u{};
    DiscoveryFixture() {
        for (u32 i = 0; i < u.size(); ++i) {
            u[i] = Add(b, Opcode::GetUserData, {Value{static_cast<ScalarReg>(i)}});
        }
    }
    // Each call appends a fresh instruction, even for equal operands. Operand order is dword
    // order: d0 is expected back as sources[0] and d3 as sources[3].
    Inst* Vsharp(Value d0, Value d1, Value d2, Value d3) {
        return Add(b, Opcode::CompositeConstructU32x4, {d0, d1, d2, d3});
    }
    Inst* UserVsharp() { return Vsharp(V(u[0]), V(u[1]), V(u[2]), V(u[3])); }
};

// An access is listed through its descriptor operand: the operands of the V# composite become the
// sources, and sources that are constant-buffer reads get the mark. The two table reads play both
// parts here, since each has a record of its own and is also a source of the later accesses.
TEST(ResourceDiscoverPass, BufferRecordsListSourcesInProgramOrderAndMarkOnlyBufferReads) {
    {
        ProgramFixture empty;
        empty.NewBlock();
        EXPECT_TRUE(ResourceDiscoverPass(empty.program).empty());
    }
    DiscoveryFixture f;
    Inst* const table = f.UserVsharp();
    // Dwords 0 and 1 of the second V# come from the constant buffer, 2 from a constant read, 3 is
    // an immediate.
    Inst* const w0 = f.Add(f.b, Opcode::ReadConstBuffer, {V(table), Imm(0)});
    Inst* const w1 = f.Add(f.b, Opcode::ReadConstBuffer, {V(table), Imm(1)});
    Inst* const addr = f.Add(f.b, Opcode::CompositeConstructU32x2, {V(f.u[4]), V(f.u[5])});
    // This read goes through an address pair and not a V#, so it serves as a source without
    // getting a record.
    Inst* const w2 = f.Add(f.b, Opcode::ReadConst, {V(addr), Imm(2)});
    Inst* const sharp = f.Vsharp(V(w0), V(w1), V(w2), Imm(0x27FAC));
    Inst* const load1 = f.Add(f.b, Opcode::LoadBufferU32, {V(sharp), Imm(0)});
    Inst* const load2 = f.Add(f.b, Opcode::StoreBufferU32, {V(sharp), Imm(4), V(load1)});
    const DiscoveryResult result = ResourceDiscoverPass(f.program);
    // The two reads through the table V# are buffer accesses too: four records in order.
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0].inst, w0);
    EXPECT_EQ(result[1].inst, w1);
    EXPECT_EQ(result[2].inst, load1);
    EXPECT_EQ(result[3].inst, load2);
    // Both accesses share one V#, so both records must hold the same sources. The count is
    // asserted first because the indexing below relies on it.
    for (const auto& record : {result[2], result[3]}) {
        ASSERT_EQ(record.sharp.count, 4u);
        // The source is the read itself; the search does not go on into the dwords of the table
        // behind it.
        EXPECT_EQ(record.sharp.sources[0], V(w0));
        EXPECT_EQ(record.sharp.sources[1], V(w1));
        EXPECT_EQ(record.sharp.sources[2], V(w2));
        EXPECT_EQ(record.sharp.sources[3], Imm(0x27FAC));
        EXPECT_EQ(record.sharp.pattern, SharpPattern::None);
        EXPECT_EQ(record.sampler.count, 0u);
    }
    EXPECT_TRUE(Marked(w0));
    EXPECT_TRUE(Marked(w1));
    EXPECT_EQ(w2->Flags(), 0u); // a constant read keeps its flags (its slot lives there)
    EXPECT_EQ(result[0].sharp.sources[0], V(f.u[0]));
}

// The three V#s share dwords 2 and 3 and differ in how dwords 0 and 1 are computed, which decides
// the pattern. The PC-relative form wins over the or-immediate form: pc_relative and or_immediate
// both use or1, yet only the second reports it.
TEST(ResourceDiscoverPass, LaneReadsUnwrapOneLevelAndPatternsRewriteSources) {
    DiscoveryFixture f;
    Inst* const lane0 = f.Add(f.b, Opcode::ReadFirstLane, {V(f.u[0])});
    Inst* const pc = f.Add(f.b, Opcode::GetPcLo, {Imm(16)});
    // Both terms are known at compile time, so the base folds to one immediate: 0x100 + 16 =
    // 0x110, expected below as source 0.
    Inst* const code_base = f.Add(f.b, Opcode::IAdd32, {Imm(0x100), V(pc)});
    Inst* const or1 = f.Add(f.b, Opcode::BitwiseOr32, {V(f.u[1]), Imm(0x40000)});

    Inst* const unwrapped = f.Vsharp(V(lane0), V(f.u[1]), V(f.u[2]), V(f.u[3]));
    Inst* const pc_relative = f.Vsharp(V(code_base), V(or1), V(f.u[2]), V(f.u[3]));
    Inst* const or_immediate = f.Vsharp(V(f.u[0]), V(or1), V(f.u[2]), V(f.u[3]));
    for (Inst* const sharp : {unwrapped, pc_relative, or_immediate}) {
        f.Add(f.b, Opcode::LoadBufferU32, {V(sharp), Imm(0)});
    }
    const DiscoveryResult result = ResourceDiscoverPass(f.program);
    ASSERT_EQ(result.size(), 3u);
    // The register read inside the lane read is recorded, not the lane read itself.
    EXPECT_EQ(result[0].sharp.sources[0], V(f.u[0]));
    EXPECT_EQ(result[0].sharp.pattern, SharpPattern::None);

    EXPECT_EQ(result[1].sharp.pattern, SharpPattern::PcRelativeBase);
    EXPECT_EQ(result[1].sharp.sources[0], Imm(0x110));
    EXPECT_EQ(result[1].sharp.sources[1], Imm(0)); // whatever dword 1 was
    EXPECT_EQ(result[1].sharp.pattern_immediate, 0u);

    EXPECT_EQ(result[2].sharp.pattern, SharpPattern::Dword1OrImmediate);
    EXPECT_EQ(result[2].sharp.pattern_immediate, 0x40000u);
    // The or moves into pattern_immediate, which leaves the bare register read as the source.
    EXPECT_EQ(result[2].sharp.sources[1], V(f.u[1]));
}

// The last argument of Add sets the instruction's flags, where 0 selects the local share and 1 the
// global one. Append and consume are listed without such a flag.
TEST(ResourceDiscoverPass, DataShareAccessesAreListedOnlyForTheGlobalShare) {
    DiscoveryFixture f;
    Inst* const lds = f.Add(f.b, Opcode::LoadSharedU32, {Imm(0)}, 0);
    Inst* const gds = f.Add(f.b, Opcode::LoadSharedU32, {Imm(0)}, 1);
    Inst* const gds_atomic = f.Add(f.b, Opcode::SharedAtomicCmpSwap64,
                                   {Imm(8), Value{u64{1}}, Value{u64{2}}}, 1);
    Inst* const append = f.Add(f.b, Opcode::DataAppend, {Imm(0), Value{true}});
    Inst* const consume = f.Add(f.b, Opcode::DataConsume, {Imm(0), Value{false}});
    // Avoids an unused-variable warning; the load matters only by being absent from the result.
    static_cast<void>(lds);
    const DiscoveryResult result = ResourceDiscoverPass(f.program);
    ASSERT_EQ(result.size(), 4u);
    const std::array<Inst*, 4> expected{gds, gds_atomic, append, consume};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(result[i].inst, expected[i]);
        // A data-share access has no descriptor operand, so its record carries no sources.
        EXPECT_EQ(result[i].sharp.count, 0u);
    }
}

/// An image sample with a T# of eight user-data dwords and the given sampler dword 0.
struct ImageFixture : DiscoveryFixture {
    // The base fixture is complete before these initialisers run, so u is already filled.
    Inst* t_lo = Vsharp(V(u[0]), V(u[1]), V(u[2]), V(u[3]));
    Inst* t_hi = Vsharp(V(u[4]), V(u[5]), V(u[6]), V(u[7]));
    // A null half falls back to the plain user-data T#. Only dword 0 of the sampler varies between
    // calls, because the sampler patterns tested here are all rewrites of that dword.
    Inst* Sample(Value sampler_word0, Inst* lo = nullptr, Inst* hi = nullptr) {
        Inst* const handle = Add(b, Opcode::ImageHandle, {V(lo ? lo : t_lo), V(hi ? hi : t_hi)});
        Inst* const sampler = Vsharp(sampler_word0, V(u[1]), V(u[2]), V(u[3]));
        const Value zero{0.0f};
        Inst* const coords = Add(b, Opcode::CompositeConstructF32x4, {zero, zero, zero, zero});
        return Add(b, Opcode::ImageSampleRaw,
                   {V(handle), V(sampler), V(coords), V(coords), V(coords), zero});
    }
};

TEST(ResourceDiscoverPass, ImageAndSamplerPatterns) {
    ImageFixture f;
    Inst* const x = f.u[6];
    Inst* const y = f.u[7];
    // Pattern 3: dword 3 forced to a 2D array, dword 4's low bits replaced.
    Inst* const and3 = f.Add(f.b, Opcode::BitwiseAnd32, {V(f.u[3]), Imm(0x0FFFFFFF)});
    Inst* const or3 = f.Add(f.b, Opcode::BitwiseOr32, {Imm(0xD0000000), V(and3)});
    // Clears bits 0 to 12 of dword 4, which the or below fills from x.
    Inst* const and4 = f.Add(f.b, Opcode::BitwiseAnd32, {V(f.u[4]), Imm(0xFFFFE000)});
    Inst* const or4 = f.Add(f.b, Opcode::BitwiseOr32, {V(x), V(and4)});
    Inst* const cube_lo = f.Vsharp(V(f.u[0]), V(f.u[1]), V(f.u[2]), V(or3));
    Inst* const cube_hi = f.Vsharp(V(or4), V(f.u[5]), V(f.u[6]), V(f.u[7]));
    // Pattern 4: the ratio cleared when x's bits 12 to 19 are zero.
    Inst* const field = f.Add(f.b, Opcode::BitFieldUExtract, {V(x), Imm(12), Imm(8)});
    Inst* const is_zero = f.Add(f.b, Opcode::IEqual32, {V(field), Imm(0)});
    // Clears bits 9 to 11 and keeps the rest of y. The select picks this value when the field is
    // zero and the untouched y otherwise, so y is the sampler source and x the extra value the
    // pattern has to carry.
    Inst* const cleared = f.Add(f.b, Opcode::BitwiseAnd32, {V(y), Imm(0xFFFFF1FF)});
    Inst* const select = f.Add(f.b, Opcode::SelectU32, {V(is_zero), V(cleared), V(y)});
    // Patterns 5 to 7.
    Inst* const clamp_clear = f.Add(f.b, Opcode::BitwiseAnd32, {Imm(0xFFFFFE00), V(y)});
    // Clears the low nine bits, as clamp_clear does. Used directly as dword 0 this is the clear
    // pattern; with an or on top it is the clamp-set pattern.
    Inst* const clamp_mask = f.Add(f.b, Opcode::BitwiseAnd32, {Imm(0xFFFFFE00), V(y)});
    Inst* const clamp_set = f.Add(f.b, Opcode::BitwiseOr32, {Imm(0x12), V(clamp_mask)});
    // Clears two fields at once, bits 9 to 11 and bits 16 to 18.
    Inst* const aniso_clear = f.Add(f.b, Opcode::BitwiseAnd32, {V(y), Imm(0xFFF8F1FF)});

    struct Case {
        Inst* sample;
        SharpPattern image;
        SharpPattern sampler;
        Value sampler_source0;
        // Left empty where the pattern carries no extra value; the loop below then skips the
        // comparison.
        Value pattern_value;
    };
    // A braced list is evaluated left to right, so the samples enter the block in case order and
    // result[i] belongs to cases[i].
    const std::vector<Case> cases{
        {f.Sample(V(y), cube_lo, cube_hi), SharpPattern::CubeAsArray, SharpPattern::None, V(y), {}},
        {f.Sample(V(select)), SharpPattern::None, SharpPattern::DisableAnisoLod0, V(y), V(x)},
        {f.Sample(V(clamp_clear)), SharpPattern::None, SharpPattern::SamplerClearClamp, V(y), {}},
        {f.Sample(V(clamp_set)), SharpPattern::None, SharpPattern::SamplerClampLastTexel, V(y), {}},
        {f.Sample(V(aniso_clear)), SharpPattern::None, SharpPattern::SamplerClearAniso, V(y), {}},
    };
    // A read of the image alone: eight sources, no sampler.
    Inst* const handle = f.Add(f.b, Opcode::ImageHandle, {V(f.t_lo), V(f.t_hi)});
    Inst* const read = f.Add(f.b, Opcode::ImageRead, {V(handle), Imm(0), Imm(0), Imm(0)});

    const DiscoveryResult result = ResourceDiscoverPass(f.program);
    ASSERT_EQ(result.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& record = result[i];
        EXPECT_EQ(record.inst, cases[i].sample);
        EXPECT_EQ(record.sharp.count, 8u);
        EXPECT_EQ(record.sharp.pattern, cases[i].image);
        EXPECT_EQ(record.sampler.count, 4u);
        EXPECT_EQ(record.sampler.pattern, cases[i].sampler);
        EXPECT_EQ(record.sampler.sources[0], cases[i].sampler_source0);
        if (!cases[i].pattern_value.IsEmpty()) {
            EXPECT_EQ(record.sampler.pattern_value, cases[i].pattern_value);
        }
    }
    // The cube rewrite reports the registers behind the and/or chains, not or3 and or4.
    EXPECT_EQ(result[0].sharp.sources[3], V(f.u[3]));
    EXPECT_EQ(result[0].sharp.sources[4], V(f.u[4]));
    EXPECT_EQ(result.back().inst, read);
    EXPECT_EQ(result.back().sharp.count, 8u);
    EXPECT_EQ(result.back().sampler.count, 0u);
}

/// The discovery assertion: a bare "Assertion Failed!" from the marking step.
const char* const MARK_STOP =
    "MarkReadConstBufferSharpSources: Assertion Failed!\n(.|\n)*STOP: GPU library assertion failed";

// Each case breaks one recognised shape in a single detail, so the dword or handle can no longer
// be traced to a source the pass accepts.
TEST(ResourceDiscoverPassDeathTest, UnlocatableDescriptorDwordsStop) {
    using Build = void (*)(ImageFixture&);
    struct Case {
        const char* name;
        Build build;
        const char* pattern;
    };
    const std::vector<Case> cases{
        {"a lane read of a lane read",
         [](ImageFixture& f) {
             // One lane read is unwrapped, so the source left over is the inner lane read and not
             // the register.
             Inst* const inner = f.Add(f.b, Opcode::ReadFirstLane, {V(f.u[0])});
             Inst* const outer = f.Add(f.b, Opcode::ReadFirstLane, {V(inner)});
             f.Add(f.b, Opcode::LoadBufferU32,
                   {V(f.Vsharp(V(outer), V(f.u[1]), V(f.u[2]), V(f.u[3]))), Imm(0)});
         },
         MARK_STOP},
        {"dword 1 or-ed with the immediate first",
         [](ImageFixture& f) {
             // The match depends on operand order: the same or with the immediate second is
             // accepted as Dword1OrImmediate.
             Inst* const bit_or = f.Add(f.b, Opcode::BitwiseOr32, {Imm(0x40000), V(f.u[1])});
             f.Add(f.b, Opcode::LoadBufferU32,
                   {V(f.Vsharp(V(f.u[0]), V(bit_or), V(f.u[2]), V(f.u[3]))), Imm(0)});
         },
         MARK_STOP},
        {"the clamp mask as second operand",
         [](ImageFixture& f) {
             f.Sample(V(f.Add(f.b, Opcode::BitwiseAnd32, {V(f.u[7]), Imm(0xFFFFFE00)})));
         },
         MARK_STOP},
        {"a clamp-set with another mask",
         [](ImageFixture& f) {
             // This mask clears twelve bits instead of nine, so the or with 0x12 does not count as
             // a clamp-set.
             Inst* const mask = f.Add(f.b, Opcode::BitwiseAnd32, {Imm(0xFFFFF000), V(f.u[7])});
             f.Sample(V(f.Add(f.b, Opcode::BitwiseOr32, {Imm(0x12), V(mask)})));
         },
         MARK_STOP},
        {"a phi compared in the anisotropy select",
         [](ImageFixture& f) {
             // The phi stands where the accepted shape has the bit-field extract, which leads to a
             // message of its own instead of the marking stop.
             Inst* const phi = f.AddPhi(f.b, Type::U32, {{f.b, V(f.u[6])}});
             Inst* const is_zero = f.Add(f.b, Opcode::IEqual32, {V(phi), Imm(0)});
             Inst* const cleared = f.Add(f.b, Opcode::BitwiseAnd32, {V(f.u[7]), Imm(0xFFFFF1FF)});
             f.Sample(
                 V(f.Add(f.b, Opcode::SelectU32, {V(is_zero), V(cleared), V(f.u[7])})));
         },
         "CheckDisableAnisoLod0Pattern: Assertion Failed!\nAnisotropy select compares a phi"},
        {"a phi handle of nine descriptors",
         [](ImageFixture& f) {
             // Every call of UserVsharp makes a new composite, so the phi has nine distinct
             // operands, one above the limit of eight.
             Inst* const phi = f.AddPhi(f.b, Type::U32x4, {});
             for (int i = 0; i < 9; ++i) {
                 phi->AddPhiOperand(f.b, V(f.UserVsharp()));
             }
             f.Add(f.b, Opcode::LoadBufferU32, {V(phi), Imm(0)});
         },
         "Assertion Failed!\nDescriptor with more than 8 sources"},
    };
    for (const Case& c : cases) {
        // The program is built and processed inside the statement, which runs in a child process;
        // the parent checks the exit code and matches the error output against the pattern.
        EXPECT_EXIT(
            {
                ImageFixture f;
                c.build(f);
                static_cast<void>(ResourceDiscoverPass(f.program));
            },
            testing::ExitedWithCode(23), c.pattern)
            << c.name;
    }
}

} // namespace
} // namespace Shader::IR::Testing
