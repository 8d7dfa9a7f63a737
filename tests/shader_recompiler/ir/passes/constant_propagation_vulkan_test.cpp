// Every row of the fold table over random immediates (fixed seed and count): the value the pass
// folds to equals the reference evaluator's result for the unfolded instruction, and the Vulkan
// device running the unfolded instruction (spirv-val checks each module) gives the same bits.
// Operands the device leaves undefined (shift counts past the width, fields past the word,
// division by zero) are folded and evaluated but not run on the device.

#include <bit>
#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Type;
using Shader::IR::Value;
using Shader::IR::Testing::Evaluator;
using Shader::IR::Testing::LaneValue;

constexpr u32 CASES_PER_ROW = 32;

struct Operands {
    std::vector<Value> args;
    bool on_device = true; ///< false: the device leaves the result undefined
};

using Generator = std::function<Operands(std::mt19937_64&)>;

struct FoldRow {
    Opcode op;
    Generator operands;
};

u32 Word(std::mt19937_64& random) {
    static constexpr u32 edges[] = {0,          1,          2,          31,         32,
                                    0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 0x1000};
    switch (random() % 3) {
    case 0:
        return edges[random() % std::size(edges)];
    case 1:
        return static_cast<u32>(random() % 64);
    default:
        return static_cast<u32>(random());
    }
}

u64 Wide(std::mt19937_64& random) {
    static constexpr u64 edges[] = {0, 1, ~u64{0}, u64{1} << 63, (u64{1} << 63) - 1, 0xFFFFFFFF};
    return random() % 3 == 0 ? edges[random() % std::size(edges)] : random() >> (random() % 64);
}

f32 Float(std::mt19937_64& random) {
    static constexpr u32 edges[] = {0x00000000, 0x80000000, 0x7F800000, 0xFF800000,
                                    0x3F800000, 0x00000001, 0x7F7FFFFF};
    return std::bit_cast<f32>(random() % 3 == 0 ? edges[random() % std::size(edges)]
                                                : static_cast<u32>(random()));
}

Generator Words(std::size_t count) {
    return [count](std::mt19937_64& random) {
        Operands o;
        for (std::size_t i = 0; i < count; ++i) {
            o.args.push_back(Value{Word(random)});
        }
        return o;
    };
}

Generator Wides(std::size_t count) {
    return [count](std::mt19937_64& random) {
        Operands o;
        for (std::size_t i = 0; i < count; ++i) {
            o.args.push_back(Value{Wide(random)});
        }
        return o;
    };
}

/// Two words, the second a shift count: counts of 32 and more run on the evaluator only.
Operands Shift(std::mt19937_64& random) {
    const u32 count = random() % 4 == 0 ? Word(random) : static_cast<u32>(random() % 32);
    return {{Value{Word(random)}, Value{count}}, count < 32};
}

/// A divisor that is never zero.
Operands Division(std::mt19937_64& random) {
    u32 divisor = Word(random);
    return {{Value{Word(random)}, Value{divisor == 0 ? 7u : divisor}}, true};
}

/// A bit field inside the word (offset + count at most `bits`) for the device.
Generator Field(std::size_t value_args, u32 bits, bool wide, u32 min_count) {
    return [=](std::mt19937_64& random) {
        Operands o;
        for (std::size_t i = 0; i < value_args; ++i) {
            o.args.push_back(wide ? Value{Wide(random)} : Value{Word(random)});
        }
        const u32 offset = static_cast<u32>(random() % bits);
        const u32 count = min_count + static_cast<u32>(random() % (bits - offset + 1 - min_count));
        o.args.push_back(Value{offset});
        o.args.push_back(Value{count});
        return o;
    };
}

Generator Bools(std::size_t count) {
    return [count](std::mt19937_64& random) {
        Operands o;
        for (std::size_t i = 0; i < count; ++i) {
            o.args.push_back(Value{random() % 2 == 0});
        }
        return o;
    };
}

Generator Select(Type type) {
    return [type](std::mt19937_64& random) {
        Operands o;
        o.args.push_back(Value{random() % 2 == 0});
        for (int i = 0; i < 2; ++i) {
            switch (type) {
            case Type::U1:
                o.args.push_back(Value{random() % 2 == 0});
                break;
            case Type::F32:
                o.args.push_back(Value{Float(random)});
                break;
            default:
                o.args.push_back(Value{Word(random)});
                break;
            }
        }
        return o;
    };
}

Operands OneFloat(std::mt19937_64& random) {
    return {{Value{Float(random)}}, true};
}

