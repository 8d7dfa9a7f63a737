// Shader dumps and the patch look-up in a temporary user directory. The dump switch is read once
// per process, so its values run in fresh processes.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "video_core/cache_storage/storage_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_dump.h"

namespace {

using namespace StorageTest;
using Shader::HwStage;
using ::testing::ExitedWithCode;

// Runs shader dumping and the patch look-up against real files and compares names and bytes on
// disk. DumpAndLookUp and DumpIntoAFile are bodies of death tests: they set the environment
// variable, call the dumper and report through their exit code, so each starts with the switch not
// yet read. The patch look-up test does not depend on the switch and runs in the test process
// itself. The path is asked for on each call, so it follows the user directory then in force.
fs::path ShaderDir() {
    return Common::GetUserPath(Common::ShaderDir);
}

const std::vector<u32> Code{0xbeefcafe, 0x00000001, 0x07230203};

// The words of Code in little-endian order: 0x07230203 becomes 03 02 23 07.
std::vector<u8> CodeBytes() {
    return {0xfe, 0xca, 0xef, 0xbe, 1, 0, 0, 0, 3, 2, 0x23, 7};
}

struct SwitchCase {
    const char* value; // nullptr: unset
    bool on;
};

class ShaderDumpSwitch : public UserDirTest, public ::testing::WithParamInterface<SwitchCase> {};

// Exit 0: the dumps are there exactly when the switch is on, and the patch look-up made its
// directory either way.
[[noreturn]] void DumpAndLookUp(const SwitchCase& c) {
    // The variable must be settled before the first DumpShader call, because later changes would
    // not be seen.
    if (c.value != nullptr) {
        setenv("ZQ_DUMP_SHADERS", c.value, 1);
    } else {
        unsetenv("ZQ_DUMP_SHADERS");
    }
    Vulkan::DumpShader(Code, 0x1234, HwStage::Fragment, 1, "bin");
    Vulkan::DumpShader(Code, 0x1234, HwStage::Fragment, 1, "spv");
    const bool patch_absent = !Vulkan::FindShaderPatch(0x1234, HwStage::Fragment, 1, "spv");
    const fs::path dumps = ShaderDir() / "dumps";
    // With the switch off, not even the directory may appear.
    const bool dumped = fs::exists(dumps);
    bool right = patch_absent && fs::is_directory(ShaderDir() / "patch") && dumped == c.on;
    if (c.on) {
        // The whole listing is compared, so a stray file fails too. A name is the stage prefix,
        // the hash as 16 hex digits, the permutation and the extension.
        right = right &&
                Listing(dumps) == std::vector<std::string>{"fs_0x0000000000001234_1.bin",
                                                           "fs_0x0000000000001234_1.spv"} &&
                ReadBytes(dumps / "fs_0x0000000000001234_1.spv") == CodeBytes();
    }
    std::exit(right ? 0 : 1);
}

TEST_P(ShaderDumpSwitch, DumpsOnlyWhenOn) {
    // Declared before EXPECT_EXIT so that it is in force when the child process starts.
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(DumpAndLookUp(GetParam()), ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Values, ShaderDumpSwitch,
                         ::testing::Values(SwitchCase{"yes", true}, SwitchCase{"1", true},
                                           SwitchCase{nullptr, false}, SwitchCase{"0", false},
                                           SwitchCase{"no", false}, SwitchCase{"false", false}));

class ShaderFiles : public UserDirTest {};

[[noreturn]] void DumpIntoAFile() {
    // The switch has to be on here, or neither failure would be reached and the expected log would
    // be missing.
    setenv("ZQ_DUMP_SHADERS", "t", 1);
    // "dumps" is a file: the directory cannot be made; a target that is a directory cannot be
    // opened. Both are logged and dropped.
    WriteBytes(ShaderDir() / "dumps", {1});
    Vulkan::DumpShader(Code, 0x1, HwStage::Vertex, 0, "bin");
    fs::remove(ShaderDir() / "dumps");
    fs::create_directories(ShaderDir() / "dumps" / "vs_0x0000000000000001_0.bin");
    Vulkan::DumpShader(Code, 0x1, HwStage::Vertex, 0, "bin");
    // After two dropped dumps a third must still succeed, so a failure does not turn dumping off.
    // The extension may itself contain a dot.
    Vulkan::DumpShader(Code, 0x2, HwStage::Compute, 3, "copy.bin");
    std::exit(fs::exists(ShaderDir() / "dumps" / "cs_0x0000000000000002_3.copy.bin") ? 0 : 1);
}

TEST_F(ShaderFiles, UnwritableDumpIsLoggedAndDropped) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(DumpIntoAFile(), ExitedWithCode(0),
                "Cannot create the shader directory(.|\n)*Failed to open the file");
}

TEST_F(ShaderFiles, PatchLookUpReadsWholeWordsOrNothing) {
    fs::create_directories(ShaderDir() / "patch");
    // Ten bytes hold two whole words, 1 and 2; the two trailing 0xff bytes are dropped.
    WriteBytes(ShaderDir() / "patch" / "vs_0x00000000000000ab_2.spv",
               {1, 0, 0, 0, 2, 0, 0, 0, 0xff, 0xff});
    const auto ten_bytes = Vulkan::FindShaderPatch(0xab, HwStage::Vertex, 2, "spv");
    ASSERT_TRUE(ten_bytes.has_value());
    EXPECT_EQ(*ten_bytes, (std::vector<u32>{1, 2}));

    // An empty file is a patch that was found but has no words, which differs from no patch at
    // all.
    WriteBytes(ShaderDir() / "patch" / "ls_0x00000000000000ab_0.spv", {});
    EXPECT_EQ(Vulkan::FindShaderPatch(0xab, HwStage::Local, 0, "spv"), std::vector<u32>{});

    // A directory under the patch's name counts as no patch.
    fs::create_directories(ShaderDir() / "patch" / "hs_0x00000000000000ab_0.spv");
    EXPECT_FALSE(Vulkan::FindShaderPatch(0xab, HwStage::Hull, 0, "spv").has_value());
    // The two links point at each other, so resolving the name fails with an error rather than
    // "not found"; the look-up must return empty and not throw.
    fs::create_symlink("loop.spv", ShaderDir() / "patch" / "gs_0x00000000000000ab_0.spv");
    fs::create_symlink("gs_0x00000000000000ab_0.spv", ShaderDir() / "patch" / "loop.spv");
    EXPECT_FALSE(Vulkan::FindShaderPatch(0xab, HwStage::Geometry, 0, "spv").has_value());
    EXPECT_FALSE(Vulkan::FindShaderPatch(0xcd, HwStage::Export, 0, "spv").has_value());
}

} // namespace
