// Image and sampler binding: the entries made from image instructions, the binding values, the
// T# every binding sees (the one reading shared with the declarations and the binding code), the
// mip fix-up of hosts without level addressing, FMASK accesses turned into constants, and the
// capacity errors of the lists.

#include <bit>
#include <new>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/image_test_util.h"

namespace Shader::IR::Testing {
namespace {

u32 WriteMipFlags() {
    return ImageFlags([](ImageInstInfo& f) { f.uses_lod = 1; });
}

TEST(ImageBinding, EntriesAreSharedByRecipeAndBindingValuesNameImageAndSampler) {
    ImagePassFixture f;
    f.Store(0, TsharpFields{}.Words());
    // One T# sampled through two S#s: one image entry, two samplers.
    Inst* const first = f.SampleRaw(f.Handle(0), f.Sampler(8), {Value{0.5f}, Value{0.5f}}, 0);
    Inst* const second = f.SampleRaw(f.Handle(0), f.Sampler(12), {Value{0.5f}, Value{0.5f}}, 0);
    f.Use(first);
    f.Use(second);
    // A read and a write through the same T# share that entry, which becomes written; a read
    // with the array flag makes a second entry.
    Inst* const coords = f.VecU32(Imm(1), Imm(2), Imm(0), Imm(0));
    Inst* const read = f.Add(f.b, Opcode::ImageRead, {V(f.Handle(0)), V(coords), {}, {}});
    f.Use(read);
    Inst* const texel = f.VecF32(Value{1.0f}, Value{0.0f}, Value{0.0f}, Value{1.0f});
    Inst* const write =
        f.Add(f.b, Opcode::ImageWrite, {V(f.Handle(0)), V(coords), {}, {}, V(texel)});
    Inst* const arrayed =
        f.Add(f.b, Opcode::ImageRead, {V(f.Handle(0)), V(coords), {}, {}},
              ImageFlags([](ImageInstInfo& flags) { flags.is_array = 1; }));
    f.Use(arrayed);
    f.Patch();

    ASSERT_EQ(f.info.images.size(), 2u);
    ASSERT_EQ(f.info.samplers.size(), 2u);
    const ImageResource& image = f.info.images[0];
    EXPECT_EQ(image.sharp.location_mask, 0xFF);
    EXPECT_EQ(image.sharp.locations, (std::array<u16, 8>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(image.is_written, 1);
    EXPECT_EQ(image.is_array, 0);
    EXPECT_EQ(f.info.images[1].is_array, 1);
    EXPECT_EQ(f.info.images[1].is_written, 0);
    EXPECT_EQ(f.info.samplers[1].sharp.locations, (std::array<u16, 4>{12, 13, 14, 15}));
    // The raw sample is replaced in the second walk; the new instruction carries the binding.
    EXPECT_EQ(f.Text().find("ImageSampleRaw"), std::string::npos);
    u32 samples = 0;
    for (const Inst& inst : f.b->Instructions()) {
        if (inst.GetOpcode() == Opcode::ImageSampleImplicitLod) {
            EXPECT_EQ(inst.Arg(0).U32(), samples == 0 ? 0x00000u : 0x10000u);
            ++samples;
        }
    }
    EXPECT_EQ(samples, 2u);
    EXPECT_EQ(write->Arg(0).U32(), 0u);
    EXPECT_EQ(f.Count(Opcode::ImageRead), 2u);
}

TEST(ImageBinding, TheBoundTsharpFollowsTheFallbackRules) {
    const auto read = [](const TsharpFields& fields, auto&& adjust) {
        Info info;
        info.flatbuf.assign(8, 0);
        const std::array<u32, 8> words = fields.Words();
        std::copy(words.begin(), words.end(), info.flatbuf.begin());
        ImageResource image{};
        image.sharp.location_mask = 0xFF;
        image.sharp.locations = {0, 1, 2, 3, 4, 5, 6, 7};
        adjust(image, info);
        return ReadImageSharp(info, image);
    };
    const auto none = [](ImageResource&, Info&) {};
    const auto depth = [](ImageResource& image, Info&) { image.is_depth = 1; };

    // Not an image (type 0): the 2D fallback, 32-bit float with depth compare.
    EXPECT_EQ(read(TsharpFields{.type = 0}, none), NULL_IMAGE_SHARP);
    EXPECT_EQ(read(TsharpFields{.type = 0}, depth), NULL_DEPTH_IMAGE_SHARP);
    // Depth compare on 8_8_8_8 (data format 10) falls back; on Format32 and Format16 it stays.
    EXPECT_EQ(read(TsharpFields{}, depth), NULL_DEPTH_IMAGE_SHARP);
    EXPECT_EQ(read(TsharpFields{.data_format = 4, .number_format = 7}, depth),
              (TsharpFields{.data_format = 4, .number_format = 7}.Words()));
    EXPECT_EQ(read(TsharpFields{.data_format = 2}, depth), TsharpFields{.data_format = 2}.Words());
    // An unflattened dword anywhere: the fallback, whatever the other words say.
    EXPECT_EQ(read(TsharpFields{}, [](ImageResource& image, Info&) {
                  image.sharp.locations[6] = UNFLATTENED_LOCATION;
              }),
              NULL_IMAGE_SHARP);
    // CubeAsArray: six layers per cube, a 2D array; its depth compare rule still applies.
    const std::array<u32, 8> cube =
        read(TsharpFields{.type = 11, .depth = 0, .pitch = 7},
             [](ImageResource& image, Info&) { image.pattern = SharpPattern::CubeAsArray; });
    EXPECT_EQ(cube[3] >> 28, 13u);
    EXPECT_EQ(cube[4] & 0x1FFF, 5u);
    EXPECT_EQ(cube[4] >> 13, 7u) << "the pitch field is kept";
    EXPECT_EQ(read(TsharpFields{.type = 11, .depth = 2},
                   [](ImageResource& image, Info&) { image.pattern = SharpPattern::CubeAsArray; })
                      [4] &
                  0x1FFF,
              17u);
    // A four-dword T#: its pitch is the width field, the fourth word otherwise zero.
    const std::array<u32, 8> short_form =
        read(TsharpFields{.width = 40, .depth = 9}, [](ImageResource& image, Info& info) {
            image.is_r128 = 1;
            info.flatbuf[5] = 0xDEAD;
        });
    EXPECT_EQ(short_form[4], 39u << 13);
    EXPECT_EQ(short_form[5], 0u);

    // Mip views of a per-level binding: last - base + 1; a last level below the base gives 1.
    EXPECT_EQ(MipViewCount(TsharpFields{.base_level = 2, .last_level = 5}.Words()), 4u);
    EXPECT_EQ(MipViewCount(TsharpFields{.base_level = 5, .last_level = 2}.Words()), 1u);
}

TEST(ImageBinding, ExplicitMipOfStorageAccessesWithoutLevelAddressing) {
    struct Case {
        bool host_has_lod;
        bool mip_from_result;
        u16 mip_kind;
        u8 mip_value;
    };
    for (const Case c : {Case{false, false, 2, 3}, Case{false, true, 1, 0}, Case{true, false, 0, 0}}) {
        ImagePassFixture f;
        f.profile.supports_image_load_store_lod = c.host_has_lod;
        f.Store(0, TsharpFields{}.Words());
        // 2D: the mip level is coordinate component 2.
        const Value mip = c.mip_from_result ? V(f.u[15]) : Imm(0x103);
        Inst* const coords = f.VecU32(Imm(1), Imm(2), mip, Imm(0));
        Inst* const texel = f.VecF32(Value{1.0f}, Value{0.0f}, Value{0.0f}, Value{1.0f});
        f.Add(f.b, Opcode::ImageWrite, {V(f.Handle(0)), V(coords), {}, {}, V(texel)},
              WriteMipFlags());
        f.Patch();
        ASSERT_EQ(f.info.images.size(), 1u);
        EXPECT_EQ(f.info.images[0].mip_kind, c.mip_kind) << c.host_has_lod << c.mip_from_result;
        EXPECT_EQ(f.info.images[0].mip_value, c.mip_value);
    }
}

TEST(ImageBindingDeathTest, MipFixUpOfAMultisampledImageStops) {
    EXPECT_EXIT(
        {
            ImagePassFixture f;
            f.Store(0, TsharpFields{.type = 14}.Words());
            Inst* const coords = f.VecU32(Imm(1), Imm(2), Imm(3), Imm(0));
            Inst* const texel = f.VecF32(Value{1.0f}, Value{0.0f}, Value{0.0f}, Value{1.0f});
            f.Add(f.b, Opcode::ImageWrite, {V(f.Handle(0)), V(coords), {}, {}, V(texel)},
                  WriteMipFlags());
            f.Patch();
        },
        testing::ExitedWithCode(23), StopPattern("Unreachable code!\nInvalid image type 14"));
}

TEST(ImageBinding, FmaskAccessesBecomeConstants) {
    ImagePassFixture f;
    f.Store(0, TsharpFields{.data_format = 44, .width = 17, .height = 9}.Words());
    Inst* const coords = f.VecU32(Imm(1), Imm(2), Imm(0), Imm(0));
    Inst* const read = f.Add(f.b, Opcode::ImageRead, {V(f.Handle(0)), V(coords), {}, {}});
    Inst* const read_use = f.Use(read);
    Inst* const size =
        f.Add(f.b, Opcode::ImageQueryDimensions, {V(f.Handle(0)), Imm(0), Value{false}});
    Inst* const size_use = f.Add(f.b, Opcode::CompositeExtractU32x4, {V(size), Imm(1)});
    // A second query of the same T# notes its location once.
    Inst* const again =
        f.Add(f.b, Opcode::ImageQueryDimensions, {V(f.Handle(0)), Imm(0), Value{false}});
    f.Add(f.b, Opcode::CompositeExtractU32x4, {V(again), Imm(0)});
    Inst* const fcoords = f.VecF32(Value{0.5f}, Value{0.5f}, Value{0.0f}, Value{0.0f});
    Inst* const lod = f.Add(f.b, Opcode::ImageQueryLod, {V(f.Handle(0)), V(fcoords)});
    Inst* const lod_use = f.Use(lod);
    f.Patch();

    EXPECT_TRUE(f.info.images.empty());
    EXPECT_EQ(f.info.fmask_locations.size(), 1u);
    EXPECT_EQ(f.info.fmask_locations[0], 0u);
    EXPECT_EQ(read->GetOpcode(), Opcode::Void);
    EXPECT_EQ(size->GetOpcode(), Opcode::Void);
    EXPECT_EQ(lod->GetOpcode(), Opcode::Void);

    // The identity sample map in the first two components of the four the IR reads.
    const Inst& map = *read_use->Arg(0).Inst();
    ASSERT_EQ(map.GetOpcode(), Opcode::CompositeConstructF32x4);
    EXPECT_EQ(map.Arg(0).Inst()->GetOpcode(), Opcode::BitCastF32U32);
    EXPECT_EQ(map.Arg(0).Inst()->Arg(0).U32(), 0x76543210u);
    EXPECT_EQ(map.Arg(1).Inst()->Arg(0).U32(), 0xFEDCBA98u);
    EXPECT_EQ(map.Arg(2).F32(), 0.0f);
    // The size: the raw width and height fields, then 1, 1.
    const Inst& dims = *size_use->Arg(0).Inst();
    ASSERT_EQ(dims.GetOpcode(), Opcode::CompositeConstructU32x4);
    EXPECT_EQ(dims.Arg(0).U32(), 16u);
    EXPECT_EQ(dims.Arg(1).U32(), 8u);
    EXPECT_EQ(dims.Arg(2).U32(), 1u);
    EXPECT_EQ(dims.Arg(3).U32(), 1u);
    // The lod query's components carry the U32 value 1.
    const Inst& level = *lod_use->Arg(0).Inst();
    ASSERT_EQ(level.GetOpcode(), Opcode::CompositeConstructF32x4);
    EXPECT_EQ(level.Arg(0).Inst()->Arg(0).U32(), 1u);
}

TEST(ImageBindingDeathTest, FmaskWritesStop) {
    EXPECT_EXIT(
        {
            ImagePassFixture f;
            f.Store(0, TsharpFields{.data_format = 50}.Words());
            Inst* const coords = f.VecU32(Imm(1), Imm(2), Imm(0), Imm(0));
            Inst* const texel = f.VecF32(Value{1.0f}, Value{0.0f}, Value{0.0f}, Value{1.0f});
            f.Add(f.b, Opcode::ImageWrite, {V(f.Handle(0)), V(coords), {}, {}, V(texel)});
            f.Patch();
        },
        testing::ExitedWithCode(23),
        StopPattern("Assertion Failed!\nFMask storage instructions are not supported"));
}

TEST(ImageBinding, FullListsRaiseTheCapacityError) {
    const auto image_program = [](ImagePassFixture& f, u32 count) {
        f.Store(0, TsharpFields{}.Words());
        Inst* const coords = f.VecU32(Imm(1), Imm(2), Imm(0), Imm(0));
        for (u32 i = 0; i < count; ++i) {
            // Distinct recipes: dword 0 an immediate of its own.
            Inst* const low = f.Add(f.b, Opcode::CompositeConstructU32x4,
                                    {Imm(i), V(f.u[1]), V(f.u[2]), V(f.u[3])});
            Inst* const high = f.Add(f.b, Opcode::CompositeConstructU32x4,
                                     {V(f.u[4]), V(f.u[5]), V(f.u[6]), V(f.u[7])});
            Inst* const handle = f.Add(f.b, Opcode::ImageHandle, {V(low), V(high)});
            f.Use(f.Add(f.b, Opcode::ImageRead, {V(handle), V(coords), {}, {}}));
        }
    };
    {
        ImagePassFixture f;
        image_program(f, MAX_IMAGES + 1);
        EXPECT_THROW(f.Patch(), std::bad_alloc);
        EXPECT_EQ(f.info.images.size(), MAX_IMAGES);
    }
    {
        ImagePassFixture f;
        f.Store(0, TsharpFields{}.Words());
        for (u32 i = 0; i <= MAX_SAMPLERS; ++i) {
            Inst* const sampler = f.Add(f.b, Opcode::CompositeConstructU32x4,
                                        {Imm(i), V(f.u[9]), V(f.u[10]), V(f.u[11])});
            f.Use(f.SampleRaw(f.Handle(0), sampler, {Value{0.5f}, Value{0.5f}}, 0));
        }
        EXPECT_THROW(f.Patch(), std::bad_alloc);
        EXPECT_EQ(f.info.samplers.size(), MAX_SAMPLERS);
    }
    {
        // FMASK size queries at nine locations: the sources are constant reads of flat slots.
        ImagePassFixture f;
        f.info.flatbuf.assign(64, 0);
        Inst* const table = f.Add(f.b, Opcode::CompositeConstructU32x2, {V(f.u[0]), V(f.u[1])});
        for (u32 i = 0; i <= MAX_FMASKS; ++i) {
            const u32 slot = 16 + i * 4;
            f.Store(slot, TsharpFields{.data_format = 44}.Words());
            std::array<Value, 8> words;
            for (u32 w = 0; w < 8; ++w) {
                words[w] = V(f.Add(f.b, Opcode::ReadConst, {V(table), Imm(w)}, slot + w));
            }
            Inst* const low = f.Add(f.b, Opcode::CompositeConstructU32x4,
                                    {words[0], words[1], words[2], words[3]});
            Inst* const high = f.Add(f.b, Opcode::CompositeConstructU32x4,
                                     {words[4], words[5], words[6], words[7]});
            Inst* const handle = f.Add(f.b, Opcode::ImageHandle, {V(low), V(high)});
            Inst* const size =
                f.Add(f.b, Opcode::ImageQueryDimensions, {V(handle), Imm(0), Value{false}});
            f.Add(f.b, Opcode::CompositeExtractU32x4, {V(size), Imm(0)});
        }
        EXPECT_THROW(f.Patch(), std::bad_alloc);
        EXPECT_EQ(f.info.fmask_locations.size(), MAX_FMASKS);
    }
}

} // namespace
} // namespace Shader::IR::Testing
