// Conversion, packing and composite emitters on the Vulkan device against their documented
// values.

#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/common/ir_evaluator.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;

/// Writes values into consecutive dwords of one output buffer and runs the program.
struct Writer {
    TestProgram t;
    // Members initialise in declaration order, and both this buffer handle and the block below
    // come from the program above, so the program has to stay first.
    u32 out = t.AddBuffer(static_cast<u32>(IR::Type::U32 | IR::Type::F32));
    IR::Block* b = t.NewBlock();
    // Next free dword of the output buffer. Store hands it out and advances it, and its final
    // value sizes both the device buffer in Run and the scratch buffer of the reference evaluator.
    u32 next = 0;

    IR::Inst* Add(Opcode op, std::initializer_list<Value> args) { return t.Add(b, op, args); }
    /// A float vector whose components carry the given bit patterns.
    IR::Inst* Bits(std::initializer_list<u32> words) {
        // The words go through bit casts rather than float immediates, because patterns such as
        // 0xFFFFFFFF (a NaN) or 1 (a denormal) might not survive as float constants.
        std::vector<Value> parts;
        for (const u32 word : words) {
            parts.push_back(Value{Add(Opcode::BitCastF32U32, {U(word)})});
        }
        // Sizes other than 2 and 3 fall through to the four-component opcode, so callers have to
        // pass two to four words.
        const Opcode op = parts.size() == 2   ? Opcode::CompositeConstructF32x2
                          : parts.size() == 3 ? Opcode::CompositeConstructF32x3
                                              : Opcode::CompositeConstructF32x4;
        // Inserting before end() appends to the block. Add cannot be used here, since its
        // initializer_list needs an operand count fixed at compile time while parts is sized at
        // run time.
        return &*b->PrependNewInst(b->end(), op, parts);
    }
    /// Stores a u32, a u32 vector or a float vector (as bits) and returns its first dword.
    u32 Store(IR::Inst* value) {
        // Taken before next advances, so the caller gets the start of its own value: a U32 stored
        // first returns 0, and an F32x4 stored after it returns 1 and moves next to 5.
        const u32 at = next;
        // The result type of the opcode picks the store, and next must grow by exactly that type's
        // dword count or later values would overlap this one.
        switch (IR::TypeOf(value->GetOpcode())) {
        case IR::Type::U32:
            t.Add(b, Opcode::StoreBufferU32, {Value{out}, U(at), Value{value}});
            next += 1;
            break;
        case IR::Type::U32x2:
            t.Add(b, Opcode::StoreBufferU32x2, {Value{out}, U(at), Value{value}});
            next += 2;
            break;
        case IR::Type::F32x2:
            t.Add(b, Opcode::StoreBufferF32x2, {Value{out}, U(at), Value{value}});
            next += 2;
            break;
        case IR::Type::F32x3:
            t.Add(b, Opcode::StoreBufferF32x3, {Value{out}, U(at), Value{value}});
            next += 3;
            break;
        case IR::Type::F32x4:
            t.Add(b, Opcode::StoreBufferF32x4, {Value{out}, U(at), Value{value}});
            next += 4;
            break;
        default:
            // An unsupported type, such as a U64, records a failure without stopping: nothing is
            // stored and next stays where it was. Such values have to be split into a listed type
            // first.
            ADD_FAILURE() << "cannot store " << IR::NameOf(value->GetOpcode());
        }
        return at;
    }
    std::vector<u32> Run() {
        // The return node closes the program here, so Run belongs after the last Add and Store,
        // and is called once per Writer.
        t.Syntax({BlockNode(b), ReturnNode()});
        t.CollectInfo();
        const auto words = t.Emit();
        const ToolResult val = ValidateSpirv(words, "vulkan1.3");
        // A validation failure is recorded with the disassembly but does not stop the run, so the
        // value checks that follow still report.
        EXPECT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;
        ComputeJob job;
        // The buffer holds exactly the dwords handed out by Store. The fill pattern makes a dword
        // that the shader did not write stand out from a legitimate zero.
        job.buffers.push_back(std::vector<u32>(next, 0xDEADBEEF));
        job.push_constants.assign(120, 0);
        const std::string error = RequireDevice().Run(words, job);
        EXPECT_TRUE(error.empty()) << error;
        // The device results are read back into the job's own buffer, so the returned vector is
        // indexed directly with the positions that Store gave.
        return job.buffers[0];
    }
};

f32 AsFloat(u32 bits) {
    return std::bit_cast<f32>(bits);
}

