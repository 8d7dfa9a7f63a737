// Buffer format lowering on the Vulkan device: every supported (data format, number format)
// pair of a formatted load reads a byte fixture as a reference decoder of the console's buffer
// formats does, and as the device itself reads a uniform texel buffer of the matching VkFormat
// (through a glslang-compiled reader) where Vulkan has one; stores of what was read give the bytes back where the format keeps every value;
// component selection, the instruction's own format and null descriptors as the formats define.

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/ir/buffer_inst_info.h"
#include "shader_recompiler/ir/passes/bound_program.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

// Its own namespace: the device tests beside it have helpers of the same short names.
namespace BufferFormatCases {
namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;
using Shader::IR::Testing::V;

constexpr u32 Lanes = 64;

enum Nfmt : u32 { Unorm, Snorm, Uscaled, Sscaled, Uint, Sint, SnormNz, Float };
constexpr const char* NfmtNames[] = {"Unorm", "Snorm", "Uscaled", "Sscaled",
                                     "Uint",  "Sint",  "SnormNz", "Float"};

struct Field {
    u32 offset;
    u32 width;
};

/// The fields of a data format in memory order of its components (x first).
std::vector<Field> FieldsOf(u32 dfmt) {
    switch (dfmt) {
    case 1:
        return {{0, 8}};
    case 2:
        return {{0, 16}};
    case 3:
        return {{0, 8}, {8, 8}};
    case 4:
        return {{0, 32}};
    case 5:
        return {{0, 16}, {16, 16}};
    case 6:
        return {{0, 11}, {11, 11}, {22, 10}};
    case 7: // 11_11_10: the fields of 10_11_11, components x and z exchanged
        return {{22, 10}, {11, 11}, {0, 11}};
    case 8: // 10_10_10_2: the fields of 2_10_10_10 in reverse
        return {{30, 2}, {20, 10}, {10, 10}, {0, 10}};
    case 9:
        return {{0, 10}, {10, 10}, {20, 10}, {30, 2}};
    case 10:
        return {{0, 8}, {8, 8}, {16, 8}, {24, 8}};
    case 11:
        return {{0, 32}, {32, 32}};
    case 12:
        return {{0, 16}, {16, 16}, {32, 16}, {48, 16}};
    case 13:
        return {{0, 32}, {32, 32}, {64, 32}};
    case 14:
        return {{0, 32}, {32, 32}, {64, 32}, {96, 32}};
    default:
        return {};
    }
}

u32 ElementBytes(u32 dfmt) {
    static constexpr u32 bytes[] = {1, 1, 2, 2, 4, 4, 4, 4, 4, 4, 4, 8, 8, 12, 16};
    return bytes[dfmt];
}

f32 SmallFloat(u32 code, u32 mantissa_bits) {
    const u32 e = (code >> mantissa_bits) & 31;
    const u32 m = code & ((1u << mantissa_bits) - 1);
    if (e == 0) {
        return std::ldexp(static_cast<f32>(m), -static_cast<int>(mantissa_bits) - 14);
    }
    return std::ldexp(1.0f + static_cast<f32>(m) / static_cast<f32>(1u << mantissa_bits),
                      static_cast<int>(e) - 15);
}

u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

/// One component as the console's formatted load returns it (the register's bits).
u32 DecodeComponent(u32 dfmt, u32 nfmt, u64 raw, Field field) {
    const u32 w = field.width;
    const u64 mask = w == 32 ? 0xFFFFFFFFull : (u64{1} << w) - 1;
    const u32 v = static_cast<u32>((raw >> field.offset) & mask);
    const s32 sv = w == 32 ? static_cast<s32>(v)
                           : static_cast<s32>(v << (32 - w)) >> (32 - w); // sign-extended
    const f32 umax = static_cast<f32>(mask);
    switch (nfmt) {
    case Unorm:
        return w == 32 ? Bits(static_cast<f32>(v) / 4294967296.0f) : Bits(static_cast<f32>(v) / umax);
    case Snorm:
        return Bits(std::max(static_cast<f32>(sv) / static_cast<f32>(mask >> 1), -1.0f));
    case Uscaled:
        return Bits(static_cast<f32>(v));
    case Sscaled:
        return Bits(static_cast<f32>(sv));
    case Uint:
        return v;
    case Sint:
        return static_cast<u32>(sv);
    case SnormNz:
        return Bits(static_cast<f32>(2 * sv + 1) / umax);
    case Float:
        if (dfmt == 6 || dfmt == 7) {
            return Bits(SmallFloat(v, w - 5));
        }
        if (w == 16) {
            return Bits(static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(v))));
        }
        return v; // 32-bit floats as they are; 8-bit Float reads as Uint
    default:
        return 0;
    }
}

