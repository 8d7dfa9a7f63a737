// Integer, bit, logical and comparison emitters run on the Vulkan device: the documented edge
// values, and random operands checked against the reference IR evaluator.

#include <cmath>
#include <optional>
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

// Runs integer, bit and comparison opcodes on the Vulkan device as lists of rows, one opcode with
// its operands per row, and compares each result with a given value or with the reference
// evaluator. Check drives a list: RunOnDevice packs the whole list into one compute shader and
// reads the output buffer back, and Reference evaluates a row on the CPU when it carries no
// expected value. Row order ties everything together, since row i owns dwords 2i and 2i+1 of the
// output. Two further tests stay off the device: one expects emission to stop the process, the
// other searches the disassembly for AMD instructions.
struct IntegerRow {
    Opcode op;
    std::vector<Value> args;
    std::optional<u64> expected; ///< empty: compare with the reference evaluator
};

/// Every row's result lands in the output buffer: u32 and u1 results (as 0/1) at dword 2 i,
/// u64 results at qword i.
struct Results {
    // One entry per row, in row order. It stays empty when validation or the run failed, so check
    // error before indexing.
    std::vector<u64> values;
    std::string error;
};

// Builds one block that computes each row and stores its result, then validates, runs and decodes
// it. A validator or device message comes back in error with no values, so a single bad row fails
// the whole list.
Results RunOnDevice(const std::vector<IntegerRow>& rows, const Shader::Profile& profile) {
    TestProgram t;
    t.profile = profile;
    // Set by hand because this path does not call CollectInfo; the comparison tests pass f64
    // operands.
    t.info.uses_fp64 = true;
    // Both types are declared because the stores below address the same buffer as dwords and as
    // qwords.
    const u32 out = t.AddBuffer(static_cast<u32>(IR::Type::U32 | IR::Type::U64));
    IR::Block* b0 = t.NewBlock();
    for (u32 i = 0; i < rows.size(); ++i) {
        // Inserting before end() appends, so instructions run in row order. The call takes the
        // argument vector directly because the number of operands differs from row to row.
        IR::Inst* inst = &*b0->PrependNewInst(b0->end(), rows[i].op, rows[i].args);
        switch (IR::TypeOf(rows[i].op)) {
        case IR::Type::U64:
            // The index counts qwords here, so row 3 fills dwords 6 and 7, the same pair that a
            // 32-bit row 3 would own at dword 2 * 3.
            t.Add(b0, Opcode::StoreBufferU64, {Value{out}, Value{i}, Value{inst}});
            break;
        case IR::Type::U1: {
            // A u1 result is turned into a 1 or 0 dword first, which the u32 store can then write.
            IR::Inst* bit = t.Add(b0, Opcode::SelectU32, {Value{inst}, Value{1u}, Value{0u}});
            t.Add(b0, Opcode::StoreBufferU32, {Value{out}, Value{2 * i}, Value{bit}});
            break;
        }
        default:
            t.Add(b0, Opcode::StoreBufferU32, {Value{out}, Value{2 * i}, Value{inst}});
            break;
        }
    }
    t.Syntax({BlockNode(b0), ReturnNode()});
    const auto words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    // An invalid module is not handed to the device; the validator's text becomes the error.
    if (!val.Ok()) {
        return {{}, val.output};
    }
    ComputeJob job;
    // Two dwords per row, whatever its width. With the filler, a store that did not happen reads
    // back as 0xDEADBEEF instead of a plausible 0.
    job.buffers.push_back(std::vector<u32>(2 * rows.size(), 0xDEADBEEF));
    job.push_constants.assign(120, 0);
    const std::string error = RequireDevice().Run(words, job);
    if (!error.empty()) {
        return {{}, error};
    }
    Results results;
    for (u32 i = 0; i < rows.size(); ++i) {
        const u64 low = job.buffers[0][2 * i];
        const u64 high = job.buffers[0][2 * i + 1];
        // The high dword counts for u64 rows only. For narrower rows it still holds the filler,
        // which would spoil the comparison if it were joined in.
        results.values.push_back(IR::TypeOf(rows[i].op) == IR::Type::U64 ? (high << 32 | low)
                                                                         : low);
    }
    return results;
}

