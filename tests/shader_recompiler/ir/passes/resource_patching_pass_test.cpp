// Resource patching: the buffer entries made from the discovery list, the element index computed
// from the V# read at compile time (against a model of the console's buffer addressing, lane by
// lane through the IR evaluator), the GDS rewrites, and the helpers the GDS patching matches with.

#include <new>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::DiscoveryResult;
using Optimization::ResourceDiscoverPass;
using Optimization::ResourcePatchingPass;

/// One block whose user-data registers s0..s15 are read up front; the flat buffer (the
/// compile-time resource data) holds `flat`.
struct PatchFixture : ProgramFixture {
    // The program keeps a pointer to this member, so the fixture has to outlive any use of the
    // program.
    Info info;
    Profile profile;
    Block* b = NewBlock();
    std::array<Inst*, 16> u{};
    PatchFixture() {
        program.info = &info;
        info.stage = HwStage::Compute;
        // Slot r stands for user-data register r: a V# made by UserVsharp(r) is read at compile
        // time from slots r to r + 3. Zeros give stride 0, no swizzle and no thread-id addressing
        // until a test writes a slot.
        info.flatbuf.assign(32, 0);
        for (u32 i = 0; i < u.size(); ++i) {
            u[i] = Add(b, Opcode::GetUserData, {Value{static_cast<ScalarReg>(i)}});
        }
    }
    Inst* Vsharp(Value d0, Value d1, Value d2, Value d3) {
        return Add(b, Opcode::CompositeConstructU32x4, {d0, d1, d2, d3});
    }
    /// The V# in user-data registers r .. r + 3.
    Inst* UserVsharp(u32 r) { return Vsharp(V(u[r]), V(u[r + 1]), V(u[r + 2]), V(u[r + 3])); }
    // The order is fixed: vector index, vector offset, scalar offset. The instruction's enable
    // flags decide whether the first two count.
    Inst* Address(Value index, Value offset, Value soffset) {
        return Add(b, Opcode::CompositeConstructU32x3, {index, offset, soffset});
    }
    // Discovery has to come first, since patching works from its list. Call this after the whole
    // program is built, because an access added later would not be in the list.
    void Patch() {
        const DiscoveryResult result = ResourceDiscoverPass(program);
        ResourcePatchingPass(info, result, profile);
    }
};

// Packs the addressing bits into the raw flags word that Add stores on the instruction. The
// zero-initialised start keeps the fields not set here at zero.
u32 Flags(bool idxen, bool offen, u32 inst_offset, u32 inst_data_format = 0) {
    BufferInstInfo flags{};
    flags.index_enable = idxen ? 1 : 0;
    flags.offset_enable = offen ? 1 : 0;
    flags.inst_offset = inst_offset;
    flags.inst_data_format = inst_data_format;
    return flags.Raw();
}

// Two accesses share an entry when their recipes agree in constants, locations and pattern. Four
// accesses make three entries here: load and wide merge, the or-ed V# stands alone, and the
// constant buffer uses other registers.
TEST(ResourcePatchingPass, EntriesLocateDwordsAndMergeEqualRecipes) {
    PatchFixture f;
    // Dword 2 an immediate, the others from user-data registers 4, 5 and 7.
    Inst* const sharp = f.Vsharp(V(f.u[4]), V(f.u[5]), Imm(0x1000), V(f.u[7]));
    // A separate instruction with equal dwords, so merging has to compare the recipe and not the
    // identity of the composite.
    Inst* const same = f.Vsharp(V(f.u[4]), V(f.u[5]), Imm(0x1000), V(f.u[7]));
    Inst* const addr = f.Address(Imm(0), Imm(0), Imm(0));
    Inst* const load = f.Add(f.b, Opcode::LoadBufferU32, {V(sharp), V(addr)}, Flags(true, false, 0));
    Inst* const wide = f.Add(f.b, Opcode::LoadBufferU64, {V(same), V(addr)}, Flags(true, false, 0));
    // The same registers with dword 1 or-ed with an immediate: a second entry.
    Inst* const ored = f.Add(f.b, Opcode::BitwiseOr32, {V(f.u[5]), Imm(0x40000)});
    Inst* const twin = f.Vsharp(V(f.u[4]), V(ored), Imm(0x1000), V(f.u[7]));
    Inst* const store = f.Add(f.b, Opcode::StoreBufferU8, {V(twin), V(addr), Value{u8{1}}},
                              Flags(true, false, 0));
    Inst* const cb = f.Add(f.b, Opcode::ReadConstBuffer, {V(f.UserVsharp(8)), Imm(3)});
    f.Patch();

    ASSERT_EQ(f.info.buffers.size(), 3u);
    const BufferResource& first = f.info.buffers[0];
    // A dword is either a constant or a location. Only dword 2 is an immediate, so the other
    // constants stay zero.
    EXPECT_EQ(first.sharp.constants, (std::array<u32, 4>{0, 0, 0x1000, 0}));
    EXPECT_EQ(first.sharp.locations, (std::array<u16, 4>{4, 5, 0, 7}));
    // Bit i is set when dword i comes from a location. Bit 2 is clear, which tells the 0 in
    // locations[2] apart from a reference to register 0.
    EXPECT_EQ(first.sharp.location_mask, 0b1011);
    // Merging collects the types of all accesses to the entry, here a 32-bit and a 64-bit load.
    EXPECT_EQ(first.used_types, static_cast<u32>(Type::U32 | Type::U64));
    EXPECT_EQ(first.is_written, 0);
    const BufferResource& second = f.info.buffers[1];
    EXPECT_EQ(second.pattern, SharpPattern::Dword1OrImmediate);
    EXPECT_EQ(second.pattern_immediate, 0x40000u);
    // Locations alone cannot tell this entry from the first; the pattern and its immediate keep
    // the two apart.
    EXPECT_EQ(second.sharp.locations, first.sharp.locations);
    EXPECT_EQ(second.used_types, static_cast<u32>(Type::U8));
    EXPECT_EQ(second.is_written, 1);
    EXPECT_EQ(f.info.buffers[2].sharp.location_mask, 0b1111);
    EXPECT_EQ(f.info.buffers[2].sharp.locations, (std::array<u16, 4>{8, 9, 10, 11}));

    // Patching replaces the descriptor operand with the index of its entry, so merged accesses end
    // up with the same number.
    EXPECT_EQ(load->Arg(0), Imm(0));
    EXPECT_EQ(wide->Arg(0), Imm(0));
    EXPECT_EQ(store->Arg(0), Imm(1));
    EXPECT_EQ(cb->Arg(0), Imm(2));
    EXPECT_EQ(cb->Arg(1), Imm(3)) << "a constant-buffer read keeps its dword offset";
    EXPECT_EQ(f.info.buffers[2].used_types, static_cast<u32>(Type::U32));
}

