// Export translation, run on the IR evaluator: colour exports through the channel selectors, the
// dual-source record, compressed halves and the 8-bit bias; depth exports; position exports
// through the output map with their warnings and stops; parameters; and the valid-mask discard.
// EXP words come from an encoder checked against llvm-mc's (-mcpu=bonaire).

#include <bit>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

using IR::Attribute;
using testing::ExitedWithCode;

// Drives the translator's EXP path from instruction words to output values. A fixture seeds v0-v3
// so that every register and lane holds a different number, the test fills in the runtime info,
// and Run encodes one export, translates it into the fixture's block and evaluates that block.
// Written then turns the attribute writes into text, so an expected string shows which register
// reached which component. Runtime info has to be set before Run, because translation happens
// inside it. Instructions pile up in the block, so each new configuration gets a fresh fixture (f,
// g, h).
constexpr u32 EXPORT_LANES = 4;

// The tests initialise this by position, so the member order matters: {0, 0xF, {0, 1, 2, 3},
// false, true} sets valid_mask. Exp shifts the fields without masking them, so target must stay
// below 64, enable below 16 and each vsrc below 256, or a field spills into its neighbour.
struct ExpFields {
    u32 target;
    u32 enable;
    std::array<u32, 4> vsrc{0, 1, 2, 3};
    bool compressed = false;
    bool valid_mask = false;
    bool done = false;
};

std::vector<u32> Exp(const ExpFields& e) {
    return {0xF8000000u | u32{e.valid_mask} << 12 | u32{e.done} << 11 | u32{e.compressed} << 10 |
                e.target << 4 | e.enable,
            e.vsrc[0] | e.vsrc[1] << 8 | e.vsrc[2] << 16 | e.vsrc[3] << 24};
}

TEST(Export, TheExpEncoderMatchesLlvmMc) {
    // llvm-mc -arch=amdgcn -mcpu=bonaire -show-encoding
    EXPECT_EQ(Exp({0, 0xF, {0, 1, 2, 3}, false, true}),
              (std::vector<u32>{0xF800100F, 0x03020100})); // exp mrt0 v0, v1, v2, v3 vm
    // Target 37 shifted left by 4 is 0x250, and enable 0x5 makes it 0x255. The registers of
    // disabled components are encoded as 0.
    EXPECT_EQ(Exp({37, 0x5, {1, 0, 3, 0}}),
              (std::vector<u32>{0xF8000255, 0x00030001})); // exp param5 v1, off, v3, off
    // Target 13 gives 0xD0, the enable mask adds 0xF and the done bit adds 0x800, hence 0x8DF.
    EXPECT_EQ(Exp({13, 0xF, {7, 7, 7, 7}, false, false, true}),
              (std::vector<u32>{0xF80008DF, 0x07070707})); // exp pos1 v7, v7, v7, v7 done
}

/// A fixture whose v0-v3 hold 1.0, 2.0, 3.0 and 4.0 (plus 0.25 x lane), for stage `stage`.
struct ExportFixture : TranslatorFixture {
    IR::Testing::Evaluator eval{EXPORT_LANES};

    explicit ExportFixture(HwStage stage = HwStage::Fragment) {
        info.stage = stage;
        runtime_info.hw_stage = stage;
        for (u32 reg = 0; reg < 4; ++reg) {
            for (u32 lane = 0; lane < EXPORT_LANES; ++lane) {
                // Multiples of 0.25 this small are exact in binary, so tests can compare for
                // equality and print short text. Lane 1, which Written reads by default, holds
                // 1.25, 2.25, 3.25 and 4.25 in v0-v3.
                eval.SetVectorReg(reg, lane, std::bit_cast<u32>(1.0f + reg + 0.25f * lane));
            }
        }
    }
    void Run(const ExpFields& e) {
        translator.EmitExport(DecodeOne(Exp(e)));
        // Evaluates the whole block, including whatever earlier exports left in it.
        eval.Run(*block);
    }
    /// The attributes written, as "Name.c=value" of lane 1, in attribute order.
    std::string Written(u32 lane = 1) const {
        // The text follows the order of instructions in the block. Every entry ends with a space,
        // so expected strings do too, and an empty string means that no attribute write was
        // emitted.
        std::string text;
        for (const IR::Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() == IR::Opcode::SetAttribute) {
                const Attribute attribute = inst.Arg(0).Attribute();
                const u32 comp = inst.Arg(2).U32();
                text += fmt::format("{}.{}={} ", attribute, comp,
                                    eval.AttributeOut(attribute, comp, lane));
            }
        }
        return text;
    }
};