/// The reference evaluator's result of one row, empty when it has none.
std::optional<u64> Reference(const IntegerRow& row) {
    // Pools, block and evaluator are new for each row, so no state carries over from one row to
    // the next.
    Shader::Pools pools;
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    IR::Inst* inst = &*block->PrependNewInst(block->end(), row.op, row.args);
    Shader::IR::Testing::Evaluator evaluator;
    try {
        evaluator.Run(*block);
    } catch (const Shader::IR::Testing::EvaluationError&) {
        // An operation the evaluator rejects gives an empty result, which Check skips instead of
        // failing.
        return std::nullopt;
    }
    const auto value = evaluator.Get(Value{inst});
    switch (IR::TypeOf(row.op)) {
    case IR::Type::U64:
        return value.U64();
    case IR::Type::U1:
        // Matches the 1 or 0 that the device program selects for a u1 result.
        return value.U1() ? 1 : 0;
    default:
        return value.U32();
    }
}

// Runs all rows in one shader, then compares them one by one. The ASSERT below leaves only this
// function, so a calling test goes on to its next Check after a failure.
void Check(const std::vector<IntegerRow>& rows, const Shader::Profile& profile = {}) {
    Shader::Profile device_profile = profile;
    // Changed on a copy, so the caller's other profile settings stay in force. The word encodes
    // SPIR-V 1.6, the version that goes with the vulkan1.3 environment used for validation.
    device_profile.spirv_version = 0x00010600;
    const Results results = RunOnDevice(rows, device_profile);
    ASSERT_TRUE(results.error.empty()) << results.error;
    u32 compared = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A given value takes precedence over the evaluator. The test is for presence, so an
        // expected 0 still counts as given.
        const std::optional<u64> expected =
            rows[i].expected ? rows[i].expected : Reference(rows[i]);
        if (!expected) {
            continue;
        }
        ++compared;
        // The comparison is on u64. An expected u32 such as 0xFFFFFFFF widens with a zero high
        // half, which matches how RunOnDevice returns narrow results.
        EXPECT_EQ(results.values[i], *expected)
            << IR::NameOf(rows[i].op) << " row " << i << " args "
            << (rows[i].args.empty() ? 0 : rows[i].args[0].Raw());
    }
    // Without this, a list in which the evaluator rejected every row would pass with nothing
    // compared.
    EXPECT_GT(compared, 0u);
}

// The u64 parameter makes small literals 64-bit immediates: U64(1) is a u64 operand, whereas
// Value{1u} would be a u32 one.
Value U64(u64 v) {
    return Value{v};
}

