// Interpolation and the vector helpers, run on the IR evaluator: V_INTERP_P2_F32 against the
// default table, the host's interpolated input and the in-shader step from per-vertex values; the
// relative moves against a register-file model; the 64-bit float compares on 64 lanes against the
// IEEE comparisons the instruction set defines (the N* forms true on NaN); the cube major-axis
// choice; the barycentric placement; and the export-format tables. Instruction words come from
// llvm-mc (-mcpu=bonaire) or from an encoder checked against its words.

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

using IR::Attribute;

/// A VINTRP word: op 0 P1, 1 P2, 2 MOV.
u32 Vintrp(u32 op, u32 vdst, u32 vsrc, u32 attr, u32 chan) {
    // The fields are not masked, so an argument that is too large spills into its neighbour: vdst
    // and vsrc must be below 256, attr below 64, op and chan below 4. Vintrp(1, 5, 2, 7, 1) gives
    // 0xC8151D02.
    return 0xC8000000u | vdst << 18 | op << 16 | attr << 10 | chan << 8 | vsrc;
}

// The other tests build their words with Vintrp, so its layout is first checked against the corpus
// words of the same instruction.
TEST(Interpolation, TheVintrpEncoderMatchesLlvmMc) {
    u32 checked = 0;
    for (const CorpusLine& line : VectorMemoryCorpus()) {
        u32 vdst = 0;
        u32 vsrc = 0;
        u32 attr = 0;
        char chan = 0;
        // sscanf returns the number of converted fields, so 4 means that the line has this whole
        // form; lines of other instructions stop matching earlier and are passed over.
        if (std::sscanf(line.text.c_str(), "v_interp_p2_f32 v%u, v%u, attr%u.%c", &vdst, &vsrc,
                        &attr, &chan) == 4) {
            // The position of the letter is the channel number: x is 0, y is 1, z is 2 and w is 3.
            const u32 c = std::string_view{"xyzw"}.find(chan);
            EXPECT_EQ(line.words, std::vector<u32>{Vintrp(1, vdst, vsrc, attr, c)}) << line.text;
            ++checked;
        }
    }
    // Guards against a pattern that silently stops matching. The number has to follow the corpus
    // when lines of this form are added or removed.
    EXPECT_EQ(checked, 4u);
}

// The evaluator width throughout the rest of the tests here. The compare test collects one bit per
// lane in a u64, so it cannot grow beyond 64 there.
constexpr u32 INTERP_LANES = 64;

/// One translated instruction in a fixture with the pixel-stage records set by the test.
struct InterpFixture : TranslatorFixture {
    // Holds the registers and attributes that the block works on. Inputs may be set before or
    // after Translate but must be in place before Run.
    IR::Testing::Evaluator eval{INTERP_LANES};

    // Calls the handler directly, whatever the op field of the word says, so no opcode dispatch
    // takes part.
    void Translate(u32 word) { translator.V_INTERP_P2_F32(DecodeOne({word})); }
    void Run() { eval.Run(*block); }
    // Registers hold raw bits, so the word is reinterpreted as a float and not converted.
    f32 Vgpr(u32 reg, u32 lane) const { return std::bit_cast<f32>(eval.VectorReg(reg, lane)); }
    // Tells whether the opcode occurs anywhere in the block, not whether its result is used.
    bool Reads(IR::Opcode op) const {
        for (const IR::Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() == op) {
                return true;
            }
        }
        return false;
    }
};

// Goes through the four selectors and four channels. The handler has to emit a constant, so no
// attribute is read and the interpolation record stays at zero.
TEST(Interpolation, DefaultInputsGiveTheirConstantAndRecordNothing) {
    // The default values by selector, as the hardware's DEFAULT_VAL field defines them.
    const f32 expected[4][4] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 0}, {1, 1, 1, 1}};
    for (u32 select = 0; select < 4; ++select) {
        for (u32 chan = 0; chan < 4; ++chan) {
            InterpFixture f;
            // The second entry switches the default on and the last one selects the row of the
            // table. The third marks a flat input and stays 0, because flat inputs stop the
            // translation.
            f.runtime_info.fs_inputs[7] = {0, 1, 0, static_cast<u8>(select)};
            f.Translate(Vintrp(1, 5, 2, 7, chan));
            f.Run();
            // The value is the same constant in each lane, so one lane is enough.
            EXPECT_EQ(f.Vgpr(5, 13), expected[select][chan]) << select << " " << chan;
            EXPECT_FALSE(f.Reads(IR::Opcode::GetAttribute));
            EXPECT_EQ(f.info.fs_input_interpolation[7].kind, 0);
            EXPECT_EQ(f.info.fs_input_interpolation[7].sampling, 0);
        }
    }
}