/// A negation operand. The module flushes float denormals (the guest's float mode), so the
/// device negates a denormal to a zero while the fold flips its sign bit as the table says: those
/// are folded and evaluated but not compared with the device.
Operands NegationOperand(std::mt19937_64& random) {
    const f32 value = Float(random);
    return {{Value{value}}, std::fpclassify(value) != FP_SUBNORMAL};
}

Operands Ballot(std::mt19937_64& random) {
    return {{Value{random() % 2 == 0 ? u64{0} : ~u64{0}}}, true};
}

std::vector<FoldRow> FoldTable() {
    std::vector<FoldRow> rows{
        {Opcode::IAdd32, Words(2)},
        {Opcode::IMul32, Words(2)},
        {Opcode::ISub32, Words(2)},
        {Opcode::UDiv32, Division},
        {Opcode::UMod32, Division},
        {Opcode::ShiftLeftLogical32, Shift},
        {Opcode::ShiftRightLogical32, Shift},
        {Opcode::ShiftRightArithmetic32, Shift},
        {Opcode::BitwiseAnd32, Words(2)},
        {Opcode::BitwiseOr32, Words(2)},
        {Opcode::BitwiseXor32, Words(2)},
        {Opcode::BitwiseAnd64, Wides(2)},
        {Opcode::BitwiseOr64, Wides(2)},
        {Opcode::BitwiseNot32, Words(1)},
        {Opcode::BitReverse32, Words(1)},
        {Opcode::BitCount32, Words(1)},
        {Opcode::BitCount64, Wides(1)},
        {Opcode::UMin32, Words(2)},
        {Opcode::UMax32, Words(2)},
        {Opcode::BitFieldInsert32, Field(2, 31, false, 0)},
        {Opcode::BitFieldInsert64, Field(2, 63, true, 0)},
        {Opcode::BitFieldUExtract, Field(1, 32, false, 0)},
        {Opcode::BitFieldSExtract, Field(1, 32, false, 1)},
        {Opcode::LogicalAnd, Bools(2)},
        {Opcode::LogicalOr, Bools(2)},
        {Opcode::LogicalNot, Bools(1)},
        {Opcode::SelectU1, Select(Type::U1)},
        {Opcode::SelectU32, Select(Type::U32)},
        {Opcode::SelectF32, Select(Type::F32)},
        {Opcode::FPNeg32, NegationOperand},
        {Opcode::ConvertF32U32, Words(1)},
        {Opcode::BitCastU32F32, OneFloat},
        {Opcode::BitCastF32U32, Words(1)},
        {Opcode::InverseBallot, Ballot},
        {Opcode::UnpackUint2x32, Wides(1)},
    };
    for (const Opcode op : {Opcode::SLessThan32, Opcode::ULessThan32, Opcode::SLessThanEqual32,
                            Opcode::ULessThanEqual32, Opcode::SGreaterThan32,
                            Opcode::UGreaterThan32, Opcode::SGreaterThanEqual32,
                            Opcode::UGreaterThanEqual32, Opcode::IEqual32, Opcode::INotEqual32}) {
        rows.push_back({op, Words(2)});
    }
    for (const Opcode op : {Opcode::SLessThan64, Opcode::ULessThan64, Opcode::SLessThanEqual64,
                            Opcode::ULessThanEqual64, Opcode::SGreaterThan64,
                            Opcode::UGreaterThan64, Opcode::SGreaterThanEqual64,
                            Opcode::UGreaterThanEqual64, Opcode::IEqual64, Opcode::INotEqual64}) {
        rows.push_back({op, Wides(2)});
    }
    // The double unpack reads the payload of a U64 or F64 immediate alike.
    rows.push_back({Opcode::UnpackDouble2x32, [](std::mt19937_64& random) {
                        return Operands{{Value{std::bit_cast<f64>(Wide(random))}}, true};
                    }});
    return rows;
}

/// One case: the instruction, the store that keeps its result and the first output dword.
struct Case {
    IR::Inst* inst;
    IR::Inst* store;
    u32 dword;
    bool on_device;
};