/// A colour-buffer record: export format, channel selectors, data format, number type and
/// conversion kind.
ColorBufferInfo ColorBuffer(u32 export_format, std::array<u8, 4> selectors = {4, 5, 6, 7},
                            u32 data_format = 14, u32 number_type = 7, u32 conversion = 0) {
    // The low fields are six bits of data format, four of number type and three of conversion,
    // with the export format from bit 13. The selectors take one byte each from bit 24.
    u64 raw = data_format | number_type << 6 | conversion << 10 | export_format << 13;
    for (u32 k = 0; k < 4; ++k) {
        // Widened to 64 bits before the shift, because selectors 1 to 3 start at bit 32 and above.
        raw |= u64{selectors[k]} << (24 + 8 * k);
    }
    return ColorBufferInfo{raw};
}

TEST(Export, ColourChannelsComeFromTheSelectedComponents) {
    ExportFixture f;
    // Selector 4 + n reads component n. Channel 0 has selector 6, so it takes v2 (3.25), and
    // channel 2 has selector 4, so it takes v0 (1.25).
    f.runtime_info.color_buffers[0] = ColorBuffer(9, {6, 5, 4, 7});
    f.Run({0, 0xF});
    EXPECT_EQ(f.Written(), "RenderTarget0.0=3.25 RenderTarget0.1=2.25 RenderTarget0.2=1.25 "
                           "RenderTarget0.3=4.25 ");
    EXPECT_EQ(f.info.mrt_mask, 1u);
    // Selectors below 4 keep the channel's own component; the export format limits what is read.
    ExportFixture g;
    g.runtime_info.color_buffers[2] = ColorBuffer(3, {0, 1, 2, 3}); // red and alpha
    g.Run({2, 0xF});
    EXPECT_EQ(g.Written(), "RenderTarget2.0=1.25 RenderTarget2.3=4.25 ");
}

TEST(Export, AColourTargetWithoutAFormatIsMarkedButNotWritten) {
    ExportFixture f;
    f.Run({3, 0xF});
    EXPECT_EQ(f.Written(), "");
    EXPECT_EQ(f.info.mrt_mask, 1u << 3);
    ExportFixture g; // an empty enable mask likewise
    g.runtime_info.color_buffers[5] = ColorBuffer(9);
    g.Run({5, 0});
    EXPECT_EQ(g.Written(), "");
    EXPECT_EQ(g.info.mrt_mask, 1u << 5);
}

TEST(Export, DualSourceTargetOneTakesTheFirstRecord) {
    for (const bool dual : {true, false}) {
        ExportFixture f;
        // Record 1 stays unset in both passes. Only the dual-source pass writes, through record 0,
        // whose reversed selectors give channel 0 the value of v3. The mask names target 1 either
        // way.
        f.runtime_info.dual_source_blending = dual;
        f.runtime_info.color_buffers[0] = ColorBuffer(9, {7, 6, 5, 4});
        f.Run({1, 0xF});
        EXPECT_EQ(f.Written(), dual ? "RenderTarget1.0=4.25 RenderTarget1.1=3.25 "
                                      "RenderTarget1.2=2.25 RenderTarget1.3=1.25 "
                                    : "");
        EXPECT_EQ(f.info.mrt_mask, 2u);
    }
}

