// Images end to end on the Vulkan device, under the validation layer: translated-style image
// instructions (T# and S# from user data, the raw address block of a sample) go through resource
// discovery and patching and the SPIR-V backend, and give what a CPU reference sampler (nearest
// filtering, texel-centre coordinates, clamp to edge) reads from the same texels; storage writes,
// queries, the per-mip write fallback, multisampled fetches and every image atomic against
// sequential models.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/ir/buffer_inst_info.h"
#include "shader_recompiler/ir/image_inst_info.h"
#include "shader_recompiler/ir/passes/bound_program.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace {

using namespace ZqTest;
using Shader::IR::ImageInstInfo;
using Shader::IR::Opcode;
using Shader::IR::Value;
using Shader::IR::Testing::V;

constexpr u32 SIDE = 4; ///< the sampled images are 4 x 4, one invocation per texel

/// T# words: type, formats, size, levels, layers (depth field) and identity selects.
std::array<u32, 8> ImageTsharp(u32 type, u32 data_format, u32 number_format, u32 width = SIDE,
                               u32 height = SIDE, u32 last_level = 0, u32 depth = 0) {
    return {0,
            data_format << 20 | number_format << 26,
            (width - 1) | (height - 1) << 14,
            0xFAC | last_level << 16 | type << 28,
            depth,
            0,
            0,
            0};
}

/// One workgroup of `lanes` invocations; T# in user data 0-7, S# in 8-11, the output V# in
/// 12-15. Lane l writes four dwords at dword 4 l of the output buffer.
struct ImageRunProgram : TestProgram {
    IR::Block* b = NewBlock();
    std::array<IR::Inst*, 16> u{};
    IR::Inst* lane = nullptr;
    u32 lanes;

    explicit ImageRunProgram(u32 lanes_ = SIDE * SIDE) : lanes{lanes_} {
        runtime_info.compute.workgroup_size = {lanes, 1, 1};
        // As the test device: no 32-bit denormal flushing.
        profile.supports_fp32_denorm_flush = false;
        info.flatbuf.assign(16, 0);
        // The output V#: a raw buffer (stride 0) of 32-bit data.
        info.flatbuf[15] = 4u << 15;
        Add(b, Opcode::Prologue);
        for (u32 i = 0; i < u.size(); ++i) {
            u[i] = Add(b, Opcode::GetUserData, {Value{static_cast<IR::ScalarReg>(i)}});
        }
        lane =
            Add(b, Opcode::GetAttributeU32, {Value{IR::Attribute::LocalInvocationId}, Value{0u}});
    }

    void SetTsharp(const std::array<u32, 8>& words) {
        std::copy(words.begin(), words.end(), info.flatbuf.begin());
    }
    IR::Inst* Handle() {
        IR::Inst* const low =
            Add(b, Opcode::CompositeConstructU32x4, {V(u[0]), V(u[1]), V(u[2]), V(u[3])});
        IR::Inst* const high =
            Add(b, Opcode::CompositeConstructU32x4, {V(u[4]), V(u[5]), V(u[6]), V(u[7])});
        return Add(b, Opcode::ImageHandle, {V(low), V(high)});
    }
    IR::Inst* Sampler() {
        return Add(b, Opcode::CompositeConstructU32x4, {V(u[8]), V(u[9]), V(u[10]), V(u[11])});
    }
    Value Op(Opcode op, std::initializer_list<Value> args) { return V(Add(b, op, args)); }
    Value F32(f32 value) { return Value{value}; }
    /// The lane's texel column and row in a SIDE-wide grid, as U32.
    Value X() { return Op(Opcode::BitwiseAnd32, {V(lane), Value{SIDE - 1}}); }
    Value Y() { return Op(Opcode::ShiftRightLogical32, {V(lane), Value{2u}}); }
    /// (i + shift) / SIDE as F32: the normalised coordinate of a point in texel i.
    Value Normalised(Value i, f32 shift, f32 scale = 1.0f / SIDE) {
        const Value f = Op(Opcode::ConvertF32U32, {i});
        return Op(Opcode::FPMul32, {Op(Opcode::FPAdd32, {f, F32(shift)}), F32(scale)});
    }
    /// ImageSampleRaw over an address block whose components are given in order.
    IR::Inst* SampleRaw(u32 flags, std::vector<Value> address) {
        address.resize(13, F32(0.0f));
        const auto group = [&](u32 first) {
            return V(
                Add(b, Opcode::CompositeConstructF32x4,
                    {address[first], address[first + 1], address[first + 2], address[first + 3]}));
        };
        const Value a = group(0);
        const Value g1 = group(4);
        const Value g2 = group(8);
        return Add(b, Opcode::ImageSampleRaw, {V(Handle()), V(Sampler()), a, g1, g2, address[12]},
                   flags);
    }
    /// Writes component c of a four-component result to the lane's dword c.
    void Output(u32 c, Value value) {
        if (value.Type() == IR::Type::F32 ||
            (!value.IsImmediate() && IR::TypeOf(value.Inst()->GetOpcode()) == IR::Type::F32)) {
            value = Op(Opcode::BitCastU32F32, {value});
        }
        const Value offset =
            Op(Opcode::IAdd32, {Op(Opcode::IMul32, {V(lane), Value{16u}}), Value{c * 4}});
        IR::BufferInstInfo flags{};
        flags.offset_enable = 1;
        IR::Inst* const address =
            Add(b, Opcode::CompositeConstructU32x3, {Value{0u}, offset, Value{0u}});
        IR::Inst* const vsharp =
            Add(b, Opcode::CompositeConstructU32x4, {V(u[12]), V(u[13]), V(u[14]), V(u[15])});
        Add(b, Opcode::StoreBufferU32, {V(vsharp), V(address), value}, flags.Raw());
    }
    void OutputVector(IR::Inst* result) {
        for (u32 c = 0; c < 4; ++c) {
            Output(c, Op(Opcode::CompositeExtractF32x4, {V(result), Value{c}}));
        }
    }