TEST(IntegerEmittersOnDevice, DocumentedEdgeValues) {
    // All ones: the largest operand for the unsigned opcodes and -1 for the signed ones.
    const u32 m1 = 0xFFFFFFFFu;
    // Some values worked out: UMulHi of all ones squares to 0xFFFFFFFE00000001, so the high half
    // is 0xFFFFFFFE; SMulHi(-1, 2) is -2, whose high half is all ones. SMod32 takes the sign of
    // the divisor, giving 1 for (-7, 2) and -1 for (7, -2). BitFieldSExtract takes bits 4 to 7 of
    // 0xF0, which are 1111, and extends them to -1. The bit searches return all ones for 0, and
    // the inputs at bits 32 and 63 make them look beyond the low dword.
    Check({
        {Opcode::FindILsb64, {U64(0)}, 0xFFFFFFFFu},
        {Opcode::FindILsb64, {U64(1)}, 0},
        {Opcode::FindILsb64, {U64(1ULL << 32)}, 32},
        {Opcode::FindILsb64, {U64(3ULL << 32)}, 32},
        {Opcode::FindILsb64, {U64(1ULL << 63)}, 63},
        {Opcode::FindILsb64, {U64(1ULL << 63 | 1)}, 0},
        {Opcode::FindUMsb64, {U64(0)}, 0xFFFFFFFFu},
        {Opcode::FindUMsb64, {U64(1)}, 0},
        {Opcode::FindUMsb64, {U64(1ULL << 32)}, 32},
        {Opcode::FindUMsb64, {U64(~0ULL)}, 63},
        {Opcode::BitCount64, {U64(~0ULL)}, 64},
        {Opcode::BitCount64, {U64(1ULL << 63 | 1)}, 2},
        {Opcode::UMulHi, {U(m1), U(m1)}, 0xFFFFFFFEu},
        {Opcode::SMulHi, {U(m1), U(2)}, 0xFFFFFFFFu},
        {Opcode::SMulHi, {U(0x80000000u), U(0x80000000u)}, 0x40000000u},
        {Opcode::SMod32, {U(static_cast<u32>(-7)), U(2)}, 1},
        {Opcode::SMod32, {U(7), U(static_cast<u32>(-2))}, static_cast<u32>(-1)},
        {Opcode::UMedTri32, {U(5), U(1), U(3)}, 3},
        {Opcode::UMedTri32, {U(1), U(1), U(7)}, 1},
        {Opcode::SMinTri32, {U(m1), U(0), U(5)}, m1},
        {Opcode::ShiftLeftLogical64, {U64(1), U(40)}, 1ULL << 40},
        {Opcode::LogicalXor, {Value{true}, Value{true}}, 0},
        {Opcode::LogicalXor, {Value{true}, Value{false}}, 1},
        {Opcode::UClamp32, {U(5), U(3), U(10)}, 5},
        {Opcode::SClamp32,
         {U(static_cast<u32>(-5)), U(static_cast<u32>(-3)), U(10)},
         static_cast<u32>(-3)},
        {Opcode::BitFieldSExtract, {U(0xF0), U(4), U(4)}, 0xFFFFFFFFu},
        {Opcode::IAbs32, {U(static_cast<u32>(-9))}, 9},
    });
}

TEST(IntegerEmittersOnDevice, ClampEmulationLetsTheMinimumWin) {
    Shader::Profile profile;
    // Check passes this on unchanged, since it overrides nothing but the SPIR-V version.
    profile.needs_integer_clamp_emulation = true;
    // The first two rows have their bounds reversed, minimum 10 and maximum 3. Applying the
    // minimum last gives max(min(5, 3), 10) = 10, while the opposite order would give min(max(5,
    // 10), 3) = 3. The last two rows have ordinary bounds, where both orders agree.
    Check({{Opcode::UClamp32, {U(5), U(10), U(3)}, 10},
           {Opcode::SClamp32, {U(5), U(10), U(3)}, 10},
           {Opcode::UClamp32, {U(5), U(3), U(10)}, 5},
           {Opcode::SClamp32,
            {U(static_cast<u32>(-5)), U(static_cast<u32>(-3)), U(10)},
            static_cast<u32>(-3)}},
          profile);
}