// Here the host has already interpolated the input, so the instruction becomes a plain read of
// attribute 3. What varies with the barycentrics is the record, which tells how the input is to be
// interpolated.
TEST(Interpolation, HostInterpolationReadsTheInputAndRecordsTheBarycentricsKind) {
    struct Case {
        Attribute barycentric;
        u8 kind;
        u8 sampling;
    };
    // The kind is 2 for the NoPersp forms and 1 for the Smooth ones; the sampling is 0 without a
    // suffix, 5 for Centroid and 6 for Sample. The pull model is recorded like plain Smooth.
    const std::vector<Case> cases{
        {Attribute::BaryCoordNoPersp, 2, 0},        {Attribute::BaryCoordNoPerspCentroid, 2, 5},
        {Attribute::BaryCoordNoPerspSample, 2, 6},  {Attribute::BaryCoordSmooth, 1, 0},
        {Attribute::BaryCoordSmoothCentroid, 1, 5}, {Attribute::BaryCoordSmoothSample, 1, 6},
        {Attribute::BaryCoordPullModel, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.barycentric));
        InterpFixture f;
        // A barycentric pair takes two registers, here v2 and v3, and the instruction names the
        // second. Both entries get the same attribute, as they would for a real pair.
        f.translator.input_vgpr_barycentrics[2] = c.barycentric;
        f.translator.input_vgpr_barycentrics[3] = c.barycentric;
        // v_interp_p2_f32 v1, v3, attr3.y
        f.translator.V_INTERP_P2_F32(DecodeCorpusLine(VectorMemoryCorpus(), "v_interp_p2_f32 v1, v3, attr3.y"));
        for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
            // A different value per lane shows a read from the wrong lane. Multiples of 0.25 this
            // small are exact in f32, so the comparison below can ask for equality.
            f.eval.SetAttribute(Attribute::Param0 + 3, 1, lane, 0.25f * static_cast<f32>(lane));
        }
        f.Run();
        for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
            EXPECT_EQ(f.Vgpr(1, lane), 0.25f * static_cast<f32>(lane));
        }
        EXPECT_EQ(f.info.fs_input_interpolation[3].kind, c.kind);
        EXPECT_EQ(f.info.fs_input_interpolation[3].sampling, c.sampling);
        // The record belongs to the attribute, not to the source register: the entry next to it
        // must stay untouched.
        EXPECT_EQ(f.info.fs_input_interpolation[2].kind, 0);
    }
}