TEST(Export, CompressedColourUnpacksTwoHalvesPerRegister) {
    ExportFixture f;
    f.runtime_info.color_buffers[0] = ColorBuffer(4); // four 16-bit floats
    for (u32 lane = 0; lane < EXPORT_LANES; ++lane) {
        f.eval.SetVectorReg(0, lane, 0x4000'3C00); // 1.0, 2.0
        f.eval.SetVectorReg(1, lane, 0xC400'3800); // 0.5, -4.0
    }
    // When compressed, enable bit 0 covers the first register and bit 2 the second. The low half
    // comes first: v0 fills components 0 and 1, v1 fills 2 and 3.
    f.Run({0, 0x5, {0, 1, 0, 0}, true});
    EXPECT_EQ(f.Written(), "RenderTarget0.0=1 RenderTarget0.1=2 RenderTarget0.2=0.5 "
                           "RenderTarget0.3=-4 ");
    ExportFixture g; // unsigned normalised halves; only the first register enabled
    g.runtime_info.color_buffers[0] = ColorBuffer(5);
    for (u32 lane = 0; lane < EXPORT_LANES; ++lane) {
        // The low half, 0, becomes 0.0 and the high half, 65535 / 65535, becomes 1.0.
        g.eval.SetVectorReg(0, lane, 0xFFFF'0000);
    }
    g.Run({0, 0x1, {0, 1, 0, 0}, true});
    EXPECT_EQ(g.Written(), "RenderTarget0.0=0 RenderTarget0.1=1 ");
}

TEST(Export, TheEightBitBiasSubtractsExactlyItsConstant) {
    const f32 bias = std::bit_cast<f32>(0x37039605u);
    struct Case {
        bool flag;
        u32 data_format;
        u32 number_type;
        bool biased;
    };
    // The bias needs the profile flag and a matching pair of data format and number type. The last
    // three cases each break one condition: the flag, the data format, the number type.
    for (const Case c : {Case{true, 10, 0, true}, Case{true, 1, 9, true}, Case{true, 3, 1, true},
                         Case{false, 10, 0, false}, Case{true, 4, 0, false},
                         Case{true, 10, 7, false}}) {
        ExportFixture f;
        f.profile.unorm8_export_bias = c.flag;
        f.runtime_info.color_buffers[0] = ColorBuffer(9, {4, 5, 6, 7}, c.data_format,
                                                      c.number_type);
        f.Run({0, 0x1});
        const f32 expected = c.biased ? 1.25f - bias : 1.25f;
        // Compares bits, so a result that is merely close to the expected float fails.
        EXPECT_EQ(std::bit_cast<u32>(f.eval.AttributeOut(Attribute::RenderTarget0, 0, 1)),
                  std::bit_cast<u32>(expected))
            << c.data_format << " " << c.number_type;
    }
}

TEST(Export, ColourConversionGoesBeforeTheWrite) {
    // Conversion kind 1 (unsigned scaled): the float becomes the integer's bits.
    ExportFixture f;
    f.runtime_info.color_buffers[0] = ColorBuffer(9, {4, 5, 6, 7}, 14, 7, 1);
    f.Run({0, 0x8});
    // Component 3 of lane 2 is 4.0 + 2 x 0.25 = 4.5, which converts to the integer 4. The
    // attribute carries that integer's bits, so the float read back is cast to u32.
    EXPECT_EQ(std::bit_cast<u32>(f.eval.AttributeOut(Attribute::RenderTarget0, 3, 2)), 4u);
}

TEST(Export, DepthComponentsGoToDepthStencilSampleMaskAndNull) {
    ExportFixture f;
    f.runtime_info.depth_export_format = 9;
    f.runtime_info.depth_export_mask = 0xF;
    f.Run({8, 0xF});
    // Each component goes to component 0 of an attribute of its own, rather than to four
    // components of one.
    EXPECT_EQ(f.Written(), "Depth.0=1.25 StencilRef.0=2.25 SampleMask.0=3.25 Null.0=4.25 ");
    EXPECT_EQ(f.info.mrt_mask, 0u);
    ExportFixture g; // the export mask narrows what is written
    g.runtime_info.depth_export_format = 9;
    g.runtime_info.depth_export_mask = 0x1;
    g.Run({8, 0xF});
    EXPECT_EQ(g.Written(), "Depth.0=1.25 ");
    ExportFixture h;
    h.Run({8, 0});
    EXPECT_EQ(h.Written(), "");
}

TEST(Export, PositionZeroAndParametersWriteTheirEnabledComponents) {
    ExportFixture f{HwStage::Vertex};
    f.Run({12, 0xF});
    EXPECT_EQ(f.Written(), "Position0.0=1.25 Position0.1=2.25 Position0.2=3.25 "
                           "Position0.3=4.25 ");
    ExportFixture g{HwStage::Vertex};
    // Parameter targets start at 32, so 37 is Param5. Enable 0x5 leaves out components 1 and 3,
    // and the others keep their numbers.
    g.Run({37, 0x5});
    EXPECT_EQ(g.Written(), "Param5.0=1.25 Param5.2=3.25 ");
    ExportFixture h{HwStage::Vertex};
    h.Run({9, 0x2});
    EXPECT_EQ(h.Written(), "Null.1=2.25 ");
}

TEST(Export, PositionsOneToThreeFollowTheOutputMap) {
    ExportFixture f{HwStage::Vertex};
    // Targets 13, 14 and 15 use rows 0, 1 and 2 of the map. Value 9 comes out as CullDistance.2
    // and 20 as ClipDistance.5.
    f.runtime_info.vs_outputs[0] = {VsOutput::PointSize, static_cast<VsOutput>(9),
                                    static_cast<VsOutput>(20), VsOutput::None};
    f.runtime_info.vs_outputs[2] = {VsOutput::RenderTargetIndex, VsOutput::ViewportIndex,
                                    VsOutput::CullDist7, VsOutput::ClipDist0};
    testing::internal::CaptureStderr();
    f.Run({13, 0xF});
    // Emitted without Run so that the log is collected first. The evaluation below covers the
    // whole block, and repeating the first export gives the same values because its source
    // registers have not changed.
    f.translator.EmitExport(DecodeOne(Exp({15, 0xF})));
    const std::string log = testing::internal::GetCapturedStderr();
    f.eval.Run(*f.block);
    EXPECT_EQ(f.Written(), "PointSize.0=1.25 CullDistance.2=2.25 ClipDistance.5=3.25 "
                           "RenderTargetIndex.0=1.25 ViewportIndex.0=2.25 CullDistance.7=3.25 "
                           "ClipDistance.0=4.25 ");
    EXPECT_NE(log.find("The w component of Position1 isn't mapped, skipping"), std::string::npos)
        << log;

    // An unmapped export logs one warning per component and writes nothing.
    ExportFixture g{HwStage::Vertex};
    testing::internal::CaptureStderr();
    g.Run({14, 0xF});
    const std::string unmapped = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.Written(), "");
    u32 warnings = 0;
    // Each search starts one character past the last hit; starting at the hit itself would find it
    // again forever.
    for (auto at = unmapped.find("isn't mapped"); at != std::string::npos;
         at = unmapped.find("isn't mapped", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 4u);

    // Under tessellation-based primitive emulation a point size is dropped with a warning.
    ExportFixture h{HwStage::Vertex};
    h.info.logical_stage = SwStage::Vertex;
    h.runtime_info.tess_emulated_primitive = true;
    h.runtime_info.vs_outputs[0] = {VsOutput::PointSize, static_cast<VsOutput>(15),
                                    VsOutput::None, VsOutput::None};
    testing::internal::CaptureStderr();
    // Dropping the point size does not end the export: component 1 is still written as
    // ClipDistance.0.
    h.Run({13, 0x3});
    const std::string emulated = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.Written(), "ClipDistance.0=2.25 ");
    EXPECT_NE(emulated.find("PointSize is exported in vertex shader but tessellation-based "
                            "primitive emulation is active. Not implemented yet."),
              std::string::npos)
        << emulated;
}

TEST(Export, UnhandledOutputsAndCompressedNonColourExportsStop) {
    for (const u32 kind : {2u, 3u, 4u, 23u}) {
        // The statement runs in a child process because the stop ends the process with code 23.
        // The fixture is built inside it, so nothing carries over between kinds.
        EXPECT_EXIT(
            {
                ExportFixture f{HwStage::Vertex};
                f.runtime_info.vs_outputs[0][0] = static_cast<VsOutput>(kind);
                f.translator.EmitExport(DecodeOne(Exp({13, 0x1})));
            },
            ExitedWithCode(23),
            StopPattern(fmt::format("Unreachable code!\nUnhandled output {} on attribute Position1",
                                    kind)));
    }
    // Target 32 is the first parameter, so the compressed flag alone causes this stop.
    EXPECT_EXIT(
        {
            ExportFixture f{HwStage::Vertex};
            f.translator.EmitExport(DecodeOne(Exp({32, 0x5, {0, 1, 0, 0}, true})));
        },
        ExitedWithCode(23),
        StopPattern("Assertion Failed!\nCompressed exports only supported for render targets"));
}

TEST(Export, TheValidMaskDiscardsPixelLanesOutsideExec) {
    for (const HwStage stage : {HwStage::Fragment, HwStage::Vertex}) {
        ExportFixture f{stage};
        f.eval.SetExecMask(0b0101);
        // Exec 0b0101 keeps lanes 0 and 2, so a pixel shader discards lanes 1 and 3 (0b1010).
        // Target 9 is the null target, which shows that the discard needs no colour write. In the
        // vertex stage the same flag discards nothing.
        f.Run({stage == HwStage::Fragment ? 9u : 12u, 0x1, {0, 1, 2, 3}, false, true});
        EXPECT_EQ(f.eval.DiscardedMask(), stage == HwStage::Fragment ? 0b1010u : 0u);
    }
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