// Runs with and without native float min/max atomics, since that profile bit changes the type an
// atomic needs its binding to have.
TEST(ResourcePatchingPass, UsedTypesByOpcodeAndFloatAtomicsByProfile) {
    for (const bool native : {false, true}) {
        PatchFixture f;
        f.profile.supports_buffer_atomic_float_min_max = native;
        Inst* const sharp = f.UserVsharp(0);
        Inst* const addr = f.Address(Imm(0), Imm(0), Imm(0));
        f.Add(f.b, Opcode::BufferAtomicFMax32, {V(sharp), V(addr), Value{1.0f}});
        f.Add(f.b, Opcode::LoadBufferFormatF32, {V(f.UserVsharp(4)), V(addr)});
        // Float loads and stores go through the f32 view: their binding holds F32.
        f.Add(f.b, Opcode::LoadBufferF32x2, {V(f.UserVsharp(8)), V(addr)});
        // Uses the same registers as the float load before it, so both merge into entry 2, whose
        // types become U32 and F32 together.
        f.Add(f.b, Opcode::LoadBufferU32, {V(f.UserVsharp(8)), V(addr)});
        f.Patch();
        ASSERT_EQ(f.info.buffers.size(), 3u);
        EXPECT_EQ(f.info.buffers[2].used_types, static_cast<u32>(Type::U32 | Type::F32));
        // Without native support the float maximum needs an integer binding, so the entry asks for
        // U32 in place of F32.
        EXPECT_EQ(f.info.buffers[0].used_types, static_cast<u32>(native ? Type::F32 : Type::U32));
        // An atomic changes memory and therefore counts as a write, even though its result is a
        // load.
        EXPECT_EQ(f.info.buffers[0].is_written, 1);
        EXPECT_EQ(f.info.buffers[1].used_types, 0x1380u);
        EXPECT_EQ(f.info.buffers[1].is_formatted, 1);
        EXPECT_EQ(f.info.buffers[1].is_written, 0);
    }
}

TEST(ResourcePatchingPass, TheFortyFirstBufferRaisesTheCapacityError) {
    PatchFixture f;
    Inst* const addr = f.Address(Imm(0), Imm(0), Imm(0));
    // The bound is inclusive, giving MAX_BUFFERS + 1 accesses. Dword 0 is a different immediate
    // each time, so no two entries merge.
    for (u32 i = 0; i <= MAX_BUFFERS; ++i) {
        Inst* const sharp = f.Vsharp(Imm(i), V(f.u[1]), V(f.u[2]), V(f.u[3]));
        f.Add(f.b, Opcode::LoadBufferU32, {V(sharp), V(addr)});
    }
    // Discovery runs outside the throwing expression, which shows that the limit belongs to the
    // patching step.
    const DiscoveryResult result = ResourceDiscoverPass(f.program);
    EXPECT_THROW(ResourcePatchingPass(f.info, result, f.profile), std::bad_alloc);
    // The failed insertion leaves the entries made before it in place.
    EXPECT_EQ(f.info.buffers.size(), MAX_BUFFERS);
}

