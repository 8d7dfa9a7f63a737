// The clip-distance discard fragment shader.

#include <string>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"

namespace {

/// The module graphics pipelines use.
std::string Build(std::vector<std::pair<u8, u8>> components, std::vector<u32>* words = nullptr) {
    // Each pair is a component followed by its location, as the plane names expected below show:
    // {2, 1} gives plane 1 * 4 + 2 = 6.
    const std::vector<u32> assembled =
        Shader::Backend::SPIRV::BuildDiscardShader(std::move(components));
    // Validation sits in this helper so that each module a test builds is checked, including the
    // empty one.
    const ZqTest::ToolResult val = ZqTest::ValidateSpirv(assembled, "vulkan1.2");
    EXPECT_TRUE(val.Ok()) << val.output;
    if (words) {
        *words = assembled;
    }
    return ZqTest::DisassembleSpirv(assembled).output;
}

using ZqTest::Count;

TEST(DiscardShader, OneLocationTwoComponents) {
    const std::string dis = Build({{0, 0}, {1, 0}});
    // The quotation marks are part of the search, otherwise ccdist0 would also be counted inside
    // ccdist0_in.
    EXPECT_EQ(Count(dis, "\"ccdist0_in\""), 1u);
    EXPECT_EQ(Count(dis, "\"ccdist0\""), 1u);
    EXPECT_EQ(Count(dis, "\"ccdist1_in\""), 0u);
    EXPECT_LT(dis.find("\"plane0\""), dis.find("\"plane1\""));
    // One comparison and one demote for each of the two components, although they share a single
    // input.
    EXPECT_EQ(Count(dis, "OpDemoteToHelperInvocation"), 2u);
    EXPECT_EQ(Count(dis, "OpFOrdLessThan"), 2u);
    EXPECT_NE(dis.find("OpExtension \"SPV_EXT_demote_to_helper_invocation\""), std::string::npos);
    EXPECT_NE(dis.find("OriginUpperLeft"), std::string::npos);
}

TEST(DiscardShader, TwoLocationsNumberTheirInputsAndPlanes) {
    // Inputs are numbered by order of use and not by location: locations 1 and 2 become ccdist0_in
    // and ccdist1_in, while the planes keep their absolute numbers 6 and 8.
    const std::string dis = Build({{2, 1}, {0, 2}});
    EXPECT_EQ(Count(dis, "\"ccdist0_in\""), 1u);
    EXPECT_EQ(Count(dis, "\"ccdist1_in\""), 1u);
    EXPECT_NE(dis.find("\"plane6\""), std::string::npos);
    EXPECT_NE(dis.find("\"plane8\""), std::string::npos);
    EXPECT_NE(dis.find("Location 1"), std::string::npos);
    EXPECT_NE(dis.find("Location 2"), std::string::npos);
}

TEST(DiscardShader, NoDistancesOnlyReturns) {
    const std::string dis = Build({});
    EXPECT_EQ(Count(dis, "OpVariable"), 0u);
    EXPECT_EQ(Count(dis, "OpDemoteToHelperInvocation"), 0u);
}

TEST(DiscardShaderDeathTest, ThreeLocationsStop) {
    // The limit counts distinct locations, not components. The death test runs Build in a child
    // process, so its exit with code 23 leaves the test runner alive, and the message is matched
    // against the child's stderr.
    EXPECT_EXIT(Build({{0, 0}, {0, 1}, {0, 2}}), testing::ExitedWithCode(23),
                "Assertion Failed!\nmore than 2 clip planes locations");
}

} // namespace
