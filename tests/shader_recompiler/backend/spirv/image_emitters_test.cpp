// Image emitters read back through spirv-dis: image operands and their order, constant and
// run-time offsets, the gather component, lod-query widening, the cube-face import, and the
// stops; the modules of valid forms pass spirv-val.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/stage_test_program.h"
#include "shader_recompiler/ir/image_inst_info.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace {

using namespace ZqTest;
using ::Shader::IR::ImageInstInfo;

// Packs the shared default for these tests into T# words. Word 1 holds the data format from bit 20
// and the number format from bit 26, word 2 the width and height minus one (3 and 3 << 14, so 4 x
// 4), word 3 the selects and the type from bit 28. The defaults give 0x00A00000 in word 1 and
// 0x90000FAC in word 3, a 2D 8_8_8_8 unorm image.
std::array<u32, 8> ColourTsharp(u32 type = 9, u32 data_format = 10, u32 number_format = 0) {
    return {0, data_format << 20 | number_format << 26, 3 | 3 << 14, 0xFAC | type << 28,
            0, 0, 0, 0};
}

/// A fragment program sampling image 0 through sampler 0, or a compute one; images bound from
/// constant T#s.
struct ImageProgram : StageProgram {
    explicit ImageProgram(HwStage hw = HwStage::Fragment, SwStage sw = SwStage::Fragment)
        : StageProgram{hw, sw} {}

    // Returns the new image's index, which instructions take as their first operand. The local
    // reference must not outlive the call, since a later emplace_back may move the vector's
    // elements.
    u32 AddImage(const std::array<u32, 8>& words, bool written = false, bool atomic = false) {
        ::Shader::ImageResource& image = info.images.emplace_back();
        image.sharp.constants = words;
        image.is_written = written ? 1 : 0;
        image.is_atomic = atomic ? 1 : 0;
        return static_cast<u32>(info.images.size() - 1);
    }
    IR::Inst* F32x2(float x, float y) {
        return Add(b, Opcode::CompositeConstructF32x2, {Value{x}, Value{y}});
    }
    // Takes Values rather than integers, so a component can be an immediate or another
    // instruction's result; the offset tests need both.
    IR::Inst* U32x2(Value x, Value y) {
        return Add(b, Opcode::CompositeConstructU32x2, {x, y});
    }
    /// Keeps a four-component result alive through a colour write.
    void Keep(IR::Inst* result) {
        Set(Attribute::RenderTarget0, V(Add(b, Opcode::CompositeExtractF32x4, {V(result), Value{0u}})));
    }
    static Value V(IR::Inst* inst) { return Value{inst}; }

    // Call once, after all instructions are added: the epilogue must end the block, and
    // CollectInfo must see the complete program before Emit runs. The death tests pass false
    // because they expect the process to exit instead of yielding a module.
    std::string Finish(bool validate = true) {
        Add(b, Opcode::Epilogue);
        Syntax({BlockNode(b), ReturnNode()});
        CollectInfo();
        const std::vector<u32> words = Emit();
        if (validate) {
            const ToolResult valid = ValidateSpirv(words);
            EXPECT_TRUE(valid.Ok()) << valid.output;
        }
        const ToolResult text = DisassembleSpirv(words);
        EXPECT_TRUE(text.Ok()) << text.output;
        return text.output;
    }
};

// Searches anywhere in the text, so a pattern need not cover a whole line. One that ends in \n
// also pins the end of the line and fails if further operands follow.
bool HasLine(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex{pattern});
}