/// The four result dwords of a formatted load of one element, with selectors applied.
std::array<u32, 4> Decode(u32 dfmt, u32 nfmt, const u8* element, std::array<u32, 4> selectors) {
    const std::vector<Field> fields = FieldsOf(dfmt);
    std::array<u32, 4> components{};
    u64 raw = 0;
    for (u32 i = 0; i < fields.size(); ++i) {
        if (fields[i].offset >= 64 || fields[i].offset + fields[i].width > 64) {
            std::memcpy(&raw, element + fields[i].offset / 8, 4);
            components[i] = DecodeComponent(dfmt, nfmt, raw, {0, 32});
            std::memcpy(&raw, element, std::min<u32>(8, ElementBytes(dfmt)));
            continue;
        }
        std::memcpy(&raw, element, std::min<u32>(8, ElementBytes(dfmt)));
        components[i] = DecodeComponent(dfmt, nfmt, raw, fields[i]);
    }
    if (dfmt == 1 || dfmt == 2 || dfmt == 4) {
        for (u32& s : selectors) {
            s = s == 7 ? 4 : s;
        }
    }
    std::array<u32, 4> result{};
    for (u32 i = 0; i < 4; ++i) {
        result[i] = selectors[i] == 1 ? Bits(1.0f)
                    : selectors[i] >= 4 ? components[selectors[i] - 4]
                                        : Bits(0.0f);
    }
    return result;
}

bool FloatNfmt(u32 dfmt, u32 nfmt) {
    return !(nfmt == Uint || nfmt == Sint || (nfmt == Float && (dfmt == 1 || dfmt == 4 ||
                                                                dfmt == 11 || dfmt == 13 ||
                                                                dfmt == 14)));
}

/// Equal bits, or floats one unit in the last place apart (the device's division).
bool Close(u32 expected, u32 actual, bool is_float) {
    if (expected == actual) {
        return true;
    }
    if (!is_float) {
        return false;
    }
    const s64 a = std::bit_cast<s32>(expected);
    const s64 b = std::bit_cast<s32>(actual);
    return (a ^ b) >= 0 && std::abs(a - b) <= 1;
}

/// The VkFormat through which a uniform texel buffer reads a pair, and for each of our result
/// components the texel component it equals; format 0 where Vulkan has no such format (32-bit
/// normalised or scaled fields, SnormNz) or where lavapipe reads none through texel buffers
/// (the scaled formats, A2B10G10R10_SINT).
struct TexelFormat {
    u32 format;
    std::array<u32, 4> component;
    u32 reader; ///< 0 float, 1 unsigned, 2 signed texel reads
};

