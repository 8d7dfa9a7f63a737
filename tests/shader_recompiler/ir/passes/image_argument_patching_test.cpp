// Image argument patching on the IR: which instruction each flag combination of the raw sample
// becomes and where its operands come from (the coordinate arithmetic evaluated), storage reads
// swizzled by the remapped selects, and writes reordered by them.

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/image_test_util.h"

namespace Shader::IR::Testing {
namespace {

/// The value of an operand built from immediates by the patching: float arithmetic, conversions,
/// sign extraction, and size components of ImageQueryDimensions, which answers `size`.
double Evaluate(const Value& value, std::array<u32, 2> size = {4, 8}) {
    // An immediate ends the recursion. One that is not F32 is read with U32(), so a negative
    // integer comes out as its unsigned value, 0xFFFFFFFF for -1.
    if (value.IsImmediate()) {
        return value.Type() == Type::F32 ? static_cast<double>(value.F32())
                                         : static_cast<double>(value.U32());
    }
    const Inst& inst = *value.Inst();
    const auto arg = [&](std::size_t i) { return Evaluate(inst.Arg(i), size); };
    switch (inst.GetOpcode()) {
    // Each arithmetic case rounds its result to f32, as the shader would, so that the tests can
    // compare with == against the exact doubles they list.
    case Opcode::FPSub32:
        return static_cast<f32>(arg(0) - arg(1));
    case Opcode::FPMul32:
        return static_cast<f32>(arg(0) * arg(1));
    case Opcode::FPDiv32:
        return static_cast<f32>(arg(0) / arg(1));
    case Opcode::FPFloor32:
        return std::floor(arg(0));
    // The product of two f32 values is exact in double, so rounding to f32 happens after the
    // addition, like a fused multiply-add, and not once more after the product.
    case Opcode::FPFma32:
        return static_cast<f32>(arg(0) * arg(1) + arg(2));
    case Opcode::ConvertF32U32:
        return arg(0);
    case Opcode::ConvertU32F32:
        return std::trunc(arg(0));
    // Only components 0 and 1 of the size query have an answer here; at() throws for a higher
    // index instead of reading past the array.
    case Opcode::CompositeExtractU32x4:
        EXPECT_EQ(inst.Arg(0).Inst()->GetOpcode(), Opcode::ImageQueryDimensions);
        return size.at(inst.Arg(1).U32());
    // A non-fatal failure: the walk goes on with 0, so an unexpected opcode is named in the log
    // and usually shows up as a wrong coordinate too.
    default:
        ADD_FAILURE() << fmt::format("cannot evaluate {}", inst.GetOpcode());
        return 0;
    }
}

/// The components of a coordinate or offset vector (or a scalar).
std::vector<double> Components(const Value& value, std::array<u32, 2> size = {4, 8}) {
    // The range test relies on the composite-construct opcodes being contiguous in the Opcode
    // enumeration, from U32x2 to F32x4. Anything outside it counts as a scalar and gives a
    // one-element vector.
    if (value.IsImmediate() || value.Inst()->GetOpcode() < Opcode::CompositeConstructU32x2 ||
        value.Inst()->GetOpcode() > Opcode::CompositeConstructF32x4) {
        return {Evaluate(value, size)};
    }
    std::vector<double> result;
    // The length follows the vector's own argument count, so comparing with a two-element list
    // also checks that the patched coordinate has just two components.
    for (std::size_t i = 0; i < value.Inst()->NumArgs(); ++i) {
        result.push_back(Evaluate(value.Inst()->Arg(i), size));
    }
    return result;
}

/// The one instruction of opcode `op` in the fixture's block.
Inst* Find(ImagePassFixture& f, Opcode op) {
    // Both checks are non-fatal. With two matches the last one is returned, with none the result
    // is nullptr, which must not be dereferenced.
    Inst* found = nullptr;
    for (Inst& inst : f.b->Instructions()) {
        if (inst.GetOpcode() == op) {
            EXPECT_EQ(found, nullptr) << fmt::format("two {}", op);
            found = &inst;
        }
    }
    EXPECT_NE(found, nullptr) << fmt::format("no {}", op);
    return found;
}

/// A sampler-descriptor's word 0 in registers 8..11.
void StoreSampler(ImagePassFixture& f, u32 word0) {
    // The flat buffer mirrors the user-data registers, so these dwords are the ones the pass reads
    // for the S# that f.Sampler(8) builds.
    const std::array<u32, 4> words{word0, 0, 0, 0};
    f.Store(8, words);
}

// The raw address is packed in a fixed order: offset, bias, depth reference, coordinates, with
// absent parts taking no slot. The typed instruction has fixed positions instead: coordinates in
// 1, reference in 2, bias in 3, offset in 4.
TEST(ImageArgumentPatching, SampleFlagsPickTheInstructionAndItsOperands) {
    // Bias then depth reference, coordinates after them.
    {
        ImagePassFixture f;
        // Data format 4 is one that depth compare accepts. The default 8_8_8_8 would be replaced
        // by the null depth descriptor when the T# is read.
        f.Store(0, TsharpFields{.data_format = 4, .number_format = 7}.Words());
        const u32 flags = ImageFlags([](ImageInstInfo& i) {
            i.uses_bias = 1;
            i.uses_depth_compare = 1;
        });
        Inst* const raw = f.SampleRaw(f.Handle(0), f.Sampler(8),
                                      {Value{0.25f}, Value{0.75f}, Value{0.125f}, Value{0.5f}},
                                      flags);
        // The user is added before patching, so its argument shows whether the uses of the raw
        // sample were redirected to the new instruction.
        Inst* const use = f.Use(raw);
        f.Patch();
        Inst* const sample = Find(f, Opcode::ImageSampleDrefImplicitLod);
        EXPECT_EQ(use->Arg(0).Inst(), sample);
        EXPECT_EQ(Components(sample->Arg(1)), (std::vector<double>{0.125, 0.5}));
        EXPECT_EQ(sample->Arg(2).F32(), 0.75f);
        EXPECT_EQ(sample->Arg(3).F32(), 0.25f);
        // Without the offset flag the operand stays empty; it is not a vector of zeros.
        EXPECT_TRUE(sample->Arg(4).IsEmpty());
        EXPECT_EQ(sample->Flags<u32>(), flags);
    }
    // Offsets first: 0x00003F01 gives (1, -1); everything else moves one component on. A
    // run-time offset register gives sign extractions of its fields.
    for (const bool runtime : {false, true}) {
        ImagePassFixture f;
        f.Store(0, TsharpFields{.data_format = 4, .number_format = 7}.Words());
        const u32 flags = ImageFlags([](ImageInstInfo& i) {
            i.uses_offset = 1;
            i.uses_bias = 1;
            i.uses_depth_compare = 1;
        });
        // Address components are floats, so the packed integer travels as its bit pattern. In
        // 0x00003F01 bits 0..5 hold 1 and bits 8..13 hold 0x3F, which is -1 as a signed six-bit
        // field.
        const Value offsets =
            runtime ? V(f.Add(f.b, Opcode::BitCastF32U32, {V(f.u[15])}))
                    : Value{std::bit_cast<f32>(0x00003F01u)};
        Inst* const raw =
            f.SampleRaw(f.Handle(0), f.Sampler(8),
                        {offsets, Value{0.25f}, Value{0.75f}, Value{0.125f}, Value{0.5f}}, flags);
        f.Use(raw);
        f.Patch();
        Inst* const sample = Find(f, Opcode::ImageSampleDrefImplicitLod);
        EXPECT_EQ(Components(sample->Arg(1)), (std::vector<double>{0.125, 0.5}));
        EXPECT_EQ(sample->Arg(2).F32(), 0.75f);
        EXPECT_EQ(sample->Arg(3).F32(), 0.25f);
        const Inst& pair = *sample->Arg(4).Inst();
        ASSERT_EQ(pair.GetOpcode(), Opcode::CompositeConstructU32x2);
        // An immediate offset is unpacked at compile time, leaving two plain constants and no
        // extraction to check.
        if (!runtime) {
            EXPECT_EQ(pair.Arg(0).U32(), 1u);
            EXPECT_EQ(pair.Arg(1).U32(), 0xFFFFFFFFu);
            continue;
        }
        // The extraction must read the register itself, so the patching has to look through the
        // bit cast to float. Component i starts at bit i * 8 and is six bits wide.
        for (u32 i = 0; i < 2; ++i) {
            const Inst& field = *pair.Arg(i).Inst();
            ASSERT_EQ(field.GetOpcode(), Opcode::BitFieldSExtract);
            EXPECT_EQ(field.Arg(0).Inst(), f.u[15]);
            EXPECT_EQ(field.Arg(1).U32(), i * 8);
            EXPECT_EQ(field.Arg(2).U32(), 6u);
        }
    }
}

// The descriptor type, the instruction flag and the sampler word each change how the same raw
// sample is rewritten. The expected values are what Evaluate computes from the generated
// arithmetic.
TEST(ImageArgumentPatching, CoordinatesAreConvertedForTheImageKind) {
    struct Case {
        const char* name;
        TsharpFields tsharp;
        bool unnormalized_flag;
        u32 sampler_word0;
        std::vector<Value> address;
        Opcode expected;
        std::vector<double> coordinates;
    };
    // Sizes come from the default {4, 8} of Evaluate, not from the descriptor's height of 4. So 2
    // / 4 = 0.5 and 6 / 8 = 0.75, and the multisampled case gives 0.6 * 4 = 2.4 and 0.3 * 8 = 2.4,
    // both truncated to texel 2.
    const std::vector<Case> cases{
        // Unnormalised (by the instruction or by the sampler): divided by the queried size.
        {"unnormalised flag", TsharpFields{}, true, 0, {Value{2.0f}, Value{6.0f}},
         Opcode::ImageSampleImplicitLod, {0.5, 0.75}},
        {"unnormalised sampler", TsharpFields{}, false, 1u << 15, {Value{2.0f}, Value{6.0f}},
         Opcode::ImageSampleImplicitLod, {0.5, 0.75}},
        // Multisampled: a read of sample 0 at the texel the normalised coordinates name.
        {"multisampled", TsharpFields{.type = 14}, false, 0, {Value{0.6f}, Value{0.3f}},
         Opcode::ImageRead, {2, 2}},
        // A cube: face 13 (face 5 of cube 1) is layer 11, coordinates from [1, 2] to [0, 1].
        {"cube", TsharpFields{.type = 11, .depth = 1}, false, 0,
         {Value{1.25f}, Value{1.75f}, Value{13.0f}}, Opcode::ImageSampleImplicitLod,
         {0.25, 0.75, 11}},
        // A 3D image takes three coordinates as they are.
        {"3D", TsharpFields{.type = 10}, false, 0,
         {Value{0.25f}, Value{0.5f}, Value{0.75f}}, Opcode::ImageSampleImplicitLod,
         {0.25, 0.5, 0.75}},
    };
    for (const Case& c : cases) {
        ImagePassFixture f;
        f.Store(0, c.tsharp.Words());
        StoreSampler(f, c.sampler_word0);
        const bool unnormalized = c.unnormalized_flag;
        // The flag depends on the case, and ImageFlags takes a plain function pointer, to which a
        // capturing lambda does not convert; the info is therefore filled in directly.
        ImageInstInfo info{};
        info.is_unnormalized = unnormalized ? 1 : 0;
        const u32 flags = info.Raw();
        Inst* const raw = f.SampleRaw(f.Handle(0), f.Sampler(8), {}, flags);
        // SampleRaw takes an initializer list, which cannot be made from the case's vector, so the
        // values are written into the first address vector afterwards. It has four components, the
        // limit for a case's address.
        for (std::size_t i = 0; i < c.address.size(); ++i) {
            raw->Arg(2).Inst()->SetArg(i, c.address[i]);
        }
        f.Use(raw);
        f.Patch();
        Inst* const result = Find(f, c.expected);
        ASSERT_NE(result, nullptr) << c.name;
        EXPECT_EQ(Components(result->Arg(1)), c.coordinates) << c.name;
        // A nonzero sampler word stands for the unnormalised bit here. One query has to serve both
        // coordinates, and images that need no size must not get any.
        const bool queries = c.tsharp.type == 14 || unnormalized || c.sampler_word0 != 0;
        EXPECT_EQ(f.Count(Opcode::ImageQueryDimensions), queries ? 1u : 0u) << c.name;
        if (c.expected == Opcode::ImageRead) {
            EXPECT_TRUE(result->Arg(2).IsEmpty()) << c.name;
            EXPECT_EQ(result->Arg(3).U32(), 0u) << c.name;
        }
    }
}

// The component to gather and the code offset exist only in the flags, so they must survive the
// rewrite. The reference leads the raw address but ends up as argument 3, not 2 as in a sample.
TEST(ImageArgumentPatching, GatherWithDepthCompareKeepsTheFlags) {
    ImagePassFixture f;
    f.Store(0, TsharpFields{.data_format = 4, .number_format = 7}.Words());
    const u32 flags = ImageFlags([](ImageInstInfo& i) {
        i.is_gather = 1;
        i.uses_depth_compare = 1;
        i.gather_component = 2;
        i.code_offset = 0x1234;
    });
    f.Use(f.SampleRaw(f.Handle(0), f.Sampler(8), {Value{0.5f}, Value{0.25f}, Value{0.75f}}, flags));
    f.Patch();
    Inst* const gather = Find(f, Opcode::ImageGatherDref);
    EXPECT_EQ(gather->Flags<u32>(), flags);
    EXPECT_EQ(Components(gather->Arg(1)), (std::vector<double>{0.25, 0.75}));
    EXPECT_TRUE(gather->Arg(2).IsEmpty());
    EXPECT_EQ(gather->Arg(3).F32(), 0.5f);
}

TEST(ImageArgumentPatching, StorageImagesApplyTheRemappedSelectsInTheShader) {
    // A storage read of 4_4_4_4 with identity selects: (y, z, w, x). The same read of an image
    // that nothing writes is swizzled by its view and stays as it is.
    for (const bool written : {true, false}) {
        // Entries are shared by recipe, so the separate handles built for the read and the write
        // below name the same image.
        ImagePassFixture f;
        f.Store(0, TsharpFields{.data_format = 19}.Words());
        Inst* const coords = f.VecU32(Imm(1), Imm(2), Imm(0), Imm(0));
        Inst* const read = f.Add(f.b, Opcode::ImageRead, {V(f.Handle(0)), V(coords), {}, {}});
        Inst* const use = f.Use(read);
        // The write follows the read in the block. The read can be swizzled only if the whole
        // program has been searched for writes before arguments are patched.
        if (written) {
            Inst* const texel = f.VecF32(Value{1.0f}, Value{0.0f}, Value{0.0f}, Value{1.0f});
            f.Add(f.b, Opcode::ImageWrite, {V(f.Handle(0)), V(coords), {}, {}, V(texel)});
        }
        f.Patch();
        const Inst& result = *use->Arg(0).Inst();
        if (!written) {
            EXPECT_EQ(result.GetOpcode(), Opcode::ImageRead);
            continue;
        }
        ASSERT_EQ(result.GetOpcode(), Opcode::CompositeShuffleF32x4);
        EXPECT_EQ(result.Arg(1).Inst()->GetOpcode(), Opcode::ImageRead);
        EXPECT_EQ(Components(result.Arg(1).Inst()->Arg(1)), (std::vector<double>{1, 2}));
        // Shuffle indices 4..7 pick from the second vector, which is the image read: 5, 6, 7, 4 is
        // therefore its y, z, w, x.
        EXPECT_EQ(result.Arg(2).U32(), 5u);
        EXPECT_EQ(result.Arg(3).U32(), 6u);
        EXPECT_EQ(result.Arg(4).U32(), 7u);
        EXPECT_EQ(result.Arg(5).U32(), 4u);
    }

    // Writes store channel c from the value component whose select names c, 0.0 where none.
    struct Case {
        std::array<u32, 4> selects;
        std::array<int, 4> source; ///< value component per channel, -1 for 0.0
    };
    // Select 4 + c names channel c and select 0 names none. With {6, 5, 4, 7}, component 0 goes to
    // channel 2 and component 2 to channel 0. With {4, 4, 6, 7}, components 0 and 1 both name
    // channel 0: the first wins and channel 1 gets 0.0.
    for (const Case& c : {Case{{6, 5, 4, 7}, {2, 1, 0, 3}}, Case{{4, 0, 0, 0}, {0, -1, -1, -1}},
                          Case{{4, 4, 6, 7}, {0, -1, 2, 3}}}) {
        ImagePassFixture f;
        f.Store(0, TsharpFields{.selects = c.selects}.Words());
        Inst* const coords = f.VecU32(Imm(1), Imm(2), Imm(0), Imm(0));
        Inst* const texel = f.VecF32(Value{1.0f}, Value{2.0f}, Value{3.0f}, Value{4.0f});
        Inst* const write =
            f.Add(f.b, Opcode::ImageWrite, {V(f.Handle(0)), V(coords), {}, {}, V(texel)});
        f.Patch();
        EXPECT_EQ(Components(write->Arg(1)), (std::vector<double>{1, 2}));
        const Inst& value = *write->Arg(4).Inst();
        ASSERT_EQ(value.GetOpcode(), Opcode::CompositeConstructF32x4);
        for (u32 channel = 0; channel < 4; ++channel) {
            const Value v = value.Arg(channel);
            if (c.source[channel] < 0) {
                EXPECT_EQ(v.F32(), 0.0f) << channel;
                continue;
            }
            ASSERT_FALSE(v.IsImmediate()) << channel;
            EXPECT_EQ(v.Inst()->GetOpcode(), Opcode::CompositeExtractF32x4);
            EXPECT_EQ(v.Inst()->Arg(0).Inst(), texel);
            EXPECT_EQ(v.Inst()->Arg(1).U32(), static_cast<u32>(c.source[channel])) << channel;
        }
    }
}

TEST(ImageArgumentPatching, StorageOperandsComeOutOfTheCoordinateVector) {
    // A 2D array with the array flag: three coordinates, then the mip level.
    ImagePassFixture f;
    // With level addressing on the host the mip level stays an operand of the read; otherwise it
    // would be moved into the image's binding entry.
    f.profile.supports_image_load_store_lod = true;
    f.Store(0, TsharpFields{.type = 13, .depth = 3}.Words());
    // The place of the mip level depends on the coordinate count: component 3 after x, y and
    // layer, where a plain 2D image has it in component 2. A register shows that it need not be
    // constant.
    Inst* const coords = f.VecU32(Imm(1), Imm(2), Imm(3), V(f.u[15]));
    const u32 flags = ImageFlags([](ImageInstInfo& i) {
        i.is_array = 1;
        i.uses_lod = 1;
    });
    Inst* const read = f.Add(f.b, Opcode::ImageRead, {V(f.Handle(0)), V(coords), {}, {}}, flags);
    Inst* const use = f.Use(read);
    // A multisampled image: coordinates, then the sample.
    f.Store(16, TsharpFields{.type = 14}.Words());
    Inst* const ms_coords = f.VecU32(Imm(1), Imm(2), Imm(5), Imm(0));
    // This T# is made of immediates because the fixture's registers end at s15, with s0..s7
    // holding the first T# and s15 the mip level.
    Inst* const low = f.Add(f.b, Opcode::CompositeConstructU32x4,
                            {Imm(0), Imm(TsharpFields{.type = 14}.Words()[1]), Imm(0x0C00C),
                             Imm(TsharpFields{.type = 14}.Words()[3])});
    Inst* const high = f.Add(f.b, Opcode::CompositeConstructU32x4, {Imm(0), Imm(0), Imm(0), Imm(0)});
    Inst* const ms_handle = f.Add(f.b, Opcode::ImageHandle, {V(low), V(high)});
    // No flags are passed, so the descriptor's type alone makes component 2 the sample index.
    Inst* const ms_use = f.Use(f.Add(f.b, Opcode::ImageRead, {V(ms_handle), V(ms_coords), {}, {}}));
    f.Patch();

    const Inst& patched = *use->Arg(0).Inst();
    ASSERT_EQ(patched.GetOpcode(), Opcode::ImageRead);
    EXPECT_EQ(Components(patched.Arg(1)), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(patched.Arg(2).Inst(), f.u[15]);
    EXPECT_TRUE(patched.Arg(3).IsEmpty());
    const Inst& ms = *ms_use->Arg(0).Inst();
    ASSERT_EQ(ms.GetOpcode(), Opcode::ImageRead);
    EXPECT_EQ(Components(ms.Arg(1)), (std::vector<double>{1, 2}));
    EXPECT_TRUE(ms.Arg(2).IsEmpty());
    EXPECT_EQ(ms.Arg(3).U32(), 5u);
}

TEST(ImageArgumentPatchingDeathTest, ExplicitLodWithLodClampStops) {
    // The statement runs in a child process, so the program is built inside it. If Patch returned,
    // the child would not exit with code 23 and the test would fail.
    EXPECT_EXIT(
        {
            ImagePassFixture f;
            f.Store(0, TsharpFields{}.Words());
            const u32 flags = ImageFlags([](ImageInstInfo& i) {
                i.uses_lod = 1;
                i.uses_lod_clamp = 1;
            });
            f.Use(f.SampleRaw(f.Handle(0), f.Sampler(8), {Value{0.5f}, Value{0.5f}}, flags));
            f.Patch();
        },
        testing::ExitedWithCode(23), StopPattern("Assertion Failed!\nPatchImageSampleArgs: explicit lod with lod clamp"));
}

} // namespace
} // namespace Shader::IR::Testing