// The second step has to add (p2 - p0) * j to what the first step left in the destination. The
// first step is not translated here; its result is computed in the test and put into v6.
TEST(Interpolation, ManualInterpolationCompletesTheFirstStepFromPerVertexValues) {
    InterpFixture f;
    // Must be set before Translate, since that is when the IR is built.
    f.profile.manual_interpolation = 1;
    f.info.fs_input_interpolation[4].sampling = 5; // kept: only the kind changes
    // v_interp_p2_f32 v6, v3, attr4.z: j in v3, the first step's result in v6.
    f.Translate(Vintrp(1, 6, 3, 4, 2));
    std::mt19937 rng{203};
    std::uniform_real_distribution<f32> value{-100.0f, 100.0f};
    std::uniform_real_distribution<f32> weight{0.0f, 1.0f};
    struct Lane {
        // The attribute at the three vertices, then the two weights. i and j are drawn
        // independently, so their sum may exceed 1; the formula holds there too.
        f32 p0, p1, p2, i, j;
    };
    std::vector<Lane> lanes(INTERP_LANES);
    for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
        Lane& l = lanes[lane];
        l = {value(rng), value(rng), value(rng), weight(rng), weight(rng)};
        const Attribute param = Attribute::Param0 + 4;
        // p0 is supplied as the plain attribute, while p1 and p2 are set as values of vertices 1
        // and 2.
        f.eval.SetAttribute(param, 2, lane, l.p0);
        f.eval.SetVertexAttribute(param, 2, 1, lane, l.p1);
        f.eval.SetVertexAttribute(param, 2, 2, lane, l.p2);
        // The first step (V_INTERP_P1_F32) leaves p0 + (p1 - p0) * i in VDST.
        f.eval.SetVectorReg(6, lane, std::bit_cast<u32>(std::fma(l.p1 - l.p0, l.i, l.p0)));
        f.eval.SetVectorReg(3, lane, std::bit_cast<u32>(l.j));
    }
    f.Run();
    for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
        const Lane& l = lanes[lane];
        const f32 first = std::fma(l.p1 - l.p0, l.i, l.p0);
        // Equality to the last bit needs the same fused step: a product rounded before the
        // addition could differ in the last place.
        EXPECT_EQ(f.Vgpr(6, lane), std::fma(l.p2 - l.p0, l.j, first)) << lane;
        // The result is the barycentric combination, to rounding.
        const f64 exact =
            l.p0 + (static_cast<f64>(l.p1) - l.p0) * l.i + (static_cast<f64>(l.p2) - l.p0) * l.j;
        // Guards the formula itself, which the check above shares with the translation. The values
        // stay within about 500, where neighbouring f32 numbers lie some 3e-5 apart, so 1e-3
        // leaves room for rounding but not for a wrong term.
        EXPECT_NEAR(f.Vgpr(6, lane), exact, 1e-3) << lane;
    }
    // The kind becomes 3 for per-vertex values, and the sampling set before the translation is
    // still there.
    EXPECT_EQ(f.info.fs_input_interpolation[4].kind, 3);
    EXPECT_EQ(f.info.fs_input_interpolation[4].sampling, 5);
}

// Each stop ends the process, so gtest runs the statements in a child process and checks the exit
// code and the message there. The fixtures are built inside the statements for that reason.
TEST(Interpolation, FlatInputsUnknownBarycentricsAndHighParametersStop) {
    // The flat entry is 1 in both calls, and only the default switch varies: a default value must
    // not get a flat input past the assertion.
    const auto flat = [](u8 uses_default) {
        InterpFixture f;
        f.runtime_info.fs_inputs[3] = {0, uses_default, 1, 1};
        f.Translate(Vintrp(1, 1, 2, 3, 0));
    };
    EXPECT_EXIT(flat(0), testing::ExitedWithCode(23), "V_INTERP_P2_F32: Assertion Failed!\n");
    EXPECT_EXIT(flat(1), testing::ExitedWithCode(23), "V_INTERP_P2_F32: Assertion Failed!\n");
    // A source register that holds no barycentric pair, and one past the 16 mapped registers.
    EXPECT_EXIT(
        {
            InterpFixture f;
            f.translator.input_vgpr_barycentrics[4] = Attribute::Param0;
            f.Translate(Vintrp(1, 1, 4, 3, 0));
        },
        testing::ExitedWithCode(23),
        StopPattern("Unreachable code!\nUnhandled barycentric attribute Param0"));
    // The whole table is filled with a valid attribute, so the stop can only come from the
    // register number: v16 is one past entries 0 to 15.
    EXPECT_EXIT(
        {
            InterpFixture f;
            f.translator.input_vgpr_barycentrics.fill(Attribute::BaryCoordSmooth);
            f.translator.V_INTERP_P2_F32(
                DecodeCorpusLine(VectorMemoryCorpus(), "v_interp_p2_f32 v1, v16, attr0.x"));
        },
        testing::ExitedWithCode(23),
        StopPattern("Unreachable code!\nUnhandled barycentric attribute none (v16)"));
    // The attribute field of the word is six bits wide, so attr32 can be encoded and decoded. It
    // stops at the arithmetic that turns the number into an attribute.
    EXPECT_EXIT(
        {
            InterpFixture f;
            f.translator.V_INTERP_P2_F32(
                DecodeCorpusLine(VectorMemoryCorpus(), "v_interp_p2_f32 v1, v2, attr32.x"));
        },
        testing::ExitedWithCode(23),
        StopPattern("Unreachable code!\nOverflow on register arithmetic"));
}