TEST(CompositeEmittersOnDevice, DocumentedPackingValues) {
    // All cases are gathered into one program and dispatched once. Each u32 kept below is a
    // position in the output, meaningful only after Run has returned the dwords.
    Writer w;
    // 1.5 and -0.25 lie outside [0, 1] to exercise clamping at both ends, while 0.5 is placed in a
    // ten-bit field and in the two-bit field to exercise rounding.
    IR::Inst* unorm_in = w.Add(Opcode::CompositeConstructF32x4,
                               {Value{0.5f}, Value{1.5f}, Value{-0.25f}, Value{0.5f}});
    const u32 unorm = w.Store(w.Add(Opcode::PackUnorm2_10_10_10, {Value{unorm_in}}));
    // The low ten bits are 0x200, which is -512, the second field is 0, and the top two bits are
    // binary 10, which is -2.
    const u32 snorm = w.Store(w.Add(Opcode::UnpackSnorm2_10_10_10, {U(0x80000200u)}));
    // Integer packs truncate instead of saturating: 0x12345678 keeps its low half 0x5678, and
    // 0x9ABC lands in the high half. The signed form below has to give the same word.
    const u32 pack16 = w.Store(w.Add(Opcode::PackUint2x16, {Value{w.Bits({0x12345678u, 0x9ABC})}}));
    const u32 spack16 =
        w.Store(w.Add(Opcode::PackSint2x16, {Value{w.Bits({0x12345678u, 0x9ABC})}}));
    // Packing keeps the low byte of each component, first component lowest: FF, 01, 02, 80 become
    // 0x800201FF, the same word that the two unpacks below take apart.
    IR::Inst* bytes = w.Bits({0xFFFFFFFFu, 1, 2, 0x80});
    const u32 pack8 = w.Store(w.Add(Opcode::PackSint4x8, {Value{bytes}}));
    const u32 sunpack8 = w.Store(w.Add(Opcode::UnpackSint4x8, {U(0x800201FFu)}));
    const u32 uunpack8 = w.Store(w.Add(Opcode::UnpackUint4x8, {U(0x800201FFu)}));
    // Bit 15 is set, so the two widenings must differ: sign extension gives 0xFFFF8000 and zero
    // extension gives 0x00008000.
    IR::Inst* half = w.Add(Opcode::ConvertU16U32, {U(0x8000)});
    const u32 sext = w.Store(w.Add(Opcode::ConvertS32S16, {Value{half}}));
    const u32 zext = w.Store(w.Add(Opcode::ConvertU32U16, {Value{half}}));
    // The four components are all different, so a shuffle that picks a wrong one shows. The
    // indices count across both vectors as {10, 11, 20, 21}, making 1 and 2 select 11 and 20.
    IR::Inst* first = w.Add(Opcode::CompositeConstructU32x2, {U(10), U(11)});
    IR::Inst* second = w.Add(Opcode::CompositeConstructU32x2, {U(20), U(21)});
    const u32 shuffle =
        w.Store(w.Add(Opcode::CompositeShuffleU32x2, {Value{first}, Value{second}, U(1), U(2)}));
    IR::Inst* rgb = w.Add(Opcode::CompositeConstructF32x3, {Value{1.0f}, Value{0.5f}, Value{2.0f}});
    // The packed word is both stored and fed to the unpack, so the round trip is checked as well.
    // The three inputs are exactly representable in the small formats and must come back
    // unchanged.
    IR::Inst* packed = w.Add(Opcode::PackUfloat10_11_11, {Value{rgb}});
    const u32 uf = w.Store(packed);
    const u32 unpacked = w.Store(w.Add(Opcode::UnpackUfloat10_11_11, {Value{packed}}));
    IR::Inst* vector = w.Add(Opcode::CompositeConstructU32x4, {U(1), U(2), U(3), U(4)});
    // Overwriting index 2 turns {1, 2, 3, 4} into {1, 2, 9, 4}. Extracting the same index must
    // then give 9 and not the original 3.
    IR::Inst* inserted = w.Add(Opcode::CompositeInsertU32x4, {Value{vector}, U(9), U(2)});
    const u32 extracted = w.Store(w.Add(Opcode::CompositeExtractU32x4, {Value{inserted}, U(2)}));
    // The 64-bit value has no case in Store, so it is split back into two dwords before it is
    // stored. The first component is the low dword on both ways.
    IR::Inst* wide = w.Add(Opcode::PackUint2x32, {Value{first}});
    const u32 split = w.Store(w.Add(Opcode::UnpackUint2x32, {Value{wide}}));
    // The low half 0x3C00 is 1.0 and the high half 0xC000 is -2.0, so swapped halves would be
    // noticed.
    const u32 half2 = w.Store(w.Add(Opcode::UnpackHalf2x16, {U(0xC0003C00u)}));
    const u32 s2x16 = w.Store(w.Add(Opcode::UnpackSint2x16, {U(0x8000FFFFu)}));
    // The positive end of the signed fields: 0x1FF is 511 and scales to 511 / 511 = 1, and the
    // two-bit field holds 1, which is 1 / 1 = 1.
    const u32 snorm_max = w.Store(w.Add(Opcode::UnpackSnorm2_10_10_10, {U(0x400001FFu)}));
    // The add with carry is a U32x2 vector: a bit cast to U64 takes it as it is.
    IR::Inst* carry = w.Add(Opcode::IAddCarry32, {U(0xFFFFFFFFu), U(1)});
    // The sum wraps to 0 with carry 1. Read as a 64-bit value that is 0x100000000, whose low dword
    // is 0 and high dword 1.
    const u32 carried = w.Store(carry);
    IR::Inst* as_u64 = w.Add(Opcode::PackUint2x32, {Value{carry}});
    const u32 carry64 = w.Store(w.Add(Opcode::UnpackUint2x32, {Value{as_u64}}));
    const u32 no_carry = w.Store(w.Add(Opcode::IAddCarry32, {U(1), U(2)}));
    const auto o = w.Run();

    // 0.5 * 1023 = 511.5 rounds to 0x200, 1.5 clamps to 0x3FF in bits 10-19, -0.25 clamps to 0,
    // and 0.5 * 3 = 1.5 rounds to 2 in bits 30-31.
    EXPECT_EQ(o[unorm], 0x800FFE00u);
    // Signed normalised fields clamp to -1: -512 and the two-bit -2 alike.
    EXPECT_EQ(AsFloat(o[snorm]), -1.0f);
    EXPECT_EQ(AsFloat(o[snorm + 1]), 0.0f);
    EXPECT_EQ(AsFloat(o[snorm + 3]), -1.0f);
    EXPECT_EQ(o[pack16], 0x9ABC5678u);
    EXPECT_EQ(o[spack16], 0x9ABC5678u);
    EXPECT_EQ(o[pack8], 0x800201FFu);
    EXPECT_EQ(o[sunpack8], 0xFFFFFFFFu);
    EXPECT_EQ(o[sunpack8 + 1], 1u);
    EXPECT_EQ(o[sunpack8 + 2], 2u);
    EXPECT_EQ(o[sunpack8 + 3], 0xFFFFFF80u);
    EXPECT_EQ(o[uunpack8], 0xFFu);
    EXPECT_EQ(o[uunpack8 + 3], 0x80u);
    EXPECT_EQ(o[sext], 0xFFFF8000u);
    EXPECT_EQ(o[zext], 0x00008000u);
    EXPECT_EQ(o[shuffle], 11u);
    EXPECT_EQ(o[shuffle + 1], 20u);
    // 1.0 -> 0x3C0 (bits 0-10), 0.5 -> 0x380 (bits 11-21), 2.0 as uf10 -> 0x200 (bits 22-31).
    EXPECT_EQ(o[uf], 0x3C0u | 0x380u << 11 | 0x200u << 22);
    EXPECT_EQ(AsFloat(o[unpacked]), 1.0f);
    EXPECT_EQ(AsFloat(o[unpacked + 1]), 0.5f);
    EXPECT_EQ(AsFloat(o[unpacked + 2]), 2.0f);
    EXPECT_EQ(o[extracted], 9u);
    EXPECT_EQ(o[split], 10u);
    EXPECT_EQ(o[split + 1], 11u);
    EXPECT_EQ(AsFloat(o[half2]), 1.0f);
    EXPECT_EQ(AsFloat(o[half2 + 1]), -2.0f);
    EXPECT_EQ(o[s2x16], 0xFFFFFFFFu);
    EXPECT_EQ(o[s2x16 + 1], 0xFFFF8000u);
    EXPECT_EQ(AsFloat(o[snorm_max]), 1.0f);
    EXPECT_EQ(AsFloat(o[snorm_max + 3]), 1.0f);
    EXPECT_EQ(o[carried], 0u);
    EXPECT_EQ(o[carried + 1], 1u);
    EXPECT_EQ(o[carry64], 0u);
    EXPECT_EQ(o[carry64 + 1], 1u);
    EXPECT_EQ(o[no_carry], 3u);
    EXPECT_EQ(o[no_carry + 1], 0u);
}

