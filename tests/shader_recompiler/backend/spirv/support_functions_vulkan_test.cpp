// The emit context's support functions run on the Vulkan device: the unsigned small-float
// conversions against the format's definition, and the direct-access reads on unmapped pages.

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/common/ir_evaluator.h"

namespace {

using namespace ZqTest;
using Shader::Backend::SPIRV::BufferAlias;
using Shader::Backend::SPIRV::EmitContext;
using Spirv::Id;

// Used twice, and both uses must agree: Close declares it as the workgroup's x size, and
// RunSmallFloats divides the input count by it to get the number of groups.
constexpr u32 GroupSize = 64;

/// The value of an unsigned small float with an n-bit mantissa, from the format's definition.
f32 SmallFloatValue(u32 code, u32 n) {
    // The five bits above the mantissa are the exponent, with a bias of 15. For code 0x3C0 and n =
    // 6 that gives e = 15 and m = 0, hence 1.0.
    const u32 e = (code >> n) & 31;
    const u32 m = code & ((1u << n) - 1);
    if (e == 0) {
        // Denormals have no implicit leading one and count in units of 2^-(n+14). Code 0x020 with
        // n = 6 is 32 * 2^-20 = 2^-15, and code 0 falls out as 0.
        return std::ldexp(static_cast<f32>(m), -static_cast<int>(n) - 14);
    }
    if (e == 31) {
        return m == 0 ? INFINITY : NAN;
    }
    return std::ldexp(1.0f + static_cast<f32>(m) / static_cast<f32>(1u << n),
                      static_cast<int>(e) - 15);
}

/// Opens `main` in a compute context and returns (main, global invocation index x).
std::pair<Id, Id> OpenMain(EmitContext& ctx) {
    // Pairs with Close: the function and its first block stay open on return, so whatever the
    // caller emits next becomes the body of main. The caller must pass the returned id to Close.
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                   ctx.TypeFunction(ctx.void_id));
    const Id input = ctx.AddGlobalVariable(
        ctx.TypePointer(spv::StorageClass::Input, ctx.u32vec_id[3]), spv::StorageClass::Input);
    ctx.Decorate(input, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);
    // SPIR-V requires an entry point to list the input variables it uses; Close passes this list
    // on when it declares the entry point.
    ctx.interfaces.push_back(input);
    ctx.OpLabel();
    // The load is an instruction of the body, so it has to follow the label that opens the block.
    const Id index = ctx.OpCompositeExtract(ctx.u32_id, ctx.OpLoad(ctx.u32vec_id[3], input), 0u);
    return {main, index};
}

// A pointer to one dword of a buffer. `buffer` is the position in the order of the AddBuffer
// calls, the zero picks the first member of the block's struct, and `index` counts dwords, not
// bytes.
Id BufferPointer(EmitContext& ctx, u32 buffer, Id index) {
    const auto& view = ctx.buffers[buffer].View(BufferAlias::U32);
    return ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero, index);
}

// Ends the body begun by OpenMain and makes it a runnable compute entry point. It must come after
// the last instruction of the body and before Assemble.
void Close(EmitContext& ctx, Id main) {
    ctx.OpReturn();
    ctx.OpFunctionEnd();
    ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", ctx.interfaces);
    ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, GroupSize, 1u, 1u);
    for (const auto cap : {spv::Capability::Int8, spv::Capability::Int16, spv::Capability::Int64}) {
        ctx.AddCapability(cap);
    }
}