// Tries the four combinations of the two extensions. Either one is enough for the load; with
// neither, nothing may be emitted.
TEST(Interpolation, BarycentricsAreLoadedOnlyWithAPerVertexExtension) {
    for (const u32 extensions : {0u, 1u, 2u, 3u}) {
        InterpFixture f;
        // Bit 0 of the loop value stands for the AMD extension and bit 1 for the other, so 3 means
        // both.
        f.profile.supports_amd_explicit_vertex_parameter = extensions & 1;
        f.profile.supports_fragment_shader_barycentric = (extensions >> 1) & 1;
        f.translator.LoadAttributeToVectorReg(IR::VectorReg{7}, Attribute::BaryCoordPullModel, 2);
        if (extensions == 0) {
            EXPECT_TRUE(f.block->Instructions().empty());
            // With an empty block nothing writes v7, so there is no value to check.
            continue;
        }
        // Lane 9 alone is not zero, so reading 0.75 there shows that the lane got its own value
        // and the right component.
        f.eval.SetAttribute(Attribute::BaryCoordPullModel, 2, 9, 0.75f);
        for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
            if (lane != 9) {
                f.eval.SetAttribute(Attribute::BaryCoordPullModel, 2, lane, 0.0f);
            }
        }
        f.Run();
        EXPECT_EQ(f.Vgpr(7, 9), 0.75f);
    }
}

// Relative moves. The model: register base + index when it lies below the allocated count,
// else register 0's value (reads); writes to a register past the allocation are dropped.

constexpr u32 ALLOCATED = 12;

// Fills 32 registers although 12 count as allocated, so that a read or write past the allocation
// meets a known value and can be noticed.
struct RelativeFixture : TranslatorFixture {
    IR::Testing::Evaluator eval{INTERP_LANES};

    RelativeFixture() {
        // Set before anything is translated, because the emitted code depends on the count.
        runtime_info.allocated_vgpr_count = ALLOCATED;
        for (u32 reg = 0; reg < 32; ++reg) {
            for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
                eval.SetVectorReg(reg, lane, Value(reg, lane));
            }
        }
    }
    // The lane stays below 0x1000, so no two register and lane pairs share a value: v2 in lane 5
    // holds 0x3005. Starting from reg + 1 keeps register 0 from holding plain zeros.
    static u32 Value(u32 reg, u32 lane) { return 0x1000u * (reg + 1) + lane; }
    u32 Count(IR::Opcode op) const {
        u32 n = 0;
        for (const IR::Inst& inst : block->Instructions()) {
            // The comparison adds 1 or 0.
            n += inst.GetOpcode() == op;
        }
        return n;
    }
};

/// Lane l's index: 0, 1, 2, 5, 0xFFFFFFFF in turn.
u32 LaneIndex(u32 lane) {
    // With base 10 of 12, indexes 0 and 1 are inside, 2 is the first one outside and 5 is further
    // out. 0xFFFFFFFF catches a 32-bit sum that wraps: 10 + 0xFFFFFFFF would become 9, an
    // allocated register.
    constexpr u32 indexes[] = {0, 1, 2, 5, 0xFFFFFFFFu};
    return indexes[lane % 5];
}