    std::vector<u32> Compile() { return CompileBoundProgram(*this, b); }

    /// Compiles and runs on the validated device with `images` and `samplers`; returns the
    /// output dwords (four per lane).
    std::vector<u32> Run(ComputeJob& job) {
        const std::vector<u32> words = Compile();
        job.buffers.insert(job.buffers.begin(), std::vector<u32>(lanes * 4, 0xDEADBEEF));
        job.push_constants = UserDataPushConstants(*this);
        const std::string error = RequireValidatedDevice().Run(words, job);
        EXPECT_EQ(error, "");
        return job.buffers[0];
    }
};

/// A 4 x 4 image's texels: distinct, and for RGBA8 distinct in every channel.
std::vector<u32> Texels(u32 count, u32 seed) {
    std::mt19937 rng{seed};
    std::vector<u32> texels(count);
    for (u32& t : texels) {
        t = rng();
    }
    return texels;
}

/// How a sampled format's texel reads as four f32 bit patterns.
enum class Kind { Rgba8, R32f, R32ui };

std::array<u32, 4> Read(Kind kind, u32 texel) {
    switch (kind) {
    case Kind::Rgba8: {
        std::array<u32, 4> out;
        for (u32 c = 0; c < 4; ++c) {
            out[c] = std::bit_cast<u32>(static_cast<f32>((texel >> (8 * c)) & 0xFF) / 255.0f);
        }
        return out;
    }
    case Kind::R32f:
        return {texel, 0, 0, std::bit_cast<u32>(1.0f)};
    case Kind::R32ui:
        return {texel, 0, 0, 1};
    }
    return {};
}

struct FormatCase {
    const char* name;
    Kind kind;
    u32 vk_format;
    u32 data_format;
    u32 number_format;
};

const FormatCase FORMATS[] = {
    {"RGBA8", Kind::Rgba8, VK_FORMAT_R8G8B8A8_UNORM, 10, 0},
    {"R32F", Kind::R32f, VK_FORMAT_R32_SFLOAT, 4, 7},
    {"R32UI", Kind::R32ui, VK_FORMAT_R32_UINT, 4, 4},
};

/// Finite float texels for the R32F image (random bits may be NaN, which sampling may quieten).
std::vector<u32> TexelsFor(Kind kind, u32 count, u32 seed) {
    std::vector<u32> texels = Texels(count, seed);
    if (kind == Kind::R32f) {
        for (u32& t : texels) {
            t = std::bit_cast<u32>(static_cast<f32>(t % 100000) / 7.0f);
        }
    }
    return texels;
}