/// Invocation i: out[4i] = f32_to_uf11(in[i]), out[4i+1] = f32_to_uf10(in[i]),
/// out[4i+2] = uf11_to_f32(i & 0x7FF), out[4i+3] = uf10_to_f32(i & 0x3FF) (as bits).
std::vector<u32> SmallFloatModule() {
    // TestProgram only supplies the profile, the info and the bindings here; no IR is built. The
    // body is written by hand into the context so that the support functions are called directly
    // and not through an emitter.
    TestProgram t;
    t.AddBuffer();
    t.AddBuffer();
    // The flags are set before the context is constructed from the info; the check after the
    // construction confirms that all four conversion functions exist.
    t.info.uses_pack_10_11_11 = true;
    t.info.uses_unpack_10_11_11 = true;
    EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    EXPECT_TRUE(ctx.f32_to_uf11 && ctx.f32_to_uf10 && ctx.uf11_to_f32 && ctx.uf10_to_f32);
    const auto [main, i] = OpenMain(ctx);
    const Id x = ctx.OpBitcast(ctx.f32_id, ctx.OpLoad(ctx.u32_id, BufferPointer(ctx, 0, i)));
    const Id base = ctx.OpIMul(ctx.u32_id, i, ctx.ConstU32(4));
    // Each invocation writes only the four dwords from 4i to 4i + 3, so no two invocations touch
    // the same dword.
    const auto out = [&](u32 k, Id value) {
        ctx.OpStore(BufferPointer(ctx, 1, ctx.OpIAdd(ctx.u32_id, base, ctx.ConstU32(k))), value);
    };
    out(0, ctx.OpFunctionCall(ctx.u32_id, ctx.f32_to_uf11, x));
    out(1, ctx.OpFunctionCall(ctx.u32_id, ctx.f32_to_uf10, x));
    // The unpack functions take their code from the invocation index and not from the input
    // buffer. A run of 2048 invocations thus covers each 11-bit code once and each 10-bit code
    // twice.
    const Id code11 = ctx.OpBitwiseAnd(ctx.u32_id, i, ctx.ConstU32(0x7FF));
    const Id code10 = ctx.OpBitwiseAnd(ctx.u32_id, i, ctx.ConstU32(0x3FF));
    out(2, ctx.OpBitcast(ctx.u32_id, ctx.OpFunctionCall(ctx.f32_id, ctx.uf11_to_f32, code11)));
    out(3, ctx.OpBitcast(ctx.u32_id, ctx.OpFunctionCall(ctx.f32_id, ctx.uf10_to_f32, code10)));
    Close(ctx, main);
    return ctx.Assemble();
}

// Runs the module once, one invocation per input, and returns the output buffer with four dwords
// per input. The number of inputs must be a multiple of GroupSize: the division drops a remainder,
// and the outputs of those inputs would keep the fill pattern.
std::vector<u32> RunSmallFloats(const std::vector<u32>& words, const std::vector<f32>& inputs) {
    ComputeJob job;
    std::vector<u32> in(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Inputs travel as raw bits, the form in which the shader loads them before its bit cast.
        in[i] = std::bit_cast<u32>(inputs[i]);
    }
    job.buffers = {in, std::vector<u32>(inputs.size() * 4, 0xDEADBEEF)};
    job.push_constants.assign(120, 0);
    job.groups_x = static_cast<u32>(inputs.size() / GroupSize);
    const std::string error = RequireDevice().Run(words, job);
    EXPECT_TRUE(error.empty()) << error;
    return job.buffers[1];
}

TEST(SupportFunctionsOnDevice, SmallFloatsUnpackToTheirValuesAndPackBack) {
    const auto words = SmallFloatModule();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    ASSERT_TRUE(val.Ok()) << val.output;

    // Every finite 11-bit code: unpack must give its value, and packing that value the code.
    std::vector<f32> values(2048);
    for (u32 code = 0; code < 2048; ++code) {
        // Codes with exponent 31 are infinity or NaN and have no finite value to pack, so a zero
        // stands in their place and the check below leaves their packing out. Their unpacking is
        // still checked, as it depends on the index alone.
        values[code] = (code >> 6) == 31 ? 0.0f : SmallFloatValue(code, 6);
    }
    const auto out = RunSmallFloats(words, values);
    for (u32 code = 0; code < 2048; ++code) {
        const f32 unpacked11 = std::bit_cast<f32>(out[4 * code + 2]);
        const f32 unpacked10 = std::bit_cast<f32>(out[4 * code + 3]);
        const f32 want11 = SmallFloatValue(code & 0x7FF, 6);
        const f32 want10 = SmallFloatValue(code & 0x3FF, 5);
        // A NaN is unequal to itself, so EXPECT_EQ would fail even on the right result.
        if (std::isnan(want11)) {
            EXPECT_TRUE(std::isnan(unpacked11)) << code;
        } else {
            EXPECT_EQ(unpacked11, want11) << "uf11_to_f32 " << code;
        }
        if (std::isnan(want10)) {
            EXPECT_TRUE(std::isnan(unpacked10)) << code;
        } else {
            EXPECT_EQ(unpacked10, want10) << "uf10_to_f32 " << code;
        }
        if ((code >> 6) != 31) {
            EXPECT_EQ(out[4 * code], code) << "f32_to_uf11 of " << values[code];
        }
    }

    // The 10-bit packing needs a run of its own: a value with six mantissa bits need not be exact
    // in five, so only values made from 10-bit codes must come back as the same code. 1024 inputs
    // are 16 whole groups.
    std::vector<f32> values10(1024);
    for (u32 code = 0; code < 1024; ++code) {
        values10[code] = (code >> 5) == 31 ? 0.0f : SmallFloatValue(code, 5);
    }
    const auto out10 = RunSmallFloats(words, values10);
    for (u32 code = 0; code < 1024; ++code) {
        if ((code >> 5) != 31) {
            EXPECT_EQ(out10[4 * code + 1], code) << "f32_to_uf10 of " << values10[code];
        }
    }
}