TEST(IntegerEmittersOnDevice, RandomOperandsMatchTheReference) {
    // The fixed seed keeps the rows the same from run to run, so a failing row index can be
    // reproduced. Adding or reordering draws changes all operands after that point.
    std::mt19937_64 random{20261213};
    const std::vector<Opcode> binary32{Opcode::IAdd32,
                                       Opcode::ISub32,
                                       Opcode::IMul32,
                                       Opcode::UDiv32,
                                       Opcode::SDiv32,
                                       Opcode::UMod32,
                                       Opcode::SMod32,
                                       Opcode::BitwiseAnd32,
                                       Opcode::BitwiseOr32,
                                       Opcode::BitwiseXor32,
                                       Opcode::SMin32,
                                       Opcode::UMin32,
                                       Opcode::SMax32,
                                       Opcode::UMax32,
                                       Opcode::UMulHi,
                                       Opcode::SMulHi,
                                       Opcode::SLessThan32,
                                       Opcode::ULessThan32,
                                       Opcode::IEqual32,
                                       Opcode::INotEqual32,
                                       Opcode::SLessThanEqual32,
                                       Opcode::ULessThanEqual32,
                                       Opcode::SGreaterThan32,
                                       Opcode::UGreaterThan32,
                                       Opcode::SGreaterThanEqual32,
                                       Opcode::UGreaterThanEqual32};
    // The lists are split by operand count and width, because each shape has its own loop below to
    // draw operands.
    const std::vector<Opcode> unary32{
        Opcode::INeg32,     Opcode::IAbs32,     Opcode::BitwiseNot32, Opcode::BitReverse32,
        Opcode::BitCount32, Opcode::FindSMsb32, Opcode::FindUMsb32,   Opcode::FindILsb32};
    const std::vector<Opcode> binary64{Opcode::IAdd64,
                                       Opcode::ISub64,
                                       Opcode::IMul64,
                                       Opcode::BitwiseAnd64,
                                       Opcode::BitwiseOr64,
                                       Opcode::BitwiseXor64,
                                       Opcode::SLessThan64,
                                       Opcode::ULessThan64,
                                       Opcode::IEqual64,
                                       Opcode::INotEqual64,
                                       Opcode::UGreaterThanEqual64};
    const std::vector<Opcode> ternary32{Opcode::SMinTri32, Opcode::UMinTri32, Opcode::SMaxTri32,
                                        Opcode::UMaxTri32, Opcode::SMedTri32, Opcode::UMedTri32};
    // Case 0 yields 0 to 15, case 1 yields -1 to -16 and the default any 32-bit pattern. The
    // narrow ranges also let two draws coincide, which full-range values would hardly ever do for
    // the equality opcodes.
    const auto r32 = [&] {
        // Mix small, negative and arbitrary values so that signedness matters.
        switch (random() % 3) {
        case 0:
            return static_cast<u32>(random() % 16);
        case 1:
            return static_cast<u32>(-static_cast<s32>(random() % 16) - 1);
        default:
            return static_cast<u32>(random());
        }
    };
    std::vector<IntegerRow> rows;
    for (int round = 0; round < 6; ++round) {
        for (const Opcode op : binary32) {
            u32 b = r32();
            if ((op == Opcode::UDiv32 || op == Opcode::SDiv32 || op == Opcode::UMod32) && b == 0) {
                b = 3; // division by zero is left to the device
            }
            rows.push_back({op, {U(r32()), U(b)}, std::nullopt});
        }
        for (const Opcode op : unary32) {
            rows.push_back({op, {U(r32())}, std::nullopt});
        }
        for (const Opcode op : binary64) {
            // The second operand is shifted right by 0 to 63 bits to vary its magnitude. Unshifted
            // draws would nearly all have bits set in the high dword.
            rows.push_back({op, {U64(random()), U64(random() >> (random() % 64))}, std::nullopt});
        }
        for (const Opcode op : {Opcode::ShiftLeftLogical32, Opcode::ShiftRightLogical32,
                                Opcode::ShiftRightArithmetic32}) {
            // Counts stay at 0 to 31, since SPIR-V leaves a shift by the operand width or more
            // undefined.
            rows.push_back({op, {U(r32()), U(static_cast<u32>(random() % 32))}, std::nullopt});
        }
        for (const Opcode op : {Opcode::ShiftLeftLogical64, Opcode::ShiftRightLogical64,
                                Opcode::ShiftRightArithmetic64}) {
            // The count is a 32-bit operand even though the shifted value is 64 bits wide, and it
            // stays below 64 for the same reason.
            rows.push_back({op, {U64(random()), U(static_cast<u32>(random() % 64))}, std::nullopt});
        }
        for (const Opcode op : ternary32) {
            rows.push_back({op, {U(r32()), U(r32()), U(r32())}, std::nullopt});
        }
        for (const Opcode op : {Opcode::BitCount64, Opcode::FindUMsb64, Opcode::FindILsb64}) {
            // The random shift spreads the highest set bit over all positions; otherwise
            // FindUMsb64 would mostly answer 62 or 63.
            rows.push_back({op, {U64(random() >> (random() % 64))}, std::nullopt});
        }
        const u32 offset = static_cast<u32>(random() % 32);
        // Keeps offset + count at 32 or less, beyond which SPIR-V leaves bit-field results
        // undefined. Offset 31 allows a count of 0 or 1, and offset 0 allows 0 to 32, so empty and
        // full-width fields both occur.
        const u32 count = static_cast<u32>(random() % (33 - offset));
        rows.push_back({Opcode::BitFieldUExtract, {U(r32()), U(offset), U(count)}, std::nullopt});
        rows.push_back({Opcode::BitFieldSExtract, {U(r32()), U(offset), U(count)}, std::nullopt});
        rows.push_back(
            {Opcode::BitFieldInsert32, {U(r32()), U(r32()), U(offset), U(count)}, std::nullopt});
    }
    // Each round adds 63 rows, so one shader computes all 378 results.
    Check(rows);
}