TEST(ImageEmitters, SampleOperandsAndOffsets) {
    ImageProgram p;
    p.AddImage(ColourTsharp());
    p.info.samplers.resize(1);
    // Bias then a constant offset pair (1, -1): mask Bias|ConstOffset.
    IR::Inst* const offset = p.U32x2(Value{1u}, Value{0xFFFFFFFFu});
    p.Keep(p.Add(p.b, Opcode::ImageSampleImplicitLod,
                 {Value{0u}, ImageProgram::V(p.F32x2(0.5f, 0.5f)), Value{0.5f},
                  ImageProgram::V(offset)}));
    // A run-time offset: dropped by the explicit-lod sample, kept by the gather (component 2).
    IR::Inst* const runtime = p.U32x2(ImageProgram::V(p.Add(p.b, Opcode::GetUserData,
                                                              {Value{static_cast<::Shader::IR::ScalarReg>(0)}})),
                                      Value{0u});
    p.Keep(p.Add(p.b, Opcode::ImageSampleExplicitLod,
                 {Value{0u}, ImageProgram::V(p.F32x2(0.5f, 0.5f)), Value{1.0f},
                  ImageProgram::V(runtime)}));
    // The component travels in the instruction's flags, through Raw(), and not as an operand.
    ImageInstInfo gather{};
    gather.gather_component = 2;
    p.Keep(p.Add(p.b, Opcode::ImageGather,
                 {Value{0u}, ImageProgram::V(p.F32x2(0.5f, 0.5f)), ImageProgram::V(runtime)},
                 gather.Raw()));
    // The lod query's two components, widened to four.
    p.Keep(p.Add(p.b, Opcode::ImageQueryLod, {Value{0u}, ImageProgram::V(p.F32x2(0.5f, 0.5f))}));
    const std::string text = p.Finish();

    // The three ids before the mask are the result type, sampled image and coordinates. SPIR-V
    // orders the operands after the mask by bit, lowest first, so the bias precedes the offset.
    EXPECT_TRUE(HasLine(text, R"(OpImageSampleImplicitLod %\w+ %\w+ %\w+ Bias\|ConstOffset %\w+ %\w+)"))
        << text;
    EXPECT_TRUE(HasLine(text, R"(OpConstantComposite %\w+ %\w+ %\w+)"));
    // An unsigned constant with the same bits would be printed as 4294967295.
    EXPECT_TRUE(HasLine(text, R"(OpConstant %\w+ -1\n)")) << "the offset's -1 is signed";
    // The newline straight after the Lod id shows that no offset operand was emitted.
    EXPECT_TRUE(HasLine(text, R"(OpImageSampleExplicitLod %\w+ %\w+ %\w+ Lod %\w+\n)")) << text;
    EXPECT_TRUE(HasLine(text, R"(OpImageGather %\w+ %\w+ %\w+ %\w+ Offset %\w+)")) << text;
    EXPECT_TRUE(HasLine(text, R"(OpImageQueryLod %\w+ )"));
}

TEST(ImageEmitters, StorageAccessesAndQueries) {
    ImageProgram p{HwStage::Compute, SwStage::Compute};
    // Without this flag the backend stops at an ImageRead with a level, as the death test below
    // checks.
    p.profile.supports_image_load_store_lod = true;
    // Number format 4 is uint: the compare-and-swap needs an integer image, and the written flag
    // makes it a storage image.
    const u32 storage = p.AddImage(ColourTsharp(9, 4, 4), true, true);
    // Neither written nor atomic, so it is declared as a sampled image, the kind the size and
    // level queries work on.
    const u32 sampled_array = p.AddImage(ColourTsharp(13, 4, 7));
    IR::Inst* const coords = p.U32x2(Value{1u}, Value{2u});
    IR::Inst* const texel = p.Add(p.b, Opcode::CompositeConstructF32x4,
                                  {Value{1.0f}, Value{2.0f}, Value{3.0f}, Value{4.0f}});
    // The empty operand leaves an optional slot unset, so Lod is the only image operand expected
    // in the output.
    p.Add(p.b, Opcode::ImageWrite,
          {Value{storage}, ImageProgram::V(coords), Value{1u}, {}, ImageProgram::V(texel)});
    IR::Inst* const read =
        p.Add(p.b, Opcode::ImageRead, {Value{storage}, ImageProgram::V(coords), Value{1u}, {}});
    IR::Inst* const old = p.Add(p.b, Opcode::ImageAtomicCmpSwap32,
                                {Value{storage}, ImageProgram::V(coords), Value{5u}, Value{6u}});
    IR::Inst* const size =
        p.Add(p.b, Opcode::ImageQueryDimensions, {Value{sampled_array}, Value{0u}, Value{true}});
    // Results to a buffer so nothing is dead.
    const u32 buffer = p.AddBuffer();
    p.Add(p.b, Opcode::StoreBufferU32,
          {Value{buffer}, Value{0u},
           ImageProgram::V(p.Add(p.b, Opcode::CompositeExtractU32x4, {ImageProgram::V(size), Value{3u}}))});
    p.Add(p.b, Opcode::StoreBufferU32, {Value{buffer}, Value{1u}, ImageProgram::V(old)});
    p.Add(p.b, Opcode::StoreBufferF32,
          {Value{buffer}, Value{2u},
           ImageProgram::V(p.Add(p.b, Opcode::CompositeExtractF32x4, {ImageProgram::V(read), Value{0u}}))});
    // The buffer also receives a float store, so F32 has to join its used types before Finish
    // emits the declarations.
    p.info.buffers[buffer].used_types |= static_cast<u32>(IR::Type::F32);
    // Level operands need the AMD extension, which the validator knows but lavapipe lacks.
    const std::string text = p.Finish(true);

    EXPECT_TRUE(HasLine(text, R"(OpImageWrite %\w+ %\w+ %\w+ Lod %\w+\n)")) << text;
    EXPECT_TRUE(HasLine(text, R"(OpImageRead %\w+ %\w+ %\w+ Lod %\w+\n)")) << text;
    // SPIR-V atomics work on pointers, so an image atomic first needs a pointer to its texel.
    EXPECT_TRUE(HasLine(text, R"(OpImageTexelPointer)"));
    EXPECT_TRUE(HasLine(text, R"(OpAtomicCompareExchange)"));
    EXPECT_TRUE(HasLine(text, R"(OpImageQuerySizeLod %\w+ %\w+ %\w+)")) << text;
    EXPECT_TRUE(HasLine(text, R"(OpImageQueryLevels)"));
}

