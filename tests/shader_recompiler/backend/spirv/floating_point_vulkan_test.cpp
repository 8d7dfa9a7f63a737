// Floating-point emitters on the Vulkan device against their documented values, and the
// NoContraction rule.

#include <bit>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;

// Tests floating-point emitters in two ways: by the numbers they produce and by the decorations
// they carry. For the numbers, a table of rows becomes one compute program that writes a word per
// row into a shared buffer, and the host reads word i back against row i. For the decorations
// nothing is executed: small programs are emitted for different stages and float modes, turned
// into text by the SPIR-V disassembler and searched for NoContraction. One search counts
// occurrences, the other matches the decorated ids with the operations that produced them. Both
// routes depend on instructions being emitted in the order they were added to the block.
struct FloatRow {
    Opcode op;
    std::vector<Value> args;
    // Held as f64 for all result types, since it represents the f32 and 32-bit integer values in
    // the tables exactly.
    f64 expected;
    // Zero demands an exact match. It is not consulted for f64 results, which are compared on the
    // device.
    f64 tolerance = 0.0;
};

/// f32 and u32 results are stored at dword i (u32 ones converted to float on the host); f64
/// results are compared with the expected value on the device (1 when equal).
void Check(const std::vector<FloatRow>& rows, bool trinary = false) {
    TestProgram t;
    t.info.uses_fp64 = true;
    // Lets the same rows go through the emitter with the trinary min/max path switched on or off.
    t.profile.supports_trinary_minmax = trinary;
    // Both types are declared because float and integer rows store into this one buffer.
    const u32 out = t.AddBuffer(static_cast<u32>(IR::Type::U32 | IR::Type::F32));
    IR::Block* b0 = t.NewBlock();
    for (u32 i = 0; i < rows.size(); ++i) {
        // Inserting before end() appends, so instructions keep row order. The address of the new
        // instruction is kept because the store below takes it as an operand.
        IR::Inst* inst = &*b0->PrependNewInst(b0->end(), rows[i].op, rows[i].args);
        switch (IR::TypeOf(rows[i].op)) {
        case IR::Type::F32:
            t.Add(b0, Opcode::StoreBufferF32, {Value{out}, Value{i}, Value{inst}});
            break;
        case IR::Type::F64: {
            // This comparison has no tolerance, so an f64 row needs a result that is exact in
            // binary, such as 1/4 = 0.25 for the reciprocal of 4.
            IR::Inst* equal =
                t.Add(b0, Opcode::FPOrdEqual64, {Value{inst}, Value{rows[i].expected}});
            // A boolean cannot go into the buffer as it is, so it is turned into the word 1 or 0.
            IR::Inst* bit = t.Add(b0, Opcode::SelectU32, {Value{equal}, Value{1u}, Value{0u}});
            t.Add(b0, Opcode::StoreBufferU32, {Value{out}, Value{i}, Value{bit}});
            break;
        }
        default:
            t.Add(b0, Opcode::StoreBufferU32, {Value{out}, Value{i}, Value{inst}});
            break;
        }
    }
    t.Syntax({BlockNode(b0), ReturnNode()});
    const auto words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    // A fatal assertion returns from this function only, so invalid SPIR-V never reaches the
    // device while the calling test carries on.
    ASSERT_TRUE(val.Ok()) << val.output;
    if (trinary) {
        return; // the device has no AMD trinary instructions: validated only
    }
    ComputeJob job;
    // One word per row, prefilled with a pattern no row expects: it reads as -559038737 as an
    // integer and about -6.3e18 as a float. A row whose store did not happen therefore fails
    // instead of passing on a leftover zero.
    job.buffers.push_back(std::vector<u32>(rows.size(), 0xDEADBEEF));
    job.push_constants.assign(120, 0);
    const std::string error = RequireDevice().Run(words, job);
    ASSERT_TRUE(error.empty()) << error;
    for (u32 i = 0; i < rows.size(); ++i) {
        const u32 word = job.buffers[0][i];
        f64 got = 0;
        switch (IR::TypeOf(rows[i].op)) {
        case IR::Type::F32:
            got = std::bit_cast<f32>(word);
            break;
        case IR::Type::F64:
            EXPECT_EQ(word, 1u) << IR::NameOf(rows[i].op) << " row " << i;
            // Moves on to the next row. A break would leave just the switch and compare the
            // untouched zero in got with the expected value.
            continue;
        default:
            // Read as signed so that a negative result keeps its sign: 0xFFFFFFFF becomes -1, not
            // 4294967295.
            got = static_cast<s32>(word);
            break;
        }
        EXPECT_NEAR(got, rows[i].expected, rows[i].tolerance)
            << IR::NameOf(rows[i].op) << " row " << i;
    }
}