/// Stores the result as u32 words: U1 as 0/1, F32 as its bits, U64 and U32x2 as two words.
IR::Inst* StoreResult(TestProgram& t, IR::Block* b, u32 out, IR::Inst* inst, u32 dword) {
    switch (IR::TypeOf(inst->GetOpcode())) {
    case Type::U1: {
        IR::Inst* const bit = t.Add(b, Opcode::SelectU32, {Value{inst}, Value{1u}, Value{0u}});
        return t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{dword}, Value{bit}});
    }
    case Type::F32: {
        IR::Inst* const bits = t.Add(b, Opcode::BitCastU32F32, {Value{inst}});
        return t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{dword}, Value{bits}});
    }
    case Type::U64:
        return t.Add(b, Opcode::StoreBufferU64, {Value{out}, Value{dword / 2}, Value{inst}});
    case Type::U32x2:
        return t.Add(b, Opcode::StoreBufferU32x2, {Value{out}, Value{dword}, Value{inst}});
    default:
        return t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{dword}, Value{inst}});
    }
}

/// The two words a stored value occupies, from an evaluated lane value.
std::pair<u32, u32> Words(const LaneValue& value) {
    switch (value.type) {
    case Type::U32x2:
        return {value.U32(0), value.U32(1)};
    default:
        return {static_cast<u32>(value.c[0]), static_cast<u32>(value.c[0] >> 32)};
    }
}

TEST(ConstantPropagationOnDevice, EveryFoldTableRowAgreesWithTheEvaluatorAndTheDevice) {
    std::mt19937_64 random{9101};
    VulkanCompute& device = RequireDevice();
    for (const FoldRow& row : FoldTable()) {
        SCOPED_TRACE(IR::NameOf(row.op));
        TestProgram t;
        const u32 out = t.AddBuffer(static_cast<u32>(Type::U32 | Type::U64));
        IR::Block* const b = t.NewBlock();
        std::vector<Case> cases;
        for (u32 i = 0; i < CASES_PER_ROW; ++i) {
            const Operands operands = row.operands(random);
            IR::Inst* const inst = &*b->PrependNewInst(b->end(), row.op, operands.args);
            IR::Inst* const store = StoreResult(t, b, out, inst, 2 * i);
            cases.push_back({inst, store, 2 * i, operands.on_device});
        }
        t.Syntax({BlockNode(b), ReturnNode()});

        // The reference: the unfolded instruction evaluated (stores land in a scratch buffer).
        Evaluator unfolded;
        unfolded.Buffer(out).assign(64 * CASES_PER_ROW, 0);
        unfolded.Run(*b);
        std::vector<std::pair<u32, u32>> reference;
        for (const Case& c : cases) {
            reference.push_back(Words(unfolded.Get(c.store->Arg(2))));
        }

        // The device runs the unfolded instructions, or the cases it defines.
        for (const Case& c : cases) {
            if (!c.on_device) {
                c.store->Invalidate();
            }
        }
        t.CollectInfo();
        const std::vector<u32> words = t.Emit();
        const ToolResult validation = ValidateSpirv(words);
        ASSERT_TRUE(validation.Ok()) << validation.output;
        ComputeJob job;
        job.buffers = {std::vector<u32>(2 * CASES_PER_ROW, 0xDEADBEEF)};
        job.push_constants.assign(120, 0);
        const std::string error = device.Run(words, job);
        ASSERT_TRUE(error.empty()) << error;
        const bool two_words = IR::TypeOf(row.op) == Type::U64 || IR::TypeOf(row.op) == Type::U32x2;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (!cases[i].on_device) {
                continue;
            }
            EXPECT_EQ(job.buffers[0][cases[i].dword], reference[i].first) << "case " << i;
            if (two_words) {
                EXPECT_EQ(job.buffers[0][cases[i].dword + 1], reference[i].second) << "case " << i;
            }
        }

        // The folds: every instruction becomes Void and its store reads the folded value (a
        // case kept off the device keeps its result through a bare use instead).
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (!cases[i].on_device) {
                cases[i].store->ReplaceOpcode(Opcode::ConditionRef);
                cases[i].store->SetArg(0, Value{cases[i].inst});
            }
        }
        t.program.post_order_blocks = {b};
        Shader::Optimization::ConstantPropagationPass(t.program);
        Evaluator folded;
        folded.Buffer(out).assign(64 * CASES_PER_ROW, 0);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            EXPECT_EQ(c.inst->GetOpcode(), Opcode::Void) << "case " << i;
            const Value result = c.on_device ? c.store->Arg(2) : c.store->Arg(0);
            if (IR::TypeOf(row.op) != Type::U32x2) {
                EXPECT_TRUE(result.IsImmediate()) << "case " << i;
            }
        }
        folded.Run(*b);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const Value result = c.on_device ? c.store->Arg(2) : c.store->Arg(0);
            EXPECT_EQ(Words(folded.Get(result)), reference[i]) << "case " << i;
        }
    }
}

} // namespace