TestImage SampledImage(const FormatCase& f, std::vector<u32> texels, u32 levels = 1) {
    TestImage image;
    image.format = f.vk_format;
    image.view_type = VK_IMAGE_VIEW_TYPE_2D;
    image.width = SIDE;
    image.height = SIDE;
    image.levels = levels;
    image.data = std::move(texels);
    return image;
}

/// Unorm texels convert with the device's own rounding: a float within one unit in the last place
/// of c / 255 is the texel's value; other kinds compare bit for bit.
bool SameTexelValue(Kind kind, u32 actual, u32 expected) {
    if (kind != Kind::Rgba8) {
        return actual == expected;
    }
    return (actual > expected ? actual - expected : expected - actual) <= 1;
}

u32 Clamp(s32 i) {
    return static_cast<u32>(std::clamp<s32>(i, 0, SIDE - 1));
}

void ExpectTexels(const std::vector<u32>& out, Kind kind, const char* what,
                  const std::function<u32(u32 x, u32 y)>& texel, u32 components = 4) {
    for (u32 lane = 0; lane < SIDE * SIDE; ++lane) {
        const std::array<u32, 4> expected = Read(kind, texel(lane % SIDE, lane / SIDE));
        for (u32 c = 0; c < components; ++c) {
            ASSERT_TRUE(SameTexelValue(kind, out[lane * 4 + c], expected[c]))
                << what << " lane " << lane << " c " << c << ": " << out[lane * 4 + c] << " for "
                << expected[c];
        }
    }
}

TEST(ImagesOnDevice, SamplesAndFetchesReadTheReferenceTexels) {
    for (const FormatCase& f : FORMATS) {
        const std::vector<u32> texels = TexelsFor(f.kind, SIDE * SIDE, 11);
        const auto at = [&](u32 x, u32 y) { return texels[y * SIDE + x]; };
        struct Mode {
            const char* name;
            std::function<IR::Inst*(ImageRunProgram&)> build;
            std::function<u32(u32, u32)> expected;
        };
        const std::vector<Mode> modes{
            {"explicit lod",
             [](ImageRunProgram& p) {
                 ImageInstInfo flags{};
                 flags.uses_lod = 1;
                 return p.SampleRaw(flags.Raw(), {p.Normalised(p.X(), 0.5f),
                                                  p.Normalised(p.Y(), 0.5f), p.F32(0.0f)});
             },
             at},
            {"unnormalised",
             [](ImageRunProgram& p) {
                 ImageInstInfo flags{};
                 flags.uses_lod_zero = 1;
                 flags.is_unnormalized = 1;
                 return p.SampleRaw(flags.Raw(), {p.Normalised(p.X(), 0.5f, 1.0f),
                                                  p.Normalised(p.Y(), 0.5f, 1.0f)});
             },
             at},
            {"constant offsets (1, -1)",
             [](ImageRunProgram& p) {
                 ImageInstInfo flags{};
                 flags.uses_lod_zero = 1;
                 flags.uses_offset = 1;
                 return p.SampleRaw(flags.Raw(),
                                    {p.F32(std::bit_cast<f32>(0x00003F01u)),
                                     p.Normalised(p.X(), 0.5f), p.Normalised(p.Y(), 0.5f)});
             },
             [&](u32 x, u32 y) {
                 return at(Clamp(static_cast<s32>(x) + 1), Clamp(static_cast<s32>(y) - 1));
             }},
            {"fetch",
             [](ImageRunProgram& p) {
                 IR::Inst* const coords = p.Add(p.b, Opcode::CompositeConstructU32x4,
                                                {p.X(), p.Y(), Value{0u}, Value{0u}});
                 return p.Add(p.b, Opcode::ImageRead, {V(p.Handle()), V(coords), {}, {}});
             },
             at},
        };
        for (const Mode& mode : modes) {
            ImageRunProgram p;
            p.SetTsharp(ImageTsharp(9, f.data_format, f.number_format));
            p.OutputVector(mode.build(p));
            ComputeJob job;
            job.images = {SampledImage(f, texels)};
            job.samplers = {TestSampler{}};
            const std::vector<u32> out = p.Run(job);
            ExpectTexels(out, f.kind, mode.name, mode.expected);
            if (HasFailure()) {
                ADD_FAILURE() << f.name << " " << mode.name;
                return;
            }
        }
    }
}