// The parameter type fixes the operand as f32, whatever literal the caller writes.
Value F(f32 v) {
    return Value{v};
}
Value D(f64 v) {
    return Value{v};
}

// Sine and cosine take their angle in turns, so 0.25 gives sin(pi/2) = 1 and 0.5 gives cos(pi) =
// -1. The frexp rows split 8 into 0.5 * 2^4, and zero into 0 and 0; ldexp gives 1.5 * 2^3 = 12.
// Rounding 2.5 to even gives 2, not 3. Rows with a tolerance are those whose result may be
// approximated by the device.
TEST(FloatEmittersOnDevice, DocumentedValues) {
    Check({
        {Opcode::FPRecip32, {F(4.0f)}, 0.25},
        {Opcode::FPRecip64, {D(4.0)}, 0.25},
        {Opcode::FPSin, {F(0.25f)}, 1.0, 1e-5},
        {Opcode::FPCos, {F(0.5f)}, -1.0, 1e-5},
        {Opcode::FPSaturate32, {F(1.5f)}, 1.0},
        {Opcode::FPSaturate32, {F(-0.5f)}, 0.0},
        {Opcode::FPSaturate64, {D(1.5)}, 1.0},
        {Opcode::FPFrexpSig32, {F(8.0f)}, 0.5},
        {Opcode::FPFrexpExp32, {F(8.0f)}, 4},
        {Opcode::FPFrexpSig32, {F(0.0f)}, 0.0},
        {Opcode::FPFrexpExp32, {F(0.0f)}, 0},
        {Opcode::FPFrexpSig64, {D(8.0)}, 0.5},
        {Opcode::FPFrexpExp64, {D(8.0)}, 4},
        {Opcode::FPMedTri32, {F(5.0f), F(1.0f), F(3.0f)}, 3.0},
        {Opcode::FPMinTri32, {F(2.0f), F(-1.0f), F(0.5f)}, -1.0},
        {Opcode::FPMaxTri32, {F(2.0f), F(-1.0f), F(0.5f)}, 2.0},
        {Opcode::FPLdexp, {F(1.5f), Value{3u}}, 12.0},
        {Opcode::FPAdd32, {F(1.5f), F(2.25f)}, 3.75},
        {Opcode::FPSub32, {F(1.5f), F(2.25f)}, -0.75},
        {Opcode::FPMul64, {D(1.5), D(-2.0)}, -3.0},
        {Opcode::FPDiv32, {F(1.0f), F(8.0f)}, 0.125},
        {Opcode::FPFma32, {F(2.0f), F(3.0f), F(1.0f)}, 7.0},
        {Opcode::FPFma64, {D(2.0), D(3.0), D(1.0)}, 7.0},
        {Opcode::FPNeg32, {F(2.0f)}, -2.0},
        {Opcode::FPAbs32, {F(-2.5f)}, 2.5},
        {Opcode::FPSqrt, {F(16.0f)}, 4.0, 1e-6},
        {Opcode::FPRecipSqrt32, {F(16.0f)}, 0.25, 1e-6},
        {Opcode::FPExp2, {F(3.0f)}, 8.0, 1e-5},
        {Opcode::FPLog2, {F(8.0f)}, 3.0, 1e-5},
        {Opcode::FPPow, {F(2.0f), F(10.0f)}, 1024.0, 1e-2},
        {Opcode::FPMin32, {F(2.0f), F(-3.0f)}, -3.0},
        {Opcode::FPMax64, {D(2.0), D(-3.0)}, 2.0},
        {Opcode::FPClamp32, {F(7.0f), F(0.0f), F(5.0f)}, 5.0},
        {Opcode::FPRoundEven32, {F(2.5f)}, 2.0},
        {Opcode::FPFloor32, {F(-1.5f)}, -2.0},
        {Opcode::FPCeil64, {D(-1.5)}, -1.0},
        {Opcode::FPTrunc32, {F(-1.75f)}, -1.0},
        {Opcode::FPFract32, {F(1.75f)}, 0.75},
    });
}