TEST(ImageEmitters, CubeFaceIndexImportsTheAmdSetOnce) {
    ImageProgram p{HwStage::Compute, SwStage::Compute};
    p.profile.supports_amd_gcn_shader = true;
    const u32 buffer = p.AddBuffer(static_cast<u32>(IR::Type::F32));
    // Two uses are needed to show that the import is shared; the differing z (0, then 1) keeps
    // their coordinates distinct.
    for (u32 i = 0; i < 2; ++i) {
        IR::Inst* const coords = p.Add(p.b, Opcode::CompositeConstructF32x3,
                                       {Value{1.0f}, Value{0.5f}, Value{static_cast<float>(i)}});
        p.Add(p.b, Opcode::StoreBufferF32,
              {Value{buffer}, Value{i},
               ImageProgram::V(p.Add(p.b, Opcode::CubeFaceIndex, {ImageProgram::V(coords)}))});
    }
    const std::string text = p.Finish();
    EXPECT_EQ(Count(text, "OpExtInstImport \"SPV_AMD_gcn_shader\""), 1u) << text;
    // One instruction for each use, against the single import above.
    EXPECT_EQ(Count(text, "CubeFaceIndexAMD"), 2u) << text;
}

// EXPECT_EXIT runs its statement in a child process, so each lambda builds its whole program there
// and the exit does not end the test run. Both the exit code 23 and the message must match.
TEST(ImageEmittersDeathTest, FormsTheBackendCannotEmitStop) {
    // The profile keeps its default here, without supports_image_load_store_lod, so the level
    // operand 1 is what makes the backend stop.
    const auto storage_read_with_lod = [] {
        ImageProgram p{HwStage::Compute, SwStage::Compute};
        p.AddImage(ColourTsharp(9, 4, 4), true);
        p.Add(p.b, Opcode::ImageRead,
              {Value{0u}, ImageProgram::V(p.U32x2(Value{1u}, Value{2u})), Value{1u}, {}});
        p.Finish(false);
    };
    EXPECT_EXIT(storage_read_with_lod(), testing::ExitedWithCode(23),
                ::Shader::IR::Testing::StopPattern("Unreachable code!\nUnsupported ImageRead with Lod"));
    const auto increment = [] {
        ImageProgram p{HwStage::Compute, SwStage::Compute};
        // The image is uint, written and atomic, as in the compare-and-swap test that emits
        // successfully, which leaves the increment opcode itself as the reason to stop.
        p.AddImage(ColourTsharp(9, 4, 4), true, true);
        p.Add(p.b, Opcode::ImageAtomicInc32,
              {Value{0u}, ImageProgram::V(p.U32x2(Value{1u}, Value{2u})), Value{1u}});
        p.Finish(false);
    };
    EXPECT_EXIT(increment(), testing::ExitedWithCode(23),
                ::Shader::IR::Testing::StopPattern("Unreachable code!\nSPIR-V Instruction"));
}

} // namespace