TEST(ImagesOnDevice, GathersAndGradientsReadTheReferenceFootprint) {
    const FormatCase& rgba8 = FORMATS[0];
    const std::vector<u32> texels = Texels(SIDE * SIDE, 12);
    const auto at = [&](s32 x, s32 y) { return texels[Clamp(y) * SIDE + Clamp(x)]; };
    // Gather component 2 (blue) a quarter texel right of and below each centre: the footprint is
    // the texel and its right, lower and lower-right neighbours, in the order (i0, j1), (i1, j1),
    // (i1, j0), (i0, j0); with a run-time offset (1, 1) from user data it moves one texel on.
    for (const bool runtime_offset : {false, true}) {
        ImageRunProgram p;
        p.SetTsharp(ImageTsharp(9, 10, 0));
        p.info.flatbuf[12] = 0x0101;
        ImageInstInfo flags{};
        flags.is_gather = 1;
        flags.gather_component = 2;
        flags.uses_offset = runtime_offset;
        std::vector<Value> address;
        if (runtime_offset) {
            address.push_back(p.Op(Opcode::BitCastF32U32, {V(p.u[12])}));
        }
        address.push_back(p.Normalised(p.X(), 0.75f));
        address.push_back(p.Normalised(p.Y(), 0.75f));
        p.OutputVector(p.SampleRaw(flags.Raw(), address));
        ComputeJob job;
        job.images = {SampledImage(rgba8, texels)};
        job.samplers = {TestSampler{}};
        const std::vector<u32> out = p.Run(job);
        const s32 shift = runtime_offset ? 1 : 0;
        for (u32 lane = 0; lane < SIDE * SIDE; ++lane) {
            const s32 x = static_cast<s32>(lane % SIDE) + shift;
            const s32 y = static_cast<s32>(lane / SIDE) + shift;
            const std::array<u32, 4> footprint{at(x, y + 1), at(x + 1, y + 1), at(x + 1, y),
                                               at(x, y)};
            for (u32 c = 0; c < 4; ++c) {
                ASSERT_TRUE(SameTexelValue(Kind::Rgba8, out[lane * 4 + c],
                                           Read(Kind::Rgba8, footprint[c])[2]))
                    << "lane " << lane << " c " << c << " runtime " << runtime_offset;
            }
        }
    }
    // Gradients of two texels per pixel select level 1 (2 x 2) of a two-level image.
    {
        std::vector<u32> levels = texels;
        const std::vector<u32> level1 = Texels(4, 13);
        levels.insert(levels.end(), level1.begin(), level1.end());
        ImageRunProgram p;
        p.SetTsharp(ImageTsharp(9, 10, 0, SIDE, SIDE, 1));
        ImageInstInfo flags{};
        flags.uses_derivatives = 1;
        p.OutputVector(
            p.SampleRaw(flags.Raw(), {p.F32(0.5f), p.F32(0.0f), p.F32(0.0f), p.F32(0.5f),
                                      p.Normalised(p.X(), 0.5f), p.Normalised(p.Y(), 0.5f)}));
        ComputeJob job;
        job.images = {SampledImage(rgba8, levels, 2)};
        job.samplers = {TestSampler{}};
        const std::vector<u32> out = p.Run(job);
        ExpectTexels(out, Kind::Rgba8, "gradients",
                     [&](u32 x, u32 y) { return level1[(y / 2) * 2 + x / 2]; });
    }
}