// Emits a relative read and then a relative write with the same per-lane index, and checks both
// the size of the code and the registers after running it.
TEST(RelativeMoves, ReadsAndWritesChooseTheIndexedRegisterWithinTheAllocation) {
    RelativeFixture f;
    IR::IREmitter& ir = f.translator.Ir();
    const IR::U32 index = ir.GetVectorReg(IR::VectorReg{20}); // per-lane index
    for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
        f.eval.SetVectorReg(20, lane, LaneIndex(lane));
    }
    // The read is emitted before the write, so it sees v10 and v11 as they were filled.
    const IR::U32 read = f.translator.GetVectorRegRelative(IR::VectorReg{10}, index);
    ir.SetVectorReg(IR::VectorReg{25}, read);
    // Base 10 of 12 registers: two steps, registers 10 and 11.
    EXPECT_EQ(f.Count(IR::Opcode::SelectU32), 2u);
    f.translator.SetVectorRegRelative(IR::VectorReg{10}, ir.GetVectorReg(IR::VectorReg{21}), index);
    // The count is for the whole block: two selects from the read and two more from the write, one
    // for each register from the base to the allocation.
    EXPECT_EQ(f.Count(IR::Opcode::SelectU32), 4u);
    f.eval.Run(*f.block);
    for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
        const u32 i = LaneIndex(lane);
        const u32 expected_read =
            i < 2 ? RelativeFixture::Value(10 + i, lane) : RelativeFixture::Value(0, lane);
        EXPECT_EQ(f.eval.VectorReg(25, lane), expected_read) << lane;
        for (const u32 reg : {10u, 11u}) {
            // A lane changes the register that its index names: in lane 1 the index is 1, so v11
            // takes the value of v21 and v10 keeps its own. Lanes with an index of 2 or more
            // change neither.
            const u32 expected = reg - 10 == i ? RelativeFixture::Value(21, lane)
                                               : RelativeFixture::Value(reg, lane);
            EXPECT_EQ(f.eval.VectorReg(reg, lane), expected) << lane << " v" << reg;
        }
        // v12 is the first register past the allocation, and lane 2 aims at it with 10 + 2; the
        // write has to be dropped.
        EXPECT_EQ(f.eval.VectorReg(12, lane), RelativeFixture::Value(12, lane));
    }

    // A base at the allocated count: the read is register 0's value, the write emits nothing.
    RelativeFixture g;
    const IR::U32 zero_index = Imm32(0);
    const IR::U32 v0 = g.translator.GetVectorRegRelative(IR::VectorReg{ALLOCATED}, zero_index);
    // The single instruction is the read of register 0; no selects are needed when no register
    // lies in reach.
    EXPECT_EQ(std::distance(g.block->Instructions().begin(), g.block->Instructions().end()), 1);
    EXPECT_EQ(v0.Inst()->GetOpcode(), IR::Opcode::GetVectorRegister);
    g.translator.SetVectorRegRelative(IR::VectorReg{ALLOCATED}, v0, zero_index);
    // The count is still the one from the read, so the write added nothing.
    EXPECT_EQ(std::distance(g.block->Instructions().begin(), g.block->Instructions().end()), 1);
}

// Runs each form with the index in M0 and compares 32 registers in 64 lanes with a small model of
// the register file.
TEST(RelativeMoves, MovrelInstructionsIndexByM0) {
    // The values lie around the limits. For base 1, M0 10 reaches v11 and 11 falls outside; for
    // base 2 the same happens at 9 and 10, and for base 10 at 1 and 3. 0xFFFFFFFF tests a sum that
    // would wrap.
    for (const u32 m0 : {0u, 1u, 3u, 9u, 10u, 11u, 40u, 0xFFFFFFFFu}) {
        for (const char* text :
             {"v_movrels_b32_e32 v1, v2", "v_movreld_b32_e32 v1, v2", "v_movrelsd_b32_e32 v1, v2",
              "v_movreld_b32_e32 v10, 7", "v_movrels_b32_e32 v1, v10"}) {
            SCOPED_TRACE(fmt::format("{} m0 {}", text, m0));
            RelativeFixture f;
            f.translator.EmitVectorAlu(DecodeCorpusLine(VectorMemoryCorpus(), text));
            // M0 is set after the translation, so the code has to work out the register when it
            // runs.
            f.eval.SetM0(m0);
            f.eval.Run(*f.block);
            // The register file after the instruction, as the instruction set defines it.
            std::array<std::array<u32, 32>, INTERP_LANES> model{};
            for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
                for (u32 reg = 0; reg < 32; ++reg) {
                    model[lane][reg] = RelativeFixture::Value(reg, lane);
                }
                const auto read = [&](u32 base) {
                    // Added in 64 bits: 1 + 0xFFFFFFFF is 0x100000000 and counts as outside, where
                    // a 32-bit sum would give register 0.
                    const u64 reg = u64{base} + m0;
                    return reg < ALLOCATED ? model[lane][reg] : model[lane][0];
                };
                const auto write = [&](u32 base, u32 value) {
                    const u64 reg = u64{base} + m0;
                    if (reg < ALLOCATED) {
                        model[lane][reg] = value;
                    }
                };
                const std::string_view name{text};
                // Must be tested first, because a name that starts with "v_movrelsd" also starts
                // with "v_movrels".
                if (name.starts_with("v_movrelsd")) {
                    // M0 shifts both operands: with M0 1, v3 is copied to v2. The source is read
                    // before the destination changes.
                    write(1, read(2));
                } else if (name.starts_with("v_movrels")) {
                    // Only the source is indexed; the destination stays v1 whatever M0 holds.
                    model[lane][1] = read(name.ends_with("v10") ? 10 : 2);
                } else if (name.ends_with(", 7")) {
                    write(10, 7);
                } else {
                    write(1, model[lane][2]);
                }
                // Comparing the whole file, and not just the destination, also finds stray writes.
                for (u32 reg = 0; reg < 32; ++reg) {
                    ASSERT_EQ(f.eval.VectorReg(reg, lane), model[lane][reg])
                        << "lane " << lane << " v" << reg;
                }
            }
        }
    }
}