// The expected 3.0 is not compared here, because Check stops after validation when trinary is set.
// The same median is computed on the device by the table above, without these instructions.
TEST(FloatEmitters, TrinaryInstructionsValidate) {
    Check({{Opcode::FPMedTri32, {F(5.0f), F(1.0f), F(3.0f)}, 3.0}}, true);
}

// Emits the program and counts the word in its disassembly. Each decorated id has its own
// OpDecorate line, so the count equals the number of decorated results.
std::size_t NoContractions(TestProgram& t) {
    const std::string dis = DisassembleSpirv(t.Emit()).output;
    std::size_t count = 0;
    for (std::size_t at = dis.find("NoContraction"); at != std::string::npos;
         at = dis.find("NoContraction", at + 1)) {
        ++count;
    }
    return count;
}

/// FPAdd32, FPMul32 and FPFma32 are exact; FPNeg32, FPRecip32, FPSaturate32 and FPSin never are.
void BuildArithmetic(TestProgram& t, Shader::HwStage hw, Shader::SwStage sw) {
    // The stage is recorded in three places, which have to agree for the program to be emitted as
    // one consistent stage.
    t.info.stage = hw;
    t.info.logical_stage = sw;
    t.runtime_info.logical_stage = static_cast<u32>(sw);
    const u32 out = t.AddBuffer(static_cast<u32>(IR::Type::F32));
    IR::Block* b0 = t.NewBlock();
    // Each result feeds the next operation and the last one is stored. The values themselves do
    // not matter, as the program is disassembled and not run.
    IR::Inst* x = t.Add(b0, Opcode::FPAdd32, {F(1.0f), F(2.0f)});
    x = t.Add(b0, Opcode::FPMul32, {Value{x}, F(3.0f)});
    x = t.Add(b0, Opcode::FPFma32, {Value{x}, F(3.0f), F(1.0f)});
    x = t.Add(b0, Opcode::FPNeg32, {Value{x}});
    x = t.Add(b0, Opcode::FPRecip32, {Value{x}});
    x = t.Add(b0, Opcode::FPSaturate32, {Value{x}});
    x = t.Add(b0, Opcode::FPSin, {Value{x}});
    t.Add(b0, Opcode::StoreBufferF32, {Value{out}, Value{0u}, Value{x}});
    t.Syntax({BlockNode(b0), ReturnNode()});
}

TEST(FloatEmitters, NoContractionEverywhereButRelaxedPixelShaders) {
    for (const bool relaxed : {false, true}) {
        TestProgram compute;
        compute.profile.relaxed_float_modes = relaxed;
        // Compute serves as the control: the relaxed setting must leave its three decorations in
        // place.
        BuildArithmetic(compute, Shader::HwStage::Compute, Shader::SwStage::Compute);
        EXPECT_EQ(NoContractions(compute), 3u) << relaxed;

        TestProgram pixel;
        pixel.profile.relaxed_float_modes = relaxed;
        BuildArithmetic(pixel, Shader::HwStage::Fragment, Shader::SwStage::Fragment);
        EXPECT_EQ(NoContractions(pixel), relaxed ? 0u : 3u) << relaxed;
    }
}