TEST(ImagesOnDevice, DepthCompareAndCubesAsLayers) {
    // Depth compare (less or equal) of 0.5 against a D32 image of 0.25 and 0.75 texels.
    {
        std::vector<u32> depths(SIDE * SIDE);
        for (u32 i = 0; i < depths.size(); ++i) {
            depths[i] = std::bit_cast<u32>(i % 3 == 0 ? 0.25f : 0.75f);
        }
        ImageRunProgram p;
        p.SetTsharp(ImageTsharp(9, 4, 7));
        ImageInstInfo flags{};
        flags.uses_depth_compare = 1;
        flags.uses_lod_zero = 1;
        p.Output(0, p.Op(Opcode::CompositeExtractF32x4,
                         {V(p.SampleRaw(flags.Raw(), {p.F32(0.5f), p.Normalised(p.X(), 0.5f),
                                                      p.Normalised(p.Y(), 0.5f)})),
                          Value{0u}}));
        ComputeJob job;
        TestImage image;
        image.format = VK_FORMAT_D32_SFLOAT;
        image.view_type = VK_IMAGE_VIEW_TYPE_2D;
        image.width = SIDE;
        image.height = SIDE;
        image.data = depths;
        job.images = {image};
        job.samplers = {TestSampler{.compare = true}};
        const std::vector<u32> out = p.Run(job);
        for (u32 lane = 0; lane < SIDE * SIDE; ++lane) {
            const f32 expected = 0.5f <= std::bit_cast<f32>(depths[lane]) ? 1.0f : 0.0f;
            ASSERT_EQ(std::bit_cast<f32>(out[lane * 4]), expected) << lane;
        }
    }
    // A cube T# (two cubes) bound as a twelve-layer array: face 13 of the console's numbering
    // (face 5 of cube 1) is layer 11, face 2 layer 2; coordinates come in [1, 2].
    for (const u32 face : {2u, 13u}) {
        const std::vector<u32> texels = Texels(SIDE * SIDE * 12, 14);
        ImageRunProgram p;
        p.SetTsharp(ImageTsharp(11, 10, 0, SIDE, SIDE, 0, 1));
        ImageInstInfo flags{};
        flags.uses_lod_zero = 1;
        flags.is_array = 1;
        p.OutputVector(p.SampleRaw(flags.Raw(), {p.Normalised(p.X(), 0.5f + SIDE),
                                                 p.Normalised(p.Y(), 0.5f + SIDE),
                                                 p.F32(static_cast<f32>(face))}));
        ComputeJob job;
        TestImage image = SampledImage(FORMATS[0], texels);
        image.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        image.layers = 12;
        job.images = {image};
        job.samplers = {TestSampler{}};
        const std::vector<u32> out = p.Run(job);
        const u32 layer = face - 2 * (face / 8);
        ExpectTexels(out, Kind::Rgba8, "cube",
                     [&](u32 x, u32 y) { return texels[(layer * SIDE + y) * SIDE + x]; });
    }
}

TEST(ImagesOnDevice, StorageWritesQueriesAndThePerMipFallback) {
    // Write every texel of a 4 x 4 storage image, then ask its size and levels.
    {
        ImageRunProgram p;
        p.SetTsharp(ImageTsharp(9, 4, 4, SIDE, SIDE));
        IR::Inst* const coords =
            p.Add(p.b, Opcode::CompositeConstructU32x4, {p.X(), p.Y(), Value{0u}, Value{0u}});
        const Value bits =
            p.Op(Opcode::BitCastF32U32, {p.Op(Opcode::IAdd32, {V(p.lane), Value{1000u}})});
        IR::Inst* const texel = p.Add(p.b, Opcode::CompositeConstructF32x4,
                                      {bits, p.F32(0.0f), p.F32(0.0f), p.F32(0.0f)});
        p.Add(p.b, Opcode::ImageWrite, {V(p.Handle()), V(coords), {}, {}, V(texel)});
        IR::Inst* const size =
            p.Add(p.b, Opcode::ImageQueryDimensions, {V(p.Handle()), Value{0u}, Value{true}});
        for (u32 c = 0; c < 4; ++c) {
            p.Output(c, p.Op(Opcode::CompositeExtractU32x4, {V(size), Value{c}}));
        }
        ComputeJob job;
        TestImage image = SampledImage(FORMATS[2], std::vector<u32>(SIDE * SIDE, 0));
        image.storage = true;
        job.images = {image};
        const std::vector<u32> out = p.Run(job);
        for (u32 lane = 0; lane < SIDE * SIDE; ++lane) {
            ASSERT_EQ(job.images[0].data[lane], lane + 1000) << lane;
            ASSERT_EQ(out[lane * 4 + 0], SIDE);
            ASSERT_EQ(out[lane * 4 + 1], SIDE);
            ASSERT_EQ(out[lane * 4 + 3], 1u) << "levels";
        }
    }
    // A mip level from a register on a host without level addressing: the image is bound as one
    // view per level, and the write lands in level 2 (2 x 2) of four.
    {
        ImageRunProgram p{4};
        p.SetTsharp(ImageTsharp(9, 4, 4, 8, 8, 3));
        p.info.flatbuf[12] = 2;
        IR::Inst* const coords = p.Add(p.b, Opcode::CompositeConstructU32x4,
                                       {p.Op(Opcode::BitwiseAnd32, {V(p.lane), Value{1u}}),
                                        p.Op(Opcode::ShiftRightLogical32, {V(p.lane), Value{1u}}),
                                        V(p.u[12]), Value{0u}});
        const Value bits =
            p.Op(Opcode::BitCastF32U32, {p.Op(Opcode::IAdd32, {V(p.lane), Value{77u}})});
        IR::Inst* const texel = p.Add(p.b, Opcode::CompositeConstructF32x4,
                                      {bits, p.F32(0.0f), p.F32(0.0f), p.F32(0.0f)});
        ImageInstInfo flags{};
        flags.uses_lod = 1;
        p.Add(p.b, Opcode::ImageWrite, {V(p.Handle()), V(coords), {}, {}, V(texel)}, flags.Raw());
        p.Output(0, V(p.lane));
        ComputeJob job;
        TestImage image;
        image.format = VK_FORMAT_R32_UINT;
        image.view_type = VK_IMAGE_VIEW_TYPE_2D;
        image.width = 8;
        image.height = 8;
        image.levels = 4;
        image.storage = true;
        image.per_mip = true;
        image.data.assign(64 + 16 + 4 + 1, 5);
        job.images = {image};
        (void)p.Run(job);
        ASSERT_EQ(p.info.images.size(), 1u);
        EXPECT_EQ(p.info.images[0].mip_kind, 1);
        const std::vector<u32>& data = job.images[0].data;
        for (u32 i = 0; i < data.size(); ++i) {
            const bool level2 = i >= 80 && i < 84;
            EXPECT_EQ(data[i], level2 ? (i - 80) + 77 : 5u) << i;
        }
    }
}