// 64-bit float compares.

struct CompareForm {
    // The part of the mnemonic between "v_cmp_" and "_f64"; it goes into the text that is looked
    // up in the corpus.
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    bool (*holds)(f64, f64);
};

// The N forms are written as negations and not as the opposite comparison: with a NaN operand !(a
// < b) is true while a >= b is false. For the same reason "lg" is a < b || a > b, since a != b
// would be true on NaN.
const std::vector<CompareForm> kCompareForms{
    {"f", [](f64, f64) { return false; }},
    {"lt", [](f64 a, f64 b) { return a < b; }},
    {"eq", [](f64 a, f64 b) { return a == b; }},
    {"le", [](f64 a, f64 b) { return a <= b; }},
    {"gt", [](f64 a, f64 b) { return a > b; }},
    {"lg", [](f64 a, f64 b) { return a < b || a > b; }},
    {"ge", [](f64 a, f64 b) { return a >= b; }},
    {"u", [](f64 a, f64 b) { return std::isnan(a) || std::isnan(b); }},
    {"o", [](f64 a, f64 b) { return !std::isnan(a) && !std::isnan(b); }},
    {"tru", [](f64, f64) { return true; }},
    {"nge", [](f64 a, f64 b) { return !(a >= b); }},
    {"nlg", [](f64 a, f64 b) { return !(a < b || a > b); }},
    {"ngt", [](f64 a, f64 b) { return !(a > b); }},
    {"nle", [](f64 a, f64 b) { return !(a <= b); }},
    {"neq", [](f64 a, f64 b) { return !(a == b); }},
    {"nlt", [](f64 a, f64 b) { return !(a < b); }},
};