/// Every stage, both settings of relaxed float modes: spirv-dis shows NoContraction on exactly
/// the results of the exact operations (add, subtract, multiply, divide, fused multiply-add at
/// both widths) and on no other float instruction (negate, reciprocal, saturate, the sine's
/// multiply), except in relaxed pixel shaders, where nothing carries it.
TEST(FloatEmitters, NoContractionExactlyOnTheExactOperationsPerStage) {
    struct Op {
        Opcode op;
        std::vector<Value> args;
        bool exact;
        // Also the step size of the backward walk below; the sine needs 2, for its multiply and
        // the extended instruction.
        std::size_t instructions; ///< float instructions the emitter writes
    };
    // The order matters: the walk below pairs this list with the emitted instructions from the
    // end.
    const std::vector<Op> ops{
        {Opcode::FPAdd32, {F(1.0f), F(2.0f)}, true, 1},
        {Opcode::FPSub32, {F(1.0f), F(2.0f)}, true, 1},
        {Opcode::FPMul32, {F(1.0f), F(2.0f)}, true, 1},
        {Opcode::FPDiv32, {F(1.0f), F(2.0f)}, true, 1},
        {Opcode::FPFma32, {F(1.0f), F(2.0f), F(3.0f)}, true, 1},
        {Opcode::FPAdd64, {D(1.0), D(2.0)}, true, 1},
        {Opcode::FPMul64, {D(1.0), D(2.0)}, true, 1},
        {Opcode::FPDiv64, {D(1.0), D(2.0)}, true, 1},
        {Opcode::FPFma64, {D(1.0), D(2.0), D(3.0)}, true, 1},
        {Opcode::FPNeg32, {F(1.0f)}, false, 1},
        {Opcode::FPNeg64, {D(1.0)}, false, 1},
        {Opcode::FPRecip32, {F(4.0f)}, false, 1},
        {Opcode::FPRecip64, {D(4.0)}, false, 1},
        {Opcode::FPSaturate32, {F(1.5f)}, false, 1},
        {Opcode::FPSin, {F(0.25f)}, false, 2},
    };
    // Hardware and logical stage are listed as a pair because they differ in name for hull, which
    // runs tessellation control.
    struct Stage {
        Shader::HwStage hw;
        Shader::SwStage sw;
    };
    for (const Stage stage : {Stage{Shader::HwStage::Fragment, Shader::SwStage::Fragment},
                              Stage{Shader::HwStage::Vertex, Shader::SwStage::Vertex},
                              Stage{Shader::HwStage::Geometry, Shader::SwStage::Geometry},
                              Stage{Shader::HwStage::Hull, Shader::SwStage::TessellationControl},
                              Stage{Shader::HwStage::Compute, Shader::SwStage::Compute}}) {
        for (const bool relaxed : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "stage " << static_cast<u32>(stage.hw) << " relaxed " << relaxed);
            TestProgram t;
            t.profile.relaxed_float_modes = relaxed;
            t.info.uses_fp64 = true;
            t.info.stage = stage.hw;
            t.info.logical_stage = stage.sw;
            t.runtime_info.logical_stage = static_cast<u32>(stage.sw);
            t.runtime_info.hull = {};
            t.runtime_info.hull.thread_count = 3;
            if (stage.sw == Shader::SwStage::Geometry) {
                t.runtime_info.geometry = {};
                t.runtime_info.geometry.gs_input_primitive = 1;
                t.runtime_info.geometry.gs_output_vertices = 1;
                t.runtime_info.geometry.gs_invocations = 1;
            }
            IR::Block* b0 = t.NewBlock();
            for (const Op& op : ops) {
                // The results are not stored anywhere, yet each operation must still appear in the
                // output for the instruction counts to add up.
                b0->PrependNewInst(b0->end(), op.op, op.args);
            }
            t.Syntax({BlockNode(b0), ReturnNode()});
            const std::vector<u32> words = t.Emit();
            const ToolResult val = ValidateSpirv(words, "vulkan1.3");
            ASSERT_TRUE(val.Ok()) << val.output;

            // The float instructions of the function in order, and the decorated ids.
            const std::string dis = DisassembleSpirv(words).output;
            std::vector<std::string> results;
            std::set<std::string> decorated;
            std::istringstream lines{dis};
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words_of{line};
                std::string first, second, third, fourth;
                // Four words cover both line shapes. In "%12 = OpFAdd %float %a %b" the id is
                // first and the opcode third; in "OpDecorate %12 NoContraction" the id is second
                // and the decoration third. The strings are new for each line, so a short line
                // leaves the rest empty.
                words_of >> first >> second >> third >> fourth;
                if (first == "OpDecorate" && third == "NoContraction") {
                    decorated.insert(second);
                }
                const bool float_op = third == "OpFAdd" || third == "OpFSub" || third == "OpFMul" ||
                                      third == "OpFDiv" || third == "OpFNegate" ||
                                      third == "OpExtInst";
                if (second == "=" && float_op) {
                    results.push_back(first);
                }
            }
            std::set<std::string> exact;
            // Starts one past the last result. The table accounts for 16 instructions, so with N
            // results the sine takes N-2 and N-1, the saturate N-3, and FPAdd32 ends at N-16.
            // Float instructions a stage writes before the block stay unassigned.
            std::size_t at = results.size();
            for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
                // The ops are emitted last, in order: walk back from the end.
                ASSERT_GE(at, it->instructions);
                // The assertion before this keeps the unsigned index from wrapping below zero.
                at -= it->instructions;
                if (it->exact) {
                    exact.insert(results[at]);
                }
            }
            // Comparing whole sets catches a missing decoration as well as an extra one, including
            // one on an id outside the table.
            EXPECT_EQ(decorated, stage.hw == Shader::HwStage::Fragment && relaxed
                                     ? std::set<std::string>{}
                                     : exact);
        }
    }
}

} // namespace