/// A SIDE x SIDE four-sample image of 32-bit unsigned texels, texel i of the data 3 i + 1.
TestImage FourSampleImage(bool storage) {
    TestImage image;
    image.format = VK_FORMAT_R32_UINT;
    image.view_type = VK_IMAGE_VIEW_TYPE_2D;
    image.width = SIDE;
    image.height = SIDE;
    image.samples = 4;
    image.storage = storage;
    image.data.resize(SIDE * SIDE * 4);
    for (u32 i = 0; i < image.data.size(); ++i) {
        image.data[i] = i * 3 + 1;
    }
    return image;
}

TEST(ImagesOnDevice, MultisampledFetchWrapsTheSampleIndex) {
    // Sample 5 of a four-sample image is sample 1.
    const TestImage image = FourSampleImage(false);
    const std::vector<u32>& samples = image.data;
    ImageRunProgram p;
    p.SetTsharp(ImageTsharp(14, 4, 4));
    IR::Inst* const coords =
        p.Add(p.b, Opcode::CompositeConstructU32x4, {p.X(), p.Y(), Value{5u}, Value{0u}});
    p.OutputVector(p.Add(p.b, Opcode::ImageRead, {V(p.Handle()), V(coords), {}, {}}));
    ComputeJob job;
    job.images = {image};
    const std::vector<u32> out = p.Run(job);
    for (u32 lane = 0; lane < SIDE * SIDE; ++lane) {
        ASSERT_EQ(out[lane * 4], samples[SIDE * SIDE + lane]) << lane;
    }
}

TEST(ImagesOnDevice, MultisampledStorageWriteLandsInItsSample) {
    // Each lane writes lane + 1000 into sample 2 of its texel of a four-sample storage image,
    // then reads samples 2 and 0 back: the module declares the multisampled storage image's
    // capability and passes spirv-val, and only sample 2 changes.
    const TestImage image = FourSampleImage(true);
    const std::vector<u32>& samples = image.data;
    ImageRunProgram p;
    p.SetTsharp(ImageTsharp(14, 4, 4));
    // The sample index is the third address component, as the instruction set gives it.
    const auto at_sample = [&](u32 sample) {
        return V(p.Add(p.b, Opcode::CompositeConstructU32x4,
                       {p.X(), p.Y(), Value{sample}, Value{0u}}));
    };
    const Value bits =
        p.Op(Opcode::BitCastF32U32, {p.Op(Opcode::IAdd32, {V(p.lane), Value{1000u}})});
    IR::Inst* const texel = p.Add(p.b, Opcode::CompositeConstructF32x4,
                                  {bits, p.F32(0.0f), p.F32(0.0f), p.F32(0.0f)});
    p.Add(p.b, Opcode::ImageWrite, {V(p.Handle()), at_sample(2), {}, {}, V(texel)});
    for (const u32 sample : {2u, 0u}) {
        p.Output(sample == 2 ? 0 : 1,
                 p.Op(Opcode::CompositeExtractF32x4,
                      {V(p.Add(p.b, Opcode::ImageRead, {V(p.Handle()), at_sample(sample), {}, {}})),
                       Value{0u}}));
    }
    ComputeJob job;
    job.images = {image};
    const std::vector<u32> out = p.Run(job);
    ASSERT_EQ(p.info.images.size(), 1u);
    EXPECT_EQ(p.info.images[0].is_written, 1u);
    for (u32 lane = 0; lane < SIDE * SIDE; ++lane) {
        EXPECT_EQ(out[lane * 4], lane + 1000) << lane;
        EXPECT_EQ(out[lane * 4 + 1], samples[lane]) << lane;
    }
}