// Each form runs in a short encoding that writes VCC and a long one that writes s[10:11] and has a
// negated first and an absolute second operand. Four rounds of 64 lanes go through each.
TEST(FloatCompare64, EveryFormGivesTheIeeeResultOnEveryLane) {
    constexpr f64 inf = std::numeric_limits<f64>::infinity();
    const f64 nan = std::numeric_limits<f64>::quiet_NaN();
    // The pair arithmetic below counts on exactly ten entries. 1e-310 is denormal and would
    // compare equal to 0 if it were flushed.
    const std::vector<f64> edges{0.0, -0.0, inf, -inf, nan, -nan, 1.0, -1.0, 1e-310, 3.5};
    std::mt19937_64 rng{20261213};
    std::uniform_real_distribution<f64> random{-1e6, 1e6};
    for (const CompareForm& form : kCompareForms) {
        for (const bool vop3 : {false, true}) {
            const std::string text =
                vop3 ? fmt::format("v_cmp_{}_f64_e64 s[10:11], -v[1:2], |v[3:4]|", form.name)
                     : fmt::format("v_cmp_{}_f64_e32 vcc, v[1:2], v[3:4]", form.name);
            SCOPED_TRACE(text);
            for (u32 round = 0; round < 4; ++round) {
                TranslatorFixture f;
                f.translator.EmitVectorAlu(DecodeCorpusLine(VectorMemoryCorpus(), text));
                ASSERT_EQ(f.info.has_untranslated_instruction, 0u);
                IR::Testing::Evaluator eval{INTERP_LANES};
                // The first round enables all lanes; the others use random masks, in which a
                // disabled lane must give a 0 bit.
                const u64 exec = round == 0 ? ~0ull : rng();
                eval.SetExecMask(exec);
                u64 expected = 0;
                for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
                    // Edge values against each other first, then random doubles and edges.
                    const u32 n = lane + INTERP_LANES * round;
                    // For n below 100 the two digits of n pick the pair, so the ten edges meet
                    // each other in both orders: n = 47 compares -1.0 with NaN. Round 0 holds n 0
                    // to 63 and round 1 the rest, up to lane 35. After that about three draws in
                    // four are random doubles and the others edges.
                    const f64 a =
                        n < 100 ? edges[n % 10] : (rng() % 4 ? random(rng) : edges[rng() % 10]);
                    const f64 b =
                        n < 100 ? edges[n / 10] : (rng() % 4 ? random(rng) : edges[rng() % 10]);
                    const u64 a_bits = std::bit_cast<u64>(a);
                    const u64 b_bits = std::bit_cast<u64>(b);
                    // A double takes two registers, the low word in the lower one.
                    eval.SetVectorReg(1, lane, static_cast<u32>(a_bits));
                    eval.SetVectorReg(2, lane, static_cast<u32>(a_bits >> 32));
                    eval.SetVectorReg(3, lane, static_cast<u32>(b_bits));
                    eval.SetVectorReg(4, lane, static_cast<u32>(b_bits >> 32));
                    // The registers hold the unmodified values, so the sign and absolute modifiers
                    // of the long form have to be applied to the expected operands here.
                    const f64 lhs = vop3 ? -a : a;
                    const f64 rhs = vop3 ? std::fabs(b) : b;
                    // The result bit needs both an enabled lane and a true comparison; otherwise
                    // it stays 0 in the expected mask.
                    if (((exec >> lane) & 1) && form.holds(lhs, rhs)) {
                        expected |= 1ull << lane;
                    }
                }
                eval.Run(*f.block);
                // The high word is widened to 64 bits before the shift, since a 32-bit value
                // cannot be shifted by 32.
                const u64 mask = vop3 ? (eval.ScalarReg(10) | u64{eval.ScalarReg(11)} << 32)
                                      : (eval.VccLo() | u64{eval.VccHi()} << 32);
                EXPECT_EQ(mask, expected) << fmt::format("{:#018x} vs {:#018x}", mask, expected);
            }
        }
    }
}


// Cube faces.