// Five sources are within the limit of eight that discovery allows, so the first case stops only
// when patching fills its four-dword recipe. The second sets bit 23 of dword 3, the thread-id
// flag, and changes the stage from the fixture's compute to fragment.
TEST(ResourcePatchingPassDeathTest, DescriptorsThatCannotBeLocatedOrDoNotFit) {
    // A phi of five descriptors as a handle does not fit a four-dword recipe.
    EXPECT_EXIT(
        {
            PatchFixture f;
            Block* const next = f.NewBlock();
            Inst* const phi = f.AddPhi(next, Type::U32, {});
            for (u32 i = 0; i < 5; ++i) {
                // Each operand is a different register read, so the phi yields five sources.
                phi->AddPhiOperand(f.b, V(f.u[i]));
            }
            Inst* const addr = f.Add(next, Opcode::CompositeConstructU32x3, {Imm(0), Imm(0), Imm(0)});
            f.Add(next, Opcode::LoadBufferU32, {V(phi), V(addr)});
            f.Patch();
        },
        ::testing::ExitedWithCode(23), "Buffer descriptor with 5 sources");
    // Thread-id addressing is a compute-only feature.
    EXPECT_EXIT(
        {
            PatchFixture f;
            f.info.stage = HwStage::Fragment;
            f.info.flatbuf[3] = 1u << 23;
            Inst* const addr = f.Address(Imm(0), Imm(0), Imm(0));
            f.Add(f.b, Opcode::LoadBufferU32, {V(f.UserVsharp(0)), V(addr)});
            f.Patch();
        },
        ::testing::ExitedWithCode(23),
        Literal("Thread ID buffer addressing is not supported outside of compute."));
}

// A dword whose value is not known at compile time must not be replaced by whatever happens to sit
// in the flat buffer; the whole V# then counts as null, with stride 0.
TEST(ResourcePatchingPass, UnflattenedSourcesReadAsTheNullBuffer) {
    PatchFixture f;
    // A constant read without a flat-buffer slot as dword 1: location 0xFFFF, and the stride the
    // flat buffer would give (dword 1 = stride 16 << 16) is not used.
    f.info.flatbuf[1] = 16u << 16;
    Inst* const base = f.Add(f.b, Opcode::CompositeConstructU32x2, {V(f.u[0]), V(f.u[1])});
    // No flags are passed, so the read carries no flat-buffer slot.
    Inst* const unflat = f.Add(f.b, Opcode::ReadConst, {V(base), Imm(1)});
    Inst* const sharp = f.Vsharp(V(f.u[0]), V(unflat), V(f.u[2]), V(f.u[3]));
    Inst* const index = f.Add(f.b, Opcode::GetVectorRegister, {Value{VectorReg{0}}});
    Inst* const addr = f.Address(V(index), Imm(0), Imm(0));
    Inst* const load = f.Add(f.b, Opcode::LoadBufferU32, {V(sharp), V(addr)}, Flags(true, false, 0));
    f.Patch();
    EXPECT_EQ(f.info.buffers[0].sharp.locations[1], UNFLATTENED_LOCATION);
    // Stride 0: every index addresses element 0.
    const Value address = load->Arg(1);
    load->Invalidate();
    Evaluator eval{4};
    // Gives constant reads at base 0 some memory, because the block still contains the read used
    // for dword 1.
    eval.ConstantMemory(0).resize(64);
    for (u32 lane = 0; lane < 4; ++lane) {
        // The lanes get indices 0, 3, 6 and 9. With the stride of 16 they would address elements
        // 0, 12, 24 and 36, so a stride wrongly taken from the flat buffer shows up at once.
        eval.SetVectorReg(0, lane, lane * 3);
    }
    eval.Run(*f.b);
    for (u32 lane = 0; lane < 4; ++lane) {
        EXPECT_EQ(eval.Get(address, lane).U32(), 0u);
    }
}

// ---- Buffer addressing against a model of the console's ----

struct AddressCase {
    const char* name;
    Opcode op;
    u32 word1; ///< stride in bits 16-29, swizzle in bit 31
    u32 word3; ///< data format 15-18, element size 19-20, index stride 21-22, add tid 23
    bool idxen;
    bool offen;
    // In bytes, like soffset; the conversion to elements comes after the whole address is summed.
    u32 inst_offset;
    // Chooses whether the pass sees the scalar offset as an immediate or as a register read.
    bool soffset_imm;
    u32 soffset;
};

/// The console's byte address of a buffer access.
u32 ModelAddress(const AddressCase& c, u32 index, u32 voffset, u32 lane) {
    const u32 stride = (c.word1 >> 16) & 0x3FFF;
    // With thread-id addressing the lane number is added to the index.
    if ((c.word3 >> 23) & 1) {
        index += lane;
    }
    if (!c.idxen && !((c.word3 >> 23) & 1)) {
        index = 0;
    } else if (!c.idxen) {
        // With the index disabled, the thread id alone is the index and the register value added
        // above is discarded.
        index = lane;
    }
    const u32 offset = c.inst_offset + c.soffset + (c.offen ? voffset : 0);
    // Linear buffers need no more than this; the fields read below matter only for swizzled ones.
    if (!(c.word1 >> 31)) {
        return index * stride + offset;
    }
    // Codes 0 to 3 mean 8, 16, 32 or 64 records per swizzle group, and below, elements of 2, 4, 8
    // or 16 bytes.
    const u32 index_stride = 8u << ((c.word3 >> 21) & 3);
    const u32 element_size = 2u << ((c.word3 >> 19) & 3);
    // Records are grouped by index_stride and their elements interleaved. In the case with
    // elements of 4, groups of 32 and stride 12, lane 6 has index 33 and offset 4 + 43 = 47: (1 *
    // 12 + 44) * 32 + 1 * 4 + 3 = 1799, which is element 449 after the shift by 2.
    return (index / index_stride * stride + offset / element_size * element_size) * index_stride +
           (index % index_stride) * element_size + offset % element_size;
}