TEST(CompareEmittersOnDevice, DocumentedEdgeValues) {
    const f32 nan = std::nanf("");
    // All ones is -1 when signed and the maximum when unsigned, so the first four rows flip
    // between the two readings. With a NaN operand an ordered comparison is false and an unordered
    // one true, even for not-equal; without NaN the two agree, as the less-than rows on 1.0 and
    // 2.0 show. Zeros of opposite sign compare equal.
    Check({
        {Opcode::SLessThan32, {U(0xFFFFFFFFu), U(0)}, 1},
        {Opcode::ULessThan32, {U(0xFFFFFFFFu), U(0)}, 0},
        {Opcode::SLessThan64, {U64(~0ULL), U64(0)}, 1},
        {Opcode::ULessThan64, {U64(~0ULL), U64(0)}, 0},
        {Opcode::FPOrdEqual32, {Value{nan}, Value{nan}}, 0},
        {Opcode::FPUnordEqual32, {Value{nan}, Value{nan}}, 1},
        {Opcode::FPOrdNotEqual32, {Value{nan}, Value{1.0f}}, 0},
        {Opcode::FPUnordNotEqual32, {Value{nan}, Value{1.0f}}, 1},
        {Opcode::FPOrdLessThan64, {Value{1.0}, Value{2.0}}, 1},
        {Opcode::FPUnordLessThan64, {Value{1.0}, Value{2.0}}, 1},
        {Opcode::FPIsInf32, {Value{-INFINITY}}, 1},
        {Opcode::FPIsNan32, {Value{INFINITY}}, 0},
        {Opcode::FPIsNan64, {Value{std::nan("")}}, 1},
        {Opcode::FPOrdEqual32, {Value{0.0f}, Value{-0.0f}}, 1},
        {Opcode::FPOrdGreaterThanEqual32, {Value{2.0f}, Value{2.0f}}, 1},
        {Opcode::FPUnordGreaterThan32, {Value{nan}, Value{2.0f}}, 1},
        {Opcode::FPOrdLessThanEqual64, {Value{3.0}, Value{2.0}}, 0},
    });
}

