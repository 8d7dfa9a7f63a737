// A shader with double arithmetic runs on the Vulkan device (lavapipe has 64-bit floats) twice:
// as it is, where every result equals the C++ double computation, and lowered to floats, where
// every result equals the same expression computed in floats on the narrowed inputs.

#include <bit>
#include <cfenv>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;

// Each case takes four input dwords and two output dwords, so the buffers hold 256 and 128 dwords.
constexpr u32 CASES = 64;

/// r = (x * y + (x + 0.75)) / y, with 0.75 an F64 immediate; every case reads two doubles.
std::vector<u32> Module(bool lowered) {
    TestProgram t;
    // Buffers are added in the order in which the job lists them: inputs first, results second.
    const u32 in = t.AddBuffer(static_cast<u32>(IR::Type::U32), 0, false);
    const u32 out = t.AddBuffer();
    IR::Block* const b = t.NewBlock();
    for (u32 i = 0; i < CASES; ++i) {
        // Reads the two dwords of one double, low word first, and packs them. Case 3 has x in
        // dwords 12 and 13 and y in 14 and 15.
        const auto load = [&](u32 dword) {
            IR::Inst* const words = t.Add(b, Opcode::LoadBufferU32x2, {Value{in}, Value{dword}});
            return Value{t.Add(b, Opcode::PackDouble2x32, {Value{words}})};
        };
        const Value x = load(4 * i);
        const Value y = load(4 * i + 2);
        const Value xy{t.Add(b, Opcode::FPMul64, {x, y})};
        const Value shifted{t.Add(b, Opcode::FPAdd64, {x, Value{0.75}})};
        const Value sum{t.Add(b, Opcode::FPAdd64, {xy, shifted})};
        const Value r{t.Add(b, Opcode::FPDiv64, {sum, y})};
        const Value words{t.Add(b, Opcode::UnpackDouble2x32, {r})};
        t.Add(b, Opcode::StoreBufferU32x2, {Value{out}, Value{2 * i}, words});
    }
    t.Syntax({BlockNode(b), ReturnNode()});
    // Lowering comes before CollectInfo, so the collected info describes the program that is
    // emitted. It must then report no use of doubles.
    if (lowered) {
        t.profile.float64_supported = 0;
        Shader::Optimization::LowerFp64ToFp32Pass(t.program);
        t.program.post_order_blocks = {b};
        Shader::Optimization::DeadCodeEliminationPass(t.program);
    } else {
        t.profile.float64_supported = 1;
    }
    t.CollectInfo();
    EXPECT_EQ(t.info.uses_fp64, !lowered);
    const std::vector<u32> words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    EXPECT_TRUE(val.Ok()) << val.output;
    return words;
}

// Rounds toward zero, as the lowered pack does: 0.1 becomes 0x3DCCCCCC, one step below the nearest
// float. The volatile copies keep the conversion at run time under the changed rounding mode, and
// restoring the mode lets later arithmetic round as before.
f32 NarrowTruncating(f64 value) {
    const int saved = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    volatile f64 source = value;
    volatile f32 narrowed = static_cast<f32>(source);
    std::fesetround(saved);
    return narrowed;
}

TEST(Float64LoweringOnDevice, NativeResultsAreExactAndLoweredOnesAreTheFloatComputation) {
    std::mt19937_64 random{9103};
    std::vector<f64> inputs(2 * CASES);
    for (f64& value : inputs) {
        // The top 53 random bits scaled by 2^-53 lie in [0, 1), so the inputs lie in [-100, 100).
        // The fixed seed repeats them on every run.
        value = std::ldexp(static_cast<f64>(random() >> 11), -53) * 200.0 - 100.0;
    }
    // Case 0 can be checked by hand: (1 * -2 + 1.75) / -2 = 0.125, which is exact in floats as
    // well.
    inputs[0] = 1.0;
    inputs[1] = -2.0;
    std::vector<u32> packed;
    for (const f64 value : inputs) {
        const u64 bits = std::bit_cast<u64>(value);
        packed.push_back(static_cast<u32>(bits));
        packed.push_back(static_cast<u32>(bits >> 32));
    }
    for (const bool lowered : {false, true}) {
        SCOPED_TRACE(lowered ? "lowered" : "native");
        const std::vector<u32> words = Module(lowered);
        ComputeJob job;
        // The results start as a marker pattern, so a case that the shader does not write fails
        // the comparison.
        job.buffers = {packed, std::vector<u32>(2 * CASES, 0xDEADBEEF)};
        job.push_constants.assign(120, 0);
        const std::string error = RequireDevice().Run(words, job);
        ASSERT_TRUE(error.empty()) << error;
        for (u32 i = 0; i < CASES; ++i) {
            const u64 got = job.buffers[1][2 * i] | (u64{job.buffers[1][2 * i + 1]} << 32);
            const f64 x = inputs[2 * i];
            const f64 y = inputs[2 * i + 1];
            if (!lowered) {
                // Grouped as in the shader, because the comparison is exact and another order
                // could round differently.
                const f64 want = (x * y + (x + 0.75)) / y;
                EXPECT_EQ(std::bit_cast<f64>(got), want) << i;
            } else {
                const f32 xf = NarrowTruncating(x);
                const f32 yf = NarrowTruncating(y);
                // The inputs are narrowed first and every step then rounds to a float. Narrowing
                // the double result instead could differ in the last bits. Widening the float for
                // the comparison loses nothing.
                const f32 want = (xf * yf + (xf + 0.75f)) / yf;
                EXPECT_EQ(std::bit_cast<f64>(got), static_cast<f64>(want)) << i;
            }
        }
    }
}

} // namespace