TEST(SupportFunctionsOnDevice, SmallFloatPackingEdgeCases) {
    const auto words = SmallFloatModule();
    struct Case {
        f32 input;
        u32 uf11;
    };
    // The codes follow from exponent << 6 | mantissa. 1.0 has exponent 15, giving 0x3C0. 63.75 *
    // 2^-20 is 63.75 denormal units and rounds up to 64, which is the smallest normal, 0x040.
    // 1.9921875 is 127.5 / 64; the tie goes to the even 128, which carries into the exponent and
    // gives 2.0, 0x400. 65500 would round up past exponent 30 and stays at 0x7BF.
    const std::vector<Case> cases{
        {1.0f, 0x3C0},
        {-2.0f, 0},
        {-0.0f, 0},
        {0.0f, 0},
        {INFINITY, 0x7C0},
        {-INFINITY, 0},
        {std::bit_cast<f32>(0x7FC00000u), 0x7C1},
        {std::bit_cast<f32>(0xFFC00000u), 0},
        {std::ldexp(1.0f, -15), 0x020},
        {std::ldexp(63.75f, -20), 0x040},
        {1.9921875f, 0x400},
        // Finite values past the largest finite value (65024) saturate to it.
        {65024.0f, 0x7BF},
        {65500.0f, 0x7BF},
        {65536.0f, 0x7BF},
        {1e30f, 0x7BF},
        {std::numeric_limits<f32>::max(), 0x7BF},
    };
    // One whole workgroup; the inputs after the last case stay 0 and are not checked.
    std::vector<f32> inputs(GroupSize, 0.0f);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        inputs[i] = cases[i].input;
    }
    const auto out = RunSmallFloats(words, inputs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(out[4 * i], cases[i].uf11) << "f32_to_uf11 of " << cases[i].input;
    }
    // With five mantissa bits 1.0 is 15 << 5 = 0x1E0. The literal indices 0 and 13 are positions
    // in `cases`, so inserting or reordering cases there must change them too.
    EXPECT_EQ(out[4 * 0 + 1], 0x1E0u) << "f32_to_uf10 of 1.0";
    EXPECT_EQ(out[4 * 13 + 1], 0x3DFu) << "f32_to_uf10 of 65536.0";
}

/// The reference encoding of x in both small-float widths, through the evaluator's packing
/// (written from the format's definition): {uf11, uf10}.
std::pair<u32, u32> ReferenceSmallFloats(f32 x) {
    // The same x goes into all three components, so one packed word holds both encodings: the low
    // 11 bits are the first component and the top 10 bits the third. The middle field is a second
    // 11-bit copy and is ignored.
    Shader::Pools pools;
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    // Inserting before end() appends, so the construct stands ahead of the pack that reads it, the
    // order in which Run evaluates them.
    IR::Inst* rgb = &*block->PrependNewInst(block->end(), IR::Opcode::CompositeConstructF32x3,
                                            {IR::Value{x}, IR::Value{x}, IR::Value{x}});
    IR::Inst* packed =
        &*block->PrependNewInst(block->end(), IR::Opcode::PackUfloat10_11_11, {IR::Value{rgb}});
    Shader::IR::Testing::Evaluator evaluator;
    evaluator.Run(*block);
    const u32 word = evaluator.Get(IR::Value{packed}).U32();
    return {word & 0x7FF, word >> 22};
}