TEST(CompositeEmitters, ImmediateConstructsAreConstantComposites) {
    for (const bool immediate : {true, false}) {
        TestProgram t;
        const u32 out = t.AddBuffer(static_cast<u32>(IR::Type::F32));
        IR::Block* b = t.NewBlock();
        // 0x40400000 is the bit pattern of 3.0f, so both variants build the same vector. A single
        // operand that is an instruction result is enough to rule out a constant composite.
        const Value x =
            immediate ? Value{3.0f} : Value{t.Add(b, Opcode::BitCastF32U32, {U(0x40400000u)})};
        IR::Inst* v =
            t.Add(b, Opcode::CompositeConstructF32x4, {Value{1.0f}, Value{2.0f}, x, Value{4.0f}});
        t.Add(b, Opcode::StoreBufferF32x4, {Value{out}, U(0), Value{v}});
        t.Syntax({BlockNode(b), ReturnNode()});
        const std::string dis = DisassembleSpirv(t.Emit()).output;
        // The search covers the text of the whole module, so exactly one of the two instructions
        // may appear anywhere in it, whatever emits it.
        EXPECT_EQ(dis.find("OpConstantComposite") != std::string::npos, immediate) << dis;
        EXPECT_EQ(dis.find("OpCompositeConstruct") != std::string::npos, !immediate) << dis;
    }
}

