// The toggle-file watcher's pass: the live mask is the start-up mask OR the file's number, and a
// new value is published (and printed) only when it changes.

#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/startup_switches.h"
#include "common/temp_dir.h"
#include "core/memory/toggle_file.h"

namespace {

void WriteFile(const std::string& path, const char* text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text, file);
    std::fclose(file);
}

TEST(ToggleFile, PublishesTheStartUpMaskOrTheFileNumberWhenItChanges) {
    auto& mask = Common::GetDisabledOptimizationsMask();
    const u64 start_up = mask.startup;
    TestSupport::TempDir dir;
    const std::string path = (dir.Path() / "toggle").string();
    std::optional<u64> last;

    struct Step {
        const char* contents; // null: no file
        u64 number;
        bool prints;
    };
    const Step steps[] = {
        {nullptr, 0, true},     // the first pass always publishes
        {"junk", 0, false},     // a failed scan counts as 0: unchanged
        {"4096\n", 4096, true}, // decimal
        {"4096 trailing", 4096, false},
        {"", 0, true},
    };
    for (const Step& step : steps) {
        if (step.contents != nullptr) {
            WriteFile(path, step.contents);
        }
        ::testing::internal::CaptureStdout();
        Core::ToggleFilePass(path, last);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        const u64 expected = start_up | step.number;
        EXPECT_EQ(mask.live.load(), expected) << (step.contents ? step.contents : "(none)");
        EXPECT_EQ(printed,
                  step.prints
                      ? "Runtime: disabled optimizations mask=" + std::to_string(expected) + "\n"
                      : "")
            << (step.contents ? step.contents : "(none)");
    }
    mask.live.store(start_up);
}

} // namespace