TexelFormat TexelFormatOf(u32 dfmt, u32 nfmt) {
    constexpr std::array<u32, 4> identity{0, 1, 2, 3};
    // The integer number formats of 8- and 16-bit fields follow VkFormat's order from UNORM.
    const auto small = [&](u32 unorm_format) -> TexelFormat {
        if (nfmt == SnormNz || nfmt == Uscaled || nfmt == Sscaled ||
            (nfmt == Float && dfmt != 1 && unorm_format < 70)) {
            return {};
        }
        const u32 n = nfmt == Float ? (dfmt == 1 ? u32{Uint} : 6u) : nfmt;
        return {unorm_format + n, identity, n == Uint ? 1u : n == Sint ? 2u : 0u};
    };
    const auto dwords = [&](u32 uint_format) -> TexelFormat {
        switch (nfmt) {
        case Uint:
            return {uint_format, identity, 1};
        case Sint:
            return {uint_format + 1, identity, 2};
        case Float:
            return {uint_format + 2, identity, 0};
        default:
            return {};
        }
    };
    switch (dfmt) {
    case 1:
        return small(9); // VK_FORMAT_R8_UNORM
    case 3:
        return small(16); // R8G8_UNORM
    case 10:
        return small(37); // R8G8B8A8_UNORM
    case 2:
        return small(70); // R16_UNORM
    case 5:
        return small(77); // R16G16_UNORM
    case 12:
        return small(91); // R16G16B16A16_UNORM
    case 4:
        return dwords(98); // R32_UINT
    case 11:
        return dwords(101);
    case 13:
        return dwords(104);
    case 14:
        return dwords(107);
    case 6:
        return {122, identity, 0}; // B10G11R11_UFLOAT_PACK32: r in the low bits
    case 7:
        return {122, {2, 1, 0, 3}, 0};
    case 9:
        return nfmt <= Uint && nfmt != Uscaled && nfmt != Sscaled
                   ? TexelFormat{64 + nfmt, identity, nfmt == Uint ? 1u : nfmt == Sint ? 2u : 0u}
                            : TexelFormat{}; // A2B10G10R10_UNORM_PACK32
    case 8:
        return nfmt <= Uint && nfmt != Uscaled && nfmt != Sscaled
                   ? TexelFormat{64 + nfmt, {3, 2, 1, 0}, nfmt == Uint ? 1u : nfmt == Sint ? 2u : 0u}
                            : TexelFormat{};
    default:
        return {};
    }
}

/// Invocation i writes texel i of the uniform texel buffer at binding 1 as four dwords.
const std::vector<u32>& TexelReader(u32 kind) {
    static const std::array<std::vector<u32>, 3> readers = [] {
        std::array<std::vector<u32>, 3> modules;
        const char* samplers[] = {"samplerBuffer", "usamplerBuffer", "isamplerBuffer"};
        const char* reads[] = {"floatBitsToUint(texelFetch(t, int(i)))", "texelFetch(t, int(i))",
                               "uvec4(texelFetch(t, int(i)))"};
        for (u32 k = 0; k < 3; ++k) {
            const std::string source =
                std::string{"#version 450\nlayout(local_size_x = 64) in;\n"
                            "layout(set = 0, binding = 0) buffer Out { uvec4 o[]; };\n"
                            "layout(set = 0, binding = 1) uniform "} +
                samplers[k] + " t;\nvoid main() {\n    uint i = gl_GlobalInvocationID.x;\n    o[i] = " +
                reads[k] + ";\n}\n";
            std::string log;
            modules[k] = CompileGlslCompute(source, log);
            EXPECT_FALSE(modules[k].empty()) << log;
        }
        return modules;
    }();
    return readers[kind];
}

struct FormatCase {
    u32 dfmt;
    u32 nfmt;
};

std::vector<FormatCase> SupportedPairs() {
    std::vector<FormatCase> pairs;
    for (u32 dfmt = 1; dfmt <= 14; ++dfmt) {
        for (u32 nfmt = 0; nfmt <= 7; ++nfmt) {
            const u32 width = FieldsOf(dfmt)[0].width;
            const bool eight = dfmt == 1 || dfmt == 3 || dfmt == 10;
            const bool sixteen = dfmt == 2 || dfmt == 5 || dfmt == 12;
            const bool dwords = width == 32;
            bool ok = false;
            if (eight) {
                ok = nfmt != Float || dfmt == 1;
            } else if (sixteen) {
                ok = true;
            } else if (dwords) {
                ok = nfmt != Snorm && nfmt != SnormNz;
            } else if (dfmt == 6 || dfmt == 7) {
                ok = nfmt == Float;
            } else { // 10_10_10_2 and 2_10_10_10
                ok = nfmt <= Sint;
            }
            if (ok) {
                pairs.push_back({dfmt, nfmt});
            }
        }
    }
    return pairs;
}