struct AtomicCase {
    const char* name;
    Opcode op;
    bool is_float;
    u32 (*model)(u32 old, u32 value);
};

f32 AsF(u32 bits) {
    return std::bit_cast<f32>(bits);
}

const AtomicCase ATOMICS[] = {
    {"IAdd", Opcode::ImageAtomicIAdd32, false, [](u32 o, u32 v) { return o + v; }},
    {"SMin", Opcode::ImageAtomicSMin32, false,
     [](u32 o, u32 v) {
         return static_cast<u32>(std::min<s32>(static_cast<s32>(o), static_cast<s32>(v)));
     }},
    {"UMin", Opcode::ImageAtomicUMin32, false, [](u32 o, u32 v) { return std::min(o, v); }},
    {"SMax", Opcode::ImageAtomicSMax32, false,
     [](u32 o, u32 v) {
         return static_cast<u32>(std::max<s32>(static_cast<s32>(o), static_cast<s32>(v)));
     }},
    {"UMax", Opcode::ImageAtomicUMax32, false, [](u32 o, u32 v) { return std::max(o, v); }},
    {"And", Opcode::ImageAtomicAnd32, false, [](u32 o, u32 v) { return o & v; }},
    {"Or", Opcode::ImageAtomicOr32, false, [](u32 o, u32 v) { return o | v; }},
    {"Xor", Opcode::ImageAtomicXor32, false, [](u32 o, u32 v) { return o ^ v; }},
    {"Exchange", Opcode::ImageAtomicExchange32, false, [](u32, u32 v) { return v; }},
    {"FMin", Opcode::ImageAtomicFMin32, true,
     [](u32 o, u32 v) { return std::bit_cast<u32>(std::min(AsF(o), AsF(v))); }},
    {"FMax", Opcode::ImageAtomicFMax32, true,
     [](u32 o, u32 v) { return std::bit_cast<u32>(std::max(AsF(o), AsF(v))); }},
};

/// The value lane l gives its atomic: integer bits, or a float from -125 to 125 in steps of 1/8.
u32 LaneValue(u32 lane, bool is_float) {
    const u32 bits = (lane * 0x9E3779B9u) ^ 0x5BD1E995u;
    if (!is_float) {
        return bits;
    }
    return std::bit_cast<u32>(static_cast<f32>(static_cast<s32>(bits % 2001) - 1000) * 0.125f);
}