TEST(CubeSelect, TheMajorAxisWinsTiesInTheOrderZThenYThenX) {
    constexpr f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        f32 x, y, z;
    };
    // The hand-picked cases take lanes 0 to 13 in this order, and the last three checks refer to
    // lanes 0, 1 and 2, so new cases belong at the end.
    std::vector<Case> cases{
        {1, 1, 1},   {-2, 2, -2},   {3, -3, 1},      {1, 2, 3},    {3, 2, 1},
        {2, 3, 1},   {-0.0f, 0, 0}, {inf, 1, 1},     {1, -inf, 1}, {nan, 1, 1},
        {1, nan, 1}, {1, 1, nan},   {nan, nan, nan}, {2, 1, -2},
    };
    std::mt19937 rng{205};
    std::uniform_real_distribution<f32> random{-4.0f, 4.0f};
    // One case per lane: the loops below index `cases` up to INTERP_LANES.
    while (cases.size() < INTERP_LANES) {
        cases.push_back({random(rng), random(rng), random(rng)});
    }
    TranslatorFixture f;
    IR::IREmitter& ir = f.translator.Ir();
    // Each call emits a register read and a bit cast into the block.
    const auto reg = [&](u32 n) { return ir.BitCastF32U32(ir.GetVectorReg(IR::VectorReg{n})); };
    // The three results are constants that name the axis: 10 for x, 20 for y and 30 for z. The
    // value in v4 thus tells which one was chosen.
    const IR::F32 chosen =
        f.translator.SelectCubeResult(reg(1), reg(2), reg(3), IR::F32{IR::Value{10.0f}},
                                      IR::F32{IR::Value{20.0f}}, IR::F32{IR::Value{30.0f}});
    ir.SetVectorReg(IR::VectorReg{4}, chosen);
    IR::Testing::Evaluator eval{INTERP_LANES};
    for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
        eval.SetVectorReg(1, lane, std::bit_cast<u32>(cases[lane].x));
        eval.SetVectorReg(2, lane, std::bit_cast<u32>(cases[lane].y));
        eval.SetVectorReg(3, lane, std::bit_cast<u32>(cases[lane].z));
    }
    eval.Run(*f.block);
    for (u32 lane = 0; lane < INTERP_LANES; ++lane) {
        const f32 ax = std::fabs(cases[lane].x);
        const f32 ay = std::fabs(cases[lane].y);
        const f32 az = std::fabs(cases[lane].z);
        // Comparisons with NaN are false, which settles those cases too: {nan, 1, 1} fails the z
        // test and the y test and falls to x, while {1, 1, nan} fails only the z test, and the tie
        // of y and x then goes to y.
        const f32 expected = (az >= ax && az >= ay) ? 30.0f : (ay >= ax ? 20.0f : 10.0f);
        EXPECT_EQ(std::bit_cast<f32>(eval.VectorReg(4, lane)), expected)
            << cases[lane].x << " " << cases[lane].y << " " << cases[lane].z;
    }
    EXPECT_EQ(std::bit_cast<f32>(eval.VectorReg(4, 0)), 30.0f); // all equal: z
    // (-2, 2, -2) ties in magnitude only, so the choice has to be made on absolute values.
    EXPECT_EQ(std::bit_cast<f32>(eval.VectorReg(4, 1)), 30.0f);
    EXPECT_EQ(std::bit_cast<f32>(eval.VectorReg(4, 2)), 20.0f); // |y| = |x| > |z|: y
}

// Export formats.

TEST(ExportFormat, TheTablesHoldAndOtherFormatsStop) {
    // Formats 4 to 8 have an entry; their neighbours 3 and 9 must stop, as checked below.
    EXPECT_EQ(NumberFormatCompressed(4), 7u);
    EXPECT_EQ(NumberFormatCompressed(5), 0u);
    EXPECT_EQ(NumberFormatCompressed(6), 1u);
    EXPECT_EQ(NumberFormatCompressed(7), 4u);
    EXPECT_EQ(NumberFormatCompressed(8), 5u);
    // The results fit an AND with a mask per format: 1 for format 1, 3 for format 2, 9 for format
    // 3 and 0xF for format 9. For example 0xE & 3 = 2, and 0x6 & 9 = 0.
    EXPECT_EQ(MaskFromExportFormat(0xF, 3), 9u);
    EXPECT_EQ(MaskFromExportFormat(0x6, 1), 0u);
    EXPECT_EQ(MaskFromExportFormat(0xF, 1), 1u);
    EXPECT_EQ(MaskFromExportFormat(0xE, 2), 2u);
    EXPECT_EQ(MaskFromExportFormat(0x6, 3), 0u);
    EXPECT_EQ(MaskFromExportFormat(0xB, 9), 0xBu);
    // The call is expected to end the process, so its result is cast to void.
    EXPECT_EXIT(static_cast<void>(NumberFormatCompressed(9)), testing::ExitedWithCode(23),
                StopPattern("Unreachable code!\nUnimplemented compressed export format 9"));
    EXPECT_EXIT(static_cast<void>(NumberFormatCompressed(3)), testing::ExitedWithCode(23),
                StopPattern("Unreachable code!\nUnimplemented compressed export format 3"));
    // 4 and 8 have entries in the compressed table, but the uncompressed one must stop on them.
    for (const u32 format : {0u, 4u, 8u, 10u}) {
        EXPECT_EXIT(static_cast<void>(MaskFromExportFormat(0xF, format)),
                    testing::ExitedWithCode(23),
                    StopPattern(fmt::format(
                        "Unreachable code!\nUnimplemented uncompressed export format {}", format)));
    }
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