u32 Flags(u32 inst_dfmt = 0, u32 inst_nfmt = 0) {
    IR::BufferInstInfo flags{};
    flags.index_enable = 1;
    flags.typed = inst_dfmt != 0 ? 1 : 0;
    flags.inst_data_format = inst_dfmt;
    flags.inst_number_format = inst_nfmt;
    return flags.Raw();
}

u32 Word3(u32 dfmt, u32 nfmt, std::array<u32, 4> sel) {
    return sel[0] | (sel[1] << 3) | (sel[2] << 6) | (sel[3] << 9) | (nfmt << 12) | (dfmt << 15);
}

/// Invocation i loads element i of buffer 0 (V# in s0-s3, dword 3 `word3`) through the format,
/// stores it through the format to element i of buffer 1 (s4-s7, dword 3 `store_word3`) and
/// stores the four dwords to buffer 2 (s8-s11, stride 16).
std::vector<u32> FormatModule(TestProgram& t, u32 word3, u32 store_word3, u32 element_bytes,
                              u32 inst_dfmt = 0, u32 inst_nfmt = 0) {
    t.runtime_info.compute.workgroup_size = {Lanes, 1, 1};
    t.info.flatbuf.assign(16, 0);
    t.info.flatbuf[1] = element_bytes << 16;
    t.info.flatbuf[3] = word3;
    t.info.flatbuf[5] = element_bytes << 16;
    t.info.flatbuf[7] = store_word3;
    t.info.flatbuf[9] = 16u << 16;
    t.info.flatbuf[11] = Word3(14, Float, {4, 5, 6, 7});
    IR::Block* b = t.NewBlock();
    std::array<IR::Inst*, 12> u{};
    for (u32 i = 0; i < u.size(); ++i) {
        u[i] = t.Add(b, Opcode::GetUserData, {Value{static_cast<IR::ScalarReg>(i)}});
    }
    const auto vsharp = [&](u32 r) {
        return t.Add(b, Opcode::CompositeConstructU32x4,
                     {V(u[r]), V(u[r + 1]), V(u[r + 2]), V(u[r + 3])});
    };
    IR::Inst* const lane =
        t.Add(b, Opcode::GetAttributeU32, {Value{IR::Attribute::LocalInvocationId}, Value{0u}});
    IR::Inst* const addr =
        t.Add(b, Opcode::CompositeConstructU32x3, {V(lane), Value{0u}, Value{0u}});
    IR::Inst* const value = t.Add(b, Opcode::LoadBufferFormatF32, {V(vsharp(0)), V(addr)},
                                  Flags(inst_dfmt, inst_nfmt));
    t.Add(b, Opcode::StoreBufferFormatF32, {V(vsharp(4)), V(addr), V(value)},
          Flags(inst_dfmt, inst_nfmt));
    t.Add(b, Opcode::StoreBufferF32x4, {V(vsharp(8)), V(addr), V(value)}, Flags());
    return CompileBoundProgram(t, b, &Shader::Optimization::LowerBufferFormatToRawPass);
}

