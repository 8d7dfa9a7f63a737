// The GPU layer's entry on recording parts: its step order, what it makes of the parameters and
// the environment, and what it leaves in the process. The entry sets process-wide state once, so
// every run happens in a freshly started copy of this program.

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/elf_info.h"
#include "common/fresh_process.h"
#include "common/hle_symbol.h"
#include "common/ui_state.h"
#include "core/libraries/gnmdriver/sdk_version.h"
#include "gpu/shim/window.h"
#include "gpu/shim/zqgpu.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using TestSupport::SetEnv;
using ::testing::ExitedWithCode;

// Records each part's call with what the process looked like at that moment.
class RecordingParts final : public Zqgpu::GpuLayerParts, public Ui::UiServices {
public:
    // One entry per step in call order; tests compare the whole list or index into it.
    std::vector<std::string> steps;
    // Taken when the object is constructed, before the entry runs, so later counts can be checked
    // as differences from it, whatever was registered earlier.
    std::size_t records_at_start = HleSymbols().size();
    std::size_t records_at_presenter = 0;
    std::size_t records_at_video_out = 0;
    u32 sdk_at_presenter = 0;
    u32 sdk_at_video_out = 0;
    bool processor_at_presenter = false;
    bool window_was_published = false;

    void LoadSettings() override { steps.push_back("settings"); }
    std::string GetSettingValue(const std::string&) override { return {}; }
    void SetMenuOpen(bool) override {}
    void SetPadBinding(bool, s32, u32) override {}
    void StoreBindingSettings() override {}
    void ReleaseChoicePictures() override {}

    void StartWindowThread(std::string title, u32 width, u32 height) override {
        // The process state is read inside the call and folded into the step's text. The expected
        // string therefore also proves that the title information and the user directory were set
        // before the window was requested.
        const Common::ElfInfo& info = Common::ElfInfo::Instance();
        const char* user_dir = std::getenv("ZQ_GPU_USER_DIR");
        steps.push_back("window " + title + " " + std::to_string(width) + "x" +
                        std::to_string(height) + " info " + (info.initialized ? "set" : "unset") +
                        " '" + info.game_serial + "' '" + info.title + "' user " +
                        (user_dir ? user_dir : "(unset)"));
        // The window is published from another thread, so the entry has to wait for it before it
        // can hand it to the presenter. The thread is detached and owns its title, because the
        // parameter is gone once this call returns. The step text above must be built before the
        // title is moved.
        std::thread{[title = std::move(title), width, height] {
            Frontend::PublishWindow(new Frontend::WindowSDL(title, width, height));
        }}.detach();
    }
    void BuildPresenter(Frontend::WindowSDL& window, AmdGpu::Liverpool& gpu) override {
        steps.push_back("presenter");
        // Addresses are compared, not contents: the presenter must receive the very window that
        // was published and the very processor that the global getter returns.
        window_was_published = &window == Frontend::GetWindow();
        processor_at_presenter = &gpu == Zqgpu::GetCommandProcessor();
        records_at_presenter = HleSymbols().size();
        sdk_at_presenter = Libraries::GnmDriver::SdkVersion();
    }
    void BuildVideoOut(u32 width, u32 height, AmdGpu::Liverpool&) override {
        // This size is the internal one, which is independent of the window size recorded above.
        steps.push_back("video-out " + std::to_string(width) + "x" + std::to_string(height));
        records_at_video_out = HleSymbols().size();
        sdk_at_video_out = Libraries::GnmDriver::SdkVersion();
    }
};