// The shift is the log2 of the element size in bytes, which turns a byte address into the index
// the patched access expects.
u32 AccessShift(Opcode op, u32 word3) {
    switch (op) {
    case Opcode::LoadBufferU8:
        return 0;
    case Opcode::LoadBufferU16:
        return 1;
    case Opcode::LoadBufferU64:
        return 3;
    case Opcode::LoadBufferFormatF32: {
        const u32 dfmt = (word3 >> 15) & 0xF;
        // For a formatted load the data format decides the unit: 0, 1 and 15 use bytes, 2 and 3
        // use 16-bit units, the rest 32-bit units. The cases use format 2, shift 1, and format 10,
        // shift 2.
        return dfmt <= 1 || dfmt == 15 ? 0 : dfmt <= 3 ? 1 : 2;
    }
    default:
        return 2;
    }
}

// Each case patches one access, evaluates the index it produced for every lane, and compares it
// with the model. The table varies stride, access width, offsets, swizzle and thread id, so both
// the short and the general address form are run.
TEST(ResourcePatchingPass, ElementIndexMatchesTheConsoleAddressing) {
    constexpr u32 Stride16 = 16u << 16;
    constexpr u32 Swizzle = 1u << 31;
    const AddressCase cases[] = {
        {"fast path", Opcode::LoadBufferU32, Stride16, 0, true, false, 8, true, 4},
        {"stride 6", Opcode::LoadBufferU32, 6u << 16, 0, true, false, 8, true, 4},
        {"u8 never shifts", Opcode::LoadBufferU8, 7u << 16, 0, true, true, 3, true, 1},
        {"u16", Opcode::LoadBufferU16, 10u << 16, 0, true, true, 2, false, 6},
        {"u64", Opcode::LoadBufferU64, 24u << 16, 0, true, true, 8, true, 0},
        {"format16 shifts by 1", Opcode::LoadBufferFormatF32, 6u << 16, 2u << 15, true, false, 2,
         true, 0},
        {"format8_8_8_8", Opcode::LoadBufferFormatF32, 8u << 16, 10u << 15, true, true, 0, true,
         4},
        {"offset only", Opcode::LoadBufferU32, Stride16, 0, false, true, 12, false, 16},
        {"scalar offset", Opcode::LoadBufferU32, Stride16, 0, true, true, 0, false, 32},
        {"swizzle esize 4 istride 32", Opcode::LoadBufferU32, Swizzle | (12u << 16),
         (1u << 19) | (2u << 21), true, true, 4, true, 0},
        {"swizzle esize 16 istride 8", Opcode::LoadBufferU32, Swizzle | (32u << 16),
         (3u << 19) | (0u << 21), true, true, 0, false, 16},
        {"add tid", Opcode::LoadBufferU32, Stride16, 1u << 23, true, false, 0, true, 0},
        {"add tid without index", Opcode::LoadBufferU32, Stride16, 1u << 23, false, false, 4,
         true, 0},
    };
    // Forty lanes take the index from 3 to 198 and the vector offset from 1 to 274, enough to
    // cross group boundaries for both index strides in the table.
    constexpr u32 Lanes = 40;
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps entries and flat-buffer contents from carrying over.
        PatchFixture f;
        // Only dwords 1 and 3 shape the element index here; dwords 0 and 2 stay zero.
        f.info.flatbuf[1] = c.word1;
        f.info.flatbuf[3] = c.word3;
        // The scalar offset is register 8. It is stored here for the compile-time view and again
        // in the evaluator's user data, so both see the same value.
        f.info.flatbuf[8] = c.soffset;
        Inst* const index = f.Add(f.b, Opcode::GetVectorRegister, {Value{VectorReg{0}}});
        Inst* const voffset = f.Add(f.b, Opcode::GetVectorRegister, {Value{VectorReg{1}}});
        const Value soffset = c.soffset_imm ? Imm(c.soffset) : V(f.u[8]);
        Inst* const addr = f.Address(V(index), V(voffset), soffset);
        // Index and vector offset are passed even when their enable bit is off, so the case also
        // proves that a disabled operand is ignored.
        Inst* const load = f.Add(f.b, c.op, {V(f.UserVsharp(0)), V(addr)},
                                 Flags(c.idxen, c.offen, c.inst_offset));
        f.Patch();
        // Only the address computation runs.
        const Value address = load->Arg(1);
        load->Invalidate();
        Evaluator eval{Lanes};
        eval.SetUserData(8, c.soffset);
        for (u32 lane = 0; lane < Lanes; ++lane) {
            // The same two formulas are used for the expected value below; change them together.
            eval.SetVectorReg(0, lane, lane * 5 + 3);
            eval.SetVectorReg(1, lane, lane * 7 + 1);
        }
        eval.Run(*f.b);
        const u32 shift = AccessShift(c.op, c.word3);
        for (u32 lane = 0; lane < Lanes; ++lane) {
            // The shift is applied to the finished byte address, so bytes below the element size
            // are cut off once, after all terms are added.
            const u32 expected = ModelAddress(c, lane * 5 + 3, lane * 7 + 1, lane) >> shift;
            ASSERT_EQ(eval.Get(address, lane).U32(), expected) << "lane " << lane;
        }
    }
}