// Every comparison at both widths over the edge values (NaN, signed zeros, infinities, integer
// extremes), each pair in both orders, against the reference evaluator.
TEST(CompareEmittersOnDevice, EveryComparisonOverEdgeValues) {
    const f64 inf = INFINITY;
    // Each of these converts to f32 exactly, so both widths see the same relation between a pair.
    const std::vector<f64> floats{std::nan(""), 0.0, -0.0, inf, -inf, 1.0, -1.5, 2.0};
    // The 32-bit rows use the low dword, so 1 << 63 becomes 0 and (1 << 63) - 1 becomes
    // 0xFFFFFFFF. The 64-bit rows keep them apart, which shows whether the high dword takes part.
    const std::vector<u64> integers{
        0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, u64{1} << 63, ~u64{0}, (u64{1} << 63) - 1};
    const std::vector<Opcode> float_compares{Opcode::FPOrdEqual32,
                                             Opcode::FPUnordEqual32,
                                             Opcode::FPOrdNotEqual32,
                                             Opcode::FPUnordNotEqual32,
                                             Opcode::FPOrdLessThan32,
                                             Opcode::FPUnordLessThan32,
                                             Opcode::FPOrdGreaterThan32,
                                             Opcode::FPUnordGreaterThan32,
                                             Opcode::FPOrdLessThanEqual32,
                                             Opcode::FPUnordLessThanEqual32,
                                             Opcode::FPOrdGreaterThanEqual32,
                                             Opcode::FPUnordGreaterThanEqual32};
    const std::vector<Opcode> integer_compares{
        Opcode::IEqual32,           Opcode::INotEqual32,      Opcode::SLessThan32,
        Opcode::ULessThan32,        Opcode::SLessThanEqual32, Opcode::ULessThanEqual32,
        Opcode::SGreaterThan32,     Opcode::UGreaterThan32,   Opcode::SGreaterThanEqual32,
        Opcode::UGreaterThanEqual32};
    // The 64-bit opcode of each comparison follows its 32-bit one in the opcode table.
    const auto wide = [](Opcode op) { return static_cast<Opcode>(static_cast<u32>(op) + 1); };
    for (const Opcode op : float_compares) {
        // Checks the neighbour assumption behind wide: with the two-character width removed, both
        // names must be equal. If the table order changed, the test would stop here instead of
        // comparing the wrong opcode.
        ASSERT_EQ(IR::NameOf(wide(op)).substr(0, IR::NameOf(op).size() - 2),
                  IR::NameOf(op).substr(0, IR::NameOf(op).size() - 2));
        std::vector<IntegerRow> rows;
        for (const f64 a : floats) {
            for (const f64 b : floats) {
                // The empty braces leave expected unset, so Check asks the evaluator.
                rows.push_back({op, {Value{static_cast<f32>(a)}, Value{static_cast<f32>(b)}}, {}});
                rows.push_back({wide(op), {Value{a}, Value{b}}, {}});
            }
        }
        // One shader per opcode pair, holding 8 x 8 operand pairs at two widths, 128 rows.
        Check(rows);
    }
    // The one-operand classifications share a single list, as they need no pairing: 8 values, 2
    // opcodes and 2 widths make 32 rows.
    std::vector<IntegerRow> tests;
    for (const f64 a : floats) {
        for (const Opcode op : {Opcode::FPIsNan32, Opcode::FPIsInf32}) {
            tests.push_back({op, {Value{static_cast<f32>(a)}}, {}});
            tests.push_back({wide(op), {Value{a}}, {}});
        }
    }
    Check(tests);
    for (const Opcode op : integer_compares) {
        ASSERT_EQ(IR::NameOf(wide(op)).substr(0, IR::NameOf(op).size() - 2),
                  IR::NameOf(op).substr(0, IR::NameOf(op).size() - 2));
        std::vector<IntegerRow> rows;
        for (const u64 a : integers) {
            for (const u64 b : integers) {
                rows.push_back({op, {U(static_cast<u32>(a)), U(static_cast<u32>(b))}, {}});
                rows.push_back({wide(op), {U64(a), U64(b)}, {}});
            }
        }
        Check(rows);
    }
}

TEST(IntegerEmittersDeathTest, MaskedBitCountStops) {
    TestProgram t;
    IR::Block* b0 = t.NewBlock();
    t.Add(b0, Opcode::MaskedBitCount32, {U(1), U(2), Value{true}});
    t.Syntax({BlockNode(b0), ReturnNode()});
    // EXPECT_EXIT runs Emit in a child process, so the exit does not end the test binary. Both the
    // exit code and the text on stderr must match.
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                "Unreachable code!\nUnreachable instruction");
}

TEST(IntegerEmitters, TrinaryInstructionsOnHostsThatHaveThem) {
    TestProgram t;
    // Only the emitted text is inspected, so the test does not depend on the device offering the
    // AMD extension.
    t.profile.supports_trinary_minmax = true;
    const u32 out = t.AddBuffer();
    IR::Block* b0 = t.NewBlock();
    IR::Inst* med = t.Add(b0, Opcode::UMedTri32, {U(5), U(1), U(3)});
    IR::Inst* min = t.Add(b0, Opcode::SMinTri32, {U(5), U(1), U(3)});
    t.Add(b0, Opcode::StoreBufferU32, {Value{out}, U(0), Value{med}});
    t.Add(b0, Opcode::StoreBufferU32, {Value{out}, U(1), Value{min}});
    t.Syntax({BlockNode(b0), ReturnNode()});
    const std::string dis = DisassembleSpirv(t.Emit()).output;
    // The import and the instruction names are looked for separately, because an import alone
    // would not show that the opcodes use it.
    EXPECT_NE(dis.find("OpExtInstImport \"SPV_AMD_shader_trinary_minmax\""), std::string::npos)
        << dis;
    EXPECT_NE(dis.find("UMid3AMD"), std::string::npos) << dis;
    EXPECT_NE(dis.find("SMin3AMD"), std::string::npos) << dis;
}

} // namespace
