// Image and sampler declarations, read back through spirv-dis: the image type each T# gives
// (through the one T# reading the binding code shares), names, bindings and the binding advance
// of per-mip images; every module passes spirv-val.

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/stage_test_program.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace {

using namespace ZqTest;

/// The disassembly indexed: the text after "= " of every id definition, names and decorations.
struct Disassembly {
    std::map<std::string, std::string> definitions;
    std::map<std::string, std::string> ids_by_name;
    std::multimap<std::string, std::string> decorations;

    explicit Disassembly(const std::string& text) {
        std::istringstream lines{text};
        std::string line;
        const std::regex definition{R"re(^\s*(%\w+) = (.*)$)re"};
        const std::regex name{R"re(^\s*OpName (%\w+) "(.*)"$)re"};
        const std::regex decoration{R"re(^\s*OpDecorate (%\w+) (.*)$)re"};
        std::smatch m;
        while (std::getline(lines, line)) {
            if (std::regex_match(line, m, definition)) {
                definitions[m[1]] = m[2];
            } else if (std::regex_match(line, m, name)) {
                ids_by_name[m[2]] = m[1];
            } else if (std::regex_match(line, m, decoration)) {
                decorations.emplace(m[1], m[2]);
            }
        }
    }

    /// The operands of a definition after its opcode, split at spaces.
    std::vector<std::string> Operands(const std::string& id) const {
        std::istringstream words{definitions.at(id)};
        std::vector<std::string> result;
        std::string word;
        words >> word; // the opcode
        while (words >> word) {
            result.push_back(word);
        }
        return result;
    }
    std::string Binding(const std::string& name) const {
        const auto [first, last] = decorations.equal_range(ids_by_name.at(name));
        for (auto it = first; it != last; ++it) {
            if (it->second.starts_with("Binding ")) {
                return it->second.substr(8);
            }
        }
        return "none";
    }
    /// The variable's pointee: "OpTypeImage <sampled> <dim> ..." (with "[N]" prepended for an
    /// array), the sampled type resolved to its definition.
    std::string ImageOf(const std::string& name) const {
        const std::string pointer = Operands(ids_by_name.at(name)).at(0);
        std::string type = Operands(pointer).at(1);
        std::string prefix;
        if (definitions.at(type).starts_with("OpTypeArray")) {
            const std::vector<std::string> array = Operands(type);
            prefix = "[" + Operands(array[1]).back() + "] ";
            type = array[0];
        }
        std::vector<std::string> image = Operands(type);
        image[0] = definitions.at(image[0]);
        std::string text = prefix;
        for (const std::string& word : image) {
            text += word + " ";
        }
        return text.substr(0, text.size() - 1);
    }
};

::Shader::ImageResource Located(const std::array<u32, 8>& words) {
    ::Shader::ImageResource image{};
    image.sharp.constants = words;
    return image;
}

std::array<u32, 8> Tsharp(u32 type, u32 data_format, u32 number_format, u32 depth = 0,
                          u32 base_level = 0, u32 last_level = 0) {
    return {0, data_format << 20 | number_format << 26, 3 | 3 << 14,
            0xFAC | base_level << 12 | last_level << 16 | type << 28, depth, 0, 0, 0};
}

std::string EmitAndDisassemble(StageProgram& p, ::Shader::Backend::Bindings& left) {
    p.Add(p.b, ::Shader::IR::Opcode::Epilogue);
    p.Syntax({BlockNode(p.b), ReturnNode()});
    p.CollectInfo();
    const std::vector<u32> words = p.Emit();
    left = p.bindings;
    const ToolResult valid = ValidateSpirv(words);
    EXPECT_TRUE(valid.Ok()) << valid.output;
    const ToolResult text = DisassembleSpirv(words);
    EXPECT_TRUE(text.Ok()) << text.output;
    return text.output;
}

TEST(ImageDeclarations, TypesFollowTheEffectiveTsharp) {
    StageProgram p{HwStage::Compute, SwStage::Compute};
    p.bindings.descriptor_binding = 3;
    // 0: an unlocated T# is the null image, a sampled 2D float image.
    ::Shader::ImageResource unlocated{};
    unlocated.sharp.location_mask = 0xFF;
    unlocated.sharp.locations.fill(::Shader::UNFLATTENED_LOCATION);
    p.info.images.push_back(unlocated);
    // 1: depth compare on 8_8_8_8 uint: the null depth image (float).
    ::Shader::ImageResource depth = Located(Tsharp(9, 10, 4));
    depth.is_depth = 1;
    p.info.images.push_back(depth);
    // 2: CubeAsArray, read with the array flag: a 2D array (six layers per cube). Without the
    // flag it is viewed as one layer, like every other array; the coordinates and the bound
    // view follow the same rule.
    ::Shader::ImageResource cube = Located(Tsharp(11, 10, 0));
    cube.pattern = ::Shader::SharpPattern::CubeAsArray;
    cube.is_array = 1;
    p.info.images.push_back(cube);
    // 3: a multisampled array without the array flag: 2D multisampled.
    p.info.images.push_back(Located(Tsharp(15, 10, 0)));
    // 4: written, mips from an operand, levels 2 to 5: four storage views.
    ::Shader::ImageResource per_mip = Located(Tsharp(9, 10, 0, 0, 2, 5));
    per_mip.is_written = 1;
    per_mip.mip_kind = 1;
    p.info.images.push_back(per_mip);
    // 5: unorm 32_32_32_32 is read as integers; 6: a 2D array without the flag is 2D.
    p.info.images.push_back(Located(Tsharp(9, 14, 0)));
    p.info.images.push_back(Located(Tsharp(13, 10, 5, 3)));
    p.info.samplers.resize(2);
    ::Shader::Backend::Bindings left{};
    const Disassembly d{EmitAndDisassemble(p, left)};

    EXPECT_EQ(d.ImageOf("cs_img0"), "OpTypeFloat 32 2D 0 0 0 1 Unknown");
    EXPECT_EQ(d.ImageOf("cs_img1"), "OpTypeFloat 32 2D 0 0 0 1 Unknown");
    EXPECT_EQ(d.ImageOf("cs_img2"), "OpTypeFloat 32 2D 0 1 0 1 Unknown");
    EXPECT_EQ(d.ImageOf("cs_img3"), "OpTypeFloat 32 2D 0 0 1 1 Unknown");
    EXPECT_EQ(d.ImageOf("cs_img4"), "[4] OpTypeFloat 32 2D 0 0 0 2 Unknown");
    EXPECT_EQ(d.ImageOf("cs_img5"), "OpTypeInt 32 0 2D 0 0 0 1 Unknown");
    EXPECT_EQ(d.ImageOf("cs_img6"), "OpTypeInt 32 1 2D 0 0 0 1 Unknown");
    const std::vector<std::pair<std::string, std::string>> bindings{
        {"cs_img0", "3"}, {"cs_img1", "4"},  {"cs_img2", "5"},   {"cs_img3", "6"},
        {"cs_img4", "7"}, {"cs_img5", "11"}, {"cs_img6", "12"},  {"cs_samp0", "13"},
        {"cs_samp1", "14"}};
    for (const auto& [name, binding] : bindings) {
        EXPECT_EQ(d.Binding(name), binding) << name;
    }
    EXPECT_EQ(left.descriptor_binding, 15u);
}

TEST(ImageDeclarations, FragmentImagesAndSamplersTakeConsecutiveBindings) {
    StageProgram p{HwStage::Fragment, SwStage::Fragment};
    p.bindings.descriptor_binding = 7;
    p.info.images.push_back(Located(Tsharp(9, 10, 0)));
    p.info.images.push_back(Located(Tsharp(10, 4, 7)));
    p.info.samplers.resize(3);
    ::Shader::Backend::Bindings left{};
    const Disassembly d{EmitAndDisassemble(p, left)};
    EXPECT_EQ(d.ImageOf("fs_img1"), "OpTypeFloat 32 3D 0 0 0 1 Unknown");
    const std::vector<std::pair<std::string, std::string>> bindings{
        {"fs_img0", "7"}, {"fs_img1", "8"}, {"fs_samp0", "9"}, {"fs_samp1", "10"},
        {"fs_samp2", "11"}};
    for (const auto& [name, binding] : bindings) {
        EXPECT_EQ(d.Binding(name), binding) << name;
    }
    EXPECT_EQ(left.descriptor_binding, 12u);
}

TEST(ImageDeclarationsDeathTest, AMultisampledArrayUsedAsAnArrayStops) {
    const auto emit = [] {
        StageProgram p{HwStage::Compute, SwStage::Compute};
        ::Shader::ImageResource image = Located(Tsharp(15, 10, 0));
        image.is_array = 1;
        p.info.images.push_back(image);
        ::Shader::Backend::Bindings left{};
        EmitAndDisassemble(p, left);
    };
    EXPECT_EXIT(emit(), testing::ExitedWithCode(23),
        ::Shader::IR::Testing::StopPattern("Unreachable code!\nInvalid texture type Color2DMsaaArray"));
}

} // namespace