// Runs the entry on recording parts, lets `check` look at the result and ends the process with
// status 0 when no expectation failed. Failures are printed on standard error, where the death
// test shows them.
template <typename Check>
[[noreturn]] void RunEntry(const Runtime::GpuInitParams& params, Check check) {
    // Done before the first expectation, so that no failure message goes to the old standard
    // output.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    RecordingParts parts;
    // Registered before the entry runs. The pointer stays valid to the end because this function
    // leaves only through _Exit, so `parts` is never destroyed.
    Ui::SetUiServices(&parts);
    EXPECT_EQ(Zqgpu::InitGpuLayer(params, parts), 0);
    check(parts);
    std::fflush(nullptr);
    // No destructors or exit handlers run, so the detached window thread cannot meet objects that
    // are being torn down.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

class GpuEntry : public ::testing::Test {
protected:
    // Clears the variables these tests depend on, so values from the caller's shell cannot change
    // a result. A test sets its own values afterwards, before it starts the entry.
    void SetUp() override {
        for (const char* name : {"ZQ_GPU_USER_DIR", "ZQ_COPY_GPU_BUFFERS", "ZQ_INTERNAL_WIDTH",
                                 "ZQ_INTERNAL_HEIGHT"}) {
            SetEnv(name, nullptr);
        }
    }
    // Held as a member so that it covers the whole test body, including tests that start several
    // children.
    TestSupport::FreshProcess fresh_;
};

TEST_F(GpuEntry, RunsItsStepsInOrderWithDefaultsForMissingTexts) {
    // Null texts exercise the fallbacks: the window title becomes "zqport" and the serial
    // 'UNKNOWN', while the recorded game title stays empty. The window takes 1280x720 from here,
    // but video out still gets 1920x1080.
    const Runtime::GpuInitParams params{.title = nullptr,
                                        .title_id = nullptr,
                                        .user_directory = "users/one",
                                        .sdk_version = 0x04508001,
                                        .attributes = 7,
                                        .width = 1280,
                                        .height = 720};
    EXPECT_EXIT(RunEntry(params,
                         [](const RecordingParts& parts) {
                             const std::vector<std::string> expected{
                                 "settings",
                                 "window zqport 1280x720 info set 'UNKNOWN' '' user users/one",
                                 "presenter", "video-out 1920x1080"};
                             EXPECT_EQ(parts.steps, expected);
                             // The presenter comes after the command processor and before the
                             // SDK version and the registrations; video out after the 254
                             // driver records, before its own 30.
                             EXPECT_TRUE(parts.window_was_published);
                             EXPECT_TRUE(parts.processor_at_presenter);
                             // Zero is the recorder's view before the version is stored; the same
                             // getter returns 0x04508001 by the time video out is built.
                             EXPECT_EQ(parts.sdk_at_presenter, 0u);
                             EXPECT_EQ(parts.records_at_presenter, parts.records_at_start);
                             EXPECT_EQ(parts.sdk_at_video_out, 0x04508001u);
                             EXPECT_EQ(parts.records_at_video_out, parts.records_at_start + 254);
                             // 254 driver records plus 30 from video out make 284. A change in the
                             // number of registered functions has to be reflected here and in the
                             // check above.
                             EXPECT_EQ(HleSymbols().size(), parts.records_at_start + 284);
                             EXPECT_EQ(HleSymbols().back().library, "libSceVideoOut");
                             const Common::ElfInfo& info = Common::ElfInfo::Instance();
                             EXPECT_EQ(info.sdk_version, 0x04508001u);
                             EXPECT_EQ(info.psf_attributes, 7u);
                             // Copying is off: nothing reserved.
                             const auto& queue = Zqgpu::GetCommandProcessor()->queue_states[0];
                             EXPECT_EQ(queue.dcb_copy.capacity(), 0u);
                             EXPECT_EQ(queue.ccb_copy.capacity(), 0u);
                         }),
                ExitedWithCode(0), "");
}

// A user directory already in the environment wins over the one in the parameters. The internal
// size variables change only video out: the window stays at 1920x1080.
TEST_F(GpuEntry, KeepsAPresetUserDirectoryAndTheGivenTitles) {
    SetEnv("ZQ_GPU_USER_DIR", "/preset/user");
    SetEnv("ZQ_INTERNAL_WIDTH", "2560");
    SetEnv("ZQ_INTERNAL_HEIGHT", "1440");
    const Runtime::GpuInitParams params{.title = "Some Game",
                                        .title_id = "CUSA00001",
                                        .user_directory = "users/two"};
    EXPECT_EXIT(RunEntry(params,
                         [](const RecordingParts& parts) {
                             // Must be an ASSERT: it leaves the lambda before steps[1] and
                             // steps[3] are indexed in a list that is too short.
                             ASSERT_EQ(parts.steps.size(), 4u);
                             EXPECT_EQ(parts.steps[1],
                                       "window Some Game 1920x1080 info set 'CUSA00001' "
                                       "'Some Game' user /preset/user");
                             EXPECT_EQ(parts.steps[3], "video-out 2560x1440");
                         }),
                ExitedWithCode(0), "");
}

TEST_F(GpuEntry, CopySwitchReservesBothCopyBuffers) {
    // "yes" and "true" switch copying on; "Y" shows that a lone capital letter does not.
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"yes", true}, {"true", true}, {"Y", false}, {"0", false}};
    for (const auto& c : cases) {
        SetEnv("ZQ_COPY_GPU_BUFFERS", c.value);
        const bool on = c.on;
        EXPECT_EXIT(RunEntry({},
                             [on](const RecordingParts&) {
                                 const auto& queue =
                                     Zqgpu::GetCommandProcessor()->queue_states[0];
                                 // The capacity must match exactly, 524288 (512 * 1024) for each
                                 // of the two buffers, or 0 when copying is off.
                                 const std::size_t reserved = on ? 524288 : 0;
                                 EXPECT_EQ(queue.dcb_copy.capacity(), reserved);
                                 EXPECT_EQ(queue.ccb_copy.capacity(), reserved);
                             }),
                    ExitedWithCode(0), "")
            << c.value;
    }
}

TEST_F(GpuEntry, UnusableInternalSizesFallBackToTheDefaults) {
    // Each variable is unusable in its own way, zero and negative, and each falls back separately:
    // 1920 for the width, 1080 for the height.
    SetEnv("ZQ_INTERNAL_WIDTH", "0");
    SetEnv("ZQ_INTERNAL_HEIGHT", "-1080");
    EXPECT_EXIT(RunEntry({},
                         [](const RecordingParts& parts) {
                             ASSERT_EQ(parts.steps.size(), 4u);
                             EXPECT_EQ(parts.steps[3], "video-out 1920x1080");
                         }),
                ExitedWithCode(0), "");
}

// Calls the parser directly, without the entry, so it can run in this process. 4294967295 is the
// largest value a u32 holds and is accepted; 4294967296 would wrap to 0 if it were merely
// truncated, and must give the fallback 1080.
TEST(InternalDimension, OnlyPositive32BitNumbersCount) {
    const struct {
        const char* value;
        u32 result;
    } cases[] = {{nullptr, 1080},      {"1440", 1440},      {"0", 1080},  {"-1", 1080},
                 {"tall", 1080},       {"4294967295", 4294967295u}, {"4294967296", 1080}};
    for (const auto& c : cases) {
        SetEnv("ZQ_TEST_DIMENSION", c.value);
        EXPECT_EQ(Zqgpu::InternalDimension("ZQ_TEST_DIMENSION", 1080), c.result)
            << (c.value ? c.value : "unset");
    }
    // Clears the variable, since this test changes the environment of the test program itself.
    SetEnv("ZQ_TEST_DIMENSION", nullptr);
}

} // namespace