// Checks the shape of the instructions rather than their value. When stride and constant offsets
// are multiples of the element size, each can be divided ahead of time and no shift is needed at
// run time.
TEST(ResourcePatchingPass, AlignedAccessesTakeTheShortForm) {
    // Index enabled, stride 16, instruction offset 8, scalar offset 4: index * 4 + 3.
    PatchFixture f;
    f.info.flatbuf[1] = 16u << 16;
    Inst* const index = f.Add(f.b, Opcode::GetVectorRegister, {Value{VectorReg{0}}});
    Inst* const addr = f.Address(V(index), Imm(0), Imm(4));
    Inst* const load = f.Add(f.b, Opcode::LoadBufferU32, {V(f.UserVsharp(0)), V(addr)},
                             Flags(true, false, 8));
    f.Patch();
    const Inst* const sum = load->Arg(1).Inst();
    ASSERT_EQ(sum->GetOpcode(), Opcode::IAdd32);
    // Instruction and scalar offset are folded into one term: (8 + 4) / 4 = 3.
    EXPECT_EQ(sum->Arg(1), Imm(3));
    const Inst* const product = sum->Arg(0).Inst();
    ASSERT_EQ(product->GetOpcode(), Opcode::IMul32);
    EXPECT_EQ(product->Arg(0), V(index));
    // The stride is already in elements: 16 / 4 = 4.
    EXPECT_EQ(product->Arg(1), Imm(4));

    // Stride 6 takes the general form, which ends in a shift by 2.
    PatchFixture g;
    // Six is no multiple of 4, so dividing early would lose bytes. For index 3 the address is 3 *
    // 6 + 12 = 30, element 7, while rounding the stride down first would give 3 * 1 + 3 = 6.
    g.info.flatbuf[1] = 6u << 16;
    Inst* const index6 = g.Add(g.b, Opcode::GetVectorRegister, {Value{VectorReg{0}}});
    Inst* const addr6 = g.Address(V(index6), Imm(0), Imm(4));
    Inst* const load6 = g.Add(g.b, Opcode::LoadBufferU32, {V(g.UserVsharp(0)), V(addr6)},
                              Flags(true, false, 8));
    g.Patch();
    ASSERT_EQ(load6->Arg(1).Inst()->GetOpcode(), Opcode::ShiftRightLogical32);
    EXPECT_EQ(load6->Arg(1).Inst()->Arg(1), Imm(2));
}

TEST(ResourcePatchingPass, TypeFieldAndPatternsOfTheCompileTimeVsharp) {
    // A nonzero type field makes the null buffer: stride 0 even though dword 1 says 16.
    PatchFixture f;
    f.info.flatbuf[1] = 16u << 16;
    // Sets the top two bits of dword 3, the type field, to a nonzero value.
    f.info.flatbuf[3] = 2u << 30;
    Inst* const index = f.Add(f.b, Opcode::GetVectorRegister, {Value{VectorReg{0}}});
    Inst* const addr = f.Address(V(index), Imm(0), Imm(0));
    Inst* const load = f.Add(f.b, Opcode::LoadBufferU32, {V(f.UserVsharp(0)), V(addr)},
                             Flags(true, false, 0));
    f.Patch();
    // Follows the sum to its product and then to the stride factor. A stride of 16 would appear
    // here as 4.
    EXPECT_EQ(load->Arg(1).Inst()->Arg(0).Inst()->Arg(1), Imm(0));
    // The reader returns a fixed null V# and none of the dwords from the flat buffer, so its
    // stride and other fields are zero as well.
    EXPECT_EQ(ReadBufferSharp(f.info, f.info.buffers[0]), (std::array<u32, 4>{1, 0, 0, 0}));
}

// ---- GDS ----

