// The host side of frame dumps on a scratch directory: the trigger is honoured only as a regular
// file and once per creation, names carry at least three digits and are refused past 511 bytes,
// the directory is made when missing, an existing file (or a link in its place) is replaced
// whole, and every failure prints one "Frame dump:" line.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "video_core/renderer_vulkan/presenter/frame_dump.h"

namespace {

namespace fs = std::filesystem;

class FrameDumpFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = std::string{"zq_frame_dump_"} + std::to_string(::getpid()) + "_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root = fs::temp_directory_path() / name;
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    static void Touch(const fs::path& path) { std::ofstream{path} << "x"; }
    static std::string Contents(const fs::path& path) {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    /// The names in the directory.
    std::vector<std::string> Names(const fs::path& directory) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator{directory}) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root;
};

TEST_F(FrameDumpFiles, TheTriggerIsTakenOncePerCreationAndOnlyAsARegularFile) {
    const fs::path trigger = root / "dump.now";
    Vulkan::FrameDumpTrigger take{trigger.string()};
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(take.Take()) << "no trigger file";
    // Created twice between two flips: one frame.
    Touch(trigger);
    Touch(trigger);
    EXPECT_TRUE(take.Take());
    EXPECT_FALSE(fs::exists(trigger));
    EXPECT_FALSE(take.Take());

    // A link to a regular file, and a directory, are refused and left in place; reported once.
    Touch(root / "target");
    fs::create_symlink(root / "target", trigger);
    EXPECT_FALSE(take.Take());
    EXPECT_FALSE(take.Take());
    EXPECT_TRUE(fs::is_symlink(trigger));
    EXPECT_TRUE(fs::exists(root / "target"));
    fs::remove(trigger);
    EXPECT_FALSE(take.Take());
    fs::create_directory(trigger);
    EXPECT_FALSE(take.Take());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Frame dump: trigger " + trigger.string() +
                       " is not a regular file; ignored\nFrame dump: trigger " + trigger.string() +
                       " is not a regular file; ignored\n");

    Vulkan::FrameDumpTrigger off{std::nullopt};
    EXPECT_FALSE(off.Take());
}

TEST_F(FrameDumpFiles, NamesCarryAtLeastThreeDigitsAndAreRefusedPastTheirBuffer) {
    EXPECT_EQ(Vulkan::DumpFilePath("out/dump", "display", 0, 1280, 720),
              "out/dump/display_000_1280x720.raw");
    EXPECT_EQ(Vulkan::DumpFilePath("d", "output", 1000, 1920, 1080), "d/output_1000_1920x1080.raw");
    // "/output_000_1x1.raw" is 19 bytes: a directory of 492 fits exactly, one more does not.
    const std::string fits(492, 'a');
    EXPECT_EQ(Vulkan::DumpFilePath(fits, "output", 0, 1, 1)->size(), 511u);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Vulkan::DumpFilePath(fits + "a", "output", 0, 1, 1), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Frame dump: file name of 512 bytes is longer than 511; output image not dumped\n");

    {
        const TestSupport::ScopedEnv empty{"ZQ_DUMP_DIR", ""};
        EXPECT_EQ(Vulkan::DumpDirectory(), "out/dump");
    }
    {
        const TestSupport::ScopedEnv unset{"ZQ_DUMP_DIR", nullptr};
        EXPECT_EQ(Vulkan::DumpDirectory(), "out/dump");
    }
    const TestSupport::ScopedEnv set{"ZQ_DUMP_DIR", "/tmp/frames"};
    EXPECT_EQ(Vulkan::DumpDirectory(), "/tmp/frames");
}

TEST_F(FrameDumpFiles, FilesAreWrittenWholeIntoANewDirectoryAndReplaceEarlierOnes) {
    const fs::path directory = root / "new" / "dump";
    const std::string path = (directory / "display_000_2x1.raw").string();
    const std::vector<u8> first{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(Vulkan::WriteDumpFile(path, first));
    EXPECT_EQ(Contents(path), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(Names(directory), std::vector<std::string>{"display_000_2x1.raw"});

    // A second run's dump of the same name: the new bytes, whole, even when shorter.
    const std::vector<u8> second{9, 9, 9, 9};
    ASSERT_TRUE(Vulkan::WriteDumpFile(path, second));
    EXPECT_EQ(Contents(path), std::string(4, '\x09'));
    EXPECT_EQ(Names(directory), std::vector<std::string>{"display_000_2x1.raw"})
        << "no temporary file stays behind";

    // A link where the dump goes is replaced by the dump; its target is left alone.
    const fs::path target = root / "target";
    Touch(target);
    const fs::path link = directory / "output_000_1x1.raw";
    fs::create_symlink(target, link);
    ASSERT_TRUE(Vulkan::WriteDumpFile(link.string(), second));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(Contents(link), std::string(4, '\x09'));
    EXPECT_EQ(Contents(target), "x");

    // A file where the directory should be, and a directory where the file should be.
    ::testing::internal::CaptureStdout();
    Touch(root / "blocked");
    EXPECT_FALSE(Vulkan::WriteDumpFile((root / "blocked" / "output_000_1x1.raw").string(), first));
    const fs::path occupied = directory / "display_001_2x1.raw";
    fs::create_directory(occupied);
    EXPECT_FALSE(Vulkan::WriteDumpFile(occupied.string(), first));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Frame dump: cannot create directory " + (root / "blocked").string()), 0u)
        << out;
    EXPECT_NE(out.find("Frame dump: cannot put " + occupied.string() + " in place: "),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    EXPECT_EQ(Names(directory), (std::vector<std::string>{"display_000_2x1.raw",
                                                          "display_001_2x1.raw",
                                                          "output_000_1x1.raw"}));
}

} // namespace