/// Every pack and unpack opcode over random operands (fixed seed and count) on the device, against
/// the reference evaluator: exact for the integer, half and small-float forms, within one unit in
/// the last place for the normalised unpacks (a division the device may compute as a product).
TEST(CompositeEmittersOnDevice, EveryPackAndUnpackMatchesTheReference) {
    struct Row {
        Opcode op;
        u32 components;       ///< of the float vector operand (packs), 0 for unpacks of a word
        f32 range;            ///< pack operands lie in [-range, range], 0 for random bit patterns
        bool one_ulp = false; ///< normalised unpack: one unit in the last place allowed
    };
    // A range of 1.25 goes past the normalised limits so that clamping is hit, and 70000 goes past
    // 65504, the largest finite half. The ranges are symmetric, so unsigned forms get negative
    // inputs too.
    const std::vector<Row> rows{
        {Opcode::PackUnorm2x16, 2, 1.25f},
        {Opcode::PackSnorm2x16, 2, 1.25f},
        {Opcode::PackUint2x16, 2, 0.0f},
        {Opcode::PackSint2x16, 2, 0.0f},
        {Opcode::PackHalf2x16, 2, 70000.0f},
        {Opcode::PackUnorm4x8, 4, 1.25f},
        {Opcode::PackSnorm4x8, 4, 1.25f},
        {Opcode::PackUint4x8, 4, 0.0f},
        {Opcode::PackSint4x8, 4, 0.0f},
        {Opcode::PackUnorm2_10_10_10, 4, 1.25f},
        {Opcode::PackSnorm2_10_10_10, 4, 1.25f},
        {Opcode::PackUint2_10_10_10, 4, 0.0f},
        {Opcode::PackSint2_10_10_10, 4, 0.0f},
        {Opcode::PackUfloat10_11_11, 3, 70000.0f},
        {Opcode::UnpackUnorm2x16, 0, 0, true},
        {Opcode::UnpackSnorm2x16, 0, 0, true},
        {Opcode::UnpackUint2x16, 0, 0},
        {Opcode::UnpackSint2x16, 0, 0},
        {Opcode::UnpackHalf2x16, 0, 0},
        {Opcode::UnpackUnorm4x8, 0, 0, true},
        {Opcode::UnpackSnorm4x8, 0, 0, true},
        {Opcode::UnpackUint4x8, 0, 0},
        {Opcode::UnpackSint4x8, 0, 0},
        {Opcode::UnpackUnorm2_10_10_10, 0, 0, true},
        {Opcode::UnpackSnorm2_10_10_10, 0, 0, true},
        {Opcode::UnpackUint2_10_10_10, 0, 0},
        {Opcode::UnpackSint2_10_10_10, 0, 0},
        {Opcode::UnpackUfloat10_11_11, 0, 0},
    };
    constexpr u32 CASES = 24;
    // One generator runs through all rows, so adding, removing or moving a row changes the
    // operands of the rows after it.
    std::mt19937 random{10111};
    for (const Row& row : rows) {
        SCOPED_TRACE(IR::NameOf(row.op));
        // A fresh program for each opcode, whose cases share one dispatch.
        Writer w;
        std::vector<std::pair<IR::Inst*, u32>> cases;
        for (u32 i = 0; i < CASES; ++i) {
            IR::Inst* inst = nullptr;
            if (row.components == 0) {
                inst = w.Add(row.op, {U(static_cast<u32>(random()))});
            } else {
                std::vector<Value> parts;
                for (u32 c = 0; c < row.components; ++c) {
                    // Dividing by 2^32 gives a value from 0 to 1, where 1 can be reached because
                    // the largest integers round up as floats. With range 1.25, a unit of 0.95
                    // becomes 0.9 * 1.25 = 1.125. The draw happens for integer forms as well,
                    // which then take a second one.
                    const f32 unit = static_cast<f32>(random()) / 4294967296.0f;
                    // Integer forms carry bit patterns, made by bit casts so that no float
                    // constant (which the device may flush) holds them.
                    parts.push_back(
                        row.range == 0.0f
                            ? Value{w.Add(Opcode::BitCastF32U32, {U(static_cast<u32>(random()))})}
                            : Value{(2.0f * unit - 1.0f) * row.range});
                }
                const Opcode construct = row.components == 2   ? Opcode::CompositeConstructF32x2
                                         : row.components == 3 ? Opcode::CompositeConstructF32x3
                                                               : Opcode::CompositeConstructF32x4;
                IR::Inst* vector = &*w.b->PrependNewInst(w.b->end(), construct, parts);
                inst = w.Add(row.op, {Value{vector}});
            }
            cases.emplace_back(inst, w.Store(inst));
        }
        // The reference runs before emission; the stores of the evaluator land in a scratch buffer.
        Shader::IR::Testing::Evaluator evaluator;
        // Sized from next, so this has to follow the last Store of the row.
        evaluator.Buffer(w.out).assign(4 * w.next + 64, 0);
        evaluator.Run(*w.b);
        std::vector<Shader::IR::Testing::LaneValue> expected;
        for (const auto& [inst, at] : cases) {
            // The expected value is read from the instruction's own result, not from the scratch
            // buffer, so it does not depend on how the evaluator carries out stores.
            expected.push_back(evaluator.Get(Value{inst}));
        }
        const auto o = w.Run();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const u32 at = cases[i].second;
            // Dwords that Store wrote for one case. This has to agree with the amount by which
            // Store advances for the same type.
            const u32 words = IR::TypeOf(row.op) == IR::Type::U32     ? 1
                              : IR::TypeOf(row.op) == IR::Type::F32x2 ? 2
                              : IR::TypeOf(row.op) == IR::Type::F32x3 ? 3
                                                                      : 4;
            for (u32 c = 0; c < words; ++c) {
                const u32 want = expected[i].U32(c);
                const u32 got = o[at + c];
                // NaNs match whatever their payload. Packed U32 results are excluded, because a
                // word that merely looks like a NaN still has to match bit for bit.
                if (std::isnan(AsFloat(want)) && IR::TypeOf(row.op) != IR::Type::U32) {
                    EXPECT_TRUE(std::isnan(AsFloat(got))) << "case " << i << " component " << c;
                } else if (row.one_ulp) {
                    // Neighbouring floats of one sign have neighbouring bit patterns, as
                    // 0x3F7FFFFF and 0x3F800000 do. Subtracting the smaller from the larger keeps
                    // the unsigned difference from wrapping.
                    EXPECT_LE(std::max(got, want) - std::min(got, want), 1u)
                        << "case " << i << " component " << c << ": " << AsFloat(got) << " against "
                        << AsFloat(want);
                } else if (row.op == Opcode::PackSnorm4x8) {
                    // Lavapipe (Mesa 25) sign-extends each packed byte over the bytes above it,
                    // against GLSL.std.450's definition: only the bytes up to the first negative
                    // one are compared.
                    u32 mask = 0;
                    // The mask grows before the sign test, so the first negative byte is itself
                    // compared. For 0x12F03456 the bytes 56 and 34 are positive and F0 is
                    // negative, which gives the mask 0x00FFFFFF.
                    for (u32 byte = 0; byte < 4; ++byte) {
                        mask |= 0xFFu << (8 * byte);
                        if (((want >> (8 * byte)) & 0x80) != 0) {
                            break;
                        }
                    }
                    EXPECT_EQ(got & mask, want & mask) << "case " << i;
                } else {
                    EXPECT_EQ(got, want) << "case " << i << " component " << c;
                }
            }
        }
    }
}

} // namespace