TEST(ResourcePatchingPass, GdsAccessesUseOneBufferAfterTheGuestBuffers) {
    // All global-share accesses use one entry, placed after the entries of the guest buffers
    // whatever the program order. Byte addresses become element indices by the width of each
    // access.
    PatchFixture f;
    // The flags value that selects the global share. It happens to equal the binding number
    // checked below, which is 1 because one guest buffer comes first.
    constexpr u32 Gds = 1;
    Inst* const addr = f.Address(Imm(0), Imm(0), Imm(0));
    Inst* const write = f.Add(f.b, Opcode::WriteSharedU32, {Imm(8), V(f.u[0])}, Gds);
    Inst* const swap =
        f.Add(f.b, Opcode::SharedAtomicCmpSwap32, {Imm(12), V(f.u[1]), V(f.u[2])}, Gds);
    Inst* const add64 = f.Add(f.b, Opcode::SharedAtomicIAdd64, {Imm(16), Value{u64{5}}}, Gds);
    Inst* const half = f.Add(f.b, Opcode::LoadSharedU16, {Imm(6)}, Gds);
    Inst* const local = f.Add(f.b, Opcode::LoadSharedU32, {Imm(4)}, 0);
    // The rewrite puts a new instruction in place of each access, so these users are the way to
    // reach the replacements afterwards.
    Inst* const user_swap = f.Add(f.b, Opcode::IAdd32, {V(swap), Imm(1)});
    Inst* const user_add = f.Add(f.b, Opcode::IAdd64, {V(add64), Value{u64{1}}});
    Inst* const user_half = f.Add(f.b, Opcode::ConvertU32U16, {V(half)});
    // Comes after every global-share access in the block, yet its buffer must still take entry 0.
    f.Add(f.b, Opcode::LoadBufferU32, {V(f.UserVsharp(0)), V(addr)});
    f.Patch();
    f.ComputePostOrder();
    // Folds the arithmetic that turns byte addresses into element indices, so the checks below can
    // compare with plain immediates.
    Optimization::ConstantPropagationPass(f.program);

    ASSERT_EQ(f.info.buffers.size(), 2u);
    const BufferResource& gds = f.info.buffers[1];
    EXPECT_EQ(gds.kind, 4);
    EXPECT_EQ(gds.is_written, 1);
    // The entry gathers the widths of everything that goes through it: the 16-bit load, the 32-bit
    // write and swap, and the 64-bit add.
    EXPECT_EQ(gds.used_types, static_cast<u32>(Type::U16 | Type::U32 | Type::U64));
    EXPECT_EQ(write->GetOpcode(), Opcode::Void) << "the write is removed";
    EXPECT_EQ(local->GetOpcode(), Opcode::LoadSharedU32) << "an LDS access is not touched";

    // WriteSharedU32 at byte 8 is StoreBufferU32 of element 2 on binding 1.
    const Inst* store = nullptr;
    // A store has no result and therefore no user that leads to it, so the block is searched.
    for (const Inst& inst : f.b->Instructions()) {
        if (inst.GetOpcode() == Opcode::StoreBufferU32) {
            store = &inst;
        }
    }
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Arg(0), Imm(Gds));
    EXPECT_EQ(store->Arg(1), Imm(2));
    EXPECT_EQ(store->Arg(2), V(f.u[0]));
    const Inst* const cmpswap = user_swap->Arg(0).Inst();
    ASSERT_EQ(cmpswap->GetOpcode(), Opcode::BufferAtomicCmpSwap32);
    // Byte 12 / 4 = element 3. The two value operands move on unchanged and in their old order.
    EXPECT_EQ(cmpswap->Arg(1), Imm(3));
    EXPECT_EQ(cmpswap->Arg(2), V(f.u[1]));
    EXPECT_EQ(cmpswap->Arg(3), V(f.u[2]));
    ASSERT_EQ(user_add->Arg(0).Inst()->GetOpcode(), Opcode::BufferAtomicIAdd64);
    // Byte 16 / 8 = element 2, since the index counts 64-bit elements.
    EXPECT_EQ(user_add->Arg(0).Inst()->Arg(1), Imm(2));
    ASSERT_EQ(user_half->Arg(0).Inst()->GetOpcode(), Opcode::LoadBufferU16);
    // Byte 6 / 2 = element 3, for 16-bit elements.
    EXPECT_EQ(user_half->Arg(0).Inst()->Arg(1), Imm(3));
}

/// DataAppend (or DataConsume) of `counter_op` at GDS address 0 with its result used by
/// `offset_op`(result, lanes below) the console way.
struct AppendFixture : PatchFixture {
    Inst* cond = Add(b, Opcode::GetUserData, {Value{static_cast<ScalarReg>(9)}});
    // The condition is a comparison result, so a matcher can be asked about it and about the raw
    // register read as two different values.
    Inst* c = Add(b, Opcode::INotEqual32, {V(cond), Imm(0)});
    // Counts the lanes below the current one in one half of the ballot and adds base. A full count
    // chains two calls, the upper half feeding the lower as its base. The flag selects both the
    // extracted word and the last operand, which have to agree.
    Inst* LanesBelow(Value base, Value condition, bool half) {
        Inst* const ballot = Add(b, Opcode::Ballot, {condition});
        Inst* const halves = Add(b, Opcode::UnpackUint2x32, {V(ballot)});
        Inst* const word = Add(b, Opcode::CompositeExtractU32x2, {V(halves), Imm(half ? 1 : 0)});
        return Add(b, Opcode::MaskedBitCount32, {V(word), base, Value{half}});
    }
};