/// Random element bytes; small floats get exponents below 31 (no infinities or NaNs), signed
/// normalised fields avoid their most negative value (it reads as -1.0 like the next one).
std::vector<u32> Fixture(u32 dfmt, u32 nfmt, std::mt19937& random) {
    const u32 bytes = ElementBytes(dfmt);
    std::vector<u8> data(bytes * Lanes);
    for (u8& byte : data) {
        byte = static_cast<u8>(random());
    }
    for (u32 i = 0; i < Lanes; ++i) {
        u8* element = data.data() + i * bytes;
        u64 raw = 0;
        std::memcpy(&raw, element, std::min<u32>(bytes, 8));
        for (const Field f : FieldsOf(dfmt)) {
            if (f.width == 32) {
                continue;
            }
            const u64 mask = ((u64{1} << f.width) - 1) << f.offset;
            u64 v = (raw & mask) >> f.offset;
            if ((dfmt == 6 || dfmt == 7) && (v >> (f.width - 5)) == 31) {
                v &= ~(u64{1} << (f.width - 1));
            }
            if ((nfmt == Snorm) && v == (u64{1} << (f.width - 1))) {
                v += 1;
            }
            raw = (raw & ~mask) | (v << f.offset);
        }
        std::memcpy(element, &raw, std::min<u32>(bytes, 8));
    }
    std::vector<u32> words((data.size() + 3) / 4 + 4, 0);
    std::memcpy(words.data(), data.data(), data.size());
    return words;
}

TEST(BufferFormatsOnDevice, EveryPairLoadsLikeTheReferenceDecoderAndStoresBack) {
    std::mt19937 random{34};
    const std::array<u32, 4> identity{4, 5, 6, 7};
    u32 texel_checked = 0;
    for (const FormatCase& c : SupportedPairs()) {
        SCOPED_TRACE(::testing::Message() << "data format " << c.dfmt << ", " << NfmtNames[c.nfmt]);
        TestProgram t;
        const u32 bytes = ElementBytes(c.dfmt);
        const auto module = FormatModule(t, Word3(c.dfmt, c.nfmt, identity),
                                         Word3(c.dfmt, c.nfmt, identity), bytes);
        const std::vector<u32> input = Fixture(c.dfmt, c.nfmt, random);
        ComputeJob job;
        job.buffers = {input, std::vector<u32>(input.size(), 0), std::vector<u32>(4 * Lanes, 0)};
        job.push_constants.assign(120, 0);
        const std::string error = RequireDevice().Run(module, job);
        ASSERT_TRUE(error.empty()) << error;
        const auto* in_bytes = reinterpret_cast<const u8*>(input.data());
        const bool is_float = FloatNfmt(c.dfmt, c.nfmt);
        for (u32 i = 0; i < Lanes; ++i) {
            const auto expected = Decode(c.dfmt, c.nfmt, in_bytes + i * bytes, identity);
            for (u32 k = 0; k < 4; ++k) {
                ASSERT_TRUE(Close(expected[k], job.buffers[2][4 * i + k], is_float))
                    << "element " << i << " component " << k << ": expected " << std::hex
                    << expected[k] << ", read " << job.buffers[2][4 * i + k];
            }
        }
        // The device's own reading of the bytes through the matching VkFormat.
        const TexelFormat texel = TexelFormatOf(c.dfmt, c.nfmt);
        if (texel.format != 0) {
            ++texel_checked;
            ASSERT_TRUE(RequireDevice().SupportsUniformTexelFormat(texel.format))
                << "VkFormat " << texel.format;
            ComputeJob reader;
            reader.buffers = {std::vector<u32>(4 * Lanes, 0)};
            reader.texel_buffers = {{texel.format, input}};
            const std::string read_error = RequireDevice().Run(TexelReader(texel.reader), reader);
            ASSERT_TRUE(read_error.empty()) << read_error;
            const u32 count = static_cast<u32>(FieldsOf(c.dfmt).size());
            for (u32 i = 0; i < Lanes; ++i) {
                for (u32 k = 0; k < count; ++k) {
                    const u32 device = reader.buffers[0][4 * i + texel.component[k]];
                    ASSERT_TRUE(Close(device, job.buffers[2][4 * i + k], is_float))
                        << "element " << i << " component " << k << ": texel read " << std::hex
                        << device << ", ours " << job.buffers[2][4 * i + k];
                }
            }
        }
        // Stores give the bytes back where every value survives the round trip.
        // (Scaled and normalised 32-bit fields pass through floats of 24 significant bits.)
        const bool wide = FieldsOf(c.dfmt)[0].width == 32;
        const bool lossy = c.nfmt == SnormNz ||
                           (wide && (c.nfmt == Unorm || c.nfmt == Uscaled || c.nfmt == Sscaled));
        if (!lossy) {
            const auto* out_bytes = reinterpret_cast<const u8*>(job.buffers[1].data());
            for (u32 i = 0; i < bytes * Lanes; ++i) {
                ASSERT_EQ(out_bytes[i], in_bytes[i]) << "byte " << i;
            }
        }
    }
    // Every pair but the scaled ones, 32-bit Unorm, SnormNz and 2_10_10_10 Sint has a
    // texel-buffer format lavapipe reads.
    EXPECT_EQ(texel_checked, 48u);
}