TEST(ImagesOnDevice, EveryImageAtomicMatchesASequentialModel) {
    constexpr u32 LANES = 64;
    // The test device has native float min and max on images; both forms run.
    ASSERT_TRUE(RequireValidatedDevice().SupportsImageFloatMinMax());
    std::mt19937 rng{21};
    for (const AtomicCase& c : ATOMICS) {
        for (const bool native : {false, true}) {
            if (native && !c.is_float) {
                continue;
            }
            std::vector<u32> initial(LANES);
            for (u32& texel : initial) {
                texel = c.is_float ? LaneValue(rng(), true) : rng();
            }
            // Lanes 0-31 own texels 0-31; lanes 32-63 all work on texel 32, in an order the
            // device picks, which the order-free operations do not see (an exchange is not
            // order-free: there every lane owns its texel).
            const bool shared = c.op != Opcode::ImageAtomicExchange32;
            ImageRunProgram p{LANES};
            p.profile.supports_image_atomic_float_min_max = native;
            p.SetTsharp(ImageTsharp(9, 4, c.is_float ? 7 : 4, 8, 8));
            const Value is_low = p.Op(Opcode::ULessThan32, {V(p.lane), Value{32u}});
            const Value texel =
                shared ? p.Op(Opcode::SelectU32, {is_low, V(p.lane), Value{32u}}) : V(p.lane);
            IR::Inst* const coords = p.Add(p.b, Opcode::CompositeConstructU32x4,
                                           {p.Op(Opcode::BitwiseAnd32, {texel, Value{7u}}),
                                            p.Op(Opcode::ShiftRightLogical32, {texel, Value{3u}}),
                                            Value{0u}, Value{0u}});
            const Value bits =
                p.Op(Opcode::BitwiseXor32,
                     {p.Op(Opcode::IMul32, {V(p.lane), Value{0x9E3779B9u}}), Value{0x5BD1E995u}});
            Value value = bits;
            if (c.is_float) {
                const Value centred = p.Op(
                    Opcode::ISub32, {p.Op(Opcode::UMod32, {bits, Value{2001u}}), Value{1000u}});
                value =
                    p.Op(Opcode::FPMul32, {p.Op(Opcode::ConvertF32S32, {centred}), p.F32(0.125f)});
            }
            p.Output(0, V(p.Add(p.b, c.op, {V(p.Handle()), V(coords), value})));
            ComputeJob job;
            TestImage image;
            // Without native float atomics the image is declared with u32 texels: the binding
            // gives it a 32-bit unsigned view of the same bits.
            image.format = c.is_float && native ? VK_FORMAT_R32_SFLOAT : VK_FORMAT_R32_UINT;
            image.view_type = VK_IMAGE_VIEW_TYPE_2D;
            image.width = 8;
            image.height = 8;
            image.storage = true;
            image.data = initial;
            job.images = {image};
            const std::vector<u32> out = p.Run(job);
            std::vector<u32> expected = initial;
            for (u32 l = 0; l < LANES; ++l) {
                const u32 t = shared && l >= 32 ? 32 : l;
                if (t == l) {
                    ASSERT_EQ(out[l * 4], expected[t]) << c.name << " old value, lane " << l;
                }
                expected[t] = c.model(expected[t], LaneValue(l, c.is_float));
            }
            for (u32 t = 0; t < LANES; ++t) {
                ASSERT_EQ(job.images[0].data[t], expected[t])
                    << c.name << " native " << native << " texel " << t;
            }
        }
    }
    // Compare and swap: texel t holds 7 t + 3; even lanes compare with that and store their
    // value, odd lanes compare with something else and leave the texel.
    ImageRunProgram p{LANES};
    p.SetTsharp(ImageTsharp(9, 4, 4, 8, 8));
    IR::Inst* const coords =
        p.Add(p.b, Opcode::CompositeConstructU32x4,
              {p.Op(Opcode::BitwiseAnd32, {V(p.lane), Value{7u}}),
               p.Op(Opcode::ShiftRightLogical32, {V(p.lane), Value{3u}}), Value{0u}, Value{0u}});
    const Value current =
        p.Op(Opcode::IAdd32, {p.Op(Opcode::IMul32, {V(p.lane), Value{7u}}), Value{3u}});
    const Value comparator =
        p.Op(Opcode::IAdd32, {current, p.Op(Opcode::BitwiseAnd32, {V(p.lane), Value{1u}})});
    const Value value = p.Op(Opcode::IAdd32, {V(p.lane), Value{500u}});
    p.Output(0, V(p.Add(p.b, Opcode::ImageAtomicCmpSwap32,
                        {V(p.Handle()), V(coords), value, comparator})));
    ComputeJob job;
    TestImage image;
    image.format = VK_FORMAT_R32_UINT;
    image.view_type = VK_IMAGE_VIEW_TYPE_2D;
    image.width = 8;
    image.height = 8;
    image.storage = true;
    for (u32 t = 0; t < LANES; ++t) {
        image.data.push_back(t * 7 + 3);
    }
    job.images = {image};
    const std::vector<u32> out = p.Run(job);
    for (u32 l = 0; l < LANES; ++l) {
        ASSERT_EQ(out[l * 4], l * 7 + 3) << l;
        ASSERT_EQ(job.images[0].data[l], l % 2 == 0 ? l + 500 : l * 7 + 3) << l;
    }
}

} // namespace