// The rewritten counter is a plain atomic that every lane performs for itself, so each lane
// already gets its own value. Adding the number of lanes below as well would shift the slots
// twice, which is why the count has to go.
TEST(ResourcePatchingPass, AppendAndConsumeDropTheLaneOffsetIdiom) {
    {
        // result + count(half 0, count(half 1, 0)): the count becomes 0.
        AppendFixture f;
        Inst* const append = f.Add(f.b, Opcode::DataAppend, {Imm(0), V(f.c)});
        Inst* const upper = f.LanesBelow(Imm(0), V(f.c), true);
        Inst* const lower = f.LanesBelow(V(upper), V(f.c), false);
        Inst* const sum = f.Add(f.b, Opcode::IAdd32, {V(append), V(lower)});
        f.Patch();
        ASSERT_EQ(f.info.buffers.size(), 1u);
        // The add stays in the program; only the count operand is replaced.
        EXPECT_EQ(sum->Arg(1), Imm(0));
        const Inst* const atomic = sum->Arg(0).Inst();
        ASSERT_EQ(atomic->GetOpcode(), Opcode::BufferAtomicIAdd32);
        EXPECT_EQ(atomic->Arg(0), Imm(0));
        // The amount added: one per lane.
        EXPECT_EQ(atomic->Arg(2), Imm(1));
        EXPECT_EQ(append->GetOpcode(), Opcode::Void);
    }
    {
        // The count chained onto the result: the lower count's uses take the atomic's result.
        AppendFixture f;
        Inst* const append = f.Add(f.b, Opcode::DataAppend, {Imm(4), V(f.c)});
        // Here the append result is the base of the upper count, so no separate add joins the two.
        Inst* const upper = f.LanesBelow(V(append), V(f.c), true);
        Inst* const lower = f.LanesBelow(V(upper), V(f.c), false);
        Inst* const use = f.Add(f.b, Opcode::IMul32, {V(lower), Imm(4)});
        f.Patch();
        // The use skips both counts and reads the atomic directly.
        const Inst* const atomic = use->Arg(0).Inst();
        ASSERT_EQ(atomic->GetOpcode(), Opcode::BufferAtomicIAdd32);
        EXPECT_EQ(atomic->Arg(1), Imm(4));
    }
    {
        // DataConsume - 1 + lanes below: accepted; the consume is an atomic subtract.
        AppendFixture f;
        Inst* const consume = f.Add(f.b, Opcode::DataConsume, {Imm(0), V(f.c)});
        // Adding 0xFFFFFFFF subtracts one, as 32-bit arithmetic wraps.
        Inst* const minus = f.Add(f.b, Opcode::IAdd32, {V(consume), Imm(0xFFFFFFFFu)});
        Inst* const upper = f.LanesBelow(Imm(0), V(f.c), true);
        Inst* const lower = f.LanesBelow(V(upper), V(f.c), false);
        // The count is subtracted from the result here, and the operand still becomes 0.
        Inst* const slot = f.Add(f.b, Opcode::ISub32, {V(minus), V(lower)});
        f.Patch();
        EXPECT_EQ(slot->Arg(1), Imm(0));
        // The -1 stays: an atomic subtract returns the value from before the subtraction, so the
        // slot taken is one below it.
        EXPECT_EQ(minus->Arg(0).Inst()->GetOpcode(), Opcode::BufferAtomicISub32);
    }
}

// The -1 that consume accepts is refused for append and printed as the unsigned 4294967295. In the
// second case only the lower half uses another condition, and that half is the one whose condition
// is compared.
TEST(ResourcePatchingPassDeathTest, CounterIdiomMismatchesStop) {
    // DataAppend with the consume's -1 offset.
    EXPECT_EXIT(
        {
            AppendFixture f;
            Inst* const append = f.Add(f.b, Opcode::DataAppend, {Imm(0), V(f.c)});
            Inst* const minus = f.Add(f.b, Opcode::IAdd32, {V(append), Imm(0xFFFFFFFFu)});
            f.Add(f.b, Opcode::IAdd32, {V(minus), Imm(0)});
            f.Patch();
        },
        ::testing::ExitedWithCode(23), "Unexpected constant offset 4294967295");
    // A lane count over a different condition.
    EXPECT_EXIT(
        {
            AppendFixture f;
            Inst* const append = f.Add(f.b, Opcode::DataAppend, {Imm(0), V(f.c)});
            Inst* const upper = f.LanesBelow(Imm(0), V(f.c), true);
            Inst* const lower = f.LanesBelow(V(upper), Value{true}, false);
            f.Add(f.b, Opcode::IAdd32, {V(append), V(lower)});
            f.Patch();
        },
        ::testing::ExitedWithCode(23), "is no count of the lanes below");
    // 64-bit GDS atomics other than the add have no buffer form.
    EXPECT_EXIT(
        {
            PatchFixture f;
            f.Add(f.b, Opcode::SharedAtomicISub64, {Imm(0), Value{u64{1}}}, 1);
            f.Patch();
        },
        ::testing::ExitedWithCode(23), "Unexpected opcode SharedAtomicISub64");
}

// ---- The helpers' tables ----