TEST(SupportFunctionsOnDevice, SmallFloatPackingMatchesTheReferenceEncoderOverASweep) {
    const auto words = SmallFloatModule();
    // Every exponent from well below the denormals to past the largest value, random fractions,
    // both signs, in whole workgroups.
    std::mt19937 random{10116};
    // The generator has a fixed seed and std::mt19937 is fully specified, so a failing input
    // appears again on the next run.
    std::vector<f32> inputs;
    for (int exponent = -30; exponent <= 20; ++exponent) {
        for (int i = 0; i < 40; ++i) {
            // 23 random bits over 2^23 give a fraction in [1, 2), so `exponent` is the value's
            // true binary exponent.
            const f32 fraction = 1.0f + static_cast<f32>(random() & 0x7FFFFF) / 8388608.0f;
            // One in eight inputs is negative, for which the reference gives 0 in both widths.
            inputs.push_back(std::ldexp(fraction, exponent) * (i % 8 == 7 ? -1.0f : 1.0f));
        }
    }
    // 51 exponents of 40 values make 2040 inputs, so eight are added to reach 2048, or 32 groups.
    // They are the powers of two from 2^-25 to 2^-18.
    while (inputs.size() % GroupSize != 0) {
        inputs.push_back(std::ldexp(1.0f, static_cast<int>(inputs.size() % 40) - 25));
    }
    const auto out = RunSmallFloats(words, inputs);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto [uf11, uf10] = ReferenceSmallFloats(inputs[i]);
        EXPECT_EQ(out[4 * i], uf11) << "f32_to_uf11 of " << inputs[i];
        EXPECT_EQ(out[4 * i + 1], uf10) << "f32_to_uf10 of " << inputs[i];
    }
}

// With an empty page table every direct read faults: get_bda_pointer returns 0 and sets the
// page's fault bit, read_const falls back to the flat buffer and read_const_dynamic to 0.
TEST(SupportFunctionsOnDevice, DirectReadsOfUnmappedPagesFaultAndFallBack) {
    TestProgram t;
    t.info.uses_dma = true;
    t.info.readconst_modes = 3;
    t.profile.dma_page_bits = 16;
    // The order of these calls matters: BufferPointer and job.buffers below address the buffers by
    // the same positions 0 to 3.
    t.AddBuffer(static_cast<u32>(IR::Type::U32), 1, false); // 0: srt_flatbuf
    t.AddBuffer(static_cast<u32>(IR::Type::U64), 2, true);  // 1: bda_pagetable
    t.AddBuffer(static_cast<u32>(IR::Type::U32), 3, true);  // 2: fault_buffer
    t.AddBuffer();                                          // 3: results
    EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    const auto [main, i] = OpenMain(ctx);
    // Page 0x1234 at in-page offset 0x5678, then read_const of base (0x1000, 2), offset 3.
    const Id page_address = ctx.Constant(ctx.u64_id, u64{0x12345678});
    // The result buffer is viewed as dwords, so only the low half of the returned 64-bit pointer
    // is stored and compared.
    const Id result0 = ctx.OpUConvert(
        ctx.u32_id, ctx.OpFunctionCall(ctx.u64_id, ctx.get_bda_pointer, page_address));
    const Id base = ctx.ConstantComposite(ctx.u32vec_id[2], ctx.ConstU32(0x1000), ctx.ConstU32(2));
    // The last argument, 5, is the dword of the flat buffer to use when the page is not mapped; it
    // holds 0xF1A7 below. The dynamic variant takes no such index, which is why its fallback is 0.
    const Id result1 =
        ctx.OpFunctionCall(ctx.u32_id, ctx.read_const, base, ctx.ConstU32(3), ctx.ConstU32(5));
    const Id result2 =
        ctx.OpFunctionCall(ctx.u32_id, ctx.read_const_dynamic, base, ctx.ConstU32(3));
    // The operands are constants, so all invocations store the same three values to the same three
    // dwords and it does not matter which one writes last.
    ctx.OpStore(BufferPointer(ctx, 3, ctx.ConstU32(0)), result0);
    ctx.OpStore(BufferPointer(ctx, 3, ctx.ConstU32(1)), result1);
    ctx.OpStore(BufferPointer(ctx, 3, ctx.ConstU32(2)), result2);
    (void)i;
    Close(ctx, main);
    ctx.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
    const auto words = ctx.Assemble();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    ASSERT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;

    ComputeJob job;
    // Listed in the order of the AddBuffer calls. With 16 page bits the table's 0x40000 entries
    // reach up to address 2^34, which includes the address just above 2^32 that the constant reads
    // use.
    job.buffers = {
        {10, 11, 12, 13, 14, 0xF1A7, 16, 17}, // flat buffer: dword 5 is the fallback
        std::vector<u32>(2 * 0x40000, 0),     // page table: every page unmapped (u64 entries)
        std::vector<u32>(0x40000 / 32, 0),    // fault bitmap
        std::vector<u32>(3, 0xDEADBEEF),
    };
    job.push_constants.assign(120, 0);
    const std::string error = RequireDevice().Run(words, job);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(job.buffers[3][0], 0u);
    EXPECT_EQ(job.buffers[3][1], 0xF1A7u);
    EXPECT_EQ(job.buffers[3][2], 0u);
    // Page 0x1234: bit 20 of word 145. The constant reads touched page 0x20000 (address
    // 2 << 32 | 0x100C): bit 0 of word 0x1000.
    EXPECT_EQ(job.buffers[2][145], 1u << 20);
    EXPECT_EQ(job.buffers[2][0x20000 / 32], 1u);
}

} // namespace

