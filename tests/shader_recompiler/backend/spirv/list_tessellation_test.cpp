// The rectangle-list and quad-list tessellation stages as modules: spirv-val on every kind, and
// the inputs they forward.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/emit_spirv_list_tessellation.h"

namespace {

using Shader::Backend::SPIRV::EmitListTessellationShader;
using Shader::Backend::SPIRV::ListTessellationKind;

using ZqTest::Count;

// Inputs 0 (a default, not flat: the fragment stage supplies a constant) and the others; with the
// clip attribute counted last among the inputs, it travels at location 0 and the parameters at 1
// plus their index, where the fragment stage reads them.
TEST(ListTessellation, ForwardsTheFragmentStagesInputsAtItsLocations) {
    for (const u32 clip : {0u, 1u}) {
        Shader::RuntimeInfo fs;
        fs.num_fs_inputs = 3 + clip;
        fs.clip_attribute_count = clip;
        fs.fs_inputs[0] = {2, 1, 0, 3};
        fs.fs_inputs[1] = {3, 1, 1, 0};
        fs.fs_inputs[2] = {5, 0, 0, 0};
        for (const auto kind :
             {ListTessellationKind::RectListControl, ListTessellationKind::QuadListControl,
              ListTessellationKind::QuadEvaluation}) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<u32>(kind) << " clip " << clip);
            const auto words = EmitListTessellationShader(kind, fs);
            const ZqTest::ToolResult val = ZqTest::ValidateSpirv(words, "vulkan1.2");
            const std::string dis = ZqTest::DisassembleSpirv(words).output;
            EXPECT_TRUE(val.Ok()) << val.output << dis;
            // Each forwarded input has an input and an output at its location.
            const std::vector<u32> expected =
                clip ? std::vector<u32>{0, 4, 6} : std::vector<u32>{3, 5};
            EXPECT_EQ(Count(dis, " Location "), 2 * expected.size()) << dis;
            for (const u32 location : expected) {
                EXPECT_EQ(Count(dis, " Location " + std::to_string(location) + "\n"), 2u)
                    << location;
            }
        }
    }
}

TEST(ListTessellation, StageModes) {
    Shader::RuntimeInfo fs;
    const std::string control = ZqTest::DisassembleSpirv(
        EmitListTessellationShader(ListTessellationKind::QuadListControl, fs)).output;
    EXPECT_TRUE(std::regex_search(control, std::regex{"OpExecutionMode %[0-9]+ OutputVertices 4"}))
        << control;
    EXPECT_NE(control.find("TessellationControl"), std::string::npos);
    const std::string evaluation = ZqTest::DisassembleSpirv(
        EmitListTessellationShader(ListTessellationKind::QuadEvaluation, fs)).output;
    for (const char* mode : {"Quads", "SpacingEqual", "VertexOrderCw"}) {
        EXPECT_NE(evaluation.find(mode), std::string::npos) << mode;
    }
    EXPECT_EQ(evaluation.find("PointMode"), std::string::npos);
}

} // namespace