TEST(ResourcePatchingHelpers, BallotBitCountMatchesAndMismatches) {
    // The matcher gives back the base of the count when half and condition fit, and an empty value
    // otherwise.
    AppendFixture f;
    Inst* const y = f.u[3];
    Inst* const lower = f.LanesBelow(V(y), V(f.c), false);
    // Built over a condition that differs from c on purpose; the match below must succeed all the
    // same.
    Inst* const upper = f.LanesBelow(V(y), Value{false}, true);
    EXPECT_EQ(Optimization::MatchBallotBitCount(V(lower), false, V(f.c)), V(y));
    // The condition was computed from this register read, but it is not the same value, so there
    // is no match.
    EXPECT_TRUE(Optimization::MatchBallotBitCount(V(lower), false, V(f.cond)).IsEmpty());
    EXPECT_TRUE(Optimization::MatchBallotBitCount(V(lower), true, V(f.c)).IsEmpty());
    EXPECT_EQ(Optimization::MatchBallotBitCount(V(upper), true, V(f.c)), V(y))
        << "the upper half does not compare the condition";
    // Extract index and U1 operand that disagree with the half.
    Inst* const ballot = f.Add(f.b, Opcode::Ballot, {V(f.c)});
    Inst* const halves = f.Add(f.b, Opcode::UnpackUint2x32, {V(ballot)});
    Inst* const word1 = f.Add(f.b, Opcode::CompositeExtractU32x2, {V(halves), Imm(1)});
    // Takes word 1 but says it is the lower half, so the two signs of the half contradict each
    // other.
    Inst* const mixed = f.Add(f.b, Opcode::MaskedBitCount32, {V(word1), V(y), Value{false}});
    EXPECT_TRUE(Optimization::MatchBallotBitCount(V(mixed), false, V(f.c)).IsEmpty());
    // An immediate has no instruction behind it and must simply not match.
    EXPECT_TRUE(Optimization::MatchBallotBitCount(Imm(3), false, V(f.c)).IsEmpty());
}

TEST(ResourcePatchingHelpers, TessellationTables) {
    RuntimeInfo hull{};
    // Equal input and output strides with a single thread are the setup in which kind 1 in the
    // control stage maps to region 2.
    hull.hull.out_cp_stride = 16;
    hull.hull.in_cp_stride = 16;
    hull.hull.thread_count = 1;
    BlockFixture f;
    // The kind is stored in the flags of the attribute read, where the helper under test finds it.
    // Each call appends another instruction to the block.
    const auto access = [&](u32 kind) {
        return &*f.block->PrependNewInst(f.block->end(), Opcode::GetAttributeU32,
                                         {Value{Attribute::Param0}, Imm(0)}, kind);
    };
    const u32 tcs = static_cast<u32>(SwStage::TessellationControl);
    const u32 tes = static_cast<u32>(SwStage::TessellationEval);
    EXPECT_EQ(Optimization::GetAttributeRegionKind(*access(1), tcs, hull), 2u);
    EXPECT_EQ(Optimization::GetAttributeRegionKind(*access(0), tcs, hull), 0u);
    EXPECT_EQ(Optimization::GetAttributeRegionKind(*access(1), tes, hull), 1u);
    EXPECT_EQ(Optimization::GetAttributeRegionKind(*access(2), tes, hull), 2u);
    RuntimeInfo real = hull;
    // Only the thread count differs from hull, and that alone moves kind 1 from region 2 to region
    // 1.
    real.hull.thread_count = 3;
    EXPECT_EQ(Optimization::GetAttributeRegionKind(*access(1), tcs, real), 1u);
    // The same kind 2 that the evaluation stage accepts is refused in the control stage.
    EXPECT_EXIT(static_cast<void>(Optimization::GetAttributeRegionKind(*access(2), tcs, hull)),
                ::testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(static_cast<void>(Optimization::GetAttributeRegionKind(*access(3), tes, hull)),
                ::testing::ExitedWithCode(23), "Assertion Failed!");

    // Sets nothing but the domain, so the result depends on that and the index alone.
    const auto factor = [](u32 domain, u32 index) {
        RuntimeInfo info{};
        info.hull.domain = domain;
        return Optimization::TessFactorIndex(info, index);
    };
    EXPECT_EQ(factor(0, 1), Patch::TessellationLodTop);
    EXPECT_EQ(factor(1, 2), Patch::TessellationLodRight);
    EXPECT_EQ(factor(1, 3), Patch::TessellationLodInteriorU);
    EXPECT_EQ(factor(2, 3), Patch::TessellationLodBottom);
    EXPECT_EQ(factor(2, 5), Patch::TessellationLodInteriorV);
    // Each domain stops at its first index out of range: 2 for domain 0, 4 for domain 1 and 6 for
    // domain 2.
    EXPECT_EXIT(static_cast<void>(factor(0, 2)), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
    EXPECT_EXIT(static_cast<void>(factor(1, 4)), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
    EXPECT_EXIT(static_cast<void>(factor(2, 6)), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
    // An unknown domain stops with a different message from an index out of range.
    EXPECT_EXIT(static_cast<void>(factor(3, 0)), ::testing::ExitedWithCode(23),
                "Unreachable code!");
}

} // namespace
} // namespace Shader::IR::Testing