namespace {

// 64 invocations of one workgroup fault at once on pages 64 to 127, the pages of fault words 2
// and 3: no bit is lost to another invocation's update of the same word.
TEST(SupportFunctionsOnDevice, ConcurrentFaultsOnOneWordKeepEveryBit) {
    TestProgram t;
    t.info.uses_dma = true;
    t.profile.dma_page_bits = 12;
    t.AddBuffer(static_cast<u32>(IR::Type::U32), 1, false); // 0: srt_flatbuf
    t.AddBuffer(static_cast<u32>(IR::Type::U64), 2, true);  // 1: bda_pagetable
    t.AddBuffer(static_cast<u32>(IR::Type::U32), 3, true);  // 2: fault_buffer
    EmitContext ctx{t.profile, t.runtime_info, t.info, t.bindings};
    const auto [main, i] = OpenMain(ctx);
    // Invocation i takes page 64 + i. Shifted by the 12 page bits the addresses run from 0x40000
    // to 0x7F000, one page apart, so each invocation owns exactly one bit of the fault bitmap.
    const Id page = ctx.OpIAdd(ctx.u32_id, i, ctx.ConstU32(64));
    const Id address = ctx.OpShiftLeftLogical(ctx.u64_id, ctx.OpUConvert(ctx.u64_id, page),
                                              ctx.ConstU32(12));
    // The returned pointer is dropped; what counts is the bit the call sets in the fault buffer.
    ctx.OpFunctionCall(ctx.u64_id, ctx.get_bda_pointer, address);
    Close(ctx, main);
    ctx.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
    const auto words = ctx.Assemble();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    ASSERT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;

    // Whether two updates collide depends on timing, so the dispatch is repeated, each time with
    // zeroed buffers so that bits of an earlier run cannot hide a loss. The table has 256 entries
    // and the bitmap 8 * 32 = 256 bits.
    for (u32 run = 0; run < 5; ++run) {
        ComputeJob job;
        job.buffers = {{0}, std::vector<u32>(2 * 256, 0), std::vector<u32>(8, 0)};
        job.push_constants.assign(120, 0);
        const std::string error = RequireDevice().Run(words, job);
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_EQ(job.buffers[2], (std::vector<u32>{0, 0, ~0u, ~0u, 0, 0, 0, 0})) << "run " << run;
    }
}

} // namespace