TEST(BufferFormatsOnDevice, SelectorsOwnFormatsAndNullDescriptors) {
    struct Row {
        const char* name;
        u32 word3;
        u32 inst_dfmt;
        u32 inst_nfmt;
        std::array<u32, 4> expected; ///< element 0 of the fixture below
    };
    // Element 0 (16 bytes): 0x3C00 (half 1.0) in its low bits, then 2.0f, 3.0f, 4.0f.
    const Row rows[] = {
        {"16 Float with (x, 0, 0, 1)", Word3(2, Float, {4, 0, 0, 1}), 0, 0,
         {Bits(1.0f), 0, 0, Bits(1.0f)}},
        {"32 with w = 7 reads x", Word3(4, Uint, {4, 5, 6, 7}), 0, 0, {0x3C00, 0, 0, 0x3C00}},
        {"the instruction's own 32_32 Float over a null descriptor", 3u << 30, 11, Float,
         {0x3C00, Bits(2.0f), 0, 0}},
        {"null descriptor", 3u << 30, 0, 0, {0, 0, 0, 0}},
        {"data format 0", Word3(0, Float, {4, 5, 6, 7}), 0, 0, {0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestProgram t;
        const auto module = FormatModule(t, row.word3, row.word3, 16, row.inst_dfmt, row.inst_nfmt);
        ComputeJob job;
        std::vector<u32> input(4 * Lanes, 0);
        input[0] = 0x3C00;
        input[1] = Bits(2.0f);
        input[2] = Bits(3.0f);
        input[3] = Bits(4.0f);
        job.buffers = {input, std::vector<u32>(4 * Lanes, 0), std::vector<u32>(4 * Lanes, 1)};
        job.push_constants.assign(120, 0);
        const std::string error = RequireDevice().Run(module, job);
        ASSERT_TRUE(error.empty()) << error;
        for (u32 k = 0; k < 4; ++k) {
            EXPECT_EQ(job.buffers[2][k], row.expected[k]) << "component " << k;
        }
    }

    // Stores through selectors (w, z, y, x): memory component 0 takes data w. A null
    // descriptor's store writes nothing.
    for (const bool null : {false, true}) {
        TestProgram t;
        const u32 store_word3 = null ? 3u << 30 : Word3(14, Float, {7, 6, 5, 4});
        const auto words = FormatModule(t, Word3(14, Float, {4, 5, 6, 7}), store_word3, 16);
        ComputeJob job;
        std::vector<u32> input(4 * Lanes);
        for (u32 i = 0; i < input.size(); ++i) {
            input[i] = Bits(static_cast<f32>(i));
        }
        job.buffers = {input, std::vector<u32>(4 * Lanes, 7), std::vector<u32>(4 * Lanes, 0)};
        job.push_constants.assign(120, 0);
        const std::string error = RequireDevice().Run(words, job);
        ASSERT_TRUE(error.empty()) << error;
        for (u32 i = 0; i < 4 * Lanes; ++i) {
            const u32 expected = null ? 7u : input[i / 4 * 4 + 3 - i % 4];
            ASSERT_EQ(job.buffers[1][i], expected) << "dword " << i;
        }
    }
}

} // namespace
} // namespace BufferFormatCases
